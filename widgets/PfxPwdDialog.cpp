/*
 * Asks for a key-file password and has the crypto service read the file's certificates with it.
 * ExecPfxPwdDialog copies the path, fills a PfxPwdParams on its own stack, builds the dialog over
 * it and runs it. The OK button calls CheckPassword: on success it swaps the service's certificate
 * array into the params and accepts; on a wrong password it counts down the attempts; on any other
 * failure it shows a box, records the status in refusal_ and rejects. Once the dialog is gone, the
 * array is handed out only on S_OK and freed otherwise.
 */
#include "widgets/PfxPwdDialog.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstdlib>
#include <string>

#include "crypto/memory.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/SecureEdit.h"
#include "widgets/internal/UiHelpersInternal.h"

namespace {

constexpr uint32_t kTextTitle = 0x60080;
constexpr uint32_t kTextLabel = 0x60081;
constexpr uint32_t kTextWrongTitle = 0x60082;
constexpr uint32_t kTextWrongText = 0x60083;
constexpr uint32_t kTextFailureTitle = 0x60084;
constexpr uint32_t kTextFailureFallback = 0x60085;
constexpr uint32_t kSecureEditDuration = 300000;

// The last path component of a key file.
QString FileNameOf(const WCHAR* path) {
    const QString text = QString::fromWCharArray(path);
    // Only '/' is searched, so "/home/u/id.p12" gives "id.p12" and a path without a slash is shown
    // whole.
    const int slash = text.lastIndexOf(QLatin1Char('/'));
    return slash >= 0 ? text.mid(slash + 1) : text;
}

// Frees each counted string, then the array; count must match the array, and a null array with any
// count does nothing.
void FreeCertificates(CountedString* data, uint32_t count) {
    if (data == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        CountedStringFree(data[i]);
    free(data);
}

} // namespace

CPfxPwdDialog::CPfxPwdDialog(QWidget* parent, PfxPwdParams* params)
    : QDialog(parent), params_(params) {}

CPfxPwdDialog::~CPfxPwdDialog() {
    // password_ is set as soon as Init finds the field, so the field is cleared here even when
    // Init failed later or the dialog never ran.
    if (password_ != nullptr)
        SecureEditClear(password_);
}

HRESULT CPfxPwdDialog::Init() {
    HRESULT hr = LoadUiById(kResFormPfxPwdDialog, this);
    if (FAILED(hr))
        return hr;
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    QLabel* label = vynui::FindChildOf<QLabel>(this, "PfxLabel");
    password_ = vynui::FindChildOf<QLineEdit>(this, "PasswordLE");
    buttons_ = vynui::FindChildOf<QDialogButtonBox>(this, "buttonBox");
    // The OK button is looked up again by every slot, so Init refuses a form without one.
    if (label == nullptr || password_ == nullptr || buttons_ == nullptr ||
        buttons_->button(QDialogButtonBox::Ok) == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    SetWindowTitleById(kTextTitle, this);
    // The file name comes from outside: shown as plain text.
    label->setTextFormat(Qt::PlainText);
    const std::wstring name = FileNameOf(params_->path).toStdWString();
    WCHAR* text = FormatCatalogString(kTextLabel, name.c_str());
    label->setText(text != nullptr ? QString::fromWCharArray(text) : QString());
    FreeCatalogString(text);
    hr = SecureEditAttach(password_, params_->flags, kSecureEditDuration, password_,
                          params_->policyBase);
    if (FAILED(hr))
        return hr;
    connect(password_, &QLineEdit::textChanged, this, &CPfxPwdDialog::_on_passwordle_textChanged);
    connect(buttons_, &QDialogButtonBox::clicked, this, &CPfxPwdDialog::_on_buttonbox_clicked);
    // OK starts disabled; the textChanged slot enables it only while the field holds text.
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(false);
    return S_OK;
}

HRESULT CPfxPwdDialog::ExecDialog() {
    const int result = exec();
    QCoreApplication::removePostedEvents(QCoreApplication::instance());
    SecureEditClear(password_);
    if (result == QDialog::Accepted)
        return S_OK;
    // refusal_ is set only by CheckPassword's failure branch, so Cancel or closing the window
    // gives E_CANCEL.
    return FAILED(refusal_) ? refusal_ : E_CANCEL;
}

void CPfxPwdDialog::_on_passwordle_textChanged(const QString& text) {
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(!text.isEmpty());
}

void CPfxPwdDialog::_on_buttonbox_clicked(QAbstractButton* button) {
    // Any button other than OK, such as Cancel, rejects.
    if (button != buttons_->button(QDialogButtonBox::Ok)) {
        reject();
        return;
    }
    // A wrong password with attempts left returns 1, so the dialog stays open; a failure has
    // already closed it through done.
    if (CheckPassword() == S_OK)
        accept();
}

HRESULT CPfxPwdDialog::CheckPassword() {
    HRESULT hr = S_OK;
    CountedString password = nullptr;
    // Nonzero flags fail before any text is taken, so they go straight to the failure box.
    if (params_->flags != 0)
        hr = E_NOTIMPL; // no secure keyboard on this platform
    if (SUCCEEDED(hr))
        hr = SecureEditTakeText(password_, &password);
    if (SUCCEEDED(hr)) {
        CountedString* data = nullptr;
        uint32_t count = 0;
        hr = params_->service->GetKeyFileCertificates(
            params_->path, nullptr, password != nullptr ? password : L"", &data, &count);
        if (SUCCEEDED(hr)) {
            FreeCertificates(params_->data, params_->dataLength);
            params_->data = data;
            params_->dataLength = count;
            // Any success code of the service is turned into S_OK, which is what the click handler
            // checks for.
            hr = S_OK;
        }
    }
    // The password is wiped before it is freed, on every path.
    if (password != nullptr)
        ZeroBuffer(password, CountedStringByteLen(password));
    CountedStringFree(password);

    if (hr == E_VQ_WRONG_KEYFILE_PASSWORD) {
        // The count never goes below zero. With attempts 3, the first two wrong passwords leave 2
        // and then 1 and show the warning; the third reaches 0 and becomes E_VQ_PASSWORD_LIMIT.
        if (params_->attempts > 0)
            --params_->attempts;
        if (params_->attempts >= 1) {
            SecureEditSetMode(password_, FALSE, kSecureEditDuration, password_,
                              params_->policyBase);
            MessageBoxById(this, kTextWrongText, kTextWrongTitle, kMbOk | kMbIconWarning);
            return 1;
        }
        hr = E_VQ_PASSWORD_LIMIT;
    }
    if (FAILED(hr)) {
        // Nothing more can be done here: the box says why, and the dialog
        // then ends, handing the refusal back to whoever asked for the file.
        password_->setEnabled(false);
        buttons_->button(QDialogButtonBox::Ok)->setEnabled(false);
        WCHAR* fallback = LoadCatalogString(kTextFailureFallback);
        WCHAR* message = FormatErrorMessage(static_cast<uint32_t>(hr), fallback);
        FreeCatalogString(fallback);
        WCHAR* caption = LoadCatalogString(kTextFailureTitle);
        MessageBoxThreadSafe(this, message, caption, kMbOk | kMbIconWarning);
        FreeCatalogString(caption);
        FreeErrorMessage(message);
        // Set before done, because ExecDialog reads it after exec returns.
        refusal_ = hr;
        done(QDialog::Rejected);
    }
    return hr;
}

HRESULT ExecPfxPwdDialog(QWidget* parent, BOOL modal, const WCHAR* path, IVQCA* service,
                         uint32_t flags, uint32_t attempts, CountedString** data,
                         uint32_t* dataLength, uint32_t policyBase) {
    if (path == nullptr || service == nullptr || data == nullptr || dataLength == nullptr)
        return E_INVALIDARG;
    WCHAR* pathCopy = nullptr;
    HRESULT hr = WideStrDup(path, &pathCopy);
    if (FAILED(hr))
        return hr;
    // Zero attempts are treated as 1.
    PfxPwdParams params = {pathCopy, service, flags,     attempts != 0 ? attempts : 1u,
                           nullptr,  0,       policyBase};
    {
        // The scope destroys the dialog, and its destructor clears the field, before the results
        // are handed out.
        CPfxPwdDialog dialog(parent, &params);
        hr = dialog.Init();
        if (SUCCEEDED(hr)) {
            dialog.setModal(modal != 0);
            hr = dialog.ExecDialog();
        }
    }
    if (hr == S_OK) {
        *data = params.data;
        *dataLength = params.dataLength;
    } else {
        // This also covers an Init failure; a null array is ignored.
        FreeCertificates(params.data, params.dataLength);
    }
    // Freed only now, because params.path pointed at this copy for the whole life of the dialog.
    free(pathCopy);
    return hr;
}
