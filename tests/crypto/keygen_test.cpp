// RSA key generation: every generated key is checked by /usr/bin/python3
// (primality, p > q, sizes, e.d = 1 mod phi, the CRT values) and its PKCS#1
// encoding by `openssl rsa -check`; fixed streams whose prime search carries a
// prime past its half; then the parameter limits, determinism of the
// entropy-driven entry, callback failures and the prime-search steps.
#include "crypto/rsakeygen.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "tests/crypto/vectors.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/tempdir.h"

#if defined(VYN_TEST_ASAN)
// Tests below read this flag to skip the slowest sizes (2048-bit keys) when the build runs under
// AddressSanitizer.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

namespace {

using cryptotest::ToHex;

// Ignores its context and maps a zero return from GenerateRandomBytes to OK and anything else to
// MEM, so a failing system source is reported as MEM rather than as one of the codes the tests
// expect from the generator.
CryptoResult SystemRandom(void*, uint8_t* out, uint32_t count) {
    return GenerateRandomBytes(nullptr, nullptr, 0, count, out) == 0 ? CryptoResult::OK
                                                                     : CryptoResult::MEM;
}

// Fails with KEYLEN on the given call (1-based), counting calls.
struct CountingSource {
    // Counts every invocation, including the one that fails.
    int calls = 0;
    // The counter is incremented before the comparison, so the first call compares 1; a failAt of
    // 0 therefore never triggers a failure.
    int failAt = 0;
};

// With failAt 3, calls 1 and 2 return system bytes and call 3 returns KEYLEN without writing to
// out. ParameterLimits reads KEYLEN as proof that the parameters passed validation and the source
// was reached.
CryptoResult CountingRandom(void* context, uint8_t* out, uint32_t count) {
    CountingSource* source = static_cast<CountingSource*>(context);
    if (++source->calls == source->failAt)
        return CryptoResult::KEYLEN;
    return SystemRandom(nullptr, out, count);
}

// Big-endian bytes of 65537, the public exponent used by most of the tests.
const uint8_t kF4[] = {0x01, 0x00, 0x01};

// A deterministic source (xorshift64) for the Miller-Rabin bases and the
// scripted key streams, so that a verdict never depends on the run.
CryptoResult XorshiftRandom(void* context, uint8_t* out, uint32_t count) {
    // The state is taken by reference, so each call advances the caller's variable, and the same
    // seed always yields the same byte sequence.
    uint64_t& x = *static_cast<uint64_t*>(context);
    for (uint32_t i = 0; i < count; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // One full xorshift step runs per output byte, and only the low 8 bits of the new state
        // are emitted.
        out[i] = static_cast<uint8_t>(x);
    }
    return CryptoResult::OK;
}

// A fixed stream: the scripted bytes first, then xorshift64 from a fixed state.
struct ScriptedSource {
    // Handed out in order; used indexes the next unread byte, and once it reaches the end the
    // bytes come from state instead.
    std::vector<uint8_t> script;
    size_t used = 0;
    uint64_t state = 0x9E3779B97F4A7C15ull;
};

CryptoResult ScriptedRandom(void* context, uint8_t* out, uint32_t count) {
    ScriptedSource* source = static_cast<ScriptedSource*>(context);
    // Bytes are taken one at a time, so a single request can straddle the end of the script. For
    // example, a 4-byte script and a 6-byte request give the four scripted bytes followed by two
    // xorshift bytes.
    for (uint32_t i = 0; i < count; ++i) {
        if (source->used < source->script.size())
            out[i] = source->script[source->used++];
        else
            XorshiftRandom(&source->state, out + i, 1);
    }
    return CryptoResult::OK;
}

// Buffers sized for a key of the given bit count: n and d get bits/8 bytes and the five prime and
// CRT parts get bits/16. For 32 bits that is 4 and 2 bytes. Integer division rounds down, which is
// why ParameterLimits enlarges odd sizes before building one.
struct Components {
    std::vector<uint8_t> n, d, p, q, dP, dQ, qInv;
    explicit Components(uint32_t bits)
        : n(bits / 8), d(bits / 8), p(bits / 16), q(bits / 16), dP(bits / 16), dQ(bits / 16),
          qInv(bits / 16) {}
};

CryptoResult Generate(uint32_t bits, const uint8_t* e, uint32_t eLength, Components* c,
                      RsaRandomCallback random = SystemRandom, void* context = nullptr) {
    // Passes each buffer together with its own size. The source defaults to the system one, so
    // callers only name a callback when they need a scripted or failing stream.
    return RsaGenerateComponents(nullptr, random, context, bits, e, eLength, c->n.data(),
                                 c->n.size(), c->d.data(), c->d.size(), c->p.data(), c->p.size(),
                                 c->q.data(), c->q.size(), c->dP.data(), c->dP.size(), c->dQ.data(),
                                 c->dQ.size(), c->qInv.data(), c->qInv.size());
}

// Python checks every property a generated key must have; prints "ok".
void CheckWithPython(uint32_t bits, const std::vector<uint8_t>& e, const Components& c) {
    // The need rule requires the two primes to differ in at least B/2 - 100 bits above 400 bits,
    // and in B/4 bits otherwise. For example, B = 512 gives 156 and B = 32 gives 8; B = 400 takes
    // the B/4 branch because the comparison is strict. On failure the script prints the list of
    // check results so that the failing property can be seen.
    const std::string script =
        "import sys, random\n"
        "B, *hexes = sys.stdin.read().split()\n"
        "B = int(B)\n"
        "e, n, d, p, q, dp, dq, qi = (int(v, 16) for v in hexes)\n"
        "def prime(m):\n"
        "    s, t = 0, m - 1\n"
        "    while t % 2 == 0: s, t = s + 1, t // 2\n"
        "    for _ in range(40):\n"
        "        x = pow(random.randrange(2, m - 1), t, m)\n"
        "        if x in (1, m - 1): continue\n"
        "        for _ in range(s - 1):\n"
        "            x = x * x % m\n"
        "            if x == m - 1: break\n"
        "        else: return False\n"
        "    return True\n"
        "phi = (p - 1) * (q - 1)\n"
        "need = B // 2 - 100 if B > 400 else B // 4\n"
        "checks = [prime(p), prime(q), p > q, n == p * q, n.bit_length() == B,\n"
        "          (p - q).bit_length() >= need, d.bit_length() > B // 2, e * d % phi == 1,\n"
        "          qi * q % p == 1, dp == d % (p - 1), dq == d % (q - 1)]\n"
        "print('ok' if all(checks) else 'failed %s' % checks)\n";
    // Whitespace-separated: the decimal bit count, then e and the seven components in exactly the
    // order the script unpacks them.
    const std::string input = std::to_string(bits) + " " + ToHex(e) + " " + ToHex(c.n) + " " +
                              ToHex(c.d) + " " + ToHex(c.p) + " " + ToHex(c.q) + " " + ToHex(c.dP) +
                              " " + ToHex(c.dQ) + " " + ToHex(c.qInv);
    const vyntest::ProcessResult r = vyntest::RunProgram({vyntest::kPython, "-c", script}, input);
    // ASSERT returns from this helper at once, so a Python error is reported as a bad exit code
    // rather than as a confusing output mismatch.
    ASSERT_EQ(0, r.exitCode);
    EXPECT_EQ("ok\n", r.output) << bits;
}

// Covers both exponents (3 and 65537), the small sizes 32 and 48 that ParameterLimits shows are
// accepted, and 400, which sits on the boundary of the script's need rule.
TEST(RsaKeyGen, GeneratedKeysHaveEveryProperty) {
    const struct {
        uint32_t bits;
        std::vector<uint8_t> e;
    } cases[] = {{32, {0x01, 0x00, 0x01}},
                 {48, {0x03}},
                 {400, {0x01, 0x00, 0x01}},
                 {512, {0x03}},
                 {1024, {0x01, 0x00, 0x01}}};
    for (const auto& c : cases) {
        Components key(c.bits);
        ASSERT_EQ(CryptoResult::OK, Generate(c.bits, c.e.data(), uint32_t(c.e.size()), &key))
            << c.bits;
        CheckWithPython(c.bits, c.e, key);
    }
}

// Starting points just under the top of their half: the prime search carries
// one of them past it (65528 up to the 17-bit 65537 for a 32-bit key) while the
// product keeps the modulus length. Such a prime does not fit its half-length
// output; the generator must draw new candidates and still return a key.
TEST(RsaKeyGen, PrimeThatOutgrowsItsHalfIsDrawnAgain) {
    // For 32-bit keys each starting point is two bytes and for 48-bit keys three. The other
    // starting point in each script has its top bit set and stays within its half.
    const struct {
        const char* what;
        uint32_t bits;
        std::vector<uint8_t> e;
        std::vector<uint8_t> script; // the first and the second starting point
        uint64_t outgrowing;         // the starting point that outgrows its half
    } cases[] = {
        {"first, 32 bits", 32, {0x01, 0x00, 0x01}, {0xFF, 0xF8, 0x80, 0x10}, 0xFFF8},
        {"second, 32 bits", 32, {0x01, 0x00, 0x01}, {0x80, 0x10, 0xFF, 0xF8}, 0xFFF8},
        {"first, 48 bits", 48, {0x03}, {0xFF, 0xFF, 0xFE, 0x80, 0x00, 0x10}, 0xFFFFFE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Python confirms that the stream reaches the case: the next prime p
        // from the starting point with gcd(p - 1, e) = 1 has more than half the bits.
        const std::string script =
            "import sys\n"
            "start, half, e = (int(v) for v in sys.stdin.read().split())\n"
            "p = start\n"
            "while not (p > 1 and all(p % k for k in range(2, int(p ** 0.5) + 1))\n"
            "           and (p - 1) % e):\n"
            "    p += 1\n"
            "print(p.bit_length() > half)\n";
        // Folds the big-endian exponent bytes into a number: {0x01, 0x00, 0x01} gives 65537 and
        // {0x03} gives 3.
        uint64_t e = 0;
        for (uint8_t byte : c.e)
            e = e << 8 | byte;
        // Python receives start, half = bits/2 and e in decimal. For the 32-bit cases the half is
        // 16, the search from 65528 stops at 65537, which has 17 bits, and the script prints True.
        const vyntest::ProcessResult reached =
            vyntest::RunProgram({vyntest::kPython, "-c", script},
                                std::to_string(c.outgrowing) + " " + std::to_string(c.bits / 2) +
                                    " " + std::to_string(e));
        // Stops the case if the stream no longer reaches a prime that outgrows its half, so a
        // passing key below cannot come from a stream that never took that path.
        ASSERT_EQ("True\n", reached.output);

        // A fresh source per case restarts both the script and the xorshift state, so every case
        // replays the same bytes on every run.
        ScriptedSource source;
        source.script = c.script;
        Components key(c.bits);
        const CryptoResult r =
            Generate(c.bits, c.e.data(), uint32_t(c.e.size()), &key, ScriptedRandom, &source);
        EXPECT_EQ(CryptoResult::OK, r);
        // When generation fails the buffers hold no key, so the Python check would only add noise.
        if (r != CryptoResult::OK)
            continue;
        CheckWithPython(c.bits, c.e, key);
    }
}

// Key objects: the private encoding passes `openssl rsa -check`, and the
// public encoding carries the same modulus.
TEST(RsaKeyGen, KeyObjectsPassOpenSslCheck) {
    // Skips rather than fails, since the check depends on an external program.
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    vyntest::TempDir dir;
    std::vector<uint32_t> sizes = {1024, 2048};
    if (kSanitized)
        sizes = {1024};
    for (uint32_t bits : sizes) {
        SCOPED_TRACE(bits);
        // The spec carries the bit count, the exponent bytes and their length.
        const RsaKeyGenSpec spec{bits, kF4, sizeof(kF4)};
        RsaKey *pub = nullptr, *priv = nullptr;
        ASSERT_EQ(CryptoResult::OK,
                  RsaGenerateKeyObjects(nullptr, SystemRandom, nullptr, &spec, &pub, &priv));
        // RsaFreeKey runs on every exit from this iteration, including an ASSERT failure further
        // down.
        std::unique_ptr<RsaKey, void (*)(RsaKey*)> holdPub(pub, RsaFreeKey),
            holdPriv(priv, RsaFreeKey);
        // modulusLength is in bytes, so a 1024-bit key gives 128.
        EXPECT_EQ(bits / 8, priv->modulusLength);
        EXPECT_EQ(uint32_t(RSA_KEY_PRIVATE), priv->kind);
        EXPECT_EQ(uint32_t(RSA_KEY_PUBLIC), pub->kind);

        // The string is built with an explicit length, so zero bytes inside the DER encoding are
        // kept.
        const std::string privFile =
            dir.write("priv.der", std::string(reinterpret_cast<const char*>(priv->encoding),
                                              priv->encodingLength));
        const std::string pubFile =
            dir.write("pub.der", std::string(reinterpret_cast<const char*>(pub->encoding),
                                             pub->encodingLength));
        // openssl prints "RSA key ok" when the private key's consistency check passes. Both the
        // exit code and the text are required.
        const vyntest::ProcessResult check = vyntest::RunProgram(
            {"openssl", "rsa", "-inform", "DER", "-in", privFile, "-check", "-noout"});
        EXPECT_EQ(0, check.exitCode);
        EXPECT_NE(std::string::npos, check.output.find("RSA key ok")) << check.output;

        std::vector<uint8_t> n(priv->modulusLength);
        BigNumToBytes(priv->modulus, n.data(), n.size());
        // openssl prints the modulus as uppercase hex after "Modulus=". Uppercasing the whole line
        // also turns the prefix into "MODULUS=", so the first 8 characters are put back
        // afterwards.
        std::string expected = "Modulus=" + ToHex(n) + "\n";
        for (char& ch : expected)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        expected.replace(0, 8, "Modulus=");
        // -RSAPublicKey_in reads the PKCS#1 RSAPublicKey form, so this passes only if
        // pub->encoding is in that form.
        const vyntest::ProcessResult modulus =
            vyntest::RunProgram({"openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in",
                                 pubFile, "-noout", "-modulus"});
        EXPECT_EQ(expected, modulus.output);

        // A pair like it: same size and exponent.
        RsaKey *pub2 = nullptr, *priv2 = nullptr;
        // The public key serves as the template. The new pair must match its length and exponent
        // but carry a freshly drawn modulus, which the comparisons below check.
        ASSERT_EQ(CryptoResult::OK, RsaGenerateKeyObjectsLike(nullptr, SystemRandom, nullptr,
                                                              nullptr, pub, &pub2, &priv2));
        std::unique_ptr<RsaKey, void (*)(RsaKey*)> hold2(pub2, RsaFreeKey),
            hold3(priv2, RsaFreeKey);
        EXPECT_EQ(pub->modulusLength, pub2->modulusLength);
        EXPECT_EQ(0, BigNumCompare(pub->exponent, pub2->exponent));
        EXPECT_NE(0, BigNumCompare(pub->modulus, pub2->modulus));
    }
}

TEST(RsaKeyGen, ParameterLimits) {
    // A source that fails at once shows whether the parameters got past the checks.
    const struct {
        // Every case uses a source that fails on its first draw. ARG means the parameters were
        // rejected before any draw, and KEYLEN means they were accepted. The cases show that 31
        // and 40 are rejected while 32 and 48 are accepted, that 32768 is accepted while 32767 and
        // 32784 are not, and that the even exponent 2 and the exponent 1 are both rejected.
        uint32_t bits;
        std::vector<uint8_t> e;
        CryptoResult expected;
    } cases[] = {
        {31, {0x01, 0x00, 0x01}, CryptoResult::ARG},
        {40, {0x01, 0x00, 0x01}, CryptoResult::ARG},
        {32767, {0x01, 0x00, 0x01}, CryptoResult::ARG},
        {32784, {0x01, 0x00, 0x01}, CryptoResult::ARG},
        {32768, {0x01, 0x00, 0x01}, CryptoResult::KEYLEN},
        {32, {0x01, 0x00, 0x01}, CryptoResult::KEYLEN},
        {32, {0x02}, CryptoResult::ARG},
        {32, {0x01}, CryptoResult::ARG},
        {48, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, CryptoResult::ARG},    // 42 bits = B - 6
        {48, {0x01, 0x00, 0x00, 0x00, 0x00, 0x01}, CryptoResult::KEYLEN}, // 41 bits = B - 7
    };
    for (const auto& c : cases) {
        CountingSource source{0, 1};
        // Enlarges buffers for sizes that are not multiples of 16, so any rejection comes from
        // bits itself and not from short buffers. For example, 40 becomes 48, giving a 6-byte n
        // and 3-byte halves.
        Components key(c.bits + c.bits % 16);
        EXPECT_EQ(c.expected,
                  Generate(c.bits, c.e.data(), uint32_t(c.e.size()), &key, CountingRandom, &source))
            << c.bits << " " << ToHex(c.e);
    }
    // n and d buffers shorter than the modulus.
    Components key(512);
    // n is given 63 bytes where a 512-bit modulus needs 64, while d is full length; the call must
    // return ARG.
    EXPECT_EQ(CryptoResult::ARG,
              RsaGenerateComponents(nullptr, SystemRandom, nullptr, 512, kF4, sizeof(kF4),
                                    key.n.data(), 63, key.d.data(), 64, nullptr, 0, nullptr, 0,
                                    nullptr, 0, nullptr, 0, nullptr, 0));

    // The third draw fails: its code comes back unchanged.
    CountingSource third{0, 3};
    // Reuses the 512-bit buffers from above. A call count of exactly 3 shows that generation stops
    // at the failing draw instead of drawing again.
    EXPECT_EQ(CryptoResult::KEYLEN, Generate(512, kF4, sizeof(kF4), &key, CountingRandom, &third));
    EXPECT_EQ(3, third.calls);
}

TEST(RsaKeyGen, EntropyEntryIsDeterministic) {
    std::vector<uint8_t> entropy(64);
    for (size_t i = 0; i < entropy.size(); ++i)
        entropy[i] = static_cast<uint8_t>(i * 7 + 1);
    // Captures entropy by reference, so the bit flipped further down is seen by the later run.
    const auto run = [&](uint32_t entropyLength, Components* c) {
        return GenerateRsaKeyPair(nullptr, entropy.data(), entropyLength, 512, kF4, sizeof(kF4),
                                  c->n.data(), c->n.size(), c->d.data(), c->d.size(), c->p.data(),
                                  c->p.size(), c->q.data(), c->q.size(), c->dP.data(), c->dP.size(),
                                  c->dQ.data(), c->dQ.size(), c->qInv.data(), c->qInv.size());
    };
    Components a(512), b(512), c(512);
    // 63 bytes are rejected while 64 are accepted.
    EXPECT_EQ(CryptoResult::ARG, run(63, &a));
    ASSERT_EQ(CryptoResult::OK, run(64, &a));
    ASSERT_EQ(CryptoResult::OK, run(64, &b));
    EXPECT_EQ(a.n, b.n);
    EXPECT_EQ(a.d, b.d);
    EXPECT_EQ(a.qInv, b.qInv);
    // Flipping only the low bit of the last byte must change the key, which shows that the final
    // entropy byte feeds the derivation.
    entropy[63] ^= 1;
    ASSERT_EQ(CryptoResult::OK, run(64, &c));
    EXPECT_NE(a.n, c.n);
    // Determinism alone does not prove validity, so the fixed key still goes through every
    // property check.
    CheckWithPython(512, {0x01, 0x00, 0x01}, a);
}

// Keys derived from fixed entropy, pinned by the digest of all their
// components: the arithmetic under the search (Montgomery products, the
// window, the sieve) may change, the keys it finds must not.
TEST(RsaKeyGen, KeysFromFixedEntropyStayTheSame) {
    const struct {
        uint32_t bits;
        const char* sha256;
    } cases[] = {
        {32, "0fc3515239147a060eab197912b4058d00d22091f11fb9b16ac12af888039221"},
        {64, "10fb4317de62cdeb7c38a99beca876d18f8c9a580f4125fe0b5ded39136df505"},
        {128, "0c871cd3dc86d08ff6723f2d42003b6b00d9c5a91db4a56457d14e30d7be57a3"},
        {512, "d9f139fcd9096b76e74a36d188b76e9a3f9c014ab27acb13a1ccef4b38abb2c4"},
        {1024, "635ba7cca93f36c57799ac340c31fe995a132b352c72721e996e769321ead890"},
        {2048, "557afb09b307748d024dfc5ae2e7cca90bb71ac1b38c99272315f60b31a4582b"},
    };
    // A different pattern from the determinism test, so the two tests do not pin the same keys.
    std::vector<uint8_t> entropy(64);
    for (size_t i = 0; i < entropy.size(); ++i)
        entropy[i] = static_cast<uint8_t>(i * 13 + 5);
    for (const auto& c : cases) {
        if (kSanitized && c.bits > 1024)
            continue;
        Components k(c.bits);
        ASSERT_EQ(CryptoResult::OK,
                  GenerateRsaKeyPair(nullptr, entropy.data(), 64, c.bits, kF4, sizeof(kF4),
                                     k.n.data(), k.n.size(), k.d.data(), k.d.size(), k.p.data(),
                                     k.p.size(), k.q.data(), k.q.size(), k.dP.data(), k.dP.size(),
                                     k.dQ.data(), k.dQ.size(), k.qInv.data(), k.qInv.size()));
        // Digests n, d, p, q, dP, dQ, qInv concatenated in that order; changing the order or any
        // buffer size changes every pinned digest.
        std::vector<uint8_t> all;
        for (const std::vector<uint8_t>* part : {&k.n, &k.d, &k.p, &k.q, &k.dP, &k.dQ, &k.qInv})
            all.insert(all.end(), part->begin(), part->end());
        uint8_t digest[32];
        ASSERT_EQ(CryptoResult::OK, Sha256Digest(all.data(), uint32_t(all.size()), digest));
        EXPECT_EQ(ToHex(digest, 32), c.sha256) << c.bits << " bits";
    }
}

// Writes value as 8 bytes, most significant first, and loads them into a new BigNum. The caller
// owns the result and frees it with BigNumFree.
BigNum* Number(uint64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    BigNum* n = BigNumAlloc(nullptr, 128);
    BigNumSetBytes(n, bytes, 8);
    return n;
}

// Reads the number back as 8 bytes, most significant first. The tests rely on Value(Number(x))
// returning x.
uint64_t Value(const BigNum* n) {
    uint8_t bytes[8];
    BigNumToBytes(n, bytes, 8);
    uint64_t v = 0;
    for (uint8_t b : bytes)
        v = v << 8 | b;
    return v;
}

// Small primes and composites: the test used to spin for ever on 2 (every
// base modulo 2 is 0 or 1 and was drawn again); the Carmichael numbers fool
// Fermat tests of every base prime to them, but not Miller-Rabin.
TEST(RsaKeyGen, MillerRabinOnSmallValues) {
    // Expected verdicts are OK for primes, ARG for composites and DATA for 0 and 1. The composites
    // include squares of primes, powers of two up to 2^32, and the Carmichael numbers 561, 1105
    // and 1729.
    const uint64_t primes[] = {2, 3, 5, 7, 11, 13, 97, 251, 257, 7919, 65521, 65537, 4294967291ull};
    const uint64_t composites[] = {4,
                                   6,
                                   8,
                                   9,
                                   15,
                                   21,
                                   25,
                                   49,
                                   91,
                                   121,
                                   256,
                                   341,
                                   561,
                                   1105,
                                   1729,
                                   2047,
                                   2465,
                                   2821,
                                   3277,
                                   6601,
                                   8911,
                                   10585,
                                   15841,
                                   29341,
                                   41041,
                                   46657,
                                   52633,
                                   62745,
                                   63973,
                                   75361,
                                   101101,
                                   825265,
                                   4294967293ull,
                                   4294967296ull};
    // One state is shared across all calls, so reordering or adding values changes which bases
    // every later value sees.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (uint64_t value : primes) {
        BigNum* n = Number(value);
        EXPECT_EQ(CryptoResult::OK, MillerRabinTest(nullptr, XorshiftRandom, &state, n, 20))
            << value;
        BigNumFree(nullptr, n);
    }
    for (uint64_t value : composites) {
        BigNum* n = Number(value);
        EXPECT_EQ(CryptoResult::ARG, MillerRabinTest(nullptr, XorshiftRandom, &state, n, 20))
            << value;
        BigNumFree(nullptr, n);
    }
    for (uint64_t value : {0ull, 1ull}) {
        BigNum* n = Number(value);
        EXPECT_EQ(CryptoResult::DATA, MillerRabinTest(nullptr, XorshiftRandom, &state, n, 10))
            << value;
        BigNumFree(nullptr, n);
    }
}

// Position starts at 99, so a call that never writes it cannot pass. Going by the table, starts
// land on residues modulo 210 = 2·3·5·7. 209 and 418 are already at residue 209 (position 0); 210
// and 2100 move up to residue 1 (position 1), as does 1 itself; and 212 moves up to 221, residue
// 11 (position 2).
TEST(RsaKeyGen, PrimeSearchSteps) {
    const struct {
        uint64_t start, aligned;
        uint32_t position;
    } alignments[] = {
        {209, 209, 0}, {210, 211, 1}, {2100, 2101, 1}, {212, 221, 2}, {1, 1, 1}, {418, 419, 0},
    };
    for (const auto& c : alignments) {
        BigNum* n = Number(c.start);
        uint32_t position = 99;
        ASSERT_EQ(CryptoResult::OK, AlignToPrimeWheel(nullptr, n, &position));
        EXPECT_EQ(c.aligned, Value(n)) << c.start;
        EXPECT_EQ(c.position, position) << c.start;
        BigNumFree(nullptr, n);
    }

    // 561 = 3.11.17 fools the Fermat test but not Miller-Rabin; the rest are plain.
    const struct {
        uint64_t value;
        CryptoResult fermat, millerRabin;
    } tests[] = {
        {561, CryptoResult::OK, CryptoResult::ARG},
        {65537, CryptoResult::OK, CryptoResult::OK},
        {4294967291ull, CryptoResult::OK, CryptoResult::OK},
        {4294967293ull, CryptoResult::ARG, CryptoResult::ARG}, // 9241 x 464773
        {1000000007ull * 3, CryptoResult::ARG, CryptoResult::ARG},
    };
    for (const auto& c : tests) {
        BigNum* n = Number(c.value);
        BigNum* t = BigNumAlloc(nullptr, 128);
        BigNum* r = BigNumAlloc(nullptr, 128);
        EXPECT_EQ(c.fermat, FermatTestBase2(nullptr, n, t, r)) << c.value;
        // After FermatTestBase2, t must hold the value minus one; the test checks this for every
        // entry.
        EXPECT_EQ(c.value - 1, Value(t));
        // A fresh state per entry makes each Miller-Rabin verdict independent of the entries
        // before it.
        uint64_t state = 0x2545F4914F6CDD1Dull;
        EXPECT_EQ(c.millerRabin, MillerRabinTest(nullptr, XorshiftRandom, &state, n, 10))
            << c.value;
        BigNumFree(nullptr, n);
        BigNumFree(nullptr, t);
        BigNumFree(nullptr, r);
    }

    // From 2^31 the next prime p with gcd(p - 1, 3) = 1.
    BigNum* c = Number(0x80000000ull);
    BigNum* e = Number(3);
    BigNum* t1 = BigNumAlloc(nullptr, 128);
    BigNum* t2 = BigNumAlloc(nullptr, 128);
    uint64_t state = 0x2545F4914F6CDD1Dull;
    ASSERT_EQ(CryptoResult::OK, FindNextPrime(nullptr, XorshiftRandom, &state, c, e, t1, t2));
    // The search starts at 2^31 + 1 because 2^31 is even. Trial division up to 46340 is enough,
    // since 46341² already exceeds 2^31 by a margin wider than the gap to the result.
    const std::string script = "p = 2**31 + 1\n"
                               "while not (all(p % k for k in range(2, 46341)) and (p - 1) % 3):\n"
                               "    p += 1\n"
                               "print(p)\n";
    const vyntest::ProcessResult r = vyntest::RunProgram({vyntest::kPython, "-c", script});
    EXPECT_EQ(r.output, std::to_string(Value(c)) + "\n");
    EXPECT_EQ(Value(c) - 1, Value(t1));
    BigNum* even = Number(4);
    // c now holds the prime found above; an even exponent is rejected with ARG.
    EXPECT_EQ(CryptoResult::ARG, FindNextPrime(nullptr, XorshiftRandom, &state, c, even, t1, t2));
    for (BigNum* n : {c, e, t1, t2, even})
        BigNumFree(nullptr, n);
}

} // namespace
