// MKV128 with ten 32-bit tables built at compile time from the S-box and the
// matrices.
#include "crypto/internal/mkv128.h"

#include <cstring>

#include "crypto/internal/cipherwords.h"
#include "crypto/internal/mkv128_constants.h"

using cipherwords::Byte;
using cipherwords::GfMul;
using cipherwords::LoadBe32;
using cipherwords::StoreBe32;

namespace {

struct Mkv128Tables {
    uint32_t t[4][256]; // S[x] times column k of M
    uint32_t ts[256];   // S[x] in the top byte
    uint32_t u[4][256]; // IS[x] times column k of M^-1
    uint32_t tis[256];  // IS[x] in the top byte
};

constexpr uint32_t TimesColumn(const uint8_t (&m)[4][4], unsigned k, uint8_t v) {
    uint32_t w = 0;
    for (unsigned r = 0; r < 4; ++r)
        w |= uint32_t(GfMul(m[r][k], v, kMkv128Polynomial)) << (24 - 8 * r);
    return w;
}

constexpr Mkv128Tables BuildMkv128Tables() {
    Mkv128Tables t{};
    uint8_t inverse[256] = {};
    for (unsigned x = 0; x < 256; ++x)
        inverse[kMkv128SBox[x]] = uint8_t(x);
    for (unsigned x = 0; x < 256; ++x) {
        for (unsigned k = 0; k < 4; ++k) {
            t.t[k][x] = TimesColumn(kMkv128Matrix, k, kMkv128SBox[x]);
            t.u[k][x] = TimesColumn(kMkv128InverseMatrix, k, inverse[x]);
        }
        t.ts[x] = uint32_t(kMkv128SBox[x]) << 24;
        t.tis[x] = uint32_t(inverse[x]) << 24;
    }
    return t;
}

constexpr Mkv128Tables kTables = BuildMkv128Tables();

inline uint32_t Col(uint32_t w) {
    return kTables.t[0][w >> 24] ^ kTables.t[1][(w >> 16) & 0xFF] ^ kTables.t[2][(w >> 8) & 0xFF] ^
           kTables.t[3][w & 0xFF];
}

inline uint32_t Sub(uint32_t w) {
    return kTables.ts[w >> 24] ^ (kTables.ts[(w >> 16) & 0xFF] >> 8) ^
           (kTables.ts[(w >> 8) & 0xFF] >> 16) ^ (kTables.ts[w & 0xFF] >> 24);
}

inline uint32_t InvCol(uint32_t w) {
    return kTables.u[0][w >> 24] ^ kTables.u[1][(w >> 16) & 0xFF] ^ kTables.u[2][(w >> 8) & 0xFF] ^
           kTables.u[3][w & 0xFF];
}

inline uint32_t InvSub(uint32_t w) {
    return kTables.tis[w >> 24] ^ (kTables.tis[(w >> 16) & 0xFF] >> 8) ^
           (kTables.tis[(w >> 8) & 0xFF] >> 16) ^ (kTables.tis[w & 0xFF] >> 24);
}

// Each word becomes the XOR of the other three; its own inverse.
inline void Mix(uint32_t x[4]) {
    const uint32_t all = x[0] ^ x[1] ^ x[2] ^ x[3];
    for (unsigned j = 0; j < 4; ++j)
        x[j] ^= all;
}

// F: two unkeyed iterations of Col, Sub and Mix.
void F(uint32_t w[4]) {
    for (unsigned n = 0; n < 2; ++n) {
        for (unsigned j = 0; j < 4; ++j)
            w[j] = Sub(Col(w[j]));
        Mix(w);
    }
}

void BuildEncryptSchedule(const uint8_t* key, uint32_t keyBits, uint32_t* rk) {
    const uint32_t pairs = Mkv128PairsForKeyBits(keyBits);
    if (pairs == 0)
        return;
    uint32_t k[8];
    for (unsigned i = 0; i < keyBits / 32; ++i)
        k[i] = LoadBe32(key + 4 * i);
    uint32_t a[4] = {k[0], k[1], k[2], k[3]};
    uint32_t b[4];
    if (keyBits == 128) {
        for (unsigned i = 0; i < 4; ++i)
            b[i] = ~k[i];
    } else if (keyBits == 192) {
        b[0] = k[4], b[1] = k[5], b[2] = ~k[2], b[3] = ~k[3];
    } else {
        b[0] = k[4], b[1] = k[5], b[2] = k[6], b[3] = k[7];
    }
    memcpy(rk, a, sizeof a);
    for (uint32_t i = 0; i < pairs; ++i) {
        a[3] ^= 2 * i + 1;
        F(a);
        b[3] ^= 2 * i + 2;
        F(b);
        for (unsigned j = 0; j < 4; ++j) {
            rk[8 * i + 4 + j] = b[j];
            rk[8 * i + 8 + j] = b[j] ^ a[j];
            const uint32_t nextB = b[j] ^ a[j];
            a[j] = b[j];
            b[j] = nextB;
        }
    }
    WipeBuffer(k, sizeof k);
    WipeBuffer(a, sizeof a);
    WipeBuffer(b, sizeof b);
}

// The column-round keys take M^-1, computed as InvCol(Sub(w)).
void BuildDecryptSchedule(const uint32_t* rk, uint32_t keyBits, uint32_t* dk) {
    const uint32_t pairs = Mkv128PairsForKeyBits(keyBits);
    if (pairs == 0)
        return;
    memcpy(dk, rk, (8 * pairs + 4) * sizeof(uint32_t));
    for (uint32_t i = 0; i < pairs; ++i)
        for (unsigned j = 0; j < 4; ++j)
            dk[8 * i + 4 + j] = InvCol(Sub(rk[8 * i + 4 + j]));
}

template <unsigned kPairs> void Encrypt(const uint32_t* rk, const uint8_t* input, uint8_t* output) {
    uint32_t w[4];
    for (unsigned j = 0; j < 4; ++j)
        w[j] = LoadBe32(input + 4 * j) ^ rk[j];
#pragma GCC unroll 8
    for (unsigned i = 0; i < kPairs; ++i) {
        const uint32_t* k = rk + 8 * i + 4;
        // Column round.
        for (unsigned j = 0; j < 4; ++j)
            w[j] = Col(w[j]) ^ k[j];
        // Word round.
        for (unsigned j = 0; j < 4; ++j)
            w[j] = Sub(w[j]);
        Mix(w);
        for (unsigned j = 0; j < 4; ++j)
            w[j] ^= k[4 + j];
    }
    for (unsigned j = 0; j < 4; ++j)
        StoreBe32(output + 4 * j, w[j]);
}

template <unsigned kPairs> void Decrypt(const uint32_t* dk, const uint8_t* input, uint8_t* output) {
    uint32_t w[4];
    for (unsigned j = 0; j < 4; ++j)
        w[j] = LoadBe32(input + 4 * j);
#pragma GCC unroll 8
    for (unsigned n = 0; n < kPairs; ++n) {
        const uint32_t* k = dk + 8 * (kPairs - 1 - n) + 4;
        // Undo the word round: Mix is its own inverse and leaves S applied.
        for (unsigned j = 0; j < 4; ++j)
            w[j] ^= k[4 + j];
        Mix(w);
        // InvCol(Y) xor M^-1(K) = M^-1(IS(Y) xor K), then IS.
        for (unsigned j = 0; j < 4; ++j)
            w[j] = InvSub(InvCol(w[j]) ^ k[j]);
    }
    for (unsigned j = 0; j < 4; ++j)
        StoreBe32(output + 4 * j, w[j] ^ dk[j]);
}

void Crypt(const Mkv128Key* key, const uint8_t* input, uint8_t* output, bool encrypt) {
    switch (key->pairs) {
    case 6:
        encrypt ? Encrypt<6>(key->encryptKeys, input, output)
                : Decrypt<6>(key->decryptKeys, input, output);
        break;
    case 7:
        encrypt ? Encrypt<7>(key->encryptKeys, input, output)
                : Decrypt<7>(key->decryptKeys, input, output);
        break;
    default:
        encrypt ? Encrypt<8>(key->encryptKeys, input, output)
                : Decrypt<8>(key->decryptKeys, input, output);
        break;
    }
}

} // namespace

uint32_t Mkv128PairsForKeyBits(uint32_t keyBits) {
    switch (keyBits) {
    case 128:
        return 6;
    case 192:
        return 7;
    case 256:
        return 8;
    default:
        return 0;
    }
}

uint32_t Mkv128KeyBytesForPairs(uint32_t pairs) {
    switch (pairs) {
    case 6:
        return 16;
    case 7:
        return 24;
    case 8:
        return 32;
    default:
        return 0;
    }
}

uint32_t Mkv128MaxKeyBytes() {
    return 32;
}

uint32_t Mkv128BlockBytes() {
    return 16;
}

CryptoResult Mkv128Crypt(const uint8_t* input, uint8_t* output, const Mkv128Key* key,
                         int direction) {
    if (!input || !output || !key)
        return CryptoResult::ARG;
    Crypt(key, input, output, direction == 1);
    return CryptoResult::OK;
}

CryptoResult Mkv128CreateKey(const CryptoAllocator* allocator, const void* /*parameter*/,
                             const uint8_t* key, uint32_t keyLength, void** keyObject) {
    if (!keyObject || !key)
        return CryptoResult::ARG;
    if (Mkv128CheckKeyLength(keyLength) != CryptoResult::OK)
        return CryptoResult::KEYLEN;
    auto* mkv = static_cast<Mkv128Key*>(CryptoAlloc(allocator, sizeof(Mkv128Key)));
    if (!mkv)
        return CryptoResult::MEM;
    memset(mkv, 0, sizeof *mkv);
    mkv->keyLength = keyLength;
    mkv->pairs = Mkv128PairsForKeyBits(8 * keyLength);
    BuildEncryptSchedule(key, 8 * keyLength, mkv->encryptKeys);
    BuildDecryptSchedule(mkv->encryptKeys, 8 * keyLength, mkv->decryptKeys);
    *keyObject = mkv;
    return CryptoResult::OK;
}

void Mkv128FreeKey(const CryptoAllocator* allocator, void* keyObject) {
    auto* mkv = static_cast<Mkv128Key*>(keyObject);
    if (!mkv)
        return;
    WipeBuffer(mkv->encryptKeys, sizeof mkv->encryptKeys);
    WipeBuffer(mkv->decryptKeys, sizeof mkv->decryptKeys);
    CryptoFree(allocator, mkv);
}

uint32_t Mkv128KeyLength(const void* keyObject) {
    return keyObject ? static_cast<const Mkv128Key*>(keyObject)->keyLength : 0;
}

CryptoResult Mkv128CheckKeyLength(uint32_t length) {
    return length == 16 || length == 24 || length == 32 ? CryptoResult::OK : CryptoResult::KEYLEN;
}

uint32_t Mkv128BlockSize() {
    return 16;
}

CryptoResult Mkv128EncryptBlock(void* keyObject, const uint8_t* input, uint8_t* output,
                                size_t /*length*/) {
    if (!keyObject || !input || !output)
        return CryptoResult::ARG;
    Crypt(static_cast<const Mkv128Key*>(keyObject), input, output, true);
    return CryptoResult::OK;
}

CryptoResult Mkv128DecryptBlock(void* keyObject, const uint8_t* input, uint8_t* output,
                                size_t /*length*/) {
    if (!keyObject || !input || !output)
        return CryptoResult::ARG;
    Crypt(static_cast<const Mkv128Key*>(keyObject), input, output, false);
    return CryptoResult::OK;
}

namespace {
const uint8_t kMkvKey[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                             0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                             0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const uint8_t kMkvPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// Frozen with the cipher's constants (tests/data/mkv128_kat.txt).
const uint8_t kMkvCipher128[16] = {0x26, 0x8f, 0x69, 0x3b, 0x57, 0x2d, 0xd0, 0xef,
                                   0x91, 0x9d, 0x3d, 0xe7, 0x71, 0x86, 0x72, 0x78};
const uint8_t kMkvCipher192[16] = {0xf6, 0x90, 0x52, 0x70, 0x5e, 0x17, 0x39, 0x4a,
                                   0xac, 0x8a, 0xe2, 0x1c, 0xbb, 0xc1, 0x6a, 0x2a};
const uint8_t kMkvCipher256[16] = {0x62, 0xcb, 0xd1, 0xfa, 0x6b, 0x71, 0x9f, 0x13,
                                   0x18, 0xea, 0x9c, 0x9e, 0x41, 0xc6, 0x8c, 0xbb};
const KnownAnswerVector kMkv128KnownAnswers[] = {
    {16, kMkvKey, kMkvPlain, kMkvCipher128, nullptr},
    {24, kMkvKey, kMkvPlain, kMkvCipher192, nullptr},
    {32, kMkvKey, kMkvPlain, kMkvCipher256, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr},
};
} // namespace

const SymKeyClass kMkv128KeyClass = {CRYPTO_KIND_SYM_KEY_CLASS, Mkv128CreateKey, Mkv128FreeKey,
                                     Mkv128KeyLength, Mkv128CheckKeyLength};

const CipherDescriptor kMkv128Descriptor = {CRYPTO_KIND_BLOCK_CIPHER, &kMkv128KeyClass,
                                            Mkv128BlockSize,          Mkv128EncryptBlock,
                                            Mkv128DecryptBlock,       kMkv128KnownAnswers};
