// The memory safe storage: stores, folders and entries in ordered maps inside
// the object, gone when it is released. Names order by code point (case
// matters), so listings come sorted.
#include <cstdlib>
#include <cwchar>
#include <map>
#include <new>
#include <string>

#include "pki/safestorage.h"
#include "runtime/checks.h"
#include "runtime/status.h"

namespace {

using Bytes = std::string;
using Folder = std::map<std::wstring, Bytes>;
using Store = std::map<std::wstring, Folder>;

// Copies exactly CountedStringByteLen bytes, zero bytes included. Building the std::string can
// throw std::bad_alloc, which is why each caller wraps it in try.
Bytes BytesOf(CountedString data) {
    return Bytes(reinterpret_cast<const char*>(data), CountedStringByteLen(data));
}

// *out is written only when the copy succeeds. An empty Bytes asks for a zero-byte counted string,
// as ReadIndex does on a new object.
HRESULT CopyOut(const Bytes& bytes, CountedString* out) {
    CountedString copy = CountedStringAllocBytes(bytes.data(), bytes.size());
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    *out = copy;
    return S_OK;
}

// Nests three maps: store name to folders, folder name to entries, entry name to bytes. Nothing
// touches the disk, and the index sits beside the stores rather than inside one.
class CVirtualSafeStorage : public virtual CVQInternalComRootTpl<CVirtualSafeStorage>,
                            public virtual iSafeStorage {
public:
    VQ_COM_ROOT_IUNKNOWN(CVirtualSafeStorage)
    VQ_INTERFACE_MAP_BEGIN(iSafeStorage)
    VQ_INTERFACE_ENTRY(iSafeStorage)
    VQ_INTERFACE_MAP_END()

    HRESULT SetPath(const WCHAR* /*path*/) override {
        // The path is ignored; the call only marks the object as set up, which every store
        // operation requires.
        m_initialised = true;
        return S_OK;
    }

    // With kSafeStorageReplace an existing store is emptied in place, losing all its folders,
    // rather than removed. The store then becomes the open one even when another was open, since
    // there is no E_ALREADY_INITIALIZED check here. The map changes come before m_open changes, so
    // a bad_alloc leaves the open store as it was.
    HRESULT Create(const WCHAR* store, uint32_t flags) override {
        if (!Valid(store))
            return E_INVALIDARG;
        if (!m_initialised)
            return E_NOT_INITIALIZED;
        try {
            std::wstring name(store);
            auto found = m_stores.find(name);
            if (found != m_stores.end()) {
                if ((flags & kSafeStorageReplace) == 0)
                    return E_EXISTS;
                found->second.clear();
            } else {
                m_stores.emplace(name, Store());
            }
            m_open = std::move(name);
            m_hasOpen = true;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // A second Open while a store is open is refused before the name is looked up. Names must
    // match exactly, case included.
    HRESULT Open(const WCHAR* store) override {
        if (!Valid(store))
            return E_INVALIDARG;
        if (!m_initialised)
            return E_NOT_INITIALIZED;
        if (m_hasOpen)
            return E_ALREADY_INITIALIZED;
        try {
            std::wstring name(store);
            if (m_stores.find(name) == m_stores.end())
                return E_NOTFOUND;
            m_open = std::move(name);
            m_hasOpen = true;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // Closing with no store open is not an error; the stores and the index stay.
    HRESULT Close() override {
        if (!m_initialised)
            return E_NOT_INITIALIZED;
        m_hasOpen = false;
        m_open.clear();
        return S_OK;
    }

    // The flags are not looked at: a store that is not empty goes all the same.
    HRESULT Remove(const WCHAR* store, uint32_t /*flags*/) override {
        // The busy test compares names exactly, so with "Trust" open, Remove("trust") erases a
        // store named "trust" if there is one.
        if (!Valid(store))
            return E_INVALIDARG;
        if (!m_initialised)
            return E_NOT_INITIALIZED;
        try {
            std::wstring name(store);
            auto found = m_stores.find(name);
            if (found == m_stores.end())
                return E_NOTFOUND;
            if (m_hasOpen && m_open == name)
                return E_BUSY;
            m_stores.erase(found);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // One index for the whole object: no store needs to be open, and a new
    // object reads as an empty index rather than a missing one.
    HRESULT ReadIndex(CountedString* index) override {
        // The index can be read with no store open and even before SetPath.
        if (!Valid(index))
            return E_INVALIDARG;
        return CopyOut(m_index, index);
    }

    HRESULT WriteIndex(CountedString index) override {
        try {
            // The new bytes are built before the assignment, so on bad_alloc the previous index is
            // kept.
            m_index = BytesOf(index);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    HRESULT IsFolder(const WCHAR* folder, BOOL* isFolder) override {
        // Both pointers are checked before the open store, so a null out gives E_INVALIDARG even
        // when no store is open.
        if (!Valid(folder) || !Valid(isFolder))
            return E_INVALIDARG;
        Store* store = OpenStore();
        if (store == nullptr)
            return E_NOT_INITIALIZED;
        // The lookup builds a std::wstring key from folder, which can throw; that is why it sits
        // inside try.
        try {
            *isFolder = store->count(folder) != 0 ? TRUE : FALSE;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // With kSafeStorageReplace an existing folder is emptied of all its entries in place.
    HRESULT CreateFolder(const WCHAR* folder, uint32_t flags) override {
        if (!Valid(folder))
            return E_INVALIDARG;
        Store* store = OpenStore();
        if (store == nullptr)
            return E_NOT_INITIALIZED;
        try {
            std::wstring name(folder);
            auto found = store->find(name);
            if (found != store->end()) {
                if ((flags & kSafeStorageReplace) == 0)
                    return E_EXISTS;
                found->second.clear();
            } else {
                store->emplace(std::move(name), Folder());
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    HRESULT RemoveFolder(const WCHAR* /*folder*/, uint32_t /*flags*/) override { return E_NOTIMPL; }

    HRESULT WriteEntry(const WCHAR* entry, CountedString data, const WCHAR* folder,
                       uint32_t flags) override {
        // The folder must already exist in the open store; WriteEntry creates no folders.
        if (!Valid(entry) || !Valid(folder))
            return E_INVALIDARG;
        Store* store = OpenStore();
        if (store == nullptr)
            return E_NOT_INITIALIZED;
        try {
            auto found = store->find(folder);
            if (found == store->end())
                return E_NOTFOUND;
            // Both the name and the content are copied before the map changes.
            std::wstring name(entry);
            Bytes content = BytesOf(data);
            auto existing = found->second.find(name);
            if (existing != found->second.end()) {
                if ((flags & kSafeStorageReplace) == 0)
                    return E_EXISTS;
                // The old content ends up in the local and is freed with it. swap does not throw,
                // so the entry is never left half-written.
                existing->second.swap(content);
            } else {
                found->second.emplace(std::move(name), std::move(content));
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // Entries are only ever dropped with their whole store.
    HRESULT DeleteEntry(const WCHAR* /*entry*/, const WCHAR* /*folder*/) override { return S_OK; }

    // The folder and entry lookups each build a temporary key. A missing folder and a missing
    // entry give the same E_NOTFOUND.
    HRESULT ReadEntry(const WCHAR* entry, const WCHAR* folder, CountedString* data) override {
        if (!Valid(entry) || !Valid(folder) || !Valid(data))
            return E_INVALIDARG;
        Store* store = OpenStore();
        if (store == nullptr)
            return E_NOT_INITIALIZED;
        try {
            auto found = store->find(folder);
            if (found == store->end())
                return E_NOTFOUND;
            auto existing = found->second.find(entry);
            if (existing == found->second.end())
                return E_NOTFOUND;
            return CopyOut(existing->second, data);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    // Names come in the map's order, which is code-point order, so folders "b" and "A" list as
    // "A", "b". If WideStrDup fails, the names made so far and the array are freed. An empty store
    // gives a null array with count 0.
    HRESULT ListFolders(WCHAR*** folders, uint32_t* count) override {
        if (!Valid(folders) || !Valid(count))
            return E_INVALIDARG;
        Store* store = OpenStore();
        if (store == nullptr)
            return E_NOT_INITIALIZED;
        WCHAR** list = nullptr;
        if (!store->empty()) {
            list = static_cast<WCHAR**>(calloc(store->size(), sizeof(WCHAR*)));
            if (list == nullptr)
                return E_OUTOFMEMORY;
        }
        uint32_t filled = 0;
        for (const auto& folder : *store) {
            if (FAILED(WideStrDup(folder.first.c_str(), &list[filled]))) {
                for (uint32_t i = 0; i < filled; ++i)
                    free(list[i]);
                free(list);
                return E_OUTOFMEMORY;
            }
            ++filled;
        }
        *folders = list;
        *count = filled;
        return S_OK;
    }

    // The folder pointer found inside try stays valid because nothing in this method changes the
    // map before the listing ends. Each name is copied with its length taken from
    // std::wstring::size, in wide characters.
    HRESULT ListFiles(const WCHAR* folder, CountedString** entries, uint32_t* count) override {
        if (!Valid(folder) || !Valid(entries) || !Valid(count))
            return E_INVALIDARG;
        Store* store = OpenStore();
        if (store == nullptr)
            return E_NOT_INITIALIZED;
        const Folder* found = nullptr;
        try {
            auto it = store->find(folder);
            if (it == store->end())
                return E_NOTFOUND;
            found = &it->second;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        CountedString* list = nullptr;
        if (!found->empty()) {
            list = static_cast<CountedString*>(calloc(found->size(), sizeof(CountedString)));
            if (list == nullptr)
                return E_OUTOFMEMORY;
        }
        uint32_t filled = 0;
        for (const auto& entry : *found) {
            list[filled] = CountedStringAllocLen(entry.first.c_str(), entry.first.size());
            if (list[filled] == nullptr) {
                for (uint32_t i = 0; i < filled; ++i)
                    CountedStringFree(list[i]);
                free(list);
                return E_OUTOFMEMORY;
            }
            ++filled;
        }
        *entries = list;
        *count = filled;
        return S_OK;
    }

    HRESULT Rewrap(IUnknown* /*cryptoService*/, const GUID* /*wrappingId*/, void* /*passThrough*/,
                   void* /*keyHandle*/) override {
        return S_FALSE;
    }

private:
    template <class T> static bool Valid(T* pointer) {
        VQ_RUNTIME_CHECK(pointer != nullptr);
        return pointer != nullptr;
    }

    // The open store, or null when not set up or none is open. The open store
    // is always in the map: Remove refuses it.
    Store* OpenStore() {
        // Also returns null if m_open names no store; Remove prevents that for the open store.
        if (!m_initialised || !m_hasOpen)
            return nullptr;
        auto found = m_stores.find(m_open);
        return found == m_stores.end() ? nullptr : &found->second;
    }

    bool m_initialised = false;
    // Whether a store is open. The empty string is an accepted store name, so this flag, not
    // m_open, says whether a store is open.
    bool m_hasOpen = false;
    std::wstring m_open;
    // The single index for the whole object, shared by every store.
    Bytes m_index;
    // Ordered by std::wstring comparison, that is by code point with case mattering.
    std::map<std::wstring, Store> m_stores;
};

} // namespace

// Creates the object unset. Until SetPath runs every store operation gives E_NOT_INITIALIZED,
// though ReadIndex and WriteIndex already work.
HRESULT CreateVirtualSafeStorageObject(iSafeStorage** out) {
    VQ_RUNTIME_CHECK(out != nullptr);
    if (out == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CVirtualSafeStorage>::CreateInstance(
        IID_iSafeStorage, reinterpret_cast<void**>(out));
}

// SetPath(nullptr) is enough because the path is ignored. If it fails, the object is released and
// *out is not written.
HRESULT CreateMemorySafeStorage(iSafeStorage** out) {
    iSafeStorage* storage = nullptr;
    HRESULT hr = CreateVirtualSafeStorageObject(&storage);
    if (FAILED(hr))
        return hr;
    hr = storage->SetPath(nullptr);
    if (FAILED(hr)) {
        storage->Release();
        return hr;
    }
    *out = storage;
    return S_OK;
}
