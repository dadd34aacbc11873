// Block-level access to the built-in hashes, for derivations that run HMAC
// thousands of times under one key: the chaining state after the key's inner
// and outer pad blocks is computed once and replayed for every message,
// instead of hashing the pad blocks again each time.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstddef>
#include <cstdint>

#include "crypto/descriptors.h"

// Room for the chaining state of any built-in hash (SHA-512: 8 x 64 bits).
union HashState {
    uint32_t w32[16];
    uint64_t w64[8];
};

struct HashBlockFunctions {
    uint32_t blockSize;
    uint32_t digestSize;
    void (*init)(HashState* state);
    void (*compress)(HashState* state, const uint8_t* blocks, size_t count);
    // Writes the digest that the state stands for.
    void (*output)(const HashState* state, uint8_t* digest);
    // Size of the length field that ends the last block (8, or 16 for SHA-512).
    uint32_t lengthBytes;
    // Fills block[from..] with zeros and the length field of a totalBytes message.
    void (*zerosAndLength)(uint8_t* block, size_t from, uint64_t totalBytes);
};

// The block functions of a built-in hash's descriptor; null for any other.
const HashBlockFunctions* HashBlockFunctionsOf(const HashDescriptor* descriptor);

// Hashes `length` more message bytes after `prefixBytes` already absorbed into
// state (a multiple of the block size) and writes the digest; state is spent.
void HashBlockFinish(const HashBlockFunctions* functions, HashState* state, const uint8_t* data,
                     size_t length, uint64_t prefixBytes, uint8_t* digest);
