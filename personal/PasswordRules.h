// Password-quality rules: read from a group of thirteen settings into a
// record, a password rated against them (1 weak, 2 medium, 3 strong), the
// two texts that tell the user the rules, and passwords generated to meet
// them.
#pragma once

#include <cstdint>

#include "runtime/types.h"

// Twelve 32-bit integers: element 0 the rule kind (1 policy rule, 0 entropy
// rule), elements 1 to 11 the settings base + 0 to base + 10 in table order.
// Heap-allocated by ReadPasswordPolicy, freed by FreePasswordPolicy.
struct PasswordPolicyRecord {
    uint32_t values[12];
};

// The first settings index of the rules the container engine reads, and of
// the family the dialogs, panels and wizards read (aliases of the same values).
constexpr uint32_t kPasswordRulesEngineBase = 98;
constexpr uint32_t kPasswordRulesDialogBase = 84;

// Fills the buffer with byteCount random bytes.
typedef HRESULT (*PasswordRandomSource)(uint8_t* buffer, uint32_t byteCount);

// The program's random source for passwords: the system's cryptographic
// generator (crypto/random.h, GenerateRandomBytes).
HRESULT SystemPasswordRandom(uint8_t* buffer, uint32_t byteCount);

BOOL IsPasswordPolicyActive(uint32_t reserved);
PasswordPolicyRecord* ReadPasswordPolicy(uint32_t base, uint32_t reserved);
void FreePasswordPolicy(PasswordPolicyRecord* record);
// The rule text and the explanation text (either may be null): the help-text
// settings base + 11 and base + 12 when they hold a text, else composed from
// the targets with catalogue texts. Heap texts freed with free; on failure
// none is handed out.
HRESULT GetPasswordPolicyTexts(uint32_t base, uint32_t reserved, WCHAR** ruleText,
                               WCHAR** explanationText);
HRESULT RatePasswordStrength(const WCHAR* password, uint32_t length,
                             const PasswordPolicyRecord* record, uint32_t* level);
// 0 when a is empty or no relation holds, 1 equal, 2 a is a proper prefix of
// b, 3 b is a proper prefix of a (lengths in characters).
int CompareCountedWide(const WCHAR* a, uint32_t lengthA, const WCHAR* b, uint32_t lengthB);
// output: room for 257 characters (policy rule: n characters, no terminator)
// or 89 (entropy rule: n characters and a terminator). Every position and
// character is a uniform draw from the source's bytes.
HRESULT GeneratePassword(PasswordRandomSource random, const PasswordPolicyRecord* record,
                         WCHAR* output, uint32_t* length);

// Registers the rating entries of the container layer's personal-access
// table (container/kfsuser.h).
void RegisterPasswordRules();
