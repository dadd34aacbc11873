// ARIA (RFC 5794), algorithm 17: key class and block-cipher descriptor for
// 16-, 24- and 32-byte keys (12, 14 and 16 rounds). Encryption and decryption
// run the same rounds, each over its own round-key list.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstddef>
#include <cstdint>

#include "crypto/descriptors.h"

struct AriaKey {
    uint32_t keyLength; // 16, 24 or 32
    uint32_t rounds;    // 12, 14 or 16
    // rounds + 1 round keys of four big-endian words each.
    uint32_t encryptKeys[17][4];
    uint32_t decryptKeys[17][4];
};

// ARG for a null out pointer or key; KEYLEN unless 16, 24 or 32 bytes; MEM
// when the allocation fails. The parameter is ignored.
CryptoResult AriaCreateKey(const CryptoAllocator* allocator, const void* parameter,
                           const uint8_t* key, uint32_t keyLength, void** keyObject);
void AriaFreeKey(const CryptoAllocator* allocator, void* keyObject);
uint32_t AriaKeyLength(const void* keyObject);
CryptoResult AriaCheckKeyLength(uint32_t length);
uint32_t AriaBlockSize(); // 16
CryptoResult AriaEncryptBlock(void* keyObject, const uint8_t* input, uint8_t* output,
                              size_t length);
CryptoResult AriaDecryptBlock(void* keyObject, const uint8_t* input, uint8_t* output,
                              size_t length);

extern const SymKeyClass kAriaKeyClass;
extern const CipherDescriptor kAriaDescriptor;
