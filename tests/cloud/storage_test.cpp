// The web metadata storage against the mock site's location folder
// (tests/cloud/cloud_location_routes.py through tests/cloud/location_world.h):
// the name map and records of a listing, the re-resolution of a vanished
// folder, the index choice over an index folder whose ".gz" file python's gzip
// made, the local cache (files compared with sha256sum, times and modes read
// with stat), the store upload checked by the digest the mock computed, and
// the cache of storages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cloud/internal/webmetadatastorageimpl.h"
#include "cloud/siteresolution.h"
#include "cloud/webmetadatastorage.h"
#include "net/webauth.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/cloud/location_world.h"
#include "tests/net/qt_http_host.h"
#include "tests/net/service_records.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace {

using vyntest::LocationItem;
using vyntest::LocationWorld;
using vyntest::Narrow;
using vyntest::Take;
using vyntest::Wide;

constexpr IID kObjectItself = {};
// Seconds added to a Unix time before it is scaled by 10^7 into the modification time GetIndex
// reports.
constexpr int64_t kFileTimeOffsetSeconds = 11644473600;

// Reaches the implementation object behind a storage. QueryInterface with kObjectItself answers it
// with a reference, and the internal root's Release drops that reference at once. The raw pointer
// therefore borrows the caller's reference and must not outlive it.
CVQWebMetadataStorage* Impl(IUnknown* storage) {
    void* object = nullptr;
    EXPECT_EQ(storage->QueryInterface(kObjectItself, &object), S_OK);
    auto* impl = static_cast<CVQWebMetadataStorage*>(object);
    impl->CVQInternalComRootTpl<CVQWebMetadataStorage>::Release();
    return impl;
}

// Queries one interface into a ComRef, noting a test failure unless QueryInterface answers S_OK.
template <class T> ComRef<T> Ask(IUnknown* object, const IID& iid) {
    ComRef<T> out;
    EXPECT_EQ(object->QueryInterface(iid, reinterpret_cast<void**>(out.out())), S_OK);
    return out;
}

ComRef<iVQWebMetadataStorageAccessFilesStore> StoreOf(iVQWebMetadataStorageBase* base) {
    return Ask<iVQWebMetadataStorageAccessFilesStore>(base,
                                                      IID_iVQWebMetadataStorageAccessFilesStore);
}

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat sees a symbolic link as itself, whether or not its target exists.
bool Exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Item names in listing order, narrowed so they compare with lists of std::string.
std::vector<std::string> Names(CloudItem** items, uint32_t count) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i)
        names.push_back(Narrow(items[i]->name));
    return names;
}

// ---- The object, Init and Connect ----

TEST(StorageObject, AnswersItsThreeInterfacesAndNoOther) {
    ComRef<iVQWebMetadataStorageBase> base;
    ASSERT_EQ(CreateWebMetadataStorage(base.out()), S_OK);
    // A null out pointer is refused.
    EXPECT_EQ(CreateWebMetadataStorage(nullptr), E_INVALIDARG);
    auto files =
        Ask<iVQWebMetadataStorageAccessFiles>(base.get(), IID_iVQWebMetadataStorageAccessFiles);
    auto store = StoreOf(base.get());
    EXPECT_TRUE(files && store);
    void* other = nullptr;
    // A foreign interface is refused, and the out pointer is left null.
    EXPECT_EQ(base->QueryInterface(IID_iVQCloudFile, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
}

TEST(StorageObject, UninitialisedOperationsRefuse) {
    ComRef<iVQWebMetadataStorageBase> base;
    ASSERT_EQ(CreateWebMetadataStorage(base.out()), S_OK);
    auto store = StoreOf(base.get());
    // A sentinel status shows that an uninitialised Connect answers 0 without writing it.
    HRESULT status = 0x1234;
    EXPECT_EQ(base->Connect(5000, &status), 0u);
    EXPECT_EQ(status, 0x1234) << "the status stays untouched";
    WCHAR* text = nullptr;
    uint32_t flag = 0;
    EXPECT_EQ(store->GetIndex(1, 0, &text, nullptr, nullptr), E_NOT_INITIALIZED);
    EXPECT_EQ(store->DownloadToCache(L"/x/index/indexApp.gz", &text), E_NOT_INITIALIZED);
    EXPECT_EQ(store->GetStoreLocation(0, &flag, &text), E_NOT_INITIALIZED);
    EXPECT_EQ(store->SyncToCache(1, &text, &text), E_NOT_INITIALIZED);
    EXPECT_EQ(store->UploadStore(), E_NOT_INITIALIZED);
    EXPECT_EQ(store->SetCacheDir(L"/nowhere"), E_NOT_INITIALIZED);
    EXPECT_EQ(store->ClearCache(), E_NOT_INITIALIZED);
    // No refused operation wrote its output.
    EXPECT_EQ(text, nullptr);
}

// Each test plans the mock site's location folder, then builds a storage over it with MakeStorage.
// The storage's default location address is /drives/DLOC/items/LOC.
class Storage : public LocationWorld {
protected:
    // The location folder of most tests: access files in both letter cases,
    // notes, a store file and an index folder with a gzip-made index.
    std::vector<LocationItem> FullFolder() {
        // gz_ keeps the gzip file's path, so the bytes that reach the cache can be compared with
        // it.
        gz_ = GzipFile("indexApp.gz", "<index kind=\"app\">A.KAF b.kaf</index>\n");
        // The last two numbers are Unix times. The later one, 1700002000, is what the tests read
        // back as the modification time.
        LocationItem gz = File("G1", "indexApp.gz", "IDX", "", 1700001000, 1700002000);
        // The item's content comes from the gzip file instead of inline text.
        gz.path = gz_;
        // The names differ in case: A.KAF and b.kaf, STORE.XML in the location folder and
        // Store.xml in the index folder. This lets the tests tell exact name matches from matches
        // that ignore case.
        return {LocationFolder(),
                File("K1", "A.KAF", "LOC", "access file A", 1700000010, 1700000020),
                File("K2", "b.kaf", "LOC", "access file b", 1700000030, 1700000040),
                File("N1", "notes.txt", "LOC", "notes"),
                File("S1", "STORE.XML", "LOC", "<store where=\"location\"/>"),
                Folder("IDX", "index", "LOC"),
                gz,
                File("C1", "indexApp.kci", "IDX", "kci app"),
                File("C2", "indexUnapp.kci", "IDX", "kci unapp"),
                File("S2", "Store.xml", "IDX", "<store where=\"index\"/>")};
    }
    // Path of the gzip index made by the last FullFolder call.
    std::string gz_;
};

TEST_F(Storage, InitOnceKeepsTheFirstObjects) {
    PlanLocation({LocationFolder()});
    auto storage = MakeStorage();
    CVQWebMetadataStorage* impl = Impl(storage.get());
    // The cloud file from the first Init, compared again after the refused second Init.
    iVQCloudFile* first = impl->m_cloudFile;
    ComRef<iVQHttpRequest> other;
    auto client = MakeClient(nullptr, &other);
    auto file = Ask<iVQCloudFile>(client.get(), IID_iVQCloudFile);
    // A second Init with other objects and addresses is refused and changes neither the cloud file
    // nor the location address.
    EXPECT_EQ(storage->Init(file.get(), other.get(), L"/drives/DLOC/items/X", L"https://x"),
              E_ALREADY_INITIALIZED);
    EXPECT_EQ(impl->m_cloudFile, first);
    EXPECT_EQ(Narrow(impl->m_locationAddress), "/drives/DLOC/items/LOC");

    ComRef<iVQWebMetadataStorageBase> fresh;
    ASSERT_EQ(CreateWebMetadataStorage(fresh.out()), S_OK);
    // Each argument is set to null in turn: all four are required. A refused Init leaves the
    // storage uninitialised, as the null m_cloudFile shows.
    EXPECT_EQ(fresh->Init(nullptr, other.get(), L"/a", L"https://x"), E_INVALIDARG);
    EXPECT_EQ(fresh->Init(file.get(), nullptr, L"/a", L"https://x"), E_INVALIDARG);
    EXPECT_EQ(fresh->Init(file.get(), other.get(), nullptr, L"https://x"), E_INVALIDARG);
    EXPECT_EQ(fresh->Init(file.get(), other.get(), L"/a", nullptr), E_INVALIDARG);
    EXPECT_EQ(Impl(fresh.get())->m_cloudFile, nullptr);
}

TEST_F(Storage, ConnectRaisesTheTimeOutAndChecksOnce) {
    struct Case {
        uint32_t timeout;
        uint32_t expectedTimeout; // 0: no SetTimeout at all
    };
    // A time-out under 12000 ms is raised to 12000 and a larger one is kept, so 5000 becomes 12000
    // and 45000 stays. With 0, no SetTimeout call is made.
    const Case cases[] = {{5000, 12000}, {45000, 45000}, {0, 0}};
    PlanLocation({LocationFolder()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        ComRef<iVQHttpRequest> request;
        auto storage = MakeStorage(&request);
        const auto* record = vyntest::QtHttpRequestRecordOf(request.get());
        ASSERT_NE(record, nullptr);
        // The SetTimeout count before Connect lets the 0 case show that no call was made.
        const uint32_t callsBefore = record->timeoutCalls;
        HRESULT status = E_FAIL;
        EXPECT_EQ(storage->Connect(c.timeout, &status), 1u);
        EXPECT_EQ(status, S_OK);
        if (c.expectedTimeout != 0) {
            EXPECT_EQ(record->timeout, c.expectedTimeout);
        } else {
            EXPECT_EQ(record->timeoutCalls, callsBefore);
        }

        // With earlier requests forgotten, the second Connect must reach the same answer without
        // any site request.
        ForgetRequests();
        status = E_FAIL;
        EXPECT_EQ(storage->Connect(c.timeout, &status), 1u);
        EXPECT_EQ(status, S_OK);
        EXPECT_TRUE(SiteRequests().empty()) << "a connected storage asks nobody";
    }
}

// ---- Listing and name map ----

TEST_F(Storage, ListingBuildsTheNameMapAndRecords) {
    // Only names ending in .kaf, in any case, that lie directly in the location folder are listed:
    // notes.txt is skipped, and c.Kaf lies in a subfolder.
    PlanLocation({LocationFolder(), File("K1", "A.KAF", "LOC", "a"),
                  File("K2", "b.kaf", "LOC", "b"), File("N1", "notes.txt", "LOC", "n"),
                  File("S1", "STORE.XML", "LOC", "s"), Folder("IX", "Index", "LOC"),
                  File("K3", "c.Kaf", "IX", "not here")});
    auto storage = MakeStorage();
    CVQWebMetadataStorage* impl = Impl(storage.get());
    CloudItem** items = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(impl->RefreshListing(&items, &count), S_OK);
    EXPECT_EQ(Names(items, count), (std::vector<std::string>{"A.KAF", "b.kaf"}));
    FreeCloudItemArray(items, count);
    // The name map keys each listed name, exactly as the site gave it, to its item id.
    ASSERT_EQ(impl->m_nameMap.size(), 2u);
    EXPECT_EQ(impl->m_nameMap.at(L"A.KAF"), L"K1");
    EXPECT_EQ(impl->m_nameMap.at(L"b.kaf"), L"K2");
    EXPECT_EQ(impl->m_nameMap.count(L"a.kaf"), 0u) << "names are compared exactly";
    // The store record is found whatever the case of its name, while the index folder must be
    // named index exactly.
    ASSERT_NE(impl->m_storeRecord, nullptr);
    EXPECT_EQ(Narrow(impl->m_storeRecord->name), "STORE.XML");
    EXPECT_EQ(impl->m_indexFolderRecord, nullptr) << "\"Index\" is not \"index\"";

    WCHAR* address = nullptr;
    // The address is the drive's items path followed by the id the name maps to.
    ASSERT_EQ(impl->ResolveAccessFileAddress(L"b.kaf", &address), S_OK);
    EXPECT_EQ(Take(address), L"/drives/DLOC/items/K2");
}

TEST_F(Storage, FolderWithOnlyTheIndexFolderListsNothing) {
    PlanLocation({LocationFolder(), Folder("IDX", "index", "LOC")});
    auto storage = MakeStorage();
    CVQWebMetadataStorage* impl = Impl(storage.get());
    // Sentinel outputs show that an empty listing overwrites both outputs, with null and 0.
    CloudItem** items = reinterpret_cast<CloudItem**>(0x1);
    uint32_t count = 7;
    ASSERT_EQ(impl->RefreshListing(&items, &count), S_OK);
    EXPECT_EQ(items, nullptr);
    EXPECT_EQ(count, 0u);
    // The index folder is recorded even though nothing is listed.
    ASSERT_NE(impl->m_indexFolderRecord, nullptr);
    EXPECT_EQ(Narrow(impl->m_indexFolderRecord->id), "IDX");
}

TEST_F(Storage, UnknownNameListsOnceMoreThenIsNotFound) {
    PlanLocation({LocationFolder(), File("K1", "A.KAF", "LOC", "a")});
    auto storage = MakeStorage();
    CVQWebMetadataStorage* impl = Impl(storage.get());
    // A first listing fills the name map. Its requests are then forgotten, so only what the miss
    // causes is counted.
    ASSERT_EQ(impl->RefreshListing(nullptr, nullptr), S_OK);
    ForgetRequests();
    WCHAR* address = nullptr;
    // A name missing from the map causes one more listing. If the name is still missing, the call
    // answers E_NOTFOUND and hands out no address.
    EXPECT_EQ(impl->ResolveAccessFileAddress(L"missing.kaf", &address), E_NOTFOUND);
    EXPECT_EQ(address, nullptr);
    int listings = 0;
    for (const auto& r : SiteRequests())
        listings += r.Text(L"path") == "/_api/v2.0/drives/DLOC/items/LOC/children";
    EXPECT_EQ(listings, 1);

    // A file uploaded since is found by that one listing.
    PlanLocation({LocationFolder(), File("K1", "A.KAF", "LOC", "a"),
                  File("K9", "missing.kaf", "LOC", "new")});
    // A later miss lists again, so a file that appeared since is found as K9.
    ASSERT_EQ(impl->ResolveAccessFileAddress(L"missing.kaf", &address), S_OK);
    EXPECT_EQ(Take(address), L"/drives/DLOC/items/K9");
}

TEST_F(Storage, FailedListingKeepsThePreviousState) {
    PlanLocation(
        {LocationFolder(), File("K1", "A.KAF", "LOC", "a"), File("S1", "Store.xml", "LOC", "s")});
    auto storage = MakeStorage();
    CVQWebMetadataStorage* impl = Impl(storage.get());
    ASSERT_EQ(impl->RefreshListing(nullptr, nullptr), S_OK);
    Answer("GET", "/_api/v2.0/drives/DLOC/items/LOC/children", 503,
           R"({"error":{"code":"serviceNotAvailable"}})");
    EXPECT_TRUE(FAILED(impl->RefreshListing(nullptr, nullptr)));
    // After the 503, the failed refresh left the name map and store record of the good listing.
    EXPECT_EQ(impl->m_nameMap.size(), 1u);
    EXPECT_NE(impl->m_storeRecord, nullptr);
}

// Names the site hands out that are not one plain file-name part never reach
// the name map, and so never name a file of the cache.
TEST_F(Storage, ListingRefusesNamesThatAreNotOneFileNamePart) {
    // The last argument pairs item ids with the names the site hands out for them: a parent step,
    // an empty name, a subfolder path, a backslash parent step and a bare double dot.
    PlanLocation(
        {LocationFolder(), File("K1", "good.kaf", "LOC", "good"),
         File("B1", "x1.kaf", "LOC", "escape up"), File("B2", "x2.kaf", "LOC", "empty"),
         File("B3", "x3.kaf", "LOC", "into a folder"), File("B4", "x4.kaf", "LOC", "backslash up"),
         File("B5", "x5.kaf", "LOC", "dots")},
        {},
        {{"B1", "../x.kaf"}, {"B2", ""}, {"B3", "sub/x.kaf"}, {"B4", "..\\x.kaf"}, {"B5", ".."}});
    auto storage = MakeStorage();
    CVQWebMetadataStorage* impl = Impl(storage.get());
    auto store = StoreOf(storage.get());
    CloudItem** items = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(impl->RefreshListing(&items, &count), S_OK);
    EXPECT_EQ(Names(items, count), (std::vector<std::string>{"good.kaf"}));
    FreeCloudItemArray(items, count);
    EXPECT_EQ(impl->m_nameMap.size(), 1u);

    WCHAR* cache = nullptr;
    WCHAR* storeFile = nullptr;
    // A sync that asks for access files copies only good.kaf.
    ASSERT_EQ(store->SyncToCache(1, &cache, &storeFile), S_OK);
    const std::string cacheDir = Narrow(Take(cache));
    free(storeFile);
    // Every regular file under the private folder is listed, so a stray copy there would show.
    const auto cached = vyntest::RunProgram({"find", PrivateDir(), "-type", "f"});
    EXPECT_EQ(cached.output, cacheDir + "/good.kaf\n");
    // A search of the whole test directory finds no x.kaf that a parent step could have written.
    const auto escaped = vyntest::RunProgram({"find", dir_.path(), "-name", "x.kaf"});
    EXPECT_EQ(escaped.output, "") << "nothing was written outside the cache";
}

TEST_F(Storage, CachePathTakesOnlyOneFileNamePart) {
    PlanLocation({LocationFolder()});
    auto storage = MakeStorage();
    CVQWebMetadataStorage* impl = Impl(storage.get());
    struct Case {
        const WCHAR* name;
        bool accepted;
    };
    // Leading dots are accepted when the name is not just . or ..; the empty name and any slash or
    // backslash are refused.
    const Case cases[] = {{L"a.kaf", true},  {L"..a", true},   {L"", false},    {L".", false},
                          {L"..", false},    {L"../a", false}, {L"a/b", false}, {L"/a", false},
                          {L"..\\a", false}, {L"a\\", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        WCHAR* path = nullptr;
        const HRESULT hr = impl->CachePath(L"/cache/dir/", c.name, &path);
        if (c.accepted) {
            EXPECT_EQ(hr, S_OK);
            // The name is appended to the directory as given, with no separator added: /cache/dir/
            // plus a.kaf.
            EXPECT_EQ(Take(path), std::wstring(L"/cache/dir/") + c.name);
        } else {
            EXPECT_EQ(hr, E_INVALIDARG);
            EXPECT_EQ(path, nullptr);
        }
    }
}

// ---- Index choice and the cache ----

TEST_F(Storage, IndexChoiceFollowsTheSetAndWhatExists) {
    struct Case {
        const char* what;
        std::vector<std::string> present; // ids of FullFolder kept
        uint32_t app;
        HRESULT status;
        uint32_t kind;
        std::string storePath;
    };
    const std::string loc = "/drives/DLOC/items/LOC";
    // As the cases show, the choice goes in order: the set's .gz index (kind 3), then its .kci
    // (kind 2), then a store file, with the index folder's before the location's (kind 1). With
    // none of these, GetIndex answers E_FILE_NOT_FOUND. app 1 names the indexApp files and 0 the
    // indexUnapp ones.
    const Case cases[] = {
        {"gz first", {"G1", "C1", "S2", "S1"}, 1, S_OK, 3, loc + "/index/indexApp.gz"},
        {"kci without gz", {"C1", "S2", "S1"}, 1, S_OK, 2, loc + "/index/indexApp.kci"},
        {"unapp set has only kci", {"G1", "C2", "S2"}, 0, S_OK, 2, loc + "/index/indexUnapp.kci"},
        {"index store copy", {"G1", "S2", "S1"}, 0, S_OK, 1, loc + "/index/Store.xml"},
        {"location store copy", {"S1"}, 1, S_OK, 1, loc + "/STORE.XML"},
        {"nothing at all", {}, 1, E_FILE_NOT_FOUND, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<LocationItem> items;
        for (const LocationItem& item : FullFolder()) {
            // These five items vary from case to case; the folders and the other files are always
            // kept.
            const bool optional = item.id == "G1" || item.id == "C1" || item.id == "C2" ||
                                  item.id == "S2" || item.id == "S1";
            if (!optional ||
                std::find(c.present.begin(), c.present.end(), item.id) != c.present.end())
                items.push_back(item);
        }
        PlanLocation(items);
        auto storage = MakeStorage();
        auto store = StoreOf(storage.get());
        WCHAR* path = nullptr;
        uint64_t time = 0;
        uint32_t kind = 99;
        // kind starts at 99 so that an output left unwritten would show.
        EXPECT_EQ(store->GetIndex(c.app, 0, &path, &time, &kind), c.status);
        if (c.status != S_OK)
            continue;
        EXPECT_EQ(kind, c.kind);
        // The path handed out is the location address followed by folder and file name, not an
        // item address.
        EXPECT_EQ(Narrow(Take(path)), c.storePath);
        EXPECT_EQ(Impl(storage.get())->m_indexKind, c.kind);
    }
}

TEST_F(Storage, WithoutAnIndexFolderThereIsNoIndexEvenWithAStoreFile) {
    PlanLocation({LocationFolder(), File("S1", "Store.xml", "LOC", "s")});
    auto storage = MakeStorage();
    uint32_t kind = 0;
    // The store-file fallback needs an index folder; without one, a location store file gives no
    // index.
    EXPECT_EQ(StoreOf(storage.get())->GetIndex(1, 0, nullptr, nullptr, &kind), E_FILE_NOT_FOUND);
}

TEST_F(Storage, ChosenIndexIsKeptWhileItExists) {
    std::vector<LocationItem> items = FullFolder();
    std::vector<LocationItem> withoutGz;
    for (const LocationItem& item : items)
        if (item.id != "G1")
            withoutGz.push_back(item);
    PlanLocation(withoutGz);
    ComRef<iVQHttpRequest> request;
    auto storage = MakeStorage(&request);
    auto store = StoreOf(storage.get());
    uint32_t kind = 0;
    // Without the gz file, the kci is chosen. The 5000 ms time-out was raised to 12000 on the way.
    ASSERT_EQ(store->GetIndex(1, 5000, nullptr, nullptr, &kind), S_OK);
    EXPECT_EQ(kind, 2u);
    EXPECT_EQ(vyntest::QtHttpRequestRecordOf(request.get())->timeout, 12000u);

    // A ".gz" file added since, and the other set asked for: the kept
    // choice answers, with one existence check and no listing.
    PlanLocation(items);
    ForgetRequests();
    ASSERT_EQ(store->GetIndex(0, 0, nullptr, nullptr, &kind), S_OK);
    EXPECT_EQ(kind, 2u);
    const auto sent = SiteRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Text(L"path"), "/_api/v2.0/drives/DLOC/items/C1");

    // Once the kept file is gone, a new choice is made.
    std::vector<LocationItem> withoutKci;
    for (const LocationItem& item : items)
        if (item.id != "C1")
            withoutKci.push_back(item);
    // Once C1 is gone, a fresh choice finds the gz, kind 3.
    PlanLocation(withoutKci);
    ASSERT_EQ(store->GetIndex(1, 0, nullptr, nullptr, &kind), S_OK);
    EXPECT_EQ(kind, 3u);
}

TEST_F(Storage, GzipIndexReachesTheCacheWithItsBytesAndTimes) {
    PlanLocation(FullFolder());
    auto storage = MakeStorage();
    auto store = StoreOf(storage.get());
    WCHAR* path = nullptr;
    uint64_t modified = 0;
    uint32_t kind = 0;
    ASSERT_EQ(store->GetIndex(1, 0, &path, &modified, &kind), S_OK);
    const std::wstring storePath = Take(path);
    EXPECT_EQ(kind, 3u);
    // The time counts 100 ns steps: (1700002000 + 11644473600) * 10^7 = 133444756000000000.
    EXPECT_EQ(modified, static_cast<uint64_t>(1700002000 + kFileTimeOffsetSeconds) * 10000000u);

    // The path GetIndex handed out is passed back; the cached copy keeps the /index/indexApp.gz
    // tail under the cache directory.
    ASSERT_EQ(store->DownloadToCache(storePath.c_str(), &path), S_OK);
    const std::string local = Narrow(Take(path));
    const std::string cacheDir =
        local.substr(0, local.size() - std::string("/index/indexApp.gz").size());
    EXPECT_EQ(local, cacheDir + "/index/indexApp.gz");
    // stat before any reading: a read may move the access time.
    const auto times = vyntest::StatFile(local);
    // Both times of the cached file are set to the site's modification time, and its mode is 600.
    EXPECT_EQ(times.modified, 1700002000);
    EXPECT_EQ(times.accessed, 1700002000) << "the access time is the modification time";
    EXPECT_EQ(times.mode, "600");
    // The cached file has the same bytes as the gzip file the mock served, still compressed.
    EXPECT_EQ(vyntest::Sha256Sum(local), vyntest::Sha256Sum(gz_));

    // The cache: a braced upper-case GUID directory of mode 0700 inside the
    // private temporary folder.
    const std::string parent = cacheDir.substr(0, cacheDir.rfind('/'));
    const std::string name = cacheDir.substr(cacheDir.rfind('/') + 1);
    EXPECT_EQ(parent, PrivateDir());
    // The name has 38 characters: a 36-character GUID between braces. No lower-case hex letter may
    // appear.
    ASSERT_EQ(name.size(), 38u);
    EXPECT_EQ(name.front(), '{');
    EXPECT_EQ(name.back(), '}');
    EXPECT_EQ(name.find_first_of("abcdef"), std::string::npos);
    // The cache directory, its index subfolder and the private folder are each mode 700.
    EXPECT_EQ(vyntest::StatFile(cacheDir).mode, "700");
    EXPECT_EQ(vyntest::StatFile(cacheDir + "/index").mode, "700");
    EXPECT_EQ(vyntest::StatFile(PrivateDir()).mode, "700");

    // Later operations reuse the directory.
    WCHAR* cache = nullptr;
    WCHAR* storeFile = nullptr;
    // A sync without access files answers the same cache directory.
    ASSERT_EQ(store->SyncToCache(0, &cache, &storeFile), S_OK);
    EXPECT_EQ(Narrow(Take(cache)), cacheDir);
    EXPECT_EQ(Narrow(Take(storeFile)), cacheDir + "/store.xml")
        << "the index folder holds \"Store.xml\", not \"store.xml\": the location copy counts";
    // The store file's content is that of the location's STORE.XML.
    EXPECT_EQ(ReadFile(cacheDir + "/store.xml"), "<store where=\"location\"/>");
}

TEST_F(Storage, DownloadToCacheOfAnIndexNameThatIsNotThereFails) {
    PlanLocation(FullFolder());
    auto storage = MakeStorage();
    WCHAR* path = nullptr;
    // FullFolder has no gz file for the unapp set, so the download fails and no path is handed
    // out.
    EXPECT_EQ(StoreOf(storage.get())
                  ->DownloadToCache(L"/drives/DLOC/items/LOC/index/indexUnapp.gz", &path),
              E_FILE_NOT_FOUND);
    EXPECT_EQ(path, nullptr);
    // A null address is refused.
    EXPECT_EQ(StoreOf(storage.get())->DownloadToCache(nullptr, &path), E_INVALIDARG);
}

// ---- Store location, sync and upload ----

TEST_F(Storage, StoreLocationFollowsWhereTheStoreFileIs) {
    struct Case {
        const char* what;
        std::vector<LocationItem> items;
        uint32_t exists;
        std::string folder;
        uint32_t timeoutAfter;
    };
    const std::string loc = "/drives/DLOC/items/LOC";
    // An index-folder store file counts only when it is named exactly store.xml, and then the
    // folder handed out is the index folder. Otherwise, a location store file counts in any case.
    // With no store file, the folder handed out is the index folder if there is one, else the
    // location folder.
    const Case cases[] = {
        {"index copy (exact name)",
         {LocationFolder(), Folder("IDX", "index", "LOC"), File("S2", "store.xml", "IDX", "i"),
          File("S1", "Store.xml", "LOC", "l")},
         1,
         loc + "/index",
         12000},
        {"index copy in another case does not count",
         {LocationFolder(), Folder("IDX", "index", "LOC"), File("S2", "Store.xml", "IDX", "i"),
          File("S1", "STORE.xml", "LOC", "l")},
         1,
         loc,
         12000},
        {"none, with an index folder",
         {LocationFolder(), Folder("IDX", "index", "LOC")},
         0,
         loc + "/index",
         0},
        {"none at all", {LocationFolder()}, 0, loc, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlanLocation(c.items);
        ComRef<iVQHttpRequest> request;
        auto storage = MakeStorage(&request);
        uint32_t exists = 99;
        WCHAR* folder = nullptr;
        ASSERT_EQ(StoreOf(storage.get())->GetStoreLocation(5000, &exists, &folder), S_OK);
        EXPECT_EQ(exists, c.exists);
        EXPECT_EQ(Narrow(Take(folder)), c.folder);
        // The time-out is 12000 when a store file was found with 5000 ms, and 0 when none was
        // found.
        EXPECT_EQ(vyntest::QtHttpRequestRecordOf(request.get())->timeout, c.timeoutAfter);
    }
}

TEST_F(Storage, SyncCopiesTheStoreAndTheAccessFiles) {
    std::vector<LocationItem> items = FullFolder();
    // S3 is the exactly named store.xml of the index folder, next to FullFolder's Store.xml, and
    // it is the one synced.
    items.push_back(File("S3", "store.xml", "IDX", "<store copy=\"index, lower case\"/>"));
    PlanLocation(items);
    auto storage = MakeStorage();
    WCHAR* cache = nullptr;
    WCHAR* storeFile = nullptr;
    ASSERT_EQ(StoreOf(storage.get())->SyncToCache(1, &cache, &storeFile), S_OK);
    const std::string cacheDir = Narrow(Take(cache));
    const std::string storePath = Narrow(Take(storeFile));
    // The cached store file keeps its index subfolder in the path.
    EXPECT_EQ(storePath, cacheDir + "/index/store.xml");
    EXPECT_EQ(ReadFile(storePath), "<store copy=\"index, lower case\"/>");
    EXPECT_EQ(vyntest::StatFile(storePath).mode, "600");
    struct Expected {
        const char* name;
        const char* bytes;
        int64_t modified;
    };
    // Each expected time is the later of the file's two planned times.
    const Expected files[] = {{"A.KAF", "access file A", 1700000020},
                              {"b.kaf", "access file b", 1700000040}};
    for (const Expected& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = cacheDir + "/" + f.name;
        const auto stat = vyntest::StatFile(path);
        // Access and modification times both equal the site's modification time.
        EXPECT_EQ(stat.modified, f.modified);
        EXPECT_EQ(stat.accessed, f.modified);
        EXPECT_EQ(stat.mode, "600");
        EXPECT_EQ(vyntest::Sha256Sum(path), vyntest::Sha256Text(f.bytes));
    }
    // A sync copies neither location files other than .kaf nor the index.
    EXPECT_FALSE(Exists(cacheDir + "/notes.txt"));
    EXPECT_FALSE(Exists(cacheDir + "/indexApp.gz"));
}

TEST_F(Storage, SyncWithoutAStoreFileHandsOutWhereItWouldBe) {
    PlanLocation({LocationFolder(), File("K1", "A.KAF", "LOC", "a")});
    auto storage = MakeStorage();
    WCHAR* cache = nullptr;
    WCHAR* storeFile = nullptr;
    // 0 asks for no access files.
    ASSERT_EQ(StoreOf(storage.get())->SyncToCache(0, &cache, &storeFile), S_OK);
    const std::string cacheDir = Narrow(Take(cache));
    // The store path is handed out even though nothing was written there.
    EXPECT_EQ(Narrow(Take(storeFile)), cacheDir + "/store.xml");
    EXPECT_FALSE(Exists(cacheDir + "/store.xml"));
    EXPECT_FALSE(Exists(cacheDir + "/A.KAF")) << "access files only when asked";
}

TEST_F(Storage, FailedSyncRemovesTheWholeCache) {
    PlanLocation(FullFolder());
    auto storage = MakeStorage();
    auto store = StoreOf(storage.get());
    WCHAR* cache = nullptr;
    WCHAR* storeFile = nullptr;
    ASSERT_EQ(store->SyncToCache(0, &cache, &storeFile), S_OK);
    const std::string cacheDir = Narrow(Take(cache));
    free(storeFile);
    ASSERT_TRUE(Exists(cacheDir + "/store.xml"));
    // The second access file's content cannot be had.
    Answer("GET", "/_api/v2.0/drives/DLOC/items/K2/content", 404,
           R"({"error":{"code":"itemNotFound"}})");
    Answer("GET", "/_api/v2.0/drives/DLOC/items/K2", 404, R"({"error":{"code":"itemNotFound"}})");
    // The failing sync removes the whole cache directory, the store.xml of the earlier sync
    // included, and hands out no path.
    EXPECT_TRUE(FAILED(store->SyncToCache(1, &cache, &storeFile)));
    EXPECT_EQ(cache, nullptr);
    EXPECT_FALSE(Exists(cacheDir));
}

TEST_F(Storage, UploadStoreSendsTheCachedFileToWhereItWasFound) {
    struct Case {
        const char* what;
        bool indexFolderStore; // the site's store file lies in the index folder
        const char* indexCopy; // null: no such cached file
        const char* directCopy;
        HRESULT status;
        const char* sentBytes; // null: nothing sent
        const char* folder;
    };
    // An empty index copy is passed over for the direct copy, while a non-empty index copy is the
    // one sent. With nothing cached, UploadStore answers S_FALSE and sends nothing.
    const Case cases[] = {
        {"empty index copy, direct copy sent", false, "", "<direct/>", S_OK, "<direct/>", "LOC"},
        {"index copy sent to the index folder", true, "<index/>", "<direct/>", S_OK, "<index/>",
         "IDX"},
        {"nothing cached", false, nullptr, nullptr, S_FALSE, nullptr, nullptr},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<LocationItem> items = {LocationFolder(), Folder("IDX", "index", "LOC")};
        items.push_back(c.indexFolderStore ? File("S2", "store.xml", "IDX", "site")
                                           : File("S1", "store.xml", "LOC", "site"));
        PlanLocation(items);
        auto storage = MakeStorage();
        auto store = StoreOf(storage.get());
        uint32_t exists = 0;
        WCHAR* folder = nullptr;
        // The upload goes to where GetStoreLocation found the site's store file, so that call
        // comes first.
        ASSERT_EQ(store->GetStoreLocation(0, &exists, &folder), S_OK);
        free(folder);
        // A fresh cache directory for each round keeps one case's copies out of the next.
        const std::string cacheDir = dir_.file("cache" + std::to_string(++round));
        ASSERT_EQ(store->SetCacheDir(Wide(cacheDir).c_str()), S_OK);
        if (c.indexCopy != nullptr || c.directCopy != nullptr) {
            // mkdir -p makes both the cache directory and its index subfolder.
            ASSERT_EQ(vyntest::RunProgram({"mkdir", "-p", cacheDir + "/index"}).exitCode, 0);
        }
        if (c.indexCopy != nullptr)
            std::ofstream(cacheDir + "/index/store.xml") << c.indexCopy;
        if (c.directCopy != nullptr)
            std::ofstream(cacheDir + "/store.xml") << c.directCopy;
        // Earlier events are forgotten so that only the upload's events are read.
        ForgetLocationEvents();
        EXPECT_EQ(store->UploadStore(), c.status);
        const auto events = LocationEvents();
        if (c.sentBytes == nullptr) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].Text(L"name"), "store.xml");
        EXPECT_EQ(events[0].Text(L"folder"), c.folder);
        // The digest the mock computed over what it received must match the cached bytes that were
        // meant to be sent.
        EXPECT_EQ(events[0].Text(L"sha256"), vyntest::Sha256Text(c.sentBytes));
        EXPECT_EQ(events[0].Text(L"id"), c.indexFolderStore ? "S2" : "S1")
            << "the store file is replaced in place";
    }
}

TEST_F(Storage, GivenCacheDirectoryIsUsedAndCleared) {
    PlanLocation(FullFolder());
    auto storage = MakeStorage();
    auto store = StoreOf(storage.get());
    // With no cache directory yet, ClearCache has nothing to delete and still answers S_OK.
    EXPECT_EQ(store->ClearCache(), S_OK) << "no cache directory: nothing to delete";
    // The caller's directory, whose name holds a space, is used as it stands.
    const std::string mine = dir_.file("my cache");
    ASSERT_EQ(store->SetCacheDir(Wide(mine).c_str()), S_OK);
    WCHAR* cache = nullptr;
    WCHAR* storeFile = nullptr;
    ASSERT_EQ(store->SyncToCache(1, &cache, &storeFile), S_OK);
    EXPECT_EQ(Narrow(Take(cache)), mine);
    free(storeFile);
    EXPECT_TRUE(Exists(mine + "/A.KAF"));
    // ClearCache removes the given directory itself, not only its files.
    ASSERT_EQ(store->ClearCache(), S_OK);
    EXPECT_FALSE(Exists(mine));

    // Null: a new directory in the private folder when next needed.
    ASSERT_EQ(store->SetCacheDir(nullptr), S_OK);
    ASSERT_EQ(store->SyncToCache(0, &cache, &storeFile), S_OK);
    // After SetCacheDir(nullptr), the next sync makes a braced directory in the private folder
    // again.
    EXPECT_EQ(Narrow(Take(cache)).rfind(PrivateDir() + "/{", 0), 0u);
    free(storeFile);
}

// ---- Re-resolution of a vanished location folder ----

class StorageReconnect : public LocationWorld {
protected:
    void SetUp() override {
        LocationWorld::SetUp();
        // When the base SetUp skipped or failed fatally, nothing more is set up.
        if (IsSkipped() || HasFatalFailure())
            return;
        // map_ ties the name test to the mock server's port until TearDown resets it.
        map_ = std::make_unique<vyntest::ScopedQtHttpHostMap>("test", server_->port());
        const SharePointServiceNames names = {L"sp.test", L"login.idp.test", L"idp.test",
                                              L"3f2504e0-4f89-41d3-9a0c-0305e82c3301"};
        ASSERT_EQ(SetSharePointServiceNames(&names), S_OK);
        SetSignInCallbacks(&SignIn, nullptr, nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        // Undoes SetUp in the opposite order before the base tears down the mock.
        ResetSignInCallbacks();
        SetSharePointServiceNames(nullptr);
        map_.reset();
        LocationWorld::TearDown();
    }
    // Follows the authorize URL to the redirect it leads to and hands that target back as the
    // code, allocated by WideStrDup.
    static HRESULT SignIn(const WCHAR* authorizeUrl, const WCHAR*, const WCHAR*,
                          const WCHAR* userAgent, uint32_t, uint32_t, BOOL, WCHAR** code,
                          uint32_t*) {
        std::string target;
        const HRESULT hr = vyntest::CatchAuthorizeRedirect(authorizeUrl, userAgent, &target);
        if (FAILED(hr))
            return hr;
        return WideStrDup(Wide(target).c_str(), code);
    }
    static constexpr const WCHAR* kSite =
        L"https://contoso.sp.test/sites/Team/Shared%20Documents/Docs";
    std::unique_ptr<vyntest::ScopedQtHttpHostMap> map_;
};

// The storage's folder has gone; the site URL now leads to the folder I-DOCS
// of the team drive. The site's 404 carries its error object (which the
// client reads as E_NOTFOUND); a bare 404 stays the HTTP status. Either is a
// vanished folder. (One case a test: each starts from a fresh sign-in state.)
class StorageReconnectCase : public StorageReconnect, public testing::WithParamInterface<bool> {};

TEST_P(StorageReconnectCase, VanishedFolderIsResolvedAgainOnce) {
    // The second argument marks LOC as gone. With the parameter true, the LOC listing answers a
    // bare 404 instead.
    PlanLocation({LocationFolder()}, {"LOC"});
    if (GetParam())
        Answer("GET", "/_api/v2.0/drives/DLOC/items/LOC/children", 404, "");
    // I-DOCS, where the site URL now leads, holds New.kaf and other.txt.
    Plan("children", R"({"I-DOCS":{"names":["New.kaf","other.txt"]}})");
    auto storage = MakeStorage(nullptr, LocationAddress(), kSite);
    CVQWebMetadataStorage* impl = Impl(storage.get());
    CloudItem** items = nullptr;
    uint32_t count = 0;
    // The vanished folder is resolved again through the site URL and listed there; only the .kaf
    // name is returned.
    ASSERT_EQ(impl->RefreshListing(&items, &count), S_OK);
    EXPECT_EQ(Names(items, count), (std::vector<std::string>{"New.kaf"}));
    FreeCloudItemArray(items, count);
    const std::string address = Narrow(impl->m_locationAddress);
    EXPECT_NE(address.find("/drives/DRV-TEAM/items/I-DOCS"), std::string::npos) << address;
    EXPECT_EQ(impl->m_itemsPrefix, nullptr) << "cleared with the address";

    WCHAR* item = nullptr;
    // Access-file addresses now lie under the new drive.
    ASSERT_EQ(impl->ResolveAccessFileAddress(L"New.kaf", &item), S_OK);
    EXPECT_NE(Narrow(Take(item)).find("/drives/DRV-TEAM/items/"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(ErrorObjectOrBare, StorageReconnectCase, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Bare404" : "SiteError404");
                         });

TEST_F(StorageReconnect, SecondVanishedFolderIsReturned) {
    PlanLocation({LocationFolder()}, {"LOC"});
    // The re-resolved folder answers 404 as well.
    Answer("GET", "/_api/v2.0/drives/DRV-TEAM/items/I-DOCS/children", 404, "");
    auto storage = MakeStorage(nullptr, LocationAddress(), kSite);
    CVQWebMetadataStorage* impl = Impl(storage.get());
    // The second 404 is returned instead of starting another re-resolution.
    EXPECT_EQ(impl->RefreshListing(nullptr, nullptr), E_HTTP_404_NOT_FOUND);
    int listings = 0;
    for (const auto& r : SiteRequests())
        listings += r.Text(L"path").find("/children") != std::string::npos;
    EXPECT_EQ(listings, 2) << "one re-resolution, one more listing, no more";
}

TEST_F(Storage, VanishedFolderWithoutASiteToResolveFails) {
    PlanLocation({LocationFolder()}, {"LOC"});
    // This fixture sets up no service names or sign-in, and the refresh is expected to fail.
    auto storage = MakeStorage(nullptr, LocationAddress(), L"https://not-a-site.example/x");
    EXPECT_TRUE(FAILED(Impl(storage.get())->RefreshListing(nullptr, nullptr)));
}

// ---- The cache of storages ----

TEST(StorageCache, KeepsOneStoragePerUrl) {
    // The cache is process-wide, so the test starts from an empty one.
    WebMetadataStorageCacheClear();
    ComRef<iVQWebMetadataStorageBase> first, second, found;
    ASSERT_EQ(CreateWebMetadataStorage(first.out()), S_OK);
    ASSERT_EQ(CreateWebMetadataStorage(second.out()), S_OK);
    const WCHAR* url = L"https://t.sp.test/sites/S/L/F";
    // A null URL or out pointer, on get or put, is refused.
    EXPECT_EQ(WebMetadataStorageCacheGet(url, found.out()), E_NOTFOUND);
    EXPECT_EQ(WebMetadataStorageCacheGet(nullptr, found.out()), E_INVALIDARG);
    EXPECT_EQ(WebMetadataStorageCacheGet(url, nullptr), E_INVALIDARG);
    EXPECT_EQ(WebMetadataStorageCachePut(nullptr, first.get()), E_INVALIDARG);
    EXPECT_EQ(WebMetadataStorageCachePut(url, nullptr), E_INVALIDARG);

    ASSERT_EQ(WebMetadataStorageCachePut(url, first.get()), S_OK);
    // AddRef's answer reads the count: 3 is our reference, the cache's and this AddRef.
    EXPECT_EQ(first->AddRef(), 3u) << "ours, the cache's and this one";
    first->Release();
    ASSERT_EQ(WebMetadataStorageCacheGet(url, found.out()), S_OK);
    EXPECT_EQ(found.get(), first.get());
    found.reset();
    EXPECT_EQ(WebMetadataStorageCacheGet(L"https://t.sp.test/sites/S/L/f", found.out()), E_NOTFOUND)
        << "keys are compared exactly";

    ASSERT_EQ(WebMetadataStorageCachePut(url, second.get()), S_OK);
    // Putting second under the same URL released first, so 2 is ours plus this AddRef.
    EXPECT_EQ(first->AddRef(), 2u) << "the replaced storage was released";
    first->Release();
    ASSERT_EQ(WebMetadataStorageCacheGet(url, found.out()), S_OK);
    EXPECT_EQ(found.get(), second.get());
    found.reset();
    EXPECT_EQ(WebMetadataStorageCacheCount(), 1u);
    // Clearing releases second, leaving ours plus this AddRef.
    WebMetadataStorageCacheClear();
    EXPECT_EQ(second->AddRef(), 2u);
    second->Release();
}

} // namespace
