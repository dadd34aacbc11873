// SHA-1: eighty rounds in four loops of twenty, one per round function.
#include "crypto/sha1.h"

#include "crypto/internal/cpufeatures.h"
#include "crypto/internal/mdframe.h"
#include "crypto/internal/shaextensions.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Describes SHA-1 to the MdState frame: five 32-bit state words, 64-byte blocks, a kLengthBytes of
// 8 and big-endian order. Init, Compress and Choose only forward to the block-level functions
// defined below.
struct Sha1Traits {
    typedef uint32_t Word;
    static constexpr size_t kStateWords = 5;
    static constexpr size_t kBlockSize = 64;
    static constexpr size_t kLengthBytes = 8;
    static constexpr bool kLittleEndian = false;
    static void Init(uint32_t* state) { Sha1InitState(state); }
    static void Compress(uint32_t* state, const uint8_t* blocks, size_t count) {
        Sha1CompressBlocks(state, blocks, count);
    }
    // Hands the frame the compressor that Sha1ChooseCompress picks for this processor, while
    // Compress above always calls the portable one.
    static Sha1CompressFunction Choose() { return Sha1ChooseCompress(); }
};

} // namespace

// Completes the type the header only declares. Because it is exactly MdState<Sha1Traits>, the
// generic MdCreate, MdUpdate and MdFinal work on it directly.
struct Sha1Context : MdState<Sha1Traits> {};

// Writes the standard's initial chaining value. Block-level callers must call this, or restore a
// saved state, before the first compression.
void Sha1InitState(uint32_t state[5]) {
    state[0] = 0x67452301u;
    state[1] = 0xefcdab89u;
    state[2] = 0x98badcfeu;
    state[3] = 0x10325476u;
    state[4] = 0xc3d2e1f0u;
}

// The schedule is kept as a ring of sixteen words: W[t] replaces W[t - 16].
#define SHA1_W(t)                                                                                  \
    ((t) < 16 ? w[(t)]                                                                             \
              : (w[(t)&15] =                                                                       \
                     RotL32(w[((t)-3) & 15] ^ w[((t)-8) & 15] ^ w[((t)-14) & 15] ^ w[(t)&15], 1)))

// One round with the working variables renamed instead of moved: after five
// rounds every variable is back under its own name.
#define SHA1_ROUND(a, b, c, d, e, f, k, t)                                                         \
    do {                                                                                           \
        e += RotL32(a, 5) + f(b, c, d) + (k) + SHA1_W(t);                                          \
        b = RotL32(b, 30);                                                                         \
    } while (0)

// Runs rounds t to t + 4 on the caller's a..e, t and w. The five calls rotate which variable plays
// each role, so a loop that steps t by 5 finds every name back in its starting role.
#define SHA1_FIVE_ROUNDS(f, k)                                                                     \
    SHA1_ROUND(a, b, c, d, e, f, k, t);                                                            \
    SHA1_ROUND(e, a, b, c, d, f, k, t + 1);                                                        \
    SHA1_ROUND(d, e, a, b, c, f, k, t + 2);                                                        \
    SHA1_ROUND(c, d, e, a, b, f, k, t + 3);                                                        \
    SHA1_ROUND(b, c, d, e, a, f, k, t + 4)

namespace {
// Equals (b & c) | (~b & d) with one operation fewer. Where a bit of b is set, the result is d ^ c
// ^ d = c; where it is clear, the result is d.
inline uint32_t Choose(uint32_t b, uint32_t c, uint32_t d) {
    return d ^ (b & (c ^ d));
}
inline uint32_t Parity(uint32_t b, uint32_t c, uint32_t d) {
    return b ^ c ^ d;
}
// Each result bit is set where at least two of b, c and d are set. For b = 1, c = 0, d = 1, the
// first term is 0 and d & (b | c) is 1.
inline uint32_t Majority(uint32_t b, uint32_t c, uint32_t d) {
    return (b & c) | (d & (b | c));
}
} // namespace

// Compresses count whole 64-byte blocks in order, each read as sixteen big-endian words. A count
// of zero leaves state unchanged and only clears the schedule.
void Sha1CompressBlocks(uint32_t state[5], const uint8_t* blocks, size_t count) {
    uint32_t w[16];
    for (; count; --count, blocks += 64) {
        for (int i = 0; i < 16; ++i)
            w[i] = LoadBe32(blocks + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        // One counter runs through all four loops. Each loop takes the next twenty rounds in four
        // steps of five, so the schedule index t rises from 0 to 79 across them.
        unsigned t = 0;
        for (; t < 20; t += 5) {
            SHA1_FIVE_ROUNDS(Choose, 0x5a827999u);
        }
        for (; t < 40; t += 5) {
            SHA1_FIVE_ROUNDS(Parity, 0x6ed9eba1u);
        }
        for (; t < 60; t += 5) {
            SHA1_FIVE_ROUNDS(Majority, 0x8f1bbcdcu);
        }
        for (; t < 80; t += 5) {
            SHA1_FIVE_ROUNDS(Parity, 0xca62c1d6u);
        }
        // Feed-forward: the working variables are added into the chaining value modulo 2^32, and
        // the next block starts from the sum.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
    // Clears the message-derived schedule from the stack after the last block.
    ZeroBuffer(w, sizeof w);
}

#undef SHA1_FIVE_ROUNDS
#undef SHA1_ROUND
#undef SHA1_W

#if defined(__x86_64__)
namespace {

/*
 * The SHA extensions keep A..D in one vector (A in the top lane) and E in the
 * top lane of another, and run four rounds per SHA1RNDS4. SHA1NEXTE derives
 * the next group's E from the A of four rounds before and adds that group's
 * four message words. The schedule works on groups of four words, X[i] =
 * W[4i .. 4i+3]: X[i] = msg2(msg1(X[i-4], X[i-3]) ^ X[i-2], X[i-1]).
 */
#define SHA1NI_GROUP(i, f)                                                                         \
    do {                                                                                           \
        __m128i& xi = x[(i)&3];                                                                    \
        if ((i) < 4)                                                                               \
            xi = _mm_shuffle_epi8(                                                                 \
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * (i))), byteSwap);   \
        else                                                                                       \
            xi = _mm_sha1msg2_epu32(                                                               \
                _mm_xor_si128(_mm_sha1msg1_epu32(xi, x[((i)-3) & 3]), x[((i)-2) & 3]),             \
                x[((i)-1) & 3]);                                                                   \
        const __m128i e = (i) == 0 ? _mm_add_epi32(e0, xi) : _mm_sha1nexte_epu32(previous, xi);    \
        previous = abcd;                                                                           \
        abcd = _mm_sha1rnds4_epu32(abcd, e, f);                                                    \
    } while (0)

} // namespace

// Same contract as Sha1CompressBlocks, for processors with the SHA extensions. Twenty groups of
// four rounds make the eighty rounds, five groups per round function, and the SHA1RNDS4 immediate
// 0 to 3 selects the function and constant.
__attribute__((target("sha,sse4.1,ssse3"))) void
Sha1CompressBlocksShaNi(uint32_t state[5], const uint8_t* blocks, size_t count) {
    // Reverses all sixteen bytes of a load. Each word becomes big-endian and the four words swap
    // order, so the first message word of a group lands in the top lane.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607ll, 0x08090a0b0c0d0e0fll);
    // Shuffle 0x1B reverses the lanes, putting state[0] (A) on top and state[3] (D) at the bottom.
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; count; --count, blocks += 64) {
        const __m128i abcdSaved = abcd, e0Saved = e0;
        __m128i x[4];
        __m128i previous = abcd;
#pragma GCC unroll 5
        for (int i = 0; i < 5; ++i)
            SHA1NI_GROUP(i, 0);
#pragma GCC unroll 5
        for (int i = 5; i < 10; ++i)
            SHA1NI_GROUP(i, 1);
#pragma GCC unroll 5
        for (int i = 10; i < 15; ++i)
            SHA1NI_GROUP(i, 2);
#pragma GCC unroll 5
        for (int i = 15; i < 20; ++i)
            SHA1NI_GROUP(i, 3);
        // After the last group, previous holds A from four rounds before the end. SHA1NEXTE turns
        // it into the final E and adds the saved E, which is the feed-forward for E.
        e0 = _mm_sha1nexte_epu32(previous, e0Saved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    // Reverses the lanes back before storing A..D. E is read from the top lane, where it stays
    // throughout.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef SHA1NI_GROUP

#endif

// The SHA-extension path is taken only when all three features named in its target attribute are
// present. Other processors and non-x86-64 builds get the portable code.
Sha1CompressFunction Sha1ChooseCompress() {
#if defined(__x86_64__)
    const CpuFeatures& cpu = GetCpuFeatures();
    if (cpu.sha && cpu.sse41 && cpu.ssse3)
        return Sha1CompressBlocksShaNi;
#endif
    return Sha1CompressBlocks;
}

uint32_t Sha1BlockSize() {
    return 64;
}
uint32_t Sha1DigestSize() {
    return 20;
}

CryptoResult Sha1Create(const CryptoAllocator* allocator, Sha1Context** context) {
    return MdCreate(allocator, context);
}
CryptoResult Sha1Update(Sha1Context* context, const void* data, uint32_t length) {
    return MdUpdate(context, data, length);
}
CryptoResult Sha1Final(const CryptoAllocator* allocator, Sha1Context* context, uint8_t* output) {
    return MdFinal(allocator, context, output);
}
// The context type is named explicitly because no argument lets MdDigest deduce it.
CryptoResult Sha1Digest(const void* data, uint32_t length, uint8_t* output) {
    return MdDigest<Sha1Context>(data, length, output);
}

// The fields are positional, so their order must follow the declaration of HashDescriptor.
const HashDescriptor kSha1Descriptor = {
    CRYPTO_KIND_HASH,
    Sha1BlockSize,
    Sha1DigestSize,
    MdDescriptorCreate<Sha1Context>,
    MdDescriptorUpdate<Sha1Context>,
    MdDescriptorFinal<Sha1Context>,
    Sha1Digest,
};
