// ECB, CBC, padded CBC, CBC with a stream tail, ciphertext stealing and the RC4
// mode: the NIST AESAVS CBC and ECB response files of Debian's
// python3-cryptography-vectors; padded CBC against OpenSSL with PKCS#7
// padding; the stream tail against an OpenSSL composition of CBC and ECB;
// ciphertext stealing against OpenSSL's CS3 CBC-CTS; RC4 against RFC 6229;
// and the argument checks with their order.
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "crypto/aes.h"
#include "crypto/internal/des.h"
#include "crypto/internal/rc4.h"
#include "crypto/modes.h"
#include "tests/crypto/mode_support.h"

namespace {

using namespace modetest;
using cryptotest::ToHex;
using cryptotest::VectorRecord;

const Bytes kIv16 = Hex("000102030405060708090a0b0c0d0e0f");

// ---------------------------------------------------------------------------
// NIST AESAVS
// ---------------------------------------------------------------------------

TEST(ModesNist, CbcAndEcbResponseFiles) {
    REQUIRE_VECTORS();
    size_t checked = 0;
    for (const char* mode : {"CBC", "ECB"})
        for (const char* test : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"})
            for (const char* bits : {"128", "192", "256"}) {
                const std::string file =
                    std::string("ciphers/AES/") + mode + "/" + mode + test + bits + ".rsp";
                const bool cbc = mode[0] == 'C';
                for (const VectorRecord& r : LoadPackageVectors(file)) {
                    const bool encrypt = r.section == "ENCRYPT";
                    Key key(&kAesDescriptor, Hex(r["KEY"]));
                    const Bytes in = Hex(r[encrypt ? "PLAINTEXT" : "CIPHERTEXT"]);
                    const Bytes expected = Hex(r[encrypt ? "CIPHERTEXT" : "PLAINTEXT"]);
                    Bytes out(in.size());
                    const uint32_t n = uint32_t(in.size());
                    CryptoResult result;
                    if (cbc) {
                        const Bytes iv = Hex(r["IV"]);
                        result = (encrypt ? CbcEncryptById : CbcDecryptById)(
                            CRYPTO_ALG_AES, key.get(), in.data(), n, iv.data(), 16, out.data(), n);
                    } else {
                        result = (encrypt ? EcbEncryptById : EcbDecryptById)(
                            CRYPTO_ALG_AES, key.get(), in.data(), n, out.data(), n);
                    }
                    ASSERT_EQ(result, CryptoResult::OK) << file << " " << r["COUNT"];
                    ASSERT_EQ(ToHex(out), ToHex(expected)) << file << " " << r["COUNT"];
                    ++checked;
                }
            }
    EXPECT_GT(checked, 3000u);
}

// ---------------------------------------------------------------------------
// Against OpenSSL, with both block sizes of the core (AES and triple DES)
// ---------------------------------------------------------------------------

struct Reference {
    const char* name;
    uint32_t algorithm;
    uint32_t keyLength;
    const EVP_CIPHER* (*cbc)();
    const EVP_CIPHER* (*ecb)();
};

const Reference kReferences[] = {
    {"AES-128", CRYPTO_ALG_AES, 16, EVP_aes_128_cbc, EVP_aes_128_ecb},
    {"AES-256", CRYPTO_ALG_AES, 32, EVP_aes_256_cbc, EVP_aes_256_ecb},
    {"3DES", CRYPTO_ALG_DES, 24, EVP_des_ede3_cbc, EVP_des_ede3_ecb},
};

TEST(ModesOpenSsl, PaddedCbcMatchesPkcs7) {
    std::mt19937 rng(7);
    for (const Reference& ref : kReferences) {
        const CipherDescriptor* cipher = Cipher(ref.algorithm);
        const uint32_t bs = cipher->blockSize();
        const Bytes keyBytes = RandomBytes(rng, ref.keyLength);
        Key key(cipher, keyBytes);
        for (uint32_t length = 1; length <= 5 * bs + 1; ++length) {
            const Bytes plain = RandomBytes(rng, length);
            const Bytes iv = RandomBytes(rng, bs);
            const Bytes expected = OpenSslCipher(ref.cbc(), true, keyBytes, iv, plain, true);
            // In place, in a buffer with room for the padding.
            Bytes buffer = plain;
            buffer.resize(length + bs);
            uint32_t outLength = uint32_t(buffer.size()) - uint32_t(buffer.size()) % bs;
            ASSERT_EQ(CbcPadEncryptById(ref.algorithm, key.get(), buffer.data(), length, iv.data(),
                                        bs, buffer.data(), &outLength),
                      CryptoResult::OK);
            ASSERT_EQ(ToHex(buffer.data(), outLength), ToHex(expected)) << ref.name << length;
            uint32_t plainLength = outLength;
            ASSERT_EQ(CbcPadDecryptById(ref.algorithm, key.get(), buffer.data(), outLength,
                                        iv.data(), bs, buffer.data(), &plainLength),
                      CryptoResult::OK);
            ASSERT_EQ(ToHex(buffer.data(), plainLength), ToHex(plain)) << ref.name << length;
        }
    }
}

// The stream tail is CBC over the whole blocks and, for the rest, the XOR with
// the ECB encryption of the last ciphertext block (or of the IV).
TEST(ModesOpenSsl, StreamTailMatchesCbcAndEcbComposition) {
    std::mt19937 rng(11);
    for (const Reference& ref : kReferences) {
        const CipherDescriptor* cipher = Cipher(ref.algorithm);
        const uint32_t bs = cipher->blockSize();
        const Bytes keyBytes = RandomBytes(rng, ref.keyLength);
        Key key(cipher, keyBytes);
        for (uint32_t length = 1; length <= 5 * bs + 1; ++length) {
            const Bytes plain = RandomBytes(rng, length);
            const Bytes iv = RandomBytes(rng, bs);
            const uint32_t whole = length - length % bs;
            Bytes expected = OpenSslCipher(ref.cbc(), true, keyBytes, iv,
                                           Bytes(plain.begin(), plain.begin() + whole));
            const Bytes last = whole ? Bytes(expected.end() - bs, expected.end()) : iv;
            const Bytes keystream = OpenSslCipher(ref.ecb(), true, keyBytes, {}, last);
            for (uint32_t i = whole; i < length; ++i)
                expected.push_back(plain[i] ^ keystream[i - whole]);

            Bytes buffer = plain;
            ASSERT_EQ(CbcStreamEncryptById(ref.algorithm, key.get(), buffer.data(), length,
                                           iv.data(), bs, buffer.data(), length),
                      CryptoResult::OK);
            ASSERT_EQ(ToHex(buffer), ToHex(expected)) << ref.name << " " << length;
            ASSERT_EQ(CbcStreamDecryptById(ref.algorithm, key.get(), buffer.data(), length,
                                           iv.data(), bs, buffer.data(), length),
                      CryptoResult::OK);
            ASSERT_EQ(ToHex(buffer), ToHex(plain)) << ref.name << " " << length;
        }
    }
}

Bytes OpenSslCts(const char* name, bool encrypt, const Bytes& key, const Bytes& iv,
                 const Bytes& input) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    char mode[] = "CS3";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, mode, 0),
        OSSL_PARAM_construct_end()};
    Bytes output(input.size());
    int written = 0;
    const bool ok =
        cipher && ctx &&
        EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.data(), encrypt ? 1 : 0, params) &&
        EVP_CipherUpdate(ctx, output.data(), &written, input.data(), int(input.size())) &&
        written == int(input.size());
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    EXPECT_TRUE(ok) << name << " CS3 failed for " << input.size() << " bytes";
    return output;
}

TEST(ModesOpenSsl, CiphertextStealingMatchesCs3) {
    std::mt19937 rng(13);
    for (const auto& [name, keyLength] :
         {std::pair<const char*, uint32_t>{"AES-128-CBC-CTS", 16}, {"AES-256-CBC-CTS", 32}}) {
        const Bytes keyBytes = RandomBytes(rng, keyLength);
        Key key(&kAesDescriptor, keyBytes);
        for (uint32_t length = 16; length <= 90; ++length) {
            const Bytes plain = RandomBytes(rng, length);
            const Bytes iv = RandomBytes(rng, 16);
            const Bytes expected = OpenSslCts(name, true, keyBytes, iv, plain);
            Bytes buffer = plain;
            ASSERT_EQ(CbcCtsEncryptById(CRYPTO_ALG_AES, key.get(), buffer.data(), length, iv.data(),
                                        16, buffer.data(), length),
                      CryptoResult::OK);
            ASSERT_EQ(ToHex(buffer), ToHex(expected)) << name << " " << length;
            ASSERT_EQ(ToHex(OpenSslCts(name, false, keyBytes, iv, buffer)), ToHex(plain));
            ASSERT_EQ(CbcCtsDecryptById(CRYPTO_ALG_AES, key.get(), buffer.data(), length, iv.data(),
                                        16, buffer.data(), length),
                      CryptoResult::OK);
            ASSERT_EQ(ToHex(buffer), ToHex(plain)) << name << " " << length;
        }
    }
}

// ---------------------------------------------------------------------------
// The mode's own rules
// ---------------------------------------------------------------------------

class AesModes : public ::testing::Test {
protected:
    Key key_{&kAesDescriptor, Hex("2b7e151628aed2a6abf7158809cf4f3c")};
    Bytes Block(const Bytes& in, bool encrypt = true) {
        Bytes out(16);
        (encrypt ? AesEncryptBlock : AesDecryptBlock)(key_.get(), in.data(), out.data(), 16);
        return out;
    }
};

TEST_F(AesModes, PaddingOfWholeAndPartialBlocks) {
    struct Case {
        uint32_t length, expectedLength;
        uint8_t padValue;
    };
    for (const Case& c : {Case{16, 32, 16}, Case{15, 16, 1}}) {
        const Bytes plain(c.length, 0x61);
        Bytes out(48);
        uint32_t outLength = 48;
        ASSERT_EQ(CbcPadEncrypt(&kAesDescriptor, key_.get(), plain.data(), c.length, kIv16.data(),
                                16, out.data(), &outLength),
                  CryptoResult::OK);
        ASSERT_EQ(outLength, c.expectedLength);
        Bytes raw(outLength);
        ASSERT_EQ(CbcDecrypt(&kAesDescriptor, key_.get(), out.data(), outLength, kIv16.data(), 16,
                             raw.data(), outLength),
                  CryptoResult::OK);
        for (uint32_t i = c.length; i < outLength; ++i)
            EXPECT_EQ(raw[i], c.padValue) << i;
    }
}

TEST_F(AesModes, PaddedEncryptionCapacity) {
    const Bytes plain(20, 0x33); // padded length 32
    struct Case {
        uint32_t capacity;
        CryptoResult result;
    };
    for (const Case& c : {Case{32, CryptoResult::OK}, Case{48, CryptoResult::OK},
                          Case{16, CryptoResult::ARG}, Case{40, CryptoResult::ARG}}) {
        Bytes out(64, 0xEE);
        uint32_t outLength = c.capacity;
        EXPECT_EQ(CbcPadEncrypt(&kAesDescriptor, key_.get(), plain.data(), 20, kIv16.data(), 16,
                                out.data(), &outLength),
                  c.result)
            << c.capacity;
        if (c.result == CryptoResult::OK) {
            EXPECT_EQ(outLength, 32u);
            EXPECT_EQ(out[32], 0xEE) << "wrote beyond the padded length";
        } else {
            EXPECT_EQ(out, Bytes(64, 0xEE)) << "a refused call wrote";
        }
    }
}

TEST_F(AesModes, BadPaddingIsRefusedBeforeAnyOutput) {
    std::mt19937 rng(3);
    Bytes fifteenThen16 = RandomBytes(rng, 15);
    fifteenThen16.push_back(16);
    Bytes seventeen(16, 17);
    Bytes zero(16, 0);
    Bytes twoButOne(16, 2); // ends in 01 02: a claimed 2 with one wrong byte
    twoButOne[14] = 1;
    for (const Bytes& lastPlain : {fifteenThen16, seventeen, zero, twoButOne}) {
        // Two blocks: the padding block chains on the first ciphertext block.
        Bytes plain = RandomBytes(rng, 16);
        plain.insert(plain.end(), lastPlain.begin(), lastPlain.end());
        Bytes cipher(32);
        ASSERT_EQ(CbcEncrypt(&kAesDescriptor, key_.get(), plain.data(), 32, kIv16.data(), 16,
                             cipher.data(), 32),
                  CryptoResult::OK);
        Bytes out(32, 0xEE);
        uint32_t outLength = 32;
        EXPECT_EQ(CbcPadDecrypt(&kAesDescriptor, key_.get(), cipher.data(), 32, kIv16.data(), 16,
                                out.data(), &outLength),
                  CryptoResult::DATA)
            << ToHex(lastPlain);
        EXPECT_EQ(out, Bytes(32, 0xEE));
        EXPECT_EQ(outLength, 32u);
    }
}

TEST_F(AesModes, PaddedDecryptionCapacity) {
    const Bytes plain(20, 0x44);
    Bytes cipher(32);
    uint32_t cipherLength = 32;
    ASSERT_EQ(CbcPadEncrypt(&kAesDescriptor, key_.get(), plain.data(), 20, kIv16.data(), 16,
                            cipher.data(), &cipherLength),
              CryptoResult::OK);
    struct Case {
        uint32_t capacity;
        CryptoResult result;
    };
    // Input above capacity + bs is refused first; then the unpadded length decides.
    for (const Case& c :
         {Case{20, CryptoResult::OK}, Case{19, CryptoResult::ARG}, Case{15, CryptoResult::ARG}}) {
        Bytes out(32, 0xEE);
        uint32_t outLength = c.capacity;
        EXPECT_EQ(CbcPadDecrypt(&kAesDescriptor, key_.get(), cipher.data(), 32, kIv16.data(), 16,
                                out.data(), &outLength),
                  c.result)
            << c.capacity;
        if (c.result == CryptoResult::OK)
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), plain);
        else
            EXPECT_EQ(out, Bytes(32, 0xEE));
    }
}

TEST_F(AesModes, ShortInputIsXorWithEncryptedIv) {
    const Bytes plain = Hex("0102030405");
    const Bytes keystream = Block(kIv16);
    Bytes expected(5);
    for (int i = 0; i < 5; ++i)
        expected[i] = plain[i] ^ keystream[i];
    for (auto mode : {CbcStreamEncrypt, CbcCtsEncrypt, CbcStreamDecrypt, CbcCtsDecrypt}) {
        Bytes out(5);
        ASSERT_EQ(
            mode(&kAesDescriptor, key_.get(), plain.data(), 5, kIv16.data(), 16, out.data(), 5),
            CryptoResult::OK);
        EXPECT_EQ(ToHex(out), ToHex(expected));
    }
}

TEST_F(AesModes, StealingSwapsTheLastTwoBlocks) {
    std::mt19937 rng(5);
    const Bytes plain = RandomBytes(rng, 32);
    Bytes cbc(32), cts(32);
    ASSERT_EQ(
        CbcEncrypt(&kAesDescriptor, key_.get(), plain.data(), 32, kIv16.data(), 16, cbc.data(), 32),
        CryptoResult::OK);
    ASSERT_EQ(CbcCtsEncrypt(&kAesDescriptor, key_.get(), plain.data(), 32, kIv16.data(), 16,
                            cts.data(), 32),
              CryptoResult::OK);
    EXPECT_EQ(ToHex(cts), ToHex(cbc.data() + 16, 16) + ToHex(cbc.data(), 16));

    // 17 bytes: E((P2 | 15 zero bytes) xor C1), then the first byte of C1.
    Bytes out(17);
    ASSERT_EQ(CbcCtsEncrypt(&kAesDescriptor, key_.get(), plain.data(), 17, kIv16.data(), 16,
                            out.data(), 17),
              CryptoResult::OK);
    Bytes last(16, 0);
    last[0] = plain[16];
    for (int i = 0; i < 16; ++i)
        last[i] ^= cbc[i];
    EXPECT_EQ(ToHex(out), ToHex(Block(last)) + ToHex(cbc.data(), 1));
}

// A descriptor that is kind 2 but whose block size the modes cannot take.
uint32_t HugeBlockSize() {
    return 136;
}
uint32_t OddBlockSize() {
    return 12;
}

TEST_F(AesModes, ArgumentChecksInOrder) {
    Bytes in(32, 1), out(32), iv = kIv16;
    uint8_t* o = out.data();
    const uint8_t* i = in.data();
    void* k = key_.get();
    const CipherDescriptor* aes = &kAesDescriptor;
    CipherDescriptor huge = kAesDescriptor;
    huge.blockSize = HugeBlockSize;
    CipherDescriptor odd = kAesDescriptor;
    odd.blockSize = OddBlockSize;
    uint32_t capacity = 32, zeroCapacity = 0, oddCapacity = 24;
    struct Case {
        const char* what;
        std::function<CryptoResult()> call;
        CryptoResult expected;
    };
    const Case cases[] = {
        {"cbc enc 20 bytes", [&] { return CbcEncrypt(aes, k, i, 20, iv.data(), 16, o, 20); },
         CryptoResult::DATA},
        {"cbc dec 20 bytes", [&] { return CbcDecrypt(aes, k, i, 20, iv.data(), 16, o, 20); },
         CryptoResult::ARG},
        {"cbc enc 20 bytes, bad IV length: DATA first",
         [&] { return CbcEncrypt(aes, k, i, 20, iv.data(), 8, o, 20); }, CryptoResult::DATA},
        {"cbc enc IV length", [&] { return CbcEncrypt(aes, k, i, 32, iv.data(), 8, o, 32); },
         CryptoResult::ARG},
        {"cbc enc output length", [&] { return CbcEncrypt(aes, k, i, 32, iv.data(), 16, o, 16); },
         CryptoResult::ARG},
        {"cbc null IV", [&] { return CbcEncrypt(aes, k, i, 32, nullptr, 16, o, 32); },
         CryptoResult::ARG},
        {"cbc zero length", [&] { return CbcEncrypt(aes, k, i, 0, iv.data(), 16, o, 0); },
         CryptoResult::ARG},
        {"cbc stream cipher",
         [&] { return CbcEncrypt(&kRc4Descriptor, k, i, 32, iv.data(), 16, o, 32); },
         CryptoResult::ARG},
        {"cbc null descriptor", [&] { return CbcEncrypt(nullptr, k, i, 32, iv.data(), 16, o, 32); },
         CryptoResult::ARG},
        {"cbc block size 136", [&] { return CbcEncrypt(&huge, k, i, 32, iv.data(), 16, o, 32); },
         CryptoResult::ARG},
        {"cts block size 12", [&] { return CbcCtsEncrypt(&odd, k, i, 32, iv.data(), 12, o, 32); },
         CryptoResult::ARG},
        {"ecb 20 bytes", [&] { return EcbEncrypt(aes, k, i, 20, o, 20); }, CryptoResult::ARG},
        {"ecb output length", [&] { return EcbDecrypt(aes, k, i, 32, o, 16); }, CryptoResult::ARG},
        {"pad enc zero capacity",
         [&] { return CbcPadEncrypt(aes, k, i, 5, iv.data(), 16, o, &zeroCapacity); },
         CryptoResult::ARG},
        {"pad enc capacity not a block multiple",
         [&] { return CbcPadEncrypt(aes, k, i, 5, iv.data(), 16, o, &oddCapacity); },
         CryptoResult::ARG},
        {"pad enc empty input",
         [&] { return CbcPadEncrypt(aes, k, i, 0, iv.data(), 16, o, &capacity); },
         CryptoResult::ARG},
        {"pad dec 20 bytes",
         [&] { return CbcPadDecrypt(aes, k, i, 20, iv.data(), 16, o, &capacity); },
         CryptoResult::ARG},
        {"pad dec IV length",
         [&] { return CbcPadDecrypt(aes, k, i, 32, iv.data(), 8, o, &capacity); },
         CryptoResult::ARG},
        {"stream length", [&] { return CbcStreamEncrypt(aes, k, i, 20, iv.data(), 16, o, 19); },
         CryptoResult::ARG},
        {"cts IV length", [&] { return CbcCtsDecrypt(aes, k, i, 20, iv.data(), 15, o, 20); },
         CryptoResult::ARG},
        {"by id: RSA has no cipher",
         [&] { return CbcEncryptById(CRYPTO_ALG_RSA, k, i, 32, iv.data(), 16, o, 32); },
         CryptoResult::ARG},
        {"by id: no external cipher registered",
         [&] { return CbcCtsEncryptById(CRYPTO_ALG_SYMEXT, k, i, 32, iv.data(), 16, o, 32); },
         CryptoResult::ARG},
        {"rc4 by id refuses AES",
         [&] { return StreamEncryptById(CRYPTO_ALG_AES, k, i, 32, o, 32); }, CryptoResult::ARG},
        {"rc4 mode refuses the AES descriptor", [&] { return StreamDecrypt(aes, k, i, 32, o, 32); },
         CryptoResult::ARG},
    };
    for (const Case& c : cases) {
        std::fill(out.begin(), out.end(), 0xEE);
        EXPECT_EQ(c.call(), c.expected) << c.what;
        EXPECT_EQ(out, Bytes(32, 0xEE)) << c.what << ": a refused call wrote";
    }
    EXPECT_EQ(capacity, 32u);
}

// The by-id forms after strict mode is on: AES is refused, the descriptor
// form keeps working.
bool StrictModeRefusesAesById(void* key) {
    const Bytes in(16, 1);
    Bytes out(16);
    SetStrictMode();
    bool ok = CbcEncryptById(CRYPTO_ALG_AES, key, in.data(), 16, kIv16.data(), 16, out.data(),
                             16) == CryptoResult::ARG;
    ok &= EcbDecryptById(CRYPTO_ALG_AES, key, in.data(), 16, out.data(), 16) == CryptoResult::ARG;
    ok &= CbcEncrypt(&kAesDescriptor, key, in.data(), 16, kIv16.data(), 16, out.data(), 16) ==
          CryptoResult::OK;
    return ok;
}

// Strict mode cannot be cleared, so it is switched on in a child process.
TEST_F(AesModes, ByIdFormsRefuseAesInStrictMode) {
    EXPECT_EXIT(exit(StrictModeRefusesAesById(key_.get()) ? 0 : 1), ::testing::ExitedWithCode(0),
                "");
}

// RFC 6229, 40-bit key 0102030405: the keystream at offsets 0 and 16; every
// call starts again from offset 0.
TEST(ModesRc4, KeystreamRestartsEachCall) {
    Key key(&kRc4Descriptor, Hex("0102030405"));
    const Bytes zeros(32, 0);
    for (int call = 0; call < 2; ++call) {
        Bytes out(32);
        ASSERT_EQ(StreamEncryptById(CRYPTO_ALG_RC4, key.get(), zeros.data(), 32, out.data(), 32),
                  CryptoResult::OK);
        EXPECT_EQ(ToHex(out), "b2396305f03dc027ccc3524a0a1118a8"
                              "6982944f18fc82d589c403a47a0d0919");
    }
    Bytes data = Hex("b2396305f03dc027");
    ASSERT_EQ(StreamDecrypt(&kRc4Descriptor, key.get(), data.data(), 8, data.data(), 8),
              CryptoResult::OK);
    EXPECT_EQ(data, Bytes(8, 0));
}

} // namespace
