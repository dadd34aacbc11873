// The crypto module as its clients use it: through a filled function table
// only. RSA keys come from `openssl genrsa` and enter through the table's
// import and unwrap entries; every signature, RSA blob, digest and HMAC is
// checked against openssl or Python's hashlib/hmac.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/registry.h"
#include "config/settings.h"
#include "crypto/cryptofunctions.h"
#include "runtime/status.h"
#include "runtime/sysconf.h"
#include "tests/support/module_environment.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {
using vyntest::Hex;
using vyntest::ReadFileBytes;
using vyntest::Unhex;
using vyntest::WriteFile;

using Bytes = std::vector<uint8_t>;

constexpr HRESULT kNoOperation = E_VQ_CRYPTO_OPERATION_ID_INVALID;
constexpr HRESULT kBadSignature = E_VQ_CRYPTO_VERIFY_SIGN_FAILED;

// Strips only trailing newline and carriage-return characters, so "abc\r\n" becomes "abc" while
// spaces stay. Tool output passes through here before it is compared with Hex() results or decoded
// as hex.
std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Builds a deterministic byte pattern, so test data and keys are the same on every run and can be
// rebuilt from (length, seed) alone. Byte i is seed + 7i + (i >> 8), cut to 8 bits: with seed 3,
// bytes 0 and 1 are 3 and 10, and byte 256 is 3 + 1792 + 1 = 1796, which keeps 4.
Bytes Message(size_t length, uint8_t seed) {
    Bytes m(length);
    for (size_t i = 0; i < length; ++i)
        m[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return m;
}

// ---- The module, started once for the program ----

CryptoFunctionList g_table;

// Handles and files for one imported RSA key, where the PEM paths let openssl act on the same key
// the module holds. Handles stay 0 until an import writes them. modulusLength is in bytes (256 for
// the 2048-bit key made here) and sizes every signature and RSA block in the tests.
struct RsaKeyPair {
    std::string privatePem, publicPem;
    uint64_t privateKey = 0, publicKey = 0;
    uint32_t modulusLength = 0;
};

// The shared module start, with an RSA key made by openssl before it.
class ModuleEnvironment : public vyntest::ModuleEnvironment {
public:
    // Hands g_table to the shared environment base and records itself, so the static Dir() below
    // can reach the instance's directory from free functions such as ImportKeyPair that hold no
    // environment pointer.
    ModuleEnvironment() : vyntest::ModuleEnvironment(&g_table) { instance_ = this; }
    static const std::string& KeyPath() { return keyPath_; }
    static vyntest::TempDir& Dir() { return instance_->vyntest::ModuleEnvironment::Dir(); }

protected:
    // Runs before the base starts the module. It checks that openssl exists and makes one 2048-bit
    // key in the environment's temporary directory. Every suite import reads the file written
    // here, and ASSERT only returns from this function on failure.
    void BeforeStart() override {
        ASSERT_TRUE(vyntest::HaveProgram("openssl")) << "openssl (package openssl) is needed";
        keyPath_ = Dir().file("rsa2048.pem");
        ASSERT_EQ(vyntest::RunProgram({"openssl", "genrsa", "-out", keyPath_, "2048"}).exitCode, 0);
    }

private:
    // Set by the constructor. The environment registered below is the only instance, so Dir()
    // always reads its directory.
    static ModuleEnvironment* instance_;
    static std::string keyPath_;
};
ModuleEnvironment* ModuleEnvironment::instance_ = nullptr;
// Empty until BeforeStart writes the key's path.
std::string ModuleEnvironment::keyPath_;

// Registering during static initialisation lets gtest run the environment's setup before any test,
// and gtest takes ownership of the pointer. The variable exists only so that the call happens.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ModuleEnvironment);

// Imports raw secret bytes as a key of the given type. A failed import is recorded with EXPECT and
// yields handle 0, which later calls refuse as E_VQ_CRYPTO_KEY_INVALID, as HmacRefusals checks.
uint64_t ImportSecret(uint32_t keyType, const Bytes& key) {
    uint64_t handle = 0;
    EXPECT_EQ(
        g_table.CryptImportKey(keyType, key.data(), static_cast<uint32_t>(key.size()), &handle),
        S_OK);
    return handle;
}

// The private key enters as its PKCS#1 DER, enciphered by `openssl enc` under
// an AES key and unwrapped by the table; the public key from its modulus and
// exponent.
RsaKeyPair ImportKeyPair(const std::string& pem) {
    RsaKeyPair pair;
    vyntest::TempDir& dir = ModuleEnvironment::Dir();
    pair.privatePem = pem;
    pair.publicPem = pem + ".pub";
    // Side files sit next to the PEM. The .der file holds the plain private key and is removed
    // after the unwrap. The .enc file holds the same key enciphered. The .pub file, written below,
    // is the public key that openssl verifies and encrypts with.
    const std::string der = pem + ".der", enc = pem + ".enc";
    // -traditional makes openssl write the PKCS#1 RSAPrivateKey structure rather than PKCS#8, and
    // the unwrap is asked to read that form as CRYPTO_KEYTYPE_RSA_PRIV.
    EXPECT_EQ(vyntest::RunProgram(
                  {"openssl", "rsa", "-in", pem, "-traditional", "-outform", "DER", "-out", der})
                  .exitCode,
              0);
    EXPECT_EQ(vyntest::RunProgram({"openssl", "rsa", "-in", pem, "-pubout", "-out", pair.publicPem})
                  .exitCode,
              0);
    // Both values come from Message. The 32 bytes make an AES-256 key to match -aes-256-cbc, and
    // the IV is one 16-byte AES block. openssl enc pads with PKCS#7 by default, and that padding
    // is what the CBC_PAD unwrap removes.
    const Bytes kek = Message(32, 0x51), iv = Message(16, 0x77);
    EXPECT_EQ(vyntest::RunProgram({"openssl", "enc", "-aes-256-cbc", "-K", Hex(kek), "-iv", Hex(iv),
                                   "-in", der, "-out", enc})
                  .exitCode,
              0);
    const Bytes wrapped = ReadFileBytes(enc);
    // The AES key object serves only this one unwrap and is destroyed straight after, so it does
    // not stay among the module's counted objects.
    const uint64_t kekHandle = ImportSecret(CRYPTO_KEYTYPE_AES, kek);
    // This succeeds only if the module decrypts with the same key and IV and accepts the recovered
    // DER as an RSA private key. The IV length passed must equal iv.size().
    EXPECT_EQ(g_table.CryptUnwrapKey(CryptoMechanism(CRYPTO_MODE_CBC_PAD, CRYPTO_ALG_AES),
                                     kekHandle, wrapped.data(),
                                     static_cast<uint32_t>(wrapped.size()), iv.data(), 16,
                                     CRYPTO_KEYTYPE_RSA_PRIV, 0, &pair.privateKey),
              S_OK);
    g_table.CryptDestroyObject(kekHandle);
    remove(der.c_str());

    // openssl prints "Modulus=" followed by hex digits. The text after the first '=' is decoded
    // once Trim has removed the newline. A 2048-bit modulus gives 512 hex digits, so 256 bytes.
    const std::string modulusLine =
        Trim(vyntest::RunProgram({"openssl", "rsa", "-in", pem, "-noout", "-modulus"}).output);
    const Bytes modulus = Unhex(modulusLine.substr(modulusLine.find('=') + 1));
    // 0x010001 is 65537, the public exponent that openssl genrsa uses by default. The public key
    // is rebuilt from modulus and exponent rather than parsed from the .pub file.
    const Bytes exponent = {0x01, 0x00, 0x01};
    EXPECT_EQ(g_table.CryptImportRsaPublicKey(
                  CRYPTO_KEYTYPE_RSA_PUB, modulus.data(), static_cast<uint32_t>(modulus.size()),
                  exponent.data(), static_cast<uint32_t>(exponent.size()), &pair.publicKey),
              S_OK);
    // Taken from the decoded modulus, so buffers are sized from the key itself rather than from
    // the 2048 bits asked of openssl.
    pair.modulusLength = static_cast<uint32_t>(modulus.size());
    (void)dir;
    return pair;
}

class CryptoTable : public ::testing::Test {
protected:
    // Runs once before the suite's first test, and every test shares keys_. A test that ends these
    // handles must replace them, as LastStopEndsEverything does by importing again.
    static void SetUpTestSuite() { keys_ = ImportKeyPair(ModuleEnvironment::KeyPath()); }
    // Destroys the shared pair after the suite's last test. If keys_ still held handles from
    // before a restart, these calls would be refused, which is why the restart test reimports.
    static void TearDownTestSuite() {
        g_table.CryptDestroyObject(keys_.privateKey);
        g_table.CryptDestroyObject(keys_.publicKey);
    }
    // Paths inside dir_. gtest builds a new fixture for each test, so every test gets its own
    // directory for "message", "sig" and the rest.
    std::string File(const std::string& name) const { return dir_.file(name); }

    // openssl pkeyutl with the pair's key; returns its exit code and output.
    vyntest::ProcessResult Pkeyutl(std::vector<std::string> args) const {
        // Only prepends the program and its subcommand. Callers supply the -in/-out files and
        // -pkeyopt options, and the result carries openssl's exit code.
        std::vector<std::string> argv = {"openssl", "pkeyutl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return vyntest::RunProgram(argv);
    }

    // Static, so the openssl key work happens once per suite rather than once per test.
    static RsaKeyPair keys_;
    vyntest::TempDir dir_;
};
RsaKeyPair CryptoTable::keys_;

// Combines a mode with the RSA algorithm. Tests pass either named modes or bare numbers such as 0,
// 1 and 5, whose use the case descriptions state.
uint32_t RsaMechanism(uint32_t mode) {
    return CryptoMechanism(mode, CRYPTO_ALG_RSA);
}

// ---- The table and its start ----

TEST_F(CryptoTable, LayoutAndStart) {
    // A null table is rejected before anything is written.
    EXPECT_EQ(FillCryptoFunctionList(nullptr), E_INVALIDARG);
    CryptoFunctionList table;
    // Every byte is set to 0xA5 first. A slot found null after the fill must therefore have been
    // written as null by FillCryptoFunctionList, not left over from memory.
    memset(&table, 0xA5, sizeof table);
    ASSERT_EQ(FillCryptoFunctionList(&table), S_OK);
    // The checks treat the table as kCryptoFunctionCount function pointers in declaration order.
    // sizeof slots copies exactly that many, so a slot number indexes an entry.
    void (*slots[kCryptoFunctionCount])();
    memcpy(slots, &table, sizeof slots);
    for (uint32_t i = 0; i < kCryptoFunctionCount; ++i)
        EXPECT_EQ(slots[i] == nullptr, i == 41) << "slot " << i;
    // These spot checks pin entries to fixed positions. Moving or inserting a member in
    // CryptoFunctionList shifts these indices, and the test then fails.
    EXPECT_EQ(reinterpret_cast<void*>(slots[22]), reinterpret_cast<void*>(CryptRsaWrapKey));
    EXPECT_EQ(reinterpret_cast<void*>(slots[35]), reinterpret_cast<void*>(CryptSignFinal));
    EXPECT_EQ(reinterpret_cast<void*>(slots[49]), reinterpret_cast<void*>(CryptHmac));
    // Calling the initialise entry directly is expected to fail, so a start must go through
    // InitCryptoModule.
    EXPECT_EQ(table.CryptInitialize(), E_FAIL);

    EXPECT_EQ(InitCryptoModule(nullptr), E_INVALIDARG);
    CryptoFunctionList zero = {};
    // The codes differ by input: an all-zero table gives E_UNEXPECTED, a table with only the
    // alternative block-size entry set gives E_FAIL, and a full table lacking CryptFinalize gives
    // E_UNEXPECTED again.
    EXPECT_EQ(InitCryptoModule(&zero), E_UNEXPECTED);
    CryptoFunctionList alt = {};
    // The alternative fill is expected to fail on an empty table, and AltCryptGetBlockSize alone
    // is not enough to start the module.
    EXPECT_EQ(FillAltCryptoFunctionList(&alt), E_FAIL);
    alt.CryptGetBlockSize = AltCryptGetBlockSize;
    EXPECT_EQ(InitCryptoModule(&alt), E_FAIL);
    // A copy of the good table that differs only in a null CryptFinalize shows that the entry is
    // required for a start.
    CryptoFunctionList wrongStop = table;
    wrongStop.CryptFinalize = nullptr;
    EXPECT_EQ(InitCryptoModule(&wrongStop), E_UNEXPECTED);

    // A later start only counts; its stop leaves every handle valid.
    EXPECT_EQ(InitCryptoModule(&table), S_FALSE);
    // This stop balances the S_FALSE start above. That start only raised a count, so the module
    // keeps running and the suite's key still reports its size of 256 bytes.
    table.CryptFinalize();
    uint32_t size = 0;
    EXPECT_EQ(table.CryptGetObjectSize(keys_.privateKey, &size), S_OK);
    EXPECT_EQ(size, keys_.modulusLength);
}

// ---- Digests ----

struct DigestCase {
    // hashId is the module's identifier, python the hashlib name, and size the digest length in
    // bytes passed to DigestFinal as its capacity.
    uint32_t hashId;
    const char* python; // hashlib name
    uint32_t size;
};
// The sizes are the standard output lengths. MD5 is listed here because digests accept it, while
// HmacRefusals shows that HMAC refuses it.
const DigestCase kDigests[] = {
    {CRYPTO_ALG_MD5, "md5", 16},
    {CRYPTO_ALG_SHA1, "sha1", 20},
    {CRYPTO_ALG_SHA256, "sha256", 32},
    {CRYPTO_ALG_SHA512, "sha512", 64},
};

// hashlib's (or hmac's, with a hex key) answer for the message in file.
std::string PythonDigest(const std::string& file, const char* name,
                         const std::string& hexKey = "") {
    // Both scripts take the file as argv[1] and the hash name as argv[2], and the HMAC one adds
    // the hex key as argv[3]. An empty hexKey selects plain hashlib, so a zero-length HMAC key
    // cannot be checked through this helper.
    const std::string script =
        hexKey.empty()
            ? "import hashlib,sys;print(hashlib.new(sys.argv[2],open(sys.argv[1],'rb').read())."
              "hexdigest())"
            : "import hmac,sys;print(hmac.new(bytes.fromhex(sys.argv[3]),open(sys.argv[1],'rb')."
              "read(),sys.argv[2]).hexdigest())";
    std::vector<std::string> argv = {vyntest::kPython, "-c", script, file, name};
    if (!hexKey.empty())
        argv.push_back(hexKey);
    const vyntest::ProcessResult r = vyntest::RunProgram(argv);
    EXPECT_EQ(r.exitCode, 0);
    // Python prints lowercase hex and a newline. After Trim only the digits remain, and the
    // comparisons with Hex() rely on it giving the same case.
    return Trim(r.output);
}

// Feeds the message in slices of at most piece bytes, with a shorter last slice. For example,
// 100003 bytes in 4096-byte pieces make 24 full updates (98304 bytes) and one of 1699. An empty
// message makes no update call at all, which matters because DigestUpdate refuses length 0.
Bytes DigestInPieces(uint32_t hashId, const Bytes& message, size_t piece, uint32_t size) {
    uint64_t op = 0;
    EXPECT_EQ(g_table.CryptDigestInit(hashId, &op), S_OK);
    for (size_t at = 0; at < message.size(); at += piece) {
        // min keeps the last slice inside the message.
        const size_t n = std::min(piece, message.size() - at);
        EXPECT_EQ(g_table.CryptDigestUpdate(op, message.data() + at, static_cast<uint32_t>(n)),
                  S_OK);
    }
    Bytes digest(size);
    EXPECT_EQ(g_table.CryptDigestFinal(op, digest.data(), size), S_OK);
    return digest;
}

TEST_F(CryptoTable, DigestsMatchHashlib) {
    // 100003 is a multiple of neither any piece size nor a hash block, so every loop ends on a
    // partial piece and a partial block.
    const Bytes message = Message(100003, 3);
    const std::string file = File("message");
    WriteFile(file, message);
    for (const DigestCase& c : kDigests) {
        SCOPED_TRACE(c.python);
        const std::string expected = PythonDigest(file, c.python);
        // 1 << 20 exceeds the message, so that case hashes in one update. 63 is one byte less than
        // the 64-byte block of MD5, SHA-1 and SHA-256, so its pieces keep crossing block
        // boundaries.
        for (size_t piece : {size_t(1) << 20, size_t(4096), size_t(1000), size_t(63)})
            EXPECT_EQ(Hex(DigestInPieces(c.hashId, message, piece, c.size)), expected);
    }
    // The FIPS 180-4 example, in one update and in three.
    const Bytes abc = {'a', 'b', 'c'};
    const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(Hex(DigestInPieces(CRYPTO_ALG_SHA256, abc, 3, 32)), kAbc);
    // A piece size of 1 makes three one-byte updates.
    EXPECT_EQ(Hex(DigestInPieces(CRYPTO_ALG_SHA256, abc, 1, 32)), kAbc);
}

TEST_F(CryptoTable, DigestOperationLifecycle) {
    uint64_t op = 0;
    // The null output pointer is refused before any operation is created.
    EXPECT_EQ(g_table.CryptDigestInit(CRYPTO_ALG_SHA256, nullptr), E_INVALIDARG);
    // AES is no hash, so the mechanism is refused.
    EXPECT_EQ(g_table.CryptDigestInit(CRYPTO_ALG_AES, &op), E_VQ_CRYPTO_MECH_INVALID);

    // Consecutive operations get consecutive handles.
    uint64_t a = 0, b = 0;
    // No other operation is created between these two calls, so b must be exactly a + 1. Because a
    // is non-zero and CancelOperation(0) below finds nothing, 0 can mean "no operation" in the
    // thread test's canceller.
    ASSERT_EQ(g_table.CryptDigestInit(CRYPTO_ALG_SHA256, &a), S_OK);
    ASSERT_EQ(g_table.CryptDigestInit(CRYPTO_ALG_SHA1, &b), S_OK);
    EXPECT_EQ(b, a + 1);
    EXPECT_NE(a, 0u);

    const uint8_t data[3] = {'a', 'b', 'c'};
    EXPECT_EQ(g_table.CryptDigestUpdate(a, nullptr, 3), E_INVALIDARG);
    // A zero-length update is refused even with a valid pointer, which is why DigestInPieces never
    // sends an empty slice.
    EXPECT_EQ(g_table.CryptDigestUpdate(a, data, 0), E_INVALIDARG);
    // An operation handle is bound to its kind. The sign entry refuses a digest handle with
    // E_INVALIDARG rather than the no-operation code, and the digest stays usable, as the next
    // update shows.
    EXPECT_EQ(g_table.CryptSignUpdate(a, data, 3), E_INVALIDARG) << "a digest is not a signature";
    EXPECT_EQ(g_table.CryptDigestUpdate(a, data, 3), S_OK);

    // A wrong digest length ends the operation all the same.
    uint8_t digest[32];
    // 20 bytes is below SHA-256's 32. The failure still ends operation a, so the retry with the
    // right size finds nothing.
    EXPECT_EQ(g_table.CryptDigestFinal(a, digest, 20), E_TOO_SMALL);
    EXPECT_EQ(g_table.CryptDigestFinal(a, digest, 32), kNoOperation);
    EXPECT_EQ(g_table.CryptDigestUpdate(a, data, 3), kNoOperation);

    // Cancelling ends b once. Every later use of b, including a second cancel, gets the
    // no-operation code.
    EXPECT_EQ(g_table.CryptCancelOperation(b), S_OK);
    EXPECT_EQ(g_table.CryptCancelOperation(b), kNoOperation);
    EXPECT_EQ(g_table.CryptDigestFinal(b, digest, 20), kNoOperation);
    EXPECT_EQ(g_table.CryptCancelOperation(0), kNoOperation);
}

// ---- HMAC ----

TEST_F(CryptoTable, HmacMatchesPython) {
    struct Case {
        uint32_t hashId;
        const char* python;
        uint32_t size;
        uint32_t keyType;
        size_t keyLength;
    } const cases[] = {
        {CRYPTO_ALG_SHA1, "sha1", 20, CRYPTO_KEYTYPE_HMAC, 20},
        {CRYPTO_ALG_SHA256, "sha256", 32, CRYPTO_KEYTYPE_HMAC, 32},
        {CRYPTO_ALG_SHA512, "sha512", 64, CRYPTO_KEYTYPE_HMAC, 200}, // longer than a block
        {CRYPTO_ALG_SHA256, "sha256", 32, CRYPTO_KEYTYPE_AES, 32},   // any secret key serves
    };
    const Bytes message = Message(5000, 9);
    const std::string file = File("message");
    WriteFile(file, message);
    // Each case uses the same key pattern cut to its length. The 200-byte key exceeds SHA-512's
    // 128-byte block, so Python's hmac hashes it first, and the module must reach the same result.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.python) + " key " + std::to_string(c.keyLength));
        const Bytes key = Message(c.keyLength, 0x21);
        const uint64_t handle = ImportSecret(c.keyType, key);
        // CryptHmac takes no output length, so mac must be sized to the full digest of the chosen
        // hash.
        Bytes mac(c.size);
        ASSERT_EQ(g_table.CryptHmac(handle, CryptoMechanism(CRYPTO_MODE_HMAC, c.hashId),
                                    message.data(), static_cast<uint32_t>(message.size()),
                                    mac.data()),
                  S_OK);
        // Python receives the same key as hex and reads the message from the file written above.
        EXPECT_EQ(Hex(mac), PythonDigest(file, c.python, Hex(key)));
        // Each case's key is destroyed, so objects do not pile up across cases.
        g_table.CryptDestroyObject(handle);
    }
}

TEST_F(CryptoTable, HmacRefusals) {
    const uint64_t key = ImportSecret(CRYPTO_KEYTYPE_HMAC, Message(32, 1));
    // The password is WORD text, and the length of 2 counts characters.
    const WORD text[] = {'p', 'w'};
    uint64_t password = 0;
    ASSERT_EQ(g_table.CryptCreatePasswordObject(text, 2, &password), S_OK);
    uint8_t data[4] = {1, 2, 3, 4}, mac[64];
    const uint32_t sha256 = CryptoMechanism(CRYPTO_MODE_HMAC, CRYPTO_ALG_SHA256);
    struct Case {
        uint64_t key;
        uint32_t mechanism;
        const uint8_t* data;
        uint32_t length;
        HRESULT expected;
    } const cases[] = {
        {key, sha256, nullptr, 4, E_INVALIDARG},
        {key, sha256, data, 0, E_INVALIDARG},
        {key, CryptoMechanism(CRYPTO_MODE_HMAC, CRYPTO_ALG_MD5), data, 4, E_VQ_CRYPTO_MECH_INVALID},
        {key, CryptoMechanism(0, CRYPTO_ALG_SHA256), data, 4, E_VQ_CRYPTO_MECH_INVALID},
        {password, sha256, data, 4, E_VQ_CRYPTO_KEYTYPE_INVALID},
        {0, sha256, data, 4, E_VQ_CRYPTO_KEY_INVALID},
        {keys_.publicKey, sha256, data, 4, E_FAIL}, // no key bytes
    };
    // Each row breaks one thing. MD5, which digests accept, is refused as an HMAC hash. Mode 0 is
    // no HMAC mechanism. A password object has the wrong key type, and handle 0 names no key. The
    // RSA public key gets E_FAIL rather than a key-type error.
    for (const Case& c : cases)
        EXPECT_EQ(g_table.CryptHmac(c.key, c.mechanism, c.data, c.length, mac), c.expected);
    g_table.CryptDestroyObject(key);
    g_table.CryptDestroyObject(password);
    // This uses the old handle of key, destroyed just above, and requires that it no longer works.
    EXPECT_EQ(g_table.CryptHmac(key, sha256, data, 4, mac), E_VQ_CRYPTO_KEY_INVALID)
        << "a destroyed key must not be usable";
}

// ---- Signatures ----

struct SignatureCase {
    uint32_t mode;
    uint32_t hashId;
    const char* digest;     // openssl's name
    const char* saltLength; // openssl's rsa_pss_saltlen, or null for PKCS#1 v1.5
    uint32_t size;
};
const SignatureCase kSignatures[] = {
    {CRYPTO_MODE_RSA_PKCS1V15, CRYPTO_ALG_MD5, "md5", nullptr, 16},
    {CRYPTO_MODE_RSA_PKCS1V15, CRYPTO_ALG_SHA1, "sha1", nullptr, 20},
    {CRYPTO_MODE_RSA_PKCS1V15, CRYPTO_ALG_SHA256, "sha256", nullptr, 32},
    {CRYPTO_MODE_RSA_PKCS1V15, CRYPTO_ALG_SHA512, "sha512", nullptr, 64},
    {CRYPTO_MODE_RSA_PSS, CRYPTO_ALG_SHA1, "sha1", "digest", 20},
    {CRYPTO_MODE_RSA_PSS, CRYPTO_ALG_SHA256, "sha256", "digest", 32},
    {CRYPTO_MODE_RSA_PSS, CRYPTO_ALG_SHA512, "sha512", "digest", 64},
    {CRYPTO_MODE_RSA_PSS_NOSALT, CRYPTO_ALG_SHA256, "sha256", "0", 32},
    {CRYPTO_MODE_RSA_PSS_NOSALT, CRYPTO_ALG_SHA512, "sha512", "0", 64},
};

// Builds pkeyutl options matching a case. The digest option makes openssl treat its input as an
// already computed hash of that type. PSS rows add the padding mode, the salt length ("digest"
// means a salt as long as the hash) and an MGF1 hash equal to the message hash.
std::vector<std::string> SignatureOptions(const SignatureCase& c) {
    std::vector<std::string> options = {"-pkeyopt", std::string("digest:") + c.digest};
    if (c.saltLength) {
        options.insert(options.end(), {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt",
                                       std::string("rsa_pss_saltlen:") + c.saltLength, "-pkeyopt",
                                       std::string("rsa_mgf1_md:") + c.digest});
    }
    return options;
}

// Signs the message in pieces; returns the signature and the digest.
HRESULT Sign(uint32_t mode, uint32_t hashId, uint64_t key, const Bytes& message, uint32_t k,
             Bytes* signature, Bytes* digest, uint32_t digestSize) {
    // Starts a sign operation, feeds the message in 777-byte slices, then finishes with buffers of
    // exactly k and digestSize bytes. For example, 10000 bytes go in as 12 slices of 777 (9324
    // bytes) and one of 676. The returned digest lets openssl, which signs and verifies hashes
    // here, work on the same input.
    uint64_t op = 0;
    HRESULT hr = g_table.CryptSignInit(RsaMechanism(mode), hashId, key, &op);
    if (FAILED(hr))
        return hr;
    for (size_t at = 0; at < message.size(); at += 777) {
        const size_t n = std::min<size_t>(777, message.size() - at);
        hr = g_table.CryptSignUpdate(op, message.data() + at, static_cast<uint32_t>(n));
        if (FAILED(hr))
            return hr;
    }
    // assign resizes and zeroes, so the vectors have exactly the capacities reported to SignFinal.
    signature->assign(k, 0);
    digest->assign(digestSize, 0);
    return g_table.CryptSignFinal(op, signature->data(), k, digest->data(), digestSize);
}

// The signature is given at init and the whole message in one update. A failed update cancels the
// operation so it does not stay open. VerifyFinal is given no output buffer.
HRESULT Verify(uint32_t mode, uint32_t hashId, uint64_t key, const Bytes& message,
               const Bytes& signature) {
    uint64_t op = 0;
    HRESULT hr = g_table.CryptVerifyInit(RsaMechanism(mode), hashId, key, signature.data(),
                                         static_cast<uint32_t>(signature.size()), &op);
    if (FAILED(hr))
        return hr;
    hr = g_table.CryptVerifyUpdate(op, message.data(), static_cast<uint32_t>(message.size()));
    if (FAILED(hr)) {
        g_table.CryptCancelOperation(op);
        return hr;
    }
    return g_table.CryptVerifyFinal(op, nullptr, 0);
}

TEST_F(CryptoTable, SignaturesVerifyWithOpenssl) {
    const Bytes message = Message(10000, 5);
    for (const SignatureCase& c : kSignatures) {
        SCOPED_TRACE(std::string(c.digest) + " mode " + std::to_string(c.mode));
        Bytes signature, digest;
        // Passing modulusLength as k makes the signature exactly one modulus long, which openssl
        // requires.
        ASSERT_EQ(Sign(c.mode, c.hashId, keys_.privateKey, message, keys_.modulusLength, &signature,
                       &digest, c.size),
                  S_OK);
        // openssl gets the module's digest, not the message, so both sides sign and verify the
        // same hash.
        WriteFile(File("digest"), digest);
        WriteFile(File("sig"), signature);
        std::vector<std::string> args = {"-verify", "-pubin",       "-inkey",   keys_.publicPem,
                                         "-in",     File("digest"), "-sigfile", File("sig")};
        const std::vector<std::string> options = SignatureOptions(c);
        args.insert(args.end(), options.begin(), options.end());
        EXPECT_EQ(Pkeyutl(args).exitCode, 0) << "openssl refuses the signature";
        EXPECT_EQ(Verify(c.mode, c.hashId, keys_.publicKey, message, signature), S_OK);

        // And the other way: openssl's signature verifies here.
        args = {"-sign", "-inkey", keys_.privatePem, "-in", File("digest"), "-out", File("osig")};
        // The same options make openssl sign with the case's padding, salt and MGF1 hash, using
        // the private PEM of the very key that the module holds.
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_EQ(Pkeyutl(args).exitCode, 0);
        EXPECT_EQ(Verify(c.mode, c.hashId, keys_.publicKey, message, ReadFileBytes(File("osig"))),
                  S_OK);
    }
}

TEST_F(CryptoTable, SignatureRefusals) {
    const Bytes message = Message(300, 8);
    Bytes pkcs1, pss, noSalt, digest;
    // All three signatures cover the same message with SHA-256, so digest is the same whichever
    // Sign wrote it last. openssl signs that digest below.
    const uint32_t k = keys_.modulusLength;
    ASSERT_EQ(Sign(CRYPTO_MODE_RSA_PKCS1V15, CRYPTO_ALG_SHA256, keys_.privateKey, message, k,
                   &pkcs1, &digest, 32),
              S_OK);
    ASSERT_EQ(Sign(CRYPTO_MODE_RSA_PSS, CRYPTO_ALG_SHA256, keys_.privateKey, message, k, &pss,
                   &digest, 32),
              S_OK);
    ASSERT_EQ(Sign(CRYPTO_MODE_RSA_PSS_NOSALT, CRYPTO_ALG_SHA256, keys_.privateKey, message, k,
                   &noSalt, &digest, 32),
              S_OK);
    Bytes flipped = pkcs1;
    // Flips the lowest bit of the middle byte (byte 128 of 256).
    flipped[k / 2] ^= 0x01;
    Bytes otherMessage = message;
    // Flipping the top bit of the first byte changes the message's digest.
    otherMessage[0] ^= 0x80;
    Bytes opensslMaxSalt;
    {
        WriteFile(File("digest"), digest);
        // "max" makes openssl use the largest salt the key allows, longer than the 32-byte
        // hash-length salt of the module's PSS mode. Only the any-salt mode is expected to accept
        // it.
        ASSERT_EQ(Pkeyutl({"-sign", "-inkey", keys_.privatePem, "-in", File("digest"), "-out",
                           File("osig"), "-pkeyopt", "digest:sha256", "-pkeyopt",
                           "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:max"})
                      .exitCode,
                  0);
        opensslMaxSalt = ReadFileBytes(File("osig"));
    }
    // One byte shorter than the modulus. It is expected to be reported as a bad signature, not as
    // an argument error.
    const Bytes shortSignature(pkcs1.begin(), pkcs1.end() - 1);
    struct Case {
        const char* what;
        uint32_t mode;
        uint32_t hashId;
        const Bytes* signature;
        const Bytes* message;
        HRESULT expected;
    } const cases[] = {
        {"PKCS#1 with its own hash", CRYPTO_MODE_RSA_PKCS1V15, CRYPTO_ALG_SHA256, &pkcs1, &message,
         S_OK},
        {"PKCS#1 with another hash", CRYPTO_MODE_RSA_PKCS1V15, CRYPTO_ALG_SHA1, &pkcs1, &message,
         kBadSignature},
        {"PKCS#1 as PSS", CRYPTO_MODE_RSA_PSS_NOSALT, CRYPTO_ALG_SHA256, &pkcs1, &message,
         kBadSignature},
        {"PKCS#1, one bit flipped", CRYPTO_MODE_RSA_PKCS1V15, CRYPTO_ALG_SHA256, &flipped, &message,
         kBadSignature},
        {"PKCS#1, other message", CRYPTO_MODE_RSA_PKCS1V15, CRYPTO_ALG_SHA256, &pkcs1,
         &otherMessage, kBadSignature},
        {"PKCS#1, one byte short", CRYPTO_MODE_RSA_PKCS1V15, CRYPTO_ALG_SHA256, &shortSignature,
         &message, kBadSignature},
        {"PSS as PSS", CRYPTO_MODE_RSA_PSS, CRYPTO_ALG_SHA256, &pss, &message, S_OK},
        {"PSS as any-salt PSS", CRYPTO_MODE_RSA_PSS_NOSALT, CRYPTO_ALG_SHA256, &pss, &message,
         S_OK},
        {"PSS, other message", CRYPTO_MODE_RSA_PSS, CRYPTO_ALG_SHA256, &pss, &otherMessage,
         kBadSignature},
        {"PSS as PKCS#1", CRYPTO_MODE_RSA_PKCS1V15, CRYPTO_ALG_SHA256, &pss, &message,
         kBadSignature},
        {"no-salt PSS as no-salt PSS", CRYPTO_MODE_RSA_PSS_NOSALT, CRYPTO_ALG_SHA256, &noSalt,
         &message, S_OK},
        {"no-salt PSS as PSS", CRYPTO_MODE_RSA_PSS, CRYPTO_ALG_SHA256, &noSalt, &message,
         kBadSignature},
        {"openssl max-salt PSS as any-salt PSS", CRYPTO_MODE_RSA_PSS_NOSALT, CRYPTO_ALG_SHA256,
         &opensslMaxSalt, &message, S_OK},
        {"openssl max-salt PSS as PSS", CRYPTO_MODE_RSA_PSS, CRYPTO_ALG_SHA256, &opensslMaxSalt,
         &message, kBadSignature},
    };
    // The rows show the rule the modes keep. PKCS#1 v1.5 and plain PSS accept only their own
    // encoding, and plain PSS only its hash-length salt. The NOSALT mode signs with salt 0 yet
    // verifies PSS with any salt length.
    for (const Case& c : cases)
        EXPECT_EQ(Verify(c.mode, c.hashId, keys_.publicKey, *c.message, *c.signature), c.expected)
            << c.what;
}

TEST_F(CryptoTable, SignOperationChecks) {
    uint64_t op = 0;
    // This one byte serves both as the signature given to VerifyInit and as the message fed to
    // SignUpdate.
    const uint8_t sig[1] = {0};
    struct InitCase {
        const char* what;
        bool sign;
        uint32_t mechanism;
        uint32_t hashId;
        uint64_t key;
        HRESULT expected;
    } const inits[] = {
        {"sign with a public key", true, RsaMechanism(1), CRYPTO_ALG_SHA256, keys_.publicKey,
         E_VQ_CRYPTO_KEYTYPE_INVALID},
        {"verify with a private key", false, RsaMechanism(1), CRYPTO_ALG_SHA256, keys_.privateKey,
         E_VQ_CRYPTO_KEYTYPE_INVALID},
        {"OAEP is no signature mode", true, RsaMechanism(2), CRYPTO_ALG_SHA256, keys_.privateKey,
         E_VQ_CRYPTO_MECH_INVALID},
        {"raw is no signature mode", false, RsaMechanism(0), CRYPTO_ALG_SHA256, keys_.publicKey,
         E_VQ_CRYPTO_MECH_INVALID},
        {"no such hash", true, RsaMechanism(1), CRYPTO_ALG_AES, keys_.privateKey,
         E_VQ_CRYPTO_MECH_INVALID},
        {"not RSA", true, CryptoMechanism(1, CRYPTO_ALG_DH), CRYPTO_ALG_SHA256, keys_.privateKey,
         E_VQ_CRYPTO_MECH_INVALID},
        {"no key", true, RsaMechanism(1), CRYPTO_ALG_SHA256, 0, E_VQ_CRYPTO_KEY_INVALID},
    };
    // All the cases write to the same op variable, and each is expected to fail without creating
    // an operation.
    for (const InitCase& c : inits) {
        const HRESULT hr = c.sign
                               ? g_table.CryptSignInit(c.mechanism, c.hashId, c.key, &op)
                               : g_table.CryptVerifyInit(c.mechanism, c.hashId, c.key, sig, 1, &op);
        EXPECT_EQ(hr, c.expected) << c.what;
    }
    // A zero-length signature is refused as an argument error.
    EXPECT_EQ(
        g_table.CryptVerifyInit(RsaMechanism(1), CRYPTO_ALG_SHA256, keys_.publicKey, sig, 0, &op),
        E_INVALIDARG);

    // Too small a signature buffer ends the operation.
    ASSERT_EQ(g_table.CryptSignInit(RsaMechanism(1), CRYPTO_ALG_SHA256, keys_.privateKey, &op),
              S_OK);
    EXPECT_EQ(g_table.CryptSignUpdate(op, sig, 1), S_OK);
    Bytes signature(keys_.modulusLength);
    // k - 1 is one byte short of the modulus. The failure ends the operation, so the retry with a
    // full buffer finds nothing.
    EXPECT_EQ(g_table.CryptSignFinal(op, signature.data(), keys_.modulusLength - 1, nullptr, 0),
              E_TOO_SMALL);
    EXPECT_EQ(g_table.CryptSignFinal(op, signature.data(), keys_.modulusLength, nullptr, 0),
              kNoOperation);

    // A wrong digest length still leaves the signature written.
    ASSERT_EQ(g_table.CryptSignInit(RsaMechanism(1), CRYPTO_ALG_SHA256, keys_.privateKey, &op),
              S_OK);
    EXPECT_EQ(g_table.CryptSignUpdate(op, sig, 1), S_OK);
    uint8_t digest[32];
    // Here the signature buffer is large enough, but the digest buffer holds only 20 of SHA-256's
    // 32 bytes. The signature is still written, as the verification over the same one-byte message
    // shows.
    EXPECT_EQ(g_table.CryptSignFinal(op, signature.data(), keys_.modulusLength, digest, 20),
              E_TOO_SMALL);
    // Bytes(1, 0) is the single zero byte fed from sig above.
    EXPECT_EQ(Verify(1, CRYPTO_ALG_SHA256, keys_.publicKey, Bytes(1, 0), signature), S_OK);

    // An operation keeps the key's handle, not the key: destroying the key
    // in between fails the final step, which still ends the operation.
    const RsaKeyPair second = ImportKeyPair(ModuleEnvironment::KeyPath());
    ASSERT_EQ(g_table.CryptSignInit(RsaMechanism(5), CRYPTO_ALG_SHA256, second.privateKey, &op),
              S_OK);
    uint64_t verifyOp = 0;
    // The verify operation gets the earlier mode-1 signature, but its final step reports the
    // destroyed key rather than a signature mismatch.
    ASSERT_EQ(g_table.CryptVerifyInit(RsaMechanism(5), CRYPTO_ALG_SHA256, second.publicKey,
                                      signature.data(), keys_.modulusLength, &verifyOp),
              S_OK);
    ASSERT_EQ(g_table.CryptDestroyObject(second.privateKey), S_OK);
    ASSERT_EQ(g_table.CryptDestroyObject(second.publicKey), S_OK);
    EXPECT_EQ(g_table.CryptSignFinal(op, signature.data(), keys_.modulusLength, nullptr, 0),
              E_VQ_CRYPTO_KEY_INVALID);
    // The failed final step ended the sign operation, so cancelling it finds nothing.
    EXPECT_EQ(g_table.CryptCancelOperation(op), kNoOperation);
    EXPECT_EQ(g_table.CryptVerifyFinal(verifyOp, nullptr, 0), E_VQ_CRYPTO_KEY_INVALID);
    EXPECT_EQ(g_table.CryptVerifyFinal(verifyOp, nullptr, 0), kNoOperation);
}

// ---- RSA encryption and key transport ----

struct PaddingCase {
    uint32_t mode;
    const char* what;
    std::vector<std::string> options; // openssl's for the same padding
};
// Each row pairs a module mode with openssl's options for the same padding. The OAEP rows set the
// label hash and the MGF1 hash to the same function.
const PaddingCase kPaddings[] = {
    {CRYPTO_MODE_RSA_PKCS1V15, "PKCS#1 v1.5", {"-pkeyopt", "rsa_padding_mode:pkcs1"}},
    {CRYPTO_MODE_RSA_OAEP_SHA1,
     "OAEP SHA-1",
     {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1", "-pkeyopt",
      "rsa_mgf1_md:sha1"}},
    {CRYPTO_MODE_RSA_OAEP_SHA512,
     "OAEP SHA-512",
     {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha512", "-pkeyopt",
      "rsa_mgf1_md:sha512"}},
    {CRYPTO_MODE_RSA_OAEP_SHA256,
     "OAEP SHA-256",
     {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
      "rsa_mgf1_md:sha256"}},
};

// The HMAC of a fixed text under a key object: tells two key objects' bytes apart.
std::string KeyFingerprint(uint64_t key) {
    // sizeof text counts the terminating NUL, so 12 bytes are authenticated. Everything but the
    // key is fixed, so equal fingerprints from two handles mean equal key bytes, compared without
    // reading them out.
    const uint8_t text[] = "fingerprint";
    Bytes mac(32);
    EXPECT_EQ(g_table.CryptHmac(key, CryptoMechanism(CRYPTO_MODE_HMAC, CRYPTO_ALG_SHA256), text,
                                sizeof text, mac.data()),
              S_OK);
    return Hex(mac);
}

TEST_F(CryptoTable, KeyTransportInteroperatesWithOpenssl) {
    const Bytes aes = Message(32, 0x3C);
    const uint64_t key = ImportSecret(CRYPTO_KEYTYPE_AES, aes);
    const uint32_t k = keys_.modulusLength;
    for (const PaddingCase& c : kPaddings) {
        SCOPED_TRACE(c.what);
        const uint32_t mechanism = RsaMechanism(c.mode);
        // PKCS#1 v1.5 encryption padding and OAEP are randomised, so the blob is never compared
        // with a fixed value. openssl decrypting it back to the AES bytes is the check.
        Bytes wrapped(k);
        // k - 1 bytes cannot hold one modulus-sized block.
        EXPECT_EQ(g_table.CryptRsaWrapKey(mechanism, keys_.publicKey, key, wrapped.data(), k - 1),
                  E_TOO_SMALL);
        ASSERT_EQ(g_table.CryptRsaWrapKey(mechanism, keys_.publicKey, key, wrapped.data(), k),
                  S_OK);
        WriteFile(File("wrapped"), wrapped);
        std::vector<std::string> args = {"-decrypt",      "-inkey", keys_.privatePem, "-in",
                                         File("wrapped"), "-out",   File("plain")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(Pkeyutl(args).exitCode, 0);
        EXPECT_EQ(ReadFileBytes(File("plain")), aes);

        uint64_t unwrapped = 0;
        // The module's own blob must unwrap to a 32-byte AES key whose bytes match the original.
        ASSERT_EQ(g_table.CryptRsaUnwrapKey(mechanism, keys_.privateKey, wrapped.data(), k,
                                            CRYPTO_KEYTYPE_AES, 32, &unwrapped),
                  S_OK);
        EXPECT_EQ(KeyFingerprint(unwrapped), KeyFingerprint(key));
        g_table.CryptDestroyObject(unwrapped);

        // openssl's blob unwraps here.
        const Bytes other = Message(32, 0x99);
        WriteFile(File("other"), other);
        args = {"-encrypt", "-pubin",      "-inkey", keys_.publicPem,
                "-in",      File("other"), "-out",   File("owrapped")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(Pkeyutl(args).exitCode, 0);
        const Bytes owrapped = ReadFileBytes(File("owrapped"));
        // openssl's 32-byte blob is unwrapped as an HMAC key this time, and a direct import of the
        // same bytes gives the fingerprint to compare against.
        ASSERT_EQ(g_table.CryptRsaUnwrapKey(mechanism, keys_.privateKey, owrapped.data(), k,
                                            CRYPTO_KEYTYPE_HMAC, 32, &unwrapped),
                  S_OK);
        const uint64_t reference = ImportSecret(CRYPTO_KEYTYPE_HMAC, other);
        EXPECT_EQ(KeyFingerprint(unwrapped), KeyFingerprint(reference));
        g_table.CryptDestroyObject(unwrapped);
        g_table.CryptDestroyObject(reference);
    }
    g_table.CryptDestroyObject(key);
}

TEST_F(CryptoTable, UnwrapFailuresLookAlike) {
    const uint64_t key = ImportSecret(CRYPTO_KEYTYPE_AES, Message(32, 0x3C));
    const uint32_t k = keys_.modulusLength;
    const uint32_t pkcs1 = RsaMechanism(CRYPTO_MODE_RSA_PKCS1V15);
    const uint32_t oaep = RsaMechanism(CRYPTO_MODE_RSA_OAEP_SHA256);
    Bytes wrapped(k), wrappedOaep(k);
    ASSERT_EQ(g_table.CryptRsaWrapKey(pkcs1, keys_.publicKey, key, wrapped.data(), k), S_OK);
    ASSERT_EQ(g_table.CryptRsaWrapKey(oaep, keys_.publicKey, key, wrappedOaep.data(), k), S_OK);
    Bytes garbage = wrapped;
    // Flipping a ciphertext bit changes the whole decrypted block, so its padding no longer checks
    // out.
    garbage[10] ^= 0x40;
    // A well-formed block of another length must fail exactly as bad padding does.
    Bytes fiveBytes(k);
    // Block type 2 with a 5-byte payload gives a correctly padded block whose content is 5 bytes
    // long, not the 32 asked for below.
    ASSERT_EQ(g_table.CryptRsaEncrypt(pkcs1, keys_.publicKey, 2, Message(5, 1).data(), 5,
                                      fiveBytes.data(), k),
              S_OK);
    // Comparing the object count before and after the loop shows that no failed unwrap leaves an
    // object registered.
    uint32_t before = 0, after = 0;
    ASSERT_EQ(g_table.CryptGetObjectCount(&before), S_OK);
    struct Case {
        const char* what;
        uint32_t mechanism;
        const Bytes* blob;
        uint32_t keyType;
        uint32_t keyLength;
        HRESULT expected;
    } const cases[] = {
        {"expected 16 bytes, got 32", pkcs1, &wrapped, CRYPTO_KEYTYPE_AES, 16, E_FAIL},
        {"OAEP, expected 16 bytes, got 32", oaep, &wrappedOaep, CRYPTO_KEYTYPE_AES, 16, E_FAIL},
        {"bad padding", pkcs1, &garbage, CRYPTO_KEYTYPE_AES, 32, E_FAIL},
        {"bad OAEP", oaep, &garbage, CRYPTO_KEYTYPE_AES, 32, E_FAIL},
        {"five well-padded bytes", pkcs1, &fiveBytes, CRYPTO_KEYTYPE_AES, 32, E_FAIL},
        {"PKCS#1 blob as OAEP", oaep, &wrapped, CRYPTO_KEYTYPE_AES, 32, E_FAIL},
        {"password of odd length", pkcs1, &wrapped, CRYPTO_KEYTYPE_PWD, 3, E_INVALIDARG},
        {"key length refused", pkcs1, &wrapped, CRYPTO_KEYTYPE_AES, 33, E_VQ_CRYPTO_KEYLEN_INVALID},
        {"raw is no unwrap mode", RsaMechanism(0), &wrapped, CRYPTO_KEYTYPE_AES, 32,
         E_VQ_CRYPTO_MECH_INVALID},
        {"PSS is no unwrap mode", RsaMechanism(5), &wrapped, CRYPTO_KEYTYPE_AES, 32,
         E_VQ_CRYPTO_MECH_INVALID},
    };
    // Every row passes the full k-byte blob. Wrong lengths, bad padding, a short payload and the
    // wrong scheme all give the same E_FAIL. A 3-byte password is not a whole number of WORDs, and
    // 33 bytes is refused as an AES key length.
    for (const Case& c : cases) {
        uint64_t handle = 0;
        EXPECT_EQ(g_table.CryptRsaUnwrapKey(c.mechanism, keys_.privateKey, c.blob->data(), k,
                                            c.keyType, c.keyLength, &handle),
                  c.expected)
            << c.what;
    }
    ASSERT_EQ(g_table.CryptGetObjectCount(&after), S_OK);
    EXPECT_EQ(after, before) << "a failed unwrap registered an object";
    uint64_t handle = 0;
    // Unwrapping needs the private key, so the public one is refused by type.
    EXPECT_EQ(g_table.CryptRsaUnwrapKey(pkcs1, keys_.publicKey, wrapped.data(), k,
                                        CRYPTO_KEYTYPE_AES, 32, &handle),
              E_VQ_CRYPTO_KEYTYPE_INVALID);
    EXPECT_EQ(g_table.CryptRsaWrapKey(pkcs1, keys_.privateKey, key, wrapped.data(), k),
              E_VQ_CRYPTO_KEYTYPE_INVALID)
        << "a private key has no public bit";
    EXPECT_EQ(g_table.CryptRsaWrapKey(pkcs1, keys_.publicKey, keys_.publicKey, wrapped.data(), k),
              E_VQ_CRYPTO_KEYTYPE_INVALID)
        << "only secret and password objects can be wrapped";

    // A password object travels with its terminator and comes back whole.
    const WORD text[] = {'s', 'e', 'c', 'r', 'e', 't'};
    uint64_t password = 0, back = 0;
    ASSERT_EQ(g_table.CryptCreatePasswordObject(text, 6, &password), S_OK);
    ASSERT_EQ(g_table.CryptRsaWrapKey(oaep, keys_.publicKey, password, wrapped.data(), k), S_OK);
    // 14 bytes is the six WORD characters plus a WORD terminator: 7 × 2.
    ASSERT_EQ(g_table.CryptRsaUnwrapKey(oaep, keys_.privateKey, wrapped.data(), k,
                                        CRYPTO_KEYTYPE_PWD, 14, &back),
              S_OK);
    uint32_t type = 0;
    // The unwrapped object reports the password type it was asked for.
    EXPECT_EQ(g_table.CryptGetObjectType(back, &type), S_OK);
    EXPECT_EQ(type, CRYPTO_KEYTYPE_PWD);
    g_table.CryptDestroyObject(password);
    g_table.CryptDestroyObject(back);
    g_table.CryptDestroyObject(key);
}

TEST_F(CryptoTable, RsaEncryptInteroperatesWithOpenssl) {
    const uint32_t k = keys_.modulusLength;
    // 40 bytes fit within one 256-byte block under each padding listed.
    const Bytes data = Message(40, 0x44);
    WriteFile(File("data"), data);
    for (const PaddingCase& c : kPaddings) {
        SCOPED_TRACE(c.what);
        const uint32_t mechanism = RsaMechanism(c.mode);
        Bytes cipher(k);
        // Block type 2 is passed for padded encryption. RsaEncryptRefusals shows that 0 and 3 are
        // refused for mode 1, while raw mode takes 0.
        ASSERT_EQ(g_table.CryptRsaEncrypt(mechanism, keys_.publicKey, 2, data.data(), 40,
                                          cipher.data(), k),
                  S_OK);
        WriteFile(File("cipher"), cipher);
        std::vector<std::string> args = {"-decrypt",     "-inkey", keys_.privatePem, "-in",
                                         File("cipher"), "-out",   File("plain")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(Pkeyutl(args).exitCode, 0);
        EXPECT_EQ(ReadFileBytes(File("plain")), data);

        args = {"-encrypt", "-pubin",     "-inkey", keys_.publicPem,
                "-in",      File("data"), "-out",   File("ocipher")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(Pkeyutl(args).exitCode, 0);
        const Bytes ocipher = ReadFileBytes(File("ocipher"));
        Bytes plain(k);
        // length carries the capacity in and the plaintext length out, and plain is cut to it
        // before comparing.
        uint32_t length = k;
        ASSERT_EQ(g_table.CryptRsaDecrypt(mechanism, keys_.privateKey, 2, ocipher.data(), k,
                                          plain.data(), &length),
                  S_OK);
        plain.resize(length);
        EXPECT_EQ(plain, data);
    }

    // Raw RSA matches openssl's unpadded operation.
    Bytes block = Message(k, 0x10);
    // Zeroing the top byte keeps the number below the modulus, whose top byte is non-zero for a
    // 2048-bit key.
    block[0] = 0x00; // below the modulus
    WriteFile(File("block"), block);
    ASSERT_EQ(Pkeyutl({"-encrypt", "-pubin", "-inkey", keys_.publicPem, "-in", File("block"),
                       "-out", File("rawcipher"), "-pkeyopt", "rsa_padding_mode:none"})
                  .exitCode,
              0);
    Bytes raw(k);
    // Raw RSA is deterministic, so the module's output must equal openssl's byte for byte. Raw
    // mode takes exactly k input bytes.
    ASSERT_EQ(g_table.CryptRsaEncrypt(RsaMechanism(0), keys_.publicKey, 0, block.data(), k,
                                      raw.data(), k),
              S_OK);
    EXPECT_EQ(raw, ReadFileBytes(File("rawcipher")));
}

TEST_F(CryptoTable, RsaEncryptRefusals) {
    const uint32_t k = keys_.modulusLength;
    Bytes data = Message(40, 1), out(k), cipher(k);
    ASSERT_EQ(g_table.CryptRsaEncrypt(RsaMechanism(1), keys_.publicKey, 2, data.data(), 40,
                                      cipher.data(), k),
              S_OK);
    Bytes badCipher = cipher;
    badCipher[5] ^= 1;
    struct EncryptCase {
        const char* what;
        uint32_t mechanism;
        uint64_t key;
        uint32_t blockType;
        uint32_t length;
        uint32_t capacity;
        HRESULT expected;
    } const encrypts[] = {
        {"zero length", RsaMechanism(1), keys_.publicKey, 2, 0, k, E_INVALIDARG},
        {"zero capacity", RsaMechanism(1), keys_.publicKey, 2, 40, 0, E_INVALIDARG},
        {"capacity below the modulus", RsaMechanism(1), keys_.publicKey, 2, 40, k - 1, E_TOO_SMALL},
        {"private key", RsaMechanism(1), keys_.privateKey, 2, 40, k, E_VQ_CRYPTO_KEYTYPE_INVALID},
        {"PSS is no encryption mode", RsaMechanism(5), keys_.publicKey, 2, 40, k,
         E_VQ_CRYPTO_MECH_INVALID},
        {"raw with a short input", RsaMechanism(0), keys_.publicKey, 0, 40, k, E_FAIL},
        {"block type 0", RsaMechanism(1), keys_.publicKey, 0, 40, k, E_INVALIDARG},
        {"block type 3", RsaMechanism(1), keys_.publicKey, 3, 40, k, E_INVALIDARG},
        {"not RSA", CryptoMechanism(1, CRYPTO_ALG_AES), keys_.publicKey, 2, 40, k,
         E_VQ_CRYPTO_MECH_INVALID},
    };
    // Each row changes one thing from the good call above. Raw mode with 40 of 256 input bytes
    // fails with E_FAIL rather than an argument error.
    for (const EncryptCase& c : encrypts)
        EXPECT_EQ(g_table.CryptRsaEncrypt(c.mechanism, c.key, c.blockType, data.data(), c.length,
                                          out.data(), c.capacity),
                  c.expected)
            << c.what;

    struct DecryptCase {
        const char* what;
        uint32_t mechanism;
        uint64_t key;
        const Bytes* input;
        uint32_t capacity;
        HRESULT expected;
    } const decrypts[] = {
        {"raw is no decryption mode", RsaMechanism(0), keys_.privateKey, &cipher, k,
         E_VQ_CRYPTO_MECH_INVALID},
        {"public key", RsaMechanism(1), keys_.publicKey, &cipher, k, E_VQ_CRYPTO_KEYTYPE_INVALID},
        {"capacity below the modulus", RsaMechanism(1), keys_.privateKey, &cipher, k - 1,
         E_TOO_SMALL},
        {"bad padding", RsaMechanism(1), keys_.privateKey, &badCipher, k, E_FAIL},
        {"wrong scheme", RsaMechanism(4), keys_.privateKey, &cipher, k, E_FAIL},
    };
    for (const DecryptCase& c : decrypts) {
        // plain is filled with 0xEE so that any write on failure shows. length starts at the row's
        // capacity. Mode 4 on a mode-1 ciphertext fails with the same E_FAIL as bad padding.
        Bytes plain(k, 0xEE);
        uint32_t length = c.capacity;
        EXPECT_EQ(g_table.CryptRsaDecrypt(c.mechanism, c.key, 2, c.input->data(), k, plain.data(),
                                          &length),
                  c.expected)
            << c.what;
        EXPECT_EQ(plain, Bytes(k, 0xEE)) << c.what << ": output touched on failure";
    }
}

// ---- Threads ----

TEST_F(CryptoTable, OperationsFromSeveralThreads) {
    // Each thread runs its own digests and HMACs with one shared key, while a
    // canceller ends the operations of a feeder that is still using them.
    const Bytes message = Message(4096, 6);
    const uint64_t key = ImportSecret(CRYPTO_KEYTYPE_HMAC, Message(32, 4));
    // The expected values are computed in one piece before any thread starts. The workers split
    // the message as 2000 + 2096 = 4096 bytes, so matching digests also show that pieces join
    // correctly under load.
    Bytes expectedDigest = DigestInPieces(CRYPTO_ALG_SHA256, message, 4096, 32);
    Bytes expectedMac(32);
    const uint32_t hmac = CryptoMechanism(CRYPTO_MODE_HMAC, CRYPTO_ALG_SHA256);
    ASSERT_EQ(g_table.CryptHmac(key, hmac, message.data(), 4096, expectedMac.data()), S_OK);

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Four workers run 200 rounds each, and every round does a digest and an HMAC with the one
    // shared key. Any failed call or wrong result adds to wrong.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                uint64_t op = 0;
                Bytes digest(32), mac(32);
                if (g_table.CryptDigestInit(CRYPTO_ALG_SHA256, &op) != S_OK ||
                    g_table.CryptDigestUpdate(op, message.data(), 2000) != S_OK ||
                    g_table.CryptDigestUpdate(op, message.data() + 2000, 2096) != S_OK ||
                    g_table.CryptDigestFinal(op, digest.data(), 32) != S_OK ||
                    digest != expectedDigest)
                    ++wrong;
                if (g_table.CryptHmac(key, hmac, message.data(), 4096, mac.data()) != S_OK ||
                    mac != expectedMac)
                    ++wrong;
            }
        });
    }
    // current holds the feeder's latest handle and is 0 until the first one. The canceller reads
    // it without waiting for the feeder, so cancels land at any point in an operation.
    std::atomic<uint64_t> current{0};
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        for (int i = 0; i < 300; ++i) {
            uint64_t op = 0;
            if (g_table.CryptDigestInit(CRYPTO_ALG_SHA512, &op) != S_OK) {
                ++wrong;
                continue;
            }
            current = op;
            for (int j = 0; j < 20; ++j) {
                // An update may find its operation already cancelled, and kNoOperation is then
                // expected. Any other failure counts as wrong.
                const HRESULT hr = g_table.CryptDigestUpdate(op, message.data(), 512);
                if (hr != S_OK && hr != kNoOperation)
                    ++wrong;
            }
            // The feeder also cancels each operation itself, which may already be done, so the
            // result is ignored.
            g_table.CryptCancelOperation(op);
        }
        done = true;
    });
    std::thread canceller([&] {
        // The canceller may read a handle that the feeder has already finished. If such a stale
        // handle ever named a worker's operation, that worker's calls would fail and be counted.
        while (!done) {
            const uint64_t op = current;
            if (op)
                g_table.CryptCancelOperation(op);
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    feeder.join();
    canceller.join();
    EXPECT_EQ(wrong.load(), 0);
    g_table.CryptDestroyObject(key);
}

// ---- Stop and restart ----

TEST_F(CryptoTable, LastStopEndsEverything) {
    // Runs last: it stops the module the program started and starts it again.
    uint64_t digestOp = 0, signOp = 0;
    ASSERT_EQ(g_table.CryptDigestInit(CRYPTO_ALG_SHA512, &digestOp), S_OK);
    ASSERT_EQ(g_table.CryptDigestUpdate(digestOp, "x", 1), S_OK);
    ASSERT_EQ(g_table.CryptSignInit(RsaMechanism(1), CRYPTO_ALG_SHA1, keys_.privateKey, &signOp),
              S_OK);
    const uint64_t key = ImportSecret(CRYPTO_KEYTYPE_HMAC, Message(32, 2));
    // With every earlier start balanced (LayoutAndStart undid its extra one), this stop is the
    // last, and it ends every operation and key object.
    g_table.CryptFinalize();

    uint8_t out[64];
    // After the stop, every entry returns E_NOT_INITIALIZED, both for handles of open operations
    // and for new requests.
    EXPECT_EQ(g_table.CryptDigestUpdate(digestOp, "x", 1), E_NOT_INITIALIZED);
    EXPECT_EQ(g_table.CryptDigestInit(CRYPTO_ALG_SHA256, &digestOp), E_NOT_INITIALIZED);
    EXPECT_EQ(
        g_table.CryptHmac(key, CryptoMechanism(CRYPTO_MODE_HMAC, CRYPTO_ALG_SHA256), "x", 1, out),
        E_NOT_INITIALIZED);
    EXPECT_EQ(g_table.CryptRsaEncrypt(RsaMechanism(1), keys_.publicKey, 2, out, 8, out, sizeof out),
              E_NOT_INITIALIZED);

    // The new start returns S_OK, not S_FALSE, showing that the start count had reached zero.
    ASSERT_EQ(InitCryptoModule(&g_table), S_OK);
    // Handles of the earlier run name nothing, and new operations never
    // reuse an old operation's handle.
    EXPECT_EQ(
        g_table.CryptHmac(key, CryptoMechanism(CRYPTO_MODE_HMAC, CRYPTO_ALG_SHA256), "x", 1, out),
        E_VQ_CRYPTO_KEY_INVALID);
    uint64_t fresh = 0;
    ASSERT_EQ(g_table.CryptDigestInit(CRYPTO_ALG_SHA256, &fresh), S_OK);
    // The handle counter carries on past the stop, so the new digest's handle is above the sign
    // operation opened before it.
    EXPECT_GT(fresh, signOp);
    EXPECT_EQ(g_table.CryptDigestFinal(digestOp, out, 64), kNoOperation);
    EXPECT_EQ(g_table.CryptCancelOperation(fresh), S_OK);
    // The suite's keys ended with the stop. Reimporting gives TearDownTestSuite handles it can
    // destroy and keeps keys_ usable for any test that runs later.
    keys_ = ImportKeyPair(ModuleEnvironment::KeyPath());
}

} // namespace
