// Key wrap with padding, XTS and GCM: the NIST SP 800-38F KWP files, the
// RFC 5649 examples (kwp_botan.txt), the NIST XTSGenAES files with data unit
// numbers and the NIST GCM response files of Debian's
// python3-cryptography-vectors; XTS ciphertext stealing against OpenSSL's
// AES-XTS and GCM over ARIA against OpenSSL's ARIA-GCM; the checks, and that a
// single changed bit anywhere is refused by the unwrap and the tag check.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/aes.h"
#include "crypto/internal/aria.h"
#include "crypto/internal/des.h"
#include "crypto/internal/gcm.h"
#include "crypto/internal/keywrap.h"
#include "crypto/internal/mkv128.h"
#include "crypto/internal/rc4.h"
#include "crypto/internal/seed.h"
#include "crypto/internal/xts.h"
#include "tests/crypto/mode_support.h"
#include "tests/crypto/test_allocator.h"
#include "tests/support/sanitizers.h"

namespace {

using namespace modetest;
using cryptotest::ToHex;
using cryptotest::VectorRecord;

// Under the sanitizers the large files are sampled: only the 128-bit ones.
#if defined(VYN_TEST_ASAN)
const char* const kKeyBits[] = {"128"};
#else
const char* const kKeyBits[] = {"128", "192", "256"};
#endif

// ---------------------------------------------------------------------------
// Key wrap with padding
// ---------------------------------------------------------------------------

Bytes Wrap(const CipherDescriptor* cipher, void* key, const Bytes& plain) {
    Bytes out(KeyWrapPadLength(uint32_t(plain.size())));
    uint32_t outLength = uint32_t(out.size());
    EXPECT_EQ(KeyWrapPad(cipher, key, plain.data(), uint32_t(plain.size()), out.data(), &outLength),
              CryptoResult::OK);
    EXPECT_EQ(outLength, out.size());
    return out;
}

CryptoResult Unwrap(const CipherDescriptor* cipher, void* key, const Bytes& wrapped, Bytes* plain,
                    uint32_t capacity) {
    plain->assign(capacity, 0xEE);
    uint32_t length = capacity;
    const CryptoResult result =
        KeyUnwrapPad(&cryptotest::kCountingAllocator, cipher, key, wrapped.data(),
                     uint32_t(wrapped.size()), plain->data(), &length);
    if (result == CryptoResult::OK)
        plain->resize(length);
    return result;
}

TEST(KeyWrap, NistWrapAndUnwrapFiles) {
    REQUIRE_VECTORS();
    cryptotest::ResetAllocator();
    size_t wrapped = 0, refused = 0;
    for (const char* bits : {"128", "192", "256"}) {
        const std::string dir = "keywrap/kwtestvectors/";
        for (const VectorRecord& r : LoadPackageVectors(dir + "KWP_AE_" + bits + ".txt")) {
            Key key(&kAesDescriptor, Hex(r["K"]));
            const Bytes plain = Hex(r["P"]);
            ASSERT_EQ(ToHex(Wrap(&kAesDescriptor, key.get(), plain)), r["C"])
                << bits << " " << r["COUNT"];
            ++wrapped;
        }
        for (const VectorRecord& r : LoadPackageVectors(dir + "KWP_AD_" + bits + ".txt")) {
            Key key(&kAesDescriptor, Hex(r["K"]));
            Bytes plain;
            const CryptoResult result =
                Unwrap(&kAesDescriptor, key.get(), Hex(r["C"]), &plain, 4096);
            if (r.has("P")) {
                ASSERT_EQ(result, CryptoResult::OK) << bits << " " << r["COUNT"];
                ASSERT_EQ(ToHex(plain), r["P"]);
            } else {
                ASSERT_EQ(result, CryptoResult::DATA) << bits << " " << r["COUNT"];
                ASSERT_EQ(plain, Bytes(4096, 0xEE)) << "a refused unwrap wrote";
                ++refused;
            }
        }
    }
    EXPECT_EQ(wrapped, 1500u);
    EXPECT_GT(refused, 50u);
    EXPECT_EQ(cryptotest::g_stats.live, 0);
}

// The RFC 5649 examples (the 7-byte key takes the single-block path) and the
// further vectors of the same file.
TEST(KeyWrap, RfcExamples) {
    REQUIRE_VECTORS();
    const auto records = LoadPackageVectors("keywrap/kwp_botan.txt");
    ASSERT_GT(records.size(), 100u);
    EXPECT_EQ(records[0]["Output"],
              "138bdeaa9b8fa7fc61f97742e72248ee5ae6ae5360d1ae6a5f54f373fa543b6a");
    for (const VectorRecord& r : records) {
        Key key(&kAesDescriptor, Hex(r["Key"]));
        const Bytes wrapped = Wrap(&kAesDescriptor, key.get(), Hex(r["Input"]));
        ASSERT_EQ(wrapped, Hex(r["Output"])) << r["COUNT"];
        Bytes plain;
        ASSERT_EQ(Unwrap(&kAesDescriptor, key.get(), wrapped, &plain, 4096), CryptoResult::OK);
        ASSERT_EQ(plain, Hex(r["Input"]));
    }
}

TEST(KeyWrap, WrappedLength) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {1, 16},         {8, 16}, {9, 24}, {16, 24}, {0, 0}, {0xFFFFFFF7u, 0xFFFFFFF8u + 8},
        {0xFFFFFFF8u, 0}};
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(KeyWrapPadLength(input), expected) << input;
}

class KeyWrapAes : public ::testing::Test {
protected:
    Key key_{&kAesDescriptor, Hex("5840df6e29b02af1ab493b705bf16ea1ae8338f4dcc176a8")};
};

TEST_F(KeyWrapAes, EveryFlippedBitIsRefused) {
    for (const Bytes& plain :
         {Hex("c37b7e6492584340bed12207808941155068f738"), Hex("466f7250617369")}) {
        const Bytes wrapped = Wrap(&kAesDescriptor, key_.get(), plain);
        ForEveryBitFlip(wrapped, [&](const Bytes& changed, size_t byte, int bit) {
            Bytes out;
            ASSERT_EQ(Unwrap(&kAesDescriptor, key_.get(), changed, &out, 64), CryptoResult::DATA)
                << "byte " << byte << " bit " << bit;
            ASSERT_EQ(out, Bytes(64, 0xEE));
        });
    }
    EXPECT_EQ(cryptotest::g_stats.live, 0);
}

// Hand-made single blocks: the check register's claims are judged.
TEST_F(KeyWrapAes, CheckRegisterAndPadding) {
    struct Case {
        const char* block; // register | padded data, before encryption
        CryptoResult result;
    };
    const Case cases[] = {
        {"a65959a600000008"
         "0102030405060708",
         CryptoResult::OK},
        {"a65959a600000001"
         "0100000000000000",
         CryptoResult::OK},
        {"a65959a600000009"
         "0102030405060708",
         CryptoResult::DATA}, // more than the block holds
        {"a65959a600000000"
         "0000000000000000",
         CryptoResult::DATA}, // empty key
        {"a65959a600000007"
         "0102030405060708",
         CryptoResult::DATA}, // nonzero padding
        {"a65959a700000008"
         "0102030405060708",
         CryptoResult::DATA}, // wrong magic
    };
    for (const Case& c : cases) {
        Bytes block = Hex(c.block);
        ASSERT_EQ(AesEncryptBlock(key_.get(), block.data(), block.data(), 16), CryptoResult::OK);
        Bytes out;
        EXPECT_EQ(Unwrap(&kAesDescriptor, key_.get(), block, &out, 64), c.result) << c.block;
    }
}

TEST_F(KeyWrapAes, CapacityAndLengthChecks) {
    const Bytes plain = Hex("c37b7e6492584340bed12207808941155068f738");
    const Bytes wrapped = Wrap(&kAesDescriptor, key_.get(), plain);
    Bytes out;
    EXPECT_EQ(Unwrap(&kAesDescriptor, key_.get(), wrapped, &out, 19), CryptoResult::OVER);
    EXPECT_EQ(out, Bytes(19, 0xEE));
    EXPECT_EQ(Unwrap(&kAesDescriptor, key_.get(), wrapped, &out, 20), CryptoResult::OK);
    EXPECT_EQ(
        Unwrap(&kAesDescriptor, key_.get(), Bytes(wrapped.begin(), wrapped.end() - 1), &out, 64),
        CryptoResult::DATA);
    EXPECT_EQ(Unwrap(&kAesDescriptor, key_.get(), Bytes(8), &out, 64), CryptoResult::DATA);
    Key des(&kDesDescriptor, Bytes(24, 0x15));
    EXPECT_EQ(Unwrap(&kDesDescriptor, des.get(), wrapped, &out, 64), CryptoResult::ARG);

    // Wrapping: a capacity one byte short is refused before anything is written.
    Bytes buffer(31, 0xEE);
    uint32_t length = 31;
    EXPECT_EQ(KeyWrapPad(&kAesDescriptor, key_.get(), plain.data(), 20, buffer.data(), &length),
              CryptoResult::ARG);
    EXPECT_EQ(buffer, Bytes(31, 0xEE));
    EXPECT_EQ(length, 31u);
    length = 64;
    buffer.resize(64);
    EXPECT_EQ(KeyWrapPad(&kAesDescriptor, key_.get(), plain.data(), 0, buffer.data(), &length),
              CryptoResult::ARG);
    EXPECT_EQ(KeyWrapPad(&kDesDescriptor, des.get(), plain.data(), 20, buffer.data(), &length),
              CryptoResult::ARG);
}

TEST_F(KeyWrapAes, ScratchCopyComesFromTheCallersAllocator) {
    const Bytes wrapped = Wrap(&kAesDescriptor, key_.get(), Hex("466f7250617369"));
    std::string problem;
    const long made = cryptotest::CheckEveryAllocationFailure(
        [&] {
            Bytes out(64);
            uint32_t length = 64;
            return KeyUnwrapPad(&cryptotest::kCountingAllocator, &kAesDescriptor, key_.get(),
                                wrapped.data(), uint32_t(wrapped.size()), out.data(), &length);
        },
        CryptoResult::MEM, &problem);
    EXPECT_EQ(made, 1) << problem;
}

// ---------------------------------------------------------------------------
// XTS
// ---------------------------------------------------------------------------

// A double key split into the data key and the tweak key.
struct XtsKeys {
    XtsKeys(const CipherDescriptor* cipher, const Bytes& both)
        : data(cipher, Bytes(both.begin(), both.begin() + both.size() / 2)),
          tweak(cipher, Bytes(both.begin() + both.size() / 2, both.end())) {}
    Key data, tweak;
};

TEST(Xts, NistDataUnitFiles) {
    REQUIRE_VECTORS();
    size_t checked = 0;
    for (const char* bits : {"128", "256"}) {
        const std::string file =
            std::string("ciphers/AES/XTS/tweak-dataunitseqno/XTSGenAES") + bits + ".rsp";
        for (const VectorRecord& r : LoadPackageVectors(file)) {
            if (std::stoul(r["DataUnitLen"]) % 8 != 0)
                continue; // units of whole bytes only
            XtsKeys keys(&kAesDescriptor, Hex(r["Key"]));
            const bool encrypt = r.section == "ENCRYPT";
            const Bytes in = Hex(r[encrypt ? "PT" : "CT"]);
            Bytes out(in.size());
            const uint64_t unit = std::stoull(r["DataUnitSeqNumber"]);
            ASSERT_EQ((encrypt ? XtsEncrypt : XtsDecrypt)(&kAesDescriptor, keys.data.get(),
                                                          keys.tweak.get(), unit, in.data(),
                                                          out.data(), uint32_t(in.size())),
                      CryptoResult::OK);
            ASSERT_EQ(ToHex(out), r[encrypt ? "CT" : "PT"]) << file << " " << r["COUNT"];
            ++checked;
        }
    }
    EXPECT_EQ(checked, 1400u); // the rest have units of 130, 140, 200 or 250 bits
}

// Units that end in a partial block, against OpenSSL, in place both ways.
TEST(Xts, CiphertextStealingMatchesOpenSsl) {
    std::mt19937 rng(17);
    for (uint32_t keyLength : {32u, 64u}) {
        const Bytes both = RandomBytes(rng, keyLength);
        XtsKeys keys(&kAesDescriptor, both);
        for (uint32_t length = 16; length <= 100; ++length) {
            const Bytes plain = RandomBytes(rng, length);
            const uint64_t unit = (uint64_t(rng()) << 32) | rng();
            Bytes iv(16, 0);
            for (int i = 0; i < 8; ++i)
                iv[i] = uint8_t(unit >> (8 * i));
            const Bytes expected = OpenSslCipher(
                keyLength == 32 ? EVP_aes_128_xts() : EVP_aes_256_xts(), true, both, iv, plain);
            Bytes buffer = plain;
            ASSERT_EQ(XtsEncrypt(&kAesDescriptor, keys.data.get(), keys.tweak.get(), unit,
                                 buffer.data(), buffer.data(), length),
                      CryptoResult::OK);
            ASSERT_EQ(ToHex(buffer), ToHex(expected)) << keyLength << " " << length;
            ASSERT_EQ(XtsDecrypt(&kAesDescriptor, keys.data.get(), keys.tweak.get(), unit,
                                 buffer.data(), buffer.data(), length),
                      CryptoResult::OK);
            ASSERT_EQ(buffer, plain) << keyLength << " " << length;
        }
    }
}

TEST(Xts, UnitNumberAndChecks) {
    std::mt19937 rng(19);
    XtsKeys keys(&kAesDescriptor, RandomBytes(rng, 32));
    const Bytes plain = RandomBytes(rng, 17);
    Bytes unit0(17), unit1(17);
    ASSERT_EQ(XtsEncrypt(&kAesDescriptor, keys.data.get(), keys.tweak.get(), 0, plain.data(),
                         unit0.data(), 16),
              CryptoResult::OK);
    ASSERT_EQ(XtsEncrypt(&kAesDescriptor, keys.data.get(), keys.tweak.get(), 1, plain.data(),
                         unit1.data(), 16),
              CryptoResult::OK);
    EXPECT_NE(unit0, unit1);

    Bytes out(17, 0xEE);
    EXPECT_EQ(XtsEncrypt(&kAesDescriptor, keys.data.get(), keys.tweak.get(), 0, plain.data(),
                         out.data(), 15),
              CryptoResult::ARG);
    Key rc4(&kRc4Descriptor, Bytes(16, 1));
    EXPECT_EQ(XtsDecrypt(&kRc4Descriptor, rc4.get(), rc4.get(), 0, plain.data(), out.data(), 16),
              CryptoResult::ARG);
    Key des(&kDesDescriptor, Bytes(24, 0x15));
    EXPECT_EQ(XtsEncrypt(&kDesDescriptor, des.get(), des.get(), 0, plain.data(), out.data(), 16),
              CryptoResult::ARG);
    EXPECT_EQ(out, Bytes(17, 0xEE));
}

// ---------------------------------------------------------------------------
// GCM
// ---------------------------------------------------------------------------

TEST(Gcm, NistResponseFiles) {
    REQUIRE_VECTORS();
    size_t encrypted = 0, decrypted = 0, refused = 0;
    for (const char* bits : kKeyBits) {
        const std::string dir = "ciphers/AES/GCM/";
        for (const VectorRecord& r : LoadPackageVectors(dir + "gcmEncryptExtIV" + bits + ".rsp")) {
            if (r["IV"].size() != 24 || r["Tag"].size() != 32)
                continue; // 96-bit IVs and 128-bit tags only
            Key key(&kAesDescriptor, Hex(r["Key"]));
            const Bytes plain = Hex(r["PT"]), aad = Hex(r["AAD"]), iv = Hex(r["IV"]);
            Bytes out(plain.size()), tag(16);
            ASSERT_EQ(GcmEncrypt(&kAesDescriptor, key.get(), plain.data(), uint32_t(plain.size()),
                                 aad.data(), uint32_t(aad.size()), iv.data(), 12, out.data(),
                                 tag.data(), 16),
                      CryptoResult::OK);
            ASSERT_EQ(ToHex(out), r["CT"]) << bits << " " << r["Count"];
            ASSERT_EQ(ToHex(tag), r["Tag"]) << bits << " " << r["Count"];
            ++encrypted;
        }
        for (const VectorRecord& r : LoadPackageVectors(dir + "gcmDecrypt" + bits + ".rsp")) {
            if (r["IV"].size() != 24 || r["Tag"].size() != 32)
                continue;
            Key key(&kAesDescriptor, Hex(r["Key"]));
            const Bytes cipher = Hex(r["CT"]), aad = Hex(r["AAD"]), iv = Hex(r["IV"]),
                        tag = Hex(r["Tag"]);
            Bytes out(cipher.size(), 0xEE);
            const CryptoResult result = GcmDecrypt(
                &kAesDescriptor, key.get(), cipher.data(), uint32_t(cipher.size()), tag.data(), 16,
                aad.data(), uint32_t(aad.size()), iv.data(), 12, out.data());
            if (r.has("PT")) {
                ASSERT_EQ(result, CryptoResult::OK) << bits << " " << r["Count"];
                ASSERT_EQ(ToHex(out), r["PT"]);
                ++decrypted;
            } else {
                ASSERT_EQ(result, CryptoResult::DATA) << bits << " " << r["Count"];
                ASSERT_EQ(out, Bytes(cipher.size(), 0xEE)) << "plaintext released";
                ++refused;
            }
        }
    }
    EXPECT_EQ(encrypted, 375u * std::size(kKeyBits));
    EXPECT_GT(decrypted, 0u);
    EXPECT_GT(refused, 0u);
}

class GcmAes : public ::testing::Test {
protected:
    std::mt19937 rng_{23};
    Bytes keyBytes_ = RandomBytes(rng_, 16);
    Key key_{&kAesDescriptor, keyBytes_};
    Bytes plain_ = RandomBytes(rng_, 20), aad_ = RandomBytes(rng_, 13), iv_ = RandomBytes(rng_, 12);
};

TEST_F(GcmAes, EveryFlippedBitIsRefused) {
    Bytes cipher(20), tag(16);
    ASSERT_EQ(GcmEncrypt(&kAesDescriptor, key_.get(), plain_.data(), 20, aad_.data(), 13,
                         iv_.data(), 12, cipher.data(), tag.data(), 16),
              CryptoResult::OK);
    // The message laid out as one buffer: ciphertext | tag | AAD | IV.
    Bytes message = cipher;
    for (const Bytes* part : {&tag, &aad_, &iv_})
        message.insert(message.end(), part->begin(), part->end());
    auto decrypt = [&](const Bytes& m, Bytes* out) {
        return GcmDecrypt(&kAesDescriptor, key_.get(), m.data(), 20, m.data() + 20, 16,
                          m.data() + 36, 13, m.data() + 49, 12, out->data());
    };
    Bytes out(20);
    ASSERT_EQ(decrypt(message, &out), CryptoResult::OK);
    ASSERT_EQ(out, plain_);
    ForEveryBitFlip(message, [&](const Bytes& changed, size_t byte, int bit) {
        Bytes refused(20, 0xEE);
        ASSERT_EQ(decrypt(changed, &refused), CryptoResult::DATA) << byte << " " << bit;
        ASSERT_EQ(refused, Bytes(20, 0xEE));
    });
}

TEST_F(GcmAes, EmptyPlaintextAuthenticatesTheAad) {
    uint8_t tag[16];
    ASSERT_EQ(GcmEncrypt(&kAesDescriptor, key_.get(), nullptr, 0, aad_.data(), 13, iv_.data(), 12,
                         nullptr, tag, 16),
              CryptoResult::OK);
    // OpenSSL's tag over the same AAD and no data.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint8_t expected[16];
    int written = 0;
    ASSERT_TRUE(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, keyBytes_.data(), iv_.data()));
    ASSERT_TRUE(EVP_EncryptUpdate(ctx, nullptr, &written, aad_.data(), 13));
    ASSERT_TRUE(EVP_EncryptFinal_ex(ctx, expected, &written));
    ASSERT_TRUE(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, expected));
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(ToHex(tag, 16), ToHex(expected, 16));
    EXPECT_EQ(GcmDecrypt(&kAesDescriptor, key_.get(), nullptr, 0, tag, 16, aad_.data(), 13,
                         iv_.data(), 12, nullptr),
              CryptoResult::OK);
}

TEST_F(GcmAes, Checks) {
    Bytes out(20, 0xEE), tag(16, 0xEE);
    Key des(&kDesDescriptor, Bytes(24, 0x15));
    Key rc4(&kRc4Descriptor, Bytes(16, 1));
    const uint8_t* p = plain_.data();
    struct Case {
        const char* what;
        CryptoResult result, expected;
    };
    const Case cases[] = {
        {"8-byte IV",
         GcmEncrypt(&kAesDescriptor, key_.get(), p, 20, nullptr, 0, iv_.data(), 8, out.data(),
                    tag.data(), 16),
         CryptoResult::ARG},
        {"8-byte tag",
         GcmEncrypt(&kAesDescriptor, key_.get(), p, 20, nullptr, 0, iv_.data(), 12, out.data(),
                    tag.data(), 8),
         CryptoResult::ARG},
        {"null AAD with a length",
         GcmEncrypt(&kAesDescriptor, key_.get(), p, 20, nullptr, 5, iv_.data(), 12, out.data(),
                    tag.data(), 16),
         CryptoResult::ARG},
        {"null output",
         GcmEncrypt(&kAesDescriptor, key_.get(), p, 20, nullptr, 0, iv_.data(), 12, nullptr,
                    tag.data(), 16),
         CryptoResult::ARG},
        {"8-byte block cipher",
         GcmEncrypt(&kDesDescriptor, des.get(), p, 20, nullptr, 0, iv_.data(), 12, out.data(),
                    tag.data(), 16),
         CryptoResult::DATA},
        {"stream cipher",
         GcmDecrypt(&kRc4Descriptor, rc4.get(), p, 20, tag.data(), 16, nullptr, 0, iv_.data(), 12,
                    out.data()),
         CryptoResult::ARG},
        {"decrypt 8-byte tag",
         GcmDecrypt(&kAesDescriptor, key_.get(), p, 20, tag.data(), 8, nullptr, 0, iv_.data(), 12,
                    out.data()),
         CryptoResult::ARG},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;
    EXPECT_EQ(out, Bytes(20, 0xEE));
    EXPECT_EQ(tag, Bytes(16, 0xEE));
}

// The modes serve every 16-byte cipher: GCM over ARIA against OpenSSL, and
// round trips of all three over SEED, ARIA and MKV128.
TEST(WrapModes, OtherSixteenByteCiphers) {
    std::mt19937 rng(29);
    {
        const Bytes keyBytes = RandomBytes(rng, 16), iv = RandomBytes(rng, 12),
                    plain = RandomBytes(rng, 45), aad = RandomBytes(rng, 7);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        Bytes expected(45), expectedTag(16);
        int written = 0;
        ASSERT_TRUE(
            EVP_EncryptInit_ex(ctx, EVP_aria_128_gcm(), nullptr, keyBytes.data(), iv.data()));
        ASSERT_TRUE(EVP_EncryptUpdate(ctx, nullptr, &written, aad.data(), 7));
        ASSERT_TRUE(EVP_EncryptUpdate(ctx, expected.data(), &written, plain.data(), 45));
        ASSERT_TRUE(EVP_EncryptFinal_ex(ctx, expected.data() + written, &written));
        ASSERT_TRUE(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, expectedTag.data()));
        EVP_CIPHER_CTX_free(ctx);
        Key key(&kAriaDescriptor, keyBytes);
        Bytes out(45), tag(16);
        ASSERT_EQ(GcmEncrypt(&kAriaDescriptor, key.get(), plain.data(), 45, aad.data(), 7,
                             iv.data(), 12, out.data(), tag.data(), 16),
                  CryptoResult::OK);
        EXPECT_EQ(ToHex(out), ToHex(expected));
        EXPECT_EQ(ToHex(tag), ToHex(expectedTag));
    }
    for (const CipherDescriptor* cipher :
         {&kSeedDescriptor, &kAriaDescriptor, &kMkv128Descriptor}) {
        Key key(cipher, RandomBytes(rng, 16));
        const Bytes plain = RandomBytes(rng, 37);
        const Bytes wrapped = Wrap(cipher, key.get(), plain);
        Bytes unwrapped;
        ASSERT_EQ(Unwrap(cipher, key.get(), wrapped, &unwrapped, 64), CryptoResult::OK);
        EXPECT_EQ(unwrapped, plain);

        Key tweak(cipher, RandomBytes(rng, 16));
        Bytes buffer = plain;
        ASSERT_EQ(XtsEncrypt(cipher, key.get(), tweak.get(), 9, buffer.data(), buffer.data(), 37),
                  CryptoResult::OK);
        EXPECT_NE(buffer, plain);
        ASSERT_EQ(XtsDecrypt(cipher, key.get(), tweak.get(), 9, buffer.data(), buffer.data(), 37),
                  CryptoResult::OK);
        EXPECT_EQ(buffer, plain);

        const Bytes iv = RandomBytes(rng, 12);
        Bytes tag(16);
        ASSERT_EQ(GcmEncrypt(cipher, key.get(), buffer.data(), 37, nullptr, 0, iv.data(), 12,
                             buffer.data(), tag.data(), 16),
                  CryptoResult::OK);
        ASSERT_EQ(GcmDecrypt(cipher, key.get(), buffer.data(), 37, tag.data(), 16, nullptr, 0,
                             iv.data(), 12, buffer.data()),
                  CryptoResult::OK);
        EXPECT_EQ(buffer, plain);
    }
}

} // namespace
