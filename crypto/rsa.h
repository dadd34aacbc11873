// RSA keys of the cryptographic core: the key record, its key class and the
// descriptor through which the module reaches the raw RSA operation, and the
// small DER reader and writer of the core's key encodings (PKCS#1
// RSAPublicKey and RSAPrivateKey, and the two Diffie-Hellman key forms).
//
// The DER reader is not a general ASN.1 decoder: it accepts a sequence of
// INTEGERs with definite lengths and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bignum.h"
#include "crypto/descriptors.h"
#include "crypto/ids.h"
#include "crypto/memory.h"

constexpr uint32_t RSA_KEY_PUBLIC = 0;
constexpr uint32_t RSA_KEY_PRIVATE = 1;

// Import types of RsaImportKey.
constexpr uint32_t RSA_IMPORT_PRIVATE_DER = 1;         // RSAPrivateKey -> private key
constexpr uint32_t RSA_IMPORT_PUBLIC_FROM_PRIVATE = 2; // RSAPrivateKey -> public key
constexpr uint32_t RSA_IMPORT_PUBLIC_DER = 3;          // RSAPublicKey -> public key
constexpr uint32_t RSA_IMPORT_COMPONENTS = 4;          // RsaPublicComponents -> public key

struct RsaPrivateState;

// A key never changes after it is made. A private key holds n and d; its CRT
// components live in its encoding, from which the key also keeps a checked
// fast form for its private operations (absent when the encoding has no
// usable components: those keys exponentiate with d over n).
struct RsaKey {
    const CryptoAllocator* allocator; // frees everything the key owns
    BigNum* modulus;                  // n
    BigNum* exponent;                 // e in a public key, d in a private key
    uint32_t modulusLength;           // k, in bytes; bitlen(n) == 8k
    uint32_t kind;                    // RSA_KEY_PUBLIC or RSA_KEY_PRIVATE
    uint8_t* encoding;                // DER RSAPublicKey / RSAPrivateKey, or null
    uint32_t encodingLength;
    RsaPrivateState* privateState; // CRT form and blinding of a private key, or null
};

struct RsaKeyGenSpec {
    uint32_t modulusBits;
    const uint8_t* publicExponent; // big-endian
    uint32_t exponentLength;
};

struct RsaPublicComponents {
    const uint8_t* modulus; // big-endian
    uint32_t modulusLength;
    const uint8_t* publicExponent; // big-endian
    uint32_t exponentLength;
};

// Random bytes for key generation: fills count bytes, returns OK or a failure.
using RsaRandomCallback = CryptoResult (*)(void* context, uint8_t* output, uint32_t count);

// The eight operations of an asymmetric key class (RSA and Diffie-Hellman
// share the layout). Reserved arguments are ignored.
struct AsymKeyClass {
    uint64_t kind; // CRYPTO_KIND_ASYM_KEY_CLASS
    CryptoResult (*generate)(const CryptoAllocator* allocator, RsaRandomCallback random,
                             void* randomContext, const void* spec, void** publicKey,
                             void** privateKey);
    CryptoResult (*generateLike)(const CryptoAllocator* allocator, RsaRandomCallback random,
                                 void* randomContext, const void* reserved, const void* existing,
                                 void** publicKey, void** privateKey);
    void (*freeKey)(void* key);
    CryptoResult (*getEncoding)(const void* key, const void* reserved, uint8_t* buffer,
                                uint32_t length);
    CryptoResult (*getEncodingLength)(const void* key, const void* reserved, uint32_t* length);
    CryptoResult (*importKey)(const CryptoAllocator* allocator, uint32_t* importType,
                              const void* data, uint32_t size, void** key);
    CryptoResult (*duplicateKey)(const CryptoAllocator* allocator, const void* key, void** copy);
    uint32_t (*modulusLength)(const void* key);
};

struct RsaDescriptor {
    uint64_t kind; // CRYPTO_KIND_RSA
    const AsymKeyClass* keyClass;
    CryptoResult (*publicOperation)(const RsaKey* key, const uint8_t* input, uint8_t* output);
    CryptoResult (*privateOperation)(const RsaKey* key, const uint8_t* input, uint8_t* output);
};

// The RSA key class and descriptor for CRYPTO_ALG_RSA; null for other ids.
// (The Diffie-Hellman key class is looked up beside its own code.)
const AsymKeyClass* GetRsaKeyClass();
const RsaDescriptor* GetRsaDescriptor(uint32_t algorithm);

// ---- Keys ----

// On success the key owns n and the exponent (both freed on failure too) and
// holds its own copy of the encoding. ARG for a missing n, exponent or output,
// when bitlen(n) != 8k or when the exponent <= 1; MEM.
CryptoResult RsaCreateKey(const CryptoAllocator* allocator, uint32_t modulusLength, BigNum* modulus,
                          BigNum* exponent, uint32_t kind, const uint8_t* encoding,
                          uint32_t encodingLength, RsaKey** key);
// k is the modulus length as given, so a leading zero byte fails the
// bit-length check.
CryptoResult RsaCreateKeyFromBytes(const CryptoAllocator* allocator, const uint8_t* modulus,
                                   uint32_t modulusLength, const uint8_t* exponent,
                                   uint32_t exponentLength, uint32_t kind, const uint8_t* encoding,
                                   uint32_t encodingLength, RsaKey** key);
// importType points at one of the RSA_IMPORT_* values.
CryptoResult RsaImportKey(const CryptoAllocator* allocator, const uint32_t* importType,
                          const void* data, uint32_t size, RsaKey** key);
CryptoResult RsaGetEncodingLength(const RsaKey* key, uint32_t* length);
// length must equal the encoding length.
CryptoResult RsaGetEncoding(const RsaKey* key, uint8_t* buffer, uint32_t length);
// allocator null: the key's own.
CryptoResult RsaDuplicateKey(const CryptoAllocator* allocator, const RsaKey* key, RsaKey** copy);
uint32_t RsaGetModulusLength(const RsaKey* key); // 0 for null
void RsaFreeKey(RsaKey* key);                    // null allowed

// output = input^exponent mod n, big-endian, exactly outputLength bytes. ARG
// when the input value is >= n; OVER when the result does not fit.
CryptoResult RsaRawOperation(const CryptoAllocator* allocator, const uint8_t* input,
                             uint32_t inputLength, const BigNum* modulus, const BigNum* exponent,
                             uint8_t* output, uint32_t outputLength);
// k bytes in, k bytes out, with the key's exponent (e or d: the key decides).
// A private key with usable CRT components computes the same bytes by the
// Chinese remainder theorem on a blinded input (the blinding draws from
// GenerateRandomBytes: MEM when that fails); any other key exponentiates
// directly. Secret exponents never choose the memory touched or the sequence
// of products (see crypto/internal/montgomery.h).
CryptoResult RsaPublicOperation(const RsaKey* key, const uint8_t* input, uint8_t* output);
CryptoResult RsaPrivateOperation(const RsaKey* key, const uint8_t* input, uint8_t* output);

// ---- DER ----

// A pointer into the parsed data and a length; any output may be null.
struct DerSpan {
    const uint8_t* data;
    uint32_t length;
};

// Reads a length at data[*pos]; advances *pos past it. DATA for indefinite or
// over-long forms, values of 0 (long form) or >= 2^31, or bytes past the end.
CryptoResult DerReadLength(const uint8_t* data, uint32_t size, uint32_t* pos, uint32_t* length);
// Tag 0x02 and a length whose content fits what remains.
CryptoResult DerReadIntegerHeader(const uint8_t* data, uint32_t size, uint32_t* pos,
                                  uint32_t* length);
// The INTEGER's content as an unsigned magnitude; with skipZeros its leading
// zero bytes are left out of the span.
CryptoResult DerReadInteger(const uint8_t* data, uint32_t size, uint32_t* pos, bool skipZeros,
                            DerSpan* value);
// A non-negative INTEGER of at most five content bytes that fits 32 bits.
// OVER when the content runs past the input, DATA otherwise.
CryptoResult DerReadSmallInteger(const uint8_t* data, uint32_t size, uint32_t* pos,
                                 uint32_t* value);

CryptoResult DerParseRsaPublicKey(const uint8_t* data, uint32_t size, DerSpan* modulus,
                                  DerSpan* exponent);
CryptoResult DerParseRsaPrivateKey(const uint8_t* data, uint32_t size, DerSpan* n, DerSpan* d,
                                   DerSpan* e, DerSpan* p, DerSpan* q, DerSpan* dP, DerSpan* dQ,
                                   DerSpan* qInv);
CryptoResult DerParseDhPublicKey(const uint8_t* data, uint32_t size, uint32_t* group,
                                 DerSpan* publicValue);
CryptoResult DerParseDhPrivateKey(const uint8_t* data, uint32_t size, uint32_t* group,
                                  DerSpan* privateValue, DerSpan* publicValue);

// Writers: with a null buffer and zero length they only report the total in
// *written; with a buffer shorter than the total they fail with OVER.
CryptoResult DerWriteLength(uint32_t length, uint8_t* buffer, uint32_t capacity, uint32_t* written);
CryptoResult DerWriteInteger(const uint8_t* bytes, uint32_t length, uint8_t* buffer,
                             uint32_t capacity, uint32_t* written);
CryptoResult DerWriteSmallInteger(uint32_t value, uint8_t* buffer, uint32_t capacity,
                                  uint32_t* written);
CryptoResult DerWriteRsaPublicKey(DerSpan n, DerSpan e, uint8_t* buffer, uint32_t capacity,
                                  uint32_t* written);
CryptoResult DerWriteRsaPrivateKey(DerSpan n, DerSpan d, DerSpan e, DerSpan p, DerSpan q,
                                   DerSpan dP, DerSpan dQ, DerSpan qInv, uint8_t* buffer,
                                   uint32_t capacity, uint32_t* written);
CryptoResult DerWriteDhPublicKey(uint32_t group, DerSpan publicValue, uint8_t* buffer,
                                 uint32_t capacity, uint32_t* written);
CryptoResult DerWriteDhPrivateKey(uint32_t group, DerSpan privateValue, DerSpan publicValue,
                                  uint8_t* buffer, uint32_t capacity, uint32_t* written);
