// The generic secret key (algorithm 10): key material without a cipher, held
// for passwords and HMAC keys. Its key class makes, measures and wipes these
// objects like any cipher's key class, but no cipher takes them.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstdint>

#include "crypto/descriptors.h"

struct SecretKey {
    uint32_t length;
    uint8_t* bytes; // an owned copy
};

// ARG for a null out pointer, null bytes or a zero length; MEM when the record
// or the copy cannot be allocated (nothing is left allocated). The parameter
// is ignored.
CryptoResult SecretKeyCreate(const CryptoAllocator* allocator, const void* parameter,
                             const uint8_t* bytes, uint32_t length, void** key);
// Wipes the copy and releases it and the record; null does nothing.
void SecretKeyFree(const CryptoAllocator* allocator, void* key);
// The stored length; 0 for null.
uint32_t SecretKeyLength(const void* key);
// Every length is accepted.
CryptoResult SecretKeyCheckLength(uint32_t length);

extern const SymKeyClass kSecretKeyClass;
