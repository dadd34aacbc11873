// Password objects and the derivations from them through the function table,
// against `openssl kdf` (PBKDF2 over the UTF-8 text with its terminating zero
// byte; the PKCS#12 derivation over big-endian UTF-16 with its zero unit) and
// against the MAC of real PKCS#12 files written by `openssl pkcs12 -export`.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "runtime/status.h"
#include "tests/crypto/entries_support.h"
#include "tests/support/process.h"

namespace {

using namespace entrytest;
using Units = std::vector<WORD>;

// Builds the mechanism value that every derivation and MAC call below takes, from a mode and a
// hash or cipher algorithm.
constexpr uint32_t M(uint32_t mode, uint32_t algorithm) {
    return CryptoMechanism(mode, algorithm);
}

// Gives the digest name for the `openssl kdf` reference. Only MD5, SHA1 and SHA256 are matched,
// and any other id, an unknown one included, yields SHA512.
const char* DigestName(uint32_t hashId) {
    switch (hashId) {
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

bool HaveOpenSsl() {
    return vyntest::HaveProgram("openssl");
}

// `openssl kdf`; the password as hex bytes exactly as the derivation sees them.
Bytes OpenSslKdf(const std::string& kdf, uint32_t hashId, const Bytes& password, const Bytes& salt,
                 uint32_t iterations, uint32_t length, int id = 0) {
    // The password and salt go in as hex, so terminators and non-ASCII bytes reach openssl
    // unchanged.
    std::vector<std::string> argv = {"openssl", "kdf",
                                     "-keylen", std::to_string(length),
                                     "-kdfopt", std::string("digest:") + DigestName(hashId),
                                     "-kdfopt", "hexpass:" + Hex(password),
                                     "-kdfopt", "hexsalt:" + Hex(salt),
                                     "-kdfopt", "iter:" + std::to_string(iterations)};
    // The PKCS#12 derivation's ID byte: 1 for key material, 2 for an IV, 3 for a MAC key. Zero
    // leaves the option out, which is what PBKDF2 needs.
    if (id) {
        argv.push_back("-kdfopt");
        argv.push_back("id:" + std::to_string(id));
    }
    // The KDF name goes last, after all the options, as the command's one positional argument.
    argv.push_back(kdf);
    const vyntest::ProcessResult result = vyntest::RunProgram(argv);
    EXPECT_EQ(result.exitCode, 0) << "openssl kdf " << kdf;
    // A failed run is reported by the expectation, but the caller still gets whatever Unhex makes
    // of the output.
    return Unhex(result.output);
}

// One text in the two forms the references need: the units feed the password object and the
// big-endian form, and the UTF-8 bytes feed the PBKDF2 reference.
struct PasswordCase {
    const char* what;
    Units units; // UTF-16 as the client passes it
    Bytes utf8;  // the same text in UTF-8, without terminator
};

// Latin-1 0xE4 is two UTF-8 bytes (C3 A4). The surrogate pair D834 DD1E decodes to U+1D11E, which
// is four UTF-8 bytes (F0 9D 84 9E). The empty case exercises a password that is only a
// terminator.
const PasswordCase kPasswords[] = {
    {"ASCII", {'a', 'b', 'c'}, {'a', 'b', 'c'}},
    {"empty", {}, {}},
    {"Latin-1", {'P', 0xE4, 's', 's'}, {'P', 0xC3, 0xA4, 's', 's'}},
    {"outside the BMP", {0xD834, 0xDD1E, 'x'}, {0xF0, 0x9D, 0x84, 0x9E, 'x'}},
};

// An empty vector's data() is not passed. Null is given instead, which the create call accepts
// only with a zero length. On failure the expectation fails and the handle stays 0.
uint64_t Password(const Units& units) {
    uint64_t handle = 0;
    EXPECT_EQ(g_table.CryptCreatePasswordObject(units.empty() ? nullptr : units.data(),
                                                static_cast<uint32_t>(units.size()), &handle),
              S_OK);
    return handle;
}

// The PKCS#12 BMPString form: high byte first for each unit, then a zero unit. For example {'a'}
// gives 00 61 00 00, and an empty password gives 00 00.
Bytes BigEndianWithTerminator(const Units& units) {
    Bytes out;
    for (WORD u : units) {
        out.push_back(static_cast<uint8_t>(u >> 8));
        out.push_back(static_cast<uint8_t>(u));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// PBKDF2 reference input: the UTF-8 bytes plus one zero byte, so an empty password is the single
// byte 00.
Bytes Utf8WithTerminator(const Bytes& utf8) {
    Bytes out = utf8;
    out.push_back(0);
    return out;
}

// The object's size is in bytes and counts the UTF-16 units plus the terminator: 0 units give 2,
// and 2 units give (2 + 1) × 2 = 6.
TEST(PasswordEntries, ObjectHoldsTextAndTerminator) {
    uint64_t handle = 0;
    ASSERT_EQ(g_table.CryptCreatePasswordObject(nullptr, 0, &handle), S_OK);
    uint32_t size = 0, type = 0;
    EXPECT_EQ(g_table.CryptGetObjectSize(handle, &size), S_OK);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(g_table.CryptGetObjectType(handle, &type), S_OK);
    EXPECT_EQ(type, CRYPTO_KEYTYPE_PWD);
    g_table.CryptDestroyObject(handle);
    const WORD text[] = {'x', 'y'};
    // A null text with a nonzero length is refused, and so is a null handle out-pointer.
    EXPECT_EQ(g_table.CryptCreatePasswordObject(nullptr, 2, &handle), E_INVALIDARG);
    EXPECT_EQ(g_table.CryptCreatePasswordObject(text, 2, nullptr), E_INVALIDARG);
    ASSERT_EQ(g_table.CryptCreatePasswordObject(text, 2, &handle), S_OK);
    EXPECT_EQ(g_table.CryptGetObjectSize(handle, &size), S_OK);
    EXPECT_EQ(size, 6u);
    g_table.CryptDestroyObject(handle);
}

TEST(PasswordEntries, DeriveBytesMatchesOpenSsl) {
    if (!HaveOpenSsl())
        GTEST_SKIP() << "openssl (package openssl) is not installed";
    const Bytes salt = Pattern(16, 0x5C);
    // The lengths are chosen so that they are not always one hash output. For example, 100 bytes
    // of SHA-512 takes two 64-byte blocks and truncates the second, and 70 bytes of SHA-256
    // through the PKCS#12 derivation takes three 32-byte rounds.
    const struct {
        uint32_t mode, hashId, iterations, length;
    } derivations[] = {
        {CRYPTO_MODE_PBKDF2, CRYPTO_ALG_SHA1, 1000, 20},
        {CRYPTO_MODE_PBKDF2, CRYPTO_ALG_SHA256, 10, 48},
        {CRYPTO_MODE_PBKDF2, CRYPTO_ALG_SHA512, 3, 100},
        {CRYPTO_MODE_PBE, CRYPTO_ALG_SHA1, 2048, 24},
        {CRYPTO_MODE_PBE, CRYPTO_ALG_SHA256, 7, 70},
        {CRYPTO_MODE_PBA, CRYPTO_ALG_SHA1, 2048, 20},
        {CRYPTO_MODE_PBA, CRYPTO_ALG_MD5, 5, 16},
        {CRYPTO_MODE_PBA, CRYPTO_ALG_SHA512, 2, 64},
    };
    for (const PasswordCase& p : kPasswords) {
        // One password object per case serves every derivation and is destroyed after the inner
        // loop.
        const uint64_t password = Password(p.units);
        for (const auto& d : derivations) {
            SCOPED_TRACE(testing::Message()
                         << p.what << " mode " << d.mode << " hash " << d.hashId);
            Bytes ours(d.length);
            ASSERT_EQ(g_table.CryptDeriveBytesFromPassword(M(d.mode, d.hashId), password,
                                                           salt.data(), Len(salt), d.iterations,
                                                           ours.data(), d.length),
                      S_OK);
            // PBKDF2 is checked over UTF-8 with its zero byte. Mode PBE is checked against the
            // PKCS#12 derivation with ID 1 (key material), and mode PBA with ID 3 (MAC key), both
            // over the big-endian units.
            const Bytes reference =
                d.mode == CRYPTO_MODE_PBKDF2
                    ? OpenSslKdf("PBKDF2", d.hashId, Utf8WithTerminator(p.utf8), salt, d.iterations,
                                 d.length)
                    : OpenSslKdf("PKCS12KDF", d.hashId, BigEndianWithTerminator(p.units), salt,
                                 d.iterations, d.length, d.mode == CRYPTO_MODE_PBE ? 1 : 3);
            EXPECT_EQ(Hex(ours), Hex(reference));
        }
        g_table.CryptDestroyObject(password);
    }
    // The terminator is part of the PBKDF2 input. HMAC pads a short key with
    // zeros, so it shows only in a password longer than the hash block.
    Units longUnits(70, 'q');
    // Seventy bytes plus the terminator exceed SHA-256's 64-byte block, so HMAC hashes the key and
    // the extra zero byte changes the result.
    const uint64_t longPassword = Password(longUnits);
    Bytes ours(32);
    ASSERT_EQ(g_table.CryptDeriveBytesFromPassword(M(CRYPTO_MODE_PBKDF2, CRYPTO_ALG_SHA256),
                                                   longPassword, salt.data(), Len(salt), 10,
                                                   ours.data(), 32),
              S_OK);
    EXPECT_EQ(Hex(ours), Hex(OpenSslKdf("PBKDF2", CRYPTO_ALG_SHA256,
                                        Utf8WithTerminator(Bytes(70, 'q')), salt, 10, 32)));
    // The same derivation without the terminator must differ, which proves that the zero byte is
    // really in the input.
    EXPECT_NE(Hex(ours),
              Hex(OpenSslKdf("PBKDF2", CRYPTO_ALG_SHA256, Bytes(70, 'q'), salt, 10, 32)));
    g_table.CryptDestroyObject(longPassword);
}

// Mode 3 takes key and IV from one PBKDF2 output; mode 2 takes the key with
// ID byte 1 and the IV with ID byte 2.
TEST(PasswordEntries, DeriveKeyMatchesOpenSsl) {
    if (!HaveOpenSsl())
        GTEST_SKIP() << "openssl (package openssl) is not installed";
    // Case 2 is the Latin-1 one, whose UTF-8 and UTF-16 forms differ, so a wrong encoding cannot
    // match by chance.
    const PasswordCase& p = kPasswords[2];
    const uint64_t password = Password(p.units);
    const Bytes salt = Pattern(8, 0x11);
    for (uint32_t mode : {CRYPTO_MODE_PBKDF2, CRYPTO_MODE_PBE}) {
        SCOPED_TRACE(mode);
        uint64_t key = 0;
        Bytes iv(16);
        // A 32-byte AES key and a 16-byte IV are requested. The key stays inside the object, and
        // the IV is written to the buffer.
        ASSERT_EQ(g_table.CryptDeriveKeyFromPassword(M(mode, CRYPTO_ALG_SHA256), password,
                                                     salt.data(), Len(salt), 100,
                                                     CRYPTO_KEYTYPE_AES, 32, &key, iv.data(), 16),
                  S_OK);
        Bytes keyBytes, ivBytes;
        // PBKDF2 produces one 48-byte output: the first 32 bytes are the key and the last 16 are
        // the IV.
        if (mode == CRYPTO_MODE_PBKDF2) {
            const Bytes both =
                OpenSslKdf("PBKDF2", CRYPTO_ALG_SHA256, Utf8WithTerminator(p.utf8), salt, 100, 48);
            keyBytes.assign(both.begin(), both.begin() + 32);
            ivBytes.assign(both.begin() + 32, both.end());
        } else {
            // PBE instead runs the PKCS#12 derivation twice over the same input: ID 1 for the
            // 32-byte key and ID 2 for the 16-byte IV.
            const Bytes bmp = BigEndianWithTerminator(p.units);
            keyBytes = OpenSslKdf("PKCS12KDF", CRYPTO_ALG_SHA256, bmp, salt, 100, 32, 1);
            ivBytes = OpenSslKdf("PKCS12KDF", CRYPTO_ALG_SHA256, bmp, salt, 100, 16, 2);
        }
        EXPECT_EQ(Hex(iv), Hex(ivBytes));
        // The new object enciphers with exactly the derived key.
        const Bytes block = Pattern(16, 0x99);
        Bytes out(16);
        uint32_t length = 16;
        // The key cannot be read back, so one ECB block enciphered with the new object is compared
        // with the same block enciphered by AES-256-ECB under the reference key bytes.
        ASSERT_EQ(g_table.CryptEncrypt(M(CRYPTO_MODE_ECB, CRYPTO_ALG_AES), key, 0, nullptr, 0,
                                       block.data(), 16, out.data(), &length),
                  S_OK);
        EXPECT_EQ(Hex(out), Hex(EvpEcbBlock("AES-256-ECB", keyBytes, block)));
        g_table.CryptDestroyObject(key);
    }
    g_table.CryptDestroyObject(password);
}

TEST(PasswordEntries, Refusals) {
    const uint64_t password = Password({'p', 'w'});
    const uint64_t aes = ImportSecret(CRYPTO_KEYTYPE_AES, Pattern(32, 1));
    // 0xD800 is a high surrogate followed by 'b', not by a low one. Converting it to UTF-8 for
    // PBKDF2 fails, while PBE takes the units as they are and succeeds (the last row).
    const uint64_t unpaired = Password({'a', 0xD800, 'b'});
    const Bytes salt = Pattern(8, 2);
    uint8_t out[64], iv[16];
    uint64_t handle = 0;
    const uint32_t pbkdf2 = M(CRYPTO_MODE_PBKDF2, CRYPTO_ALG_SHA256);
    const uint32_t pbe = M(CRYPTO_MODE_PBE, CRYPTO_ALG_SHA1);

    // Each row names one reason for refusal. The unknown hash 77 under PBE gives E_FAIL, unlike
    // the mechanism errors of the other rows.
    const struct {
        const char* what;
        uint32_t mechanism;
        uint64_t password;
        uint32_t keyType, keyLength, ivLength;
        HRESULT expected;
    } keys[] = {
        {"mode 1", M(CRYPTO_MODE_PBA, CRYPTO_ALG_SHA1), password, CRYPTO_KEYTYPE_AES, 16, 0,
         E_VQ_CRYPTO_MECH_INVALID},
        {"double key", pbkdf2, password, CRYPTO_KEYTYPE_AES_DOUBLE, 64, 0,
         E_VQ_CRYPTO_KEYTYPE_INVALID},
        {"12-byte IV", pbkdf2, password, CRYPTO_KEYTYPE_AES, 16, 12, E_VQ_CRYPTO_IVLEN_INVALID},
        {"AES key instead of a password", pbkdf2, aes, CRYPTO_KEYTYPE_AES, 16, 0,
         E_VQ_CRYPTO_KEYTYPE_INVALID},
        {"20-byte AES key", pbe, password, CRYPTO_KEYTYPE_AES, 20, 0, E_VQ_CRYPTO_KEYLEN_INVALID},
        {"password type", pbe, password, CRYPTO_KEYTYPE_PWD, 16, 0, E_VQ_CRYPTO_MECH_INVALID},
        {"unknown hash", M(CRYPTO_MODE_PBE, 77), password, CRYPTO_KEYTYPE_AES, 16, 0, E_FAIL},
        {"unpaired surrogate in PBKDF2", pbkdf2, unpaired, CRYPTO_KEYTYPE_AES, 16, 0,
         E_INVALID_DATA},
        {"unpaired surrogate in PBE", pbe, unpaired, CRYPTO_KEYTYPE_AES, 16, 16, S_OK},
    };
    for (const auto& c : keys) {
        SCOPED_TRACE(c.what);
        // Comparing the object count before and after shows that a refused derivation leaves no
        // object behind and that the one accepted row's key is destroyed.
        const uint32_t before = ObjectCount();
        handle = 0;
        EXPECT_EQ(g_table.CryptDeriveKeyFromPassword(c.mechanism, c.password, salt.data(),
                                                     Len(salt), 10, c.keyType, c.keyLength, &handle,
                                                     c.ivLength ? iv : nullptr, c.ivLength),
                  c.expected);
        // Only a row that expects success owns a handle to destroy.
        if (SUCCEEDED(c.expected))
            g_table.CryptDestroyObject(handle);
        EXPECT_EQ(ObjectCount(), before);
    }

    // The byte derivation refuses an AES key where a password is expected, just as the key
    // derivation does.
    EXPECT_EQ(g_table.CryptDeriveBytesFromPassword(pbkdf2, aes, salt.data(), 8, 10, out, 16),
              E_VQ_CRYPTO_KEYTYPE_INVALID);
    // A bare algorithm with no mode is not a mechanism that the derivation accepts, and neither is
    // the unknown mode 7 below.
    EXPECT_EQ(g_table.CryptDeriveBytesFromPassword(CRYPTO_ALG_SHA1, password, salt.data(), 8, 10,
                                                   out, 16),
              E_VQ_CRYPTO_MECH_INVALID);
    EXPECT_EQ(g_table.CryptDeriveBytesFromPassword(M(7, CRYPTO_ALG_SHA1), password, salt.data(), 8,
                                                   10, out, 16),
              E_VQ_CRYPTO_MECH_INVALID);
    // A zero output length under PBE ends in E_FAIL.
    EXPECT_EQ(g_table.CryptDeriveBytesFromPassword(pbe, password, salt.data(), 8, 10, out, 0),
              E_FAIL);
    EXPECT_EQ(g_table.CryptDeriveBytesFromPassword(pbkdf2, unpaired, salt.data(), 8, 10, out, 16),
              E_INVALID_DATA);

    const uint32_t mac = M(CRYPTO_MODE_PBA_HMAC, CRYPTO_ALG_SHA1);
    // With HMAC-SHA1 a 32-byte MAC buffer is refused, while a 20-byte one, the SHA-1 output size,
    // is accepted.
    EXPECT_EQ(g_table.CryptPasswordMac(mac, password, salt.data(), 8, 10, out, 8, out, 32),
              E_INVALIDARG);
    EXPECT_EQ(g_table.CryptPasswordMac(mac, password, salt.data(), 8, 10, out, 8, out, 20), S_OK);
    EXPECT_EQ(g_table.CryptPasswordMac(mac, aes, salt.data(), 8, 10, out, 8, out, 20),
              E_VQ_CRYPTO_KEYTYPE_INVALID);
    // A key-derivation mechanism is not accepted where a MAC mechanism is required. The unknown
    // hash 77 in MAC mode gives E_VQ_CRYPTO_MECH_INVALID, not the E_FAIL that key derivation
    // gives.
    EXPECT_EQ(g_table.CryptPasswordMac(pbe, password, salt.data(), 8, 10, out, 8, out, 20),
              E_VQ_CRYPTO_MECH_INVALID);
    EXPECT_EQ(g_table.CryptPasswordMac(M(CRYPTO_MODE_PBA_HMAC, 77), password, salt.data(), 8, 10,
                                       out, 8, out, 20),
              E_VQ_CRYPTO_MECH_INVALID);
    // Each of the three objects made at the start is destroyed, so later tests see the same object
    // count.
    for (uint64_t h : {password, aes, unpaired})
        g_table.CryptDestroyObject(h);
}

// ---- The MAC of a PKCS#12 file ----

struct Asn1Line {
    // The element's content bytes are file[offset + header, offset + header + length).
    size_t offset, depth, header, length;
    std::string kind; // "SEQUENCE", "OCTET STRING", "INTEGER", "OBJECT", ...
    std::string value;
};

// `openssl asn1parse` lines: "  835:d=1  hl=2 l=  49 cons: SEQUENCE".
std::vector<Asn1Line> ParseAsn1(const std::string& file) {
    // asn1parse does not descend into OCTET STRINGs, so each one appears as a single line whose
    // bytes are taken from the file.
    const vyntest::ProcessResult result =
        vyntest::RunProgram({"openssl", "asn1parse", "-inform", "DER", "-in", file});
    EXPECT_EQ(result.exitCode, 0);
    std::vector<Asn1Line> lines;
    std::istringstream in(result.output);
    std::string text;
    while (std::getline(in, text)) {
        Asn1Line line{};
        int consumed = 0;
        // Reads offset, depth, header length and length, skips the "prim:" or "cons:" word, and
        // records where the kind starts. %n is not counted in the return, so a line with fewer
        // than the four numbers (a header or error line) is skipped.
        if (sscanf(text.c_str(), " %zu:d=%zu hl=%zu l=%zu %*s %n", &line.offset, &line.depth,
                   &line.header, &line.length, &consumed) < 4)
            continue;
        const std::string rest = text.substr(static_cast<size_t>(consumed));
        const size_t colon = rest.find(':');
        // The kind ends at the first ':' or '['; npos is the largest size_t, so the min works when
        // either is absent. For example, "INTEGER           :0800" gives the kind "INTEGER" (after
        // trimming the trailing spaces) and the value "0800".
        line.kind = rest.substr(0, std::min(colon, rest.find('[')));
        while (!line.kind.empty() && line.kind.back() == ' ')
            line.kind.pop_back();
        // Constructed lines such as SEQUENCE have no colon, and their value stays empty.
        if (colon != std::string::npos)
            line.value = rest.substr(colon + 1);
        lines.push_back(line);
    }
    return lines;
}

TEST(PasswordEntries, MacOfPkcs12FilesFromOpenSsl) {
    if (!HaveOpenSsl())
        GTEST_SKIP() << "openssl (package openssl) is not installed";
    vyntest::TempDir dir;
    const std::string key = dir.file("key.pem"), cert = dir.file("cert.pem");
    // Makes a throwaway P-256 key and self-signed certificate for pkcs12 to pack.
    ASSERT_EQ(vyntest::RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out",
                                   cert, "-subj", "/CN=mac test", "-days", "1"})
                  .exitCode,
              0);
    // The password is given to openssl as UTF-8 on the command line, and to the module as the
    // UTF-16 units a client would pass.
    const struct {
        const char* what;
        std::vector<std::string> options;
        std::string password; // UTF-8 on the command line
        Units units;
    } files[] = {
        {"legacy (SHA-1 MAC)",
         {"-legacy"},
         "P\xC3\xA4sswort",
         {'P', 0xE4, 's', 's', 'w', 'o', 'r', 't'}},
        {"default (SHA-256 MAC)",
         {},
         "correct horse",
         {'c', 'o', 'r', 'r', 'e', 'c', 't', ' ', 'h', 'o', 'r', 's', 'e'}},
        {"SHA-512 MAC", {"-macalg", "sha512", "-iter", "3000"}, "x", {'x'}},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.what);
        const std::string p12 = dir.file("file.p12");
        std::vector<std::string> argv = {
            "openssl", "pkcs12",   "-export",           "-in", cert, "-inkey", key, "-out",
            p12,       "-passout", "pass:" + f.password};
        argv.insert(argv.end(), f.options.begin(), f.options.end());
        const vyntest::ProcessResult made = vyntest::RunProgram(argv);
        // A missing legacy provider is reported without stopping the other files.
        if (made.exitCode != 0 && !f.options.empty() && f.options[0] == "-legacy") {
            ADD_FAILURE() << "openssl pkcs12 -legacy failed (the legacy provider is missing?)";
            continue;
        }
        ASSERT_EQ(made.exitCode, 0);
        const Bytes file = vyntest::ReadFileBytes(p12);
        const std::vector<Asn1Line> lines = ParseAsn1(p12);

        // PFX: version, authSafe ContentInfo (its data OCTET STRING is what
        // the MAC covers), macData { DigestInfo { algorithm, digest }, salt,
        // iterations }.
        Bytes content, digest, salt;
        std::string digestName;
        uint32_t iterations = 0;
        size_t seenDepth1 = 0;
        // seenDepth1 counts the top-level elements: 1 is the version, 2 the authSafe, 3 the
        // macData. Depth and position inside those pick out the content, the digest OID, the
        // digest, the salt and the iteration count.
        for (const Asn1Line& line : lines) {
            if (line.depth == 1)
                ++seenDepth1;
            const Bytes value(file.begin() + static_cast<long>(line.offset + line.header),
                              file.begin() +
                                  static_cast<long>(line.offset + line.header + line.length));
            if (seenDepth1 == 2 && line.depth == 3 && line.kind == "OCTET STRING")
                content = value;
            if (seenDepth1 == 3) {
                if (line.depth == 4 && line.kind == "OBJECT")
                    digestName = line.value;
                else if (line.depth == 3 && line.kind == "OCTET STRING")
                    digest = value;
                else if (line.depth == 2 && line.kind == "OCTET STRING")
                    salt = value;
                else if (line.depth == 2 && line.kind == "INTEGER")
                    iterations = static_cast<uint32_t>(std::stoul(line.value, nullptr, 16));
            }
        }
        ASSERT_FALSE(content.empty());
        ASSERT_FALSE(salt.empty());
        ASSERT_GT(iterations, 0u);
        // Only the three MAC digests written here are mapped; any other OID name gives 0 and fails
        // the test below.
        const uint32_t hashId = digestName == "sha1"     ? CRYPTO_ALG_SHA1
                                : digestName == "sha256" ? CRYPTO_ALG_SHA256
                                : digestName == "sha512" ? CRYPTO_ALG_SHA512
                                                         : 0;
        ASSERT_NE(hashId, 0u) << digestName;

        const uint64_t password = Password(f.units);
        Bytes mac(digest.size());
        // The MAC is computed over the authSafe data with the file's salt and iteration count, and
        // its output length is the stored digest's size.
        ASSERT_EQ(g_table.CryptPasswordMac(M(CRYPTO_MODE_PBA_HMAC, hashId), password, salt.data(),
                                           Len(salt), iterations, content.data(), Len(content),
                                           mac.data(), Len(mac)),
                  S_OK);
        // Matching the stored digest means the derivation with ID 3 and the HMAC agree with what
        // openssl wrote into the file.
        EXPECT_EQ(Hex(mac), Hex(digest));
        g_table.CryptDestroyObject(password);
    }
}

} // namespace
