// ARIA with 32-bit tables.
//
// The state is four big-endian words. A substitution layer followed by the
// diffusion layer A is computed as: per word, four table lookups whose entries
// place the S-box output in the word's three other bytes; the word mix
// (WordMix below); the byte permutations BADC, CDAB and DCBA of words 1, 2
// and 3; and the word mix again. That composition equals A exactly.
//
// SB1 and SB3 are the AES S-box and its inverse; SB2(x) = B x^247 xor 0xE2 in
// the AES field, with B given by the images of bits 0..7, and SB4 is its
// inverse.
#include "crypto/internal/aria.h"

#include <cstring>

#include "crypto/internal/cipherwords.h"

using cipherwords::AesSBox;
using cipherwords::BitMatrixApply;
using cipherwords::GfPow;
using cipherwords::LoadBe32;
using cipherwords::RotL32;
using cipherwords::StoreBe32;

namespace {

constexpr unsigned kAesPolynomial = 0x11B;
constexpr uint8_t kB[8] = {0xac, 0xc5, 0x12, 0xcf, 0x5b, 0x5f, 0x85, 0xee};

struct AriaTables {
    uint8_t sb[4][256];  // SB1..SB4
    uint32_t fo[4][256]; // odd rounds: SB1, SB2, SB3, SB4 by byte position
    uint32_t fe[4][256]; // even rounds: SB3, SB4, SB1, SB2
};

constexpr AriaTables BuildAriaTables() {
    AriaTables t{};
    for (unsigned x = 0; x < 256; ++x) {
        const uint8_t s = AesSBox(uint8_t(x));
        t.sb[0][x] = s;
        t.sb[2][s] = uint8_t(x);
        const uint8_t s2 = BitMatrixApply(kB, GfPow(uint8_t(x), 247, kAesPolynomial)) ^ 0xE2;
        t.sb[1][x] = s2;
        t.sb[3][s2] = uint8_t(x);
    }
    constexpr uint32_t spread[4] = {0x00010101, 0x01000101, 0x01010001, 0x01010100};
    constexpr unsigned oddBox[4] = {0, 1, 2, 3}, evenBox[4] = {2, 3, 0, 1};
    for (unsigned k = 0; k < 4; ++k)
        for (unsigned x = 0; x < 256; ++x) {
            t.fo[k][x] = t.sb[oddBox[k]][x] * spread[k];
            t.fe[k][x] = t.sb[evenBox[k]][x] * spread[k];
        }
    return t;
}

constexpr AriaTables kTables = BuildAriaTables();

inline uint32_t SwapHalves(uint32_t x) { // BADC
    return ((x & 0x00FF00FFu) << 8) | ((x >> 8) & 0x00FF00FFu);
}

inline void WordMix(uint32_t& t0, uint32_t& t1, uint32_t& t2, uint32_t& t3) {
    t1 ^= t2;
    t2 ^= t3;
    t0 ^= t1;
    t3 ^= t1;
    t2 ^= t0;
    t1 ^= t2;
}

// x = A(SL(x xor rk)), SL chosen by the tables.
inline void Round(uint32_t x[4], const uint32_t rk[4], const uint32_t (&tab)[4][256]) {
    uint32_t t[4];
    for (unsigned i = 0; i < 4; ++i) {
        const uint32_t v = x[i] ^ rk[i];
        t[i] =
            tab[0][v >> 24] ^ tab[1][(v >> 16) & 0xFF] ^ tab[2][(v >> 8) & 0xFF] ^ tab[3][v & 0xFF];
    }
    WordMix(t[0], t[1], t[2], t[3]);
    t[1] = SwapHalves(t[1]);
    t[2] = RotL32(t[2], 16);
    t[3] = __builtin_bswap32(t[3]);
    WordMix(t[0], t[1], t[2], t[3]);
    memcpy(x, t, sizeof t);
}

// The diffusion layer alone, on round keys. Row i lists the input bytes that
// output byte i sums.
void Diffuse(uint32_t w[4]) {
    static const uint8_t kRows[16][7] = {
        {3, 4, 6, 8, 9, 13, 14},   {2, 5, 7, 8, 9, 12, 15},  {1, 4, 6, 10, 11, 12, 15},
        {0, 5, 7, 10, 11, 13, 14}, {0, 2, 5, 8, 11, 14, 15}, {1, 3, 4, 9, 10, 14, 15},
        {0, 2, 7, 9, 10, 12, 13},  {1, 3, 6, 8, 11, 12, 13}, {0, 1, 4, 7, 10, 13, 15},
        {0, 1, 5, 6, 11, 12, 14},  {2, 3, 5, 6, 8, 13, 15},  {2, 3, 4, 7, 9, 12, 14},
        {1, 2, 6, 7, 9, 11, 12},   {0, 3, 6, 7, 8, 10, 13},  {0, 3, 4, 5, 9, 11, 14},
        {1, 2, 4, 5, 8, 10, 15}};
    uint8_t in[16], out[16];
    for (unsigned i = 0; i < 4; ++i)
        StoreBe32(in + 4 * i, w[i]);
    for (unsigned i = 0; i < 16; ++i) {
        uint8_t v = 0;
        for (uint8_t j : kRows[i])
            v ^= in[j];
        out[i] = v;
    }
    for (unsigned i = 0; i < 4; ++i)
        w[i] = LoadBe32(out + 4 * i);
    WipeBuffer(in, sizeof in);
    WipeBuffer(out, sizeof out);
}

// x rotated right by n bits as one 128-bit number, word 0 the most significant.
void RotR128(const uint32_t x[4], unsigned n, uint32_t out[4]) {
    const unsigned q = n / 32, r = n % 32;
    for (unsigned i = 0; i < 4; ++i) {
        const uint32_t hi = x[(i + 4 - q) % 4], lo = x[(i + 3 - q) % 4];
        out[i] = r ? (hi >> r) | (lo << (32 - r)) : hi;
    }
}

void ExpandKey(AriaKey* aria, const uint8_t* key) {
    static const uint32_t kConstants[3][4] = {{0x517cc1b7, 0x27220a94, 0xfe13abe8, 0xfa9a6ee0},
                                              {0x6db14acc, 0x9e21c820, 0xff28b1d5, 0xef5de2b0},
                                              {0xdb92371d, 0x2126e970, 0x03249775, 0x04e8c90e}};
    const unsigned first = (aria->keyLength - 16) / 8; // CK1 = C1, C2 or C3
    uint32_t w[4][4] = {};
    uint32_t kr[4] = {};
    for (unsigned i = 0; i < 4; ++i)
        w[0][i] = LoadBe32(key + 4 * i);
    for (unsigned i = 0; i < (aria->keyLength - 16) / 4; ++i)
        kr[i] = LoadBe32(key + 16 + 4 * i);
    // W1 = FO(W0, CK1) ^ KR, W2 = FE(W1, CK2) ^ W0, W3 = FO(W2, CK3) ^ W1.
    const uint32_t* xorWith[3] = {kr, w[0], w[1]};
    for (unsigned n = 1; n < 4; ++n) {
        memcpy(w[n], w[n - 1], sizeof w[n]);
        Round(w[n], kConstants[(first + n - 1) % 3], n == 2 ? kTables.fe : kTables.fo);
        for (unsigned i = 0; i < 4; ++i)
            w[n][i] ^= xorWith[n - 1][i];
    }
    // Round key 4g + j is W(j) xor W(j+1) rotated; the rotations are right by
    // 19, 31, then left by 61, 31, 19.
    static const unsigned kRightRotations[5] = {19, 31, 128 - 61, 128 - 31, 128 - 19};
    const unsigned rounds = aria->rounds;
    for (unsigned k = 0; k <= rounds; ++k) {
        uint32_t rotated[4];
        RotR128(w[(k + 1) % 4], kRightRotations[k / 4], rotated);
        for (unsigned i = 0; i < 4; ++i)
            aria->encryptKeys[k][i] = w[k % 4][i] ^ rotated[i];
        WipeBuffer(rotated, sizeof rotated);
    }
    memcpy(aria->decryptKeys[0], aria->encryptKeys[rounds], 16);
    for (unsigned k = 1; k < rounds; ++k) {
        memcpy(aria->decryptKeys[k], aria->encryptKeys[rounds - k], 16);
        Diffuse(aria->decryptKeys[k]);
    }
    memcpy(aria->decryptKeys[rounds], aria->encryptKeys[0], 16);
    WipeBuffer(w, sizeof w);
    WipeBuffer(kr, sizeof kr);
}

void Crypt(const uint32_t (*keys)[4], unsigned rounds, const uint8_t* input, uint8_t* output) {
    uint32_t x[4];
    for (unsigned i = 0; i < 4; ++i)
        x[i] = LoadBe32(input + 4 * i);
    // Odd and even rounds alternate; the round count is even, so the last full
    // round is an odd one.
    for (unsigned r = 0; r + 2 < rounds; r += 2) {
        Round(x, keys[r], kTables.fo);
        Round(x, keys[r + 1], kTables.fe);
    }
    Round(x, keys[rounds - 2], kTables.fo);
    // The last round: the even substitution layer without diffusion.
    const auto& sb = kTables.sb;
    for (unsigned i = 0; i < 4; ++i) {
        const uint32_t v = x[i] ^ keys[rounds - 1][i];
        const uint32_t s = (uint32_t(sb[2][v >> 24]) << 24) |
                           (uint32_t(sb[3][(v >> 16) & 0xFF]) << 16) |
                           (uint32_t(sb[0][(v >> 8) & 0xFF]) << 8) | sb[1][v & 0xFF];
        StoreBe32(output + 4 * i, s ^ keys[rounds][i]);
    }
}

} // namespace

CryptoResult AriaCreateKey(const CryptoAllocator* allocator, const void* /*parameter*/,
                           const uint8_t* key, uint32_t keyLength, void** keyObject) {
    if (!keyObject || !key)
        return CryptoResult::ARG;
    if (AriaCheckKeyLength(keyLength) != CryptoResult::OK)
        return CryptoResult::KEYLEN;
    auto* aria = static_cast<AriaKey*>(CryptoAlloc(allocator, sizeof(AriaKey)));
    if (!aria)
        return CryptoResult::MEM;
    memset(aria, 0, sizeof *aria);
    aria->keyLength = keyLength;
    aria->rounds = keyLength / 4 + 8;
    ExpandKey(aria, key);
    *keyObject = aria;
    return CryptoResult::OK;
}

void AriaFreeKey(const CryptoAllocator* allocator, void* keyObject) {
    auto* aria = static_cast<AriaKey*>(keyObject);
    if (!aria)
        return;
    WipeBuffer(aria->encryptKeys, sizeof aria->encryptKeys);
    WipeBuffer(aria->decryptKeys, sizeof aria->decryptKeys);
    CryptoFree(allocator, aria);
}

uint32_t AriaKeyLength(const void* keyObject) {
    return keyObject ? static_cast<const AriaKey*>(keyObject)->keyLength : 0;
}

CryptoResult AriaCheckKeyLength(uint32_t length) {
    return length == 16 || length == 24 || length == 32 ? CryptoResult::OK : CryptoResult::KEYLEN;
}

uint32_t AriaBlockSize() {
    return 16;
}

CryptoResult AriaEncryptBlock(void* keyObject, const uint8_t* input, uint8_t* output,
                              size_t /*length*/) {
    if (!keyObject || !input || !output)
        return CryptoResult::ARG;
    const auto* aria = static_cast<const AriaKey*>(keyObject);
    Crypt(aria->encryptKeys, aria->rounds, input, output);
    return CryptoResult::OK;
}

CryptoResult AriaDecryptBlock(void* keyObject, const uint8_t* input, uint8_t* output,
                              size_t /*length*/) {
    if (!keyObject || !input || !output)
        return CryptoResult::ARG;
    const auto* aria = static_cast<const AriaKey*>(keyObject);
    Crypt(aria->decryptKeys, aria->rounds, input, output);
    return CryptoResult::OK;
}

namespace {
const uint8_t kAriaKey[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                              0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                              0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const uint8_t kAriaPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const uint8_t kAriaCipher[16] = {0xf9, 0x2b, 0xd7, 0xc7, 0x9f, 0xb7, 0x2e, 0x2f,
                                 0x2b, 0x8f, 0x80, 0xc1, 0x97, 0x2d, 0x24, 0xfc};
// The 256-bit example of the cipher's description.
const KnownAnswerVector kAriaKnownAnswers[] = {
    {32, kAriaKey, kAriaPlain, kAriaCipher, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr},
};
} // namespace

const SymKeyClass kAriaKeyClass = {CRYPTO_KIND_SYM_KEY_CLASS, AriaCreateKey, AriaFreeKey,
                                   AriaKeyLength, AriaCheckKeyLength};

const CipherDescriptor kAriaDescriptor = {
    CRYPTO_KIND_BLOCK_CIPHER, &kAriaKeyClass,   AriaBlockSize,
    AriaEncryptBlock,         AriaDecryptBlock, kAriaKnownAnswers};
