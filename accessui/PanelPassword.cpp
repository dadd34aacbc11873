/*
 * Runs the password tab of the add-access dialog, which takes a login and a password typed twice
 * and hands them to an add-password callback. Init loads the form, labels it and attaches secure
 * edits to the two password fields, the second paired with the first; Init must run first, since
 * every other method reads options_. Each text change repaints two pads: the first from the
 * password's strength rating and the second from how the confirmation compares with it. AddAccess
 * checks the login, the match and the strength, takes the password, resets the fields and then
 * calls the callback.
 */
#include "accessui/PanelPassword.h"

#include <QColor>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>

#include <cstdlib>

#include "crypto/memory.h"
#include "personal/PasswordRules.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/SecureEdit.h"

namespace {

constexpr uint32_t kSecureEditDuration = 300000;
constexpr uint32_t kTextLoginMissingCaption = 0x600FE;
constexpr uint32_t kTextLoginMissing = 0x600FF;
constexpr uint32_t kTextExistsCaption = 0x6004F;
constexpr uint32_t kTextExists = 0x60066;

// Comparison of password and confirmation (SecureEditComparePair of the
// password field with its partner).
constexpr int kPairEqual = 1;
// Comparison results other than kPairEqual and this one paint the confirmation pad red.
constexpr int kPairConfirmationPrefix = 3;

constexpr uint32_t kLevelMedium = 2;
constexpr uint32_t kLevelStrong = 3;

const QColor kStrengthRed(255, 0, 0);
const QColor kStrengthOrange(255, 128, 0);
const QColor kStrengthGreen(0, 255, 0);

// Strong maps to green and medium to orange; any other level, 0 included, maps to red.
const QColor& LevelColour(uint32_t level) {
    if (level == kLevelStrong)
        return kStrengthGreen;
    return level == kLevelMedium ? kStrengthOrange : kStrengthRed;
}

const QColor& PairColour(int comparison) {
    if (comparison == kPairEqual)
        return kStrengthGreen;
    return comparison == kPairConfirmationPrefix ? kStrengthOrange : kStrengthRed;
}

// A counted string wiped over its byte length before it is freed.
struct SecretHolder {
    CountedString value = nullptr;
    SecretHolder() = default;
    SecretHolder(const SecretHolder&) = delete;
    SecretHolder& operator=(const SecretHolder&) = delete;
    // Only a non-null value is wiped, but CountedStringFree is reached either way.
    ~SecretHolder() {
        if (value != nullptr)
            WipeBuffer(value, CountedStringByteLen(value));
        CountedStringFree(value);
    }
};

} // namespace

CPanelPassword::CPanelPassword(QWidget* parent) : QWidget(parent) {}

CPanelPassword::~CPanelPassword() = default;

// With again set, only the mode of edits that are already attached is set again, so no signal is
// connected twice. The first pass must run just once, because each run adds another textChanged
// connection to both fields. The second field gets the first as its partner, which is what
// SecureEditComparePair compares.
HRESULT CPanelPassword::AttachEdits(bool again) {
    auto* first = findChild<QLineEdit*>(QStringLiteral("PasswordLE1"));
    auto* second = findChild<QLineEdit*>(QStringLiteral("PasswordLE2"));
    if (first == nullptr || second == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    const uint32_t flags = options_->secureEditFlags;
    const uint32_t base = options_->passwordPolicyBaseId;
    HRESULT hr;
    if (again) {
        hr = SecureEditSetMode(first, (flags & kSecureEditUseKeyboard) != 0, kSecureEditDuration,
                               nullptr, base);
        if (SUCCEEDED(hr))
            hr = SecureEditSetMode(second, (flags & kSecureEditUseKeyboard) != 0,
                                   kSecureEditDuration, first, base);
        return hr;
    }
    hr = SecureEditAttach(first, flags, kSecureEditDuration, nullptr, base);
    if (FAILED(hr))
        return hr;
    connect(first, &QLineEdit::textChanged, this, &CPanelPassword::_on_PasswordLE_textEdited);
    hr = SecureEditAttach(second, flags, kSecureEditDuration, first, base);
    if (FAILED(hr))
        return hr;
    connect(second, &QLineEdit::textChanged, this, &CPanelPassword::_on_PasswordLE_textEdited);
    return S_OK;
}

HRESULT CPanelPassword::Init(AddAccessOptions* options) {
    if (options == nullptr || options->texts == nullptr)
        return E_INVALIDARG;
    options_ = options;
    HRESULT hr = LoadUiById(kResFormPanelPassword, this);
    if (FAILED(hr))
        return hr;
    // Margins are set only when the loaded form has a layout.
    if (layout() != nullptr)
        layout()->setContentsMargins(9, 9, 9, 9);
    const uint32_t* ids = options->texts->ids;
    SetChildLabelTextById(ids[kAddAccessTextLogin], this, "LoginLabel", nullptr, Qt::ElideNone);
    SetChildLabelTextById(ids[kAddAccessTextPassword1], this, "Password1Label", nullptr,
                          Qt::ElideNone);
    SetChildLabelTextById(ids[kAddAccessTextPassword2], this, "Password2Label", nullptr,
                          Qt::ElideNone);
    // Both pads start red, matching level 0 and an empty confirmation.
    PaintStrengthPad(kStrengthRed, findChild<QWidget*>(QStringLiteral("Pad1Label")));
    PaintStrengthPad(kStrengthRed, findChild<QWidget*>(QStringLiteral("Pad2Label")));
    hr = AttachEdits(false);
    if (FAILED(hr))
        return hr;
    WCHAR* explanation = nullptr;
    // The policy explanation is released with free after use; a null explanation leaves the label
    // empty.
    hr = GetPasswordPolicyTexts(options->passwordPolicyBaseId, options->secureEditFlags, nullptr,
                                &explanation);
    if (FAILED(hr))
        return hr;
    if (auto* label = findChild<QLabel*>(QStringLiteral("InformativeLabel"))) {
        label->setTextFormat(Qt::PlainText);
        label->setText(explanation != nullptr ? QString::fromWCharArray(explanation) : QString());
    }
    free(explanation);
    return S_OK;
}

void CPanelPassword::_on_PasswordLE_textEdited() {
    auto* first = findChild<QLineEdit*>(QStringLiteral("PasswordLE1"));
    auto* second = findChild<QLineEdit*>(QStringLiteral("PasswordLE2"));
    auto* pad1 = findChild<QWidget*>(QStringLiteral("Pad1Label"));
    auto* pad2 = findChild<QWidget*>(QStringLiteral("Pad2Label"));
    if (first == nullptr || second == nullptr || pad1 == nullptr || pad2 == nullptr)
        return;
    uint32_t level = 0;
    // A failed rating leaves both pads as they were, and a failed comparison leaves only the
    // second pad unchanged.
    if (FAILED(SecureEditRatePassword(first, &level, nullptr)))
        return;
    PaintStrengthPad(LevelColour(level), pad1);
    int comparison = 0;
    if (SUCCEEDED(SecureEditComparePair(first, second, &comparison)))
        PaintStrengthPad(PairColour(comparison), pad2);
}

// Each refusal shows its box and returns E_INVALID_DATA with *added still FALSE, so the user can
// correct the fields and try again.
HRESULT CPanelPassword::AddAccess(AddPasswordCallback onAddPassword, void* context, BOOL* added) {
    if (added != nullptr)
        *added = FALSE;
    auto* login = findChild<QLineEdit*>(QStringLiteral("LoginLE"));
    auto* first = findChild<QLineEdit*>(QStringLiteral("PasswordLE1"));
    auto* second = findChild<QLineEdit*>(QStringLiteral("PasswordLE2"));
    if (options_ == nullptr || login == nullptr || first == nullptr || second == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    if (login->text().isEmpty()) {
        ErrorBoxById(this, kTextLoginMissing, kTextLoginMissingCaption);
        return E_INVALID_DATA;
    }
    int comparison = 0;
    HRESULT hr = SecureEditComparePair(first, second, &comparison);
    if (FAILED(hr))
        return hr;
    if (comparison != kPairEqual) {
        ErrorBoxById(this, PasswordMismatchTextId(), PasswordMismatchCaptionId());
        return E_INVALID_DATA;
    }
    uint32_t level = 0;
    hr = SecureEditRatePassword(first, &level, nullptr);
    if (FAILED(hr))
        return hr;
    // Only the strong level passes, so a medium password is refused.
    if (level != kLevelStrong) {
        ErrorBoxById(this, PasswordTooWeakTextId(), PasswordTooWeakCaptionId());
        return E_INVALID_DATA;
    }
    // Keeping the login in a SecretHolder wipes it on every return path, including the early ones.
    SecretHolder loginText;
    hr = QStringToCountedString(login->text(), &loginText.value);
    if (FAILED(hr))
        return hr;
    if (options_->secureEditFlags != 0)
        return E_NOTIMPL;
    SecretHolder password;
    // The password copy is wiped when AddAccess returns, which happens after the callback, so a
    // callback that keeps it must make its own copy.
    hr = SecureEditTakeText(first, &password.value);
    if (FAILED(hr))
        return hr;
    // The next entry starts from fresh fields and fresh secure-edit state,
    // whatever the callback answers.
    login->clear();
    SecureEditClear(second);
    login->setFocus();
    AttachEdits(true);
    if (onAddPassword == nullptr)
        return E_UNEXPECTED;
    // S_OK counts as added. Any other success code shows the exists box and returns that box's
    // result, while a failure is returned with no box.
    hr = onAddPassword(context, loginText.value, nullptr, password.value);
    if (FAILED(hr))
        return hr;
    if (hr != S_OK)
        return ErrorBoxById(this, kTextExists, kTextExistsCaption);
    if (added != nullptr)
        *added = TRUE;
    return S_OK;
}
