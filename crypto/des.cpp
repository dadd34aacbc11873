// DES with byte-indexed permutation tables and merged S-box/P tables.
//
// Inside the rounds the halves L and R keep the standard's bit i (1-based) in
// bit i - 1 of a 32-bit word. In that order the expansion group g of R, bits
// 4g .. 4g+5 (bit 0 standing for 32), is simply R rotated right by 4g - 1, so
// the group arrives with its first bit in bit 0, as the subkeys store theirs.
#include "crypto/internal/des.h"

#include <cstring>

#include "crypto/internal/cipherwords.h"

using cipherwords::RotR32;

namespace {

// The tables of the standard, bit positions counted from 1.
constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t kSBoxes[8][4][16] = {{{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
                                        {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
                                        {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
                                        {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
                                       {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
                                        {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
                                        {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
                                        {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
                                       {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
                                        {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
                                        {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
                                        {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
                                       {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
                                        {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
                                        {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
                                        {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
                                       {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
                                        {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
                                        {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
                                        {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
                                       {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
                                        {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
                                        {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
                                        {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
                                       {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
                                        {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
                                        {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
                                        {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
                                       {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
                                        {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
                                        {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
                                        {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}};

struct DesTables {
    // Initial permutation by input byte: L in the low half, R in the high half.
    uint64_t ip[8][256];
    // Final permutation by byte of the preoutput R16 L16 (R16 bits 1..8 being
    // byte 0): the output block as a big-endian 64-bit number.
    uint64_t fp[8][256];
    // S-box g followed by P, indexed by the 6-bit group with its first bit in bit 0.
    uint32_t sp[8][64];
};

constexpr DesTables BuildDesTables() {
    DesTables t{};
    for (unsigned i = 0; i < 64; ++i) {
        // Output bit i + 1 of IP is input bit kIp[i]; input bit n is bit 7 - (n-1)%8
        // of byte (n-1)/8. Output bits 1..32 form L, 33..64 form R.
        const unsigned n = kIp[i] - 1;
        const unsigned byte = n / 8, bit = 7 - n % 8;
        for (unsigned v = 0; v < 256; ++v)
            if (v & (1u << bit))
                t.ip[byte][v] |= uint64_t(1) << i;
    }
    for (unsigned i = 0; i < 64; ++i) {
        // The final permutation is the inverse of IP: preoutput bit i + 1 goes
        // to output bit kIp[i].
        const unsigned out = kIp[i] - 1; // 0-based output bit, from the left
        const unsigned chunk = i / 8, bit = i % 8;
        for (unsigned v = 0; v < 256; ++v)
            if (v & (1u << bit))
                t.fp[chunk][v] |= uint64_t(1) << (63 - out);
    }
    for (unsigned g = 0; g < 8; ++g)
        for (unsigned v = 0; v < 64; ++v) {
            const unsigned row = ((v & 1) << 1) | ((v >> 5) & 1);
            const unsigned col = (((v >> 1) & 1) << 3) | (((v >> 2) & 1) << 2) |
                                 (((v >> 3) & 1) << 1) | ((v >> 4) & 1);
            const unsigned s = kSBoxes[g][row][col];
            uint32_t word = 0;
            for (unsigned i = 0; i < 32; ++i) {
                // Output bit i + 1 of P takes bit kP[i] of the S-box layer.
                const unsigned from = kP[i] - 1;
                if (from / 4 == g && (s & (8u >> (from % 4))))
                    word |= uint32_t(1) << i;
            }
            t.sp[g][v] = word;
        }
    return t;
}

constexpr DesTables kTables = BuildDesTables();

// One key schedule from 8 key bytes.
void ScheduleKey(const uint8_t* key, uint8_t subkeys[16][8]) {
    auto keyBit = [key](unsigned n) { return (key[(n - 1) / 8] >> (7 - (n - 1) % 8)) & 1u; };
    uint8_t cd[56];
    for (unsigned i = 0; i < 56; ++i)
        cd[i] = uint8_t(keyBit(kPc1[i]));
    for (unsigned round = 0; round < 16; ++round) {
        for (unsigned s = 0; s < kShifts[round]; ++s) {
            const uint8_t c0 = cd[0], d0 = cd[28];
            memmove(cd, cd + 1, 27);
            cd[27] = c0;
            memmove(cd + 28, cd + 29, 27);
            cd[55] = d0;
        }
        for (unsigned g = 0; g < 8; ++g) {
            uint8_t group = 0;
            for (unsigned j = 0; j < 6; ++j)
                group |= uint8_t(cd[kPc2[6 * g + j] - 1] << j);
            subkeys[round][g] = group;
        }
    }
    WipeBuffer(cd, sizeof cd);
}

inline uint32_t Feistel(uint32_t r, const uint8_t* k) {
    const auto& sp = kTables.sp;
    return sp[0][(RotR32(r, 31) & 63) ^ k[0]] ^ sp[1][(RotR32(r, 3) & 63) ^ k[1]] ^
           sp[2][(RotR32(r, 7) & 63) ^ k[2]] ^ sp[3][(RotR32(r, 11) & 63) ^ k[3]] ^
           sp[4][(RotR32(r, 15) & 63) ^ k[4]] ^ sp[5][(RotR32(r, 19) & 63) ^ k[5]] ^
           sp[6][(RotR32(r, 23) & 63) ^ k[6]] ^ sp[7][(RotR32(r, 27) & 63) ^ k[7]];
}

// Sixteen rounds without the permutations; the halves come back swapped as
// the standard's preoutput R16 L16.
inline void Rounds(uint32_t& l, uint32_t& r, const uint8_t subkeys[16][8], bool decrypt) {
    for (unsigned i = 0; i < 16; ++i) {
        const uint32_t next = l ^ Feistel(r, subkeys[decrypt ? 15 - i : i]);
        l = r;
        r = next;
    }
    const uint32_t t = l;
    l = r;
    r = t;
}

void Crypt(const DesKey* des, const uint8_t* input, uint8_t* output, bool decrypt) {
    uint64_t lr = 0;
    for (unsigned b = 0; b < 8; ++b)
        lr |= kTables.ip[b][input[b]];
    uint32_t l = uint32_t(lr), r = uint32_t(lr >> 32);
    if (des->scheduleLength == 128) {
        Rounds(l, r, des->schedules[0], decrypt);
    } else if (!decrypt) {
        Rounds(l, r, des->schedules[0], false);
        Rounds(l, r, des->schedules[1], true);
        Rounds(l, r, des->schedules[2], false);
    } else {
        Rounds(l, r, des->schedules[2], true);
        Rounds(l, r, des->schedules[1], false);
        Rounds(l, r, des->schedules[0], true);
    }
    // l and r are the two halves of the preoutput R16 L16.
    const auto& fp = kTables.fp;
    const uint64_t out = fp[0][l & 0xFF] ^ fp[1][(l >> 8) & 0xFF] ^ fp[2][(l >> 16) & 0xFF] ^
                         fp[3][l >> 24] ^ fp[4][r & 0xFF] ^ fp[5][(r >> 8) & 0xFF] ^
                         fp[6][(r >> 16) & 0xFF] ^ fp[7][r >> 24];
    for (unsigned b = 0; b < 8; ++b)
        output[b] = uint8_t(out >> (56 - 8 * b));
}

} // namespace

CryptoResult DesCreateKey(const CryptoAllocator* allocator, const void* /*parameter*/,
                          const uint8_t* key, uint32_t keyLength, void** keyObject) {
    if (!keyObject || !key)
        return CryptoResult::ARG;
    if (DesCheckKeyLength(keyLength) != CryptoResult::OK)
        return CryptoResult::KEYLEN;
    auto* des = static_cast<DesKey*>(CryptoAlloc(allocator, sizeof(DesKey)));
    if (!des)
        return CryptoResult::MEM;
    memset(des, 0, sizeof *des);
    des->keyLength = keyLength;
    if (keyLength == 8) {
        des->scheduleLength = 128;
        ScheduleKey(key, des->schedules[0]);
    } else {
        des->scheduleLength = 384;
        ScheduleKey(key, des->schedules[0]);
        ScheduleKey(key + 8, des->schedules[1]);
        ScheduleKey(keyLength == 24 ? key + 16 : key, des->schedules[2]);
    }
    *keyObject = des;
    return CryptoResult::OK;
}

void DesFreeKey(const CryptoAllocator* allocator, void* keyObject) {
    auto* des = static_cast<DesKey*>(keyObject);
    if (!des)
        return;
    WipeBuffer(des->schedules, des->scheduleLength);
    CryptoFree(allocator, des);
}

uint32_t DesKeyLength(const void* keyObject) {
    return keyObject ? static_cast<const DesKey*>(keyObject)->keyLength : 0;
}

CryptoResult DesCheckKeyLength(uint32_t length) {
    return length == 8 || length == 16 || length == 24 ? CryptoResult::OK : CryptoResult::KEYLEN;
}

uint32_t DesBlockSize() {
    return 8;
}

CryptoResult DesEncryptBlock(void* keyObject, const uint8_t* input, uint8_t* output,
                             size_t /*length*/) {
    if (!keyObject || !input || !output)
        return CryptoResult::ARG;
    Crypt(static_cast<const DesKey*>(keyObject), input, output, false);
    return CryptoResult::OK;
}

CryptoResult DesDecryptBlock(void* keyObject, const uint8_t* input, uint8_t* output,
                             size_t /*length*/) {
    if (!keyObject || !input || !output)
        return CryptoResult::ARG;
    Crypt(static_cast<const DesKey*>(keyObject), input, output, true);
    return CryptoResult::OK;
}

namespace {
const uint8_t kKeyNow[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const uint8_t kPlainNow[8] = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't'};
const uint8_t kCipherNow[8] = {0x3f, 0xa4, 0x0e, 0x8a, 0x98, 0x4d, 0x48, 0x15};
const uint8_t kKeyWorked[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
const uint8_t kPlainWorked[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const uint8_t kCipherWorked[8] = {0x85, 0xe8, 0x13, 0x54, 0x0f, 0x0a, 0xb4, 0x05};
const uint8_t kKeyVarKey[8] = {0x80, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
const uint8_t kZeroBlock[8] = {0};
const uint8_t kCipherVarKey[8] = {0x95, 0xa8, 0xd7, 0x28, 0x13, 0xda, 0xa9, 0x4d};
const uint8_t kKeyOnes[8] = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
const uint8_t kPlainVarText[8] = {0x80, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kCipherVarText[8] = {0x95, 0xf8, 0xa5, 0xe5, 0xdd, 0x31, 0xd9, 0x00};
// Single-DES vectors: the classic "Now is t" example, the textbook worked
// example, and the first variable-key and variable-text known answers.
const KnownAnswerVector kDesKnownAnswers[] = {
    {8, kKeyNow, kPlainNow, kCipherNow, nullptr},
    {8, kKeyWorked, kPlainWorked, kCipherWorked, nullptr},
    {8, kKeyVarKey, kZeroBlock, kCipherVarKey, nullptr},
    {8, kKeyOnes, kPlainVarText, kCipherVarText, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr},
};
} // namespace

const SymKeyClass kDesKeyClass = {CRYPTO_KIND_SYM_KEY_CLASS, DesCreateKey, DesFreeKey, DesKeyLength,
                                  DesCheckKeyLength};

const CipherDescriptor kDesDescriptor = {
    CRYPTO_KIND_BLOCK_CIPHER, &kDesKeyClass,   DesBlockSize,
    DesEncryptBlock,          DesDecryptBlock, kDesKnownAnswers};
