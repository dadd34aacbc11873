// What the RSA code (private operations, key generation) shares: numbers that
// free themselves at the end of their scope, wiping the secret ones, and the
// early return from a step that failed.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstdint>

#include "crypto/bignum.h"
#include "crypto/ids.h"

// Returns the result of expr from the calling function unless it is OK.
#define CRYPTO_TRY(expr)                                                                           \
    do {                                                                                           \
        const CryptoResult tryResult_ = (expr);                                                    \
        if (tryResult_ != CryptoResult::OK)                                                        \
            return tryResult_;                                                                     \
    } while (0)

// A number that frees itself, wiping its limbs first when it held a secret.
// n is null when the allocation failed.
struct ScopedNum {
    const CryptoAllocator* allocator;
    BigNum* n;
    bool secret;
    ScopedNum(const CryptoAllocator* a, uint32_t bits, bool isSecret)
        : allocator(a), n(BigNumAlloc(a, bits)), secret(isSecret) {}
    ScopedNum(const CryptoAllocator* a, BigNum* taken, bool isSecret)
        : allocator(a), n(taken), secret(isSecret) {}
    ~ScopedNum() {
        if (secret)
            BigNumFreeSecret(allocator, n);
        else
            BigNumFree(allocator, n);
    }
    ScopedNum(const ScopedNum&) = delete;
    ScopedNum& operator=(const ScopedNum&) = delete;
};

// A number that always holds a secret.
struct SecretNum : ScopedNum {
    SecretNum(const CryptoAllocator* a, uint32_t bits) : ScopedNum(a, bits, true) {}
};
