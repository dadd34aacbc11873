// The web metadata storage object: creation, Init and Connect, the listing of
// the location folder with its name map and records, the re-resolution of a
// vanished location, the item addresses, the local cache directory and file
// times, and the process-wide cache of storages.
//
// Listing state: each RefreshListing asks the site (never the client's
// listing cache) and rebuilds, in one step after a successful listing, the
// map from access-file name to item id, the store record and the index
// folder record; a failed listing leaves all three as they were.
//
// Cache paths: the site names every file it lists. Such a name reaches the
// local file system only through CachePath, which takes it as one plain
// file-name part and checks that the joined path lies directly inside the
// cache directory, so that a listing naming "../x" writes nothing outside.
#include <sys/stat.h>

#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>

#include "cloud/cloudrecords.h"
#include "cloud/internal/webmetadatastorageimpl.h"
#include "cloud/siteresolution.h"
#include "net/urlhelpers.h"
#include "runtime/fileutil.h"
#include "runtime/fslayer.h"
#include "runtime/heap.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "runtime/tempfiles.h"

namespace {

using webmetadata::ListingHolder;

// Connect raises any nonzero time-out below this value to it and passes larger ones through, so
// 5000 becomes 12000 and 30000 stays 30000. A zero time-out leaves the request's time-out
// untouched.
constexpr uint32_t kConnectMinimumMs = 12000;
// RefreshListing compares this name case-sensitively with the site folder's name, and GetCacheDir
// uses it as the name of the local sub-directory. The index folder and its cache copy therefore
// share one name.
constexpr WCHAR kIndexFolderName[] = L"index";

// One plain file-name part: not empty, not "." or "..", no separator of
// either kind. Only such names of the site become local file names.
bool IsPlainFileName(const WCHAR* name) {
    // A null name also counts as not plain, so RefreshListing and CachePath need only this one
    // test.
    return name != nullptr && name[0] != L'\0' && wcscmp(name, L".") != 0 &&
           wcscmp(name, L"..") != 0 && wcschr(name, L'/') == nullptr &&
           wcschr(name, L'\\') == nullptr;
}

// Only the suffix is tested here. A name such as "../x.kaf" passes this test, and IsPlainFileName
// is the check that keeps it out.
bool IsAccessFileName(const WCHAR* name) {
    return name != nullptr && WideStrEndsWith(name, L".kaf", 0) != 0;
}

} // namespace

// ---- Creation, Init and Connect ----

CVQWebMetadataStorage::CVQWebMetadataStorage() = default;

// The interface pointers are tested for null, so a storage that was never initialised can be
// destroyed. The texts and records owned by the storage are freed here, and so is m_indexRecord,
// which the store operations set.
CVQWebMetadataStorage::~CVQWebMetadataStorage() {
    if (m_cloudFile != nullptr)
        m_cloudFile->Release();
    if (m_cloudDrive != nullptr)
        m_cloudDrive->Release();
    if (m_request != nullptr)
        m_request->Release();
    free(m_siteUrl);
    free(m_locationAddress);
    free(m_itemsPrefix);
    FreeCloudItem(m_storeRecord);
    FreeCloudItem(m_indexFolderRecord);
    FreeCloudItem(m_indexRecord);
    free(m_cacheDir);
}

// A null out is refused before any object exists. Otherwise the COM root creates the object and
// puts its base interface, with one reference, into *out.
HRESULT CreateWebMetadataStorage(iVQWebMetadataStorageBase** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CVQWebMetadataStorage>::CreateInstance(
        IID_iVQWebMetadataStorageBase, reinterpret_cast<void**>(out));
}

// Nothing is stored until every step that can fail has passed: both copies sit in guards and
// QueryInterface runs first. Any failure therefore leaves the storage uninitialised and frees the
// copies. An initialised storage answers E_ALREADY_INITIALIZED even when the arguments are null.
HRESULT CVQWebMetadataStorage::Init(iVQCloudFile* cloudFile, iVQHttpRequest* request,
                                    const WCHAR* locationAddress, const WCHAR* siteUrl) {
    CLockerScope lock(*this);
    // m_cloudFile serves as the initialised flag. Every public operation tests it before it
    // touches the client.
    if (m_cloudFile != nullptr)
        return E_ALREADY_INITIALIZED;
    if (cloudFile == nullptr || request == nullptr || locationAddress == nullptr ||
        siteUrl == nullptr)
        return E_INVALIDARG;
    HeapText location, site;
    WCHAR* text = nullptr;
    HRESULT hr = WideStrDup(locationAddress, &text);
    location.reset(text);
    if (FAILED(hr))
        return hr;
    hr = WideStrDup(siteUrl, &text);
    site.reset(text);
    if (FAILED(hr))
        return hr;
    iVQCloudDrive* drive = nullptr;
    hr = cloudFile->QueryInterface(IID_iVQCloudDrive, reinterpret_cast<void**>(&drive));
    if (FAILED(hr))
        return hr;
    // The reference that QueryInterface added is the one kept, so no AddRef is made for the drive.
    m_cloudDrive = drive;
    // The caller keeps its own reference, so the storage adds one for itself.
    cloudFile->AddRef();
    m_cloudFile = cloudFile;
    request->AddRef();
    m_request = request;
    // The copies pass from the guards to the members only here, after the last step that can fail.
    m_locationAddress = location.release();
    m_siteUrl = site.release();
    return S_OK;
}

// Once a check has succeeded, every later call returns 1 and reports S_OK without another request
// or time-out change. A failed check leaves the flag at 0, so the next call tries again.
uint32_t CVQWebMetadataStorage::Connect(uint32_t timeoutMs, HRESULT* status) {
    CLockerScope lock(*this);
    if (m_cloudFile == nullptr)
        return 0;
    if (m_connected) {
        if (status != nullptr)
            *status = S_OK;
        return 1;
    }
    HRESULT hr = S_OK;
    if (timeoutMs != 0)
        hr = SetRequestTimeout(timeoutMs < kConnectMinimumMs ? kConnectMinimumMs : timeoutMs);
    // The connection is checked only if setting the time-out succeeded. Otherwise that failure
    // becomes the reported status.
    if (SUCCEEDED(hr))
        hr = m_cloudDrive->CheckConnection();
    if (SUCCEEDED(hr))
        m_connected = 1;
    if (status != nullptr)
        *status = hr;
    // The result is the flag and not hr: a failed check gives 0, and the reason goes only to
    // *status.
    return m_connected;
}

// ---- Listing and name map ----

void CVQWebMetadataStorage::ResetListing() {
    // This is called only once a complete new state is ready. It sets each freed record to null,
    // so the destructor or a later reset never frees it a second time.
    m_nameMap.clear();
    FreeCloudItem(m_storeRecord);
    m_storeRecord = nullptr;
    FreeCloudItem(m_indexFolderRecord);
    m_indexFolderRecord = nullptr;
}

// The outputs are cleared first, so every early return leaves *items null and *count 0. When items
// is given, the caller owns the returned array of access-file records.
HRESULT CVQWebMetadataStorage::RefreshListing(CloudItem*** items, uint32_t* count) {
    if (items != nullptr)
        *items = nullptr;
    if (count != nullptr)
        *count = 0;
    if (m_cloudFile == nullptr)
        return E_NOT_INITIALIZED;
    ListingHolder children;
    HRESULT hr = m_cloudFile->ListChildren(m_locationAddress, &CopyItemsCallback, nullptr,
                                           &children.listing, FALSE);
    // The folder is gone. The client answers a 404 that carries the site's
    // error object (what the site always sends) as E_NOTFOUND and only a bare
    // 404 as the HTTP status: both mean the same here.
    if (hr == E_HTTP_404_NOT_FOUND || hr == E_NOTFOUND) {
        // Reconnect replaces m_cloudFile and m_locationAddress, so the second listing asks the
        // newly resolved client at the new address. If Reconnect fails, its error is returned and
        // the listing state is not touched.
        if (FAILED(hr = Reconnect()))
            return hr;
        // Whatever the first attempt may have left in the listing is freed before the same holder
        // is filled again.
        FreeCloudItemArray(children.listing.items, children.listing.count);
        children.listing = {nullptr, 0};
        hr = m_cloudFile->ListChildren(m_locationAddress, &CopyItemsCallback, nullptr,
                                       &children.listing, FALSE);
    }
    // E_NO_MORE_FILES is treated as an empty folder. The run continues with zero children, so the
    // name map and both records end up empty.
    if (hr == E_NO_MORE_FILES) {
        FreeCloudItemArray(children.listing.items, children.listing.count);
        children.listing = {nullptr, 0};
    } else if (FAILED(hr)) {
        return hr;
    }

    // The new state is built aside and takes the old one's place only whole.
    std::map<std::wstring, std::wstring> names;
    CloudItem* store = nullptr;
    CloudItem* indexFolder = nullptr;
    CloudItem** accessFiles = nullptr;
    uint32_t accessCount = 0;
    // The array is made only when the caller wants the records. Its size is the child count, which
    // is an upper bound because each child takes at most one slot. A failed allocation returns
    // before any state changes.
    if (items != nullptr && children.listing.count != 0) {
        accessFiles = static_cast<CloudItem**>(calloc(children.listing.count, sizeof(CloudItem*)));
        if (accessFiles == nullptr)
            return E_OUTOFMEMORY;
    }
    // Inserting into the map copies strings and can throw. The handler frees only what was moved
    // out of the listing, because the children still in it stay with the listing.
    try {
        for (uint32_t i = 0; i < children.listing.count; ++i) {
            CloudItem*& child = children.listing.items[i];
            // A name that is not one plain file-name part ("../x.kaf", "a/b",
            // "") is refused: it never enters the map or the records, so it
            // can never name a file of the cache.
            if (child == nullptr || !IsPlainFileName(child->name))
                continue;
            if (!child->isFolder && IsAccessFileName(child->name)) {
                // An access file without an id is skipped, because ItemAddress needs the id to
                // address it.
                if (child->id == nullptr)
                    continue;
                // If a name is listed twice, the later id replaces the earlier one in the map
                // while both records go to the array. Two "a.kaf" entries give one map entry and
                // two records.
                names[child->name] = child->id;
                // Without a caller array the record stays in the listing and is freed with it;
                // only the name-to-id pair survives. A moved record's slot is set to null so the
                // listing no longer holds it.
                if (accessFiles != nullptr) {
                    accessFiles[accessCount++] = child;
                    child = nullptr;
                }
            } else if (!child->isFolder && wcscasecmp(child->name, L"Store.xml") == 0) {
                FreeCloudItem(store);
                store = child;
                child = nullptr;
            } else if (child->isFolder && wcscmp(child->name, kIndexFolderName) == 0) {
                FreeCloudItem(indexFolder);
                indexFolder = child;
                child = nullptr;
            }
        }
    } catch (...) {
        FreeCloudItemArray(accessFiles, accessCount);
        FreeCloudItem(store);
        FreeCloudItem(indexFolder);
        return E_OUTOFMEMORY;
    }
    // This is the commit point. Nothing after it can fail, so the map and both records change
    // together or not at all.
    ResetListing();
    m_nameMap.swap(names);
    m_storeRecord = store;
    m_indexFolderRecord = indexFolder;
    if (items != nullptr) {
        // An empty result gives a null array with a count of 0, never a zero-length allocation.
        if (accessCount == 0) {
            free(accessFiles);
            accessFiles = nullptr;
        }
        *items = accessFiles;
        if (count != nullptr)
            *count = accessCount;
    }
    return S_OK;
}

// The drive is resolved again from the site URL, and all four results are held in guards so a
// failure frees them. The members are replaced only after QueryInterface succeeds. A failure after
// the swap returns an error while the storage already uses the new client and address.
HRESULT CVQWebMetadataStorage::Reconnect() {
    // m_siteUrl is set by Init, so it is null only on a storage that was never initialised.
    if (m_siteUrl == nullptr)
        return E_INTERNAL;
    iVQCloudFile* file = nullptr;
    iVQHttpRequest* request = nullptr;
    iVQWebAuth* authenticator = nullptr;
    WCHAR* address = nullptr;
    HRESULT hr = ResolveSharePointDrive(m_siteUrl, &file, &request, &authenticator, &address);
    ComRef<iVQCloudFile> holdFile(file);
    ComRef<iVQHttpRequest> holdRequest(request);
    ComRef<iVQWebAuth> holdAuth(authenticator);
    HeapText holdAddress(address);
    if (FAILED(hr))
        return hr;
    iVQCloudDrive* drive = nullptr;
    if (FAILED(hr = file->QueryInterface(IID_iVQCloudDrive, reinterpret_cast<void**>(&drive))))
        return hr;
    if (m_cloudDrive != nullptr)
        m_cloudDrive->Release();
    m_cloudDrive = drive;
    if (m_cloudFile != nullptr)
        m_cloudFile->Release();
    m_cloudFile = holdFile.detach();
    if (m_request != nullptr)
        m_request->Release();
    m_request = holdRequest.detach();
    free(m_locationAddress);
    m_locationAddress = holdAddress.release();
    // The prefix was derived from the old location address, so it is dropped. ItemAddress then
    // derives it again from the new address.
    free(m_itemsPrefix);
    m_itemsPrefix = nullptr;

    WCHAR* tenant = nullptr;
    hr = SplitSharePointUrl(m_siteUrl, &tenant, nullptr, nullptr, nullptr);
    HeapText holdTenant(tenant);
    if (FAILED(hr))
        return hr;
    // The authenticator from the resolution is used only here, to record the new location for the
    // tenant.
    return StoreSharePointLocation(m_siteUrl, holdAuth.get(), tenant, m_locationAddress);
}

// A name is first looked up in the map from the last listing. A miss costs one fresh listing,
// which finds files added on the site since then. The lookup is case-sensitive, so "A.kaf" and
// "a.kaf" are different keys.
HRESULT CVQWebMetadataStorage::ResolveAccessFileAddress(const WCHAR* name, WCHAR** address) {
    if (name == nullptr || address == nullptr)
        return E_INVALIDARG;
    *address = nullptr;
    const auto found = m_nameMap.find(name);
    if (found == m_nameMap.end())
        return RelistAndResolve(name, address);
    return ItemAddress(found->second.c_str(), address);
}

HRESULT CVQWebMetadataStorage::RelistAndResolve(const WCHAR* name, WCHAR** address) {
    if (name == nullptr || address == nullptr)
        return E_INVALIDARG;
    *address = nullptr;
    // This refreshes the listing state for every caller, not only for this lookup.
    HRESULT hr = RefreshListing(nullptr, nullptr);
    if (FAILED(hr))
        return hr;
    const auto found = m_nameMap.find(name);
    // The name is still absent after a fresh listing, so it is reported as not found without
    // another request.
    if (found == m_nameMap.end())
        return E_NOTFOUND;
    return ItemAddress(found->second.c_str(), address);
}

// The prefix is the location address without its last component. For the location
// "/drives/d/items/abc" it is "/drives/d/items", so an id is addressed as a sibling item in the
// same items collection. The prefix is computed once and kept until Reconnect clears it.
HRESULT CVQWebMetadataStorage::ItemAddress(const WCHAR* id, WCHAR** address) {
    if (id == nullptr || address == nullptr)
        return E_INVALIDARG;
    *address = nullptr;
    if (m_itemsPrefix == nullptr) {
        if (m_locationAddress == nullptr)
            return E_NOT_INITIALIZED;
        WCHAR* parent = nullptr;
        const HRESULT hr = SplitLastComponent(m_locationAddress, L'/', &parent, nullptr);
        if (FAILED(hr))
            return hr;
        m_itemsPrefix = parent;
    }
    return JoinUrl(m_itemsPrefix, id, address, FALSE);
}

HRESULT CVQWebMetadataStorage::GetIndexFolderAddress(WCHAR** address) {
    if (address == nullptr)
        return E_INVALIDARG;
    *address = nullptr;
    HRESULT hr;
    // The cached record costs one ItemExists request. Only E_NOTFOUND drops it and leads to a
    // fresh listing; any other error is returned and the record is kept.
    if (m_indexFolderRecord != nullptr) {
        HeapText candidate;
        WCHAR* text = nullptr;
        hr = ItemAddress(m_indexFolderRecord->id, &text);
        candidate.reset(text);
        if (FAILED(hr))
            return hr;
        // m_cloudFile is not tested here. Callers reach this only after their own initialisation
        // check.
        hr = m_cloudFile->ItemExists(candidate.get());
        if (SUCCEEDED(hr)) {
            *address = candidate.release();
            return S_OK;
        }
        if (hr != E_NOTFOUND)
            return hr;
        FreeCloudItem(m_indexFolderRecord);
        m_indexFolderRecord = nullptr;
    }
    if (FAILED(hr = RefreshListing(nullptr, nullptr)))
        return hr;
    // If the fresh listing still holds no index folder, E_FILE_NOT_FOUND tells callers to fall
    // back to the location folder.
    if (m_indexFolderRecord == nullptr)
        return E_FILE_NOT_FOUND;
    return ItemAddress(m_indexFolderRecord->id, address);
}

// The index folder is listed again on every call, with no cache. The first child whose name
// matches exactly is moved out to the caller, who owns it. An empty folder gives E_FILE_NOT_FOUND.
HRESULT CVQWebMetadataStorage::FindInIndexFolder(const WCHAR* name, CloudItem** record) {
    if (name == nullptr || record == nullptr)
        return E_INVALIDARG;
    *record = nullptr;
    WCHAR* text = nullptr;
    HRESULT hr = GetIndexFolderAddress(&text);
    HeapText folder(text);
    if (FAILED(hr))
        return hr;
    ListingHolder children;
    hr = m_cloudFile->ListChildren(folder.get(), &CopyItemsCallback, nullptr, &children.listing,
                                   FALSE);
    if (hr == E_NO_MORE_FILES)
        return E_FILE_NOT_FOUND;
    if (FAILED(hr))
        return hr;
    for (uint32_t i = 0; i < children.listing.count; ++i) {
        CloudItem*& child = children.listing.items[i];
        if (child != nullptr && child->name != nullptr && wcscmp(child->name, name) == 0) {
            *record = child;
            child = nullptr;
            return S_OK;
        }
    }
    return E_FILE_NOT_FOUND;
}

HRESULT CVQWebMetadataStorage::GetStoreRecord(CloudItem** record) {
    if (record == nullptr)
        return E_INVALIDARG;
    *record = nullptr;
    HRESULT hr;
    // This follows the same check-then-relist pattern as GetIndexFolderAddress. The member record
    // is kept, and the caller always gets its own copy.
    if (m_storeRecord != nullptr) {
        WCHAR* text = nullptr;
        hr = ItemAddress(m_storeRecord->id, &text);
        HeapText address(text);
        if (FAILED(hr))
            return hr;
        hr = m_cloudFile->ItemExists(address.get());
        if (SUCCEEDED(hr)) {
            *record = CopyCloudItem(m_storeRecord);
            return *record != nullptr ? S_OK : E_OUTOFMEMORY;
        }
        if (hr != E_NOTFOUND)
            return hr;
        FreeCloudItem(m_storeRecord);
        m_storeRecord = nullptr;
    }
    if (FAILED(hr = RefreshListing(nullptr, nullptr)))
        return hr;
    if (m_storeRecord == nullptr)
        return E_FILE_NOT_FOUND;
    *record = CopyCloudItem(m_storeRecord);
    return *record != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The time-out is set on the shared request object and stays in effect for every later request
// until it is set again.
HRESULT CVQWebMetadataStorage::SetRequestTimeout(uint32_t timeoutMs) {
    if (m_request == nullptr)
        return E_NOT_INITIALIZED;
    return m_request->SetTimeout(timeoutMs);
}

// ---- The local cache ----

HRESULT CVQWebMetadataStorage::GetCacheDir(BOOL indexSubDir, WCHAR** cacheDir, WCHAR** targetDir) {
    // The directory name is chosen once and kept until SetCacheDir. The directories are checked
    // and created on each call, so a deleted cache comes back. *cacheDir gets the base directory,
    // and *targetDir gets the base or its "index" sub-directory.
    if (cacheDir != nullptr)
        *cacheDir = nullptr;
    if (targetDir != nullptr)
        *targetDir = nullptr;
    HRESULT hr;
    if (m_cacheDir == nullptr) {
        // Inside the private per-user folder (mode 0700), not the shared
        // temporary directory: nobody else can read the cached files or put
        // a link of their own where the next file goes.
        WCHAR* text = nullptr;
        hr = GetPrivateTempDir(&text);
        HeapText privateDir(text);
        if (FAILED(hr))
            return hr;
        GUID guid;
        if (FAILED(hr = GenerateGuid(&guid)))
            return hr;
        // A braced GUID text has 38 characters, so with the terminator it fits in 40. A zero
        // result from FormatGuid is taken as failure.
        WCHAR name[40];
        if (FormatGuid(guid, name, 40) == 0)
            return E_UNEXPECTED;
        if (FAILED(hr = PathJoin(privateDir.get(), name, &text)))
            return hr;
        // The path is kept before the directory exists. It is created below, the same way as a
        // directory given through SetCacheDir.
        m_cacheDir = text;
    }
    HeapText target;
    WCHAR* text = nullptr;
    if (indexSubDir)
        hr = PathJoin(m_cacheDir, kIndexFolderName, &text);
    else
        hr = WideStrDup(m_cacheDir, &text);
    target.reset(text);
    if (FAILED(hr))
        return hr;
    if (!IsExistingDir(target.get())) {
        // The base is made first, then the sub-directory. E_EXISTS is accepted, so a directory
        // made in the meantime is not an error.
        if (!IsExistingDir(m_cacheDir) && FAILED(hr = CreateDirTree(m_cacheDir, 0700)) &&
            hr != E_EXISTS)
            return hr;
        if (indexSubDir && FAILED(hr = CreateDirTree(target.get(), 0700)) && hr != E_EXISTS)
            return hr;
        // The path is checked again because E_EXISTS is accepted without looking at what exists.
        // Anything that is still not a directory gives kStatusPathNotFound.
        if (!IsExistingDir(target.get()))
            return kStatusPathNotFound;
    }
    if (cacheDir != nullptr && FAILED(hr = WideStrDup(m_cacheDir, cacheDir)))
        return hr;
    if (targetDir != nullptr)
        *targetDir = target.release();
    return S_OK;
}

// The name itself is refused unless it is one plain file-name part. The directory keeps no
// trailing '/' except a lone root, so "/tmp/c/" with "a.kaf" must join to exactly "/tmp/c/a.kaf"
// and "/" must give "/a.kaf".
HRESULT CVQWebMetadataStorage::CachePath(const WCHAR* directory, const WCHAR* name, WCHAR** path) {
    if (directory == nullptr || name == nullptr || path == nullptr)
        return E_INVALIDARG;
    *path = nullptr;
    if (!IsPlainFileName(name))
        return E_INVALIDARG;
    WCHAR* text = nullptr;
    HRESULT hr = PathJoin(directory, name, &text);
    HeapText joined(text);
    if (FAILED(hr))
        return hr;
    // The joined path must be the directory, one separator and the name: no
    // normalisation of the join may have moved it elsewhere.
    std::wstring base(directory);
    while (base.size() > 1 && base.back() == L'/')
        base.pop_back();
    const std::wstring expected = base + (base == L"/" ? L"" : L"/") + name;
    // The comparison is exact. Any other text from PathJoin is refused, including a change it
    // makes inside the directory part.
    if (expected != joined.get())
        return E_INVALIDARG;
    *path = joined.release();
    return S_OK;
}

HRESULT CVQWebMetadataStorage::SetLocalFileTimes(const WCHAR* path, const CloudItem* record) {
    if (path == nullptr || record == nullptr)
        return E_INVALIDARG;
    // All three times are converted before the file is opened, so a conversion failure touches
    // nothing. The record's created time becomes the creation time, modifiedCopy the access time
    // and modified the write time.
    uint64_t creation = 0, access = 0, write = 0;
    HRESULT hr = UnixTimeToFileTime(record->created, &creation);
    if (FAILED(hr) || FAILED(hr = UnixTimeToFileTime(record->modifiedCopy, &access)) ||
        FAILED(hr = UnixTimeToFileTime(record->modified, &write)))
        return hr;
    FileHandle* file = nullptr;
    // Only an existing file is opened; nothing is created here.
    hr = FileOpen(path, eFileReadAttributes | eFileWriteAttributes,
                  eFileShareRead | eFileShareWrite, eFileOpenExisting, 0x80, &file);
    if (FAILED(hr))
        return hr;
    hr = FileSetInfo(file, nullptr, &creation, &access, &write);
    // The file is closed whatever FileSetInfo returned, and that status is the result.
    FileClose(file);
    return hr;
}

// ---- The cache of storages ----

namespace {

// Site URL -> storage (one reference each). Destroyed at the end of the
// process, which releases every storage.
struct StorageCache {
    // The mutex guards the map only. Put and Clear call Release after they let it go.
    std::mutex lock;
    std::map<std::wstring, iVQWebMetadataStorageBase*> entries;
    // This runs at static destruction without the lock. Entries that Clear has taken out are no
    // longer in the map, so they are not released twice.
    ~StorageCache() {
        for (auto& entry : entries)
            entry.second->Release();
    }
};

StorageCache& Cache() {
    // A function-local static is built on first use, safely across threads, so the cache works
    // from the first Get or Put.
    static StorageCache cache;
    return cache;
}

} // namespace

// AddRef is called under the lock. A concurrent Put or Clear therefore cannot release the entry
// between the lookup and the new reference. Building the lookup key can throw, which gives
// E_OUTOFMEMORY.
HRESULT WebMetadataStorageCacheGet(const WCHAR* siteUrl, iVQWebMetadataStorageBase** storage) {
    if (siteUrl == nullptr || storage == nullptr)
        return E_INVALIDARG;
    *storage = nullptr;
    StorageCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    try {
        const auto found = cache.entries.find(siteUrl);
        if (found == cache.entries.end())
            return E_NOTFOUND;
        found->second->AddRef();
        *storage = found->second;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// If the same storage is put twice under one URL, it gets one AddRef here and one Release of
// previous later. Its count stays the same, and because AddRef comes first it is never released to
// zero on the way.
HRESULT WebMetadataStorageCachePut(const WCHAR* siteUrl, iVQWebMetadataStorageBase* storage) {
    if (siteUrl == nullptr || storage == nullptr)
        return E_INVALIDARG;
    StorageCache& cache = Cache();
    iVQWebMetadataStorageBase* previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        try {
            auto found = cache.entries.find(siteUrl);
            if (found != cache.entries.end()) {
                previous = found->second;
                storage->AddRef();
                found->second = storage;
            } else {
                // The key is copied in its own try, so a failed copy is E_OUTOFMEMORY. A failed
                // emplace reaches the outer handler as E_UNEXPECTED, before any AddRef, so the
                // storage's count stays as it was.
                std::wstring key;
                try {
                    key = siteUrl;
                } catch (...) {
                    return E_OUTOFMEMORY;
                }
                cache.entries.emplace(std::move(key), storage);
                storage->AddRef();
            }
        } catch (...) {
            return E_UNEXPECTED;
        }
    }
    // Released outside the lock: a storage's destruction releases its
    // client, which may take time and must not hold up other lookups.
    if (previous != nullptr)
        previous->Release();
    return S_OK;
}

uint32_t WebMetadataStorageCacheCount() {
    StorageCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    // The count is taken under the lock and may already be out of date when the caller reads it.
    return static_cast<uint32_t>(cache.entries.size());
}

void WebMetadataStorageCacheClear() {
    StorageCache& cache = Cache();
    std::map<std::wstring, iVQWebMetadataStorageBase*> taken;
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        // The entries are moved out under the lock and released after it. A Put during those
        // releases goes into the new empty map.
        taken.swap(cache.entries);
    }
    for (auto& entry : taken)
        entry.second->Release();
}
