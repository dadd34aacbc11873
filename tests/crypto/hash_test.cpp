// MD5, SHA-1, SHA-256 and SHA-512 against the published vectors: the NIST
// SHAVS response files (short, long and Monte Carlo messages) and RFC 1321,
// read from Debian's python3-cryptography-vectors; MD5 across block
// boundaries against Python's hashlib; and the context life cycle. The
// vectors and hashlib's digests run through both code paths: the processor's
// SHA extensions where it has them, and the portable code.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/descriptors.h"
#include "crypto/internal/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"
#include "tests/crypto/codepaths.h"
#include "tests/crypto/test_allocator.h"
#include "tests/crypto/vectors.h"
#include "tests/support/process.h"

namespace {

using cryptotest::CodePath;
using cryptotest::FromHex;
using cryptotest::ScopedCpuFeatureMask;
using cryptotest::ToHex;
using cryptotest::VectorRecord;

std::vector<uint8_t> Digest(const HashDescriptor* hash, const uint8_t* data, size_t length) {
    std::vector<uint8_t> out(hash->digestSize());
    EXPECT_EQ(hash->digest(data, static_cast<uint32_t>(length), out.data()), CryptoResult::OK);
    return out;
}

// The same digest through a context, fed in pieces of `piece` bytes.
std::vector<uint8_t> DigestInPieces(const HashDescriptor* hash, const uint8_t* data, size_t length,
                                    size_t piece) {
    void* context = nullptr;
    EXPECT_EQ(hash->create(nullptr, &context), CryptoResult::OK);
    for (size_t at = 0; at < length; at += piece) {
        const size_t take = std::min(piece, length - at);
        EXPECT_EQ(hash->update(context, data + at, static_cast<uint32_t>(take)), CryptoResult::OK);
    }
    std::vector<uint8_t> out(hash->digestSize());
    EXPECT_EQ(hash->final(nullptr, context, out.data()), CryptoResult::OK);
    return out;
}

std::vector<VectorRecord> LoadVectors(const std::string& relative) {
    std::vector<VectorRecord> records;
    const std::string dir = cryptotest::CryptographyVectorsDir();
    if (!dir.empty()) {
        EXPECT_TRUE(cryptotest::ReadVectorFile(dir + "/" + relative, &records)) << relative;
    }
    return records;
}

#define REQUIRE_VECTORS()                                                                          \
    if (cryptotest::CryptographyVectorsDir().empty())                                              \
    GTEST_SKIP() << "python3-cryptography-vectors is not installed"

struct MessageFile {
    uint32_t hashId;
    const char* file;
    size_t expectedRecords;
};

std::string FileTestName(const char* file) {
    std::string name = file;
    name = name.substr(name.rfind('/') + 1);
    name = name.substr(0, name.find('.'));
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

class HashMessageVectors : public ::testing::TestWithParam<std::tuple<MessageFile, CodePath>> {};

TEST_P(HashMessageVectors, MatchPublishedDigests) {
    REQUIRE_VECTORS();
    const MessageFile& file = std::get<0>(GetParam());
    const ScopedCpuFeatureMask mask(std::get<1>(GetParam()).disabledFeatures);
    const HashDescriptor* hash = GetHashDescriptor(file.hashId);
    ASSERT_NE(hash, nullptr);
    const std::vector<VectorRecord> records = LoadVectors(file.file);
    ASSERT_EQ(records.size(), file.expectedRecords);
    for (const VectorRecord& r : records) {
        const size_t length = std::stoul(r["Len"]) / 8;
        std::vector<uint8_t> message = FromHex(r["Msg"]);
        message.resize(length); // "Len = 0" comes with "Msg = 00"
        const std::vector<uint8_t> expected = FromHex(r["MD"]);
        ASSERT_EQ(Digest(hash, message.data(), length), expected) << "Len = " << r["Len"];
        // Split where the first block ends, so one update straddles it.
        const size_t split = hash->blockSize() - 1;
        ASSERT_EQ(DigestInPieces(hash, message.data(), length, split), expected)
            << "Len = " << r["Len"];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, HashMessageVectors,
    ::testing::Combine(
        ::testing::Values(MessageFile{CRYPTO_ALG_MD5, "hashes/MD5/rfc-1321.txt", 7},
                          MessageFile{CRYPTO_ALG_SHA1, "hashes/SHA1/SHA1ShortMsg.rsp", 65},
                          MessageFile{CRYPTO_ALG_SHA1, "hashes/SHA1/SHA1LongMsg.rsp", 64},
                          MessageFile{CRYPTO_ALG_SHA256, "hashes/SHA2/SHA256ShortMsg.rsp", 65},
                          MessageFile{CRYPTO_ALG_SHA256, "hashes/SHA2/SHA256LongMsg.rsp", 64},
                          MessageFile{CRYPTO_ALG_SHA512, "hashes/SHA2/SHA512ShortMsg.rsp", 129},
                          MessageFile{CRYPTO_ALG_SHA512, "hashes/SHA2/SHA512LongMsg.rsp", 128}),
        ::testing::ValuesIn(cryptotest::kCodePaths)),
    [](const ::testing::TestParamInfo<std::tuple<MessageFile, CodePath>>& info) {
        return FileTestName(std::get<0>(info.param).file) + "_" + std::get<1>(info.param).name;
    });

struct MonteFile {
    uint32_t hashId;
    const char* file;
};

class HashMonteCarlo : public ::testing::TestWithParam<std::tuple<MonteFile, CodePath>> {};

// SHAVS: from the seed, each checkpoint hashes MD(i-3) || MD(i-2) || MD(i-1)
// a thousand times; the last digest is the checkpoint and the next seed.
TEST_P(HashMonteCarlo, MatchPublishedCheckpoints) {
    REQUIRE_VECTORS();
    const MonteFile& file = std::get<0>(GetParam());
    const ScopedCpuFeatureMask mask(std::get<1>(GetParam()).disabledFeatures);
    const HashDescriptor* hash = GetHashDescriptor(file.hashId);
    const std::vector<VectorRecord> records = LoadVectors(file.file);
    ASSERT_EQ(records.size(), 101u);
    ASSERT_TRUE(records[0].has("Seed"));
    std::vector<uint8_t> seed = FromHex(records[0]["Seed"]);
    const size_t d = hash->digestSize();
    ASSERT_EQ(seed.size(), d);
    std::vector<uint8_t> ring(3 * d);
    for (int j = 0; j < 100; ++j) {
        for (int k = 0; k < 3; ++k)
            memcpy(ring.data() + k * d, seed.data(), d);
        std::vector<uint8_t> md(d);
        for (int i = 3; i < 1003; ++i) {
            ASSERT_EQ(hash->digest(ring.data(), static_cast<uint32_t>(ring.size()), md.data()),
                      CryptoResult::OK);
            memmove(ring.data(), ring.data() + d, 2 * d);
            memcpy(ring.data() + 2 * d, md.data(), d);
        }
        const VectorRecord& checkpoint = records[j + 1];
        ASSERT_EQ(std::stoi(checkpoint["COUNT"]), j);
        ASSERT_EQ(ToHex(md), checkpoint["MD"]) << "COUNT = " << j;
        seed = md;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, HashMonteCarlo,
    ::testing::Combine(
        ::testing::Values(MonteFile{CRYPTO_ALG_SHA1, "hashes/SHA1/SHA1Monte.rsp"},
                          MonteFile{CRYPTO_ALG_SHA256, "hashes/SHA2/SHA256Monte.rsp"},
                          MonteFile{CRYPTO_ALG_SHA512, "hashes/SHA2/SHA512Monte.rsp"}),
        ::testing::ValuesIn(cryptotest::kCodePaths)),
    [](const ::testing::TestParamInfo<std::tuple<MonteFile, CodePath>>& info) {
        return std::string(CryptoAlgorithmName(std::get<0>(info.param).hashId)) + "_" +
               std::get<1>(info.param).name;
    });

const uint32_t kHashIds[] = {CRYPTO_ALG_MD5, CRYPTO_ALG_SHA1, CRYPTO_ALG_SHA256, CRYPTO_ALG_SHA512};

std::vector<uint8_t> Pattern(size_t length) {
    std::vector<uint8_t> message(length);
    for (size_t i = 0; i < length; ++i)
        message[i] = static_cast<uint8_t>(i * 37 + 11);
    return message;
}

// Python's hashlib as the reference for every length around the padding
// boundaries (MD5 has only the seven RFC messages above).
TEST(Hashes, EveryLengthUpTo300AgainstHashlib) {
    const char* script = "import hashlib\n"
                         "for name in ('md5','sha1','sha256','sha512'):\n"
                         "    print(' '.join(hashlib.new(name, bytes((i*37+11)&255 for i in "
                         "range(n))).hexdigest() for n in range(301)))\n";
    const vyntest::ProcessResult python = vyntest::RunProgram({vyntest::kPython, "-c", script});
    ASSERT_EQ(python.exitCode, 0);
    std::istringstream lines(python.output);
    const std::vector<uint8_t> message = Pattern(300);
    for (uint32_t id : kHashIds) {
        const HashDescriptor* hash = GetHashDescriptor(id);
        for (size_t n = 0; n <= 300; ++n) {
            std::string expected;
            ASSERT_TRUE(lines >> expected);
            for (const CodePath& path : cryptotest::kCodePaths) {
                const ScopedCpuFeatureMask mask(path.disabledFeatures);
                ASSERT_EQ(ToHex(Digest(hash, message.data(), n)), expected)
                    << CryptoAlgorithmName(id) << " of " << n << " bytes, " << path.name;
                ASSERT_EQ(ToHex(DigestInPieces(hash, message.data(), n, 7)), expected)
                    << CryptoAlgorithmName(id) << " of " << n << " bytes, " << path.name;
            }
        }
    }
}

// The SHA extensions are really taken where the processor has them (else the
// vectors above would test the portable code twice), the mask forces the
// portable code, and a context keeps the path it was made with.
TEST(Hashes, CodePathFollowsTheProcessorFeatures) {
    const bool sha = GetCpuFeatures().sha && GetCpuFeatures().sse41 && GetCpuFeatures().ssse3;
    EXPECT_EQ(Sha1ChooseCompress() != Sha1CompressBlocks, sha);
    EXPECT_EQ(Sha256ChooseCompress() != Sha256CompressBlocks, sha);
    void* context = nullptr;
    ASSERT_EQ(kSha256Descriptor.create(nullptr, &context), CryptoResult::OK);
    {
        const ScopedCpuFeatureMask mask(kCpuFeatureSha);
        EXPECT_EQ(Sha1ChooseCompress(), Sha1CompressBlocks);
        EXPECT_EQ(Sha256ChooseCompress(), Sha256CompressBlocks);
        const std::vector<uint8_t> message = Pattern(1000);
        ASSERT_EQ(kSha256Descriptor.update(context, message.data(), 1000), CryptoResult::OK);
        uint8_t out[32];
        ASSERT_EQ(kSha256Descriptor.final(nullptr, context, out), CryptoResult::OK);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 32),
                  Digest(&kSha256Descriptor, message.data(), 1000));
    }
    if (!sha)
        GTEST_SKIP() << "this processor has no SHA extensions: only the portable code ran";
}

// Two messages compressed side by side end in the states that each gives on
// its own, on the processor's path and on the portable one.
TEST(Hashes, Sha256TwoMessagesAtOnceMatchOneAtATime) {
    const std::vector<uint8_t> a = Pattern(64 * 9), b = Pattern(64 * 9 + 1);
    for (int portable = 0; portable < 2; ++portable) {
        SCOPED_TRACE(portable);
        std::unique_ptr<ScopedCpuFeatureMask> mask;
        if (portable)
            mask = std::make_unique<ScopedCpuFeatureMask>(kCpuFeatureSha);
        const Sha256CompressTwoFunction two = Sha256ChooseCompressTwo();
        for (size_t count = 1; count <= 9; count += 4) {
            uint32_t one0[8], one1[8], both0[8], both1[8];
            Sha256InitState(one0);
            for (int i = 0; i < 8; ++i)
                one1[i] = 0x01020304u * static_cast<uint32_t>(i + 1);
            memcpy(both0, one0, sizeof one0);
            memcpy(both1, one1, sizeof one1);
            Sha256CompressBlocks(one0, a.data(), count);
            Sha256CompressBlocks(one1, b.data() + 1, count);
            two(both0, a.data(), both1, b.data() + 1, count);
            EXPECT_EQ(0, memcmp(one0, both0, sizeof one0)) << count;
            EXPECT_EQ(0, memcmp(one1, both1, sizeof one1)) << count;
        }
    }
}

TEST(Hashes, FeedingInPiecesOfAnySizeGivesTheSameDigest) {
    const std::vector<uint8_t> message = Pattern(1000);
    for (uint32_t id : kHashIds) {
        const HashDescriptor* hash = GetHashDescriptor(id);
        const std::vector<uint8_t> whole = Digest(hash, message.data(), message.size());
        for (size_t piece = 1; piece <= 200; ++piece)
            ASSERT_EQ(DigestInPieces(hash, message.data(), message.size(), piece), whole)
                << CryptoAlgorithmName(id) << " in pieces of " << piece;
    }
}

TEST(Hashes, EmptyMessageByEveryPath) {
    const char* const empty[] = {
        "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        ("cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318"
         "d2877eec2f63b931bd47417a81a538327af927da3e")};
    for (int i = 0; i < 4; ++i) {
        const HashDescriptor* hash = GetHashDescriptor(kHashIds[i]);
        std::vector<uint8_t> out(hash->digestSize());
        ASSERT_EQ(hash->digest(nullptr, 0, out.data()), CryptoResult::OK);
        EXPECT_EQ(ToHex(out), empty[i]);

        void* context = nullptr;
        ASSERT_EQ(hash->create(nullptr, &context), CryptoResult::OK);
        ASSERT_EQ(hash->final(nullptr, context, out.data()), CryptoResult::OK);
        EXPECT_EQ(ToHex(out), empty[i]);

        ASSERT_EQ(hash->create(nullptr, &context), CryptoResult::OK);
        ASSERT_EQ(hash->update(context, nullptr, 0), CryptoResult::OK);
        ASSERT_EQ(hash->final(nullptr, context, out.data()), CryptoResult::OK);
        EXPECT_EQ(ToHex(out), empty[i]);
    }
}

TEST(Hashes, ArgumentsAndLifeCycle) {
    using cryptotest::g_stats;
    const uint8_t byte = 0;
    uint8_t out[64];
    for (uint32_t id : kHashIds) {
        const HashDescriptor* hash = GetHashDescriptor(id);
        EXPECT_EQ(hash->create(nullptr, nullptr), CryptoResult::ARG);
        EXPECT_EQ(hash->update(nullptr, &byte, 1), CryptoResult::ARG);
        EXPECT_EQ(hash->final(nullptr, nullptr, out), CryptoResult::ARG);
        EXPECT_EQ(hash->digest(&byte, 1, nullptr), CryptoResult::ARG);
        EXPECT_EQ(hash->digest(nullptr, 1, out), CryptoResult::ARG);

        // Every context goes back through the allocator that made it, also
        // when it is finished without an output.
        cryptotest::ResetAllocator();
        void* context = nullptr;
        ASSERT_EQ(hash->create(&cryptotest::kCountingAllocator, &context), CryptoResult::OK);
        EXPECT_EQ(hash->update(context, nullptr, 1), CryptoResult::ARG);
        EXPECT_EQ(g_stats.live, 1);
        EXPECT_EQ(hash->final(&cryptotest::kCountingAllocator, context, nullptr), CryptoResult::OK);
        EXPECT_EQ(g_stats.live, 0);

        cryptotest::ResetAllocator(0);
        context = &context;
        EXPECT_EQ(hash->create(&cryptotest::kCountingAllocator, &context), CryptoResult::MEM);
        EXPECT_EQ(context, &context); // untouched on failure
        cryptotest::ResetAllocator();
    }
}

TEST(Hashes, PlainFamiliesMatchTheirDescriptors) {
    const std::vector<uint8_t> message = Pattern(150);
    uint8_t a[64], b[64];
    Md5Context* md5 = nullptr;
    ASSERT_EQ(Md5Create(nullptr, &md5), CryptoResult::OK);
    ASSERT_EQ(Md5Update(md5, message.data(), 150), CryptoResult::OK);
    ASSERT_EQ(Md5Final(nullptr, md5, a), CryptoResult::OK);
    ASSERT_EQ(Md5Digest(message.data(), 150, b), CryptoResult::OK);
    EXPECT_EQ(memcmp(a, b, Md5DigestSize()), 0);

    Sha1Context* sha1 = nullptr;
    ASSERT_EQ(Sha1Create(nullptr, &sha1), CryptoResult::OK);
    ASSERT_EQ(Sha1Update(sha1, message.data(), 150), CryptoResult::OK);
    ASSERT_EQ(Sha1Final(nullptr, sha1, a), CryptoResult::OK);
    ASSERT_EQ(kSha1Descriptor.digest(message.data(), 150, b), CryptoResult::OK);
    EXPECT_EQ(memcmp(a, b, Sha1DigestSize()), 0);

    Sha256Context* sha256 = nullptr;
    ASSERT_EQ(Sha256Create(nullptr, &sha256), CryptoResult::OK);
    ASSERT_EQ(Sha256Update(sha256, message.data(), 150), CryptoResult::OK);
    ASSERT_EQ(Sha256Final(nullptr, sha256, a), CryptoResult::OK);
    ASSERT_EQ(kSha256Descriptor.digest(message.data(), 150, b), CryptoResult::OK);
    EXPECT_EQ(memcmp(a, b, Sha256DigestSize()), 0);

    Sha512Context* sha512 = nullptr;
    ASSERT_EQ(Sha512Create(nullptr, &sha512), CryptoResult::OK);
    ASSERT_EQ(Sha512Update(sha512, message.data(), 150), CryptoResult::OK);
    ASSERT_EQ(Sha512Final(nullptr, sha512, a), CryptoResult::OK);
    ASSERT_EQ(kSha512Descriptor.digest(message.data(), 150, b), CryptoResult::OK);
    EXPECT_EQ(memcmp(a, b, Sha512DigestSize()), 0);
    EXPECT_EQ(Md5BlockSize() + Sha1BlockSize() + Sha256BlockSize() + Sha512BlockSize(), 320u);
}

} // namespace
