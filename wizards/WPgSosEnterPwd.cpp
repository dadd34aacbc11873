// The rescue-password page, and the steps it shares with the one-time-access
// page.
#include "wizards/WPgSosEnterPwd.h"

#include <QFont>
#include <QLineEdit>

#include <cstdlib>
#include <string>

#include "access/rescueaccess.h"
#include "crypto/memory.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"
#include "wizards/internal/sosentry.h"

// ---- The record ----

CVQUI_WPG_Sos_EnterPwd_Datas::~CVQUI_WPG_Sos_EnterPwd_Datas() {
    // Keys go first: CloseKeys releases them through the service, which SetObjects(nullptr,
    // nullptr) then lets go of.
    CloseKeys();
    SetObjects(nullptr, nullptr);
}

void CVQUI_WPG_Sos_EnterPwd_Datas::SetObjects(IVQCA* cryptoService, iVQUserAccessFile* file) {
    sosentry::HoldObjects(cryptoService, file, &service, &userAccessFile);
}

// Handles are released only while a service is held, but both are always set to 0, so a second
// call releases nothing twice.
void CVQUI_WPG_Sos_EnterPwd_Datas::CloseKeys() {
    if (service != nullptr) {
        if (accessFileKey != 0)
            service->ReleaseKey(accessFileKey);
        if (rescueKey != 0)
            service->ReleaseKey(rescueKey);
    }
    accessFileKey = 0;
    rescueKey = 0;
}

// ---- Shared steps ----

namespace sosentry {

// Copies the text as a zero-terminated wide string: "ab" becomes three chars, the last one 0.
TypedText::TypedText(const QString& text) {
    std::wstring wide = text.toStdWString();
    m_chars.assign(wide.begin(), wide.end());
    m_chars.push_back(0);
    // The conversion's copy goes the same way as the buffer.
    if (!wide.empty())
        ZeroBuffer(&wide[0], wide.size() * sizeof(WCHAR));
}

// Wipes every char, the terminator included, before the vector frees its buffer.
TypedText::~TypedText() {
    ZeroBuffer(m_chars.data(), m_chars.size() * sizeof(WCHAR));
}

// Empty text shows 0 without computing anything; otherwise the number is computed over the typed
// chars and their byte length.
void ShowControlNumber(QWizardPage* page, const QString& text) {
    uint32_t number = 0;
    if (!text.isEmpty()) {
        TypedText typed(text);
        number = ComputeControlNumber(typed.c_str(), typed.ByteLength());
    }
    WCHAR* shown = FormatCatalogString(kWPgSosControlNumberText, number);
    // A failed format leaves the label empty instead of passing null.
    SetChildLabelText(shown != nullptr ? shown : L"", page, "ctlValueLbl", nullptr, Qt::ElideNone);
    FreeCatalogString(shown);
}

// Returns true when the caller should emit completeChanged; while a validation runs it returns
// false, so text changes then neither drop keys nor refresh the number.
bool OnTextChanged(QLineEdit* edit, const QString& text, int validating, int* validated,
                   CVQUI_WPG_Sos_EnterPwd_Datas* record, QWizardPage* page) {
    if (edit != nullptr)
        edit->setStyleSheet(QStringLiteral("color: red;"));
    if (validating != 0)
        return false;
    // validatePage returns true at once while validated is set, so without this reset an edited
    // password would pass unchecked; dropping the keys makes Next unlock again.
    if (*validated != 0) {
        record->CloseKeys();
        *validated = 0;
    }
    ShowControlNumber(page, text);
    return true;
}

// Takes the file's copy, then that copy's wrappings and key, stopping at the first failure;
// objects may be left partly filled.
HRESULT GetUnlockObjects(iVQUserAccessFile* file, UnlockObjects* objects) {
    if (file == nullptr)
        return E_UNEXPECTED;
    HRESULT hr = file->GetAccessFile(nullptr, objects->copy.out());
    if (SUCCEEDED(hr))
        hr = objects->copy->GetWrappings(objects->wrappings.out());
    if (SUCCEEDED(hr))
        hr = objects->copy->GetKey(objects->key.out());
    return hr;
}

HRESULT ReportFailure(QWizardPage* page, HRESULT status, CWizPasswordTries* tries,
                      uint32_t wrongText, uint32_t wrongCaption, uint32_t failedCaption,
                      uint32_t failedText) {
    // Only a check-vector failure counts as a wrong password; a failure from CountWrong is
    // returned before any box is shown.
    if (status == E_VQ_CHECK_VECTOR_FAILED) {
        const HRESULT counted = tries->CountWrong();
        if (FAILED(counted))
            return counted;
        ErrorBoxById(page, wrongText, wrongCaption);
        return S_OK;
    }
    // Any other status is shown with its text and still gives S_OK: the box is its whole handling.
    ErrorBoxFormatted(page, status, failedCaption, failedText);
    return S_OK;
}

// New references are added before the old ones are released, so passing the objects already held
// never drops them to zero in between.
void HoldObjects(IVQCA* cryptoService, iVQUserAccessFile* accessFile, IVQCA** service,
                 iVQUserAccessFile** file) {
    if (cryptoService != nullptr)
        cryptoService->AddRef();
    if (accessFile != nullptr)
        accessFile->AddRef();
    if (*service != nullptr)
        (*service)->Release();
    if (*file != nullptr)
        (*file)->Release();
    *service = cryptoService;
    *file = accessFile;
}

} // namespace sosentry

// ---- The page ----

HRESULT CWPgSosEnterPwd::BuildPage() {
    HRESULT hr = LoadUiById(kResFormWPgSosEnterPwd, this);
    if (FAILED(hr))
        return hr;
    QLineEdit* edit = findChild<QLineEdit*>(QStringLiteral("pwdLE"));
    // The page cannot work without its password edit, so building fails here.
    if (edit == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // A missing image leaves the bullet empty: the page still works.
    (void)SetChildBackgroundImage(kResImageSosBullet, this, "bulletIcon");
    SetChildLabelTextById(kWPgSosEnterPwdInvite, this, "invitePwdLbl", nullptr, Qt::ElideNone);
    SetChildLabelTextById(kWPgSosEnterPwdControlInvite, this, "ctlValueInviteLbl", nullptr,
                          Qt::ElideNone);
    SetChildGroupBoxTitleById(kWPgSosEnterPwdControlGroup, this, "ctlValueGB");
    // Starts the label at the number for empty text, 0.
    sosentry::ShowControlNumber(this, QString());
    QFont font = edit->font();
    font.setWeight(QFont::Bold);
    edit->setFont(font);
    connect(edit, &QLineEdit::textChanged, this, &CWPgSosEnterPwd::_on_pwdLE_textChanged);
    return S_OK;
}

void CWPgSosEnterPwd::_on_pwdLE_textChanged(const QString& text) {
    if (sosentry::OnTextChanged(findChild<QLineEdit*>(QStringLiteral("pwdLE")), text, m_validating,
                                &m_validated, &m_datas, this))
        emit completeChanged();
}

// Next is enabled as soon as anything is typed; the text is checked only in validatePage.
bool CWPgSosEnterPwd::isComplete() const {
    const QLineEdit* edit = findChild<QLineEdit*>(QStringLiteral("pwdLE"));
    return edit != nullptr && !edit->text().isEmpty();
}

bool CWPgSosEnterPwd::validatePage() {
    // Keys from an earlier unlock of unchanged text stand: the page is left without unlocking
    // again.
    if (m_validated != 0)
        return true;
    QLineEdit* edit = findChild<QLineEdit*>(QStringLiteral("pwdLE"));
    if (edit == nullptr || m_datas.service == nullptr)
        return false;
    // While set, text changes made during the unlock neither close keys nor clear the validated
    // flag.
    m_validating = 1;
    sosentry::TypedText text(edit->text());
    sosentry::UnlockObjects objects;
    HRESULT hr = sosentry::GetUnlockObjects(m_datas.userAccessFile, &objects);
    if (SUCCEEDED(hr)) {
        // Keys of an earlier validation that a text change did not drop.
        m_datas.CloseKeys();
        hr = UnlockWithSosPassword(m_datas.service, objects.wrappings.get(), objects.key.get(),
                                   text.c_str(), kSosLabel, &m_datas.rescueKey, &m_datas.accessId);
    }
    // Gets hr even when the unlock objects could not be had, and its result alone decides whether
    // the page is left.
    const bool accepted = sosentry::FinishUnlock(
        this, hr, edit, objects, &m_datas, OnSosPasswordUnlocked, &m_validated, &m_tries,
        {kWPgSosEnterPwdWrongText, kWPgSosEnterPwdWrongCaption, kWPgSosEnterPwdFailedCaption,
         kWPgSosEnterPwdFailedText});
    // Cleared on every path that set it, so later typing is handled again.
    m_validating = 0;
    return accepted;
}

HRESULT CreateSosEnterPwdPage(iVQWizPage** page) {
    return CreateWizPage<CWPgSosEnterPwd>(page);
}
