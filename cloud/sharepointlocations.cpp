// The SharePoint location entry points over the cache of storages.
//
// The switch that decides whether SharePoint locations are handled is a
// constant of this source: VYN_SHAREPOINT_LOCATIONS when the build gives it,
// else the cloud locations option of the build. With it off every entry point
// ends before it reads a setting, touches the cache or sends anything.
#include "cloud/sharepointlocations.h"

#include <cwchar>
#include <string>

#include "access/accessfile.h"
#include "access/afloader.h"
#include "cloud/cloudrecords.h"
#include "cloud/siteresolution.h"
#include "config/settings.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/textformats.h"

#ifndef VYN_SHAREPOINT_LOCATIONS
#if defined(VYN_CLOUD_LOCATIONS) && VYN_CLOUD_LOCATIONS
// When the build defines VYN_SHAREPOINT_LOCATIONS itself, that value wins. Otherwise the switch
// follows VYN_CLOUD_LOCATIONS, and a build where that option is missing or 0 gets 0.
#define VYN_SHAREPOINT_LOCATIONS 1
#else
#define VYN_SHAREPOINT_LOCATIONS 0
#endif
#endif

namespace {

// Tested at the top of StorageInterface and IsSharePointUrl. Every other entry point reaches one
// of them before it reads a setting or the cache, so a 0 here makes them all answer as for a
// non-SharePoint location.
constexpr bool kSharePointLocations = VYN_SHAREPOINT_LOCATIONS != 0;

constexpr WCHAR kHttps[] = L"https://";
// The character count of kHttps without its terminator. IsSharePointUrl compares exactly that many
// characters and then searches only the text after them.
constexpr size_t kHttpsLength = 8;

// Case-insensitive search of needle in text.
bool ContainsNoCase(const WCHAR* text, const std::wstring& needle) {
    // An empty needle is found in any text, even an empty one. Otherwise each position of text is
    // tried in turn; wcsncasecmp stops at the end of text, so a needle longer than the rest never
    // matches there.
    if (needle.empty())
        return true;
    for (; *text != 0; ++text)
        if (wcsncasecmp(text, needle.c_str(), needle.size()) == 0)
            return true;
    return false;
}

// The location with every '\' turned into '/'.
std::wstring Slashed(const WCHAR* location) {
    std::wstring text = location;
    for (WCHAR& c : text)
        if (c == L'\\')
            c = L'/';
    return text;
}

// The first SharePoint URL of the policy's list of access-file locations.
// The list is read as it stands (paths expanded): a reading that also made
// each location's folder on disk would turn a URL into local folders.
bool LocationFromAccessFileList(std::wstring* location) {
    WCHAR** list = nullptr;
    uint32_t count = 0;
    // A failing read answers false, so the caller treats the policy as giving no location rather
    // than as an error.
    if (FAILED(GetPolicyStringList(kSettingAccessFilesLocation, &list, &count, 0)))
        return false;
    bool found = false;
    // The loop runs to the end even after a match so that every entry is freed. Only the first
    // SharePoint URL is kept, and null entries are skipped.
    for (uint32_t i = 0; i < count; ++i) {
        if (!found && list[i] != nullptr && IsSharePointUrl(list[i])) {
            *location = Slashed(list[i]);
            found = true;
        }
        free(list[i]);
    }
    free(list);
    return found;
}

// The first non-empty "Location" (name in any case) of one property-list entry.
bool LocationOfEntry(const WCHAR* entry, std::wstring* location) {
    // A null or empty entry is not parsed and has no location.
    if (entry == nullptr || *entry == 0)
        return false;
    PropListItem** items = nullptr;
    uint32_t count = 0;
    if (FAILED(PropListParse(entry, &items, &count, 0, 0, 0)))
        return false;
    bool found = false;
    // Stops at the first item named Location with a non-empty value, so later ones are ignored.
    // The parsed items are freed in every case once parsing has succeeded.
    for (uint32_t i = 0; i < count && !found; ++i) {
        const PropListItem* item = items[i];
        if (item->name != nullptr && wcscasecmp(item->name, L"Location") == 0 &&
            item->value != nullptr && *item->value != 0) {
            *location = item->value;
            found = true;
        }
    }
    PropListFreeItems(items, count);
    return found;
}

// The first SharePoint "Location" of the policy's SharePoint folder list.
bool LocationFromFolderList(std::wstring* location) {
    // Goes on only when this check answers S_OK. Any other status, a failure included, means the
    // folder list gives no location.
    if (IsSharePointFolderListNone() != S_OK)
        return false;
    PolicyListItem* items = nullptr;
    uint32_t count = 0;
    if (FAILED(GetPolicyList(kSettingKM_AfFolders, &items, &count)))
        return false;
    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i) {
        std::wstring candidate;
        // An entry whose Location is not a SharePoint URL is passed over, so a later entry can
        // still supply the location.
        if (LocationOfEntry(items[i].value, &candidate) && IsSharePointUrl(candidate.c_str())) {
            *location = Slashed(candidate.c_str());
            found = true;
        }
    }
    FreePolicyList(items, count);
    return found;
}

// The storage of the location (given, or read from the policy with `fromPolicy`)
// asked for the interface.
template <class T>
HRESULT StorageInterface(const WCHAR* locationUrl, bool (*fromPolicy)(std::wstring*),
                         const IID& iid, T** out) {
    // *out is cleared before anything else, so every early return leaves it null.
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    // With the switch off this answers S_FALSE before the policy or the cache is read.
    if (!kSharePointLocations)
        return S_FALSE;
    std::wstring location;
    // A given URL wins over the policy. The policy is read through fromPolicy only when no URL is
    // given, and its false answer becomes S_FALSE.
    if (locationUrl != nullptr)
        location = Slashed(locationUrl);
    else if (!fromPolicy(&location))
        return S_FALSE;
    ComRef<iVQWebMetadataStorageBase> storage;
    const HRESULT hr = GetWebMetadataStorage(location.c_str(), storage.out());
    // S_FALSE (not a SharePoint URL) and failures alike are passed on unchanged, with *out still
    // null.
    if (hr != S_OK)
        return hr;
    return storage->QueryInterface(iid, reinterpret_cast<void**>(out));
}

} // namespace

BOOL IsSharePointUrl(const WCHAR* url) {
    // Answers FALSE for a null URL and when the switch is off, before the service domain is read.
    if (!kSharePointLocations || url == nullptr)
        return FALSE;
    if (wcsncasecmp(url, kHttps, kHttpsLength) != 0)
        return FALSE;
    WCHAR* domain = nullptr;
    // The domain is a heap copy of the current service names, freed by hold. A failure to get it
    // makes the URL count as not SharePoint.
    if (FAILED(GetSharePointServiceDomain(&domain)))
        return FALSE;
    HeapText hold(domain);
    return ContainsNoCase(url + kHttpsLength, domain) ? TRUE : FALSE;
}

HRESULT GetWebMetadataStorage(const WCHAR* locationUrl, iVQWebMetadataStorageBase** storage) {
    if (locationUrl == nullptr || storage == nullptr)
        return E_INVALIDARG;
    *storage = nullptr;
    // The SharePoint test runs before the cache lookup, so a non-SharePoint URL never touches the
    // cache.
    if (!IsSharePointUrl(locationUrl))
        return S_FALSE;
    HRESULT hr = WebMetadataStorageCacheGet(locationUrl, storage);
    // Only E_NOTFOUND means a cache miss. A hit or any other failure returns as it is.
    if (hr != E_NOTFOUND)
        return hr;

    ComRef<iVQCloudFile> file;
    ComRef<iVQHttpRequest> request;
    WCHAR* address = nullptr;
    // On a miss the drive's file, the request and the REST address of the folder item are
    // resolved. No authenticator is asked for.
    hr = ResolveSharePointDrive(locationUrl, file.out(), request.out(), nullptr, &address);
    HeapText holdAddress(address);
    if (FAILED(hr))
        return hr;
    ComRef<iVQWebMetadataStorageBase> created;
    // Create, Init and the cache put run in this order and stop at the first failure. In that case
    // created drops its reference and nothing is cached. The caller gets created's reference only
    // after the put has succeeded.
    if (FAILED(hr = CreateWebMetadataStorage(created.out())) ||
        FAILED(hr = created->Init(file.get(), request.get(), address, locationUrl)) ||
        FAILED(hr = WebMetadataStorageCachePut(locationUrl, created.get())))
        return hr;
    *storage = created.detach();
    return S_OK;
}

HRESULT GetWebAccessFiles(const WCHAR* locationUrl, iVQWebMetadataStorageAccessFiles** files) {
    return StorageInterface(locationUrl, &LocationFromAccessFileList,
                            IID_iVQWebMetadataStorageAccessFiles, files);
}

HRESULT GetWebAccessFilesStore(const WCHAR* locationUrl,
                               iVQWebMetadataStorageAccessFilesStore** store) {
    return StorageInterface(locationUrl, &LocationFromFolderList,
                            IID_iVQWebMetadataStorageAccessFilesStore, store);
}

BOOL ConnectWebMetadataStorage(const WCHAR* locationUrl, uint32_t timeoutMs, HRESULT* status,
                               iVQWebMetadataStorageAccessFiles** files,
                               iVQWebMetadataStorageAccessFilesStore** store) {
    HRESULT ignored = S_OK;
    // result aliases *status or a local, so the code below can set a status without testing status
    // for null each time.
    HRESULT& result = status != nullptr ? *status : ignored;
    // Both outs are cleared first, so every FALSE return leaves them null.
    if (files != nullptr)
        *files = nullptr;
    if (store != nullptr)
        *store = nullptr;
    if (locationUrl == nullptr) {
        result = E_BAD_PATHNAME;
        return FALSE;
    }
    ComRef<iVQWebMetadataStorageBase> storage;
    HRESULT hr = GetWebMetadataStorage(locationUrl, storage.out());
    if (hr != S_OK) {
        result = hr;
        return FALSE;
    }
    ComRef<iVQWebMetadataStorageAccessFiles> filesInterface;
    ComRef<iVQWebMetadataStorageAccessFilesStore> storeInterface;
    // Each interface asked for is queried before Connect. A storage lacking one fails with that
    // query's status, and no connection is tried.
    if ((files != nullptr &&
         FAILED(hr = storage->QueryInterface(IID_iVQWebMetadataStorageAccessFiles,
                                             reinterpret_cast<void**>(filesInterface.out())))) ||
        (store != nullptr &&
         FAILED(hr = storage->QueryInterface(IID_iVQWebMetadataStorageAccessFilesStore,
                                             reinterpret_cast<void**>(storeInterface.out()))))) {
        result = hr;
        return FALSE;
    }
    // An initialised storage always sets the status; this is only a floor.
    result = E_NOT_INITIALIZED;
    // Connect's flag is the answer. On FALSE the queried interfaces stay in the local refs and are
    // released when they go out of scope.
    const BOOL connected = storage->Connect(timeoutMs, &result);
    if (!connected)
        return FALSE;
    if (files != nullptr)
        *files = filesInterface.detach();
    if (store != nullptr)
        *store = storeInterface.detach();
    return connected;
}

// ---- The access-file loader's cloud entries ----

namespace {

// Seconds between 1601-01-01 and 1970-01-01, and file-time units per second.
constexpr uint64_t kUnixEpochSeconds = 11644473600ull;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ull;

// The location's access-file interface; E_FILE_NOT_FOUND for a location that
// is not a SharePoint location.
HRESULT AccessFilesOf(const WCHAR* location, ComRef<iVQWebMetadataStorageAccessFiles>* files) {
    // S_FALSE (not a SharePoint location) and a success that hands back no interface both become
    // E_FILE_NOT_FOUND, so the loader treats them as a missing file.
    const HRESULT hr = GetWebAccessFiles(location, files->out());
    if (hr == S_FALSE || (SUCCEEDED(hr) && !*files))
        return E_FILE_NOT_FOUND;
    return hr;
}

// A file the location does not list is not found.
HRESULT NotFoundAsFile(HRESULT hr) {
    // Only E_NOTFOUND is mapped; every other status passes through unchanged.
    return hr == E_NOTFOUND ? E_FILE_NOT_FOUND : hr;
}

BOOL ConnectForLoader(const WCHAR* location, uint32_t timeoutMs, HRESULT* status) {
    // No interface is asked for, so only the connected flag and its status reach the loader.
    return ConnectWebMetadataStorage(location, timeoutMs, status, nullptr, nullptr);
}

HRESULT LoadForLoader(const WCHAR* location, const WCHAR* name, uint32_t timeoutMs, uint32_t kind,
                      iAccessFile** file) {
    // Null arguments answer E_INVALIDARG before *file is cleared, so a null file pointer is never
    // written.
    if (location == nullptr || name == nullptr || file == nullptr)
        return E_INVALIDARG;
    *file = nullptr;
    ComRef<iVQWebMetadataStorageAccessFiles> files;
    HRESULT hr = AccessFilesOf(location, &files);
    if (FAILED(hr))
        return hr;
    return NotFoundAsFile(files->LoadAccessFile(name, timeoutMs, kind, nullptr, file));
}

HRESULT TimeForLoader(const WCHAR* location, const WCHAR* name, uint64_t* fileTime) {
    if (location == nullptr || name == nullptr || fileTime == nullptr)
        return E_INVALIDARG;
    ComRef<iVQWebMetadataStorageAccessFiles> files;
    HRESULT hr = AccessFilesOf(location, &files);
    if (FAILED(hr))
        return hr;
    CloudItem* record = nullptr;
    hr = NotFoundAsFile(files->GetItemInfo(name, &record));
    if (FAILED(hr))
        return hr;
    // The record is freed right after its seconds are copied, so the check below works only on the
    // copy.
    const int64_t seconds = record->modified;
    FreeCloudItem(record);
    // A negative time is refused. Otherwise seconds since 1970 become 100-ns units since 1601: 0
    // gives 11644473600 × 10000000 = 116444736000000000, and each further second adds 10000000.
    if (seconds < 0)
        return E_INVALID_DATA;
    *fileTime = (static_cast<uint64_t>(seconds) + kUnixEpochSeconds) * kFileTimeUnitsPerSecond;
    return S_OK;
}

HRESULT DownloadForLoader(const WCHAR* location, const WCHAR* name, const WCHAR* localPath) {
    if (location == nullptr || name == nullptr || localPath == nullptr)
        return E_INVALIDARG;
    ComRef<iVQWebMetadataStorageAccessFiles> files;
    HRESULT hr = AccessFilesOf(location, &files);
    if (FAILED(hr))
        return hr;
    return NotFoundAsFile(files->DownloadAccessFile(name, localPath));
}

HRESULT UploadForLoader(const WCHAR* location, const WCHAR* name, const WCHAR* localPath) {
    if (location == nullptr || name == nullptr || localPath == nullptr)
        return E_INVALIDARG;
    ComRef<iVQWebMetadataStorageAccessFiles> files;
    HRESULT hr = AccessFilesOf(location, &files);
    if (FAILED(hr))
        return hr;
    // Unlike the other operations, this status is not passed through NotFoundAsFile, so E_NOTFOUND
    // reaches the loader as it is.
    return files->UploadAccessFile(name, nullptr, localPath);
}

// Positional initialisation follows the field order of AccessFileCloudHooks. The table has static
// storage, so the pointer given at registration stays valid for the whole process.
const AccessFileCloudHooks kLoaderHooks = {&IsSharePointUrl, &ConnectForLoader,  &LoadForLoader,
                                           &TimeForLoader,   &DownloadForLoader, &UploadForLoader};

} // namespace

void RegisterSharePointLocations() {
    RegisterAccessFileCloudHooks(&kLoaderHooks);
}
