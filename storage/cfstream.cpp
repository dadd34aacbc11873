// CCFStream: IStream and IVQCFSTREAMMAPPING over one engine stream handle.
#include "storage/internal/cfstream.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "runtime/comroot.h"
#include "runtime/status.h"
#include "storage/internal/cfengine.h"
#include "storage/internal/cfinternal.h"

namespace {

// Size of the one buffer that CopyStreamInChunks allocates (1 MiB). Each read call asks for at
// most this many bytes.
constexpr uint32_t kTransferSize = 1u << 20;

// Owns one engine stream handle and releases it on destruction. Its IStream methods forward to the
// engine: each answers E_UNEXPECTED when the handle is null, and turns engine failures into
// storage status codes through Mapped.
class CCFStream : public virtual CVQInternalComRootTpl<CCFStream>,
                  public virtual IStream,
                  public virtual IVQCFSTREAMMAPPING {
public:
    // Takes ownership of the handle, which may be null. The destructor is the only place it is
    // released.
    explicit CCFStream(CFStreamHandle* handle) : handle_(handle) {}
    ~CCFStream() override {
        if (handle_ != nullptr)
            CFReleaseStream(handle_);
    }

    VQ_COM_ROOT_IUNKNOWN(CCFStream)
    VQ_INTERFACE_MAP_BEGIN(IStream)
    VQ_INTERFACE_ENTRY(IStream)
    VQ_INTERFACE_ENTRY(IVQCFSTREAMMAPPING)
    VQ_INTERFACE_MAP_END()

    HRESULT Read(void* buffer, DWORD count, DWORD* done) override {
        if (handle_ == nullptr)
            return E_UNEXPECTED;
        // Mapped reports every success as S_OK, so any other success code from the engine does not
        // reach the caller.
        return Mapped(CFStreamRead(handle_, buffer, count, done));
    }

    HRESULT Write(const void* data, DWORD count, DWORD* done) override {
        if (handle_ == nullptr)
            return E_UNEXPECTED;
        return Mapped(CFStreamWrite(handle_, data, count, done));
    }

    HRESULT Seek(int64_t move, DWORD origin, uint64_t* newPosition) override {
        if (handle_ == nullptr)
            return E_UNEXPECTED;
        return Mapped(CFStreamSeek(handle_, move, origin, newPosition));
    }

    HRESULT SetSize(uint64_t size) override {
        if (handle_ == nullptr)
            return E_UNEXPECTED;
        return Mapped(CFStreamSetSize(handle_, size));
    }

    HRESULT CopyTo(IStream* destination, uint64_t count, uint64_t* read,
                   uint64_t* written) override {
        if (handle_ == nullptr)
            return E_UNEXPECTED;
        // The handle is passed as the opaque source, and ReadChunk casts it back for CFStreamRead.
        return CopyStreamInChunks(&ReadChunk, handle_, destination, count, read, written);
    }

    // Every change is already written through; debug builds check the file.
    HRESULT Commit(DWORD) override {
        // Commit always returns S_OK. The self-check only runs when the handle is present and
        // valid.
        if (handle_ != nullptr && CFValidStream(handle_))
            CFSelfCheck(handle_->s.file, "a commit");
        return S_OK;
    }
    HRESULT Revert() override { return S_OK; }
    // Byte-range locking is not offered, so both lock methods answer E_NOTIMPL.
    HRESULT LockRegion(uint64_t, uint64_t, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(uint64_t, uint64_t, DWORD) override { return E_NOTIMPL; }

    HRESULT Stat(STATSTG* statstg, DWORD flag) override {
        if (handle_ == nullptr)
            return E_UNEXPECTED;
        if (statstg == nullptr)
            return E_STG_INVALID_PARAMETER;
        CFElementStat element;
        // The element is zeroed first, so any field that CFStatStream does not set reads as zero
        // in FillStatFromElement.
        memset(&element, 0, sizeof element);
        HRESULT hr = CFStatStream(handle_, &element);
        if (FAILED(hr))
            return MapToStorageStatus(hr);
        return FillStatFromElement(element, flag, statstg);
    }

    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

    // Unlike the IStream methods, the engine's result is returned as it is, without
    // MapToStorageStatus.
    HRESULT GetMapping(uint64_t offset, uint64_t* fileOffset, uint64_t* runLength) override {
        if (fileOffset == nullptr || runLength == nullptr)
            return E_CF_INVALID_ARGUMENT;
        return CFStreamMapping(handle_, offset, fileOffset, runLength);
    }

private:
    static HRESULT Mapped(HRESULT hr) { return FAILED(hr) ? MapToStorageStatus(hr) : S_OK; }

    static HRESULT ReadChunk(void* source, void* buffer, uint32_t size, uint32_t* got) {
        return CFStreamRead(static_cast<CFStreamHandle*>(source), buffer, size, got);
    }

    CFStreamHandle* handle_;
};

} // namespace

// The handle's ownership passes to this call on every path: it is released here when out is null
// or the allocation fails, and otherwise it belongs to the object.
HRESULT CreateCFStreamObject(CFStreamHandle* handle, const IID& iid, void** out) {
    if (out == nullptr) {
        CFReleaseStream(handle);
        return E_INVALIDARG;
    }
    *out = nullptr;
    CCFStream* object = new (std::nothrow) CCFStream(handle);
    if (object == nullptr) {
        CFReleaseStream(handle);
        return E_OUTOFMEMORY;
    }
    // The reference taken here keeps the object alive while QueryInterface runs. Release then
    // gives it back, leaving only the reference that a successful QueryInterface added.
    object->AddRef();
    HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return FAILED(hr) ? MapToStorageStatus(hr) : S_OK;
}

HRESULT CopyStreamInChunks(StreamChunkReader read, void* source, IStream* destination,
                           uint64_t count, uint64_t* readTotal, uint64_t* writtenTotal) {
    if (destination == nullptr)
        return E_STG_INVALID_PARAMETER;
    void* buffer = malloc(kTransferSize);
    if (buffer == nullptr)
        return E_OUTOFMEMORY;
    uint64_t copied = 0;
    uint64_t totalWritten = 0;
    HRESULT hr = S_OK;
    // Reads in chunks of at most kTransferSize. For example, count = 2.5 MiB reads 1 MiB, 1 MiB,
    // then 0.5 MiB. A read of zero bytes stops at once.
    while (copied < count) {
        const uint32_t chunk =
            count - copied < kTransferSize ? static_cast<uint32_t>(count - copied) : kTransferSize;
        uint32_t got = 0;
        hr = read(source, buffer, chunk, &got);
        if (FAILED(hr))
            break;
        if (got > 0) {
            DWORD w = 0;
            hr = destination->Write(buffer, got, &w);
            if (FAILED(hr))
                break;
            totalWritten += w;
        }
        copied += got;
        // A short read is taken as the end of the source. The bytes it did return are already
        // written and counted.
        if (got < chunk)
            break;
    }
    free(buffer);
    // On failure the buffer is still freed, but neither total is stored.
    if (FAILED(hr))
        return MapToStorageStatus(hr);
    if (readTotal != nullptr)
        *readTotal = copied;
    if (writtenTotal != nullptr)
        *writtenTotal = totalWritten;
    return S_OK;
}

HRESULT FillStatFromElement(const CFElementStat& element, DWORD flag, STATSTG* statstg) {
    WCHAR* name = nullptr;
    if ((flag & STATFLAG_NONAME) == 0) {
        // The bound is one less than the array length, so a name without a terminator yields at
        // most that many characters. The copy is always terminated. It is allocated with malloc,
        // so it is released with free.
        const size_t length = wcsnlen(element.name, sizeof element.name / sizeof(WCHAR) - 1);
        name = static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR)));
        if (name == nullptr)
            return E_OUTOFMEMORY;
        memcpy(name, element.name, length * sizeof(WCHAR));
        name[length] = 0;
    }
    statstg->pwcsName = name;
    statstg->type = element.type;
    statstg->cbSize = element.size;
    statstg->mtime = element.modificationTime;
    statstg->ctime = element.creationTime;
    // The access time is reported as the modification time.
    statstg->atime = element.modificationTime;
    statstg->clsid = element.clsid;
    // The engine's element description carries no read-only flag: every
    // element is reported read-write.
    statstg->grfMode = STGM_READWRITE;
    statstg->grfLocksSupported = 2;
    statstg->grfStateBits = 0;
    statstg->reserved = 0;
    return S_OK;
}
