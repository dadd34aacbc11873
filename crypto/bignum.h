// Arithmetic on non-negative integers of any size, on which RSA and
// Diffie-Hellman are built (key generation, primality tests, modular
// exponentiation and inverses), and the byte-order helpers that move 32- and
// 64-bit words to and from big-endian bytes.
//
// Numbers are magnitudes in 32-bit limbs, least significant first, always
// normalised (the top used limb is nonzero; zero has no used limbs). No
// operation grows a number: a result that does not fit its destination's
// capacity fails with OVER. The arithmetic here is plain (long division,
// schoolbook products) and depends on the data; modular exponentiation with
// an odd modulus runs on Montgomery products instead, and with a long
// exponent in constant time (crypto/internal/montgomery.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/ids.h"
#include "crypto/memory.h"

// One heap block: this header followed by `capacity` limbs.
struct BigNum {
    uint32_t used;
    uint32_t capacity;
    uint32_t* limbs; // points just past the header
};

// ---- Life cycle ----
// Numbers, and the scratch areas below, must be freed with the allocator that
// made them. A number allocated for n bits has ceil(n/32) limbs whose value
// stays undefined until an operation writes it.

BigNum* BigNumAlloc(const CryptoAllocator* allocator, uint32_t bits);
// Zeroes the limbs (the whole capacity), then frees; null is accepted.
void BigNumFree(const CryptoAllocator* allocator, BigNum* number);
// The same with WipeBuffer, for private exponents, primes and private values.
void BigNumFreeSecret(const CryptoAllocator* allocator, BigNum* number);
// A scratch for reductions modulo `modulus`: 2 x used(modulus) + 1 limbs.
uint32_t* BigNumAllocModScratch(const CryptoAllocator* allocator, const BigNum* modulus);
void BigNumFreeModScratch(const CryptoAllocator* allocator, uint32_t* scratch,
                          const BigNum* modulus);
// A scratch of ceil(bits/32) + 1 limbs.
uint32_t* BigNumAllocBitScratch(const CryptoAllocator* allocator, uint32_t bits);
void BigNumFreeBitScratch(const CryptoAllocator* allocator, uint32_t* scratch, uint32_t bits);
// A new number with src's capacity and value; MEM.
CryptoResult BigNumDuplicate(const CryptoAllocator* allocator, const BigNum* src, BigNum** out);
// A new number of just the limbs the big-endian bytes need; null on heap failure.
BigNum* BigNumFromBytes(const CryptoAllocator* allocator, const uint8_t* bytes, size_t length);
// The read-only number 1.
const BigNum* BigNumOne();

// ---- Values ----

CryptoResult BigNumSetWord(BigNum* number, uint32_t word);        // OVER when capacity is 0
CryptoResult BigNumGetWord(const BigNum* number, uint32_t* word); // OVER when used > 1
void BigNumSetEmpty(BigNum* number);                              // used = 0, limbs untouched
void BigNumClear(BigNum* number);                                 // all limbs zeroed, used = 0
// OVER (dst unchanged) when capacity(dst) < used(src).
CryptoResult BigNumCopy(BigNum* dst, const BigNum* src);
uint32_t BigNumCapacityBits(const BigNum* number);
uint32_t BigNumUsedBits(const BigNum* number);
uint32_t BigNumBitLength(const BigNum* number); // highest set bit + 1; 0 for zero
// number = the big-endian value; OVER (number unchanged) when it does not fit.
CryptoResult BigNumSetBytes(BigNum* number, const uint8_t* bytes, size_t length);
// Exactly `length` big-endian bytes, zero-padded on the left; OVER when the
// value needs more.
CryptoResult BigNumToBytes(const BigNum* number, uint8_t* buffer, size_t length);

int BigNumCompareWord(const BigNum* number, uint32_t word); // -1, 0 or 1
int BigNumCompare(const BigNum* a, const BigNum* b);        // -1, 0 or 1
bool BigNumIsZero(const BigNum* number);
int BigNumTestBit(const BigNum* number, uint32_t bit); // 0 above the used limbs

// ---- Arithmetic ----

// In place: number = number x 2 + carryIn (0 or 1).
CryptoResult BigNumShiftLeft1(BigNum* number, uint32_t carryIn);
CryptoResult BigNumShiftLeft(const BigNum* src, uint32_t n, BigNum* dst);  // dst may be src
CryptoResult BigNumShiftRight(const BigNum* src, uint32_t n, BigNum* dst); // dst may be src
// In place with w <= 0xFFFF (ARG above); SubWord fails with OVER when w > number.
CryptoResult BigNumAddWord(BigNum* number, uint32_t word);
CryptoResult BigNumSubWord(BigNum* number, uint32_t word);
CryptoResult BigNumAdd(const BigNum* a, const BigNum* b, BigNum* dst); // dst may be a or b
// a = a - b in place; OVER when b > a (a is then undefined).
CryptoResult BigNumSub(BigNum* a, const BigNum* b);
// dst = a x b; dst distinct from a and b. dst needs used(a) + used(b) - 1 limbs,
// and one more when the top carry is nonzero.
CryptoResult BigNumMul(const BigNum* a, const BigNum* b, BigNum* dst);
// dst = a^2; dst distinct from a. dst needs 2n limbs, or 2n - 1 when the top
// limb is below 0x10000 (n = used(a)).
CryptoResult BigNumSqr(const BigNum* a, BigNum* dst);

// Quotient and remainder, either of which may be null. The scratch holds
// used(dividend) + 1 limbs. DIV0 for a zero divisor; OVER when an output is too
// small. The remainder may be the dividend itself; quotient and remainder must
// be distinct.
CryptoResult BigNumDivModScratch(const BigNum* dividend, const BigNum* divisor, uint32_t* scratch,
                                 BigNum* quotient, BigNum* remainder);
CryptoResult BigNumDivMod(const CryptoAllocator* allocator, const BigNum* dividend,
                          const BigNum* divisor, BigNum* quotient, BigNum* remainder);
CryptoResult BigNumModScratch(const BigNum* dividend, const BigNum* divisor, uint32_t* scratch,
                              BigNum* remainder);
CryptoResult BigNumMod(const CryptoAllocator* allocator, const BigNum* dividend,
                       const BigNum* divisor, BigNum* remainder);

// dst = gcd(a, b); ARG when the smaller of a and b is 0.
CryptoResult BigNumGcd(const CryptoAllocator* allocator, const BigNum* a, const BigNum* b,
                       BigNum* dst);
// out = a x b^-1 mod m, and second (when given) = floor(b x out / m). With
// a = 1 this is the modular inverse. ARG unless a < m and b < m; DIV0 when
// b = 0; NODIV when gcd(b, m) != 1; a = 0 gives 0.
CryptoResult BigNumModDiv(const CryptoAllocator* allocator, const BigNum* a, const BigNum* b,
                          const BigNum* m, BigNum* out, BigNum* second);

// result = base^exponent mod modulus. ARG unless base < modulus, and for a zero
// exponent. The result needs ceil(bits(modulus)/32) limbs, the product
// temporary room for 2 x bits(modulus) bits, the scratch BigNumAllocModScratch.
// Odd moduli (RSA, Diffie-Hellman, prime candidates) take Montgomery
// products, where exponents of more than 65 bits use a fixed window whose
// sequence of operations and memory access do not depend on the exponent's
// bits, and shorter (public) ones square and multiply; the temporaries are
// then unused. Even moduli keep long division with a 4-bit sliding window
// above 65 bits, square and multiply below.
CryptoResult BigNumModExpWith(const CryptoAllocator* allocator, const BigNum* base,
                              const BigNum* exponent, const BigNum* modulus, BigNum* product,
                              uint32_t* scratch, BigNum* result);
// The same with its own temporaries; the new result goes to the caller.
CryptoResult BigNumModExp(const CryptoAllocator* allocator, const BigNum* base,
                          const BigNum* exponent, const BigNum* modulus, BigNum** result);

// ---- Byte order ----
// byteCount is a multiple of the word size.

void StoreBigEndian32(const uint32_t* words, size_t byteCount, uint8_t* out);
void StoreBigEndian64(const uint64_t* words, size_t byteCount, uint8_t* out);
void LoadBigEndian32(const uint8_t* bytes, size_t byteCount, uint32_t* words);
void LoadBigEndian64(const uint8_t* bytes, size_t byteCount, uint64_t* words);
