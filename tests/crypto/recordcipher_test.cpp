// The record payload cipher: its output against an OpenSSL composition of the
// same mode (CBC over whole blocks, the last partial block XORed with the
// AES encryption of the previous ciphertext block), and the search for the end
// of an enciphered record followed by other bytes, for every position of the
// record's last item header relative to the block boundaries.
#include "crypto/recordcipher.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/registry.h"
#include "tests/support/tempdir.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kDefaultKey[16] = {0x5E, 0x1F, 0x93, 0x07, 0xC4, 0x2A, 0x6B, 0xD8,
                                 0x71, 0x3E, 0xA9, 0x50, 0x0C, 0xF6, 0x84, 0x2D};

Bytes OpenSslEcb(const uint8_t* key, const uint8_t* block) {
    Bytes out(32);
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, block, 16);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(16);
    return out;
}

// CBC over the whole blocks (no padding), the tail XORed with E(last block or IV).
Bytes OpenSslCbcStream(const uint8_t* key, const uint8_t* iv, const Bytes& plain) {
    const size_t whole = plain.size() / 16 * 16;
    Bytes out(plain.size() + 16);
    int n = 0;
    if (whole) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(whole));
        EVP_CIPHER_CTX_free(ctx);
    }
    out.resize(plain.size());
    if (whole != plain.size()) {
        Bytes pad = OpenSslEcb(key, whole ? out.data() + whole - 16 : iv);
        for (size_t i = whole; i < plain.size(); ++i)
            out[i] = plain[i] ^ pad[i - whole];
    }
    return out;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 37);
    return b;
}

void PutItem(Bytes& out, uint16_t tag, uint8_t type, const Bytes& value) {
    out.push_back(static_cast<uint8_t>(tag >> 8));
    out.push_back(static_cast<uint8_t>(tag));
    out.push_back(type);
    out.push_back(0);
    const uint32_t n = static_cast<uint32_t>(value.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(n >> shift));
    out.insert(out.end(), value.begin(), value.end());
}

const RecordSchemaEntry kSchema[] = {
    {1, 0, RECORD_TYPE_BINARY5, 0, RECORD_COUNT_UNLIMITED},
    {2, 0, RECORD_TYPE_BOOL, 0, RECORD_COUNT_UNLIMITED},
    {0, 0, 0, 0, 0},
};

// A record of a binary item with an a-byte value and a boolean item after it:
// 8 + a + 9 bytes, the boolean's header starting at offset 8 + a.
Bytes TwoItemRecord(uint32_t a) {
    Bytes record;
    PutItem(record, 1, RECORD_TYPE_BINARY5, Pattern(a, 0x40));
    PutItem(record, 2, RECORD_TYPE_BOOL, Bytes{1});
    return record;
}

// Region = IV | record enciphered alone | other bytes.
Bytes SealRegion(const Bytes& record, const Bytes& after) {
    Bytes region(16);
    region.insert(region.end(), record.begin(), record.end());
    EXPECT_EQ(S_OK, RecordEncipher(region.data(), 16, region.data() + 16,
                                   static_cast<uint32_t>(record.size())));
    region.insert(region.end(), after.begin(), after.end());
    return region;
}

TEST(RecordCipher, MatchesOpenSslCompositionOfTheMode) {
    for (size_t n : {1u, 5u, 15u, 16u, 17u, 40u, 64u, 100u}) {
        SCOPED_TRACE(n);
        Bytes plain = Pattern(n, 3);
        Bytes region = Pattern(16, 0x90); // the IV
        region.insert(region.end(), plain.begin(), plain.end());
        ASSERT_EQ(S_OK, RecordEncipherWithIv(region.data(), 16, region.data() + 16,
                                             static_cast<uint32_t>(n)));
        const Bytes iv(region.begin(), region.begin() + 16);
        EXPECT_EQ(Pattern(16, 0x90), iv) << "the IV stays";
        EXPECT_EQ(OpenSslCbcStream(kDefaultKey, iv.data(), plain),
                  Bytes(region.begin() + 16, region.end()));
        ASSERT_EQ(S_OK,
                  RecordDecipher(region.data(), 16, region.data() + 16, static_cast<uint32_t>(n)));
        EXPECT_EQ(plain, Bytes(region.begin() + 16, region.end()));
    }
}

TEST(RecordCipher, FreshIvEachTimeAndEmptyPayloads) {
    Bytes a(16 + 5, 7), b(16 + 5, 7);
    ASSERT_EQ(S_OK, RecordEncipher(a.data(), 16, a.data() + 16, 5));
    ASSERT_EQ(S_OK, RecordEncipher(b.data(), 16, b.data() + 16, 5));
    EXPECT_NE(a, b);
    // A 5-byte payload stays 5 bytes: the XOR with the encryption of the IV.
    Bytes pad = OpenSslEcb(kDefaultKey, a.data());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(7 ^ pad[i], a[16 + i]);

    Bytes ivOnly(16, 0);
    EXPECT_EQ(S_OK, RecordEncipher(ivOnly.data(), 16, ivOnly.data() + 16, 0));
    EXPECT_NE(Bytes(16, 0), ivOnly) << "the IV is written even without payload";
    EXPECT_EQ(S_OK, RecordDecipher(ivOnly.data(), 16, ivOnly.data() + 16, 0));
    EXPECT_EQ(E_INTERNAL, RecordEncipherWithIv(ivOnly.data(), 16, ivOnly.data() + 16, 0));
    Bytes odd(8 + 4, 0);
    EXPECT_EQ(E_INTERNAL, RecordEncipherWithIv(odd.data(), 8, odd.data() + 8, 4))
        << "the IV must be one block";
}

TEST(RecordCipher, ParseFindsARecordFollowedByOtherBytes) {
    // A 40-byte record in a 16 + 64-byte region whose last 24 bytes are other data.
    Bytes record;
    PutItem(record, 1, RECORD_TYPE_BINARY5, Pattern(32, 1));
    ASSERT_EQ(40u, record.size());
    Bytes region = SealRegion(record, Pattern(24, 0xC3));
    uint32_t end = 0;
    ASSERT_EQ(S_OK, RecordParseEnciphered(region.data(), 80, 16, kSchema, &end));
    EXPECT_EQ(56u, end);
    EXPECT_EQ(record, Bytes(region.begin() + 16, region.begin() + 56));

    // A record that fills the region ends at its size.
    region = SealRegion(record, {});
    ASSERT_EQ(S_OK, RecordParseEnciphered(region.data(), 56, 16, kSchema, &end));
    EXPECT_EQ(56u, end);
    EXPECT_EQ(record, Bytes(region.begin() + 16, region.end()));
}

// Every position of the last item's header relative to the blocks, with and
// without other bytes after the record. A header that starts in the record's
// final partial block must not be lost, also when the item before it ends
// exactly on a block boundary.
TEST(RecordCipher, ParseKeepsAnItemWhoseHeaderStartsInTheFinalPartialBlock) {
    for (uint32_t a = 0; a <= 56; ++a) {
        const Bytes record = TwoItemRecord(a);
        for (size_t after : {0u, 1u, 7u, 16u, 24u, 33u}) {
            SCOPED_TRACE("value " + std::to_string(a) + ", bytes after " + std::to_string(after));
            Bytes region = SealRegion(record, Pattern(after, static_cast<uint8_t>(a * 11)));
            uint32_t end = 0;
            ASSERT_EQ(S_OK,
                      RecordParseEnciphered(region.data(), static_cast<uint32_t>(region.size()), 16,
                                            kSchema, &end));
            ASSERT_EQ(16 + record.size(), end);
            EXPECT_EQ(record, Bytes(region.begin() + 16, region.begin() + end));
        }
    }
}

TEST(RecordCipher, ParseRefusesWhatHoldsNoRecord) {
    Bytes region = SealRegion(Pattern(3, 9), Pattern(4, 1)); // not an item
    EXPECT_EQ(E_INVALID_DATA,
              RecordParseEnciphered(region.data(), static_cast<uint32_t>(region.size()), 16,
                                    kSchema, nullptr));
    Bytes ivOnly(16, 0);
    EXPECT_EQ(E_INVALID_DATA, RecordParseEnciphered(ivOnly.data(), 16, 16, kSchema, nullptr));
    EXPECT_EQ(E_INVALIDARG, RecordParseEnciphered(ivOnly.data(), 8, 16, kSchema, nullptr));
}

// The record key is a machine setting with the built-in value as its default.
TEST(RecordCipher, KeyComesFromTheMachineSettingWhenItHoldsSixteenBytes) {
    vyntest::TempDir dir;
    const std::wstring base(dir.path().begin(), dir.path().end()); // ASCII temp path
    const std::wstring machine = base + L"/machine.registry";
    const std::wstring user = base + L"/user.registry";
    const std::wstring users = base + L"/users.registry";
    RegistryResetHives();
    ASSERT_EQ(S_OK, RegistrySetHives(machine.c_str(), user.c_str(), users.c_str()));
    ASSERT_EQ(S_OK, RegistrySetProductKey(L"vyn_free"));

    uint8_t key[16];
    RecordGetKey(key);
    EXPECT_EQ(0, memcmp(key, kDefaultKey, 16)) << "no value: the default";

    const Bytes other = Pattern(16, 0x21);
    ASSERT_EQ(S_OK, RegWriteBinary(kRegRootMachineProduct, kRecordKeySettingPath,
                                   kRecordKeySettingValue, other.data(), 16));
    RecordGetKey(key);
    EXPECT_EQ(0, memcmp(key, other.data(), 16));
    Bytes plain = Pattern(21, 4);
    Bytes region = Pattern(16, 0x55);
    region.insert(region.end(), plain.begin(), plain.end());
    ASSERT_EQ(S_OK, RecordEncipherWithIv(region.data(), 16, region.data() + 16, 21));
    EXPECT_EQ(OpenSslCbcStream(other.data(), Pattern(16, 0x55).data(), plain),
              Bytes(region.begin() + 16, region.end()));

    ASSERT_EQ(S_OK, RegWriteBinary(kRegRootMachineProduct, kRecordKeySettingPath,
                                   kRecordKeySettingValue, other.data(), 15));
    RecordGetKey(key);
    EXPECT_EQ(0, memcmp(key, kDefaultKey, 16)) << "a value of another length is not a key";
    RegistryResetHives();
}

// The key is read from the hive once and again only when the hive changes:
// here another writer replaces the hive file (a new file renamed over it) and
// then rewrites it in place with the same length, between calls, and each
// encipherment and parse uses the key the file holds at that moment.
TEST(RecordCipher, KeyFollowsTheHiveFileWhenAnotherWriterChangesIt) {
    vyntest::TempDir dir;
    const std::wstring base(dir.path().begin(), dir.path().end()); // ASCII temp path
    const std::wstring machine = base + L"/machine.registry";
    const std::wstring user = base + L"/user.registry";
    const std::wstring users = base + L"/users.registry";
    const std::string machinePath = dir.file("machine.registry");
    RegistryResetHives();
    ASSERT_EQ(S_OK, RegistrySetHives(machine.c_str(), user.c_str(), users.c_str()));
    ASSERT_EQ(S_OK, RegistrySetProductKey(L"vyn_free"));

    // The hive file's text for each key, as the store writes it.
    const Bytes keys[] = {Pattern(16, 0x11), Pattern(16, 0x22), Pattern(16, 0x33)};
    std::string texts[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(S_OK, RegWriteBinary(kRegRootMachineProduct, kRecordKeySettingPath,
                                       kRecordKeySettingValue, keys[i].data(), 16));
        texts[i] = ReadText(machinePath);
    }
    ASSERT_EQ(texts[1].size(), texts[2].size());
    ASSERT_EQ(S_OK, RegWriteBinary(kRegRootMachineProduct, kRecordKeySettingPath,
                                   kRecordKeySettingValue, keys[0].data(), 16));

    const Bytes iv = Pattern(16, 0x55);
    const Bytes plain = Pattern(21, 4);
    auto encipheredUnder = [&](const Bytes& key) {
        SCOPED_TRACE(static_cast<int>(key[0]));
        Bytes region = iv;
        region.insert(region.end(), plain.begin(), plain.end());
        EXPECT_EQ(S_OK, RecordEncipherWithIv(region.data(), 16, region.data() + 16, 21));
        EXPECT_EQ(OpenSslCbcStream(key.data(), iv.data(), plain),
                  Bytes(region.begin() + 16, region.end()));
    };
    auto parsesUnder = [&](const Bytes& key) {
        // A record enciphered under key by OpenSSL, followed by other bytes.
        const Bytes record = TwoItemRecord(21);
        Bytes region = iv;
        const Bytes sealed = OpenSslCbcStream(key.data(), iv.data(), record);
        region.insert(region.end(), sealed.begin(), sealed.end());
        region.insert(region.end(), 7, 0xEE);
        uint32_t end = 0;
        EXPECT_EQ(S_OK, RecordParseEnciphered(region.data(), static_cast<uint32_t>(region.size()),
                                              16, kSchema, &end));
        EXPECT_EQ(end, 16 + record.size());
        EXPECT_EQ(Bytes(region.begin() + 16, region.begin() + end), record);
    };
    encipheredUnder(keys[0]);
    encipheredUnder(keys[0]);

    // Another writer saves a new hive: a new file renamed over the old one.
    const std::string fresh = dir.file("machine.registry.new");
    WriteText(fresh, texts[1]);
    ASSERT_EQ(0, rename(fresh.c_str(), machinePath.c_str()));
    encipheredUnder(keys[1]);
    parsesUnder(keys[1]);

    // ... and rewrites it in place, same length, at once.
    WriteText(machinePath, texts[2]);
    encipheredUnder(keys[2]);
    parsesUnder(keys[2]);

    // ... and removes the value: the default again.
    ASSERT_EQ(S_OK, RegDeleteValueAt(kRegRootMachineProduct, kRecordKeySettingPath,
                                     kRecordKeySettingValue));
    encipheredUnder(Bytes(kDefaultKey, kDefaultKey + 16));
    RegistryResetHives();
}

} // namespace
