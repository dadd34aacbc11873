// The access-file operations of the web metadata storage against the mock
// site's location folder (tests/cloud/cloud_location_routes.py through
// tests/cloud/location_world.h). The access files the site serves are made by
// the access library's own saver; what an upload left on the site is judged by
// the sha256 the mock's hashlib logged, compared with sha256sum of the bytes,
// and the times of a downloaded file are read with stat.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "access/accessfile.h"
#include "cloud/webmetadatastorage.h"
#include "net/httprequest.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "tests/access/access_fixtures.h"
#include "tests/cloud/location_world.h"
#include "tests/net/qt_http_host.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace {

using vyntest::LocationItem;
using vyntest::Narrow;
using vyntest::Wide;

constexpr const char* kLoc = "LOC";

class AccessFiles : public vyntest::LocationWorld {
protected:
    void SetUp() override {
        LocationWorld::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!vyntest::HaveProgram("sha256sum") || !vyntest::HaveProgram("stat"))
            GTEST_SKIP() << "sha256sum or stat is not installed";
    }

    // The storage's access-file interface, on a new signed-in client.
    ComRef<iVQWebMetadataStorageAccessFiles> Files(ComRef<iVQHttpRequest>* request = nullptr) {
        ComRef<iVQWebMetadataStorageBase> base = MakeStorage(request);
        ComRef<iVQWebMetadataStorageAccessFiles> files;
        if (base) {
            EXPECT_EQ(base->QueryInterface(IID_iVQWebMetadataStorageAccessFiles,
                                           reinterpret_cast<void**>(files.out())),
                      S_OK);
        }
        return files;
    }

    // An access file named `name` with id n, saved by the access library to
    // a file of the test (its path is returned), for the mock to serve.
    std::string SavedAccessFile(const std::string& fileName, const wchar_t* name, uint32_t n) {
        iAccessFile* file = accesstest::NewSavableAccessFile(name, accesstest::IdOf(n));
        const vyntest::Bytes bytes = accesstest::SaveBytes(file);
        file->Release();
        const std::string path = dir_.file(fileName);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
    static LocationItem Served(const std::string& id, const std::string& name,
                               const std::string& path, int64_t created = 1700000000,
                               int64_t modified = 1700000100) {
        LocationItem item = File(id, name, kLoc, "", created, modified);
        item.path = path;
        return item;
    }

    // "<METHOD> <path>" of each request to the location drive, with the
    // drive prefix dropped.
    std::vector<std::string> Sent() const {
        std::vector<std::string> sent;
        const std::string prefix = "/_api/v2.0/drives/DLOC/";
        for (const auto& r : SiteRequests()) {
            std::string path = r.Text(L"path");
            if (path.compare(0, prefix.size(), prefix) == 0)
                path = path.substr(prefix.size());
            sent.push_back(r.Text(L"method") + " " + path);
        }
        return sent;
    }
    // How many listings of the location folder were sent.
    int Listings() const {
        int n = 0;
        for (const auto& line : Sent())
            n += line == "GET items/LOC/children" ? 1 : 0;
        return n;
    }

    static std::string Sha256Of(const std::string& path) {
        const auto result = vyntest::RunProgram({"sha256sum", path});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return result.output.substr(0, result.output.find(' '));
    }
    static std::string StatTimes(const std::string& path) {
        const auto result = vyntest::RunProgram({"stat", "-c", "%X %Y", path});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return result.output.substr(0, result.output.find('\n'));
    }
    // The uploads the mock completed, as "<name> <id> <sha256>", the id of a
    // new item ("UP-<n>") written as "new".
    std::vector<std::string> Uploads() const {
        std::vector<std::string> uploads;
        for (const auto& e : LocationEvents())
            if (e.Text(L"event") == "upload") {
                EXPECT_EQ(e.Text(L"folder"), kLoc);
                const std::string id = e.Text(L"id");
                uploads.push_back(e.Text(L"name") + " " +
                                  (id.compare(0, 3, "UP-") == 0 ? "new" : id) + " " +
                                  e.Text(L"sha256"));
            }
        return uploads;
    }
    static std::wstring Origin(iAccessFile* file, uint32_t* kind = nullptr) {
        CountedString origin = nullptr;
        EXPECT_EQ(file->GetLocation(&origin, kind), S_OK);
        std::wstring text = origin != nullptr ? std::wstring(origin) : L"<none>";
        CountedStringFree(origin);
        return text;
    }
    static GUID IdOfFile(iAccessFile* file) {
        GUID id = {};
        EXPECT_EQ(file->GetId(&id), S_OK);
        return id;
    }
};

bool SameGuid(const GUID& a, const GUID& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// The listing holds only the location folder's access files (suffix in any
// case), in listing order; the store file, other files, the index folder and
// the files inside it are not access files.
TEST_F(AccessFiles, ListingNamesOnlyTheLocationFoldersAccessFiles) {
    PlanLocation({LocationFolder(), File("K1", "A.KAF", kLoc, "a", 1700000000, 1700000500),
                  File("N1", "notes.txt", kLoc, "n"), File("S1", "STORE.XML", kLoc, "<s/>"),
                  File("K2", "b.kaf", kLoc, "b"), Folder("IX", "index", kLoc),
                  File("K3", "c.kaf", "IX", "c")});
    auto files = Files();
    ASSERT_TRUE(files);

    WCHAR** names = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(files->ListAccessFileNames(&names, &count), S_OK);
    std::vector<std::wstring> listed;
    for (uint32_t i = 0; i < count; ++i) {
        listed.push_back(names[i]);
        free(names[i]);
    }
    free(names);
    EXPECT_EQ(listed, (std::vector<std::wstring>{L"A.KAF", L"b.kaf"}));
    count = 0;
    ASSERT_EQ(files->ListAccessFileNames(nullptr, &count), S_OK);
    EXPECT_EQ(count, 2u);

    CloudItem** records = nullptr;
    ASSERT_EQ(files->ListAccessFiles(&records, &count), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(Narrow(records[0]->id), "K1");
    EXPECT_EQ(Narrow(records[0]->name), "A.KAF");
    EXPECT_EQ(records[0]->modified, 1700000500);
    EXPECT_EQ(Narrow(records[1]->id), "K2");
    FreeCloudItemArray(records, count);

    // A folder without access files lists none.
    PlanLocation({LocationFolder(), File("N1", "notes.txt", kLoc, "n")});
    records = nullptr;
    ASSERT_EQ(files->ListAccessFiles(&records, &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(records, nullptr);
}

// GetItemInfo answers access files by the name map (case counts), the store
// file by its own rule, and anything else with "file not found" without a
// request.
TEST_F(AccessFiles, ItemInfoOfAccessFilesAndTheStoreFile) {
    PlanLocation({LocationFolder(), File("K1", "A.KAF", kLoc, "a", 1600000000, 1650000000),
                  File("S1", "Store.xml", kLoc, "<s/>"), File("N1", "notes.txt", kLoc, "n")});
    auto files = Files();
    ASSERT_TRUE(files);
    const struct {
        const wchar_t* name;
        HRESULT expected;
        const char* id;
        int requests; // -1: any number
    } cases[] = {
        {L"A.KAF", S_OK, "K1", -1},
        {L"a.kaf", E_NOTFOUND, nullptr, -1}, // the map compares names exactly
        {L"store.xml", S_OK, "S1", -1},
        {L"Missing.kaf", E_NOTFOUND, nullptr, -1},
        {L"notes.txt", E_FILE_NOT_FOUND, nullptr, 0},
        {L"index", E_FILE_NOT_FOUND, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        ForgetRequests();
        CloudItem* record = nullptr;
        EXPECT_EQ(files->GetItemInfo(c.name, &record), c.expected);
        if (c.id != nullptr) {
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(Narrow(record->id), c.id);
        } else {
            EXPECT_EQ(record, nullptr);
        }
        FreeCloudItem(record);
        if (c.requests >= 0) {
            EXPECT_EQ(static_cast<int>(SiteRequests().size()), c.requests);
        }
    }
    CloudItem* record = nullptr;
    ASSERT_EQ(files->GetItemInfo(L"A.KAF", &record), S_OK);
    EXPECT_EQ(record->created, 1600000000);
    EXPECT_EQ(record->modified, 1650000000);
    FreeCloudItem(record);
}

// An access file that the access library saved loads from the site into a
// new access file, which takes the web name as its origin; bytes that are no
// access file fail and hand nothing out.
TEST_F(AccessFiles, AnAccessFileSavedByTheAccessLibraryLoads) {
    const std::string saved = SavedAccessFile("alice.kaf", L"Alice", 7);
    PlanLocation({LocationFolder(), Served("K1", "Alice.kaf", saved),
                  File("K2", "Broken.kaf", kLoc, "not an access file")});
    auto files = Files();
    ASSERT_TRUE(files);

    iAccessFile* loaded = nullptr;
    ASSERT_EQ(files->LoadAccessFile(L"Alice.kaf", 0, kAfLocationList, nullptr, &loaded), S_OK);
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(SameGuid(IdOfFile(loaded), accesstest::IdOf(7)));
    CountedString name = nullptr;
    ASSERT_EQ(loaded->GetName(&name), S_OK);
    EXPECT_EQ(std::wstring(name), L"Alice");
    CountedStringFree(name);
    uint32_t kind = 0;
    EXPECT_EQ(Origin(loaded, &kind), L"Alice.kaf");
    EXPECT_EQ(kind, kAfLocationList);
    loaded->Release();

    loaded = nullptr;
    EXPECT_TRUE(FAILED(files->LoadAccessFile(L"Broken.kaf", 0, 0, nullptr, &loaded)));
    EXPECT_EQ(loaded, nullptr);
    EXPECT_EQ(files->LoadAccessFile(L"Nobody.kaf", 0, 0, nullptr, &loaded), E_NOTFOUND);
    EXPECT_EQ(loaded, nullptr);
}

// Loading into the caller's access file: a file that has an origin keeps it
// (it is not replaced by the web name, nor lost); a file without one takes
// the web name. Either way the file then holds the site's access file.
TEST_F(AccessFiles, LoadingIntoAGivenFileKeepsItsOrigin) {
    const std::string saved = SavedAccessFile("alice.kaf", L"Alice", 7);
    PlanLocation({LocationFolder(), Served("K1", "Alice.kaf", saved)});
    auto files = Files();
    ASSERT_TRUE(files);

    const std::string local = SavedAccessFile("bob.kaf", L"Bob", 8);
    const struct {
        const char* what;
        bool loadedBefore;
        std::wstring expectedOrigin;
    } cases[] = {
        {"loaded from a path before", true, Wide(local)},
        {"never loaded", false, L"Alice.kaf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ComRef<iAccessFile> file;
        ASSERT_EQ(CreateAccessFile(file.out()), S_OK);
        if (c.loadedBefore) {
            ASSERT_EQ(file->LoadFromPath(Wide(local).c_str(), kAfLocationPath), S_OK);
            ASSERT_EQ(Origin(file.get()), Wide(local));
        }
        iAccessFile* given = file.get();
        ASSERT_EQ(files->LoadAccessFile(L"Alice.kaf", 0, kAfLocationList, nullptr, &given), S_OK);
        EXPECT_EQ(given, file.get());
        EXPECT_EQ(Origin(file.get()), c.expectedOrigin);
        EXPECT_TRUE(SameGuid(IdOfFile(file.get()), accesstest::IdOf(7)));
    }
}

// A load sets the shared request's time-out to the one given, raised to
// 30000 ms; 0 leaves it alone.
TEST_F(AccessFiles, LoadRaisesTheRequestTimeOut) {
    const std::string saved = SavedAccessFile("alice.kaf", L"Alice", 7);
    PlanLocation({LocationFolder(), Served("K1", "Alice.kaf", saved)});
    ComRef<iVQHttpRequest> request;
    auto files = Files(&request);
    ASSERT_TRUE(files);
    const vyntest::QtHttpRequestRecord* record = vyntest::QtHttpRequestRecordOf(request.get());
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(request->SetTimeout(7777), S_OK);
    const struct {
        uint32_t given;
        uint32_t expected;
        uint32_t calls;
    } cases[] = {{10000, 30000, 1}, {45000, 45000, 1}, {0, 45000, 0}, {30000, 30000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const uint32_t before = record->timeoutCalls;
        iAccessFile* loaded = nullptr;
        ASSERT_EQ(files->LoadAccessFile(L"Alice.kaf", c.given, 0, nullptr, &loaded), S_OK);
        loaded->Release();
        EXPECT_EQ(record->timeout, c.expected);
        EXPECT_EQ(record->timeoutCalls - before, c.calls);
    }
}

// An access file removed on the site and uploaded again since the last
// listing has a new id: each operation that finds the remembered id stale
// lists the folder once more and repeats its step on the new id. A file
// removed for good ends in "not found".
TEST_F(AccessFiles, AFileUploadedAgainIsFoundAfterOneListing) {
    const std::string saved = SavedAccessFile("alice.kaf", L"Alice", 7);
    const std::string target = dir_.file("downloaded.kaf");
    using Step = std::function<HRESULT(iVQWebMetadataStorageAccessFiles*)>;
    const struct {
        const char* what;
        Step step;
        HRESULT whenGone;
    } steps[] = {
        {"load",
         [](iVQWebMetadataStorageAccessFiles* files) {
             iAccessFile* loaded = nullptr;
             const HRESULT hr = files->LoadAccessFile(L"Alice.kaf", 0, 0, nullptr, &loaded);
             if (loaded != nullptr)
                 loaded->Release();
             return hr;
         },
         E_NOTFOUND},
        {"item info",
         [](iVQWebMetadataStorageAccessFiles* files) {
             CloudItem* record = nullptr;
             const HRESULT hr = files->GetItemInfo(L"Alice.kaf", &record);
             const bool fresh = record != nullptr && Narrow(record->id) == "K2";
             FreeCloudItem(record);
             return FAILED(hr) ? hr : fresh ? S_OK : E_FAIL;
         },
         E_NOTFOUND},
        {"download",
         [&target](iVQWebMetadataStorageAccessFiles* files) {
             return files->DownloadAccessFile(L"Alice.kaf", Wide(target).c_str());
         },
         E_NOTFOUND},
        {"exists",
         [](iVQWebMetadataStorageAccessFiles* files) {
             return files->AccessFileExists(L"Alice.kaf") == 1 ? S_OK : E_FAIL;
         },
         E_FAIL},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        PlanLocation({LocationFolder(), Served("K1", "Alice.kaf", saved)});
        auto files = Files();
        ASSERT_TRUE(files);
        uint32_t count = 0;
        ASSERT_EQ(files->ListAccessFileNames(nullptr, &count), S_OK);
        ASSERT_EQ(count, 1u);

        PlanLocation({LocationFolder(), Served("K2", "Alice.kaf", saved)});
        ForgetRequests();
        EXPECT_EQ(s.step(files.get()), S_OK);
        EXPECT_EQ(Listings(), 1) << ::testing::PrintToString(Sent());
        bool staleAsked = false, freshAsked = false;
        for (const auto& line : Sent()) {
            staleAsked |= line.find("items/K1") != std::string::npos;
            freshAsked |= line.find("items/K2") != std::string::npos;
        }
        EXPECT_TRUE(staleAsked);
        EXPECT_TRUE(freshAsked);

        PlanLocation({LocationFolder()});
        ForgetRequests();
        EXPECT_EQ(s.step(files.get()), s.whenGone);
        EXPECT_EQ(Listings(), 1);
    }
}

// A download writes the served bytes at the local path (over a file already
// there) and gives it the item's modification time; an unknown name writes
// nothing.
TEST_F(AccessFiles, DownloadWritesTheServedBytesWithTheItemsTimes) {
    const std::string saved = SavedAccessFile("alice.kaf", L"Alice", 7);
    PlanLocation({LocationFolder(), Served("K1", "Alice.kaf", saved, 1600000000, 1650000000)});
    auto files = Files();
    ASSERT_TRUE(files);
    const std::string target = dir_.write("target.kaf", "older content");
    ASSERT_EQ(files->DownloadAccessFile(L"Alice.kaf", Wide(target).c_str()), S_OK);
    // Times first: reading the file moves its access time.
    EXPECT_EQ(StatTimes(target), "1650000000 1650000000");
    EXPECT_EQ(Sha256Of(target), Sha256Of(saved));

    struct stat info = {};
    const std::string absent = dir_.file("absent.kaf");
    EXPECT_EQ(files->DownloadAccessFile(L"Nobody.kaf", Wide(absent).c_str()), E_NOTFOUND);
    EXPECT_NE(stat(absent.c_str(), &info), 0);
}

// Saved and uploaded access files land on the site byte for byte under the
// name given, replacing a file of that name (which keeps its id); a new name
// is found by a later load through a new listing.
TEST_F(AccessFiles, SavedAndUploadedFilesLandOnTheSite) {
    const std::string saved = SavedAccessFile("alice.kaf", L"Alice", 7);
    PlanLocation({LocationFolder(), Served("K1", "Alice.kaf", saved)});
    auto files = Files();
    ASSERT_TRUE(files);

    // Upload of a local file over the existing name, then under a new one.
    const std::string bob = SavedAccessFile("bob.kaf", L"Bob", 8);
    ASSERT_EQ(files->UploadAccessFile(L"Alice.kaf", nullptr, Wide(bob).c_str()), S_OK);
    ASSERT_EQ(files->UploadAccessFile(L"Bob.kaf", nullptr, Wide(bob).c_str()), S_OK);
    const std::string bobSha = Sha256Of(bob);
    EXPECT_EQ(Uploads(),
              (std::vector<std::string>{"Alice.kaf K1 " + bobSha, "Bob.kaf new " + bobSha}));

    // Save of an access file object: the site's bytes load back as that file.
    iAccessFile* carol = accesstest::NewSavableAccessFile(L"Carol", accesstest::IdOf(9));
    ASSERT_EQ(files->SaveAccessFile(L"Carol.kaf", nullptr, carol), S_OK);
    carol->Release();
    const auto uploads = Uploads();
    ASSERT_EQ(uploads.size(), 3u);
    const std::string carolCopy = dir_.file("carol-copy.kaf");
    ASSERT_EQ(files->DownloadAccessFile(L"Carol.kaf", Wide(carolCopy).c_str()), S_OK);
    EXPECT_EQ(uploads[2], "Carol.kaf new " + Sha256Of(carolCopy));
    ComRef<iAccessFile> check;
    ASSERT_EQ(CreateAccessFile(check.out()), S_OK);
    ASSERT_EQ(check->LoadFromPath(Wide(carolCopy).c_str(), kAfLocationPath), S_OK);
    EXPECT_TRUE(SameGuid(IdOfFile(check.get()), accesstest::IdOf(9)));

    // The new names load (found by listing again).
    iAccessFile* loaded = nullptr;
    ASSERT_EQ(files->LoadAccessFile(L"Bob.kaf", 0, 0, nullptr, &loaded), S_OK);
    EXPECT_TRUE(SameGuid(IdOfFile(loaded), accesstest::IdOf(8)));
    loaded->Release();

    // Nothing to send: no upload happens.
    EXPECT_TRUE(
        FAILED(files->UploadAccessFile(L"X.kaf", nullptr, Wide(dir_.file("absent.kaf")).c_str())));
    ComRef<iAccessFile> empty;
    ASSERT_EQ(CreateAccessFile(empty.out()), S_OK);
    EXPECT_TRUE(FAILED(files->SaveAccessFile(L"Y.kaf", nullptr, empty.get())));
    EXPECT_EQ(Uploads().size(), 3u);
}

// Every operation refuses an uninitialised storage and missing arguments
// before it asks the site anything.
TEST_F(AccessFiles, RefusalsAskNothingOfTheSite) {
    PlanLocation({LocationFolder()});
    ComRef<iVQWebMetadataStorageBase> bare;
    ASSERT_EQ(CreateWebMetadataStorage(bare.out()), S_OK);
    ComRef<iVQWebMetadataStorageAccessFiles> blank;
    ASSERT_EQ(bare->QueryInterface(IID_iVQWebMetadataStorageAccessFiles,
                                   reinterpret_cast<void**>(blank.out())),
              S_OK);
    auto files = Files();
    ASSERT_TRUE(files);
    ComRef<iAccessFile> file;
    ASSERT_EQ(CreateAccessFile(file.out()), S_OK);
    ForgetRequests();

    using Call = std::function<HRESULT(iVQWebMetadataStorageAccessFiles*)>;
    WCHAR** names = nullptr;
    CloudItem** records = nullptr;
    CloudItem* record = nullptr;
    uint32_t count = 0;
    iAccessFile* out = nullptr;
    const WCHAR* path = L"/nonexistent/x.kaf";
    const struct {
        const char* what;
        Call call;
        HRESULT withArguments;
    } calls[] = {
        {"names", [&](auto* f) { return f->ListAccessFileNames(&names, nullptr); }, E_INVALIDARG},
        {"records", [&](auto* f) { return f->ListAccessFiles(nullptr, &count); }, E_INVALIDARG},
        {"records count", [&](auto* f) { return f->ListAccessFiles(&records, nullptr); },
         E_INVALIDARG},
        {"info name", [&](auto* f) { return f->GetItemInfo(nullptr, &record); }, E_INVALIDARG},
        {"info out", [&](auto* f) { return f->GetItemInfo(L"A.kaf", nullptr); }, E_INVALIDARG},
        {"load name", [&](auto* f) { return f->LoadAccessFile(nullptr, 0, 0, nullptr, &out); },
         E_INVALIDARG},
        {"load out", [&](auto* f) { return f->LoadAccessFile(L"A.kaf", 0, 0, nullptr, nullptr); },
         E_INVALIDARG},
        {"download name", [&](auto* f) { return f->DownloadAccessFile(nullptr, path); },
         E_INVALIDARG},
        {"download path", [&](auto* f) { return f->DownloadAccessFile(L"A.kaf", nullptr); },
         E_INVALIDARG},
        {"save name", [&](auto* f) { return f->SaveAccessFile(nullptr, nullptr, file.get()); },
         E_INVALIDARG},
        {"save file", [&](auto* f) { return f->SaveAccessFile(L"A.kaf", nullptr, nullptr); },
         E_INVALIDARG},
        {"upload name", [&](auto* f) { return f->UploadAccessFile(nullptr, nullptr, path); },
         E_INVALIDARG},
        {"upload path", [&](auto* f) { return f->UploadAccessFile(L"A.kaf", nullptr, nullptr); },
         E_INVALIDARG},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(files.get()), c.withArguments);
        EXPECT_EQ(c.call(blank.get()), E_NOT_INITIALIZED);
    }
    EXPECT_EQ(blank->ListAccessFileNames(&names, &count), E_NOT_INITIALIZED);
    EXPECT_EQ(blank->LoadAccessFile(L"A.kaf", 0, 0, nullptr, &out), E_NOT_INITIALIZED);
    EXPECT_EQ(blank->AccessFileExists(L"A.kaf"), 0u);
    EXPECT_EQ(files->AccessFileExists(nullptr), 0u);
    EXPECT_TRUE(SiteRequests().empty());
}

} // namespace
