// The wrapping collection.
#include "access/wrappings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "access/internal/recordutil.h"
#include "pki/certapi.h"
#include "pki/certfiles.h"
#include "pki/certholders.h"
#include "runtime/checks.h"
#include "storage/record.h"

using namespace accessrec;

namespace {

// Each entry allows any number of binary records (type 6) under one of the three wrapping tags,
// and the all-zero entry ends the table; reading and writing both use this schema, so a tag
// missing here could be neither written nor read.
const RecordSchemaEntry kCollectionSchema[] = {
    {kTagWrappingPassword, 0, RECORD_TYPE_BINARY6, 0, RECORD_COUNT_UNLIMITED},
    {kTagWrappingCertificate, 0, RECORD_TYPE_BINARY6, 0, RECORD_COUNT_UNLIMITED},
    {kTagWrappingIndirect, 0, RECORD_TYPE_BINARY6, 0, RECORD_COUNT_UNLIMITED},
    {0, 0, 0, 0, 0},
};

// A new empty wrapping of a kind as iCtlWrapping with one reference.
HRESULT NewWrapping(uint32_t kind, iCtlWrapping** out) {
    // Each factory hands out its kind interface with one reference. The QueryInterface below adds
    // a second reference for the caller, and the Release drops the factory's, so the result holds
    // exactly one. An unknown kind returns before anything is created.
    IUnknown* object = nullptr;
    HRESULT hr;
    switch (kind) {
    case kWrappingKindPassword: {
        iCtlWrappingPwd* w = nullptr;
        hr = CreateWrappingPwd(&w);
        object = w;
        break;
    }
    case kWrappingKindCertificate: {
        iCtlWrappingRSA* w = nullptr;
        hr = CreateWrappingRSA(&w);
        object = w;
        break;
    }
    case kWrappingKindIndirect: {
        iCtlWrappingInd* w = nullptr;
        hr = CreateWrappingInd(&w);
        object = w;
        break;
    }
    default:
        return E_INTERNAL;
    }
    if (FAILED(hr))
        return hr;
    hr = object->QueryInterface(IID_iCtlWrapping, reinterpret_cast<void**>(out));
    object->Release();
    return hr;
}

// Oldest first; equal times by the ids' bytes; a failing getter makes a tie.
bool EarlierAccess(iCtlWrapping* a, iCtlWrapping* b) {
    // The times start at zero so that a getter failing on the first call still leaves defined
    // values before the early return.
    uint64_t ta = 0, tb = 0;
    if (FAILED(a->GetCreationTime(&ta)) || FAILED(b->GetCreationTime(&tb)))
        return false;
    if (ta != tb)
        return ta < tb;
    GUID ia, ib;
    if (FAILED(a->GetId(&ia)) || FAILED(b->GetId(&ib)))
        return false;
    // Byte order of the ids, not field order, breaks ties. For example, two accesses created at
    // the same time whose ids start with bytes 0x01 and 0x02 are ordered with the 0x01 one first.
    return memcmp(&ia, &ib, sizeof(GUID)) < 0;
}

class CWrappings : public virtual CVQInternalComRootTpl<CWrappings>,
                   public virtual iCtlWrappings,
                   public virtual iCtlEncoderDecoder,
                   public virtual iCtlObject {
public:
    VQ_COM_ROOT_IUNKNOWN(CWrappings)
    VQ_INTERFACE_MAP_BEGIN(iCtlWrappings)
    VQ_INTERFACE_ENTRY(iCtlWrappings)
    VQ_INTERFACE_ENTRY(iCtlEncoderDecoder)
    VQ_INTERFACE_ENTRY(iCtlObject)
    VQ_INTERFACE_MAP_END()

    ~CWrappings() override { Clear(); }

    uint32_t GetCount() override { return static_cast<uint32_t>(list_.size()); }

    HRESULT GetInfos(VQCA_AccessInfo** infos, uint32_t* count) override {
        // The runtime check reports a null out pointer; the test after it keeps release builds
        // from writing through it.
        VQ_RUNTIME_CHECK(infos != nullptr && count != nullptr);
        if (infos == nullptr || count == nullptr)
            return E_POINTER;
        *infos = nullptr;
        *count = 0;
        if (list_.empty())
            return S_OK;
        // calloc zeroes every entry, so when a later GetAccessInfo fails, the entries not yet
        // filled are still zero when the whole array is freed.
        auto* array = static_cast<VQCA_AccessInfo*>(calloc(list_.size(), sizeof(VQCA_AccessInfo)));
        if (array == nullptr)
            return E_OUTOFMEMORY;
        for (size_t i = 0; i < list_.size(); ++i) {
            HRESULT hr = list_[i]->GetAccessInfo(&array[i]);
            if (FAILED(hr)) {
                FreeAccessInfoArray(array, static_cast<uint32_t>(list_.size()));
                return hr;
            }
        }
        *infos = array;
        *count = static_cast<uint32_t>(list_.size());
        return S_OK;
    }

    HRESULT GetAt(uint32_t position, iCtlWrapping** wrapping) override {
        // Positions are 1-based: with three wrappings, positions 1 to 3 map to list_[0] to
        // list_[2], and 0 or 4 give E_NOTFOUND.
        if (position == 0 || position > list_.size())
            return E_NOTFOUND;
        if (wrapping != nullptr) {
            *wrapping = list_[position - 1];
            (*wrapping)->AddRef();
        }
        return S_OK;
    }

    HRESULT Find(const GUID* id, iCtlWrapping** wrapping, uint32_t* position) override {
        VQ_RUNTIME_CHECK(id != nullptr);
        if (id == nullptr)
            return E_POINTER;
        for (size_t i = 0; i < list_.size(); ++i) {
            GUID current;
            // A failing GetId ends the search with that error instead of skipping the wrapping, so
            // a later match is not reported.
            HRESULT hr = list_[i]->GetId(&current);
            if (FAILED(hr))
                return hr;
            if (memcmp(&current, id, sizeof(GUID)) != 0)
                continue;
            if (wrapping != nullptr) {
                *wrapping = list_[i];
                list_[i]->AddRef();
            }
            if (position != nullptr)
                *position = static_cast<uint32_t>(i + 1);
            return S_OK;
        }
        return E_NOTFOUND;
    }

    HRESULT GetAll(iCtlWrapping*** wrappings, uint32_t* count) override {
        if (wrappings != nullptr) {
            // At least one slot is allocated so that an empty collection still hands out a
            // non-null array, which the caller frees like any other.
            auto** array = static_cast<iCtlWrapping**>(
                calloc(list_.empty() ? 1 : list_.size(), sizeof(iCtlWrapping*)));
            if (array == nullptr)
                return E_OUTOFMEMORY;
            for (size_t i = 0; i < list_.size(); ++i) {
                array[i] = list_[i];
                array[i]->AddRef();
            }
            *wrappings = array;
        }
        if (count != nullptr)
            *count = static_cast<uint32_t>(list_.size());
        return S_OK;
    }

    HRESULT GetIds(IEnumGUID** ids) override {
        VQ_RUNTIME_CHECK(ids != nullptr);
        if (ids == nullptr)
            return E_POINTER;
        // The ids are gathered first, so a failing GetId returns before any enumerator exists.
        std::vector<GUID> copy;
        try {
            copy.resize(list_.size());
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        for (size_t i = 0; i < list_.size(); ++i) {
            HRESULT hr = list_[i]->GetId(&copy[i]);
            if (FAILED(hr))
                return hr;
        }
        return CreateGuidEnumerator(copy.data(), static_cast<uint32_t>(copy.size()), ids);
    }

    HRESULT RemoveAt(uint32_t position) override {
        if (position == 0 || position > list_.size())
            return E_NOTFOUND;
        iCtlWrapping* wrapping = list_[position - 1];
        // The entry is erased before the release, so the list never holds a pointer whose
        // reference has already been dropped.
        list_.erase(list_.begin() + (position - 1));
        wrapping->Release();
        return S_OK;
    }

    HRESULT Add(iCtlWrapping* wrapping) override {
        VQ_RUNTIME_CHECK(wrapping != nullptr);
        if (wrapping == nullptr)
            return E_POINTER;
        try {
            // The reference is taken only after push_back succeeds, so an out-of-memory failure
            // leaves the wrapping's count unchanged.
            list_.push_back(wrapping);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        wrapping->AddRef();
        return S_OK;
    }

    HRESULT CreateWrapping(uint32_t kind, iCtlWrapping** wrapping) override {
        VQ_RUNTIME_CHECK(wrapping != nullptr);
        if (wrapping == nullptr)
            return E_POINTER;
        iCtlWrapping* fresh = nullptr;
        HRESULT hr = NewWrapping(kind, &fresh);
        if (FAILED(hr))
            return hr;
        // A new wrapping gets the collection's current label as its description; on failure it is
        // released, so nothing leaks and *wrapping is left untouched.
        hr = fresh->SetDescription(labelText_, labelValue_);
        if (FAILED(hr)) {
            fresh->Release();
            return hr;
        }
        *wrapping = fresh;
        return S_OK;
    }

    HRESULT SetLabel(const WCHAR* text, uint32_t value) override {
        // The old text is freed and the new value stored before the copy is made. On out-of-memory
        // the label text ends up null while the value is already the new one.
        CountedStringFree(labelText_);
        labelText_ = nullptr;
        labelValue_ = value;
        if (text != nullptr) {
            labelText_ = CountedStringDup(text);
            if (labelText_ == nullptr)
                return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    HRESULT GetLabel(CountedString* text, uint32_t* value) override {
        if (text != nullptr && labelText_ != nullptr) {
            // The caller gets its own byte copy; when no label text is set, *text is left as the
            // caller passed it.
            CountedString copy =
                CountedStringAllocBytes(labelText_, CountedStringByteLen(labelText_));
            if (copy == nullptr)
                return E_OUTOFMEMORY;
            *text = copy;
        }
        if (value != nullptr)
            *value = labelValue_;
        return S_OK;
    }

    void Clear() override {
        for (iCtlWrapping* wrapping : list_)
            wrapping->Release();
        list_.clear();
        // Item slots and the label are reset too, so a cleared collection matches a new one apart
        // from its reference count.
        items_.Clear();
        CountedStringFree(labelText_);
        labelText_ = nullptr;
        labelValue_ = 0;
    }

    // ---- iCtlEncoderDecoder ----
    HRESULT Encode(BYTE** bytes, uint32_t* size) override {
        VQ_RUNTIME_CHECK(bytes != nullptr && size != nullptr);
        if (bytes == nullptr || size == nullptr)
            return E_POINTER;
        *bytes = nullptr;
        *size = 0;
        // The sorted copy holds its own references; the list keeps its order.
        std::vector<iCtlWrapping*> sorted;
        try {
            // The copy shares the pointers, and the AddRef loop below gives it its own references,
            // so the wrappings stay alive while they are encoded even if other code releases them.
            sorted = list_;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        for (iCtlWrapping* wrapping : sorted)
            wrapping->AddRef();
        // stable_sort keeps list order among wrappings that EarlierAccess treats as equal,
        // including those whose getters failed. For example, creation times 5, 3, 3 (ids A and B)
        // in list order encode as the 3-A, 3-B, 5 wrappings.
        std::stable_sort(sorted.begin(), sorted.end(), EarlierAccess);
        HRESULT hr = EncodeSorted(sorted, bytes, size);
        for (iCtlWrapping* wrapping : sorted)
            wrapping->Release();
        return hr;
    }

    HRESULT Decode(const BYTE* bytes, uint32_t size) override {
        // What Encode writes for an empty collection (no bytes) reads back as
        // empty, so owners can store and reload a collection without accesses.
        if (size == 0)
            return S_OK;
        RecordHolder reader;
        // The reader parses against the same three-tag schema that EncodeSorted writes with.
        HRESULT hr = reader.Create(2, kCollectionSchema);
        if (SUCCEEDED(hr))
            hr = RecordParse(reader.get(), bytes, size);
        if (FAILED(hr))
            return hr;
        const struct {
            uint16_t tag;
            uint32_t kind;
        } kinds[] = {{kTagWrappingPassword, kWrappingKindPassword},
                     {kTagWrappingCertificate, kWrappingKindCertificate},
                     {kTagWrappingIndirect, kWrappingKindIndirect}};
        for (const auto& k : kinds) {
            // Occurrences are counted from 1 for each tag. E_NOTFOUND only ends that tag; any
            // other error stops the whole decode. Wrappings already added before a failing item
            // stay in the list.
            for (uint32_t occurrence = 1;; ++occurrence) {
                const BYTE* item = nullptr;
                uint32_t length = 0;
                hr = RecordGetBinary6(reader.get(), k.tag, occurrence, &item, &length);
                if (hr == E_NOTFOUND)
                    break;
                if (FAILED(hr))
                    return hr;
                // An empty item is skipped rather than decoded into an empty wrapping.
                if (length == 0)
                    continue;
                hr = DecodeOne(k.kind, item, length);
                if (FAILED(hr))
                    return hr;
            }
        }
        return S_OK;
    }

    // ---- iCtlObject ----
    HRESULT Clone(IUnknown** out) override {
        VQ_RUNTIME_CHECK(out != nullptr);
        if (out == nullptr)
            return E_POINTER;
        CWrappings* copy = new (std::nothrow) CWrappings();
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        // The copy holds one reference from here on, so the Release in the failure path destroys
        // it together with any wrappings already added to it.
        copy->CVQInternalComRootTpl<CWrappings>::AddRef();
        HRESULT hr = copy->SetLabel(labelText_, labelValue_);
        // The label is copied before the wrappings. Each wrapping is deep-copied through its own
        // Clone and added in list order; item slots are not copied.
        for (size_t i = 0; SUCCEEDED(hr) && i < list_.size(); ++i) {
            iCtlObject* object = nullptr;
            hr = list_[i]->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(&object));
            if (FAILED(hr))
                break;
            IUnknown* cloned = nullptr;
            hr = object->Clone(&cloned);
            object->Release();
            if (FAILED(hr))
                break;
            iCtlWrapping* wrapping = nullptr;
            hr = cloned->QueryInterface(IID_iCtlWrapping, reinterpret_cast<void**>(&wrapping));
            cloned->Release();
            if (FAILED(hr))
                break;
            hr = copy->Add(wrapping);
            wrapping->Release();
        }
        if (FAILED(hr)) {
            copy->CVQInternalComRootTpl<CWrappings>::Release();
            return hr;
        }
        *out = static_cast<IUnknown*>(static_cast<iCtlWrappings*>(copy));
        return S_OK;
    }
    // Slots are kept by index and released by Clear.
    void SetItem(uint32_t index, IUnknown* object) override { items_.Set(index, object); }
    IUnknown* GetItem(uint32_t index) override { return items_.Get(index); }

private:
    HRESULT EncodeSorted(const std::vector<iCtlWrapping*>& sorted, BYTE** bytes, uint32_t* size) {
        RecordHolder writer;
        HRESULT hr = writer.Create(1, kCollectionSchema);
        for (size_t i = 0; SUCCEEDED(hr) && i < sorted.size(); ++i) {
            uint16_t tag;
            // The record tag follows the wrapping's own reported type, not the interface it was
            // added through. Any other type ends encoding with E_INTERNAL.
            switch (sorted[i]->GetType()) {
            case kWrappingKindPassword:
                tag = kTagWrappingPassword;
                break;
            case kWrappingKindCertificate:
                tag = kTagWrappingCertificate;
                break;
            case kWrappingKindIndirect:
                tag = kTagWrappingIndirect;
                break;
            default:
                return E_INTERNAL;
            }
            iCtlEncoderDecoder* codec = nullptr;
            hr =
                sorted[i]->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&codec));
            if (FAILED(hr))
                break;
            BYTE* record = nullptr;
            uint32_t length = 0;
            hr = codec->Encode(&record, &length);
            codec->Release();
            if (SUCCEEDED(hr))
                hr = RecordPutBinary6(writer.get(), tag, record, length);
            // Each encoded wrapping holds its wrapped key, so the temporary buffer is wiped before
            // it is freed, whether or not the put succeeded.
            if (record != nullptr) {
                memset(record, 0, length);
                free(record);
            }
        }
        if (FAILED(hr))
            return hr;
        // The finished record is written to the caller's out parameters only when every wrapping
        // was put.
        return HandOutFinished(writer.get(), bytes, size);
    }

    HRESULT DecodeOne(uint32_t kind, const BYTE* item, uint32_t length) {
        iCtlWrapping* wrapping = nullptr;
        HRESULT hr = NewWrapping(kind, &wrapping);
        if (FAILED(hr))
            return hr;
        iCtlEncoderDecoder* codec = nullptr;
        hr = wrapping->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&codec));
        if (SUCCEEDED(hr)) {
            // The record is decoded into a fresh wrapping of the kind named by its tag; the
            // wrapping itself rejects bytes that do not match its kind.
            hr = codec->Decode(item, length);
            codec->Release();
        }
        if (SUCCEEDED(hr))
            hr = wrapping->SetDescription(labelText_, labelValue_);
        if (SUCCEEDED(hr))
            hr = Add(wrapping);
        // Add took the list's own reference, so the creation reference is dropped here on success
        // and on failure alike.
        wrapping->Release();
        return hr;
    }

    std::vector<iCtlWrapping*> list_; // one reference each
    CVQCtlItemSlots items_;
    // Label text and value copied into the description of each wrapping created or decoded here.
    CountedString labelText_ = nullptr;
    uint32_t labelValue_ = 0;
};

// A decoded certificate object over a copy of the bytes.
HRESULT LoadCertificate(CountedString bytes, iCertApi** out) {
    iCertApi* certificate = nullptr;
    HRESULT hr = CreateCertApi(&certificate);
    if (FAILED(hr))
        return hr;
    // The caller keeps its bytes. On any failure the half-made object is released and *out is not
    // written.
    hr = certificate->SetEncodedCopy(&bytes);
    if (SUCCEEDED(hr))
        hr = certificate->Decode();
    if (FAILED(hr)) {
        certificate->Release();
        return hr;
    }
    *out = certificate;
    return S_OK;
}

// Whether a certificate wrapping holds another certificate of the holder of
// `given` (whose bytes are `givenBytes`).
bool OtherCertificateOfHolder(iCtlWrapping* wrapping, CountedString givenBytes, iCertApi* given) {
    iCtlWrappingRSA* rsa = nullptr;
    if (FAILED(wrapping->QueryInterface(IID_iCtlWrappingRSA, reinterpret_cast<void**>(&rsa))))
        return false;
    CountedString bytes = nullptr;
    HRESULT hr = rsa->GetCertificate(&bytes);
    rsa->Release();
    // A stored certificate that is missing, empty or byte-equal to the given one is never a match,
    // and the fetched bytes are freed on that path too.
    if (FAILED(hr) || CountedStringByteLen(bytes) == 0 || CompareBlobs(bytes, givenBytes) == 0) {
        CountedStringFree(bytes);
        return false;
    }
    iCertApi* other = nullptr;
    hr = LoadCertificate(bytes, &other);
    CountedStringFree(bytes);
    if (FAILED(hr))
        return false;
    int same = 0;
    // Only a successful comparison that reports the same holder counts; a comparison error reads
    // as a different holder.
    hr = CompareCertHolders(given, other, &same);
    other->Release();
    return SUCCEEDED(hr) && same != 0;
}

} // namespace

HRESULT FindWrappingForSameHolder(iCtlWrappings* wrappings, CountedString certificate,
                                  iCtlWrapping** wrapping) {
    if (wrappings == nullptr || certificate == nullptr || wrapping == nullptr)
        return E_INVALIDARG;
    *wrapping = nullptr;
    iCertApi* given = nullptr;
    HRESULT hr = LoadCertificate(certificate, &given);
    if (FAILED(hr))
        return hr;
    const uint32_t count = wrappings->GetCount();
    hr = E_NOTFOUND;
    // The loop runs while hr is still E_NOTFOUND, so it stops at the first match. Positions whose
    // GetAt fails are skipped rather than ending the search.
    for (uint32_t position = 1; position <= count && hr == E_NOTFOUND; ++position) {
        iCtlWrapping* candidate = nullptr;
        if (FAILED(wrappings->GetAt(position, &candidate)))
            continue;
        if (candidate->GetType() == kWrappingKindCertificate &&
            OtherCertificateOfHolder(candidate, certificate, given)) {
            *wrapping = candidate; // the reference GetAt gave
            hr = S_OK;
        } else {
            // Candidates that are not kept give back the reference that GetAt added.
            candidate->Release();
        }
    }
    // The decoded given certificate is released on every path once the search has ended.
    given->Release();
    return hr;
}

HRESULT CreateWrappings(iCtlWrappings** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    // The instance is created and queried for iCtlWrappings in one step, leaving the caller with
    // the only reference.
    return CVQInternalComRootTpl<CWrappings>::CreateInstance(IID_iCtlWrappings,
                                                             reinterpret_cast<void**>(out));
}
