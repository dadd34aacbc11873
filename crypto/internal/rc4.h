// RC4, algorithm 6: the stream cipher's key class and kind-3 descriptor.
// Every call restarts the keystream from its beginning: the permutation made
// by the key schedule is kept in the key and copied afresh for each call, so
// no position is carried from one call to the next. A call writes its working
// state into the key, so calls on one key must not overlap.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstddef>
#include <cstdint>

#include "crypto/descriptors.h"

struct Rc4Key {
    uint32_t keyLength;   // 1..256
    uint8_t initial[256]; // the permutation after the key schedule
    uint8_t working[256]; // the permutation of the running call
    uint32_t i, j;        // the running call's indices, zero between calls
};

// ARG for a null out pointer or key; KEYLEN for a length outside 1..256; MEM
// when the allocation fails. The parameter is ignored.
CryptoResult Rc4CreateKey(const CryptoAllocator* allocator, const void* parameter,
                          const uint8_t* key, uint32_t keyLength, void** keyObject);
void Rc4FreeKey(const CryptoAllocator* allocator, void* keyObject);
uint32_t Rc4KeyLength(const void* keyObject);
CryptoResult Rc4CheckKeyLength(uint32_t length);
uint32_t Rc4BlockSize(); // 0: a stream cipher
// XORs the first length keystream bytes into the data. ARG for a null key,
// input or output. Input and output may be the same buffer.
CryptoResult Rc4Crypt(void* keyObject, const uint8_t* input, uint8_t* output, size_t length);
// The same operation.
CryptoResult Rc4Decrypt(void* keyObject, const uint8_t* input, uint8_t* output, size_t length);

extern const SymKeyClass kRc4KeyClass;
extern const CipherDescriptor kRc4Descriptor;
