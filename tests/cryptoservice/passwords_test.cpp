// Password keys of the crypto service: check values against Python's
// hashlib.pbkdf2_hmac and openssl's PBKDF2 and PKCS12KDF, opening and
// verifying with check values, wrapping and unwrapping under password-derived
// keys, and the failure lockout within one process (a fake clock drives its
// periods).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/registry.h"
#include "crypto/algcatalogue.h"
#include "crypto/cryptofunctions.h"
#include "crypto/recordcipher.h"
#include "cryptoservice/cryptoservice.h"
#include "cryptoservice/internal/lockout.h"
#include "cryptoservice/internal/vqca.h"
#include "runtime/checks.h"
#include "runtime/strings.h"
#include "tests/cryptoservice/service_support.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"

namespace {

using cstest::BytesOf;
using cstest::Counted;
using cstest::Hex;
using cstest::Service;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPbkdf2Sha1 = 41, kPbkdf2Sha256 = 42, kPbkdf2Sha512 = 43;

// Reaches the concrete service behind the interface so tests can read its key count, lockout state
// and records; for a service of another class the cast gives null.
CVQCA* Object(IVQCA* service) {
    return dynamic_cast<CVQCA*>(service);
}

// Converts wide text with the runtime's converter, copies the bytes into a string and releases the
// converter's buffer with free; a failed conversion is recorded as a non-fatal test failure.
std::string Utf8(const WCHAR* text) {
    char* utf8 = nullptr;
    size_t length = 0;
    EXPECT_EQ(WideToUtf8(text, &utf8, &length), S_OK);
    std::string out(utf8, length);
    free(utf8);
    return out;
}

// Hex of the raw bytes of a string, so UTF-8 text with its terminating zero can be handed to the
// outside tools as hexpass.
std::string HexOf(const std::string& bytes) {
    return Hex(Bytes(bytes.begin(), bytes.end()));
}

// The password as the PKCS #12 derivation takes it: UTF-16BE with a two-byte
// terminator (all test passwords are in the BMP).
std::string BmpHex(const WCHAR* text) {
    Bytes bytes;
    for (const WCHAR* c = text; *c != 0; ++c) {
        // The high byte of each 16-bit unit goes first; for example L"A" gives the bytes 00 41,
        // and with the terminator 00 41 00 00.
        bytes.push_back(static_cast<uint8_t>(*c >> 8));
        bytes.push_back(static_cast<uint8_t>(*c));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return Hex(bytes);
}

// "AB:CD:..." as openssl kdf prints it, in lower-case hex without colons.
std::string FromOpensslKdf(std::string text) {
    std::string out;
    // Keeps only hex digits, so openssl's colons, the trailing newline and Python's plain hex all
    // reduce to one lower-case form; for example "0C:60\n" becomes "0c60".
    for (char c : text)
        if (isxdigit(static_cast<unsigned char>(c)))
            out += static_cast<char>(tolower(c));
    return out;
}

// Opens a password key with no check value (check id 0, no salt, no iterations), so any password
// is taken; if the open fails a non-fatal failure is recorded and 0 comes back.
KEY_HANDLE OpenKey(IVQCA* service, const WCHAR* name, const WCHAR* password) {
    KEY_HANDLE handle = 0;
    EXPECT_EQ(service->OpenPasswordKey(name, password, 1, 0, nullptr, nullptr, 0, nullptr, &handle),
              S_OK);
    return handle;
}

// Wraps the salt as a counted string, asks the service for a check value of the given length and
// returns it as hex, freeing the string the service handed back.
std::string Check(IVQCA* service, KEY_HANDLE key, uint32_t checkId, const Bytes& salt,
                  uint32_t iterations, uint32_t length) {
    Counted saltValue(salt);
    CountedString check = nullptr;
    EXPECT_EQ(
        service->ComputePasswordCheck(key, checkId, saltValue.get(), iterations, length, &check),
        S_OK);
    std::string hex = Hex(BytesOf(check));
    CountedStringFree(check);
    return hex;
}

// ---------------------------------------------------------------------------
// Check values against outside implementations

struct CheckCase {
    // The service's id for the derivation; digest must name the same hash so the outside tools
    // compute the same function.
    uint32_t checkId;
    const char* digest; // hashlib and openssl names
    const WCHAR* password;
    Bytes salt;
    uint32_t iterations;
    // Output length in bytes: 40 with SHA-256 needs two 32-byte PBKDF2 blocks, while 8 with SHA-1
    // keeps only the start of one 20-byte block.
    uint32_t length;
};

// The cases cover all three hashes, non-ASCII and empty passwords, an empty salt, iteration counts
// from 1 to 1000, and outputs shorter than, equal to and longer than one hash.
const CheckCase kPbkdf2Cases[] = {
    {kPbkdf2Sha1, "sha1", L"password", {'s', 'a', 'l', 't'}, 1, 20},
    {kPbkdf2Sha256, "sha256", L"correct horse", {0, 1, 2, 3, 4, 5, 6, 7}, 1000, 32},
    {kPbkdf2Sha512, "sha512", L"p\u00E4ssw\u00F6rd \u20AC", {0xFF, 0x00, 0x7F}, 7, 64},
    {kPbkdf2Sha256, "sha256", L"", {1}, 2, 16},                  // empty password
    {kPbkdf2Sha256, "sha256", L"x", {}, 3, 40},                  // empty salt, two blocks
    {kPbkdf2Sha1, "sha1", L"\u65E5\u672C\u8A9E", {9, 9}, 50, 8}, // shorter than the hash
};

// Each case is run through Python's hashlib in a child process, and the hex it prints is compared
// with the service's check value for the same password, salt, iterations and length.
TEST(PasswordCheckValues, MatchPythonPbkdf2) {
    Service service;
    for (const auto& c : kPbkdf2Cases) {
        // The trace names each case by its password, so a failure points at the case that broke.
        SCOPED_TRACE(Utf8(c.password));
        const KEY_HANDLE key = OpenKey(service.get(), L"k", c.password);
        // The module hands PBKDF2 the UTF-8 text with its terminating zero.
        const std::string script =
            "import hashlib,sys\n"
            "print(hashlib.pbkdf2_hmac(sys.argv[1], bytes.fromhex(sys.argv[2]),"
            " bytes.fromhex(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])).hex())\n";
        // Every value goes on the command line as hex, so the zero terminator and the non-ASCII
        // bytes reach Python unchanged.
        vyntest::ProcessResult python = vyntest::RunProgram(
            {vyntest::kPython, "-c", script, c.digest, HexOf(Utf8(c.password) + '\0'), Hex(c.salt),
             std::to_string(c.iterations), std::to_string(c.length)});
        // A missing or failing Python ends the test here instead of comparing against empty
        // output.
        ASSERT_EQ(python.exitCode, 0);
        EXPECT_EQ(Check(service.get(), key, c.checkId, c.salt, c.iterations, c.length),
                  FromOpensslKdf(python.output));
        // The key is released before the next case opens another one under the same name.
        EXPECT_EQ(service->ReleaseKey(key), S_OK);
    }
}

TEST(PasswordCheckValues, MatchOpensslKdf) {
    // Where openssl is absent the test is skipped, not failed.
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)";
    Service service;
    for (const auto& c : kPbkdf2Cases) {
        if (c.salt.empty())
            continue; // openssl's kdf refuses an empty hex salt
        SCOPED_TRACE(Utf8(c.password));
        const KEY_HANDLE key = OpenKey(service.get(), L"k", c.password);
        vyntest::ProcessResult openssl = vyntest::RunProgram(
            {"openssl", "kdf", "-keylen", std::to_string(c.length), "-kdfopt",
             std::string("digest:") + c.digest, "-kdfopt",
             "hexpass:" + HexOf(Utf8(c.password) + '\0'), "-kdfopt", "hexsalt:" + Hex(c.salt),
             "-kdfopt", "iter:" + std::to_string(c.iterations), "PBKDF2"});
        ASSERT_EQ(openssl.exitCode, 0);
        EXPECT_EQ(Check(service.get(), key, c.checkId, c.salt, c.iterations, c.length),
                  FromOpensslKdf(openssl.output));
        EXPECT_EQ(service->ReleaseKey(key), S_OK);
    }
    // Ids 20 to 23: the PKCS #12 derivation with the MAC-key id byte, over
    // the big-endian UTF-16 password with its terminator.
    const struct {
        uint32_t checkId;
        const char* digest;
    } pba[] = {{20, "MD5"}, {21, "SHA1"}, {22, "SHA256"}, {23, "SHA512"}};
    // One key and one salt serve all four digests, so only the hash differs between the runs.
    const KEY_HANDLE key = OpenKey(service.get(), L"k", L"S\u00E9same");
    const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const auto& p : pba) {
        SCOPED_TRACE(p.digest);
        // keylen 24 is longer than an MD5 or SHA-1 output and shorter than a SHA-256 or SHA-512
        // output, so both a multi-block result and a cut-short one are checked; iter:3 matches the
        // 3 iterations passed to Check.
        vyntest::ProcessResult openssl = vyntest::RunProgram(
            {"openssl", "kdf", "-keylen", "24", "-kdfopt", std::string("digest:") + p.digest,
             "-kdfopt", "hexpass:" + BmpHex(L"S\u00E9same"), "-kdfopt", "hexsalt:" + Hex(salt),
             "-kdfopt", "iter:3", "-kdfopt", "id:3", "PKCS12KDF"});
        ASSERT_EQ(openssl.exitCode, 0);
        EXPECT_EQ(Check(service.get(), key, p.checkId, salt, 3, 24),
                  FromOpensslKdf(openssl.output));
    }
}

// ---------------------------------------------------------------------------
// Opening and verifying

TEST(PasswordKeys, OpenWithACheckValueAcceptsOnlyTheRightPassword) {
    Service service;
    const Bytes salt = {'s', 'a', 'l', 't'};
    // The reference key only computes the check value the later opens are measured against, and it
    // is released before the key count is taken.
    const KEY_HANDLE reference = OpenKey(service.get(), L"ref", L"right");
    CountedString value = nullptr;
    Counted saltValue(salt);
    ASSERT_EQ(
        service->ComputePasswordCheck(reference, kPbkdf2Sha256, saltValue.get(), 10, 32, &value),
        S_OK);
    EXPECT_EQ(service->ReleaseKey(reference), S_OK);
    // The key count after the reference is gone; a refused open must leave it as it is.
    const size_t before = Object(service.get())->keyCount();

    KEY_HANDLE handle = 0;
    // A wrong password together with a check value is refused with the check-vector error.
    EXPECT_EQ(service->OpenPasswordKey(L"n", L"wrong", 1, kPbkdf2Sha256, value, saltValue.get(), 10,
                                       nullptr, &handle),
              E_VQ_CHECK_VECTOR_FAILED);
    EXPECT_EQ(Object(service.get())->keyCount(), before); // nothing added
    EXPECT_EQ(service->OpenPasswordKey(L"n", L"right", 1, kPbkdf2Sha256, value, saltValue.get(), 10,
                                       nullptr, &handle),
              S_OK);
    // The opened key verifies against the same id, salt and 10 iterations that produced the value.
    EXPECT_EQ(service->VerifyPassword(handle, kPbkdf2Sha256, saltValue.get(), 10, value), S_OK);

    // A check value one byte short or one byte off does not pass.
    Bytes bytes = BytesOf(value);
    Bytes shorter(bytes.begin(), bytes.end() - 1);
    Counted shortValue(shorter);
    EXPECT_EQ(service->VerifyPassword(handle, kPbkdf2Sha256, saltValue.get(), 10, shortValue.get()),
              S_OK) // a prefix of the derivation is its shorter output
        << "PBKDF2 of fewer bytes is the prefix";
    // Flipping the lowest bit of the last byte is enough to make verification fail.
    bytes.back() ^= 1;
    Counted changed(bytes);
    EXPECT_EQ(service->VerifyPassword(handle, kPbkdf2Sha256, saltValue.get(), 10, changed.get()),
              E_VQ_CHECK_VECTOR_FAILED);
    // Other iterations or salt: another value.
    EXPECT_EQ(service->VerifyPassword(handle, kPbkdf2Sha256, saltValue.get(), 11, value),
              E_VQ_CHECK_VECTOR_FAILED);
    // A null salt is not an argument error; it gives a different derivation, so the value does not
    // match.
    EXPECT_EQ(service->VerifyPassword(handle, kPbkdf2Sha256, nullptr, 10, value),
              E_VQ_CHECK_VECTOR_FAILED);
    CountedStringFree(value);
}

TEST(PasswordKeys, ArgumentsAndHandlesAreChecked) {
    Service service;
    KEY_HANDLE handle = 0;
    // A null password is an argument error.
    EXPECT_EQ(service->OpenPasswordKey(L"n", nullptr, 1, 0, nullptr, nullptr, 0, nullptr, &handle),
              E_INVALIDARG);
    // The handle output is optional.
    EXPECT_EQ(service->OpenPasswordKey(L"n", L"pw", 1, 0, nullptr, nullptr, 0, nullptr, nullptr),
              S_OK);
    int credential = 0;
    EXPECT_EQ(service->OpenPasswordKeyFromCredential(L"n", nullptr, 1, 0, nullptr, nullptr, 0,
                                                     nullptr, &handle),
              E_INVALIDARG);
    // A non-null credential gets past the argument check, but the credential path answers
    // E_NOTIMPL.
    EXPECT_EQ(service->OpenPasswordKeyFromCredential(L"n", &credential, 1, 0, nullptr, nullptr, 0,
                                                     nullptr, &handle),
              E_NOTIMPL);

    const KEY_HANDLE key = OpenKey(service.get(), L"k", L"pw");
    Counted salt(std::string("s"));
    CountedString out = nullptr;
    EXPECT_EQ(service->VerifyPassword(key, kPbkdf2Sha1, salt.get(), 1, nullptr), E_INVALIDARG);
    EXPECT_EQ(service->ComputePasswordCheck(key, kPbkdf2Sha1, salt.get(), 1, 8, nullptr),
              E_INVALIDARG);
    // An id outside the known derivations, here 99, gives the mechanism error.
    EXPECT_EQ(service->ComputePasswordCheck(key, 99, salt.get(), 1, 8, &out),
              E_VQ_CRYPTO_MECH_INVALID);
    // A key handle of this service's form that it does not hold.
    EXPECT_EQ(service->ComputePasswordCheck(key + 100, kPbkdf2Sha1, salt.get(), 1, 8, &out),
              E_VQ_INVALID_KEY_HANDLE);
    uint64_t object = 0;
    Counted wrapped(std::string(24, 'w'));
    // Null wrapped data and a null output are both argument errors, and an unknown key family (99)
    // gives the key-type error.
    EXPECT_EQ(service->UnwrapWithPasswordKey(key, 41, salt.get(), 1, 110, nullptr, kFamilyAes, 16,
                                             &object),
              E_INVALIDARG);
    EXPECT_EQ(service->UnwrapWithPasswordKey(key, 41, salt.get(), 1, 110, wrapped.get(), kFamilyAes,
                                             16, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(
        service->UnwrapWithPasswordKey(key, 41, salt.get(), 1, 110, wrapped.get(), 99, 16, &object),
        E_VQ_CRYPTO_KEYTYPE_INVALID);

    // An RSA key is no password key.
    CVQCA* object_ = Object(service.get());
    // A bare record holding only a handle and the RSA kind is added straight to the service, so
    // the password calls meet a key of the wrong kind.
    vqca::KeyRecord* rsa = new vqca::KeyRecord();
    rsa->handle = object_->NewKeyHandle();
    rsa->kind = vqca::kKindRsa;
    ASSERT_EQ(object_->AddKeyRecord(rsa), S_OK);
    // Both password calls refuse it with the same invalid-handle error that a missing handle gets.
    EXPECT_EQ(service->UnwrapWithPasswordKey(rsa->handle, 41, salt.get(), 1, 110, wrapped.get(),
                                             kFamilyAes, 16, &object),
              E_VQ_INVALID_KEY_HANDLE);
    EXPECT_EQ(service->ComputePasswordCheck(rsa->handle, kPbkdf2Sha1, salt.get(), 1, 8, &out),
              E_VQ_INVALID_KEY_HANDLE);
}

TEST(PasswordKeys, KeyIdIsTheGivenOneOrTheNameIdOrZero) {
    Service service;
    // A recognisable 16-byte id, bytes A0 to AF.
    uint8_t given[16];
    for (int i = 0; i < 16; ++i)
        given[i] = static_cast<uint8_t>(0xA0 + i);
    KEY_HANDLE withGuid = 0, named = 0, anonymous = 0, found = 0;
    // Three keys are opened: one with a given id, one named but without an id and with 0 in the
    // third argument, and one with neither name nor id.
    ASSERT_EQ(service->OpenPasswordKey(L"name", L"pw", 1, 0, nullptr, nullptr, 0, given, &withGuid),
              S_OK);
    ASSERT_EQ(
        service->OpenPasswordKey(L"other name", L"pw", 0, 0, nullptr, nullptr, 0, nullptr, &named),
        S_OK);
    ASSERT_EQ(
        service->OpenPasswordKey(nullptr, L"pw", 1, 0, nullptr, nullptr, 0, nullptr, &anonymous),
        S_OK);
    // Each key is found by the id it should carry: the given one, the id computed from its name,
    // or all zeros.
    EXPECT_EQ(service->FindKeyByGuid(given, &found), S_OK);
    EXPECT_EQ(found, withGuid);
    uint8_t nameId[16];
    // ComputeNameGuid derives the id the service gives a named key when no id is passed.
    ASSERT_EQ(ComputeNameGuid(L"other name", nameId), S_OK);
    EXPECT_EQ(service->FindKeyByGuid(nameId, &found), S_OK); // unlisted keys are found too
    EXPECT_EQ(found, named);
    const uint8_t zero[16] = {};
    EXPECT_EQ(service->FindKeyByGuid(zero, &found), S_OK);
    EXPECT_EQ(found, anonymous);
    // The label is the name when no label is given.
    vqca::KeyRecord* record = Object(service.get())->FindRecord(named);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->label, L"other name");
    EXPECT_EQ(record->listed, FALSE);
    EXPECT_EQ(record->accessType, vqca::kAccessPassword);
}

// ---------------------------------------------------------------------------
// Wrapping under password-derived keys

TEST(PasswordWrapping, WrapsAndUnwrapsAndDerivesTheSameKey) {
    Service service;
    // The module's function table is used to make the original keys and to compare keys by
    // enciphering with them.
    const CryptoFunctionList& table = Object(service.get())->cryptoTable();
    const KEY_HANDLE key = OpenKey(service.get(), L"k", L"wrapping password");
    // A 16-byte salt and 5 iterations are shared by every case and by the derivation at the end.
    Counted salt(std::string("0123456789abcdef"));

    const struct {
        uint32_t derivation;
        uint32_t wrapId;
        uint32_t family;
        uint32_t length;
    } cases[] = {
        {kPbkdf2Sha256, 102, kFamilyAes, 16}, // CBC|PAD: an IV from the derivation
        {kPbkdf2Sha1, 104, kFamilyAes, 32},   // CBC|CTS
        {kPbkdf2Sha256, 108, kFamilyAes, 16}, // KWP: no IV
        {11, 102, kFamilyAes, 16},            // PKCS #12 PBE with SHA-1
        {kPbkdf2Sha512, 112, kFamilyDes, 24},
    };
    for (const auto& c : cases) {
        // The trace packs both ids into one number; for example wrap 102 with derivation 42 shows
        // as 102042.
        SCOPED_TRACE(c.wrapId * 1000 + c.derivation);
        uint32_t keyType = 0;
        // The family is mapped to the module's key type, then a random key of the case's length is
        // generated and its bytes are copied into raw.
        ASSERT_EQ(GetFamilyKeyType(c.family, &keyType), S_OK);
        uint64_t original = 0;
        Bytes raw(c.length);
        ASSERT_EQ(
            table.CryptGenerateKeyAndCopy(keyType, c.length, &original, nullptr, 0, raw.data()),
            S_OK);
        CountedString wrapped = nullptr;
        // The original key is wrapped under a key derived from the password, salt and 5
        // iterations, then unwrapped with the same parameters into a new module object.
        ASSERT_EQ(service->WrapWithPasswordKey(original, key, c.derivation, salt.get(), 5, c.wrapId,
                                               &wrapped),
                  S_OK);
        uint64_t unwrapped = 0;
        ASSERT_EQ(service->UnwrapWithPasswordKey(key, c.derivation, salt.get(), 5, c.wrapId,
                                                 wrapped, c.family, c.length, &unwrapped),
                  S_OK);
        // The unwrapped key enciphers as the original does (CBC).
        uint32_t mechanism = 0;
        // The two keys are compared by what they do: each enciphers the same 48 bytes under a CBC
        // mechanism of the family with the same IV.
        ASSERT_EQ(GetDataMechanism(c.family == kFamilyAes ? 101 : 111, &mechanism), S_OK);
        const Bytes plain(48, 0x5A);
        Bytes iv(16, 1), a(64), b(64);
        uint32_t la = 64, lb = 64;
        // The IV length is the mechanism's block size, which the 16-byte IV buffer covers for
        // either family.
        const uint32_t ivLength = table.CryptGetBlockSize(mechanism);
        ASSERT_EQ(table.CryptEncrypt(mechanism, original, 0, iv.data(), ivLength, plain.data(), 48,
                                     a.data(), &la),
                  S_OK);
        ASSERT_EQ(table.CryptEncrypt(mechanism, unwrapped, 0, iv.data(), ivLength, plain.data(), 48,
                                     b.data(), &lb),
                  S_OK);
        EXPECT_EQ(Hex(a), Hex(b));
        // Another password does not unwrap it.
        const KEY_HANDLE other = OpenKey(service.get(), L"o", L"another password");
        uint64_t refused = 0;
        // Unwrapping under another password may fail or may yield a key; both outcomes are
        // accepted, but any key it yields must encipher differently from the original.
        HRESULT hr = service->UnwrapWithPasswordKey(other, c.derivation, salt.get(), 5, c.wrapId,
                                                    wrapped, c.family, c.length, &refused);
        if (SUCCEEDED(hr)) {
            Bytes d(64);
            uint32_t ld = 64;
            table.CryptEncrypt(mechanism, refused, 0, iv.data(), ivLength, plain.data(), 48,
                               d.data(), &ld);
            EXPECT_NE(Hex(a), Hex(d));
            table.CryptDestroyObject(refused);
        }
        // This case's cleanup: the extra password key, the wrapped bytes, and both module objects.
        service->ReleaseKey(other);
        CountedStringFree(wrapped);
        table.CryptDestroyObject(original);
        table.CryptDestroyObject(unwrapped);
    }

    // DeriveKeyFromPassword gives the key object and the IV of the mechanism.
    uint64_t derived = 0;
    CountedString iv = nullptr;
    // With mechanism id 104 the call returns a 16-byte IV together with a 16-byte key object.
    ASSERT_EQ(service->DeriveKeyFromPassword(key, kPbkdf2Sha256, salt.get(), 5, 104, kFamilyAes, 16,
                                             &iv, &derived),
              S_OK);
    EXPECT_EQ(CountedStringByteLen(iv), 16u);
    uint32_t size = 0;
    EXPECT_EQ(table.CryptGetObjectSize(derived, &size), S_OK);
    EXPECT_EQ(size, 16u);
    CountedStringFree(iv);
    EXPECT_EQ(service->ReleaseKey(derived), S_OK); // a module object goes back to the module
    // With both the IV and the key outputs null, the call is refused as an argument error.
    EXPECT_EQ(service->DeriveKeyFromPassword(key, kPbkdf2Sha256, salt.get(), 5, 104, kFamilyAes, 16,
                                             nullptr, nullptr),
              E_INVALIDARG);
}

// ---------------------------------------------------------------------------
// The lockout within one process

uint64_t g_fakeNow = 0;
// Lockout clock for the tests: it returns g_fakeNow, which each test moves forward by hand.
uint64_t FakeNow() {
    return g_fakeNow;
}

// Each test starts with no stored lockout record and the fake clock installed. It also has the
// SHA-1 check value of "right" and two open keys, key_ holding the wrong password and right_ the
// right one.
class Lockout : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing the stored record first keeps failures from an earlier test out of this one.
        cstest::ResetLockoutRecord();
        g_fakeNow = 133000000000000000ULL; // some day in 2022
        // The clock is installed before any verification, so every failure time is taken from
        // g_fakeNow.
        vqca::SetLockoutClockForTesting(FakeNow);
        // The reference key stays open; only its 20-byte check value, computed with one iteration,
        // is kept.
        const KEY_HANDLE reference = OpenKey(service_.get(), L"ref", L"right");
        CountedString value = nullptr;
        ASSERT_EQ(
            service_->ComputePasswordCheck(reference, kPbkdf2Sha1, salt_.get(), 1, 20, &value),
            S_OK);
        check_ = BytesOf(value);
        CountedStringFree(value);
        key_ = OpenKey(service_.get(), L"typed", L"wrong");
        right_ = OpenKey(service_.get(), L"typed right", L"right");
    }
    // Restores the real clock so later tests in the process do not read the fake one.
    void TearDown() override { vqca::SetLockoutClockForTesting(nullptr); }

    // Verifies a key against the reference value with the same id, salt and single iteration: key_
    // always fails the comparison, and right_ passes unless the lockout refuses it.
    HRESULT Verify(KEY_HANDLE key) {
        Counted expected(check_);
        return service_->VerifyPassword(key, kPbkdf2Sha1, salt_.get(), 1, expected.get());
    }
    bool RecordWritten() {
        std::vector<uint64_t> times;
        return SUCCEEDED(vqca::ReadLockoutRecord(g_fakeNow + 1, nullptr, &times));
    }
    // The lockout stays off unless the reserved switch is set; the policy string then gives its
    // parameters.
    void SwitchOn(const WCHAR* policy) {
        ASSERT_EQ(settings_.SetReserved(kReservedPasswordLockout, L"yes"), S_OK);
        ASSERT_EQ(settings_.SetReserved(kReservedPasswordLockoutPolicy, policy), S_OK);
    }

    // Members are destroyed in reverse order, so the service goes before the settings override is
    // undone.
    vyntest::ScopedSettingsOverride settings_;
    Service service_;
    Counted salt_{std::string("lockout salt")};
    Bytes check_;
    KEY_HANDLE key_ = 0, right_ = 0;
};

TEST_F(Lockout, OffAsShippedCountsNothingAndWritesNothing) {
    // 400 failures with the lockout off, more than the default limit of 300 shown further down,
    // lock nothing.
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(Verify(key_), E_VQ_CHECK_VECTOR_FAILED) << i;
    EXPECT_EQ(Verify(right_), S_OK);
    EXPECT_FALSE(RecordWritten());
    // The period stays 0 while the lockout is off.
    EXPECT_EQ(Object(service_.get())->lockout()->period(), 0u);
}

TEST_F(Lockout, LocksAfterTooManyFailuresAndOpensAgainLater) {
    // At most 2 failures within a 10-minute period (period() reads back in minutes further down),
    // and a lock of at least MinLock=3 once that is exceeded.
    SwitchOn(L"MaxFailure=2;Period=10;MinLock=3");
    // Three failures one second apart; the third goes past MaxFailure=2 and sets off the lock.
    for (int i = 0; i < 3; ++i) {
        g_fakeNow += 10000000; // one second apart
        EXPECT_EQ(Verify(key_), E_VQ_CHECK_VECTOR_FAILED) << i;
    }
    // Locked: even the right password is refused, nothing is computed or counted.
    EXPECT_EQ(Verify(right_), E_VQ_PASSWORD_LOCKOUT);
    EXPECT_EQ(Verify(key_), E_VQ_PASSWORD_LOCKOUT);
    // The refused calls add nothing, so the count stays at the three real failures.
    EXPECT_EQ(Object(service_.get())->lockout()->failureCount(), 3u);
    KEY_HANDLE handle = 0;
    Counted expected(check_);
    EXPECT_EQ(service_->OpenPasswordKey(L"n", L"right", 1, kPbkdf2Sha1, expected.get(), salt_.get(),
                                        1, nullptr, &handle),
              E_VQ_PASSWORD_LOCKOUT);
    // Without a check value, opening never asks the lockout.
    EXPECT_EQ(
        service_->OpenPasswordKey(L"n", L"right", 1, 0, nullptr, nullptr, 0, nullptr, &handle),
        S_OK);

    // Two minutes later the oldest failure is still within the period.
    g_fakeNow += 2 * vqca::kFileTimeMinute;
    // At about 2 minutes the first failure, about 3 seconds after the start, is still inside the
    // 10-minute period.
    EXPECT_EQ(Verify(right_), E_VQ_PASSWORD_LOCKOUT);
    // Past the period and the shortest lock, the lockout answers again.
    g_fakeNow += 9 * vqca::kFileTimeMinute;
    // At about 11 minutes all three failures are older than 10 minutes, and the 3-minute lock is
    // over too.
    EXPECT_EQ(Verify(right_), S_OK);
    EXPECT_EQ(Verify(key_), E_VQ_CHECK_VECTOR_FAILED);
}

TEST_F(Lockout, ShortestLockOutlastsThePeriod) {
    // One failure is allowed per 1-minute period, but an exceeded limit locks for at least 30.
    SwitchOn(L"MaxFailure=1;Period=1;MinLock=30");
    // The clock moves a single unit each time, so the two failures come almost together and the
    // second exceeds MaxFailure=1.
    g_fakeNow += 1;
    EXPECT_EQ(Verify(key_), E_VQ_CHECK_VECTOR_FAILED);
    g_fakeNow += 1;
    EXPECT_EQ(Verify(key_), E_VQ_CHECK_VECTOR_FAILED);
    g_fakeNow += 5 * vqca::kFileTimeMinute; // the failures left the period
    // About five minutes on, both failures are outside the 1-minute period, yet the 30-minute lock
    // still holds.
    EXPECT_EQ(Verify(right_), E_VQ_PASSWORD_LOCKOUT);
    // At about 31 minutes the shortest lock has run out.
    g_fakeNow += 26 * vqca::kFileTimeMinute;
    EXPECT_EQ(Verify(right_), S_OK);
}

TEST_F(Lockout, ParametersAreBoundedAndSwitchingOffForgets) {
    // A MaxFailure above the cap is cut down to kLockoutMaxFailuresCap; the values shown are those
    // in force after the next verification.
    SwitchOn(L"MaxFailure=5000;Period=10");
    EXPECT_EQ(Verify(key_), E_VQ_CHECK_VECTOR_FAILED);
    EXPECT_EQ(Object(service_.get())->lockout()->maxFailures(), vqca::kLockoutMaxFailuresCap);
    EXPECT_EQ(Object(service_.get())->lockout()->period(), 10 * vqca::kFileTimeMinute);
    EXPECT_EQ(Object(service_.get())->lockout()->failureCount(), 1u);
    // Without a policy the defaults hold.
    settings_.Clear();
    ASSERT_EQ(settings_.SetReserved(kReservedPasswordLockout, L"1"), S_OK);
    EXPECT_EQ(Verify(right_), S_OK);
    EXPECT_EQ(Object(service_.get())->lockout()->maxFailures(), 300u);
    EXPECT_EQ(Object(service_.get())->lockout()->period(), 1440 * vqca::kFileTimeMinute);
    // Switched off: the lockout forgets its failures.
    settings_.Clear();
    EXPECT_EQ(Verify(key_), E_VQ_CHECK_VECTOR_FAILED);
    EXPECT_EQ(Object(service_.get())->lockout()->period(), 0u);
    EXPECT_EQ(Object(service_.get())->lockout()->failureCount(), 0u);
}

TEST_F(Lockout, RecordIsEncipheredAndDamagedRecordsAreRefused) {
    SwitchOn(L"MaxFailure=3;Period=10");
    g_fakeNow += 5;
    EXPECT_EQ(Verify(key_), E_VQ_CHECK_VECTOR_FAILED);
    g_fakeNow += 5;
    EXPECT_EQ(Verify(key_), E_VQ_CHECK_VECTOR_FAILED);

    RegKeyHandle key = 0;
    // The record lives under kLockoutKey in the product's machine registry key, as an enciphered
    // times value and a plain stamp value.
    ASSERT_EQ(RegKeyOpen(&key, kRegRootMachineProduct, vqca::kLockoutKey, kRegAllAccess), S_OK);
    DWORD type = 0, size = 0;
    void* data = nullptr;
    ASSERT_EQ(RegValueGetBinary(&key, vqca::kLockoutTimesValue, &type, &data, &size), S_OK);
    // 16 leading bytes, then one 8-byte time per failure: 16 + 2 * 8 = 32 for the two failures.
    ASSERT_EQ(size, 16u + 2 * 8);
    Bytes stored(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    free(data);
    uint64_t stamp = 0;
    ASSERT_EQ(RegValueGetQword(&key, vqca::kLockoutStampValue, &stamp), S_OK);
    // The stamp holds the time of the latest failure.
    EXPECT_EQ(stamp, g_fakeNow);
    // The stored bytes do not show the time; deciphered they hold both.
    Bytes plainStamp(8);
    memcpy(plainStamp.data(), &stamp, 8);
    // The bytes of the plain stamp must appear nowhere in the stored hex.
    EXPECT_EQ(Hex(stored).find(Hex(plainStamp)), std::string::npos);
    // The 16 leading bytes go in first, and the 16 bytes after them are deciphered in place.
    ASSERT_EQ(RecordDecipher(stored.data(), 16, stored.data() + 16, 16), S_OK);
    uint64_t times[2];
    memcpy(times, stored.data() + 16, 16);
    // Times come out oldest first: the failure 5 units before the latest, then the latest.
    EXPECT_EQ(times[0], g_fakeNow - 5);
    EXPECT_EQ(times[1], g_fakeNow);

    // A value of 20 bytes, or with decreasing times, is refused.
    vqca::PasswordLockout* lockout = Object(service_.get())->lockout();
    std::vector<uint64_t> read;
    Bytes twenty(20, 1);
    // Twenty bytes leave only 4 after the leading 16, which is less than one whole time.
    ASSERT_EQ(RegValueSetBinary(&key, vqca::kLockoutTimesValue, twenty.data(), 20), S_OK);
    ASSERT_EQ(RegValueSetQword(&key, vqca::kLockoutStampValue, 1), S_OK);
    EXPECT_EQ(vqca::ReadLockoutRecord(g_fakeNow, nullptr, &read), E_INVALID_DATA);
    // RecordFailure meets the same damaged record and reports the same error.
    EXPECT_EQ(lockout->RecordFailure(1, L"x"), E_INVALID_DATA);

    // Two times in newest-first order, enciphered the same way as a valid record.
    Bytes decreasing(32);
    const uint64_t backwards[2] = {g_fakeNow - 1, g_fakeNow - 2};
    memcpy(decreasing.data() + 16, backwards, 16);
    ASSERT_EQ(RecordEncipher(decreasing.data(), 16, decreasing.data() + 16, 16), S_OK);
    ASSERT_EQ(RegValueSetBinary(&key, vqca::kLockoutTimesValue, decreasing.data(), 32), S_OK);
    EXPECT_EQ(vqca::ReadLockoutRecord(g_fakeNow, nullptr, &read), E_INVALID_DATA);
    EXPECT_EQ(lockout->RecordFailure(1, L"x"), E_INVALID_DATA);
    // The failure is kept in memory all the same.
    EXPECT_EQ(lockout->failureCount(), 4u);

    // Zero times at the front and future times at the end are dropped.
    Bytes padded(16 + 4 * 8);
    // Of these four times, the leading 0 and the one 100 units past the present are dropped,
    // leaving the two in between.
    const uint64_t list[4] = {0, g_fakeNow - 9, g_fakeNow - 3, g_fakeNow + 100};
    memcpy(padded.data() + 16, list, 32);
    ASSERT_EQ(RecordEncipher(padded.data(), 16, padded.data() + 16, 32), S_OK);
    ASSERT_EQ(RegValueSetBinary(&key, vqca::kLockoutTimesValue, padded.data(), 48), S_OK);
    ASSERT_EQ(vqca::ReadLockoutRecord(g_fakeNow, nullptr, &read), S_OK);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0], g_fakeNow - 9);
    EXPECT_EQ(read[1], g_fakeNow - 3);
    RegKeyClose(&key);
}

// Without the "(Common)" key (made by the installer) failures are counted in
// memory and the store's refusal is reported.
TEST_F(Lockout, MissingRecordKeyIsReported) {
    RegKeyHandle product = 0;
    ASSERT_EQ(RegKeyOpen(&product, kRegRootMachineProduct, nullptr, kRegAllAccess), S_OK);
    // Deleting the key tree removes the place where the record is kept.
    ASSERT_EQ(RegKeyDeleteTree(&product, vqca::kLockoutKey), S_OK);
    RegKeyClose(&product);
    SwitchOn(L"MaxFailure=3;Period=10");
    vqca::PasswordLockout* lockout = Object(service_.get())->lockout();
    // Without the key RecordFailure fails but still counts, making 1 in memory.
    EXPECT_TRUE(FAILED(lockout->RecordFailure(2, L"file.p12")));
    EXPECT_EQ(lockout->failureCount(), 1u);
    // A failed verification counts as well, making 2.
    EXPECT_EQ(Verify(key_), E_VQ_CHECK_VECTOR_FAILED);
    EXPECT_EQ(lockout->failureCount(), 2u);
}

} // namespace

namespace {

int g_signOnlyReports = 0;
// Counts the reports that reach the runtime check sink.
void CountSignOnlyReport(const char*) {
    ++g_signOnlyReports;
}
int ContinueAfterReport(const char*) {
    return 11; // Continue
}

// In a service started for signatures only, the password operations report
// their use as misuse and then run normally.
TEST(PasswordKeys, SignOnlyServiceReportsPasswordUseAndCarriesOn) {
    // The sink takes the place of the report and of the dialog, and its answer lets the operation
    // go on.
    static const RuntimeCheckSinkForTesting sink = {CountSignOnlyReport, ContinueAfterReport};
    SetRuntimeCheckSinkForTesting(&sink);
    // The check setting is forced for this test and unforced at the end, and only then is the sink
    // removed.
    RuntimeCheckForce(false);
    // The same calls run once on an ordinary service and once on one started sign-only, with the
    // report count reset each time.
    for (uint32_t flags : {kVqcaInitInternal, kVqcaInitInternal | kVqcaInitSignOnly}) {
        SCOPED_TRACE(flags);
        g_signOnlyReports = 0;
        Service service(flags);
        KEY_HANDLE key = 0;
        EXPECT_EQ(service->OpenPasswordKey(L"n", L"pw", 1, 0, nullptr, nullptr, 0, nullptr, &key),
                  S_OK);
        CountedString check = nullptr;
        Counted salt(std::string("s"));
        EXPECT_EQ(service->ComputePasswordCheck(key, kPbkdf2Sha1, salt.get(), 1, 8, &check), S_OK);
        CountedStringFree(check);
        // Two reports for the sign-only service, as many as the password calls made, and none for
        // the ordinary one.
        EXPECT_EQ(g_signOnlyReports, (flags & kVqcaInitSignOnly) ? 2 : 0);
    }
    RuntimeCheckUnforce();
    SetRuntimeCheckSinkForTesting(nullptr);
}

} // namespace
