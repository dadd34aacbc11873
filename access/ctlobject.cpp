// The item slots and the extension map of the access-control record objects.
#include "access/ctlobject.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "access/internal/recordutil.h"
#include "storage/record.h"

using namespace accessrec;

// ---- Item slots ----

void CVQCtlItemSlots::Set(uint32_t index, IUnknown* object) {
    // Slots are numbered from 1 to kCount. An index outside that range is silently ignored.
    if (index < 1 || index > kCount)
        return;
    // Referenced before the old one goes, so that storing the same object twice
    // never drops its last reference.
    if (object != nullptr)
        object->AddRef();
    // Index 1 maps to items_[0].
    IUnknown* old = items_[index - 1];
    items_[index - 1] = object;
    if (old != nullptr)
        old->Release();
}

// Returns a new reference that the caller must Release. It is null for an empty slot or an index
// out of range.
IUnknown* CVQCtlItemSlots::Get(uint32_t index) const {
    if (index < 1 || index > kCount)
        return nullptr;
    IUnknown* object = items_[index - 1];
    if (object != nullptr)
        object->AddRef();
    return object;
}

// Each slot is nulled before its object is released, so a Release that calls back in finds the
// slot already empty.
void CVQCtlItemSlots::Clear() {
    for (IUnknown*& item : items_) {
        IUnknown* old = item;
        item = nullptr;
        if (old != nullptr)
            old->Release();
    }
}

// ---- Extension map ----

namespace {

// The extension record tag may repeat without limit. Each occurrence is one encoded inner record.
const RecordSchemaEntry kExtensionListSchema[] = {
    {kTagExtensionRecord, 0, RECORD_TYPE_BINARY6, 0, RECORD_COUNT_UNLIMITED},
    {0, 0, 0, 0, 0},
};

// Each inner record carries exactly one id and one value.
const RecordSchemaEntry kExtensionSchema[] = {
    {kTagExtensionId, 0, RECORD_TYPE_GUID, 1, 1},
    {kTagExtensionValue, 0, RECORD_TYPE_BINARY5, 1, 1},
    {0, 0, 0, 0, 0},
};

} // namespace

CVQCtlExtensionsBase::~CVQCtlExtensionsBase() {
    for (auto& item : entries_)
        DropEntry(item.second);
}

// The key is the GUID's bytes. The map's key order therefore sets both the index order of
// GetExtensionAt and the order in which entries are encoded.
CVQCtlExtensionsBase::Key CVQCtlExtensionsBase::KeyOf(const GUID* id) {
    Key key;
    memcpy(key.data(), id, key.size());
    return key;
}

// The object pointer is cleared before Release, so a re-entrant call never sees an object that has
// already been released.
void CVQCtlExtensionsBase::DropEntry(Entry& entry) {
    WipeCountedString(entry.value);
    entry.value = nullptr;
    if (entry.object != nullptr) {
        IUnknown* object = entry.object;
        entry.object = nullptr;
        object->Release();
    }
}

uint32_t CVQCtlExtensionsBase::GetExtensionCount() {
    return static_cast<uint32_t>(entries_.size());
}

// The index is zero-based in key order and is reached by a linear walk. The value is copied before
// the id is written, so on E_OUTOFMEMORY the caller's id is untouched.
HRESULT CVQCtlExtensionsBase::GetExtensionAt(uint32_t index, GUID* id, CountedString* value) {
    if (index >= entries_.size())
        return E_NOTFOUND;
    auto it = entries_.begin();
    std::advance(it, index);
    if (value != nullptr) {
        CountedString copy = CopyCountedBytes(it->second.value);
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        *value = copy;
    }
    if (id != nullptr)
        memcpy(id, it->first.data(), sizeof(GUID));
    return S_OK;
}

// An id that is already present keeps its old value and still returns S_OK. If emplace throws, the
// new copy is wiped and std::bad_alloc becomes E_OUTOFMEMORY.
HRESULT CVQCtlExtensionsBase::AddExtension(const GUID* id, CountedString value) try {
    if (id == nullptr)
        return E_INVALIDARG;
    const Key key = KeyOf(id);
    if (entries_.count(key) != 0)
        return S_OK;
    Entry entry;
    entry.value = CopyCountedBytes(value);
    if (entry.value == nullptr)
        return E_OUTOFMEMORY;
    try {
        entries_.emplace(key, entry);
    } catch (...) {
        WipeCountedString(entry.value);
        throw;
    }
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// The caller owns the returned copy of the value.
HRESULT CVQCtlExtensionsBase::GetExtension(const GUID* id, CountedString* value) {
    if (id == nullptr || value == nullptr)
        return E_INVALIDARG;
    auto it = entries_.find(KeyOf(id));
    if (it == entries_.end())
        return E_NOTFOUND;
    CountedString copy = CopyCountedBytes(it->second.value);
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    *value = copy;
    return S_OK;
}

HRESULT CVQCtlExtensionsBase::RemoveExtension(const GUID* id) {
    if (id == nullptr)
        return E_INVALIDARG;
    auto it = entries_.find(KeyOf(id));
    if (it == entries_.end())
        return E_NOTFOUND;
    // The entry is copied out so that its value and object pointers remain usable after the erase.
    Entry entry = it->second;
    entries_.erase(it);
    DropEntry(entry); // after the erase: a released object may call back into the map
    return S_OK;
}

// The id must already have an entry. The new object is referenced before the old one is released,
// as in CVQCtlItemSlots::Set.
HRESULT CVQCtlExtensionsBase::SetExtensionObject(const GUID* id, IUnknown* object) {
    if (id == nullptr)
        return E_INVALIDARG;
    auto it = entries_.find(KeyOf(id));
    if (it == entries_.end())
        return E_NOTFOUND;
    if (object != nullptr)
        object->AddRef();
    IUnknown* old = it->second.object;
    it->second.object = object;
    if (old != nullptr)
        old->Release();
    return S_OK;
}

// Returns S_OK with a null *object when the entry has no object attached.
HRESULT CVQCtlExtensionsBase::GetExtensionObject(const GUID* id, IUnknown** object) {
    if (id == nullptr || object == nullptr)
        return E_INVALIDARG;
    auto it = entries_.find(KeyOf(id));
    if (it == entries_.end())
        return E_NOTFOUND;
    *object = it->second.object;
    if (*object != nullptr)
        (*object)->AddRef();
    return S_OK;
}

// The swap empties the member map before anything is released, so callbacks made during release
// see no entries.
HRESULT CVQCtlExtensionsBase::RemoveAllExtensions() {
    std::map<Key, Entry> dropped;
    dropped.swap(entries_);
    for (auto& item : dropped)
        DropEntry(item.second);
    return S_OK;
}

// Copies only the values, not the attached objects. Ids the target already has keep their own
// value, and the first failure stops the copy, leaving the earlier entries added.
HRESULT CVQCtlExtensionsBase::CopyExtensionsTo(iCtlExtensions* target) {
    if (target == nullptr)
        return E_INVALIDARG;
    for (const auto& item : entries_) {
        GUID id;
        memcpy(&id, item.first.data(), sizeof id);
        HRESULT hr = target->AddExtension(&id, item.second.value);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT CVQCtlExtensionsBase::EncodeExtensions(BYTE** bytes, uint32_t* size) {
    if (bytes == nullptr || size == nullptr)
        return E_INVALIDARG;
    RecordHolder outer, inner;
    HRESULT hr = outer.Create(RECORD_MODE_WRITE, kExtensionListSchema);
    if (SUCCEEDED(hr))
        hr = inner.Create(RECORD_MODE_WRITE, kExtensionSchema);
    // Entries with an empty value are skipped. The loop condition ends the walk at the first
    // failure.
    for (auto it = entries_.begin(); SUCCEEDED(hr) && it != entries_.end(); ++it) {
        const uint32_t length = CountedStringByteLen(it->second.value);
        if (length == 0)
            continue;
        GUID id;
        memcpy(&id, it->first.data(), sizeof id);
        const BYTE* innerBytes = nullptr;
        uint32_t innerSize = 0;
        hr = RecordPutGuid(inner.get(), kTagExtensionId, &id);
        if (SUCCEEDED(hr))
            hr = RecordPutBinary5(inner.get(), kTagExtensionValue, it->second.value, length);
        if (SUCCEEDED(hr))
            hr = RecordFinish(inner.get(), &innerBytes, &innerSize);
        if (SUCCEEDED(hr))
            hr = RecordPutBinary6(outer.get(), kTagExtensionRecord, innerBytes, innerSize);
        // The inner writer held a value: its buffer is wiped before reuse.
        inner.WipeAndReset();
    }
    // On failure the partly written outer buffer is wiped before returning.
    if (FAILED(hr)) {
        outer.WipeAndReset();
        return hr;
    }
    hr = HandOutFinished(outer.get(), bytes, size);
    outer.WipeAndReset();
    return hr;
}

// Merges into the existing map, and ids already present keep their value. Inner records that fail
// to parse, lack an id, or have an empty value are skipped without error. Only an outer failure or
// E_OUTOFMEMORY ends the decode with a failure.
HRESULT CVQCtlExtensionsBase::DecodeExtensions(const BYTE* bytes, uint32_t size) {
    // An empty map encodes to no bytes at all.
    if (size == 0)
        return S_OK;
    RecordHolder outer, inner;
    HRESULT hr = outer.Create(RECORD_MODE_READ, kExtensionListSchema);
    if (SUCCEEDED(hr))
        hr = inner.Create(RECORD_MODE_READ, kExtensionSchema);
    if (SUCCEEDED(hr))
        hr = RecordParse(outer.get(), bytes, size);
    if (FAILED(hr))
        return hr;
    // Occurrences are numbered from 1. E_NOTFOUND marks the end of the list and counts as success.
    for (uint32_t occurrence = 1;; ++occurrence) {
        const BYTE* item = nullptr;
        uint32_t itemSize = 0;
        hr = RecordGetBinary6(outer.get(), kTagExtensionRecord, occurrence, &item, &itemSize);
        if (hr == E_NOTFOUND)
            return S_OK;
        if (FAILED(hr))
            return hr;
        if (itemSize == 0)
            continue;
        // The inner reader is reset so each occurrence is parsed on its own.
        RecordReset(inner.get());
        if (FAILED(RecordParse(inner.get(), item, itemSize)))
            continue;
        GUID id;
        if (FAILED(RecordGetGuid(inner.get(), kTagExtensionId, 1, &id)))
            continue;
        if (entries_.count(KeyOf(&id)) != 0)
            continue;
        const BYTE* value = nullptr;
        uint32_t valueSize = 0;
        if (FAILED(RecordGetBinary5(inner.get(), kTagExtensionValue, 1, &value, &valueSize)) ||
            valueSize == 0)
            continue;
        // AddExtension makes its own copy, so this temporary is wiped straight away.
        CountedString copy = CountedStringAllocBytes(value, valueSize);
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        hr = AddExtension(&id, copy);
        WipeCountedString(copy);
        if (FAILED(hr))
            return hr;
    }
}

// ---- The free-standing map ----

namespace {

// A free-standing extension map that exposes only iCtlExtensions.
class CExtensionsContainer : public virtual CVQInternalComRootTpl<CExtensionsContainer>,
                             public virtual CVQCtlExtensionsBase {
public:
    VQ_COM_ROOT_IUNKNOWN(CExtensionsContainer)
    VQ_INTERFACE_MAP_BEGIN(iCtlExtensions)
    VQ_INTERFACE_ENTRY(iCtlExtensions)
    VQ_INTERFACE_MAP_END()
};

} // namespace

// A null out is rejected here. Otherwise the new map is handed out as iCtlExtensions.
HRESULT CreateExtensionsContainer(iCtlExtensions** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CExtensionsContainer>::CreateInstance(
        IID_iCtlExtensions, reinterpret_cast<void**>(out));
}
