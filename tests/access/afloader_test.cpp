// Finding and loading access files on real folders: the search order and the
// location kinds; copies in the cache folders (read-only, never through links,
// never into folders others may write to, never believed under another id);
// locations that hang, simulated by the stat seam, recorded in the users hive
// (checked in the hive file) and skipped for 15 seconds; the location time-out
// setting; the delayed loader that repeats a search made from the cache.
#include "access/afloader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/accesstree.h"
#include "access/internal/afloaderimpl.h"
#include "config/registry.h"
#include "config/settings.h"
#include "runtime/fileutil.h"
#include "runtime/status.h"
#include "runtime/system.h"
#include "storage/compoundfile.h"
#include "tests/access/access_fixtures.h"
#include "tests/support/bytes.h"
#include "tests/support/checkcounter.h"
#include "tests/support/crypto_service.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"

namespace {

using accesstest::IdOf;

std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

std::string Narrow(const std::wstring& s) {
    return std::string(s.begin(), s.end());
}

void WriteText(const std::string& path, const std::string& text) {
    unlink(path.c_str());
    std::ofstream(path, std::ios::binary) << text;
}

// The stat seam: paths listed as hung time out; every call is counted.
std::map<std::string, int> gStatCalls;
std::map<std::string, bool> gHung;
uint32_t gLastTimeout = 0;

HRESULT FakeTimedStat(const WCHAR* path, uint32_t timeoutMs, void*, uint32_t* mode) {
    const std::string narrow(path, path + wcslen(path));
    ++gStatCalls[narrow];
    gLastTimeout = timeoutMs;
    if (gHung[narrow])
        return E_TIMEOUT;
    struct stat info = {};
    if (stat(narrow.c_str(), &info) != 0)
        return E_FILE_NOT_FOUND;
    *mode = info.st_mode;
    return S_OK;
}

void ClearFailureRecords() {
    RegKeyHandle root;
    RegKeyInit(&root);
    if (SUCCEEDED(RegKeyOpenUserRoot(&root, kRegAllAccess, FALSE))) {
        RegKeyDeleteTree(&root, L"LastAccessFileLoadFailure");
        RegKeyRelease(&root);
    }
}

void RecordFailure(const std::string& location, uint64_t when) {
    RegKeyHandle root, key;
    RegKeyInit(&root);
    RegKeyInit(&key);
    ASSERT_EQ(RegKeyOpenUserRoot(&root, kRegAllAccess, FALSE), S_OK);
    ASSERT_EQ(RegKeyCreateIn(&key, &root, L"LastAccessFileLoadFailure", kRegAllAccess), S_OK);
    ASSERT_EQ(RegValueSetBinary(&key, Wide(location).c_str(), &when, sizeof when), S_OK);
    RegKeyRelease(&key);
    RegKeyRelease(&root);
}

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        accesstest::InstallTestPayloadKey();
        afloader::ForgetProcessValues();
        afloader::SetTimedStat(FakeTimedStat);
        afloader::HoldDelayedLoader(true);
        afloader::DropDelayedRequests();
        gStatCalls.clear();
        gHung.clear();
        ClearFailureRecords();
        RegDeleteValueAt(kRegRootMachineProduct, L"Specials", L"Special10");
        for (const char* d : {"personal", "loc1", "loc2", "elsewhere"})
            mkdir(dir_.file(d).c_str(), 0700);
        for (uint32_t index : {kSettingPersonalAccessFileLocation, kSettingAccessFilesLocation,
                               kSettingAccessFilesCacheLocation})
            settings_.Unfix(index);
        settings_.SetString(kSettingPersonalAccessFileLocation,
                            Wide(dir_.file("personal")).c_str());
        settings_.SetString(kSettingAccessFilesLocation,
                            Wide(dir_.file("loc1") + ";" + dir_.file("loc2")).c_str());
        settings_.SetString(kSettingAccessFilesCacheLocation,
                            Wide(dir_.file("cache1") + ";" + dir_.file("cache2")).c_str());
    }
    void TearDown() override {
        afloader::SetTimedStat(nullptr);
        ClearFailureRecords();
    }

    // Saves an access file with that id (and a display name telling the copies
    // apart) at folder/name.
    std::string Put(const std::string& folder, const std::string& name, uint32_t id,
                    const wchar_t* label = L"x") {
        iAccessFile* file = accesstest::NewSavableAccessFile(label, IdOf(id));
        const std::string path = dir_.file(folder + "/" + name);
        EXPECT_EQ(file->SaveToPath(Wide(path).c_str()), S_OK);
        file->Release();
        return path;
    }
    struct Found {
        HRESULT status = E_FAIL;
        uint32_t kind = 0;
        GUID id = {};
        std::wstring path;
        std::wstring label;
    };
    Found Load(const std::wstring& name, const GUID* expected, uint32_t flags = 0,
               const void* sources = nullptr, uint32_t sourceType = 0) {
        Found found;
        iAccessFile* file = nullptr;
        CountedString path = nullptr;
        found.status = LoadAccessFileFromLocation(name.c_str(), expected, flags, nullptr, sources,
                                                  &file, &path, sourceType);
        if (SUCCEEDED(found.status)) {
            file->GetLocation(nullptr, &found.kind);
            file->GetId(&found.id);
            CountedString label = nullptr;
            file->GetName(&label);
            found.label = label != nullptr ? label : L"";
            CountedStringFree(label);
            found.path = path != nullptr ? path : L"";
            file->Release();
        }
        CountedStringFree(path);
        return found;
    }
    bool IsReadOnlyCopy(const std::string& path) {
        struct stat info = {};
        return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
               (info.st_mode & 0777) == 0444;
    }

    vyntest::TempDir dir_;
    vyntest::ScopedSettingsOverride settings_;
};

TEST_F(LoaderTest, SearchOrderAndLocationKinds) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, uint32_t>> files; // folder, id
        uint32_t expectedId;
        uint32_t kind;
        const char* foundIn;
    };
    const Case cases[] = {
        {"personal folder first",
         {{"personal", 1}, {"loc1", 1}},
         1,
         kAfLocationPersonal,
         "personal"},
        {"location list", {{"loc2", 2}}, 2, kAfLocationList, "loc2"},
        {"a copy of another id is passed over",
         {{"loc1", 9}, {"loc2", 3}},
         3,
         kAfLocationList,
         "loc2"},
        {"cache after the locations", {{"cache1", 4}}, 4, kAfLocationCacheFolder, "cache1"},
    };
    uint32_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "f" + std::to_string(++n) + ".kaf";
        for (const auto& f : c.files) {
            mkdir(dir_.file(f.first).c_str(), 0700);
            Put(f.first, name, f.second);
        }
        const GUID expected = IdOf(c.expectedId);
        Found found = Load(Wide(name), &expected);
        ASSERT_EQ(found.status, S_OK);
        EXPECT_EQ(found.kind, c.kind);
        EXPECT_EQ(found.id.Data1, c.expectedId);
        EXPECT_EQ(found.path, Wide(dir_.file(std::string(c.foundIn) + "/" + name)));
        // What was found outside the cache is now in both cache folders.
        if (c.kind != kAfLocationCacheFolder) {
            for (const char* cache : {"cache1", "cache2"})
                EXPECT_TRUE(IsReadOnlyCopy(dir_.file(std::string(cache) + "/" + name))) << cache;
        }
    }
    const GUID absent = IdOf(77);
    EXPECT_EQ(Load(L"nowhere.kaf", &absent).status, E_FILE_NOT_FOUND);
    EXPECT_EQ(afloader::DelayedQueueLength(), 0u) << "every location answered";
}

TEST_F(LoaderTest, PathsAndSources) {
    const std::string direct = Put("elsewhere", "direct.kaf", 5);
    Found found = Load(Wide(direct), nullptr);
    ASSERT_EQ(found.status, S_OK);
    EXPECT_EQ(found.kind, kAfLocationPath);
    EXPECT_TRUE(IsReadOnlyCopy(dir_.file("cache1/direct.kaf")));
    EXPECT_TRUE(IsReadOnlyCopy(dir_.file("cache2/direct.kaf")));

    // A missing path: with 0x400000 the load's own failure and no search;
    // without, the search goes on with the file name.
    Put("personal", "p.kaf", 6);
    const std::wstring missing = Wide(dir_.file("elsewhere/p.kaf"));
    EXPECT_EQ(Load(missing, nullptr, kAfLoadPathOnly).status, E_FILE_NOT_FOUND);
    found = Load(missing, nullptr);
    EXPECT_EQ(found.status, S_OK);
    EXPECT_EQ(found.kind, kAfLocationPersonal);

    // Only the caller's sources: a folder source, then an array of sources.
    const std::wstring elsewhere = Wide(dir_.file("elsewhere"));
    found = Load(L"direct.kaf", nullptr, kAfLoadSourcesOnly, elsewhere.c_str(), kAfSourceFolder);
    ASSERT_EQ(found.status, S_OK);
    EXPECT_EQ(found.kind, kAfLocationSource);
    const std::wstring nowhere = Wide(dir_.file("loc1"));
    const AccessFileSource array[] = {
        {kAfSourceFolder, nowhere.c_str(), 0, nullptr, nullptr},
        {kAfSourceFolder, elsewhere.c_str(), 0, nullptr, nullptr},
        {kAfSourceNone, nullptr, 0, nullptr, nullptr},
    };
    found = Load(L"direct.kaf", nullptr, kAfLoadSourcesOnly, array, kAfSourceArray);
    ASSERT_EQ(found.status, S_OK);
    EXPECT_EQ(found.path, elsewhere + L"/direct.kaf");
    EXPECT_EQ(Load(L"p.kaf", nullptr, kAfLoadSourcesOnly, array, kAfSourceArray).status,
              E_FILE_NOT_FOUND);
}

// Sources inside a compound file: streams named as the files (type 4), and
// the access-file cache reached directly (32) or through a function (64).
TEST_F(LoaderTest, StorageSources) {
    const std::string kaf = Put("elsewhere", "s.kaf", 60);
    const vyntest::Bytes bytes = vyntest::ReadFileBytes(kaf);
    IStorage* root = nullptr;
    ASSERT_EQ(CreateCompoundFile(Wide(dir_.file("c.cf")).c_str(), 0x04, IID_IStorage, &root), S_OK);
    IStream* stream = nullptr;
    ASSERT_EQ(root->CreateStream(L"s.kaf", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream),
              S_OK);
    DWORD done = 0;
    ASSERT_EQ(stream->Write(bytes.data(), static_cast<DWORD>(bytes.size()), &done), S_OK);
    stream->Release();
    WCHAR* cacheName = nullptr;
    ASSERT_EQ(GetCacheStorageName(&cacheName), S_OK);
    IStorage* sub = nullptr;
    ASSERT_EQ(root->CreateStorage(cacheName, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &sub),
              S_OK);
    sub->Release();
    free(cacheName);
    ASSERT_EQ(StoreAccessFileInCache(root, Wide(kaf).c_str()), S_OK);

    const GUID id = IdOf(60), other = IdOf(61);
    Found found = Load(L"s.kaf", &id, kAfLoadSourcesOnly, root, kAfSourceStorage);
    ASSERT_EQ(found.status, S_OK);
    EXPECT_EQ(found.kind, kAfLocationSource);
    EXPECT_EQ(found.path, L"") << "a storage gives no path";
    EXPECT_EQ(Load(L"s.kaf", &other, kAfLoadSourcesOnly, root, kAfSourceStorage).status,
              E_FILE_NOT_FOUND);
    found = Load(L"s.kaf", &id, kAfLoadSourcesOnly, root, kAfSourceCache);
    ASSERT_EQ(found.status, S_OK);
    EXPECT_EQ(found.kind, kAfLocationCacheStorage);

    struct Context {
        IStorage* storage;
        int released;
    } context = {root, 0};
    const AccessFileSource sources[] = {
        {kAfSourceCacheFunction, reinterpret_cast<const void*>(+[](void* c) -> IStorage* {
             IStorage* s = static_cast<Context*>(c)->storage;
             s->AddRef();
             return s;
         }),
         0, &context,
         [](void* c, IStorage* s) {
             ++static_cast<Context*>(c)->released;
             s->Release();
         }},
        {kAfSourceNone, nullptr, 0, nullptr, nullptr},
    };
    found = Load(L"s.kaf", &id, kAfLoadSourcesOnly, sources, kAfSourceArray);
    ASSERT_EQ(found.status, S_OK);
    EXPECT_EQ(found.kind, kAfLocationCacheStorage);
    EXPECT_EQ(context.released, 1);
    root->Release();
}

// A copy of the sources outlives the caller's: texts are copied, a cache
// storage holds a reference of its own, an array is copied element by
// element (nested arrays too) and still finds the file once the original
// texts are gone.
TEST_F(LoaderTest, CopiedSourcesOutliveTheOriginals) {
    Put("elsewhere", "copied.kaf", 70);
    IStorage* storage = nullptr;
    ASSERT_EQ(CreateCompoundFile(Wide(dir_.file("c.cf")).c_str(), 0x04, IID_IStorage, &storage),
              S_OK);
    auto references = [storage] {
        storage->AddRef();
        return storage->Release();
    };
    const uint32_t before = references();
    int context = 0;
    auto* folder = new std::wstring(Wide(dir_.file("elsewhere")));
    auto* text = new std::wstring(L"some text");
    const CountedString counted = CountedStringDup(text->c_str());
    const AccessFileSource inner[] = {
        {kAfSourceText, counted, 7, &context, nullptr},
        {kAfSourceNone, nullptr, 0, nullptr, nullptr},
    };
    const AccessFileSource outer[] = {
        {kAfSourceCache, storage, kAfSourceNoCacheCopy, nullptr, nullptr},
        {kAfSourceArray, inner, 0, nullptr, nullptr},
        {kAfSourceStorage, storage, 0, &context, nullptr},
        {kAfSourceFolder, folder->c_str(), 0, nullptr, nullptr},
        {kAfSourceNone, nullptr, 0, nullptr, nullptr},
    };
    const void* copy = nullptr;
    ASSERT_EQ(CopyAccessFileSource(kAfSourceArray, outer, &copy), S_OK);
    delete folder;
    delete text;
    CountedStringFree(counted);
    const auto* copied = static_cast<const AccessFileSource*>(copy);
    ASSERT_NE(copied, outer);
    EXPECT_EQ(references(), before + 1) << "the cache storage holds one more reference";
    EXPECT_EQ(copied[0].data, storage);
    EXPECT_EQ(copied[0].flags, kAfSourceNoCacheCopy);
    EXPECT_EQ(copied[2].data, storage) << "a storage of type 4 is kept as it is";
    EXPECT_EQ(copied[2].context, &context);
    const auto* innerCopy = static_cast<const AccessFileSource*>(copied[1].data);
    ASSERT_NE(innerCopy, inner);
    EXPECT_EQ(std::wstring(static_cast<const WCHAR*>(innerCopy[0].data)), L"some text");
    EXPECT_EQ(innerCopy[0].flags, 7u);
    EXPECT_EQ(innerCopy[0].context, &context);
    EXPECT_EQ(innerCopy[1].type, kAfSourceNone);
    EXPECT_EQ(copied[4].type, kAfSourceNone);
    Found found = Load(L"copied.kaf", nullptr, kAfLoadSourcesOnly, copy, kAfSourceArray);
    ASSERT_EQ(found.status, S_OK);
    EXPECT_EQ(found.path, Wide(dir_.file("elsewhere/copied.kaf")));
    EXPECT_EQ(FreeAccessFileSource(kAfSourceArray, copy), S_OK);
    EXPECT_EQ(references(), before);

    // A single text, and the types kept as they are.
    ASSERT_EQ(CopyAccessFileSource(kAfSourceFolder, L"/some/folder", &copy), S_OK);
    EXPECT_EQ(std::wstring(static_cast<const WCHAR*>(copy)), L"/some/folder");
    EXPECT_EQ(FreeAccessFileSource(kAfSourceFolder, copy), S_OK);
    for (uint32_t type : {kAfSourceNone, kAfSourceStorage, kAfSourceCacheFunction}) {
        ASSERT_EQ(CopyAccessFileSource(type, &context, &copy), S_OK);
        EXPECT_EQ(copy, &context);
        EXPECT_EQ(FreeAccessFileSource(type, copy), S_OK);
    }
    ASSERT_EQ(CopyAccessFileSource(kAfSourceText, nullptr, &copy), S_OK);
    EXPECT_EQ(copy, nullptr);

    // Another type is a misuse.
    vyntest::CheckCounter checks;
    EXPECT_EQ(CopyAccessFileSource(2, &context, &copy), E_INVALIDARG);
    EXPECT_EQ(FreeAccessFileSource(8, &context), E_INVALIDARG);
    EXPECT_EQ(CopyAccessFileSource(kAfSourceText, L"x", nullptr), E_INVALIDARG);
    EXPECT_EQ(checks.count(), 3);
    storage->Release();
}

TEST_F(LoaderTest, HungLocationsFallBackToTheCacheAndAreRememberedForFifteenSeconds) {
    const std::string loc1 = dir_.file("loc1"), loc2 = dir_.file("loc2");
    gHung[loc1] = gHung[loc2] = true;
    mkdir(dir_.file("cache1").c_str(), 0700);
    Put("cache1", "h.kaf", 10, L"cached");
    Put("loc2", "h.kaf", 10, L"fresh");
    const GUID expected = IdOf(10);
    const uint32_t queued = afloader::DelayedQueueLength();
    Found found = Load(L"h.kaf", &expected);
    ASSERT_EQ(found.status, S_OK);
    EXPECT_EQ(found.kind, kAfLocationCacheFolder);
    EXPECT_EQ(found.label, L"cached");
    EXPECT_EQ(gStatCalls[loc1], 1);
    EXPECT_EQ(gStatCalls[loc2], 1);
    EXPECT_EQ(afloader::DelayedQueueLength(), queued + 1) << "the search is repeated later";
    // Again at once: the locations are skipped without a stat, and the same
    // search is not queued twice.
    found = Load(L"H.KAF", &expected);
    EXPECT_EQ(found.kind, kAfLocationCacheFolder);
    EXPECT_EQ(gStatCalls[loc1], 1);
    EXPECT_EQ(afloader::DelayedQueueLength(), queued + 1);

    // The failures are in the current user's hive file, one binary value per
    // location under the user's root key.
    const std::string hivePath = vyntest::CryptoWorkDir().path() + "/home/.tolva/tolva.registry";
    const std::string hive = vyntest::ReadFile(hivePath);
    ASSERT_FALSE(hive.empty());
    EXPECT_NE(hive.find("LastAccessFileLoadFailure"), std::string::npos);
    EXPECT_NE(hive.find(loc1), std::string::npos);
    EXPECT_NE(hive.find(loc2), std::string::npos);

    // A failure 10 s ago still skips the location; one 16 s ago does not.
    uint64_t now = 0;
    ASSERT_EQ(FileTimeNow(&now), S_OK);
    gHung[loc1] = gHung[loc2] = false;
    RecordFailure(loc1, now - 10 * 10000000ull);
    RecordFailure(loc2, now - 16 * 10000000ull);
    EXPECT_FALSE(ProbeAccessFileLocation(Wide(loc1).c_str(), TRUE, 1000, nullptr, FALSE));
    EXPECT_EQ(gStatCalls[loc1], 1);
    EXPECT_TRUE(ProbeAccessFileLocation(Wide(loc2).c_str(), TRUE, 1000, nullptr, FALSE));
    EXPECT_EQ(gStatCalls[loc2], 2);
    // An answer removes the record.
    EXPECT_EQ(vyntest::ReadFile(hivePath).find(loc2), std::string::npos);

    // The delayed loader repeats the search against the real location and
    // refreshes the cache folders.
    ClearFailureRecords();
    afloader::HoldDelayedLoader(false);
    // Waited for, not timed: the bound only keeps a broken loader from
    // hanging the run.
    for (int i = 0; i < 6000 && afloader::DelayedQueueLength() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(afloader::DelayedQueueLength(), 0u);
    bool refreshed = false;
    for (int i = 0; i < 6000 && !refreshed; ++i) {
        Found again =
            Load(L"h.kaf", &expected,
                 kAfLoadNoCacheCopy | kAfLoadNoProbe | kAfLoadNeverDelay | kAfLoadSourcesOnly);
        (void)again;
        iAccessFile* cached = nullptr;
        if (SUCCEEDED(FindAccessFileInCache(L"h.kaf", &expected, nullptr, &cached, nullptr))) {
            CountedString label = nullptr;
            cached->GetName(&label);
            refreshed = label != nullptr && std::wstring(label) == L"fresh";
            CountedStringFree(label);
            cached->Release();
        }
        if (!refreshed)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refreshed);
    afloader::HoldDelayedLoader(true);
}

TEST_F(LoaderTest, LocationTimeoutAndLocalFirst) {
    EXPECT_EQ(afloader::LocationTimeoutMs(), 7000u);
    ASSERT_EQ(RegWriteDword(kRegRootMachineProduct, L"Specials", L"Special10", 3), S_OK);
    afloader::ForgetProcessValues();
    EXPECT_EQ(afloader::LocationTimeoutMs(), 3000u);
    Put("loc1", "t.kaf", 20);
    ASSERT_EQ(Load(L"t.kaf", nullptr).status, S_OK);
    EXPECT_EQ(gLastTimeout, 3000u) << "the location probe of the search uses the time-out";
    RegDeleteValueAt(kRegRootMachineProduct, L"Specials", L"Special10");

    // With LoadAfFromLocalFirst a cached copy wins over the location list.
    ASSERT_EQ(settings_.SetReserved(kReservedLoadAfFromLocalFirst, L"1"), S_OK);
    afloader::ForgetProcessValues();
    Put("loc1", "l.kaf", 21, L"location");
    mkdir(dir_.file("cache2").c_str(), 0700);
    Put("cache2", "l.kaf", 21, L"cached");
    const GUID expected = IdOf(21);
    const uint32_t queued = afloader::DelayedQueueLength();
    Found found = Load(L"l.kaf", &expected);
    ASSERT_EQ(found.status, S_OK);
    EXPECT_EQ(found.label, L"cached");
    EXPECT_EQ(found.kind, kAfLocationCacheFolder);
    EXPECT_EQ(afloader::DelayedQueueLength(), queued + 1);
    afloader::ForgetProcessValues();
}

// The shared cache folder is believed only when it is the user's own.
TEST_F(LoaderTest, CacheFoldersThatOthersCouldWriteAreNotUsed) {
    const std::string cache1 = dir_.file("cache1"), cache2 = dir_.file("cache2");
    mkdir(cache1.c_str(), 0700);
    // A folder that everyone may write to, and a link to a folder.
    mkdir(cache2.c_str(), 0777);
    chmod(cache2.c_str(), 0777);
    Put("cache1", "o.kaf", 30);
    Put("cache2", "w.kaf", 31);
    const GUID id30 = IdOf(30), id31 = IdOf(31), id32 = IdOf(32);
    EXPECT_EQ(Load(L"o.kaf", &id30).status, S_OK);
    EXPECT_EQ(Load(L"w.kaf", &id31).status, E_FILE_NOT_FOUND)
        << "nothing is read from a folder others may write to";
    // Nothing is written there either.
    const std::string source = Put("elsewhere", "n.kaf", 32);
    ASSERT_EQ(CopyAccessFileToPolicyFolders(Wide(source).c_str()), S_OK);
    EXPECT_TRUE(IsReadOnlyCopy(cache1 + "/n.kaf"));
    EXPECT_NE(access((cache2 + "/n.kaf").c_str(), F_OK), 0);

    // A link inside the own folder is not followed.
    const std::string target = Put("elsewhere", "target.kaf", 33);
    ASSERT_EQ(symlink(target.c_str(), (cache1 + "/link.kaf").c_str()), 0);
    const GUID id33 = IdOf(33);
    EXPECT_EQ(FindAccessFileInCache(L"link.kaf", &id33, nullptr, nullptr, nullptr),
              E_FILE_NOT_FOUND);
    // A cached copy under another id is not believed.
    EXPECT_EQ(FindAccessFileInCache(L"n.kaf", &id31, nullptr, nullptr, nullptr), E_FILE_NOT_FOUND);
    EXPECT_EQ(FindAccessFileInCache(L"n.kaf", &id32, nullptr, nullptr, nullptr), S_OK);

    // A cache folder that is a link is not used, and a missing one is made 0700.
    unlink((cache2 + "/w.kaf").c_str());
    ASSERT_EQ(rmdir(cache2.c_str()), 0);
    ASSERT_EQ(symlink(cache1.c_str(), cache2.c_str()), 0);
    const std::string cache3 = dir_.file("made/cache3");
    settings_.SetString(kSettingAccessFilesCacheLocation, Wide(cache2 + ";" + cache3).c_str());
    EXPECT_EQ(FindAccessFileInCache(L"n.kaf", &id32, nullptr, nullptr, nullptr), E_FILE_NOT_FOUND);
    ASSERT_EQ(CopyAccessFileToPolicyFolders(Wide(source).c_str()), S_OK);
    struct stat info = {};
    ASSERT_EQ(lstat(cache3.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(IsReadOnlyCopy(cache3 + "/n.kaf"));
}

TEST_F(LoaderTest, CopyAndSaveIntoTheCacheFolders) {
    EXPECT_EQ(CopyAccessFileToPolicyFolders(L"bare.kaf"), E_INVALIDARG);
    EXPECT_EQ(CopyAccessFileToPolicyFolders(Wide(dir_.file("elsewhere/missing.kaf")).c_str()),
              E_FILE_NOT_FOUND);
    iAccessFile* file = accesstest::NewSavableAccessFile(L"s", IdOf(40));
    ASSERT_EQ(SaveAccessFileToCacheFolders(file, L"s.kaf"), S_OK);
    EXPECT_TRUE(IsReadOnlyCopy(dir_.file("cache1/s.kaf")));
    EXPECT_TRUE(IsReadOnlyCopy(dir_.file("cache2/s.kaf")));
    // A read-only copy is replaced.
    file->SetName(L"s2");
    ASSERT_EQ(SaveAccessFileToCacheFolders(file, L"s.kaf"), S_OK);
    const GUID id = IdOf(40);
    iAccessFile* cached = nullptr;
    ASSERT_EQ(FindAccessFileInCache(L"s.kaf", &id, nullptr, &cached, nullptr), S_OK);
    CountedString name = nullptr;
    cached->GetName(&name);
    EXPECT_EQ(std::wstring(name), L"s2");
    CountedStringFree(name);
    cached->Release();
    file->Release();
    settings_.SetString(kSettingAccessFilesCacheLocation, L"");
    iAccessFile* another = accesstest::NewSavableAccessFile(L"t", IdOf(41));
    EXPECT_EQ(SaveAccessFileToCacheFolders(another, L"t.kaf"), S_FALSE);
    another->Release();
}

TEST_F(LoaderTest, SmallHelpers) {
    struct PathCase {
        const wchar_t *a, *b;
        BOOL equal;
    };
    const PathCase paths[] = {
        {L"/A/b", L"/a/B/", TRUE}, {L"/a/b/", L"/a/b", TRUE}, {L"/a/b//", L"/a/b", FALSE},
        {L"/a/b", L"/a/c", FALSE}, {L"", L"/", TRUE},
    };
    for (const PathCase& c : paths)
        EXPECT_EQ(PathEqualsNoCase(c.a, c.b, 0, 0), c.equal) << c.a << " " << c.b;
    EXPECT_TRUE(PathEqualsNoCase(L"/a/bXYZ", L"/A/B", 4, 0));
    EXPECT_TRUE(IsWholeFileRead(0, nullptr));
    EXPECT_FALSE(IsWholeFileRead(kAfLoadUntimed, nullptr));
    EXPECT_FALSE(IsWholeFileRead(kAfLoadUntimedLocal, nullptr));

    struct ListCase {
        std::vector<std::pair<const wchar_t*, const wchar_t*>> items;
        HRESULT expected;
    };
    const ListCase lists[] = {
        {{}, E_NOTFOUND},
        {{{L"a", L"NONE"}}, E_NOTFOUND},
        {{{L"a", L"none"}, {L"b", L"https://x"}}, S_OK},
        {{{L"a", L"https://x"}}, S_OK},
    };
    settings_.Unfix(kSettingKM_AfFolders);
    for (const ListCase& c : lists) {
        settings_.Remove(kSettingKM_AfFolders);
        for (const auto& item : c.items)
            ASSERT_EQ(settings_.AddListItem(kSettingKM_AfFolders, item.first, item.second), S_OK);
        EXPECT_EQ(IsSharePointFolderListNone(), c.expected);
    }

    Put("loc2", "where.kaf", 50);
    CountedString path = nullptr;
    ASSERT_EQ(FindAccessFilePath(L"where.kaf", nullptr, TRUE, &path), S_OK);
    EXPECT_EQ(std::wstring(path), Wide(dir_.file("loc2/where.kaf")));
    CountedStringFree(path);
    EXPECT_EQ(FindAccessFilePath(L"absent.kaf", nullptr, TRUE, &path), E_FILE_NOT_FOUND);
}

// ---- The loader's ways up, as the start-up fills them ----

// A sync check scripted by the test: what it does to the personal copy and
// the kind it reports; and the personal access file's name it gives.
struct ScriptedSync {
    std::function<HRESULT(uint32_t*)> check;
    int calls = 0;
    HRESULT nameStatus = S_OK;
    const wchar_t* name = L"alice.kaf";
};
ScriptedSync* gSync = nullptr;

BOOL ScriptedIsToSync(const WCHAR* name) {
    return wcscmp(name, L"alice.kaf") == 0;
}
HRESULT ScriptedCheck(const WCHAR*, uint32_t* kind) {
    ++gSync->calls;
    return gSync->check(kind);
}
HRESULT ScriptedName(CountedString* name) {
    if (FAILED(gSync->nameStatus))
        return gSync->nameStatus;
    *name = CountedStringDup(gSync->name);
    return *name != nullptr ? S_OK : E_OUTOFMEMORY;
}
const PersonalAccessSyncHooks kScriptedSyncHooks = {&ScriptedIsToSync, &ScriptedCheck,
                                                    &ScriptedName};

class RefreshTest : public LoaderTest {
protected:
    void SetUp() override {
        LoaderTest::SetUp();
        gSync = &sync_;
        RegisterPersonalAccessSyncHooks(&kScriptedSyncHooks);
    }
    void TearDown() override {
        RegisterPersonalAccessSyncHooks(nullptr);
        gSync = nullptr;
        LoaderTest::TearDown();
    }
    // A personal access file (the personal marker set) at folder/name.
    std::string PutPersonal(const std::string& folder, const std::string& name, uint32_t id,
                            const wchar_t* label) {
        iAccessFile* file = accesstest::NewSavableAccessFile(label, IdOf(id));
        EXPECT_EQ(file->SetPersonalFlag(1), S_OK);
        const std::string path = dir_.file(folder + "/" + name);
        unlink(path.c_str());
        EXPECT_EQ(file->SaveToPath(Wide(path).c_str()), S_OK);
        file->Release();
        return path;
    }
    ScriptedSync sync_;
};

// After a hit in the personal folder or the primary location, the sync check
// runs; the copy it replaced is loaded again when it is the one found and
// still the same access file. Kept: another kind reported, nothing copied, a
// failure, a replaced copy with another id or one that does not load. Not
// asked: files without the personal marker, a path in a folder that is
// neither the personal folder nor the primary location, other names.
TEST_F(RefreshTest, ThePersonalAccessFileIsReloadedAfterTheSyncCheck) {
    struct Case {
        const char* what;
        const char* folder;  // where the file is found
        bool personal;       // the personal marker
        const wchar_t* name; // searched for
        HRESULT status;      // of the check
        uint32_t kind;       // reported
        uint32_t newId;      // the replaced copy's id, 0: a file that does not load
        int calls;
        const wchar_t* label; // handed out
    };
    const Case cases[] = {
        {"personal folder, replaced", "personal", true, L"alice.kaf", S_OK, 3, 1, 1, L"new"},
        {"primary location, replaced", "loc1", true, L"alice.kaf", S_OK, 4, 1, 1, L"new"},
        {"given as a path in the personal folder", "personal", true, nullptr, S_OK, 3, 1, 1,
         L"new"},
        {"the other copy replaced", "personal", true, L"alice.kaf", S_OK, 4, 1, 1, L"old"},
        {"nothing copied", "personal", true, L"alice.kaf", S_FALSE, 3, 1, 1, L"old"},
        {"the check failed", "personal", true, L"alice.kaf", E_DENIED, 3, 1, 1, L"old"},
        {"replaced by another access file", "personal", true, L"alice.kaf", S_OK, 3, 2, 1, L"old"},
        {"replaced by what does not load", "personal", true, L"alice.kaf", S_OK, 3, 0, 1, L"old"},
        {"no personal marker", "personal", false, L"alice.kaf", S_OK, 3, 1, 0, L"old"},
        {"a later location of the list", "loc2", true, L"alice.kaf", S_OK, 4, 1, 1, L"new"},
        {"given as a path in another folder", "elsewhere", true, nullptr, S_OK, 6, 1, 0, L"old"},
        {"another name", "personal", true, L"bob.kaf", S_OK, 3, 1, 0, L"old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* folder : {"personal", "loc1", "loc2", "elsewhere"}) {
            unlink(dir_.file(std::string(folder) + "/alice.kaf").c_str());
            unlink(dir_.file(std::string(folder) + "/bob.kaf").c_str());
        }
        const std::string fileName = c.name != nullptr ? Narrow(c.name) : "alice.kaf";
        std::string path;
        if (c.personal) {
            path = PutPersonal(c.folder, fileName, 1, L"old");
        } else {
            path = Put(c.folder, fileName, 1, L"old");
        }
        sync_.calls = 0;
        sync_.check = [&](uint32_t* kind) {
            if (c.newId != 0)
                PutPersonal(c.folder, fileName, c.newId, L"new");
            else
                WriteText(path, "not an access file");
            *kind = c.kind;
            return c.status;
        };
        const std::wstring name = c.name != nullptr ? c.name : Wide(path);
        const Found found = Load(name, nullptr, kAfLoadUntimed);
        ASSERT_EQ(found.status, S_OK);
        EXPECT_EQ(found.label, c.label);
        EXPECT_EQ(sync_.calls, c.calls);
        const GUID first = IdOf(1);
        EXPECT_EQ(memcmp(&found.id, &first, sizeof first), 0);
    }

    // With an expected id, the refreshed copy that carries it is taken.
    sync_.calls = 0;
    const GUID one = IdOf(1);
    PutPersonal("personal", "alice.kaf", 1, L"old");
    sync_.check = [&](uint32_t* kind) {
        PutPersonal("personal", "alice.kaf", 1, L"new");
        *kind = 3;
        return S_OK;
    };
    EXPECT_EQ(Load(L"alice.kaf", &one, kAfLoadUntimed).label, L"new");
    EXPECT_EQ(sync_.calls, 1);
}

// A search that puts the cache first (the reserved value or the flag) does
// so for every file but the personal access file, whose name the personal
// access gives (ignoring case, the file-name part of a path): that one is
// taken from the location that answers and is not queued for later. A name
// the personal access cannot give counts as another file's.
TEST_F(RefreshTest, TheCacheComesFirstExceptForThePersonalAccessFile) {
    struct Case {
        const char* what;
        bool reserved;      // LoadAfFromLocalFirst, else the flag
        std::wstring name;  // searched for
        HRESULT nameStatus; // of the personal access's name
        const wchar_t* label;
        uint32_t kind;
        uint32_t queued;
    };
    const Case cases[] = {
        {"another file, reserved value", true, L"l.kaf", S_OK, L"cached", kAfLocationCacheFolder,
         1},
        {"another file, flag", false, L"l.kaf", S_OK, L"cached", kAfLocationCacheFolder, 1},
        {"personal access file, reserved value", true, L"alice.kaf", S_OK, L"location",
         kAfLocationList, 0},
        {"personal access file, flag, other case", false, L"ALICE.KAF", S_OK, L"location",
         kAfLocationList, 0},
        {"personal access file, a path that is not there", false,
         Wide(dir_.file("elsewhere/alice.kaf")), S_OK, L"location", kAfLocationList, 0},
        {"the name cannot be had", true, L"alice.kaf", E_VQ_VQUA_CANNOT_COMPUTE_PAL_FILE_NAME,
         L"cached", kAfLocationCacheFolder, 1},
    };
    mkdir(dir_.file("cache2").c_str(), 0700);
    sync_.check = [](uint32_t*) { return S_FALSE; };
    const GUID expected = IdOf(21);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // (A hit at the location is copied over the cached copies.)
        for (const char* name : {"l.kaf", "alice.kaf", "ALICE.KAF"})
            for (const char* folder : {"loc1", "cache1", "cache2"})
                unlink(dir_.file(std::string(folder) + "/" + name).c_str());
        for (const char* name : {"l.kaf", "alice.kaf"}) {
            Put("loc1", name, 21, L"location");
            Put("cache2", name, 21, L"cached");
        }
        ASSERT_EQ(settings_.SetReserved(kReservedLoadAfFromLocalFirst, c.reserved ? L"1" : L"0"),
                  S_OK);
        afloader::ForgetProcessValues();
        afloader::DropDelayedRequests();
        sync_.nameStatus = c.nameStatus;
        const Found found = Load(c.name, &expected, c.reserved ? 0 : kAfLoadCacheFirst);
        ASSERT_EQ(found.status, S_OK);
        EXPECT_EQ(found.label, c.label);
        EXPECT_EQ(found.kind, c.kind);
        EXPECT_EQ(afloader::DelayedQueueLength(), c.queued);
    }
    afloader::DropDelayedRequests();
    afloader::ForgetProcessValues();
}

// Locations written as URLs are never folders on disk: the list keeps them
// as they are and makes no folder for them (relative to the working
// directory or anywhere), they are not probed on disk and do not answer
// without the cloud's entries, whose absence each entry point reports.
TEST_F(LoaderTest, UrlLocationsAreNeverLocalFolders) {
    const struct {
        const wchar_t* text;
        BOOL url;
    } texts[] = {
        {L"https://contoso.sharepoint.com/sites/T/D", TRUE},
        {L"HTTPS://x", TRUE},
        {L"svn+ssh://host/x", TRUE},
        {L"/etc/tolva/accessfiles", FALSE},
        {L"relative/https://x", FALSE},
        {L"1http://x", FALSE},
        {L"https:/x", FALSE},
        {L"", FALSE},
        {nullptr, FALSE},
    };
    for (const auto& t : texts)
        EXPECT_EQ(IsUrlLocation(t.text), t.url) << (t.text ? Narrow(t.text) : "null");

    const std::string cwd = dir_.file("cwd");
    ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    const std::wstring url = L"https://contoso.sharepoint.com/sites/T/Docs";
    settings_.SetString(kSettingAccessFilesLocation,
                        (url + L";" + Wide(dir_.file("made/here"))).c_str());
    WCHAR** list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(ReadAccessFileLocationList(&list, &count, nullptr), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::wstring(list[0]), url);
    for (uint32_t i = 0; i < count; ++i)
        free(list[i]);
    free(list);
    EXPECT_TRUE(IsExistingDir(Wide(dir_.file("made/here")).c_str()));
    EXPECT_FALSE(ProbeAccessFileLocation(url.c_str(), TRUE, 1000, nullptr, TRUE));
    EXPECT_FALSE(ProbeAccessFileLocation(url.c_str(), FALSE, 1000, nullptr, TRUE));
    EXPECT_EQ(gStatCalls.count(Narrow(url)), 0u);
    EXPECT_EQ(Load(L"x.kaf", nullptr, kAfLoadUntimed).status, E_FILE_NOT_FOUND);
    CountedString path = nullptr;
    EXPECT_EQ(FindAccessFilePath(L"x.kaf", nullptr, TRUE, &path), E_FILE_NOT_FOUND);
    EXPECT_EQ(SpreadAccessFileToCacheFolders(url.c_str(), L"x.kaf"), E_FILE_NOT_FOUND);
    EXPECT_EQ(chdir(here), 0);
    EXPECT_EQ(rmdir(cwd.c_str()), 0) << "something was made in the working directory";

    EXPECT_FALSE(IsSharePointLocation(url.c_str()));
    HRESULT status = S_OK;
    EXPECT_FALSE(ConnectSharePointLocation(url.c_str(), 0, &status));
    EXPECT_EQ(status, E_NOTIMPL);
    iAccessFile* file = nullptr;
    uint64_t time = 0;
    EXPECT_EQ(LoadSharePointAccessFile(url.c_str(), L"x.kaf", 0, 4, &file), E_NOTIMPL);
    EXPECT_EQ(GetSharePointAccessFileTime(url.c_str(), L"x.kaf", &time), E_NOTIMPL);
    EXPECT_EQ(DownloadSharePointAccessFile(url.c_str(), L"x.kaf", L"/nonexistent/x"), E_NOTIMPL);
    EXPECT_EQ(UploadSharePointAccessFile(url.c_str(), L"x.kaf", L"/nonexistent/x"), E_NOTIMPL);
}

} // namespace
