// GHASH on PCLMULQDQ. Field elements are held byte-reversed, which leaves
// the bits of each byte in the reflected order of the GCM standard; the
// 256-bit product is then shifted left by one bit and reduced modulo
// x^128 + x^7 + x^2 + x + 1 with shifts alone.
#include "crypto/internal/ghashclmul.h"

#if defined(__x86_64__) || defined(__i386__)

#include "crypto/internal/clmul.h"

using namespace clmul;

VYN_CLMUL void GhashClmulInit(const uint8_t* h, GhashClmulKey* key) {
    const __m128i h1 = Reverse(Load(h));
    __m128i power = h1;
    for (int i = 0; i < 8; ++i) {
        _mm_store_si128(reinterpret_cast<__m128i*>(key->powers[i]), power);
        power = MultiplyReduce(power, h1);
    }
}

VYN_CLMUL void GhashClmulUpdate(const GhashClmulKey* key, uint8_t* y, const uint8_t* data,
                                size_t blocks) {
    __m128i h[8];
    for (int i = 0; i < 8; ++i)
        h[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(key->powers[i]));
    __m128i acc = Reverse(Load(y));
    for (; blocks >= 8; blocks -= 8, data += 128)
        acc = HashEight(acc, data, h);
    for (; blocks > 0; --blocks, data += 16)
        acc = MultiplyReduce(_mm_xor_si128(acc, Reverse(Load(data))), h[0]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y), Reverse(acc));
    for (__m128i& p : h)
        p = _mm_setzero_si128();
}

#else

void GhashClmulInit(const uint8_t*, GhashClmulKey*) {}
void GhashClmulUpdate(const GhashClmulKey*, uint8_t*, const uint8_t*, size_t) {}

#endif
