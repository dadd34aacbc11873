// GHASH on PCLMULQDQ. Field elements are held byte-reversed, which leaves
// the bits of each byte in the reflected order of the GCM standard; the
// 256-bit product is then shifted left by one bit and reduced modulo
// x^128 + x^7 + x^2 + x + 1 with shifts alone.
#include "crypto/internal/ghashclmul.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>
#include <wmmintrin.h>

#define VYN_CLMUL __attribute__((target("aes,pclmul,sse4.1")))

namespace {

VYN_CLMUL inline __m128i Reverse(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

VYN_CLMUL inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The unreduced 256-bit product a * b as (low, high).
VYN_CLMUL inline void Multiply(__m128i a, __m128i b, __m128i* low, __m128i* high) {
    const __m128i ll = _mm_clmulepi64_si128(a, b, 0x00);
    const __m128i hh = _mm_clmulepi64_si128(a, b, 0x11);
    const __m128i middle =
        _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
    *low = _mm_xor_si128(ll, _mm_slli_si128(middle, 8));
    *high = _mm_xor_si128(hh, _mm_srli_si128(middle, 8));
}

// The reflected product: the 256-bit value shifted left by one bit, then
// reduced. Both steps are linear, so products may be summed before them.
VYN_CLMUL inline __m128i Reduce(__m128i low, __m128i high) {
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

VYN_CLMUL inline __m128i MultiplyReduce(__m128i a, __m128i b) {
    __m128i low, high;
    Multiply(a, b, &low, &high);
    return Reduce(low, high);
}

} // namespace

VYN_CLMUL void GhashClmulInit(const uint8_t* h, GhashClmulKey* key) {
    const __m128i h1 = Reverse(Load(h));
    const __m128i h2 = MultiplyReduce(h1, h1);
    const __m128i h3 = MultiplyReduce(h2, h1);
    const __m128i h4 = MultiplyReduce(h3, h1);
    _mm_store_si128(reinterpret_cast<__m128i*>(key->powers[0]), h1);
    _mm_store_si128(reinterpret_cast<__m128i*>(key->powers[1]), h2);
    _mm_store_si128(reinterpret_cast<__m128i*>(key->powers[2]), h3);
    _mm_store_si128(reinterpret_cast<__m128i*>(key->powers[3]), h4);
}

VYN_CLMUL void GhashClmulUpdate(const GhashClmulKey* key, uint8_t* y, const uint8_t* data,
                                size_t blocks) {
    const __m128i h1 = _mm_load_si128(reinterpret_cast<const __m128i*>(key->powers[0]));
    const __m128i h2 = _mm_load_si128(reinterpret_cast<const __m128i*>(key->powers[1]));
    const __m128i h3 = _mm_load_si128(reinterpret_cast<const __m128i*>(key->powers[2]));
    const __m128i h4 = _mm_load_si128(reinterpret_cast<const __m128i*>(key->powers[3]));
    __m128i acc = Reverse(Load(y));
    // ((((Y + X1)H + X2)H + X3)H + X4)H = (Y + X1)H^4 + X2 H^3 + X3 H^2 + X4 H.
    for (; blocks >= 4; blocks -= 4, data += 64) {
        __m128i low, high, l, h;
        Multiply(_mm_xor_si128(acc, Reverse(Load(data))), h4, &low, &high);
        Multiply(Reverse(Load(data + 16)), h3, &l, &h);
        low = _mm_xor_si128(low, l);
        high = _mm_xor_si128(high, h);
        Multiply(Reverse(Load(data + 32)), h2, &l, &h);
        low = _mm_xor_si128(low, l);
        high = _mm_xor_si128(high, h);
        Multiply(Reverse(Load(data + 48)), h1, &l, &h);
        low = _mm_xor_si128(low, l);
        high = _mm_xor_si128(high, h);
        acc = Reduce(low, high);
    }
    for (; blocks > 0; --blocks, data += 16)
        acc = MultiplyReduce(_mm_xor_si128(acc, Reverse(Load(data))), h1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y), Reverse(acc));
}

#else

void GhashClmulInit(const uint8_t*, GhashClmulKey*) {}
void GhashClmulUpdate(const GhashClmulKey*, uint8_t*, const uint8_t*, size_t) {}

#endif
