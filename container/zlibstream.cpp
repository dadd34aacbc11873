// The compressing stream.
#include "container/zlibstream.h"

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/interfaces.h"
#include "runtime/status.h"

// The deflate state compressing streams hand on to each other. Its window
// holds the last file's plain text for as long as it is kept, so its memory
// is wiped when zlib gives it back.
struct ZLibDeflateState {
    z_stream zs;
    int level = 0;
    bool ready = false; // zs holds a deflate state at `level`
    bool busy = false;  // a stream is using it
};

namespace {

// zlib's allocations with their size in front, so that the free can wipe them.
voidpf WipingAlloc(voidpf, uInt items, uInt size) {
    const size_t bytes = static_cast<size_t>(items) * size;
    auto* block = static_cast<size_t*>(malloc(bytes + sizeof(size_t) * 2));
    if (block == nullptr)
        return Z_NULL;
    block[0] = bytes;
    return block + 2;
}

void WipingFree(voidpf, voidpf address) {
    if (address == Z_NULL)
        return;
    size_t* block = static_cast<size_t*>(address) - 2;
    explicit_bzero(block, block[0] + sizeof(size_t) * 2);
    free(block);
}

enum : uint32_t { kModeIdle = 0, kModeCompress = 1, kModeDecompress = 2 };

class CVQZLibStream : public virtual CVQInternalComRootTpl<CVQZLibStream>,
                      public virtual iVQStreamLight {
public:
    VQ_COM_ROOT_IUNKNOWN(CVQZLibStream)
    VQ_INTERFACE_MAP_BEGIN(iVQStreamLight)
    VQ_INTERFACE_ENTRY(iVQStreamLight)
    VQ_INTERFACE_MAP_END()

    CVQZLibStream(iVQStreamLight* inner, BOOL holdReference, int level, BYTE* buffer,
                  ZLibDeflateState* shared)
        : inner_(inner), holdsReference_(holdReference ? 1 : 0), buffer_(buffer), level_(level),
          shared_(shared) {
        memset(&own_, 0, sizeof own_);
        if (holdsReference_)
            inner_->AddRef();
    }

    ~CVQZLibStream() override {
        // The compressed tail of a write pass must still reach the inner stream.
        if (mode_ != kModeIdle)
            Seek(0, 0, nullptr);
        if (mode_ == kModeCompress)
            EndDeflate();
        else if (mode_ == kModeDecompress)
            inflateEnd(zs_);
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
            int result = StartDeflate();
            if (result != Z_OK)
                return ZLibResultToStatus(result);
            mode_ = kModeCompress;
            zs_->next_out = buffer_;
            zs_->avail_out = kZLibStreamBufferSize;
        }
        zs_->next_in = static_cast<Bytef*>(const_cast<void*>(buffer));
        zs_->avail_in = size;
        HRESULT status = S_OK;
        while (zs_->avail_in > 0) {
            if (zs_->avail_out == 0) {
                bool partial = false;
                status = FlushFullBuffer(&partial);
                if (status != S_OK || partial)
                    break;
            }
            int result = deflate(zs_, Z_NO_FLUSH);
            if (result != Z_OK) {
                status = ZLibResultToStatus(result);
                break;
            }
        }
        if (written != nullptr)
            *written = size - zs_->avail_in;
        zs_->next_in = nullptr;
        zs_->avail_in = 0;
        return status;
    }

    HRESULT Read(void* buffer, uint32_t size, uint32_t* read) override {
        if (read != nullptr)
            *read = 0;
        if (mode_ == kModeCompress || (buffer == nullptr && size != 0))
            return E_INVALIDARG;
        if (mode_ == kModeIdle) {
            zs_ = &own_;
            memset(zs_, 0, sizeof *zs_);
            int result = inflateInit(zs_);
            if (result != Z_OK)
                return ZLibResultToStatus(result);
            mode_ = kModeDecompress;
            innerEnd_ = 0;
            streamEnd_ = false;
        }
        zs_->next_out = static_cast<Bytef*>(buffer);
        zs_->avail_out = size;
        HRESULT status = S_OK;
        while (zs_->avail_out > 0 && !streamEnd_) {
            if (zs_->avail_in == 0 && !innerEnd_) {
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
                zs_->next_in = buffer_;
                zs_->avail_in = got;
            }
            int result = inflate(zs_, Z_NO_FLUSH);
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
            if (innerEnd_ && zs_->avail_in == 0 && zs_->avail_out > 0) {
                status = E_INVALID_DATA;
                break;
            }
        }
        if (read != nullptr)
            *read = size - zs_->avail_out;
        uint32_t left = zs_->avail_out;
        zs_->next_out = nullptr;
        zs_->avail_out = 0;
        if (FAILED(status))
            return status;
        return left > 0 ? S_FALSE : S_OK;
    }

    HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) override {
        if (offset != 0 || origin != 0)
            return E_NOTIMPL;
        if (mode_ == kModeCompress) {
            zs_->next_in = nullptr;
            zs_->avail_in = 0;
            for (;;) {
                // A buffer the writes left full goes out first: deflate makes
                // no progress without output space.
                HRESULT status = zs_->avail_out == 0 ? WritePending() : S_OK;
                if (status != S_OK)
                    return status;
                int result = deflate(zs_, Z_FINISH);
                if (result != Z_OK && result != Z_STREAM_END)
                    return ZLibResultToStatus(result);
                status = WritePending();
                if (status != S_OK)
                    return status;
                if (result == Z_STREAM_END)
                    break;
            }
            EndDeflate();
            mode_ = kModeIdle;
        } else if (mode_ == kModeDecompress) {
            innerEnd_ = 0;
            streamEnd_ = false;
            inflateEnd(zs_);
            mode_ = kModeIdle;
        }
        return inner_->Seek(0, 0, position);
    }

private:
    // A write pass starts on the shared state when it is free (reset, or made
    // at this level), else on a state of the stream's own.
    int StartDeflate() {
        if (shared_ != nullptr && !shared_->busy) {
            int result = Z_OK;
            if (shared_->ready && shared_->level == level_) {
                result = deflateReset(&shared_->zs);
            } else {
                if (shared_->ready)
                    deflateEnd(&shared_->zs);
                shared_->ready = false;
                memset(&shared_->zs, 0, sizeof shared_->zs);
                shared_->zs.zalloc = WipingAlloc;
                shared_->zs.zfree = WipingFree;
                result = deflateInit(&shared_->zs, level_);
                shared_->ready = result == Z_OK;
                shared_->level = level_;
            }
            if (result != Z_OK)
                return result;
            shared_->busy = true;
            zs_ = &shared_->zs;
            return Z_OK;
        }
        zs_ = &own_;
        memset(zs_, 0, sizeof *zs_);
        return deflateInit(zs_, level_);
    }

    // The shared state is kept for the next stream; an own one ends here.
    void EndDeflate() {
        if (zs_ == &own_) {
            deflateEnd(zs_);
        } else {
            zs_->next_in = zs_->next_out = nullptr;
            zs_->avail_in = zs_->avail_out = 0;
            shared_->busy = false;
        }
    }

    // Writes what the buffer holds; a short write is E_INTERNAL.
    HRESULT WritePending() {
        uint32_t pending = kZLibStreamBufferSize - zs_->avail_out;
        if (pending > 0) {
            uint32_t done = 0;
            HRESULT status = inner_->Write(buffer_, pending, &done);
            if (status != S_OK)
                return status;
            if (done != pending)
                return E_INTERNAL;
        }
        zs_->next_out = buffer_;
        zs_->avail_out = kZLibStreamBufferSize;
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
            zs_->next_out = buffer_ + (kZLibStreamBufferSize - done);
            zs_->avail_out = done;
            *partial = true;
            return status;
        }
        zs_->next_out = buffer_;
        zs_->avail_out = kZLibStreamBufferSize;
        return S_OK;
    }

    iVQStreamLight* inner_;
    uint32_t holdsReference_;
    uint32_t mode_ = kModeIdle;
    z_stream own_;
    z_stream* zs_ = &own_;
    BYTE* buffer_;
    int level_;
    ZLibDeflateState* shared_;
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

HRESULT CreateZLibDeflateState(ZLibDeflateState** state) {
    if (state == nullptr)
        return E_INVALIDARG;
    *state = new (std::nothrow) ZLibDeflateState;
    return *state == nullptr ? E_OUTOFMEMORY : S_OK;
}

void FreeZLibDeflateState(ZLibDeflateState* state) {
    if (state == nullptr)
        return;
    if (state->ready)
        deflateEnd(&state->zs);
    delete state;
}

HRESULT CreateZLibStream(iVQStreamLight* inner, BOOL holdReference, uint32_t level,
                         iVQStreamLight** stream, ZLibDeflateState* shared) {
    if (stream == nullptr)
        return E_INVALIDARG;
    *stream = nullptr;
    if (level > 9 || inner == nullptr)
        return E_INVALIDARG;
    BYTE* buffer = static_cast<BYTE*>(malloc(kZLibStreamBufferSize));
    if (buffer == nullptr)
        return E_OUTOFMEMORY;
    CVQZLibStream* object = new (std::nothrow)
        CVQZLibStream(inner, holdReference, static_cast<int>(level), buffer, shared);
    if (object == nullptr) {
        free(buffer);
        return E_OUTOFMEMORY;
    }
    object->AddRef();
    *stream = object;
    return S_OK;
}
