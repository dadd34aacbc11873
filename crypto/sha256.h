// SHA-256 (FIPS 180-4): the core's own implementation, as a family of plain functions and
// as the hash descriptor through which generic users (HMAC, the derivations,
// the random generators, the signature schemes) reach it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/descriptors.h"

struct Sha256Context;

uint32_t Sha256BlockSize();  // 64 bytes
uint32_t Sha256DigestSize(); // 32 bytes
// ARG for a null out pointer; MEM when the allocation fails.
CryptoResult Sha256Create(const CryptoAllocator* allocator, Sha256Context** context);
// ARG for a null context, or null data with a nonzero length.
CryptoResult Sha256Update(Sha256Context* context, const void* data, uint32_t length);
// ARG for a null context. Writes the digest when an output is given, then
// zeroes and releases the context in every case.
CryptoResult Sha256Final(const CryptoAllocator* allocator, Sha256Context* context, uint8_t* output);
// One shot, on a context that lives only for the call; allocates nothing.
CryptoResult Sha256Digest(const void* data, uint32_t length, uint8_t* output);

extern const HashDescriptor kSha256Descriptor;

// Block level, for code that replays a saved chaining state (HMAC inside the
// password derivations): the initial state and the compression of whole blocks.
void Sha256InitState(uint32_t state[8]);
// The portable compression function, the fallback on every processor.
void Sha256CompressBlocks(uint32_t state[8], const uint8_t* blocks, size_t count);

// The compression function for this processor: the SHA extensions where
// GetCpuFeatures() offers them, else the portable code. Contexts and the
// derivations call it once when they are set up, never per block.
typedef void (*Sha256CompressFunction)(uint32_t state[8], const uint8_t* blocks, size_t count);
Sha256CompressFunction Sha256ChooseCompress();

// Two independent messages of the same number of blocks, each with its own
// state: with the SHA extensions both run interleaved, nearly twice the
// throughput of one message at a time; otherwise the portable code runs them
// one after the other.
typedef void (*Sha256CompressTwoFunction)(uint32_t state0[8], const uint8_t* blocks0,
                                          uint32_t state1[8], const uint8_t* blocks1, size_t count);
Sha256CompressTwoFunction Sha256ChooseCompressTwo();
