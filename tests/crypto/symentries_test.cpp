// The one-buffer cipher entries through the function table: output lengths,
// ECB, CBC, padded CBC, the stream tail, ciphertext stealing and GCM checked
// against OpenSSL's EVP ciphers, and the order of the argument, key and IV
// checks.
#include <cstring>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "runtime/status.h"
#include "tests/crypto/entries_support.h"

namespace {

using namespace entrytest;

constexpr uint32_t M(uint32_t mode, uint32_t algorithm) {
    return CryptoMechanism(mode, algorithm);
}

TEST(CipherEntries, BlockSizeAndOutputLength) {
    EXPECT_EQ(g_table.CryptGetBlockSize(M(CRYPTO_MODE_CBC, CRYPTO_ALG_AES)), 16u);
    EXPECT_EQ(g_table.CryptGetBlockSize(M(CRYPTO_MODE_CBC, CRYPTO_ALG_DES)), 8u);
    EXPECT_EQ(g_table.CryptGetBlockSize(M(CRYPTO_MODE_STREAM, CRYPTO_ALG_RC4)), 0u);
    EXPECT_EQ(g_table.CryptGetBlockSize(M(CRYPTO_MODE_CBC, 99)), 0u);

    const struct {
        uint32_t mode, algorithm, n, expected;
    } cases[] = {
        {CRYPTO_MODE_CBC_PAD, CRYPTO_ALG_AES, 0, 16},
        {CRYPTO_MODE_CBC_PAD, CRYPTO_ALG_AES, 15, 16},
        {CRYPTO_MODE_CBC_PAD, CRYPTO_ALG_AES, 16, 32},
        {CRYPTO_MODE_CBC_PAD, CRYPTO_ALG_DES, 8, 16},
        {CRYPTO_MODE_CBC, CRYPTO_ALG_AES, 17, 32},
        {CRYPTO_MODE_ECB, CRYPTO_ALG_AES, 1, 16},
        {CRYPTO_MODE_KWP, CRYPTO_ALG_AES, 32, 40},
        {CRYPTO_MODE_KWP, CRYPTO_ALG_AES, 33, 48},
        {CRYPTO_MODE_KWP, CRYPTO_ALG_AES, 0, 0},
        {CRYPTO_MODE_GCM, CRYPTO_ALG_AES, 33, 33},
        {CRYPTO_MODE_CBC_STREAM, CRYPTO_ALG_AES, 33, 33},
        {CRYPTO_MODE_CBC_CTS, CRYPTO_ALG_AES, 33, 33},
        {CRYPTO_MODE_XTS, CRYPTO_ALG_AES, 520, 520},
        {CRYPTO_MODE_SECTOR, CRYPTO_ALG_AES, 512, 0},
        {CRYPTO_MODE_XTS_WRAP, CRYPTO_ALG_AES, 32, 0},
        {CRYPTO_MODE_STREAM, CRYPTO_ALG_RC4, 10, 0}, // RC4 has no block size
        // A padded length beyond 32 bits cannot be produced.
        {CRYPTO_MODE_CBC_PAD, CRYPTO_ALG_AES, 0xFFFFFFF8u, 0},
        {CRYPTO_MODE_CBC, CRYPTO_ALG_AES, 0xFFFFFFF8u, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mode << " " << std::dec << c.n);
        EXPECT_EQ(g_table.CryptGetOutputLength(M(c.mode, c.algorithm), c.n), c.expected);
    }
}

// Every IV mode and ECB against OpenSSL, with both key sizes of AES and with
// triple DES, for lengths around the block size; then back.
TEST(CipherEntries, MatchOpenSsl) {
    const struct {
        const char* evpName; // CBC name; the other modes are derived from it
        uint32_t algorithm;
        size_t keyLength;
    } ciphers[] = {
        {"AES-128", CRYPTO_ALG_AES, 16},
        {"AES-256", CRYPTO_ALG_AES, 32},
        {"DES-EDE3", CRYPTO_ALG_DES, 24},
    };
    const size_t lengths[] = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 100, 512};
    for (const auto& c : ciphers) {
        const std::string base = c.evpName;
        const Bytes key = Pattern(c.keyLength, 0x31);
        const uint64_t handle = ImportSecret(CRYPTO_KEYTYPE_SYM | c.algorithm, key);
        const uint32_t b = g_table.CryptGetBlockSize(M(CRYPTO_MODE_CBC, c.algorithm));
        const bool des = c.algorithm == CRYPTO_ALG_DES;
        for (size_t n : lengths) {
            for (uint32_t mode : {CRYPTO_MODE_ECB, CRYPTO_MODE_CBC, CRYPTO_MODE_CBC_PAD,
                                  CRYPTO_MODE_CBC_STREAM, CRYPTO_MODE_CBC_CTS}) {
                SCOPED_TRACE(testing::Message()
                             << base << " mode " << std::hex << mode << std::dec << " n=" << n);
                const bool whole = n % b == 0 && n != 0;
                if ((mode == CRYPTO_MODE_ECB || mode == CRYPTO_MODE_CBC) && !whole)
                    continue; // refused below
                if (mode == CRYPTO_MODE_CBC_STREAM || mode == CRYPTO_MODE_CBC_CTS) {
                    if (n == 0)
                        continue;
                }
                const Bytes plain = Pattern(n, static_cast<uint8_t>(n));
                const bool takesIv = mode != CRYPTO_MODE_ECB;
                Bytes iv = takesIv ? Pattern(b, 0x90) : Bytes();
                const uint32_t mechanism = M(mode, c.algorithm);
                Bytes cipher(g_table.CryptGetOutputLength(mechanism, Len(plain)) + 8);
                uint32_t length = Len(cipher);
                ASSERT_EQ(g_table.CryptEncrypt(mechanism, handle, 0, iv.data(), Len(iv),
                                               plain.data(), Len(plain), cipher.data(), &length),
                          S_OK);
                cipher.resize(length);

                Bytes expected;
                bool compare = true;
                switch (mode) {
                case CRYPTO_MODE_ECB:
                    expected = EvpCipher(base + "-ECB", key, {}, plain, true);
                    break;
                case CRYPTO_MODE_CBC:
                    expected = EvpCipher(base + "-CBC", key, iv, plain, true);
                    break;
                case CRYPTO_MODE_CBC_PAD:
                    expected = EvpCipher(base + "-CBC", key, iv, plain, true, true);
                    break;
                case CRYPTO_MODE_CBC_STREAM: {
                    // Whole blocks in CBC; the tail XORed with the encryption of
                    // the last ciphertext block (or of the IV).
                    const size_t whole_n = n - n % b;
                    expected = whole_n
                                   ? EvpCipher(base + "-CBC", key, iv,
                                               Bytes(plain.begin(), plain.begin() + whole_n), true)
                                   : Bytes();
                    const Bytes last = whole_n ? Bytes(expected.end() - b, expected.end()) : iv;
                    const Bytes pad = EvpEcbBlock(base + "-ECB", key, last);
                    for (size_t i = whole_n; i < n; ++i)
                        expected.push_back(plain[i] ^ pad[i - whole_n]);
                    break;
                }
                case CRYPTO_MODE_CBC_CTS:
                    // OpenSSL has CS3 for AES only, and only above one block.
                    compare = n > b && !des;
                    if (compare)
                        expected = EvpCipher(base + "-CBC-CTS", key, iv, plain, true);
                    break;
                }
                if (compare) {
                    EXPECT_EQ(Hex(cipher), Hex(expected));
                }

                Bytes back(cipher.size());
                uint32_t backLength = Len(back);
                ASSERT_EQ(g_table.CryptDecrypt(mechanism, handle, iv.data(), Len(iv), cipher.data(),
                                               Len(cipher), back.data(), &backLength),
                          S_OK);
                back.resize(backLength);
                EXPECT_EQ(back, plain);
            }
        }
        g_table.CryptDestroyObject(handle);
    }
}

TEST(CipherEntries, GcmMatchesOpenSsl) {
    const Bytes key = Pattern(32, 0x44), aad = Pattern(13, 0x02);
    const uint64_t handle = ImportSecret(CRYPTO_KEYTYPE_AES, key);
    const uint32_t mechanism = M(CRYPTO_MODE_GCM, CRYPTO_ALG_AES);
    for (size_t n : {size_t(0), size_t(1), size_t(16), size_t(77)}) {
        SCOPED_TRACE(n);
        const Bytes plain = Pattern(n, 0x5A);
        Bytes iv(16, 0);              // a longer IV buffer: all of it is drawn, 12 bytes are used
        Bytes cipher(n + 1), tag(16); // never an empty (null) output buffer
        uint32_t length = Len(cipher);
        ASSERT_EQ(g_table.CryptGcmEncrypt(mechanism, handle, 1, iv.data(), Len(iv), plain.data(),
                                          Len(plain), aad.data(), Len(aad), cipher.data(), &length,
                                          tag.data(), Len(tag)),
                  S_OK);
        EXPECT_EQ(length, n);
        EXPECT_NE(Bytes(iv.begin() + 12, iv.end()), Bytes(4, 0)) << "the IV tail was not drawn";

        // OpenSSL decrypts it with the first 12 IV bytes.
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        Bytes opened(n + 16);
        int out = 0, final = 0;
        ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data()), 1);
        EVP_DecryptUpdate(ctx, nullptr, &out, aad.data(), static_cast<int>(aad.size()));
        if (n != 0)
            EVP_DecryptUpdate(ctx, opened.data(), &out, cipher.data(), static_cast<int>(n));
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
        EXPECT_EQ(EVP_DecryptFinal_ex(ctx, opened.data() + out, &final), 1) << "tag refused";
        EVP_CIPHER_CTX_free(ctx);
        opened.resize(n);
        EXPECT_EQ(opened, plain);

        Bytes back(n + 1, 0xEE);
        uint32_t backLength = Len(back);
        ASSERT_EQ(g_table.CryptGcmDecrypt(mechanism, handle, iv.data(), 12, cipher.data(),
                                          static_cast<uint32_t>(n), aad.data(), Len(aad),
                                          tag.data(), 16, back.data(), &backLength),
                  S_OK);
        back.resize(n);
        EXPECT_EQ(back, plain);

        // A flipped tag bit: refused, nothing written.
        tag[5] ^= 0x10;
        Bytes untouched(n + 1, 0xEE);
        backLength = Len(untouched);
        EXPECT_EQ(g_table.CryptGcmDecrypt(mechanism, handle, iv.data(), 12, cipher.data(),
                                          static_cast<uint32_t>(n), aad.data(), Len(aad),
                                          tag.data(), 16, untouched.data(), &backLength),
                  E_FAIL);
        EXPECT_EQ(untouched, Bytes(n + 1, 0xEE));
    }
    g_table.CryptDestroyObject(handle);
}

TEST(CipherEntries, CheckOrder) {
    const uint64_t aes = ImportSecret(CRYPTO_KEYTYPE_AES, Pattern(32, 1));
    const uint64_t xts = ImportSecret(CRYPTO_KEYTYPE_AES_DOUBLE, Pattern(64, 2));
    const uint64_t des = ImportSecret(CRYPTO_KEYTYPE_DES, Pattern(24, 3));
    const Bytes plain = Pattern(16, 9);
    uint8_t iv[16] = {}, out[64] = {}, tag[16] = {};
    const uint32_t cbc = M(CRYPTO_MODE_CBC, CRYPTO_ALG_AES);
    const uint32_t pad = M(CRYPTO_MODE_CBC_PAD, CRYPTO_ALG_AES);
    const uint32_t ecb = M(CRYPTO_MODE_ECB, CRYPTO_ALG_AES);
    const uint32_t gcm = M(CRYPTO_MODE_GCM, CRYPTO_ALG_AES);
    const struct {
        const char* what;
        uint32_t mechanism;
        uint64_t key;
        uint8_t* iv;
        uint32_t ivLength;
        uint32_t n, capacity;
        HRESULT expected;
    } cases[] = {
        {"padded 16 into 31", pad, aes, iv, 16, 16, 31, E_TOO_SMALL},
        {"ECB with an IV", ecb, aes, iv, 16, 16, 64, E_VQ_CRYPTO_IVLEN_INVALID},
        {"CBC with a 12-byte IV", cbc, aes, iv, 12, 16, 64, E_VQ_CRYPTO_IVLEN_INVALID},
        {"CBC with a null IV", cbc, aes, nullptr, 16, 16, 64, E_INVALIDARG},
        {"GCM through the plain entry", gcm, aes, iv, 12, 16, 64, E_VQ_CRYPTO_MECH_INVALID},
        {"XTS through the plain entry", M(CRYPTO_MODE_XTS, CRYPTO_ALG_AES), aes, nullptr, 0, 16, 64,
         E_VQ_CRYPTO_MECH_INVALID},
        {"double key", cbc, xts, iv, 16, 16, 64, E_VQ_CRYPTO_KEYTYPE_INVALID},
        {"DES key with an AES mechanism", cbc, des, iv, 16, 16, 64, E_VQ_CRYPTO_KEYTYPE_INVALID},
        {"handle 0", cbc, 0, iv, 16, 16, 64, E_VQ_CRYPTO_KEY_INVALID},
        {"unknown algorithm", M(CRYPTO_MODE_CBC, 99), aes, iv, 16, 16, 64,
         E_VQ_CRYPTO_MECH_INVALID},
        {"CBC on a partial block", cbc, aes, iv, 16, 15, 64, E_FAIL},
        {"capacity below n", M(CRYPTO_MODE_CBC_CTS, CRYPTO_ALG_AES), aes, iv, 16, 16, 15,
         E_TOO_SMALL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t length = c.capacity;
        EXPECT_EQ(g_table.CryptEncrypt(c.mechanism, c.key, 0, c.iv, c.ivLength, plain.data(), c.n,
                                       out, &length),
                  c.expected);
        length = c.capacity;
        if (c.mechanism != pad && c.expected != E_FAIL) {
            EXPECT_EQ(g_table.CryptDecrypt(c.mechanism, c.key, c.iv, c.ivLength, plain.data(), c.n,
                                           out, &length),
                      c.expected);
        }
    }
    uint32_t length = 32;
    EXPECT_EQ(g_table.CryptEncrypt(pad, aes, 0, iv, 16, plain.data(), 16, out, &length), S_OK);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(g_table.CryptEncrypt(pad, aes, 0, iv, 16, plain.data(), 16, nullptr, &length),
              E_INVALIDARG);
    // Bad padding.
    uint8_t junk[32] = {1, 2, 3};
    length = sizeof junk;
    EXPECT_EQ(g_table.CryptDecrypt(pad, aes, iv, 16, junk, sizeof junk, out, &length), E_FAIL);

    // The generate flag draws the IV.
    uint8_t drawn[16] = {};
    length = 32;
    EXPECT_EQ(g_table.CryptEncrypt(pad, aes, 1, drawn, 16, plain.data(), 16, out, &length), S_OK);
    EXPECT_NE(Bytes(drawn, drawn + 16), Bytes(16, 0));

    // GCM: short IV, wrong tag length.
    length = 16;
    EXPECT_EQ(g_table.CryptGcmEncrypt(gcm, aes, 0, iv, 11, plain.data(), 16, nullptr, 0, out,
                                      &length, tag, 16),
              E_VQ_CRYPTO_IVLEN_INVALID);
    EXPECT_EQ(g_table.CryptGcmEncrypt(gcm, aes, 0, iv, 12, plain.data(), 16, nullptr, 0, out,
                                      &length, tag, 12),
              E_FAIL);
    EXPECT_EQ(g_table.CryptGcmEncrypt(cbc, aes, 0, iv, 12, plain.data(), 16, nullptr, 0, out,
                                      &length, tag, 16),
              E_VQ_CRYPTO_MECH_INVALID);
    EXPECT_EQ(g_table.CryptGcmEncrypt(gcm, aes, 0, iv, 12, plain.data(), 16, nullptr, 0, out,
                                      &length, nullptr, 16),
              E_INVALIDARG);
    for (uint64_t h : {aes, xts, des})
        g_table.CryptDestroyObject(h);
}

// RC4 writes exactly n bytes whatever room the caller gives; every call starts
// the keystream afresh.
TEST(CipherEntries, Rc4Stream) {
    const uint64_t rc4 = ImportSecret(CRYPTO_KEYTYPE_RC4, Pattern(16, 7));
    const uint32_t mechanism = M(CRYPTO_MODE_STREAM, CRYPTO_ALG_RC4);
    const Bytes plain = Pattern(40, 1);
    Bytes a(64), b(64);
    uint32_t la = Len(a), lb = 40;
    ASSERT_EQ(g_table.CryptEncrypt(mechanism, rc4, 0, nullptr, 0, plain.data(), 40, a.data(), &la),
              S_OK);
    ASSERT_EQ(g_table.CryptEncrypt(mechanism, rc4, 0, nullptr, 0, plain.data(), 40, b.data(), &lb),
              S_OK);
    EXPECT_EQ(la, 40u);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 40), Bytes(b.begin(), b.begin() + 40));
    uint32_t small = 39;
    EXPECT_EQ(
        g_table.CryptEncrypt(mechanism, rc4, 0, nullptr, 0, plain.data(), 40, a.data(), &small),
        E_TOO_SMALL);
    g_table.CryptDestroyObject(rc4);
}

} // namespace
