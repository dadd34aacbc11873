// CCFStorage and its element enumerator CCFEnumSTATSTG.
#include "storage/internal/cfstorage.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/comroot.h"
#include "runtime/status.h"
#include "storage/internal/cfinternal.h"
#include "storage/internal/cfstream.h"
#include "storage/internal/propstorage.h"
#include "storage/propset.h"

namespace {

constexpr uint64_t kWholeStream = 0xFFFFFFFFFFFFFFFFull;

HRESULT Mapped(HRESULT hr) {
    return FAILED(hr) ? MapToStorageStatus(hr) : S_OK;
}

// Releases an interface pointer at the end of a scope.
template <class I> struct Holder {
    I* p = nullptr;
    ~Holder() {
        if (p != nullptr)
            p->Release();
    }
};

class CCFEnumSTATSTG : public virtual CVQInternalComRootTpl<CCFEnumSTATSTG>,
                       public virtual IEnumSTATSTG {
public:
    CCFEnumSTATSTG() { memset(&element_, 0, sizeof element_); }
    ~CCFEnumSTATSTG() override {
        if (enumerator_ != nullptr)
            CFEnumRelease(enumerator_);
    }

    VQ_COM_ROOT_IUNKNOWN(CCFEnumSTATSTG)
    VQ_INTERFACE_MAP_BEGIN(IEnumSTATSTG)
    VQ_INTERFACE_ENTRY(IEnumSTATSTG)
    VQ_INTERFACE_MAP_END()

    HRESULT Start(CFStorageHandle* storage) {
        HRESULT hr = CFEnumStart(storage, &element_, &enumerator_);
        if (hr == E_CF_NO_MORE_ELEMENTS) {
            atEnd_ = true;
            return S_OK;
        }
        if (FAILED(hr))
            return hr;
        buffered_ = true;
        return S_OK;
    }

    HRESULT Next(DWORD count, STATSTG* array, DWORD* fetched) override {
        if (array == nullptr)
            return E_STG_INVALID_PARAMETER;
        if (atEnd_ || count == 0) {
            if (fetched != nullptr)
                *fetched = 0;
            return atEnd_ ? S_FALSE : S_OK;
        }
        memset(array, 0, count * sizeof(STATSTG));
        for (DWORD i = 0; i < count; ++i) {
            HRESULT hr = Take();
            if (SUCCEEDED(hr))
                hr = FillStatFromElement(element_, STATFLAG_DEFAULT, &array[i]);
            if (hr == E_CF_NO_MORE_ELEMENTS) {
                if (fetched != nullptr)
                    *fetched = i;
                return S_FALSE;
            }
            if (FAILED(hr)) {
                for (DWORD j = 0; j < i; ++j) {
                    free(array[j].pwcsName);
                    array[j].pwcsName = nullptr;
                }
                return MapToStorageStatus(hr);
            }
        }
        if (fetched != nullptr)
            *fetched = count;
        return S_OK;
    }

    HRESULT Skip(DWORD count) override {
        if (atEnd_)
            return S_FALSE;
        for (DWORD i = 0; i < count; ++i) {
            HRESULT hr = Take();
            if (hr == E_CF_NO_MORE_ELEMENTS)
                return S_FALSE;
            if (FAILED(hr))
                return MapToStorageStatus(hr);
        }
        return S_OK;
    }

    HRESULT Reset() override { return E_NOTIMPL; }
    HRESULT Clone(IEnumSTATSTG**) override { return E_NOTIMPL; }

private:
    // Puts the next element into element_: the one fetched ahead first.
    HRESULT Take() {
        if (buffered_) {
            buffered_ = false;
            return S_OK;
        }
        return CFEnumNext(enumerator_, &element_);
    }

    CFEnumHandle* enumerator_ = nullptr;
    bool buffered_ = false;
    bool atEnd_ = false;
    CFElementStat element_;
};

class CCFStorage : public virtual CVQInternalComRootTpl<CCFStorage>,
                   public virtual IStorage,
                   public virtual IPropertySetStorage,
                   public virtual IVQCFSEQUENTIALSTORAGE,
                   public virtual IVQCFRESIZE,
                   public virtual IVQCFWRITEHOLD {
public:
    explicit CCFStorage(CFStorageHandle* handle) : handle_(handle) {}
    ~CCFStorage() override {
        if (handle_ != nullptr)
            CFReleaseStorage(handle_);
    }

    VQ_COM_ROOT_IUNKNOWN(CCFStorage)
    VQ_INTERFACE_MAP_BEGIN(IStorage)
    VQ_INTERFACE_ENTRY(IStorage)
    VQ_INTERFACE_ENTRY(IPropertySetStorage)
    VQ_INTERFACE_ENTRY(IVQCFSEQUENTIALSTORAGE)
    VQ_INTERFACE_ENTRY(IVQCFRESIZE)
    VQ_INTERFACE_ENTRY(IVQCFWRITEHOLD)
    VQ_INTERFACE_MAP_END()

    // ---- IStorage ----

    HRESULT CreateStream(const WCHAR* name, DWORD, DWORD, DWORD, IStream** stream) override {
        if (stream == nullptr)
            return E_STG_INVALID_PARAMETER;
        *stream = nullptr;
        CFStreamHandle* h = nullptr;
        HRESULT hr = CFCreateStream(handle_, name, 0, &h);
        return StreamObject(hr, h, stream);
    }

    HRESULT OpenStream(const WCHAR* name, void*, DWORD mode, DWORD, IStream** stream) override {
        if (stream == nullptr)
            return E_STG_INVALID_PARAMETER;
        *stream = nullptr;
        CFStreamHandle* h = nullptr;
        HRESULT hr = CFOpenStream(handle_, name, CreateFlag(mode), &h);
        return StreamObject(hr, h, stream);
    }

    HRESULT CreateStorage(const WCHAR* name, DWORD, DWORD, DWORD, IStorage** storage) override {
        if (storage == nullptr)
            return E_STG_INVALID_PARAMETER;
        *storage = nullptr;
        CFStorageHandle* h = nullptr;
        HRESULT hr = CFCreateStorage(handle_, name, 0, &h);
        return StorageObject(hr, h, storage);
    }

    HRESULT OpenStorage(const WCHAR* name, IStorage*, DWORD mode, WCHAR**, DWORD,
                        IStorage** storage) override {
        if (storage == nullptr)
            return E_STG_INVALID_PARAMETER;
        *storage = nullptr;
        CFStorageHandle* h = nullptr;
        HRESULT hr = CFOpenStorage(handle_, name, CreateFlag(mode), &h);
        return StorageObject(hr, h, storage);
    }

    HRESULT CopyTo(DWORD excludedIidCount, const IID* excludedIids, WCHAR** excludedNames,
                   IStorage* destination) override {
        if (excludedIidCount != 0 || excludedIids != nullptr || excludedNames != nullptr ||
            destination == nullptr)
            return E_STG_INVALID_PARAMETER;
        HRESULT hr = CopyPass(eCFTypeStream, destination);
        if (SUCCEEDED(hr))
            hr = CopyPass(eCFTypeStorage, destination);
        return Mapped(hr);
    }

    HRESULT MoveElementTo(const WCHAR*, IStorage*, const WCHAR*, DWORD) override {
        return E_NOTIMPL;
    }
    // Every change is already written through; debug builds check the file.
    HRESULT Commit(DWORD) override {
        if (handle_ != nullptr && CFValidStorage(handle_))
            CFSelfCheck(handle_->file, "a commit");
        return S_OK;
    }
    HRESULT Revert() override { return S_OK; }

    HRESULT EnumElements(DWORD, void*, DWORD, IEnumSTATSTG** enumerator) override {
        if (enumerator == nullptr)
            return E_STG_INVALID_PARAMETER;
        *enumerator = nullptr;
        CCFEnumSTATSTG* object = new (std::nothrow) CCFEnumSTATSTG();
        if (object == nullptr)
            return E_OUTOFMEMORY;
        object->AddRef();
        HRESULT hr = object->Start(handle_);
        if (SUCCEEDED(hr)) {
            void* out = nullptr;
            hr = object->QueryInterface(IID_IEnumSTATSTG, &out);
            if (SUCCEEDED(hr))
                *enumerator = static_cast<IEnumSTATSTG*>(out);
        }
        object->Release();
        return Mapped(hr);
    }

    HRESULT DestroyElement(const WCHAR* name) override {
        return Mapped(CFDestroyElement(handle_, name));
    }

    HRESULT RenameElement(const WCHAR* oldName, const WCHAR* newName) override {
        return Mapped(CFRenameElement(handle_, oldName, newName));
    }

    HRESULT SetElementTimes(const WCHAR* name, const uint64_t* creation, const uint64_t*,
                            const uint64_t* modification) override {
        return Mapped(CFSetElementTimes(handle_, name, creation, modification));
    }

    HRESULT SetClass(const CLSID& clsid) override { return Mapped(CFSetClass(handle_, &clsid, 1)); }

    HRESULT SetStateBits(DWORD, DWORD) override { return E_NOTIMPL; }

    HRESULT Stat(STATSTG* statstg, DWORD flag) override {
        if (flag != STATFLAG_NONAME || statstg == nullptr)
            return E_STG_INVALID_PARAMETER; // a storage never gives its name
        CFElementStat element;
        memset(&element, 0, sizeof element);
        HRESULT hr = CFStatStorage(handle_, &element);
        if (FAILED(hr))
            return MapToStorageStatus(hr);
        statstg->pwcsName = nullptr;
        statstg->type = 1;
        statstg->cbSize = element.size;
        statstg->mtime = element.modificationTime;
        statstg->ctime = element.creationTime;
        statstg->atime = element.modificationTime;
        statstg->clsid = element.clsid;
        statstg->grfMode |= STGM_READWRITE;
        return S_OK;
    }

    // ---- IPropertySetStorage ----

    HRESULT Create(const FMTID& fmtid, const CLSID* clsid, DWORD flags, DWORD,
                   IPropertyStorage** set) override {
        if (set == nullptr)
            return E_STG_INVALID_PARAMETER;
        *set = nullptr;
        WCHAR name[CF_PROPSET_NAME_LENGTH + 1];
        CFPropSetNameFromFmtid(&fmtid, name);
        CFPropSetHandle* ps = nullptr;
        HRESULT hr = CFPropSetCreate(
            handle_, &fmtid, name, clsid,
            flags == PROPSETFLAG_NONSIMPLE ? uint32_t{eCFPropSetNonSimple} : 0u, &ps);
        return SetObject(hr, ps, set);
    }

    HRESULT Open(const FMTID& fmtid, DWORD mode, IPropertyStorage** set) override {
        if (set == nullptr)
            return E_STG_INVALID_PARAMETER;
        *set = nullptr;
        WCHAR name[CF_PROPSET_NAME_LENGTH + 1];
        CFPropSetNameFromFmtid(&fmtid, name);
        uint32_t flags = CreateFlag(mode);
        if ((mode & (STGM_WRITE | STGM_READWRITE)) == 0)
            flags |= eCFHandleReadOnly;
        CFPropSetHandle* ps = nullptr;
        HRESULT hr = CFPropSetOpen(handle_, &fmtid, name, flags, &ps);
        return SetObject(hr, ps, set);
    }

    HRESULT Delete(const FMTID& fmtid) override {
        WCHAR name[CF_PROPSET_NAME_LENGTH + 1];
        CFPropSetNameFromFmtid(&fmtid, name);
        return Mapped(CFPropSetDelete(handle_, &fmtid, name));
    }

    HRESULT Enum(IEnumSTATPROPSETSTG**) override { return E_NOTIMPL; }

    // ---- IVQCFSEQUENTIALSTORAGE ----

    HRESULT BeginSequential(DWORD) override { return S_OK; }
    HRESULT EndSequential() override { return S_OK; }

    HRESULT GetFileInfo(VQCFFILEINFO* info) override {
        if (info == nullptr)
            return E_CF_INVALID_ARGUMENT;
        CFFileInfo file;
        memset(&file, 0, sizeof file);
        HRESULT hr = CFGetFileInfo(handle_, &file);
        if (FAILED(hr))
            return hr;
        info->size = file.size;
        info->sectorSize = file.sectorSize;
        info->miniCutoff = file.miniCutoff;
        info->fileKnown = file.fileKnown;
        info->device = file.device;
        info->inode = file.inode;
        info->changeTimeNs = file.changeTimeNs;
        return hr;
    }

    HRESULT ReadAt(void* buffer, DWORD length, uint64_t offset, DWORD* done) override {
        if (buffer == nullptr || done == nullptr)
            return E_CF_INVALID_ARGUMENT;
        return CFReadAt(handle_, buffer, length, offset, done);
    }

    HRESULT WriteAt(const void* data, DWORD length, uint64_t offset, DWORD* done) override {
        if (data == nullptr || done == nullptr)
            return E_CF_INVALID_ARGUMENT;
        return CFWriteAt(handle_, data, length, offset, done);
    }

    // ---- IVQCFWRITEHOLD ----

    HRESULT HoldWrites(BOOL hold) override { return Mapped(CFHoldWrites(handle_, hold ? 1u : 0u)); }

    // ---- IVQCFRESIZE ----

    HRESULT Resize(int32_t onlyIfWasteful) override {
        return Mapped(CFCompact(handle_, static_cast<uint32_t>(onlyIfWasteful)));
    }

private:
    static uint32_t CreateFlag(DWORD mode) {
        return (mode & STGM_CREATE) ? uint32_t{eCFHandleCreate} : 0u;
    }

    static HRESULT StreamObject(HRESULT hr, CFStreamHandle* h, IStream** stream) {
        if (FAILED(hr)) {
            if (h != nullptr)
                CFReleaseStream(h);
            return MapToStorageStatus(hr);
        }
        void* out = nullptr;
        hr = CreateCFStreamObject(h, IID_IStream, &out);
        if (SUCCEEDED(hr))
            *stream = static_cast<IStream*>(out);
        return hr;
    }

    static HRESULT StorageObject(HRESULT hr, CFStorageHandle* h, IStorage** storage) {
        if (FAILED(hr)) {
            if (h != nullptr)
                CFReleaseStorage(h);
            return MapToStorageStatus(hr);
        }
        void* out = nullptr;
        hr = CreateCFStorageObject(h, IID_IStorage, &out);
        if (SUCCEEDED(hr))
            *storage = static_cast<IStorage*>(out);
        return hr;
    }

    static HRESULT SetObject(HRESULT hr, CFPropSetHandle* ps, IPropertyStorage** set) {
        if (FAILED(hr)) {
            if (ps != nullptr)
                CFPropSetClose(ps);
            return MapToStorageStatus(hr);
        }
        void* out = nullptr;
        hr = CreateCFPropertyStorageObject(ps, IID_IPropertyStorage, &out);
        if (SUCCEEDED(hr))
            *set = static_cast<IPropertyStorage*>(out);
        return hr;
    }

    // One pass of CopyTo over the elements of one type; unmapped statuses.
    HRESULT CopyPass(uint32_t type, IStorage* destination) {
        CFElementStat element;
        memset(&element, 0, sizeof element);
        CFEnumHandle* e = nullptr;
        HRESULT hr = CFEnumStart(handle_, &element, &e);
        while (SUCCEEDED(hr)) {
            if (element.type == type)
                hr = type == eCFTypeStream ? CopyStream(element.name, destination)
                                           : CopyStorage(element.name, destination);
            if (SUCCEEDED(hr))
                hr = CFEnumNext(e, &element);
        }
        if (e != nullptr)
            CFEnumRelease(e);
        return hr == E_CF_NO_MORE_ELEMENTS ? S_OK : hr;
    }

    // A destination stream of the same name is replaced.
    HRESULT CopyStream(const WCHAR* name, IStorage* destination) {
        destination->DestroyElement(name);
        Holder<IStream> target, source;
        HRESULT hr = destination->CreateStream(name, STGM_CREATE | STGM_READWRITE, 0, 0, &target.p);
        if (SUCCEEDED(hr))
            hr = OpenStream(name, nullptr, 0, 0, &source.p);
        if (SUCCEEDED(hr))
            hr = source.p->CopyTo(target.p, kWholeStream, nullptr, nullptr);
        return hr;
    }

    // A destination storage of the same name is opened and filled, keeping
    // its other elements.
    HRESULT CopyStorage(const WCHAR* name, IStorage* destination) {
        Holder<IStorage> target, source;
        HRESULT hr = destination->OpenStorage(name, nullptr, STGM_CREATE | STGM_READWRITE, nullptr,
                                              0, &target.p);
        if (SUCCEEDED(hr))
            hr = OpenStorage(name, nullptr, 0, nullptr, 0, &source.p);
        if (SUCCEEDED(hr))
            hr = source.p->CopyTo(0, nullptr, nullptr, target.p);
        return hr;
    }

    CFStorageHandle* handle_;
};

} // namespace

HRESULT CreateCFStorageObject(CFStorageHandle* handle, const IID& iid, void** out) {
    if (out == nullptr) {
        CFReleaseStorage(handle);
        return E_INVALIDARG;
    }
    *out = nullptr;
    CCFStorage* object = new (std::nothrow) CCFStorage(handle);
    if (object == nullptr) {
        CFReleaseStorage(handle);
        return E_OUTOFMEMORY;
    }
    object->AddRef();
    HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return Mapped(hr);
}
