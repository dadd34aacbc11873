// The accelerated and the portable code paths side by side on the same
// inputs: AES keys made with AES-NI and with the tables have the same
// schedules, every many-block run gives the same bytes and the same chain,
// tweak or counter on both (block counts around the eight-block lanes, in
// place and not), and GCM gives the same output in one pass (with and
// without VAES) and with GHASH on its tables. The published vectors run through both
// paths in the portable test program; this finds what vectors of a few
// blocks cannot: lane edges, counter wrap and the interleaved sectors.
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/aes.h"
#include "crypto/internal/cpufeatures.h"
#include "crypto/internal/gcm.h"
#include "tests/crypto/codepaths.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(std::mt19937& rng, size_t length) {
    Bytes b(length);
    for (uint8_t& x : b)
        x = uint8_t(rng());
    return b;
}

// A key made under a feature mask; the mask is restored at once, as keys keep
// the path they were made with.
class MaskedKey {
public:
    MaskedKey(const Bytes& bytes, uint32_t mask) {
        const cryptotest::ScopedCpuFeatureMask masked(mask);
        EXPECT_EQ(AesCreateKey(nullptr, nullptr, bytes.data(), uint32_t(bytes.size()), &key_),
                  CryptoResult::OK);
    }
    ~MaskedKey() { AesFreeKey(nullptr, key_); }
    MaskedKey(const MaskedKey&) = delete;
    MaskedKey& operator=(const MaskedKey&) = delete;
    void* get() const { return key_; }
    const AesKey* aes() const { return static_cast<const AesKey*>(key_); }

private:
    void* key_ = nullptr;
};

class Paths : public ::testing::Test {
protected:
    void SetUp() override {
        SetCpuFeatureMaskForTesting(0);
        const CpuFeatures& cpu = GetCpuFeatures();
        if (!cpu.aesni || !cpu.pclmul || !cpu.sse41)
            GTEST_SKIP() << "this processor has no AES-NI or PCLMULQDQ: one path only";
    }
    std::mt19937 rng_{20261212};
};

TEST_F(Paths, KeySchedulesAreTheSame) {
    for (size_t length : {16u, 24u, 32u})
        for (int trial = 0; trial < 20; ++trial) {
            const Bytes bytes = Random(rng_, length);
            MaskedKey fast(bytes, 0), table(bytes, kCpuFeatureAll);
            ASSERT_NE(fast.aes()->accelerated, 0);
            ASSERT_EQ(table.aes()->accelerated, 0);
            const size_t scheduleBytes = size_t(fast.aes()->rounds + 1) * 32;
            EXPECT_EQ(
                memcmp(fast.aes()->encryptSchedule, table.aes()->encryptSchedule, scheduleBytes), 0)
                << length << "-byte key, trial " << trial;
        }
}

// One run of a key's descriptor, with the 16-byte state it carries (chain,
// tweak or counter; unused for plain blocks).
using RunCall = std::function<CryptoResult(void* key, const uint8_t* in, uint8_t* out, size_t count,
                                           uint8_t* state)>;

TEST_F(Paths, EveryRunGivesTheSameBytes) {
    const CipherRuns& runs = *kAesDescriptor.runs;
    const struct {
        const char* name;
        RunCall run;
    } cases[] = {
        {"ecb encrypt", [&](void* k, const uint8_t* i, uint8_t* o, size_t n,
                            uint8_t*) { return runs.encryptBlocks(k, i, o, n); }},
        {"ecb decrypt", [&](void* k, const uint8_t* i, uint8_t* o, size_t n,
                            uint8_t*) { return runs.decryptBlocks(k, i, o, n); }},
        {"cbc encrypt", runs.cbcEncrypt},
        {"cbc decrypt", runs.cbcDecrypt},
        {"xts encrypt", runs.xtsEncrypt},
        {"xts decrypt", runs.xtsDecrypt},
        {"ctr32", runs.ctr32},
    };
    for (size_t length : {16u, 24u, 32u}) {
        const Bytes keyBytes = Random(rng_, length);
        MaskedKey fast(keyBytes, 0), table(keyBytes, kCpuFeatureAll);
        for (const auto& c : cases)
            for (size_t count : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 33u}) {
                SCOPED_TRACE(testing::Message()
                             << c.name << ", " << length << "-byte key, " << count << " blocks");
                const Bytes input = Random(rng_, 16 * count);
                Bytes state = Random(rng_, 16);
                // A counter four short of wrapping its 32 bits, which must not
                // carry into byte 11.
                if (count > 4 && strcmp(c.name, "ctr32") == 0) {
                    memset(state.data() + 12, 0xFF, 3);
                    state[15] = 0xFC;
                }
                Bytes fastOut(input.size()), tableOut(input.size());
                Bytes fastState = state, tableState = state;
                ASSERT_EQ(c.run(fast.get(), input.data(), fastOut.data(), count, fastState.data()),
                          CryptoResult::OK);
                ASSERT_EQ(
                    c.run(table.get(), input.data(), tableOut.data(), count, tableState.data()),
                    CryptoResult::OK);
                EXPECT_EQ(fastOut, tableOut);
                EXPECT_EQ(fastState, tableState);
                // In place gives the same again.
                Bytes inPlace = input, inPlaceState = state;
                ASSERT_EQ(
                    c.run(fast.get(), inPlace.data(), inPlace.data(), count, inPlaceState.data()),
                    CryptoResult::OK);
                EXPECT_EQ(inPlace, tableOut);
                EXPECT_EQ(inPlaceState, tableState);
            }
        EXPECT_EQ(runs.encryptBlocks(nullptr, keyBytes.data(), nullptr, 0), CryptoResult::ARG);
    }
}

TEST_F(Paths, InterleavedCbcStreamsMatchOneByOne) {
    const CipherRuns& runs = *kAesDescriptor.runs;
    for (size_t length : {16u, 32u}) {
        const Bytes keyBytes = Random(rng_, length);
        MaskedKey fast(keyBytes, 0), table(keyBytes, kCpuFeatureAll);
        for (size_t streams : {1u, 3u, 8u, 9u, 17u})
            for (size_t count : {1u, 2u, 32u}) {
                SCOPED_TRACE(testing::Message()
                             << length << "-byte key, " << streams << " streams of " << count);
                const Bytes input = Random(rng_, 16 * count * streams);
                const Bytes ivs = Random(rng_, 16 * streams);
                // Reference: each stream alone through the table key's CBC.
                Bytes expected(input.size());
                for (size_t s = 0; s < streams; ++s) {
                    uint8_t chain[16];
                    memcpy(chain, ivs.data() + 16 * s, 16);
                    ASSERT_EQ(runs.cbcEncrypt(table.get(), input.data() + 16 * count * s,
                                              expected.data() + 16 * count * s, count, chain),
                              CryptoResult::OK);
                }
                for (const MaskedKey* key : {&fast, &table}) {
                    Bytes out = input; // in place
                    ASSERT_EQ(runs.cbcEncryptStreams(key->get(), out.data(), out.data(), count,
                                                     streams, ivs.data()),
                              CryptoResult::OK);
                    EXPECT_EQ(out, expected) << "accelerated " << int(key->aes()->accelerated);
                }
            }
    }
}

// GCM encryption three ways: in one pass with VAES (where the processor has
// it), in one pass on 128-bit AES-NI, and with GHASH on its tables; each
// result is opened again.
TEST_F(Paths, GcmIsTheSameOnEveryPath) {
    const Bytes keyBytes = Random(rng_, 32);
    MaskedKey wide(keyBytes, 0), narrow(keyBytes, kCpuFeatureVaes);
    EXPECT_EQ(narrow.aes()->accelerated, 1);
    if (GetCpuFeatures().vaes && GetCpuFeatures().avx2) {
        EXPECT_EQ(wide.aes()->accelerated, 2);
    }
    const Bytes iv = Random(rng_, 12);
    const struct {
        const MaskedKey* key;
        uint32_t mask;
    } paths[] = {{&wide, 0}, {&narrow, 0}, {&wide, kCpuFeaturePclmul}};
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 127u, 128u, 129u, 255u, 1000u})
        for (size_t aadLength : {0u, 13u, 64u, 70u}) {
            SCOPED_TRACE(testing::Message() << length << " bytes, " << aadLength << " AAD bytes");
            const Bytes plain = Random(rng_, length), aad = Random(rng_, aadLength);
            Bytes out[3], tags[3];
            for (int p = 0; p < 3; ++p) {
                out[p].resize(length);
                tags[p].resize(16);
                const cryptotest::ScopedCpuFeatureMask masked(paths[p].mask);
                void* key = paths[p].key->get();
                EXPECT_EQ(GcmEncrypt(&kAesDescriptor, key, plain.data(), uint32_t(length),
                                     aad.data(), uint32_t(aadLength), iv.data(), 12, out[p].data(),
                                     tags[p].data(), 16),
                          CryptoResult::OK);
                Bytes back(length);
                EXPECT_EQ(GcmDecrypt(&kAesDescriptor, key, out[p].data(), uint32_t(length),
                                     tags[p].data(), 16, aad.data(), uint32_t(aadLength), iv.data(),
                                     12, back.data()),
                          CryptoResult::OK);
                EXPECT_EQ(back, plain);
            }
            for (int p = 1; p < 3; ++p) {
                EXPECT_EQ(out[p], out[0]) << "path " << p;
                EXPECT_EQ(tags[p], tags[0]) << "path " << p;
            }
        }
}

// A mask inside another adds to it and puts back what it found, so a test in
// a program that masks everything (the portable programs) never turns the
// extensions on again for the tests after it.
TEST(CodePathMask, NestedMasksAddUpAndRestoreTheOuterOne) {
    ASSERT_EQ(GetCpuFeatureMaskForTesting(), 0u);
    {
        const cryptotest::ScopedCpuFeatureMask outer(kCpuFeatureAll);
        for (uint32_t inner : {0u, kCpuFeatureSha, kCpuFeatureAll}) {
            {
                const cryptotest::ScopedCpuFeatureMask masked(inner);
                EXPECT_EQ(GetCpuFeatureMaskForTesting(), kCpuFeatureAll) << inner;
            }
            EXPECT_EQ(GetCpuFeatureMaskForTesting(), kCpuFeatureAll) << inner;
        }
        const CpuFeatures& cpu = GetCpuFeatures();
        EXPECT_FALSE(cpu.aesni || cpu.pclmul || cpu.sha);
    }
    {
        const cryptotest::ScopedCpuFeatureMask sha(kCpuFeatureSha);
        {
            const cryptotest::ScopedCpuFeatureMask aes(kCpuFeatureAesNi);
            EXPECT_EQ(GetCpuFeatureMaskForTesting(), kCpuFeatureSha | kCpuFeatureAesNi);
        }
        EXPECT_EQ(GetCpuFeatureMaskForTesting(), kCpuFeatureSha);
    }
    EXPECT_EQ(GetCpuFeatureMaskForTesting(), 0u);
}

} // namespace
