// The published block and stream ciphers (AES, DES and triple DES, RC2, RC4,
// SEED, ARIA) through their descriptors: the NIST AESAVS and TDES response
// files and the RFC 4269 and RFC 6229 vectors of Debian's
// python3-cryptography-vectors; the RFC 2268 and RFC 5794 vectors kept in
// tests/data in the RFCs' own text; random keys and blocks, and the AESAVS
// Monte Carlo procedure, against OpenSSL's libcrypto; and the rules the core adds (key lengths and
// their errors, what free wipes, RC4's restarting keystream, the AES round-key slots).
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "crypto/aes.h"
#include "crypto/descriptors.h"
#include "crypto/internal/aria.h"
#include "crypto/internal/des.h"
#include "crypto/internal/mkv128.h"
#include "crypto/internal/rc2.h"
#include "crypto/internal/rc4.h"
#include "crypto/internal/seed.h"
#include "runtime/status.h"
#include "tests/crypto/test_allocator.h"
#include "tests/crypto/vectors.h"
#include "tests/support/sanitizers.h"

namespace {

using cryptotest::FromHex;
using cryptotest::ToHex;
using cryptotest::VectorRecord;
using Bytes = std::vector<uint8_t>;

// Looks up a descriptor and records a non-fatal failure with the algorithm number if the lookup
// does not answer S_OK. The test then goes on with whatever pointer the lookup left, which starts
// out null.
const CipherDescriptor* Cipher(uint32_t algorithm) {
    const CipherDescriptor* descriptor = nullptr;
    EXPECT_EQ(GetCipherDescriptor(algorithm, &descriptor), S_OK) << algorithm;
    return descriptor;
}

// A key object of a descriptor's class, freed at the end of its scope.
class Key {
public:
    // Creates the key with a null allocator and the given parameter, keeping the result instead of
    // asserting. Callers must check ok() before using the key, because a refused key still yields
    // a Key object.
    Key(const CipherDescriptor* cipher, const Bytes& key, const void* parameter = nullptr)
        : cipher_(cipher) {
        result_ = cipher->keyClass->create(nullptr, parameter, key.data(),
                                           static_cast<uint32_t>(key.size()), &object_);
    }
    // Calls free whether or not create succeeded. It relies on the key class accepting a null
    // object, which CipherKeys.AcceptedLengthsAndErrors checks for every class with free(nullptr,
    // nullptr).
    ~Key() { cipher_->keyClass->free(nullptr, object_); }
    // Copies are deleted because two copies would pass the same object to free twice.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // The constructor always overwrites result_, so ok() reflects create's answer.
    bool ok() const { return result_ == CryptoResult::OK; }
    void* get() const { return object_; }

    // Every block of `in` (or, for the stream cipher, all of it in one call).
    Bytes Run(const Bytes& in, bool encrypt) const {
        Bytes out(in.size());
        const size_t block = cipher_->blockSize();
        auto op = encrypt ? cipher_->encrypt : cipher_->decrypt;
        if (block == 0) {
            EXPECT_EQ(op(object_, in.data(), out.data(), in.size()), CryptoResult::OK);
            return out;
        }
        for (size_t at = 0; at + block <= in.size(); at += block)
            EXPECT_EQ(op(object_, in.data() + at, out.data() + at, 0), CryptoResult::OK);
        return out;
    }
    Bytes Encrypt(const Bytes& in) const { return Run(in, true); }
    Bytes Decrypt(const Bytes& in) const { return Run(in, false); }

    // The same, in place.
    Bytes RunInPlace(Bytes data, bool encrypt) const {
        const size_t block = cipher_->blockSize();
        auto op = encrypt ? cipher_->encrypt : cipher_->decrypt;
        for (size_t at = 0; at + block <= data.size(); at += block)
            EXPECT_EQ(op(object_, data.data() + at, data.data() + at, 0), CryptoResult::OK);
        return data;
    }

private:
    const CipherDescriptor* cipher_;
    void* object_ = nullptr;
    CryptoResult result_ = CryptoResult::ARG;
};

// Builds the 16- and 24-byte triple-DES key forms from 8-byte parts.
Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// A file that cannot be read only adds a non-fatal failure and returns what was read. The callers'
// record-count assertions then stop the test.
std::vector<VectorRecord> LoadPackageVectors(const std::string& relative) {
    std::vector<VectorRecord> records;
    EXPECT_TRUE(
        cryptotest::ReadVectorFile(cryptotest::CryptographyVectorsDir() + "/" + relative, &records))
        << relative;
    return records;
}

// The macro expands to an unbraced if whose body is GTEST_SKIP, which returns from the test body.
// It must therefore be written as a statement, with its semicolon, before any work in a TEST body.
// Tests skip rather than fail when the vectors package directory is unknown.
#define REQUIRE_VECTORS()                                                                          \
    if (cryptotest::CryptographyVectorsDir().empty())                                              \
    GTEST_SKIP() << "python3-cryptography-vectors is not installed"

// Keeps the text after the last slash and before the last dot, then turns every non-alphanumeric
// character into an underscore so the result can serve as a parameterised test name. For example,
// "ciphers/ARC4/rfc-6229-40.txt" becomes "rfc_6229_40". Without a slash, rfind gives npos and npos
// + 1 wraps to 0, so the whole name is kept; without a dot, substr(0, npos) keeps everything.
std::string TestName(const std::string& file) {
    std::string name = file.substr(file.rfind('/') + 1);
    name = name.substr(0, name.rfind('.'));
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// ---------------------------------------------------------------------------
// NIST AESAVS (ECB known answers and multi-block messages)
// ---------------------------------------------------------------------------

struct NistFile {
    // The path is relative to the vectors package directory.
    const char* file;
    // The expected record count guards against a parse that silently drops records and so checks
    // less than the file holds.
    size_t records;
};

// GoogleTest uses this overload to print the parameter as its file path in failure messages
// instead of as raw bytes.
void PrintTo(const NistFile& f, std::ostream* os) {
    *os << f.file;
}

class AesNistVectors : public ::testing::TestWithParam<NistFile> {};

// Each record gets a fresh key. ENCRYPT sections are checked by encrypting and every other section
// by decrypting, each both out of place and in place. ASSERT stops at the first mismatch, and
// `where` names the section and COUNT of the failing record.
TEST_P(AesNistVectors, MatchBothDirections) {
    REQUIRE_VECTORS();
    const std::vector<VectorRecord> records = LoadPackageVectors(GetParam().file);
    ASSERT_EQ(records.size(), GetParam().records);
    const CipherDescriptor* aes = Cipher(CRYPTO_ALG_AES);
    for (const VectorRecord& r : records) {
        const Bytes pt = FromHex(r["PLAINTEXT"]), ct = FromHex(r["CIPHERTEXT"]);
        Key key(aes, FromHex(r["KEY"]));
        ASSERT_TRUE(key.ok());
        const std::string where = r.section + " COUNT = " + r["COUNT"];
        if (r.section == "ENCRYPT") {
            ASSERT_EQ(ToHex(key.Encrypt(pt)), ToHex(ct)) << where;
            ASSERT_EQ(ToHex(key.RunInPlace(pt, true)), ToHex(ct)) << where;
        } else {
            ASSERT_EQ(ToHex(key.Decrypt(ct)), ToHex(pt)) << where;
            ASSERT_EQ(ToHex(key.RunInPlace(ct, false)), ToHex(pt)) << where;
        }
    }
}

// The counts are the number of records each response file holds across its ENCRYPT and DECRYPT
// sections.
INSTANTIATE_TEST_SUITE_P(Files, AesNistVectors,
                         ::testing::Values(NistFile{"ciphers/AES/ECB/ECBGFSbox128.rsp", 14},
                                           NistFile{"ciphers/AES/ECB/ECBGFSbox192.rsp", 12},
                                           NistFile{"ciphers/AES/ECB/ECBGFSbox256.rsp", 10},
                                           NistFile{"ciphers/AES/ECB/ECBKeySbox128.rsp", 42},
                                           NistFile{"ciphers/AES/ECB/ECBKeySbox192.rsp", 48},
                                           NistFile{"ciphers/AES/ECB/ECBKeySbox256.rsp", 32},
                                           NistFile{"ciphers/AES/ECB/ECBVarKey128.rsp", 256},
                                           NistFile{"ciphers/AES/ECB/ECBVarKey192.rsp", 384},
                                           NistFile{"ciphers/AES/ECB/ECBVarKey256.rsp", 512},
                                           NistFile{"ciphers/AES/ECB/ECBVarTxt128.rsp", 256},
                                           NistFile{"ciphers/AES/ECB/ECBVarTxt192.rsp", 256},
                                           NistFile{"ciphers/AES/ECB/ECBVarTxt256.rsp", 256},
                                           NistFile{"ciphers/AES/ECB/ECBMMT128.rsp", 20},
                                           NistFile{"ciphers/AES/ECB/ECBMMT192.rsp", 20},
                                           NistFile{"ciphers/AES/ECB/ECBMMT256.rsp", 20}),
                         [](const ::testing::TestParamInfo<NistFile>& info) {
                             return TestName(info.param.file);
                         });

// ---------------------------------------------------------------------------
// NIST TDES (ECB). Records with KEYs use one DES key for all three; records
// with KEY1..KEY3 are three-key, two-key (KEY3 = KEY1) or one-key sets. Each
// is run with every key length that stands for it: the 24-byte key always,
// the 16-byte key K1 K2 when K3 = K1, and the single DES key when all agree.
// ---------------------------------------------------------------------------

class TdesNistVectors : public ::testing::TestWithParam<NistFile> {};

// For every record, the 24-byte concatenation is always run. The 16-byte K1 K2 form is added when
// K3 equals K1, and the 8-byte key when all three agree. A KEYs record therefore runs at 24, 16
// and 8 bytes, while a record with KEY3 = KEY1 but a different KEY2 runs at 24 and 16.
TEST_P(TdesNistVectors, MatchEveryEquivalentKeyLength) {
    REQUIRE_VECTORS();
    const std::vector<VectorRecord> records = LoadPackageVectors(GetParam().file);
    ASSERT_EQ(records.size(), GetParam().records);
    const CipherDescriptor* des = Cipher(CRYPTO_ALG_DES);
    for (const VectorRecord& r : records) {
        Bytes k1, k2, k3;
        if (r.has("KEYs")) {
            // A KEYs record gives the same 8-byte key to all three positions, so it always reaches
            // the single-DES form below.
            k1 = k2 = k3 = FromHex(r["KEYs"]);
        } else {
            k1 = FromHex(r["KEY1"]), k2 = FromHex(r["KEY2"]), k3 = FromHex(r["KEY3"]);
        }
        std::vector<Bytes> keys = {Concat(Concat(k1, k2), k3)};
        if (k3 == k1)
            keys.push_back(Concat(k1, k2));
        if (k1 == k2 && k2 == k3)
            keys.push_back(k1);
        // Each record's plaintext and ciphertext are shared by every key form built for it, so all
        // forms must give the same answer.
        const Bytes pt = FromHex(r["PLAINTEXT"]), ct = FromHex(r["CIPHERTEXT"]);
        for (const Bytes& keyBytes : keys) {
            Key key(des, keyBytes);
            ASSERT_TRUE(key.ok());
            const std::string where =
                r.section + " COUNT = " + r["COUNT"] + " key " + ToHex(keyBytes);
            if (r.section == "ENCRYPT")
                ASSERT_EQ(ToHex(key.Encrypt(pt)), ToHex(ct)) << where;
            else
                ASSERT_EQ(ToHex(key.Decrypt(ct)), ToHex(pt)) << where;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, TdesNistVectors,
                         ::testing::Values(NistFile{"ciphers/3DES/ECB/TECBinvperm.rsp", 128},
                                           NistFile{"ciphers/3DES/ECB/TECBpermop.rsp", 64},
                                           NistFile{"ciphers/3DES/ECB/TECBsubtab.rsp", 38},
                                           NistFile{"ciphers/3DES/ECB/TECBvarkey.rsp", 112},
                                           NistFile{"ciphers/3DES/ECB/TECBvartext.rsp", 128},
                                           NistFile{"ciphers/3DES/ECB/TECBMMT1.rsp", 20},
                                           NistFile{"ciphers/3DES/ECB/TECBMMT2.rsp", 20},
                                           NistFile{"ciphers/3DES/ECB/TECBMMT3.rsp", 20}),
                         [](const ::testing::TestParamInfo<NistFile>& info) {
                             return TestName(info.param.file);
                         });

// ---------------------------------------------------------------------------
// RC4 (RFC 6229 and the package's own file): keystream bytes at an offset.
// The keystream restarts on every call, so the call covers offset + 16 bytes.
// ---------------------------------------------------------------------------

class Rc4Vectors : public ::testing::TestWithParam<const char*> {};

// The buffer is OFFSET zero bytes followed by the record's plaintext, and it is encrypted in one
// call so that the keystream runs from its start to the offset. Only the tail is compared. For an
// offset of 256 and 16 plaintext bytes, a 272-byte buffer is encrypted and bytes 256 to 271 are
// checked. The comparison is against the file's CIPHERTEXT text, so it depends on ToHex writing
// the same letter case as the file.
TEST_P(Rc4Vectors, KeystreamAtOffsets) {
    REQUIRE_VECTORS();
    const std::vector<VectorRecord> records = LoadPackageVectors(GetParam());
    // Every one of the eight files listed below is expected to hold 36 records.
    ASSERT_EQ(records.size(), 36u);
    const CipherDescriptor* rc4 = Cipher(CRYPTO_ALG_RC4);
    for (const VectorRecord& r : records) {
        const size_t offset = std::stoul(r["OFFSET"]);
        const Bytes pt = FromHex(r["PLAINTEXT"]);
        Bytes data(offset, 0);
        data.insert(data.end(), pt.begin(), pt.end());
        Key key(rc4, FromHex(r["KEY"]));
        ASSERT_TRUE(key.ok());
        const Bytes out = key.Encrypt(data);
        ASSERT_EQ(ToHex(Bytes(out.begin() + offset, out.end())), r["CIPHERTEXT"])
            << r["KEY"] << " at " << offset;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, Rc4Vectors,
    ::testing::Values("ciphers/ARC4/rfc-6229-40.txt", "ciphers/ARC4/rfc-6229-56.txt",
                      "ciphers/ARC4/rfc-6229-64.txt", "ciphers/ARC4/rfc-6229-80.txt",
                      "ciphers/ARC4/rfc-6229-128.txt", "ciphers/ARC4/rfc-6229-192.txt",
                      "ciphers/ARC4/rfc-6229-256.txt", "ciphers/ARC4/arc4.txt"),
    [](const ::testing::TestParamInfo<const char*>& info) { return TestName(info.param); });

// SEED's vectors are compared as bytes in both directions. EXPECT lets all four records report a
// mismatch.
TEST(Seed, Rfc4269Examples) {
    REQUIRE_VECTORS();
    const std::vector<VectorRecord> records = LoadPackageVectors("ciphers/SEED/rfc-4269.txt");
    ASSERT_EQ(records.size(), 4u);
    for (const VectorRecord& r : records) {
        Key key(Cipher(CRYPTO_ALG_SEED), FromHex(r["KEY"]));
        ASSERT_TRUE(key.ok());
        const Bytes pt = FromHex(r["PLAINTEXT"]), ct = FromHex(r["CIPHERTEXT"]);
        EXPECT_EQ(key.Encrypt(pt), ct) << r["COUNT"];
        EXPECT_EQ(key.Decrypt(ct), pt) << r["COUNT"];
    }
}

// ---------------------------------------------------------------------------
// RFC 2268 (RC2) and RFC 5794 (ARIA) in the RFCs' text: "Name = value" or
// "- Name : value" lines, hexadecimal values in groups that may go on over
// indented lines. A record is complete when a field starts again.
// ---------------------------------------------------------------------------

struct RfcRecord {
    // Keys are the field names exactly as matched against kNames, for example "Key length
    // (bytes)".
    std::map<std::string, std::string> fields; // hexadecimal values without spaces
};

// Reads the file line by line. A line whose name before the first '=' or ':' is one of kNames
// starts or replaces that field. An all-hex line extends the current field, and any other line,
// blank lines included, ends the field. A record is pushed when a known field appears again in a
// record that already has a Ciphertext, so the repeated first field of the next example closes the
// previous one. A record without a Ciphertext is never pushed, neither here nor at end of file.
std::vector<RfcRecord> ReadRfcVectors(const std::string& path) {
    static const char* const kNames[] = {"Key length (bytes)", "Effective key length (bits)", "Key",
                                         "Plaintext", "Ciphertext"};
    std::vector<RfcRecord> records;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    RfcRecord current;
    std::string field; // the field that continuation lines extend
    std::string line;
    auto isHexText = [](const std::string& s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
            return isxdigit(static_cast<unsigned char>(c)) || c == ' ';
        });
    };
    // Strips leading spaces and dashes, which takes away the "- " of the RFCs' list form, and
    // trailing spaces and carriage returns. An all-space or all-dash line becomes empty, because
    // find_first_not_of gives npos and erase(0, npos) removes everything. On an empty string,
    // find_last_not_of gives npos, and npos + 1 wraps to 0.
    auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" -"));
        s.erase(s.find_last_not_of(" \r") + 1);
        return s;
    };
    while (std::getline(in, line)) {
        const std::string text = trim(line);
        // Without '=' or ':' the name is empty and can never match kNames. For "- Key : 0001
        // 0203", the text is "Key : 0001 0203", the name is "Key" and the stored value is
        // "00010203".
        const size_t sep = text.find_first_of("=:");
        std::string name = sep == std::string::npos ? "" : text.substr(0, sep);
        name.erase(name.find_last_not_of(' ') + 1);
        const bool known = std::find_if(std::begin(kNames), std::end(kNames), [&](const char* n) {
                               return name == n;
                           }) != std::end(kNames);
        if (known) {
            // The record is closed only when it already has a Ciphertext. A repeated field earlier
            // in a record just overwrites the older value.
            if (current.fields.count(name) && current.fields.count("Ciphertext")) {
                records.push_back(current);
                current = RfcRecord();
            }
            field = name;
            // `sep` is never npos here because an empty name is never known.
            std::string value = trim(text.substr(sep + 1));
            value.erase(std::remove(value.begin(), value.end(), ' '), value.end());
            current.fields[field] = value;
        } else if (!field.empty() && isHexText(text)) {
            std::string value = text;
            value.erase(std::remove(value.begin(), value.end(), ' '), value.end());
            current.fields[field] += value;
        } else {
            field.clear();
        }
    }
    if (current.fields.count("Ciphertext"))
        records.push_back(current);
    return records;
}

struct RfcFile {
    const char* file;
    uint32_t algorithm;
    size_t records;
};

void PrintTo(const RfcFile& f, std::ostream* os) {
    *os << f.file;
}

class RfcTextVectors : public ::testing::TestWithParam<RfcFile> {};

TEST_P(RfcTextVectors, MatchBothDirections) {
    // These files sit in the source tree, so this test runs without the vectors package and has no
    // REQUIRE_VECTORS.
    const std::string path = std::string(VYN_SOURCE_DIR) + "/tests/data/" + GetParam().file;
    const std::vector<RfcRecord> records = ReadRfcVectors(path);
    ASSERT_EQ(records.size(), GetParam().records);
    for (const RfcRecord& r : records) {
        const Bytes keyBytes = FromHex(r.fields.at("Key"));
        // The field holds the decimal text as written, spaces removed, and is compared with the
        // decimal size of the parsed key, for example "16".
        if (r.fields.count("Key length (bytes)")) {
            ASSERT_EQ(std::to_string(keyBytes.size()), r.fields.at("Key length (bytes)"));
        }
        uint32_t bits = 0;
        const void* parameter = nullptr;
        // Only records with an effective-bits field pass a parameter, as a pointer to the count,
        // so `bits` must outlive the Key construction below. ARIA records have no such field and
        // get a null parameter.
        if (r.fields.count("Effective key length (bits)")) {
            bits = static_cast<uint32_t>(std::stoul(r.fields.at("Effective key length (bits)")));
            parameter = &bits;
        }
        Key key(Cipher(GetParam().algorithm), keyBytes, parameter);
        ASSERT_TRUE(key.ok()) << ToHex(keyBytes);
        const Bytes pt = FromHex(r.fields.at("Plaintext")), ct = FromHex(r.fields.at("Ciphertext"));
        EXPECT_EQ(ToHex(key.Encrypt(pt)), ToHex(ct)) << ToHex(keyBytes) << " bits " << bits;
        EXPECT_EQ(ToHex(key.Decrypt(ct)), ToHex(pt)) << ToHex(keyBytes) << " bits " << bits;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, RfcTextVectors,
                         ::testing::Values(RfcFile{"rfc2268-rc2.txt", CRYPTO_ALG_RC2, 8},
                                           RfcFile{"rfc5794-aria.txt", CRYPTO_ALG_ARIA, 3}),
                         [](const ::testing::TestParamInfo<RfcFile>& info) {
                             return TestName(info.param.file);
                         });

// ---------------------------------------------------------------------------
// Random keys and data against OpenSSL's libcrypto, over every key length
// class (RC2 and RC4 at their ends and a few lengths between).
// ---------------------------------------------------------------------------

// DES, RC2, RC4 and SEED live in libcrypto's legacy provider. Loading a
// provider ends libcrypto's implicit use of the default one, so both are
// loaded for the whole program and unloaded after the last test.
class OpenSslProviders : public ::testing::Environment {
public:
    // Both providers go into the default library context. A failed load leaves a null pointer; a
    // null legacy makes CipherOracle record a failure for each legacy case instead of crashing.
    void SetUp() override {
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        fallback = OSSL_PROVIDER_load(nullptr, "default");
    }
    // Only providers that were loaded are unloaded, and the pointers are reset so HaveLegacy no
    // longer answers true.
    void TearDown() override {
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
        if (fallback)
            OSSL_PROVIDER_unload(fallback);
        legacy = fallback = nullptr;
    }
    static inline OSSL_PROVIDER* legacy = nullptr;
    static inline OSSL_PROVIDER* fallback = nullptr;
};

// GoogleTest takes ownership of the environment. The constant exists so that registration happens
// during static initialisation, before any test runs.
[[maybe_unused]] ::testing::Environment* const kOpenSslProviders =
    ::testing::AddGlobalTestEnvironment(new OpenSslProviders);

class OpenSslCipher {
public:
    bool HaveLegacy() const { return OpenSslProviders::legacy != nullptr; }

    // ECB without padding (or the stream); empty on any failure.
    Bytes Run(const char* name, const Bytes& key, int rc2Bits, bool encrypt, const Bytes& in) {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        Bytes out(in.size() + 32);
        int written = 0, final = 0;
        bool ok =
            cipher && ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt);
        // The key length is set explicitly because RC2 and RC4 take a variable key length, for
        // example 5 or 129 bytes.
        ok = ok && EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
        if (ok && rc2Bits)
            ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr) > 0;
        ok = ok && EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, encrypt);
        ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0);
        ok = ok &&
             EVP_CipherUpdate(ctx, out.data(), &written, in.data(), static_cast<int>(in.size()));
        ok = ok && EVP_CipherFinal_ex(ctx, out.data() + written, &final);
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
        if (!ok)
            return {};
        out.resize(written + final);
        return out;
    }
};

// One row of cipher, key lengths, libcrypto name and provider need.
struct OracleCase {
    uint32_t algorithm;
    std::vector<size_t> keyLengths;
    // The OpenSSL cipher for a key length.
    std::function<std::string(size_t)> name;
    // Marks ciphers that libcrypto only offers through the legacy provider.
    bool legacy;
};

TEST(CipherOracle, RandomKeysAndBlocksMatchLibcrypto) {
    OpenSslCipher openssl;
    // Single DES and the two triple-DES forms are separate rows because libcrypto names them
    // differently: DES-EDE-ECB for 16 bytes, DES-EDE3-ECB for 24, and DES-ECB from the legacy
    // provider for 8.
    const OracleCase cases[] = {
        {CRYPTO_ALG_AES,
         {16, 24, 32},
         [](size_t n) { return "AES-" + std::to_string(8 * n) + "-ECB"; },
         false},
        {CRYPTO_ALG_ARIA,
         {16, 24, 32},
         [](size_t n) { return "ARIA-" + std::to_string(8 * n) + "-ECB"; },
         false},
        {CRYPTO_ALG_DES,
         {16, 24},
         [](size_t n) { return n == 16 ? "DES-EDE-ECB" : "DES-EDE3-ECB"; },
         false},
        {CRYPTO_ALG_DES, {8}, [](size_t) { return "DES-ECB"; }, true},
        {CRYPTO_ALG_SEED, {16}, [](size_t) { return "SEED-ECB"; }, true},
        {CRYPTO_ALG_RC2, {1, 5, 8, 16, 33, 100, 128}, [](size_t) { return "RC2-ECB"; }, true},
        {CRYPTO_ALG_RC4, {1, 5, 16, 40, 129, 256}, [](size_t) { return "RC4"; }, true},
    };
    // A fixed seed gives the same keys and data on every run, so a failure reproduces with the key
    // shown in its message.
    std::mt19937 rng(20240611);
    // Each byte is the low 8 bits of one generator output.
    auto random = [&](size_t n) {
        Bytes b(n);
        for (auto& v : b)
            v = static_cast<uint8_t>(rng());
        return b;
    };
    for (const OracleCase& c : cases) {
        // A missing legacy provider counts as a failure, not a skip, and the remaining cases still
        // run.
        if (c.legacy && !openssl.HaveLegacy()) {
            ADD_FAILURE() << "OpenSSL's legacy provider cannot be loaded";
            continue;
        }
        const CipherDescriptor* cipher = Cipher(c.algorithm);
        for (size_t keyLength : c.keyLengths)
            for (int trial = 0; trial < 8; ++trial) {
                const Bytes keyBytes = random(keyLength);
                // The 301 RC4 bytes fit no block size and go through one stream call. The 64 bytes
                // for block ciphers are four 16-byte or eight 8-byte blocks.
                const Bytes data = random(c.algorithm == CRYPTO_ALG_RC4 ? 301 : 64);
                // RC2 without a parameter keeps 8 x length effective bits.
                const int rc2Bits = c.algorithm == CRYPTO_ALG_RC2 ? int(8 * keyLength) : 0;
                Key key(cipher, keyBytes);
                ASSERT_TRUE(key.ok());
                const std::string name = c.name(keyLength);
                const Bytes expected = openssl.Run(name.c_str(), keyBytes, rc2Bits, true, data);
                ASSERT_FALSE(expected.empty()) << name << " failed in libcrypto";
                ASSERT_EQ(ToHex(key.Encrypt(data)), ToHex(expected))
                    << name << " " << ToHex(keyBytes);
                // libcrypto's output is also decrypted by our key, which checks the inverse
                // direction against an independent ciphertext.
                ASSERT_EQ(ToHex(key.Decrypt(expected)), ToHex(data))
                    << name << " " << ToHex(keyBytes);
            }
    }
    // RC2 with an explicit effective key-bit count, 1 to 1024.
    for (uint32_t bits : {1u, 7u, 40u, 63u, 64u, 129u, 1000u, 1024u}) {
        const Bytes keyBytes = random(16), data = random(32);
        Key key(Cipher(CRYPTO_ALG_RC2), keyBytes, &bits);
        ASSERT_TRUE(key.ok()) << bits;
        const Bytes expected = openssl.Run("RC2-ECB", keyBytes, int(bits), true, data);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(ToHex(key.Encrypt(data)), ToHex(expected)) << bits;
    }
}

// The AESAVS Monte Carlo test for ECB, run in full by both implementations
// (the package ships no Monte Carlo response files), every checkpoint
// compared: a thousand chained blocks per key, the next key from the last
// ciphertexts. Under AddressSanitizer a tenth of the keys suffice.
#if defined(VYN_TEST_ASAN)
constexpr int kMonteCarloKeys = 10;
#else
// The number of keys whose checkpoints are compared.
constexpr int kMonteCarloKeys = 100;
#endif

// One key's thousand blocks: the last two outputs.
using MonteCarloStep = std::function<std::pair<Bytes, Bytes>(const Bytes& key, Bytes text)>;

// Starts from a fixed key (byte i is 0x3c * i + 1, truncated) and a fixed text (byte i is 0xa7 XOR
// 17i). For example, byte 1 is 0x3d in the key and 0xb6 in the text. After each step it records
// the key, the starting text and the last output. Both implementations go through this function,
// so only the step differs between them.
std::vector<std::string> MonteCarloCheckpoints(size_t keyLength, const MonteCarloStep& step) {
    Bytes keyBytes(keyLength), text(16);
    for (size_t i = 0; i < keyLength; ++i)
        keyBytes[i] = uint8_t(0x3c * i + 1);
    for (size_t i = 0; i < 16; ++i)
        text[i] = uint8_t(0xa7 ^ (i * 17));
    std::vector<std::string> checkpoints;
    for (int outer = 0; outer < kMonteCarloKeys; ++outer) {
        const auto [previous, last] = step(keyBytes, text);
        checkpoints.push_back(ToHex(keyBytes) + " " + ToHex(text) + " " + ToHex(last));
        // The next key is the current key XORed with the last keyLength bytes of the final two
        // outputs. A 16-byte key takes all of the last output, a 24-byte key takes the last 8
        // bytes of the previous output and all of the last, and a 32-byte key takes both. The last
        // output then becomes the next starting text.
        Bytes last32 = previous;
        last32.insert(last32.end(), last.begin(), last.end());
        for (size_t i = 0; i < keyLength; ++i)
            keyBytes[i] ^= last32[32 - keyLength + i];
        text = last;
    }
    return checkpoints;
}

class AesMonteCarlo : public ::testing::TestWithParam<std::tuple<size_t, bool>> {};

// Our side builds a fresh Key for each outer iteration and chains 1000 single-block runs.
// `previous` ends as the input to the last run, which is the 999th output.
TEST_P(AesMonteCarlo, CheckpointsMatchLibcrypto) {
    const size_t keyLength = std::get<0>(GetParam());
    const bool encrypt = std::get<1>(GetParam());
    const std::vector<std::string> ours =
        MonteCarloCheckpoints(keyLength, [&](const Bytes& keyBytes, Bytes text) {
            Key key(&kAesDescriptor, keyBytes);
            EXPECT_TRUE(key.ok());
            Bytes previous;
            for (int i = 0; i < 1000; ++i) {
                previous = text;
                text = key.Run(text, encrypt);
            }
            return std::make_pair(previous, text);
        });
    // The static AES ciphers are used directly, since AES needs no provider fetch. Only 16, 24 and
    // 32 are ever passed.
    const EVP_CIPHER* cipher = keyLength == 16   ? EVP_aes_128_ecb()
                               : keyLength == 24 ? EVP_aes_192_ecb()
                                                 : EVP_aes_256_ecb();
    const std::vector<std::string> theirs =
        MonteCarloCheckpoints(keyLength, [&](const Bytes& keyBytes, Bytes text) {
            // One context per key, with padding off, so each 16-byte update writes one 16-byte
            // block into `out`.
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            EXPECT_TRUE(EVP_CipherInit_ex(ctx, cipher, nullptr, keyBytes.data(), nullptr, encrypt));
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            Bytes previous, out(16);
            int written = 0;
            for (int i = 0; i < 1000; ++i) {
                previous = text;
                EXPECT_TRUE(EVP_CipherUpdate(ctx, out.data(), &written, text.data(), 16));
                text = out;
            }
            EVP_CIPHER_CTX_free(ctx);
            return std::make_pair(previous, text);
        });
    // Both lists come from the same function, so they have equal length. The first differing
    // checkpoint is reported with its index.
    ASSERT_EQ(ours.size(), size_t(kMonteCarloKeys));
    for (size_t i = 0; i < ours.size(); ++i)
        ASSERT_EQ(ours[i], theirs[i]) << "checkpoint " << i;
}

// The six combinations get names like Aes128Encrypt or Aes256Decrypt.
INSTANTIATE_TEST_SUITE_P(KeySizes, AesMonteCarlo,
                         ::testing::Combine(::testing::Values(16, 24, 32), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, bool>>& info) {
                             return "Aes" + std::to_string(8 * std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "Encrypt" : "Decrypt");
                         });

// ---------------------------------------------------------------------------
// Descriptors, key classes and their known-answer lists
// ---------------------------------------------------------------------------

struct DescriptorCase {
    uint32_t algorithm;
    const CipherDescriptor* descriptor;
    uint64_t kind;
    uint32_t blockSize;
    // The key lengths expected from the descriptor's known-answer list, in order.
    std::vector<uint64_t> knownAnswerKeyLengths; // empty: a null list
};

// For each algorithm, the descriptor lookup and the key-class lookup must both succeed, return the
// expected objects and agree with each other. The known-answer list ends at an entry whose
// keyLength is 0. Each entry is run in both directions with its own parameter, and the lengths
// seen are compared in order. For example, DES must list four 8-byte entries. RC4 has a null list,
// so the loop never builds a block from its block size of 0.
TEST(CipherDescriptors, LookupsKindsAndKnownAnswers) {
    const DescriptorCase cases[] = {
        {CRYPTO_ALG_AES, &kAesDescriptor, CRYPTO_KIND_BLOCK_CIPHER, 16, {16, 24, 32}},
        {CRYPTO_ALG_DES, &kDesDescriptor, CRYPTO_KIND_BLOCK_CIPHER, 8, {8, 8, 8, 8}},
        {CRYPTO_ALG_RC2, &kRc2Descriptor, CRYPTO_KIND_BLOCK_CIPHER, 8, {16, 16, 16, 16}},
        {CRYPTO_ALG_RC4, &kRc4Descriptor, CRYPTO_KIND_STREAM_CIPHER, 0, {}},
        {CRYPTO_ALG_SEED, &kSeedDescriptor, CRYPTO_KIND_BLOCK_CIPHER, 16, {16}},
        {CRYPTO_ALG_ARIA, &kAriaDescriptor, CRYPTO_KIND_BLOCK_CIPHER, 16, {32}},
        {CRYPTO_ALG_MKV128, &kMkv128Descriptor, CRYPTO_KIND_BLOCK_CIPHER, 16, {16, 24, 32}},
    };
    for (const DescriptorCase& c : cases) {
        const CipherDescriptor* d = nullptr;
        const SymKeyClass* keyClass = nullptr;
        ASSERT_EQ(GetCipherDescriptor(c.algorithm, &d), S_OK) << c.algorithm;
        ASSERT_EQ(GetSymKeyClass(c.algorithm, &keyClass), S_OK) << c.algorithm;
        EXPECT_EQ(d, c.descriptor);
        EXPECT_EQ(d->kind, c.kind);
        EXPECT_EQ(d->blockSize(), c.blockSize);
        EXPECT_EQ(keyClass, d->keyClass);
        EXPECT_EQ(keyClass->kind, CRYPTO_KIND_SYM_KEY_CLASS);
        if (c.knownAnswerKeyLengths.empty()) {
            EXPECT_EQ(d->knownAnswers, nullptr);
            continue;
        }
        ASSERT_NE(d->knownAnswers, nullptr);
        std::vector<uint64_t> lengths;
        for (const KnownAnswerVector* v = d->knownAnswers; v->keyLength; ++v) {
            lengths.push_back(v->keyLength);
            const Bytes keyBytes(v->key, v->key + v->keyLength);
            // Each entry's plaintext and ciphertext are read as one block of the case's block
            // size.
            const Bytes pt(v->plaintext, v->plaintext + c.blockSize);
            const Bytes ct(v->ciphertext, v->ciphertext + c.blockSize);
            Key key(d, keyBytes, v->parameter);
            ASSERT_TRUE(key.ok());
            EXPECT_EQ(ToHex(key.Encrypt(pt)), ToHex(ct)) << c.algorithm << " " << ToHex(keyBytes);
            EXPECT_EQ(ToHex(key.Decrypt(ct)), ToHex(pt)) << c.algorithm << " " << ToHex(keyBytes);
        }
        EXPECT_EQ(lengths, c.knownAnswerKeyLengths) << c.algorithm;
    }
    // RC2's self-test vectors run at 1024 effective bits.
    EXPECT_EQ(*static_cast<const uint32_t*>(kRc2Descriptor.knownAnswers[0].parameter), 1024u);
}

// The standard's appendix examples and the other single-block facts of the
// ciphers' own descriptions.
TEST(CipherDescriptors, PublishedExamples) {
    const struct {
        uint32_t algorithm;
        const char *key, *plaintext, *ciphertext;
    } examples[] = {
        {CRYPTO_ALG_AES, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {CRYPTO_ALG_AES, "000102030405060708090a0b0c0d0e0f1011121314151617",
         "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {CRYPTO_ALG_AES, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        // The triple-DES example: "The quic" under three independent keys.
        {CRYPTO_ALG_DES, "0123456789abcdef23456789abcdef01456789abcdef0123", "5468652071756663",
         "a826fd8ce53b855f"},
    };
    // Each one-block example is run in both directions. Both directions are compared with the
    // literal lowercase strings, so ToHex must write lowercase.
    for (const auto& e : examples) {
        Key key(Cipher(e.algorithm), FromHex(e.key));
        ASSERT_TRUE(key.ok());
        EXPECT_EQ(ToHex(key.Encrypt(FromHex(e.plaintext))), e.ciphertext) << e.key;
        EXPECT_EQ(ToHex(key.Decrypt(FromHex(e.ciphertext))), e.plaintext) << e.key;
    }
}

// ---------------------------------------------------------------------------
// Key lengths and argument errors
// ---------------------------------------------------------------------------

struct LengthCase {
    const CipherDescriptor* cipher;
    std::vector<uint32_t> accepted;
    std::vector<uint32_t> refused;
    // SEED answers ARG here, while its checkKeyLength still answers KEYLEN for the same lengths.
    CryptoResult createRefusal; // what create answers for a refused length
};

// Every accepted length must pass checkKeyLength, create a key and be reported back by keyLength.
// Every refused length must fail both checks and leave the output pointer at its sentinel value of
// 1, which shows that create writes nothing on failure. The 300-byte buffer covers the longest
// accepted length, 256.
TEST(CipherKeys, AcceptedLengthsAndErrors) {
    const LengthCase cases[] = {
        {&kAesDescriptor, {16, 24, 32}, {0, 8, 15, 17, 20, 33, 64}, CryptoResult::KEYLEN},
        {&kDesDescriptor, {8, 16, 24}, {0, 7, 9, 12, 32}, CryptoResult::KEYLEN},
        {&kRc2Descriptor, {1, 2, 64, 127, 128}, {0, 129, 256}, CryptoResult::KEYLEN},
        {&kRc4Descriptor, {1, 2, 128, 255, 256}, {0, 257, 1000}, CryptoResult::KEYLEN},
        {&kSeedDescriptor, {16}, {0, 8, 15, 17, 24, 32}, CryptoResult::ARG},
        {&kAriaDescriptor, {16, 24, 32}, {0, 8, 20, 31, 33}, CryptoResult::KEYLEN},
        {&kMkv128Descriptor, {16, 24, 32}, {0, 8, 20, 31, 33}, CryptoResult::KEYLEN},
    };
    const Bytes material(300, 0x5A);
    for (const LengthCase& c : cases) {
        const SymKeyClass* kc = c.cipher->keyClass;
        for (uint32_t length : c.accepted) {
            EXPECT_EQ(kc->checkKeyLength(length), CryptoResult::OK) << length;
            void* key = nullptr;
            ASSERT_EQ(kc->create(nullptr, nullptr, material.data(), length, &key), CryptoResult::OK)
                << length;
            EXPECT_EQ(kc->keyLength(key), length);
            kc->free(nullptr, key);
        }
        for (uint32_t length : c.refused) {
            EXPECT_EQ(kc->checkKeyLength(length), CryptoResult::KEYLEN) << length;
            void* key = reinterpret_cast<void*>(1);
            EXPECT_EQ(kc->create(nullptr, nullptr, material.data(), length, &key), c.createRefusal)
                << length;
            EXPECT_EQ(key, reinterpret_cast<void*>(1));
        }
        // Null arguments come first, whatever the length.
        const uint32_t good = c.accepted[0];
        void* key = nullptr;
        EXPECT_EQ(kc->create(nullptr, nullptr, nullptr, good, &key), CryptoResult::ARG);
        EXPECT_EQ(kc->create(nullptr, nullptr, material.data(), good, nullptr), CryptoResult::ARG);
        EXPECT_EQ(kc->create(nullptr, nullptr, nullptr, 1000, &key), CryptoResult::ARG);
        kc->free(nullptr, nullptr);
        // keyLength on a null key answers 0 for every class except SEED, which answers 16.
        EXPECT_EQ(kc->keyLength(nullptr), c.cipher == &kSeedDescriptor ? 16u : 0u);
    }
}

// The 16-byte key is accepted by all seven classes. Each direction is called with a null key,
// input or output and must answer ARG. The output buffer is filled with 0xEE so any write shows
// up.
TEST(CipherKeys, BlockOperationsRefuseNullsAndWriteNothing) {
    const Bytes keyBytes(16, 0x11);
    for (const CipherDescriptor* cipher :
         {&kAesDescriptor, &kDesDescriptor, &kRc2Descriptor, &kRc4Descriptor, &kSeedDescriptor,
          &kAriaDescriptor, &kMkv128Descriptor}) {
        Key key(cipher, keyBytes);
        ASSERT_TRUE(key.ok());
        uint8_t in[16] = {1, 2, 3}, out[16];
        for (auto op : {cipher->encrypt, cipher->decrypt}) {
            memset(out, 0xEE, sizeof out);
            EXPECT_EQ(op(nullptr, in, out, 16), CryptoResult::ARG);
            EXPECT_EQ(op(key.get(), nullptr, out, 16), CryptoResult::ARG);
            EXPECT_EQ(op(key.get(), in, nullptr, 16), CryptoResult::ARG);
            EXPECT_TRUE(std::all_of(out, out + 16, [](uint8_t b) { return b == 0xEE; }));
        }
    }
}

// The lambda creates and frees a 16-byte key through the counting allocator and returns create's
// result, so the helper sees both the answer and what the allocator still holds. MEM is the answer
// expected when an allocation fails. For every class the helper must report exactly one
// allocation.
TEST(CipherKeys, EveryFailedAllocationIsMemAndLeavesNothing) {
    const Bytes keyBytes(16, 0x42);
    for (const CipherDescriptor* cipher :
         {&kAesDescriptor, &kDesDescriptor, &kRc2Descriptor, &kRc4Descriptor, &kSeedDescriptor,
          &kAriaDescriptor, &kMkv128Descriptor}) {
        std::string problem;
        const long allocations = cryptotest::CheckEveryAllocationFailure(
            [&] {
                void* key = nullptr;
                const CryptoResult r = cipher->keyClass->create(&cryptotest::kCountingAllocator,
                                                                nullptr, keyBytes.data(), 16, &key);
                cipher->keyClass->free(&cryptotest::kCountingAllocator, key);
                return r;
            },
            CryptoResult::MEM, &problem);
        EXPECT_EQ(allocations, 1) << problem;
    }
}

// ---------------------------------------------------------------------------
// What free wipes: an allocator that keeps a copy of each block as it is
// released shows the key material already cleared.
// ---------------------------------------------------------------------------

struct ReleasedBlock {
    // `sizes` holds each live block's size. `address` and `bytes` describe the most recently
    // released block.
    std::map<const void*, size_t> sizes;
    const void* address = nullptr;
    Bytes bytes;
};
// A global, because the allocator hooks are plain functions with no context. Its state carries
// over between cases, so each case checks that the released address is its own key.
ReleasedBlock g_released;

void* RememberingAllocate(uint64_t size) {
    void* p = malloc(size);
    g_released.sizes[p] = size;
    return p;
}

// The contents are copied before the block goes back to free, so the wipe can be inspected
// afterwards. at() throws for a pointer that was not allocated here.
void RememberingRelease(void* p) {
    const auto* bytes = static_cast<const uint8_t*>(p);
    g_released.address = p;
    g_released.bytes.assign(bytes, bytes + g_released.sizes.at(p));
    g_released.sizes.erase(p);
    free(p);
}

const CryptoAllocator kRememberingAllocator = {RememberingAllocate, RememberingRelease};

struct Region {
    size_t offset, length;
};

struct WipeCase {
    const CipherDescriptor* cipher;
    uint32_t keyLength;
    // Computes the key-material region from the live object before it is freed.
    std::function<Region(const void*)> keyMaterial;
};

TEST(CipherKeys, FreeWipesTheKeyMaterial) {
    // The AES region starts at encryptSchedule, measured from the object's start, and takes 32
    // bytes per round: a 16-byte encryption round key and a 16-byte decryption one, which lie
    // together since the decryption schedule follows the encryption one
    // (Aes.RoundKeysLieInTheirSlots shows 44 words apart for 10 rounds). A 32-byte key has 14
    // rounds, giving 480 bytes. The DES regions of 384 and 128 bytes match the schedule lengths in
    // Des.ParityBitsAndTripleDesKeyForms.
    const WipeCase cases[] = {
        {&kAesDescriptor, 32,
         [](const void* k) {
             const auto* aes = static_cast<const AesKey*>(k);
             return Region{size_t(reinterpret_cast<const uint8_t*>(aes->encryptSchedule) -
                                  static_cast<const uint8_t*>(k)),
                           size_t(aes->rounds + 1) * 32};
         }},
        {&kDesDescriptor, 24,
         [](const void*) {
             return Region{offsetof(DesKey, schedules), 384};
         }},
        {&kDesDescriptor, 8,
         [](const void*) {
             return Region{offsetof(DesKey, schedules), 128};
         }},
        {&kRc2Descriptor, 16,
         [](const void*) {
             return Region{0, sizeof(Rc2Key)};
         }},
        {&kRc4Descriptor, 16,
         [](const void*) {
             return Region{0, sizeof(Rc4Key)};
         }},
        {&kSeedDescriptor, 16,
         [](const void*) {
             return Region{0, sizeof(SeedKey)};
         }},
        {&kAriaDescriptor, 24,
         [](const void*) {
             return Region{offsetof(AriaKey, encryptKeys),
                           sizeof(AriaKey::encryptKeys) + sizeof(AriaKey::decryptKeys)};
         }},
        {&kMkv128Descriptor, 32,
         [](const void*) {
             return Region{offsetof(Mkv128Key, encryptKeys),
                           sizeof(Mkv128Key::encryptKeys) + sizeof(Mkv128Key::decryptKeys)};
         }},
    };
    // As long as the longest key of the table (32 bytes).
    const Bytes keyBytes =
        FromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0");
    for (const WipeCase& c : cases) {
        void* key = nullptr;
        ASSERT_EQ(c.cipher->keyClass->create(&kRememberingAllocator, nullptr, keyBytes.data(),
                                             c.keyLength, &key),
                  CryptoResult::OK);
        // The region is taken before free, while the object can still be read.
        const Region region = c.keyMaterial(key);
        const auto* before = static_cast<const uint8_t*>(key) + region.offset;
        // The region must hold nonzero bytes before free; otherwise an all-zero result afterwards
        // would prove nothing.
        EXPECT_FALSE(std::all_of(before, before + region.length, [](uint8_t b) { return !b; }));
        c.cipher->keyClass->free(&kRememberingAllocator, key);
        // The last block released must be the key object itself.
        ASSERT_EQ(g_released.address, key);
        // The region must fit inside the released block, so the check below reads only copied
        // bytes.
        ASSERT_LE(region.offset + region.length, g_released.bytes.size());
        const auto first = g_released.bytes.begin() + long(region.offset);
        EXPECT_TRUE(std::all_of(first, first + long(region.length), [](uint8_t b) { return !b; }))
            << "key material left in a released " << c.keyLength << "-byte key";
    }
}

// ---------------------------------------------------------------------------
// Rules of the individual ciphers
// ---------------------------------------------------------------------------

TEST(Aes, RoundKeysLieInTheirSlots) {
    // For each round count, the first rounds + 1 slot entries must be a permutation of 0 to
    // rounds. For 10 rounds, the eleven entries sort to 0 through 10, so every round key has
    // exactly one place in the schedule.
    for (unsigned rounds : {10u, 12u, 14u})
        for (const uint8_t* slots : {kAesEncryptSlots, kAesDecryptSlots}) {
            std::vector<uint8_t> used(slots, slots + rounds + 1);
            std::sort(used.begin(), used.end());
            for (unsigned i = 0; i <= rounds; ++i)
                EXPECT_EQ(used[i], i) << rounds << " rounds";
        }
    // The first round key is the key itself, and the last round key of the
    // decryption schedule as well; the slots say where they lie.
    const Bytes keyBytes = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    Key key(&kAesDescriptor, keyBytes);
    const auto* aes = static_cast<const AesKey*>(key.get());
    EXPECT_EQ(aes->rounds, 10);
    // The encryption schedule must start on a 16-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aes->encryptSchedule) % 16, 0u);
    // 44 words are eleven round keys of four words each.
    EXPECT_EQ(aes->decryptSchedule, aes->encryptSchedule + 44);
    for (unsigned c = 0; c < 4; ++c) {
        // The key's bytes are read as big-endian words, so word 0 is 0x2b7e1516. Round key r
        // starts at word 4 * slot[r].
        const uint32_t word = uint32_t(keyBytes[4 * c]) << 24 |
                              uint32_t(keyBytes[4 * c + 1]) << 16 |
                              uint32_t(keyBytes[4 * c + 2]) << 8 | keyBytes[4 * c + 3];
        EXPECT_EQ(aes->encryptSchedule[4 * kAesEncryptSlots[0] + c], word);
        EXPECT_EQ(aes->decryptSchedule[4 * kAesDecryptSlots[10] + c], word);
    }
    // The standard's key-expansion example: the last round key of AES-128.
    const uint32_t last[4] = {0xd014f9a8, 0xc9ee2589, 0xe13f0cc8, 0xb6630ca6};
    for (unsigned c = 0; c < 4; ++c)
        EXPECT_EQ(aes->encryptSchedule[4 * kAesEncryptSlots[10] + c], last[c]);
}

// Encrypting twice gives the same bytes, because each call starts the keystream from the key
// again. Decryption in place with the same key restores the data. The i and j counters read zero
// after these calls, and a zero-length call succeeds.
TEST(Rc4, EveryCallRestartsTheKeystream) {
    Key key(&kRc4Descriptor, FromHex("0102030405"));
    const Bytes data = FromHex("00112233445566778899");
    const Bytes first = key.Encrypt(data);
    EXPECT_NE(first, data);
    EXPECT_EQ(key.Encrypt(data), first);
    // Decryption is the same operation, in place as well.
    Bytes buffer = first;
    ASSERT_EQ(Rc4Decrypt(key.get(), buffer.data(), buffer.data(), buffer.size()), CryptoResult::OK);
    EXPECT_EQ(buffer, data);
    const auto* rc4 = static_cast<const Rc4Key*>(key.get());
    EXPECT_EQ(rc4->i, 0u);
    EXPECT_EQ(rc4->j, 0u);
    EXPECT_EQ(Rc4Crypt(key.get(), data.data(), buffer.data(), 0), CryptoResult::OK);
}

// Flipping bit 0 of every key byte, so that 0x01 becomes 0x00 and 0x23 becomes 0x22, must not
// change the output. The two-key form must equal K1 K2 K1, and K K K must equal single DES. Three
// independent keys must differ from two keys and still decrypt back to the block.
TEST(Des, ParityBitsAndTripleDesKeyForms) {
    const Bytes k1 = FromHex("0123456789abcdef"), k2 = FromHex("fedcba9876543210");
    const Bytes k3 = FromHex("89abcdef01234567");
    const Bytes block = FromHex("4e6f772069732074");
    // Only bits 7..1 of each key byte count.
    Bytes flipped = k1;
    for (uint8_t& b : flipped)
        b ^= 1;
    EXPECT_EQ(Key(&kDesDescriptor, flipped).Encrypt(block),
              Key(&kDesDescriptor, k1).Encrypt(block));
    // K1 K2 is K1 K2 K1; K K K is single DES; K1 K2 K3 differs from both.
    const Bytes twoKey = Key(&kDesDescriptor, Concat(k1, k2)).Encrypt(block);
    EXPECT_EQ(twoKey, Key(&kDesDescriptor, Concat(Concat(k1, k2), k1)).Encrypt(block));
    EXPECT_EQ(Key(&kDesDescriptor, Concat(Concat(k1, k1), k1)).Encrypt(block),
              Key(&kDesDescriptor, k1).Encrypt(block));
    const Bytes threeKey = Key(&kDesDescriptor, Concat(Concat(k1, k2), k3)).Encrypt(block);
    EXPECT_NE(threeKey, twoKey);
    EXPECT_EQ(Key(&kDesDescriptor, Concat(Concat(k1, k2), k3)).Decrypt(threeKey), block);
    // A single DES key holds a 128-byte schedule. A 16-byte key holds 384 bytes, three times as
    // much.
    const auto scheduleLength = [](const Bytes& k) {
        Key key(&kDesDescriptor, k);
        return static_cast<const DesKey*>(key.get())->scheduleLength;
    };
    EXPECT_EQ(scheduleLength(k1), 128u);
    EXPECT_EQ(scheduleLength(Concat(k1, k2)), 384u);
}

// Without a parameter and with 128 bits, the 16-byte key must give the same block. The counts 0,
// 1025 and the largest uint32 must answer ARG, leave the output sentinel untouched and leave no
// live allocation.
TEST(Rc2, EffectiveKeyBits) {
    const Bytes keyBytes = FromHex("88bca90e90875a7f0f79c384627bafb2");
    const Bytes zero(8, 0);
    // No parameter: eight bits per key byte, here the RFC's 128-bit example.
    EXPECT_EQ(ToHex(Key(&kRc2Descriptor, keyBytes).Encrypt(zero)), "2269552ab0f85ca6");
    const uint32_t bits128 = 128;
    EXPECT_EQ(ToHex(Key(&kRc2Descriptor, keyBytes, &bits128).Encrypt(zero)), "2269552ab0f85ca6");
    // Counts the expansion cannot honour are refused, and nothing is left.
    for (uint32_t bits : {0u, 1025u, 0xFFFFFFFFu}) {
        // The counting allocator is reset each time, so `live` shows only what this one create
        // call left behind.
        cryptotest::ResetAllocator();
        void* key = reinterpret_cast<void*>(1);
        EXPECT_EQ(Rc2CreateKey(&cryptotest::kCountingAllocator, &bits, keyBytes.data(), 16, &key),
                  CryptoResult::ARG)
            << bits;
        EXPECT_EQ(key, reinterpret_cast<void*>(1));
        EXPECT_EQ(cryptotest::g_stats.live, 0);
    }
}

// A seed of 7 fixes the keys and data. Every listed block cipher takes a 16-byte key and 64 bytes
// of data. RunInPlace gets a copy, so `data` and `encrypted` stay as they were for the
// comparisons.
TEST(Ciphers, InPlaceEqualsOutOfPlace) {
    std::mt19937 rng(7);
    for (const CipherDescriptor* cipher :
         {&kAesDescriptor, &kDesDescriptor, &kRc2Descriptor, &kSeedDescriptor, &kAriaDescriptor,
          &kMkv128Descriptor}) {
        Bytes keyBytes(16), data(64);
        for (auto& b : keyBytes)
            b = uint8_t(rng());
        for (auto& b : data)
            b = uint8_t(rng());
        Key key(cipher, keyBytes);
        const Bytes encrypted = key.Encrypt(data);
        EXPECT_EQ(key.RunInPlace(data, true), encrypted);
        EXPECT_EQ(key.RunInPlace(encrypted, false), data);
    }
}

} // namespace
