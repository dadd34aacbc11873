// Key derivations: PBKDF2 against RFC 6070 and against `openssl kdf`, the
// PKCS#12 derivation against `openssl kdf ... PKCS12KDF`, HKDF against
// RFC 5869 (the vector files of Debian's python3-cryptography-vectors), the
// copy derivation, and the failure paths of all of them. PBKDF2 replays hash
// blocks through the processor's SHA extensions where it has them: its
// vectors run through that path and the portable one.
#include "crypto/kdf.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/hmac.h"
#include "tests/crypto/codepaths.h"
#include "tests/crypto/test_allocator.h"
#include "tests/crypto/vectors.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"

namespace {

using cryptotest::FromHex;
using cryptotest::ToHex;
typedef std::vector<uint8_t> Bytes;

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes Repeat(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 13);
    return b;
}

// Runs `openssl kdf` and returns the derived key in lower-case hex, or an
// empty string when openssl failed.
std::string OpenSslKdf(const std::vector<std::string>& options, size_t length,
                       const std::string& kdf) {
    std::vector<std::string> argv = {"openssl", "kdf", "-keylen", std::to_string(length)};
    for (const std::string& option : options) {
        argv.push_back("-kdfopt");
        argv.push_back(option);
    }
    argv.push_back(kdf);
    const vyntest::ProcessResult result = vyntest::RunProgram(argv);
    if (result.exitCode != 0)
        return "";
    std::string hex;
    for (char c : result.output)
        if (isxdigit(static_cast<unsigned char>(c)))
            hex += static_cast<char>(tolower(c));
    return hex;
}

#define REQUIRE_OPENSSL()                                                                          \
    if (!vyntest::HaveProgram("openssl"))                                                          \
    GTEST_SKIP() << "openssl is not installed"

const char* OpenSslDigest(uint32_t id) {
    switch (id) {
    case CRYPTO_ALG_MD5:
        return "MD5";
    case CRYPTO_ALG_SHA1:
        return "SHA1";
    case CRYPTO_ALG_SHA256:
        return "SHA256";
    default:
        return "SHA512";
    }
}

// ---- PBKDF2 ----

TEST(Pbkdf2, Rfc6070) {
    const std::string dir = cryptotest::CryptographyVectorsDir();
    if (dir.empty())
        GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    std::vector<cryptotest::VectorRecord> records;
    ASSERT_TRUE(cryptotest::ReadVectorFile(dir + "/KDF/rfc-6070-PBKDF2-SHA1.txt", &records));
    ASSERT_EQ(records.size(), 6u);
    for (const auto& r : records) {
        const uint32_t iterations = uint32_t(std::stoul(r["ITERATIONS"]));
#if defined(VYN_TEST_ASAN)
        if (iterations > 100000)
            continue; // sixteen million iterations: the optimised build runs it
#endif
        // The file writes the NUL bytes of the last case as "\0".
        auto unescape = [](std::string s) {
            for (size_t at; (at = s.find("\\0")) != std::string::npos;)
                s.replace(at, 2, std::string(1, '\0'));
            return Text(s);
        };
        const Bytes password = unescape(r["PASSWORD"]), salt = unescape(r["SALT"]);
        Pbkdf2Params params;
        ASSERT_EQ(SetPbkdf2Params(salt.data(), uint32_t(salt.size()), iterations, CRYPTO_ALG_SHA1,
                                  &params),
                  CryptoResult::OK);
        for (const cryptotest::CodePath& path : cryptotest::kCodePaths) {
            const cryptotest::ScopedCpuFeatureMask mask(path.disabledFeatures);
            Bytes key(std::stoul(r["LENGTH"]));
            ASSERT_EQ(GetKdfDescriptor(CRYPTO_DESC_PBKDF2)
                          ->derive(nullptr, &params, password.data(), uint32_t(password.size()),
                                   key.data(), uint32_t(key.size())),
                      CryptoResult::OK);
            EXPECT_EQ(ToHex(key), r["DERIVED_KEY"])
                << "COUNT = " << r["COUNT"] << ", " << path.name;
        }
    }
}

struct Pbkdf2Case {
    uint32_t hashId;
    Bytes password, salt;
    uint32_t iterations, length;
};

std::vector<Pbkdf2Case> Pbkdf2Cases() {
    std::vector<Pbkdf2Case> cases;
    for (uint32_t id : {CRYPTO_ALG_SHA256, CRYPTO_ALG_SHA512}) {
        const uint32_t h = id == CRYPTO_ALG_SHA256 ? 32 : 64, b = 2 * h;
        cases.push_back({id, Text("password"), Text("salt"), 1, h});
        cases.push_back({id, Text("password"), Text("salt"), 2, h + 1}); // two blocks
        cases.push_back({id, Text("passwordPASSWORDpassword"),
                         Text("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 4096, 2 * h + 7});
        cases.push_back({id, Repeat(b, 1), Repeat(16, 2), 1000, h});       // a block-long key
        cases.push_back({id, Repeat(b + 1, 3), Repeat(16, 4), 1000, h});   // hashed first
        cases.push_back({id, Repeat(5, 5), Bytes(), 3, 20});               // no salt
        cases.push_back({id, Repeat(9, 6), Repeat(b + 50, 7), 10, 3 * h}); // long salt
    }
    cases.push_back({CRYPTO_ALG_SHA1, Repeat(70, 8), Repeat(8, 9), 700, 50});
    cases.push_back({CRYPTO_ALG_MD5, Text("pw"), Repeat(61, 10), 77, 40});
    return cases;
}

TEST(Pbkdf2, AgainstOpenSsl) {
    REQUIRE_OPENSSL();
    for (const Pbkdf2Case& c : Pbkdf2Cases()) {
        const std::string expected = OpenSslKdf(
            {std::string("digest:") + OpenSslDigest(c.hashId), "hexpass:" + ToHex(c.password),
             "hexsalt:" + ToHex(c.salt), "iter:" + std::to_string(c.iterations)},
            c.length, "PBKDF2");
        ASSERT_FALSE(expected.empty());
        for (const cryptotest::CodePath& path : cryptotest::kCodePaths) {
            const cryptotest::ScopedCpuFeatureMask mask(path.disabledFeatures);
            Bytes key(c.length);
            ASSERT_EQ(Pbkdf2DeriveRaw(nullptr, GetHashDescriptor(c.hashId), c.salt.data(),
                                      uint32_t(c.salt.size()), c.iterations, c.password.data(),
                                      uint32_t(c.password.size()), c.length, key.data()),
                      CryptoResult::OK);
            EXPECT_EQ(ToHex(key), expected)
                << CryptoAlgorithmName(c.hashId) << " password " << c.password.size() << " salt "
                << c.salt.size() << ", " << path.name;
        }
    }
}

// A hash descriptor that is not one of the built-in tables takes the path that
// calls HMAC for every iteration; both paths agree.
TEST(Pbkdf2, ForeignDescriptorTakesTheGenericPath) {
    for (const Pbkdf2Case& c : Pbkdf2Cases()) {
        if (c.iterations > 1000)
            continue;
        const HashDescriptor foreign = *GetHashDescriptor(c.hashId);
        Bytes fast(c.length), generic(c.length);
        ASSERT_EQ(Pbkdf2DeriveRaw(nullptr, GetHashDescriptor(c.hashId), c.salt.data(),
                                  uint32_t(c.salt.size()), c.iterations, c.password.data(),
                                  uint32_t(c.password.size()), c.length, fast.data()),
                  CryptoResult::OK);
        ASSERT_EQ(Pbkdf2DeriveRaw(nullptr, &foreign, c.salt.data(), uint32_t(c.salt.size()),
                                  c.iterations, c.password.data(), uint32_t(c.password.size()),
                                  c.length, generic.data()),
                  CryptoResult::OK);
        EXPECT_EQ(generic, fast);
    }
}

uint32_t Digest68() {
    return 68;
}
uint32_t Digest30() {
    return 30;
}

TEST(Pbkdf2, Arguments) {
    const HashDescriptor* sha1 = GetHashDescriptor(CRYPTO_ALG_SHA1);
    const Bytes pw = Text("pw"), salt = Text("salt");
    uint8_t out[40];
    EXPECT_EQ(Pbkdf2DeriveRaw(nullptr, sha1, salt.data(), 4, 0, pw.data(), 2, 20, out),
              CryptoResult::ARG);
    EXPECT_EQ(Pbkdf2DeriveRaw(nullptr, nullptr, salt.data(), 4, 1, pw.data(), 2, 20, out),
              CryptoResult::ARG);
    EXPECT_EQ(Pbkdf2DeriveRaw(nullptr, sha1, salt.data(), 4, 1, pw.data(), 0, 20, out),
              CryptoResult::ARG);
    EXPECT_EQ(Pbkdf2DeriveRaw(nullptr, sha1, nullptr, 4, 1, pw.data(), 2, 20, out),
              CryptoResult::ARG);
    HashDescriptor wide = *sha1;
    wide.digestSize = Digest68;
    EXPECT_EQ(Pbkdf2DeriveRaw(nullptr, &wide, salt.data(), 4, 1, pw.data(), 2, 20, out),
              CryptoResult::OVER);
    wide.digestSize = Digest30;
    EXPECT_EQ(Pbkdf2DeriveRaw(nullptr, &wide, salt.data(), 4, 1, pw.data(), 2, 20, out),
              CryptoResult::OVER);

    Pbkdf2Params params;
    EXPECT_EQ(SetPbkdf2Params(salt.data(), 4, 1, CRYPTO_ALG_AES, &params), CryptoResult::ARG);
    EXPECT_EQ(params.hash, nullptr);
    EXPECT_EQ(Pbkdf2Derive(nullptr, &params, pw.data(), 2, out, 20), CryptoResult::ARG);
    EXPECT_EQ(SetPbkdf2Params(salt.data(), 4, 1, CRYPTO_ALG_SHA1, nullptr), CryptoResult::ARG);
    ASSERT_EQ(SetPbkdf2Params(salt.data(), 4, 1, CRYPTO_ALG_SHA1, &params), CryptoResult::OK);
    EXPECT_EQ(Pbkdf2Derive(nullptr, &params, pw.data(), 0, out, 20), CryptoResult::ARG);
    EXPECT_EQ(Pbkdf2Derive(nullptr, &params, pw.data(), 2, out, 0), CryptoResult::ARG);
    EXPECT_EQ(Pbkdf2Derive(nullptr, &params, pw.data(), 2, nullptr, 20), CryptoResult::ARG);
    EXPECT_EQ(Pbkdf2Derive(nullptr, nullptr, pw.data(), 2, out, 20), CryptoResult::ARG);

    // Allocation failures: the fast path allocates only the salt buffer, the
    // generic one also its HMAC contexts; each failure is MEM and leaves no
    // allocation and no key bytes behind.
    const HashDescriptor foreign = *sha1;
    for (const HashDescriptor* hash : {sha1, &foreign}) {
        std::string problem;
        EXPECT_GT(cryptotest::CheckEveryAllocationFailure(
                      [&] {
                          memset(out, 0xEE, sizeof out);
                          const CryptoResult r =
                              Pbkdf2DeriveRaw(&cryptotest::kCountingAllocator, hash, salt.data(), 4,
                                              3, pw.data(), 2, 40, out);
                          // A failure leaves the output as it was or zeroed, never a
                          // partial key.
                          const bool clean =
                              std::all_of(out, out + 40, [](uint8_t b) { return b == 0; }) ||
                              std::all_of(out, out + 40, [](uint8_t b) { return b == 0xEE; });
                          if (r != CryptoResult::OK && !clean)
                              return CryptoResult::DATA;
                          return r;
                      },
                      CryptoResult::MEM, &problem),
                  0)
            << problem;
    }
}

// ---- PKCS#12 derivation ----

// Passwords in the big-endian UTF-16 form with a terminating zero.
Bytes Bmp(const std::string& s) {
    Bytes b;
    for (char c : s) {
        b.push_back(0);
        b.push_back(uint8_t(c));
    }
    b.push_back(0);
    b.push_back(0);
    return b;
}

struct PbeCase {
    uint32_t hashId;
    int32_t id;
    Bytes password, salt;
    uint32_t iterations, length;
};

TEST(PbeDerivation, AgainstOpenSsl) {
    REQUIRE_OPENSSL();
    const Bytes smegSalt = FromHex("0a58cf64530d823f");
    const std::vector<PbeCase> cases = {
        {CRYPTO_ALG_SHA1, 1, Bmp("smeg"), smegSalt, 1, 24},
        {CRYPTO_ALG_SHA1, 2, Bmp("smeg"), smegSalt, 1, 8},
        {CRYPTO_ALG_SHA1, 3, Bmp("smeg"), smegSalt, 1, 20},
        {CRYPTO_ALG_SHA1, 1, Bmp("queeg"), FromHex("05dec959acff72f7"), 1000, 24},
        {CRYPTO_ALG_SHA1, 1, Repeat(150, 1), Repeat(70, 2), 3, 100}, // I of several pieces
        {CRYPTO_ALG_SHA256, 1, Bmp("password"), Repeat(8, 3), 2048, 32},
        {CRYPTO_ALG_SHA256, 3, Bmp("password"), Repeat(8, 3), 2048, 32},
        {CRYPTO_ALG_SHA256, 1, Bmp("no salt"), Bytes(), 5, 32},
        {CRYPTO_ALG_SHA512, 2, Bmp("pw"), Repeat(16, 4), 1000, 16},
        {CRYPTO_ALG_SHA512, 1, Repeat(255, 5), Repeat(129, 6), 2, 200},
        {CRYPTO_ALG_MD5, 1, Bmp("md5"), Repeat(20, 7), 3, 40},
    };
    for (const PbeCase& c : cases) {
        const std::string expected =
            OpenSslKdf({std::string("digest:") + OpenSslDigest(c.hashId),
                        "hexpass:" + ToHex(c.password), "hexsalt:" + ToHex(c.salt),
                        "iter:" + std::to_string(c.iterations), "id:" + std::to_string(c.id)},
                       c.length, "PKCS12KDF");
        ASSERT_FALSE(expected.empty());
        PbeParams params;
        ASSERT_EQ(SetPbeParams(c.salt.data(), uint32_t(c.salt.size()), c.iterations, c.id, c.hashId,
                               &params),
                  CryptoResult::OK);
        Bytes key(c.length);
        ASSERT_EQ(GetKdfDescriptor(CRYPTO_DESC_PBE)
                      ->derive(nullptr, &params, c.password.data(), uint32_t(c.password.size()),
                               key.data(), c.length),
                  CryptoResult::OK);
        EXPECT_EQ(ToHex(key), expected) << CryptoAlgorithmName(c.hashId) << " id " << c.id;
    }
}

// OpenSSL refuses an empty password and salt; the derivation then hashes the
// diversifier alone: A = H^c(ID x v).
TEST(PbeDerivation, EmptyPasswordAndSaltHashOnlyTheDiversifier) {
    const vyntest::ProcessResult python = vyntest::RunProgram(
        {vyntest::kPython, "-c",
         "import hashlib\na = bytes([3]) * 64\nfor i in range(4): a = hashlib.sha1(a).digest()\n"
         "print(a.hex())\n"});
    ASSERT_EQ(python.exitCode, 0);
    uint8_t key[20];
    ASSERT_EQ(Pkcs12DeriveRaw(nullptr, GetHashDescriptor(CRYPTO_ALG_SHA1), nullptr, 0, nullptr, 0,
                              4, 3, key, sizeof key),
              CryptoResult::OK);
    EXPECT_EQ(ToHex(key, sizeof key) + "\n", python.output);
    // Zero iterations count as one.
    uint8_t once[20], zero[20];
    ASSERT_EQ(Pkcs12DeriveRaw(nullptr, GetHashDescriptor(CRYPTO_ALG_SHA1), nullptr, 0, nullptr, 0,
                              1, 1, once, 20),
              CryptoResult::OK);
    ASSERT_EQ(Pkcs12DeriveRaw(nullptr, GetHashDescriptor(CRYPTO_ALG_SHA1), nullptr, 0, nullptr, 0,
                              0, 1, zero, 20),
              CryptoResult::OK);
    EXPECT_EQ(memcmp(once, zero, 20), 0);
}

TEST(PbeDerivation, Arguments) {
    const HashDescriptor* sha1 = GetHashDescriptor(CRYPTO_ALG_SHA1);
    const Bytes pw = Bmp("pw"), salt = Repeat(8, 1);
    uint8_t out[64];
    EXPECT_EQ(Pkcs12DeriveRaw(nullptr, sha1, pw.data(), 6, salt.data(), 8, 1, 1, out, 0),
              CryptoResult::ARG);
    EXPECT_EQ(Pkcs12DeriveRaw(nullptr, sha1, pw.data(), 6, salt.data(), 8, 1, 1, out, 0x80000000u),
              CryptoResult::ARG);
    EXPECT_EQ(Pkcs12DeriveRaw(nullptr, sha1, pw.data(), 6, nullptr, 8, 1, 1, out, 8),
              CryptoResult::ARG);
    EXPECT_EQ(Pkcs12DeriveRaw(nullptr, sha1, nullptr, 6, salt.data(), 8, 1, 1, out, 8),
              CryptoResult::ARG);
    EXPECT_EQ(Pkcs12DeriveRaw(nullptr, sha1, pw.data(), 6, salt.data(), 8, 1, 1, nullptr, 8),
              CryptoResult::ARG);

    PbeParams params;
    EXPECT_EQ(SetPbeParams(salt.data(), 8, 1, 1, 99, &params), CryptoResult::ARG);
    EXPECT_EQ(params.hash, nullptr);
    ASSERT_EQ(SetPbeParams(salt.data(), 8, 1, 1, CRYPTO_ALG_SHA1, &params), CryptoResult::OK);
    // Through the derive slot an empty password is refused.
    EXPECT_EQ(DerivePbeKey(nullptr, &params, pw.data(), 0, out, 8), CryptoResult::ARG);
    EXPECT_EQ(DerivePbeKey(nullptr, &params, pw.data(), 6, out, 0), CryptoResult::ARG);

    std::string problem;
    EXPECT_GT(cryptotest::CheckEveryAllocationFailure(
                  [&] {
                      return DerivePbeKey(&cryptotest::kCountingAllocator, &params, pw.data(), 6,
                                          out, 64);
                  },
                  CryptoResult::MEM, &problem),
              0)
        << problem;
}

// ---- HKDF ----

struct HkdfFile {
    uint32_t hashId;
    const char* file;
    size_t records;
};

class HkdfVectors : public ::testing::TestWithParam<HkdfFile> {};

TEST_P(HkdfVectors, Rfc5869) {
    const std::string dir = cryptotest::CryptographyVectorsDir();
    if (dir.empty())
        GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    std::vector<cryptotest::VectorRecord> records;
    ASSERT_TRUE(cryptotest::ReadVectorFile(dir + "/KDF/" + GetParam().file, &records, "COUNT"));
    ASSERT_EQ(records.size(), GetParam().records);
    const HashDescriptor* hash = GetHashDescriptor(GetParam().hashId);
    const uint32_t h = hash->digestSize();
    for (const auto& r : records) {
        const Bytes ikm = FromHex(r["IKM"]), salt = FromHex(r["salt"]), info = FromHex(r["info"]);
        const uint32_t length = uint32_t(std::stoul(r["L"]));
        // An empty salt is written as no salt: HMAC takes no empty key.
        const uint8_t* saltPointer = salt.empty() ? nullptr : salt.data();
        Bytes prk(h), okm(length), derived(length);
        ASSERT_EQ(HkdfExtract(nullptr, hash, saltPointer, uint32_t(salt.size()), ikm.data(),
                              uint32_t(ikm.size()), prk.data(), h),
                  CryptoResult::OK);
        EXPECT_EQ(ToHex(prk), r["PRK"]) << "COUNT = " << r["COUNT"];
        ASSERT_EQ(HkdfExpand(nullptr, hash, prk.data(), h, info.empty() ? nullptr : info.data(),
                             uint32_t(info.size()), okm.data(), length),
                  CryptoResult::OK);
        EXPECT_EQ(ToHex(okm), r["OKM"]) << "COUNT = " << r["COUNT"];

        HkdfParams params;
        ASSERT_EQ(SetHkdfParams(saltPointer, uint32_t(salt.size()), info.data(),
                                uint32_t(info.size()), GetParam().hashId, &params),
                  CryptoResult::OK);
        ASSERT_EQ(GetKdfDescriptor(CRYPTO_DESC_HKDF)
                      ->derive(nullptr, &params, ikm.data(), uint32_t(ikm.size()), derived.data(),
                               length),
                  CryptoResult::OK);
        EXPECT_EQ(derived, okm);
    }
}

INSTANTIATE_TEST_SUITE_P(Rfc, HkdfVectors,
                         ::testing::Values(HkdfFile{CRYPTO_ALG_SHA1, "rfc-5869-HKDF-SHA1.txt", 4},
                                           HkdfFile{CRYPTO_ALG_SHA256, "rfc-5869-HKDF-SHA256.txt",
                                                    3}),
                         [](const ::testing::TestParamInfo<HkdfFile>& info) {
                             return std::string(CryptoAlgorithmName(info.param.hashId));
                         });

TEST(Hkdf, LengthLimitsAndArguments) {
    const HashDescriptor* sha256 = GetHashDescriptor(CRYPTO_ALG_SHA256);
    const Bytes prk = Repeat(32, 1), ikm = Repeat(22, 2), salt = Repeat(13, 3);
    Bytes okm(255 * 32 + 1);
    EXPECT_EQ(HkdfExpand(nullptr, sha256, prk.data(), 32, nullptr, 0, okm.data(), 255 * 32),
              CryptoResult::OK);
    EXPECT_EQ(HkdfExpand(nullptr, sha256, prk.data(), 32, nullptr, 0, okm.data(), 255 * 32 + 1),
              CryptoResult::ARG);
    EXPECT_EQ(HkdfExpand(nullptr, sha256, prk.data(), 31, nullptr, 0, okm.data(), 32),
              CryptoResult::ARG);
    EXPECT_EQ(HkdfExpand(nullptr, sha256, prk.data(), 32, nullptr, 0, okm.data(), 0),
              CryptoResult::ARG);
    EXPECT_EQ(HkdfExpand(nullptr, sha256, prk.data(), 32, nullptr, 5, okm.data(), 32),
              CryptoResult::ARG);
    uint8_t out[32];
    EXPECT_EQ(HkdfExtract(nullptr, sha256, salt.data(), 13, ikm.data(), 22, out, 31),
              CryptoResult::ARG);
    EXPECT_EQ(HkdfExtract(nullptr, sha256, salt.data(), 13, ikm.data(), 0, out, 32),
              CryptoResult::ARG);
    // A salt pointer with a zero length is an empty HMAC key.
    EXPECT_EQ(HkdfExtract(nullptr, sha256, salt.data(), 0, ikm.data(), 22, out, 32),
              CryptoResult::ARG);

    HkdfParams params;
    EXPECT_EQ(SetHkdfParams(salt.data(), 13, nullptr, 0, 3, &params), CryptoResult::ARG);
    EXPECT_EQ(params.hash, nullptr);
    ASSERT_EQ(SetHkdfParams(nullptr, 0, salt.data(), 13, CRYPTO_ALG_SHA512, &params),
              CryptoResult::OK);
    EXPECT_EQ(HkdfDerive(nullptr, &params, ikm.data(), 0, out, 32), CryptoResult::ARG);
    std::string problem;
    EXPECT_GT(cryptotest::CheckEveryAllocationFailure(
                  [&] {
                      return HkdfDerive(&cryptotest::kCountingAllocator, &params, ikm.data(), 22,
                                        okm.data(), 200);
                  },
                  CryptoResult::MEM, &problem),
              0)
        << problem;
}

// ---- Copy ----

TEST(CopyDerivation, TakesTheLeadingBytes) {
    const Bytes secret = Repeat(32, 9);
    uint8_t out[32];
    const KdfDescriptor* copy = GetKdfDescriptor(CRYPTO_DESC_COPY);
    ASSERT_EQ(copy->derive(nullptr, nullptr, secret.data(), 32, out, 16), CryptoResult::OK);
    EXPECT_EQ(memcmp(out, secret.data(), 16), 0);
    EXPECT_EQ(copy->derive(nullptr, nullptr, secret.data(), 16, out, 32), CryptoResult::OVER);
    EXPECT_EQ(copy->derive(nullptr, nullptr, nullptr, 16, out, 16), CryptoResult::ARG);
    EXPECT_EQ(copy->derive(nullptr, nullptr, secret.data(), 0, out, 0), CryptoResult::ARG);
    EXPECT_EQ(copy->derive(nullptr, nullptr, secret.data(), 16, nullptr, 16), CryptoResult::ARG);
}

} // namespace
