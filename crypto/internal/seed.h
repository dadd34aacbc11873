// SEED (RFC 4269), algorithm 16: key class and block-cipher descriptor. Only
// 16-byte keys; a create with another length answers ARG, while the length
// check answers KEYLEN.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstddef>
#include <cstdint>

#include "crypto/descriptors.h"

struct SeedKey {
    uint32_t roundKeys[32]; // the 16 round-key pairs
};

CryptoResult SeedCreateKey(const CryptoAllocator* allocator, const void* parameter,
                           const uint8_t* key, uint32_t keyLength, void** keyObject);
void SeedFreeKey(const CryptoAllocator* allocator, void* keyObject);
uint32_t SeedKeyLength(const void* keyObject); // always 16
CryptoResult SeedCheckKeyLength(uint32_t length);
uint32_t SeedBlockSize(); // 16
CryptoResult SeedEncryptBlock(void* keyObject, const uint8_t* input, uint8_t* output,
                              size_t length);
CryptoResult SeedDecryptBlock(void* keyObject, const uint8_t* input, uint8_t* output,
                              size_t length);

extern const SymKeyClass kSeedKeyClass;
extern const CipherDescriptor kSeedDescriptor;
