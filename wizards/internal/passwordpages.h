// What the new-password and replace-password pages share: the indicator
// colours, the rating and matching of a new password typed twice, the policy
// text under the fields, and the holder that wipes a password taken out of a
// field.
#pragma once
#ifndef VYN_INTERNAL_WIZARDS
#error "this header is internal to vyn_wizards"
#endif

#include <QColor>
#include <QLineEdit>
#include <QWidget>

#include <cstdint>

#include "crypto/servicerecords.h"
#include "runtime/strings.h"
#include "runtime/types.h"

namespace wizpwd {

// How long a secure edit keeps its state without use (no effect while the
// secure keyboard does not exist).
constexpr uint32_t kSecureEditDuration = 300000;

extern const QColor kPadRed;
extern const QColor kPadOrange;
extern const QColor kPadGreen;

// Wipes a counted string over its byte length and frees it (null ignored).
void WipeCounted(CountedString text);

// A password taken out of a field: wiped and freed on every path.
struct Taken {
    CountedString text = nullptr;
    Taken() = default;
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    ~Taken() { WipeCounted(text); }
};

// The strength light's colour for a level: 2 orange, 3 green, else red.
const QColor& LevelColour(uint32_t level);
// The confirmation light's colour for a comparison of password and
// confirmation: 1 (equal) green, 3 (the confirmation a proper prefix) orange,
// else red.
const QColor& PairColour(int comparison);
// Rates the edit, paints the pad and gives it the level's name as tooltip.
// The level (0 when the rating failed) goes out.
uint32_t ShowStrength(QLineEdit* edit, QWidget* pad);
// The password rules' text in the page's "InformativeLabel" (left alone
// when the text cannot be had). E_QT_OBJECT_NOT_FOUND without the label.
HRESULT ShowPolicyText(QWidget* page, uint32_t policyBase);
// The checks of Next on a new password typed twice: equal (else the
// differing-passwords box) and strong (else the too-weak box). S_OK when both
// hold, S_FALSE after a box.
HRESULT CheckNewPair(QWidget* page, QLineEdit* first, QLineEdit* second);
// A password key loaded in the service under name, listed.
HRESULT CreatePasswordKey(IVQCA* service, const WCHAR* name, const WCHAR* password,
                          KEY_HANDLE* key);

} // namespace wizpwd
