// MD5 (RFC 1321): the core's own implementation, as a family of plain functions and
// as the hash descriptor through which generic users (HMAC, the derivations,
// the random generators, the signature schemes) reach it.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstddef>
#include <cstdint>

#include "crypto/descriptors.h"

struct Md5Context;

uint32_t Md5BlockSize();  // 64 bytes
uint32_t Md5DigestSize(); // 16 bytes
// ARG for a null out pointer; MEM when the allocation fails.
CryptoResult Md5Create(const CryptoAllocator* allocator, Md5Context** context);
// ARG for a null context, or null data with a nonzero length.
CryptoResult Md5Update(Md5Context* context, const void* data, uint32_t length);
// ARG for a null context. Writes the digest when an output is given, then
// zeroes and releases the context in every case.
CryptoResult Md5Final(const CryptoAllocator* allocator, Md5Context* context, uint8_t* output);
// One shot, on a context that lives only for the call; allocates nothing.
CryptoResult Md5Digest(const void* data, uint32_t length, uint8_t* output);

extern const HashDescriptor kMd5Descriptor;

// Block level, for code that replays a saved chaining state (HMAC inside the
// password derivations): the initial state and the compression of whole blocks.
void Md5InitState(uint32_t state[4]);
void Md5CompressBlocks(uint32_t state[4], const uint8_t* blocks, size_t count);
