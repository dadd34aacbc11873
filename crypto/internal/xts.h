// XTS (IEEE 1619) over any 16-byte block cipher descriptor: the mode of the
// module's sector encryption, one call per data unit. The key is a pair of key
// objects of the same cipher (the data key and the tweak key, the two halves
// of a double key); the data unit number becomes the tweak, little-endian.
// A data unit that is not a multiple of 16 bytes ends in ciphertext stealing.
// Nothing is allocated; the only extra cost is the tweak's block encryption.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstdint>

#include "crypto/descriptors.h"

// ARG for a descriptor other than a 16-byte block cipher, a length below 16,
// or a null buffer. Input and output may be the same buffer.
CryptoResult XtsEncrypt(const CipherDescriptor* cipher, void* dataKey, void* tweakKey,
                        uint64_t dataUnit, const uint8_t* input, uint8_t* output, uint32_t length);
CryptoResult XtsDecrypt(const CipherDescriptor* cipher, void* dataKey, void* tweakKey,
                        uint64_t dataUnit, const uint8_t* input, uint8_t* output, uint32_t length);
