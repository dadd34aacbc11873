// The carry-less multiplication helpers that GHASH and the combined
// AES-GCM pass share: field elements held byte-reversed (which leaves the bits
// of each byte in GCM's reflected order), the 256-bit product, and the shift
// by one bit with the reduction modulo x^128 + x^7 + x^2 + x + 1. Only for
// translation units of this library that check the feature bits first.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#if defined(__x86_64__) || defined(__i386__)

#include <cstdint>

#include <immintrin.h>
#include <wmmintrin.h>

#define VYN_CLMUL __attribute__((target("aes,pclmul,sse4.1")))

namespace clmul {

VYN_CLMUL static inline __m128i Reverse(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

VYN_CLMUL static inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The unreduced 256-bit product a * b as (low, high).
VYN_CLMUL static inline void Multiply(__m128i a, __m128i b, __m128i* low, __m128i* high) {
    const __m128i ll = _mm_clmulepi64_si128(a, b, 0x00);
    const __m128i hh = _mm_clmulepi64_si128(a, b, 0x11);
    const __m128i middle =
        _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
    *low = _mm_xor_si128(ll, _mm_slli_si128(middle, 8));
    *high = _mm_xor_si128(hh, _mm_srli_si128(middle, 8));
}

// The reflected product: the 256-bit value shifted left by one bit, then
// reduced. Both steps are linear, so products may be summed before them.
VYN_CLMUL static inline __m128i Reduce(__m128i low, __m128i high) {
    __m128i carryLow = _mm_srli_epi32(low, 31);
    __m128i carryHigh = _mm_srli_epi32(high, 31);
    low = _mm_slli_epi32(low, 1);
    high = _mm_slli_epi32(high, 1);
    const __m128i across = _mm_srli_si128(carryLow, 12);
    carryHigh = _mm_slli_si128(carryHigh, 4);
    carryLow = _mm_slli_si128(carryLow, 4);
    low = _mm_or_si128(low, carryLow);
    high = _mm_or_si128(_mm_or_si128(high, carryHigh), across);

    __m128i a = _mm_slli_epi32(low, 31);
    const __m128i b = _mm_slli_epi32(low, 30);
    const __m128i c = _mm_slli_epi32(low, 25);
    a = _mm_xor_si128(_mm_xor_si128(a, b), c);
    const __m128i spill = _mm_srli_si128(a, 4);
    low = _mm_xor_si128(low, _mm_slli_si128(a, 12));
    __m128i d = _mm_srli_epi32(low, 1);
    d = _mm_xor_si128(d, _mm_srli_epi32(low, 2));
    d = _mm_xor_si128(d, _mm_srli_epi32(low, 7));
    d = _mm_xor_si128(d, spill);
    low = _mm_xor_si128(low, d);
    return _mm_xor_si128(high, low);
}

VYN_CLMUL static inline __m128i MultiplyReduce(__m128i a, __m128i b) {
    __m128i low, high;
    Multiply(a, b, &low, &high);
    return Reduce(low, high);
}

// acc folded over eight blocks with the powers H .. H^8 (h[0] .. h[7]):
// (..((acc + X1)H + X2)H .. + X8)H = (acc + X1)H^8 + X2 H^7 + .. + X8 H. The
// products are summed unreduced, each in three multiplications (Karatsuba:
// the middle term from (a_hi + a_lo)(b_hi + b_lo)), and reduced once.
VYN_CLMUL static inline __m128i HashEight(__m128i acc, const uint8_t* data, const __m128i* h) {
    __m128i ll = _mm_setzero_si128(), hh = _mm_setzero_si128(), mm = _mm_setzero_si128();
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        __m128i x = Reverse(Load(data + 16 * i));
        if (i == 0)
            x = _mm_xor_si128(x, acc);
        const __m128i p = h[7 - i];
        ll = _mm_xor_si128(ll, _mm_clmulepi64_si128(x, p, 0x00));
        hh = _mm_xor_si128(hh, _mm_clmulepi64_si128(x, p, 0x11));
        const __m128i xs = _mm_xor_si128(x, _mm_shuffle_epi32(x, 0x4E));
        const __m128i ps = _mm_xor_si128(p, _mm_shuffle_epi32(p, 0x4E));
        mm = _mm_xor_si128(mm, _mm_clmulepi64_si128(xs, ps, 0x00));
    }
    const __m128i middle = _mm_xor_si128(mm, _mm_xor_si128(ll, hh));
    return Reduce(_mm_xor_si128(ll, _mm_slli_si128(middle, 8)),
                  _mm_xor_si128(hh, _mm_srli_si128(middle, 8)));
}

} // namespace clmul

#endif
