// The class behind the web metadata storage's interfaces, for the library and
// its tests: its fields and the internal steps that the access-file and store
// operations share (listing and name map, item addresses, the cache directory).
//
// Every public operation takes the storage's recursive lock for its whole run
// (CLockerScope lock(*this)); the internal steps run under it.
#pragma once
#ifndef VYN_INTERNAL_CLOUD
#error "this header is internal to vyn_cloud"
#endif

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "cloud/cloudrecords.h"
#include "cloud/webmetadatastorage.h"
#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/threads.h"
#include "runtime/types.h"

// The records the storage's steps hold, each freed on every path.
namespace webmetadata {

struct ItemHolder {
    CloudItem* p = nullptr;
    ItemHolder() = default;
    ItemHolder(const ItemHolder&) = delete;
    ItemHolder& operator=(const ItemHolder&) = delete;
    ~ItemHolder() { FreeCloudItem(p); }
    void reset() {
        FreeCloudItem(p);
        p = nullptr;
    }
    CloudItem* release() {
        CloudItem* held = p;
        p = nullptr;
        return held;
    }
};

struct ListingHolder {
    CloudListing listing = {nullptr, 0};
    ListingHolder() = default;
    ListingHolder(const ListingHolder&) = delete;
    ListingHolder& operator=(const ListingHolder&) = delete;
    ~ListingHolder() { FreeCloudItemArray(listing.items, listing.count); }
};

struct CountedHolder {
    CountedString p = nullptr;
    CountedHolder() = default;
    CountedHolder(const CountedHolder&) = delete;
    CountedHolder& operator=(const CountedHolder&) = delete;
    ~CountedHolder() { CountedStringFree(p); }
    void reset() {
        CountedStringFree(p);
        p = nullptr;
    }
};

} // namespace webmetadata

class CVQWebMetadataStorage : public virtual CVQInternalComRootTpl<CVQWebMetadataStorage>,
                              public virtual iVQWebMetadataStorageBase,
                              public virtual iVQWebMetadataStorageAccessFiles,
                              public virtual iVQWebMetadataStorageAccessFilesStore,
                              public virtual CLockerMutex {
public:
    VQ_COM_ROOT_IUNKNOWN(CVQWebMetadataStorage)
    VQ_INTERFACE_MAP_BEGIN(iVQWebMetadataStorageBase)
    VQ_INTERFACE_ENTRY(iVQWebMetadataStorageBase)
    VQ_INTERFACE_ENTRY(iVQWebMetadataStorageAccessFiles)
    VQ_INTERFACE_ENTRY(iVQWebMetadataStorageAccessFilesStore)
    VQ_INTERFACE_MAP_END()

    CVQWebMetadataStorage();
    ~CVQWebMetadataStorage() override;
    CVQWebMetadataStorage(const CVQWebMetadataStorage&) = delete;
    CVQWebMetadataStorage& operator=(const CVQWebMetadataStorage&) = delete;

    // ---- Base (webmetadatastorage.cpp) ----
    HRESULT Init(iVQCloudFile* cloudFile, iVQHttpRequest* request, const WCHAR* locationAddress,
                 const WCHAR* siteUrl) override;
    uint32_t Connect(uint32_t timeoutMs, HRESULT* status) override;

    // ---- Access files (webmetadataaccessfiles.cpp) ----
    HRESULT ListAccessFileNames(WCHAR*** names, uint32_t* count) override;
    HRESULT ListAccessFiles(CloudItem*** records, uint32_t* count) override;
    HRESULT GetItemInfo(const WCHAR* name, CloudItem** record) override;
    HRESULT LoadAccessFile(const WCHAR* name, uint32_t timeoutMs, uint32_t loadFlags,
                           void* userToken, iAccessFile** accessFile) override;
    HRESULT DownloadAccessFile(const WCHAR* name, const WCHAR* localPath) override;
    uint32_t AccessFileExists(const WCHAR* name) override;
    HRESULT SaveAccessFile(const WCHAR* name, void* userToken, iAccessFile* accessFile) override;
    HRESULT UploadAccessFile(const WCHAR* name, void* userToken, const WCHAR* localPath) override;

    // ---- Store (webmetadatastore.cpp) ----
    HRESULT GetIndex(uint32_t app, uint32_t timeoutMs, WCHAR** storePath,
                     uint64_t* modificationTime, uint32_t* kind) override;
    HRESULT DownloadToCache(const WCHAR* storePath, WCHAR** localPath) override;
    HRESULT GetStoreLocation(uint32_t timeoutMs, uint32_t* exists, WCHAR** folderPath) override;
    HRESULT SyncToCache(uint32_t withAccessFiles, WCHAR** cacheDir, WCHAR** storeFilePath) override;
    HRESULT UploadStore() override;
    HRESULT SetCacheDir(const WCHAR* path) override;
    HRESULT ClearCache() override;

    // ---- Internal steps (webmetadatastorage.cpp) ----

    // Lists the location folder (never from the client's listing cache) and
    // rebuilds the name map, the store record and the index folder record. A
    // 404 on the folder re-resolves the site once. With items, the access
    // files' records in listing order (FreeCloudItemArray) and their number.
    // A failed listing leaves the previous state in place.
    HRESULT RefreshListing(CloudItem*** items, uint32_t* count);
    // Re-resolves the site URL into a new client and location folder address.
    HRESULT Reconnect();
    // The item address of an access file from the name map; on a miss
    // RelistAndResolve. *address is a heap text.
    HRESULT ResolveAccessFileAddress(const WCHAR* name, WCHAR** address);
    // RefreshListing, then the map again; still absent E_NOTFOUND.
    HRESULT RelistAndResolve(const WCHAR* name, WCHAR** address);
    // Reaches an access file by its remembered item id: prepare (when
    // given), then step on the address ResolveAccessFileAddress finds. When
    // the step fails, RelistAndResolve once (a file uploaded again has a new
    // id), prepare and step again; that answer stands. A failed resolve or
    // prepare is the answer at once. With address, the address the step
    // succeeded on (a heap text).
    HRESULT ReachAccessFile(const WCHAR* name, const std::function<HRESULT()>& prepare,
                            const std::function<HRESULT(const WCHAR* address)>& step,
                            WCHAR** address);
    // The item address of the index folder; E_FILE_NOT_FOUND without one.
    HRESULT GetIndexFolderAddress(WCHAR** address);
    // The child of the index folder named exactly name (FreeCloudItem);
    // E_FILE_NOT_FOUND when there is none.
    HRESULT FindInIndexFolder(const WCHAR* name, CloudItem** record);
    // The cache directory (made when needed) and the target directory (the
    // cache or its "index" sub-directory); either out may be null.
    HRESULT GetCacheDir(BOOL indexSubDir, WCHAR** cacheDir, WCHAR** targetDir);
    // The local file's creation, access and write times from the record.
    HRESULT SetLocalFileTimes(const WCHAR* path, const CloudItem* record);
    // Empties the name map and drops the store and index folder records.
    void ResetListing();
    // The location folder's store file as GetItemInfo of "store.xml" finds it:
    // the held record when its item still exists, else a new listing's; a
    // copy (FreeCloudItem), E_FILE_NOT_FOUND when there is none.
    HRESULT GetStoreRecord(CloudItem** record);
    // The address of an item of the drive: the items prefix joined with id.
    HRESULT ItemAddress(const WCHAR* id, WCHAR** address);
    // Sets the shared request's time-out.
    HRESULT SetRequestTimeout(uint32_t timeoutMs);
    // A file of the cache: the single file-name part name (refused with
    // E_INVALIDARG when it holds '/' or '\', is "." or "..", or is empty)
    // joined to the directory, the result checked to lie directly inside it.
    HRESULT CachePath(const WCHAR* directory, const WCHAR* name, WCHAR** path);

    // ---- Store steps (webmetadatastore.cpp) ----

    // The best index file: the current one while it exists, else a new choice.
    HRESULT FindIndex(uint32_t app, uint32_t timeoutMs, CloudItem** record, uint32_t* inIndexFolder,
                      uint32_t* kind);
    // "store.xml" of the index folder, else the location folder's store file.
    HRESULT GetStoreXml(uint32_t timeoutMs, CloudItem** record, uint32_t* inIndexFolder);

    // ---- Fields, in the object's order ----
    iVQCloudFile* m_cloudFile = nullptr;
    iVQCloudDrive* m_cloudDrive = nullptr;
    iVQHttpRequest* m_request = nullptr;
    WCHAR* m_siteUrl = nullptr;
    WCHAR* m_locationAddress = nullptr;
    WCHAR* m_itemsPrefix = nullptr;
    CloudItem* m_storeRecord = nullptr;
    CloudItem* m_indexFolderRecord = nullptr;
    CloudItem* m_indexRecord = nullptr;
    uint32_t m_inIndexFolder = 0;
    uint32_t m_indexKind = 0;
    WCHAR* m_cacheDir = nullptr;
    uint32_t m_connected = 0;
    // Access-file name -> item id; names compared code point by code point.
    std::map<std::wstring, std::wstring> m_nameMap;
};
