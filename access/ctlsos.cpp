// The rescue control and its record.
#include "access/ctlsos.h"

#include <cstring>
#include <vector>

#include "access/internal/recordutil.h"
#include "storage/record.h"

using namespace accessrec;

namespace {

// One row per tag of the outer record, ended by a row of zeros; the outer record holds nothing but
// entry records, each stored as a type-6 binary item.
const RecordSchemaEntry kSosSchema[] = {
    {kTagSosEntry, 0, RECORD_TYPE_BINARY6, 0, 1},
    {0, 0, 0, 0, 0},
};

// The data item is optional for the codec so that a missing one is reported
// as bad data, like an empty one.
const RecordSchemaEntry kSosEntrySchema[] = {
    {kTagSosId, 0, RECORD_TYPE_GUID, 1, 1},
    {kTagSosData, 0, RECORD_TYPE_BINARY5, 0, 1},
    {kTagSosIv, 0, RECORD_TYPE_BINARY5, 0, 1},
    {0, 0, 0, 0, 0},
};

// One rescue entry. It has no destructor, so its buffers are released only through DropEntry. The
// copy pushed into entries_ takes over its pointers, and a local entry that fails halfway must be
// dropped by hand.
struct SosEntry {
    GUID id = {};
    CountedString iv = nullptr;   // owned, null when absent
    CountedString data = nullptr; // owned
};

// Both buffers are wiped before they go, and the pointers are nulled so the entry no longer refers
// to them.
void DropEntry(SosEntry& entry) {
    WipeCountedString(entry.iv);
    WipeCountedString(entry.data);
    entry.iv = nullptr;
    entry.data = nullptr;
}

// Copies of an entry's buffers into the optional outputs; nothing handed out
// on failure.
HRESULT CopyOut(const SosEntry& entry, GUID* id, CountedString* iv, CountedString* data) {
    // Both copies are made before any output is written, so a failed copy leaves the caller's
    // outputs as they were.
    CountedString ivCopy = nullptr, dataCopy = nullptr;
    if (iv != nullptr && entry.iv != nullptr) {
        ivCopy = CopyCountedBytes(entry.iv);
        if (ivCopy == nullptr)
            return E_OUTOFMEMORY;
    }
    if (data != nullptr) {
        dataCopy = CopyCountedBytes(entry.data);
        if (dataCopy == nullptr) {
            // The iv copy made just before is wiped so it is not left behind when the data copy
            // fails.
            WipeCountedString(ivCopy);
            return E_OUTOFMEMORY;
        }
    }
    if (id != nullptr)
        *id = entry.id;
    // When the entry has no iv, the iv output is not touched at all, so a caller that asks for it
    // should set it to null first.
    if (iv != nullptr && ivCopy != nullptr)
        *iv = ivCopy;
    if (data != nullptr)
        *data = dataCopy;
    return S_OK;
}

class CCtlSos : public virtual CVQInternalComRootTpl<CCtlSos>,
                public virtual iCtlSos,
                public virtual iCtlEncoderDecoder,
                public virtual iCtlObject {
public:
    VQ_COM_ROOT_IUNKNOWN(CCtlSos)
    VQ_INTERFACE_MAP_BEGIN(iCtlSos)
    VQ_INTERFACE_ENTRY(iCtlSos)
    VQ_INTERFACE_ENTRY(iCtlEncoderDecoder)
    VQ_INTERFACE_ENTRY(iCtlObject)
    VQ_INTERFACE_MAP_END()

    ~CCtlSos() override { ClearEntries(); }

    void ClearEntries() {
        for (SosEntry& entry : entries_)
            DropEntry(entry);
        entries_.clear();
    }

    // There is no check for an id already present: a second entry with the same id is appended,
    // and FindEntry returns the first.
    HRESULT AddEntry(const GUID* id, CountedString iv, CountedString data) override {
        if (id == nullptr)
            return E_INVALIDARG;
        SosEntry entry;
        entry.id = *id;
        if (iv != nullptr) {
            entry.iv = CopyCountedBytes(iv);
            if (entry.iv == nullptr)
                return E_OUTOFMEMORY;
        }
        // data is copied whether or not it is null. If that copy fails, the iv copy made above is
        // released through DropEntry.
        entry.data = CopyCountedBytes(data);
        if (entry.data == nullptr) {
            DropEntry(entry);
            return E_OUTOFMEMORY;
        }
        entries_.push_back(entry);
        return S_OK;
    }

    // A linear search comparing all 16 bytes of each id. A failed copy of the outputs is reported
    // as 0, the same as no match.
    uint32_t FindEntry(const GUID* id, CountedString* iv, CountedString* data) override {
        if (id == nullptr)
            return 0;
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (memcmp(&entries_[i].id, id, sizeof(GUID)) != 0)
                continue;
            if (FAILED(CopyOut(entries_[i], nullptr, iv, data)))
                return 0;
            return static_cast<uint32_t>(i + 1);
        }
        return 0;
    }

    uint32_t GetCount() override { return static_cast<uint32_t>(entries_.size()); }

    // Positions are 1-based: index 1 is entries_[0], and index 0 is refused like one past the end.
    HRESULT GetAt(uint32_t index, GUID* id, CountedString* iv, CountedString* data) override {
        if (index == 0 || index > entries_.size())
            return E_NOTFOUND;
        return CopyOut(entries_[index - 1], id, iv, data);
    }

    HRESULT RemoveAt(uint32_t index) override {
        if (index == 0 || index > entries_.size())
            return E_NOTFOUND;
        // The buffers are wiped before the erase, and every later entry moves down one position,
        // so positions taken before a removal go stale.
        DropEntry(entries_[index - 1]);
        entries_.erase(entries_.begin() + (index - 1));
        return S_OK;
    }

    HRESULT Encode(BYTE** bytes, uint32_t* size) override;
    HRESULT Decode(const BYTE* bytes, uint32_t size) override;

    // Builds the copy through the public factory and AddEntry, which copies every buffer; a failed
    // add releases the partial copy. The final QueryInterface adds the caller's reference before
    // the factory's one is dropped, leaving exactly one.
    HRESULT Clone(IUnknown** out) override {
        if (out == nullptr)
            return E_INVALIDARG;
        *out = nullptr;
        iCtlSos* copy = nullptr;
        HRESULT hr = CreateCtlSos(&copy);
        if (FAILED(hr))
            return hr;
        for (const SosEntry& entry : entries_) {
            hr = copy->AddEntry(&entry.id, entry.iv, entry.data);
            if (FAILED(hr)) {
                copy->Release();
                return hr;
            }
        }
        hr = copy->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
        copy->Release();
        return hr;
    }
    // The rescue control keeps no item slots: any object passed in is ignored and none is ever
    // handed out.
    void SetItem(uint32_t, IUnknown*) override {}
    IUnknown* GetItem(uint32_t) override { return nullptr; }

private:
    std::vector<SosEntry> entries_;
};

// hr carries the first failure through the loop and stops it; with no entries, the outer record is
// finished with nothing in it. Each entry gets a record of its own, written into outer as one
// occurrence of kTagSosEntry.
HRESULT CCtlSos::Encode(BYTE** bytes, uint32_t* size) {
    if (bytes == nullptr || size == nullptr)
        return E_INVALIDARG;
    RecordHolder outer;
    HRESULT hr = outer.Create(RECORD_MODE_WRITE, kSosSchema);
    for (const SosEntry& entry : entries_) {
        if (FAILED(hr))
            break;
        RecordHolder inner;
        hr = inner.Create(RECORD_MODE_WRITE, kSosEntrySchema);
        if (SUCCEEDED(hr))
            hr = RecordPutGuid(inner.get(), kTagSosId, &entry.id);
        if (SUCCEEDED(hr))
            hr = RecordPutBinary5(inner.get(), kTagSosData, entry.data,
                                  CountedStringByteLen(entry.data));
        // An empty or absent iv writes no iv item, which Decode reads back as an entry without an
        // iv.
        if (SUCCEEDED(hr) && CountedStringByteLen(entry.iv) != 0)
            hr = RecordPutBinary5(inner.get(), kTagSosIv, entry.iv, CountedStringByteLen(entry.iv));
        const BYTE* innerBytes = nullptr;
        uint32_t innerSize = 0;
        if (SUCCEEDED(hr))
            hr = RecordFinish(inner.get(), &innerBytes, &innerSize);
        // The inner bytes are put into outer before inner leaves scope at the end of this
        // iteration.
        if (SUCCEEDED(hr))
            hr = RecordPutBinary6(outer.get(), kTagSosEntry, innerBytes, innerSize);
    }
    if (FAILED(hr))
        return hr;
    return HandOutFinished(outer.get(), bytes, size);
}

// Unlike the extension map, the control is emptied first, so a decoded record replaces what was
// held. Occurrences are read from 1 upwards until the codec reports E_NOTFOUND, and entries
// decoded before a failure stay in the control.
HRESULT CCtlSos::Decode(const BYTE* bytes, uint32_t size) {
    ClearEntries();
    // An empty control encodes to nothing; reading nothing gives it back.
    if (size == 0)
        return S_OK;
    RecordHolder outer;
    HRESULT hr = outer.Create(RECORD_MODE_READ, kSosSchema);
    if (SUCCEEDED(hr))
        hr = RecordParse(outer.get(), bytes, size);
    if (FAILED(hr))
        return hr;
    for (uint32_t occurrence = 1;; ++occurrence) {
        const BYTE* item = nullptr;
        uint32_t itemSize = 0;
        hr = RecordGetBinary6(outer.get(), kTagSosEntry, occurrence, &item, &itemSize);
        if (hr == E_NOTFOUND)
            return S_OK;
        if (FAILED(hr))
            return hr;
        // An empty entry record is skipped rather than treated as bad data.
        if (itemSize == 0)
            continue;
        RecordHolder inner;
        hr = inner.Create(RECORD_MODE_READ, kSosEntrySchema);
        if (SUCCEEDED(hr))
            hr = RecordParse(inner.get(), item, itemSize);
        GUID id = {};
        if (SUCCEEDED(hr))
            hr = RecordGetGuid(inner.get(), kTagSosId, 1, &id);
        const BYTE* data = nullptr;
        uint32_t dataSize = 0;
        if (SUCCEEDED(hr)) {
            hr = RecordGetBinary5(inner.get(), kTagSosData, 1, &data, &dataSize);
            // A missing data item and an empty one both end the decode with E_INVALID_DATA.
            if (hr == E_NOTFOUND || (SUCCEEDED(hr) && dataSize == 0))
                hr = E_INVALID_DATA;
        }
        const BYTE* iv = nullptr;
        uint32_t ivSize = 0;
        if (SUCCEEDED(hr)) {
            hr = RecordGetBinary5(inner.get(), kTagSosIv, 1, &iv, &ivSize);
            // An absent iv is not an error; ivSize 0 leaves entry.iv null below.
            if (hr == E_NOTFOUND) {
                hr = S_OK;
                ivSize = 0;
            }
        }
        if (FAILED(hr))
            return hr;
        SosEntry entry;
        entry.id = id;
        entry.data = CountedStringAllocBytes(data, dataSize);
        if (ivSize != 0)
            entry.iv = CountedStringAllocBytes(iv, ivSize);
        if (entry.data == nullptr || (ivSize != 0 && entry.iv == nullptr)) {
            DropEntry(entry);
            return E_OUTOFMEMORY;
        }
        entries_.push_back(entry);
    }
}

} // namespace

// Creates the instance through the COM root, answering IID_iCtlSos with one reference.
HRESULT CreateCtlSos(iCtlSos** sos) {
    if (sos == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CCtlSos>::CreateInstance(IID_iCtlSos,
                                                          reinterpret_cast<void**>(sos));
}
