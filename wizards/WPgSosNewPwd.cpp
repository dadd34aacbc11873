// The new-password page of the rescue wizard.
#include "wizards/WPgSosNewPwd.h"

#include <QLabel>
#include <QLineEdit>

#include <cstdlib>

#include "access/accessops.h"
#include "config/settings.h"
#include "personal/PasswordRules.h"
#include "runtime/status.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/SecureEdit.h"
#include "wizards/internal/passwordpages.h"
#include "wizards/internal/sosentry.h"

namespace {

// Owns the counted string that GetKeyIdentity fills, so it is freed on every return path of
// ReplaceAccess. It stays null when that call is never reached.
struct Label {
    CountedString text = nullptr;
    ~Label() { CountedStringFree(text); }
};

} // namespace

// ---- The record ----

CVQUI_WPG_Sos_NewPwd_Datas::~CVQUI_WPG_Sos_NewPwd_Datas() {
    // The check needs the service as well as the key, because the key is released through the
    // service. The key goes before SetObjects drops the service reference, which would leave
    // nothing to release it with.
    if (newKey != 0 && service != nullptr)
        service->ReleaseKey(newKey);
    newKey = 0;
    SetObjects(nullptr, nullptr);
}

void CVQUI_WPG_Sos_NewPwd_Datas::SetObjects(IVQCA* cryptoService, iVQUserAccessFile* file) {
    sosentry::HoldObjects(cryptoService, file, &service, &userAccessFile);
}

// ---- The page ----

CWPgSosNewPwd::~CWPgSosNewPwd() {
    // The flag is set only after SecureKeyboardBegin succeeded in BuildPage, so only a session
    // that really began is ended here.
    if (m_secureKeyboard != 0)
        SecureKeyboardEnd();
}

HRESULT CWPgSosNewPwd::BuildPage() {
    if (SecureKeyboardIsAvailable()) {
        const HRESULT begun = SecureKeyboardBegin();
        if (FAILED(begun))
            return begun;
        // The flag is set after the begin call succeeded. A failed begin returns with the flag
        // still 0, so the destructor will not end a session that never started.
        m_secureKeyboard = 1;
    }
    HRESULT hr = LoadUiById(kResFormWPgSosNewPwd, this);
    if (FAILED(hr))
        return hr;
    // The policy value is folded to 0 or 1, so that later tests only compare it with 0.
    m_singleSignOn = GetPolicyBool(kSettingUseWindowsSsoLogin) != 0 ? 1 : 0;
    (void)SetChildBackgroundImage(kResImageNewPwd, this, "newPwdIcon");
    QLineEdit* edit1 = findChild<QLineEdit*>(QStringLiteral("pwdLE1"));
    QLineEdit* edit2 = findChild<QLineEdit*>(QStringLiteral("pwdLE2"));
    QWidget* pad1 = findChild<QWidget*>(QStringLiteral("pwdPad1"));
    QWidget* pad2 = findChild<QWidget*>(QStringLiteral("pwdPad2"));
    if (edit1 == nullptr || edit2 == nullptr || pad1 == nullptr || pad2 == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    // Keyboard input is asked for only when a secure keyboard session is open and single sign-on
    // is off. For example, keyboard 1 and sign-on 0 give kSecureEditUseKeyboard, while sign-on 1
    // gives 0.
    const uint32_t flags =
        m_secureKeyboard != 0 && m_singleSignOn == 0 ? kSecureEditUseKeyboard : 0;
    hr = SecureEditAttach(edit1, flags, wizpwd::kSecureEditDuration, nullptr,
                          kWPgSosNewPwdPolicyBase);
    // The second edit is attached only if the first one attached, and it gets the first edit as
    // its partner. SecureEditComparePair later compares the two.
    if (SUCCEEDED(hr))
        hr = SecureEditAttach(edit2, flags, wizpwd::kSecureEditDuration, edit1,
                              kWPgSosNewPwdPolicyBase);
    if (FAILED(hr))
        return hr;
    // Both pads start red and are repainted only by the text slot.
    PaintStrengthPad(wizpwd::kPadRed, pad1);
    PaintStrengthPad(wizpwd::kPadRed, pad2);
    SetChildLabelTextById(kWPgSosNewPwdLabel1, this, "pwdLbl1", nullptr, Qt::ElideNone);
    SetChildLabelTextById(kWPgSosNewPwdLabel2, this, "pwdLbl2", nullptr, Qt::ElideNone);
    WCHAR* rules = nullptr;
    // rules stays null when no policy is active, which leaves the label empty. free(nullptr) below
    // is then harmless.
    if (IsPasswordPolicyActive(0))
        GetPasswordPolicyTexts(kWPgSosNewPwdPolicyBase, 0, &rules, nullptr);
    if (QLabel* info = findChild<QLabel*>(QStringLiteral("InfoLbl"))) {
        // Plain text keeps rule texts from being read as rich text.
        info->setTextFormat(Qt::PlainText);
        info->setText(rules != nullptr ? QString::fromWCharArray(rules) : QString());
    }
    free(rules);
    connect(edit1, &QLineEdit::textChanged, this, &CWPgSosNewPwd::_on_PasswordLE_textEdited);
    connect(edit2, &QLineEdit::textChanged, this, &CWPgSosNewPwd::_on_PasswordLE_textEdited);
    return S_OK;
}

void CWPgSosNewPwd::_on_PasswordLE_textEdited() {
    // validatePage sets this around its work, so text changes made while it runs (such as
    // SecureEditClear) neither repaint the pads nor emit.
    if (m_validating != 0)
        return;
    QLineEdit* edit1 = findChild<QLineEdit*>(QStringLiteral("pwdLE1"));
    QLineEdit* edit2 = findChild<QLineEdit*>(QStringLiteral("pwdLE2"));
    uint32_t level = 0;
    if (SUCCEEDED(SecureEditRatePassword(edit1, &level, nullptr)))
        PaintStrengthPad(wizpwd::LevelColour(level),
                         findChild<QWidget*>(QStringLiteral("pwdPad1")));
    int match = 0;
    if (SUCCEEDED(SecureEditComparePair(edit1, edit2, &match)))
        PaintStrengthPad(wizpwd::PairColour(match), findChild<QWidget*>(QStringLiteral("pwdPad2")));
    // Makes the wizard ask isComplete again after each keystroke.
    emit completeChanged();
}

bool CWPgSosNewPwd::isComplete() const {
    int match = 0;
    // Next is enabled on a matching pair alone. Strength is checked only when Next is pressed.
    return SUCCEEDED(SecureEditComparePair(findChild<QLineEdit*>(QStringLiteral("pwdLE1")),
                                           findChild<QLineEdit*>(QStringLiteral("pwdLE2")),
                                           &match)) &&
           match == 1;
}

bool CWPgSosNewPwd::validatePage() {
    // Once the file holds the new password, returning to this page and pressing Next again moves
    // on without writing the file a second time.
    if (m_done != 0)
        return true;
    QLineEdit* edit1 = findChild<QLineEdit*>(QStringLiteral("pwdLE1"));
    QLineEdit* edit2 = findChild<QLineEdit*>(QStringLiteral("pwdLE2"));
    m_validating = 1;
    int match = 0;
    uint32_t level = 0;
    bool accepted = false;
    // The mismatch check comes first, then strength. A level below 3 (for example 2) shows the
    // too-weak box and keeps the page.
    if (FAILED(SecureEditComparePair(edit1, edit2, &match)) || match != 1) {
        ErrorBoxById(this, PasswordMismatchTextId(), PasswordMismatchCaptionId());
    } else if (FAILED(SecureEditRatePassword(edit1, &level, nullptr)) || level < 3) {
        ErrorBoxById(this, PasswordTooWeakTextId(), PasswordTooWeakCaptionId());
    } else {
        const HRESULT hr = ReplaceAccess();
        if (SUCCEEDED(hr)) {
            SecureEditClear(edit2);
            m_done = 1;
            accepted = true;
        } else {
            // A failed replacement ends the whole wizard with its code instead of showing a box,
            // and the page is not accepted.
            EndWizard(hr);
        }
    }
    m_validating = 0;
    return accepted;
}

// Replaces the user's access in a copy of the rescued file by a password
// access made with the new password, then writes the copy over the file.
HRESULT CWPgSosNewPwd::ReplaceAccess() {
    // An accessFileKey of 0 means no opened key was handed over by the rescue step.
    if (m_datas.service == nullptr || m_datas.userAccessFile == nullptr ||
        m_datas.accessFileKey == 0)
        return E_UNEXPECTED;
    // Single sign-on takes no typed password: refused before anything is
    // made or written.
    if (m_singleSignOn != 0 || m_secureKeyboard != 0)
        return E_NOTIMPL;
    Label label;
    GUID userId{};
    HRESULT hr = m_datas.userAccessFile->GetKeyIdentity(&label.text, &userId);
    sosentry::UnlockObjects objects;
    // Each step below runs only if every earlier one succeeded. The first failure code is carried
    // to the common failure branch.
    if (SUCCEEDED(hr))
        hr = sosentry::GetUnlockObjects(m_datas.userAccessFile, &objects);
    wizpwd::Taken password;
    if (SUCCEEDED(hr))
        hr = SecureEditTakeText(findChild<QLineEdit*>(QStringLiteral("pwdLE1")), &password.text);
    KEY_HANDLE newKey = 0;
    if (SUCCEEDED(hr))
        hr = m_datas.service->OpenPasswordKey(label.text, password.text, 1, 0, nullptr, nullptr, 0,
                                              nullptr, &newKey);
    if (SUCCEEDED(hr)) {
        // The wrapping key is lent the rescued file's key handle only for the replacement call.
        objects.key->SetKeyHandle(m_datas.accessFileKey);
        hr = ReplaceAccessByIdForKeyHandle(m_datas.service, objects.wrappings.get(),
                                           objects.key.get(), &userId, newKey, 0);
        // The handle stays the rescue page's record's.
        objects.key->DetachKeyHandle();
    }
    if (SUCCEEDED(hr))
        hr = m_datas.userAccessFile->SaveAccessFile(objects.copy.get(), FALSE, nullptr);
    if (FAILED(hr)) {
        // On any failure the key made from the new password is released. The record's newKey stays
        // 0, so the record's destructor has nothing to release.
        if (newKey != 0)
            m_datas.service->ReleaseKey(newKey);
        return hr;
    }
    // The file was reloaded: the id of the access that now holds the user.
    GUID savedId{};
    // If the identity cannot be read after the save, the id read before the replacement is used.
    m_datas.accessId =
        SUCCEEDED(m_datas.userAccessFile->GetKeyIdentity(nullptr, &savedId)) ? savedId : userId;
    // The key now belongs to the record until the wizard takes it out; otherwise the record's
    // destructor releases it.
    m_datas.newKey = newKey;
    return S_OK;
}

HRESULT CreateSosNewPwdPage(iVQWizPage** page) {
    return CreateWizPage<CWPgSosNewPwd>(page);
}
