// RSA and content-key operations of the crypto service, checked against
// openssl: content keys wrapped by `openssl pkeyutl` unwrap to the right
// bytes with every scheme, keys the service encrypts decrypt with openssl,
// generated pairs pass `openssl rsa -check`, an RSA key enciphered by
// `openssl enc` imports, symmetric and MAC key objects agree with `openssl
// enc` and `openssl dgst -hmac`, and the check vector's rules.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/algcatalogue.h"
#include "cryptoservice/cryptoservice.h"
#include "cryptoservice/internal/vqca.h"
#include "tests/cryptoservice/service_support.h"
#include "tests/support/bytes.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

using cstest::BytesOf;
using cstest::Counted;
using cstest::Service;
using vyntest::Bytes;
using vyntest::Hex;

// Used both as the data-encryption scheme for EncryptData and DecryptData and as the scheme under
// which ImportRsaKey, NewRsaKeyPair, WrapKeyObject and UnwrapMacKey decipher or encipher key
// material; openssl's `enc -aes-*-cbc` with its default padding is taken as the matching reference
// throughout.
constexpr uint32_t kAesCbcPad = 102; // data and key-wrap id
// Passed to ComputeMac; its result is compared with `openssl dgst -sha256 -mac HMAC`.
constexpr uint32_t kHmacSha256 = 52;

// Only the exit status counts: output is dropped, and any nonzero exit, including a program that
// cannot be started, gives false.
bool RunOk(const std::vector<std::string>& argv) {
    return vyntest::RunProgram(argv).exitCode == 0;
}

// Expands to a bare if statement, so it must stand as a statement of its own; GTEST_SKIP returns
// from the test body, so nothing after it runs without openssl.
#define NEED_OPENSSL()                                                                             \
    if (!vyntest::HaveProgram("openssl"))                                                          \
    GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)"

// Deterministic filler: byte i is seed + 7*i modulo 256, so Pattern(3, 0x41) is 41 48 4F; the same
// length and seed always give the same bytes, which lets two encipherings of one text be compared.
Bytes Pattern(size_t length, uint8_t seed) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(seed + 7 * i);
    return bytes;
}

// The bytes of a counted string the service handed out, which is freed.
Bytes Take(CountedString value) {
    // Copies before freeing, so the returned Bytes stay valid while the CountedString passed in
    // must not be used again.
    Bytes bytes = BytesOf(value);
    CountedStringFree(value);
    return bytes;
}

// An RSA key made by openssl, imported into a service through ImportRsaKey
// from its PKCS #1 DER enciphered by `openssl enc` under a known AES key.
struct OpensslRsaKey {
    vyntest::TempDir dir;
    std::string name;
    KEY_HANDLE handle = 0;
    HRESULT imported = E_FAIL;

    // Any failing openssl step or service call returns early, leaving imported at E_FAIL and
    // handle at 0; tests check imported rather than each step.
    OpensslRsaKey(IVQCA* service, const std::string& keyName, const char* bits = "2048")
        : name(keyName) {
        // 32 key bytes and 16 IV bytes fit -aes-256-cbc; the same bytes are imported into the
        // service below, so the service deciphers what openssl enciphered.
        const Bytes aes = Pattern(32, 0x41), iv = Pattern(16, 0x17);
        // -traditional makes openssl write the PKCS #1 RSAPrivateKey form rather than PKCS #8,
        // which is the form enciphered and handed to ImportRsaKey.
        if (!RunOk({"openssl", "genrsa", "-out", Path("key.pem"), bits}) ||
            !RunOk({"openssl", "rsa", "-in", Path("key.pem"), "-traditional", "-outform", "DER",
                    "-out", Path("key.der")}) ||
            !RunOk(
                {"openssl", "rsa", "-in", Path("key.pem"), "-pubout", "-out", Path("pub.pem")}) ||
            !RunOk({"openssl", "enc", "-aes-256-cbc", "-K", Hex(aes), "-iv", Hex(iv), "-in",
                    Path("key.der"), "-out", Path("key.enc")}))
            return;
        uint64_t wrapping = 0;
        Counted aesBytes(aes);
        IVQCA6* six = nullptr;
        // QueryInterface adds a reference, which is dropped right after the one call that needs
        // the newer interface.
        if (FAILED(service->QueryInterface(IID_IVQCA6, reinterpret_cast<void**>(&six))))
            return;
        const HRESULT hr = six->ImportSecretKey(kFamilyAes, nullptr, aesBytes.get(), &wrapping);
        six->Release();
        if (FAILED(hr))
            return;
        Counted enciphered(vyntest::ReadFileBytes(Path("key.enc")));
        Counted ivBytes(iv);
        imported =
            service->ImportRsaKey(kAesCbcPad, ivBytes.get(), wrapping, enciphered.get(), &handle);
        // The wrapping key object is released whether or not the import succeeded; the imported
        // RSA key does not depend on it staying open.
        service->ReleaseKey(wrapping);
    }
    // Files are named after the key inside its own directory, for example "right-pub.pem" for the
    // key named "right".
    std::string Path(const std::string& file) const { return dir.file(name + "-" + file); }
};

// A key object's bytes are never handed out: the object enciphers a known
// text, which the test compares with `openssl enc` under the expected bytes.
std::string EncipherWithObject(IVQCA* service, uint64_t object, const Bytes& iv) {
    // The same 40-byte text (seed 0x33) as EncipherWithOpenssl, so the two hex strings are
    // directly comparable; 40 bytes pad to 48 under CBC.
    Counted data(Pattern(40, 0x33));
    // The IV is given by address; here the caller supplies it so the service enciphers under the
    // same IV openssl uses, and the input copy is freed afterwards.
    CountedString ivIn = CountedStringAllocBytes(iv.data(), iv.size());
    CountedString out = nullptr;
    const HRESULT hr = service->EncryptData(object, kAesCbcPad, data.get(), &ivIn, &out);
    CountedStringFree(ivIn);
    EXPECT_EQ(hr, S_OK);
    return Hex(Take(out));
}

std::string EncipherWithOpenssl(const vyntest::TempDir& dir, const Bytes& key, const Bytes& iv) {
    vyntest::WriteFile(dir.file("plain.bin"), Pattern(40, 0x33));
    // A 16-byte key selects AES-128 and any other length AES-256, so only 16- and 32-byte keys
    // give meaningful results.
    const char* cipher = key.size() == 16 ? "-aes-128-cbc" : "-aes-256-cbc";
    EXPECT_TRUE(RunOk({"openssl", "enc", cipher, "-K", Hex(key), "-iv", Hex(iv), "-in",
                       dir.file("plain.bin"), "-out", dir.file("cipher.bin")}));
    return Hex(vyntest::ReadFileBytes(dir.file("cipher.bin")));
}

struct Scheme {
    const char* name;
    uint32_t id;
    std::vector<std::string> options;
};
// Each entry pairs a service scheme id with the pkeyutl options that produce the same padding; the
// OAEP entries set both the OAEP digest and the MGF1 digest to the same hash.
const Scheme kSchemes[] = {
    {"PKCS #1 v1.5", kRsaSchemePkcs1, {"-pkeyopt", "rsa_padding_mode:pkcs1"}},
    {"OAEP SHA-1",
     kRsaSchemeOaepSha1,
     {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1", "-pkeyopt",
      "rsa_mgf1_md:sha1"}},
    {"OAEP SHA-256",
     kRsaSchemeOaepSha256,
     {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
      "rsa_mgf1_md:sha256"}},
    {"OAEP SHA-512",
     kRsaSchemeOaepSha512,
     {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha512", "-pkeyopt",
      "rsa_mgf1_md:sha512"}},
};

TEST(RsaKeys, KeysWrappedByOpensslUnwrapWithEveryScheme) {
    NEED_OPENSSL();
    Service service;
    ASSERT_EQ(service.status(), S_OK);
    OpensslRsaKey key(service.get(), "right");
    ASSERT_EQ(key.imported, S_OK);
    OpensslRsaKey other(service.get(), "other");
    ASSERT_EQ(other.imported, S_OK);
    // The 32-byte content key is what openssl wraps; expected is openssl's enciphering of the test
    // text under it, which the unwrapped object must reproduce.
    const Bytes content = Pattern(32, 0xA5), iv = Pattern(16, 3);
    vyntest::WriteFile(key.Path("content.bin"), content);
    const std::string expected = EncipherWithOpenssl(key.dir, content, iv);

    for (const Scheme& scheme : kSchemes) {
        SCOPED_TRACE(scheme.name);
        std::vector<std::string> argv = {"openssl",  "pkeyutl",
                                         "-encrypt", "-pubin",
                                         "-inkey",   key.Path("pub.pem"),
                                         "-in",      key.Path("content.bin"),
                                         "-out",     key.Path("wrapped.bin")};
        argv.insert(argv.end(), scheme.options.begin(), scheme.options.end());
        ASSERT_TRUE(RunOk(argv));
        Bytes wrapped = vyntest::ReadFileBytes(key.Path("wrapped.bin"));
        // A 2048-bit modulus gives a 256-byte RSA block for every scheme.
        ASSERT_EQ(wrapped.size(), 256u);

        uint64_t object = 0;
        Counted wrappedBytes(wrapped);
        // The unwrapped bytes become a 32-byte AES key object; its bytes never come back, so they
        // are checked through EncipherWithObject.
        ASSERT_EQ(service->UnwrapWithRsaKey(key.handle, scheme.id, wrappedBytes.get(), kFamilyAes,
                                            32, 0, &object),
                  S_OK);
        EXPECT_EQ(EncipherWithObject(service.get(), object, iv), expected);
        service->ReleaseKey(object);

        // A wrong key and a damaged block fail alike.
        uint64_t none = 0;
        const HRESULT wrongKey = service->UnwrapWithRsaKey(
            other.handle, scheme.id, wrappedBytes.get(), kFamilyAes, 32, 0, &none);
        Bytes damaged = wrapped;
        // Flips a single bit inside the 256-byte block, which breaks the padding check after
        // decryption.
        damaged[200] ^= 0x01;
        Counted damagedBytes(damaged);
        const HRESULT broken = service->UnwrapWithRsaKey(key.handle, scheme.id, damagedBytes.get(),
                                                         kFamilyAes, 32, 0, &none);
        // One byte short: 255 bytes against a 256-byte modulus.
        Counted shortBytes(Bytes(wrapped.begin(), wrapped.end() - 1));
        const HRESULT truncated = service->UnwrapWithRsaKey(key.handle, scheme.id, shortBytes.get(),
                                                            kFamilyAes, 32, 0, &none);
        EXPECT_TRUE(FAILED(wrongKey));
        // The test requires the same HRESULT for a wrong key, a damaged block and a truncated
        // block.
        EXPECT_EQ(broken, wrongKey);
        EXPECT_EQ(truncated, wrongKey);
        // none is shared by the three failing calls; it must still be 0, so no failed unwrap
        // writes an object handle.
        EXPECT_EQ(none, 0u);
    }
}

TEST(RsaKeys, EncryptionsDecryptWithOpenssl) {
    NEED_OPENSSL();
    Service service;
    OpensslRsaKey key(service.get(), "enc");
    ASSERT_EQ(key.imported, S_OK);
    ASSERT_TRUE(RunOk({"openssl", "rsa", "-in", key.Path("key.pem"), "-noout", "-modulus", "-out",
                       key.Path("modulus.txt")}));
    std::string text = vyntest::ReadFile(key.Path("modulus.txt"));
    // openssl prints "Modulus=<hex>"; everything after '=' is kept and trailing line endings are
    // stripped before unhexing.
    text = text.substr(text.find('=') + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    Counted modulus(vyntest::Unhex(text));
    // 65537 as big-endian bytes, the exponent openssl genrsa uses by default.
    Counted exponent(Bytes{0x01, 0x00, 0x01});
    const Bytes message = Pattern(48, 0x61);
    Counted data(message);

    for (const Scheme& scheme : kSchemes) {
        SCOPED_TRACE(scheme.name);
        // Each scheme is run once with the imported key's handle and once with the bare modulus
        // and exponent; RSA padding is randomised, so results are checked by decrypting with
        // openssl, not by comparing bytes.
        for (bool withHandle : {true, false}) {
            CountedString encrypted = nullptr;
            ASSERT_EQ(
                withHandle
                    ? service->RsaEncryptWithKey(data.get(), key.handle, scheme.id, &encrypted)
                    : service->RsaEncryptWithPublicKey(data.get(), scheme.id, modulus.get(),
                                                       exponent.get(), &encrypted),
                S_OK);
            Bytes bytes = Take(encrypted);
            EXPECT_EQ(bytes.size(), 256u);
            vyntest::WriteFile(key.Path("encrypted.bin"), bytes);
            std::vector<std::string> argv = {"openssl",
                                             "pkeyutl",
                                             "-decrypt",
                                             "-inkey",
                                             key.Path("key.pem"),
                                             "-in",
                                             key.Path("encrypted.bin"),
                                             "-out",
                                             key.Path("decrypted.bin")};
            argv.insert(argv.end(), scheme.options.begin(), scheme.options.end());
            ASSERT_TRUE(RunOk(argv));
            EXPECT_EQ(Hex(vyntest::ReadFileBytes(key.Path("decrypted.bin"))), Hex(message));
        }
    }

    // A password key is no RSA key.
    KEY_HANDLE password = 0;
    ASSERT_EQ(
        service->OpenPasswordKey(L"pw", L"secret", 1, 0, nullptr, nullptr, 0, nullptr, &password),
        S_OK);
    uint64_t object = 0;
    CountedString out = nullptr;
    // A password key handle is refused with E_VQ_INVALID_KEY_HANDLE by both handle-based calls,
    // while a null modulus gives E_INVALIDARG instead.
    EXPECT_EQ(service->UnwrapWithRsaKey(password, 1, data.get(), kFamilyAes, 32, 0, &object),
              E_VQ_INVALID_KEY_HANDLE);
    EXPECT_EQ(service->RsaEncryptWithKey(data.get(), password, 1, &out), E_VQ_INVALID_KEY_HANDLE);
    EXPECT_EQ(service->RsaEncryptWithPublicKey(data.get(), 1, nullptr, exponent.get(), &out),
              E_INVALIDARG);
}

TEST(RsaKeys, GeneratedPairPassesOpensslCheckAndImportsAgain) {
    NEED_OPENSSL();
    Service service;
    vyntest::TempDir dir;
    IVQCA6* six = service.As<IVQCA6>(IID_IVQCA6);
    ASSERT_NE(six, nullptr);
    const Bytes aes = Pattern(32, 0x51), iv = Pattern(16, 0x09);
    Counted aesBytes(aes), ivBytes(iv), exponent(Bytes{0x01, 0x00, 0x01});
    uint64_t wrapping = 0;
    ASSERT_EQ(six->ImportSecretKey(kFamilyAes, nullptr, aesBytes.get(), &wrapping), S_OK);

    CountedString publicKey = nullptr, enciphered = nullptr;
    uint8_t guid[16] = {};
    ASSERT_EQ(service->NewRsaKeyPair(2048, exponent.get(), kAesCbcPad, ivBytes.get(), wrapping,
                                     &publicKey, &enciphered, guid),
              S_OK);
    // enciphered is copied but not freed yet: the same CountedString is passed to ImportRsaKey
    // below and freed only afterwards, and the copy serves the import under the wrong key.
    Bytes encipheredBytes = BytesOf(enciphered);
    vyntest::WriteFile(dir.file("private.enc"), encipheredBytes);
    vyntest::WriteFile(dir.file("public.der"), Take(publicKey));
    ASSERT_TRUE(RunOk({"openssl", "enc", "-d", "-aes-256-cbc", "-K", Hex(aes), "-iv", Hex(iv),
                       "-in", dir.file("private.enc"), "-out", dir.file("private.der")}));
    const Bytes der = vyntest::ReadFileBytes(dir.file("private.der"));
    // RSAPrivateKey ::= SEQUENCE { version 0, ... }: two-prime keys are version 0.
    ASSERT_GT(der.size(), 8u);
    // A 2048-bit key's DER exceeds 255 bytes, so the SEQUENCE header takes four bytes (30 82 plus
    // two length bytes); bytes 4 to 6 are then INTEGER, length 1, value 0.
    EXPECT_EQ(Hex(Bytes(der.begin() + 4, der.begin() + 7)), "020100");
    const vyntest::ProcessResult check = vyntest::RunProgram(
        {"openssl", "rsa", "-inform", "DER", "-in", dir.file("private.der"), "-check", "-noout"});
    EXPECT_EQ(check.exitCode, 0);
    EXPECT_NE(check.output.find("RSA key ok"), std::string::npos);
    // The public key belongs to the private one.
    const std::string fromPrivate =
        vyntest::RunProgram({"openssl", "rsa", "-inform", "DER", "-in", dir.file("private.der"),
                             "-noout", "-modulus"})
            .output;
    const std::string fromPublic =
        vyntest::RunProgram({"openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in",
                             dir.file("public.der"), "-noout", "-modulus"})
            .output;
    EXPECT_FALSE(fromPrivate.empty());
    // Both commands print "Modulus=<hex>", so equal output means the public and private halves
    // share a modulus.
    EXPECT_EQ(fromPrivate, fromPublic);

    // The enciphered key imports as an RSA key whose GUID is the one handed out.
    KEY_HANDLE handle = 0;
    ASSERT_EQ(service->ImportRsaKey(kAesCbcPad, ivBytes.get(), wrapping, enciphered, &handle),
              S_OK);
    uint8_t imported[16] = {};
    ASSERT_EQ(service->GetKeyGuid(handle, imported), S_OK);
    EXPECT_EQ(memcmp(imported, guid, 16), 0);
    // Imported keys are not listed.
    uint32_t listed = 0;
    // A null buffer asks only for the count; an imported RSA key leaves it at 0.
    ASSERT_EQ(service->EnumKeys(nullptr, &listed), S_OK);
    EXPECT_EQ(listed, 0u);
    CountedStringFree(enciphered);

    // Enciphered under another key, the private key does not import.
    Counted otherAes(Pattern(32, 0x52));
    uint64_t other = 0;
    ASSERT_EQ(six->ImportSecretKey(kFamilyAes, nullptr, otherAes.get(), &other), S_OK);
    Counted stored(encipheredBytes);
    KEY_HANDLE none = 0;
    EXPECT_TRUE(
        FAILED(service->ImportRsaKey(kAesCbcPad, ivBytes.get(), other, stored.get(), &none)));
    EXPECT_EQ(none, 0u);
    service->ReleaseKey(other);
    service->ReleaseKey(wrapping);
}

TEST(ContentKeys, SymmetricAndMacObjectsAgreeWithOpenssl) {
    NEED_OPENSSL();
    Service service;
    vyntest::TempDir dir;
    IVQCA6* six = service.As<IVQCA6>(IID_IVQCA6);
    IVQCA7* seven = service.As<IVQCA7>(IID_IVQCA7);
    ASSERT_NE(six, nullptr);
    ASSERT_NE(seven, nullptr);

    // A generated key with its bytes in the clear enciphers as openssl does,
    // with the IV the service drew.
    const uint8_t id[16] = {1, 2, 3};
    uint64_t key = 0;
    CountedString generatedIv = nullptr, keyBytes = nullptr;
    // GenerateSecretKeyEx hands back the raw key bytes and an IV besides the object; the raw bytes
    // are what let openssl reproduce the object's output.
    ASSERT_EQ(six->GenerateSecretKeyEx(kFamilyAes, 32, id, &key, &generatedIv, &keyBytes), S_OK);
    const Bytes raw = Take(keyBytes);
    EXPECT_EQ(BytesOf(generatedIv).size(), 16u);
    CountedStringFree(generatedIv);
    ASSERT_EQ(raw.size(), 32u);
    Counted data(Pattern(40, 0x33));
    CountedString iv = nullptr, encrypted = nullptr;
    // A null IV makes the service draw a fresh one and return it through iv; that fresh IV, not
    // the one from generation, is given to openssl.
    ASSERT_EQ(service->EncryptData(key, kAesCbcPad, data.get(), &iv, &encrypted), S_OK);
    const Bytes freshIv = Take(iv);
    ASSERT_EQ(freshIv.size(), 16u);
    const Bytes cipher = Take(encrypted);
    EXPECT_EQ(Hex(cipher), EncipherWithOpenssl(dir, raw, freshIv));
    Counted cipherBytes(cipher), ivBytes(freshIv);
    CountedString decrypted = nullptr;
    ASSERT_EQ(service->DecryptData(key, kAesCbcPad, cipherBytes.get(), ivBytes.get(), &decrypted),
              S_OK);
    EXPECT_EQ(Take(decrypted), Pattern(40, 0x33));
    uint8_t readId[16] = {};
    IVQCA4* four = service.As<IVQCA4>(IID_IVQCA4);
    ASSERT_EQ(four->GetObjectGuid(key, readId), S_OK);
    EXPECT_EQ(memcmp(readId, id, 16), 0);

    // A MAC key wrapped under that key deciphers (openssl) to the bytes with
    // which openssl computes the same HMAC; unwrapped again it still agrees.
    uint64_t mac = 0;
    // A first argument of 1 is rejected and 0 accepted.
    EXPECT_EQ(seven->GenerateMacKey(1, 32, id, &mac), E_INVALIDARG);
    ASSERT_EQ(seven->GenerateMacKey(0, 32, id, &mac), S_OK);
    CountedString wrapped = nullptr, wrapIv = nullptr;
    ASSERT_EQ(seven->WrapKeyObject(key, mac, kAesCbcPad, &wrapped, &wrapIv), S_OK);
    const Bytes wrappedBytes = BytesOf(wrapped), wrapIvBytes = BytesOf(wrapIv);
    vyntest::WriteFile(dir.file("mac.enc"), wrappedBytes);
    // openssl removes the CBC padding, so a correctly wrapped 32-byte MAC key deciphers to exactly
    // 32 bytes.
    ASSERT_TRUE(RunOk({"openssl", "enc", "-d", "-aes-256-cbc", "-K", Hex(raw), "-iv",
                       Hex(wrapIvBytes), "-in", dir.file("mac.enc"), "-out", dir.file("mac.key")}));
    const Bytes macKey = vyntest::ReadFileBytes(dir.file("mac.key"));
    ASSERT_EQ(macKey.size(), 32u);
    vyntest::WriteFile(dir.file("message.bin"), Pattern(100, 0x71));
    std::string hmac = vyntest::RunProgram({"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt",
                                            "hexkey:" + Hex(macKey), "-r", dir.file("message.bin")})
                           .output;
    hmac = hmac.substr(0, hmac.find(' '));
    Counted message(Pattern(100, 0x71));
    CountedString computed = nullptr;
    ASSERT_EQ(seven->ComputeMac(mac, kHmacSha256, message.get(), &computed), S_OK);
    EXPECT_EQ(Hex(Take(computed)), hmac);
    uint64_t unwrapped = 0;
    // The wrapped bytes and their IV are fed back under the same wrapping key; the new object must
    // compute the same HMAC as the original.
    ASSERT_EQ(seven->UnwrapMacKey(key, kAesCbcPad, wrapped, wrapIv, 32, id, &unwrapped), S_OK);
    ASSERT_EQ(seven->ComputeMac(unwrapped, kHmacSha256, message.get(), &computed), S_OK);
    EXPECT_EQ(Hex(Take(computed)), hmac);
    // A requested length of 0 is refused with E_INVALIDARG.
    EXPECT_EQ(seven->UnwrapMacKey(key, kAesCbcPad, wrapped, wrapIv, 0, id, &unwrapped),
              E_INVALIDARG);
    CountedStringFree(wrapped);
    CountedStringFree(wrapIv);
    // key, mac and unwrapped are three separate objects, each released on its own.
    for (uint64_t object : {key, mac, unwrapped})
        EXPECT_EQ(service->ReleaseKey(object), S_OK);
}

TEST(CheckVectors, BindASymmetricKeyToAPublicKey) {
    NEED_OPENSSL();
    Service service;
    OpensslRsaKey rsa(service.get(), "cv");
    ASSERT_EQ(rsa.imported, S_OK);
    ASSERT_TRUE(RunOk({"openssl", "rsa", "-in", rsa.Path("key.pem"), "-noout", "-modulus", "-out",
                       rsa.Path("modulus.txt")}));
    std::string text = vyntest::ReadFile(rsa.Path("modulus.txt"));
    // A 2048-bit modulus is 512 hex digits; taking at most 512 also leaves out the trailing
    // newline.
    text = text.substr(text.find('=') + 1, 512);
    Counted modulus(vyntest::Unhex(text));
    Counted exponent(Bytes{0x01, 0x00, 0x01});
    IVQCA6* six = service.As<IVQCA6>(IID_IVQCA6);

    const struct {
        const char* name;
        uint32_t family;
        uint32_t length;
    } keyKinds[] = {{"AES", kFamilyAes, 32}, {"AES XTS", kFamilyAesDouble, 64}};
    for (const auto& kind : keyKinds) {
        SCOPED_TRACE(kind.name);
        uint64_t key = 0, other = 0;
        ASSERT_EQ(service->GenerateSecretKey(kind.family, kind.length, &key), S_OK);
        ASSERT_EQ(service->GenerateSecretKey(kind.family, kind.length, &other), S_OK);
        CountedString vector = nullptr, check = nullptr;
        // A last argument of 159 is refused with E_VQ_CRYPTO_MECH_INVALID and 160 accepted.
        EXPECT_EQ(
            service->MakeKeyCheckVector(key, modulus.get(), exponent.get(), 159, &vector, &check),
            E_VQ_CRYPTO_MECH_INVALID);
        ASSERT_EQ(
            service->MakeKeyCheckVector(key, modulus.get(), exponent.get(), 160, &vector, &check),
            S_OK);
        const Bytes v = Take(vector), c = Take(check);
        ASSERT_EQ(v.size(), 256u);
        ASSERT_EQ(c.size(), 256u);
        // The 256-byte vector is its first 16 bytes repeated sixteen times.
        for (size_t i = 16; i < v.size(); ++i)
            ASSERT_EQ(v[i], v[i % 16]) << i;
        Counted vBytes(v), cBytes(c);
        EXPECT_EQ(service->VerifyKeyCheckVector(key, modulus.get(), exponent.get(), 160,
                                                vBytes.get(), cBytes.get()),
                  S_OK);
        // Another key of the same kind does not verify against the vector and check made with the
        // first one.
        EXPECT_EQ(service->VerifyKeyCheckVector(other, modulus.get(), exponent.get(), 160,
                                                vBytes.get(), cBytes.get()),
                  E_VQ_CHECK_VECTOR_FAILED);
        // A 255-byte vector is refused as a bad argument, not as a failed check.
        Counted shortVector(Bytes(v.begin(), v.end() - 1));
        EXPECT_EQ(service->VerifyKeyCheckVector(key, modulus.get(), exponent.get(), 160,
                                                shortVector.get(), cBytes.get()),
                  E_INVALIDARG);
        service->ReleaseKey(key);
        service->ReleaseKey(other);
    }
    // C recomputed outside for a key of known bytes (python3-cryptography's
    // AES): CBC with a zero IV, the last partial block XORed with the
    // encryption of the last whole ciphertext block; the RSA step formats the
    // n - 11 bytes as 00 01 FF..FF 00 and raises them to e modulo n.
    const Bytes aes = Pattern(32, 0x2B);
    Counted aesBytes(aes);
    uint64_t known = 0;
    ASSERT_EQ(six->ImportSecretKey(kFamilyAes, nullptr, aesBytes.get(), &known), S_OK);
    CountedString vector = nullptr, check = nullptr;
    ASSERT_EQ(
        service->MakeKeyCheckVector(known, modulus.get(), exponent.get(), 160, &vector, &check),
        S_OK);
    // With k = 256, v[:245] is 15 whole blocks (240 bytes) plus a 5-byte tail; em is 2 + 8 + 1 +
    // 245 = 256 bytes; r is 256 bytes, so the last CBC pass has no tail.
    const std::string script = R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key, v, n = (bytes.fromhex(a) for a in sys.argv[1:4])
def block(b):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(b) + e.finalize()
def cbc_stream(data):
    out, prev = b'', bytes(16)
    whole = len(data) - len(data) % 16
    for i in range(0, whole, 16):
        prev = block(bytes(x ^ y for x, y in zip(data[i:i + 16], prev)))
        out += prev
    tail = data[whole:]
    return out + bytes(x ^ y for x, y in zip(tail, block(prev)))
k = len(n)
first = cbc_stream(v[:k - 11])
em = b'\x00\x01' + b'\xff' * 8 + b'\x00' + first
r = pow(int.from_bytes(em, 'big'), 65537, int.from_bytes(n, 'big')).to_bytes(k, 'big')
sys.stdout.write(cbc_stream(r).hex())
)";
    const vyntest::ProcessResult outside =
        vyntest::RunProgram({vyntest::kPython, "-c", script, Hex(aes), Hex(BytesOf(vector)),
                             Hex(BytesOf(modulus.get()))});
    // Without python3-cryptography the script fails and the recomputation is skipped with a note
    // instead of failing the test.
    if (outside.exitCode == 0)
        EXPECT_EQ(outside.output, Hex(BytesOf(check)));
    else
        std::cout << "python3-cryptography is missing: the check value is not recomputed\n";
    CountedStringFree(vector);
    CountedStringFree(check);
    service->ReleaseKey(known);

    // A MAC key has no check vector.
    uint64_t mac = 0;
    IVQCA7* seven = service.As<IVQCA7>(IID_IVQCA7);
    ASSERT_EQ(seven->GenerateMacKey(0, 32, nullptr, &mac), S_OK);
    // A MAC key object is refused with E_VQ_CRYPTO_KEYTYPE_INVALID rather than a mechanism error.
    EXPECT_EQ(service->MakeKeyCheckVector(mac, modulus.get(), exponent.get(), 160, &vector, &check),
              E_VQ_CRYPTO_KEYTYPE_INVALID);
    service->ReleaseKey(mac);
}

TEST(ContentKeys, RandomBytesAndArgumentChecks) {
    Service service;
    CountedString bytes = nullptr;
    // 37 is not a multiple of any block size; exactly that many bytes must come back.
    ASSERT_EQ(service->GenerateRandom(37, &bytes), S_OK);
    EXPECT_EQ(Take(bytes).size(), 37u);
    EXPECT_EQ(service->GenerateRandom(8, nullptr), E_INVALIDARG);
    uint64_t object = 0;
    // An unknown family is refused with E_VQ_CRYPTO_KEYTYPE_INVALID.
    EXPECT_EQ(service->GenerateSecretKey(999, 32, &object), E_VQ_CRYPTO_KEYTYPE_INVALID);
    IVQCA3* three = service.As<IVQCA3>(IID_IVQCA3);
    CountedString iv = nullptr;
    // A double key has no CBC IV.
    ASSERT_EQ(three->GenerateSecretKeyWithIv(kFamilyAesDouble, 64, nullptr, &object, &iv), S_OK);
    // The IV still comes back as a CountedString, only with length 0, and is freed like any other.
    EXPECT_EQ(BytesOf(iv).size(), 0u);
    CountedStringFree(iv);
    service->ReleaseKey(object);
    ASSERT_EQ(three->GenerateSecretKeyWithIv(kFamilyAes, 16, nullptr, &object, &iv), S_OK);
    EXPECT_EQ(Take(iv).size(), 16u);
    service->ReleaseKey(object);
}

} // namespace
