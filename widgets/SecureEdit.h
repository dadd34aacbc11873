// Secure password edit: an ordinary QLineEdit turned into a password field
// through a small state record kept in one of its dynamic properties. The
// rest of the system reads a password out of the field once (a heap copy the
// caller wipes), rates it against the password-quality rules and compares it
// with a partner field, without copies left behind. The secure keyboard these
// functions foresee does not exist on this platform: its entries are stubs and
// the secure mode can never be switched on.
#pragma once

#include <cstdint>

#include "runtime/strings.h"
#include "runtime/types.h"

class QObject;

// The dynamic property that holds the state.
constexpr const char kSecureEditProperty[] = "__VQKBDSecureEditThis";

// Flags of SecureEditAttach.
constexpr uint32_t kSecureEditUseKeyboard = 0x1; // the secure keyboard (never available)
constexpr uint32_t kSecureEditShowText = 0x2;    // echo mode normal

HRESULT SecureEditAttach(QObject* edit, uint32_t flags, uint32_t duration, QObject* partner,
                         uint32_t policyBase);
HRESULT SecureEditSetMode(QObject* edit, BOOL secure, uint32_t duration, QObject* partner,
                          uint32_t policyBase);
// The text as a new counted string; the field is emptied. The caller wipes it
// over its byte length and frees it.
HRESULT SecureEditTakeText(QObject* edit, CountedString* text);
// levelText (optional): a heap copy of the level's name, freed with FreeCatalogString.
HRESULT SecureEditRatePassword(QObject* edit, uint32_t* level, WCHAR** levelText);
HRESULT SecureEditComparePair(QObject* edit, QObject* partner, int* result);
HRESULT SecureEditCompareThree(QObject* oldEdit, QObject* newEdit, QObject* confirmEdit,
                               int* result);
void SecureEditUpdate(QObject* edit);
uintptr_t SecureEditGetSecureHandle(QObject* edit);
void SecureEditClear(QObject* edit);

uint32_t PasswordTooWeakCaptionId();
uint32_t PasswordTooWeakTextId();
uint32_t PasswordMismatchCaptionId();
uint32_t PasswordMismatchTextId();
// Heap copy of the name of a strength level.
WCHAR* SecureEditLevelText(uint32_t level);

BOOL SecureKeyboardIsAvailable();
HRESULT SecureKeyboardBegin();
void SecureKeyboardEnd();
