// The rules behind the password-quality face (personal/PasswordRules.h): the
// character classes, the two ratings with the fixed-point steps of the
// entropy rule, and the two generators. Tests check the steps one by one.
//
// Character classes: 0 'a'-'z', 1 'A'-'Z', 2 '0'-'9', 3 code points from 128
// up, 4 every other code below 128 (symbols, space, controls). Only the first
// occurrence of a character counts as distinct.
#pragma once
#ifndef VYN_INTERNAL_PERSONAL
#error "this header is internal to vyn_personal"
#endif

#include <cstdint>

#include "personal/PasswordRules.h"

// The 95 characters the policy generator draws from, in five slices.
constexpr uint32_t kPasswordAlphabetSize = 95;
constexpr uint32_t kAlphabetLowerStart = 0;   // 'a'..'z', 26
constexpr uint32_t kAlphabetUpperStart = 26;  // 'A'..'Z', 26
constexpr uint32_t kAlphabetSymbolStart = 52; // codes 32-47, 58-64, 91-96, 123-126: 33
constexpr uint32_t kAlphabetDigitStart = 85;  // '0'..'9', 10
constexpr uint32_t kAlphabetTailStart = 69;   // the last 26 entries: the remaining positions
extern const WCHAR PasswordAlphabet[kPasswordAlphabetSize];

uint32_t PasswordCharClass(WCHAR c);

// Distinct characters of a password: in total and per class.
struct PasswordCounts {
    uint32_t distinct;
    uint32_t perClass[5];
};
void CountDistinctCharacters(const WCHAR* password, uint32_t length, PasswordCounts* counts);

// The policy rule's score (0 to 100) of a password under the record.
uint32_t PasswordPolicyScore(const WCHAR* password, uint32_t length,
                             const PasswordPolicyRecord* record);
uint32_t RatePasswordByPolicy(const WCHAR* password, uint32_t length,
                              const PasswordPolicyRecord* record);

// Entropy rule, 16.16 fixed point: the alphabet estimate from the distinct
// characters per class, the bits per character (floor(4 log2 A) / 4), and the
// weighted sum of the password's characters.
uint32_t PasswordBitsPerChar(const PasswordCounts& counts);
uint32_t FixedLog2(uint32_t alphabet);
uint64_t PasswordEntropySum(const WCHAR* password, uint32_t length, uint32_t bitsPerChar);
uint32_t RatePasswordByEntropy(const WCHAR* password, uint32_t length,
                               const PasswordPolicyRecord* record);

// output: 257 characters of room (n characters are written, no terminator).
HRESULT GeneratePasswordByPolicy(PasswordRandomSource random, const PasswordPolicyRecord* record,
                                 WCHAR* output, uint32_t* length);
// output: 89 characters of room (n characters and a terminator).
HRESULT GeneratePasswordByEntropy(PasswordRandomSource random, const PasswordPolicyRecord* record,
                                  WCHAR* output, uint32_t* length);

// The container layer's opaque policy record is this record: the engine
// receives a PasswordPolicyRecord through a pointer to its one member.
struct KfsPasswordPolicy {
    PasswordPolicyRecord record;
};
