// Montgomery arithmetic modulo an odd number, on 64-bit limbs: the engine
// under modular exponentiation (RSA, Diffie-Hellman, the primality tests).
//
// A MontModulus holds the modulus m with the constants of its Montgomery form
// (R = 2^(64 x limbs)): -m^-1 mod 2^64, R mod m and R^2 mod m. It is made once
// per modulus and never changes, so several threads may share it.
//
// Exponentiation with a secret exponent uses a fixed window: the same
// sequence of squarings and multiplications for every exponent of a given
// length, and every window's power is read by scanning the whole table with
// masks, so that neither time nor memory access depends on the exponent's
// bits. The final subtraction of each product is masked too.
#pragma once
#ifndef VYN_INTERNAL_CRYPTO
#error "this header is internal to vyn_crypto"
#endif

#include <cstdint>

#include "crypto/bignum.h"

struct MontModulus;

// ARG unless the modulus is odd and above 1; MEM.
CryptoResult MontCreate(const CryptoAllocator* allocator, const BigNum* modulus, MontModulus** out);
void MontFree(const CryptoAllocator* allocator, MontModulus* modulus); // null allowed

// result = base^exponent mod m, for base < m (ARG otherwise, and for a zero
// exponent). With `secret`, the fixed-window method runs over exponentBits
// bits (at least the exponent's own length): callers pass a length that does
// not depend on the exponent, such as the bit length of the modulus. Without
// it, a plain square-and-multiply for public exponents. OVER when result has
// fewer limbs than m; MEM.
CryptoResult MontModExp(const CryptoAllocator* allocator, const MontModulus* modulus,
                        const BigNum* base, const BigNum* exponent, bool secret,
                        uint32_t exponentBits, BigNum* result);

// Two secret exponentiations at once, modulo m1 and m2 (the halves of an
// RSA private operation), over the same number of bits: at least
// exponentBits and both exponents' lengths. The processor overlaps the two
// chains of products. m2 may be null for a single secret exponentiation.
CryptoResult MontModExpPair(const CryptoAllocator* allocator, const MontModulus* m1,
                            const BigNum* base1, const BigNum* exponent1, const MontModulus* m2,
                            const BigNum* base2, const BigNum* exponent2, uint32_t exponentBits,
                            BigNum* result1, BigNum* result2);

// result = a x b mod m for a, b < m (ARG otherwise); OVER, MEM as above.
CryptoResult MontModMul(const CryptoAllocator* allocator, const MontModulus* modulus,
                        const BigNum* a, const BigNum* b, BigNum* result);
