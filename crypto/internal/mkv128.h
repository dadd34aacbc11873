// MKV128, algorithm 18: the system's own 128-bit block cipher, offered like
// the published ones through a key class and a block-cipher descriptor. It is
// a substitution-permutation network on four big-endian 32-bit words with
// 16-, 24- and 32-byte keys and 6, 7 or 8 round pairs; each pair is a column
// round (S-box, then the MDS matrix M inside each word) and a word round
// (S-box, then each word replaced by the XOR of the other three). Its S-box,
// field and matrix are in crypto/internal/mkv128_constants.h. Rounds use table lookups
// indexed by key-dependent data, so the cipher is not constant-time.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstddef>
#include <cstdint>

#include "crypto/descriptors.h"

// The key record; only 8r + 4 words of each list are used (52, 60, 68).
struct Mkv128Key {
    uint32_t encryptKeys[68];
    uint32_t decryptKeys[68]; // column-round keys multiplied by M^-1
    uint32_t pairs;           // r: 6, 7 or 8
    uint32_t keyLength;       // 16, 24 or 32
};

// ARG for a null out pointer or key; KEYLEN unless 16, 24 or 32 bytes; MEM
// when the allocation fails. The parameter is ignored.
CryptoResult Mkv128CreateKey(const CryptoAllocator* allocator, const void* parameter,
                             const uint8_t* key, uint32_t keyLength, void** keyObject);
void Mkv128FreeKey(const CryptoAllocator* allocator, void* keyObject);
uint32_t Mkv128KeyLength(const void* keyObject);
CryptoResult Mkv128CheckKeyLength(uint32_t length);
uint32_t Mkv128BlockSize(); // 16
CryptoResult Mkv128EncryptBlock(void* keyObject, const uint8_t* input, uint8_t* output,
                                size_t length);
CryptoResult Mkv128DecryptBlock(void* keyObject, const uint8_t* input, uint8_t* output,
                                size_t length);

// The cipher's parameters: 128 -> 6, 192 -> 7, 256 -> 8, otherwise 0.
uint32_t Mkv128PairsForKeyBits(uint32_t keyBits);
// 6 -> 16, 7 -> 24, 8 -> 32, otherwise 0.
uint32_t Mkv128KeyBytesForPairs(uint32_t pairs);
uint32_t Mkv128MaxKeyBytes(); // 32
uint32_t Mkv128BlockBytes();  // 16
// One block with a key record; direction 1 encrypts, anything else decrypts.
// ARG for a null argument.
CryptoResult Mkv128Crypt(const uint8_t* input, uint8_t* output, const Mkv128Key* key,
                         int direction);

extern const SymKeyClass kMkv128KeyClass;
extern const CipherDescriptor kMkv128Descriptor;
