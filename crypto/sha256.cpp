// SHA-256: sixty-four rounds, every one spelled out, with the message schedule
// computed in a ring of sixteen words as the rounds consume it.
#include "crypto/sha256.h"

#include "crypto/internal/cpufeatures.h"
#include "crypto/internal/mdframe.h"
#include "crypto/internal/shaextensions.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Describes SHA-256 to the MdState frame: eight 32-bit state words, 64-byte blocks, a kLengthBytes
// of 8 and big-endian order. The three functions forward to the block-level code below.
struct Sha256Traits {
    typedef uint32_t Word;
    static constexpr size_t kStateWords = 8;
    static constexpr size_t kBlockSize = 64;
    static constexpr size_t kLengthBytes = 8;
    static constexpr bool kLittleEndian = false;
    static void Init(uint32_t* state) { Sha256InitState(state); }
    static void Compress(uint32_t* state, const uint8_t* blocks, size_t count) {
        Sha256CompressBlocks(state, blocks, count);
    }
    // Hands the frame the compressor that Sha256ChooseCompress picks, while Compress always calls
    // the portable one.
    static Sha256CompressFunction Choose() { return Sha256ChooseCompress(); }
};

// The nested forms need one register less than three independent rotations.
inline uint32_t BigSigma0(uint32_t a) {
    // Unnested: rotating RotR(a, 9) ^ a by 11 gives RotR(a, 20) ^ RotR(a, 11). Xoring in a and
    // rotating by 2 then gives RotR(a, 22) ^ RotR(a, 13) ^ RotR(a, 2).
    return RotR32(RotR32(RotR32(a, 9) ^ a, 11) ^ a, 2);
}
inline uint32_t BigSigma1(uint32_t e) {
    // Same pattern as above: rotations 14, then 14 + 5 = 19, then 19 + 6 = 25, which gives RotR(e,
    // 25) ^ RotR(e, 11) ^ RotR(e, 6).
    return RotR32(RotR32(RotR32(e, 14) ^ e, 5) ^ e, 6);
}
inline uint32_t SmallSigma0(uint32_t x) {
    // The last term is a shift, not a rotation, so the low three bits of x drop out instead of
    // wrapping round. Both small sigmas feed only the message schedule.
    return RotR32(x, 7) ^ RotR32(x, 18) ^ (x >> 3);
}
inline uint32_t SmallSigma1(uint32_t x) {
    return RotR32(x, 17) ^ RotR32(x, 19) ^ (x >> 10);
}

} // namespace

// Completes the opaque type as exactly MdState<Sha256Traits>, so the generic Md functions accept
// it.
struct Sha256Context : MdState<Sha256Traits> {};

// Writes the standard's initial chaining value, the starting point for block-level callers.
void Sha256InitState(uint32_t state[8]) {
    state[0] = 0x6a09e667u;
    state[1] = 0xbb67ae85u;
    state[2] = 0x3c6ef372u;
    state[3] = 0xa54ff53au;
    state[4] = 0x510e527fu;
    state[5] = 0x9b05688cu;
    state[6] = 0x1f83d9abu;
    state[7] = 0x5be0cd19u;
}

// W[t] for t >= 16 replaces W[t - 16] in the ring.
#define SHA256_W(t)                                                                                \
    (t < 16 ? w[t]                                                                                 \
            : (w[t & 15] +=                                                                        \
               SmallSigma1(w[(t - 2) & 15]) + w[(t - 7) & 15] + SmallSigma0(w[(t - 15) & 15])))

// Maj(a, b, c) = ((a ^ b) & (b ^ c)) ^ b; b ^ c is the previous round's a ^ b.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, k, t)                                                 \
    do {                                                                                           \
        h += BigSigma1(e) + (g ^ (e & (f ^ g))) + k + SHA256_W(t);                                 \
        d += h;                                                                                    \
        h += BigSigma0(a) + (((a ^ b) & (b ^ c)) ^ b);                                             \
    } while (0)

// Compresses count whole 64-byte blocks, each read as sixteen big-endian words. A count of zero
// leaves state unchanged and only clears the schedule.
void Sha256CompressBlocks(uint32_t state[8], const uint8_t* blocks, size_t count) {
    uint32_t w[16];
    for (; count; --count, blocks += 64) {
        for (int i = 0; i < 16; ++i)
            w[i] = LoadBe32(blocks + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

        // Each round puts its new e in the variable passed as d and its new a in the one passed as
        // h, so the next call shifts every name one place right. After eight rounds the names line
        // up again, and 64 rounds are eight full cycles, so the additions below can use a..h as
        // they stand.
        SHA256_ROUND(a, b, c, d, e, f, g, h, 0x428a2f98u, 0);
        SHA256_ROUND(h, a, b, c, d, e, f, g, 0x71374491u, 1);
        SHA256_ROUND(g, h, a, b, c, d, e, f, 0xb5c0fbcfu, 2);
        SHA256_ROUND(f, g, h, a, b, c, d, e, 0xe9b5dba5u, 3);
        SHA256_ROUND(e, f, g, h, a, b, c, d, 0x3956c25bu, 4);
        SHA256_ROUND(d, e, f, g, h, a, b, c, 0x59f111f1u, 5);
        SHA256_ROUND(c, d, e, f, g, h, a, b, 0x923f82a4u, 6);
        SHA256_ROUND(b, c, d, e, f, g, h, a, 0xab1c5ed5u, 7);
        SHA256_ROUND(a, b, c, d, e, f, g, h, 0xd807aa98u, 8);
        SHA256_ROUND(h, a, b, c, d, e, f, g, 0x12835b01u, 9);
        SHA256_ROUND(g, h, a, b, c, d, e, f, 0x243185beu, 10);
        SHA256_ROUND(f, g, h, a, b, c, d, e, 0x550c7dc3u, 11);
        SHA256_ROUND(e, f, g, h, a, b, c, d, 0x72be5d74u, 12);
        SHA256_ROUND(d, e, f, g, h, a, b, c, 0x80deb1feu, 13);
        SHA256_ROUND(c, d, e, f, g, h, a, b, 0x9bdc06a7u, 14);
        SHA256_ROUND(b, c, d, e, f, g, h, a, 0xc19bf174u, 15);
        SHA256_ROUND(a, b, c, d, e, f, g, h, 0xe49b69c1u, 16);
        SHA256_ROUND(h, a, b, c, d, e, f, g, 0xefbe4786u, 17);
        SHA256_ROUND(g, h, a, b, c, d, e, f, 0x0fc19dc6u, 18);
        SHA256_ROUND(f, g, h, a, b, c, d, e, 0x240ca1ccu, 19);
        SHA256_ROUND(e, f, g, h, a, b, c, d, 0x2de92c6fu, 20);
        SHA256_ROUND(d, e, f, g, h, a, b, c, 0x4a7484aau, 21);
        SHA256_ROUND(c, d, e, f, g, h, a, b, 0x5cb0a9dcu, 22);
        SHA256_ROUND(b, c, d, e, f, g, h, a, 0x76f988dau, 23);
        SHA256_ROUND(a, b, c, d, e, f, g, h, 0x983e5152u, 24);
        SHA256_ROUND(h, a, b, c, d, e, f, g, 0xa831c66du, 25);
        SHA256_ROUND(g, h, a, b, c, d, e, f, 0xb00327c8u, 26);
        SHA256_ROUND(f, g, h, a, b, c, d, e, 0xbf597fc7u, 27);
        SHA256_ROUND(e, f, g, h, a, b, c, d, 0xc6e00bf3u, 28);
        SHA256_ROUND(d, e, f, g, h, a, b, c, 0xd5a79147u, 29);
        SHA256_ROUND(c, d, e, f, g, h, a, b, 0x06ca6351u, 30);
        SHA256_ROUND(b, c, d, e, f, g, h, a, 0x14292967u, 31);
        SHA256_ROUND(a, b, c, d, e, f, g, h, 0x27b70a85u, 32);
        SHA256_ROUND(h, a, b, c, d, e, f, g, 0x2e1b2138u, 33);
        SHA256_ROUND(g, h, a, b, c, d, e, f, 0x4d2c6dfcu, 34);
        SHA256_ROUND(f, g, h, a, b, c, d, e, 0x53380d13u, 35);
        SHA256_ROUND(e, f, g, h, a, b, c, d, 0x650a7354u, 36);
        SHA256_ROUND(d, e, f, g, h, a, b, c, 0x766a0abbu, 37);
        SHA256_ROUND(c, d, e, f, g, h, a, b, 0x81c2c92eu, 38);
        SHA256_ROUND(b, c, d, e, f, g, h, a, 0x92722c85u, 39);
        SHA256_ROUND(a, b, c, d, e, f, g, h, 0xa2bfe8a1u, 40);
        SHA256_ROUND(h, a, b, c, d, e, f, g, 0xa81a664bu, 41);
        SHA256_ROUND(g, h, a, b, c, d, e, f, 0xc24b8b70u, 42);
        SHA256_ROUND(f, g, h, a, b, c, d, e, 0xc76c51a3u, 43);
        SHA256_ROUND(e, f, g, h, a, b, c, d, 0xd192e819u, 44);
        SHA256_ROUND(d, e, f, g, h, a, b, c, 0xd6990624u, 45);
        SHA256_ROUND(c, d, e, f, g, h, a, b, 0xf40e3585u, 46);
        SHA256_ROUND(b, c, d, e, f, g, h, a, 0x106aa070u, 47);
        SHA256_ROUND(a, b, c, d, e, f, g, h, 0x19a4c116u, 48);
        SHA256_ROUND(h, a, b, c, d, e, f, g, 0x1e376c08u, 49);
        SHA256_ROUND(g, h, a, b, c, d, e, f, 0x2748774cu, 50);
        SHA256_ROUND(f, g, h, a, b, c, d, e, 0x34b0bcb5u, 51);
        SHA256_ROUND(e, f, g, h, a, b, c, d, 0x391c0cb3u, 52);
        SHA256_ROUND(d, e, f, g, h, a, b, c, 0x4ed8aa4au, 53);
        SHA256_ROUND(c, d, e, f, g, h, a, b, 0x5b9cca4fu, 54);
        SHA256_ROUND(b, c, d, e, f, g, h, a, 0x682e6ff3u, 55);
        SHA256_ROUND(a, b, c, d, e, f, g, h, 0x748f82eeu, 56);
        SHA256_ROUND(h, a, b, c, d, e, f, g, 0x78a5636fu, 57);
        SHA256_ROUND(g, h, a, b, c, d, e, f, 0x84c87814u, 58);
        SHA256_ROUND(f, g, h, a, b, c, d, e, 0x8cc70208u, 59);
        SHA256_ROUND(e, f, g, h, a, b, c, d, 0x90befffau, 60);
        SHA256_ROUND(d, e, f, g, h, a, b, c, 0xa4506cebu, 61);
        SHA256_ROUND(c, d, e, f, g, h, a, b, 0xbef9a3f7u, 62);
        SHA256_ROUND(b, c, d, e, f, g, h, a, 0xc67178f2u, 63);

        // Feed-forward: adds the working variables into the chaining value modulo 2^32.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
    // Clears the message-derived schedule from the stack after the last block.
    ZeroBuffer(w, sizeof w);
}

#undef SHA256_ROUND
#undef SHA256_W

#if defined(__x86_64__)
namespace {

// Must hold the constants in the same round order as the portable rounds above. The SHA-extension
// code reads them four at a time, with group i taking entries 4i to 4i + 3.
const uint32_t kRoundConstants[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u};

/*
 * The SHA extensions keep the working variables as two vectors, ABEF and
 * CDGH (most significant lane first), and run two rounds per SHA256RNDS2.
 * The schedule works on groups of four words: X[i] = W[4i .. 4i+3], with
 * X[i] = msg2(msg1(X[i-4], X[i-3]) + (W[4i-7] .. W[4i-4]), X[i-1]) for i >= 4;
 * the middle term straddles X[i-2] and X[i-1].
 */
} // namespace

// Same contract as Sha256CompressBlocks. It runs sixteen groups of four rounds; each group adds
// its four constants to its four message words and issues two SHA256RNDS2.
__attribute__((target("sha,sse4.1,ssse3"))) void
Sha256CompressBlocksShaNi(uint32_t state[8], const uint8_t* blocks, size_t count) {
    // Swaps the bytes within each 32-bit lane but keeps the lane order, so W[4i] sits in lane 0.
    // This differs from the full sixteen-byte reversal in the SHA-1 path.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // The loaded lanes are a, b, c, d from lane 0 up. Shuffle 0xB1 swaps neighbouring lanes to b,
    // a, d, c, and 0x1B below reverses the upper half to h, g, f, e.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    // Shifting the pair cdab:efgh right by eight bytes leaves f, e below b, a, which reads ABEF
    // from the top lane down. The blend then takes h, g from efgh and d, c from cdab to form CDGH.
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; count; --count, blocks += 64) {
        const __m128i abefSaved = abef, cdghSaved = cdgh;
        __m128i x[4];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            // x is a ring of four groups. Before xi is overwritten it still holds X[i - 4], the
            // first input msg1 needs.
            __m128i& xi = x[i & 3];
            if (i < 4) {
                xi = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byteSwap);
            } else {
                // Shifting X[i - 1]:X[i - 2] right by four bytes yields W[4i - 7] to W[4i - 4].
                // For i = 4 that is W[9] to W[12], the t - 7 terms of rounds 16 to 19.
                const __m128i middle = _mm_alignr_epi8(x[(i - 1) & 3], x[(i - 2) & 3], 4);
                xi = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(xi, x[(i - 3) & 3]), middle),
                    x[(i - 1) & 3]);
            }
            __m128i wk = _mm_add_epi32(
                xi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * i)));
            // SHA256RNDS2 uses the low two lanes of wk and returns the new ABEF. The result is
            // stored over cdgh because the old ABEF becomes the new CDGH. The next call swaps the
            // roles back, so after both calls each name again holds its own pair.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            // Shuffle 0x0E moves lanes 2 and 3 down to lanes 0 and 1 for the group's second pair
            // of rounds.
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
        }
        // Feed-forward: adds the saved ABEF and CDGH back in, lane by lane, modulo 2^32.
        abef = _mm_add_epi32(abef, abefSaved);
        cdgh = _mm_add_epi32(cdgh, cdghSaved);
    }

    // Undoes the load-time arrangement. Reversing ABEF and pair-swapping CDGH lets the blend
    // gather a, b, c, d and the byte shift gather e, f, g, h back in memory order.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

// Two independent messages at once: each SHA256RNDS2 of one waits on the one
// before it, so interleaving a second message fills the wait.
__attribute__((target("sha,sse4.1,ssse3"))) void
Sha256CompressBlocksShaNiTwo(uint32_t state0[8], const uint8_t* blocks0, uint32_t state1[8],
                             const uint8_t* blocks1, size_t count) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    uint32_t* states[2] = {state0, state1};
    __m128i abef[2], cdgh[2];
    // Each message's state is rearranged into ABEF and CDGH exactly as in the one-message path.
    for (int m = 0; m < 2; ++m) {
        const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(states[m]));
        const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(states[m] + 4));
        const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
        const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
        abef[m] = _mm_alignr_epi8(cdab, efgh, 8);
        cdgh[m] = _mm_blend_epi16(efgh, cdab, 0xF0);
    }
    const uint8_t* blocks[2] = {blocks0, blocks1};
    // Both block pointers advance under the single count, so each message must supply count whole
    // blocks.
    for (; count; --count, blocks[0] += 64, blocks[1] += 64) {
        // Holds the values for the feed-forward, in the order abef[0], cdgh[0], abef[1], cdgh[1]
        // that the additions below read.
        const __m128i saved[4] = {abef[0], cdgh[0], abef[1], cdgh[1]};
        __m128i x[2][4];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            // The round constants are the same for both messages, so each group loads them once.
            const __m128i k =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * i));
#pragma GCC unroll 2
            for (int m = 0; m < 2; ++m) {
                __m128i& xi = x[m][i & 3];
                if (i < 4) {
                    xi = _mm_shuffle_epi8(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[m] + 16 * i)),
                        byteSwap);
                } else {
                    const __m128i middle = _mm_alignr_epi8(x[m][(i - 1) & 3], x[m][(i - 2) & 3], 4);
                    xi = _mm_sha256msg2_epu32(
                        _mm_add_epi32(_mm_sha256msg1_epu32(xi, x[m][(i - 3) & 3]), middle),
                        x[m][(i - 1) & 3]);
                }
            }
            __m128i wk0 = _mm_add_epi32(x[0][i & 3], k);
            __m128i wk1 = _mm_add_epi32(x[1][i & 3], k);
            // Message 0's SHA256RNDS2 and then message 1's are issued at each step. Neither
            // depends on the other, so one proceeds while the other's result is pending; within
            // each message the order stays that of the one-message path.
            cdgh[0] = _mm_sha256rnds2_epu32(cdgh[0], abef[0], wk0);
            cdgh[1] = _mm_sha256rnds2_epu32(cdgh[1], abef[1], wk1);
            wk0 = _mm_shuffle_epi32(wk0, 0x0E);
            wk1 = _mm_shuffle_epi32(wk1, 0x0E);
            abef[0] = _mm_sha256rnds2_epu32(abef[0], cdgh[0], wk0);
            abef[1] = _mm_sha256rnds2_epu32(abef[1], cdgh[1], wk1);
        }
        abef[0] = _mm_add_epi32(abef[0], saved[0]);
        cdgh[0] = _mm_add_epi32(cdgh[0], saved[1]);
        abef[1] = _mm_add_epi32(abef[1], saved[2]);
        cdgh[1] = _mm_add_epi32(cdgh[1], saved[3]);
    }
    // Converts each message's vectors back to memory order, as at the end of the one-message path.
    for (int m = 0; m < 2; ++m) {
        const __m128i feba = _mm_shuffle_epi32(abef[m], 0x1B);
        const __m128i dchg = _mm_shuffle_epi32(cdgh[m], 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(states[m]), _mm_blend_epi16(feba, dchg, 0xF0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(states[m] + 4), _mm_alignr_epi8(dchg, feba, 8));
    }
}

#endif

namespace {

// Portable version of the paired interface: it compresses the two messages one after the other,
// giving the same states as the interleaved code.
void Sha256CompressBlocksTwo(uint32_t state0[8], const uint8_t* blocks0, uint32_t state1[8],
                             const uint8_t* blocks1, size_t count) {
    Sha256CompressBlocks(state0, blocks0, count);
    Sha256CompressBlocks(state1, blocks1, count);
}

} // namespace

// Uses the same feature test as Sha256ChooseCompress, so the paired and single paths move to the
// SHA extensions together.
Sha256CompressTwoFunction Sha256ChooseCompressTwo() {
#if defined(__x86_64__)
    const CpuFeatures& cpu = GetCpuFeatures();
    if (cpu.sha && cpu.sse41 && cpu.ssse3)
        return Sha256CompressBlocksShaNiTwo;
#endif
    return Sha256CompressBlocksTwo;
}

Sha256CompressFunction Sha256ChooseCompress() {
#if defined(__x86_64__)
    const CpuFeatures& cpu = GetCpuFeatures();
    if (cpu.sha && cpu.sse41 && cpu.ssse3)
        return Sha256CompressBlocksShaNi;
#endif
    return Sha256CompressBlocks;
}

uint32_t Sha256BlockSize() {
    return 64;
}
uint32_t Sha256DigestSize() {
    return 32;
}

CryptoResult Sha256Create(const CryptoAllocator* allocator, Sha256Context** context) {
    return MdCreate(allocator, context);
}
CryptoResult Sha256Update(Sha256Context* context, const void* data, uint32_t length) {
    return MdUpdate(context, data, length);
}
CryptoResult Sha256Final(const CryptoAllocator* allocator, Sha256Context* context,
                         uint8_t* output) {
    return MdFinal(allocator, context, output);
}
// The context type is named explicitly because no argument lets MdDigest deduce it.
CryptoResult Sha256Digest(const void* data, uint32_t length, uint8_t* output) {
    return MdDigest<Sha256Context>(data, length, output);
}

// The fields are positional, so their order must follow the declaration of HashDescriptor.
const HashDescriptor kSha256Descriptor = {
    CRYPTO_KIND_HASH,
    Sha256BlockSize,
    Sha256DigestSize,
    MdDescriptorCreate<Sha256Context>,
    MdDescriptorUpdate<Sha256Context>,
    MdDescriptorFinal<Sha256Context>,
    Sha256Digest,
};
