// What the container tests share: holders, whole files, hex, openssl digests
// and HMACs, the module-backed crypto service standing in for the process-wide
// one, the accesses of new containers, the fixture that creates containers
// and reopens them unlocked with the key they were made with, and the fixture
// whose new containers get bob's password access.
#pragma once

#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "access/accessops.h"
#include "access/wrapping.h"
#include "config/settings.h"
#include "container/internal/kfsobject.h"
#include "crypto/cryptofunctions.h"
#include "crypto/servicerecords.h"
#include "runtime/catalogue.h"
#include "runtime/comroot.h"
#include "tests/access/module_service.h"
#include "tests/support/bytes.h"
#include "tests/support/crypto_service.h"
#include "tests/support/kfs_user.h"
#include "tests/support/process.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace containertest {

using accesstest::ModuleService;
using Bytes = std::vector<uint8_t>;

inline std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline Bytes FromHex(const std::string& text) {
    Bytes out;
    if (text == "-")
        return out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes ReadFile(const std::string& path) {
    Bytes out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    fclose(f);
    return out;
}

inline void WriteFile(const std::string& path, const Bytes& data) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!data.empty())
        fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// `size` bytes drawn from a generator with that seed.
inline Bytes Random(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes out(size);
    for (auto& b : out)
        b = static_cast<uint8_t>(generator());
    return out;
}

inline bool Contains(const Bytes& haystack, const Bytes& needle) {
    return !needle.empty() && std::search(haystack.begin(), haystack.end(), needle.begin(),
                                          needle.end()) != haystack.end();
}

inline Bytes HexOutput(const std::string& output) {
    // "HMAC-SHA256(...)= ab12..." or a bare hex line: the last word.
    std::string word = output.substr(
        output.find_last_of("= ") == std::string::npos ? 0 : output.find_last_of("= ") + 1);
    std::string text;
    for (char c : word)
        if (isxdigit(static_cast<unsigned char>(c)))
            text += static_cast<char>(tolower(c));
    return FromHex(text);
}

inline Bytes OpensslSha256(const vyntest::TempDir& dir, const Bytes& data) {
    std::string input = dir.file("digest.bin");
    WriteFile(input, data);
    return HexOutput(
        vyntest::RunProgram({"openssl", "dgst", "-sha256", "-r", input}).output.substr(0, 64));
}

inline Bytes OpensslHmacSha256(const vyntest::TempDir& dir, const Bytes& key, const Bytes& data) {
    std::string input = dir.file("mac.bin");
    WriteFile(input, data);
    return HexOutput(vyntest::RunProgram({"openssl", "mac", "-digest", "SHA256", "-macopt",
                                          "hexkey:" + Hex(key), "-in", input, "HMAC"})
                         .output);
}

inline bool HaveTools() {
    return vyntest::HaveProgram("openssl") &&
           vyntest::RunProgram({vyntest::kPython, "-c", "import olefile"}).exitCode == 0;
}

inline const CryptoFunctionList& Table() {
    static CryptoFunctionList table = [] {
        CryptoFunctionList filled{};
        FillCryptoFunctionList(&filled);
        return filled;
    }();
    return table;
}

inline CKfs* Object(iKFS* container) {
    return dynamic_cast<CKfs*>(container);
}

// Writes the root property set with these blobs as they are (a null one is
// left out), as a program that changes a container behind its back would.
inline void ReplaceBlobs(IStorage* root, CountedString ctlFile, CountedString catalog,
                         CountedString seals) {
    ComRef<IPropertySetStorage> sets;
    ASSERT_EQ(root->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(sets.put())),
              S_OK);
    ComRef<IPropertyStorage> set;
    ASSERT_EQ(sets->Open(kContainerPropertySetId, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, set.put()),
              S_OK);
    PROPSPEC specs[3];
    PROPVARIANT values[3];
    DWORD count = 0;
    const std::pair<const WCHAR*, CountedString> blobs[] = {
        {L"_ctlfile", ctlFile}, {L"_catalog", catalog}, {L"_seals", seals}};
    for (const auto& blob : blobs) {
        if (blob.second == nullptr)
            continue;
        specs[count].ulKind = PRSPEC_LPWSTR;
        specs[count].lpwstr = blob.first;
        memset(&values[count], 0, sizeof values[count]);
        values[count].vt = VT_BLOB;
        values[count].blob.cbSize = CountedStringByteLen(blob.second);
        values[count].blob.pBlobData = reinterpret_cast<BYTE*>(blob.second);
        ++count;
    }
    ASSERT_EQ(set->WriteMultiple(count, specs, values, count + 1), S_OK);
}

// The shipped message catalogue, built beside the test program
// (vyn_place_catalogues), open while the holder lives.
struct ShippedCatalogue {
    ShippedCatalogue() {
        char self[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
        path = path.substr(0, path.rfind('/') + 1) + "vqml0409.mdb";
        opened = CatalogOpenSimple(L"/nonexistent", vyntest::Wide(path).c_str(), nullptr) == S_OK;
    }
    ~ShippedCatalogue() { CatalogClose(); }
    bool opened;
};

// The personal access that new containers get in the tests that sign in.
constexpr WCHAR kLogin[] = L"bob";
constexpr WCHAR kPassword[] = L"Correct horse 9!";

// The id the service gives a name (a login's password key).
inline GUID NameId(const WCHAR* name) {
    GUID id = {};
    EXPECT_EQ(ComputeNameGuid(name, reinterpret_cast<uint8_t*>(&id)), S_OK);
    return id;
}

// Password keys derived with few iterations, so that the tests run quickly.
inline void UseFastPasswordKeys(vyntest::ScopedSettingsOverride& settings) {
    settings.Unfix(kSettingPBxIterationCount);
    settings.SetDword(kSettingPBxIterationCount, 1000);
}

// New containers get, as their personal access, a fresh key with the password
// access of kLogin.
inline void GivePasswordAccess(vyntest::ScriptedKfsUser& user) {
    user.addWrappings = [](IVQCA* service, iEncryptionKey* key, iCtlWrappings* wrappings) {
        key->SetId(nullptr);
        HRESULT hr = key->Generate(service, TRUE);
        if (SUCCEEDED(hr))
            hr = AddPasswordAccess(service, wrappings, key, kLogin, 0, kPassword, nullptr, 0,
                                   nullptr);
        return hr;
    };
}

// Containers made and opened through the container API, with the crypto
// service of the test support standing in for the process-wide one, fast
// password keys, the shipped catalogue, and kLogin's password access on every
// new container. Skips without openssl.
class PasswordContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vyntest::HaveProgram("openssl"))
            GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)";
        UseFastPasswordKeys(settings_);
        ASSERT_EQ(service_.status(), S_OK);
        SetContainerCryptoServiceForTesting(service_.get());
        GivePasswordAccess(user_);
    }
    void TearDown() override { SetContainerCryptoServiceForTesting(nullptr); }
    std::wstring W(const std::string& path) const { return vyntest::Wide(path); }

    vyntest::ScopedSettingsOverride settings_;
    vyntest::TempDir dir_;
    vyntest::CryptoService service_;
    vyntest::ScriptedKfsUser user_;
    ShippedCatalogue catalogue_;
};

// Containers made through a module-backed service standing in for the
// process-wide one. A container's key handle dies with the container; the
// fixture keeps a copy so that a reopened container can be unlocked with it.
class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = ModuleService::Create();
        ASSERT_NE(service_, nullptr);
        SetContainerCryptoServiceForTesting(service());
    }
    void TearDown() override {
        for (KEY_HANDLE handle : keys_)
            Table().CryptDestroyObject(handle);
        SetContainerCryptoServiceForTesting(nullptr);
        service()->Release();
    }
    IVQCA* service() const { return static_cast<IVQCA*>(service_); }
    std::wstring W(const std::string& path) const { return vyntest::Wide(path); }

    // A new container, its key handle remembered.
    iKFS* Create(const std::string& path) {
        iKFS* container = nullptr;
        EXPECT_EQ(CreateContainer(W(path).c_str(), nullptr, &container), S_OK);
        if (container == nullptr)
            return nullptr;
        ComRef<iEncryptionKey> key;
        EXPECT_EQ(container->GetKey(key.put()), S_OK);
        KEY_HANDLE copy = 0;
        EXPECT_EQ(Table().CryptCopyObject(key->GetKeyHandle(), &copy), S_OK);
        keys_.push_back(copy);
        keyOf_[path] = copy;
        return container;
    }

    // Opens a container and unlocks it with the remembered key.
    iKFS* OpenUnlocked(const std::string& path, BOOL readOnly = FALSE, HRESULT expected = S_OK) {
        iKFS* container = nullptr;
        EXPECT_EQ(OpenContainer(W(path).c_str(), readOnly, nullptr, nullptr, &container), S_OK);
        if (container == nullptr)
            return nullptr;
        EXPECT_FALSE(container->IsUnlocked());
        ComRef<iKFSCat> none;
        EXPECT_EQ(container->GetCatalog(none.put()), E_NOTFOUND);
        ComRef<iEncryptionKey> key;
        EXPECT_EQ(container->GetKey(key.put()), S_OK);
        KEY_HANDLE copy = 0;
        EXPECT_EQ(Table().CryptCopyObject(keyOf_[path], &copy), S_OK);
        key->SetKeyHandle(copy); // the container destroys it
        EXPECT_EQ(Object(container)->CompleteUnlock(), expected);
        return container;
    }

    // A folder, a file entry with a stored stream of `size` bytes.
    static void AddItems(iKFS* container, size_t size, GUID* fileId = nullptr) {
        ComRef<iKFSCat> cat;
        ASSERT_EQ(container->GetCatalog(cat.put()), S_OK);
        GUID root = {}, folder = {}, file = {}, replaced = {};
        ASSERT_EQ(cat->CreateEntry(L"Folder", &root, TRUE, nullptr, nullptr, nullptr, nullptr, TRUE,
                                   &folder, &replaced),
                  S_OK);
        const uint64_t length = size;
        ASSERT_EQ(cat->CreateEntry(L"data.bin", &folder, FALSE, &length, nullptr, nullptr, nullptr,
                                   TRUE, &file, &replaced),
                  S_OK);
        WCHAR* name = nullptr;
        ASSERT_EQ(FormatStreamName(&file, &name), S_OK);
        ComRef<IStream> stream;
        ASSERT_EQ(container->GetStorage()->CreateStream(name, STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                                        0, 0, stream.put()),
                  S_OK);
        free(name);
        Bytes data(size);
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
        DWORD done = 0;
        if (size != 0) {
            ASSERT_EQ(stream->Write(data.data(), static_cast<DWORD>(size), &done), S_OK);
        }
        // Stand-in seal values: the catalogue writes a file's tags with it.
        KEY_HANDLE sealKey = 0;
        ASSERT_EQ(container->GetSealKey(&sealKey), S_OK);
        vyntest::Counted seal1(Bytes(32, 0x11)), seal2(Bytes(32, 0x22));
        ASSERT_EQ(cat->SetEntrySealTags(&file, sealKey, seal1.get(), seal2.get()), S_OK);
        if (fileId != nullptr)
            *fileId = file;
    }

    vyntest::ScopedSettingsOverride settings_; // the shipped format version and hash
    vyntest::ScriptedKfsUser user_;            // the personal access of new containers
    vyntest::TempDir dir_;
    ModuleService* service_ = nullptr;
    std::vector<KEY_HANDLE> keys_;
    std::map<std::string, KEY_HANDLE> keyOf_;
};

} // namespace containertest
