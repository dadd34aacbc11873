// The padding schemes of RFC 8017 over the raw RSA operation: PKCS#1 v1.5
// block formatting (types 0, 1 and 2), EME-OAEP and EMSA-PSS, both with MGF1
// over the scheme's own hash. Signature schemes take a message digest that
// the caller has computed. Every random byte of a padding, seed or salt comes
// from GenerateRandomBytes.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstdint>

#include "crypto/descriptors.h"
#include "crypto/rsa.h"

// Formats 00 BT PS 00 D (k bytes) and applies the key's operation. Type 2
// draws a nonzero random PS; type 1 uses FF bytes, type 0 zero bytes.
CryptoResult RsaPkcs1v15Encrypt(const CryptoAllocator* allocator, uint32_t blockType,
                                const RsaKey* key, const uint8_t* data, uint32_t dataLength,
                                uint8_t* out, uint32_t outCapacity);
// Applies the key's operation to the first k bytes of the input and strips
// the block. Types 1 and 2 need at least eight padding bytes, and type 1 all
// of them FF; the checks run over the whole block whatever fails. DATA for a
// malformed block; OVER when the data does not fit *outLength.
CryptoResult RsaPkcs1v15Decrypt(const CryptoAllocator* allocator, uint32_t blockType,
                                const RsaKey* key, const uint8_t* in, uint32_t inLength,
                                uint8_t* out, uint32_t* outLength);

CryptoResult Mgf1(const CryptoAllocator* allocator, const HashDescriptor* hash, const uint8_t* seed,
                  uint32_t seedLength, uint8_t* out, uint32_t outLength);

// label may be null with length 0 (the empty label).
CryptoResult RsaOaepEncrypt(const CryptoAllocator* allocator, const HashDescriptor* hash,
                            const uint8_t* label, uint32_t labelLength, const RsaKey* key,
                            const uint8_t* message, uint32_t messageLength, uint8_t* out,
                            uint32_t outCapacity);
CryptoResult RsaOaepDecrypt(const CryptoAllocator* allocator, const HashDescriptor* hash,
                            const uint8_t* label, uint32_t labelLength, const RsaKey* key,
                            const uint8_t* in, uint32_t inLength, uint8_t* out,
                            uint32_t* outLength);
// Decodes an encoded block of k bytes (after the RSA operation).
CryptoResult OaepDecode(const CryptoAllocator* allocator, const HashDescriptor* hash,
                        const uint8_t* label, uint32_t labelLength, const uint8_t* encoded,
                        uint32_t k, uint8_t* out, uint32_t* outLength);

// EMSA-PSS with emBits = 8 x emLen - 1. A null salt with a nonzero length is
// drawn at random.
CryptoResult PssEncode(const CryptoAllocator* allocator, const uint8_t* digest,
                       uint32_t digestLength, const HashDescriptor* hash, const uint8_t* salt,
                       uint32_t saltLength, uint8_t* out, uint32_t emLen);
// OK when the block encodes the digest; reports the salt (or only its length).
CryptoResult PssVerify(const CryptoAllocator* allocator, const uint8_t* encoded, uint32_t emLen,
                       const uint8_t* digest, uint32_t digestLength, const HashDescriptor* hash,
                       uint8_t* salt, uint32_t* saltLength);
