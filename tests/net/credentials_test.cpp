// Credential protection and cache: the protected form rebuilt with the
// openssl command line for secrets of every tail length, the refusals of a
// changed or short value, the credential key setting, the cache under case
// changes, callbacks and threads, the sign-in error rule and the domain
// aliases read from their reserved values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "net/credentials.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

namespace {

struct Counted {
    CountedString p = nullptr;
    ~Counted() { CountedStringFree(p); }
    std::string bytes() const {
        return std::string(reinterpret_cast<const char*>(p), CountedStringByteLen(p));
    }
};

CountedString FromBytes(const std::string& bytes) {
    return CountedStringAllocBytes(bytes.data(), bytes.size());
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string OpensslEnc(const vyntest::TempDir& dir, const std::string& cipher,
                       const std::string& keyHex, const std::string& ivHex,
                       const std::string& input) {
    std::string path = dir.write("in.bin", input);
    std::vector<std::string> argv = {"openssl", "enc",  "-" + cipher, "-nopad",
                                     "-K",      keyHex, "-in",        path};
    if (!ivHex.empty()) {
        argv.push_back("-iv");
        argv.push_back(ivHex);
    }
    vyntest::ProcessResult result = vyntest::RunProgram(argv);
    EXPECT_EQ(result.exitCode, 0) << cipher;
    return result.output;
}

constexpr char kKeyHex[] = "000102030405060708090a0b0c0d0e0f";

TEST(CredentialProtection, MatchesOpensslCbcWithTheTailXoredWithTheLastBlockEnciphered) {
    if (!vyntest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    vyntest::ScopedSettingsOverride settings;
    ASSERT_EQ(settings.SetReserved(kReservedCredentialKey, L"000102030405060708090A0B0C0D0E0F"),
              S_OK);
    vyntest::TempDir dir;
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 32u, 45u}) {
        SCOPED_TRACE(length);
        std::string secret;
        for (size_t i = 0; i < length; ++i)
            secret += static_cast<char>(0x41 + i * 7);
        Counted in{FromBytes(secret)};
        Counted out;
        ASSERT_EQ(ProtectText(in.p, &out.p), S_OK);
        const std::string form = out.bytes();
        ASSERT_EQ(form.size(), 20 + length);
        EXPECT_EQ(form.substr(0, 4), "_vq_");
        const std::string iv = form.substr(4, 16);

        const size_t whole = length / 16 * 16;
        std::string expected;
        if (whole != 0)
            expected = OpensslEnc(dir, "aes-128-cbc", kKeyHex, Hex(iv), secret.substr(0, whole));
        if (length > whole) {
            const std::string last = whole != 0 ? expected.substr(whole - 16, 16) : iv;
            const std::string pad = OpensslEnc(dir, "aes-128-ecb", kKeyHex, "", last);
            ASSERT_EQ(pad.size(), 16u);
            for (size_t i = whole; i < length; ++i)
                expected += static_cast<char>(secret[i] ^ pad[i - whole]);
        }
        EXPECT_EQ(Hex(form.substr(20)), Hex(expected));

        Counted back;
        ASSERT_EQ(UnprotectText(out.p, &back.p), S_OK);
        EXPECT_EQ(back.bytes(), secret);
    }
}

TEST(CredentialProtection, FreshVectorsEachTimeAndBothForms) {
    vyntest::ScopedSettingsOverride settings;
    Counted secret{CountedStringDup(L"correct horse")};
    Counted first, second;
    ASSERT_EQ(ProtectSecret(secret.p, &first.p), S_OK);
    ASSERT_EQ(ProtectSecret(secret.p, &second.p), S_OK);
    EXPECT_NE(first.bytes(), second.bytes());
    for (const Counted* form : {&first, &second}) {
        Counted back;
        ASSERT_EQ(UnprotectSecret(form->p, &back.p), S_OK);
        EXPECT_EQ(back.bytes(), secret.bytes());
    }
}

TEST(CredentialProtection, RefusesAChangedLabelOrAShortValue) {
    vyntest::ScopedSettingsOverride settings;
    Counted secret{CountedStringDup(L"pw")};
    Counted form;
    ASSERT_EQ(ProtectText(secret.p, &form.p), S_OK);
    const std::string good = form.bytes();
    std::string relabelled = good;
    relabelled[3] = 'X';
    struct Row {
        const char* what;
        std::string value;
        HRESULT status;
        size_t clearLength;
    } rows[] = {
        {"changed label", relabelled, E_INVALID_DATA, 0},
        {"19 bytes", good.substr(0, 19), E_INVALID_DATA, 0},
        {"label only", good.substr(0, 4), E_INVALID_DATA, 0},
        {"empty", "", E_INVALID_DATA, 0},
        {"label and vector: the empty secret", good.substr(0, 20), S_OK, 0},
        {"one byte cut", good.substr(0, good.size() - 1), S_OK, good.size() - 21},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Counted in{FromBytes(row.value)};
        Counted out;
        EXPECT_EQ(UnprotectText(in.p, &out.p), row.status);
        if (row.status == S_OK) {
            ASSERT_NE(out.p, nullptr);
            EXPECT_EQ(CountedStringByteLen(out.p), row.clearLength);
        } else {
            EXPECT_EQ(out.p, nullptr);
        }
    }
}

TEST(CredentialProtection, TheKeySettingReplacesTheBuiltInKeyAndAMalformedOneIsRefused) {
    vyntest::ScopedSettingsOverride settings;
    Counted secret{CountedStringDup(L"token-1234567890")};
    Counted underBuiltIn;
    ASSERT_EQ(ProtectText(secret.p, &underBuiltIn.p), S_OK);

    ASSERT_EQ(settings.SetReserved(kReservedCredentialKey, L"ffeeddccbbaa99887766554433221100"),
              S_OK);
    Counted readWithOther;
    ASSERT_EQ(UnprotectText(underBuiltIn.p, &readWithOther.p), S_OK);
    EXPECT_NE(readWithOther.bytes(), secret.bytes());

    // The same form read with the explicit key of the setting.
    Counted underSetting;
    ASSERT_EQ(ProtectText(secret.p, &underSetting.p), S_OK);
    const uint8_t key[16] = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88,
                             0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
    Counted back;
    ASSERT_EQ(UnprotectBytes(underSetting.p, CountedStringByteLen(underSetting.p), key, 16, "_vq_",
                             &back.p),
              S_OK);
    EXPECT_EQ(back.bytes(), secret.bytes());

    for (const WCHAR* bad :
         {L"0011", L"zz0102030405060708090a0b0c0d0e0f", L"000102030405060708090a0b0c0d0e0f00"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(bad)));
        settings.Remove(kSettingReserved);
        ASSERT_EQ(settings.SetReserved(kReservedCredentialKey, bad), S_OK);
        Counted out;
        EXPECT_EQ(ProtectText(secret.p, &out.p), E_INVALID_DATA);
        EXPECT_EQ(UnprotectText(underSetting.p, &out.p), E_INVALID_DATA);
    }
}

TEST(CredentialProtection, ProtectBytesRejectsKeysOfAWrongLength) {
    const uint8_t key[20] = {};
    Counted out;
    EXPECT_EQ(ProtectBytes("x", 1, key, 20, "_vq_", &out.p), E_FAIL);
    EXPECT_EQ(out.p, nullptr);
    ASSERT_EQ(ProtectBytes("x", 1, key, 16, nullptr, &out.p), S_OK);
    EXPECT_EQ(CountedStringByteLen(out.p), 17u);
}

// Each test leaves the cache as it found it: nothing under its keys, no callbacks.
class CredentialCache : public testing::Test {
protected:
    void TearDown() override { SetCredentialStoreCallbacks(nullptr, nullptr); }
    vyntest::ScopedSettingsOverride settings_;
};

std::wstring Get(const WCHAR* key, HRESULT* status) {
    Counted out;
    *status = GetCachedCredential(key, &out.p);
    return out.p != nullptr ? std::wstring(out.p, CountedStringLen(out.p)) : L"<none>";
}

TEST_F(CredentialCache, KeysIgnoreCaseAndNullForgets) {
    Counted secret{CountedStringDup(L"s3cret")};
    ASSERT_EQ(PutCachedCredential(L"Server1", secret.p), S_OK);
    HRESULT status = E_FAIL;
    EXPECT_EQ(Get(L"SERVER1", &status), L"s3cret");
    EXPECT_EQ(status, S_OK);
    EXPECT_EQ(GetCachedCredential(L"server1", nullptr), S_OK);

    Counted other{CountedStringDup(L"second")};
    ASSERT_EQ(PutCachedCredential(L"SERVER1", other.p), S_OK);
    EXPECT_EQ(Get(L"Server1", &status), L"second");

    ASSERT_EQ(PutCachedCredential(L"server1", nullptr), S_OK);
    EXPECT_EQ(Get(L"Server1", &status), L"<none>");
    EXPECT_EQ(status, E_NOTFOUND);
    EXPECT_EQ(GetCachedCredential(L"Server1", nullptr), E_NOTFOUND);
    EXPECT_EQ(PutCachedCredential(L"never-put", nullptr), S_OK);
}

TEST_F(CredentialCache, AnUnreadableEntryIsReportedAndKept) {
    Counted secret{CountedStringDup(L"kept")};
    ASSERT_EQ(PutCachedCredential(L"keep-me", secret.p), S_OK);
    ASSERT_EQ(settings_.SetReserved(kReservedCredentialKey, L"not hex"), S_OK);
    HRESULT status = S_OK;
    Get(L"keep-me", &status);
    EXPECT_EQ(status, E_INVALID_DATA);
    settings_.Remove(kSettingReserved);
    EXPECT_EQ(Get(L"keep-me", &status), L"kept");
    EXPECT_EQ(status, S_OK);
    PutCachedCredential(L"keep-me", nullptr);
}

struct RecordingStore {
    static std::wstring lastKey;
    static std::string lastValue;
    static bool forgot;
    static HRESULT fetchStatus;
    static HRESULT Store(const WCHAR* key, const WCHAR* value) {
        lastKey = key;
        forgot = value == nullptr;
        if (value != nullptr)
            lastValue.assign(reinterpret_cast<const char*>(value), CountedStringByteLen(value));
        return S_OK;
    }
    static HRESULT Fetch(const WCHAR*, CountedString* value) {
        if (FAILED(fetchStatus))
            return fetchStatus;
        *value = CountedStringAllocBytes(lastValue.data(), lastValue.size());
        return S_OK;
    }
};
std::wstring RecordingStore::lastKey;
std::string RecordingStore::lastValue;
bool RecordingStore::forgot = false;
HRESULT RecordingStore::fetchStatus = S_OK;

TEST_F(CredentialCache, CallbacksReplaceTheMapAndSeeOnlyTheProtectedForm) {
    SetCredentialStoreCallbacks(RecordingStore::Store, RecordingStore::Fetch);
    Counted secret{CountedStringDup(L"visible?")};
    ASSERT_EQ(PutCachedCredential(L"host", secret.p), S_OK);
    EXPECT_EQ(RecordingStore::lastKey, L"host");
    EXPECT_EQ(RecordingStore::lastValue.substr(0, 4), "_vq_");
    EXPECT_EQ(RecordingStore::lastValue.find(secret.bytes()), std::string::npos);

    HRESULT status = E_FAIL;
    RecordingStore::fetchStatus = S_OK;
    EXPECT_EQ(Get(L"host", &status), L"visible?");

    RecordingStore::lastValue.resize(12); // a short blob from the store
    Get(L"host", &status);
    EXPECT_EQ(status, E_INVALID_DATA);

    RecordingStore::fetchStatus = E_NOTFOUND;
    Get(L"host", &status);
    EXPECT_EQ(status, E_NOTFOUND);
    RecordingStore::fetchStatus = E_UNEXPECTED;
    Get(L"host", &status);
    EXPECT_EQ(status, E_UNEXPECTED);
    RecordingStore::fetchStatus = S_OK;

    ASSERT_EQ(PutCachedCredential(L"host", nullptr), S_OK);
    EXPECT_TRUE(RecordingStore::forgot);

    // The map itself was never used.
    SetCredentialStoreCallbacks(nullptr, nullptr);
    EXPECT_EQ(GetCachedCredential(L"host", nullptr), E_NOTFOUND);
}

TEST_F(CredentialCache, ThreadsPutAndGetTheirOwnKeys) {
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 200; ++i) {
                std::wstring key = L"thread" + std::to_wstring(t) + L"-" + std::to_wstring(i % 5);
                std::wstring value = L"v" + std::to_wstring(i);
                Counted secret{CountedStringDup(value.c_str())};
                if (PutCachedCredential(key.c_str(), secret.p) != S_OK)
                    ++failures[t];
                HRESULT status = E_FAIL;
                if (Get(key.c_str(), &status) != value)
                    ++failures[t];
            }
            for (int i = 0; i < 5; ++i)
                PutCachedCredential(
                    (L"thread" + std::to_wstring(t) + L"-" + std::to_wstring(i)).c_str(), nullptr);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(SignInPolicy, NoUIAuthenticationOnErrorReadsNumbersAndTheStar) {
    struct Row {
        const WCHAR* reserved; // null: not set
        HRESULT status;
        BOOL hidden;
    } rows[] = {
        {nullptr, static_cast<HRESULT>(0x8075C351), FALSE},
        {L"", static_cast<HRESULT>(0x8075C351), FALSE},
        {L"50001", static_cast<HRESULT>(0x8075C351), TRUE},
        {L"50001", static_cast<HRESULT>(0x8075C352), FALSE},
        {L"12;0x10", static_cast<HRESULT>(0x80750010), TRUE},
        {L"010", static_cast<HRESULT>(0x80750008), TRUE}, // octal
        {L"70000", static_cast<HRESULT>(0x8075CF0D), TRUE},
        {L"70000", static_cast<HRESULT>(0x80751170), FALSE},
        {L"*", E_FAIL, TRUE},
        {L"*", S_OK, TRUE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.reserved ? row.reserved : L"-")));
        vyntest::ScopedSettingsOverride settings;
        if (row.reserved != nullptr) {
            ASSERT_EQ(settings.SetReserved(kReservedNoUIAuthenticationOnError, row.reserved), S_OK);
        }
        EXPECT_EQ(IsNoUIAuthenticationOnError(row.status), row.hidden);
    }
}

std::vector<std::wstring> Aliases(const DomainAliasMap& map, const WCHAR* address,
                                  HRESULT* status) {
    WCHAR** array = nullptr;
    uint32_t count = 99;
    *status = ExpandUserDomainAliases(&map, address, &array, &count);
    std::vector<std::wstring> out;
    for (uint32_t i = 0; i < count && array != nullptr; ++i) {
        out.push_back(array[i]);
        free(array[i]);
    }
    free(array);
    if (FAILED(*status)) {
        EXPECT_EQ(count, 0u);
    }
    return out;
}

TEST(SignInPolicy, DomainAliasesExpandAndMap) {
    vyntest::ScopedSettingsOverride settings;
    ASSERT_EQ(settings.SetReserved(kReservedDomainAliases,
                                   L"corp.example=example.com;ex.org=EXAMPLE.com;lone="),
              S_OK);
    DomainAliasMap map;
    InitDomainAliasMap(&map);
    HRESULT status = S_OK;
    Aliases(map, L"bob@example.com", &status);
    EXPECT_EQ(status, E_NOT_INITIALIZED);
    ASSERT_EQ(LoadDomainAliasMap(&map), S_OK);

    EXPECT_EQ(Aliases(map, L"a@b@Example.COM", &status),
              (std::vector<std::wstring>{L"a@b@corp.example", L"a@b@ex.org"}));
    EXPECT_EQ(status, S_OK);
    EXPECT_TRUE(Aliases(map, L"bob@elsewhere.net", &status).empty());
    EXPECT_EQ(status, S_OK);
    for (const WCHAR* bad : {L"bob", L"bob@"}) {
        Aliases(map, bad, &status);
        EXPECT_EQ(status, E_INVALIDARG);
    }

    struct Row {
        const WCHAR* address;
        HRESULT status;
        const WCHAR* mapped;
    } rows[] = {
        {L"bob@corp.example", S_OK, L"bob@example.com"},
        {L"bob@EX.ORG", S_OK, L"bob@EXAMPLE.com"},
        {L"bob@example.com", E_NOTFOUND, nullptr},
        {L"bob@lone", static_cast<HRESULT>(0x8007054F), nullptr},
        {L"bob", E_INVALIDARG, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.address)));
        WCHAR* mapped = nullptr;
        EXPECT_EQ(MapUserDomain(&map, row.address, &mapped), row.status);
        HeapText hold(mapped);
        if (row.mapped != nullptr) {
            EXPECT_EQ(std::wstring(mapped ? mapped : L"<null>"), row.mapped);
        } else {
            EXPECT_EQ(mapped, nullptr);
        }
    }
    FreeDomainAliasMap(&map);
    EXPECT_EQ(map.loaded, 0u);

    // Without the reserved value the map loads empty.
    settings.Remove(kSettingReserved);
    ASSERT_EQ(LoadDomainAliasMap(&map), S_OK);
    EXPECT_EQ(map.count, 0u);
    EXPECT_TRUE(Aliases(map, L"bob@example.com", &status).empty());
    FreeDomainAliasMap(&map);
}

} // namespace
