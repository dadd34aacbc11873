// Known-answer tests that the crypto module runs before it serves anybody:
// the block ciphers, the hashes, HMAC and an RSA-PSS signature (run by the
// module core's start), and the SP 800-90A generators (run by the shared
// random generator's start). Every test compares with constants built into
// the module and reports nothing but its status.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstddef>
#include <cstdint>

#include "crypto/descriptors.h"
#include "crypto/random.h"
#include "runtime/types.h"

struct HashTestVector {
    const uint8_t* message;
    uint64_t messageLength;
    uint8_t digest[64]; // the hash's digest size is used
};

struct HmacTestVector {
    uint32_t hashId;
    const uint8_t* key;
    uint32_t keyLength;
    const uint8_t* message;
    uint32_t messageLength;
    const uint8_t* mac;
    uint32_t macLength;
};

// An EMSA-PSS signature with SHA-256 and MGF1-SHA-256 made with a fixed salt.
struct RsaPssTestVector {
    const uint8_t* modulus;
    uint32_t modulusLength;
    const uint8_t* privateExponent;
    uint32_t privateExponentLength;
    const uint8_t* publicExponent;
    uint32_t publicExponentLength;
    const uint8_t* message;
    uint32_t messageLength;
    const uint8_t* salt;
    uint32_t saltLength;
    uint32_t reportedSaltLength; // what verification of the signature must report
    const uint8_t* signature;    // modulusLength bytes
    const uint8_t* invalid;      // modulusLength bytes below the modulus, not a signature
};

// 0, or the first failing test's status (E_FAIL): block ciphers, hashes, HMAC,
// RSA-PSS, in that order.
HRESULT RunCryptoSelfTests();
// AES, ARIA, SEED and MKV128 from their descriptors' known-answer lists.
HRESULT SelfTestBlockCiphers();
// 0 when BlockCipherKnownAnswerTest passes, else E_FAIL. The label names the
// cipher in a failure's trace line.
HRESULT SelfTestBlockCipher(const char* label, const CipherDescriptor* descriptor);
// OK, SELFTEST_FAIL (a malformed descriptor or a wrong answer), or the error
// of the key creation or cipher call. A descriptor without vectors passes.
CryptoResult BlockCipherKnownAnswerTest(const CryptoAllocator* allocator,
                                        const CipherDescriptor* descriptor);
HRESULT SelfTestHashes();
HRESULT HashKnownAnswerTest(const HashDescriptor* hash, const HashTestVector* vectors,
                            size_t count);
HRESULT SelfTestHmac();
HRESULT HmacKnownAnswerTest(const HmacTestVector* vectors, size_t count);
HRESULT SelfTestRsaPss();
HRESULT RsaPssKnownAnswerTest(const RsaPssTestVector& vector);
// The five SP 800-90A descriptors in the order HASH_SHA256, HASH_SHA512,
// HMAC_SHA256, HMAC_SHA512, CTR_AES256_DF.
HRESULT SelfTestDrbgs();
// 0 (also without vectors), E_FAIL on a failure or mismatch, E_OUTOFMEMORY
// when the output buffer cannot be allocated. allocator null: the default.
HRESULT DrbgKnownAnswerTest(const CryptoAllocator* allocator, const RandomDescriptor* descriptor);

// The module's own RSA-PSS vector, for tests that vary it.
const RsaPssTestVector& SelfTestRsaPssVector();

// ---- Fault injection, for tests ----
// With a group set, every expected value of that group is read as if its first
// byte had been changed, so that the tests see what a corrupted stored vector
// does to the module start. kSelfTestFaultNone clears it.
enum SelfTestFault : uint32_t {
    kSelfTestFaultNone = 0,
    kSelfTestFaultBlockCipher = 1,
    kSelfTestFaultHash = 2,
    kSelfTestFaultHmac = 3,
    kSelfTestFaultRsaPss = 4,
    kSelfTestFaultDrbg = 5,
};
void SetSelfTestFault(SelfTestFault group);
