// The SharePoint location entry points over the cache of storages.
//
// The switch that decides whether SharePoint locations are handled is a
// constant of this source: VYN_SHAREPOINT_LOCATIONS when the build gives it,
// else the cloud locations option of the build. With it off every entry point
// ends before it reads a setting, touches the cache or sends anything.
#include "cloud/sharepointlocations.h"

#include <cwchar>
#include <string>

#include "access/afloader.h"
#include "cloud/siteresolution.h"
#include "config/settings.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/textformats.h"

#ifndef VYN_SHAREPOINT_LOCATIONS
#if defined(VYN_CLOUD_LOCATIONS) && VYN_CLOUD_LOCATIONS
#define VYN_SHAREPOINT_LOCATIONS 1
#else
#define VYN_SHAREPOINT_LOCATIONS 0
#endif
#endif

namespace {

constexpr bool kSharePointLocations = VYN_SHAREPOINT_LOCATIONS != 0;

constexpr WCHAR kHttps[] = L"https://";
constexpr size_t kHttpsLength = 8;

// Case-insensitive search of needle in text.
bool ContainsNoCase(const WCHAR* text, const std::wstring& needle) {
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
    if (FAILED(GetPolicyStringList(kSettingAccessFilesLocation, &list, &count, 0)))
        return false;
    bool found = false;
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
    if (entry == nullptr || *entry == 0)
        return false;
    PropListItem** items = nullptr;
    uint32_t count = 0;
    if (FAILED(PropListParse(entry, &items, &count, 0, 0, 0)))
        return false;
    bool found = false;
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
    if (IsSharePointFolderListNone() != S_OK)
        return false;
    PolicyListItem* items = nullptr;
    uint32_t count = 0;
    if (FAILED(GetPolicyList(kSettingKM_AfFolders, &items, &count)))
        return false;
    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i) {
        std::wstring candidate;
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
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    if (!kSharePointLocations)
        return S_FALSE;
    std::wstring location;
    if (locationUrl != nullptr)
        location = Slashed(locationUrl);
    else if (!fromPolicy(&location))
        return S_FALSE;
    ComRef<iVQWebMetadataStorageBase> storage;
    const HRESULT hr = GetWebMetadataStorage(location.c_str(), storage.out());
    if (hr != S_OK)
        return hr;
    return storage->QueryInterface(iid, reinterpret_cast<void**>(out));
}

} // namespace

BOOL IsSharePointUrl(const WCHAR* url) {
    if (!kSharePointLocations || url == nullptr)
        return FALSE;
    if (wcsncasecmp(url, kHttps, kHttpsLength) != 0)
        return FALSE;
    WCHAR* domain = nullptr;
    if (FAILED(GetSharePointServiceDomain(&domain)))
        return FALSE;
    HeapText hold(domain);
    return ContainsNoCase(url + kHttpsLength, domain) ? TRUE : FALSE;
}

HRESULT GetWebMetadataStorage(const WCHAR* locationUrl, iVQWebMetadataStorageBase** storage) {
    if (locationUrl == nullptr || storage == nullptr)
        return E_INVALIDARG;
    *storage = nullptr;
    if (!IsSharePointUrl(locationUrl))
        return S_FALSE;
    HRESULT hr = WebMetadataStorageCacheGet(locationUrl, storage);
    if (hr != E_NOTFOUND)
        return hr;

    ComRef<iVQCloudFile> file;
    ComRef<iVQHttpRequest> request;
    WCHAR* address = nullptr;
    hr = ResolveSharePointDrive(locationUrl, file.out(), request.out(), nullptr, &address);
    HeapText holdAddress(address);
    if (FAILED(hr))
        return hr;
    ComRef<iVQWebMetadataStorageBase> created;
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
    HRESULT& result = status != nullptr ? *status : ignored;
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
    const BOOL connected = storage->Connect(timeoutMs, &result);
    if (!connected)
        return FALSE;
    if (files != nullptr)
        *files = filesInterface.detach();
    if (store != nullptr)
        *store = storeInterface.detach();
    return connected;
}
