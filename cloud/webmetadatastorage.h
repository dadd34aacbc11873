// The web metadata storage: access files (".kaf") and a few index files kept in
// one folder of a SharePoint document library, the location folder, reached
// through the cloud drive client (cloud/clouddrive.h). The storage lists the
// location folder, keeps a map from access-file names to item ids, and moves
// whole files between the site, memory and a local cache directory without
// reading them (the bytes of an access file go to an access file object,
// access/accessfile.h, which parses them).
//
// Site layout (the location folder):
//   *.kaf            access files (suffix compared without regard to case)
//   Store.xml        the store file, location copy (name without regard to case)
//   index/           the index folder (exactly "index"), holding exactly
//                    "indexApp.gz", "indexUnapp.gz", "indexApp.kci",
//                    "indexUnapp.kci" and the index copy of the store file
//
// Local cache: a directory named by a braced upper-case GUID text inside the
// private per-user temporary folder (mode 0700, runtime/tempfiles.h), made
// when first needed; files of the location folder go directly into it, files
// of the index folder into its sub-directory "index"; every file is written
// with mode 0600. A name given by the site becomes a cache path only when it
// is one plain file-name part (no '/', no '\', not "." or "..", not empty).
//
// One storage exists per SharePoint location URL, kept in the process-wide
// cache of storages below. Each storage serialises its operations with its
// own recursive lock and the cache with one process-wide lock, so that a job
// that outlived its caller's time-out and a new call on the same storage do
// not run into each other.
#pragma once

#include <cstdint>

#include "cloud/clouddrive.h"
#include "cloud/cloudrecords.h"
#include "net/httprequest.h"
#include "runtime/comroot.h"
#include "runtime/types.h"

struct iAccessFile;

// Index kinds that GetIndex hands out.
enum : uint32_t {
    kWebIndexNone = 0,
    kWebIndexStore = 1, // a store file
    kWebIndexKci = 2,   // "indexApp.kci" / "indexUnapp.kci"
    kWebIndexGz = 3,    // "indexApp.gz" / "indexUnapp.gz"
};

struct iVQWebMetadataStorageBase : public virtual IUnknown {
    // Takes the cloud file interface and the request object (one reference
    // each) and copies the location folder address ("/drives/<d>/items/<id>")
    // and the site URL. E_ALREADY_INITIALIZED for a second call (nothing
    // changes), E_INVALIDARG for a null argument.
    virtual HRESULT Init(iVQCloudFile* cloudFile, iVQHttpRequest* request,
                         const WCHAR* locationAddress, const WCHAR* siteUrl) = 0;
    // The connected flag (not a status): checks the connection once, the
    // time-out (when not 0) raised to 12000 ms; the check's status goes to
    // *status when given. 0 without touching *status when not initialised.
    virtual uint32_t Connect(uint32_t timeoutMs, HRESULT* status) = 0;
};

struct iVQWebMetadataStorageAccessFiles : public virtual IUnknown {
    // The access-file names of the location folder (heap wide strings in a
    // heap array; free each, then the array). names may be null: the count only.
    virtual HRESULT ListAccessFileNames(WCHAR*** names, uint32_t* count) = 0;
    // The access files' records in listing order (FreeCloudItemArray).
    virtual HRESULT ListAccessFiles(CloudItem*** records, uint32_t* count) = 0;
    // The record (FreeCloudItem) of an access file or of the store file.
    virtual HRESULT GetItemInfo(const WCHAR* name, CloudItem** record) = 0;
    // Loads the file into *accessFile when it holds one, else into a new
    // access file handed out with one reference.
    virtual HRESULT LoadAccessFile(const WCHAR* name, uint32_t timeoutMs, uint32_t loadFlags,
                                   void* userToken, iAccessFile** accessFile) = 0;
    // The file written at the local path with the item's times.
    virtual HRESULT DownloadAccessFile(const WCHAR* name, const WCHAR* localPath) = 0;
    // 1 when the file answers on the site, else 0.
    virtual uint32_t AccessFileExists(const WCHAR* name) = 0;
    virtual HRESULT SaveAccessFile(const WCHAR* name, void* userToken, iAccessFile* accessFile) = 0;
    virtual HRESULT UploadAccessFile(const WCHAR* name, void* userToken,
                                     const WCHAR* localPath) = 0;
};

struct iVQWebMetadataStorageAccessFilesStore : public virtual IUnknown {
    // The best index file of the set chosen by app (nonzero "indexApp",
    // zero "indexUnapp"): its store path (heap text, only for
    // DownloadToCache), its modification time (file time) and its kind
    // (kWebIndex...). Every out may be null.
    virtual HRESULT GetIndex(uint32_t app, uint32_t timeoutMs, WCHAR** storePath,
                             uint64_t* modificationTime, uint32_t* kind) = 0;
    // The file named by a store path copied into the cache, with the item's
    // times; *localPath (heap text) is the copy.
    virtual HRESULT DownloadToCache(const WCHAR* storePath, WCHAR** localPath) = 0;
    // Whether "store.xml" exists, and the folder address where it is or belongs.
    virtual HRESULT GetStoreLocation(uint32_t timeoutMs, uint32_t* exists, WCHAR** folderPath) = 0;
    // "store.xml" and, with withAccessFiles, every access file copied into
    // the cache; the cache directory and the store file path (which need not
    // exist) as heap texts. A failure deletes the whole cache directory.
    virtual HRESULT SyncToCache(uint32_t withAccessFiles, WCHAR** cacheDir,
                                WCHAR** storeFilePath) = 0;
    // The cached "store.xml" uploaded; S_FALSE when there is nothing to send.
    virtual HRESULT UploadStore() = 0;
    // Replaces the cache directory (null: a new one when next needed). A
    // directory given here is the storage's own: ClearCache removes it.
    virtual HRESULT SetCacheDir(const WCHAR* path) = 0;
    // Deletes the cache directory with everything below it.
    virtual HRESULT ClearCache() = 0;
};

// A new, uninitialised storage handed out through its base interface with one
// reference. E_INVALIDARG for a null out.
HRESULT CreateWebMetadataStorage(iVQWebMetadataStorageBase** out);

// The process-wide cache of storages, keyed by site URL (compared code point
// by code point). Get: E_INVALIDARG for a null argument, E_NOTFOUND when
// absent, else the storage with one more reference. Put: E_INVALIDARG for a
// null argument; the entry holds one reference, an earlier storage under the
// same URL is released.
HRESULT WebMetadataStorageCacheGet(const WCHAR* siteUrl, iVQWebMetadataStorageBase** storage);
HRESULT WebMetadataStorageCachePut(const WCHAR* siteUrl, iVQWebMetadataStorageBase* storage);
// The number of cached storages, and the release of every one of them (what
// the end of the process does; tests use it to start from an empty cache).
uint32_t WebMetadataStorageCacheCount();
void WebMetadataStorageCacheClear();
