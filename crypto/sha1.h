// SHA-1 (FIPS 180-4): the core's own implementation, as a family of plain functions and
// as the hash descriptor through which generic users (HMAC, the derivations,
// the random generators, the signature schemes) reach it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/descriptors.h"

struct Sha1Context;

uint32_t Sha1BlockSize();  // 64 bytes
uint32_t Sha1DigestSize(); // 20 bytes
// ARG for a null out pointer; MEM when the allocation fails.
CryptoResult Sha1Create(const CryptoAllocator* allocator, Sha1Context** context);
// ARG for a null context, or null data with a nonzero length.
CryptoResult Sha1Update(Sha1Context* context, const void* data, uint32_t length);
// ARG for a null context. Writes the digest when an output is given, then
// zeroes and releases the context in every case.
CryptoResult Sha1Final(const CryptoAllocator* allocator, Sha1Context* context, uint8_t* output);
// One shot, on a context that lives only for the call; allocates nothing.
CryptoResult Sha1Digest(const void* data, uint32_t length, uint8_t* output);

extern const HashDescriptor kSha1Descriptor;

// Block level, for code that replays a saved chaining state (HMAC inside the
// password derivations): the initial state and the compression of whole blocks.
void Sha1InitState(uint32_t state[5]);
// The portable compression function, the fallback on every processor.
void Sha1CompressBlocks(uint32_t state[5], const uint8_t* blocks, size_t count);

// The compression function for this processor: the SHA extensions where
// GetCpuFeatures() offers them, else the portable code. Contexts and the
// derivations call it once when they are set up, never per block.
typedef void (*Sha1CompressFunction)(uint32_t state[5], const uint8_t* blocks, size_t count);
Sha1CompressFunction Sha1ChooseCompress();
