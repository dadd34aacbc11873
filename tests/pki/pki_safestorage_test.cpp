// The memory safe storage and the well-known store names: the statuses of the
// common contract, the object-wide index, code-point order of listings, and
// replacing entries and folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pki/safestorage.h"
#include "runtime/status.h"
#include "runtime/strings.h"

namespace {

// Holds one storage reference for a test and releases it when the test ends, so a failing ASSERT
// that returns early still drops it; a pointer left null by a failed factory call is skipped.
struct StorageRef {
    iSafeStorage* p = nullptr;
    ~StorageRef() {
        if (p != nullptr)
            p->Release();
    }
};

// Owns a CountedString the storage hands out and frees it on scope exit; Bytes copies exactly
// CountedStringByteLen bytes, so entries with zero bytes inside, and empty entries, compare byte
// for byte.
struct Counted {
    CountedString s = nullptr;
    ~Counted() { CountedStringFree(s); }
    std::string Bytes() const {
        return std::string(reinterpret_cast<const char*>(s), CountedStringByteLen(s));
    }
};

// Wraps every byte of the string, embedded zeros included, as a new CountedString that the caller
// must free.
CountedString Data(const std::string& bytes) {
    return CountedStringAllocBytes(bytes.data(), bytes.size());
}

// Copies the open store's folder names into wide strings, then frees each name and the array with
// free, since the storage hands these to the caller. If ListFolders fails, count stays 0 and an
// empty vector comes back after the EXPECT failure.
std::vector<std::wstring> Folders(iSafeStorage* storage) {
    WCHAR** list = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(storage->ListFolders(&list, &count), S_OK);
    std::vector<std::wstring> names;
    for (uint32_t i = 0; i < count; ++i) {
        names.emplace_back(list[i]);
        free(list[i]);
    }
    free(list);
    return names;
}

// Same as Folders for one folder's entries, but the names come back as CountedStrings:
// CountedStringLen, not the byte length, sizes each wstring, and each name is freed with
// CountedStringFree.
std::vector<std::wstring> Files(iSafeStorage* storage, const WCHAR* folder) {
    CountedString* list = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(storage->ListFiles(folder, &list, &count), S_OK);
    std::vector<std::wstring> names;
    for (uint32_t i = 0; i < count; ++i) {
        names.emplace_back(list[i], CountedStringLen(list[i]));
        CountedStringFree(list[i]);
    }
    free(list);
    return names;
}

// Writes one entry from a byte string; the data wrapper is freed when Write returns, after
// WriteEntry has finished with it.
HRESULT Write(iSafeStorage* storage, const WCHAR* entry, const std::string& bytes,
              const WCHAR* folder, uint32_t flags) {
    Counted data{Data(bytes)};
    return storage->WriteEntry(entry, data.s, folder, flags);
}

// The virtual object refuses store-level calls with E_NOT_INITIALIZED until SetPath. After
// SetPath, folder and entry calls still refuse the same way because no store is open, while Open
// of an unknown store already answers E_NOTFOUND.
TEST(MemorySafeStorage, NothingWorksBeforeSetPathOrWithoutAnOpenStore) {
    StorageRef storage;
    ASSERT_EQ(CreateVirtualSafeStorageObject(&storage.p), S_OK);
    EXPECT_EQ(storage.p->Create(L"s", 0), E_NOT_INITIALIZED);
    EXPECT_EQ(storage.p->Open(L"s"), E_NOT_INITIALIZED);
    EXPECT_EQ(storage.p->Close(), E_NOT_INITIALIZED);
    EXPECT_EQ(storage.p->Remove(L"s", 0), E_NOT_INITIALIZED);

    // A null path is accepted; from here Open looks stores up instead of refusing outright.
    ASSERT_EQ(storage.p->SetPath(nullptr), S_OK);
    BOOL isFolder = TRUE;
    EXPECT_EQ(storage.p->IsFolder(L"f", &isFolder), E_NOT_INITIALIZED);
    EXPECT_EQ(storage.p->CreateFolder(L"f", 0), E_NOT_INITIALIZED);
    EXPECT_EQ(Write(storage.p, L"e", "x", L"f", 0), E_NOT_INITIALIZED);
    Counted out;
    EXPECT_EQ(storage.p->ReadEntry(L"e", L"f", &out.s), E_NOT_INITIALIZED);
    WCHAR** folders = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(storage.p->ListFolders(&folders, &count), E_NOT_INITIALIZED);
    EXPECT_EQ(storage.p->Open(L"missing"), E_NOTFOUND);
    // The factory rejects a null out pointer.
    EXPECT_EQ(CreateVirtualSafeStorageObject(nullptr), E_INVALIDARG);
}

TEST(MemorySafeStorage, StoresOpenCreateAndRemove) {
    StorageRef storage;
    ASSERT_EQ(CreateMemorySafeStorage(&storage.p), S_OK);
    ASSERT_EQ(storage.p->Create(L"one", 0), S_OK);
    ASSERT_EQ(storage.p->CreateFolder(L"trusted", 0), S_OK);
    ASSERT_EQ(Write(storage.p, L"a.cer", "A", L"trusted", 0), S_OK);
    // Create over an open store silently switches to the new one.
    ASSERT_EQ(storage.p->Create(L"two", 0), S_OK);
    EXPECT_TRUE(Folders(storage.p).empty());
    // "one" still exists while "two" is open. Create without the replace bit refuses it, Open
    // refuses while any store is open, and the open store cannot be removed.
    EXPECT_EQ(storage.p->Create(L"one", 0), E_EXISTS);
    EXPECT_EQ(storage.p->Open(L"one"), E_ALREADY_INITIALIZED);
    EXPECT_EQ(storage.p->Remove(L"two", 0), E_BUSY);
    ASSERT_EQ(storage.p->Close(), S_OK);

    // Reopening "one" shows that its folder survived both the switch away from it and Close.
    ASSERT_EQ(storage.p->Open(L"one"), S_OK);
    EXPECT_EQ(Folders(storage.p), std::vector<std::wstring>{L"trusted"});
    ASSERT_EQ(storage.p->Close(), S_OK);

    // A store full of folders goes with flags 0; then it is gone.
    EXPECT_EQ(storage.p->Remove(L"one", 0), S_OK);
    // Once removed, the store is unknown both to Open and to a second Remove.
    EXPECT_EQ(storage.p->Open(L"one"), E_NOTFOUND);
    EXPECT_EQ(storage.p->Remove(L"one", 0), E_NOTFOUND);

    // Create with the replace bit empties an existing store.
    ASSERT_EQ(storage.p->Open(L"two"), S_OK);
    ASSERT_EQ(storage.p->CreateFolder(L"f", 0), S_OK);
    ASSERT_EQ(storage.p->Close(), S_OK);
    // Create with kSafeStorageReplace on an existing, closed store succeeds and opens it with no
    // folders, where the plain Create of "one" above got E_EXISTS.
    ASSERT_EQ(storage.p->Create(L"two", kSafeStorageReplace), S_OK);
    EXPECT_TRUE(Folders(storage.p).empty());
}

// The index belongs to the storage object, not to a store. A fresh object already reads back a
// non-null index of zero bytes, and an index written while "a" is open reads back unchanged after
// switching to "b".
TEST(MemorySafeStorage, OneIndexServesEveryStore) {
    StorageRef storage;
    ASSERT_EQ(CreateMemorySafeStorage(&storage.p), S_OK);
    Counted fresh;
    ASSERT_EQ(storage.p->ReadIndex(&fresh.s), S_OK);
    EXPECT_NE(fresh.s, nullptr);
    EXPECT_EQ(CountedStringByteLen(fresh.s), 0u);

    ASSERT_EQ(storage.p->Create(L"a", 0), S_OK);
    // Twenty-one bytes with a zero inside, so the round trip must keep the length and not stop at
    // the first zero.
    Counted text{Data(std::string("<index>\0bytes</index>", 21))};
    ASSERT_EQ(storage.p->WriteIndex(text.s), S_OK);
    ASSERT_EQ(storage.p->Create(L"b", 0), S_OK);
    Counted read;
    ASSERT_EQ(storage.p->ReadIndex(&read.s), S_OK);
    EXPECT_EQ(read.Bytes(), text.Bytes());
}

TEST(MemorySafeStorage, FoldersAndEntries) {
    StorageRef storage;
    ASSERT_EQ(CreateMemorySafeStorage(&storage.p), S_OK);
    ASSERT_EQ(storage.p->Create(L"safe", 0), S_OK);
    // Four folders: two differ only in case and one is not ASCII, which is what the ordering check
    // below needs.
    for (const WCHAR* name : {L"trusted", L"Trusted", L"untrusted_pol", L"\u00e9t\u00e9"})
        ASSERT_EQ(storage.p->CreateFolder(name, 0), S_OK);
    // Code-point order: capitals before small letters, U+00E9 after ASCII.
    EXPECT_EQ(Folders(storage.p), (std::vector<std::wstring>{L"Trusted", L"trusted",
                                                             L"untrusted_pol", L"\u00e9t\u00e9"}));
    EXPECT_EQ(storage.p->CreateFolder(L"trusted", 0), E_EXISTS);
    BOOL isFolder = FALSE;
    ASSERT_EQ(storage.p->IsFolder(L"trusted", &isFolder), S_OK);
    EXPECT_TRUE(isFolder);
    // Folder names are case-sensitive: IsFolder succeeds for "TRUSTED" and reports FALSE, rather
    // than failing.
    ASSERT_EQ(storage.p->IsFolder(L"TRUSTED", &isFolder), S_OK);
    EXPECT_FALSE(isFolder);

    // Writing into a missing folder fails without creating that folder; the count stays at four.
    EXPECT_EQ(Write(storage.p, L"x.cer", "data", L"nofolder", 0), E_NOTFOUND);
    EXPECT_EQ(Folders(storage.p).size(), 4u);
    ASSERT_EQ(Write(storage.p, L"b.cer", std::string("one\0two", 7), L"trusted", 0), S_OK);
    ASSERT_EQ(Write(storage.p, L"a.cer", "", L"trusted", 0), S_OK);
    // Without the replace bit an existing entry is kept: the read below still returns the original
    // seven bytes.
    EXPECT_EQ(Write(storage.p, L"b.cer", "data2", L"trusted", 0), E_EXISTS);
    Counted read;
    ASSERT_EQ(storage.p->ReadEntry(L"b.cer", L"trusted", &read.s), S_OK);
    EXPECT_EQ(read.Bytes(), std::string("one\0two", 7));
    ASSERT_EQ(Write(storage.p, L"b.cer", "data2", L"trusted", kSafeStorageReplace), S_OK);
    Counted replaced;
    ASSERT_EQ(storage.p->ReadEntry(L"b.cer", L"trusted", &replaced.s), S_OK);
    EXPECT_EQ(replaced.Bytes(), "data2");
    Counted empty;
    ASSERT_EQ(storage.p->ReadEntry(L"a.cer", L"trusted", &empty.s), S_OK);
    EXPECT_EQ(empty.Bytes(), "");
    Counted missing;
    EXPECT_EQ(storage.p->ReadEntry(L"c.cer", L"trusted", &missing.s), E_NOTFOUND);
    // Entry lookups use the folder name case-sensitively, so the same entry under "Trusted" is not
    // found.
    EXPECT_EQ(storage.p->ReadEntry(L"b.cer", L"Trusted", &missing.s), E_NOTFOUND);
    // Entries are listed in name order: "a.cer" comes first although it was written after "b.cer".
    EXPECT_EQ(Files(storage.p, L"trusted"), (std::vector<std::wstring>{L"a.cer", L"b.cer"}));
    CountedString* list = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(storage.p->ListFiles(L"nofolder", &list, &count), E_NOTFOUND);

    // Deleting entries and folders is left to the index: nothing changes.
    EXPECT_EQ(storage.p->DeleteEntry(L"b.cer", L"trusted"), S_OK);
    EXPECT_EQ(storage.p->RemoveFolder(L"trusted", kSafeStorageRemoveNotEmpty), E_NOTIMPL);
    // Both entries are still there after DeleteEntry returned S_OK.
    EXPECT_EQ(Files(storage.p, L"trusted").size(), 2u);

    // Replacing a folder leaves it empty.
    ASSERT_EQ(storage.p->CreateFolder(L"trusted", kSafeStorageReplace), S_OK);
    EXPECT_TRUE(Files(storage.p, L"trusted").empty());
    // With all arguments null, Rewrap reports S_FALSE on this storage.
    EXPECT_EQ(storage.p->Rewrap(nullptr, nullptr, nullptr, nullptr), S_FALSE);
}

// Fixed store names, and the four policy folder names with their display ids. Names that differ in
// case, have a trailing blank, are a store name or are empty have no id and are not known.
TEST(SafeStorageNames, WellKnownNamesAndDisplayIds) {
    EXPECT_STREQ(GetSafeStoreName(), L"safe");
    EXPECT_STREQ(GetCacheStoreName(), L"cache");
    EXPECT_STREQ(GetInternalCacheName(), L"internal_cache");
    struct Case {
        const WCHAR* name;
        uint32_t id;
    };
    const Case known[] = {{GetTrustedFolderName(), 0x80010},
                          {GetUntrustedFolderName(), 0x8000F},
                          {GetTrustedPolicyFolderName(), 0x80011},
                          {GetUntrustedPolicyFolderName(), 0x80012}};
    for (const Case& c : known) {
        uint32_t id = 0;
        // Streaming the name labels which case failed.
        EXPECT_EQ(GetStoreDisplayNameId(c.name, &id), S_OK) << c.name;
        EXPECT_EQ(id, c.id);
        EXPECT_TRUE(IsKnownStoreName(c.name));
    }
    for (const WCHAR* other : {L"Trusted", L"safe", L"trusted ", L""}) {
        uint32_t id = 0;
        EXPECT_EQ(GetStoreDisplayNameId(other, &id), E_NOTFOUND);
        EXPECT_FALSE(IsKnownStoreName(other));
    }
}

} // namespace
