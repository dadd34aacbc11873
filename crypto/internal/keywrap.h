// Key wrap with padding (RFC 5649) over any 16-byte block cipher descriptor:
// the form in which the module wraps and unwraps keys. The wrapped form is an
// 8-byte check register (A6 59 59 A6 and the key length, big-endian), the key
// and zero bytes up to a multiple of 8, all enciphered together.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstdint>

#include "crypto/descriptors.h"

// The wrapped length for an input length: rounded up to 8, plus 8; 0 for an
// input length of 0 or above 0xFFFFFFF7.
uint32_t KeyWrapPadLength(uint32_t inputLength);

// outputLength holds the capacity on entry and the bytes written on success;
// a too-small capacity is refused (ARG) before anything is written. When the
// block cipher fails, the bytes written are cleared and its code returned.
CryptoResult KeyWrapPad(const CipherDescriptor* cipher, void* key, const uint8_t* input,
                        uint32_t inputLength, uint8_t* output, uint32_t* outputLength);

// Unwraps through a scratch copy taken from the allocator (MEM when it cannot
// be had), which is wiped and released on every path. DATA for a malformed
// input or a wrong check register or padding, which are judged together in
// constant time; OVER when the key does not fit the capacity. No key byte is
// released unless every check passes.
CryptoResult KeyUnwrapPad(const CryptoAllocator* allocator, const CipherDescriptor* cipher,
                          void* key, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                          uint32_t* outputLength);
