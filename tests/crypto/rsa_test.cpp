// RSA keys, their DER encodings and the padding schemes, checked against
// outside references: keys made by openssl and its exact DER output, the
// PKCS#1 v2.1 OAEP and PSS vectors and the NIST SigGen15/SigVer15 files of
// Debian's python3-cryptography-vectors, and openssl pkeyutl both verifying
// and producing signatures and OAEP ciphertexts. Then the v1.5 blocks a
// forger would send, and the DER edge cases.
#include "crypto/rsa.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/internal/rsaprivate.h"
#include "crypto/internal/rsaschemes.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"
#include "tests/crypto/vectors.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/tempdir.h"

namespace {
using vyntest::ReadFileBytes;
using vyntest::WriteFile;

using Bytes = std::vector<uint8_t>;
using cryptotest::FromHex;
using cryptotest::ToHex;

// Lets std::unique_ptr release an RsaKey through RsaFreeKey, so every Key in these tests is freed
// when it leaves scope, including when an ASSERT returns from the test early.
struct KeyDeleter {
    void operator()(RsaKey* key) const { RsaFreeKey(key); }
};
using Key = std::unique_ptr<RsaKey, KeyDeleter>;

// Passes the import type by address, as RsaImportKey takes it, and wraps the key only when the
// result is OK. A failed import therefore yields an empty Key that callers test as a boolean. The
// optional result pointer lets the DER tests see which error came back.
Key Import(uint32_t type, const Bytes& data, CryptoResult* result = nullptr) {
    RsaKey* key = nullptr;
    CryptoResult r =
        RsaImportKey(nullptr, &type, data.data(), static_cast<uint32_t>(data.size()), &key);
    if (result != nullptr)
        *result = r;
    return Key(r == CryptoResult::OK ? key : nullptr);
}

// Builds a key from a modulus and a single exponent: e or d, as chosen by kind. No extra data is
// passed (nullptr, 0). Any result other than OK gives an empty Key.
Key FromComponents(const Bytes& n, const Bytes& x, uint32_t kind) {
    RsaKey* key = nullptr;
    if (RsaCreateKeyFromBytes(nullptr, n.data(), static_cast<uint32_t>(n.size()), x.data(),
                              static_cast<uint32_t>(x.size()), kind, nullptr, 0,
                              &key) != CryptoResult::OK)
        return nullptr;
    return Key(key);
}

// Asks for the length first, then fills a buffer of exactly that size. A key without an encoding
// gives an empty vector, so a comparison with expected DER fails visibly instead of crashing.
Bytes Encoding(const RsaKey* key) {
    uint32_t length = 0;
    if (RsaGetEncodingLength(key, &length) != CryptoResult::OK)
        return {};
    Bytes out(length);
    EXPECT_EQ(RsaGetEncoding(key, out.data(), length), CryptoResult::OK);
    return out;
}

// Drops leading zero bytes so that hex values carrying a leading 00 reach FromComponents in
// minimal big-endian form. For example, 00 00 C1 becomes C1, and an all-zero input becomes empty.
Bytes StripZeros(Bytes b) {
    size_t i = 0;
    while (i < b.size() && b[i] == 0)
        ++i;
    return Bytes(b.begin() + static_cast<long>(i), b.end());
}

// Ties the name used in the NIST files' SHAAlg field to the module's hash descriptor and to the
// DER prefix that precedes the digest in a v1.5 signature payload.
struct HashInfo {
    const char* name;
    const HashDescriptor* hash;
    const char* digestInfoPrefix; // DER DigestInfo before the digest
};

const HashInfo kHashes[] = {
    {"SHA1", &kSha1Descriptor, "3021300906052b0e03021a05000414"},
    {"SHA256", &kSha256Descriptor, "3031300d060960864801650304020105000420"},
    {"SHA512", &kSha512Descriptor, "3051300d060960864801650304020305000440"},
};

// Linear search by name. It returns nullptr for any hash not in kHashes, which the NIST test uses
// to skip those records.
const HashInfo* FindHash(const std::string& name) {
    for (const HashInfo& h : kHashes)
        if (name == h.name)
            return &h;
    return nullptr;
}

// The output is sized by the descriptor's digestSize, so one helper serves each entry of kHashes.
Bytes Digest(const HashInfo& h, const Bytes& message) {
    Bytes out(h.hash->digestSize());
    h.hash->digest(message.data(), static_cast<uint32_t>(message.size()), out.data());
    return out;
}

// Prefix followed by digest. For SHA-256 that is 19 prefix bytes plus 32 digest bytes, 51 in all,
// the payload size the padding tests below rely on.
Bytes DigestInfo(const HashInfo& h, const Bytes& message) {
    Bytes out = FromHex(h.digestInfoPrefix);
    Bytes d = Digest(h, message);
    out.insert(out.end(), d.begin(), d.end());
    return out;
}

// v1.5 verification as the module does it: the recovered data must be the
// DigestInfo of the message.
bool VerifyV15(const RsaKey* publicKey, const HashInfo& h, const Bytes& message, const Bytes& sig) {
    // The buffer is sized to the modulus length, the most the recovered data can be. length goes
    // in as that capacity and comes back as the payload length, which the resize applies before
    // the whole-buffer comparison.
    Bytes out(publicKey->modulusLength);
    uint32_t length = static_cast<uint32_t>(out.size());
    if (RsaPkcs1v15Decrypt(nullptr, 1, publicKey, sig.data(), static_cast<uint32_t>(sig.size()),
                           out.data(), &length) != CryptoResult::OK)
        return false;
    out.resize(length);
    // Comparing against the complete DigestInfo rejects a different hash, a different prefix and
    // any extra bytes alike.
    return out == DigestInfo(h, message);
}

// An empty string means the vectors directory was not found, and the tests that use it skip.
std::string VectorsRsaDir() {
    const std::string dir = cryptotest::CryptographyVectorsDir();
    return dir.empty() ? dir : dir + "/asymmetric/RSA";
}

// ---- openssl-made keys ----

class OpensslKey : public ::testing::Test {
protected:
    // Runs once for the whole suite. It makes one 2048-bit key and writes it as traditional
    // RSAPrivateKey DER, RSAPublicKey DER and PEM. If openssl is absent, it returns with dir_
    // still null and SetUp skips every test in the suite.
    static void SetUpTestSuite() {
        if (!vyntest::HaveProgram("openssl"))
            return;
        // Kept on the heap behind a static pointer so the temporary directory and its files live
        // across all tests of the suite. It is deleted in TearDownTestSuite.
        dir_ = new vyntest::TempDir();
        const std::string pem = dir_->file("key.pem");
        ASSERT_EQ(vyntest::RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                       "rsa_keygen_bits:2048", "-out", pem})
                      .exitCode,
                  0);
        ASSERT_EQ(vyntest::RunProgram({"openssl", "rsa", "-in", pem, "-traditional", "-outform",
                                       "DER", "-out", dir_->file("priv.der")})
                      .exitCode,
                  0);
        ASSERT_EQ(vyntest::RunProgram({"openssl", "rsa", "-in", pem, "-RSAPublicKey_out",
                                       "-outform", "DER", "-out", dir_->file("pub.der")})
                      .exitCode,
                  0);
        ASSERT_EQ(vyntest::RunProgram(
                      {"openssl", "rsa", "-in", pem, "-pubout", "-out", dir_->file("pub.pem")})
                      .exitCode,
                  0);
        // openssl's exact DER output, kept as the reference bytes that the module's encoders must
        // reproduce.
        priv_ = new Bytes(ReadFileBytes(dir_->file("priv.der")));
        pub_ = new Bytes(ReadFileBytes(dir_->file("pub.der")));
    }
    // Pointers are reset after deletion so that a later run of the suite in the same process
    // starts from null.
    static void TearDownTestSuite() {
        delete priv_;
        delete pub_;
        delete dir_;
        priv_ = pub_ = nullptr;
        dir_ = nullptr;
    }
    // dir_ is null only when SetUpTestSuite found no openssl, so each test body can assume the key
    // files exist.
    void SetUp() override {
        if (dir_ == nullptr)
            GTEST_SKIP() << "openssl is not installed";
    }
    std::string File(const std::string& name) const { return dir_->file(name); }
    // Takes args by value so that prepending "openssl pkeyutl" leaves the caller's vector intact.
    // It succeeds only on exit code 0.
    bool Pkeyutl(std::vector<std::string> args) const {
        args.insert(args.begin(), {"openssl", "pkeyutl"});
        return vyntest::RunProgram(args).exitCode == 0;
    }

    // Owns the temporary directory holding key.pem, priv.der, pub.der and pub.pem, plus the files
    // the tests write there.
    static vyntest::TempDir* dir_;
    // The RSAPrivateKey DER openssl wrote; pub_ holds its RSAPublicKey DER.
    static Bytes* priv_;
    static Bytes* pub_;
};
vyntest::TempDir* OpensslKey::dir_ = nullptr;
Bytes* OpensslKey::priv_ = nullptr;
Bytes* OpensslKey::pub_ = nullptr;

// Three imports of one key must all re-encode to openssl's exact bytes. The private writer must
// round-trip the parsed parts, refuse a short buffer, and refuse an over-long one.
TEST_F(OpensslKey, EncodingsAreByteIdenticalWithOpenssl) {
    Key priv = Import(RSA_IMPORT_PRIVATE_DER, *priv_);
    Key pubFromPriv = Import(RSA_IMPORT_PUBLIC_FROM_PRIVATE, *priv_);
    Key pub = Import(RSA_IMPORT_PUBLIC_DER, *pub_);
    ASSERT_TRUE(priv && pubFromPriv && pub);
    // A 2048-bit modulus is 256 bytes.
    EXPECT_EQ(RsaGetModulusLength(priv.get()), 256u);
    EXPECT_EQ(priv->kind, RSA_KEY_PRIVATE);
    EXPECT_EQ(pubFromPriv->kind, RSA_KEY_PUBLIC);
    EXPECT_EQ(Encoding(priv.get()), *priv_);
    // Written by our DER writer from n and e.
    EXPECT_EQ(Encoding(pubFromPriv.get()), *pub_);
    EXPECT_EQ(Encoding(pub.get()), *pub_);

    // The private writer reproduces openssl's RSAPrivateKey from the parsed parts.
    DerSpan n, d, e, p, q, dp, dq, qi;
    // Splits the DER into the eight RSAPrivateKey integers, in the order DerWriteRsaPrivateKey
    // takes them back.
    ASSERT_EQ(DerParseRsaPrivateKey(priv_->data(), static_cast<uint32_t>(priv_->size()), &n, &d, &e,
                                    &p, &q, &dp, &dq, &qi),
              CryptoResult::OK);
    uint32_t total = 0;
    // A sizing pass: with no buffer and zero capacity, it only reports the total needed.
    ASSERT_EQ(DerWriteRsaPrivateKey(n, d, e, p, q, dp, dq, qi, nullptr, 0, &total),
              CryptoResult::OK);
    Bytes written(total);
    // One byte short of total gives OVER, so callers must size first.
    EXPECT_EQ(DerWriteRsaPrivateKey(n, d, e, p, q, dp, dq, qi, written.data(), total - 1, &total),
              CryptoResult::OVER);
    ASSERT_EQ(DerWriteRsaPrivateKey(n, d, e, p, q, dp, dq, qi, written.data(), total, &total),
              CryptoResult::OK);
    EXPECT_EQ(written, *priv_);

    // Duplicates are equal and independent.
    RsaKey* copy = nullptr;
    ASSERT_EQ(RsaDuplicateKey(nullptr, priv.get(), &copy), CryptoResult::OK);
    Key copyKey(copy);
    EXPECT_EQ(Encoding(copy), *priv_);
    // BigNumCompare returns 0 for equal values, so the duplicate carries the same private
    // exponent.
    EXPECT_EQ(BigNumCompare(copy->exponent, priv->exponent), 0);

    // A buffer one byte longer than the encoding is refused with ARG. RsaGetEncoding wants the
    // exact length, not just enough room.
    Bytes longer(pub_->size() + 1);
    EXPECT_EQ(RsaGetEncoding(pub.get(), longer.data(), static_cast<uint32_t>(longer.size())),
              CryptoResult::ARG);

    // Raw operations round-trip, and n itself is no valid input.
    Bytes m(256, 0x5A), c(256), back(256);
    // openssl makes a modulus of exactly 2048 bits, so its top byte is at least 0x80 and a leading
    // 0x01 keeps m below n.
    m[0] = 0x01;
    ASSERT_EQ(RsaPublicOperation(pub.get(), m.data(), c.data()), CryptoResult::OK);
    ASSERT_EQ(RsaPrivateOperation(priv.get(), c.data(), back.data()), CryptoResult::OK);
    EXPECT_EQ(back, m);
    Bytes nBytes(n.data, n.data + n.length);
    // An input equal to n is rejected with ARG: the public operation accepts only values below the
    // modulus.
    EXPECT_EQ(RsaPublicOperation(pub.get(), nBytes.data(), c.data()), CryptoResult::ARG);
}

// The Chinese-remainder form is taken only from components that belong to n
// and d, and each of its results is checked with e: keys whose encoding lies
// give the same bytes as d over n, never a wrong signature.
TEST_F(OpensslKey, PrivateOperationsMatchTheExponentWhateverTheEncodingHolds) {
    // Re-encodes the openssl key with damaged components. Each import either keeps the
    // Chinese-remainder form or drops it, but every result must equal plain exponentiation by d.
    DerSpan n, d, e, p, q, dp, dq, qi;
    ASSERT_EQ(DerParseRsaPrivateKey(priv_->data(), static_cast<uint32_t>(priv_->size()), &n, &d, &e,
                                    &p, &q, &dp, &dq, &qi),
              CryptoResult::OK);
    const Bytes nBytes(n.data, n.data + n.length), dBytes(d.data, d.data + d.length);
    // A key from n and d alone has no privateState. Its output serves as the reference the CRT
    // form must match.
    Key plain = FromComponents(nBytes, dBytes, RSA_KEY_PRIVATE);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->privateState, nullptr);
    const uint8_t three = 3;
    // Exponent 3 does not belong to this d, so each CRT result fails the check with e.
    const DerSpan wrongE{&three, 1};
    // fast is whether the import keeps a CRT state. fallbacks is how much RsaPrivateFallbackCount
    // rises per operation. Swapped or wrong CRT values make the import drop the CRT form (no
    // fallbacks), while a wrong e keeps it and falls back on every operation.
    const struct {
        const char* what;
        DerSpan e, dp, dq, qi;
        bool fast;
        uint64_t fallbacks; // per operation
    } cases[] = {
        {"the key as made", e, dp, dq, qi, true, 0},
        {"dP and dQ swapped", e, dq, dp, qi, false, 0},
        {"qInv replaced by dP", e, dp, dq, dp, false, 0},
        {"e not belonging to d", wrongE, dp, dq, qi, true, 1},
    };
    Bytes input(256);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<uint8_t>(i * 29 + 3);
    // A first byte of 0x3A is below n's top byte of at least 0x80, so the input is a valid
    // operand.
    input[0] = 0x3A; // below n
    Bytes expected(256);
    ASSERT_EQ(RsaPrivateOperation(plain.get(), input.data(), expected.data()), CryptoResult::OK);
    for (const auto& c : cases) {
        uint32_t total = 0;
        // The same sizing and writing passes as above, with the case's e, dP, dQ and qInv in place
        // of the real ones.
        ASSERT_EQ(DerWriteRsaPrivateKey(n, d, c.e, p, q, c.dp, c.dq, c.qi, nullptr, 0, &total),
                  CryptoResult::OK);
        Bytes der(total);
        ASSERT_EQ(
            DerWriteRsaPrivateKey(n, d, c.e, p, q, c.dp, c.dq, c.qi, der.data(), total, &total),
            CryptoResult::OK);
        Key key = Import(RSA_IMPORT_PRIVATE_DER, der);
        ASSERT_TRUE(key) << c.what;
        EXPECT_EQ(key->privateState != nullptr, c.fast) << c.what;
        // The counter is process-wide, so only its rise across this case's 40 operations is
        // compared.
        const uint64_t before = RsaPrivateFallbackCount();
        // More than one blinding pair's worth, so that the pair is renewed.
        for (int round = 0; round < 40; ++round) {
            Bytes out(256);
            ASSERT_EQ(RsaPrivateOperation(key.get(), input.data(), out.data()), CryptoResult::OK);
            ASSERT_EQ(out, expected) << c.what << ", operation " << round;
        }
        // For example, a wrong e gives 40 × 1 = 40 fallbacks; the other cases give 0.
        EXPECT_EQ(RsaPrivateFallbackCount() - before, 40 * c.fallbacks) << c.what;
    }
}

// The blinding pair is shared by every thread using the key; its renewal and
// squaring must never hand one thread another's state.
TEST_F(OpensslKey, OneKeyOnSeveralThreads) {
    // Four threads each do 50 public-then-private round trips on the same two keys.
    Key priv = Import(RSA_IMPORT_PRIVATE_DER, *priv_);
    Key pub = Import(RSA_IMPORT_PUBLIC_DER, *pub_);
    // privateState must exist so that the shared CRT and blinding path is the one exercised.
    ASSERT_TRUE(priv && pub && priv->privateState);
    const uint64_t before = RsaPrivateFallbackCount();
    // Each thread writes only its own slot, so the failure counts need no locking.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                Bytes m(256), c(256), back(256);
                for (size_t j = 0; j < m.size(); ++j)
                    m[j] = static_cast<uint8_t>(t * 31 + i * 7 + j);
                m[0] = 0x11;
                if (RsaPublicOperation(pub.get(), m.data(), c.data()) != CryptoResult::OK ||
                    RsaPrivateOperation(priv.get(), c.data(), back.data()) != CryptoResult::OK ||
                    back != m)
                    ++failures[t];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    // No fallback at all: every CRT result on every thread passed the check with e.
    EXPECT_EQ(RsaPrivateFallbackCount(), before);
}

TEST_F(OpensslKey, SignaturesAndOaepInteroperateWithPkeyutl) {
    Key priv = Import(RSA_IMPORT_PRIVATE_DER, *priv_);
    Key pub = Import(RSA_IMPORT_PUBLIC_DER, *pub_);
    ASSERT_TRUE(priv && pub);
    // kHashes[1] is SHA-256, matching digest:sha256 in every pkeyutl call below.
    const HashInfo& h = kHashes[1];
    const Bytes message = {'s', 'e', 'a', 'l', 'e', 'd'};
    const Bytes digest = Digest(h, message);
    // pkeyutl signs and verifies the 32-byte digest in this file, not the message, so the module's
    // side hashes the message itself.
    WriteFile(File("digest.bin"), digest);
    const std::string key = File("key.pem");
    const std::string pubPem = File("pub.pem");

    // Our v1.5 signature, verified by openssl.
    const Bytes di = DigestInfo(h, message);
    Bytes sig(256);
    // A v1.5 signature is a type-1 block made with the private key over the DigestInfo.
    ASSERT_EQ(RsaPkcs1v15Encrypt(nullptr, 1, priv.get(), di.data(),
                                 static_cast<uint32_t>(di.size()), sig.data(), 256),
              CryptoResult::OK);
    WriteFile(File("v15.sig"), sig);
    EXPECT_TRUE(Pkeyutl({"-verify", "-pubin", "-inkey", pubPem, "-in", File("digest.bin"),
                         "-sigfile", File("v15.sig"), "-pkeyopt", "digest:sha256"}));

    // Our PSS signature (salt = hLen), verified by openssl.
    Bytes em(256), pss(256);
    // Encodes the digest with no salt bytes given and a salt length of 32, into a 256-byte encoded
    // message. The raw private operation then turns it into the signature.
    ASSERT_EQ(PssEncode(nullptr, digest.data(), 32, h.hash, nullptr, 32, em.data(), 256),
              CryptoResult::OK);
    ASSERT_EQ(RsaPrivateOperation(priv.get(), em.data(), pss.data()), CryptoResult::OK);
    WriteFile(File("pss.sig"), pss);
    EXPECT_TRUE(Pkeyutl({"-verify", "-pubin", "-inkey", pubPem, "-in", File("digest.bin"),
                         "-sigfile", File("pss.sig"), "-pkeyopt", "digest:sha256", "-pkeyopt",
                         "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:32"}));

    // openssl's signatures, verified by us.
    ASSERT_TRUE(Pkeyutl({"-sign", "-inkey", key, "-in", File("digest.bin"), "-out",
                         File("ossl-v15.sig"), "-pkeyopt", "digest:sha256"}));
    EXPECT_TRUE(VerifyV15(pub.get(), h, message, ReadFileBytes(File("ossl-v15.sig"))));
    ASSERT_TRUE(Pkeyutl({"-sign", "-inkey", key, "-in", File("digest.bin"), "-out",
                         File("ossl-pss.sig"), "-pkeyopt", "digest:sha256", "-pkeyopt",
                         "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:32"}));
    const Bytes osslPss = ReadFileBytes(File("ossl-pss.sig"));
    ASSERT_EQ(osslPss.size(), 256u);
    // openssl's PSS signature is opened with the public operation. PssVerify then checks the
    // encoded message and reports the salt length without copying the salt, since no salt buffer
    // is given.
    ASSERT_EQ(RsaPublicOperation(pub.get(), osslPss.data(), em.data()), CryptoResult::OK);
    uint32_t saltLength = 0;
    EXPECT_EQ(PssVerify(nullptr, em.data(), 256, digest.data(), 32, h.hash, nullptr, &saltLength),
              CryptoResult::OK);
    EXPECT_EQ(saltLength, 32u);

    // OAEP-SHA-256 both ways.
    const std::vector<std::string> oaep = {"-pkeyopt", "rsa_padding_mode:oaep",
                                           "-pkeyopt", "rsa_oaep_md:sha256",
                                           "-pkeyopt", "rsa_mgf1_md:sha256"};
    Bytes ct(256);
    ASSERT_EQ(RsaOaepEncrypt(nullptr, h.hash, nullptr, 0, pub.get(), message.data(),
                             static_cast<uint32_t>(message.size()), ct.data(), 256),
              CryptoResult::OK);
    WriteFile(File("oaep.ct"), ct);
    std::vector<std::string> args = {"-decrypt", "-inkey",       key, "-in", File("oaep.ct"),
                                     "-out",     File("oaep.pt")};
    args.insert(args.end(), oaep.begin(), oaep.end());
    ASSERT_TRUE(Pkeyutl(args));
    EXPECT_EQ(ReadFileBytes(File("oaep.pt")), message);

    WriteFile(File("plain"), message);
    args = {"-encrypt", "-pubin", "-inkey", pubPem, "-in", File("plain"), "-out", File("ossl.ct")};
    args.insert(args.end(), oaep.begin(), oaep.end());
    ASSERT_TRUE(Pkeyutl(args));
    const Bytes osslCt = ReadFileBytes(File("ossl.ct"));
    Bytes pt(256);
    // ptLength goes in as the buffer's capacity and comes back as the plaintext length.
    uint32_t ptLength = 256;
    ASSERT_EQ(RsaOaepDecrypt(nullptr, h.hash, nullptr, 0, priv.get(), osslCt.data(),
                             static_cast<uint32_t>(osslCt.size()), pt.data(), &ptLength),
              CryptoResult::OK);
    pt.resize(ptLength);
    EXPECT_EQ(pt, message);
}

TEST_F(OpensslKey, SchemeLimitsAndFailures) {
    Key priv = Import(RSA_IMPORT_PRIVATE_DER, *priv_);
    Key pub = Import(RSA_IMPORT_PUBLIC_DER, *pub_);
    ASSERT_TRUE(priv && pub);
    const HashDescriptor* sha256 = &kSha256Descriptor;
    // 246 bytes let one buffer test the v1.5 type-2 limit from both sides: 256 − 11 = 245 fits,
    // 246 does not.
    Bytes data(246, 0x33), out(256), block(256);

    // v1.5 type 2: k - 11 bytes fit with eight nonzero padding bytes.
    ASSERT_EQ(RsaPkcs1v15Encrypt(nullptr, 2, pub.get(), data.data(), 245, out.data(), 256),
              CryptoResult::OK);
    // Undoes the encryption with the raw private operation to inspect the padded block. With 245
    // data bytes, 256 − 245 − 3 leaves exactly eight padding bytes at indices 2..9, so the
    // separator sits at index 10.
    ASSERT_EQ(RsaPrivateOperation(priv.get(), out.data(), block.data()), CryptoResult::OK);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 2);
    for (int i = 2; i < 10; ++i)
        EXPECT_NE(block[i], 0) << i;
    EXPECT_EQ(block[10], 0);
    // One byte over k − 11 gives OVER.
    EXPECT_EQ(RsaPkcs1v15Encrypt(nullptr, 2, pub.get(), data.data(), 246, out.data(), 256),
              CryptoResult::OVER);
    // Only block types 1 and 2 exist. Type 3 is ARG.
    EXPECT_EQ(RsaPkcs1v15Encrypt(nullptr, 3, pub.get(), data.data(), 10, out.data(), 256),
              CryptoResult::ARG);

    // Type 1 is 00 01 FF..FF 00 D before the operation.
    ASSERT_EQ(RsaPkcs1v15Encrypt(nullptr, 1, priv.get(), data.data(), 20, out.data(), 256),
              CryptoResult::OK);
    // Type 1 is made with the private key, so the public operation recovers the block exactly.
    ASSERT_EQ(RsaPublicOperation(pub.get(), out.data(), block.data()), CryptoResult::OK);
    Bytes expected = {0x00, 0x01};
    // 2 header bytes, 1 separator and 20 data bytes take 23, leaving 233 FF bytes.
    expected.insert(expected.end(), 256 - 23, 0xFF);
    expected.push_back(0);
    expected.insert(expected.end(), 20, 0x33);
    EXPECT_EQ(block, expected);

    // OAEP-SHA-256 limits and the label.
    EXPECT_EQ(
        RsaOaepEncrypt(nullptr, sha256, nullptr, 0, pub.get(), data.data(), 190, out.data(), 256),
        CryptoResult::OK);
    // 190 = 256 − 2·32 − 2 is the most OAEP with SHA-256 fits in a 256-byte modulus, so 191 is
    // OVER.
    EXPECT_EQ(
        RsaOaepEncrypt(nullptr, sha256, nullptr, 0, pub.get(), data.data(), 191, out.data(), 256),
        CryptoResult::OVER);
    // An empty message is refused with ARG.
    EXPECT_EQ(
        RsaOaepEncrypt(nullptr, sha256, nullptr, 0, pub.get(), data.data(), 0, out.data(), 256),
        CryptoResult::ARG);
    const uint8_t label[] = {'L'};
    ASSERT_EQ(RsaOaepEncrypt(nullptr, sha256, label, 1, pub.get(), data.data(), 1, out.data(), 256),
              CryptoResult::OK);
    Bytes pt(256);
    uint32_t ptLength = 256;
    // The label's hash is part of the encoded block, so decrypting without the label 'L' fails
    // with DATA.
    EXPECT_EQ(RsaOaepDecrypt(nullptr, sha256, nullptr, 0, priv.get(), out.data(), 256, pt.data(),
                             &ptLength),
              CryptoResult::DATA);
    // ptLength is in/out, so it is set back to the capacity before the next call.
    ptLength = 256;
    ASSERT_EQ(RsaOaepDecrypt(nullptr, sha256, label, 1, priv.get(), out.data(), 256, pt.data(),
                             &ptLength),
              CryptoResult::OK);
    EXPECT_EQ(ptLength, 1u);
    EXPECT_EQ(pt[0], 0x33);

    // Two encryptions of one message differ: the seed and padding are random.
    Bytes again(256);
    ASSERT_EQ(
        RsaOaepEncrypt(nullptr, sha256, label, 1, pub.get(), data.data(), 1, again.data(), 256),
        CryptoResult::OK);
    // Two encryptions of the same message must differ, since the seed is random.
    EXPECT_NE(again, out);

    // PSS: salt 0 and 32 are reported; a wrong trailer or short emLen fails.
    const Bytes digest(32, 0x77);
    for (uint32_t saltLength : {0u, 32u}) {
        ASSERT_EQ(
            PssEncode(nullptr, digest.data(), 32, sha256, nullptr, saltLength, block.data(), 256),
            CryptoResult::OK);
        // Starts at 99 so that a call which never writes the salt length cannot pass for length 0.
        uint32_t found = 99;
        EXPECT_EQ(PssVerify(nullptr, block.data(), 256, digest.data(), 32, sha256, nullptr, &found),
                  CryptoResult::OK);
        EXPECT_EQ(found, saltLength);
    }
    // block still holds the salt-32 encoding from the loop's last round. A 4-byte salt buffer is
    // OVER, and the needed length, 32, is written back.
    Bytes small(4);
    uint32_t smallLength = 4;
    EXPECT_EQ(PssVerify(nullptr, block.data(), 256, digest.data(), 32, sha256, small.data(),
                        &smallLength),
              CryptoResult::OVER);
    EXPECT_EQ(smallLength, 32u);
    // The last byte of the encoded message is the PSS trailer. Changing it makes verification fail
    // with DATA.
    block[255] = 0xBD;
    EXPECT_EQ(PssVerify(nullptr, block.data(), 256, digest.data(), 32, sha256, nullptr, nullptr),
              CryptoResult::DATA);
    // PSS needs emLen ≥ hLen + sLen + 2. Here 10 + 32 + 1 = 43 is one byte short, so OVER.
    EXPECT_EQ(PssEncode(nullptr, digest.data(), 32, sha256, nullptr, 10, block.data(), 10 + 32 + 1),
              CryptoResult::OVER);
}

// Blocks a forger or a padding oracle would send, made with the private key
// so that the public operation recovers them exactly. Verification must
// refuse every one whose padding is not 00 01 FF..FF (at least eight) 00.
TEST_F(OpensslKey, V15VerificationChecksTheWholePadding) {
    Key priv = Import(RSA_IMPORT_PRIVATE_DER, *priv_);
    Key pub = Import(RSA_IMPORT_PUBLIC_DER, *pub_);
    ASSERT_TRUE(priv && pub);
    // The SHA-256 DigestInfo of "x": 51 bytes.
    const Bytes payload = DigestInfo(kHashes[1], {'x'});
    // Builds 00, type, psLength copies of psByte, 00, payload, then pads to 256 bytes with 0xAB. A
    // short padding string therefore leaves garbage after the payload instead of a shorter block.
    auto makeBlock = [&](uint8_t type, size_t psLength, uint8_t psByte) {
        Bytes block = {0x00, type};
        block.insert(block.end(), psLength, psByte);
        block.push_back(0x00);
        block.insert(block.end(), payload.begin(), payload.end());
        block.resize(256, 0xAB); // garbage after the DigestInfo when PS is short
        return block;
    };
    struct Case {
        const char* what;
        Bytes block;
        CryptoResult expected;
    };
    // 256 − 3 − 51 = 202 padding bytes fill the block exactly with no trailing garbage.
    const size_t fullPs = 256 - 3 - payload.size();
    Bytes wrongByte = makeBlock(1, fullPs, 0xFF);
    // Index 5 lies inside the padding, which spans indices 2..203.
    wrongByte[5] = 0xFE;
    const Case cases[] = {
        {"well formed", makeBlock(1, fullPs, 0xFF), CryptoResult::OK},
        {"short padding with trailing garbage", makeBlock(1, 1, 0xFF), CryptoResult::DATA},
        {"seven padding bytes", makeBlock(1, 7, 0xFF), CryptoResult::DATA},
        {"a padding byte not FF", wrongByte, CryptoResult::DATA},
        {"padding of 01 bytes", makeBlock(1, fullPs, 0x01), CryptoResult::DATA},
        {"block type 2", makeBlock(2, fullPs, 0xFF), CryptoResult::DATA},
    };
    for (const Case& c : cases) {
        Bytes sig(256), out(256);
        // The raw private operation makes a "signature" whose public operation gives back c.block
        // byte for byte. Only the padding check can then reject it.
        ASSERT_EQ(RsaPrivateOperation(priv.get(), c.block.data(), sig.data()), CryptoResult::OK);
        uint32_t length = 256;
        EXPECT_EQ(RsaPkcs1v15Decrypt(nullptr, 1, pub.get(), sig.data(), 256, out.data(), &length),
                  c.expected)
            << c.what;
    }
    // Nothing after the separator gives empty data; a small buffer is OVER.
    Bytes block = {0x00, 0x02};
    // 2 + 253 + 1 = 256, so the separator is the block's last byte and the message after it is
    // empty.
    block.insert(block.end(), 253, 0x11);
    block.push_back(0);
    Bytes ct(256), out(256);
    // A type-2 block is built by hand and encrypted with the raw public operation. Decrypting it
    // with the private key must yield zero bytes.
    ASSERT_EQ(RsaPublicOperation(pub.get(), block.data(), ct.data()), CryptoResult::OK);
    uint32_t length = 256;
    EXPECT_EQ(RsaPkcs1v15Decrypt(nullptr, 2, priv.get(), ct.data(), 256, out.data(), &length),
              CryptoResult::OK);
    EXPECT_EQ(length, 0u);
    ASSERT_EQ(RsaPkcs1v15Encrypt(nullptr, 2, pub.get(), payload.data(), 20, ct.data(), 256),
              CryptoResult::OK);
    // The payload is 20 bytes, so a 19-byte capacity is OVER.
    length = 19;
    EXPECT_EQ(RsaPkcs1v15Decrypt(nullptr, 2, priv.get(), ct.data(), 256, out.data(), &length),
              CryptoResult::OVER);
}

// ---- Published vectors ----

// The PKCS#1 v2.1 draft-2 vector files: "# Label:" lines, each followed by
// hex octets on the lines below.
struct LabelledHex {
    // The text after "# ", with trailing spaces and a trailing colon removed.
    std::string label;
    // Bytes from all hex lines after the label, joined in order until the next label.
    Bytes value;
};

// Each "# " line starts a new item, whether or not it ends in a colon. Lines before the first
// label, blank lines and lines starting with '=' are skipped. Other lines contribute their hex
// digits, and a line with an odd count of hex digits adds nothing.
std::vector<LabelledHex> ReadLabelledHex(const std::string& path) {
    std::vector<LabelledHex> items;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Strips the CR of CRLF line endings so the label and hex checks see the same text either
        // way.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // rfind with start 0 is a starts-with test.
        if (line.rfind("# ", 0) == 0) {
            std::string label = line.substr(2);
            while (!label.empty() && label.back() == ' ')
                label.pop_back();
            if (!label.empty() && label.back() == ':') {
                label.pop_back();
                items.push_back({label, {}});
            } else {
                items.push_back({label, {}});
            }
            continue;
        }
        if (items.empty() || line.empty() || line[0] == '=')
            continue;
        std::string hex;
        for (char c : line)
            if (isxdigit(static_cast<unsigned char>(c)))
                hex += c;
        if (hex.size() % 2 == 0) {
            Bytes b = FromHex(hex);
            items.back().value.insert(items.back().value.end(), b.begin(), b.end());
        }
    }
    return items;
}

// Private operations without the CRT are slow under the address sanitizer.
#if defined(VYN_TEST_ASAN)
constexpr int kMessagesPerExample = 2;
#else
// Caps the messages checked per example key. The final count is 2 files × 3 usable examples × this
// value.
constexpr int kMessagesPerExample = 6;
#endif

TEST(RsaVectors, Pkcs1v21OaepAndPss) {
    const std::string dir = VectorsRsaDir();
    if (dir.empty())
        GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    // Snapshot of the process-wide fallback counter. The CRT keys must not raise it.
    const uint64_t fallbacks = RsaPrivateFallbackCount();
    int checked = 0;
    // Keys whose modulus does not fill whole bytes cannot be made (1025..1031 bits).
    for (const char* file : {"oaep-vect.txt", "pss-vect.txt"}) {
        const bool oaep = std::string(file) == "oaep-vect.txt";
        const auto items = ReadLabelledHex(dir + "/pkcs-1v2-1d2-vec/" + file);
        ASSERT_FALSE(items.empty()) << file;
        // The keys of the current example: public, plain private (n and d only) and CRT private.
        // parts collects the CRT integers by their labels.
        Key pub, priv, crt;
        Bytes n, message, salt;
        std::map<std::string, Bytes> parts;
        bool inPrivate = false;
        int perExample = 0;
        for (const LabelledHex& item : items) {
            // An "Example" label starts a new key, so all per-key state is cleared, including the
            // message count.
            if (item.label.rfind("Example", 0) == 0) {
                pub.reset();
                priv.reset();
                crt.reset();
                parts.clear();
                inPrivate = false;
                perExample = 0;
            } else if (perExample >= kMessagesPerExample) {
                continue;
            } else if (item.label == "Private key") {
                inPrivate = true;
            } else if (item.label == "Modulus") {
                n = item.value;
            } else if (item.label == "Exponent") {
                // FromComponents refuses keys it cannot make, such as moduli that do not fill
                // whole bytes. pub or priv then stays empty, and the message branches below skip
                // that example.
                Key k = FromComponents(n, item.value, inPrivate ? RSA_KEY_PRIVATE : RSA_KEY_PUBLIC);
                (inPrivate ? priv : pub) = std::move(k);
                if (inPrivate)
                    parts["d"] = item.value;
            } else if (inPrivate && item.label != "Coefficient" && !item.value.empty() &&
                       (item.label == "Public exponent" || item.label.rfind("Prime", 0) == 0)) {
                parts[item.label] = item.value;
            } else if (inPrivate && item.label == "Coefficient") {
                // The same key with its CRT components, as an RSAPrivateKey.
                auto span = [&](const std::string& name) {
                    const Bytes& b = parts[name];
                    return DerSpan{b.data(), static_cast<uint32_t>(b.size())};
                };
                const DerSpan qInv{item.value.data(), static_cast<uint32_t>(item.value.size())};
                uint32_t total = 0;
                // A sizing pass followed by a writing pass, as for the openssl key.
                ASSERT_EQ(DerWriteRsaPrivateKey({n.data(), static_cast<uint32_t>(n.size())},
                                                span("d"), span("Public exponent"), span("Prime 1"),
                                                span("Prime 2"), span("Prime exponent 1"),
                                                span("Prime exponent 2"), qInv, nullptr, 0, &total),
                          CryptoResult::OK);
                Bytes der(total);
                ASSERT_EQ(DerWriteRsaPrivateKey({n.data(), static_cast<uint32_t>(n.size())},
                                                span("d"), span("Public exponent"), span("Prime 1"),
                                                span("Prime 2"), span("Prime exponent 1"),
                                                span("Prime exponent 2"), qInv, der.data(), total,
                                                &total),
                          CryptoResult::OK);
                if (priv) { // only keys of whole bytes can be made at all
                    crt = Import(RSA_IMPORT_PRIVATE_DER, der);
                    ASSERT_TRUE(crt && crt->privateState) << "Chinese-remainder form in " << file;
                }
                // The coefficient closes the private-key block, so later items are read as
                // messages again.
                inPrivate = false;
            } else if (item.label == "Message" || item.label == "Message to be signed") {
                message = item.value;
            } else if (item.label == "Salt") {
                salt = item.value;
            } else if (pub && priv && oaep && item.label == "Encryption") {
                // Decrypts the vector's ciphertext with SHA-1 and no label, first through the
                // plain-d key and then through the CRT key. Both must give the vector's message.
                Bytes out(n.size());
                uint32_t length = static_cast<uint32_t>(out.size());
                ASSERT_EQ(RsaOaepDecrypt(
                              nullptr, &kSha1Descriptor, nullptr, 0, priv.get(), item.value.data(),
                              static_cast<uint32_t>(item.value.size()), out.data(), &length),
                          CryptoResult::OK);
                out.resize(length);
                EXPECT_EQ(out, message);
                // Reset before the second decryption, because length and out hold the first
                // result.
                length = static_cast<uint32_t>(n.size());
                out.assign(n.size(), 0);
                ASSERT_EQ(RsaOaepDecrypt(
                              nullptr, &kSha1Descriptor, nullptr, 0, crt.get(), item.value.data(),
                              static_cast<uint32_t>(item.value.size()), out.data(), &length),
                          CryptoResult::OK);
                out.resize(length);
                EXPECT_EQ(out, message);
                ++checked;
                ++perExample;
            } else if (pub && priv && !oaep && item.label == "Signature") {
                // Re-encodes with the vector's own salt so that the signature is deterministic.
                // Both keys must reproduce the vector's signature, and opening that signature must
                // give back the salt.
                const uint32_t k = static_cast<uint32_t>(n.size());
                Bytes digest(20), em(k), sig(k);
                kSha1Descriptor.digest(message.data(), static_cast<uint32_t>(message.size()),
                                       digest.data());
                ASSERT_EQ(PssEncode(nullptr, digest.data(), 20, &kSha1Descriptor, salt.data(),
                                    static_cast<uint32_t>(salt.size()), em.data(), k),
                          CryptoResult::OK);
                ASSERT_EQ(RsaPrivateOperation(priv.get(), em.data(), sig.data()), CryptoResult::OK);
                EXPECT_EQ(ToHex(sig), ToHex(item.value));
                ASSERT_EQ(RsaPrivateOperation(crt.get(), em.data(), sig.data()), CryptoResult::OK);
                EXPECT_EQ(ToHex(sig), ToHex(item.value));
                ASSERT_EQ(RsaPublicOperation(pub.get(), item.value.data(), em.data()),
                          CryptoResult::OK);
                // 64 bytes of room. foundLength returns the salt length, and the resize then keeps
                // just the recovered salt.
                Bytes found(64);
                uint32_t foundLength = 64;
                EXPECT_EQ(PssVerify(nullptr, em.data(), k, digest.data(), 20, &kSha1Descriptor,
                                    found.data(), &foundLength),
                          CryptoResult::OK);
                found.resize(foundLength);
                EXPECT_EQ(found, salt);
                ++checked;
                ++perExample;
            }
        }
    }
    // Examples 1, 9 and 10 of each file (the keys of whole bytes).
    EXPECT_EQ(checked, 2 * 3 * kMessagesPerExample);
    // The Chinese-remainder results were right the first time.
    EXPECT_EQ(RsaPrivateFallbackCount(), fallbacks);
}

TEST(RsaVectors, NistSigGen15AndSigVer15) {
    const std::string dir = VectorsRsaDir();
    if (dir.empty())
        GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    for (const char* file : {"SigGen15_186-3.rsp", "SigVer15_186-3.rsp"}) {
        std::vector<cryptotest::VectorRecord> records;
        // Each record holds a section name and its key/value fields.
        ASSERT_TRUE(cryptotest::ReadVectorFile(dir + "/FIPS_186-2/" + file, &records)) << file;
        Bytes n;
        Bytes e;
        int checked = 0;
        for (const auto& r : records) {
            // n and e persist across records, so a record without them uses the most recent ones.
            if (r.has("n"))
                n = StripZeros(FromHex(r["n"]));
            if (r.has("e"))
                e = StripZeros(FromHex(r["e"]));
            // Records without a signature S carry only key data and are skipped.
            if (!r.has("S"))
                continue;
            const HashInfo* h = FindHash(r["SHAAlg"]);
            if (h == nullptr)
                continue; // SHA-224 and SHA-384 are not in the core
            Key pub = FromComponents(n, e, RSA_KEY_PUBLIC);
            ASSERT_TRUE(pub);
            // A record without a Result field counts as a valid signature. Otherwise it is valid
            // only when the Result begins with 'P'.
            const bool expected = !r.has("Result") || r["Result"][0] == 'P';
            EXPECT_EQ(VerifyV15(pub.get(), *h, FromHex(r["Msg"]), FromHex(r["S"])), expected)
                << file << " " << r.section << " " << r["Msg"].substr(0, 16);
            ++checked;
        }
        // More than 100 checks per file shows the reader actually found the signature records.
        EXPECT_GT(checked, 100) << file;
    }
}

// ---- Keys of uneven shapes ----

// Python makes keys of several sizes with the larger prime first or second
// (q > p is legal in an RSAPrivateKey; the key rules keep both primes half
// the modulus' length); the Chinese-remainder form must give Python's
// pow(c, d, n) for each, right the first time.
TEST(RsaCrtShapes, PrimesInEitherOrderMatchPython) {
    // For six (bits, order) pairs, makes two primes with their top two bits set so n has exactly
    // 2·bits bits, and with p − 1 not divisible by 65537 so e has an inverse. Each output line
    // holds ten hex fields: n, e, d, p, q, dP, dQ, qInv, a random c and c^d mod n.
    const char* script = R"PY(
import random
rnd = random.Random(20261212)
def is_prime(n):
    if n < 2: return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0: return n == p
    d, s = n - 1, 0
    while d % 2 == 0: d //= 2; s += 1
    for a in (2, 3, 5, 7, 11):
        x = pow(a, d, n)
        if x in (1, n - 1): continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1: break
        else: return False
    return True
def prime(bits):
    c = rnd.getrandbits(bits) | (3 << (bits - 2)) | 1
    while not (is_prime(c) and (c - 1) % 65537):
        c += 2
    return c
def h(x): return '%x' % x
for bits, larger_first in ((256, True), (256, False), (512, False), (768, True), (1024, True),
                          (1024, False)):
    while True:
        p, q = prime(bits), prime(bits)
        n = p * q
        if n.bit_length() == 2 * bits and p != q: break
    p, q = (max(p, q), min(p, q)) if larger_first else (min(p, q), max(p, q))
    e = 65537
    d = pow(e, -1, (p - 1) * (q - 1))
    c = rnd.randrange(0, n)
    print(' '.join(h(v) for v in (n, e, d, p, q, d % (p - 1), d % (q - 1), pow(q, -1, p), c, pow(c, d, n))))
)PY";
    // Any failure of the script, including a missing interpreter, stops the test at the exit-code
    // check.
    const vyntest::ProcessResult python = vyntest::RunProgram({vyntest::kPython, "-c", script});
    ASSERT_EQ(python.exitCode, 0);
    std::istringstream lines(python.output);
    const uint64_t before = RsaPrivateFallbackCount();
    int keys = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<Bytes> v;
        for (std::string hex; fields >> hex;)
            v.push_back(FromHex(hex.size() % 2 ? "0" + hex : hex));
        ASSERT_EQ(v.size(), 10u);
        auto span = [&](size_t i) {
            return DerSpan{v[i].data(), static_cast<uint32_t>(v[i].size())};
        };
        uint32_t total = 0;
        // The writer takes n, d, e, p, q, dP, dQ, qInv, so fields 2 and 1 are passed in that order
        // to put d before e.
        ASSERT_EQ(DerWriteRsaPrivateKey(span(0), span(2), span(1), span(3), span(4), span(5),
                                        span(6), span(7), nullptr, 0, &total),
                  CryptoResult::OK);
        Bytes der(total);
        ASSERT_EQ(DerWriteRsaPrivateKey(span(0), span(2), span(1), span(3), span(4), span(5),
                                        span(6), span(7), der.data(), total, &total),
                  CryptoResult::OK);
        Key key = Import(RSA_IMPORT_PRIVATE_DER, der);
        // privateState must exist: the primes in either order must give a key with the CRT form.
        ASSERT_TRUE(key && key->privateState) << line.substr(0, 32);
        const size_t k = v[0].size();
        // c and the expected result are left-padded with zeros to k bytes, because the hex dropped
        // their leading zeros. For example, if a 64-byte key's c decodes to 63 bytes, one zero
        // byte is prepended.
        Bytes input(k - v[8].size(), 0), expected(k - v[9].size(), 0), out(k);
        input.insert(input.end(), v[8].begin(), v[8].end());
        expected.insert(expected.end(), v[9].begin(), v[9].end());
        ASSERT_EQ(RsaPrivateOperation(key.get(), input.data(), out.data()), CryptoResult::OK);
        // 8·k is the key size in bits for the failure message, for example 512 for the first two
        // keys.
        EXPECT_EQ(ToHex(out), ToHex(expected)) << 8 * k << "-bit key";
        ++keys;
    }
    // One key for each of the script's six tuples.
    EXPECT_EQ(keys, 6);
    // Each CRT result was right the first time, so no fallback occurred.
    EXPECT_EQ(RsaPrivateFallbackCount(), before);
}

// ---- DER rules ----

TEST(RsaDer, ReaderAndWriterEdgeCases) {
    // A 2048-bit modulus (top bit set) with the usual sign byte, and e = 65537.
    Bytes modulus(256, 0x5C);
    // A top byte of 0xC1 sets the top bit, so the modulus is 2048 bits and its INTEGER needs a 00
    // sign byte.
    modulus[0] = 0xC1;
    modulus[255] = 0x01;
    // Builds an RSAPublicKey SEQUENCE. By default, INTEGER n has the long-form length 82 hh ll
    // over n.size() + 1 and a 00 sign byte, for example 82 01 01 for 257 bytes. With lengthHex,
    // the caller's length bytes are used with no sign byte. INTEGER e follows.
    auto publicKey = [&](const Bytes& n, const std::string& lengthHex = "") {
        Bytes intN = {0x02};
        if (lengthHex.empty()) {
            Bytes len = {0x82, static_cast<uint8_t>((n.size() + 1) >> 8),
                         static_cast<uint8_t>((n.size() + 1) & 0xFF)};
            intN.insert(intN.end(), len.begin(), len.end());
            intN.push_back(0x00);
        } else {
            Bytes len = FromHex(lengthHex);
            intN.insert(intN.end(), len.begin(), len.end());
        }
        intN.insert(intN.end(), n.begin(), n.end());
        Bytes content = intN;
        const Bytes intE = {0x02, 0x03, 0x01, 0x00, 0x01};
        content.insert(content.end(), intE.begin(), intE.end());
        // The outer SEQUENCE always uses a two-byte long-form length.
        Bytes der = {0x30, 0x82, static_cast<uint8_t>(content.size() >> 8),
                     static_cast<uint8_t>(content.size() & 0xFF)};
        der.insert(der.end(), content.begin(), content.end());
        return der;
    };
    CryptoResult result;
    Key key = Import(RSA_IMPORT_PUBLIC_DER, publicKey(modulus), &result);
    ASSERT_EQ(result, CryptoResult::OK);
    EXPECT_EQ(RsaGetModulusLength(key.get()), 256u);

    Bytes low = modulus;
    // A modulus of 2047 bits is refused with ARG.
    low[0] = 0x41; // 2047 bits
    Import(RSA_IMPORT_PUBLIC_DER, publicKey(low), &result);
    EXPECT_EQ(result, CryptoResult::ARG);

    Bytes trailing = publicKey(modulus);
    // Any byte after the outer SEQUENCE is DATA.
    trailing.push_back(0);
    Import(RSA_IMPORT_PUBLIC_DER, trailing, &result);
    EXPECT_EQ(result, CryptoResult::DATA);

    Bytes odd(255, 0x5C);
    odd[0] = 0xC1;
    // A 255-byte modulus with its top bit set is refused with DATA.
    Import(RSA_IMPORT_PUBLIC_DER, publicKey(odd), &result);
    EXPECT_EQ(result, CryptoResult::DATA);

    // Long-form length 81 03 for three content bytes is accepted.
    DerSpan n, e;
    // A hand-written key whose e uses the long-form length 81 03. It still parses, giving a 4-byte
    // n and a 3-byte e.
    const Bytes longForm = FromHex("300c0204c1000001028103010001");
    ASSERT_EQ(DerParseRsaPublicKey(longForm.data(), static_cast<uint32_t>(longForm.size()), &n, &e),
              CryptoResult::OK);
    EXPECT_EQ(n.length, 4u);
    EXPECT_EQ(e.length, 3u);
    uint32_t pos = 0, length = 0;
    // 80 is the indefinite form, which DER forbids, and 81 00 is a long form for a value below
    // 128. Both are DATA, as are the 85 and 84 inputs. 81 80, the length 128, is read.
    const Bytes lengths[] = {FromHex("80"), FromHex("85000000000001"), FromHex("8180"),
                             FromHex("8480000000"), FromHex("8100")};
    const CryptoResult lengthResults[] = {CryptoResult::DATA, CryptoResult::DATA, CryptoResult::OK,
                                          CryptoResult::DATA, CryptoResult::DATA};
    for (size_t i = 0; i < 5; ++i) {
        // pos is in/out and advances past the length, so it is reset for each input.
        pos = 0;
        EXPECT_EQ(DerReadLength(lengths[i].data(), static_cast<uint32_t>(lengths[i].size()), &pos,
                                &length),
                  lengthResults[i])
            << i;
    }

    // Private keys: version 1 and an over-long p are refused.
    auto privateKey = [](uint8_t version, size_t pLength) {
        // Hand-builds an RSAPrivateKey: the version INTEGER first, then the eight integers.
        Bytes content = {0x02, 0x01, version};
        // Writes each value as a minimal DER INTEGER, using the sizing pass to learn w before
        // writing.
        auto addInt = [&](size_t len, uint8_t fill) {
            Bytes v(len, fill);
            uint32_t w = 0;
            DerWriteInteger(v.data(), static_cast<uint32_t>(v.size()), nullptr, 0, &w);
            Bytes out(w);
            DerWriteInteger(v.data(), static_cast<uint32_t>(v.size()), out.data(), w, &w);
            content.insert(content.end(), out.begin(), out.end());
        };
        addInt(8, 0xC3);       // n
        addInt(1, 0x03);       // e
        addInt(8, 0x41);       // d
        addInt(pLength, 0x21); // p
        // q, dP, dQ and qInv, each 4 bytes.
        for (int i = 0; i < 4; ++i)
            addInt(4, 0x11);
        // A one-byte short-form length suffices. With p of 4 bytes the content is 3 + 11 + 3 + 10
        // + 6 + 24 = 57 bytes, far below 128.
        Bytes der = {0x30, static_cast<uint8_t>(content.size())};
        der.insert(der.end(), content.begin(), content.end());
        return der;
    };
    DerSpan parts[8];
    // Version 0 with a 4-byte p parses. Version 1 is refused, and so is a 5-byte p beside the
    // 8-byte n.
    for (auto [version, pLength, expected] :
         {std::tuple<uint8_t, size_t, CryptoResult>{0, 4, CryptoResult::OK},
          {1, 4, CryptoResult::DATA},
          {0, 5, CryptoResult::DATA}}) {
        const Bytes der = privateKey(version, pLength);
        EXPECT_EQ(DerParseRsaPrivateKey(der.data(), static_cast<uint32_t>(der.size()), &parts[0],
                                        &parts[1], &parts[2], &parts[3], &parts[4], &parts[5],
                                        &parts[6], &parts[7]),
                  expected)
            << int(version) << " " << pLength;
    }

    // Writers.
    struct IntCase {
        Bytes in;
        const char* out;
    };
    // Leading zeros are stripped and a sign byte is added when the top bit is set. So 00 00 80
    // becomes 02 02 00 80, empty input becomes 02 01 00, and 7F stays a single content byte.
    const IntCase ints[] = {{{0x00, 0x00, 0x80}, "020200 80"}, {{}, "020100"}, {{0x7F}, "02017f"}};
    for (const IntCase& c : ints) {
        uint32_t w = 0;
        Bytes out(16);
        ASSERT_EQ(
            DerWriteInteger(c.in.data(), static_cast<uint32_t>(c.in.size()), out.data(), 16, &w),
            CryptoResult::OK);
        out.resize(w);
        std::string expected;
        // Spaces in the expected strings only group bytes for reading and are removed before
        // comparing.
        for (const char* p = c.out; *p; ++p)
            if (*p != ' ')
                expected += *p;
        EXPECT_EQ(ToHex(out), expected);
    }
    // 255 needs a sign byte, 0x80000000 needs five content bytes, and 0 is one zero byte. Each
    // value must read back unchanged.
    const std::pair<uint32_t, const char*> smalls[] = {
        {15, "02010f"}, {255, "020200ff"}, {0x80000000u, "02050080000000"}, {0, "020100"}};
    for (const auto& [value, hex] : smalls) {
        uint32_t w = 0;
        Bytes out(8);
        ASSERT_EQ(DerWriteSmallInteger(value, out.data(), 8, &w), CryptoResult::OK);
        out.resize(w);
        EXPECT_EQ(ToHex(out), hex);
        pos = 0;
        // Starts at 1 so that reading back 0 proves the value was actually written.
        uint32_t back = 1;
        EXPECT_EQ(DerReadSmallInteger(out.data(), w, &pos, &back), CryptoResult::OK);
        EXPECT_EQ(back, value);
    }
    // The header claims 3 content bytes but only 1 follows, so the read is OVER.
    const Bytes truncated = FromHex("020300");
    pos = 0;
    uint32_t value = 0;
    EXPECT_EQ(DerReadSmallInteger(truncated.data(), 3, &pos, &value), CryptoResult::OVER);
    uint32_t w = 0;
    // A length of 0x1000000 is refused with ARG.
    EXPECT_EQ(DerWriteLength(0x1000000, nullptr, 0, &w), CryptoResult::ARG);

    // Components import keeps no encoding; unknown types are ARG.
    const Bytes e3 = {0x03};
    // The modulus from above with e = 3, given as raw components instead of DER.
    RsaPublicComponents components = {modulus.data(), 256, e3.data(), 1};
    uint32_t type = RSA_IMPORT_COMPONENTS;
    RsaKey* raw = nullptr;
    ASSERT_EQ(RsaImportKey(nullptr, &type, &components, sizeof(components), &raw),
              CryptoResult::OK);
    Key fromComponents(raw);
    uint32_t encodingLength = 0;
    // A key imported from components has no stored encoding, so asking for its length is DATA.
    EXPECT_EQ(RsaGetEncodingLength(raw, &encodingLength), CryptoResult::DATA);
    // 5 is not an import type, so ARG.
    type = 5;
    EXPECT_EQ(RsaImportKey(nullptr, &type, &components, sizeof(components), &raw),
              CryptoResult::ARG);
    const Bytes e1 = {0x01};
    // An exponent of 1 is refused, so FromComponents gives an empty Key.
    EXPECT_FALSE(FromComponents(modulus, e1, RSA_KEY_PUBLIC));
}

} // namespace
