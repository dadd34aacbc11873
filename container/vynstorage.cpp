// The container-backed safe storage (see vynstorage.h).
#include "container/vynstorage.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/accessops.h"
#include "access/wrapping.h"
#include "access/wrappings.h"
#include "container/kfsapi.h"
#include "pki/certstoreroot.h"
#include "runtime/checks.h"
#include "runtime/comroot.h"
#include "runtime/fileutil.h"
#include "runtime/paths.h"
#include "runtime/status.h"

namespace {

// The index lives as an ordinary file at the container root; ReadIndex and WriteIndex are the only
// users of this name.
const WCHAR kIndexName[] = L"index.xml";
// Remove only lists the root, so it opens with these flags and without a working copy.
constexpr uint32_t kStoreOpenFlags = kOpenPromptAllowed | kOpenInteractive;
// A store open for its changes works on a copy put in its place at the close:
// a process killed in the middle leaves the store as last closed, not a file
// whose seal fails.
constexpr uint32_t kStoreWriteFlags = kStoreOpenFlags | kOpenOnCopy;

// Owns one malloc'd wide string and frees it at scope exit. Copying is deleted so the string is
// never freed twice. Adopt nulls p after taking it, so the path then held by path_ is not freed
// here.
struct HeapText {
    WCHAR* p = nullptr;
    HeapText() = default;
    HeapText(const HeapText&) = delete;
    ~HeapText() { free(p); }
};

// Closes the find at scope exit, including the early returns out of the walk.
struct Find {
    ContainerFind* p = nullptr;
    ~Find() { CloseContainerFind(p); }
};

// Visits every item of a container folder ("" for the root): visit(data)
// returns a failure to stop. No item at all is S_OK.
template <class Visit>
HRESULT ForEachItem(ContainerHandle handle, const WCHAR* folder, Visit visit) {
    HeapText pattern;
    // The pattern is "*" for the root, or the folder joined with "*" for any other folder.
    HRESULT hr = (folder == nullptr || *folder == 0) ? WideStrDup(L"*", &pattern.p)
                                                     : PathJoin(folder, L"*", &pattern.p);
    if (FAILED(hr))
        return hr;
    Find find;
    ContainerFindData data;
    hr = FindFirstContainerItem(handle, pattern.p, &find.p, &data);
    // S_FALSE counts as success, so visitors returning it keep the walk going to the end.
    // E_NO_MORE_FILES, whether from the first call on an empty folder or after the last item, ends
    // the walk with S_OK.
    while (SUCCEEDED(hr)) {
        hr = visit(data);
        if (FAILED(hr))
            return hr;
        hr = FindNextContainerItem(find.p, &data);
    }
    return hr == E_NO_MORE_FILES ? S_OK : hr;
}

// directory_ is the base set by SetPath; handle_ and path_ describe the one store currently open.
// Create and Open fill both through Adopt, and Close clears them.
class CVynStorage : public virtual CVQInternalComRootTpl<CVynStorage>, public virtual iSafeStorage {
public:
    VQ_COM_ROOT_IUNKNOWN(CVynStorage)
    VQ_INTERFACE_MAP_BEGIN(iSafeStorage)
    VQ_INTERFACE_ENTRY(iSafeStorage)
    VQ_INTERFACE_MAP_END()

    ~CVynStorage() override {
        // Released with a store still open: a misuse; the store is closed anyway.
        VQ_RUNTIME_CHECK(handle_ == nullptr);
        // Closed with null arguments, and its result is ignored because a destructor cannot report
        // it.
        if (handle_ != nullptr)
            CloseContainerHandle(handle_, nullptr, nullptr);
        free(directory_);
        free(path_);
    }

    // The old base is replaced only after the copy succeeds; a store already open keeps its
    // handle.
    HRESULT SetPath(const WCHAR* path) override {
        if (path == nullptr)
            return E_INVALIDARG;
        WCHAR* copy = nullptr;
        HRESULT hr = WideStrDup(path, &copy);
        if (FAILED(hr))
            return hr;
        free(directory_);
        directory_ = copy;
        return S_OK;
    }

    HRESULT Create(const WCHAR* store, uint32_t flags) override {
        VQ_RUNTIME_CHECK(handle_ == nullptr);
        HeapText path;
        HRESULT hr = StorePath(store, &path.p);
        if (FAILED(hr))
            return hr;
        ContainerHandle handle = nullptr;
        // Of the caller's flags only the kSafeStorageReplace bit is passed on.
        hr = CreateContainerHandle(path.p, flags & kSafeStorageReplace, nullptr, &handle);
        if (FAILED(hr))
            return hr;
        Adopt(handle, &path.p);
        return S_OK;
    }

    HRESULT Open(const WCHAR* store) override {
        HeapText path;
        HRESULT hr = StorePath(store, &path.p);
        if (FAILED(hr))
            return hr;
        ContainerHandle handle = nullptr;
        hr = OpenContainerHandle(path.p, kStoreWriteFlags, nullptr, nullptr, nullptr, nullptr,
                                 &handle);
        // A missing store file is reported as E_NOTFOUND, the same code ReadIndex gives for a
        // missing index.
        if (hr == E_FILE_NOT_FOUND)
            return E_NOTFOUND;
        if (FAILED(hr))
            return hr;
        Adopt(handle, &path.p);
        return S_OK;
    }

    // A commit or seal that failed while closing is returned: the store's
    // last changes did not reach the file.
    HRESULT Close() override {
        if (handle_ == nullptr)
            return S_OK;
        // handle_ and path_ are dropped even when closing fails, so the object can open another
        // store afterwards; success codes are folded into S_OK.
        HRESULT hr = CloseContainerHandle(handle_, nullptr, nullptr);
        handle_ = nullptr;
        free(path_);
        path_ = nullptr;
        return FAILED(hr) ? hr : S_OK;
    }

    // Works on the store file by name, not on the store currently open.
    HRESULT Remove(const WCHAR* store, uint32_t flags) override {
        HeapText path;
        HRESULT hr = StorePath(store, &path.p);
        if (FAILED(hr))
            return hr;
        // With kSafeStorageRemoveNotEmpty the file is deleted without being opened, whatever it
        // holds.
        if (flags == kSafeStorageRemoveNotEmpty)
            return FAILED(hr = RemoveFileIfExists(path.p)) ? hr : S_OK;
        ContainerHandle handle = nullptr;
        hr = OpenContainerHandle(path.p, kStoreOpenFlags, nullptr, nullptr, nullptr, nullptr,
                                 &handle);
        if (FAILED(hr))
            return hr;
        bool empty = true;
        // The first item found makes the store count as not empty.
        hr = ForEachItem(handle, L"", [&](const ContainerFindData&) {
            empty = false;
            return S_FALSE;
        });
        // Closed before the results are checked, so no path leaks the handle. A walk failure takes
        // precedence, then not-empty, then a close failure.
        HRESULT closed = CloseContainerHandle(handle, nullptr, nullptr);
        if (FAILED(hr))
            return hr;
        if (!empty)
            return E_DIR_NOT_EMPTY;
        if (FAILED(closed))
            return closed;
        return RemoveFileIfExists(path.p);
    }

    HRESULT ReadIndex(CountedString* index) override {
        if (index == nullptr)
            return E_INVALIDARG;
        if (handle_ == nullptr)
            return E_NOT_INITIALIZED;
        // Flags 0; a missing index is reported as E_NOTFOUND.
        HRESULT hr = ReadContainerFileToMemory(handle_, kIndexName, index, 0, nullptr, nullptr);
        return hr == E_FILE_NOT_FOUND ? E_NOTFOUND : hr;
    }

    // kContainerReplace overwrites an index that is already there.
    HRESULT WriteIndex(CountedString index) override {
        if (handle_ == nullptr)
            return E_NOT_INITIALIZED;
        return WriteContainerFileFromMemory(handle_, index, kIndexName, kContainerReplace, nullptr,
                                            nullptr);
    }

    // Never fails on a missing store or item: both give FALSE with S_OK.
    HRESULT IsFolder(const WCHAR* folder, BOOL* isFolder) override {
        if (folder == nullptr || isFolder == nullptr)
            return E_INVALIDARG;
        uint32_t attributes = 0;
        *isFolder = handle_ != nullptr &&
                    SUCCEEDED(GetContainerItemAttributes(handle_, folder, &attributes)) &&
                    (attributes & kContainerItemFolder) != 0;
        return S_OK;
    }

    // An existing item of that name, file or folder, gives E_EXISTS unless Replace is set. With
    // Replace it is deleted with its contents first. Example: folder "a" holding "a/x" loses x,
    // then a itself, and is then created again empty.
    HRESULT CreateFolder(const WCHAR* folder, uint32_t flags) override {
        if (folder == nullptr)
            return E_INVALIDARG;
        if (handle_ == nullptr)
            return E_NOT_INITIALIZED;
        uint32_t attributes = 0;
        if (SUCCEEDED(GetContainerItemAttributes(handle_, folder, &attributes))) {
            if ((flags & kSafeStorageReplace) == 0)
                return E_EXISTS;
            HRESULT hr = DeleteTree(folder, attributes);
            if (FAILED(hr))
                return hr;
        }
        return CreateContainerFolder(handle_, folder);
    }

    HRESULT RemoveFolder(const WCHAR* folder, uint32_t flags) override {
        if (folder == nullptr)
            return E_INVALIDARG;
        if (handle_ == nullptr)
            return E_NOT_INITIALIZED;
        // Without kSafeStorageRemoveNotEmpty, any item inside the folder stops the removal with
        // E_DIR_NOT_EMPTY.
        if (flags != kSafeStorageRemoveNotEmpty) {
            bool empty = true;
            HRESULT hr = ForEachItem(handle_, folder, [&](const ContainerFindData&) {
                empty = false;
                return S_FALSE;
            });
            if (FAILED(hr))
                return hr;
            if (!empty)
                return E_DIR_NOT_EMPTY;
        }
        // The item's attributes are not looked up: it is treated as a folder, so its contents are
        // walked before it is deleted.
        return DeleteTree(folder, kContainerItemFolder);
    }

    // The entry's path is folder joined with entry; only the Replace bit of flags reaches the
    // container.
    HRESULT WriteEntry(const WCHAR* entry, CountedString data, const WCHAR* folder,
                       uint32_t flags) override {
        HeapText path;
        HRESULT hr = EntryPath(entry, folder, &path.p);
        if (FAILED(hr))
            return hr;
        return WriteContainerFileFromMemory(handle_, data, path.p, flags & kSafeStorageReplace,
                                            nullptr, nullptr);
    }

    HRESULT DeleteEntry(const WCHAR* entry, const WCHAR* folder) override {
        HeapText path;
        HRESULT hr = EntryPath(entry, folder, &path.p);
        if (FAILED(hr))
            return hr;
        return DeleteContainerItem(handle_, path.p);
    }

    HRESULT ReadEntry(const WCHAR* entry, const WCHAR* folder, CountedString* data) override {
        if (data == nullptr)
            return E_INVALIDARG;
        HeapText path;
        HRESULT hr = EntryPath(entry, folder, &path.p);
        if (FAILED(hr))
            return hr;
        return ReadContainerFileToMemory(handle_, path.p, data, 0, nullptr, nullptr);
    }

    // Lists only the root's folders. The vector holds the copies until the final transfer. On any
    // failure all copies are freed and the outputs stay null and 0. An empty result is a null
    // array with count 0.
    HRESULT ListFolders(WCHAR*** folders, uint32_t* count) override {
        if (folders == nullptr || count == nullptr)
            return E_INVALIDARG;
        *folders = nullptr;
        *count = 0;
        if (handle_ == nullptr)
            return E_NOT_INITIALIZED;
        std::vector<WCHAR*> names;
        HRESULT hr = ForEachItem(handle_, L"", [&](const ContainerFindData& data) {
            if ((data.attributes & kContainerItemFolder) == 0)
                return S_OK;
            WCHAR* copy = nullptr;
            HRESULT made = WideStrDup(data.name, &copy);
            if (SUCCEEDED(made))
                names.push_back(copy);
            return made;
        });
        if (SUCCEEDED(hr) && !names.empty()) {
            *folders = static_cast<WCHAR**>(malloc(names.size() * sizeof(WCHAR*)));
            if (*folders == nullptr)
                hr = E_OUTOFMEMORY;
        }
        if (FAILED(hr)) {
            for (WCHAR* name : names)
                free(name);
            return hr;
        }
        if (!names.empty())
            memcpy(*folders, names.data(), names.size() * sizeof(WCHAR*));
        *count = static_cast<uint32_t>(names.size());
        return S_OK;
    }

    // Same pattern as ListFolders, but for the files of the given folder, returned as counted
    // strings freed with CountedStringFree.
    HRESULT ListFiles(const WCHAR* folder, CountedString** entries, uint32_t* count) override {
        if (folder == nullptr || entries == nullptr || count == nullptr)
            return E_INVALIDARG;
        *entries = nullptr;
        *count = 0;
        if (handle_ == nullptr)
            return E_NOT_INITIALIZED;
        std::vector<CountedString> names;
        HRESULT hr = ForEachItem(handle_, folder, [&](const ContainerFindData& data) {
            if ((data.attributes & kContainerItemFolder) != 0)
                return S_OK;
            CountedString copy = CountedStringDup(data.name);
            if (copy == nullptr)
                return E_OUTOFMEMORY;
            names.push_back(copy);
            return S_OK;
        });
        if (SUCCEEDED(hr) && !names.empty()) {
            *entries = static_cast<CountedString*>(malloc(names.size() * sizeof(CountedString)));
            if (*entries == nullptr)
                hr = E_OUTOFMEMORY;
        }
        if (FAILED(hr)) {
            for (CountedString name : names)
                CountedStringFree(name);
            return hr;
        }
        if (!names.empty())
            memcpy(*entries, names.data(), names.size() * sizeof(CountedString));
        *count = static_cast<uint32_t>(names.size());
        return S_OK;
    }

    HRESULT Rewrap(IUnknown* cryptoService, const GUID* wrappingId, void* /*passThrough*/,
                   void* keyHandle) override {
        if (cryptoService == nullptr || keyHandle == nullptr || wrappingId == nullptr)
            return E_INVALIDARG;
        if (handle_ == nullptr)
            return E_NOT_INITIALIZED;
        ComRef<IVQCA> service;
        // The crypto service must expose IVQCA; the wrapping helpers work on that interface.
        HRESULT hr =
            cryptoService->QueryInterface(IID_IVQCA, reinterpret_cast<void**>(service.put()));
        if (FAILED(hr))
            return hr;
        // The key handle arrives as a pointer and is turned back into KEY_HANDLE through
        // uintptr_t.
        const KEY_HANDLE newKey = static_cast<KEY_HANDLE>(reinterpret_cast<uintptr_t>(keyHandle));
        ComRef<iEncryptionKey> key;
        hr = GetContainerKey(handle_, key.put());
        if (FAILED(hr))
            return hr;
        if (key->GetKeyHandle() == 0)
            return E_DENIED; // the container key was not unlocked
        ComRef<iCtlWrappings> wrappings;
        hr = GetContainerWrappings(handle_, wrappings.put());
        if (FAILED(hr))
            return hr;
        ComRef<iCtlWrapping> wrapping;
        uint32_t position = 0;
        hr = wrappings->Find(wrappingId, wrapping.put(), &position);
        // Any Find failure is reported as E_NOTFOUND.
        if (FAILED(hr))
            return E_NOTFOUND;
        switch (wrapping->GetType()) {
        // Type 1 wrappings are replaced by their name label, type 2 by their id; any other type
        // returns S_FALSE with the container unchanged.
        case 1: {
            CountedString label = nullptr;
            hr = wrapping->GetName(&label);
            if (SUCCEEDED(hr))
                hr = ReplaceAccessForKeyHandle(service.p, wrappings.p, key.p, label, newKey, 0);
            // The label is freed whether or not GetName or the replacement succeeded.
            CountedStringFree(label);
            break;
        }
        case 2:
            hr = ReplaceAccessKey(service.p, wrappings.p, key.p, wrappingId, newKey, 0);
            break;
        default:
            return S_FALSE;
        }
        if (FAILED(hr))
            return hr;
        // The changed wrappings are written back only after the replacement succeeded, so a
        // failure leaves the container's wrappings as they were.
        hr = SetContainerWrappings(handle_, wrappings.p);
        return FAILED(hr) ? hr : S_OK;
    }

private:
    // A store's file is directory_ joined with the store name, so SetPath must come first.
    HRESULT StorePath(const WCHAR* store, WCHAR** path) {
        if (store == nullptr)
            return E_INVALIDARG;
        if (directory_ == nullptr)
            return E_NOT_INITIALIZED;
        return PathJoin(directory_, store, path);
    }

    // Also checks that a store is open, which the entry methods rely on before passing handle_ to
    // the container.
    HRESULT EntryPath(const WCHAR* entry, const WCHAR* folder, WCHAR** path) {
        if (entry == nullptr || folder == nullptr)
            return E_INVALIDARG;
        if (handle_ == nullptr)
            return E_NOT_INITIALIZED;
        return PathJoin(folder, entry, path);
    }

    // Takes ownership of the path and nulls the caller's pointer, so HeapText does not free it.
    void Adopt(ContainerHandle handle, WCHAR** path) {
        handle_ = handle;
        free(path_);
        path_ = *path;
        *path = nullptr;
    }

    // Deletes an item; a folder's items go first, so that nothing is left
    // unreachable in the container.
    HRESULT DeleteTree(const WCHAR* path, uint32_t attributes) {
        if ((attributes & kContainerItemFolder) != 0) {
            // The children are collected first and deleted after the find is closed, so nothing is
            // deleted while the walk is still running.
            std::vector<std::pair<std::wstring, uint32_t>> children;
            HRESULT hr = ForEachItem(handle_, path, [&](const ContainerFindData& data) {
                children.push_back({data.name, data.attributes});
                return S_OK;
            });
            if (FAILED(hr))
                return hr;
            for (const auto& child : children) {
                HeapText childPath;
                hr = PathJoin(path, child.first.c_str(), &childPath.p);
                if (SUCCEEDED(hr))
                    hr = DeleteTree(childPath.p, child.second);
                if (FAILED(hr))
                    return hr;
            }
        }
        // Reached after all children are gone, or straight away for a file.
        return DeleteContainerItem(handle_, path);
    }

    WCHAR* directory_ = nullptr;
    WCHAR* path_ = nullptr;
    ContainerHandle handle_ = nullptr;
};

} // namespace

HRESULT CreateVynStorage(iSafeStorage** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    // The new object is returned through iSafeStorage, with no base directory until SetPath is
    // called.
    return CVQInternalComRootTpl<CVynStorage>::CreateInstance(IID_iSafeStorage,
                                                              reinterpret_cast<void**>(out));
}

HRESULT CreateVynStorageAtRoot(iSafeStorage** out) {
    iSafeStorage* storage = nullptr;
    HRESULT hr = CreateVynStorage(&storage);
    if (FAILED(hr))
        return hr;
    WCHAR* root = nullptr;
    hr = GetCertStoreRoot(&root);
    // Any failure of GetCertStoreRoot is reported as E_OUTOFMEMORY. root is freed right after,
    // since SetPath keeps its own copy.
    hr = SUCCEEDED(hr) ? storage->SetPath(root) : E_OUTOFMEMORY;
    free(root);
    // The storage is released and *out is left untouched, so the caller never gets an object
    // without a base directory.
    if (FAILED(hr)) {
        storage->Release();
        return hr;
    }
    *out = storage;
    return S_OK;
}

void RegisterVynStorage() {
    // Makes CreateVynStorageAtRoot the factory the container layer uses to make safe storages.
    SetContainerSafeStorageFactory(CreateVynStorageAtRoot);
}
