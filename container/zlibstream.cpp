// The compressing stream.
#include "container/zlibstream.h"

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/interfaces.h"
#include "runtime/status.h"

namespace {

enum : uint32_t { kModeIdle = 0, kModeCompress = 1, kModeDecompress = 2 };

class CVQZLibStream : public virtual CVQInternalComRootTpl<CVQZLibStream>,
                      public virtual iVQStreamLight {
public:
    VQ_COM_ROOT_IUNKNOWN(CVQZLibStream)
    VQ_INTERFACE_MAP_BEGIN(iVQStreamLight)
    VQ_INTERFACE_ENTRY(iVQStreamLight)
    VQ_INTERFACE_MAP_END()

    CVQZLibStream(iVQStreamLight* inner, BOOL holdReference, int level, BYTE* buffer)
        : inner_(inner), holdsReference_(holdReference ? 1 : 0), buffer_(buffer), level_(level) {
        memset(&zs_, 0, sizeof zs_);
        if (holdsReference_)
            inner_->AddRef();
    }

    ~CVQZLibStream() override {
        // The compressed tail of a write pass must still reach the inner stream.
        if (mode_ != kModeIdle)
            Seek(0, 0, nullptr);
        if (mode_ == kModeCompress)
            deflateEnd(&zs_);
        else if (mode_ == kModeDecompress)
            inflateEnd(&zs_);
        if (holdsReference_)
            inner_->Release();
        free(buffer_);
    }

    HRESULT Write(const void* buffer, uint32_t size, uint32_t* written) override {
        if (written != nullptr)
            *written = 0;
        if (mode_ == kModeDecompress || (buffer == nullptr && size != 0))
            return E_INVALIDARG;
        if (mode_ == kModeIdle) {
            memset(&zs_, 0, sizeof zs_);
            int result = deflateInit(&zs_, level_);
            if (result != Z_OK)
                return ZLibResultToStatus(result);
            mode_ = kModeCompress;
            zs_.next_out = buffer_;
            zs_.avail_out = kZLibStreamBufferSize;
        }
        zs_.next_in = static_cast<Bytef*>(const_cast<void*>(buffer));
        zs_.avail_in = size;
        HRESULT status = S_OK;
        while (zs_.avail_in > 0) {
            if (zs_.avail_out == 0) {
                bool partial = false;
                status = FlushFullBuffer(&partial);
                if (status != S_OK || partial)
                    break;
            }
            int result = deflate(&zs_, Z_NO_FLUSH);
            if (result != Z_OK) {
                status = ZLibResultToStatus(result);
                break;
            }
        }
        if (written != nullptr)
            *written = size - zs_.avail_in;
        zs_.next_in = nullptr;
        zs_.avail_in = 0;
        return status;
    }

    HRESULT Read(void* buffer, uint32_t size, uint32_t* read) override {
        if (read != nullptr)
            *read = 0;
        if (mode_ == kModeCompress || (buffer == nullptr && size != 0))
            return E_INVALIDARG;
        if (mode_ == kModeIdle) {
            memset(&zs_, 0, sizeof zs_);
            int result = inflateInit(&zs_);
            if (result != Z_OK)
                return ZLibResultToStatus(result);
            mode_ = kModeDecompress;
            innerEnd_ = 0;
            streamEnd_ = false;
        }
        zs_.next_out = static_cast<Bytef*>(buffer);
        zs_.avail_out = size;
        HRESULT status = S_OK;
        while (zs_.avail_out > 0 && !streamEnd_) {
            if (zs_.avail_in == 0 && !innerEnd_) {
                uint32_t got = 0;
                HRESULT inner = inner_->Read(buffer_, kZLibStreamBufferSize, &got);
                if (FAILED(inner)) {
                    status = inner;
                    break;
                }
                if (got > kZLibStreamBufferSize)
                    got = kZLibStreamBufferSize;
                if (got < kZLibStreamBufferSize || inner != S_OK)
                    innerEnd_ = 1;
                zs_.next_in = buffer_;
                zs_.avail_in = got;
            }
            int result = inflate(&zs_, Z_NO_FLUSH);
            if (result == Z_STREAM_END) {
                streamEnd_ = true;
                innerEnd_ = 1;
                break;
            }
            if (result != Z_OK && result != Z_BUF_ERROR) {
                status = ZLibResultToStatus(result);
                break;
            }
            // Everything the inner stream had is taken and output space is
            // left, yet the zlib stream has not ended: the data was cut short.
            if (innerEnd_ && zs_.avail_in == 0 && zs_.avail_out > 0) {
                status = E_INVALID_DATA;
                break;
            }
        }
        if (read != nullptr)
            *read = size - zs_.avail_out;
        uint32_t left = zs_.avail_out;
        zs_.next_out = nullptr;
        zs_.avail_out = 0;
        if (FAILED(status))
            return status;
        return left > 0 ? S_FALSE : S_OK;
    }

    HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) override {
        if (offset != 0 || origin != 0)
            return E_NOTIMPL;
        if (mode_ == kModeCompress) {
            zs_.next_in = nullptr;
            zs_.avail_in = 0;
            for (;;) {
                // A buffer the writes left full goes out first: deflate makes
                // no progress without output space.
                HRESULT status = zs_.avail_out == 0 ? WritePending() : S_OK;
                if (status != S_OK)
                    return status;
                int result = deflate(&zs_, Z_FINISH);
                if (result != Z_OK && result != Z_STREAM_END)
                    return ZLibResultToStatus(result);
                status = WritePending();
                if (status != S_OK)
                    return status;
                if (result == Z_STREAM_END)
                    break;
            }
            deflateEnd(&zs_);
            mode_ = kModeIdle;
        } else if (mode_ == kModeDecompress) {
            innerEnd_ = 0;
            streamEnd_ = false;
            inflateEnd(&zs_);
            mode_ = kModeIdle;
        }
        return inner_->Seek(0, 0, position);
    }

private:
    // Writes what the buffer holds; a short write is E_INTERNAL.
    HRESULT WritePending() {
        uint32_t pending = kZLibStreamBufferSize - zs_.avail_out;
        if (pending > 0) {
            uint32_t done = 0;
            HRESULT status = inner_->Write(buffer_, pending, &done);
            if (status != S_OK)
                return status;
            if (done != pending)
                return E_INTERNAL;
        }
        zs_.next_out = buffer_;
        zs_.avail_out = kZLibStreamBufferSize;
        return S_OK;
    }

    // Writes the full buffer to the inner stream. A refusal is returned as the
    // inner stream gave it, nothing written as E_INTERNAL. When only part
    // went, the rest moves to the front, *partial is set and the inner
    // stream's status is returned: the caller stops, its count telling how
    // much input was taken.
    HRESULT FlushFullBuffer(bool* partial) {
        uint32_t done = 0;
        HRESULT status = inner_->Write(buffer_, kZLibStreamBufferSize, &done);
        if (status != S_OK)
            return status;
        if (done == 0)
            return E_INTERNAL;
        if (done < kZLibStreamBufferSize) {
            memmove(buffer_, buffer_ + done, kZLibStreamBufferSize - done);
            zs_.next_out = buffer_ + (kZLibStreamBufferSize - done);
            zs_.avail_out = done;
            *partial = true;
            return status;
        }
        zs_.next_out = buffer_;
        zs_.avail_out = kZLibStreamBufferSize;
        return S_OK;
    }

    iVQStreamLight* inner_;
    uint32_t holdsReference_;
    uint32_t mode_ = kModeIdle;
    z_stream zs_;
    BYTE* buffer_;
    int level_;
    uint32_t innerEnd_ = 0;
    bool streamEnd_ = false;
};

} // namespace

HRESULT ZLibResultToStatus(int result) {
    switch (result) {
    case Z_OK:
        return S_OK;
    case Z_STREAM_END:
        return E_HANDLE_EOF;
    case Z_ERRNO:
        return errno != 0 ? HResultFromErrno(errno) : E_INTERNAL;
    case Z_STREAM_ERROR:
    case Z_VERSION_ERROR:
        return E_INVALIDARG;
    case Z_DATA_ERROR:
        return E_INVALID_DATA;
    case Z_MEM_ERROR:
        return E_OUTOFMEMORY;
    default:
        return E_INTERNAL;
    }
}

HRESULT CreateZLibStream(iVQStreamLight* inner, BOOL holdReference, uint32_t level,
                         iVQStreamLight** stream) {
    if (stream == nullptr)
        return E_INVALIDARG;
    *stream = nullptr;
    if (level > 9 || inner == nullptr)
        return E_INVALIDARG;
    BYTE* buffer = static_cast<BYTE*>(malloc(kZLibStreamBufferSize));
    if (buffer == nullptr)
        return E_OUTOFMEMORY;
    CVQZLibStream* object =
        new (std::nothrow) CVQZLibStream(inner, holdReference, static_cast<int>(level), buffer);
    if (object == nullptr) {
        free(buffer);
        return E_OUTOFMEMORY;
    }
    object->AddRef();
    *stream = object;
    return S_OK;
}
