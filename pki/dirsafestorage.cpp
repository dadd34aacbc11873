// The directory safe storage: under the root given to SetPath, one directory
// per store holding "<store>.xml" (its index) and one directory per folder,
// one regular file per entry.
//
// Store and folder directories are created 0700: they hold the user's trust
// decisions and nobody else needs to read or change them. A name that is
// empty, "." or "..", or holds a "/" is refused, so that no name can reach a
// path outside the open store.
#include <cstdlib>
#include <cwchar>
#include <memory>

#include "pki/certstoreroot.h"
#include "pki/safestorage.h"
#include "runtime/checks.h"
#include "runtime/fileutil.h"
#include "runtime/heap.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/tempfiles.h"

namespace {

constexpr mode_t kStoreDirMode = 0700;

// Rejects only exact matches of "." and "..", so "..x" and ".a" pass while "", "a/b" and "/" fail.
// A null name is not handled here, so every caller tests for null first through Valid.
bool IsPlainName(const WCHAR* name) {
    return name[0] != L'\0' && wcschr(name, L'/') == nullptr && wcscmp(name, L".") != 0 &&
           wcscmp(name, L"..") != 0;
}

// Frees each of the first count names and then the array itself, the shape ListDirNames hands out.
// count must match the array; a null array with count 0 is fine because free ignores null.
void FreeNames(WCHAR** names, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        free(names[i]);
    free(names);
}

// Maps store, folder and entry names onto paths below m_root and keeps all data on disk. The
// object itself holds only the root, the name of the open store and a cached index path.
class CSafeStorage : public virtual CVQInternalComRootTpl<CSafeStorage>,
                     public virtual iSafeStorage {
public:
    VQ_COM_ROOT_IUNKNOWN(CSafeStorage)
    VQ_INTERFACE_MAP_BEGIN(iSafeStorage)
    VQ_INTERFACE_ENTRY(iSafeStorage)
    VQ_INTERFACE_MAP_END()

    ~CSafeStorage() override {
        CountedStringFree(m_root);
        CountedStringFree(m_store);
        CountedStringFree(m_indexPath);
    }

    // The root is copied, so the caller may free path afterwards; if the copy fails, the previous
    // root and state stay. The path is not checked or created here, and an already open store
    // stays open, so later paths join onto the new root.
    HRESULT SetPath(const WCHAR* path) override {
        if (!Valid(path))
            return E_INVALIDARG;
        CountedString copy = CountedStringDup(path);
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        CountedStringFree(m_root);
        m_root = copy;
        m_initialised = true;
        return S_OK;
    }

    // The store name is copied before the disk is touched, so a lack of memory fails before any
    // directory is deleted or made, and every later failure frees that copy. With
    // kSafeStorageReplace an existing store is deleted with all it holds and made again. On
    // success the new store becomes the open one in place of any store open before, with no
    // E_ALREADY_INITIALIZED check as in Open.
    HRESULT Create(const WCHAR* store, uint32_t flags) override {
        HeapText path;
        HRESULT hr = StorePath(store, &path);
        if (FAILED(hr))
            return hr;
        CountedString name = CountedStringDup(store);
        if (name == nullptr)
            return E_OUTOFMEMORY;
        if (IsExistingDir(path.get())) {
            if ((flags & kSafeStorageReplace) == 0) {
                CountedStringFree(name);
                return E_EXISTS;
            }
            hr = DeleteDirTree(path.get(), TRUE);
            if (FAILED(hr)) {
                CountedStringFree(name);
                return hr;
            }
        }
        hr = MakeDirAsParentOwner(path.get(), kStoreDirMode);
        if (FAILED(hr)) {
            CountedStringFree(name);
            return hr;
        }
        SetOpenStore(name);
        return S_OK;
    }

    // StorePath runs first, so a null or improper name, or a missing SetPath, is reported even
    // when a store is already open; only after that is a second open refused. The directory must
    // already exist, and nothing is created here.
    HRESULT Open(const WCHAR* store) override {
        HeapText path;
        HRESULT hr = StorePath(store, &path);
        if (FAILED(hr))
            return hr;
        if (m_store != nullptr)
            return E_ALREADY_INITIALIZED;
        if (!IsExistingDir(path.get()))
            return E_NOTFOUND;
        CountedString name = CountedStringDup(store);
        if (name == nullptr)
            return E_OUTOFMEMORY;
        SetOpenStore(name);
        return S_OK;
    }

    // Succeeds whether or not a store is open, once SetPath has run; SetOpenStore also drops the
    // cached index path.
    HRESULT Close() override {
        if (!m_initialised)
            return E_NOT_INITIALIZED;
        SetOpenStore(nullptr);
        return S_OK;
    }

    // The open store is found by a case-insensitive comparison, so with "Trust" open,
    // Remove("trust") gives E_BUSY. A first, non-forced DeleteDirTree tells an empty store from a
    // full one, and only its E_DIR_NOT_EMPTY answer consults kSafeStorageRemoveNotEmpty.
    HRESULT Remove(const WCHAR* store, uint32_t flags) override {
        HeapText path;
        HRESULT hr = StorePath(store, &path);
        if (FAILED(hr))
            return hr;
        if (!IsExistingDir(path.get()))
            return E_NOTFOUND;
        if (m_store != nullptr && wcscasecmp(m_store, store) == 0)
            return E_BUSY;
        hr = DeleteDirTree(path.get(), FALSE);
        if (hr == E_DIR_NOT_EMPTY) {
            if ((flags & kSafeStorageRemoveNotEmpty) == 0)
                return E_DIR_NOT_EMPTY;
            return DeleteDirTree(path.get(), TRUE);
        }
        if (FAILED(hr))
            return DeleteDirTree(path.get(), TRUE);
        return hr;
    }

    // The index path is rebuilt from the open store on every call. A missing index file gives
    // E_NOTFOUND rather than an empty index, and *index is written only on success for the caller
    // to free.
    HRESULT ReadIndex(CountedString* index) override {
        if (!Valid(index))
            return E_INVALIDARG;
        HRESULT hr = ComposeIndexPath();
        if (FAILED(hr))
            return hr;
        if (!IsExistingFile(m_indexPath))
            return E_NOTFOUND;
        CountedString data = nullptr;
        hr = ReadWholeFileCountedString(m_indexPath, &data);
        if (FAILED(hr))
            return hr;
        *index = data;
        return S_OK;
    }

    // The index is replaced atomically: a crash leaves the old or the new one.
    HRESULT WriteIndex(CountedString index) override {
        // ComposeIndexPath needs an open store, so writing with none open gives E_NOT_INITIALIZED.
        HRESULT hr = ComposeIndexPath();
        if (FAILED(hr))
            return hr;
        return WriteWholeFileCountedString(m_indexPath, index);
    }

    // A missing directory answers FALSE with S_OK. Only a null or improper name, or no open store,
    // is an error, and *isFolder is then left as it was.
    HRESULT IsFolder(const WCHAR* folder, BOOL* isFolder) override {
        if (!Valid(isFolder))
            return E_INVALIDARG;
        HeapText path;
        HRESULT hr = FolderPath(folder, &path);
        if (FAILED(hr))
            return hr;
        *isFolder = IsExistingDir(path.get()) ? TRUE : FALSE;
        return S_OK;
    }

    // The same replace rule as Create, one level down. With kSafeStorageReplace an existing folder
    // is deleted with its entries and made again empty; otherwise the answer is E_EXISTS.
    HRESULT CreateFolder(const WCHAR* folder, uint32_t flags) override {
        HeapText path;
        HRESULT hr = FolderPath(folder, &path);
        if (FAILED(hr))
            return hr;
        if (IsExistingDir(path.get())) {
            if ((flags & kSafeStorageReplace) == 0)
                return E_EXISTS;
            hr = DeleteDirTree(path.get(), TRUE);
            if (FAILED(hr))
                return hr;
        }
        return MakeDirAsParentOwner(path.get(), kStoreDirMode);
    }

    // Entries are counted only to decide whether the flag is needed. Once removal is allowed, the
    // tree goes through a forced DeleteDirTree, so empty and full folders take the same path.
    HRESULT RemoveFolder(const WCHAR* folder, uint32_t flags) override {
        HeapText path;
        HRESULT hr = FolderPath(folder, &path);
        if (FAILED(hr))
            return hr;
        if (!IsExistingDir(path.get()))
            return E_NOTFOUND;
        uint32_t count = 0;
        hr = CountDirEntries(path.get(), &count);
        if (FAILED(hr))
            return hr;
        if (count != 0 && (flags & kSafeStorageRemoveNotEmpty) == 0)
            return E_DIR_NOT_EMPTY;
        return DeleteDirTree(path.get(), TRUE);
    }

    // EntryPath already requires the folder to exist, so writing into a missing folder gives
    // E_NOTFOUND instead of creating it. Without kSafeStorageReplace an existing entry file gives
    // E_EXISTS.
    HRESULT WriteEntry(const WCHAR* entry, CountedString data, const WCHAR* folder,
                       uint32_t flags) override {
        HeapText path;
        HRESULT hr = EntryPath(entry, folder, &path);
        if (FAILED(hr))
            return hr;
        if (IsExistingFile(path.get()) && (flags & kSafeStorageReplace) == 0)
            return E_EXISTS;
        return WriteWholeFileCountedString(path.get(), data);
    }

    // An S_FALSE answer from RemoveFileIfExists is passed on as E_NOTFOUND, the same status a
    // missing file gets from the check above.
    HRESULT DeleteEntry(const WCHAR* entry, const WCHAR* folder) override {
        HeapText path;
        HRESULT hr = EntryPath(entry, folder, &path);
        if (FAILED(hr))
            return hr;
        if (!IsExistingFile(path.get()))
            return E_NOTFOUND;
        hr = RemoveFileIfExists(path.get());
        return hr == S_FALSE ? E_NOTFOUND : hr;
    }

    // A missing folder and a missing entry both give E_NOTFOUND, and *data is set only on success.
    HRESULT ReadEntry(const WCHAR* entry, const WCHAR* folder, CountedString* data) override {
        if (!Valid(data))
            return E_INVALIDARG;
        HeapText path;
        HRESULT hr = EntryPath(entry, folder, &path);
        if (FAILED(hr))
            return hr;
        if (!IsExistingFile(path.get()))
            return E_NOTFOUND;
        CountedString content = nullptr;
        hr = ReadWholeFileCountedString(path.get(), &content);
        if (FAILED(hr))
            return hr;
        *data = content;
        return S_OK;
    }

    // Directory order; the index file is listed with the folders.
    HRESULT ListFolders(WCHAR*** folders, uint32_t* count) override {
        if (!Valid(folders) || !Valid(count))
            return E_INVALIDARG;
        if (!m_initialised || m_store == nullptr)
            return E_NOT_INITIALIZED;
        HeapText path;
        // Lists the open store's own directory. The names array goes to the caller as ListDirNames
        // returned it, to be freed name by name and then as a whole, as FreeNames does.
        HRESULT hr = JoinRoot(m_store, &path);
        if (FAILED(hr))
            return hr;
        WCHAR** names = nullptr;
        uint32_t found = 0;
        hr = ListDirNames(path.get(), &names, &found);
        if (FAILED(hr))
            return hr;
        *folders = names;
        *count = found;
        return S_OK;
    }

    // The wide names from ListDirNames are copied into counted strings and then freed, so the
    // caller owns only the counted-string array. If the copy at index i fails, copies 0 to i-1,
    // the array and the names are all freed and no out is written. An empty folder gives a null
    // array with count 0.
    HRESULT ListFiles(const WCHAR* folder, CountedString** entries, uint32_t* count) override {
        if (!Valid(entries) || !Valid(count))
            return E_INVALIDARG;
        HeapText path;
        HRESULT hr = FolderPath(folder, &path);
        if (FAILED(hr))
            return hr;
        if (!IsExistingDir(path.get()))
            return E_NOTFOUND;
        WCHAR** names = nullptr;
        uint32_t found = 0;
        hr = ListDirNames(path.get(), &names, &found);
        if (FAILED(hr))
            return hr;
        CountedString* list = nullptr;
        if (found != 0) {
            list = static_cast<CountedString*>(calloc(found, sizeof(CountedString)));
            if (list == nullptr) {
                FreeNames(names, found);
                return E_OUTOFMEMORY;
            }
        }
        for (uint32_t i = 0; i < found; ++i) {
            list[i] = CountedStringDup(names[i]);
            if (list[i] == nullptr) {
                for (uint32_t j = 0; j < i; ++j)
                    CountedStringFree(list[j]);
                free(list);
                FreeNames(names, found);
                return E_OUTOFMEMORY;
            }
        }
        FreeNames(names, found);
        *entries = list;
        *count = found;
        return S_OK;
    }

    HRESULT Rewrap(IUnknown* /*cryptoService*/, const GUID* /*wrappingId*/, void* /*passThrough*/,
                   void* /*keyHandle*/) override {
        return S_FALSE;
    }

private:
    // Returns whether the pointer is non-null, after passing the same test to VQ_RUNTIME_CHECK.
    // The methods still return E_INVALIDARG when it is null.
    template <class T> static bool Valid(T* pointer) {
        VQ_RUNTIME_CHECK(pointer != nullptr);
        return pointer != nullptr;
    }

    // Takes ownership of name, which is null for a close, and frees the name of any store open
    // before.
    void SetOpenStore(CountedString name) {
        CountedStringFree(m_store);
        m_store = name;
        // The remembered index path belongs to the store that was open.
        CountedStringFree(m_indexPath);
        m_indexPath = nullptr;
    }

    // Joins name onto m_root with no name checks, so callers make those checks first. On success
    // path owns the joined text.
    HRESULT JoinRoot(const WCHAR* name, HeapText* path) {
        WCHAR* joined = nullptr;
        HRESULT hr = PathJoin(m_root, name, &joined);
        if (FAILED(hr))
            return hr;
        path->reset(joined);
        return S_OK;
    }

    // <root>/<store> for a store operation.
    HRESULT StorePath(const WCHAR* store, HeapText* path) {
        // The order of checks sets which error wins: null gives E_INVALIDARG, then a missing
        // SetPath gives E_NOT_INITIALIZED, then an improper name gives E_INVALIDARG. For example,
        // StorePath("..") before SetPath gives E_NOT_INITIALIZED.
        if (!Valid(store))
            return E_INVALIDARG;
        if (!m_initialised)
            return E_NOT_INITIALIZED;
        if (!IsPlainName(store))
            return E_INVALIDARG;
        return JoinRoot(store, path);
    }

    // <root>/<open store>/<folder>.
    HRESULT FolderPath(const WCHAR* folder, HeapText* path) {
        // Same order as StorePath, with an open store also required. The folder does not have to
        // exist yet, which CreateFolder relies on.
        if (!Valid(folder))
            return E_INVALIDARG;
        if (!m_initialised || m_store == nullptr)
            return E_NOT_INITIALIZED;
        if (!IsPlainName(folder))
            return E_INVALIDARG;
        WCHAR* joined = nullptr;
        HRESULT hr = PathJoin3(m_root, m_store, folder, &joined);
        if (FAILED(hr))
            return hr;
        path->reset(joined);
        return S_OK;
    }

    // <root>/<open store>/<folder>/<entry>; E_NOTFOUND when folder is not one.
    HRESULT EntryPath(const WCHAR* entry, const WCHAR* folder, HeapText* path) {
        // The folder is checked before the entry name, so when both are bad the folder's error
        // wins. A folder that is not a directory gives E_NOTFOUND before the entry is looked for.
        if (!Valid(entry))
            return E_INVALIDARG;
        HeapText folderPath;
        HRESULT hr = FolderPath(folder, &folderPath);
        if (FAILED(hr))
            return hr;
        if (!IsPlainName(entry))
            return E_INVALIDARG;
        if (!IsExistingDir(folderPath.get()))
            return E_NOTFOUND;
        WCHAR* joined = nullptr;
        hr = PathJoin(folderPath.get(), entry, &joined);
        if (FAILED(hr))
            return hr;
        path->reset(joined);
        return S_OK;
    }

    // <root>/<store>/<store>.xml, remembered for the open store.
    HRESULT ComposeIndexPath() {
        // For example, with store "trust" open the file name is "trust.xml" inside the store's
        // directory. The temporary name is freed whether or not the join succeeds. m_indexPath is
        // replaced only when the whole path was built, so a failure keeps the previous cached
        // path.
        if (!m_initialised || m_store == nullptr)
            return E_NOT_INITIALIZED;
        CountedString fileName = nullptr;
        HRESULT hr = FormatCountedString(&fileName, L"%ls.xml", m_store);
        if (FAILED(hr))
            return hr;
        WCHAR* joined = nullptr;
        hr = PathJoin3(m_root, m_store, fileName, &joined);
        CountedStringFree(fileName);
        if (FAILED(hr))
            return hr;
        CountedString path = CountedStringDup(joined);
        free(joined);
        if (path == nullptr)
            return E_OUTOFMEMORY;
        CountedStringFree(m_indexPath);
        m_indexPath = path;
        return S_OK;
    }

    // Set only by a successful SetPath and never cleared.
    bool m_initialised = false;
    // Owned copy of the root given to SetPath; null until then.
    CountedString m_root = nullptr;
    // Owned name of the open store as the caller spelled it, or null when none is open.
    CountedString m_store = nullptr;
    // Cached index path for m_store, rebuilt by ComposeIndexPath and dropped whenever the open
    // store changes.
    CountedString m_indexPath = nullptr;
};

} // namespace

// Creates a bare object with no root; every store operation gives E_NOT_INITIALIZED until SetPath
// succeeds.
HRESULT CreateSafeStorageObject(iSafeStorage** out) {
    VQ_RUNTIME_CHECK(out != nullptr);
    if (out == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CSafeStorage>::CreateInstance(IID_iSafeStorage,
                                                               reinterpret_cast<void**>(out));
}

// Sets the object to the root GetCertStoreRoot reports. SetPath copies it, so the root text is
// freed here in every case. On any failure the new object is released and *out is not written.
HRESULT CreateDirectorySafeStorage(iSafeStorage** out) {
    iSafeStorage* storage = nullptr;
    HRESULT hr = CreateSafeStorageObject(&storage);
    if (FAILED(hr))
        return hr;
    WCHAR* root = nullptr;
    hr = GetCertStoreRoot(&root);
    // Without a set-up root there is nothing to copy.
    if (SUCCEEDED(hr))
        hr = storage->SetPath(root);
    else
        hr = E_OUTOFMEMORY;
    free(root);
    if (FAILED(hr)) {
        storage->Release();
        return hr;
    }
    *out = storage;
    return S_OK;
}
