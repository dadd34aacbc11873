// MD5: four rounds of sixteen steps with the sine-derived constants.
#include "crypto/internal/md5.h"

#include "crypto/internal/mdframe.h"

namespace {

struct Md5Traits {
    typedef uint32_t Word;
    static constexpr size_t kStateWords = 4;
    static constexpr size_t kBlockSize = 64;
    static constexpr size_t kLengthBytes = 8;
    static constexpr bool kLittleEndian = true;
    static void Init(uint32_t* state) { Md5InitState(state); }
    static void Compress(uint32_t* state, const uint8_t* blocks, size_t count) {
        Md5CompressBlocks(state, blocks, count);
    }
    static decltype(&Md5CompressBlocks) Choose() { return Md5CompressBlocks; }
};

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    return z ^ (x & (y ^ z));
}
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (z & (x ^ y));
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

} // namespace

struct Md5Context : MdState<Md5Traits> {};

void Md5InitState(uint32_t state[4]) {
    state[0] = 0x67452301u;
    state[1] = 0xefcdab89u;
    state[2] = 0x98badcfeu;
    state[3] = 0x10325476u;
}

#define MD5_STEP(f, a, b, c, d, k, t, s)                                                           \
    a += f(b, c, d) + x[k] + t;                                                                    \
    a = RotL32(a, s) + b;

void Md5CompressBlocks(uint32_t state[4], const uint8_t* blocks, size_t count) {
    uint32_t x[16];
    for (; count; --count, blocks += 64) {
        for (int i = 0; i < 16; ++i)
            x[i] = LoadLe32(blocks + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

        MD5_STEP(F, a, b, c, d, 0, 0xd76aa478u, 7)
        MD5_STEP(F, d, a, b, c, 1, 0xe8c7b756u, 12)
        MD5_STEP(F, c, d, a, b, 2, 0x242070dbu, 17)
        MD5_STEP(F, b, c, d, a, 3, 0xc1bdceeeu, 22)
        MD5_STEP(F, a, b, c, d, 4, 0xf57c0fafu, 7)
        MD5_STEP(F, d, a, b, c, 5, 0x4787c62au, 12)
        MD5_STEP(F, c, d, a, b, 6, 0xa8304613u, 17)
        MD5_STEP(F, b, c, d, a, 7, 0xfd469501u, 22)
        MD5_STEP(F, a, b, c, d, 8, 0x698098d8u, 7)
        MD5_STEP(F, d, a, b, c, 9, 0x8b44f7afu, 12)
        MD5_STEP(F, c, d, a, b, 10, 0xffff5bb1u, 17)
        MD5_STEP(F, b, c, d, a, 11, 0x895cd7beu, 22)
        MD5_STEP(F, a, b, c, d, 12, 0x6b901122u, 7)
        MD5_STEP(F, d, a, b, c, 13, 0xfd987193u, 12)
        MD5_STEP(F, c, d, a, b, 14, 0xa679438eu, 17)
        MD5_STEP(F, b, c, d, a, 15, 0x49b40821u, 22)

        MD5_STEP(G, a, b, c, d, 1, 0xf61e2562u, 5)
        MD5_STEP(G, d, a, b, c, 6, 0xc040b340u, 9)
        MD5_STEP(G, c, d, a, b, 11, 0x265e5a51u, 14)
        MD5_STEP(G, b, c, d, a, 0, 0xe9b6c7aau, 20)
        MD5_STEP(G, a, b, c, d, 5, 0xd62f105du, 5)
        MD5_STEP(G, d, a, b, c, 10, 0x02441453u, 9)
        MD5_STEP(G, c, d, a, b, 15, 0xd8a1e681u, 14)
        MD5_STEP(G, b, c, d, a, 4, 0xe7d3fbc8u, 20)
        MD5_STEP(G, a, b, c, d, 9, 0x21e1cde6u, 5)
        MD5_STEP(G, d, a, b, c, 14, 0xc33707d6u, 9)
        MD5_STEP(G, c, d, a, b, 3, 0xf4d50d87u, 14)
        MD5_STEP(G, b, c, d, a, 8, 0x455a14edu, 20)
        MD5_STEP(G, a, b, c, d, 13, 0xa9e3e905u, 5)
        MD5_STEP(G, d, a, b, c, 2, 0xfcefa3f8u, 9)
        MD5_STEP(G, c, d, a, b, 7, 0x676f02d9u, 14)
        MD5_STEP(G, b, c, d, a, 12, 0x8d2a4c8au, 20)

        MD5_STEP(H, a, b, c, d, 5, 0xfffa3942u, 4)
        MD5_STEP(H, d, a, b, c, 8, 0x8771f681u, 11)
        MD5_STEP(H, c, d, a, b, 11, 0x6d9d6122u, 16)
        MD5_STEP(H, b, c, d, a, 14, 0xfde5380cu, 23)
        MD5_STEP(H, a, b, c, d, 1, 0xa4beea44u, 4)
        MD5_STEP(H, d, a, b, c, 4, 0x4bdecfa9u, 11)
        MD5_STEP(H, c, d, a, b, 7, 0xf6bb4b60u, 16)
        MD5_STEP(H, b, c, d, a, 10, 0xbebfbc70u, 23)
        MD5_STEP(H, a, b, c, d, 13, 0x289b7ec6u, 4)
        MD5_STEP(H, d, a, b, c, 0, 0xeaa127fau, 11)
        MD5_STEP(H, c, d, a, b, 3, 0xd4ef3085u, 16)
        MD5_STEP(H, b, c, d, a, 6, 0x04881d05u, 23)
        MD5_STEP(H, a, b, c, d, 9, 0xd9d4d039u, 4)
        MD5_STEP(H, d, a, b, c, 12, 0xe6db99e5u, 11)
        MD5_STEP(H, c, d, a, b, 15, 0x1fa27cf8u, 16)
        MD5_STEP(H, b, c, d, a, 2, 0xc4ac5665u, 23)

        MD5_STEP(I, a, b, c, d, 0, 0xf4292244u, 6)
        MD5_STEP(I, d, a, b, c, 7, 0x432aff97u, 10)
        MD5_STEP(I, c, d, a, b, 14, 0xab9423a7u, 15)
        MD5_STEP(I, b, c, d, a, 5, 0xfc93a039u, 21)
        MD5_STEP(I, a, b, c, d, 12, 0x655b59c3u, 6)
        MD5_STEP(I, d, a, b, c, 3, 0x8f0ccc92u, 10)
        MD5_STEP(I, c, d, a, b, 10, 0xffeff47du, 15)
        MD5_STEP(I, b, c, d, a, 1, 0x85845dd1u, 21)
        MD5_STEP(I, a, b, c, d, 8, 0x6fa87e4fu, 6)
        MD5_STEP(I, d, a, b, c, 15, 0xfe2ce6e0u, 10)
        MD5_STEP(I, c, d, a, b, 6, 0xa3014314u, 15)
        MD5_STEP(I, b, c, d, a, 13, 0x4e0811a1u, 21)
        MD5_STEP(I, a, b, c, d, 4, 0xf7537e82u, 6)
        MD5_STEP(I, d, a, b, c, 11, 0xbd3af235u, 10)
        MD5_STEP(I, c, d, a, b, 2, 0x2ad7d2bbu, 15)
        MD5_STEP(I, b, c, d, a, 9, 0xeb86d391u, 21)

        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
    // The decoded block is message data, which may be secret.
    ZeroBuffer(x, sizeof x);
}

#undef MD5_STEP

uint32_t Md5BlockSize() {
    return 64;
}
uint32_t Md5DigestSize() {
    return 16;
}

CryptoResult Md5Create(const CryptoAllocator* allocator, Md5Context** context) {
    return MdCreate(allocator, context);
}
CryptoResult Md5Update(Md5Context* context, const void* data, uint32_t length) {
    return MdUpdate(context, data, length);
}
CryptoResult Md5Final(const CryptoAllocator* allocator, Md5Context* context, uint8_t* output) {
    return MdFinal(allocator, context, output);
}
CryptoResult Md5Digest(const void* data, uint32_t length, uint8_t* output) {
    return MdDigest<Md5Context>(data, length, output);
}

const HashDescriptor kMd5Descriptor = {
    CRYPTO_KIND_HASH,
    Md5BlockSize,
    Md5DigestSize,
    MdDescriptorCreate<Md5Context>,
    MdDescriptorUpdate<Md5Context>,
    MdDescriptorFinal<Md5Context>,
    Md5Digest,
};
