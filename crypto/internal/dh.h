// Finite-field Diffie-Hellman of the cryptographic core: keys over the four
// largest MODP groups (3072 to 8192 bits, generator 2) or over explicit
// parameters given at import, their key class, the plain agreement and the
// encapsulation of a secret for the holder of a static key.
//
// Keys hold the group index (1 to 4, 0 for explicit parameters); encodings and
// the module's attributes carry the published group number (15 to 18).
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstddef>
#include <cstdint>

#include "crypto/bignum.h"
#include "crypto/descriptors.h"
#include "crypto/ids.h"
#include "crypto/memory.h"
#include "crypto/rsa.h"

constexpr uint32_t DH_GROUP_COUNT = 4;

// Import types of DhImportKey.
constexpr uint32_t DH_IMPORT_PRIVATE_DER = 1;             // private form -> private key
constexpr uint32_t DH_IMPORT_PUBLIC_FROM_PRIVATE_DER = 2; // private form -> public key
constexpr uint32_t DH_IMPORT_PUBLIC_DER = 3;              // public form -> public key
constexpr uint32_t DH_IMPORT_PUBLIC_VALUE = 4;            // DhPublicValueRecord
constexpr uint32_t DH_IMPORT_EXPLICIT = 5;                // DhExplicitKeyRecord

// Immutable once made by DhCreateKey.
struct DhKey {
    const CryptoAllocator* allocator;
    uint32_t groupIndex; // 1..4, or 0 for explicit parameters
    BigNum* p;
    BigNum* g;
    BigNum* q; // or null
    BigNum* x; // private keys only
    BigNum* y;
    uint32_t primeLength; // bits(p) / 8
};

struct DhPublicValueRecord {
    uint32_t groupIndex;
    const uint8_t* value; // big-endian
    uint32_t valueLength;
};

// All values big-endian; q and x may be null.
struct DhExplicitKeyRecord {
    const uint8_t* p;
    uint32_t pLength;
    const uint8_t* g;
    uint32_t gLength;
    const uint8_t* q;
    uint32_t qLength;
    const uint8_t* x;
    uint32_t xLength;
    const uint8_t* y;
    uint32_t yLength;
};

struct DhAgreementDescriptor {
    uint64_t kind; // CRYPTO_KIND_DH
    const AsymKeyClass* keyClass;
    CryptoResult (*secretLength)(const DhKey* key, uint32_t* length);
    CryptoResult (*computeSecret)(const DhKey* publicKey, const DhKey* privateKey, uint8_t* out,
                                  uint32_t outLength);
};

struct DhKemDescriptor {
    uint64_t kind; // CRYPTO_KIND_DH
    const AsymKeyClass* keyClass;
    CryptoResult (*secretLength)(const DhKey* key, uint32_t* length);
    CryptoResult (*valueLength)(const DhKey* key, uint32_t* length);
    CryptoResult (*encapsulate)(const DhKey* recipient, RsaRandomCallback random,
                                void* randomContext, uint8_t* secret, uint32_t secretLength,
                                uint8_t* value, uint32_t valueLength);
    CryptoResult (*decapsulate)(const CryptoAllocator* allocator, const DhKey* own,
                                const uint8_t* value, uint32_t valueLength, uint8_t* secret,
                                uint32_t secretLength);
};

// Lookups for CRYPTO_ALG_DH; null for any other id.
const AsymKeyClass* GetDhKeyClass(uint32_t algorithm);
const DhAgreementDescriptor* GetDhAgreementDescriptor(uint32_t algorithm);
const DhKemDescriptor* GetDhKemDescriptor(uint32_t algorithm);

// ---- Groups ----

// ARG for anything but 15..18 (numbers) or 1..4 (indexes).
CryptoResult DhGroupIndexFromNumber(uint32_t number, uint32_t* index);
CryptoResult DhGroupNumberFromIndex(uint32_t index, uint32_t* number);
// The group's prime as stored (big-endian); null for an unknown index.
const uint8_t* DhGroupPrime(uint32_t index, uint32_t* length);
// New p, g = 2 and q = (p - 1) / 2 of a standard group; ARG, MEM.
CryptoResult DhLoadGroup(const CryptoAllocator* allocator, uint32_t index, BigNum** p, BigNum** g,
                         BigNum** q);

// ---- Keys ----

// The key takes p, g, q, x and y in every case: they are freed when the
// checks fail (ARG) or the record cannot be allocated (MEM).
CryptoResult DhCreateKey(const CryptoAllocator* allocator, uint32_t groupIndex, BigNum* p,
                         BigNum* g, BigNum* q, BigNum* x, BigNum* y, DhKey** key);
// x in 1..q-1 with at least bits(q)/2 bits, and y = g^x mod p.
CryptoResult DhGenerateExponent(const CryptoAllocator* allocator, RsaRandomCallback random,
                                void* randomContext, const BigNum* p, const BigNum* g,
                                const BigNum* q, BigNum** x, BigNum** y);
CryptoResult DhGenerateKeyObjects(const CryptoAllocator* allocator, RsaRandomCallback random,
                                  void* randomContext, const uint32_t* groupIndex,
                                  DhKey** publicKey, DhKey** privateKey);
CryptoResult DhGenerateKeyObjectsLike(const CryptoAllocator* allocator, RsaRandomCallback random,
                                      void* randomContext, const void* reserved,
                                      const DhKey* existing, DhKey** publicKey, DhKey** privateKey);
CryptoResult DhImportKey(const CryptoAllocator* allocator, const uint32_t* importType,
                         const void* data, uint32_t size, DhKey** key);
CryptoResult DhGetEncodingLength(const DhKey* key, const void* reserved, uint32_t* length);
// length must equal the encoding length (OVER otherwise).
CryptoResult DhGetEncoding(const DhKey* key, const void* reserved, uint8_t* buffer,
                           uint32_t length);
// allocator null: the key's own.
CryptoResult DhDuplicateKey(const CryptoAllocator* allocator, const DhKey* key, DhKey** copy);
uint32_t DhGetPrimeLength(const DhKey* key); // 0 for null
void DhFreeKey(DhKey* key);                  // null allowed

// Same standard group, or equal p and g when either has explicit parameters.
bool DhSameGroup(const DhKey* a, const DhKey* b);

// ---- Agreement and encapsulation ----

CryptoResult DhGetSecretLength(const DhKey* key, uint32_t* length);
CryptoResult DhKemSecretLength(const DhKey* key, uint32_t* length);
CryptoResult DhKemValueLength(const DhKey* key, uint32_t* length);
// Z = y(public)^x(private) mod p as exactly outLength (the prime length)
// bytes. DATA when Z is 0, 1 or p - 1.
CryptoResult DhComputeSecret(const DhKey* publicKey, const DhKey* privateKey, uint8_t* out,
                             uint32_t outLength);
// A fresh ephemeral pair in the recipient's standard group: value = its y,
// secret = y(recipient)^x(ephemeral) mod p. The secret is wiped on failure.
CryptoResult DhKemEncapsulate(const DhKey* recipient, RsaRandomCallback random, void* randomContext,
                              uint8_t* secret, uint32_t secretLength, uint8_t* value,
                              uint32_t valueLength);
CryptoResult DhKemDecapsulate(const CryptoAllocator* allocator, const DhKey* own,
                              const uint8_t* value, uint32_t valueLength, uint8_t* secret,
                              uint32_t secretLength);
