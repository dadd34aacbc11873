// The personal access file kept in step with its copy in the shared
// access-files folder: the newer copy replaces the older one, two different
// access files of the same name are left alone, and a missing share is looked
// at again only after 30 minutes or a restart of the machine.
//
// When the shared folder is a SharePoint location, the shared copy lives in
// the location's web metadata storage, reached through the access-file
// loader's cloud entries (access/afloader.h): its existence and time from the
// site, its id from a load, and the copies as a download or an upload, with
// the same decisions as for a folder.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "access/accessfile.h"
#include "access/afloader.h"
#include "config/registry.h"
#include "config/settings.h"
#include "personal/UserAccess.h"
#include "personal/internal/holders.h"
#include "personal/internal/keysteps.h"
#include "personal/internal/syncclock.h"
#include "runtime/fileutil.h"
#include "runtime/paths.h"
#include "runtime/system.h"

using personal::Counted;
using personal::FirstLocation;
using personal::Heap;
using personal::RegKey;

namespace {

constexpr uint64_t kThrottleUnits = 18000000000ull; // 30 minutes in file-time units
constexpr uint32_t kLoadModeShared = 4;
constexpr uint32_t kLoadModeLocal = 3;

PersonalAccessFileFactory g_fileFactory = nullptr;

uint64_t MonotonicUptime() {
    struct timespec up = {};
    clock_gettime(CLOCK_MONOTONIC, &up);
    return static_cast<uint64_t>(up.tv_sec) * 10000000ull + static_cast<uint64_t>(up.tv_nsec) / 100;
}

std::atomic<personal::UptimeSource> g_uptime{MonotonicUptime};

struct Copy {
    bool exists = false;
    uint64_t time = 0;
    bool idKnown = false;
    GUID id{};
};

// Existence and write time from the file system, the id from a load (a copy
// that does not load counts as absent).
Copy Examine(const WCHAR* path, uint32_t loadMode) {
    Copy copy;
    PathFindData data{};
    if (!IsExistingFile(path) || FAILED(StatPathFindData(path, &data)))
        return copy;
    copy.time = data.writeTime;
    ComRef<iAccessFile> file;
    if (SUCCEEDED(CreateAccessFile(&file.p)) && SUCCEEDED(file.p->LoadFromPath(path, loadMode)) &&
        SUCCEEDED(file.p->GetId(&copy.id))) {
        copy.exists = true;
        copy.idKnown = true;
    }
    return copy;
}

// The copy of a SharePoint location: existence and time from the site, the
// id from a load. A location that answers but lacks the file has no copy; any
// other failure is the check's.
HRESULT ExamineWeb(const WCHAR* location, const WCHAR* name, Copy* copy) {
    *copy = Copy();
    uint64_t time = 0;
    HRESULT hr = GetSharePointAccessFileTime(location, name, &time);
    if (hr == E_FILE_NOT_FOUND || hr == E_NOTFOUND)
        return S_OK;
    if (FAILED(hr))
        return hr;
    copy->time = time;
    ComRef<iAccessFile> file;
    if (SUCCEEDED(LoadSharePointAccessFile(location, name, 0, kLoadModeShared, &file.p)) &&
        SUCCEEDED(file.p->GetId(&copy->id))) {
        copy->exists = true;
        copy->idKnown = true;
    }
    return S_OK;
}

bool ReadTime(RegKeyHandle* key, const WCHAR* name, uint64_t* time) {
    void* data = nullptr;
    DWORD type = 0, size = 0;
    const bool ok =
        SUCCEEDED(RegValueGetBinary(key, name, &type, &data, &size)) && size == sizeof *time;
    if (ok)
        memcpy(time, data, sizeof *time);
    free(data);
    return ok;
}

} // namespace

personal::UptimeSource personal::SetSyncUptimeSource(UptimeSource source) {
    return g_uptime.exchange(source != nullptr ? source : MonotonicUptime);
}

void RegisterPersonalAccessFileFactory(PersonalAccessFileFactory factory) {
    g_fileFactory = factory;
}

PersonalAccessFileFactory GetPersonalAccessFileFactory() {
    return g_fileFactory;
}

BOOL ShouldCheckPersonalAccessSync(const WCHAR* name, BOOL* implicit) {
    if (implicit != nullptr)
        *implicit = FALSE;
    if (GetPolicyBool(kSettingSynchronizePersonalAccessFile))
        return IsPersonalAccessFileName(name);
    if (!IsPolicyDefined(kSettingAccessFilesLocation)) {
        if (implicit != nullptr)
            *implicit = TRUE;
        return IsPersonalAccessFileName(name);
    }
    return FALSE;
}

HRESULT CheckPersonalAccessSync(const WCHAR* name, BOOL forced, WCHAR** destinationPath,
                                uint32_t* action) {
    if (name == nullptr || destinationPath == nullptr || action == nullptr)
        return E_INVALIDARG;
    *destinationPath = nullptr;
    *action = 0;
    RegKey product, misc;
    HRESULT hr = RegKeyCreate(&product.h, kRegRootUserProduct, nullptr, kRegAllAccess);
    if (FAILED(hr))
        return hr;
    bool implicit = false;
    if (forced) {
        if (!GetPolicyBool(kSettingSynchronizePersonalAccessFile)) {
            if (IsPolicyDefined(kSettingAccessFilesLocation))
                return S_FALSE;
            implicit = true;
        }
        if (!IsPersonalAccessFileName(name))
            return S_FALSE;
    }
    hr = RegKeyCreateIn(&misc.h, &product.h, L"Misc", kRegReadWrite);
    if (FAILED(hr))
        return hr;
    uint64_t now = 0;
    FileTimeNow(&now);
    // The boot in file time: now less the monotonic clock (which starts at
    // the boot), in 100-ns units.
    const uint64_t upUnits = g_uptime.load()();
    const uint64_t bootTime = now > upUnits ? now - upUnits : 0;

    uint64_t lastCheck = 0;
    if (ReadTime(&misc.h, L"LastPersonalSyncCheck", &lastCheck) &&
        lastCheck > now - kThrottleUnits && lastCheck < now && lastCheck > bootTime)
        return S_FALSE;
    RegKeyDeleteValue(&misc.h, L"LastPersonalSyncCheck");

    Heap source, personalFolder;
    hr = FirstLocation(&source);
    if (FAILED(hr))
        return hr;
    *personalFolder.out() = GetPolicyString(kSettingPersonalAccessFileLocation, 1, 0);
    const bool web = source.p != nullptr && IsSharePointLocation(source.p);
    if (source.p == nullptr ||
        (web ? !ConnectSharePointLocation(source.p, GetAccessFileLocationTimeoutMs(), nullptr)
             : !IsExistingDir(source.p))) {
        RegValueSetBinary(&misc.h, L"LastPersonalSyncCheck", &now, sizeof now);
        return S_FALSE;
    }
    if (personalFolder.p == nullptr || personalFolder.p[0] == 0)
        return E_VQ_VQUA_NO_PERSONAL_LOCATION;
    Heap local, shared;
    hr = PathJoin(personalFolder.p, name, local.out());
    if (SUCCEEDED(hr) && !web)
        hr = PathJoin(source.p, name, shared.out());
    if (FAILED(hr))
        return hr;
    Copy sharedCopy;
    if (web) {
        if (FAILED(hr = ExamineWeb(source.p, name, &sharedCopy)))
            return hr;
    } else {
        sharedCopy = Examine(shared.p, kLoadModeShared);
    }
    const Copy localCopy = Examine(local.p, kLoadModeLocal);
    if (sharedCopy.idKnown && localCopy.idKnown &&
        memcmp(&sharedCopy.id, &localCopy.id, sizeof(GUID)) != 0)
        return S_FALSE; // two different personal access files: neither replaces the other
    uint64_t lastSync = 0;
    const bool lastSyncKnown = ReadTime(&misc.h, L"LastPersonalSync", &lastSync);

    uint32_t direction = 0;
    if (sharedCopy.exists && !localCopy.exists) {
        direction = implicit ? 0 : kSyncCopiedFromShared;
    } else if (!sharedCopy.exists && localCopy.exists) {
        direction = kSyncCopiedToShared;
    } else if (sharedCopy.exists && localCopy.exists) {
        if (lastSyncKnown && sharedCopy.time > lastSync && !implicit)
            direction = kSyncCopiedFromShared;
        else if (sharedCopy.time > localCopy.time)
            direction = implicit ? 0 : kSyncCopiedFromShared;
        else if (sharedCopy.time < localCopy.time)
            direction = kSyncCopiedToShared;
    }
    if (direction == 0)
        return S_FALSE;
    const bool fromShared = direction == kSyncCopiedFromShared;
    if (web) {
        hr = fromShared ? DownloadSharePointAccessFile(source.p, name, local.p)
                        : UploadSharePointAccessFile(source.p, name, local.p);
        if (SUCCEEDED(hr) && !fromShared) {
            // The destination the caller is told is the file on the site.
            const size_t length = wcslen(source.p);
            hr = FormatAlloc(shared.out(),
                             length != 0 && source.p[length - 1] == L'/' ? L"%ls%ls" : L"%ls/%ls",
                             source.p, name);
        }
    } else {
        hr = CopyRegularFile(fromShared ? shared.p : local.p, fromShared ? local.p : shared.p,
                             FALSE);
    }
    if (FAILED(hr))
        return hr;
    uint64_t sharedTime = 0;
    PathFindData data{};
    if (web ? SUCCEEDED(GetSharePointAccessFileTime(source.p, name, &sharedTime))
            : SUCCEEDED(StatPathFindData(shared.p, &data))) {
        if (!web)
            sharedTime = data.writeTime;
        RegValueSetBinary(&misc.h, L"LastPersonalSync", &sharedTime, sizeof sharedTime);
    }
    *action = direction;
    *destinationPath = fromShared ? local.detach() : shared.detach();
    return S_OK;
}

namespace {

BOOL IsPersonalAccessFileToSync(const WCHAR* fileName) {
    return ShouldCheckPersonalAccessSync(fileName, nullptr);
}

// The loader's form of the forced check: the kind of the copy that was
// replaced (the personal folder's after a copy from the shared folder, the
// shared folder's after one the other way).
HRESULT CheckPersonalAccessSyncForLoader(const WCHAR* fileName, uint32_t* kind) {
    *kind = 0;
    Heap destination;
    uint32_t action = 0;
    const HRESULT hr = CheckPersonalAccessSync(fileName, TRUE, destination.out(), &action);
    if (hr == S_OK)
        *kind = action == kSyncCopiedFromShared ? kAfLocationPersonal : kAfLocationList;
    return hr;
}

// The name the loader makes an exception of when it puts the cache first:
// the stored one when there is one.
HRESULT GetPersonalAccessFileNameForLoader(CountedString* name) {
    return GetPersonalAccessFileName(TRUE, name);
}

const PersonalAccessSyncHooks kLoaderSyncHooks = {&IsPersonalAccessFileToSync,
                                                  &CheckPersonalAccessSyncForLoader,
                                                  &GetPersonalAccessFileNameForLoader};

} // namespace

void RegisterPersonalAccessSync() {
    RegisterPersonalAccessSyncHooks(&kLoaderSyncHooks);
}

HRESULT SyncNewPersonalAccessFile() {
    if (g_fileFactory == nullptr)
        return E_NOTIMPL;
    ComRef<iVQUserAccess> file;
    HRESULT hr = g_fileFactory(&file.p);
    if (SUCCEEDED(hr))
        hr = file.p->Init();
    if (FAILED(hr))
        return hr;
    if (!file.p->IsPresent())
        return S_OK;
    Counted path;
    hr = file.p->GetPath(path.out());
    if (FAILED(hr))
        return hr;
    Heap destination;
    uint32_t action = 0;
    hr = CheckPersonalAccessSync(PathFileNamePart(path.p), TRUE, destination.out(), &action);
    return FAILED(hr) ? hr : S_OK;
}
