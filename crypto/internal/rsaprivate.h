// The fast form of an RSA private key: the Chinese-remainder components read
// from the key's RSAPrivateKey encoding and checked against n and d, the
// Montgomery moduli of p, q and n, and the blinding pair of the key.
//
// A private operation through this state gives exactly the bytes of
// input^d mod n: the components are checked when the key is made, and every
// result is raised to e and compared with the input before it is returned; a
// result that fails the check is computed again with d over n. Keys whose
// encoding is missing or inconsistent get no state and use d over n always.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstdint>

#include "crypto/bignum.h"

struct RsaPrivateState;

// Reads and checks the components of the encoding. OK with a state, OK with
// null when the encoding cannot serve (absent, unparsable, inconsistent), or
// MEM.
CryptoResult RsaPrivateStateCreate(const CryptoAllocator* allocator, const BigNum* n,
                                   const BigNum* d, const uint8_t* encoding,
                                   uint32_t encodingLength, RsaPrivateState** state);
void RsaPrivateStateFree(const CryptoAllocator* allocator, RsaPrivateState* state); // null allowed

// output = input^d mod n as `length` big-endian bytes, by the Chinese
// remainder theorem on a blinded input. ARG when the input value is >= n;
// MEM, also when no random bytes can be had for the blinding.
CryptoResult RsaPrivateStateOperation(const CryptoAllocator* allocator, RsaPrivateState* state,
                                      const BigNum* n, const BigNum* d, const uint8_t* input,
                                      uint32_t length, uint8_t* output);

// How many private operations of this process fell back to d over n after
// the check with e (tests: a correct key never does).
uint64_t RsaPrivateFallbackCount();
