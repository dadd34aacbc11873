// The compressing stream.
#include "container/zlibstream.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "container/internal/rawdeflate.h"
#include "container/internal/workpool.h"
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

// A long write pass is deflated in pieces on the engine's worker threads and
// the pieces are joined into the one zlib stream a single deflate would have
// made the frame of:
//
//   zlib header (2 bytes, from the first kSerialPrefix bytes' deflate)
//   deflate of the first kSerialPrefix bytes, ended by a sync flush
//   piece 1: raw deflate of kPieceSize bytes, ended on a byte boundary by an
//            empty stored block that is not final
//   ...
//   last piece: raw deflate of the rest, ended as a final block
//   Adler-32 of all plain data (big-endian), joined from the pieces' own
//
// Every piece starts on a byte boundary, so inflate reads the concatenation
// as one deflate stream. A piece is deflated by RawDeflater (libdeflate, a
// few times faster than zlib at the same level) when the build has it, its
// matches then staying within the piece; else, or when that fails, by zlib
// primed with the 32 KiB of plain data before it (the window a single
// deflate would have had) and ended by a sync flush.
// Short passes (up to kSerialPrefix bytes) never reach the workers and are
// written byte for byte as before.
//
// Data that does not compress is stored: once a piece deflated at the
// pass's level saves almost nothing, each following piece whose bytes look
// random (their byte counts as even as random bytes give) is stored as it is
// (deflate at level 0, a copy) and any other is deflated at the level, and
// every kReprobeEvery-th piece is deflated at the level whatever its bytes
// look like, to find data that only repeats in longer strings. Stored blocks
// are part of the deflate format, so the reader needs nothing new.
constexpr uint32_t kSerialPrefix = 256 * 1024;
constexpr uint32_t kPieceSize = 128 * 1024;
constexpr uint32_t kWindowSize = 32 * 1024;
constexpr uint32_t kReprobeEvery = 32;
constexpr uint32_t kMostPieces = 16;

// The bytes looked at to judge whether a piece looks random.
constexpr uint32_t kSampleSize = 8192;

// True when the byte counts of a sample from the middle of the bytes are as
// even as those of random bytes: the sum of the squared counts stays within
// a quarter over what uniform bytes give (n * n / 256 + n), where text and
// most binary data come out several times higher.
bool LooksRandom(const Bytef* bytes, uint32_t length) {
    const uint32_t n = std::min(length, kSampleSize);
    if (n < 1024)
        return false;
    const Bytef* sample = bytes + (length - n) / 2;
    uint32_t counts[256] = {};
    for (uint32_t i = 0; i < n; ++i)
        ++counts[sample[i]];
    uint64_t squares = 0;
    for (uint32_t count : counts)
        squares += uint64_t(count) * count;
    const uint64_t uniform = uint64_t(n) * n / 256 + n;
    return squares * 4 < uniform * 5;
}

// True when `out` bytes of deflate output save too little over `in` bytes of
// input to be worth inflating (under 1/64 saved).
bool DoesNotCompress(uint64_t in, uint64_t out) {
    return out * 64 >= in * 63;
}

// One piece of a pass deflated on a worker, with the buffers and the raw
// deflate state it keeps from one piece to the next.
struct DeflatePiece {
    std::vector<Bytef> in;
    uint32_t inLength = 0;
    Bytef dictionary[kWindowSize];
    uint32_t dictionaryLength = 0;
    std::vector<Bytef> out;
    uint32_t outLength = 0;
    int level = 0;         // the pass's level
    bool mayStore = false; // store the piece when it looks random
    int usedLevel = 0;     // what the piece was deflated at: the level, or 0 (stored)
    bool last = false;
    int result = Z_OK;
    uLong adler = 1;
    z_stream zs;
    int zsLevel = -1; // the level zs was made for; -1 none
    RawDeflater fast; // the piece's deflater when the build has one
    KfsTaskGroup task;

    DeflatePiece() { memset(&zs, 0, sizeof zs); }
    ~DeflatePiece() {
        task.Wait();
        if (zsLevel >= 0)
            deflateEnd(&zs);
        explicit_bzero(in.data(), in.size());
        explicit_bzero(dictionary, sizeof dictionary);
        explicit_bzero(out.data(), out.size());
    }

    // Runs on a worker: deflates `in` into `out` and takes its Adler-32.
    void Deflate() {
        result = Z_OK;
        const int use = mayStore && LooksRandom(in.data(), inLength) ? 0 : level;
        usedLevel = use;
        adler = ContinueAdler32(1, in.data(), inLength);
        if (use != 0 && RawDeflaterInUse()) {
            outLength = static_cast<uint32_t>(
                fast.Deflate(use, in.data(), inLength, out.data(), out.size(), last));
            if (outLength != 0)
                return;
        }
        DeflateOnZLib(use);
    }

    void DeflateOnZLib(int use) {
        if (zsLevel != use) {
            if (zsLevel >= 0)
                deflateEnd(&zs);
            zsLevel = -1;
            memset(&zs, 0, sizeof zs);
            zs.zalloc = WipingAlloc;
            zs.zfree = WipingFree;
            result = deflateInit2(&zs, use, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            if (result != Z_OK)
                return;
            zsLevel = use;
        } else {
            result = deflateReset(&zs);
        }
        if (result == Z_OK && dictionaryLength != 0 && use != 0)
            result = deflateSetDictionary(&zs, dictionary, dictionaryLength);
        if (result != Z_OK)
            return;
        zs.next_in = in.data();
        zs.avail_in = inLength;
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        result = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
        // The output buffer holds the worst case, so one call does it all.
        if (result == Z_STREAM_END ||
            (result == Z_OK && !last && zs.avail_in == 0 && zs.avail_out != 0))
            result = Z_OK;
        else if (result == Z_OK || result == Z_BUF_ERROR)
            result = Z_STREAM_ERROR;
        outLength = static_cast<uint32_t>(out.size()) - zs.avail_out;
        zs.next_in = zs.next_out = nullptr;
    }
};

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
        if (mode_ == kModeCompress && deflating_)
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
        const Bytef* data = static_cast<const Bytef*>(buffer);
        if (parallel_)
            return WriteParallel(data, size, written);
        // The bytes past the serial prefix go to the workers, when there are
        // any and the pass is long enough to gain from them.
        uint32_t serial = size;
        if (level_ != 0 && !serialOnly_ && KfsWorkPool::Get().Workers() != 0 &&
            zs_->total_in + uint64_t(size) > kSerialPrefix)
            serial = static_cast<uint32_t>(kSerialPrefix -
                                           std::min<uint64_t>(zs_->total_in, kSerialPrefix));
        uint32_t taken = 0;
        HRESULT status = WriteSerial(data, serial, &taken);
        if (status == S_OK && taken == serial && serial < size) {
            status = StartParallel();
            if (status == E_OUTOFMEMORY) {
                // The whole pass stays on this thread.
                serialOnly_ = true;
                uint32_t more = 0;
                status = WriteSerial(data + taken, size - taken, &more);
                taken += more;
            } else if (status == S_OK) {
                uint32_t more = 0;
                status = WriteParallel(data + taken, size - taken, &more);
                taken += more;
            }
        }
        if (written != nullptr)
            *written = taken;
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
                HRESULT inner = inner_->Read(buffer_, kZLibStreamReadSize, &got);
                if (FAILED(inner)) {
                    status = inner;
                    break;
                }
                if (got > kZLibStreamReadSize)
                    got = kZLibStreamReadSize;
                if (got < kZLibStreamReadSize || inner != S_OK)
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
        if (mode_ == kModeCompress && parallel_) {
            HRESULT status = FinishParallel();
            mode_ = kModeIdle;
            if (status != S_OK)
                return status;
        } else if (mode_ == kModeCompress) {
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
            deflating_ = true;
            serialOnly_ = false;
            return Z_OK;
        }
        zs_ = &own_;
        memset(zs_, 0, sizeof *zs_);
        const int result = deflateInit(zs_, level_);
        deflating_ = result == Z_OK;
        serialOnly_ = false;
        return result;
    }

    // The shared state is kept for the next stream; an own one ends here.
    void EndDeflate() {
        deflating_ = false;
        if (zs_ == &own_) {
            deflateEnd(zs_);
        } else {
            zs_->next_in = zs_->next_out = nullptr;
            zs_->avail_in = zs_->avail_out = 0;
            shared_->busy = false;
        }
    }

    // Deflates on this thread, writing the buffer out as it fills.
    HRESULT WriteSerial(const Bytef* data, uint32_t size, uint32_t* consumed) {
        zs_->next_in = const_cast<Bytef*>(data);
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
        *consumed = size - zs_->avail_in;
        zs_->next_in = nullptr;
        zs_->avail_in = 0;
        return status;
    }

    // Ends the serial prefix on a byte boundary and hands the rest of the
    // pass to the workers. E_OUTOFMEMORY when the pieces cannot be had, with
    // the serial deflate still open; another failure breaks the pass.
    HRESULT StartParallel() {
        const uint32_t count = std::min(kMostPieces, 2 * KfsWorkPool::Get().Processors());
        try {
            pieces_.clear();
            for (uint32_t i = 0; i < count; ++i) {
                pieces_.push_back(std::make_unique<DeflatePiece>());
                pieces_.back()->in.resize(kPieceSize);
                pieces_.back()->out.resize(std::max<size_t>(kPieceSize + kPieceSize / 8 + 1024,
                                                            RawDeflater::Bound(kPieceSize)));
            }
        } catch (const std::bad_alloc&) {
            pieces_.clear();
            return E_OUTOFMEMORY;
        }
        zs_->next_in = nullptr;
        zs_->avail_in = 0;
        for (;;) {
            HRESULT status = zs_->avail_out == 0 ? WritePending() : S_OK;
            if (status != S_OK)
                return status;
            int result = deflate(zs_, Z_SYNC_FLUSH);
            if (result != Z_OK && result != Z_BUF_ERROR)
                return ZLibResultToStatus(result);
            if (zs_->avail_out != 0)
                break;
        }
        HRESULT status = WritePending();
        if (status != S_OK)
            return status;
        DeflatePiece& first = *pieces_[0];
        uInt length = 0;
        int result = deflateGetDictionary(zs_, first.dictionary, &length);
        if (result != Z_OK)
            return ZLibResultToStatus(result);
        first.dictionaryLength = length;
        first.inLength = 0;
        adler_ = zs_->adler;
        storing_ = DoesNotCompress(zs_->total_in, zs_->total_out);
        sinceProbe_ = 0;
        EndDeflate(); // zs_ is not touched again in this pass
        parallel_ = true;
        broken_ = S_OK;
        oldest_ = 0;
        inFlight_ = 0;
        return S_OK;
    }

    uint32_t Slot(uint32_t index) const { return static_cast<uint32_t>(index % pieces_.size()); }

    // Gathers the caller's bytes into pieces and sends every full one off.
    HRESULT WriteParallel(const Bytef* data, uint32_t size, uint32_t* consumed) {
        *consumed = 0;
        if (broken_ != S_OK)
            return broken_;
        uint32_t done = 0;
        while (done < size) {
            DeflatePiece& piece = *pieces_[Slot(oldest_ + inFlight_)];
            const uint32_t take = std::min(size - done, kPieceSize - piece.inLength);
            memcpy(piece.in.data() + piece.inLength, data + done, take);
            piece.inLength += take;
            done += take;
            if (piece.inLength == kPieceSize) {
                HRESULT status = SubmitFilling(false);
                if (status != S_OK) {
                    broken_ = status;
                    *consumed = done;
                    return status;
                }
            }
        }
        *consumed = done;
        return S_OK;
    }

    // Sends the piece being filled to a worker and readies the next one,
    // primed with the last 32 KiB of this one (a full piece: longer than that).
    HRESULT SubmitFilling(bool last) {
        if (!last && inFlight_ + 1 == pieces_.size()) {
            HRESULT status = WriteOldest();
            if (status != S_OK)
                return status;
        }
        DeflatePiece& piece = *pieces_[Slot(oldest_ + inFlight_)];
        piece.last = last;
        piece.level = level_;
        piece.mayStore = storing_ && ++sinceProbe_ < kReprobeEvery;
        if (!piece.mayStore)
            sinceProbe_ = 0;
        if (!last) {
            DeflatePiece& next = *pieces_[Slot(oldest_ + inFlight_ + 1)];
            memcpy(next.dictionary, piece.in.data() + piece.inLength - kWindowSize, kWindowSize);
            next.dictionaryLength = kWindowSize;
            next.inLength = 0;
        }
        DeflatePiece* task = &piece;
        piece.task.Run([task] { task->Deflate(); });
        ++inFlight_;
        // Whatever is ready goes out now, in order, keeping the pipe short.
        while (inFlight_ > 0 && pieces_[Slot(oldest_)]->task.Done()) {
            HRESULT status = WriteOldest();
            if (status != S_OK)
                return status;
        }
        return S_OK;
    }

    // Waits for the oldest piece in flight and writes its output.
    HRESULT WriteOldest() {
        DeflatePiece& piece = *pieces_[Slot(oldest_)];
        // While a worker deflates the oldest piece, this thread deflates a
        // later one that no worker has started.
        for (uint32_t k = 1; k < inFlight_ && !piece.task.Done(); ++k)
            pieces_[Slot(oldest_ + k)]->task.RunOneQueued();
        piece.task.Wait();
        oldest_ = Slot(oldest_ + 1);
        --inFlight_;
        if (piece.result != Z_OK)
            return ZLibResultToStatus(piece.result);
        HRESULT status = WriteAll(piece.out.data(), piece.outLength);
        if (status != S_OK)
            return status;
        adler_ = adler32_combine(adler_, piece.adler, static_cast<z_off_t>(piece.inLength));
        if (piece.usedLevel != 0)
            storing_ = DoesNotCompress(piece.inLength, piece.outLength);
        return S_OK;
    }

    // The last piece, the pieces still in flight and the Adler-32 trailer.
    HRESULT FinishParallel() {
        HRESULT status = broken_;
        if (status == S_OK)
            status = SubmitFilling(true);
        while (status == S_OK && inFlight_ > 0)
            status = WriteOldest();
        if (status == S_OK) {
            const Bytef trailer[4] = {static_cast<Bytef>(adler_ >> 24),
                                      static_cast<Bytef>(adler_ >> 16),
                                      static_cast<Bytef>(adler_ >> 8), static_cast<Bytef>(adler_)};
            status = WriteAll(trailer, sizeof trailer);
        }
        pieces_.clear(); // waits for what a failure left in flight
        parallel_ = false;
        inFlight_ = 0;
        return status;
    }

    // Writes bytes whole to the inner stream; a short write is E_INTERNAL.
    HRESULT WriteAll(const Bytef* bytes, uint32_t count) {
        if (count == 0)
            return S_OK;
        uint32_t done = 0;
        HRESULT status = inner_->Write(bytes, count, &done);
        if (status != S_OK)
            return status;
        return done == count ? S_OK : E_INTERNAL;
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
    bool deflating_ = false;  // zs_ holds this pass's serial deflate
    bool serialOnly_ = false; // the pieces could not be had: this pass stays serial
    // The pass on the workers: pieces in a ring, the oldest in flight first.
    bool parallel_ = false;
    std::vector<std::unique_ptr<DeflatePiece>> pieces_;
    uint32_t oldest_ = 0;
    uint32_t inFlight_ = 0;
    uLong adler_ = 1;
    bool storing_ = false;
    uint32_t sinceProbe_ = 0;
    HRESULT broken_ = S_OK;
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
    BYTE* buffer = static_cast<BYTE*>(malloc(kZLibStreamReadSize));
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
