// SHA-512: eighty rounds, eight per loop turn so that the working variables
// come back to their names at the end of each turn.
#include "crypto/sha512.h"

#include "crypto/internal/mdframe.h"

namespace {

// Describes SHA-512 to the MdState frame: eight 64-bit state words, 128-byte blocks, a
// kLengthBytes of 16 and big-endian order.
struct Sha512Traits {
    typedef uint64_t Word;
    static constexpr size_t kStateWords = 8;
    static constexpr size_t kBlockSize = 128;
    static constexpr size_t kLengthBytes = 16;
    static constexpr bool kLittleEndian = false;
    static void Init(uint64_t* state) { Sha512InitState(state); }
    static void Compress(uint64_t* state, const uint8_t* blocks, size_t count) {
        Sha512CompressBlocks(state, blocks, count);
    }
    // This file has no processor-specific path, so Choose always returns the portable compressor.
    static decltype(&Sha512CompressBlocks) Choose() { return Sha512CompressBlocks; }
};

// The round macro indexes this table as base + j, so the entries must stay in round order from 0
// to 79.
const uint64_t kRoundConstants[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull,
};

inline uint64_t BigSigma0(uint64_t a) {
    return RotR64(a, 28) ^ RotR64(a, 34) ^ RotR64(a, 39);
}
inline uint64_t BigSigma1(uint64_t e) {
    return RotR64(e, 14) ^ RotR64(e, 18) ^ RotR64(e, 41);
}
// The last term is a shift, not a rotation, so the low seven bits of x drop out. The small sigmas
// feed only the message schedule.
inline uint64_t SmallSigma0(uint64_t x) {
    return RotR64(x, 1) ^ RotR64(x, 8) ^ (x >> 7);
}
inline uint64_t SmallSigma1(uint64_t x) {
    return RotR64(x, 19) ^ RotR64(x, 61) ^ (x >> 6);
}

} // namespace

// Completes the opaque type as exactly MdState<Sha512Traits>, so the generic Md functions accept
// it.
struct Sha512Context : MdState<Sha512Traits> {};

void Sha512InitState(uint64_t state[8]) {
    state[0] = 0x6a09e667f3bcc908ull;
    state[1] = 0xbb67ae8584caa73bull;
    state[2] = 0x3c6ef372fe94f82bull;
    state[3] = 0xa54ff53a5f1d36f1ull;
    state[4] = 0x510e527fade682d1ull;
    state[5] = 0x9b05688c2b3e6c1full;
    state[6] = 0x1f83d9abfb41bd6bull;
    state[7] = 0x5be0cd19137e2179ull;
}

// Round j (0..7) of the turn that starts at round `base`. The ring slot of
// W[base + j] is (base & 8) + j; from round 16 on, W[t] replaces W[t - 16].
#define SHA512_ROUND(a, b, c, d, e, f, g, h, j)                                                    \
    do {                                                                                           \
        const unsigned s = (base & 8) + j;                                                         \
        if (base >= 16)                                                                            \
            w[s] +=                                                                                \
                SmallSigma1(w[(s + 14) & 15]) + w[(s + 9) & 15] + SmallSigma0(w[(s + 1) & 15]);    \
        h += BigSigma1(e) + (g ^ (e & (f ^ g))) + kRoundConstants[base + j] + w[s];                \
        d += h;                                                                                    \
        h += BigSigma0(a) + (((a ^ b) & (b ^ c)) ^ b);                                             \
    } while (0)

// Compresses count whole 128-byte blocks, each read as sixteen big-endian 64-bit words. A count of
// zero leaves state unchanged and only clears the schedule.
void Sha512CompressBlocks(uint64_t state[8], const uint8_t* blocks, size_t count) {
    uint64_t w[16];
    for (; count; --count, blocks += 128) {
        for (int i = 0; i < 16; ++i)
            w[i] = LoadBe64(blocks + 8 * i);
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        // base is a multiple of 8, so base & 8 alternates between 0 and 8 and the slot (base & 8)
        // + j equals (base + j) & 15. For example, round 21 (base 16, j 5) uses slot 5. From slot
        // s, the slots (s + 14), (s + 9) and (s + 1) mod 16 hold W[t - 2], W[t - 7] and W[t - 15].
        // The turns at base 0 and 8 use the loaded words unchanged.
        for (unsigned base = 0; base < 80; base += 8) {
            SHA512_ROUND(a, b, c, d, e, f, g, h, 0);
            SHA512_ROUND(h, a, b, c, d, e, f, g, 1);
            SHA512_ROUND(g, h, a, b, c, d, e, f, 2);
            SHA512_ROUND(f, g, h, a, b, c, d, e, 3);
            SHA512_ROUND(e, f, g, h, a, b, c, d, 4);
            SHA512_ROUND(d, e, f, g, h, a, b, c, 5);
            SHA512_ROUND(c, d, e, f, g, h, a, b, 6);
            SHA512_ROUND(b, c, d, e, f, g, h, a, 7);
        }
        // Feed-forward: adds the working variables into the chaining value modulo 2^64.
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

#undef SHA512_ROUND

uint32_t Sha512BlockSize() {
    return 128;
}
uint32_t Sha512DigestSize() {
    return 64;
}

CryptoResult Sha512Create(const CryptoAllocator* allocator, Sha512Context** context) {
    return MdCreate(allocator, context);
}
CryptoResult Sha512Update(Sha512Context* context, const void* data, uint32_t length) {
    return MdUpdate(context, data, length);
}
CryptoResult Sha512Final(const CryptoAllocator* allocator, Sha512Context* context,
                         uint8_t* output) {
    return MdFinal(allocator, context, output);
}
// The context type is named explicitly because no argument lets MdDigest deduce it.
CryptoResult Sha512Digest(const void* data, uint32_t length, uint8_t* output) {
    return MdDigest<Sha512Context>(data, length, output);
}

// The fields are positional, so their order must follow the declaration of HashDescriptor.
const HashDescriptor kSha512Descriptor = {
    CRYPTO_KIND_HASH,
    Sha512BlockSize,
    Sha512DigestSize,
    MdDescriptorCreate<Sha512Context>,
    MdDescriptorUpdate<Sha512Context>,
    MdDescriptorFinal<Sha512Context>,
    Sha512Digest,
};
