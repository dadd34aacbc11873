/*
 * Implements the password-replacement page and its record. On each entry the page loads the
 * personal access from the record and refuses it if policy forbids changes or the access is not
 * writable; a rescue-password mode is offered only for a file access that has rescue entries, when
 * rescue passwords are allowed. On Next the page checks the new pair, then proves the old or
 * rescue password by opening the access with it, then makes the new password key under the access
 * label and leaves it in the record. Once set, m_verified keeps the proof and the mode fixed;
 * m_done lets Next pass until an entry finds no new key in the record.
 */
#include "wizards/WPgReplacePwd.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QString>
#include <QToolButton>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "access/accessops.h"
#include "access/rescueaccess.h"
#include "config/settings.h"
#include "crypto/memory.h"
#include "personal/AccessUnlock.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/SecureEdit.h"
#include "wizards/internal/passwordpages.h"

using namespace wizpwd;

namespace {

// A null pointer is allowed; the pointer is always left null.
template <class T> void ReleaseInto(T** held) {
    if (*held != nullptr)
        (*held)->Release();
    *held = nullptr;
}

// A wide copy of a QString (NUL-terminated), wiped when it goes.
struct WideCopy {
    std::vector<WCHAR> text;
    // size() + 1 leaves room for the terminator; the vector is then cut to the number of units
    // written plus one, and that last unit is set to zero.
    explicit WideCopy(const QString& from) : text(static_cast<size_t>(from.size()) + 1, 0) {
        text.resize(static_cast<size_t>(from.toWCharArray(text.data())) + 1);
        text.back() = 0;
    }
    // The whole buffer is wiped, terminator included, before the vector frees it.
    ~WideCopy() { ZeroBuffer(text.data(), text.size() * sizeof(WCHAR)); }
    WideCopy(const WideCopy&) = delete;
    WideCopy& operator=(const WideCopy&) = delete;
    // The terminator is not counted: for "ab" the vector holds 3 units and the length is 2 *
    // sizeof(WCHAR).
    uint32_t ByteLength() const { return static_cast<uint32_t>((text.size() - 1) * sizeof(WCHAR)); }
};

// Only these two statuses count as a wrong password; any other failure is passed on as an error.
bool IsWrongPassword(HRESULT hr) {
    return hr == E_VQ_CHECK_VECTOR_FAILED || hr == E_VQ_VQKI_WRONG_PWD_ACCESS;
}

// The personal access file opened in a copy of its access file: with the
// user's password (the password key made under the access label goes out),
// or with the rescue password (its key goes out). The copy's own key is
// closed again either way; the file itself is not touched.
HRESULT OpenFileCopy(IVQCA* service, iVQUserAccessFile* file, const WCHAR* label,
                     const WCHAR* password, bool rescue, KEY_HANDLE* key) {
    *key = 0;
    ComRef<iAccessFile> copy;
    HRESULT hr = file->GetAccessFile(nullptr, &copy.p);
    ComRef<iCtlWrappings> wrappings;
    if (SUCCEEDED(hr))
        hr = copy.p->GetWrappings(&wrappings.p);
    // The key pointer is asked for only after the copy and its wrappings were obtained; a null key
    // becomes E_UNEXPECTED.
    iEncryptionKey* fileKey = SUCCEEDED(hr) ? copy.p->GetKeyPtr() : nullptr;
    if (SUCCEEDED(hr) && fileKey == nullptr)
        hr = E_UNEXPECTED;
    if (FAILED(hr))
        return hr;
    if (rescue) {
        GUID id{};
        // The id that the rescue unlock returns is not kept.
        hr = UnlockWithSosPassword(service, wrappings.p, fileKey, password, nullptr, key, &id);
    } else {
        hr = UnwrapContainerKeyWithPassword(service, wrappings.p, fileKey, label, password, nullptr,
                                            0, key);
    }
    fileKey->ReleaseKeyHandle(service);
    return hr;
}

} // namespace

// ---- The record ----

CVQUI_WPG_ReplacePwd_Datas::~CVQUI_WPG_ReplacePwd_Datas() {
    // The new key is closed before the service is released, because CloseNewKey needs the service
    // to release the handle.
    CloseNewKey();
    ClearNewPassword();
    SetPersonalAccess(nullptr);
    SetCryptoService(nullptr);
}

void CVQUI_WPG_ReplacePwd_Datas::SetCryptoService(IVQCA* service) {
    // AddRef comes before Release, so passing the pointer already held keeps it alive; the same
    // holds for SetPersonalAccess.
    if (service != nullptr)
        service->AddRef();
    ReleaseInto(&cryptoService);
    cryptoService = service;
}

void CVQUI_WPG_ReplacePwd_Datas::SetPersonalAccess(iVQUserAccess* access) {
    if (access != nullptr)
        access->AddRef();
    ReleaseInto(&personalAccess);
    personalAccess = access;
}

void CVQUI_WPG_ReplacePwd_Datas::CloseNewKey() {
    // With no service the handle is zeroed without being released.
    if (newKeyHandle != 0 && cryptoService != nullptr)
        cryptoService->ReleaseKey(newKeyHandle);
    newKeyHandle = 0;
}

void CVQUI_WPG_ReplacePwd_Datas::ClearNewPassword() {
    WipeCounted(newPassword);
    newPassword = nullptr;
}

// ---- The page ----

CWPgReplacePwdImpl::~CWPgReplacePwdImpl() {
    // The secure edits and the plain rescue field are emptied before the page's references and
    // copies are dropped.
    for (const char* name : {"OldPwdLE", "NewPwdLE1", "NewPwdLE2"})
        if (QLineEdit* edit = findChild<QLineEdit*>(QString::fromLatin1(name)))
            SecureEditClear(edit);
    if (QLineEdit* sos = findChild<QLineEdit*>(QStringLiteral("SosPwdLE")))
        sos->clear();
    DropState();
}

void CWPgReplacePwdImpl::DropState() {
    // The path is wiped before it is freed; the label is only freed and the access id zeroed.
    WipeCounted(m_path);
    m_path = nullptr;
    CountedStringFree(m_label);
    m_label = nullptr;
    m_accessId = GUID{};
    ReleaseInto(&m_userAccessFile);
    ReleaseInto(&m_userAccessKey);
    ReleaseInto(&m_userAccess);
}

HRESULT CWPgReplacePwdImpl::BuildPage() {
    HRESULT hr = LoadUiById(kResFormWPgReplacePwd, this);
    if (FAILED(hr))
        return hr;
    QLineEdit* old = findChild<QLineEdit*>(QStringLiteral("OldPwdLE"));
    QLineEdit* sos = findChild<QLineEdit*>(QStringLiteral("SosPwdLE"));
    QLineEdit* first = findChild<QLineEdit*>(QStringLiteral("NewPwdLE1"));
    QLineEdit* second = findChild<QLineEdit*>(QStringLiteral("NewPwdLE2"));
    // Every child used later is required here, so a form missing one fails the build with
    // E_QT_OBJECT_NOT_FOUND.
    if (old == nullptr || sos == nullptr || first == nullptr || second == nullptr ||
        findChild<QStackedWidget*>(QStringLiteral("OldSosStackedWidget")) == nullptr ||
        findChild<QToolButton*>(QStringLiteral("SosButton")) == nullptr ||
        findChild<QWidget*>(QStringLiteral("Pad1Widget")) == nullptr ||
        findChild<QWidget*>(QStringLiteral("Pad2Widget")) == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    const uint32_t policy = m_datas.passwordPolicy;
    // Each attach runs only if the earlier ones succeeded; the confirmation is attached with the
    // first new field.
    hr = SecureEditAttach(old, 0, kSecureEditDuration, nullptr, policy);
    if (SUCCEEDED(hr))
        hr = SecureEditAttach(first, 0, kSecureEditDuration, nullptr, policy);
    if (SUCCEEDED(hr))
        hr = SecureEditAttach(second, 0, kSecureEditDuration, first, policy);
    if (FAILED(hr))
        return hr;
    // Called once before the fields are wired, to paint the first lights and set m_complete.
    _on_PasswordLE_textEdited();
    hr = ShowPolicyText(this, policy);
    if (SUCCEEDED(hr))
        hr = SetChildLabelText(L"", this, "OldSosPwdLabel", nullptr, Qt::ElideNone);
    if (SUCCEEDED(hr))
        hr = SetChildLabelTextById(kWPgReplacePwdNewLabel1, this, "NewPwdLabel1", nullptr,
                                   Qt::ElideNone);
    if (SUCCEEDED(hr))
        hr = SetChildLabelTextById(kWPgReplacePwdNewLabel2, this, "NewPwdLabel2", nullptr,
                                   Qt::ElideNone);
    if (FAILED(hr))
        return hr;
    sos->setStyleSheet(QStringLiteral("font-weight: bold;"));
    SetChildPlaceholderById(kWPgReplacePwdOldPlaceholder, this, "OldPwdLE");
    SetChildPlaceholderById(kWPgReplacePwdNewPlaceholder, this, "NewPwdLE1");
    SetChildPlaceholderById(kWPgReplacePwdNewPlaceholder, this, "NewPwdLE2");
    // Only the new fields decide completeness; edits of the rescue field just refresh its label,
    // and the old field is not wired at all.
    connect(first, &QLineEdit::textChanged, this, &CWPgReplacePwdImpl::_on_PasswordLE_textEdited);
    connect(second, &QLineEdit::textChanged, this, &CWPgReplacePwdImpl::_on_PasswordLE_textEdited);
    connect(sos, &QLineEdit::textChanged, this, &CWPgReplacePwdImpl::_on_SosLE_textEdited);
    return S_OK;
}

void CWPgReplacePwdImpl::initializePage() {
    // A failed load ends the wizard before the base initialization runs.
    const HRESULT hr = LoadState();
    if (FAILED(hr)) {
        EndWizard(hr);
        return;
    }
    QWizardPage::initializePage();
    // While m_done is set, the new fields stay disabled, so the key in the record still matches
    // them.
    for (const char* name : {"NewPwdLE1", "NewPwdLE2"})
        if (QLineEdit* edit = findChild<QLineEdit*>(QString::fromLatin1(name)))
            edit->setEnabled(m_done == 0);
}

void CWPgReplacePwdImpl::Refuse(uint32_t byPolicy, uint32_t notWritable) {
    // The refusal is always reported; the record's callback, if set, gets the same event and
    // flags, (1, 0) for policy and (0, 1) for a read-only access.
    ReportCommandEvent(kPersonalAccessChangeRefused, m_path, byPolicy, notWritable);
    if (m_datas.refusalNotification != nullptr)
        m_datas.refusalNotification(kPersonalAccessChangeRefused, m_path, byPolicy, notWritable);
}

HRESULT CWPgReplacePwdImpl::LoadState() {
    // Dropping first means a return visit does not keep the references of the previous one.
    DropState();
    if (m_datas.personalAccess == nullptr)
        return E_UNEXPECTED;
    // The reference QueryInterface gives is released by DropState.
    HRESULT hr = m_datas.personalAccess->QueryInterface(IID_iVQUserAccess,
                                                        reinterpret_cast<void**>(&m_userAccess));
    if (FAILED(hr))
        return hr;
    // m_done is cleared only when the record holds no new key; otherwise the key of the earlier
    // visit stays and Next passes.
    if (m_datas.newKeyHandle == 0)
        m_done = 0;
    if (m_userAccess->GetKeyKind() != kPersonalKeyPassword)
        return E_UNEXPECTED;
    hr = m_userAccess->GetPath(&m_path);
    if (SUCCEEDED(hr))
        hr = m_userAccess->GetKeyIdentity(&m_label, &m_accessId);
    if (FAILED(hr))
        return hr;
    // A policy refusal returns E_UNEXPECTED and a read-only access returns E_FAIL; both end the
    // wizard through initializePage.
    if (GetDependentPolicyBool(kSettingUserCannotChangePassword, 0)) {
        Refuse(1, 0);
        return E_UNEXPECTED;
    }
    if (!m_userAccess->IsWritable()) {
        Refuse(0, 1);
        return E_FAIL;
    }
    QToolButton* button = findChild<QToolButton*>(QStringLiteral("SosButton"));
    if (button == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    bool rescue = false;
    switch (m_userAccess->GetType()) {
    case kUserAccessFile: {
        hr = m_userAccess->QueryInterface(IID_iVQUserAccessFile,
                                          reinterpret_cast<void**>(&m_userAccessFile));
        ComRef<iAccessFile> copy;
        if (SUCCEEDED(hr))
            hr = m_userAccessFile->GetAccessFile(nullptr, &copy.p);
        if (FAILED(hr))
            return hr;
        ComRef<iCtlSos> sos;
        // The rescue entries are looked up only when rescue passwords are allowed, and they count
        // only if the lookup succeeded with a non-null object and a non-zero count.
        rescue = IsSosPasswordAllowed() && SUCCEEDED(copy.p->GetSos(&sos.p)) && sos.p != nullptr &&
                 sos.p->GetCount() != 0;
        break;
    }
    // A key access never offers rescue mode.
    case kUserAccessKey:
        hr = m_userAccess->QueryInterface(IID_iVQUserAccessKey,
                                          reinterpret_cast<void**>(&m_userAccessKey));
        if (FAILED(hr))
            return hr;
        break;
    default:
        return E_UNEXPECTED;
    }
    if (!rescue) {
        // Without rescue, any mode chosen on an earlier visit is reset to normal and the button is
        // hidden.
        m_sosMode = 0;
        button->setVisible(false);
        SetMode(false);
        return S_OK;
    }
    // The image and the connection are made once, since LoadState runs on every visit and the
    // connection is not unique.
    if (m_sosButtonMade == 0) {
        SetChildButtonImageById(kResImageSosButton, this, "SosButton");
        connect(button, &QToolButton::clicked, this, &CWPgReplacePwdImpl::_on_SosTB_clicked);
        m_sosButtonMade = 1;
    }
    button->setVisible(true);
    // The mode chosen on an earlier visit is kept.
    SetMode(m_sosMode != 0);
    return S_OK;
}

void CWPgReplacePwdImpl::SetMode(bool rescue) {
    QStackedWidget* stack = findChild<QStackedWidget*>(QStringLiteral("OldSosStackedWidget"));
    QToolButton* button = findChild<QToolButton*>(QStringLiteral("SosButton"));
    QLineEdit* edit =
        findChild<QLineEdit*>(rescue ? QStringLiteral("SosPwdLE") : QStringLiteral("OldPwdLE"));
    if (stack == nullptr || button == nullptr || edit == nullptr)
        return;
    // Page 1 of the stack holds the rescue field and page 0 the old-password field.
    stack->setCurrentIndex(rescue ? 1 : 0);
    if (rescue) {
        RefreshSosLabel();
    } else {
        // The old-password label names the access label, or an empty text when there is none.
        WCHAR* text =
            FormatCatalogString(kWPgReplacePwdOldLabel, m_label != nullptr ? m_label : L"");
        SetOldSosLabel(text, edit);
        FreeCatalogString(text);
    }
    edit->setFocus();
    // Resets the button's checked state to the mode, which matters after a click that the mode did
    // not follow.
    button->setChecked(rescue);
    SetChildToolTipById(rescue ? kWPgReplacePwdSosTipRescue : kWPgReplacePwdSosTipNormal, this,
                        "SosButton");
    // A picture alone: a screen reader names it by its tip.
    button->setAccessibleName(button->toolTip());
}

// A label names a field for a screen reader as its buddy among the field's
// siblings; the two edits sit one level down, in the stack's pages, so each
// takes the label's text as its name.
void CWPgReplacePwdImpl::SetOldSosLabel(const WCHAR* text, QLineEdit* edit) {
    SetChildLabelText(text, this, "OldSosPwdLabel", nullptr, Qt::ElideNone);
    if (auto* label = findChild<QLabel*>(QStringLiteral("OldSosPwdLabel")))
        edit->setAccessibleName(label->text());
}

void CWPgReplacePwdImpl::RefreshSosLabel() {
    QLineEdit* sos = findChild<QLineEdit*>(QStringLiteral("SosPwdLE"));
    if (sos == nullptr)
        return;
    const WideCopy text(sos->text());
    WCHAR number[8] = {};
    // The control number comes from the typed text's bytes without the terminator and is shown
    // with at least two digits, 7 as "07".
    swprintf(number, 8, L"%02u", ComputeControlNumber(text.text.data(), text.ByteLength()));
    WCHAR* label = FormatCatalogString(kWPgReplacePwdSosLabel, number);
    SetOldSosLabel(label, sos);
    FreeCatalogString(label);
}

void CWPgReplacePwdImpl::_on_SosLE_textEdited() {
    // In normal mode the rescue field is hidden, so its label is left as it was.
    if (m_sosMode != 0)
        RefreshSosLabel();
}

void CWPgReplacePwdImpl::_on_SosTB_clicked() {
    // Once a password was verified the mode no longer changes; SetMode still runs and undoes the
    // button's own toggle.
    if (m_verified == 0)
        m_sosMode = m_sosMode != 0 ? 0 : 1;
    SetMode(m_sosMode != 0);
}

void CWPgReplacePwdImpl::_on_PasswordLE_textEdited() {
    QLineEdit* first = findChild<QLineEdit*>(QStringLiteral("NewPwdLE1"));
    QLineEdit* second = findChild<QLineEdit*>(QStringLiteral("NewPwdLE2"));
    QWidget* pad1 = findChild<QWidget*>(QStringLiteral("Pad1Widget"));
    QWidget* pad2 = findChild<QWidget*>(QStringLiteral("Pad2Widget"));
    if (first == nullptr || second == nullptr || pad1 == nullptr || pad2 == nullptr)
        return;
    const uint32_t level = ShowStrength(first, pad1);
    int match = 0;
    SecureEditComparePair(first, second, &match);
    PaintStrengthPad(PairColour(match), pad2);
    // Complete needs strength level 3 on the first field and a matching pair.
    m_complete = level == 3 && match == 1 ? 1 : 0;
    emit completeChanged();
}

bool CWPgReplacePwdImpl::isComplete() const {
    return m_complete != 0;
}

bool CWPgReplacePwdImpl::validatePage() {
    if (m_done != 0)
        return true;
    m_validating = 1;
    // The wait cursor is restored before a failure ends the wizard.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const HRESULT hr = Validate();
    QApplication::restoreOverrideCursor();
    m_validating = 0;
    if (FAILED(hr)) {
        EndWizard(hr);
        return false;
    }
    return hr == S_OK;
}

HRESULT CWPgReplacePwdImpl::Validate() {
    QLineEdit* old = findChild<QLineEdit*>(QStringLiteral("OldPwdLE"));
    QLineEdit* sos = findChild<QLineEdit*>(QStringLiteral("SosPwdLE"));
    QLineEdit* first = findChild<QLineEdit*>(QStringLiteral("NewPwdLE1"));
    QLineEdit* second = findChild<QLineEdit*>(QStringLiteral("NewPwdLE2"));
    QToolButton* button = findChild<QToolButton*>(QStringLiteral("SosButton"));
    if (old == nullptr || sos == nullptr || first == nullptr || second == nullptr ||
        button == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    if (m_userAccess == nullptr || m_datas.cryptoService == nullptr)
        return E_UNEXPECTED;
    // The new pair is checked before any password is tried.
    HRESULT hr = CheckNewPair(this, first, second);
    if (hr != S_OK)
        return hr;
    if (m_sosMode != 0) {
        if (m_verified == 0) {
            hr = TestSosPassword();
            if (hr == S_FALSE)
                return CountWrong(kWPgReplacePwdWrongSosText, kWPgReplacePwdWrongSosCaption);
        }
    } else {
        // Only in normal mode is the new password compared with the old; differs starts at 1, so a
        // failed compare returns before it is read.
        int differs = 1;
        hr = SecureEditCompareThree(old, first, second, &differs);
        if (FAILED(hr))
            return hr;
        if (differs == 0) {
            first->setFocus();
            ErrorBoxById(this, kWPgReplacePwdSameText, kWPgReplacePwdSameCaption);
            return S_FALSE;
        }
        if (m_verified == 0) {
            hr = TestOldPassword();
            if (hr == S_FALSE)
                return CountWrong(kWPgReplacePwdWrongOldText, kWPgReplacePwdWrongOldCaption);
        }
    }
    // A failure other than a wrong password, for example a missing access, ends the wizard.
    if (FAILED(hr))
        return hr;
    // The proof is kept even if the key step below fails, and the fields that gave it are locked
    // so it cannot change.
    m_verified = 1;
    old->setEnabled(false);
    sos->setEnabled(false);
    button->setEnabled(false);

    hr = MakeNewKey();
    if (FAILED(hr))
        return hr;
    // m_done is set and the confirmation cleared only after the new key is in the record.
    m_done = 1;
    SecureEditClear(second);
    return S_OK;
}

HRESULT CWPgReplacePwdImpl::CountWrong(uint32_t textId, uint32_t captionId) {
    const HRESULT hr = m_tries.CountWrong();
    // While tries remain, CountWrong gives S_FALSE and the message is shown; any other status it
    // gives is returned without a message.
    if (hr != S_FALSE)
        return hr;
    ErrorBoxById(this, textId, captionId);
    return S_FALSE;
}

HRESULT CWPgReplacePwdImpl::TestOldPassword() {
    QLineEdit* old = findChild<QLineEdit*>(QStringLiteral("OldPwdLE"));
    Taken password;
    HRESULT hr = SecureEditTakeText(old, &password.text);
    if (FAILED(hr))
        return hr;
    IVQCA* service = m_datas.cryptoService;
    KEY_HANDLE key = 0;
    if (m_userAccessFile != nullptr)
        hr = OpenFileCopy(service, m_userAccessFile, m_label, password.text, false, &key);
    else if (m_userAccessKey != nullptr)
        hr = m_userAccessKey->OpenWithPassword(service, password.text, nullptr, 0, &key);
    else
        hr = E_UNEXPECTED;
    // The key that proves the old password is released here only when closeVerifiedKey is set.
    if (SUCCEEDED(hr) && m_datas.closeVerifiedKey != 0 && key != 0)
        service->ReleaseKey(key);
    // A wrong password gives S_FALSE, any other failure is returned as is, and success gives S_OK.
    if (IsWrongPassword(hr))
        return S_FALSE;
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CWPgReplacePwdImpl::TestSosPassword() {
    QLineEdit* sos = findChild<QLineEdit*>(QStringLiteral("SosPwdLE"));
    if (m_userAccessFile == nullptr)
        return E_UNEXPECTED;
    const WideCopy text(sos->text());
    KEY_HANDLE key = 0;
    IVQCA* service = m_datas.cryptoService;
    const HRESULT hr =
        OpenFileCopy(service, m_userAccessFile, m_label, text.text.data(), true, &key);
    // The rescue key only proves the password, so it is always released.
    if (key != 0)
        service->ReleaseKey(key);
    // A success that gives no key also counts as a wrong rescue password.
    if (IsWrongPassword(hr) || (SUCCEEDED(hr) && key == 0))
        return S_FALSE;
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CWPgReplacePwdImpl::MakeNewKey() {
    QLineEdit* first = findChild<QLineEdit*>(QStringLiteral("NewPwdLE1"));
    Taken password;
    HRESULT hr = SecureEditTakeText(first, &password.text);
    if (FAILED(hr))
        return hr;
    // The single-sign-on copy is made before the key; if allocation fails, no key is made and
    // E_OUTOFMEMORY is returned.
    if (m_datas.singleSignOn != 0) {
        m_datas.ClearNewPassword();
        m_datas.newPassword = CountedStringAllocLen(password.text, CountedStringLen(password.text));
        if (m_datas.newPassword == nullptr)
            return E_OUTOFMEMORY;
    }
    // The new key of the personal access, named by the access label as its
    // password access is.
    KEY_HANDLE key = 0;
    // If the key cannot be made, any new key of an earlier visit stays in the record.
    hr = CreatePasswordKey(m_datas.cryptoService, m_label, password.text, &key);
    if (FAILED(hr))
        return hr;
    m_datas.CloseNewKey(); // a key of an earlier visit not handed out
    m_datas.newKeyHandle = key;
    return S_OK;
}

HRESULT CreateReplacePwdPage(iVQWizPage** page) {
    return CreateWizPage<CWPgReplacePwdImpl>(page);
}
