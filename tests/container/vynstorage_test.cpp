// The container-backed safe storage on the real crypto service: a store's
// folders, entries and index kept in a container file that outside readers
// see as a compound file, its statuses, and the re-wrap of the "safe" store
// for a new personal key through the certificate-store set-up.
#include <memory>
#include <string>
#include <vector>

#include "access/accessops.h"
#include "config/settings.h"
#include "container/kfsapi.h"
#include "container/vynstorage.h"
#include "pki/certstoreresources.h"
#include "pki/certstoreroot.h"
#include "pki/certstoresetup.h"
#include "runtime/fileutil.h"
#include "tests/container/container_fixture.h"
#include "tests/support/startup.h"

namespace containertest {
namespace {

class VynStorageTest : public PasswordContainerTest {
protected:
    // bob's password key, held by the service as after a sign-in: stores
    // open with it silently.
    KEY_HANDLE HoldKey(const WCHAR* password) {
        KEY_HANDLE held = 0;
        const GUID id = NameId(kLogin);
        EXPECT_EQ(service_->OpenPasswordKey(kLogin, password, 0, 0, nullptr, nullptr, 0,
                                            reinterpret_cast<const uint8_t*>(&id), &held),
                  S_OK);
        return held;
    }
};

std::vector<std::wstring> Names(WCHAR** names, uint32_t count) {
    std::vector<std::wstring> out;
    for (uint32_t i = 0; i < count; ++i) {
        out.push_back(names[i]);
        free(names[i]);
    }
    free(names);
    std::sort(out.begin(), out.end()); // listing order is the catalogue's id order
    return out;
}

std::vector<std::wstring> CountedNames(CountedString* names, uint32_t count) {
    std::vector<std::wstring> out;
    for (uint32_t i = 0; i < count; ++i) {
        out.push_back(names[i]);
        CountedStringFree(names[i]);
    }
    free(names);
    std::sort(out.begin(), out.end()); // listing order is the catalogue's id order
    return out;
}

TEST_F(VynStorageTest, StoreLife) {
    ComRef<iSafeStorage> storage;
    ASSERT_EQ(CreateVynStorage(storage.put()), S_OK);
    ASSERT_EQ(storage->SetPath(vyntest::Wide(dir_.path()).c_str()), S_OK);

    // A store that does not exist.
    EXPECT_EQ(storage->Open(L"safe"), E_NOTFOUND);
    EXPECT_EQ(storage->Remove(L"safe", 0), E_FILE_NOT_FOUND);
    EXPECT_EQ(storage->Remove(L"safe", kSafeStorageRemoveNotEmpty), S_OK);

    ASSERT_EQ(storage->Create(L"safe", 0), S_OK);
    vyntest::Counted index(std::string("<index/>")), cert(std::string("certificate bytes")),
        other(std::string("other bytes"));
    ASSERT_EQ(storage->WriteIndex(index.get()), S_OK);
    ASSERT_EQ(storage->CreateFolder(L"trusted", 0), S_OK);
    ASSERT_EQ(storage->CreateFolder(L"untrusted", 0), S_OK);
    EXPECT_EQ(storage->CreateFolder(L"trusted", 0), E_EXISTS);
    ASSERT_EQ(storage->WriteEntry(L"a.cer", cert.get(), L"trusted", 0), S_OK);
    EXPECT_EQ(storage->WriteEntry(L"a.cer", other.get(), L"trusted", 0), E_EXISTS);
    ASSERT_EQ(storage->WriteEntry(L"b.cer", other.get(), L"trusted", 0), S_OK);
    ASSERT_EQ(storage->WriteEntry(L"b.cer", cert.get(), L"trusted", kSafeStorageReplace), S_OK);

    struct IsFolderCase {
        const WCHAR* name;
        BOOL expected;
    } folders[] = {
        {L"trusted", TRUE}, {L"index.xml", FALSE}, {L"trusted/a.cer", FALSE}, {L"missing", FALSE}};
    for (const auto& c : folders) {
        BOOL is = 2;
        EXPECT_EQ(storage->IsFolder(c.name, &is), S_OK);
        EXPECT_EQ(is, c.expected) << vyntest::Narrow(c.name);
    }
    WCHAR** folderNames = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(storage->ListFolders(&folderNames, &count), S_OK);
    EXPECT_EQ(Names(folderNames, count), (std::vector<std::wstring>{L"trusted", L"untrusted"}));
    CountedString* files = nullptr;
    ASSERT_EQ(storage->ListFiles(L"trusted", &files, &count), S_OK);
    EXPECT_EQ(CountedNames(files, count), (std::vector<std::wstring>{L"a.cer", L"b.cer"}));
    ASSERT_EQ(storage->ListFiles(L"untrusted", &files, &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(storage->RemoveFolder(L"trusted", 0), E_DIR_NOT_EMPTY);
    ASSERT_EQ(storage->RemoveFolder(L"untrusted", 0), S_OK);
    ASSERT_EQ(storage->Close(), S_OK);
    ASSERT_EQ(storage->Close(), S_OK);

    // The store is a container file that outside readers can list.
    const std::string file = dir_.file("safe");
    if (vyntest::RunProgram({vyntest::kPython, "-c", "import olefile"}).exitCode == 0) {
        auto listed = vyntest::RunProgram(
            {vyntest::kPython, vyntest::SourceDir() + "/tests/container/stored_stream.py", file,
             "list"});
        EXPECT_EQ(listed.exitCode, 0);
        EXPECT_NE(listed.output.find("~vynCFSTG_PGI_SEAL_STREAM"), std::string::npos);
    }
    EXPECT_FALSE(Contains(ReadFile(file), Bytes{'c', 'e', 'r', 't', 'i', 'f', 'i', 'c', 'a', 't',
                                                'e', ' ', 'b', 'y', 't', 'e', 's'}));

    // Locked without a key at hand: the open fails and shows no prompt here.
    user_.prompts.clear();
    EXPECT_TRUE(FAILED(storage->Open(L"safe")));
    HoldKey(kPassword);
    ASSERT_EQ(storage->Open(L"safe"), S_OK);
    // An open store's changes go to a copy that its close puts in place: a
    // process killed in between leaves the store as last closed.
    const Bytes closed = ReadFile(file);
    CountedString read = nullptr;
    ASSERT_EQ(storage->ReadIndex(&read), S_OK);
    EXPECT_EQ(vyntest::BytesOf(read), vyntest::BytesOf(index.get()));
    CountedStringFree(read);
    ASSERT_EQ(storage->ReadEntry(L"b.cer", L"trusted", &read), S_OK);
    EXPECT_EQ(vyntest::BytesOf(read), vyntest::BytesOf(cert.get()));
    CountedStringFree(read);
    ASSERT_EQ(storage->DeleteEntry(L"a.cer", L"trusted"), S_OK);
    EXPECT_TRUE(FAILED(storage->ReadEntry(L"a.cer", L"trusted", &read)));
    // Removing a folder with its contents leaves nothing behind in the container.
    ASSERT_EQ(storage->RemoveFolder(L"trusted", kSafeStorageRemoveNotEmpty), S_OK);
    ASSERT_EQ(storage->ListFolders(&folderNames, &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ReadFile(file), closed);
    ASSERT_EQ(storage->Close(), S_OK);
    EXPECT_NE(ReadFile(file), closed);

    // The index alone makes a store non-empty.
    EXPECT_EQ(storage->Remove(L"safe", 0), E_DIR_NOT_EMPTY);
    EXPECT_TRUE(IsExistingFile(vyntest::Wide(file).c_str()));
    ASSERT_EQ(storage->Remove(L"safe", kSafeStorageRemoveNotEmpty), S_OK);
    EXPECT_FALSE(IsExistingFile(vyntest::Wide(file).c_str()));
}

// The "safe" store made through the certificate-store set-up; its password
// access re-wrapped for bob's new personal key: the new password opens the
// container, the old one no longer does.
TEST_F(VynStorageTest, RewrapOfTheSafeStore) {
    ASSERT_EQ(InitCertStoreRoot(vyntest::Wide(dir_.path()).c_str(), L"x"), S_OK);
    struct RootGuard {
        ~RootGuard() { FreeCertStoreRoot(); }
    } guard;
    std::unique_ptr<vyntest::StartedVyn> started;
    {
        ComRef<iCertStoreResources> resources;
        ASSERT_EQ(CreateCertStoreResources(resources.put()), S_OK);
        EXPECT_EQ(resources->Init(kCertStoreKindContainer), E_NOTIMPL);
        started.reset(new vyntest::StartedVyn);
        ASSERT_EQ(started->status(), S_OK);
        ASSERT_EQ(resources->Init(kCertStoreKindContainer), S_OK);
        ASSERT_EQ(CreateWorkingSafeStore(resources.p), S_OK);
        ASSERT_EQ(resources->CloseStore(), S_OK);
    }
    const std::string safe = dir_.file("certstores/safe");
    ASSERT_TRUE(IsExistingFile(vyntest::Wide(safe).c_str()));

    const KEY_HANDLE newKey = HoldKey(L"A brand new one 5?");
    HoldKey(kPassword); // the old key opens the store
    const GUID bob = NameId(kLogin);
    IUnknown* service = service_.get();
    // An id that matches no access.
    const GUID nobody = NameId(L"nobody");
    EXPECT_EQ(RewrapSafeStore(service, &nobody, nullptr,
                              reinterpret_cast<void*>(static_cast<uintptr_t>(newKey))),
              E_NOTFOUND);
    ASSERT_EQ(RewrapSafeStore(service, &bob, nullptr,
                              reinterpret_cast<void*>(static_cast<uintptr_t>(newKey))),
              S_OK);

    ContainerHandle handle = nullptr;
    EXPECT_TRUE(FAILED(OpenContainerHandle(vyntest::Wide(safe).c_str(), kOpenWithPassword, kLogin,
                                           kPassword, nullptr, nullptr, &handle)));
    ASSERT_EQ(OpenContainerHandle(vyntest::Wide(safe).c_str(), kOpenWithPassword, kLogin,
                                  L"A brand new one 5?", nullptr, nullptr, &handle),
              S_OK);
    uint32_t attributes = 0;
    EXPECT_EQ(GetContainerItemAttributes(handle, L"trusted", &attributes), S_OK);
    EXPECT_EQ(attributes, kContainerItemFolder);
    EXPECT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
}

} // namespace
} // namespace containertest
