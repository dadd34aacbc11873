// SEED with its four combined 32-bit tables.
//
// The two S-boxes are built from their algebraic definition: S1(x) = A1 x^247
// xor 169 and S2(x) = A2 x^251 xor 56 in GF(2^8) modulo x^8+x^6+x^5+x+1, the
// matrices given by the images of bits 0..7. Each table entry spreads one
// S-box output over a word through the four masks of the G function.
#include "crypto/internal/seed.h"

#include <cstring>

#include "crypto/internal/cipherwords.h"

using cipherwords::BitMatrixApply;
using cipherwords::GfPow;
using cipherwords::LoadBe32;
using cipherwords::StoreBe32;

namespace {

constexpr unsigned kSeedPolynomial = 0x163;
constexpr uint8_t kA1[8] = {0x2c, 0xd0, 0x69, 0xc2, 0x41, 0x44, 0x58, 0xe2};
constexpr uint8_t kA2[8] = {0xd0, 0x2a, 0xe1, 0x2c, 0x21, 0x30, 0xa2, 0x6c};

struct SeedTables {
    uint32_t ss[4][256];
};

constexpr SeedTables BuildSeedTables() {
    constexpr uint32_t m0 = 0xFC, m1 = 0xF3, m2 = 0xCF, m3 = 0x3F;
    SeedTables t{};
    for (unsigned x = 0; x < 256; ++x) {
        const uint32_t s1 = BitMatrixApply(kA1, GfPow(uint8_t(x), 247, kSeedPolynomial)) ^ 169;
        const uint32_t s2 = BitMatrixApply(kA2, GfPow(uint8_t(x), 251, kSeedPolynomial)) ^ 56;
        t.ss[0][x] = ((s1 & m3) << 24) | ((s1 & m2) << 16) | ((s1 & m1) << 8) | (s1 & m0);
        t.ss[1][x] = ((s2 & m0) << 24) | ((s2 & m3) << 16) | ((s2 & m2) << 8) | (s2 & m1);
        t.ss[2][x] = ((s1 & m1) << 24) | ((s1 & m0) << 16) | ((s1 & m3) << 8) | (s1 & m2);
        t.ss[3][x] = ((s2 & m2) << 24) | ((s2 & m1) << 16) | ((s2 & m0) << 8) | (s2 & m3);
    }
    return t;
}

constexpr SeedTables kTables = BuildSeedTables();

// The key constants: the golden ratio word rotated left by the round number.
constexpr uint32_t kKc[16] = {
    0x9E3779B9, 0x3C6EF373, 0x78DDE6E6, 0xF1BBCDCC, 0xE3779B99, 0xC6EF3733, 0x8DDE6E67, 0x1BBCDCCF,
    0x3779B99E, 0x6EF3733C, 0xDDE6E678, 0xBBCDCCF1, 0x779B99E3, 0xEF3733C6, 0xDE6E678D, 0xBCDCCF1B};

inline uint32_t G(uint32_t x) {
    return kTables.ss[0][x & 0xFF] ^ kTables.ss[1][(x >> 8) & 0xFF] ^
           kTables.ss[2][(x >> 16) & 0xFF] ^ kTables.ss[3][x >> 24];
}

// One round: the halves (l0, l1) take the F function of (r0, r1).
inline void Round(uint32_t& l0, uint32_t& l1, uint32_t r0, uint32_t r1, const uint32_t* k) {
    uint32_t t0 = r0 ^ k[0];
    uint32_t t1 = r1 ^ k[1];
    t1 ^= t0;
    t1 = G(t1);
    t0 += t1;
    t0 = G(t0);
    t1 += t0;
    t1 = G(t1);
    t0 += t1;
    l0 ^= t0;
    l1 ^= t1;
}

void Crypt(const uint32_t* roundKeys, const uint8_t* input, uint8_t* output, bool decrypt) {
    uint32_t l0 = LoadBe32(input), l1 = LoadBe32(input + 4);
    uint32_t r0 = LoadBe32(input + 8), r1 = LoadBe32(input + 12);
    for (unsigned i = 0; i < 16; i += 2) {
        const unsigned a = decrypt ? 15 - i : i, b = decrypt ? 14 - i : i + 1;
        Round(l0, l1, r0, r1, roundKeys + 2 * a);
        Round(r0, r1, l0, l1, roundKeys + 2 * b);
    }
    // The last round is not followed by a swap.
    StoreBe32(output, r0);
    StoreBe32(output + 4, r1);
    StoreBe32(output + 8, l0);
    StoreBe32(output + 12, l1);
}

} // namespace

CryptoResult SeedCreateKey(const CryptoAllocator* allocator, const void* /*parameter*/,
                           const uint8_t* key, uint32_t keyLength, void** keyObject) {
    if (!keyObject || !key || keyLength != 16)
        return CryptoResult::ARG;
    auto* seed = static_cast<SeedKey*>(CryptoAlloc(allocator, sizeof(SeedKey)));
    if (!seed)
        return CryptoResult::MEM;
    uint32_t a = LoadBe32(key), b = LoadBe32(key + 4), c = LoadBe32(key + 8),
             d = LoadBe32(key + 12);
    for (unsigned i = 0; i < 16; ++i) {
        seed->roundKeys[2 * i] = G(a + c - kKc[i]);
        seed->roundKeys[2 * i + 1] = G(b - d + kKc[i]);
        if (i % 2 == 0) { // A||B rotated right by 8 bits
            const uint32_t t = a;
            a = (a >> 8) | (b << 24);
            b = (b >> 8) | (t << 24);
        } else { // C||D rotated left by 8 bits
            const uint32_t t = c;
            c = (c << 8) | (d >> 24);
            d = (d << 8) | (t >> 24);
        }
    }
    *keyObject = seed;
    return CryptoResult::OK;
}

void SeedFreeKey(const CryptoAllocator* allocator, void* keyObject) {
    if (!keyObject)
        return;
    WipeBuffer(keyObject, sizeof(SeedKey));
    CryptoFree(allocator, keyObject);
}

uint32_t SeedKeyLength(const void* /*keyObject*/) {
    return 16;
}

CryptoResult SeedCheckKeyLength(uint32_t length) {
    return length == 16 ? CryptoResult::OK : CryptoResult::KEYLEN;
}

uint32_t SeedBlockSize() {
    return 16;
}

CryptoResult SeedEncryptBlock(void* keyObject, const uint8_t* input, uint8_t* output,
                              size_t /*length*/) {
    if (!keyObject || !input || !output)
        return CryptoResult::ARG;
    Crypt(static_cast<const SeedKey*>(keyObject)->roundKeys, input, output, false);
    return CryptoResult::OK;
}

CryptoResult SeedDecryptBlock(void* keyObject, const uint8_t* input, uint8_t* output,
                              size_t /*length*/) {
    if (!keyObject || !input || !output)
        return CryptoResult::ARG;
    Crypt(static_cast<const SeedKey*>(keyObject)->roundKeys, input, output, true);
    return CryptoResult::OK;
}

namespace {
const uint8_t kSeedKey[16] = {0};
const uint8_t kSeedPlain[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const uint8_t kSeedCipher[16] = {0x5e, 0xba, 0xc6, 0xe0, 0x05, 0x4e, 0x16, 0x68,
                                 0x19, 0xaf, 0xf1, 0xcc, 0x6d, 0x34, 0x6c, 0xdb};
// The first example of the cipher's description.
const KnownAnswerVector kSeedKnownAnswers[] = {
    {16, kSeedKey, kSeedPlain, kSeedCipher, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr},
};
} // namespace

const SymKeyClass kSeedKeyClass = {CRYPTO_KIND_SYM_KEY_CLASS, SeedCreateKey, SeedFreeKey,
                                   SeedKeyLength, SeedCheckKeyLength};

const CipherDescriptor kSeedDescriptor = {
    CRYPTO_KIND_BLOCK_CIPHER, &kSeedKeyClass,   SeedBlockSize,
    SeedEncryptBlock,         SeedDecryptBlock, kSeedKnownAnswers};
