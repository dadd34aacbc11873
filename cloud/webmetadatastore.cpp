// The store operations of the web metadata storage: the choice of the best
// index file, copies of index and store files in the local cache, and the
// upload of the cached "store.xml". The files are moved unchanged; their
// contents belong to the callers.
//
// Index choice, first that exists: "indexApp.gz" / "indexUnapp.gz" in the
// index folder (kind 3), "indexApp.kci" / "indexUnapp.kci" there (kind 2),
// the index folder's "Store.xml" (kind 1), the location folder's store file
// (kind 1). A choice is kept and answered again, whatever set is asked for,
// while its item exists.
#include <cstdlib>
#include <cwchar>
#include <string>

#include "cloud/cloudrecords.h"
#include "cloud/internal/webmetadatastorageimpl.h"
#include "net/urlhelpers.h"
#include "runtime/fileutil.h"
#include "runtime/heap.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"

namespace {

using webmetadata::CountedHolder;
using webmetadata::ItemHolder;
using webmetadata::ListingHolder;

// A nonzero time-out below this is raised to it. GetStoreLocation always applies AtLeast, so even
// 0 becomes 12000 there.
constexpr uint32_t kIndexMinimumMs = 12000;
// This name is looked for in the index folder, written into the cache and sent by UploadStore.
constexpr WCHAR kStoreFileName[] = L"store.xml";

uint32_t AtLeast(uint32_t value, uint32_t minimum) {
    // AtLeast(5000, 12000) gives 12000, and AtLeast(20000, 12000) gives 20000.
    return value < minimum ? minimum : value;
}

} // namespace

namespace {

// The downloaded bytes of an item of the storage's drive.
HRESULT DownloadItem(CVQWebMetadataStorage* storage, const CloudItem* record,
                     CountedHolder* bytes) {
    WCHAR* text = nullptr;
    // The item is addressed by its id through ItemAddress and not by its path.
    HRESULT hr = storage->ItemAddress(record->id, &text);
    HeapText address(text);
    if (FAILED(hr))
        return hr;
    hr = storage->m_cloudFile->DownloadToMemory(address.get(), 0, 0, &CopyPayloadCallback, nullptr,
                                                &bytes->p, nullptr);
    if (FAILED(hr))
        return hr;
    // An empty download may leave no buffer, so a zero-length counted string stands in. A success
    // therefore always hands the caller a non-null byte string.
    if (bytes->p == nullptr && (bytes->p = CountedStringAllocBytes(nullptr, 0)) == nullptr)
        return E_OUTOFMEMORY;
    return S_OK;
}

// The bytes as the whole file name inside directory, readable by the user
// alone.
HRESULT WriteCacheFile(CVQWebMetadataStorage* storage, const WCHAR* directory, const WCHAR* name,
                       CountedString bytes, WCHAR** path) {
    WCHAR* text = nullptr;
    // The name goes through CachePath, so a name from the site that is not plain never becomes a
    // local file.
    HRESULT hr = storage->CachePath(directory, name, &text);
    HeapText target(text);
    if (FAILED(hr))
        return hr;
    if (FAILED(hr = WriteWholeFileWithMode(target.get(), bytes, CountedStringByteLen(bytes), 0600)))
        return hr;
    // The path is handed out only after the write has succeeded; on failure the guard frees it.
    if (path != nullptr)
        *path = target.release();
    return S_OK;
}

} // namespace

// This takes no lock and writes to every out without checking, so callers pass non-null outs and
// hold the lock. A cached choice costs one ItemExists request. Only E_NOTFOUND clears it, and any
// other error is returned with the choice kept.
HRESULT CVQWebMetadataStorage::FindIndex(uint32_t app, uint32_t timeoutMs, CloudItem** record,
                                         uint32_t* inIndexFolder, uint32_t* kind) {
    *record = nullptr;
    HRESULT hr;
    if (m_indexRecord != nullptr) {
        WCHAR* text = nullptr;
        hr = ItemAddress(m_indexRecord->id, &text);
        HeapText address(text);
        if (FAILED(hr))
            return hr;
        hr = m_cloudFile->ItemExists(address.get());
        if (SUCCEEDED(hr)) {
            if ((*record = CopyCloudItem(m_indexRecord)) == nullptr)
                return E_OUTOFMEMORY;
            *inIndexFolder = m_inIndexFolder;
            *kind = m_indexKind;
            return S_OK;
        }
        if (hr != E_NOTFOUND)
            return hr;
        FreeCloudItem(m_indexRecord);
        m_indexRecord = nullptr;
        m_inIndexFolder = 0;
        m_indexKind = kWebIndexNone;
    }

    WCHAR* text = nullptr;
    // If the location has no index folder, this returns its E_FILE_NOT_FOUND before the location's
    // store file is tried.
    hr = GetIndexFolderAddress(&text);
    HeapText folder(text);
    if (FAILED(hr))
        return hr;
    // The time-out is applied only after the cached check, so that check's ItemExists runs with
    // whatever time-out was set before.
    if (timeoutMs != 0 && FAILED(hr = SetRequestTimeout(AtLeast(timeoutMs, kIndexMinimumMs))))
        return hr;
    ListingHolder children;
    hr = m_cloudFile->ListChildren(folder.get(), &CopyItemsCallback, nullptr, &children.listing,
                                   FALSE);
    // An empty folder gives E_NO_MORE_FILES. The loop below then never runs because its condition
    // needs SUCCEEDED(hr), and the choice falls through to GetStoreRecord.
    if (FAILED(hr) && hr != E_NO_MORE_FILES)
        return hr;
    const WCHAR* gzName = app ? L"indexApp.gz" : L"indexUnapp.gz";
    const WCHAR* kciName = app ? L"indexApp.kci" : L"indexUnapp.kci";
    CloudItem** gz = nullptr;
    CloudItem** kci = nullptr;
    CloudItem** store = nullptr;
    // Pointers to the listing slots are kept so the chosen record can be moved out by setting its
    // slot to null. For each name the first match wins.
    for (uint32_t i = 0; SUCCEEDED(hr) && i < children.listing.count; ++i) {
        CloudItem*& child = children.listing.items[i];
        if (child == nullptr || child->name == nullptr || child->isFolder)
            continue;
        if (gz == nullptr && wcscmp(child->name, gzName) == 0)
            gz = &child;
        else if (kci == nullptr && wcscmp(child->name, kciName) == 0)
            kci = &child;
        else if (store == nullptr && wcscmp(child->name, L"Store.xml") == 0)
            store = &child;
    }

    ItemHolder chosen;
    uint32_t flag = 1;
    uint32_t chosenKind = kWebIndexNone;
    // Take the gz file first, then the kci file, then the folder's "Store.xml". With app 1 and a
    // folder holding "indexApp.kci" and "Store.xml", kind 2 is chosen.
    CloudItem** take = gz != nullptr ? gz : kci != nullptr ? kci : store;
    if (take != nullptr) {
        chosen.p = *take;
        *take = nullptr;
        chosenKind = take == gz ? kWebIndexGz : take == kci ? kWebIndexKci : kWebIndexStore;
    } else {
        // GetStoreRecord hands out a copy of the location's store record. The flag 0 records that
        // the choice lies outside the index folder.
        if (FAILED(hr = GetStoreRecord(&chosen.p)))
            return hr;
        flag = 0;
        chosenKind = kWebIndexStore;
    }
    // The caller's copy is made before any member changes. Running out of memory here leaves the
    // cached choice as it was; a stale one has already been cleared above.
    CloudItem* answer = CopyCloudItem(chosen.p);
    if (answer == nullptr)
        return E_OUTOFMEMORY;
    FreeCloudItem(m_indexRecord);
    m_indexRecord = chosen.release();
    m_inIndexFolder = flag;
    m_indexKind = chosenKind;
    *record = answer;
    *inIndexFolder = flag;
    *kind = chosenKind;
    return S_OK;
}

HRESULT CVQWebMetadataStorage::GetIndex(uint32_t app, uint32_t timeoutMs, WCHAR** storePath,
                                        uint64_t* modificationTime, uint32_t* kind) {
    CLockerScope lock(*this);
    if (storePath != nullptr)
        *storePath = nullptr;
    if (m_cloudFile == nullptr)
        return E_NOT_INITIALIZED;
    ItemHolder record;
    uint32_t flag = 0, chosenKind = kWebIndexNone;
    HRESULT hr = FindIndex(app, timeoutMs, &record.p, &flag, &chosenKind);
    if (FAILED(hr))
        return hr;
    // The store path is the folder address and the item's name, not its id address:
    // "/drives/d/items/abc" with kind 2 gives "/drives/d/items/abc/index/indexApp.kci".
    // DownloadToCache splits exactly this at the last '/'.
    if (storePath != nullptr) {
        WCHAR* folder = nullptr;
        if (flag)
            hr = JoinUrl(m_locationAddress, L"index", &folder, FALSE);
        else
            hr = WideStrDup(m_locationAddress, &folder);
        HeapText holdFolder(folder);
        if (FAILED(hr) || FAILED(hr = JoinUrl(folder, record.p->name, storePath, FALSE)))
            return hr;
    }
    // The item's modification time is converted from Unix time to file time.
    if (modificationTime != nullptr &&
        FAILED(hr = UnixTimeToFileTime(record.p->modified, modificationTime)))
        return hr;
    if (kind != nullptr)
        *kind = chosenKind;
    m_indexKind = chosenKind;
    return S_OK;
}

HRESULT CVQWebMetadataStorage::DownloadToCache(const WCHAR* storePath, WCHAR** localPath) {
    CLockerScope lock(*this);
    if (localPath != nullptr)
        *localPath = nullptr;
    if (m_cloudFile == nullptr)
        return E_NOT_INITIALIZED;
    if (storePath == nullptr || localPath == nullptr)
        return E_INVALIDARG;
    WCHAR* parentText = nullptr;
    WCHAR* nameText = nullptr;
    // The last '/' separates the folder from the name. For ".../abc/index/indexApp.gz" this gives
    // ".../abc/index" and "indexApp.gz".
    HRESULT hr = SplitLastComponent(storePath, L'/', &parentText, &nameText);
    HeapText parent(parentText), name(nameText);
    if (FAILED(hr))
        return hr;
    ItemHolder record;
    // The folder is judged by its suffix alone. A parent ending in "index" means an index folder
    // lookup and the cache's "index" sub-directory.
    const bool inIndex = WideStrEndsWith(parent.get(), L"index", 0) != 0;
    if (inIndex)
        hr = FindInIndexFolder(name.get(), &record.p);
    else
        hr = GetItemInfo(name.get(), &record.p);
    if (FAILED(hr))
        return hr;
    WCHAR* text = nullptr;
    hr = GetCacheDir(inIndex ? TRUE : FALSE, nullptr, &text);
    HeapText target(text);
    if (FAILED(hr))
        return hr;
    CountedHolder bytes;
    if (FAILED(hr = DownloadItem(this, record.p, &bytes)))
        return hr;
    WCHAR* path = nullptr;
    hr = WriteCacheFile(this, target.get(), name.get(), bytes.p, &path);
    HeapText file(path);
    // The times are set after the write. If setting them fails, the written file stays in the
    // cache but no path is handed out.
    if (FAILED(hr) || FAILED(hr = SetLocalFileTimes(file.get(), record.p)))
        return hr;
    *localPath = file.release();
    return S_OK;
}

// The index folder's copy comes first. When the location has no index folder, FindInIndexFolder
// returns E_FILE_NOT_FOUND from GetIndexFolderAddress and the location's store record is used. The
// flag written to m_inIndexFolder decides where UploadStore sends the file.
HRESULT CVQWebMetadataStorage::GetStoreXml(uint32_t timeoutMs, CloudItem** record,
                                           uint32_t* inIndexFolder) {
    *record = nullptr;
    HRESULT hr = SetRequestTimeout(timeoutMs);
    if (FAILED(hr))
        return hr;
    hr = FindInIndexFolder(kStoreFileName, record);
    if (SUCCEEDED(hr)) {
        m_inIndexFolder = *inIndexFolder = 1;
        return S_OK;
    }
    if (hr != E_FILE_NOT_FOUND)
        return hr;
    if (FAILED(hr = SetRequestTimeout(timeoutMs)) || FAILED(hr = GetStoreRecord(record)))
        return hr;
    m_inIndexFolder = *inIndexFolder = 0;
    return S_OK;
}

HRESULT CVQWebMetadataStorage::GetStoreLocation(uint32_t timeoutMs, uint32_t* exists,
                                                WCHAR** folderPath) {
    CLockerScope lock(*this);
    if (folderPath != nullptr)
        *folderPath = nullptr;
    if (m_cloudFile == nullptr)
        return E_NOT_INITIALIZED;
    ItemHolder record;
    uint32_t flag = 0;
    // AtLeast is applied even to 0 here, so the lookup runs with a time-out of at least 12000 ms.
    HRESULT hr = GetStoreXml(AtLeast(timeoutMs, kIndexMinimumMs), &record.p, &flag);
    uint32_t found = 1;
    // If no store file exists, the folder where it belongs is the index folder when that folder
    // exists, else the location folder. Any failure of that probe, not only a missing folder,
    // counts as no index folder.
    if (hr == E_FILE_NOT_FOUND) {
        found = 0;
        if (FAILED(hr = SetRequestTimeout(0)))
            return hr;
        WCHAR* text = nullptr;
        flag = SUCCEEDED(GetIndexFolderAddress(&text)) ? 1 : 0;
        free(text);
    } else if (FAILED(hr)) {
        return hr;
    }
    if (folderPath != nullptr) {
        if (flag)
            hr = JoinUrl(m_locationAddress, L"index", folderPath, FALSE);
        else
            hr = WideStrDup(m_locationAddress, folderPath);
        if (FAILED(hr))
            return hr;
    }
    if (exists != nullptr)
        *exists = found;
    return S_OK;
}

HRESULT CVQWebMetadataStorage::SyncToCache(uint32_t withAccessFiles, WCHAR** cacheDir,
                                           WCHAR** storeFilePath) {
    CLockerScope lock(*this);
    if (cacheDir != nullptr)
        *cacheDir = nullptr;
    if (storeFilePath != nullptr)
        *storeFilePath = nullptr;
    if (m_cloudFile == nullptr)
        return E_NOT_INITIALIZED;
    HeapText cache, storeFile;
    // Every step runs in the lambda so that one failure path below can delete the cache directory,
    // whichever step failed.
    HRESULT hr = [&]() -> HRESULT {
        ItemHolder store;
        uint32_t flag = 0;
        HRESULT step = GetStoreXml(0, &store.p, &flag);
        if (FAILED(step) && step != E_FILE_NOT_FOUND)
            return step;
        WCHAR* cacheText = nullptr;
        WCHAR* targetText = nullptr;
        // The store file goes into the "index" sub-directory when its site copy lies in the index
        // folder. Access files always go to the base directory.
        if (FAILED(step = GetCacheDir(flag ? TRUE : FALSE, &cacheText, &targetText))) {
            free(cacheText);
            free(targetText);
            return step;
        }
        cache.reset(cacheText);
        HeapText target(targetText);
        WCHAR* text = nullptr;
        // The store file path is computed even when no store file exists. The header says callers
        // may get a path that does not exist yet.
        step = CachePath(target.get(), kStoreFileName, &text);
        storeFile.reset(text);
        if (FAILED(step))
            return step;
        if (store.p != nullptr) {
            CountedHolder bytes;
            if (FAILED(step = DownloadItem(this, store.p, &bytes)) ||
                FAILED(step = WriteCacheFile(this, target.get(), kStoreFileName, bytes.p, nullptr)))
                return step;
        }
        if (!withAccessFiles)
            return S_OK;
        ListingHolder files;
        // A fresh listing supplies the records and also replaces the storage's name map and
        // records.
        if (FAILED(step = RefreshListing(&files.listing.items, &files.listing.count)))
            return step;
        for (uint32_t i = 0; i < files.listing.count; ++i) {
            const CloudItem* file = files.listing.items[i];
            CountedHolder bytes;
            WCHAR* path = nullptr;
            if (FAILED(step = DownloadItem(this, file, &bytes)) ||
                FAILED(step = WriteCacheFile(this, cache.get(), file->name, bytes.p, &path)))
                return step;
            HeapText holdPath(path);
            // The times are set before the next file is fetched, so a failure stops the loop with
            // the earlier files already timed.
            if (FAILED(step = SetLocalFileTimes(path, file)))
                return step;
        }
        return S_OK;
    }();
    if (FAILED(hr)) {
        // The whole cache directory goes, including files from earlier calls. m_cacheDir is kept,
        // so the next GetCacheDir makes the same directory again.
        if (m_cacheDir != nullptr)
            DeleteDirTree(m_cacheDir, TRUE);
        return hr;
    }
    if (cacheDir != nullptr)
        *cacheDir = cache.release();
    if (storeFilePath != nullptr)
        *storeFilePath = storeFile.release();
    return S_OK;
}

HRESULT CVQWebMetadataStorage::UploadStore() {
    CLockerScope lock(*this);
    if (m_cloudFile == nullptr)
        return E_NOT_INITIALIZED;
    // If the cache was never made, or is gone, there is nothing to send and the result is S_FALSE,
    // not an error.
    if (m_cacheDir == nullptr || !IsExistingDir(m_cacheDir))
        return S_FALSE;
    WCHAR* text = nullptr;
    HRESULT hr = PathJoin3(m_cacheDir, L"index", kStoreFileName, &text);
    HeapText indexCopy(text);
    // text is reused: the first path already belongs to indexCopy, and the second PathJoin puts
    // directCopy's path into it.
    if (FAILED(hr) || FAILED(hr = PathJoin(m_cacheDir, kStoreFileName, &text)))
        return hr;
    HeapText directCopy(text);
    CountedHolder bytes;
    bool found = false;
    // An index copy is used only when it holds at least one byte. An empty or missing one falls
    // back to the direct copy, which may be empty and is then sent as zero bytes.
    if (IsExistingFile(indexCopy.get())) {
        if (FAILED(hr = ReadWholeFileCountedString(indexCopy.get(), &bytes.p)))
            return hr;
        found = bytes.p != nullptr && CountedStringByteLen(bytes.p) != 0;
    }
    if (!found) {
        CountedStringFree(bytes.p);
        bytes.p = nullptr;
        if (!IsExistingFile(directCopy.get()))
            return S_FALSE;
        if (FAILED(hr = ReadWholeFileCountedString(directCopy.get(), &bytes.p)))
            return hr;
        if (bytes.p == nullptr && (bytes.p = CountedStringAllocBytes(nullptr, 0)) == nullptr)
            return E_OUTOFMEMORY;
    }
    HeapText destination;
    // The destination follows m_inIndexFolder as last set, and not which local copy was read.
    if (m_inIndexFolder) {
        hr = GetIndexFolderAddress(&text);
        destination.reset(text);
    } else {
        hr = WideStrDup(m_locationAddress, &text);
        destination.reset(text);
    }
    if (FAILED(hr))
        return hr;
    hr = m_cloudFile->UploadData(bytes.p, destination.get(), kStoreFileName, TRUE, nullptr, nullptr,
                                 nullptr, nullptr);
    // Any success code from the upload becomes S_OK.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CVQWebMetadataStorage::SetCacheDir(const WCHAR* path) {
    CLockerScope lock(*this);
    if (m_cloudFile == nullptr)
        return E_NOT_INITIALIZED;
    // A null path leaves copy null, so the next GetCacheDir makes a new GUID-named directory.
    WCHAR* copy = nullptr;
    if (path != nullptr) {
        const HRESULT hr = WideStrDup(path, &copy);
        if (FAILED(hr))
            return hr;
    }
    // The earlier directory is neither deleted nor moved; it stays on disk.
    free(m_cacheDir);
    m_cacheDir = copy;
    return S_OK;
}

HRESULT CVQWebMetadataStorage::ClearCache() {
    CLockerScope lock(*this);
    if (m_cloudFile == nullptr)
        return E_NOT_INITIALIZED;
    if (m_cacheDir == nullptr)
        return S_OK;
    // The path stays set, so the next GetCacheDir makes the same directory again.
    return DeleteDirTree(m_cacheDir, TRUE);
}
