// The access-file loader and the personal access reaching a SharePoint
// location through the hooks the start-up fills (vyntest::StartedVyn), against
// the mock site's location folder (tests/cloud/cloud_location_routes.py) found
// by the site resolution under a made-up SharePoint host name: access files
// found, loaded and kept in the cache folders; the personal access file
// refreshed from a newer copy on the site and kept when the copy is another
// access file or does not load; the sync check's download (times read back
// with stat) and upload (judged by the sha256 the mock's hashlib logged,
// against sha256sum); the refresh's bound and its reload from the site with
// a scripted check, the spreading from the site, the sync and creation
// checks' times, reachability and rule-change lookup at the site; a
// location whose host accepts connections and never answers, which costs the
// time-out and no more; and the program as shipped, with no HTTP client,
// where the location answers "unreachable" at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/accessfile.h"
#include "access/accessops.h"
#include "access/afloader.h"
#include "access/internal/afloaderimpl.h"
#include "cloud/webmetadatastorage.h"
#include "config/registry.h"
#include "config/settings.h"
#include "container/internal/kfsobject.h"
#include "container/kfs.h"
#include "container/kfsctl.h"
#include "personal/PersonalAccessFile.h"
#include "personal/UserAccess.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "tests/access/access_fixtures.h"
#include "tests/cloud/locations_world.h"
#include "tests/support/crypto_service.h"
#include "tests/support/startup.h"
#include "tests/support/text.h"

namespace {

using vyntest::LocationItem;
using vyntest::Narrow;
using vyntest::Wide;

using Clock = std::chrono::steady_clock;

int64_t MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A TCP listener on 127.0.0.1 that never accepts: connections complete in the
// kernel and then hear nothing, as from a site that hangs. Closing it resets
// them, so that requests still waiting end at once.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 64) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { Close(); }
    void Close() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A sync check scripted by a test in place of the personal access's: what it
// does before it answers, what it answers, and, when held, a wait for the
// test's word (at most 20 s, after which it notes that it waited too long).
struct ScriptedSync {
    std::mutex mutex;
    std::condition_variable spoken;
    bool hold = false, word = false, waitedTooLong = false;
    std::function<void()> before;
    HRESULT status = S_FALSE;
    uint32_t kind = 0;
    int calls = 0;

    void Speak() {
        std::lock_guard<std::mutex> lock(mutex);
        word = true;
        spoken.notify_all();
    }
};
ScriptedSync* gScripted = nullptr;

BOOL ScriptedIsToSync(const WCHAR* name) {
    return wcscmp(name, L"alice.kaf") == 0 ? TRUE : FALSE;
}
HRESULT ScriptedCheck(const WCHAR*, uint32_t* kind) {
    ScriptedSync& s = *gScripted;
    std::unique_lock<std::mutex> lock(s.mutex);
    ++s.calls;
    if (s.hold && !s.spoken.wait_for(lock, std::chrono::seconds(20), [&s] { return s.word; }))
        s.waitedTooLong = true;
    if (s.before)
        s.before();
    *kind = s.kind;
    return s.status;
}
HRESULT ScriptedName(CountedString*) {
    return E_NOTIMPL;
}
const PersonalAccessSyncHooks kScriptedSyncHooks = {&ScriptedIsToSync, &ScriptedCheck,
                                                    &ScriptedName};

class Loader : public vyntest::LocationsWorld {
protected:
    // A folder "Loc" of the library "Access Files" of the site "Team": the
    // mock's location drive, whose folder "LOC" it is.
    static constexpr const wchar_t* kLocation =
        L"https://contoso.sp.test/sites/Team/Access%20Files/Loc";
    static constexpr const char* kLoc = "LOC";

    void SetUp() override {
        LocationsWorld::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!vyntest::HaveProgram("sha256sum") || !vyntest::HaveProgram("stat"))
            GTEST_SKIP() << "sha256sum or stat is not installed";
        started_ = std::make_unique<vyntest::StartedVyn>();
        ASSERT_EQ(started_->status(), S_OK);
        env_.Set("USERNAME", "alice");
        personal_ = dir_.file("personal");
        cache_ = dir_.file("cache");
        ASSERT_EQ(mkdir(personal_.c_str(), 0700), 0);
        for (uint32_t index :
             {kSettingPersonalAccessFileLocation, kSettingAccessFilesLocation,
              kSettingAccessFilesCacheLocation, kSettingSynchronizePersonalAccessFile})
            ASSERT_EQ(settings_.Unfix(index), S_OK);
        ASSERT_EQ(settings_.SetString(kSettingPersonalAccessFileLocation, Wide(personal_).c_str()),
                  S_OK);
        ASSERT_EQ(settings_.SetString(kSettingAccessFilesLocation, kLocation), S_OK);
        ASSERT_EQ(settings_.SetString(kSettingAccessFilesCacheLocation, Wide(cache_).c_str()),
                  S_OK);
        // A location time-out of 2 s ("Special10"), read again for this test.
        ASSERT_EQ(RegWriteDword(kRegRootMachineProduct, L"Specials", L"Special10", 2), S_OK);
        afloader::ForgetProcessValues();
        afloader::HoldDelayedLoader(true);
        afloader::DropDelayedRequests();
    }
    void TearDown() override {
        // Jobs that overstayed their time-out end before the world goes.
        const Clock::time_point start = Clock::now();
        while (afloader::LiveUpCalls() != 0 && MillisecondsSince(start) < 60000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(afloader::LiveUpCalls(), 0u);
        afloader::DropDelayedRequests();
        afloader::HoldDelayedLoader(false);
        afloader::ForgetProcessValues();
        started_.reset();
        LocationsWorld::TearDown();
    }

    // An access file with id n and that display name, saved by the access
    // library at path; its modification time set when given.
    static void SaveAccessFile(const std::string& path, uint32_t n, const wchar_t* label,
                               bool personal, time_t modified = 0) {
        iAccessFile* file = accesstest::NewSavableAccessFile(label, accesstest::IdOf(n));
        if (personal) {
            EXPECT_EQ(file->SetPersonalFlag(1), S_OK);
        }
        EXPECT_EQ(file->SaveToPath(Wide(path).c_str()), S_OK);
        file->Release();
        if (modified != 0) {
            const utimbuf times = {modified, modified};
            EXPECT_EQ(utime(path.c_str(), &times), 0);
        }
    }
    // The location folder serving the file at path under name.
    void Serve(const std::string& name, const std::string& path, int64_t modified = 1700000100,
               const std::string& id = "K1") {
        LocationItem item = File(id, name, kLoc, "", 1700000000, modified);
        item.path = path;
        PlanLocation({LocationFolder(), item});
    }

    struct Found {
        HRESULT status = E_FAIL;
        uint32_t kind = 0;
        GUID id = {};
        std::wstring path, label;
    };
    static Found Load(const wchar_t* name, const GUID* expected, uint32_t flags = 0) {
        Found found;
        iAccessFile* file = nullptr;
        CountedString path = nullptr;
        found.status =
            LoadAccessFileFromLocation(name, expected, flags, nullptr, nullptr, &file, &path, 0);
        if (SUCCEEDED(found.status)) {
            file->GetLocation(nullptr, &found.kind);
            file->GetId(&found.id);
            CountedString label = nullptr;
            file->GetName(&label);
            found.label = label != nullptr ? label : L"";
            CountedStringFree(label);
            found.path = path != nullptr ? path : L"";
            CountedStringFree(path);
            file->Release();
        }
        return found;
    }
    // The display name and id of the access file at a local path.
    static std::wstring LabelAt(const std::string& path, GUID* id = nullptr) {
        ComRef<iAccessFile> file;
        if (CreateAccessFile(file.out()) != S_OK ||
            file->LoadFromPath(Wide(path).c_str(), kAfLocationPath) != S_OK)
            return L"<none>";
        if (id != nullptr)
            file->GetId(id);
        CountedString label = nullptr;
        file->GetName(&label);
        std::wstring text = label != nullptr ? label : L"";
        CountedStringFree(label);
        return text;
    }
    // The failure time recorded for the location, 0 when none.
    static uint64_t RecordedFailure(const wchar_t* location) {
        RegKeyHandle root, key;
        RegKeyInit(&root);
        RegKeyInit(&key);
        uint64_t when = 0;
        if (SUCCEEDED(RegKeyOpenUserRoot(&root, kRegAllAccess, FALSE)) &&
            SUCCEEDED(RegKeyOpenIn(&key, &root, L"LastAccessFileLoadFailure", kRegAllAccess))) {
            DWORD size = sizeof when;
            if (FAILED(RegValueRead(&key, location, &when, &size)) || size != sizeof when)
                when = 0;
            RegKeyRelease(&key);
        }
        RegKeyRelease(&root);
        return when;
    }
    static void ForgetFailures() {
        RegKeyHandle root;
        RegKeyInit(&root);
        if (SUCCEEDED(RegKeyOpenUserRoot(&root, kRegAllAccess, FALSE))) {
            RegKeyDeleteTree(&root, L"LastAccessFileLoadFailure");
            RegKeyRelease(&root);
        }
    }
    // The uploads the mock completed, as "<name> <sha256>".
    std::vector<std::string> Uploads() const {
        std::vector<std::string> uploads;
        for (const auto& e : LocationEvents())
            if (e.Text(L"event") == "upload")
                uploads.push_back(e.Text(L"name") + " " + e.Text(L"sha256"));
        return uploads;
    }

    // The location's storage made and connected once, without a bound: the
    // searches' 1000 ms probes then need no sign-in of their own, however
    // busy the machine.
    void Reach() {
        HRESULT status = E_FAIL;
        ASSERT_TRUE(ConnectSharePointLocation(kLocation, 0, &status));
        ASSERT_EQ(status, S_OK);
    }
    // Personal access files in use and creatable.
    void UsePersonalAccessFiles() {
        for (uint32_t index :
             {kSettingDisablePersonalAccessFile, kSettingDisallowPersonalAccessFileCreation}) {
            ASSERT_EQ(settings_.Unfix(index), S_OK);
            ASSERT_EQ(settings_.SetBool(index, FALSE), S_OK);
        }
    }

    std::unique_ptr<vyntest::StartedVyn> started_;
    std::string personal_, cache_;
};

// An access file that only the SharePoint location holds is found there
// (location kind 4, its path the location's URL and its name), copied into
// the cache folder (read-only, the same file), and no folder is made for the
// URL. A name the location does not hold is not found, and the location,
// which answered, is not recorded as failed.
TEST_F(Loader, AFileOnTheLocationIsFoundLoadedAndCached) {
    const std::string served = dir_.file("served.kaf");
    SaveAccessFile(served, 7, L"team", false);
    Serve("team.kaf", served);
    Reach();
    const GUID id = accesstest::IdOf(7);

    const Found found = Load(L"team.kaf", &id);
    ASSERT_EQ(found.status, S_OK);
    EXPECT_EQ(found.kind, kAfLocationList);
    EXPECT_EQ(memcmp(&found.id, &id, sizeof id), 0);
    EXPECT_EQ(found.label, L"team");
    EXPECT_EQ(found.path, std::wstring(kLocation) + L"/team.kaf");
    GUID cachedId = {};
    EXPECT_EQ(LabelAt(cache_ + "/team.kaf", &cachedId), L"team");
    EXPECT_EQ(memcmp(&cachedId, &id, sizeof id), 0);
    EXPECT_EQ(vyntest::StatFile(cache_ + "/team.kaf").mode, "444");
    EXPECT_EQ(WorkingDirectoryEntries(), std::vector<std::string>{});
    EXPECT_EQ(afloader::DelayedQueueLength(), 0u);

    // Another id than the one expected is not that file.
    const GUID other = accesstest::IdOf(8);
    EXPECT_EQ(Load(L"team.kaf", &other, kAfLoadNoCache).status, E_FILE_NOT_FOUND);
    EXPECT_EQ(Load(L"nobody.kaf", nullptr, kAfLoadNoCache).status, E_FILE_NOT_FOUND);
    EXPECT_EQ(RecordedFailure(kLocation), 0u);

    // The folder list, read for the personal access, makes no folder of it.
    WCHAR** list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(ReadAccessFileLocationList(&list, &count, nullptr), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::wstring(list[0]), kLocation);
    free(list[0]);
    free(list);
    EXPECT_EQ(WorkingDirectoryEntries(), std::vector<std::string>{});
}

// A container whose indirect access names an access file that only the
// location holds: the access is added and the container opened through the
// file the loader reads from the site (its content asked for each time).
TEST_F(Loader, AContainerOpensThroughAnAccessFileOnTheLocation) {
    ASSERT_EQ(settings_.Unfix(kSettingPBxIterationCount), S_OK);
    ASSERT_EQ(settings_.SetDword(kSettingPBxIterationCount, 1000), S_OK);
    vyntest::CryptoService service;
    ASSERT_EQ(service.status(), S_OK);
    SetContainerCryptoServiceForTesting(service.get());
    struct Reset {
        ~Reset() { SetContainerCryptoServiceForTesting(nullptr); }
    } reset;

    const std::string served = dir_.file("anne-served.kaf");
    GUID fileId = {};
    {
        ComRef<iAccessFile> file;
        ASSERT_EQ(CreateAccessFile(file.out()), S_OK);
        ASSERT_EQ(file->Initialize(nullptr), S_OK);
        ASSERT_EQ(file->SetName(L"Anne"), S_OK);
        ASSERT_EQ(file->GenerateKeys(service.get()), S_OK);
        ComRef<iCtlWrappings> wrappings;
        ASSERT_EQ(file->GetWrappings(wrappings.out()), S_OK);
        ASSERT_EQ(AddPasswordAccess(service.get(), wrappings.get(), file->GetKeyPtr(), L"anne", 0,
                                    L"Anne's pw 42", nullptr, 0, nullptr),
                  S_OK);
        ASSERT_EQ(file->SaveToPath(Wide(served).c_str()), S_OK);
        ASSERT_EQ(file->GetId(&fileId), S_OK);
        file->GetKeyPtr()->ReleaseKeyHandle(service.get());
    }
    Serve("anne.kaf", served);
    Reach();
    const std::wstring content = L"GET /_api/v2.0/drives/DLOC/items/K1/content";
    auto askedForContent = [&] {
        for (const auto& r : SiteRequests())
            if (Wide(r.Text(L"method") + " " + r.Text(L"path")) == content)
                return true;
        return false;
    };

    const std::string path = dir_.file("indirect.vyn");
    {
        ComRef<iKFS> box;
        ASSERT_EQ(CreateContainer(Wide(path).c_str(), nullptr, box.out()), S_OK);
        ComRef<iKFSCtl> ctl;
        ASSERT_EQ(box->GetCtl(ctl.out()), S_OK);
        GUID id = {};
        ASSERT_EQ(ctl->AddAccessFileAccess(L"anne.kaf", &id), S_OK);
        EXPECT_EQ(memcmp(&id, &fileId, sizeof id), 0);
        ASSERT_EQ(box->Commit(), S_OK);
        ASSERT_EQ(box->Seal(nullptr, nullptr), S_OK);
    }
    EXPECT_TRUE(askedForContent());

    // The cached copy goes: the site alone holds the file.
    ASSERT_EQ(unlink((cache_ + "/anne.kaf").c_str()), 0);
    ForgetRequests();
    ComRef<iKFS> box;
    ASSERT_EQ(OpenContainer(Wide(path).c_str(), FALSE, nullptr, nullptr, box.out()), S_OK);
    CountedString anne = CountedStringDup(L"anne"), password = CountedStringDup(L"Anne's pw 42");
    EXPECT_EQ(box->UnlockWithPassword(anne, password), S_OK);
    EXPECT_TRUE(box->IsUnlocked());
    CountedStringFree(anne);
    CountedStringFree(password);
    EXPECT_TRUE(askedForContent());
}

// The personal access file found in the personal folder is refreshed after
// the sync check when the site holds a newer copy of the same file (the copy
// written with the item's time, read back with stat); a copy that is another
// access file leaves both alone, and one that does not load is replaced by
// an upload of the personal copy: in both the first hit stays.
TEST_F(Loader, ThePersonalAccessFileIsRefreshedFromANewerCopy) {
    ASSERT_EQ(settings_.SetBool(kSettingSynchronizePersonalAccessFile, TRUE), S_OK);
    const std::string local = personal_ + "/alice.kaf", served = dir_.file("served.kaf");
    const time_t old = 1600000000;
    const int64_t newer = 1700000100;
    struct Case {
        const char* what;
        uint32_t sharedId;
        bool loads;
        const wchar_t* label;  // what the search hands out
        const char* uploaded;  // "" or the name uploaded
        int64_t localModified; // the personal copy's time afterwards
    };
    const Case cases[] = {
        {"a newer copy of the same file", 7, true, L"new", "", newer},
        {"another access file", 8, true, L"old", "", old},
        {"a copy that does not load", 7, false, L"old", "alice.kaf", old},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegDeleteValueAt(kRegRootUserProduct, L"Misc", L"LastPersonalSync");
        RegDeleteValueAt(kRegRootUserProduct, L"Misc", L"LastPersonalSyncCheck");
        unlink(local.c_str());
        SaveAccessFile(local, 7, L"old", true, old);
        if (c.loads) {
            SaveAccessFile(served, c.sharedId, L"new", true);
        } else {
            std::ofstream(served, std::ios::binary | std::ios::trunc) << "not an access file";
        }
        Serve("alice.kaf", served, newer);
        Reach();
        ForgetLocationEvents();

        const Found found = Load(L"alice.kaf", nullptr);
        ASSERT_EQ(found.status, S_OK);
        EXPECT_EQ(found.kind, kAfLocationPersonal);
        EXPECT_EQ(found.path, Wide(local));
        EXPECT_EQ(found.label, c.label);
        EXPECT_EQ(vyntest::StatFile(local).modified, c.localModified);
        const std::vector<std::string> uploads = Uploads();
        if (*c.uploaded != 0) {
            ASSERT_EQ(uploads.size(), 1u);
            EXPECT_EQ(uploads[0], std::string(c.uploaded) + " " + vyntest::Sha256Sum(local));
        } else {
            EXPECT_EQ(uploads, std::vector<std::string>{});
        }
    }
}

// The sync check on its own: the site's copy downloaded with the item's
// time, the personal copy uploaded when the site lacks it; and a personal
// access file the site holds is installed into the personal folder when the
// user has none.
TEST_F(Loader, TheSyncCheckDownloadsAndUploadsThroughTheLocation) {
    ASSERT_EQ(settings_.SetBool(kSettingSynchronizePersonalAccessFile, TRUE), S_OK);
    const std::string local = personal_ + "/alice.kaf", served = dir_.file("served.kaf");
    SaveAccessFile(served, 7, L"shared", true);
    Serve("alice.kaf", served, 1700000100);
    Reach();
    WCHAR* destination = nullptr;
    uint32_t action = 0;
    ASSERT_EQ(CheckPersonalAccessSync(L"alice.kaf", TRUE, &destination, &action), S_OK);
    EXPECT_EQ(action, kSyncCopiedFromShared);
    EXPECT_EQ(vyntest::Take(destination), Wide(local));
    EXPECT_EQ(vyntest::Sha256Sum(local), vyntest::Sha256Sum(served));
    EXPECT_EQ(vyntest::StatFile(local).modified, 1700000100);

    // Only the personal copy: it goes up under its name.
    Serve("other.kaf", served, 1700000100, "K2");
    RegDeleteValueAt(kRegRootUserProduct, L"Misc", L"LastPersonalSync");
    ForgetLocationEvents();
    ASSERT_EQ(CheckPersonalAccessSync(L"alice.kaf", TRUE, &destination, &action), S_OK);
    EXPECT_EQ(action, kSyncCopiedToShared);
    EXPECT_EQ(vyntest::Take(destination), std::wstring(kLocation) + L"/alice.kaf");
    EXPECT_EQ(Uploads(), std::vector<std::string>{"alice.kaf " + vyntest::Sha256Sum(local)});

    // No personal copy: the site's (the one just uploaded) is installed.
    UsePersonalAccessFiles();
    const std::string uploaded = vyntest::Sha256Sum(local);
    unlink(local.c_str());
    HRESULT code = E_FAIL;
    EXPECT_EQ(CheckPersonalAccessCreation(&code), S_FALSE);
    EXPECT_EQ(code, E_VQ_VQUA_PERSONAL_ACCESS_EXISTS);
    EXPECT_EQ(vyntest::Sha256Sum(local), uploaded);
}

// The refresh of the personal access file after a hit, with the sync check
// scripted. A hit at the site whose copy the check replaced is loaded again
// from the site. A check that does not answer ends the refresh at its bound:
// the SharePoint bound when the primary location is the site, the plain one
// when it is a folder; the search hands out the first hit while the check
// still waits (each row makes the other bound far too long to be waited
// for). And a file the site holds is spread from it into the cache folder.
TEST_F(Loader, TheRefreshAndTheSpreadingReachTheSite) {
    const std::string served = dir_.file("served.kaf"), local = personal_ + "/alice.kaf";
    const std::string folder = dir_.file("shared");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    struct Case {
        const char* what;
        bool personalCopy;  // the personal folder holds alice.kaf, else only the site
        bool folderPrimary; // a folder is the primary location, else the site
        bool hold;          // the check does not answer
        uint32_t boundMs, sharePointBoundMs;
        HRESULT status; // what the check answers
        uint32_t kind;  // the copy it replaced
        uint32_t foundKind;
        const wchar_t* label;
    };
    const afloader::SyncCheckBounds never = {600000, 600000};
    const Case cases[] = {
        {"the site's copy replaced", false, false, false, 600000, 600000, S_OK, kAfLocationList,
         kAfLocationList, L"new"},
        {"no answer, the site primary", true, false, true, 600000, 100, S_OK, kAfLocationPersonal,
         kAfLocationPersonal, L"old"},
        {"no answer, a folder primary", true, true, true, 100, 600000, S_OK, kAfLocationPersonal,
         kAfLocationPersonal, L"old"},
    };
    const afloader::SyncCheckBounds shipped = afloader::SetSyncCheckBounds(never);
    EXPECT_EQ(shipped.localMs, 1000u);
    EXPECT_EQ(shipped.sharePointMs, 30000u);
    struct Restore {
        afloader::SyncCheckBounds bounds;
        ~Restore() {
            const Clock::time_point start = Clock::now();
            while (afloader::LiveUpCalls() != 0 && MillisecondsSince(start) < 60000)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            RegisterPersonalAccessSync();
            gScripted = nullptr;
            afloader::SetSyncCheckBounds(bounds);
        }
    } restore{shipped};
    RegisterPersonalAccessSyncHooks(&kScriptedSyncHooks);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedSync script;
        gScripted = &script;
        script.hold = c.hold;
        script.status = c.status;
        script.kind = c.kind;
        script.before = [&] {
            if (!c.personalCopy)
                SaveAccessFile(served, 7, L"new", true);
        };
        afloader::SetSyncCheckBounds({c.boundMs, c.sharePointBoundMs});
        ASSERT_EQ(settings_.SetString(kSettingAccessFilesLocation,
                                      c.folderPrimary ? Wide(folder).c_str() : kLocation),
                  S_OK);
        unlink(local.c_str());
        if (c.personalCopy)
            SaveAccessFile(local, 7, L"old", true);
        SaveAccessFile(served, 7, L"old", true);
        Serve("alice.kaf", served);
        Reach();

        // (No probe before the search: no verdict hangs on a probe's time.)
        const Found found = Load(L"alice.kaf", nullptr, kAfLoadNoProbe);
        bool waiting = false;
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            waiting = c.hold && !script.waitedTooLong && script.calls == 1;
        }
        script.Speak();
        const Clock::time_point start = Clock::now();
        while (afloader::LiveUpCalls() != 0 && MillisecondsSince(start) < 60000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(found.status, S_OK);
        EXPECT_EQ(found.kind, c.foundKind);
        EXPECT_EQ(found.label, c.label);
        EXPECT_EQ(script.calls, 1);
        EXPECT_EQ(waiting, c.hold) << "the search waited for the check";
        EXPECT_FALSE(script.waitedTooLong);
        gScripted = nullptr;
    }

    // Spreading from the site: its copy read through the site and saved,
    // read-only, into the cache folder.
    ASSERT_EQ(settings_.SetString(kSettingAccessFilesLocation, kLocation), S_OK);
    SaveAccessFile(served, 9, L"team", false);
    Serve("team.kaf", served);
    unlink((cache_ + "/team.kaf").c_str());
    ASSERT_EQ(SpreadAccessFileToCacheFolders(kLocation, L"team.kaf"), S_OK);
    GUID id = {};
    EXPECT_EQ(LabelAt(cache_ + "/team.kaf", &id), L"team");
    const GUID nine = accesstest::IdOf(9);
    EXPECT_EQ(memcmp(&id, &nine, sizeof id), 0);
    EXPECT_EQ(vyntest::StatFile(cache_ + "/team.kaf").mode, "444");
}

// The personal access's routines with the site as the shared folder. The
// sync check that copies the site's copy down keeps the site's time of it as
// "LastPersonalSync"; one whose location does not connect (a folder the site
// does not hold) writes "LastPersonalSyncCheck" = now. The creation check on
// the site that connects finds nothing against a creation (code 0), and
// after a change of the naming rule looks for the file of the last existing
// name on the site too.
TEST_F(Loader, ThePersonalRoutinesReachTheSite) {
    ASSERT_EQ(settings_.SetBool(kSettingSynchronizePersonalAccessFile, TRUE), S_OK);
    UsePersonalAccessFiles();
    const std::string served = dir_.file("served.kaf"), local = personal_ + "/alice.kaf";
    const wchar_t* gone = L"https://contoso.sp.test/sites/Team/Access%20Files/Gone";
    const uint64_t siteTime = (1700000100ull + 11644473600ull) * 10000000ull;
    auto readTime = [](const wchar_t* name, uint64_t* time) {
        RegKeyHandle key;
        RegKeyInit(&key);
        void* data = nullptr;
        DWORD type = 0, size = 0;
        const bool ok = SUCCEEDED(RegKeyOpen(&key, kRegRootUserProduct, L"Misc", kRegRead)) &&
                        SUCCEEDED(RegValueGetBinary(&key, name, &type, &data, &size)) &&
                        size == sizeof *time;
        if (ok)
            memcpy(time, data, sizeof *time);
        free(data);
        RegKeyRelease(&key);
        return ok;
    };
    auto setText = [](const wchar_t* name, const wchar_t* text) {
        RegKeyHandle key;
        RegKeyInit(&key);
        ASSERT_EQ(RegKeyCreate(&key, kRegRootUserProduct, L"Misc", kRegReadWrite), S_OK);
        if (text != nullptr) {
            EXPECT_EQ(RegValueSetString(&key, name, text), S_OK);
        } else {
            RegKeyDeleteValue(&key, name);
        }
        RegKeyRelease(&key);
    };
    enum Call { kSync, kCreation };
    struct Case {
        const char* what;
        Call call;
        const wchar_t* location;
        const char* siteName; // the name the site holds the personal file under, or null
        bool ruleChanged;     // the rule changed since old.kaf was the personal file
        HRESULT status;
        HRESULT codeOrAction; // the creation check's code, the sync check's action
        bool lastSync;        // "LastPersonalSync" = the site's time
        bool lastCheck;       // "LastPersonalSyncCheck" = now
    };
    const Case cases[] = {
        {"sync: the site's copy copied down", kSync, kLocation, "alice.kaf", false, S_OK,
         static_cast<HRESULT>(kSyncCopiedFromShared), true, false},
        {"sync: the location does not connect", kSync, gone, "alice.kaf", false, S_FALSE, 0, false,
         true},
        {"creation: the site connects", kCreation, kLocation, nullptr, false, S_FALSE, S_OK, false,
         false},
        {"creation: the rule changed, the old file on the site", kCreation, kLocation, "old.kaf",
         true, S_FALSE, E_VQ_VQUA_RULE_CHANGED, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const wchar_t* name : {L"LastPersonalSync", L"LastPersonalSyncCheck"})
            RegDeleteValueAt(kRegRootUserProduct, L"Misc", name);
        setText(L"LastExistingPersonalKafName", c.ruleChanged ? L"old.kaf" : nullptr);
        setText(L"LastExistingPersonalKafRule", c.ruleChanged ? L"AD=old" : nullptr);
        unlink(local.c_str());
        ASSERT_EQ(settings_.SetString(kSettingAccessFilesLocation, c.location), S_OK);
        SaveAccessFile(served, 7, L"shared", true);
        if (c.siteName != nullptr) {
            Serve(c.siteName, served, 1700000100);
        } else {
            PlanLocation({LocationFolder()});
        }
        uint64_t before = 0, after = 0;
        ASSERT_EQ(FileTimeNow(&before), S_OK);
        if (c.call == kSync) {
            WCHAR* destination = nullptr;
            uint32_t action = 0;
            EXPECT_EQ(CheckPersonalAccessSync(L"alice.kaf", TRUE, &destination, &action), c.status);
            EXPECT_EQ(action, static_cast<uint32_t>(c.codeOrAction));
            free(destination);
        } else {
            HRESULT code = E_FAIL;
            EXPECT_EQ(CheckPersonalAccessCreation(&code), c.status);
            EXPECT_EQ(code, c.codeOrAction);
        }
        ASSERT_EQ(FileTimeNow(&after), S_OK);
        uint64_t time = 0;
        EXPECT_EQ(readTime(L"LastPersonalSync", &time), c.lastSync);
        if (c.lastSync) {
            EXPECT_EQ(time, siteTime);
        }
        EXPECT_EQ(readTime(L"LastPersonalSyncCheck", &time), c.lastCheck);
        if (c.lastCheck) {
            EXPECT_GE(time, before);
            EXPECT_LE(time, after);
        }
    }
}

// A site whose host accepts connections and never answers: a connection
// gives up with the time-out's status after the time-out; the search falls
// back to the cache after the 1000 ms probe and queues itself for later; a
// probe and a search that must ask the location give up after the location
// time-out (2 s) with the location recorded; the creation check says the
// shared folder is unreachable, within the time-out too.
TEST_F(Loader, ALocationThatDoesNotAnswerCostsTheTimeOut) {
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    map_.reset();
    map_ = std::make_unique<vyntest::ScopedQtHttpHostMap>("test", silent.port());
    SaveAccessFile(dir_.file("cached.kaf"), 7, L"cached", false);
    ASSERT_EQ(mkdir(cache_.c_str(), 0700), 0);
    ASSERT_EQ(rename(dir_.file("cached.kaf").c_str(), (cache_ + "/team.kaf").c_str()), 0);
    const GUID id = accesstest::IdOf(7);

    // The first contact (a sign-in to the tenant) hangs: the time-out's
    // status after the time-out.
    Clock::time_point start = Clock::now();
    HRESULT status = S_OK;
    EXPECT_FALSE(ConnectSharePointLocation(kLocation, 1500, &status));
    EXPECT_EQ(status, E_TIMEOUT);
    EXPECT_GE(MillisecondsSince(start), 1400);
    EXPECT_LT(MillisecondsSince(start), 3000);

    start = Clock::now();
    const Found found = Load(L"team.kaf", &id);
    EXPECT_LT(MillisecondsSince(start), 1900);
    ASSERT_EQ(found.status, S_OK);
    EXPECT_EQ(found.kind, kAfLocationCacheFolder);
    EXPECT_EQ(afloader::DelayedQueueLength(), 1u);
    EXPECT_NE(RecordedFailure(kLocation), 0u);

    // (The sign-in still waiting keeps later ones off the tenant for a while,
    // so these may answer sooner.)
    ForgetFailures();
    start = Clock::now();
    EXPECT_FALSE(ProbeAccessFileLocation(kLocation, TRUE, 2000, nullptr, FALSE));
    int64_t spent = MillisecondsSince(start);
    EXPECT_LT(spent, 3500);
    EXPECT_NE(RecordedFailure(kLocation), 0u);

    ForgetFailures();
    start = Clock::now();
    EXPECT_EQ(Load(L"nobody.kaf", nullptr, kAfLoadNoProbe | kAfLoadNeverDelay).status,
              E_FILE_NOT_FOUND);
    spent = MillisecondsSince(start);
    EXPECT_LT(spent, 3500);
    EXPECT_NE(RecordedFailure(kLocation), 0u);

    UsePersonalAccessFiles();
    HRESULT code = S_OK;
    start = Clock::now();
    EXPECT_EQ(CheckPersonalAccessCreation(&code), S_FALSE);
    EXPECT_LT(MillisecondsSince(start), 7000);
    EXPECT_EQ(code, E_VQ_VQUA_SHARED_FOLDER_UNREACHABLE);
    // The jobs still waiting on the site end once it goes away.
    silent.Close();
}

// As shipped there is no HTTP client: the location answers "unreachable" at
// once, whatever asks. The search falls back to the cache, the sync check
// records that it found no shared folder, the creation check says so.
TEST_F(Loader, WithoutAnHttpClientTheLocationIsUnreachableAtOnce) {
    ResetHttpRequestFactory();
    ASSERT_EQ(mkdir(cache_.c_str(), 0700), 0);
    SaveAccessFile(cache_ + "/team.kaf", 7, L"cached", false);
    const GUID id = accesstest::IdOf(7);
    ASSERT_EQ(settings_.SetBool(kSettingSynchronizePersonalAccessFile, TRUE), S_OK);

    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(ProbeAccessFileLocation(kLocation, TRUE, 2000, nullptr, TRUE));
    const Found found = Load(L"team.kaf", &id);
    EXPECT_EQ(found.status, S_OK);
    EXPECT_EQ(found.kind, kAfLocationCacheFolder);
    WCHAR* destination = nullptr;
    uint32_t action = 0;
    EXPECT_EQ(CheckPersonalAccessSync(L"alice.kaf", TRUE, &destination, &action), S_FALSE);
    EXPECT_EQ(destination, nullptr);
    UsePersonalAccessFiles();
    HRESULT code = S_OK;
    EXPECT_EQ(CheckPersonalAccessCreation(&code), S_FALSE);
    EXPECT_EQ(code, E_VQ_VQUA_SHARED_FOLDER_UNREACHABLE);
    EXPECT_LT(MillisecondsSince(start), 1500);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(WorkingDirectoryEntries(), std::vector<std::string>{});
}

} // namespace
