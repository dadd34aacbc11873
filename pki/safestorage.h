// Safe storages: where the certificate stores keep their material. A safe
// storage is a two-level tree of named stores, each holding named folders of
// named entries (byte strings), plus one index text per store. One store at a
// time is open on an object; folder, entry and index operations act on it.
//
// Ownership: a Counted string handed out is a new copy freed with
// CountedStringFree (a null handle is the empty value). ListFolders hands out
// an array of plain heap wide strings (each freed with free, then the array);
// ListFiles an array of Counted strings (each freed with CountedStringFree,
// then the array with free). Names and out pointers are never null.
#pragma once

#include <cstdint>

#include "runtime/comroot.h"
#include "runtime/strings.h"
#include "runtime/types.h"

// Flag bit of Create, CreateFolder and WriteEntry: replace an existing one.
inline constexpr uint32_t kSafeStorageReplace = 1;
// Flag value of Remove and RemoveFolder: delete even when not empty.
inline constexpr uint32_t kSafeStorageRemoveNotEmpty = 2;

// Common statuses: E_NOT_INITIALIZED (SetPath not called, or no open store
// where one is needed); E_NOTFOUND (store, folder or entry missing);
// E_EXISTS (it exists and the replace flag is clear); E_DIR_NOT_EMPTY;
// E_ALREADY_INITIALIZED (Open while a store is open); E_BUSY (Remove of the
// open store); E_OUTOFMEMORY.
struct iSafeStorage : public virtual IUnknown {
    // The location the stores live under; must come first.
    virtual HRESULT SetPath(const WCHAR* path) = 0;
    // Creates the store and makes it the open store.
    virtual HRESULT Create(const WCHAR* store, uint32_t flags) = 0;
    // Makes an existing store the open store.
    virtual HRESULT Open(const WCHAR* store) = 0;
    // Forgets the open store.
    virtual HRESULT Close() = 0;
    virtual HRESULT Remove(const WCHAR* store, uint32_t flags) = 0;
    virtual HRESULT ReadIndex(CountedString* index) = 0;
    virtual HRESULT WriteIndex(CountedString index) = 0;
    virtual HRESULT IsFolder(const WCHAR* folder, BOOL* isFolder) = 0;
    virtual HRESULT CreateFolder(const WCHAR* folder, uint32_t flags) = 0;
    virtual HRESULT RemoveFolder(const WCHAR* folder, uint32_t flags) = 0;
    virtual HRESULT WriteEntry(const WCHAR* entry, CountedString data, const WCHAR* folder,
                               uint32_t flags) = 0;
    virtual HRESULT DeleteEntry(const WCHAR* entry, const WCHAR* folder) = 0;
    virtual HRESULT ReadEntry(const WCHAR* entry, const WCHAR* folder, CountedString* data) = 0;
    virtual HRESULT ListFolders(WCHAR*** folders, uint32_t* count) = 0;
    virtual HRESULT ListFiles(const WCHAR* folder, CountedString** entries, uint32_t* count) = 0;
    // Re-protects the open store for a new key. Only the container kind does
    // work; the kinds that hold no key return S_FALSE.
    virtual HRESULT Rewrap(IUnknown* cryptoService, const GUID* wrappingId, void* passThrough,
                           void* keyHandle) = 0;
};

// The well-known store and folder names.
inline constexpr const WCHAR* kSafeStoreName = L"safe";
inline constexpr const WCHAR* kCacheStoreName = L"cache";
inline constexpr const WCHAR* kTrustedFolderName = L"trusted";
inline constexpr const WCHAR* kUntrustedFolderName = L"untrusted";
inline constexpr const WCHAR* kTrustedPolicyFolderName = L"trusted_pol";
inline constexpr const WCHAR* kUntrustedPolicyFolderName = L"untrusted_pol";
inline constexpr const WCHAR* kInternalCacheName = L"internal_cache";

const WCHAR* GetSafeStoreName();
const WCHAR* GetCacheStoreName();
const WCHAR* GetTrustedFolderName();
const WCHAR* GetUntrustedFolderName();
const WCHAR* GetTrustedPolicyFolderName();
const WCHAR* GetUntrustedPolicyFolderName();
const WCHAR* GetInternalCacheName();

// The message-catalogue id of one of the four folders' display names (exact,
// case-sensitive); E_NOTFOUND for any other name.
HRESULT GetStoreDisplayNameId(const WCHAR* name, uint32_t* id);
// A heap copy (free) of the catalogue text of a folder's display name.
HRESULT GetStoreDisplayName(const WCHAR* name, WCHAR** displayName);
// TRUE for the four folder names, FALSE for any other.
BOOL IsKnownStoreName(const WCHAR* name);

// A memory safe storage: everything lives in the object and goes with it.
// One index buffer serves all its stores. Its DeleteEntry does nothing and
// reports S_OK; its RemoveFolder does nothing and reports E_NOTIMPL. Handed
// out with the only reference and already set up (SetPath done).
HRESULT CreateMemorySafeStorage(iSafeStorage** out);
// A memory safe storage before SetPath. E_INVALIDARG for a null out.
HRESULT CreateVirtualSafeStorageObject(iSafeStorage** out);

// A directory safe storage before SetPath. E_INVALIDARG for a null out.
HRESULT CreateSafeStorageObject(iSafeStorage** out);
// A directory safe storage over the certificate-store root; E_OUTOFMEMORY when
// the root has not been set up.
HRESULT CreateDirectorySafeStorage(iSafeStorage** out);

// The container-backed kind lives above this library (in the container
// engine); the engine registers its factory at start-up (InitContainerApi).
// Without one, the certificate-store resources answer E_NOTIMPL for it.
typedef HRESULT (*ContainerSafeStorageFactory)(iSafeStorage** out);
void SetContainerSafeStorageFactory(ContainerSafeStorageFactory factory);
ContainerSafeStorageFactory GetContainerSafeStorageFactory();
