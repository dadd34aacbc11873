/*
 * Shows a modal dialog that asks for the old password and the new one twice, then hands both to
 * callbacks supplied by the caller. ExecReplacePwdDlg packs the request into a ReplacePwdParams
 * that the dialog borrows. Init builds the form, finds every named child and attaches the secure
 * edits; it must succeed before ExecDialog, because the slots use those pointers. While the user
 * types, the slots repaint the two strength pads. On OK, CheckAndApply checks strength, the match
 * and that the new password differs from the old, then calls checkOldPassword and
 * applyNewPassword, counting wrong old passwords up to oldAttempts. AccessCtlParamsCopy and
 * AccessCtlParamsFree deep-copy and release the parameter block.
 */
#include "widgets/ReplacePwdDlg.h"

#include <QAbstractButton>
#include <QColor>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/memory.h"
#include "personal/PasswordRules.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/SecureEdit.h"
#include "widgets/internal/UiHelpersInternal.h"

namespace {

constexpr uint32_t kTextDefaultHeader = 0x60086;
constexpr uint32_t kTextOldLabel = 0x60087;
constexpr uint32_t kTextNewLabel1 = 0x60088;
constexpr uint32_t kTextNewLabel2 = 0x60089;
constexpr uint32_t kTextCaption = 0x6008B;
constexpr uint32_t kTextFallback = 0x6008C;
constexpr uint32_t kTextWrongOld = 0x6008E;
constexpr uint32_t kSecureEditDuration = 300000;

const QColor kRed(255, 0, 0);
const QColor kOrange(255, 128, 0);
const QColor kGreen(0, 255, 0);

// A password taken out of a field: wiped and freed on every path.
struct Taken {
    CountedString text = nullptr;
    Taken() = default;
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    ~Taken() {
        if (text != nullptr)
            ZeroBuffer(text, CountedStringByteLen(text));
        CountedStringFree(text);
    }
};

void WipeCounted(CountedString text) {
    if (text != nullptr)
        ZeroBuffer(text, CountedStringByteLen(text));
    CountedStringFree(text);
}

} // namespace

// ---- AccessCtlParams ----

AccessCtlParams* AccessCtlParamsCopy(const AccessCtlParams* params) {
    // A null source gives null; any failed allocation also gives null, with the partial copy
    // released. The caller frees a good copy with AccessCtlParamsFree and then free.
    if (params == nullptr)
        return nullptr;
    AccessCtlParams* copy = static_cast<AccessCtlParams*>(calloc(1, sizeof(AccessCtlParams)));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, params, sizeof(AccessCtlParams));
    // After the memcpy the pointers still point into the source; they are cleared first so a
    // failure midway releases only what this copy owns.
    copy->title = nullptr;
    copy->header = nullptr;
    copy->oldPassword = nullptr;
    bool ok = true;
    if (params->title != nullptr)
        ok = SUCCEEDED(WideStrDup(params->title, &copy->title));
    if (ok && params->header != nullptr)
        ok = SUCCEEDED(WideStrDup(params->header, &copy->header));
    if (ok && params->oldPassword != nullptr) {
        copy->oldPassword =
            CountedStringAllocBytes(params->oldPassword, CountedStringByteLen(params->oldPassword));
        ok = copy->oldPassword != nullptr;
    }
    if (!ok) {
        AccessCtlParamsFree(copy);
        free(copy);
        return nullptr;
    }
    return copy;
}

// Releases the owned strings, wiping the old password, and zeroes the block; the block itself
// stays the caller's, and a second call finds only null pointers.
void AccessCtlParamsFree(AccessCtlParams* params) {
    if (params == nullptr)
        return;
    free(params->title);
    free(params->header);
    WipeCounted(params->oldPassword);
    memset(params, 0, sizeof(AccessCtlParams));
}

// ---- The dialog ----

CReplacePwdDlg::CReplacePwdDlg(QWidget* parent, ReplacePwdParams* params)
    : QDialog(parent), params_(params) {}

// Runs before the QWidget base destructor deletes the children, so the edits still exist to be
// cleared.
CReplacePwdDlg::~CReplacePwdDlg() {
    for (QLineEdit* edit : {old_, new1_, new2_})
        if (edit != nullptr)
            SecureEditClear(edit);
}

HRESULT CReplacePwdDlg::Init() {
    HRESULT hr = LoadUiById(kResFormReplacePwdDlg, this);
    if (FAILED(hr))
        return hr;
    // Drops the title bar's context-help button.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    QLabel* header = vynui::FindChildOf<QLabel>(this, "HeaderLabel");
    QLabel* informative = vynui::FindChildOf<QLabel>(this, "InformativeLabel");
    old_ = vynui::FindChildOf<QLineEdit>(this, "OldPwdLE");
    new1_ = vynui::FindChildOf<QLineEdit>(this, "NewPwdLE1");
    new2_ = vynui::FindChildOf<QLineEdit>(this, "NewPwdLE2");
    pad1_ = vynui::FindChildOf<QWidget>(this, "Pad1Widget");
    pad2_ = vynui::FindChildOf<QWidget>(this, "Pad2Widget");
    buttons_ = vynui::FindChildOf<QDialogButtonBox>(this, "ButtonBox");
    // Any missing child, including the icon header or the OK button, fails Init before a text is
    // set, though some members may already be assigned.
    if (header == nullptr || informative == nullptr || old_ == nullptr || new1_ == nullptr ||
        new2_ == nullptr || pad1_ == nullptr || pad2_ == nullptr || buttons_ == nullptr ||
        vynui::FindChildOf<QWidget>(this, "IconHeader") == nullptr ||
        buttons_->button(QDialogButtonBox::Ok) == nullptr)
        return E_QT_OBJECT_NOT_FOUND;

    setWindowTitle(params_->title != nullptr ? QString::fromWCharArray(params_->title) : QString());
    SetChildBackgroundImage(kResImageReplacePwdHeader, this, "IconHeader");
    // The header names an access: a label from outside, shown as plain text.
    header->setTextFormat(Qt::PlainText);
    if (params_->header != nullptr) {
        header->setText(QString::fromWCharArray(params_->header));
    } else {
        QString text;
        LoadResQString(kTextDefaultHeader, &text);
        header->setText(text);
    }
    for (const auto& label : {std::make_pair("OldPwdLabel", kTextOldLabel),
                              std::make_pair("NewPwdLabel1", kTextNewLabel1),
                              std::make_pair("NewPwdLabel2", kTextNewLabel2)}) {
        hr = SetChildLabelTextById(label.second, this, label.first, nullptr, Qt::ElideNone);
        if (FAILED(hr))
            return hr;
    }
    // The policy text is optional: on failure the label keeps the form's text; free runs on a null
    // pointer too.
    WCHAR* rules = nullptr;
    informative->setTextFormat(Qt::PlainText);
    if (SUCCEEDED(GetPasswordPolicyTexts(params_->policyBase, params_->flags, &rules, nullptr)) &&
        rules != nullptr)
        informative->setText(QString::fromWCharArray(rules));
    free(rules);
    PaintStrengthPad(kRed, pad1_);
    PaintStrengthPad(kRed, pad2_);

    const uint32_t flags = params_->flags;
    const uint32_t base = params_->policyBase;
    hr = SecureEditAttach(old_, flags, kSecureEditDuration, old_, base);
    if (SUCCEEDED(hr))
        hr = SecureEditAttach(new1_, flags, kSecureEditDuration, nullptr, base);
    if (SUCCEEDED(hr))
        hr = SecureEditAttach(new2_, flags, kSecureEditDuration, new1_, base);
    // The three edits are attached in order, and the first failure stops the rest.
    if (FAILED(hr))
        return hr;
    // Only the new-password fields are connected; typing the old password repaints nothing.
    connect(new1_, &QLineEdit::textChanged, this, &CReplacePwdDlg::_on_PasswordLE_textEdited);
    connect(new2_, &QLineEdit::textChanged, this, &CReplacePwdDlg::_on_PasswordLE_textEdited);
    connect(buttons_, &QDialogButtonBox::clicked, this, &CReplacePwdDlg::_on_buttonbox_clicked);
    return S_OK;
}

HRESULT CReplacePwdDlg::ExecDialog() {
    const int result = exec();
    QCoreApplication::removePostedEvents(QCoreApplication::instance());
    // Any result other than Accepted, including closing the window, maps to E_CANCEL.
    return result == QDialog::Accepted ? S_OK : E_CANCEL;
}

// Pad 1 is repainted only when the rating changes (2 orange, 3 green, anything else red);
// lastLevel_ is also what CheckAndApply requires to be 3. Pad 2 shows the pair: 1 green, 3 orange,
// else red.
void CReplacePwdDlg::_on_PasswordLE_textEdited() {
    uint32_t level = 0;
    if (FAILED(SecureEditRatePassword(new1_, &level, nullptr)))
        return;
    if (level != lastLevel_) {
        lastLevel_ = level;
        PaintStrengthPad(level == 2 ? kOrange : level == 3 ? kGreen : kRed, pad1_);
    }
    int match = 0;
    if (FAILED(SecureEditComparePair(new1_, new2_, &match)))
        return;
    PaintStrengthPad(match == 1 ? kGreen : match == 3 ? kOrange : kRed, pad2_);
}

// Any button other than OK rejects. OK accepts only when CheckAndApply returns exactly S_OK; the
// value 1 keeps the dialog open after its message.
void CReplacePwdDlg::_on_buttonbox_clicked(QAbstractButton* button) {
    if (button != buttons_->button(QDialogButtonBox::Ok)) {
        reject();
        return;
    }
    if (CheckAndApply() == S_OK)
        accept();
}

// If showing the message itself fails, that failure's code is shown once; a second failure is
// dropped.
void CReplacePwdDlg::ShowFailure(HRESULT hr) {
    const HRESULT shown = ShowHResultMessage(hr, this, kTextCaption, nullptr, kTextFallback);
    if (FAILED(shown))
        ShowHResultMessage(shown, this, kTextCaption, nullptr, kTextFallback);
}

// Checks run cheapest first: strength, match, new against old, then the old-password callback and
// finally the apply callback. Each user error focuses the field, shows a message and returns 1.
HRESULT CReplacePwdDlg::CheckAndApply() {
    if (lastLevel_ != 3) {
        new1_->setFocus();
        ErrorBoxFormatted(this, E_VQ_WEAK_PASSWORD, kTextCaption, kTextFallback);
        return 1;
    }
    int match = 0;
    if (FAILED(SecureEditComparePair(new1_, new2_, &match)) || match != 1) {
        new2_->setFocus();
        ErrorBoxFormatted(this, E_VQ_PASSWORD_DOUBLE_INPUT_ERROR, kTextCaption, kTextFallback);
        return 1;
    }
    int three = -1;
    // A comparison that fails skips this check instead of blocking the change.
    if (SUCCEEDED(SecureEditCompareThree(old_, new1_, new2_, &three)) && three == 0) {
        new1_->setFocus();
        ErrorBoxFormatted(this, E_VQ_PASSWORD_NEW_EQUALS_OLD, kTextCaption, kTextFallback);
        return 1;
    }

    HRESULT hr = S_OK;
    {
        Taken oldPassword;
        // The text is taken only when flags is zero; otherwise the callback receives a null
        // password.
        if (params_->flags == 0)
            hr = SecureEditTakeText(old_, &oldPassword.text);
        SecureEditSetMode(old_, FALSE, kSecureEditDuration, nullptr, params_->policyBase);
        if (SUCCEEDED(hr))
            hr = params_->checkOldPassword != nullptr
                     ? params_->checkOldPassword(params_->context, 0, oldPassword.text)
                     : E_UNEXPECTED;
    }
    // A callback result of 1 marks a wrong old password. With oldAttempts 3, the third wrong entry
    // turns into E_VQ_PASSWORD_LIMIT; with 0 the first one does.
    if (hr == 1) {
        ++wrongOld_;
        if (wrongOld_ >= params_->oldAttempts)
            hr = E_VQ_PASSWORD_LIMIT;
    }
    if (hr == 1) {
        old_->setFocus();
        MessageBoxById(this, kTextWrongOld, kTextCaption, kMbOk | kMbIconWarning);
        return 1;
    }
    if (SUCCEEDED(hr)) {
        // The scope closes before returning, so the new password is wiped before the dialog
        // accepts.
        Taken newPassword;
        if (params_->flags == 0)
            hr = SecureEditTakeText(new1_, &newPassword.text);
        if (SUCCEEDED(hr))
            hr = params_->applyNewPassword != nullptr
                     ? params_->applyNewPassword(params_->context, 0, newPassword.text)
                     : E_UNEXPECTED;
        if (SUCCEEDED(hr))
            return S_OK;
    }
    if (hr == E_VQ_PASSWORD_LIMIT) {
        // Only Cancel is left once the wrong passwords reached the limit.
        old_->setEnabled(false);
        buttons_->button(QDialogButtonBox::Ok)->setEnabled(false);
    }
    // Missing callbacks (E_UNEXPECTED) and cancellations fail without a message.
    if (hr != E_CANCEL && hr != E_UNEXPECTED)
        ShowFailure(hr);
    return hr;
}

HRESULT ExecReplacePwdDlg(QWidget* parent, const ReplacePwdRequest* request) {
    if (request == nullptr || request->params == nullptr)
        return E_INVALIDARG;
    const AccessCtlParams* p = request->params;
    // Positional initialisation: the order must follow the declaration of ReplacePwdParams. The
    // strings and password are borrowed from the request, not copied, and must outlive the dialog.
    ReplacePwdParams params = {p->title,
                               p->header,
                               p->valueA,
                               p->flags,
                               p->oldAttempts,
                               p->valueB,
                               p->oldPassword,
                               p->policyBase,
                               request->CheckOldPassword,
                               request->further,
                               request->ApplyNewPassword,
                               request->context};
    CReplacePwdDlg dialog(parent, &params);
    HRESULT hr = dialog.Init();
    if (FAILED(hr))
        return hr;
    return dialog.ExecDialog();
}
