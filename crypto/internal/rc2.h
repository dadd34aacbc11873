// RC2 (RFC 2268), algorithm 5: key class and block-cipher descriptor. Keys of
// 1 to 128 bytes; the effective key-bit count comes from the create parameter
// and defaults to eight times the key length.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstddef>
#include <cstdint>

#include "crypto/descriptors.h"

struct Rc2Key {
    uint32_t keyLength;    // 1..128
    uint16_t expanded[64]; // K[0..63], from the 128-byte expanded key read little-endian
};

// ARG for a null out pointer or key, or an effective key-bit count outside
// 1..1024; KEYLEN for a length outside 1..128; MEM when the allocation fails.
// The parameter, when given, points to the effective key-bit count (32-bit).
CryptoResult Rc2CreateKey(const CryptoAllocator* allocator, const void* parameter,
                          const uint8_t* key, uint32_t keyLength, void** keyObject);
void Rc2FreeKey(const CryptoAllocator* allocator, void* keyObject);
uint32_t Rc2KeyLength(const void* keyObject);
CryptoResult Rc2CheckKeyLength(uint32_t length);
uint32_t Rc2BlockSize(); // 8
CryptoResult Rc2EncryptBlock(void* keyObject, const uint8_t* input, uint8_t* output, size_t length);
CryptoResult Rc2DecryptBlock(void* keyObject, const uint8_t* input, uint8_t* output, size_t length);

extern const SymKeyClass kRc2KeyClass;
extern const CipherDescriptor kRc2Descriptor;
