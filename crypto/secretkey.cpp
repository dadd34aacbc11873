// The generic secret key and its key class.
#include "crypto/internal/secretkey.h"

#include <cstring>

CryptoResult SecretKeyCreate(const CryptoAllocator* allocator, const void* /*parameter*/,
                             const uint8_t* bytes, uint32_t length, void** key) {
    // Zero length is refused here, so every created key holds at least one byte; on any failure
    // *key is left unchanged.
    if (!key || !bytes || length == 0)
        return CryptoResult::ARG;
    auto* secret = static_cast<SecretKey*>(CryptoAlloc(allocator, sizeof(SecretKey)));
    if (!secret)
        return CryptoResult::MEM;
    secret->bytes = static_cast<uint8_t*>(CryptoAlloc(allocator, length));
    // If the byte buffer cannot be had, the half-built key is released, so a failed call leaves
    // nothing allocated.
    if (!secret->bytes) {
        CryptoFree(allocator, secret);
        return CryptoResult::MEM;
    }
    memcpy(secret->bytes, bytes, length);
    secret->length = length;
    *key = secret;
    return CryptoResult::OK;
}

void SecretKeyFree(const CryptoAllocator* allocator, void* key) {
    auto* secret = static_cast<SecretKey*>(key);
    if (!secret)
        return;
    if (secret->bytes) {
        // The key bytes are wiped before their buffer goes back to the allocator; the struct is
        // then zeroed so no pointer or length outlives it.
        WipeBuffer(secret->bytes, secret->length);
        CryptoFree(allocator, secret->bytes);
    }
    ZeroBuffer(secret, sizeof *secret);
    CryptoFree(allocator, secret);
}

uint32_t SecretKeyLength(const void* key) {
    // A null key reports length 0.
    return key ? static_cast<const SecretKey*>(key)->length : 0;
}

// Every length passes here; zero-length keys are refused only in SecretKeyCreate.
CryptoResult SecretKeyCheckLength(uint32_t /*length*/) {
    return CryptoResult::OK;
}

const SymKeyClass kSecretKeyClass = {
    CRYPTO_KIND_SYM_KEY_CLASS, SecretKeyCreate,      SecretKeyFree,
    SecretKeyLength,           SecretKeyCheckLength,
};
