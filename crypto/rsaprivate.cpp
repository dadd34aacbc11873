// RSA private operations by the Chinese remainder theorem with base blinding.
#include "crypto/internal/rsaprivate.h"

#include <atomic>
#include <initializer_list>

#include <pthread.h>

#include "crypto/internal/bignumscope.h"
#include "crypto/internal/montgomery.h"
#include "crypto/random.h"
#include "crypto/rsa.h"

struct RsaPrivateState {
    BigNum *p, *q, *dP, *dQ, *qInv, *e;
    MontModulus *mp, *mq, *mn;
    // The blinding pair A = r^e and B = r^-1 mod n. Each use squares both
    // (still a pair, for r^2); after kBlindingUses uses a fresh r is drawn.
    pthread_mutex_t lock;
    BigNum *blind, *unblind;
    uint32_t uses;
};

namespace {

constexpr uint32_t kBlindingUses = 32;

std::atomic<uint64_t> g_fallbacks{0};

bool Odd(const BigNum* x) {
    return BigNumTestBit(x, 0) && BigNumCompareWord(x, 1) > 0;
}

// x - 1 into a new number; null on heap failure.
BigNum* MinusOne(const CryptoAllocator* a, const BigNum* x) {
    BigNum* out = nullptr;
    if (BigNumDuplicate(a, x, &out) != CryptoResult::OK)
        return nullptr;
    BigNumSubWord(out, 1);
    return out;
}

// Whether d mod (prime - 1) == dPart. MEM through *result.
bool ExponentMatches(const CryptoAllocator* a, const BigNum* d, const BigNum* prime,
                     const BigNum* dPart, CryptoResult* result) {
    BigNum* pm1 = MinusOne(a, prime);
    SecretNum rest(a, BigNumCapacityBits(prime));
    bool same = false;
    if (!pm1 || !rest.n)
        *result = CryptoResult::MEM;
    else if ((*result = BigNumMod(a, d, pm1, rest.n)) == CryptoResult::OK)
        same = BigNumCompare(rest.n, dPart) == 0;
    BigNumFreeSecret(a, pm1);
    return same;
}

// The checks that make the CRT result equal input^d mod n: n = p q with p, q
// odd, dP and dQ the reductions of d, qInv the inverse of q mod p, e > 1.
CryptoResult CheckComponents(const CryptoAllocator* a, const BigNum* n, const BigNum* d,
                             const RsaPrivateState* s, bool* usable) {
    *usable = false;
    if (!Odd(s->p) || !Odd(s->q) || BigNumCompareWord(s->e, 1) <= 0 ||
        BigNumCompare(s->qInv, s->p) >= 0 || BigNumIsZero(s->dP) || BigNumIsZero(s->dQ))
        return CryptoResult::OK;
    SecretNum product(a, BigNumCapacityBits(s->p) + BigNumCapacityBits(s->q) + 32);
    if (!product.n)
        return CryptoResult::MEM;
    CRYPTO_TRY(BigNumMul(s->p, s->q, product.n));
    if (BigNumCompare(product.n, n) != 0)
        return CryptoResult::OK;
    CryptoResult r = CryptoResult::OK;
    if (!ExponentMatches(a, d, s->p, s->dP, &r) || !ExponentMatches(a, d, s->q, s->dQ, &r))
        return r;
    CRYPTO_TRY(BigNumMul(s->qInv, s->q, product.n));
    CRYPTO_TRY(BigNumMod(a, product.n, s->p, product.n));
    *usable = BigNumCompareWord(product.n, 1) == 0;
    return CryptoResult::OK;
}

CryptoResult DrawBelow(const CryptoAllocator* a, const BigNum* n, uint32_t length, BigNum* out) {
    uint8_t bytes[4096 + 8];
    if (length > sizeof bytes)
        return CryptoResult::ARG;
    do {
        if (GenerateRandomBytes(a, nullptr, 0, length, bytes) != 0)
            return CryptoResult::MEM;
        const CryptoResult r = BigNumSetBytes(out, bytes, length);
        WipeBuffer(bytes, length);
        CRYPTO_TRY(r);
        CRYPTO_TRY(BigNumMod(a, out, n, out));
    } while (BigNumCompareWord(out, 1) <= 0);
    return CryptoResult::OK;
}

// A fresh pair: r at random, A = r^e, B = r^-1. The inverse is worked out on
// r t for another random t (and multiplied by t afterwards), so that the
// variable-time Euclid never sees r itself.
CryptoResult NewBlinding(const CryptoAllocator* a, RsaPrivateState* s, const BigNum* n,
                         uint32_t length) {
    const uint32_t bits = BigNumCapacityBits(n) + 64;
    SecretNum r(a, bits), t(a, bits), rt(a, bits), inverse(a, bits);
    if (!r.n || !t.n || !rt.n || !inverse.n)
        return CryptoResult::MEM;
    for (;;) {
        CRYPTO_TRY(DrawBelow(a, n, length, r.n));
        CRYPTO_TRY(DrawBelow(a, n, length, t.n));
        CRYPTO_TRY(MontModMul(a, s->mn, r.n, t.n, rt.n));
        const CryptoResult found = BigNumModDiv(a, BigNumOne(), rt.n, n, inverse.n, nullptr);
        if (found == CryptoResult::NODIV || found == CryptoResult::DIV0)
            continue; // r t shares a factor with n: never for a real key
        CRYPTO_TRY(found);
        break;
    }
    CRYPTO_TRY(MontModMul(a, s->mn, inverse.n, t.n, s->unblind));
    CRYPTO_TRY(MontModExp(a, s->mn, r.n, s->e, false, 0, s->blind));
    s->uses = 0;
    return CryptoResult::OK;
}

// Copies the pair for one operation, refreshing or squaring it first.
CryptoResult TakeBlinding(const CryptoAllocator* a, RsaPrivateState* s, const BigNum* n,
                          uint32_t length, BigNum* blind, BigNum* unblind) {
    pthread_mutex_lock(&s->lock);
    CryptoResult r = CryptoResult::OK;
    if (s->uses == 0 || s->uses >= kBlindingUses)
        r = NewBlinding(a, s, n, length);
    else if ((r = MontModMul(a, s->mn, s->blind, s->blind, s->blind)) == CryptoResult::OK)
        r = MontModMul(a, s->mn, s->unblind, s->unblind, s->unblind);
    if (r == CryptoResult::OK) {
        ++s->uses;
        r = BigNumCopy(blind, s->blind);
        if (r == CryptoResult::OK)
            r = BigNumCopy(unblind, s->unblind);
    } else {
        s->uses = 0;
    }
    pthread_mutex_unlock(&s->lock);
    return r;
}

/*
 * y = x^d mod n from the halves: yp = x^dP mod p, yq = x^dQ mod q, then
 * Garner's step y = yq + q ((yp - yq) qInv mod p), which is below p q.
 * The input is blinded first (x A = x r^e, whose d-th power is x^d r) and the
 * result unblinded with r^-1.
 */
CryptoResult CrtOperation(const CryptoAllocator* a, RsaPrivateState* s, const BigNum* n,
                          const BigNum* x, uint32_t length, BigNum* y) {
    const uint32_t bits = BigNumCapacityBits(n) + 64;
    SecretNum blind(a, bits), unblind(a, bits), xb(a, bits), xp(a, bits), xq(a, bits), yp(a, bits),
        yq(a, bits), t(a, bits), h(a, bits), product(a, 2 * bits);
    for (const SecretNum* v : {&blind, &unblind, &xb, &xp, &xq, &yp, &yq, &t, &h, &product})
        if (!v->n)
            return CryptoResult::MEM;
    CRYPTO_TRY(TakeBlinding(a, s, n, length, blind.n, unblind.n));
    CRYPTO_TRY(MontModMul(a, s->mn, x, blind.n, xb.n));
    CRYPTO_TRY(BigNumMod(a, xb.n, s->p, xp.n));
    CRYPTO_TRY(BigNumMod(a, xb.n, s->q, xq.n));
    // The halves run together over the longer prime's full length, whatever
    // dP and dQ are.
    const uint32_t pBits = BigNumBitLength(s->p), qBits = BigNumBitLength(s->q);
    CRYPTO_TRY(MontModExpPair(a, s->mp, xp.n, s->dP, s->mq, xq.n, s->dQ,
                              pBits > qBits ? pBits : qBits, yp.n, yq.n));
    CRYPTO_TRY(BigNumMod(a, yq.n, s->p, t.n)); // q may exceed p in imported keys
    if (BigNumCompare(yp.n, t.n) < 0)
        CRYPTO_TRY(BigNumAdd(yp.n, s->p, yp.n));
    CRYPTO_TRY(BigNumSub(yp.n, t.n));
    CRYPTO_TRY(MontModMul(a, s->mp, yp.n, s->qInv, h.n));
    CRYPTO_TRY(BigNumMul(s->q, h.n, product.n));
    CRYPTO_TRY(BigNumAdd(product.n, yq.n, product.n));
    return MontModMul(a, s->mn, product.n, unblind.n, y);
}

} // namespace

CryptoResult RsaPrivateStateCreate(const CryptoAllocator* a, const BigNum* n, const BigNum* d,
                                   const uint8_t* encoding, uint32_t encodingLength,
                                   RsaPrivateState** out) {
    *out = nullptr;
    DerSpan e{}, p{}, q{}, dP{}, dQ{}, qInv{};
    if (!encoding || !n || !d || !Odd(n) ||
        DerParseRsaPrivateKey(encoding, encodingLength, nullptr, nullptr, &e, &p, &q, &dP, &dQ,
                              &qInv) != CryptoResult::OK)
        return CryptoResult::OK;
    for (const DerSpan* span : {&e, &p, &q, &dP, &dQ, &qInv})
        if (span->length == 0)
            return CryptoResult::OK;
    auto* s = static_cast<RsaPrivateState*>(CryptoAlloc(a, sizeof(RsaPrivateState)));
    if (!s)
        return CryptoResult::MEM;
    ZeroBuffer(s, sizeof *s);
    pthread_mutex_init(&s->lock, nullptr);
    s->p = BigNumFromBytes(a, p.data, p.length);
    s->q = BigNumFromBytes(a, q.data, q.length);
    s->dP = BigNumFromBytes(a, dP.data, dP.length);
    s->dQ = BigNumFromBytes(a, dQ.data, dQ.length);
    s->qInv = BigNumFromBytes(a, qInv.data, qInv.length);
    s->e = BigNumFromBytes(a, e.data, e.length);
    s->blind = BigNumAlloc(a, BigNumCapacityBits(n));
    s->unblind = BigNumAlloc(a, BigNumCapacityBits(n));
    CryptoResult r = CryptoResult::MEM;
    bool usable = false;
    if (s->p && s->q && s->dP && s->dQ && s->qInv && s->e && s->blind && s->unblind)
        r = CheckComponents(a, n, d, s, &usable);
    if (r == CryptoResult::OK && usable) {
        r = MontCreate(a, s->p, &s->mp);
        if (r == CryptoResult::OK)
            r = MontCreate(a, s->q, &s->mq);
        if (r == CryptoResult::OK)
            r = MontCreate(a, n, &s->mn);
    }
    if (r != CryptoResult::OK || !usable) {
        RsaPrivateStateFree(a, s);
        return r;
    }
    *out = s;
    return CryptoResult::OK;
}

void RsaPrivateStateFree(const CryptoAllocator* a, RsaPrivateState* s) {
    if (!s)
        return;
    for (BigNum* secret : {s->p, s->q, s->dP, s->dQ, s->qInv, s->blind, s->unblind})
        BigNumFreeSecret(a, secret);
    BigNumFree(a, s->e);
    MontFree(a, s->mp);
    MontFree(a, s->mq);
    MontFree(a, s->mn);
    pthread_mutex_destroy(&s->lock);
    ZeroBuffer(s, sizeof *s);
    CryptoFree(a, s);
}

CryptoResult RsaPrivateStateOperation(const CryptoAllocator* a, RsaPrivateState* s, const BigNum* n,
                                      const BigNum* d, const uint8_t* input, uint32_t length,
                                      uint8_t* output) {
    const uint32_t bits = BigNumCapacityBits(n) + 64;
    SecretNum x(a, 8 * length + 64), y(a, bits), check(a, bits);
    if (!x.n || !y.n || !check.n)
        return CryptoResult::MEM;
    CRYPTO_TRY(BigNumSetBytes(x.n, input, length));
    if (BigNumCompare(x.n, n) >= 0)
        return CryptoResult::ARG;
    CRYPTO_TRY(CrtOperation(a, s, n, x.n, length, y.n));
    // y^e must give the input back; anything else (a fault, or a key whose e
    // does not belong to its d) is answered by d over n.
    CRYPTO_TRY(MontModExp(a, s->mn, y.n, s->e, false, 0, check.n));
    if (BigNumCompare(check.n, x.n) != 0) {
        g_fallbacks.fetch_add(1, std::memory_order_relaxed);
        return RsaRawOperation(a, input, length, n, d, output, length);
    }
    return BigNumToBytes(y.n, output, length);
}

uint64_t RsaPrivateFallbackCount() {
    return g_fallbacks.load(std::memory_order_relaxed);
}
