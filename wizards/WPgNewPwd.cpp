/*
 * Implements the new-password page and its record. The record owns a crypto service reference, a
 * login copy, a key handle and an optional password copy, and frees them all when it dies.
 * BuildPage attaches secure editing to both password fields and wires every field to one slot,
 * which rates the password, compares the pair and sets complete. validatePage calls Validate,
 * which makes the password key and sets done. While done is set, Next passes straight through,
 * until an edit clears done and closes the key.
 */
#include "wizards/WPgNewPwd.h"

#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QString>

#include <cstdlib>

#include "crypto/memory.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/system.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/SecureEdit.h"
#include "wizards/internal/passwordpages.h"

using namespace wizpwd;

// ---- The record ----

CVQUI_WPG_NewPwd_Datas::~CVQUI_WPG_NewPwd_Datas() {
    // The key is closed before the service is released, because CloseKey needs cryptoService to
    // release the handle; in the other order the handle would only be zeroed.
    CloseKey();
    ClearPassword();
    CountedStringFree(login);
    SetCryptoService(nullptr);
}

void CVQUI_WPG_NewPwd_Datas::SetCryptoService(IVQCA* service) {
    // AddRef comes before Release, so passing the service already held does not drop it to zero.
    if (service != nullptr)
        service->AddRef();
    if (cryptoService != nullptr)
        cryptoService->Release();
    cryptoService = service;
}

HRESULT CVQUI_WPG_NewPwd_Datas::SetLogin(const WCHAR* text) {
    CountedString copy = nullptr;
    // If the copy cannot be made, the old login is kept and E_OUTOFMEMORY is returned; null text
    // clears the login.
    if (text != nullptr && (copy = CountedStringDup(text)) == nullptr)
        return E_OUTOFMEMORY;
    CountedStringFree(login);
    login = copy;
    return S_OK;
}

void CVQUI_WPG_NewPwd_Datas::CloseKey() {
    // With no service the handle is zeroed without being released.
    if (keyHandle != 0 && cryptoService != nullptr)
        cryptoService->ReleaseKey(keyHandle);
    keyHandle = 0;
}

void CVQUI_WPG_NewPwd_Datas::ClearPassword() {
    WipeCounted(password);
    password = nullptr;
}

// ---- The page ----

HRESULT CWPgNewPwdImpl::BuildPage() {
    HRESULT hr = LoadUiById(kResFormWPgNewPwd, this);
    if (FAILED(hr))
        return hr;
    QLineEdit* login = findChild<QLineEdit*>(QStringLiteral("LoginLE"));
    QLineEdit* first = findChild<QLineEdit*>(QStringLiteral("PasswordLE1"));
    QLineEdit* second = findChild<QLineEdit*>(QStringLiteral("PasswordLE2"));
    QWidget* pad1 = findChild<QWidget*>(QStringLiteral("Pad1Label"));
    QWidget* pad2 = findChild<QWidget*>(QStringLiteral("Pad2Label"));
    // Every child the slot needs is checked here, so a form missing one fails the build with
    // E_QT_OBJECT_NOT_FOUND.
    if (login == nullptr || first == nullptr || second == nullptr || pad1 == nullptr ||
        pad2 == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    hr = SecureEditAttach(first, 0, kSecureEditDuration, nullptr, m_datas.passwordPolicy);
    if (SUCCEEDED(hr))
        hr = SecureEditAttach(second, 0, kSecureEditDuration, first, m_datas.passwordPolicy);
    if (FAILED(hr))
        return hr;
    // Both lights start red until the first edit rates them.
    PaintStrengthPad(kPadRed, pad1);
    PaintStrengthPad(kPadRed, pad2);
    hr = ShowPolicyText(this, m_datas.passwordPolicy);
    if (FAILED(hr))
        return hr;
    for (const auto& label : {std::make_pair("LoginLabel", kWPgNewPwdLoginLabel),
                              std::make_pair("Password1Label", kWPgNewPwdPassword1Label),
                              std::make_pair("Password2Label", kWPgNewPwdPassword2Label)}) {
        hr = SetChildLabelTextById(label.second, this, label.first, nullptr, Qt::ElideNone);
        if (FAILED(hr))
            return hr;
    }
    SetChildPlaceholderById(kWPgPasswordPlaceholder, this, "PasswordLE1");
    SetChildPlaceholderById(kWPgPasswordPlaceholder, this, "PasswordLE2");
    // Login edits reach the same slot, because an empty login alone keeps the page incomplete.
    for (QLineEdit* edit : {login, first, second})
        connect(edit, &QLineEdit::textChanged, this, &CWPgNewPwdImpl::_on_LE_textEdited);
    return S_OK;
}

void CWPgNewPwdImpl::initializePage() {
    QLineEdit* login = findChild<QLineEdit*>(QStringLiteral("LoginLE"));
    QLineEdit* first = findChild<QLineEdit*>(QStringLiteral("PasswordLE1"));
    QLineEdit* second = findChild<QLineEdit*>(QStringLiteral("PasswordLE2"));
    if (login == nullptr || first == nullptr || second == nullptr) {
        EndWizard(E_QT_OBJECT_NOT_FOUND);
        return;
    }
    // A name is proposed only when no login is preset; if the query fails, the login stays empty.
    if (m_datas.login == nullptr && m_datas.proposeUserName != 0) {
        CountedString name = nullptr;
        if (SUCCEEDED(QueryUserName(&name))) {
            CountedStringFree(m_datas.login);
            m_datas.login = name;
        }
    }
    if (m_datas.login != nullptr) {
        const QString text =
            QString::fromWCharArray(m_datas.login, CountedStringLen(m_datas.login));
        // The record's own login shown again is no change of the input.
        if (login->text() != text)
            login->setText(text);
    }
    login->selectAll();
    // With the login hidden, the focus goes straight to the first password field.
    if (m_datas.hideLogin != 0) {
        SetChildVisible(this, "LoginLabel", 0);
        login->setVisible(false);
        first->setFocus();
    }
    // After a key was made, the password fields stay disabled on a return visit, so the key still
    // matches the shown input; an edit of the login reopens them through the slot.
    first->setEnabled(m_datas.done == 0);
    second->setEnabled(m_datas.done == 0);
    QWizardPage::initializePage();
}

void CWPgNewPwdImpl::_on_LE_textEdited() {
    QLineEdit* login = findChild<QLineEdit*>(QStringLiteral("LoginLE"));
    QLineEdit* first = findChild<QLineEdit*>(QStringLiteral("PasswordLE1"));
    QLineEdit* second = findChild<QLineEdit*>(QStringLiteral("PasswordLE2"));
    QWidget* pad1 = findChild<QWidget*>(QStringLiteral("Pad1Label"));
    QWidget* pad2 = findChild<QWidget*>(QStringLiteral("Pad2Label"));
    if (login == nullptr || first == nullptr || second == nullptr || pad1 == nullptr ||
        pad2 == nullptr)
        return;
    // Any edit after success closes the key of the earlier input and reopens the fields, so the
    // next Next makes a new key.
    if (m_datas.done != 0) {
        m_datas.CloseKey();
        first->setEnabled(true);
        second->setEnabled(true);
        m_datas.done = 0;
    }
    ShowStrength(first, pad1);
    int match = 0;
    SecureEditComparePair(first, second, &match);
    PaintStrengthPad(PairColour(match), pad2);
    // Complete needs a matching pair (match 1) and a non-empty login; the strength shown is not
    // part of it.
    m_datas.complete = match == 1 && !login->text().isEmpty() ? 1 : 0;
    emit completeChanged();
}

bool CWPgNewPwdImpl::isComplete() const {
    return m_datas.complete != 0;
}

bool CWPgNewPwdImpl::validatePage() {
    // The key of the current input is already in the record, so Next passes without making
    // another.
    if (m_datas.done != 0)
        return true;
    m_datas.validating = 1;
    const HRESULT hr = Validate();
    m_datas.validating = 0;
    // A failure status ends the wizard; S_FALSE or any other success code but S_OK keeps the page.
    if (FAILED(hr)) {
        EndWizard(hr);
        return false;
    }
    return hr == S_OK;
}

HRESULT CWPgNewPwdImpl::Validate() {
    QLineEdit* login = findChild<QLineEdit*>(QStringLiteral("LoginLE"));
    QLineEdit* first = findChild<QLineEdit*>(QStringLiteral("PasswordLE1"));
    QLineEdit* second = findChild<QLineEdit*>(QStringLiteral("PasswordLE2"));
    if (login == nullptr || first == nullptr || second == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    if (login->text().isEmpty()) {
        ErrorBoxById(this, kWPgNewPwdNoLoginText, kWPgNewPwdNoLoginCaption);
        return E_INVALID_DATA;
    }
    CountedString loginText = nullptr;
    // The login is stored in the record before the pair is checked, so it is kept even if the page
    // stays.
    HRESULT hr = QStringToCountedString(login->text(), &loginText);
    if (FAILED(hr))
        return hr;
    CountedStringFree(m_datas.login);
    m_datas.login = loginText;

    // Anything but S_OK from the pair check is returned as is: a success code keeps the page and a
    // failure ends the wizard.
    hr = CheckNewPair(this, first, second);
    if (hr != S_OK)
        return hr;
    if (m_datas.cryptoService == nullptr)
        return E_UNEXPECTED;

    Taken password;
    hr = SecureEditTakeText(first, &password.text);
    KEY_HANDLE key = 0;
    if (SUCCEEDED(hr))
        hr = CreatePasswordKey(m_datas.cryptoService, m_datas.login, password.text, &key);
    // With singleSignOn the taken text moves into the record, and password.text is set to null so
    // that only the record holds it.
    if (SUCCEEDED(hr) && m_datas.singleSignOn != 0) {
        m_datas.ClearPassword();
        m_datas.password = password.text;
        password.text = nullptr;
    }
    // On failure a key already made is released, so a failed Next leaves no open handle behind.
    if (FAILED(hr)) {
        if (key != 0)
            m_datas.cryptoService->ReleaseKey(key);
        return hr;
    }
    // The confirmation is emptied before done is set, so that its change
    // does not count as a change of the input.
    SecureEditClear(second);
    m_datas.CloseKey(); // a key of an earlier input (none is expected: done was clear)
    m_datas.keyHandle = key;
    m_datas.done = 1;
    return S_OK;
}

HRESULT CreateNewPwdPage(iVQWizPage** page) {
    return CreateWizPage<CWPgNewPwdImpl>(page);
}
