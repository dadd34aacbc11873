// Word access shared by the block ciphers: loads and stores of 16- and 32-bit
// words in either byte order from unaligned buffers, and the rotations. Kept
// apart from the hash helpers so the ciphers depend only on what they use.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstdint>

namespace cipherwords {

inline uint32_t LoadBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void StoreBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline uint16_t LoadLe16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}

inline void StoreLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

constexpr uint32_t RotL32(uint32_t x, unsigned n) {
    return (x << (n & 31)) | (x >> ((32 - n) & 31));
}

constexpr uint32_t RotR32(uint32_t x, unsigned n) {
    return (x >> (n & 31)) | (x << ((32 - n) & 31));
}

constexpr uint16_t RotL16(uint16_t x, unsigned n) {
    return uint16_t((x << n) | (x >> (16 - n)));
}

constexpr uint16_t RotR16(uint16_t x, unsigned n) {
    return uint16_t((x >> n) | (x << (16 - n)));
}

// Byte n of a big-endian word, 0 being the most significant.
constexpr unsigned Byte(uint32_t w, unsigned n) {
    return (w >> (24 - 8 * n)) & 0xFF;
}

// Multiplication in GF(2^8) modulo the given polynomial (with its x^8 term).
constexpr uint8_t GfMul(uint8_t a, uint8_t b, unsigned polynomial) {
    unsigned x = a, r = 0;
    for (unsigned y = b; y; y >>= 1) {
        if (y & 1)
            r ^= x;
        x <<= 1;
        if (x & 0x100)
            x ^= polynomial;
    }
    return uint8_t(r);
}

constexpr uint8_t GfPow(uint8_t a, unsigned e, unsigned polynomial) {
    uint8_t r = 1;
    for (; e; e >>= 1) {
        if (e & 1)
            r = GfMul(r, a, polynomial);
        a = GfMul(a, a, polynomial);
    }
    return r;
}

// A linear map on bytes given by the images of bits 0..7.
constexpr uint8_t BitMatrixApply(const uint8_t (&columns)[8], uint8_t x) {
    uint8_t r = 0;
    for (unsigned i = 0; i < 8; ++i)
        if (x & (1u << i))
            r ^= columns[i];
    return r;
}

// The AES S-box (shared with ARIA): the inverse in GF(2^8) modulo
// x^8+x^4+x^3+x+1 (0 for 0), then the affine map of the standard.
constexpr uint8_t AesSBox(uint8_t x) {
    const uint8_t b = GfPow(x, 254, 0x11B);
    unsigned s = b;
    for (unsigned shift = 1; shift <= 4; ++shift)
        s ^= ((b << shift) | (b >> (8 - shift))) & 0xFF;
    return uint8_t(s ^ 0x63);
}

} // namespace cipherwords
