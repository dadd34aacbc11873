/*
 * Builds and runs a modal sign-in dialog with a user name, a password field held by the secure
 * edit, an optional remember box and an optional error line. The wrapper passes each step to the
 * dialog as a lambda through Request; the lambda writes its status into a local that the wrapper
 * returns. The steps go init, set infos, exec, get infos. Every handler except init answers
 * E_NOT_INITIALIZED until an init has succeeded, and a second init answers E_ALREADY_INITIALIZED.
 * PromptSimpleAuthentication chains the four steps, stops at the first failure and deletes the
 * wrapper.
 */
#include "widgets/SimpleAuthenticationDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstdlib>
#include <new>

#include "crypto/memory.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/SecureEdit.h"
#include "widgets/internal/UiHelpersInternal.h"

namespace {

// Catalogue ids used when the caller leaves the matching id at 0; the others are the dialog's
// fixed texts.
constexpr uint32_t kDefaultTitle = 0x6000A;
constexpr uint32_t kDefaultSubTitle = 0x6000C;
constexpr uint32_t kDefaultUserNameHint = 0x6000D;
constexpr uint32_t kDefaultPasswordHint = 0x6000E;
constexpr uint32_t kTextRemember = 0x6000F;
constexpr uint32_t kTextAccept = 0x60010;
constexpr uint32_t kTextReject = 0x60011;
constexpr uint32_t kTextErrorFallback = 0xC0010;
constexpr int kResIconApplication = 0x0E;
// Icon side before screen scaling; it is also the fallback when scaling gives 0 or less.
constexpr uint32_t kIconSize = 60;
// Passed to the secure edit, which keeps it only for the secure keyboard.
constexpr uint32_t kSecureEditDuration = 300000;
constexpr uint32_t kPasswordQualityBase = 84;

// An id of 0 means "use the default": uTitleId 0 gives kDefaultTitle, and any other id is used
// unchanged.
uint32_t OrDefault(uint32_t id, uint32_t fallback) {
    return id != 0 ? id : fallback;
}

// A wide string wiped over its length before it is freed.
void WipeWide(WCHAR* text) {
    if (text == nullptr)
        return;
    // Only the characters up to the first nul are zeroed.
    ZeroBuffer(text, wcslen(text) * sizeof(WCHAR));
    free(text);
}

} // namespace

CSimpleAuthenticationDialog::CSimpleAuthenticationDialog() : QDialog(nullptr) {}

CSimpleAuthenticationDialog::~CSimpleAuthenticationDialog() {
    // Empties the field so typed text does not outlive the dialog; this is skipped when no
    // password field was found.
    if (password_ != nullptr)
        SecureEditClear(password_);
}

HRESULT CSimpleAuthenticationDialog::BuildForm(BOOL showRemember,
                                               const stVQQtSimpleAuthDlgParams* params) {
    // A null params acts as all ids 0, so every text is a default, and hrError S_OK, so no error
    // line is shown.
    const stVQQtSimpleAuthDlgParams none = {0, 0, 0, 0, S_OK};
    const stVQQtSimpleAuthDlgParams& p = params != nullptr ? *params : none;
    const uint32_t titleId = OrDefault(p.uTitleId, kDefaultTitle);
    const uint32_t subTitleId = OrDefault(p.uSubTitleId, kDefaultSubTitle);
    const uint32_t userHintId = OrDefault(p.uUserNameHintId, kDefaultUserNameHint);
    const uint32_t passwordHintId = OrDefault(p.uPasswordHintId, kDefaultPasswordHint);

    HRESULT hr = LoadUiById(kResFormSimpleAuthentication, this);
    if (FAILED(hr))
        return hr;
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    userName_ = vynui::FindChildOf<QLineEdit>(this, "_leUserName_");
    password_ = vynui::FindChildOf<QLineEdit>(this, "_lePassword_");
    accept_ = vynui::FindChildOf<QPushButton>(this, "_AcceptBtn_");
    reject_ = vynui::FindChildOf<QPushButton>(this, "_RejectBtn_");
    remember_ = vynui::FindChildOf<QCheckBox>(this, "_cbRememberPwd_");
    QLabel* icon = vynui::FindChildOf<QLabel>(this, "_IconProductLbl_");
    QLabel* error = vynui::FindChildOf<QLabel>(this, "_ErrorLbl_");
    QLabel* subTitle = vynui::FindChildOf<QLabel>(this, "_SubTitleLbl_");
    // All eight children are required; the first missing one ends the build with nothing
    // connected.
    if (userName_ == nullptr || password_ == nullptr || accept_ == nullptr || reject_ == nullptr ||
        remember_ == nullptr || icon == nullptr || error == nullptr || subTitle == nullptr)
        return E_QT_OBJECT_NOT_FOUND;

    SetWindowTitleById(titleId, this);
    // Texts from the catalogue, never markup from outside.
    subTitle->setTextFormat(Qt::PlainText);
    error->setTextFormat(Qt::PlainText);
    hr = SetChildLabelTextById(subTitleId, this, "_SubTitleLbl_", nullptr, Qt::ElideNone);
    if (FAILED(hr))
        return hr;

    // The remember state only counts when the box is offered; when it is hidden, GetInfos reports
    // TRUE.
    offersRemember_ = showRemember != 0;
    if (offersRemember_) {
        QString text;
        LoadResQString(kTextRemember, &text);
        remember_->setText(text);
    } else {
        remember_->hide();
    }

    QString text;
    LoadResQString(kTextAccept, &text);
    accept_->setText(text);
    // Accept starts disabled and then follows whether the password field is empty, through
    // _on_actionValueChange.
    accept_->setEnabled(false);
    LoadResQString(kTextReject, &text);
    reject_->setText(text);
    LoadResQString(userHintId, &text);
    userName_->setPlaceholderText(text);
    LoadResQString(passwordHintId, &text);
    password_->setPlaceholderText(text);
    // The password leaves the field only through the secure edit, which
    // takes it out once and empties the field.
    const QLineEdit::EchoMode echo = password_->echoMode();
    // The field is paired with itself. Attaching forces Password echo unless kSecureEditShowText
    // is set, so the form's echo mode is read before the call and restored after it.
    hr = SecureEditAttach(password_, echo == QLineEdit::Normal ? kSecureEditShowText : 0,
                          kSecureEditDuration, password_, kPasswordQualityBase);
    if (FAILED(hr))
        return hr;
    password_->setEchoMode(echo);

    const int size = static_cast<int>(ScaleForScreen(kIconSize));
    SetLabelIconById(kResIconApplication, icon, size > 0 ? size : static_cast<int>(kIconSize));

    // The error line is shown only for a failing hrError. The catalogue fallback is freed once the
    // formatted message exists.
    if (!FAILED(p.hrError)) {
        error->hide();
    } else {
        WCHAR* fallback = LoadCatalogString(kTextErrorFallback);
        WCHAR* message = FormatErrorMessage(static_cast<uint32_t>(p.hrError), fallback);
        FreeCatalogString(fallback);
        if (message == nullptr)
            return E_OUTOFMEMORY;
        const QString messageText = QString::fromWCharArray(message);
        FreeErrorMessage(message);
        hr = SetLabelTextElided(messageText, error, nullptr, Qt::ElideNone);
        if (FAILED(hr))
            return hr;
    }

    connect(accept_, &QPushButton::clicked, this, &QDialog::accept);
    connect(reject_, &QPushButton::clicked, this, &QDialog::reject);
    // Both fields feed the same slot; only the password decides the Accept state.
    connect(userName_, &QLineEdit::textChanged, this,
            &CSimpleAuthenticationDialog::_on_actionValueChange);
    connect(password_, &QLineEdit::textChanged, this,
            &CSimpleAuthenticationDialog::_on_actionValueChange);

    setFixedSize(static_cast<int>(ScaleForScreen(450)), static_cast<int>(ScaleForScreen(200)));
    raise();
    setModal(true);
    QIcon windowIcon;
    if (SUCCEEDED(LoadIconFromResource(kResIconApplication, &windowIcon)))
        setWindowIcon(windowIcon);
    return S_OK;
}

void CSimpleAuthenticationDialog::on_InitAsked(QWidget* pParent, BOOL bShowRememberPwd,
                                               const stVQQtSimpleAuthDlgParams* pcstParams,
                                               HRESULT* phrOut) {
    // A second init is refused, so the form is never loaded into the dialog twice.
    if (initialised_ != 0) {
        *phrOut = E_ALREADY_INITIALIZED;
        return;
    }
    // Without a parent, the active window is used; with neither, the dialog stays top-level.
    QWidget* parent = pParent != nullptr ? pParent : QApplication::activeWindow();
    if (parent != nullptr)
        setParent(parent, Qt::Dialog);
    const HRESULT hr = BuildForm(bShowRememberPwd, pcstParams);
    // A failed build leaves the dialog uninitialised, so every later step answers
    // E_NOT_INITIALIZED.
    if (SUCCEEDED(hr))
        initialised_ = 1;
    *phrOut = hr;
}

void CSimpleAuthenticationDialog::on_ExecAsked(HRESULT* phrOut) {
    if (initialised_ == 0) {
        *phrOut = E_NOT_INITIALIZED;
        return;
    }
    const int result = exec();
    // Cancel or close empties the password field, so nothing typed survives for a later GetInfos.
    if (result != QDialog::Accepted)
        SecureEditClear(password_); // nothing typed stays behind a cancel
    *phrOut = result == QDialog::Accepted ? S_OK : E_CANCEL;
}

void CSimpleAuthenticationDialog::on_SetInfosAsked(WCHAR* pwzUserName, WCHAR* pwzPassword,
                                                   BOOL bRememberPwd, HRESULT* phrOut) {
    if (initialised_ == 0) {
        *phrOut = E_NOT_INITIALIZED;
        return;
    }
    // A null argument leaves its field as it is. Setting a password fires textChanged, which
    // enables Accept.
    if (pwzUserName != nullptr)
        userName_->setText(QString::fromWCharArray(pwzUserName));
    if (pwzPassword != nullptr)
        password_->setText(QString::fromWCharArray(pwzPassword));
    remember_->setChecked(bRememberPwd != 0);
    *phrOut = S_OK;
}

void CSimpleAuthenticationDialog::on_GetInfosAsked(WCHAR** ppwzUserName, WCHAR** ppwzPassword,
                                                   BOOL* pbRememberPwd, HRESULT* phrOut) {
    if (initialised_ == 0) {
        *phrOut = E_NOT_INITIALIZED;
        return;
    }
    WCHAR* name = nullptr;
    // The name is copied first, so a failure here leaves the password in the field. Once
    // SecureEditTakeText succeeds, the field is empty.
    HRESULT hr = QStringToWide(userName_->text(), &name);
    if (FAILED(hr)) {
        *phrOut = hr;
        return;
    }
    CountedString taken = nullptr;
    hr = SecureEditTakeText(password_, &taken);
    if (FAILED(hr)) {
        free(name);
        *phrOut = hr;
        return;
    }
    // The caller frees the password with free: a plain wide copy of it.
    const size_t length = taken != nullptr ? CountedStringByteLen(taken) / sizeof(WCHAR) : 0;
    WCHAR* password = static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR)));
    if (password != nullptr) {
        if (length != 0)
            memcpy(password, taken, length * sizeof(WCHAR));
        password[length] = L'\0';
    }
    // The counted copy is wiped whether or not the plain copy could be allocated.
    if (taken != nullptr)
        ZeroBuffer(taken, CountedStringByteLen(taken));
    CountedStringFree(taken);
    if (password == nullptr) {
        free(name);
        *phrOut = E_OUTOFMEMORY;
        return;
    }
    // Ownership moves to the caller. The previous values are freed (the password is wiped first),
    // so the caller's in-values must be null or malloc'd strings.
    if (ppwzUserName != nullptr) {
        free(*ppwzUserName);
        *ppwzUserName = name;
        name = nullptr;
    }
    if (ppwzPassword != nullptr) {
        WipeWide(*ppwzPassword);
        *ppwzPassword = password;
        password = nullptr;
    }
    if (pbRememberPwd != nullptr)
        *pbRememberPwd = offersRemember_ ? (remember_->isChecked() ? TRUE : FALSE) : TRUE;
    // These frees only act on strings not handed out because the caller passed a null out pointer.
    free(name);
    WipeWide(password);
    *phrOut = S_OK;
}

void CSimpleAuthenticationDialog::_on_actionValueChange(const QString&) {
    // Only a non-empty password enables Accept; an empty user name is accepted.
    accept_->setEnabled(!password_->text().isEmpty());
}

// ---- The wrapper ----

HRESULT CThreadSafeSimpleAuthenticationDialog::Init(QWidget* parent, BOOL showRemember,
                                                    const stVQQtSimpleAuthDlgParams* params) {
    // Returned as is when Request succeeds but the lambda wrote nothing.
    HRESULT out = E_NOT_INITIALIZED;
    HRESULT hr = Create();
    if (FAILED(hr))
        return hr;
    hr = Request([&](CSimpleAuthenticationDialog* dialog) {
        dialog->on_InitAsked(parent, showRemember, params, &out);
    });
    // A failure of Request takes precedence over the handler's status.
    return FAILED(hr) ? hr : out;
}

HRESULT CThreadSafeSimpleAuthenticationDialog::SetInfos(WCHAR* userName, WCHAR* password,
                                                        BOOL remember) {
    HRESULT out = E_NOT_INITIALIZED;
    HRESULT hr = Request([&](CSimpleAuthenticationDialog* dialog) {
        dialog->on_SetInfosAsked(userName, password, remember, &out);
    });
    return FAILED(hr) ? hr : out;
}

HRESULT CThreadSafeSimpleAuthenticationDialog::Exec() {
    HRESULT out = E_NOT_INITIALIZED;
    HRESULT hr = Request([&](CSimpleAuthenticationDialog* dialog) { dialog->on_ExecAsked(&out); });
    return FAILED(hr) ? hr : out;
}

HRESULT CThreadSafeSimpleAuthenticationDialog::GetInfos(WCHAR** userName, WCHAR** password,
                                                        BOOL* remember) {
    HRESULT out = E_NOT_INITIALIZED;
    HRESULT hr = Request([&](CSimpleAuthenticationDialog* dialog) {
        dialog->on_GetInfosAsked(userName, password, remember, &out);
    });
    return FAILED(hr) ? hr : out;
}

HRESULT PromptSimpleAuthentication(WCHAR** userName, WCHAR** password, BOOL* remember,
                                   BOOL showRemember, QWidget* parent,
                                   const stVQQtSimpleAuthDlgParams* params) {
    // Both pointers are in/out: their current values prefill the fields and are replaced on
    // success.
    if (userName == nullptr || password == nullptr)
        return E_INVALIDARG;
    CThreadSafeSimpleAuthenticationDialog* wrapper =
        new (std::nothrow) CThreadSafeSimpleAuthenticationDialog();
    if (wrapper == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr = wrapper->Init(parent, showRemember, params);
    if (SUCCEEDED(hr))
        hr = wrapper->SetInfos(*userName, *password, remember != nullptr ? *remember : TRUE);
    if (SUCCEEDED(hr))
        hr = wrapper->Exec();
    // Any failing step skips the rest, and the caller's strings then stay as they were.
    if (SUCCEEDED(hr))
        hr = wrapper->GetInfos(userName, password, remember);
    delete wrapper; // the dialog itself goes later, on the GUI thread
    // Positive success codes collapse to S_OK; failures pass through unchanged.
    return hr > 0 ? S_OK : hr;
}
