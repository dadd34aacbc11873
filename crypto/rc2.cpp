// RC2 key expansion and the mixing and mashing rounds.
#include "crypto/internal/rc2.h"

#include <cstring>

#include "crypto/internal/cipherwords.h"

using cipherwords::LoadLe16;
using cipherwords::RotL16;
using cipherwords::RotR16;
using cipherwords::StoreLe16;

namespace {

// The permutation of the algorithm, from the digits of pi.
const uint8_t kPiTable[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad};

// Expands a key of 1 to 128 bytes into 64 little-endian 16-bit words limited to effectiveBits (1
// to 1024). The key is stretched to 128 bytes. The byte at 128 - t8 is then masked to the
// effective bits, and every byte before it is rebuilt from the bytes after it, so all 64 words
// depend only on the last t8 bytes.
void ExpandKey(const uint8_t* key, uint32_t length, uint32_t effectiveBits, uint16_t out[64]) {
    uint8_t l[128];
    memcpy(l, key, length);
    // Each added byte looks up the sum, mod 256, of the previous byte and the byte length places
    // back. With a 128-byte key the loop does not run.
    for (unsigned i = length; i < 128; ++i)
        l[i] = kPiTable[uint8_t(l[i - 1] + l[i - length])];
    // t8 is the effective size rounded up to whole bytes, and tm keeps only its top bits. For 63
    // bits, t8 is 8 and tm is 0xFF >> 1 = 0x7F. For any multiple of 8, tm is 0xFF.
    const unsigned t8 = (effectiveBits + 7) / 8;
    const unsigned tm = 0xFFu >> (8 * t8 - effectiveBits);
    // With 1024 bits this rewrites byte 0, and the loop below starts at -1 and does nothing.
    l[128 - t8] = kPiTable[l[128 - t8] & tm];
    for (int i = 127 - int(t8); i >= 0; --i)
        l[i] = kPiTable[l[i + 1] ^ l[i + t8]];
    for (unsigned i = 0; i < 64; ++i)
        out[i] = LoadLe16(l + 2 * i);
    WipeBuffer(l, sizeof l);
}

// One mixing round: each word adds the next key word and a bitwise choice among the other three
// words, then rotates by 1, 2, 3 or 5. Words change in place, so r[1] already sees the new r[0]. j
// advances by 4 per call.
inline void MixUp(uint16_t r[4], const uint16_t* k, unsigned& j) {
    r[0] = RotL16(uint16_t(r[0] + k[j++] + (r[3] & r[2]) + (~r[3] & r[1])), 1);
    r[1] = RotL16(uint16_t(r[1] + k[j++] + (r[0] & r[3]) + (~r[0] & r[2])), 2);
    r[2] = RotL16(uint16_t(r[2] + k[j++] + (r[1] & r[0]) + (~r[1] & r[3])), 3);
    r[3] = RotL16(uint16_t(r[3] + k[j++] + (r[2] & r[1]) + (~r[2] & r[0])), 5);
}

// Adds to each word the key word picked by the low 6 bits of the word before it, using values
// already updated in this call.
inline void Mash(uint16_t r[4], const uint16_t* k) {
    r[0] = uint16_t(r[0] + k[r[3] & 63]);
    r[1] = uint16_t(r[1] + k[r[0] & 63]);
    r[2] = uint16_t(r[2] + k[r[1] & 63]);
    r[3] = uint16_t(r[3] + k[r[2] & 63]);
}

// Undoes MixUp from r[3] down: rotate right, then subtract the same key word and choice, with j
// walking down. Each word is undone while the other three hold the values its forward step saw.
inline void RMixUp(uint16_t r[4], const uint16_t* k, int& j) {
    r[3] = uint16_t(RotR16(r[3], 5) - k[j--] - (r[2] & r[1]) - (~r[2] & r[0]));
    r[2] = uint16_t(RotR16(r[2], 3) - k[j--] - (r[1] & r[0]) - (~r[1] & r[3]));
    r[1] = uint16_t(RotR16(r[1], 2) - k[j--] - (r[0] & r[3]) - (~r[0] & r[2]));
    r[0] = uint16_t(RotR16(r[0], 1) - k[j--] - (r[3] & r[2]) - (~r[3] & r[1]));
}

// Runs from r[3] down, so each subtraction indexes with the same word value that Mash's addition
// used.
inline void RMash(uint16_t r[4], const uint16_t* k) {
    r[3] = uint16_t(r[3] - k[r[2] & 63]);
    r[2] = uint16_t(r[2] - k[r[1] & 63]);
    r[1] = uint16_t(r[1] - k[r[0] & 63]);
    r[0] = uint16_t(r[0] - k[r[3] & 63]);
}

void Load(const uint8_t* in, uint16_t r[4]) {
    for (unsigned i = 0; i < 4; ++i)
        r[i] = LoadLe16(in + 2 * i);
}

void Store(uint8_t* out, const uint16_t r[4]) {
    for (unsigned i = 0; i < 4; ++i)
        StoreLe16(out + 2 * i, r[i]);
}

} // namespace

// Returns ARG for a null key or out pointer, KEYLEN for a length outside 1 to 128, ARG for
// effective bits outside 1 to 1024, and MEM when allocation fails.
CryptoResult Rc2CreateKey(const CryptoAllocator* allocator, const void* parameter,
                          const uint8_t* key, uint32_t keyLength, void** keyObject) {
    if (!keyObject || !key)
        return CryptoResult::ARG;
    if (Rc2CheckKeyLength(keyLength) != CryptoResult::OK)
        return CryptoResult::KEYLEN;
    uint32_t effectiveBits = 8 * keyLength;
    // A non-null parameter is read bytewise as a 32-bit effective size in bits. Without one, a
    // 16-byte key uses 128 bits.
    if (parameter)
        memcpy(&effectiveBits, parameter, sizeof effectiveBits);
    // Beyond 1024 bits the reduction would index outside the expanded key.
    if (effectiveBits < 1 || effectiveBits > 1024)
        return CryptoResult::ARG;
    auto* rc2 = static_cast<Rc2Key*>(CryptoAlloc(allocator, sizeof(Rc2Key)));
    if (!rc2)
        return CryptoResult::MEM;
    // This is the key's byte count, not its effective size.
    rc2->keyLength = keyLength;
    ExpandKey(key, keyLength, effectiveBits, rc2->expanded);
    *keyObject = rc2;
    return CryptoResult::OK;
}

void Rc2FreeKey(const CryptoAllocator* allocator, void* keyObject) {
    if (!keyObject)
        return;
    // The object holds the expanded key, so it is wiped before its memory returns to the
    // allocator. A null object is ignored.
    WipeBuffer(keyObject, sizeof(Rc2Key));
    CryptoFree(allocator, keyObject);
}

uint32_t Rc2KeyLength(const void* keyObject) {
    return keyObject ? static_cast<const Rc2Key*>(keyObject)->keyLength : 0;
}

CryptoResult Rc2CheckKeyLength(uint32_t length) {
    return length >= 1 && length <= 128 ? CryptoResult::OK : CryptoResult::KEYLEN;
}

uint32_t Rc2BlockSize() {
    return 8;
}

// Enciphers one 8-byte block and ignores the length argument. The 16 mixing rounds consume k[0] to
// k[63] in order, with a mash after the 5th and the 11th round.
CryptoResult Rc2EncryptBlock(void* keyObject, const uint8_t* input, uint8_t* output,
                             size_t /*length*/) {
    if (!keyObject || !input || !output)
        return CryptoResult::ARG;
    const uint16_t* k = static_cast<const Rc2Key*>(keyObject)->expanded;
    uint16_t r[4];
    // All 8 input bytes are read before any output byte is written, so input and output may be the
    // same block.
    Load(input, r);
    unsigned j = 0;
    for (unsigned i = 0; i < 5; ++i)
        MixUp(r, k, j);
    Mash(r, k);
    for (unsigned i = 0; i < 6; ++i)
        MixUp(r, k, j);
    Mash(r, k);
    for (unsigned i = 0; i < 5; ++i)
        MixUp(r, k, j);
    Store(output, r);
    return CryptoResult::OK;
}

CryptoResult Rc2DecryptBlock(void* keyObject, const uint8_t* input, uint8_t* output,
                             size_t /*length*/) {
    if (!keyObject || !input || !output)
        return CryptoResult::ARG;
    const uint16_t* k = static_cast<const Rc2Key*>(keyObject)->expanded;
    uint16_t r[4];
    Load(input, r);
    // Starts at the last key word, so the 16 reverse rounds take k[63] down to k[0] in the
    // encryption's 5, 6, 5 layout.
    int j = 63;
    for (unsigned i = 0; i < 5; ++i)
        RMixUp(r, k, j);
    RMash(r, k);
    for (unsigned i = 0; i < 6; ++i)
        RMixUp(r, k, j);
    RMash(r, k);
    for (unsigned i = 0; i < 5; ++i)
        RMixUp(r, k, j);
    Store(output, r);
    return CryptoResult::OK;
}

namespace {
// The effective size that each vector below points at. 1024 is the largest value Rc2CreateKey
// accepts.
const uint32_t kRc2SelfTestBits = 1024;
const uint8_t kKeyA[16] = {0x88, 0xbc, 0xa9, 0x0e, 0x90, 0x87, 0x5a, 0x7f,
                           0x0f, 0x79, 0xc3, 0x84, 0x62, 0x7b, 0xaf, 0xb2};
const uint8_t kKeyB[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                           0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const uint8_t kKeyC[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t kKeyD[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                           0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const uint8_t kPlainA[8] = {0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kPlainB[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
const uint8_t kPlainC[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t kPlainD[8] = {0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t kCipherA[8] = {0xdb, 0x66, 0x01, 0x5b, 0x97, 0x95, 0x4a, 0x43};
const uint8_t kCipherB[8] = {0xcc, 0xf5, 0x3f, 0xa3, 0x03, 0xfa, 0xd8, 0xb3};
const uint8_t kCipherC[8] = {0xda, 0xaa, 0x76, 0xae, 0xdf, 0x33, 0x86, 0xdf};
const uint8_t kCipherD[8] = {0x3c, 0xc2, 0x0c, 0x77, 0x28, 0xc1, 0xce, 0xb5};
// 16-byte keys at the full 1024 effective bits, where the reduction step
// rewrites byte 0 of the expanded key.
const KnownAnswerVector kRc2KnownAnswers[] = {
    {16, kKeyA, kPlainA, kCipherA, &kRc2SelfTestBits},
    {16, kKeyB, kPlainB, kCipherB, &kRc2SelfTestBits},
    {16, kKeyC, kPlainC, kCipherC, &kRc2SelfTestBits},
    {16, kKeyD, kPlainD, kCipherD, &kRc2SelfTestBits},
    {0, nullptr, nullptr, nullptr, nullptr},
};
} // namespace

const SymKeyClass kRc2KeyClass = {CRYPTO_KIND_SYM_KEY_CLASS, Rc2CreateKey, Rc2FreeKey, Rc2KeyLength,
                                  Rc2CheckKeyLength};

// An 8-byte block cipher whose known-answer list ends with an all-null entry.
const CipherDescriptor kRc2Descriptor = {
    CRYPTO_KIND_BLOCK_CIPHER, &kRc2KeyClass,   Rc2BlockSize,
    Rc2EncryptBlock,          Rc2DecryptBlock, kRc2KnownAnswers};
