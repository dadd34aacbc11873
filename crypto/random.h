// The random generators of the core behind one interface, the
// RandomDescriptor: the SP 800-90A generators of crypto/internal/drbg.h, the hash-based
// "Light" generator, a small generator object over any descriptor, the
// operating system's entropy, and GenerateRandomBytes, the one-call source of
// identifiers, IVs, salts and handles for the whole system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/descriptors.h"
#include "runtime/types.h"

// One known answer of a generator: instantiate (no continuous test), reseed,
// then generate expectedLength bytes twice, with the first and then the second
// additional input; the second output must equal expected.
struct DrbgTestVector {
    const uint8_t* entropy;
    uint32_t entropyLength;
    const uint8_t* nonce;
    uint32_t nonceLength;
    const uint8_t* personalisation;
    uint32_t personalisationLength;
    const uint8_t* reseedEntropy;
    uint32_t reseedEntropyLength;
    const uint8_t* reseedAdditional;
    uint32_t reseedAdditionalLength;
    const uint8_t* additional1;
    uint32_t additional1Length;
    const uint8_t* additional2;
    uint32_t additional2Length;
    const uint8_t* expected;
    uint32_t expectedLength;
};

// flags bit 0: compare every output block with the previous one.
constexpr uint32_t ContinuousTest = 1;

struct RandomDescriptor {
    const char* name;
    // ARG for flags of 2 or more.
    CryptoResult (*instantiate)(const CryptoAllocator* allocator, uint32_t flags,
                                const uint8_t* entropy, uint32_t entropyLength,
                                const uint8_t* nonce, uint32_t nonceLength,
                                const uint8_t* personalisation, uint32_t personalisationLength,
                                void** state);
    void (*uninstantiate)(void* state);
    CryptoResult (*reseed)(void* state, const uint8_t* entropy, uint32_t entropyLength,
                           const uint8_t* additional, uint32_t additionalLength);
    CryptoResult (*generate)(void* state, const uint8_t* additional, uint32_t additionalLength,
                             uint32_t count, uint8_t* output);
    const DrbgTestVector* const* knownAnswers; // null-terminated, or null
};

extern const RandomDescriptor kHashSha256RandomDescriptor;  // "HASH_SHA256"
extern const RandomDescriptor kHashSha512RandomDescriptor;  // "HASH_SHA512"
extern const RandomDescriptor kHmacSha256RandomDescriptor;  // "HMAC_SHA256"
extern const RandomDescriptor kHmacSha512RandomDescriptor;  // "HMAC_SHA512"
extern const RandomDescriptor kCtrAes256DfRandomDescriptor; // "CTR_AES256_DF"
extern const RandomDescriptor kLightRandomDescriptor;       // "Light"

// ---- "Light": SHA-512 chaining, for the one-shot draws of the RSA paddings ----

struct LightState {
    uint8_t A[64]; // the current output block
    uint8_t B[64]; // the secret chaining block; its first 8 bytes count the unread bytes of A
    const CryptoAllocator* allocator;
};

CryptoResult LightInstantiate(const CryptoAllocator* allocator, uint32_t flags,
                              const uint8_t* entropy, uint32_t entropyLength, const uint8_t* nonce,
                              uint32_t nonceLength, const uint8_t* personalisation,
                              uint32_t personalisationLength, void** state);
// Also the reseed slot.
CryptoResult LightSeed(void* state, const uint8_t* data, uint32_t dataLength,
                       const uint8_t* additional, uint32_t additionalLength);
CryptoResult LightGenerate(void* state, const uint8_t* additional, uint32_t additionalLength,
                           uint32_t count, uint8_t* output);
void LightFree(void* state);

// ---- The generator object ----

struct RandomGeneratorObject {
    const CryptoAllocator* allocator;
    const RandomDescriptor* descriptor;
    void* state;
};

// ARG for a null descriptor, out pointer or instantiate slot; MEM when the
// object cannot be allocated; else the descriptor's instantiate (no nonce),
// whose failure releases the object.
CryptoResult CreateRandomGenerator(const RandomDescriptor* descriptor,
                                   const CryptoAllocator* allocator, uint32_t flags,
                                   const uint8_t* entropy, uint32_t entropyLength,
                                   const uint8_t* personalisation, uint32_t personalisationLength,
                                   RandomGeneratorObject** generator);
void FreeRandomGenerator(RandomGeneratorObject* generator);
CryptoResult ReseedRandomGenerator(RandomGeneratorObject* generator, const uint8_t* entropy,
                                   uint32_t entropyLength, const uint8_t* additional,
                                   uint32_t additionalLength);
CryptoResult GenerateRandom(RandomGeneratorObject* generator, const uint8_t* additional,
                            uint32_t additionalLength, uint32_t count, uint8_t* output);

// ---- Entropy ----

// Fills count bytes from the operating system's random source; S_OK, or the
// CryptoErrnoToStatus value of the failure, with the buffer wiped.
HRESULT ReadUrandom(size_t count, void* buffer);
// Microseconds since the previous call (since the epoch on the first call).
uint64_t ElapsedMicroseconds();
// Reseeds the generator with a block of stack residue and clock samples as
// entropy input and the data as additional input.
CryptoResult AddSystemEntropy(RandomGeneratorObject* generator, const uint8_t* data,
                              uint32_t dataLength);

// count random bytes from a fresh SHA-256 Hash_DRBG seeded from the operating
// system and the extra entropy (may be null). S_OK; the entropy source's status
// when the operating system gives no random bytes; E_OUTOFMEMORY when the
// generator cannot be made or drawn from. Nothing is written on failure but
// zeros.
HRESULT GenerateRandomBytes(const CryptoAllocator* allocator, const void* extraEntropy,
                            uint32_t extraLength, uint32_t count, void* output);

HRESULT CryptoErrnoToStatus(int error);

// The operating system's random source: fills the whole buffer and returns 0,
// or an errno value. Tests replace it to see the failure paths; null restores
// the built-in source (getrandom, or /dev/urandom where that call is missing).
// Returns the source it replaces.
using EntropySourceFunction = int (*)(void* buffer, size_t count);
EntropySourceFunction SetEntropySource(EntropySourceFunction source);
