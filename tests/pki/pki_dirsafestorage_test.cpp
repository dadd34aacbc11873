// The directory safe storage over a temporary root: the layout on disk (read
// back with the file system, not through the storage), private directory
// modes, the statuses of the common contract, and names that would leave the
// store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "pki/certstoreroot.h"
#include "pki/safestorage.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/support/tempdir.h"

namespace {

using vyntest::TempDir;

// Holds one reference to a storage object and releases it when the test ends; the pointer stays
// null when the factory fails, and then nothing is released.
struct StorageRef {
    iSafeStorage* p = nullptr;
    ~StorageRef() {
        if (p != nullptr)
            p->Release();
    }
};

// Owns one counted string and frees it on destruction. Bytes copies CountedStringByteLen bytes
// from the start of the string, so embedded zero bytes survive the comparison.
struct Counted {
    CountedString s = nullptr;
    ~Counted() { CountedStringFree(s); }
    std::string Bytes() const {
        return std::string(reinterpret_cast<const char*>(s), CountedStringByteLen(s));
    }
};

// Turns each char into one wide character with the same value, so only ASCII paths pass through
// unchanged.
std::wstring Widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

bool IsDir(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Keeps the permission bits together with the setuid, setgid and sticky bits. A failed stat gives
// 0, so a missing directory fails a 0700 check instead of passing it.
mode_t Mode(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The counted string holding the bytes is freed as soon as WriteEntry returns.
HRESULT Write(iSafeStorage* storage, const WCHAR* entry, const std::string& bytes,
              const WCHAR* folder, uint32_t flags) {
    Counted data{CountedStringAllocBytes(bytes.data(), bytes.size())};
    return storage->WriteEntry(entry, data.s, folder, flags);
}

// Frees each returned name and then the array itself. The names are sorted so that the
// expectations do not depend on directory listing order.
std::vector<std::wstring> SortedFolders(iSafeStorage* storage) {
    WCHAR** list = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(storage->ListFolders(&list, &count), S_OK);
    std::vector<std::wstring> names;
    for (uint32_t i = 0; i < count; ++i) {
        names.emplace_back(list[i]);
        free(list[i]);
    }
    free(list);
    std::sort(names.begin(), names.end());
    return names;
}

// Members are destroyed in reverse order, so the storage is released before the temporary root is
// removed.
class DirSafeStorage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CreateSafeStorageObject(&storage.p), S_OK);
        ASSERT_EQ(storage.p->SetPath(Widen(dir.path()).c_str()), S_OK);
    }
    TempDir dir;
    StorageRef storage;
};

TEST_F(DirSafeStorage, LayoutOnDiskAndPrivateModes) {
    ASSERT_EQ(storage.p->Create(L"safe", 0), S_OK);
    ASSERT_EQ(storage.p->CreateFolder(L"trusted", 0), S_OK);
    // The literal is given an explicit length of 4 so that the zero byte is kept; reading the file
    // back compares all four bytes.
    ASSERT_EQ(Write(storage.p, L"a.cer", std::string("\x30\x82\0\x01", 4), L"trusted", 0), S_OK);
    Counted index{CountedStringAllocBytes("<certstore/>", 12)};
    ASSERT_EQ(storage.p->WriteIndex(index.s), S_OK);

    // The store and its folder must be exactly 0700. The entry lands at root/safe/trusted/a.cer,
    // and the index lands as safe.xml inside the store named safe.
    EXPECT_EQ(Mode(dir.file("safe")), 0700u);
    EXPECT_EQ(Mode(dir.file("safe/trusted")), 0700u);
    EXPECT_EQ(Slurp(dir.file("safe/trusted/a.cer")), std::string("\x30\x82\0\x01", 4));
    EXPECT_EQ(Slurp(dir.file("safe/safe.xml")), "<certstore/>");
    // The index file is listed with the folders.
    EXPECT_EQ(SortedFolders(storage.p), (std::vector<std::wstring>{L"safe.xml", L"trusted"}));

    // What another program put there reads back as it is.
    std::ofstream(dir.file("safe/trusted/b.cer"), std::ios::binary) << "outside";
    Counted read;
    ASSERT_EQ(storage.p->ReadEntry(L"b.cer", L"trusted", &read.s), S_OK);
    EXPECT_EQ(read.Bytes(), "outside");
    std::ofstream(dir.file("safe/trusted/empty.cer"), std::ios::binary);
    // An empty file reads back as S_OK with a null string, not a zero-length one.
    Counted empty;
    ASSERT_EQ(storage.p->ReadEntry(L"empty.cer", L"trusted", &empty.s), S_OK);
    EXPECT_EQ(empty.s, nullptr);

    EXPECT_EQ(storage.p->DeleteEntry(L"b.cer", L"trusted"), S_OK);
    EXPECT_FALSE(IsDir(dir.file("safe/trusted/b.cer")));
    // A second delete of the same entry reports E_NOTFOUND rather than succeeding again.
    EXPECT_EQ(storage.p->DeleteEntry(L"b.cer", L"trusted"), E_NOTFOUND);
    EXPECT_EQ(storage.p->Rewrap(nullptr, nullptr, nullptr, nullptr), S_FALSE);
}

// Before any store is open, ReadIndex reports E_NOT_INITIALIZED. Once "one" is created but has no
// index yet, it reports E_NOTFOUND. Create succeeds while another store is current, but Open does
// not. Names are case-sensitive, and the store that is currently open cannot be removed (E_BUSY).
TEST_F(DirSafeStorage, StoreStatuses) {
    Counted none;
    EXPECT_EQ(storage.p->ReadIndex(&none.s), E_NOT_INITIALIZED);
    EXPECT_EQ(storage.p->Open(L"missing"), E_NOTFOUND);
    ASSERT_EQ(storage.p->Create(L"one", 0), S_OK);
    EXPECT_EQ(storage.p->ReadIndex(&none.s), E_NOTFOUND);
    EXPECT_EQ(storage.p->Create(L"one", 0), E_EXISTS);
    ASSERT_EQ(storage.p->Create(L"two", 0), S_OK);
    EXPECT_EQ(storage.p->Open(L"one"), E_ALREADY_INITIALIZED);
    EXPECT_EQ(storage.p->Remove(L"TWO", 0), E_NOTFOUND);
    EXPECT_EQ(storage.p->Remove(L"two", 0), E_BUSY);
    ASSERT_EQ(storage.p->Close(), S_OK);

    // Index in "one": not empty without flag 2, removed with it.
    ASSERT_EQ(storage.p->Open(L"one"), S_OK);
    Counted index{CountedStringAllocBytes("x", 1)};
    ASSERT_EQ(storage.p->WriteIndex(index.s), S_OK);
    EXPECT_EQ(storage.p->Remove(L"ONE", 0), E_NOTFOUND); // no such directory
    ASSERT_EQ(storage.p->Close(), S_OK);
    // The index file alone makes the closed store non-empty; only kSafeStorageRemoveNotEmpty
    // deletes it.
    EXPECT_EQ(storage.p->Remove(L"one", 0), E_DIR_NOT_EMPTY);
    EXPECT_EQ(storage.p->Remove(L"one", kSafeStorageRemoveNotEmpty), S_OK);
    EXPECT_FALSE(IsDir(dir.file("one")));
    EXPECT_EQ(storage.p->Remove(L"two", 0), S_OK);

    // Create with the replace bit wipes folders, entries and index.
    ASSERT_EQ(storage.p->Create(L"three", 0), S_OK);
    ASSERT_EQ(storage.p->CreateFolder(L"f", 0), S_OK);
    ASSERT_EQ(Write(storage.p, L"e", "data", L"f", 0), S_OK);
    ASSERT_EQ(storage.p->WriteIndex(index.s), S_OK);
    ASSERT_EQ(storage.p->Close(), S_OK);
    // Replacing a closed store that has a folder, an entry and an index leaves it open with
    // nothing listed.
    ASSERT_EQ(storage.p->Create(L"three", kSafeStorageReplace), S_OK);
    EXPECT_TRUE(SortedFolders(storage.p).empty());

    // A regular file in the way of a store.
    std::ofstream(dir.file("plain"), std::ios::binary) << "x";
    // A plain file at the store's path yields the errno-derived status for EEXIST, which differs
    // from the E_EXISTS reported when the store already exists.
    EXPECT_EQ(storage.p->Create(L"plain", 0), HResultFromErrno(EEXIST));
}

TEST_F(DirSafeStorage, FolderAndEntryStatuses) {
    ASSERT_EQ(storage.p->Create(L"s", 0), S_OK);
    // Writing into a missing folder fails without creating that folder as a side effect.
    EXPECT_EQ(Write(storage.p, L"e", "x", L"nofolder", 0), E_NOTFOUND);
    EXPECT_FALSE(IsDir(dir.file("s/nofolder")));
    ASSERT_EQ(storage.p->CreateFolder(L"f", 0), S_OK);
    EXPECT_EQ(storage.p->CreateFolder(L"f", 0), E_EXISTS);
    ASSERT_EQ(Write(storage.p, L"e", "one", L"f", 0), S_OK);
    EXPECT_EQ(Write(storage.p, L"e", "two", L"f", 0), E_EXISTS);
    ASSERT_EQ(Write(storage.p, L"e", "two", L"f", kSafeStorageReplace), S_OK);
    EXPECT_EQ(Slurp(dir.file("s/f/e")), "two");
    Counted missing;
    EXPECT_EQ(storage.p->ReadEntry(L"nothing", L"f", &missing.s), E_NOTFOUND);

    EXPECT_EQ(storage.p->RemoveFolder(L"f", 0), E_DIR_NOT_EMPTY);
    EXPECT_EQ(storage.p->RemoveFolder(L"f", kSafeStorageRemoveNotEmpty), S_OK);
    EXPECT_EQ(storage.p->RemoveFolder(L"f", 0), E_NOTFOUND);
    ASSERT_EQ(storage.p->CreateFolder(L"g", 0), S_OK);
    ASSERT_EQ(Write(storage.p, L"e", "x", L"g", 0), S_OK);
    // CreateFolder with the replace bit empties an existing folder, so its entry is gone
    // afterwards.
    ASSERT_EQ(storage.p->CreateFolder(L"g", kSafeStorageReplace), S_OK);
    EXPECT_EQ(storage.p->ReadEntry(L"e", L"g", &missing.s), E_NOTFOUND);
    EXPECT_EQ(storage.p->RemoveFolder(L"g", 0), S_OK);
}

// All four calls reject each name with E_INVALIDARG, even when given the flags that would
// otherwise replace or delete. Afterwards folder f is still there, and no directory x has appeared
// at the root.
TEST_F(DirSafeStorage, NamesCannotLeaveTheStore) {
    ASSERT_EQ(storage.p->Create(L"s", 0), S_OK);
    ASSERT_EQ(storage.p->CreateFolder(L"f", 0), S_OK);
    for (const WCHAR* bad : {L"..", L".", L"", L"../x", L"a/b", L"/tmp"}) {
        EXPECT_EQ(Write(storage.p, bad, "x", L"f", 0), E_INVALIDARG) << bad;
        EXPECT_EQ(storage.p->CreateFolder(bad, kSafeStorageReplace), E_INVALIDARG) << bad;
        EXPECT_EQ(storage.p->RemoveFolder(bad, kSafeStorageRemoveNotEmpty), E_INVALIDARG) << bad;
        EXPECT_EQ(storage.p->Remove(bad, kSafeStorageRemoveNotEmpty), E_INVALIDARG) << bad;
    }
    EXPECT_TRUE(IsDir(dir.file("s/f")));
    EXPECT_FALSE(IsDir(dir.file("x")));
}

// The root is freed first so that a root set by an earlier test cannot make the first call
// succeed. Without a root, the factory reports E_OUTOFMEMORY and leaves the pointer null. With a
// root, stores are made under root/certstores. The root is freed again at the end for the tests
// that follow.
TEST(DirSafeStorageFactory, NeedsTheCertStoreRoot) {
    FreeCertStoreRoot();
    iSafeStorage* storage = nullptr;
    EXPECT_EQ(CreateDirectorySafeStorage(&storage), E_OUTOFMEMORY);
    EXPECT_EQ(storage, nullptr);

    TempDir dir;
    ASSERT_EQ(InitCertStoreRoot(Widen(dir.path()).c_str(), L"x"), S_OK);
    StorageRef made;
    ASSERT_EQ(CreateDirectorySafeStorage(&made.p), S_OK);
    ASSERT_EQ(made.p->Create(L"other", 0), S_OK);
    EXPECT_TRUE(IsDir(dir.file("certstores/other")));
    FreeCertStoreRoot();
}

} // namespace
