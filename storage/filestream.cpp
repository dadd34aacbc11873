// CFileStream (IStream over a disk file through the "FILE" provider) and
// CMemoryStream (IStream over a heap buffer).
#include "storage/filestream.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/securewipe.h"
#include "runtime/comroot.h"
#include "runtime/files.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "storage/cfapi.h"
#include "storage/cfio.h"
#include "storage/internal/cfstream.h"

namespace {

// The largest piece CMemoryStream::CopyTo hands to one destination Write, 1 MiB, which always fits
// the DWORD count.
constexpr uint32_t kTransferSize = 1u << 20;

// Any success, S_FALSE included, collapses to S_OK; failures go through MapToStorageStatus.
HRESULT Mapped(HRESULT hr) {
    return FAILED(hr) ? MapToStorageStatus(hr) : S_OK;
}

// ---- CFileStream ----

class CFileStream : public virtual CVQInternalComRootTpl<CFileStream>, public virtual IStream {
public:
    // The table may be null; Open and Check test for that before any provider call.
    CFileStream() : io_(CFGetFileIoTable()) {}

    ~CFileStream() override {
        // With no handle, Open failed or never ran, but WideStrDup may already have copied the
        // path, so it is still freed, and no wipe runs.
        if (handle_ == nullptr) {
            free(path_);
            return;
        }
        // The provider handle is released before the wipe, so the file is closed when the wipe
        // opens it.
        io_->IoRelease(handle_);
        if (wipeOnRelease_ && path_ != nullptr) {
            // Lift a read-only attribute first, or the wipe could not open the
            // file for writing. Nobody is left to hear about a failure.
            FsSetAttributes(path_, 0x80);
            static const BYTE kZero[1] = {0};
            SecureWipeFile(path_, kZero, 1, nullptr, nullptr, FALSE, nullptr, nullptr, TRUE);
        }
        free(path_);
    }

    VQ_COM_ROOT_IUNKNOWN(CFileStream)
    VQ_INTERFACE_MAP_BEGIN(IStream)
    VQ_INTERFACE_ENTRY(IStream)
    VQ_INTERFACE_MAP_END()

    HRESULT Open(const WCHAR* path, DWORD mode, DWORD attributes, int32_t createNew,
                 int32_t wipeOnRelease) {
        // A missing table or open function fails before the path is copied or any state changes.
        if (io_ == nullptr || io_->IoOpen == nullptr)
            return E_STG_INVALID_FUNCTION;
        // Kept as given and reported back unchanged by Stat as grfMode.
        mode_ = mode;
        HRESULT hr = WideStrDup(path, &path_);
        if (FAILED(hr))
            return hr;
        // eFileStreamReadWrite wins over eFileStreamWrite; with neither bit the file is read only.
        // For example, mode 0x03 gives read and write access.
        DWORD access = CF_IO_GENERIC_READ;
        if (mode & eFileStreamReadWrite)
            access = CF_IO_GENERIC_READ | CF_IO_GENERIC_WRITE;
        else if (mode & eFileStreamWrite)
            access = CF_IO_GENERIC_WRITE;
        const DWORD share = (mode & eFileStreamShareMask) ? 2 : 3;
        // eFileStreamCreate wins over createNew: mode 0x1000 with createNew 1 still creates or
        // truncates. With neither, the file must already exist.
        DWORD disposition = eCFIoOpenExisting;
        if (mode & eFileStreamCreate)
            disposition = eCFIoCreateAlways;
        else if (createNew)
            disposition = eCFIoCreateNew;
        hr = io_->IoOpen(path, access, share, disposition, attributes, &handle_);
        if (FAILED(hr)) {
            // Reset so that the destructor and Check treat the stream as never opened.
            handle_ = nullptr;
            return hr;
        }
        // Only a file this stream has really opened is ever wiped.
        wipeOnRelease_ = wipeOnRelease != 0;
        return S_OK;
    }

    HRESULT Read(void* buffer, DWORD count, DWORD* done) override {
        // Check tests in a fixed order: a null argument first, then a missing handle, then a
        // missing provider function. A null table passes a null function, so it fails as
        // E_STG_INVALID_FUNCTION.
        HRESULT hr = Check(buffer, io_ == nullptr ? nullptr : io_->IoRead);
        if (FAILED(hr))
            return hr;
        // A zero count is answered without calling the provider.
        if (count == 0) {
            if (done != nullptr)
                *done = 0;
            return S_OK;
        }
        return Mapped(io_->IoRead(handle_, buffer, count, done));
    }

    HRESULT Write(const void* data, DWORD count, DWORD* done) override {
        HRESULT hr = Check(data, io_ == nullptr ? nullptr : io_->IoWrite);
        if (FAILED(hr))
            return hr;
        if (count == 0) {
            if (done != nullptr)
                *done = 0;
            return S_OK;
        }
        return Mapped(io_->IoWrite(handle_, data, count, done));
    }

    HRESULT Seek(int64_t move, DWORD origin, uint64_t* newPosition) override {
        // Seek has no pointer argument to check, so `this` stands in as the required pointer. The
        // provider takes the new position before the origin, the reverse of IStream's order.
        HRESULT hr = Check(this, io_ == nullptr ? nullptr : io_->IoSeek);
        if (FAILED(hr))
            return hr;
        return Mapped(io_->IoSeek(handle_, move, newPosition, origin));
    }

    HRESULT SetSize(uint64_t size) override {
        HRESULT hr = Check(this, io_ == nullptr ? nullptr : io_->IoSetSize);
        if (FAILED(hr))
            return hr;
        return Mapped(io_->IoSetSize(handle_, size));
    }

    HRESULT CopyTo(IStream* destination, uint64_t count, uint64_t* read,
                   uint64_t* written) override {
        HRESULT hr = Check(destination, io_ == nullptr ? nullptr : io_->IoRead);
        if (FAILED(hr))
            return hr;
        // ReadChunk reads from this stream's current provider position. The result comes back as
        // CopyStreamInChunks returns it, without Mapped.
        return CopyStreamInChunks(&ReadChunk, this, destination, count, read, written);
    }

    // Nothing is buffered here: Write goes straight to the provider, so there is nothing to commit
    // or revert.
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(uint64_t, uint64_t, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(uint64_t, uint64_t, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

    HRESULT Stat(STATSTG* statstg, DWORD flag) override {
        HRESULT hr = Check(statstg, io_ == nullptr ? nullptr : io_->IoGetTimes);
        if (FAILED(hr))
            return hr;
        // The provider fills the three times and the size straight into the caller's STATSTG; its
        // first output is not asked for.
        hr = io_->IoGetTimes(handle_, nullptr, &statstg->ctime, &statstg->atime, &statstg->mtime,
                             &statstg->cbSize);
        if (FAILED(hr))
            return MapToStorageStatus(hr);
        WCHAR* name = nullptr;
        // The name is a fresh copy for the caller to free; with STATFLAG_NONAME, pwcsName is null.
        // If the copy fails, the times and size are already filled.
        if ((flag & STATFLAG_NONAME) == 0) {
            hr = WideStrDup(path_, &name);
            if (FAILED(hr))
                return E_OUTOFMEMORY;
        }
        statstg->pwcsName = name;
        statstg->grfMode = mode_;
        return S_OK;
    }

private:
    // `operation` is the provider function pointer the caller is about to use; it is only tested
    // for null here.
    template <class Operation> HRESULT Check(const void* required, Operation operation) const {
        if (required == nullptr)
            return E_STG_INVALID_PARAMETER;
        if (handle_ == nullptr)
            return E_STG_INVALID_HANDLE;
        if (operation == nullptr)
            return E_STG_INVALID_FUNCTION;
        return S_OK;
    }

    // Callback for CopyStreamInChunks: `source` is the CFileStream passed as `this`, and the
    // provider's code is returned unmapped.
    static HRESULT ReadChunk(void* source, void* buffer, uint32_t size, uint32_t* got) {
        CFileStream* self = static_cast<CFileStream*>(source);
        return self->io_->IoRead(self->handle_, buffer, size, got);
    }

    // Null means not open; every operation but the destructor refuses it through Check.
    CFIoHandle handle_ = nullptr;
    const CFIoTable* io_;
    WCHAR* path_ = nullptr;
    // Set only after a successful open, so a failed open never wipes a file.
    bool wipeOnRelease_ = false;
    DWORD mode_ = 0;
};

// ---- CMemoryStream ----

class CMemoryStream : public virtual CVQInternalComRootTpl<CMemoryStream>, public virtual IStream {
public:
    // A null buffer forces the size to 0 whatever `size` says, so no read, write or resize ever
    // touches it.
    CMemoryStream(void* buffer, uint64_t size, bool ownsBuffer, const CLSID* clsid)
        : buffer_(static_cast<BYTE*>(buffer)), size_(buffer == nullptr ? 0 : size),
          ownsBuffer_(ownsBuffer) {
        if (clsid != nullptr)
            clsid_ = *clsid;
    }

    ~CMemoryStream() override {
        // A caller's buffer that the stream never took over is left alone.
        if (ownsBuffer_)
            free(buffer_);
    }

    VQ_COM_ROOT_IUNKNOWN(CMemoryStream)
    VQ_INTERFACE_MAP_BEGIN(IStream)
    VQ_INTERFACE_ENTRY(IStream)
    VQ_INTERFACE_MAP_END()

    HRESULT Read(void* buffer, DWORD count, DWORD* done) override {
        if (buffer == nullptr)
            return E_STG_INVALID_PARAMETER;
        // Available clamps to the bytes between the position and the end. For example, size 10,
        // position 8 and count 5 give 2; a position past the end gives 0, still with S_OK.
        const uint64_t n = Available(count);
        if (n > 0)
            memcpy(buffer, buffer_ + position_, n);
        position_ += n;
        if (done != nullptr)
            *done = static_cast<DWORD>(n);
        return S_OK;
    }

    HRESULT Write(const void* data, DWORD count, DWORD* done) override {
        if (data == nullptr)
            return E_STG_INVALID_PARAMETER;
        if (count > 0) {
            // A position near UINT64_MAX, which Seek allows, would otherwise wrap `end` below the
            // position.
            if (position_ > UINT64_MAX - count)
                return E_OUTOFMEMORY;
            // For example, size 10, position 16 and count 4 resize the stream to 20, zero bytes 10
            // to 15 and copy the data to 16 to 19.
            const uint64_t end = position_ + count;
            if (end > size_) {
                // A position beyond the end (after a Seek) leaves a gap, which
                // reads back as zeros.
                const uint64_t oldSize = size_;
                // Resize may move the data to a new owned block, so buffer_ is read only after it
                // returns.
                HRESULT hr = Resize(end);
                if (FAILED(hr))
                    return hr;
                if (position_ > oldSize)
                    memset(buffer_ + oldSize, 0, position_ - oldSize);
            }
            memcpy(buffer_ + position_, data, count);
            position_ = end;
        }
        if (done != nullptr)
            *done = count;
        return S_OK;
    }

    // Seek neither clamps nor checks the position; a position past the end is kept, and Read and
    // Write handle it.
    HRESULT Seek(int64_t move, DWORD origin, uint64_t* newPosition) override {
        switch (origin) {
        case STREAM_SEEK_SET:
            position_ = static_cast<uint64_t>(move);
            break;
        case STREAM_SEEK_CUR:
            position_ += static_cast<uint64_t>(move);
            break;
        case STREAM_SEEK_END:
            position_ = size_ + static_cast<uint64_t>(move);
            break;
        default:
            return E_STG_INVALID_PARAMETER;
        }
        if (newPosition != nullptr)
            *newPosition = position_;
        return S_OK;
    }

    // The position is left as it is, so it may now lie past the new end.
    HRESULT SetSize(uint64_t size) override { return Resize(size); }

    HRESULT CopyTo(IStream* destination, uint64_t count, uint64_t* read,
                   uint64_t* written) override {
        if (destination == nullptr)
            return E_STG_INVALID_PARAMETER;
        // Only the bytes from the position to the end are copied, in pieces of at most
        // kTransferSize. For example, 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB.
        uint64_t left = Available(count);
        uint64_t readTotal = 0;
        uint64_t writtenTotal = 0;
        HRESULT hr = S_OK;
        while (left > 0) {
            const uint32_t piece =
                left < kTransferSize ? static_cast<uint32_t>(left) : kTransferSize;
            DWORD w = 0;
            // The destination reads straight out of buffer_. A short write is counted in
            // writtenTotal only, while the source still advances by the whole piece.
            hr = destination->Write(buffer_ + position_, piece, &w);
            // On a failure the totals and the position stay at the end of the last piece that went
            // through.
            if (FAILED(hr))
                break;
            position_ += piece;
            readTotal += piece;
            writtenTotal += w;
            left -= piece;
        }
        if (read != nullptr)
            *read = readTotal;
        if (written != nullptr)
            *written = writtenTotal;
        return FAILED(hr) ? MapToStorageStatus(hr) : S_OK;
    }

    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(uint64_t, uint64_t, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(uint64_t, uint64_t, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

    HRESULT Stat(STATSTG* statstg, DWORD) override {
        if (statstg == nullptr)
            return E_STG_INVALID_PARAMETER;
        // Zeroing the whole structure leaves pwcsName null and every time at zero. The flag is
        // ignored, as there is no name to report.
        memset(statstg, 0, sizeof *statstg);
        statstg->type = 2;
        statstg->cbSize = size_;
        statstg->clsid = clsid_;
        return S_OK;
    }

private:
    // Bytes from the position on, at most `wanted`.
    uint64_t Available(uint64_t wanted) const {
        if (position_ >= size_)
            return 0;
        return size_ - position_ < wanted ? size_ - position_ : wanted;
    }

    // Gives the stream exactly `size` bytes, keeping what fits. A buffer the
    // stream does not own is copied, never reallocated or freed.
    HRESULT Resize(uint64_t size) {
        // This guards builds where size_t is narrower than 64 bits.
        if (size > SIZE_MAX)
            return E_OUTOFMEMORY;
        // An empty stream owns its null buffer, so later growth goes through realloc of null.
        if (size == 0) {
            if (ownsBuffer_)
                free(buffer_);
            buffer_ = nullptr;
            size_ = 0;
            ownsBuffer_ = true;
            return S_OK;
        }
        BYTE* grown;
        if (ownsBuffer_) {
            // If realloc fails, the old block stays intact and owned, and the size is unchanged.
            grown = static_cast<BYTE*>(realloc(buffer_, static_cast<size_t>(size)));
            if (grown == nullptr)
                return E_OUTOFMEMORY;
        } else {
            // A caller's buffer is copied into a block of the stream's own and is never referenced
            // again.
            grown = static_cast<BYTE*>(malloc(static_cast<size_t>(size)));
            if (grown == nullptr)
                return E_OUTOFMEMORY;
            const uint64_t keep = size < size_ ? size : size_;
            if (keep > 0)
                memcpy(grown, buffer_, static_cast<size_t>(keep));
            ownsBuffer_ = true;
        }
        buffer_ = grown;
        size_ = size;
        return S_OK;
    }

    BYTE* buffer_;
    uint64_t size_;
    bool ownsBuffer_;
    uint64_t position_ = 0;
    CLSID clsid_{};
};

} // namespace

HRESULT CreateFileStream(const WCHAR* path, DWORD mode, DWORD attributes, int32_t createNew,
                         int32_t wipeOnRelease, void* /*reserved*/, IStream** out) {
    // Both are checked before `*out` is written, so a null `path` with a valid `out` leaves `*out`
    // untouched.
    if (path == nullptr || out == nullptr)
        return E_STG_INVALID_PARAMETER;
    *out = nullptr;
    // The constructor only stores the file table; Open does the work, so a failed open is reported
    // after the object exists.
    CFileStream* object = new (std::nothrow) CFileStream();
    if (object == nullptr)
        return E_OUTOFMEMORY;
    // This reference keeps the object alive through Open. QueryInterface adds the caller's
    // reference and Release drops this one, so on any failure the object is destroyed.
    object->AddRef();
    HRESULT hr = object->Open(path, mode, attributes, createNew, wipeOnRelease);
    if (SUCCEEDED(hr)) {
        void* stream = nullptr;
        hr = object->QueryInterface(IID_IStream, &stream);
        if (SUCCEEDED(hr))
            *out = static_cast<IStream*>(stream);
    }
    object->Release();
    return FAILED(hr) ? MapToStorageStatus(hr) : S_OK;
}

HRESULT CreateMemoryStream(void* buffer, uint64_t size, int32_t ownsBuffer, IStream** out,
                           const CLSID* clsid) {
    if (out == nullptr)
        return E_STG_INVALID_PARAMETER;
    *out = nullptr;
    // The stream takes the buffer over from here on. If the object cannot be allocated, an owned
    // buffer is freed anyway, so ownership passes even when the call fails.
    CMemoryStream* object = new (std::nothrow) CMemoryStream(buffer, size, ownsBuffer != 0, clsid);
    if (object == nullptr) {
        if (ownsBuffer)
            free(buffer);
        return E_OUTOFMEMORY;
    }
    object->AddRef();
    void* stream = nullptr;
    HRESULT hr = object->QueryInterface(IID_IStream, &stream);
    if (SUCCEEDED(hr))
        *out = static_cast<IStream*>(stream);
    object->Release();
    return FAILED(hr) ? MapToStorageStatus(hr) : S_OK;
}
