// Hash_DRBG, HMAC_DRBG and CTR_DRBG against OpenSSL's EVP_RAND generators of
// the same mechanism, fed the same entropy, nonce, personalisation, reseed
// entropy and additional inputs through OpenSSL's TEST-RAND parent; and the
// rules the core adds: the continuous test, the request and reseed limits, the
// sticky error state and the failure paths of allocation.
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "crypto/aes.h"
#include "crypto/internal/drbg.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"
#include "tests/crypto/test_allocator.h"
#include "tests/crypto/vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;
using cryptotest::ToHex;

Bytes RandomBytes(std::mt19937& rng, size_t n) {
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

struct Mechanism {
    const char* label;
    const RandomDescriptor* descriptor;
    const char* opensslName; // EVP_RAND name
    const char* digest;      // or null
    const char* cipher;      // or null
    uint32_t block;
};

const Mechanism kMechanisms[] = {
    {"HASH_SHA256", &kHashSha256RandomDescriptor, "HASH-DRBG", "SHA256", nullptr, 32},
    {"HASH_SHA512", &kHashSha512RandomDescriptor, "HASH-DRBG", "SHA512", nullptr, 64},
    {"HMAC_SHA256", &kHmacSha256RandomDescriptor, "HMAC-DRBG", "SHA256", nullptr, 32},
    {"HMAC_SHA512", &kHmacSha512RandomDescriptor, "HMAC-DRBG", "SHA512", nullptr, 64},
    {"CTR_AES256_DF", &kCtrAes256DfRandomDescriptor, "CTR-DRBG", nullptr, "AES-256-CTR", 16},
};

// One run: instantiate, reseed, then one generate per entry of `requests`.
struct DrbgRun {
    Bytes entropy, nonce, personalisation, reseedEntropy, reseedAdditional;
    std::vector<std::pair<Bytes, uint32_t>> requests; // additional input, byte count
};

// OpenSSL's generator of the mechanism under a TEST-RAND parent that hands
// out exactly the bytes given.
class OpenSslDrbg {
public:
    OpenSslDrbg(const Mechanism& m, bool useDf = true) {
        EVP_RAND* test = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
        EVP_RAND* rand = EVP_RAND_fetch(nullptr, m.opensslName, nullptr);
        if (test && rand) {
            parent_ = EVP_RAND_CTX_new(test, nullptr);
            unsigned strength = 256;
            OSSL_PARAM p[] = {OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
                              OSSL_PARAM_construct_end()};
            ok_ = parent_ && EVP_RAND_CTX_set_params(parent_, p) &&
                  EVP_RAND_instantiate(parent_, strength, 0, nullptr, 0, nullptr);
            drbg_ = ok_ ? EVP_RAND_CTX_new(rand, parent_) : nullptr;
            int df = useDf ? 1 : 0;
            OSSL_PARAM q[4];
            int n = 0;
            if (std::string(m.opensslName) == "HMAC-DRBG")
                q[n++] = OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC,
                                                          const_cast<char*>("HMAC"), 0);
            if (m.digest)
                q[n++] = OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST,
                                                          const_cast<char*>(m.digest), 0);
            if (m.cipher) {
                q[n++] = OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER,
                                                          const_cast<char*>(m.cipher), 0);
                q[n++] = OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &df);
            }
            q[n] = OSSL_PARAM_construct_end();
            ok_ = ok_ && drbg_ && EVP_RAND_CTX_set_params(drbg_, q);
        }
        EVP_RAND_free(test);
        EVP_RAND_free(rand);
    }
    ~OpenSslDrbg() {
        EVP_RAND_CTX_free(drbg_);
        EVP_RAND_CTX_free(parent_);
    }

    // The outputs of every request, or an empty list on any failure.
    std::vector<Bytes> Play(const DrbgRun& run) {
        std::vector<Bytes> outputs;
        if (!ok_ || !Feed(run.entropy, &run.nonce) ||
            !EVP_RAND_instantiate(drbg_, 256, 0, Personalisation(run.personalisation),
                                  run.personalisation.size(), nullptr) ||
            !Feed(run.reseedEntropy, nullptr) ||
            !EVP_RAND_reseed(drbg_, 0, nullptr, 0, Data(run.reseedAdditional),
                             run.reseedAdditional.size()))
            return {};
        for (const auto& [additional, count] : run.requests) {
            Bytes out(count);
            if (!EVP_RAND_generate(drbg_, out.data(), count, 256, 0, Data(additional),
                                   additional.size()))
                return {};
            outputs.push_back(out);
        }
        return outputs;
    }

private:
    static const unsigned char* Data(const Bytes& b) { return b.empty() ? nullptr : b.data(); }
    // OpenSSL puts a text of its own in place of a null personalisation; an
    // empty one must be passed as a pointer with length 0.
    static const unsigned char* Personalisation(const Bytes& b) {
        static const unsigned char none = 0;
        return b.empty() ? &none : b.data();
    }
    bool Feed(const Bytes& entropy, const Bytes* nonce) {
        OSSL_PARAM p[3];
        int n = 0;
        p[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_RAND_PARAM_TEST_ENTROPY, const_cast<uint8_t*>(entropy.data()), entropy.size());
        if (nonce && !nonce->empty())
            p[n++] = OSSL_PARAM_construct_octet_string(
                OSSL_RAND_PARAM_TEST_NONCE, const_cast<uint8_t*>(nonce->data()), nonce->size());
        p[n] = OSSL_PARAM_construct_end();
        return EVP_RAND_CTX_set_params(parent_, p);
    }

    EVP_RAND_CTX* parent_ = nullptr;
    EVP_RAND_CTX* drbg_ = nullptr;
    bool ok_ = false;
};

// The same run through one of our descriptors; DATA etc. end it early.
std::vector<Bytes> PlayOurs(const RandomDescriptor* d, const DrbgRun& run, uint32_t flags = 0) {
    std::vector<Bytes> outputs;
    void* state = nullptr;
    auto len = [](const Bytes& b) { return static_cast<uint32_t>(b.size()); };
    if (d->instantiate(nullptr, flags, run.entropy.data(), len(run.entropy), run.nonce.data(),
                       len(run.nonce), run.personalisation.data(), len(run.personalisation),
                       &state) != CryptoResult::OK)
        return {};
    if (d->reseed(state, run.reseedEntropy.data(), len(run.reseedEntropy),
                  run.reseedAdditional.data(), len(run.reseedAdditional)) == CryptoResult::OK) {
        for (const auto& [additional, count] : run.requests) {
            Bytes out(count);
            if (d->generate(state, additional.data(), len(additional), count, out.data()) !=
                CryptoResult::OK)
                break;
            outputs.push_back(out);
        }
    }
    d->uninstantiate(state);
    return outputs;
}

class DrbgTest : public ::testing::TestWithParam<Mechanism> {};

// Random runs with the lengths that matter: no, short and long personalisation
// and additional input; requests of 1, a block, a block and one, and several
// blocks with a partial tail. (A request of 0 bytes is left out: OpenSSL
// returns at once, where these generators still update their state.)
TEST_P(DrbgTest, MatchesOpenSsl) {
    const Mechanism& m = GetParam();
    std::mt19937 rng(0x5eed0000u + m.block);
    const uint32_t extraLengths[] = {0, 7, 32, 100};
    const uint32_t counts[] = {1, m.block, m.block + 1, 4 * m.block, 1000, 2 * m.block - 1};
    for (int round = 0; round < 24; ++round) {
        DrbgRun run;
        run.entropy = RandomBytes(rng, 32);
        run.nonce = RandomBytes(rng, 16);
        run.personalisation = RandomBytes(rng, extraLengths[round % 4]);
        run.reseedEntropy = RandomBytes(rng, 32);
        run.reseedAdditional = RandomBytes(rng, extraLengths[(round / 4) % 4]);
        for (int i = 0; i < 3; ++i)
            run.requests.emplace_back(RandomBytes(rng, extraLengths[(round + i) % 4]),
                                      counts[(round + i) % 6]);
        OpenSslDrbg reference(m);
        const auto expected = reference.Play(run);
        ASSERT_EQ(expected.size(), run.requests.size()) << "OpenSSL refused the run";
        const auto got = PlayOurs(m.descriptor, run);
        ASSERT_EQ(got.size(), expected.size()) << m.label << " round " << round;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(ToHex(got[i]), ToHex(expected[i])) << m.label << " round " << round;
    }
}

// The known answers each descriptor carries hold for it and for OpenSSL.
TEST_P(DrbgTest, BuiltInKnownAnswers) {
    const Mechanism& m = GetParam();
    ASSERT_NE(m.descriptor->knownAnswers, nullptr);
    int count = 0;
    for (const DrbgTestVector* const* v = m.descriptor->knownAnswers; *v; ++v, ++count) {
        auto bytes = [](const uint8_t* p, uint32_t n) { return Bytes(p, p + n); };
        const DrbgTestVector& t = **v;
        DrbgRun run{bytes(t.entropy, t.entropyLength),
                    bytes(t.nonce, t.nonceLength),
                    bytes(t.personalisation, t.personalisationLength),
                    bytes(t.reseedEntropy, t.reseedEntropyLength),
                    bytes(t.reseedAdditional, t.reseedAdditionalLength),
                    {{bytes(t.additional1, t.additional1Length), t.expectedLength},
                     {bytes(t.additional2, t.additional2Length), t.expectedLength}}};
        EXPECT_EQ(t.expectedLength, 4 * m.block);
        const Bytes expected = bytes(t.expected, t.expectedLength);
        const auto ours = PlayOurs(m.descriptor, run);
        ASSERT_EQ(ours.size(), 2u);
        EXPECT_EQ(ToHex(ours[1]), ToHex(expected)) << m.label << " vector " << count;
        OpenSslDrbg reference(m);
        const auto theirs = reference.Play(run);
        ASSERT_EQ(theirs.size(), 2u);
        EXPECT_EQ(ToHex(theirs[1]), ToHex(expected)) << m.label << " vector " << count;
    }
    EXPECT_EQ(count, 2);
}

// With the continuous test on, the first generate skips one block.
TEST_P(DrbgTest, ContinuousTestSkipsTheFirstBlock) {
    const Mechanism& m = GetParam();
    std::mt19937 rng(7);
    DrbgRun run{RandomBytes(rng, 32), RandomBytes(rng, 16), {}, RandomBytes(rng, 32), {}, {}};
    run.requests = {{{}, 3 * m.block + 5}};
    DrbgRun longer = run;
    longer.requests = {{{}, 4 * m.block + 5}};
    const auto on = PlayOurs(m.descriptor, run, ContinuousTest);
    const auto off = PlayOurs(m.descriptor, longer, 0);
    ASSERT_EQ(on.size(), 1u);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(ToHex(on[0]), ToHex(Bytes(off[0].begin() + m.block, off[0].end())));
}

// The limits: 65536 bytes pass, 65537 are refused without harm; a zero-byte
// request still moves the state on; an exhausted reseed counter answers OVER
// until the next reseed.
TEST_P(DrbgTest, RequestAndReseedLimits) {
    const Mechanism& m = GetParam();
    const Bytes entropy(32, 0x11), nonce(16, 0x22);
    void* state = nullptr;
    ASSERT_EQ(m.descriptor->instantiate(nullptr, 0, entropy.data(), 32, nonce.data(), 16, nullptr,
                                        0, &state),
              CryptoResult::OK);
    Bytes big(kDrbgMaxRequest + 1);
    EXPECT_EQ(m.descriptor->generate(state, nullptr, 0, kDrbgMaxRequest + 1, big.data()),
              CryptoResult::ARG);
    EXPECT_EQ(m.descriptor->generate(state, nullptr, 0, kDrbgMaxRequest, big.data()),
              CryptoResult::OK);

    Bytes a(16), b(16);
    ASSERT_EQ(m.descriptor->generate(state, nullptr, 0, 0, nullptr), CryptoResult::OK);
    ASSERT_EQ(m.descriptor->generate(state, nullptr, 0, 16, a.data()), CryptoResult::OK);
    m.descriptor->uninstantiate(state);
    // The same generator without the zero-byte request gives other bytes.
    ASSERT_EQ(m.descriptor->instantiate(nullptr, 0, entropy.data(), 32, nonce.data(), 16, nullptr,
                                        0, &state),
              CryptoResult::OK);
    ASSERT_EQ(m.descriptor->generate(state, nullptr, 0, kDrbgMaxRequest, big.data()),
              CryptoResult::OK);
    ASSERT_EQ(m.descriptor->generate(state, nullptr, 0, 16, b.data()), CryptoResult::OK);
    EXPECT_NE(a, b);

    // Every state begins with its allocator and primitive, then the control
    // fields at a layout-specific place; reach them through the typed records.
    DrbgControl* control = nullptr;
    if (m.digest && std::string(m.label).rfind("HASH", 0) == 0)
        control = &static_cast<HashDrbgState*>(state)->control;
    else if (m.digest)
        control = &static_cast<HmacDrbgState*>(state)->control;
    else
        control = &static_cast<CtrDrbgState*>(state)->control;
    control->reseedCounter = INT32_MAX;
    EXPECT_EQ(m.descriptor->generate(state, nullptr, 0, 16, b.data()), CryptoResult::OK);
    EXPECT_EQ(m.descriptor->generate(state, nullptr, 0, 16, b.data()), CryptoResult::OVER);
    EXPECT_EQ(control->error, 0);
    EXPECT_EQ(m.descriptor->reseed(state, entropy.data(), 32, nullptr, 0), CryptoResult::OK);
    EXPECT_EQ(m.descriptor->generate(state, nullptr, 0, 16, b.data()), CryptoResult::OK);
    m.descriptor->uninstantiate(state);
}

// A failing primitive (here an allocation inside generate) puts the
// generator into its error state: reseed and generate answer DATA from then on.
TEST_P(DrbgTest, FailureIsSticky) {
    const Mechanism& m = GetParam();
    const Bytes entropy(32, 0x33), nonce(16, 0x44);
    cryptotest::ResetAllocator();
    void* state = nullptr;
    ASSERT_EQ(m.descriptor->instantiate(&cryptotest::kCountingAllocator, 0, entropy.data(), 32,
                                        nonce.data(), 16, nullptr, 0, &state),
              CryptoResult::OK);
    Bytes out(40);
    cryptotest::g_stats.failAt = cryptotest::g_stats.made;
    EXPECT_EQ(m.descriptor->generate(state, nullptr, 0, 40, out.data()), CryptoResult::MEM);
    cryptotest::g_stats.failAt = -1;
    EXPECT_EQ(m.descriptor->generate(state, nullptr, 0, 40, out.data()), CryptoResult::DATA);
    EXPECT_EQ(m.descriptor->reseed(state, entropy.data(), 32, nullptr, 0), CryptoResult::DATA);
    m.descriptor->uninstantiate(state);
    EXPECT_EQ(cryptotest::g_stats.live, 0);
}

// Every allocation of instantiate failing gives MEM and leaves nothing behind.
TEST_P(DrbgTest, InstantiateAllocationFailures) {
    const Mechanism& m = GetParam();
    const Bytes entropy(32, 0x55), nonce(16, 0x66), perso(32, 0x77);
    std::string problem;
    const long made = cryptotest::CheckEveryAllocationFailure(
        [&] {
            void* state = nullptr;
            const CryptoResult r = m.descriptor->instantiate(
                &cryptotest::kCountingAllocator, ContinuousTest, entropy.data(), 32, nonce.data(),
                16, perso.data(), 32, &state);
            if (r == CryptoResult::OK)
                m.descriptor->uninstantiate(state);
            return r;
        },
        CryptoResult::MEM, &problem);
    EXPECT_GT(made, 0) << problem;
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, DrbgTest, ::testing::ValuesIn(kMechanisms),
                         [](const auto& info) { return std::string(info.param.label); });

// A block that repeats the previous one trips the continuous test.
TEST(DrbgContinuousTest, RepeatedBlockIsAnError) {
    const Bytes entropy(32, 0x01), nonce(16, 0x02);
    Bytes out(64);
    {
        void* state = nullptr;
        ASSERT_EQ(HashDrbgInstantiateSha256(nullptr, ContinuousTest, entropy.data(), 32,
                                            nonce.data(), 16, nullptr, 0, &state),
                  CryptoResult::OK);
        ASSERT_EQ(HashDrbgGenerate(state, nullptr, 0, 16, out.data()), CryptoResult::OK);
        // The next output block is the hash of V; make it the previous one.
        auto* s = static_cast<HashDrbgState*>(state);
        ASSERT_EQ(Sha256Digest(s->V, s->seedLength, s->previous), CryptoResult::OK);
        EXPECT_EQ(HashDrbgGenerate(state, nullptr, 0, 16, out.data()), CryptoResult::DATA);
        EXPECT_EQ(HashDrbgGenerate(state, nullptr, 0, 16, out.data()), CryptoResult::DATA);
        HashDrbgFree(state);
    }
    {
        void* state = nullptr;
        ASSERT_EQ(CtrDrbgInstantiateAes256Df(nullptr, ContinuousTest, entropy.data(), 32,
                                             nonce.data(), 16, nullptr, 0, &state),
                  CryptoResult::OK);
        ASSERT_EQ(CtrDrbgGenerate(state, nullptr, 0, 16, out.data()), CryptoResult::OK);
        auto* s = static_cast<CtrDrbgState*>(state);
        uint8_t next[16];
        memcpy(next, s->V, 16);
        CtrDrbgIncrement(next, 16);
        ASSERT_EQ(AesEncryptBlock(s->key, next, s->previous, 0), CryptoResult::OK);
        // The first block already goes out before the second one repeats.
        EXPECT_EQ(CtrDrbgGenerate(state, nullptr, 0, 32, out.data()), CryptoResult::DATA);
        EXPECT_EQ(CtrDrbgReseed(state, entropy.data(), 32, nullptr, 0), CryptoResult::DATA);
        CtrDrbgFree(state);
    }
}

// Without the derivation function CTR_DRBG takes exactly seed-length entropy
// and XORs in the personalisation; OpenSSL's no-df generator agrees.
TEST(DrbgCtrNoDf, MatchesOpenSslAndChecksLengths) {
    std::mt19937 rng(99);
    DrbgRun run{RandomBytes(rng, 48), {}, RandomBytes(rng, 20), RandomBytes(rng, 48),
                RandomBytes(rng, 48), {}};
    run.requests = {{RandomBytes(rng, 10), 64}, {{}, 33}};
    OpenSslDrbg reference(kMechanisms[4], false);
    const auto expected = reference.Play(run);
    ASSERT_EQ(expected.size(), 2u);

    void* state = nullptr;
    EXPECT_EQ(CtrDrbgInstantiate(nullptr, &kAesDescriptor, 32, 0, 0, run.entropy.data(), 47,
                                 nullptr, 0, nullptr, 0, &state),
              CryptoResult::ARG);
    ASSERT_EQ(CtrDrbgInstantiate(nullptr, &kAesDescriptor, 32, 0, 0, run.entropy.data(), 48,
                                 nullptr, 0, run.personalisation.data(), 20, &state),
              CryptoResult::OK);
    EXPECT_EQ(CtrDrbgReseed(state, run.reseedEntropy.data(), 32, nullptr, 0), CryptoResult::ARG);
    ASSERT_EQ(CtrDrbgReseed(state, run.reseedEntropy.data(), 48, run.reseedAdditional.data(), 48),
              CryptoResult::OK);
    for (size_t i = 0; i < run.requests.size(); ++i) {
        const auto& [additional, count] = run.requests[i];
        Bytes out(count);
        ASSERT_EQ(CtrDrbgGenerate(state, additional.data(),
                                  static_cast<uint32_t>(additional.size()), count, out.data()),
                  CryptoResult::OK);
        EXPECT_EQ(ToHex(out), ToHex(expected[i]));
    }
    CtrDrbgFree(state);
}

// The parameter checks of the instantiate forms.
TEST(DrbgInstantiate, RefusesBadParameters) {
    const Bytes entropy(48, 0x09);
    void* state = nullptr;
    const HashDescriptor notAHash = {CRYPTO_KIND_BLOCK_CIPHER,
                                     Sha256BlockSize,
                                     Sha256DigestSize,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
    EXPECT_EQ(HashDrbgInstantiate(nullptr, &notAHash, 55, 0, entropy.data(), 32, nullptr, 0,
                                  nullptr, 0, &state),
              CryptoResult::ARG);
    EXPECT_EQ(HmacDrbgInstantiate(nullptr, 9, &notAHash, 0, entropy.data(), 32, nullptr, 0, nullptr,
                                  0, &state),
              CryptoResult::ARG);
    EXPECT_EQ(HashDrbgInstantiate(nullptr, &kSha512Descriptor, 55, 0, entropy.data(), 32, nullptr,
                                  0, nullptr, 0, &state),
              CryptoResult::ARG); // seed shorter than the digest
    EXPECT_EQ(CtrDrbgInstantiate(nullptr, &kAesDescriptor, 20, 1, 0, entropy.data(), 32, nullptr, 0,
                                 nullptr, 0, &state),
              CryptoResult::ARG);
    EXPECT_EQ(CtrDrbgInstantiate(nullptr, &kAesDescriptor, 40, 1, 0, entropy.data(), 32, nullptr, 0,
                                 nullptr, 0, &state),
              CryptoResult::ARG);
    EXPECT_EQ(state, nullptr);
}

} // namespace
