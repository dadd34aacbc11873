// AES (FIPS 197), algorithm 3: the key class and block-cipher descriptor, and
// the key constructor, destructor and block size that the record payload
// cipher and the stored-secret protection call by name, and the many-block
// runs the modes use.
//
// Two code paths, chosen per key when it is made: the processor's AES
// instructions where the CPU has them (constant-time), else rounds on 32-bit
// tables that merge SubBytes with MixColumns. The tables' lookups depend on
// key and data, so the fallback is NOT constant-time: a cache-timing leak on
// processors without AES-NI. It stays the table form because a bitsliced form
// (four blocks per pass in 64-bit words, 113-gate S-box) cannot stay within
// twice the table's time: modelled on one x86-64 core it reached 135-165 MB/s
// over independent blocks but 34-41 MB/s for serial CBC encryption, where the
// tables run at 200-250 MB/s. A vector-permute form on SSSE3 is the likelier
// constant-time fallback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/descriptors.h"

// The key record. Both schedules hold rounds + 1 round keys of four words and
// live in the record's own allocation, the encryption schedule aligned to 16
// bytes and the decryption schedule right after it. Round key r lies in slot
// kAesEncryptSlots[r] (kAesDecryptSlots[r]) of its schedule, so that the key
// material is not laid out in round order.
struct AesKey {
    uint8_t keyLength; // 16, 24 or 32
    uint8_t rounds;    // 10, 12 or 14
    // Nonzero when the key was made while the processor offered AES-NI: its
    // blocks then go through the AES instructions (the schedules are the
    // same either way, made without table lookups on the key). 2 when VAES
    // on 256-bit registers was there too, which GCM's encryption uses.
    uint8_t accelerated;
    uint32_t* encryptSchedule;
    uint32_t* decryptSchedule; // the equivalent inverse cipher's round keys
};

// For every key size the first rounds + 1 entries are a permutation of
// 0..rounds.
extern const uint8_t kAesEncryptSlots[15];
extern const uint8_t kAesDecryptSlots[15];

// ARG for a null out pointer or key; KEYLEN unless 16, 24 or 32 bytes; MEM
// when the allocation fails. The parameter is ignored.
CryptoResult AesCreateKey(const CryptoAllocator* allocator, const void* parameter,
                          const uint8_t* key, uint32_t keyLength, void** keyObject);
// Wipes both schedules and releases the record; null does nothing.
void AesFreeKey(const CryptoAllocator* allocator, void* keyObject);
uint32_t AesKeyLength(const void* keyObject); // 0 for null
CryptoResult AesCheckKeyLength(uint32_t length);
uint32_t AesBlockSize(); // 16
// One block; the length is ignored. ARG for a null key, input or output.
// Input and output may be the same buffer.
CryptoResult AesEncryptBlock(void* keyObject, const uint8_t* input, uint8_t* output, size_t length);
CryptoResult AesDecryptBlock(void* keyObject, const uint8_t* input, uint8_t* output, size_t length);

extern const SymKeyClass kAesKeyClass;
extern const CipherDescriptor kAesDescriptor;
