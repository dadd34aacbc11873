// The deterministic random bit generators of the core: Hash_DRBG, HMAC_DRBG
// and CTR_DRBG with the block-cipher derivation function (NIST SP 800-90A),
// without prediction resistance, each at the strength of its primitive. They
// are reached through the random descriptors of crypto/random.h; the general
// instantiate forms take the primitive's descriptor so that the self tests and
// the module can pick other parameters.
//
// Shared behaviour: reseed and generate answer DATA once the error flag is set
// (any failure of the primitive, or a repeated block under the continuous
// test), until the state is freed. Generate answers OVER when the reseed
// counter has run out and ARG for more than kDrbgMaxRequest bytes, without
// setting the error flag. Every state is wiped before it is released.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstdint>

#include "crypto/descriptors.h"

constexpr uint32_t kDrbgMaxRequest = 0x10000;

// The control fields that every state carries.
struct DrbgControl {
    uint8_t continuousTest; // compare every block with the previous one
    uint8_t error;          // sticky; only free leaves it
    uint8_t firstBlock;     // the continuous test still has to make its reference block
    int32_t reseedCounter;  // negative once 2^31 generates have been made
};

struct HashDrbgState {
    const CryptoAllocator* allocator;
    const HashDescriptor* hash;
    uint32_t outputLength; // the digest size
    uint32_t seedLength;
    DrbgControl control;
    uint8_t* V;        // seedLength bytes
    uint8_t* C;        // seedLength bytes
    uint8_t* work;     // seedLength + 1 bytes: Hash_df results and the generate counter
    uint8_t* block;    // one digest
    uint8_t* previous; // one digest, with the continuous test only
};

struct HmacDrbgState {
    const CryptoAllocator* allocator;
    const HashDescriptor* hash;
    uint32_t hashId;
    uint32_t outputLength;
    DrbgControl control;
    uint8_t* V;
    uint8_t* Key;
    uint8_t* previous; // with the continuous test only
};

struct CtrDrbgState {
    const CryptoAllocator* allocator;
    const CipherDescriptor* cipher;
    uint32_t blockLength;
    uint32_t keyLength;
    uint32_t seedLength; // keyLength + blockLength
    uint32_t counterLength;
    uint8_t derivationFunction;
    DrbgControl control;
    uint8_t* V;
    void* key;         // the key schedule of Key
    uint8_t* block;    // one block
    uint8_t* temp;     // Key and the derivation function's temporary (whole blocks)
    uint8_t* seed;     // seed material
    uint8_t* previous; // with the continuous test only
};

// A byte string given in up to three pieces, read as their concatenation.
struct DrbgInput {
    const uint8_t* data[3];
    uint32_t length[3];
};

// ---- Hash_DRBG ----

// ARG for a descriptor that is not a hash or a seed length shorter than the
// digest (or longer than 111 bytes); MEM when the state cannot be allocated.
CryptoResult HashDrbgInstantiate(const CryptoAllocator* allocator, const HashDescriptor* hash,
                                 uint32_t seedLength, uint8_t continuousTest,
                                 const uint8_t* entropy, uint32_t entropyLength,
                                 const uint8_t* nonce, uint32_t nonceLength,
                                 const uint8_t* personalisation, uint32_t personalisationLength,
                                 void** state);
CryptoResult HashDrbgReseed(void* state, const uint8_t* entropy, uint32_t entropyLength,
                            const uint8_t* additional, uint32_t additionalLength);
CryptoResult HashDrbgGenerate(void* state, const uint8_t* additional, uint32_t additionalLength,
                              uint32_t count, uint8_t* output);
void HashDrbgFree(void* state);
// flags: bit 0 switches the continuous test on; 2 or more is ARG.
CryptoResult HashDrbgInstantiateSha256(const CryptoAllocator* allocator, uint32_t flags,
                                       const uint8_t* entropy, uint32_t entropyLength,
                                       const uint8_t* nonce, uint32_t nonceLength,
                                       const uint8_t* personalisation,
                                       uint32_t personalisationLength, void** state);
CryptoResult HashDrbgInstantiateSha512(const CryptoAllocator* allocator, uint32_t flags,
                                       const uint8_t* entropy, uint32_t entropyLength,
                                       const uint8_t* nonce, uint32_t nonceLength,
                                       const uint8_t* personalisation,
                                       uint32_t personalisationLength, void** state);

// Hash_df of the input into length bytes (at most 255 digests).
CryptoResult HashDrbgDf(const CryptoAllocator* allocator, const HashDescriptor* hash,
                        const DrbgInput& input, uint8_t* output, uint32_t length);
// buffer += addend modulo 2^(8 * bufferLength), both big-endian; an addend
// longer than the buffer contributes only its low bytes.
void AddBigEndian(uint8_t* buffer, uint32_t bufferLength, const uint8_t* addend,
                  uint32_t addendLength);

// ---- HMAC_DRBG ----

CryptoResult HmacDrbgInstantiate(const CryptoAllocator* allocator, uint32_t hashId,
                                 const HashDescriptor* hash, uint8_t continuousTest,
                                 const uint8_t* entropy, uint32_t entropyLength,
                                 const uint8_t* nonce, uint32_t nonceLength,
                                 const uint8_t* personalisation, uint32_t personalisationLength,
                                 void** state);
CryptoResult HmacDrbgReseed(void* state, const uint8_t* entropy, uint32_t entropyLength,
                            const uint8_t* additional, uint32_t additionalLength);
CryptoResult HmacDrbgGenerate(void* state, const uint8_t* additional, uint32_t additionalLength,
                              uint32_t count, uint8_t* output);
void HmacDrbgFree(void* state);
CryptoResult HmacDrbgInstantiateSha256(const CryptoAllocator* allocator, uint32_t flags,
                                       const uint8_t* entropy, uint32_t entropyLength,
                                       const uint8_t* nonce, uint32_t nonceLength,
                                       const uint8_t* personalisation,
                                       uint32_t personalisationLength, void** state);
CryptoResult HmacDrbgInstantiateSha512(const CryptoAllocator* allocator, uint32_t flags,
                                       const uint8_t* entropy, uint32_t entropyLength,
                                       const uint8_t* nonce, uint32_t nonceLength,
                                       const uint8_t* personalisation,
                                       uint32_t personalisationLength, void** state);
// The update of the state by the provided data (empty: the single-round form).
CryptoResult HmacDrbgUpdate(HmacDrbgState* state, const DrbgInput& provided);

// ---- CTR_DRBG ----

// ARG for a descriptor that is not a block cipher, or unless the block and key
// lengths are multiples of 8 with a key of at most 32 bytes and a block of at
// most 32; without the derivation function, ARG unless the entropy is exactly
// seed-length bytes (the nonce is then not used).
CryptoResult CtrDrbgInstantiate(const CryptoAllocator* allocator, const CipherDescriptor* cipher,
                                uint32_t keyLength, uint8_t derivationFunction,
                                uint8_t continuousTest, const uint8_t* entropy,
                                uint32_t entropyLength, const uint8_t* nonce, uint32_t nonceLength,
                                const uint8_t* personalisation, uint32_t personalisationLength,
                                void** state);
CryptoResult CtrDrbgReseed(void* state, const uint8_t* entropy, uint32_t entropyLength,
                           const uint8_t* additional, uint32_t additionalLength);
CryptoResult CtrDrbgGenerate(void* state, const uint8_t* additional, uint32_t additionalLength,
                             uint32_t count, uint8_t* output);
void CtrDrbgFree(void* state);
CryptoResult CtrDrbgInstantiateAes256Df(const CryptoAllocator* allocator, uint32_t flags,
                                        const uint8_t* entropy, uint32_t entropyLength,
                                        const uint8_t* nonce, uint32_t nonceLength,
                                        const uint8_t* personalisation,
                                        uint32_t personalisationLength, void** state);
// Update with seed-length bytes of provided data.
CryptoResult CtrDrbgUpdate(CtrDrbgState* state, const uint8_t* provided);
// Block_Cipher_df of the input into seed-length bytes of state->seed.
CryptoResult CtrDrbgDerive(CtrDrbgState* state, const DrbgInput& input);
// BCC(key, IV_counter || S(input)) into one block of output.
CryptoResult CtrDrbgBcc(const CtrDrbgState* state, void* key, uint32_t counter,
                        const DrbgInput& input, uint8_t* output);
// Big-endian increment, wrapping to zero.
void CtrDrbgIncrement(uint8_t* buffer, uint32_t length);
