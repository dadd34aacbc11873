// GHASH with carry-less multiplication (PCLMULQDQ): the hash subkey's first
// eight powers, and the hash folded over whole blocks eight at a time with
// one reduction per eight. GCM calls it only when the processor offers the
// instruction; the table form stays the fallback.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstddef>
#include <cstdint>

struct GhashClmulKey {
    alignas(16) uint8_t powers[8][16]; // H, H^2, .., H^8 in the multiplier's own form
};

// h: the hash subkey as its 16 bytes.
void GhashClmulInit(const uint8_t* h, GhashClmulKey* key);
// y (16 bytes, the running hash) = GHASH over blocks whole 16-byte blocks.
void GhashClmulUpdate(const GhashClmulKey* key, uint8_t* y, const uint8_t* data, size_t blocks);
