// DES and triple DES (FIPS 46-3, SP 800-67), algorithm 4: one key class and
// block-cipher descriptor for both, told apart by the key length. Parity bits
// are ignored and weak keys are not refused, as the standards allow.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstddef>
#include <cstdint>

#include "crypto/descriptors.h"

// The key record. Each subkey is eight bytes, byte g holding the g-th 6-bit
// group of the round key with its first bit in bit 0.
struct DesKey {
    uint32_t keyLength;      // 8, 16 or 24
    uint32_t scheduleLength; // 128 (one schedule) or 384 (three)
    uint8_t schedules[3][16][8];
};

// ARG for a null out pointer or key; KEYLEN unless 8, 16 or 24 bytes; MEM when
// the allocation fails. A 16-byte key K1 K2 is triple DES with K3 = K1.
CryptoResult DesCreateKey(const CryptoAllocator* allocator, const void* parameter,
                          const uint8_t* key, uint32_t keyLength, void** keyObject);
void DesFreeKey(const CryptoAllocator* allocator, void* keyObject);
uint32_t DesKeyLength(const void* keyObject);
CryptoResult DesCheckKeyLength(uint32_t length);
uint32_t DesBlockSize(); // 8
// Triple DES encrypts E(K1) D(K2) E(K3) and decrypts D(K3) E(K2) D(K1).
CryptoResult DesEncryptBlock(void* keyObject, const uint8_t* input, uint8_t* output, size_t length);
CryptoResult DesDecryptBlock(void* keyObject, const uint8_t* input, uint8_t* output, size_t length);

extern const SymKeyClass kDesKeyClass;
extern const CipherDescriptor kDesDescriptor;
