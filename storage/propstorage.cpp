// CCFPropertyStorage and CCFEnumSTATPROPSTG.
#include "storage/internal/propstorage.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/comroot.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "storage/cfapi.h"
#include "storage/filestream.h"

namespace {

// Any failure is mapped to a storage status, and every success code, S_FALSE included, comes back
// as S_OK.
HRESULT Converted(HRESULT hr) {
    return FAILED(hr) ? MapToStorageStatus(hr) : S_OK;
}

// Wraps an engine property enumerator as IEnumSTATPROPSTG. CFPropEnumStart returns the first item
// together with the enumerator, so this class holds that item until the first Next or Skip takes
// it.
class CCFEnumSTATPROPSTG : public virtual CVQInternalComRootTpl<CCFEnumSTATPROPSTG>,
                           public virtual IEnumSTATPROPSTG {
public:
    // held_.name starts null, so the destructor's free is harmless when Start never filled it or
    // the name was already handed out.
    CCFEnumSTATPROPSTG() { memset(&held_, 0, sizeof held_); }
    // Frees a held first name the caller never took, then releases the engine enumerator.
    // enumerator_ stays null when the set was empty.
    ~CCFEnumSTATPROPSTG() override {
        free(held_.name);
        if (enumerator_ != nullptr)
            CFPropEnumRelease(enumerator_);
    }

    VQ_COM_ROOT_IUNKNOWN(CCFEnumSTATPROPSTG)
    VQ_INTERFACE_MAP_BEGIN(IEnumSTATPROPSTG)
    VQ_INTERFACE_ENTRY(IEnumSTATPROPSTG)
    VQ_INTERFACE_MAP_END()

    HRESULT Start(CFPropSetHandle* set) {
        // An empty set yields E_CF_NO_MORE_ELEMENTS and no enumerator. That counts as success: the
        // object then reports S_FALSE from every Next and Skip.
        HRESULT hr = CFPropEnumStart(set, &held_, &enumerator_);
        if (hr == E_CF_NO_MORE_ELEMENTS) {
            exhausted_ = true;
            return S_OK;
        }
        if (FAILED(hr))
            return hr;
        pending_ = true;
        return S_OK;
    }

    // Fills up to count items, and each name is a malloc copy that the caller must free. Running
    // out after i items returns S_FALSE with fetched = i. For example, count 5 with 3 items left
    // gives fetched 3.
    HRESULT Next(DWORD count, STATPROPSTG* array, DWORD* fetched) override {
        if (array == nullptr)
            return E_STG_INVALID_PARAMETER;
        if (exhausted_ || count == 0) {
            if (fetched != nullptr)
                *fetched = 0;
            return exhausted_ ? S_FALSE : S_OK;
        }
        memset(array, 0, count * sizeof(STATPROPSTG));
        for (DWORD i = 0; i < count; ++i) {
            CFPropStat stat;
            HRESULT hr = Take(&stat);
            if (hr == E_CF_NO_MORE_ELEMENTS) {
                if (fetched != nullptr)
                    *fetched = i;
                return S_FALSE;
            }
            // On a failure, the names already placed in the array are freed and nulled, so the
            // caller owns nothing from this call.
            if (FAILED(hr)) {
                for (DWORD j = 0; j < i; ++j) {
                    free(array[j].lpwstrName);
                    array[j].lpwstrName = nullptr;
                }
                return MapToStorageStatus(hr);
            }
            array[i].lpwstrName = stat.name;
            array[i].propid = stat.id;
            array[i].vt = static_cast<VARTYPE>(stat.vartype);
        }
        if (fetched != nullptr)
            *fetched = count;
        return S_OK;
    }

    // Takes items and frees their names. It returns S_FALSE when the set runs out before count
    // items are skipped.
    HRESULT Skip(DWORD count) override {
        if (exhausted_)
            return S_FALSE;
        for (DWORD i = 0; i < count; ++i) {
            CFPropStat stat;
            HRESULT hr = Take(&stat);
            if (hr == E_CF_NO_MORE_ELEMENTS)
                return S_FALSE;
            if (FAILED(hr))
                return MapToStorageStatus(hr);
            free(stat.name);
        }
        return S_OK;
    }

    HRESULT Reset() override { return E_NOTIMPL; }
    HRESULT Clone(IEnumSTATPROPSTG**) override { return E_NOTIMPL; }

private:
    // The held first item, then the engine's next ones; the name passes to
    // the caller.
    HRESULT Take(CFPropStat* stat) {
        // The first take after Start hands over held_, and nulling its name moves ownership to the
        // caller so the destructor cannot free it twice. Later takes zero stat and ask the engine.
        if (pending_) {
            pending_ = false;
            *stat = held_;
            held_.name = nullptr;
            return S_OK;
        }
        memset(stat, 0, sizeof *stat);
        return CFPropEnumNext(enumerator_, stat);
    }

    CFPropEnumHandle* enumerator_ = nullptr;
    // True while held_ has not been handed out yet.
    bool pending_ = false;
    // Set only when Start found the set empty.
    bool exhausted_ = false;
    CFPropStat held_;
};

// Implements IPropertyStorage over a CFPropSetHandle that it owns and closes in its destructor.
// Enumerators from Enum hold engine enumerators on the same set, and CFPropSetClose only marks the
// set closing while any of them remain open.
class CCFPropertyStorage : public virtual CVQInternalComRootTpl<CCFPropertyStorage>,
                           public virtual IPropertyStorage {
public:
    explicit CCFPropertyStorage(CFPropSetHandle* set) : set_(set) {}
    ~CCFPropertyStorage() override {
        if (set_ != nullptr)
            CFPropSetClose(set_);
    }

    VQ_COM_ROOT_IUNKNOWN(CCFPropertyStorage)
    VQ_INTERFACE_MAP_BEGIN(IPropertyStorage)
    VQ_INTERFACE_ENTRY(IPropertyStorage)
    VQ_INTERFACE_MAP_END()

    HRESULT ReadMultiple(DWORD count, const PROPSPEC* specs, PROPVARIANT* values) override {
        // A zero count returns S_FALSE before the pointers are checked.
        if (count == 0)
            return S_FALSE;
        if (specs == nullptr || values == nullptr)
            return E_STG_INVALID_PARAMETER;
        // The result is S_OK if at least one property was read, and S_FALSE if every one was
        // absent or unreadable, which leaves those values untouched. A failure stops the loop, and
        // values filled so far stay with the caller.
        bool anyRead = false;
        for (DWORD i = 0; i < count; ++i) {
            HRESULT hr = ReadOne(specs[i], &values[i]);
            if (FAILED(hr))
                return hr;
            anyRead = anyRead || hr == S_OK;
        }
        return anyRead ? S_OK : S_FALSE;
    }

    // The given properties replace the whole content of the set rather than being merged into it.
    // Descriptors point into the caller's PROPVARIANTs, except for stream values, which are copied
    // into buffers.
    HRESULT WriteMultiple(DWORD count, const PROPSPEC* specs, const PROPVARIANT* values,
                          PROPID firstNamedId) override {
        if (count > 0 && (specs == nullptr || values == nullptr))
            return E_STG_INVALID_PARAMETER;
        // Sized count + 1 so a zero count still gets a block, and null can only mean out of
        // memory.
        CFPropDesc* descs = static_cast<CFPropDesc*>(calloc(count + 1, sizeof(CFPropDesc)));
        if (descs == nullptr)
            return E_OUTOFMEMORY;
        // Stream values are read into buffers of their own, freed at the end.
        void** buffers = static_cast<void**>(calloc(count + 1, sizeof(void*)));
        if (buffers == nullptr) {
            free(descs);
            return E_OUTOFMEMORY;
        }
        HRESULT hr = S_OK;
        // Describing stops at the first failure, and nothing is written to the set in that case.
        for (DWORD i = 0; i < count && SUCCEEDED(hr); ++i)
            hr = Describe(specs[i], values[i], &descs[i], &buffers[i]);
        if (SUCCEEDED(hr))
            hr = Converted(CFPropSetWrite(set_, count, descs, firstNamedId));
        for (DWORD i = 0; i < count; ++i)
            free(buffers[i]);
        free(buffers);
        free(descs);
        return hr;
    }

    // These operations are unsupported. Commit and Revert do nothing and report success.
    HRESULT DeleteMultiple(DWORD, const PROPSPEC*) override { return E_NOTIMPL; }
    HRESULT ReadPropertyNames(DWORD, const PROPID*, WCHAR**) override { return E_NOTIMPL; }
    HRESULT WritePropertyNames(DWORD, const PROPID*, const WCHAR* const*) override {
        return E_NOTIMPL;
    }
    HRESULT DeletePropertyNames(DWORD, const PROPID*) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }

    HRESULT Enum(IEnumSTATPROPSTG** enumerator) override {
        if (enumerator == nullptr)
            return E_STG_INVALID_PARAMETER;
        *enumerator = nullptr;
        CCFEnumSTATPROPSTG* object = new (std::nothrow) CCFEnumSTATPROPSTG();
        if (object == nullptr)
            return E_OUTOFMEMORY;
        // The extra reference keeps the object alive through Start and QueryInterface. The closing
        // Release destroys it unless the caller now holds a reference.
        object->AddRef();
        HRESULT hr = object->Start(set_);
        if (SUCCEEDED(hr)) {
            void* out = nullptr;
            hr = object->QueryInterface(IID_IEnumSTATPROPSTG, &out);
            if (SUCCEEDED(hr))
                *enumerator = static_cast<IEnumSTATPROPSTG*>(out);
        }
        object->Release();
        return Converted(hr);
    }

    HRESULT SetTimes(const uint64_t*, const uint64_t*, const uint64_t*) override {
        return E_NOTIMPL;
    }
    HRESULT SetClass(const CLSID&) override { return E_NOTIMPL; }
    HRESULT Stat(STATPROPSETSTG*) override { return E_NOTIMPL; }

private:
    // PRSPEC_PROPID selects by ID with a null name. Any other kind uses lpwstr as the name and
    // leaves id as it was.
    static void Select(const PROPSPEC& spec, CFPropDesc* desc) {
        if (spec.ulKind == PRSPEC_PROPID) {
            desc->name = nullptr;
            desc->id = spec.propid;
        } else {
            desc->name = spec.lpwstr;
        }
    }

    // S_OK when the property was read into *value, S_FALSE when it was left
    // alone, a failure when the whole call must stop.
    HRESULT ReadOne(const PROPSPEC& spec, PROPVARIANT* value) {
        // The first CFPropSetRead passes no buffer and learns the vartype and size. A second read
        // then fills a buffer sized for that type.
        CFPropDesc desc;
        memset(&desc, 0, sizeof desc);
        Select(spec, &desc);
        // A by-name spec with a null string is skipped as unreadable.
        if (spec.ulKind != PRSPEC_PROPID && desc.name == nullptr)
            return S_FALSE;
        if (CFPropSetRead(set_, &desc) != S_OK)
            return S_FALSE;
        const uint32_t vartype = desc.vartype;
        const uint32_t size = desc.size;
        void* buffer = nullptr;
        switch (vartype) {
        case VT_I2:
        case VT_UI4: {
            // Reads into a copy, so a failed read leaves *value unchanged.
            PROPVARIANT read = *value;
            desc.data =
                vartype == VT_I2 ? static_cast<void*>(&read.iVal) : static_cast<void*>(&read.ulVal);
            if (CFPropSetRead(set_, &desc) != S_OK)
                return S_FALSE;
            read.vt = static_cast<VARTYPE>(vartype);
            *value = read;
            return S_OK;
        }
        case VT_BSTR:
            // The stored 4 zero bytes land on the counted string's terminator.
            buffer = CountedStringAllocBytes(nullptr, size - 4);
            break;
        default:
            // Stream and blob values land here. At least one byte is allocated, so an empty value
            // still gets a non-null buffer.
            buffer = malloc(size == 0 ? 1 : size);
            break;
        }
        if (buffer == nullptr)
            return E_OUTOFMEMORY;
        desc.data = buffer;
        if (CFPropSetRead(set_, &desc) != S_OK) {
            // The buffer is freed the same way it was allocated for its type.
            FreeValue(vartype, buffer);
            return S_FALSE;
        }
        if (vartype == VT_STREAM) {
            IStream* stream = nullptr;
            HRESULT hr = CreateMemoryStream(buffer, size, 1, &stream);
            if (FAILED(hr))
                return MapToStorageStatus(hr);
            value->vt = VT_STREAM;
            value->pStream = stream;
        } else if (vartype == VT_BSTR) {
            value->vt = VT_BSTR;
            value->bstrVal = static_cast<WCHAR*>(buffer);
        } else {
            value->vt = VT_BLOB;
            value->blob.cbSize = size;
            value->blob.pBlobData = static_cast<BYTE*>(buffer);
        }
        return S_OK;
    }

    // BSTR buffers come from CountedStringAllocBytes, so they must go back through
    // CountedStringFree.
    static void FreeValue(uint32_t vartype, void* buffer) {
        if (vartype == VT_BSTR)
            CountedStringFree(static_cast<WCHAR*>(buffer));
        else
            free(buffer);
    }

    // A kind that is neither PRSPEC_LPWSTR nor PRSPEC_PROPID keeps the null name that calloc gave
    // the descriptor.
    static HRESULT Describe(const PROPSPEC& spec, const PROPVARIANT& value, CFPropDesc* desc,
                            void** buffer) {
        if (spec.ulKind == PRSPEC_LPWSTR || spec.ulKind == PRSPEC_PROPID)
            Select(spec, desc);
        else
            desc->id = 0; // no name, and an ID the set refuses
        desc->vartype = value.vt;
        switch (value.vt) {
        case VT_I2:
            desc->size = 2;
            desc->data = const_cast<int16_t*>(&value.iVal);
            return S_OK;
        case VT_UI4:
            desc->size = 4;
            desc->data = const_cast<uint32_t*>(&value.ulVal);
            return S_OK;
        case VT_BSTR: {
            // The payload and, right behind it, the counted string's 4 zero bytes.
            static const WCHAR kEmpty[1] = {0};
            // The written length counts the 4 zero bytes that follow the payload, matching what
            // ReadOne subtracts.
            desc->size = CountedStringByteLen(value.bstrVal) + 4;
            desc->data = value.bstrVal != nullptr ? value.bstrVal : const_cast<WCHAR*>(kEmpty);
            return S_OK;
        }
        case VT_BLOB:
            desc->size = value.blob.cbSize;
            desc->data = value.blob.pBlobData;
            return S_OK;
        case VT_STREAM:
            return ReadStreamValue(value.pStream, desc, buffer);
        default:
            // Only VT_I2, VT_UI4, VT_BSTR, VT_BLOB and VT_STREAM can be written.
            return E_STG_INVALID_PARAMETER;
        }
    }

    // The bytes of a stream value, from the stream's current position on.
    static HRESULT ReadStreamValue(IStream* stream, CFPropDesc* desc, void** buffer) {
        // Sizes the buffer from Stat, but desc->size takes the bytes actually read. A stream
        // positioned past its start therefore yields fewer bytes. Streams of 4 GiB or more are
        // refused because set sizes are 32-bit.
        if (stream == nullptr)
            return E_STG_INVALID_PARAMETER;
        STATSTG stat;
        memset(&stat, 0, sizeof stat);
        HRESULT hr = stream->Stat(&stat, STATFLAG_NONAME);
        if (FAILED(hr))
            return MapToStorageStatus(hr);
        if (stat.cbSize >= 0x100000000ull)
            return E_STG_INVALID_PARAMETER;
        const uint32_t size = static_cast<uint32_t>(stat.cbSize);
        *buffer = malloc(size == 0 ? 1 : size);
        if (*buffer == nullptr)
            return E_OUTOFMEMORY;
        DWORD got = 0;
        if (size > 0) {
            hr = stream->Read(*buffer, size, &got);
            if (FAILED(hr))
                return MapToStorageStatus(hr);
        }
        desc->size = got;
        desc->data = *buffer;
        return S_OK;
    }

    CFPropSetHandle* set_;
};

} // namespace

// Takes ownership of set in every case. It closes the set itself when out is null or allocation
// fails. Otherwise the object closes it when its last reference goes, which is at the Release
// below if QueryInterface failed.
HRESULT CreateCFPropertyStorageObject(CFPropSetHandle* set, const IID& iid, void** out) {
    if (out == nullptr) {
        CFPropSetClose(set);
        return E_INVALIDARG;
    }
    *out = nullptr;
    CCFPropertyStorage* object = new (std::nothrow) CCFPropertyStorage(set);
    if (object == nullptr) {
        CFPropSetClose(set);
        return E_OUTOFMEMORY;
    }
    object->AddRef();
    HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return Converted(hr);
}
