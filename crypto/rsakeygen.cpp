/*
 * Generates RSA keys. Each attempt draws two half-length candidates from a random callback, with
 * their top bits set. It moves each candidate up to a probable prime, using a 210-wheel, a gcd
 * sieve, a base-2 Fermat test and Miller-Rabin rounds. It then checks the modulus length, the gap
 * between the primes and the size of d, and finishes with an encrypt/decrypt round trip. Any
 * failed check starts a new attempt. RsaGenerateComponents drives Attempt; GenerateRsaKeyPair
 * feeds it from a generator seeded with caller entropy; RsaGenerateKeyObjects turns the components
 * into DER encodings and RsaKey objects.
 */
#include "crypto/rsakeygen.h"

#include <cstring>
#include <utility>

#include "crypto/internal/bignumscope.h"

namespace {

// Gaps between consecutive residues prime to 210, from 209 -> 211 on.
const uint8_t kWheel[48] = {2, 10, 2, 4, 2, 4, 6, 2, 6, 4, 2, 4, 6, 6, 2, 6,
                            4, 2,  6, 4, 6, 8, 4, 2, 4, 2, 4, 8, 6, 4, 6, 2,
                            4, 6,  2, 6, 6, 4, 2, 4, 6, 2, 6, 4, 2, 4, 2, 10};

// The product of the 38 primes 11 .. 181.
const uint8_t kSieveProduct[30] = {0x03, 0xB9, 0x53, 0xBF, 0xD7, 0xA2, 0xE1, 0x7B, 0x85, 0x4B,
                                   0xD0, 0xE3, 0x2E, 0x9B, 0x8E, 0xD6, 0x62, 0xF6, 0x95, 0xCD,
                                   0x41, 0x9A, 0xDD, 0xF6, 0x83, 0xD5, 0x99, 0x28, 0x1C, 0x21};

// Personalises the generator of GenerateRsaKeyPair; changing it changes every
// key derived from given entropy.
const uint8_t kKeyGenLabel[8] = {'V', 'y', 'n', 'R', 's', 'a', 'K', 'g'};

// Random-base rounds run on each candidate that passes the Fermat test; every extra round costs
// one more modular exponentiation per surviving candidate.
constexpr uint32_t kMillerRabinRounds = 10;

// A heap buffer wiped before release.
struct Buffer {
    const CryptoAllocator* allocator;
    uint8_t* data;
    uint32_t length;
    // Asks for at least one byte, so a zero size still makes a real allocation; callers test data
    // for null before use.
    Buffer(const CryptoAllocator* a, uint32_t size)
        : allocator(a), data(static_cast<uint8_t*>(CryptoAlloc(a, size ? size : 1))), length(size) {
    }
    // Wipes the requested length, not the padding byte, and frees with the allocator the buffer
    // was made with.
    ~Buffer() {
        if (data) {
            WipeBuffer(data, length);
            CryptoFree(allocator, data);
        }
    }
    // Copying is disabled so that the wipe and free happen exactly once per allocation.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
};

// result = x^2 mod c through the product temporary.
CryptoResult SquareMod(const CryptoAllocator* a, BigNum* x, const BigNum* c, BigNum* product) {
    // x is both input and output. product must hold the full square, which is why MillerRabinTest
    // sizes it at 2·bits+64.
    CRYPTO_TRY(BigNumSqr(x, product));
    return BigNumMod(a, product, c, x);
}

// Fills until the first byte has its top bit set.
CryptoResult DrawHalf(RsaRandomCallback random, void* context, uint8_t* buffer, uint32_t length) {
    // Redraws the whole buffer until the top bit is set, so each candidate has exactly 8·length
    // bits. For 2048 bits, each half lies in [2^1023, 2^1024), so their product lies in [2^2046,
    // 2^2048); Run rejects products of 2047 bits.
    do {
        CRYPTO_TRY(random(context, buffer, length));
    } while (buffer[0] < 0x80);
    return CryptoResult::OK;
}

// A null buffer means the caller did not ask for that component, so skipping it is not an error.
CryptoResult Export(const BigNum* value, uint8_t* buffer, uint32_t length) {
    if (!buffer)
        return CryptoResult::OK;
    return BigNumToBytes(value, buffer, length);
}

// Pointer and capacity pairs for the seven components. Null pointers are allowed and left
// untouched.
struct Outputs {
    uint8_t *n, *d, *p, *q, *dP, *dQ, *qInv;
    uint32_t nLength, dLength, pLength, qLength, dPLength, dQLength, qInvLength;
};

// One attempt at a key: OK with the outputs written, ARG from `restart`
// to ask for new candidates, or a failure.
struct Attempt {
    const CryptoAllocator* a;
    RsaRandomCallback random;
    void* context;
    uint32_t bits;
    const BigNum* e;
    // first, second and the numbers below belong to RsaGenerateComponents and are reused by every
    // attempt, so a retry allocates only inside RoundTrip.
    Buffer& first;
    Buffer& second;
    ScopedNum &p, &q, &pm1, &qm1, &n, &phi, &d, &t;

    // restart is set first so that every early OK return below means "draw again". It is cleared
    // only after every check has passed.
    CryptoResult Run(const Outputs& out, bool* restart) {
        *restart = true;
        CRYPTO_TRY(DrawHalf(random, context, first.data, first.length));
        CRYPTO_TRY(DrawHalf(random, context, second.data, second.length));
        CRYPTO_TRY(BigNumSetBytes(p.n, first.data, first.length));
        CRYPTO_TRY(BigNumSetBytes(q.n, second.data, second.length));
        CRYPTO_TRY(BigNumMul(p.n, q.n, n.n));
        if (BigNumBitLength(n.n) != bits)
            return CryptoResult::OK;
        // The search leaves behind in pm1 and qm1 what the Fermat test stored there (candidate
        // minus one); they serve below as p−1 and q−1.
        CRYPTO_TRY(FindNextPrime(a, random, context, p.n, e, pm1.n, t.n));
        CRYPTO_TRY(FindNextPrime(a, random, context, q.n, e, qm1.n, t.n));
        // The search can carry a prime past its half (65528 up to the 17-bit
        // 65537 for a 32-bit key) while the product keeps the modulus length;
        // that prime, its CRT exponent and qInv would not fit their outputs.
        if (BigNumBitLength(p.n) > bits / 2 || BigNumBitLength(q.n) > bits / 2)
            return CryptoResult::OK;
        // Both primes have moved upward, so the modulus is recomputed and its length checked
        // again.
        CRYPTO_TRY(BigNumMul(p.n, q.n, n.n));
        if (BigNumBitLength(n.n) != bits)
            return CryptoResult::OK;
        // Keeps p > q, so p−q is positive and qInv is q⁻¹ mod p. The minus-one values are swapped
        // with their primes to stay paired.
        if (BigNumCompare(p.n, q.n) < 0) {
            std::swap(p.n, q.n);
            std::swap(pm1.n, qm1.n);
        }
        CRYPTO_TRY(BigNumCopy(t.n, p.n));
        CRYPTO_TRY(BigNumSub(t.n, q.n));
        // Minimum bit length of p−q: for 2048 bits, 2048/2−100 = 924; for 256 bits, 256/4 = 64. At
        // exactly 400 bits the second branch applies and gives 100.
        const uint32_t minimum = bits > 400 ? bits / 2 - 100 : bits / 4;
        if (BigNumBitLength(t.n) < minimum)
            return CryptoResult::OK;
        CRYPTO_TRY(BigNumMul(pm1.n, qm1.n, phi.n));
        // d = e⁻¹ mod φ. The inverse exists because FindNextPrime accepted each prime only when
        // gcd(prime−1, e) = 1.
        CRYPTO_TRY(BigNumModDiv(a, BigNumOne(), e, phi.n, d.n, nullptr));
        // d must have more than half the modulus bits; for a 2048-bit key, at least 1025 bits.
        if (BigNumBitLength(d.n) <= bits / 2)
            return CryptoResult::OK;
        bool same = false;
        CRYPTO_TRY(RoundTrip(&same));
        if (!same)
            return CryptoResult::OK;
        *restart = false;
        // Outputs are written only when every check has passed, so a restart never leaves partial
        // components behind.
        return WriteOutputs(out);
    }

    // Clearing the top bit keeps m below 2^(bits−1), which n (exactly bits long) exceeds. This
    // satisfies RsaRawOperation's requirement that the input be below n.
    CryptoResult RoundTrip(bool* same) {
        const uint32_t length = bits / 8;
        Buffer m(a, length), c(a, length), back(a, length);
        if (!m.data || !c.data || !back.data)
            return CryptoResult::MEM;
        CRYPTO_TRY(random(context, m.data, length));
        m.data[0] &= 0x7F;
        CRYPTO_TRY(RsaRawOperation(a, m.data, length, n.n, e, c.data, length));
        CRYPTO_TRY(RsaRawOperation(a, c.data, length, n.n, d.n, back.data, length));
        *same = std::memcmp(m.data, back.data, length) == 0;
        return CryptoResult::OK;
    }

    // t is free again here and is reused for each CRT value: qInv = q⁻¹ mod p, dP = d mod (p−1),
    // dQ = d mod (q−1). Each is computed only when its output pointer is set.
    CryptoResult WriteOutputs(const Outputs& out) {
        CRYPTO_TRY(Export(n.n, out.n, out.nLength));
        CRYPTO_TRY(Export(d.n, out.d, out.dLength));
        CRYPTO_TRY(Export(p.n, out.p, out.pLength));
        CRYPTO_TRY(Export(q.n, out.q, out.qLength));
        if (out.qInv) {
            CRYPTO_TRY(BigNumModDiv(a, BigNumOne(), q.n, p.n, t.n, nullptr));
            CRYPTO_TRY(Export(t.n, out.qInv, out.qInvLength));
        }
        if (out.dP) {
            CRYPTO_TRY(BigNumMod(a, d.n, pm1.n, t.n));
            CRYPTO_TRY(Export(t.n, out.dP, out.dPLength));
        }
        if (out.dQ) {
            CRYPTO_TRY(BigNumMod(a, d.n, qm1.n, t.n));
            CRYPTO_TRY(Export(t.n, out.dQ, out.dQLength));
        }
        return CryptoResult::OK;
    }
};

// A multiple of 16 keeps bits/8 even, so each prime fills whole bytes; for example, 2048 bits
// gives 256 bytes and halves of 128.
bool ValidBits(uint32_t bits) {
    return bits >= 32 && bits <= 32768 && bits % 16 == 0;
}

// ---- Key-class slots ----

CryptoResult ClassGenerate(const CryptoAllocator* a, RsaRandomCallback random, void* context,
                           const void* spec, void** publicKey, void** privateKey) {
    // Casts the generic slot arguments to the RSA types. The spec is read as an RsaKeyGenSpec.
    return RsaGenerateKeyObjects(a, random, context, static_cast<const RsaKeyGenSpec*>(spec),
                                 reinterpret_cast<RsaKey**>(publicKey),
                                 reinterpret_cast<RsaKey**>(privateKey));
}

CryptoResult ClassGenerateLike(const CryptoAllocator* a, RsaRandomCallback random, void* context,
                               const void* reserved, const void* existing, void** publicKey,
                               void** privateKey) {
    return RsaGenerateKeyObjectsLike(
        a, random, context, reserved, static_cast<const RsaKey*>(existing),
        reinterpret_cast<RsaKey**>(publicKey), reinterpret_cast<RsaKey**>(privateKey));
}

// Every slot but the two generating ones forwards to the plain RSA key class, so keys made here
// behave like imported ones.
void ClassFree(void* key) {
    GetRsaKeyClass()->freeKey(key);
}
CryptoResult ClassGetEncoding(const void* key, const void* reserved, uint8_t* buffer,
                              uint32_t length) {
    return GetRsaKeyClass()->getEncoding(key, reserved, buffer, length);
}
CryptoResult ClassGetEncodingLength(const void* key, const void* reserved, uint32_t* length) {
    return GetRsaKeyClass()->getEncodingLength(key, reserved, length);
}
CryptoResult ClassImport(const CryptoAllocator* a, uint32_t* type, const void* data, uint32_t size,
                         void** key) {
    return GetRsaKeyClass()->importKey(a, type, data, size, key);
}
CryptoResult ClassDuplicate(const CryptoAllocator* a, const void* key, void** copy) {
    return GetRsaKeyClass()->duplicateKey(a, key, copy);
}
uint32_t ClassModulusLength(const void* key) {
    return GetRsaKeyClass()->modulusLength(key);
}

// The entries follow the field order of AsymKeyClass.
const AsymKeyClass kGeneratingClass = {
    CRYPTO_KIND_ASYM_KEY_CLASS, ClassGenerate,          ClassGenerateLike, ClassFree,
    ClassGetEncoding,           ClassGetEncodingLength, ClassImport,       ClassDuplicate,
    ClassModulusLength,
};

} // namespace

const AsymKeyClass* GetRsaGeneratingKeyClass() {
    return &kGeneratingClass;
}

// Adapts a random generator object to RsaRandomCallback, with no additional input per request.
CryptoResult GeneratorRandomCallback(void* generator, uint8_t* output, uint32_t count) {
    if (!generator || !output)
        return CryptoResult::ARG;
    return GenerateRandom(static_cast<RandomGeneratorObject*>(generator), nullptr, 0, count,
                          output);
}

// Rounds the candidate up to the next value whose residue mod 210 is prime to 210, and returns in
// position the kWheel index of the following gap.
CryptoResult AlignToPrimeWheel(const CryptoAllocator* a, BigNum* candidate, uint32_t* position) {
    if (!candidate || !position)
        return CryptoResult::ARG;
    ScopedNum modulus(a, 32, false), rest(a, 32, false);
    if (!modulus.n || !rest.n)
        return CryptoResult::MEM;
    CRYPTO_TRY(BigNumSetWord(modulus.n, 210));
    CRYPTO_TRY(BigNumMod(a, candidate, modulus.n, rest.n));
    // A zero residue stays 0 without a word read.
    uint32_t r = 0;
    if (!BigNumIsZero(rest.n))
        CRYPTO_TRY(BigNumGetWord(rest.n, &r));
    // S runs over (residue prime to 210) + 1, from 2 (for residue 1) to 210.
    uint32_t sum = 0, taken = 0;
    // For r = 12 the sums run 2, 12, 14, with taken = 3. The candidate grows by 14−12−1 = 1 to
    // residue 13, and position 3 gives the next gap, 4, to 17. For r = 209, taken reaches 48 and
    // position wraps to 0.
    while (sum <= r)
        sum += kWheel[taken++];
    // Adds nothing when the residue is already prime to 210.
    if (sum - r - 1 > 0)
        CRYPTO_TRY(BigNumAddWord(candidate, sum - r - 1));
    *position = taken % 48;
    return CryptoResult::OK;
}

// Returns OK when 2^(c−1) mod c is 1 and ARG otherwise, so ARG covers both bad arguments and
// composites. On a normal return, temp holds c−1, which FindNextPrime relies on.
CryptoResult FermatTestBase2(const CryptoAllocator* a, const BigNum* candidate, BigNum* temp,
                             BigNum* result) {
    if (!candidate || !temp || !result || BigNumBitLength(candidate) < 3)
        return CryptoResult::ARG;
    CRYPTO_TRY(BigNumCopy(temp, candidate));
    CRYPTO_TRY(BigNumSubWord(temp, 1));
    ScopedNum two(a, 32, false), product(a, 2 * BigNumBitLength(candidate) + 64, false);
    uint32_t* scratch = BigNumAllocModScratch(a, candidate);
    if (!two.n || !product.n || !scratch) {
        if (scratch)
            BigNumFreeModScratch(a, scratch, candidate);
        return CryptoResult::MEM;
    }
    BigNumSetWord(two.n, 2);
    const CryptoResult r = BigNumModExpWith(a, two.n, temp, candidate, product.n, scratch, result);
    // The scratch is freed before the exponentiation's result is propagated, so a failure does not
    // leak it.
    BigNumFreeModScratch(a, scratch, candidate);
    CRYPTO_TRY(r);
    return BigNumCompareWord(result, 1) == 0 ? CryptoResult::OK : CryptoResult::ARG;
}

// OK for a probable prime (and for 2 and 3), ARG for even or composite c, DATA for 0 and 1.
CryptoResult MillerRabinTest(const CryptoAllocator* a, RsaRandomCallback random, void* context,
                             const BigNum* c, uint32_t rounds) {
    if (!random || !c)
        return CryptoResult::ARG;
    const uint32_t bits = BigNumBitLength(c);
    if (bits <= 1)
        return CryptoResult::DATA;
    // Small and even values are answered before any base is drawn: modulo 2
    // every base is 0 or 1, so the draw below would never end for c = 2.
    if (BigNumCompareWord(c, 3) <= 0)
        return CryptoResult::OK;
    if (!BigNumTestBit(c, 0))
        return CryptoResult::ARG;
    ScopedNum cm1(a, bits + 32, false), d(a, bits + 32, false), base(a, bits + 32, true),
        x(a, bits + 32, true), product(a, 2 * bits + 64, true);
    Buffer draw(a, (bits + 7) / 8);
    uint32_t* scratch = BigNumAllocModScratch(a, c);
    if (!cm1.n || !d.n || !base.n || !x.n || !product.n || !draw.data || !scratch) {
        if (scratch)
            BigNumFreeModScratch(a, scratch, c);
        return CryptoResult::MEM;
    }
    CryptoResult result = BigNumCopy(cm1.n, c);
    if (result == CryptoResult::OK)
        result = BigNumSubWord(cm1.n, 1);
    if (result == CryptoResult::OK)
        result = BigNumCopy(d.n, cm1.n);
    uint32_t s = 0;
    // Writes c−1 as 2^s·d with d odd; for example, c = 13 gives 12 = 2²·3, so s = 2 and d = 3.
    while (result == CryptoResult::OK && !BigNumIsZero(d.n) && !BigNumTestBit(d.n, 0)) {
        result = BigNumShiftRight(d.n, 1, d.n);
        ++s;
    }
    for (uint32_t round = 0; result == CryptoResult::OK && round < rounds; ++round) {
        // Draws bytes, reduces them mod c and redraws while the base is 0 or 1, so each base lies
        // in [2, c−1].
        do {
            if ((result = random(context, draw.data, draw.length)) != CryptoResult::OK)
                break;
            BigNum* raw = BigNumFromBytes(a, draw.data, draw.length);
            if (!raw) {
                result = CryptoResult::MEM;
                break;
            }
            result = BigNumMod(a, raw, c, base.n);
            BigNumFreeSecret(a, raw);
        } while (result == CryptoResult::OK && BigNumCompareWord(base.n, 1) <= 0);
        if (result != CryptoResult::OK)
            break;
        if ((result = BigNumModExpWith(a, base.n, d.n, c, product.n, scratch, x.n)) !=
            CryptoResult::OK)
            break;
        // x = 1 or x = c−1 passes this round at once. For c = 13 with base 2, x = 2³ mod 13 = 8,
        // so the squaring loop runs.
        if (BigNumCompareWord(x.n, 1) == 0 || BigNumCompare(x.n, cm1.n) == 0)
            continue;
        bool passed = false;
        // At most s−1 squarings, looking for c−1. For c = 13, 8² mod 13 = 12 = c−1, so the round
        // passes. Reaching 1 first, or never reaching c−1, marks c composite.
        for (uint32_t i = 1; i < s && result == CryptoResult::OK; ++i) {
            result = SquareMod(a, x.n, c, product.n);
            if (BigNumCompare(x.n, cm1.n) == 0) {
                passed = true;
                break;
            }
            if (BigNumCompareWord(x.n, 1) == 0)
                break;
        }
        if (result == CryptoResult::OK && !passed)
            result = CryptoResult::ARG;
    }
    // Reached on every path after the allocation check, so the scratch is always freed.
    BigNumFreeModScratch(a, scratch, c);
    return result;
}

// Advances c in place to the next wheel value that passes the sieve, the Fermat test, Miller-Rabin
// and gcd(c−1, e) = 1. It has no upper bound; Run checks the resulting length.
CryptoResult FindNextPrime(const CryptoAllocator* a, RsaRandomCallback random, void* context,
                           BigNum* c, const BigNum* e, BigNum* temp1, BigNum* temp2) {
    if (!c || !e || !temp1 || !temp2 || BigNumCompareWord(e, 1) <= 0 || !BigNumTestBit(e, 0))
        return CryptoResult::ARG;
    // A gcd with the product of small primes rejects candidates with such factors before any
    // exponentiation; the wheel has already excluded 2, 3, 5 and 7.
    ScopedNum sieve(a, BigNumFromBytes(a, kSieveProduct, sizeof(kSieveProduct)), false);
    if (!sieve.n)
        return CryptoResult::MEM;
    uint32_t position = 0;
    CRYPTO_TRY(AlignToPrimeWheel(a, c, &position));
    for (;;) {
        CRYPTO_TRY(BigNumGcd(a, sieve.n, c, temp2));
        if (BigNumCompareWord(temp2, 1) == 0) {
            CryptoResult r = FermatTestBase2(a, c, temp1, temp2);
            if (r == CryptoResult::OK)
                r = MillerRabinTest(a, random, context, c, kMillerRabinRounds);
            if (r == CryptoResult::OK) {
                // temp1 holds c - 1 from the Fermat test.
                CRYPTO_TRY(BigNumGcd(a, temp1, e, temp2));
                if (BigNumCompareWord(temp2, 1) == 0)
                    return CryptoResult::OK;
            } else if (r != CryptoResult::ARG) {
                return r;
            }
        }
        // Steps by the next gap, so every candidate stays prime to 210.
        CRYPTO_TRY(BigNumAddWord(c, kWheel[position]));
        position = (position + 1) % 48;
    }
}

CryptoResult RsaGenerateComponents(const CryptoAllocator* a, RsaRandomCallback random,
                                   void* context, uint32_t bits, const uint8_t* publicExponent,
                                   uint32_t exponentLength, uint8_t* n, uint32_t nLength,
                                   uint8_t* d, uint32_t dLength, uint8_t* p, uint32_t pLength,
                                   uint8_t* q, uint32_t qLength, uint8_t* dP, uint32_t dPLength,
                                   uint8_t* dQ, uint32_t dQLength, uint8_t* qInv,
                                   uint32_t qInvLength) {
    if (!random || !ValidBits(bits))
        return CryptoResult::ARG;
    const uint32_t length = bits / 8;
    if (!n || !d || nLength < length || dLength < length || !publicExponent || !exponentLength)
        return CryptoResult::ARG;
    ScopedNum e(a, BigNumFromBytes(a, publicExponent, exponentLength), false);
    if (!e.n)
        return CryptoResult::MEM;
    const uint32_t eBits = BigNumBitLength(e.n);
    // e must be odd, at least 3, and at most bits−7 bits long; for a 2048-bit key, at most 2041
    // bits.
    if (eBits < 2 || eBits > bits - 7 || !BigNumTestBit(e.n, 0))
        return CryptoResult::ARG;

    // The working numbers get 64 bits of headroom over half the modulus, because the prime search
    // can push a candidate past its half.
    const uint32_t half = bits / 2 + 64;
    Buffer first(a, length / 2), second(a, length / 2);
    ScopedNum pn(a, half, true), qn(a, half, true), pm1(a, half, true), qm1(a, half, true),
        nn(a, bits + 128, false), phi(a, bits + 128, true), dn(a, bits + 64, true),
        t(a, bits + 128, true);
    if (!first.data || !second.data || !pn.n || !qn.n || !pm1.n || !qm1.n || !nn.n || !phi.n ||
        !dn.n || !t.n)
        return CryptoResult::MEM;
    Attempt attempt{a, random, context, bits, e.n, first, second, pn, qn, pm1, qm1, nn, phi, dn, t};
    const Outputs out{n,       d,       p,       q,       dP,       dQ,       qInv,
                      nLength, dLength, pLength, qLength, dPLength, dQLength, qInvLength};
    // Loops with no limit on attempts until one succeeds or a step fails with an error.
    for (;;) {
        bool restart = false;
        CRYPTO_TRY(attempt.Run(out, &restart));
        if (!restart)
            return CryptoResult::OK;
    }
}

CryptoResult GenerateRsaKeyPair(const CryptoAllocator* a, const uint8_t* entropy,
                                uint32_t entropyLength, uint32_t bits,
                                const uint8_t* publicExponent, uint32_t exponentLength, uint8_t* n,
                                uint32_t nLength, uint8_t* d, uint32_t dLength, uint8_t* p,
                                uint32_t pLength, uint8_t* q, uint32_t qLength, uint8_t* dP,
                                uint32_t dPLength, uint8_t* dQ, uint32_t dQLength, uint8_t* qInv,
                                uint32_t qInvLength) {
    // Requires at least 64 bytes of entropy.
    if (!entropy || entropyLength < 64)
        return CryptoResult::ARG;
    RandomGeneratorObject* generator = nullptr;
    // Every random draw below, including candidates, Miller-Rabin bases and round-trip messages,
    // comes from this generator, seeded with the entropy and kKeyGenLabel.
    CRYPTO_TRY(CreateRandomGenerator(&kHashSha512RandomDescriptor, a, 0, entropy, entropyLength,
                                     kKeyGenLabel, sizeof(kKeyGenLabel), &generator));
    const CryptoResult r = RsaGenerateComponents(
        a, GeneratorRandomCallback, generator, bits, publicExponent, exponentLength, n, nLength, d,
        dLength, p, pLength, q, qLength, dP, dPLength, dQ, dQLength, qInv, qInvLength);
    // The generator is freed whether or not generation succeeded.
    FreeRandomGenerator(generator);
    return r;
}

CryptoResult RsaGenerateKeyObjects(const CryptoAllocator* a, RsaRandomCallback random,
                                   void* context, const RsaKeyGenSpec* spec, RsaKey** publicKey,
                                   RsaKey** privateKey) {
    if (!spec || !publicKey || !privateKey || !ValidBits(spec->modulusBits) ||
        !spec->publicExponent || !spec->exponentLength)
        return CryptoResult::ARG;
    // n and d take the full length; p, q and the CRT values take half of it each.
    const uint32_t length = spec->modulusBits / 8, half = length / 2;
    Buffer n(a, length), d(a, length), p(a, half), q(a, half), dP(a, half), dQ(a, half),
        qInv(a, half);
    if (!n.data || !d.data || !p.data || !q.data || !dP.data || !dQ.data || !qInv.data)
        return CryptoResult::MEM;
    CRYPTO_TRY(RsaGenerateComponents(a, random, context, spec->modulusBits, spec->publicExponent,
                                     spec->exponentLength, n.data, length, d.data, length, p.data,
                                     half, q.data, half, dP.data, half, dQ.data, half, qInv.data,
                                     half));
    const DerSpan sn{n.data, length}, se{spec->publicExponent, spec->exponentLength};
    uint32_t publicLength = 0, privateLength = 0;
    // Each writer runs twice: first with a null buffer to measure the encoding, then into a buffer
    // of exactly that size.
    CRYPTO_TRY(DerWriteRsaPublicKey(sn, se, nullptr, 0, &publicLength));
    const DerSpan sd{d.data, length}, sp{p.data, half}, sq{q.data, half}, sdp{dP.data, half},
        sdq{dQ.data, half}, sqi{qInv.data, half};
    CRYPTO_TRY(
        DerWriteRsaPrivateKey(sn, sd, se, sp, sq, sdp, sdq, sqi, nullptr, 0, &privateLength));
    Buffer publicDer(a, publicLength), privateDer(a, privateLength);
    if (!publicDer.data || !privateDer.data)
        return CryptoResult::MEM;
    CRYPTO_TRY(DerWriteRsaPublicKey(sn, se, publicDer.data, publicLength, &publicLength));
    CRYPTO_TRY(DerWriteRsaPrivateKey(sn, sd, se, sp, sq, sdp, sdq, sqi, privateDer.data,
                                     privateLength, &privateLength));
    RsaKey *pub = nullptr, *priv = nullptr;
    // n has exactly modulusBits bits, so its top byte is nonzero and the bit-length check in
    // RsaCreateKeyFromBytes holds for k = length.
    CRYPTO_TRY(RsaCreateKeyFromBytes(a, n.data, length, spec->publicExponent, spec->exponentLength,
                                     RSA_KEY_PUBLIC, publicDer.data, publicLength, &pub));
    const CryptoResult r = RsaCreateKeyFromBytes(a, n.data, length, d.data, length, RSA_KEY_PRIVATE,
                                                 privateDer.data, privateLength, &priv);
    // If the private key cannot be made, the public one is freed and neither output is written.
    // The component buffers are wiped on every return.
    if (r != CryptoResult::OK) {
        RsaFreeKey(pub);
        return r;
    }
    *publicKey = pub;
    *privateKey = priv;
    return CryptoResult::OK;
}

// Makes a new pair with the same modulus length and public exponent as an existing key; for
// example, a 256-byte modulus gives a 2048-bit spec. The reserved argument is ignored.
CryptoResult RsaGenerateKeyObjectsLike(const CryptoAllocator* a, RsaRandomCallback random,
                                       void* context, const void*, const RsaKey* existing,
                                       RsaKey** publicKey, RsaKey** privateKey) {
    if (!existing || !existing->encoding || !existing->encodingLength)
        return CryptoResult::ARG;
    DerSpan e{nullptr, 0};
    // The exponent is read from the existing key's encoding, because a private key's exponent
    // field holds d, not e.
    CryptoResult r =
        existing->kind == RSA_KEY_PRIVATE
            ? DerParseRsaPrivateKey(existing->encoding, existing->encodingLength, nullptr, nullptr,
                                    &e, nullptr, nullptr, nullptr, nullptr, nullptr)
            : DerParseRsaPublicKey(existing->encoding, existing->encodingLength, nullptr, &e);
    CRYPTO_TRY(r);
    const RsaKeyGenSpec spec{8 * existing->modulusLength, e.data, e.length};
    return RsaGenerateKeyObjects(a, random, context, &spec, publicKey, privateKey);
}
