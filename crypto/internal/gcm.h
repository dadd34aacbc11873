// GCM (NIST SP 800-38D) over any 16-byte block cipher descriptor, with a
// 12-byte IV and a 16-byte tag: the module's authenticated encryption. GHASH
// runs on 64 KiB of multiplication tables (one per byte position) built from
// the hash subkey for each call, taken from the default allocator, wiped and
// released before the call returns.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstdint>

#include "crypto/descriptors.h"

// ARG for a descriptor that is no block cipher; DATA for a block size other
// than 16; ARG for a null buffer where bytes are expected, a tag length other
// than 16 or an IV length other than 12; MEM when the tables cannot be had.
// The plaintext may be empty (the tag then authenticates the AAD alone).
// Input and output may be the same buffer.
CryptoResult GcmEncrypt(const CipherDescriptor* cipher, void* key, const uint8_t* plaintext,
                        uint32_t length, const uint8_t* aad, uint32_t aadLength, const uint8_t* iv,
                        uint32_t ivLength, uint8_t* ciphertext, uint8_t* tag, uint32_t tagLength);
// The tag is checked over the AAD and the ciphertext, in constant time, before
// any plaintext is written: DATA and no plaintext when it differs.
CryptoResult GcmDecrypt(const CipherDescriptor* cipher, void* key, const uint8_t* ciphertext,
                        uint32_t length, const uint8_t* tag, uint32_t tagLength, const uint8_t* aad,
                        uint32_t aadLength, const uint8_t* iv, uint32_t ivLength,
                        uint8_t* plaintext);
