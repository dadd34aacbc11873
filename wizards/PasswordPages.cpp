// The helpers of wizards/internal/passwordpages.h.
#include <QLabel>
#include <QString>

#include <cstdlib>

#include "crypto/memory.h"
#include "personal/PasswordRules.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "widgets/MessageBox.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/SecureEdit.h"
#include "wizards/internal/passwordpages.h"

namespace wizpwd {

// Strength pad colours used by LevelColour and PairColour.
const QColor kPadRed(255, 0, 0);
const QColor kPadOrange(255, 128, 0);
const QColor kPadGreen(0, 255, 0);

// The bytes are zeroed before the buffer is freed, so the secret does not stay in released memory.
void WipeCounted(CountedString text) {
    if (text != nullptr)
        ZeroBuffer(text, CountedStringByteLen(text));
    CountedStringFree(text);
}

const QColor& LevelColour(uint32_t level) {
    // Level 3 is green and 2 is orange. Every other value, including 0 from a failed rating, is
    // red.
    return level == 2 ? kPadOrange : level == 3 ? kPadGreen : kPadRed;
}

const QColor& PairColour(int comparison) {
    // Comparison result 1 is green and 3 is orange. Anything else is red.
    return comparison == 1 ? kPadGreen : comparison == 3 ? kPadOrange : kPadRed;
}

uint32_t ShowStrength(QLineEdit* edit, QWidget* pad) {
    uint32_t level = 0;
    WCHAR* levelText = nullptr;
    // A failed rating is shown and returned as level 0.
    if (FAILED(SecureEditRatePassword(edit, &level, &levelText)))
        level = 0;
    PaintStrengthPad(LevelColour(level), pad);
    // With no level text the tooltip is cleared rather than kept from an earlier rating.
    pad->setToolTip(levelText != nullptr ? QString::fromWCharArray(levelText) : QString());
    FreeCatalogString(levelText);
    return level;
}

// Only a missing label fails. If the policy texts cannot be read, the label keeps its text and
// S_OK is still returned.
HRESULT ShowPolicyText(QWidget* page, uint32_t policyBase) {
    QLabel* label = page->findChild<QLabel*>(QStringLiteral("InformativeLabel"));
    if (label == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    WCHAR* rules = nullptr;
    if (SUCCEEDED(GetPasswordPolicyTexts(policyBase, 0, &rules, nullptr)) && rules != nullptr)
        label->setText(QString::fromWCharArray(rules));
    free(rules);
    return S_OK;
}

// On a mismatch or a rating below 3, focus moves to the offending field, an error box is shown,
// and S_FALSE is returned so the page stays open.
HRESULT CheckNewPair(QWidget* page, QLineEdit* first, QLineEdit* second) {
    int match = 0;
    if (FAILED(SecureEditComparePair(first, second, &match)) || match != 1) {
        second->setFocus();
        ErrorBoxById(page, PasswordMismatchTextId(), PasswordMismatchCaptionId());
        return S_FALSE;
    }
    uint32_t level = 0;
    if (FAILED(SecureEditRatePassword(first, &level, nullptr)) || level != 3) {
        first->setFocus();
        ErrorBoxById(page, PasswordTooWeakTextId(), PasswordTooWeakCaptionId());
        return S_FALSE;
    }
    return S_OK;
}

HRESULT CreatePasswordKey(IVQCA* service, const WCHAR* name, const WCHAR* password,
                          KEY_HANDLE* key) {
    *key = 0;
    if (service == nullptr || password == nullptr)
        return E_UNEXPECTED;
    return service->OpenPasswordKey(name, password, 1, 0, nullptr, nullptr, 0, nullptr, key);
}

} // namespace wizpwd
