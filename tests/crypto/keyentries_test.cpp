// Key generation, import, wrap and unwrap through the function table. Key wrap
// with padding is checked against OpenSSL's id-aes256-wrap-pad, padded CBC
// wrappings and RSA private keys against OpenSSL's EVP ciphers and its own
// PKCS#1 encoding; the rules a wrap must follow and the single answer of an
// unwrap that fails on what it deciphered are checked case by case.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "runtime/status.h"
#include "tests/crypto/entries_support.h"

namespace {

using namespace entrytest;

constexpr uint32_t M(uint32_t mode, uint32_t algorithm) {
    return CryptoMechanism(mode, algorithm);
}

constexpr uint32_t kKwp = CryptoMechanism(CRYPTO_MODE_KWP, CRYPTO_ALG_AES);
constexpr uint32_t kPad = CryptoMechanism(CRYPTO_MODE_CBC_PAD, CRYPTO_ALG_AES);

// What a key object does to one block of zeros in ECB: equal keys give equal
// blocks.
Bytes EcbProbe(uint64_t handle, uint32_t algorithm) {
    const uint32_t b = g_table.CryptGetBlockSize(M(CRYPTO_MODE_ECB, algorithm));
    const Bytes zero(b, 0);
    Bytes out(b);
    uint32_t length = b;
    EXPECT_EQ(g_table.CryptEncrypt(M(CRYPTO_MODE_ECB, algorithm), handle, 0, nullptr, 0,
                                   zero.data(), b, out.data(), &length),
              S_OK);
    return out;
}

uint32_t ObjectSize(uint64_t handle) {
    uint32_t size = 0;
    EXPECT_EQ(g_table.CryptGetObjectSize(handle, &size), S_OK);
    return size;
}

TEST(KeyEntries, Generate) {
    uint8_t iv[16];
    const struct {
        const char* what;
        uint32_t keyType, keyLength;
        uint8_t* iv;
        uint32_t ivLength;
        HRESULT expected;
    } cases[] = {
        {"AES-256", CRYPTO_KEYTYPE_AES, 32, nullptr, 0, S_OK},
        {"AES of 20 bytes", CRYPTO_KEYTYPE_AES, 20, nullptr, 0, E_VQ_CRYPTO_KEYLEN_INVALID},
        {"length 0", CRYPTO_KEYTYPE_AES, 0, nullptr, 0, E_INVALIDARG},
        {"AES with its IV", CRYPTO_KEYTYPE_AES, 16, iv, 16, S_OK},
        {"AES with an 8-byte IV", CRYPTO_KEYTYPE_AES, 16, iv, 8, E_VQ_CRYPTO_IVLEN_INVALID},
        {"AES with a null IV", CRYPTO_KEYTYPE_AES, 16, nullptr, 16, E_INVALIDARG},
        {"double key with an IV", CRYPTO_KEYTYPE_AES_DOUBLE, 64, iv, 16, E_VQ_CRYPTO_IVLEN_INVALID},
        {"double key", CRYPTO_KEYTYPE_AES_DOUBLE, 64, nullptr, 0, S_OK},
        {"double key of odd length", CRYPTO_KEYTYPE_AES_DOUBLE, 33, nullptr, 0,
         E_VQ_CRYPTO_KEYLEN_INVALID},
        {"triple DES with its IV", CRYPTO_KEYTYPE_DES, 24, iv, 8, S_OK},
        {"HMAC key", CRYPTO_KEYTYPE_HMAC, 64, nullptr, 0, S_OK},
        {"password type", CRYPTO_KEYTYPE_PWD, 8, nullptr, 0, E_VQ_CRYPTO_MECH_INVALID},
        {"unknown algorithm", CRYPTO_KEYTYPE_SYM | 99, 16, nullptr, 0, E_VQ_CRYPTO_MECH_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        memset(iv, 0, sizeof iv);
        const uint32_t before = ObjectCount();
        uint64_t handle = 0;
        ASSERT_EQ(g_table.CryptGenerateKeyWithIv(c.keyType, c.keyLength, &handle, c.iv, c.ivLength),
                  c.expected);
        if (FAILED(c.expected)) {
            EXPECT_EQ(ObjectCount(), before);
            continue;
        }
        EXPECT_EQ(ObjectSize(handle), c.keyLength);
        uint32_t type = 0;
        EXPECT_EQ(g_table.CryptGetObjectType(handle, &type), S_OK);
        EXPECT_EQ(type, c.keyType);
        if (c.iv) {
            EXPECT_NE(Bytes(iv, iv + c.ivLength), Bytes(c.ivLength, 0));
        }
        g_table.CryptDestroyObject(handle);
    }
    uint64_t handle = 0;
    EXPECT_EQ(g_table.CryptGenerateKey(CRYPTO_KEYTYPE_AES, 32, nullptr), E_INVALIDARG);
    ASSERT_EQ(g_table.CryptGenerateKey(CRYPTO_KEYTYPE_AES, 32, &handle), S_OK);
    g_table.CryptDestroyObject(handle);
}

// The copy is exactly the key the object enciphers with (checked by OpenSSL
// enciphering a block with the copy); two generated keys differ.
TEST(KeyEntries, GenerateAndCopy) {
    Bytes copies[2];
    int i = 0;
    for (auto entry : {g_table.CryptGenerateKeyAndCopy, g_table.CryptGenerateKeyAndCopyAlt}) {
        Bytes copy(32), iv(16);
        uint64_t handle = 0;
        ASSERT_EQ(entry(CRYPTO_KEYTYPE_AES, 32, &handle, iv.data(), 16, copy.data()), S_OK);
        EXPECT_EQ(Hex(EcbProbe(handle, CRYPTO_ALG_AES)),
                  Hex(EvpEcbBlock("AES-256-ECB", copy, Bytes(16, 0))));
        copies[i++] = copy;
        g_table.CryptDestroyObject(handle);
    }
    EXPECT_NE(copies[0], copies[1]);
}

TEST(KeyEntries, Import) {
    const Bytes key = Pattern(32, 0x10);
    const struct {
        const char* what;
        uint32_t keyType;
        size_t length;
        HRESULT expected;
    } cases[] = {
        {"AES-256", CRYPTO_KEYTYPE_AES, 32, S_OK},
        {"AES of 20 bytes", CRYPTO_KEYTYPE_AES, 20, E_FAIL},
        {"length 0", CRYPTO_KEYTYPE_AES, 0, E_INVALIDARG},
        {"double key of odd length", CRYPTO_KEYTYPE_AES_DOUBLE, 31, E_VQ_CRYPTO_KEYLEN_INVALID},
        {"password type", CRYPTO_KEYTYPE_PWD, 8, E_VQ_CRYPTO_MECH_INVALID},
        {"RSA type", CRYPTO_KEYTYPE_RSA_PUB, 32, E_VQ_CRYPTO_MECH_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t before = ObjectCount();
        uint64_t handle = 0;
        EXPECT_EQ(
            g_table.CryptImportKey(c.keyType, key.data(), static_cast<uint32_t>(c.length), &handle),
            c.expected);
        if (SUCCEEDED(c.expected)) {
            EXPECT_EQ(Hex(EcbProbe(handle, CRYPTO_ALG_AES)),
                      Hex(EvpEcbBlock("AES-256-ECB", key, Bytes(16, 0))));
            g_table.CryptDestroyObject(handle);
        }
        EXPECT_EQ(ObjectCount(), before);
    }
    uint64_t handle = 0;
    EXPECT_EQ(g_table.CryptImportKey(CRYPTO_KEYTYPE_AES, nullptr, 32, &handle), E_INVALIDARG);
}

// RFC 5649 wrapping against OpenSSL, and back.
TEST(KeyEntries, KeyWrapWithPaddingMatchesOpenSsl) {
    const Bytes kek = Pattern(32, 0x70);
    const uint64_t kekHandle = ImportSecret(CRYPTO_KEYTYPE_AES, kek);
    const struct {
        uint32_t keyType;
        size_t length;
    } keys[] = {
        {CRYPTO_KEYTYPE_AES, 32}, {CRYPTO_KEYTYPE_AES, 16}, {CRYPTO_KEYTYPE_HMAC, 20},
        {CRYPTO_KEYTYPE_DES, 24}, {CRYPTO_KEYTYPE_HMAC, 1},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.length);
        const Bytes key = Pattern(k.length, 0x33);
        const uint64_t handle = ImportSecret(k.keyType, key);
        const uint32_t needed = g_table.CryptGetOutputLength(kKwp, Len(key));
        Bytes wrapped(needed);
        uint32_t length = needed - 1;
        EXPECT_EQ(
            g_table.CryptWrapKey(kKwp, kekHandle, handle, 0, nullptr, 0, wrapped.data(), &length),
            E_TOO_SMALL);
        length = needed;
        ASSERT_EQ(
            g_table.CryptWrapKey(kKwp, kekHandle, handle, 0, nullptr, 0, wrapped.data(), &length),
            S_OK);
        EXPECT_EQ(length, needed);
        EXPECT_EQ(Hex(wrapped), Hex(EvpCipher("id-aes256-wrap-pad", kek, {}, key, true)));

        uint64_t back = 0;
        ASSERT_EQ(g_table.CryptUnwrapKey(kKwp, kekHandle, wrapped.data(), Len(wrapped), nullptr, 0,
                                         k.keyType, Len(key), &back),
                  S_OK);
        EXPECT_EQ(ObjectSize(back), k.length);
        // The same key: wrapping the unwrapped object gives the same bytes.
        Bytes again(needed);
        length = needed;
        ASSERT_EQ(g_table.CryptWrapKey(kKwp, kekHandle, back, 0, nullptr, 0, again.data(), &length),
                  S_OK);
        EXPECT_EQ(again, wrapped);
        g_table.CryptDestroyObject(back);
        g_table.CryptDestroyObject(handle);
    }
    // A 32-byte key wrapped by OpenSSL unwraps to an object that enciphers like it.
    const Bytes key = Pattern(32, 0x55);
    const Bytes wrapped = EvpCipher("id-aes256-wrap-pad", kek, {}, key, true);
    uint64_t handle = 0;
    ASSERT_EQ(g_table.CryptUnwrapKey(kKwp, kekHandle, wrapped.data(), Len(wrapped), nullptr, 0,
                                     CRYPTO_KEYTYPE_AES, 32, &handle),
              S_OK);
    EXPECT_EQ(Hex(EcbProbe(handle, CRYPTO_ALG_AES)),
              Hex(EvpEcbBlock("AES-256-ECB", key, Bytes(16, 0))));
    g_table.CryptDestroyObject(handle);
    g_table.CryptDestroyObject(kekHandle);
}

TEST(KeyEntries, PasswordWrapRoundTrip) {
    const Bytes kek = Pattern(32, 0x71), iv = Pattern(16, 0x72);
    const uint64_t kekHandle = ImportSecret(CRYPTO_KEYTYPE_AES, kek);
    const WORD text[] = {'h', 'e', 'l', 'l', 'o'};
    uint64_t password = 0;
    ASSERT_EQ(g_table.CryptCreatePasswordObject(text, 5, &password), S_OK);
    EXPECT_EQ(g_table.CryptGetOutputLength(kPad, 12), 16u);

    Bytes wrapped(16);
    Bytes ivCopy = iv;
    uint32_t length = 15;
    EXPECT_EQ(g_table.CryptWrapKey(kPad, kekHandle, password, 0, ivCopy.data(), 16, wrapped.data(),
                                   &length),
              E_TOO_SMALL);
    length = 16;
    ASSERT_EQ(g_table.CryptWrapKey(kPad, kekHandle, password, 0, ivCopy.data(), 16, wrapped.data(),
                                   &length),
              S_OK);
    // The wrapped bytes are the UTF-16LE text and its terminator, padded.
    EXPECT_EQ(Hex(EvpCipher("AES-256-CBC", kek, iv, wrapped, false, true)),
              "680065006c006c006f000000");

    uint64_t back = 0;
    ASSERT_EQ(g_table.CryptUnwrapKey(kPad, kekHandle, wrapped.data(), 16, iv.data(), 16,
                                     CRYPTO_KEYTYPE_PWD, 0, &back),
              S_OK);
    const Bytes salt = Pattern(8, 1);
    Bytes a(20), b(20);
    const uint32_t pbkdf2 = M(CRYPTO_MODE_PBKDF2, CRYPTO_ALG_SHA256);
    ASSERT_EQ(
        g_table.CryptDeriveBytesFromPassword(pbkdf2, password, salt.data(), 8, 10, a.data(), 20),
        S_OK);
    ASSERT_EQ(g_table.CryptDeriveBytesFromPassword(pbkdf2, back, salt.data(), 8, 10, b.data(), 20),
              S_OK);
    EXPECT_EQ(a, b);
    for (uint64_t h : {kekHandle, password, back})
        g_table.CryptDestroyObject(h);
}

// Whatever is wrong with the deciphered bytes, the unwrap gives one answer
// and registers nothing.
TEST(KeyEntries, UnwrapFailsAlike) {
    const Bytes kek = Pattern(32, 0x73), iv = Pattern(16, 0x74);
    const uint64_t kekHandle = ImportSecret(CRYPTO_KEYTYPE_AES, kek);
    const Bytes goodKwp = EvpCipher("id-aes256-wrap-pad", kek, {}, Pattern(32, 1), true);
    Bytes tamperedKwp = goodKwp;
    tamperedKwp[3] ^= 1;
    Bytes badPadding = EvpCipher("AES-256-CBC", kek, iv, Pattern(32, 2), true);
    const Bytes oddPassword =
        EvpCipher("AES-256-CBC", kek, iv, Bytes{'a', 0, 'b', 0, 0}, true, true);
    const Bytes unterminated =
        EvpCipher("AES-256-CBC", kek, iv, Bytes{'a', 0, 'b', 0, 'c', 0}, true, true);
    const Bytes notDer = EvpCipher("AES-256-CBC", kek, iv, Pattern(40, 3), true, true);
    const Bytes shortAes = EvpCipher("AES-256-CBC", kek, iv, Pattern(20, 4), true, true);
    const struct {
        const char* what;
        uint32_t mechanism;
        const Bytes* blob;
        bool withIv;
        uint32_t keyType, expected;
    } cases[] = {
        {"key-wrap check", kKwp, &tamperedKwp, false, CRYPTO_KEYTYPE_AES, 32},
        {"expected length", kKwp, &goodKwp, false, CRYPTO_KEYTYPE_AES, 16},
        {"padding", kPad, &badPadding, true, CRYPTO_KEYTYPE_AES, 0},
        {"odd password", kPad, &oddPassword, true, CRYPTO_KEYTYPE_PWD, 0},
        {"password without terminator", kPad, &unterminated, true, CRYPTO_KEYTYPE_PWD, 0},
        {"no RSA key", kPad, &notDer, true, CRYPTO_KEYTYPE_RSA_PRIV, 0},
        {"length the key class refuses", kPad, &shortAes, true, CRYPTO_KEYTYPE_AES, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t before = ObjectCount();
        uint64_t handle = 0;
        EXPECT_EQ(g_table.CryptUnwrapKey(c.mechanism, kekHandle, c.blob->data(), Len(*c.blob),
                                         c.withIv ? iv.data() : nullptr, c.withIv ? 16 : 0,
                                         c.keyType, c.expected, &handle),
                  E_FAIL);
        EXPECT_EQ(handle, 0u);
        EXPECT_EQ(ObjectCount(), before);
    }
    // Argument errors keep their own answers.
    uint64_t handle = 0;
    EXPECT_EQ(g_table.CryptUnwrapKey(kPad, kekHandle, goodKwp.data(), Len(goodKwp), iv.data(), 8,
                                     CRYPTO_KEYTYPE_AES, 0, &handle),
              E_VQ_CRYPTO_IVLEN_INVALID);
    EXPECT_EQ(g_table.CryptUnwrapKey(kKwp, kekHandle, goodKwp.data(), Len(goodKwp), iv.data(), 16,
                                     CRYPTO_KEYTYPE_AES, 0, &handle),
              E_VQ_CRYPTO_IVLEN_INVALID);
    EXPECT_EQ(g_table.CryptUnwrapKey(M(CRYPTO_MODE_XTS_WRAP, CRYPTO_ALG_AES), kekHandle,
                                     goodKwp.data(), Len(goodKwp), nullptr, 0, CRYPTO_KEYTYPE_AES,
                                     0, &handle),
              E_VQ_CRYPTO_MECH_INVALID);
    EXPECT_EQ(g_table.CryptUnwrapKey(kKwp, kekHandle, goodKwp.data(), Len(goodKwp), nullptr, 0,
                                     CRYPTO_KEYTYPE_ASYM | CRYPTO_KEYFLAG_PUBLIC | 3, 0, &handle),
              E_VQ_CRYPTO_KEYTYPE_INVALID);
    EXPECT_EQ(g_table.CryptUnwrapKey(kKwp, kekHandle, nullptr, 0, nullptr, 0, CRYPTO_KEYTYPE_AES, 0,
                                     &handle),
              E_INVALIDARG);
    EXPECT_EQ(g_table.CryptUnwrapKey(kKwp, 0, goodKwp.data(), Len(goodKwp), nullptr, 0,
                                     CRYPTO_KEYTYPE_AES, 0, &handle),
              E_VQ_CRYPTO_KEY_INVALID);
    g_table.CryptDestroyObject(kekHandle);
}

TEST(KeyEntries, WrapRules) {
    const Bytes kek = Pattern(32, 0x75);
    const uint64_t kekHandle = ImportSecret(CRYPTO_KEYTYPE_AES, kek);
    const uint64_t target = ImportSecret(CRYPTO_KEYTYPE_AES, Pattern(32, 0x76));
    const uint64_t xts = ImportSecret(CRYPTO_KEYTYPE_AES_DOUBLE, Pattern(64, 0x77));
    const uint64_t rc4 = ImportSecret(CRYPTO_KEYTYPE_RC4, Pattern(16, 0x78));
    uint8_t iv[16] = {}, out[128];
    const struct {
        const char* what;
        uint32_t mechanism;
        uint64_t wrapping, wrapped;
        uint8_t* iv;
        uint32_t ivLength, capacity;
        HRESULT expected;
    } cases[] = {
        {"a key under itself", kKwp, kekHandle, kekHandle, nullptr, 0, 128,
         E_VQ_CRYPTO_KEYTYPE_INVALID},
        {"under RC4, whose keystream repeats", M(CRYPTO_MODE_STREAM, CRYPTO_ALG_RC4), rc4, target,
         nullptr, 0, 128, E_VQ_CRYPTO_MECH_INVALID},
        {"XTS wrap mode", M(CRYPTO_MODE_XTS_WRAP, CRYPTO_ALG_AES), kekHandle, target, iv, 0, 128,
         E_VQ_CRYPTO_MECH_INVALID},
        {"key wrap with an IV", kKwp, kekHandle, target, iv, 16, 128, E_VQ_CRYPTO_IVLEN_INVALID},
        {"padded CBC with an 8-byte IV", kPad, kekHandle, target, iv, 8, 128,
         E_VQ_CRYPTO_IVLEN_INVALID},
        {"padded CBC without IV", kPad, kekHandle, target, nullptr, 16, 128, E_INVALIDARG},
        {"wrapping key of another algorithm", M(CRYPTO_MODE_CBC_PAD, CRYPTO_ALG_DES), kekHandle,
         target, iv, 8, 128, E_VQ_CRYPTO_KEYTYPE_INVALID},
        {"unknown key", kKwp, kekHandle, 0, nullptr, 0, 128, E_VQ_CRYPTO_KEY_INVALID},
        {"double key, padded CBC", kPad, kekHandle, xts, iv, 16, 80, S_OK},
        {"double key, room for 79", kPad, kekHandle, xts, iv, 16, 79, E_TOO_SMALL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t length = c.capacity;
        EXPECT_EQ(g_table.CryptWrapKey(c.mechanism, c.wrapping, c.wrapped, 0, c.iv, c.ivLength, out,
                                       &length),
                  c.expected);
    }
    // With the generate flag the IV is drawn, and the blob opens with it.
    uint8_t drawn[16] = {};
    uint32_t length = sizeof out;
    ASSERT_EQ(g_table.CryptWrapKey(kPad, kekHandle, target, 1, drawn, 16, out, &length), S_OK);
    EXPECT_EQ(length, 48u);
    EXPECT_EQ(EvpCipher("AES-256-CBC", kek, Bytes(drawn, drawn + 16), Bytes(out, out + length),
                        false, true),
              Pattern(32, 0x76));

    // RC4 blobs already stored still unwrap.
    const Bytes secret = Pattern(16, 0x79);
    Bytes blob(16);
    length = 16;
    ASSERT_EQ(g_table.CryptEncrypt(M(CRYPTO_MODE_STREAM, CRYPTO_ALG_RC4), rc4, 0, nullptr, 0,
                                   secret.data(), 16, blob.data(), &length),
              S_OK);
    uint64_t unwrapped = 0;
    ASSERT_EQ(g_table.CryptUnwrapKey(M(CRYPTO_MODE_STREAM, CRYPTO_ALG_RC4), rc4, blob.data(), 16,
                                     nullptr, 0, CRYPTO_KEYTYPE_AES, 16, &unwrapped),
              S_OK);
    EXPECT_EQ(Hex(EcbProbe(unwrapped, CRYPTO_ALG_AES)),
              Hex(EvpEcbBlock("AES-128-ECB", secret, Bytes(16, 0))));
    for (uint64_t h : {kekHandle, target, xts, rc4, unwrapped})
        g_table.CryptDestroyObject(h);
}

Bytes BnBytes(EVP_PKEY* pkey, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1);
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// An RSA private key made by OpenSSL, enciphered as its PKCS#1 DER, unwraps
// into private and public objects, and wraps back to the same DER.
TEST(KeyEntries, RsaKeys) {
    EVP_PKEY* pkey = EVP_RSA_gen(1024);
    ASSERT_NE(pkey, nullptr);
    unsigned char* derBytes = nullptr;
    const int derLength = i2d_PrivateKey(pkey, &derBytes);
    ASSERT_GT(derLength, 0);
    const Bytes der(derBytes, derBytes + derLength);
    OPENSSL_free(derBytes);
    const Bytes n = BnBytes(pkey, OSSL_PKEY_PARAM_RSA_N), e = BnBytes(pkey, OSSL_PKEY_PARAM_RSA_E);
    EVP_PKEY_free(pkey);

    const Bytes kek = Pattern(32, 0x7A), iv = Pattern(16, 0x7B);
    const uint64_t kekHandle = ImportSecret(CRYPTO_KEYTYPE_AES, kek);
    const Bytes blob = EvpCipher("AES-256-CBC", kek, iv, der, true, true);

    uint64_t privateKey = 0, publicKey = 0;
    ASSERT_EQ(g_table.CryptUnwrapKey(kPad, kekHandle, blob.data(), Len(blob), iv.data(), 16,
                                     CRYPTO_KEYTYPE_RSA_PRIV, 128, &privateKey),
              S_OK);
    ASSERT_EQ(g_table.CryptUnwrapKey(kPad, kekHandle, blob.data(), Len(blob), iv.data(), 16,
                                     CRYPTO_KEYTYPE_RSA_PUB, 0, &publicKey),
              S_OK);
    EXPECT_EQ(ObjectSize(privateKey), 128u);
    EXPECT_EQ(ObjectSize(publicKey), 128u);
    uint64_t wrong = 0;
    EXPECT_EQ(g_table.CryptUnwrapKey(kPad, kekHandle, blob.data(), Len(blob), iv.data(), 16,
                                     CRYPTO_KEYTYPE_RSA_PRIV, 256, &wrong),
              E_FAIL);

    Bytes wrapped(der.size() + 32);
    Bytes wrapIv = iv;
    uint32_t length = Len(wrapped);
    ASSERT_EQ(g_table.CryptWrapKey(kPad, kekHandle, privateKey, 0, wrapIv.data(), 16,
                                   wrapped.data(), &length),
              S_OK);
    wrapped.resize(length);
    EXPECT_EQ(wrapped, blob);

    // From modulus and exponent.
    uint64_t imported = 0;
    ASSERT_EQ(g_table.CryptImportRsaPublicKey(CRYPTO_KEYTYPE_RSA_PUB, n.data(), Len(n), e.data(),
                                              Len(e), &imported),
              S_OK);
    EXPECT_EQ(ObjectSize(imported), 128u);
    // It keeps no encoding, so there is nothing to wrap.
    length = Len(wrapped);
    EXPECT_EQ(g_table.CryptWrapKey(kPad, kekHandle, imported, 0, wrapIv.data(), 16, wrapped.data(),
                                   &length),
              E_FAIL);
    uint64_t handle = 0;
    EXPECT_EQ(g_table.CryptImportRsaPublicKey(CRYPTO_KEYTYPE_RSA_PUB, n.data(), Len(n), e.data(), 0,
                                              &handle),
              E_INVALIDARG);
    EXPECT_EQ(g_table.CryptImportRsaPublicKey(CRYPTO_KEYTYPE_DH_PUB, n.data(), Len(n), e.data(),
                                              Len(e), &handle),
              E_NOTFOUND);
    EXPECT_EQ(g_table.CryptImportRsaPublicKey(CRYPTO_KEYTYPE_AES, n.data(), Len(n), e.data(),
                                              Len(e), &handle),
              E_VQ_CRYPTO_KEYTYPE_INVALID);
    const Bytes zeroLed = [&] {
        Bytes z{0};
        z.insert(z.end(), n.begin(), n.end());
        return z;
    }();
    EXPECT_EQ(g_table.CryptImportRsaPublicKey(CRYPTO_KEYTYPE_RSA_PUB, zeroLed.data(), Len(zeroLed),
                                              e.data(), Len(e), &handle),
              E_VQ_CRYPTO_KEY_INVALID);
    for (uint64_t h : {kekHandle, privateKey, publicKey, imported})
        g_table.CryptDestroyObject(h);
}

} // namespace
