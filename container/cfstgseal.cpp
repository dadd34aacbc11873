// The compound-file seal.
#include "container/cfstgseal.h"
#include "container/internal/cfstgsealread.h"
#include "runtime/comroot.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/settings.h"
#include "crypto/descriptors.h"
#include "runtime/interfaces.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "storage/record.h"

const WCHAR kCFSTGSealStreamName[] = L"~vynCFSTG_PGI_SEAL_STREAM";

namespace {

constexpr HRESULT kStgFileExists = static_cast<HRESULT>(0x80030050u);
constexpr HRESULT kStgFileNotFound = static_cast<HRESULT>(0x80030002u);
// Default chunk size written into new records, and the cap on every read buffer. It is also the
// fixed chunk size of CFSTGSealChunkHasher, so offered digests only match a record whose chunk
// size equals it (1048576 bytes, 1 MiB).
constexpr uint32_t kChunkSize = 1048576;
// The seal stream starts with a little-endian 32-bit version, which must be 1, then the record's
// 32-bit length. The record follows at byte 8, and header plus record form the region that is
// blanked when hashing.
constexpr uint32_t kHeaderSize = 8;
// Every byte of the seal region is read as this value while hashing. The digests therefore do not
// depend on the record that is written into the region after they are made.
constexpr uint8_t kBlank = 0xA5;

// Tags of the outer record (version, seal time, parameter record, encoded seal), followed by the
// tags of the nested parameter record.
constexpr uint16_t kTagVersion = 0x8010;
constexpr uint16_t kTagTime = 0x8011;
constexpr uint16_t kTagParameters = 0x8012;
constexpr uint16_t kTagBinarySeal = 0x8013;
constexpr uint16_t kTagHashType = 0x8020;
constexpr uint16_t kTagConstantOne = 0x8021;
constexpr uint16_t kTagChunkSize = 0x8022;
constexpr uint16_t kTagConstantTwo = 0x8023;

// Each row gives a tag, its record type and two counts; the all-zero row ends the schema. In the
// parameter schema only the hash-type row has a first count of 0, matching EncodeRecord, which
// writes that tag only in seal-key mode.
const RecordSchemaEntry kOuterSchema[] = {
    {kTagVersion, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagTime, 0, RECORD_TYPE_BINARY5, 1, 1},
    {kTagParameters, 0, RECORD_TYPE_BINARY6, 1, 1},
    {kTagBinarySeal, 0, RECORD_TYPE_BINARY6, 1, 1},
    {0, 0, 0, 0, 0},
};
const RecordSchemaEntry kParameterSchema[] = {
    {kTagHashType, 0, RECORD_TYPE_DWORD, 0, 1},
    {kTagConstantOne, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagChunkSize, 0, RECORD_TYPE_DWORD, 1, 1},
    {kTagConstantTwo, 0, RECORD_TYPE_DWORD, 1, 1},
    {0, 0, 0, 0, 0},
};

// Names tried in turn for a new seal stream. A name that already exists is skipped. A stream that
// turns out not to be contiguous stays allocated until CreateSealStream ends, so the next try is
// made while it still holds its space.
const WCHAR* const kTemporaryNames[] = {L"TOLVA_CFSTG_1", L"TOLVA_CFSTG_2", L"TOLVA_CFSTG_3"};

// Frees the record on every way out of a scope; RecordFree is reached even when the record stayed
// null.
struct RecordHolder {
    TaggedRecord* record = nullptr;
    ~RecordHolder() { RecordFree(record); }
};

// Ends direct access on every way out.
struct Sequential {
    IVQCFSEQUENTIALSTORAGE* seq = nullptr;
    // Set only after BeginSequential succeeded, so a failed begin is never ended; the reference is
    // released in either case.
    bool begun = false;
    ~Sequential() {
        if (begun)
            seq->EndSequential();
        if (seq != nullptr)
            seq->Release();
    }
};

// Maps the policy hash type to an algorithm: 3 gives SHA-256, 4 gives SHA-512, and anything else
// gives 0, which every caller here treats as an invalid mechanism.
uint32_t HashAlgorithmOf(uint32_t hashType) {
    return hashType == 3 ? CRYPTO_ALG_SHA256 : hashType == 4 ? CRYPTO_ALG_SHA512 : 0;
}

// Little-endian helpers for the stream header, the seal time and the trailing 8 bytes of the
// digest buffer. Example: PutLe32(at, 0x1234) writes 34 12 00 00.
void PutLe32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}
// at[3] is widened to unsigned before the 24-bit shift, so a set top bit does not pass through a
// signed int.
uint32_t GetLe32(const uint8_t* at) {
    return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
}
void PutLe64(uint8_t* at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Reads from the last byte down, so at[7] ends up in the top eight bits.
uint64_t GetLe64(const uint8_t* at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | at[i];
    return v;
}

// When non-zero, used instead of the processor count as the number of workers for a seal check;
// set through SetCFSTGSealThreadsForTesting.
std::atomic<unsigned> g_threadsForTesting{0};
// Counts the verifications that used offered digests; read back through
// CFSTGSealOffersTakenForTesting.
std::atomic<uint64_t> g_offersTaken{0};

// The number of processors this thread may run on (its affinity mask), at
// least 1: the most threads a digest computation is worth.
unsigned UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Falls back to the hardware thread count when the affinity query fails or reports no
    // processor, and to 1 when that count is also 0.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

// ---- Digests offered ahead of a seal check ----

// Which file, as it was when its digests were made.
struct OfferedKey {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    // st_ctim in nanoseconds. Any write or metadata change moves it, so digests made before such a
    // change no longer match the file.
    int64_t changeTimeNs = 0;
};

// One hashing run over a file: its key, plus the chunk size and hash type used. TakeOffered hands
// it out only when both equal those of the record being checked.
struct OfferedDigests {
    OfferedKey key;
    uint32_t chunkSize = 0;
    uint32_t hashType = 0;
    std::vector<uint8_t> digests; // one per chunk, in order
};

// The digests offered and not yet taken: a few files at most (each opening
// takes its own at once), the oldest dropped first.
constexpr size_t kMaxOffered = 4;
std::mutex g_offeredLock;
std::vector<OfferedDigests>* g_offered = nullptr; // guarded by g_offeredLock; never freed

// Before storing, drops any earlier entry for the same device and inode, whatever its size or
// time, and then the oldest entry once kMaxOffered are held. Example: with four entries for other
// files, the first is erased before the push. If the table cannot be created, the call returns
// with nothing stored.
void OfferDigests(OfferedDigests&& entry) {
    std::lock_guard<std::mutex> hold(g_offeredLock);
    if (g_offered == nullptr)
        g_offered = new (std::nothrow) std::vector<OfferedDigests>();
    if (g_offered == nullptr)
        return;
    // Only device and inode are compared here, so a newer offer for a file always replaces the
    // older one.
    for (auto it = g_offered->begin(); it != g_offered->end();) {
        if (it->key.device == entry.key.device && it->key.inode == entry.key.inode)
            it = g_offered->erase(it);
        else
            ++it;
    }
    try {
        if (g_offered->size() >= kMaxOffered)
            g_offered->erase(g_offered->begin());
        g_offered->push_back(std::move(entry));
    } catch (const std::exception&) {
        // Nothing offered: the check hashes the file itself.
    }
}

// Takes whatever was offered for the file behind `info` out of the table; true
// (with *out filled) only when every part of the key still matches.
bool TakeOffered(const VQCFFILEINFO& info, uint32_t chunkSize, uint32_t hashType,
                 OfferedDigests* out) {
    // A fileKnown of 0 means the storage could not identify its file, so there is nothing to match
    // an offer against.
    if (info.fileKnown == 0)
        return false;
    std::lock_guard<std::mutex> hold(g_offeredLock);
    if (g_offered == nullptr)
        return false;
    bool taken = false;
    // Every entry for this device and inode is erased, matching or not, so an outdated offer
    // cannot be picked up by a later check. Only the first entry whose size, change time, chunk
    // size and hash type all match is moved out.
    for (auto it = g_offered->begin(); it != g_offered->end();) {
        if (it->key.device != info.device || it->key.inode != info.inode) {
            ++it;
            continue;
        }
        if (!taken && it->key.size == info.size && it->key.changeTimeNs == info.changeTimeNs &&
            it->chunkSize == chunkSize && it->hashType == hashType) {
            *out = std::move(*it);
            taken = true;
        }
        it = g_offered->erase(it);
    }
    return taken;
}

// The digests of a file's chunks, each at its chunk's place in the output.
//
// Chunks are independent, so they are hashed on up to one thread per usable
// processor: each worker keeps its own read buffer and hash state and takes the
// next chunk that the calling thread has released. The calling thread calls the
// progress callback for a chunk before releasing it and keeps at most a few
// chunks per worker released ahead of those finished, so the callback follows
// the real work and a cancel stops it within those few chunks. Workers read the
// file at once (the storage allows concurrent direct-access reads while the
// file is not otherwise used: the calling thread only waits meanwhile). The
// first failure stops every worker and is the result; the result does not
// depend on the order in which chunks finish.
class ChunkDigests {
public:
    // When known is given, it must hold one digest per chunk at the same places as out. out must
    // have room for chunks times digestSize bytes; each chunk writes only its own slot.
    ChunkDigests(const HashDescriptor* hash, IVQCFSEQUENTIALSTORAGE* seq, uint64_t fileSize,
                 uint32_t chunkSize, uint64_t bufferSize, uint64_t regionOffset,
                 uint32_t regionLength, const uint8_t* known, uint8_t* out)
        : hash_(hash), seq_(seq), fileSize_(fileSize), chunkSize_(chunkSize),
          bufferSize_(bufferSize), regionOffset_(regionOffset), regionLength_(regionLength),
          digestSize_(hash->digestSize()), known_(known), out_(out) {}

    // Chooses the worker count, starts the workers and then hands out chunk numbers from this
    // thread. Returns the first recorded failure, or S_OK, once every worker has joined.
    HRESULT Run(uint64_t chunks, CFSTGSealProgress progress, void* context) {
        const unsigned forced = g_threadsForTesting.load();
        // Example: 8 usable processors and a 3-chunk file give 3 workers. A 1-chunk file gives 1,
        // and a count of 1 means no thread is started.
        uint64_t wanted = forced != 0 ? forced : UsableProcessors();
        if (wanted > kMaxWorkers)
            wanted = kMaxWorkers;
        if (wanted > chunks)
            wanted = chunks;
        if (known_ != nullptr)
            wanted = 1; // one chunk left to hash: no thread is worth starting
        std::vector<std::thread> workers;
        // Workers are started only when at least two are wanted; otherwise RunHere does the work
        // on this thread.
        if (wanted > 1) {
            try {
                workers.reserve(wanted);
                for (uint64_t i = 0; i < wanted; ++i)
                    workers.emplace_back([this] { Work(); });
            } catch (const std::exception&) {
                // Fewer threads (or none) than wanted: those that started carry
                // the work, or this thread does it alone.
            }
        }
        if (workers.empty())
            return RunHere(chunks, progress, context);

        // How far releases may run ahead of finished chunks. Example: 4 workers allow chunk done_
        // + 7 at most, so no more than 8 released chunks are ever unfinished.
        const uint64_t ahead = 2 * workers.size();
        for (uint64_t chunk = 0; chunk < chunks; ++chunk) {
            {
                std::unique_lock<std::mutex> hold(lock_);
                // Waits until this chunk is inside the window, or until a worker has failed; the
                // callback for the chunk is not called before then.
                finishedOne_.wait(hold, [&] { return FAILED(failure_) || chunk < done_ + ahead; });
                if (FAILED(failure_))
                    break;
            }
            // The progress offset is the chunk's first byte. A failing callback result, such as a
            // cancel, goes through Fail so that the workers stop too.
            if (progress != nullptr) {
                HRESULT stop = progress(context, chunk * chunkSize_, fileSize_);
                if (FAILED(stop)) {
                    Fail(stop);
                    break;
                }
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                // Publishes the chunk under the lock; one waiting worker is woken for it.
                released_ = chunk + 1;
            }
            releasedOne_.notify_one();
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            // allReleased_ lets idle workers leave once nothing more will come, including after a
            // break on failure or cancel.
            allReleased_ = true;
        }
        releasedOne_.notify_all();
        // failure_ is read without the lock only after every worker has joined, so no thread can
        // still be writing it.
        for (std::thread& worker : workers)
            worker.join();
        return failure_;
    }

private:
    static constexpr uint64_t kMaxWorkers = 64;

    // One thread alone, in chunk order.
    HRESULT RunHere(uint64_t chunks, CFSTGSealProgress progress, void* context) {
        std::vector<uint8_t> buffer;
        try {
            buffer.resize(bufferSize_);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        for (uint64_t chunk = 0; chunk < chunks; ++chunk) {
            if (progress != nullptr) {
                HRESULT stop = progress(context, chunk * chunkSize_, fileSize_);
                if (FAILED(stop))
                    return stop;
            }
            HRESULT hr = HashChunk(chunk, buffer.data());
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }

    // Each worker takes the lowest released chunk not yet taken. Chunks finish in any order, but
    // each writes only its own digest slot.
    void Work() {
        std::vector<uint8_t> buffer;
        try {
            buffer.resize(bufferSize_);
        } catch (const std::bad_alloc&) {
            Fail(E_OUTOFMEMORY);
            return;
        }
        for (;;) {
            uint64_t chunk = 0;
            {
                std::unique_lock<std::mutex> hold(lock_);
                releasedOne_.wait(
                    hold, [&] { return FAILED(failure_) || next_ < released_ || allReleased_; });
                // Leaves on failure, or once allReleased_ is set and every released chunk has been
                // taken; otherwise the wait would not have ended.
                if (FAILED(failure_) || next_ >= released_)
                    return;
                chunk = next_++;
            }
            HRESULT hr = HashChunk(chunk, buffer.data());
            if (FAILED(hr)) {
                Fail(hr);
                return;
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                // done_ feeds the window in Run; finishing a chunk lets the next chunk past the
                // window be released.
                ++done_;
            }
            finishedOne_.notify_one();
        }
    }

    // Keeps only the first failure. Both condition variables are woken, so Run's wait and every
    // worker's wait see it.
    void Fail(HRESULT hr) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (SUCCEEDED(failure_))
                failure_ = hr;
        }
        releasedOne_.notify_all();
        finishedOne_.notify_all();
    }

    // Hashes one chunk, buffer by buffer, the seal region's bytes read as
    // kBlank, into the chunk's place in the output.
    HRESULT HashChunk(uint64_t chunk, uint8_t* buffer) {
        // The last chunk ends at the file size. Example: a 2.5 MiB file with 1 MiB chunks has
        // chunk 2 cover bytes 2097152 to 2621440.
        const uint64_t start = chunk * chunkSize_;
        const uint64_t end = start + chunkSize_ < fileSize_ ? start + chunkSize_ : fileSize_;
        const uint64_t regionEnd = regionOffset_ + regionLength_;
        // ComputeChunkDigests refuses a region that crosses a chunk boundary. Only the chunk
        // holding the region's first byte can therefore contain any of it.
        const bool holdsRegion = regionLength_ != 0 && regionOffset_ / chunkSize_ == chunk;
        // With known digests, every chunk except the region's is copied rather than read. The
        // region's chunk is always hashed here, because offered digests cover its bytes unblanked.
        if (known_ != nullptr && !holdsRegion) {
            memcpy(out_ + chunk * digestSize_, known_ + chunk * digestSize_, digestSize_);
            return S_OK;
        }
        void* state = nullptr;
        if (hash_->create(nullptr, &state) != CryptoResult::OK)
            return E_FAIL;
        bool ok = true;
        for (uint64_t at = start; at < end && ok;) {
            uint64_t want = end - at;
            if (want > bufferSize_)
                want = bufferSize_;
            DWORD done = 0;
            const HRESULT hr = seq_->ReadAt(buffer, static_cast<DWORD>(want), at, &done);
            // A read returning more than was asked is treated as a read fault, just like an empty
            // read.
            if (FAILED(hr) || done == 0 || done > want) {
                // A file that ends early cannot be hashed to its recorded size.
                hash_->final(nullptr, state, nullptr);
                return FAILED(hr) ? hr : E_READ_FAULT;
            }
            // Blanks the part of this buffer that overlaps the region. Example: a region at 100
            // for 40 bytes and a buffer read at 0 gives from 100 and to 140, so buffer bytes 100
            // to 139 become kBlank.
            if (holdsRegion) {
                uint64_t from = regionOffset_ > at ? regionOffset_ : at;
                uint64_t to = regionEnd < at + done ? regionEnd : at + done;
                if (from < to)
                    memset(buffer + (from - at), kBlank, to - from);
            }
            // An update failure stops the loop. final still runs below to release the state, with
            // a null output, and E_FAIL is returned.
            ok = hash_->update(state, buffer, done) == CryptoResult::OK;
            at += done;
        }
        if (hash_->final(nullptr, state, ok ? out_ + chunk * digestSize_ : nullptr) !=
                CryptoResult::OK ||
            !ok)
            return E_FAIL;
        return S_OK;
    }

    const HashDescriptor* hash_;
    IVQCFSEQUENTIALSTORAGE* seq_;
    const uint64_t fileSize_;
    const uint64_t chunkSize_;
    const uint64_t bufferSize_;
    const uint64_t regionOffset_;
    const uint32_t regionLength_;
    const uint32_t digestSize_;
    const uint8_t* const known_; // digests made ahead for every chunk, or null
    uint8_t* const out_;

    std::mutex lock_; // guards everything below
    std::condition_variable releasedOne_;
    std::condition_variable finishedOne_;
    uint64_t released_ = 0; // chunks below this may be taken
    uint64_t next_ = 0;     // the next chunk to take
    uint64_t done_ = 0;     // chunks hashed
    bool allReleased_ = false;
    HRESULT failure_ = S_OK;
};

// Holds the binary seal, the seal stream's name and the parameters read from, or to be written
// into, the stream's record. Init must succeed before sealing or verifying does any work.
// streamReady_ tells whether streamSize_ and regionLength_ are known yet.
class CVQCFSTGSeal : public virtual CVQInternalComRootTpl<CVQCFSTGSeal>,
                     public virtual iVQCFSTGSeal {
public:
    VQ_COM_ROOT_IUNKNOWN(CVQCFSTGSeal)
    VQ_INTERFACE_MAP_BEGIN(iVQCFSTGSeal)
    VQ_INTERFACE_ENTRY(iVQCFSTGSeal)
    VQ_INTERFACE_MAP_END()

    ~CVQCFSTGSeal() override {
        if (seal_ != nullptr)
            seal_->Release();
        free(streamName_);
    }

    // Builds a fresh binary seal in the given mode, with an HMAC type chosen from the policy hash
    // type (3 or 4), and copies the stream name. Members are replaced only after every step
    // succeeded, so a failed Init keeps the previous seal and name.
    HRESULT Init(BOOL sealKeyMode, const WCHAR* streamName) override {
        if (streamName == nullptr)
            return E_INVALIDARG;
        iVQBinarySeal* seal = nullptr;
        HRESULT hr = CreateBinarySeal(&seal);
        if (FAILED(hr))
            return hr;
        hr = seal->SetSealKeyMode(sealKeyMode);
        uint32_t hashType = GetPolicyDword(kSettingHashAlgorithm);
        uint32_t sealType = hashType == 3   ? kSealTypeHmacSha256
                            : hashType == 4 ? kSealTypeHmacSha512
                                            : 0;
        if (SUCCEEDED(hr) && sealType == 0)
            hr = E_VQ_CRYPTO_MECH_INVALID;
        if (SUCCEEDED(hr))
            hr = seal->SetSealType(sealType);
        WCHAR* name = nullptr;
        if (SUCCEEDED(hr)) {
            size_t length = wcslen(streamName);
            name = static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR)));
            if (name == nullptr)
                hr = E_OUTOFMEMORY;
            else
                memcpy(name, streamName, (length + 1) * sizeof(WCHAR));
        }
        if (FAILED(hr)) {
            seal->Release();
            return hr;
        }
        if (seal_ != nullptr)
            seal_->Release();
        seal_ = seal;
        free(streamName_);
        streamName_ = name;
        sealKeyMode_ = sealKeyMode ? 1 : 0;
        hashType_ = hashType;
        return S_OK;
    }

    // Each of the four entry points accepts only the mode given to Init and returns E_INVALIDARG
    // for the other mode.
    HRESULT SealWithSealKey(IStorage* root, IVQCA* service, iEncryptionKey* key,
                            CFSTGSealProgress progress, void* context) override {
        if (!sealKeyMode_)
            return E_INVALIDARG;
        return DoSeal(root, service, key, progress, context);
    }
    HRESULT Seal(IStorage* root, IVQCA* service, iEncryptionKey* key, CFSTGSealProgress progress,
                 void* context) override {
        if (sealKeyMode_)
            return E_INVALIDARG;
        return DoSeal(root, service, key, progress, context);
    }
    HRESULT VerifyWithSealKey(IStorage* root, IVQCA* service, iEncryptionKey* key,
                              CFSTGSealProgress progress, void* context) override {
        if (!sealKeyMode_)
            return E_INVALIDARG;
        return DoVerify(root, service, key, progress, context);
    }
    HRESULT Verify(IStorage* root, IVQCA* service, iEncryptionKey* key, CFSTGSealProgress progress,
                   void* context) override {
        if (sealKeyMode_)
            return E_INVALIDARG;
        return DoVerify(root, service, key, progress, context);
    }

    // Before Init there is no seal, so the state is kSealStateNotEvaluated. sealTime_ stays 0
    // until a seal is made or a record is read.
    HRESULT GetInfo(CFSTGSealInfo* info) override {
        if (info == nullptr)
            return E_INVALIDARG;
        info->hashType = hashType_;
        info->sealState = seal_ != nullptr ? seal_->GetState() : kSealStateNotEvaluated;
        info->sealTime = sealTime_;
        return S_OK;
    }

    // Another seal type can change the encoded seal's size. Once the stream is known, the region
    // length is therefore recomputed from a freshly encoded record.
    HRESULT SetSealType(uint32_t type) override {
        if (seal_ == nullptr)
            return E_UNEXPECTED;
        uint32_t current = 0;
        if (SUCCEEDED(seal_->GetSealType(&current)) && current == type)
            return S_OK;
        HRESULT hr = seal_->SetSealType(type);
        if (SUCCEEDED(hr) && streamReady_)
            hr = RecomputeRegionLength();
        return hr;
    }

    // Only 3 and 4 are accepted. In seal-key mode the hash type is part of the record, so the
    // region length is recomputed once the stream is known.
    HRESULT SetHashType(uint32_t type) override {
        if (type == hashType_)
            return S_OK;
        if (type != 3 && type != 4)
            return E_VQ_CRYPTO_MECH_INVALID;
        hashType_ = type;
        return streamReady_ ? RecomputeRegionLength() : S_OK;
    }

    // The seal stream's header and record alone (ReadCFSTGSealStream).
    HRESULT ReadStreamOnly(IStream* stream, const VQCFFILEINFO& info) {
        return ReadSealStream(stream, info);
    }

private:
    // ---- Record ----

    HRESULT EncodeRecord(std::vector<uint8_t>* out) {
        RecordHolder params;
        HRESULT hr =
            RecordCreate(RECORD_MODE_WRITE, kParameterSchema, nullptr, nullptr, &params.record);
        if (SUCCEEDED(hr) && sealKeyMode_)
            hr = RecordPutDword(params.record, kTagHashType, hashType_);
        if (SUCCEEDED(hr))
            hr = RecordPutDword(params.record, kTagConstantOne, 1);
        if (SUCCEEDED(hr))
            hr = RecordPutDword(params.record, kTagChunkSize, chunkSize_);
        if (SUCCEEDED(hr))
            hr = RecordPutDword(params.record, kTagConstantTwo, 2);
        const BYTE* paramBytes = nullptr;
        uint32_t paramSize = 0;
        if (SUCCEEDED(hr))
            hr = RecordFinish(params.record, &paramBytes, &paramSize);
        if (FAILED(hr))
            return hr;

        iCtlEncoderDecoder* codec = nullptr;
        hr = seal_->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&codec));
        if (FAILED(hr))
            return hr;
        BYTE* sealBytes = nullptr;
        uint32_t sealSize = 0;
        hr = codec->Encode(&sealBytes, &sealSize);
        codec->Release();
        if (FAILED(hr))
            return hr;

        RecordHolder outer;
        uint8_t time[8];
        PutLe64(time, sealTime_);
        hr = RecordCreate(RECORD_MODE_WRITE, kOuterSchema, nullptr, nullptr, &outer.record);
        if (SUCCEEDED(hr))
            hr = RecordPutDword(outer.record, kTagVersion, version_);
        if (SUCCEEDED(hr))
            hr = RecordPutBinary5(outer.record, kTagTime, time, sizeof time);
        if (SUCCEEDED(hr))
            hr = RecordPutBinary6(outer.record, kTagParameters, paramBytes, paramSize);
        if (SUCCEEDED(hr))
            hr = RecordPutBinary6(outer.record, kTagBinarySeal, sealBytes, sealSize);
        // The encoded seal is freed once the puts are done, whether they succeeded or not.
        free(sealBytes);
        const BYTE* bytes = nullptr;
        uint32_t size = 0;
        if (SUCCEEDED(hr))
            hr = RecordFinish(outer.record, &bytes, &size);
        if (FAILED(hr))
            return hr;
        // An empty encoding is refused: a record length of 0 in the stream header would read back
        // as a missing seal.
        if (size == 0)
            return E_INVALID_DATA;
        out->assign(bytes, bytes + size);
        return S_OK;
    }

    // Sets sealTime_, chunkSize_ and, in seal-key mode, hashType_, and decodes the seal value into
    // seal_. A version above 1, or fixed values other than 1 and 2, give E_VERSION. Fields taken
    // before a later failure stay changed.
    HRESULT ParseRecord(const uint8_t* bytes, uint32_t size) {
        RecordHolder outer;
        HRESULT hr = RecordCreate(RECORD_MODE_READ, kOuterSchema, nullptr, nullptr, &outer.record);
        if (SUCCEEDED(hr))
            hr = RecordParse(outer.record, bytes, size);
        uint32_t value = 0;
        if (SUCCEEDED(hr))
            hr = RecordGetDword(outer.record, kTagVersion, 1, &value);
        if (FAILED(hr))
            return hr;
        if (value > 1)
            return E_VERSION;
        const BYTE* data = nullptr;
        uint32_t length = 0;
        hr = RecordGetBinary5(outer.record, kTagTime, 1, &data, &length);
        if (FAILED(hr))
            return hr;
        if (length != 8)
            return E_INVALID_DATA;
        sealTime_ = GetLe64(data);

        hr = RecordGetBinary6(outer.record, kTagParameters, 1, &data, &length);
        if (FAILED(hr))
            return hr;
        RecordHolder params;
        hr = RecordCreate(RECORD_MODE_READ, kParameterSchema, nullptr, nullptr, &params.record);
        if (SUCCEEDED(hr))
            hr = RecordParse(params.record, data, length);
        if (SUCCEEDED(hr) && sealKeyMode_) {
            hr = RecordGetDword(params.record, kTagHashType, 1, &value);
            if (SUCCEEDED(hr))
                hashType_ = value;
        }
        if (SUCCEEDED(hr))
            hr = RecordGetDword(params.record, kTagConstantOne, 1, &value);
        if (SUCCEEDED(hr) && value != 1)
            return E_VERSION;
        uint32_t chunk = 0;
        if (SUCCEEDED(hr))
            hr = RecordGetDword(params.record, kTagChunkSize, 1, &chunk);
        if (SUCCEEDED(hr))
            hr = RecordGetDword(params.record, kTagConstantTwo, 1, &value);
        if (SUCCEEDED(hr) && value != 2)
            return E_VERSION;
        if (FAILED(hr))
            return hr;
        // A chunk size of 0 cannot cut a file into chunks.
        if (chunk == 0)
            return E_INVALID_DATA;
        chunkSize_ = chunk;

        hr = RecordGetBinary6(outer.record, kTagBinarySeal, 1, &data, &length);
        if (FAILED(hr))
            return hr;
        iCtlEncoderDecoder* codec = nullptr;
        hr = seal_->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&codec));
        if (FAILED(hr))
            return hr;
        hr = codec->Decode(data, length);
        codec->Release();
        return hr;
    }

    // Encoded record length with a seal value of the seal's full size.
    HRESULT GetRecordSize(uint32_t* size) {
        // EncodeRecord reads seal_, so the real seal is swapped for a clone whose value is reset.
        // The size is then measured without touching the real seal, and seal_ is put back on every
        // path.
        iVQBinarySeal* copy = nullptr;
        HRESULT hr = seal_->Clone(&copy);
        if (FAILED(hr))
            return hr;
        iVQBinarySeal* saved = seal_;
        seal_ = copy;
        hr = seal_->ResetSealValue();
        std::vector<uint8_t> record;
        if (SUCCEEDED(hr))
            hr = EncodeRecord(&record);
        seal_ = saved;
        copy->Release();
        if (SUCCEEDED(hr))
            *size = static_cast<uint32_t>(record.size());
        return hr;
    }

    // The region is the header plus the record; these are exactly the bytes blanked in the
    // digests.
    HRESULT RecomputeRegionLength() {
        uint32_t size = 0;
        HRESULT hr = GetRecordSize(&size);
        if (SUCCEEDED(hr))
            regionLength_ = size + kHeaderSize;
        return hr;
    }

    // ---- The stream ----

    static HRESULT Mapping(IStream* stream, uint64_t* offset, uint64_t* run) {
        IVQCFSTREAMMAPPING* mapping = nullptr;
        HRESULT hr =
            stream->QueryInterface(IID_IVQCFSTREAMMAPPING, reinterpret_cast<void**>(&mapping));
        if (FAILED(hr))
            return hr;
        hr = mapping->GetMapping(0, offset, run);
        mapping->Release();
        return hr;
    }

    // Tries the temporary names in order. It keeps the first stream that commits with one
    // contiguous run of the whole size and renames it to streamName_. Every other temporary this
    // call created is destroyed before the root is committed.
    HRESULT CreateSealStream(IStorage* root, uint64_t size) {
        bool created[3] = {false, false, false};
        int taken = -1;
        HRESULT hr = S_OK;
        for (int i = 0; i < 3 && taken < 0; ++i) {
            ComRef<IStream> stream;
            hr = root->CreateStream(kTemporaryNames[i], STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                    &stream.p);
            // A name already present was not created here, so it is neither used nor destroyed.
            if (hr == kStgFileExists)
                continue;
            if (FAILED(hr))
                break;
            created[i] = true;
            hr = stream.p->SetSize(size);
            uint64_t offset = 0, run = 0;
            if (SUCCEEDED(hr))
                hr = Mapping(stream.p, &offset, &run);
            if (FAILED(hr))
                break;
            // A stream split over several runs stays allocated while the next name is tried.
            if (run == size) {
                hr = stream.p->Commit(0);
                if (SUCCEEDED(hr))
                    taken = i;
            }
        }
        // Reached only when each try ran without error but none of the streams was contiguous.
        if (SUCCEEDED(hr) && taken < 0)
            hr = E_VQ_CFSTG_SEAL_NOT_CONTIGUOUS;
        if (SUCCEEDED(hr)) {
            hr = root->RenameElement(kTemporaryNames[taken], streamName_);
            if (SUCCEEDED(hr))
                created[taken] = false;
        }
        for (int i = 0; i < 3; ++i)
            if (created[i])
                root->DestroyElement(kTemporaryNames[i]);
        // The root is committed on every path. An earlier failure takes precedence over the
        // commit's own result.
        HRESULT commit = root->Commit(0);
        return FAILED(hr) ? hr : commit;
    }

    HRESULT PrepareSealStream(IStorage* root, const VQCFFILEINFO& info, IStream** out) {
        uint32_t recordSize = 0;
        HRESULT hr = GetRecordSize(&recordSize);
        if (FAILED(hr))
            return hr;
        // The stream holds the header and a full-size record, but is never smaller than sectorSize
        // plus miniCutoff, which ReadSealStream also requires. Example: a 300-byte record,
        // 512-byte sectors and a 4096 cutoff give 4608 bytes.
        uint64_t size = static_cast<uint64_t>(recordSize) + kHeaderSize;
        uint64_t minimum = static_cast<uint64_t>(info.sectorSize) + info.miniCutoff;
        if (minimum > size)
            size = minimum;
        hr = CreateSealStream(root, size);
        if (FAILED(hr))
            return hr;
        ComRef<IStream> stream;
        hr = root->OpenStream(streamName_, nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                              &stream.p);
        if (SUCCEEDED(hr)) {
            // Zeroes the whole stream. An unwritten header therefore reads back as a missing seal,
            // not as a damaged one.
            std::vector<uint8_t> zeros(size, 0);
            DWORD done = 0;
            hr = stream.p->Write(zeros.data(), static_cast<DWORD>(size), &done);
            if (SUCCEEDED(hr) && done != size)
                hr = E_WRITE_FAULT;
        }
        // The stream is released before its element is destroyed, so it is no longer open when
        // removed.
        if (FAILED(hr)) {
            stream.reset();
            root->DestroyElement(streamName_);
            root->Commit(0);
            return hr;
        }
        streamReady_ = true;
        streamSize_ = size;
        // Uses the full-size record measured above, which is the same length EncodeRecord produces
        // for the real seal.
        regionLength_ = recordSize + kHeaderSize;
        *out = stream.p;
        stream.p = nullptr;
        return S_OK;
    }

    // Checks the header, reads and parses the record, and then requires the stream to be at least
    // sectorSize plus miniCutoff. Only after all of that is the stream marked ready and its size
    // and region length recorded.
    HRESULT ReadSealStream(IStream* stream, const VQCFFILEINFO& info) {
        uint8_t header[kHeaderSize];
        DWORD done = 0;
        HRESULT hr = stream->Read(header, kHeaderSize, &done);
        if (FAILED(hr))
            return hr;
        if (done != kHeaderSize)
            return E_READ_FAULT;
        uint32_t first = GetLe32(header), length = GetLe32(header + 4);
        // A zero version or length, as a freshly prepared stream holds, means no seal has been
        // written yet.
        if (first == 0 || length == 0)
            return E_VQ_VQKI_SEAL_MISSING;
        if (first != 1)
            return E_VERSION;
        // The record's length is outside input: it must fit in the stream
        // before anything is allocated for it.
        STATSTG stat{};
        hr = stream->Stat(&stat, STATFLAG_NONAME);
        if (FAILED(hr))
            return hr;
        if (static_cast<uint64_t>(length) + kHeaderSize > stat.cbSize)
            return E_INVALID_DATA;
        std::vector<uint8_t> record;
        try {
            record.resize(length);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        hr = stream->Read(record.data(), length, &done);
        if (FAILED(hr))
            return hr;
        if (done != length)
            return E_READ_FAULT;
        hr = ParseRecord(record.data(), length);
        if (FAILED(hr))
            return hr;
        if (stat.cbSize < static_cast<uint64_t>(info.sectorSize) + info.miniCutoff)
            return E_INVALID_DATA;
        streamReady_ = true;
        streamSize_ = stat.cbSize;
        // The region length comes from the stored record's own length, not from a fresh encoding.
        regionLength_ = length + kHeaderSize;
        return S_OK;
    }

    // ---- Digests ----

    HRESULT ComputeChunkDigests(IVQCFSEQUENTIALSTORAGE* seq, uint64_t fileSize,
                                uint64_t regionOffset, uint32_t regionLength,
                                CFSTGSealProgress progress, void* context,
                                std::vector<uint8_t>* out, const OfferedDigests* known = nullptr) {
        // The output is one digest per chunk, followed by 8 spare bytes for the seal time.
        // Example: a 3 MiB file with 1 MiB chunks and SHA-256 gives 3 × 32 + 8 = 104 bytes.
        const HashDescriptor* hash = GetHashDescriptor(HashAlgorithmOf(hashType_));
        if (HashAlgorithmOf(hashType_) == 0)
            return E_VQ_CRYPTO_MECH_INVALID;
        if (hash == nullptr || hash->digestSize() == 0)
            return E_UNEXPECTED;
        const uint32_t digestSize = hash->digestSize();
        // Rounds up, so a partial last chunk gets its own digest; an empty file gives 0 chunks.
        const uint64_t chunks = (fileSize + chunkSize_ - 1) / chunkSize_;
        const uint64_t outLength = digestSize * chunks + 8;
        // The whole buffer's length must fit in 32 bits.
        if (outLength > 0xFFFFFFFFu)
            return E_TOO_SMALL;
        out->assign(outLength, 0);
        // The region must lie inside one chunk. Example: with 1048576-byte chunks, a region at
        // 1048000 of 1000 bytes gives 1048000 + 1000 > 1048576, so E_VERSION.
        if (regionOffset % chunkSize_ + regionLength > chunkSize_)
            return E_VERSION;
        // The read buffer is the chunk size, capped at kChunkSize and at the file size.
        uint64_t bufferSize = chunkSize_;
        if (bufferSize > kChunkSize)
            bufferSize = kChunkSize;
        if (bufferSize > fileSize)
            bufferSize = fileSize;
        const uint8_t* knownDigests = nullptr;
        // Offered digests are used only when their count equals this file's chunk count.
        if (known != nullptr && known->digests.size() == digestSize * chunks)
            knownDigests = known->digests.data();
        ChunkDigests job(hash, seq, fileSize, chunkSize_, bufferSize, regionOffset, regionLength,
                         knownDigests, out->data());
        HRESULT hr = job.Run(chunks, progress, context);
        if (FAILED(hr))
            return hr;
        // A last callback reports the whole file as done; a failure returned here still fails the
        // call.
        if (progress != nullptr) {
            HRESULT stop = progress(context, fileSize, fileSize);
            if (FAILED(stop))
                return stop;
        }
        return S_OK;
    }

    // Writes the header (version 1 and record length) followed by the record, at the file offset
    // where the stream's data lies, through direct access rather than through the stream.
    HRESULT WriteRecordAt(IVQCFSEQUENTIALSTORAGE* seq, uint64_t offset) {
        std::vector<uint8_t> record;
        HRESULT hr = EncodeRecord(&record);
        if (FAILED(hr))
            return hr;
        std::vector<uint8_t> bytes(kHeaderSize + record.size());
        PutLe32(bytes.data(), 1);
        PutLe32(bytes.data() + 4, static_cast<uint32_t>(record.size()));
        memcpy(bytes.data() + kHeaderSize, record.data(), record.size());
        DWORD done = 0;
        hr = seq->WriteAt(bytes.data(), static_cast<DWORD>(bytes.size()), offset, &done);
        if (SUCCEEDED(hr) && done != bytes.size())
            hr = E_WRITE_FAULT;
        return hr;
    }

    // ---- Sealing and verifying ----

    HRESULT DoSeal(IStorage* root, IVQCA* service, iEncryptionKey* key, CFSTGSealProgress progress,
                   void* context) {
        if (root == nullptr || seal_ == nullptr || streamName_ == nullptr)
            return E_INVALIDARG;
        Sequential seq;
        HRESULT hr =
            root->QueryInterface(IID_IVQCFSEQUENTIALSTORAGE, reinterpret_cast<void**>(&seq.seq));
        if (FAILED(hr))
            return hr;
        hr = seq.seq->BeginSequential(STGM_READWRITE);
        if (FAILED(hr))
            return hr;
        seq.begun = true;
        VQCFFILEINFO info{};
        hr = seq.seq->GetFileInfo(&info);
        if (FAILED(hr))
            return hr;
        ComRef<IStream> stream;
        bool madeHere = false;
        hr = root->OpenStream(streamName_, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream.p);
        if (SUCCEEDED(hr)) {
            // An already loaded stream is not read again. Reading it fills chunk size, region
            // length and seal time from its record.
            if (!streamReady_)
                hr = ReadSealStream(stream.p, info);
        } else if (hr == kStgFileNotFound) {
            hr = S_OK;
            if (sealKeyMode_)
                hr = seal_->GenerateSealKey(service, key);
            if (SUCCEEDED(hr))
                hr = PrepareSealStream(root, info, &stream.p);
            if (SUCCEEDED(hr)) {
                madeHere = true;
                hr = seq.seq->GetFileInfo(&info);
            }
        }
        if (SUCCEEDED(hr))
            hr = SealOpenStream(seq.seq, stream.p, info, service, key, progress, context);
        // A stream made by this call is removed again on failure; an existing stream is left as it
        // was.
        if (FAILED(hr) && madeHere) {
            stream.reset();
            root->DestroyElement(streamName_);
            root->Commit(0);
        }
        return hr;
    }

    // Hashes the file with the region blanked, puts the new seal time in the last 8 bytes, seals
    // those bytes, and writes the record carrying the new seal value over the region.
    HRESULT SealOpenStream(IVQCFSEQUENTIALSTORAGE* seq, IStream* stream, const VQCFFILEINFO& info,
                           IVQCA* service, iEncryptionKey* key, CFSTGSealProgress progress,
                           void* context) {
        uint64_t offset = 0, run = 0;
        HRESULT hr = Mapping(stream, &offset, &run);
        if (FAILED(hr))
            return hr;
        // The record is written by file offset, so the stream must be one contiguous run of
        // streamSize_ bytes.
        if (run != streamSize_)
            return E_VQ_CFSTG_SEAL_NOT_CONTIGUOUS;
        std::vector<uint8_t> digests;
        hr =
            ComputeChunkDigests(seq, info.size, offset, regionLength_, progress, context, &digests);
        if (hr == E_CANCEL) {
            // The old seal can no longer stand: leave a zero seal value behind.
            HRESULT reset = seal_->ResetSealValue();
            if (SUCCEEDED(reset))
                reset = WriteRecordAt(seq, offset);
            // A failed reset, including a write fault, is returned in place of E_CANCEL; otherwise
            // the result is E_CANCEL.
            return FAILED(reset) && reset != E_WRITE_FAULT ? reset
                   : reset == E_WRITE_FAULT                ? E_WRITE_FAULT
                                                           : E_CANCEL;
        }
        if (FAILED(hr))
            return hr;
        uint64_t now = 0;
        hr = FileTimeNow(&now);
        if (FAILED(hr))
            return hr;
        // sealTime_ is set before sealing, so the record written afterwards holds the same time
        // that was sealed. Verify appends the time read from that record in the same way.
        sealTime_ = now;
        PutLe64(digests.data() + digests.size() - 8, sealTime_);
        CountedString data = CountedStringAllocBytes(digests.data(), digests.size());
        if (data == nullptr)
            return E_OUTOFMEMORY;
        hr = sealKeyMode_ ? seal_->SealWithSealKey(service, key, data)
                          : seal_->Seal(service, key, data);
        CountedStringFree(data);
        if (FAILED(hr))
            return hr;
        return WriteRecordAt(seq, offset);
    }

    // The read-only counterpart of DoSeal. The stream must already exist, and its record supplies
    // the chunk size, region and seal time. The recomputed digests plus that time are then checked
    // by the seal.
    HRESULT DoVerify(IStorage* root, IVQCA* service, iEncryptionKey* key,
                     CFSTGSealProgress progress, void* context) {
        if (root == nullptr || seal_ == nullptr || streamName_ == nullptr)
            return E_INVALIDARG;
        Sequential seq;
        HRESULT hr =
            root->QueryInterface(IID_IVQCFSEQUENTIALSTORAGE, reinterpret_cast<void**>(&seq.seq));
        if (FAILED(hr))
            return hr;
        hr = seq.seq->BeginSequential(STGM_READ);
        if (FAILED(hr))
            return hr;
        seq.begun = true;
        VQCFFILEINFO info{};
        hr = seq.seq->GetFileInfo(&info);
        if (FAILED(hr))
            return hr;
        ComRef<IStream> stream;
        hr = root->OpenStream(streamName_, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream.p);
        if (hr == kStgFileNotFound)
            return E_VQ_VQKI_SEAL_MISSING;
        if (FAILED(hr))
            return hr;
        if (!streamReady_) {
            hr = ReadSealStream(stream.p, info);
            if (FAILED(hr))
                return hr;
        }
        uint64_t offset = 0, run = 0;
        hr = Mapping(stream.p, &offset, &run);
        if (FAILED(hr))
            return hr;
        if (run != streamSize_)
            return E_VQ_CFSTG_SEAL_NOT_CONTIGUOUS;
        // Digests made while this very file was written, still keyed to it as
        // it is now, stand for every chunk but the seal's own.
        OfferedDigests known;
        // The key comes from GetFileInfo taken while direct read access is held. A mismatching or
        // absent offer just means every chunk is hashed here.
        const bool haveKnown = TakeOffered(info, chunkSize_, hashType_, &known);
        if (haveKnown)
            g_offersTaken.fetch_add(1);
        std::vector<uint8_t> digests;
        hr = ComputeChunkDigests(seq.seq, info.size, offset, regionLength_, progress, context,
                                 &digests, haveKnown ? &known : nullptr);
        if (FAILED(hr))
            return hr;
        // The same trailing time as when sealing; a changed time or any changed chunk makes the
        // seal's check fail.
        PutLe64(digests.data() + digests.size() - 8, sealTime_);
        CountedString data = CountedStringAllocBytes(digests.data(), digests.size());
        if (data == nullptr)
            return E_OUTOFMEMORY;
        hr = sealKeyMode_ ? seal_->VerifyWithSealKey(service, key, data)
                          : seal_->Verify(service, key, data);
        CountedStringFree(data);
        return hr;
    }

    iVQBinarySeal* seal_ = nullptr;
    // Written as the outer record's version; ParseRecord accepts values up to 1.
    uint32_t version_ = 1;
    uint64_t sealTime_ = 0;
    uint32_t hashType_ = 0;
    // Replaced by the stored value whenever a record is read.
    uint32_t chunkSize_ = kChunkSize;
    bool streamReady_ = false;
    uint32_t sealKeyMode_ = 0;
    // Header plus record length, set by PrepareSealStream or ReadSealStream and refreshed by
    // SetSealType and SetHashType.
    uint32_t regionLength_ = 0;
    uint64_t streamSize_ = 0;
    WCHAR* streamName_ = nullptr;
};

} // namespace

// The new instance still needs Init before sealing or verifying does any work.
HRESULT CreateCFSTGSeal(iVQCFSTGSeal** seal) {
    if (seal == nullptr)
        return E_INVALIDARG;
    return CVQInternalComRootTpl<CVQCFSTGSeal>::CreateInstance(IID_iVQCFSTGSeal,
                                                               reinterpret_cast<void**>(seal));
}

uint64_t CFSTGSealOffersTakenForTesting() {
    return g_offersTaken.load();
}

void SetCFSTGSealThreadsForTesting(unsigned threads) {
    g_threadsForTesting.store(threads);
}

// Parses a seal stream on its own, with a seal object made just for this call. Only the passed
// stream is read, so the name given to Init is never opened. The result reports whether the
// header, the record and the minimum size hold.
HRESULT ReadCFSTGSealStream(IStream* stream, uint32_t sectorSize, uint32_t miniCutoff,
                            BOOL sealKeyMode) {
    if (stream == nullptr)
        return E_INVALIDARG;
    iVQCFSTGSeal* seal = nullptr;
    HRESULT hr = CreateCFSTGSeal(&seal);
    if (FAILED(hr))
        return hr;
    hr = seal->Init(sealKeyMode, L"seal");
    if (SUCCEEDED(hr)) {
        VQCFFILEINFO info{};
        info.sectorSize = sectorSize;
        info.miniCutoff = miniCutoff;
        hr = dynamic_cast<CVQCFSTGSeal*>(seal)->ReadStreamOnly(stream, info);
    }
    seal->Release();
    return hr;
}

// ---- Hashing while a file is written ----

struct CFSTGSealChunkHasher::Job {
    const HashDescriptor* hash = nullptr;
    // A duplicate of the caller's descriptor, closed with the job, so the caller may close its own
    // at any time.
    int fd = -1;
    uint64_t size = 0;
    uint64_t chunks = 0;
    uint32_t hashType = 0;
    uint32_t digestSize = 0;
    std::vector<uint8_t> digests;
    std::vector<std::thread> workers;

    std::mutex lock; // guards everything below
    std::condition_variable readyMore;
    std::condition_variable finishedOne;
    uint64_t ready = 0; // bytes final in the file
    uint64_t next = 0;  // the next chunk to take
    uint64_t done = 0;  // chunks hashed
    bool stopping = false;
    HRESULT failure = S_OK;

    ~Job() {
        if (fd >= 0)
            close(fd);
    }

    void Fail(HRESULT hr) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (SUCCEEDED(failure))
                failure = hr;
        }
        readyMore.notify_all();
        finishedOne.notify_all();
    }

    // A chunk is taken only once all of its bytes are declared ready, so pread sees final data.
    // Chunks are taken in order but may finish in any order.
    void Work() {
        std::vector<uint8_t> buffer;
        try {
            buffer.resize(kChunkSize);
        } catch (const std::bad_alloc&) {
            Fail(E_OUTOFMEMORY);
            return;
        }
        for (;;) {
            uint64_t chunk = 0;
            {
                std::unique_lock<std::mutex> hold(lock);
                readyMore.wait(hold, [&] {
                    return stopping || FAILED(failure) ||
                           (next < chunks && ChunkEnd(next) <= ready);
                });
                if (stopping || FAILED(failure))
                    return;
                chunk = next++;
            }
            const HRESULT hr = HashChunk(chunk, buffer.data());
            if (FAILED(hr)) {
                Fail(hr);
                return;
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                ++done;
            }
            // notify_all because Offer may be waiting for the last chunk.
            finishedOne.notify_all();
        }
    }

    // Example: a 2.5 MiB file gives chunk 2 an end of 2621440 rather than 3145728.
    uint64_t ChunkEnd(uint64_t chunk) const {
        const uint64_t end = (chunk + 1) * kChunkSize;
        return end < size ? end : size;
    }

    // The chunk's bytes as the file holds them, every byte (the seal check
    // hashes the chunk that holds the seal record again, with that record
    // blanked).
    HRESULT HashChunk(uint64_t chunk, uint8_t* buffer) {
        const uint64_t start = chunk * kChunkSize;
        const size_t length = static_cast<size_t>(ChunkEnd(chunk) - start);
        size_t got = 0;
        // Retries on EINTR and continues after short reads. A zero return means the file ended
        // before the recorded size.
        while (got < length) {
            const ssize_t n =
                pread(fd, buffer + got, length - got, static_cast<off_t>(start + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n < 0 ? HResultFromErrno(errno) : E_READ_FAULT;
            got += static_cast<size_t>(n);
        }
        // Each chunk's digest has a place of its own: workers never share one.
        uint8_t* out = digests.data() + chunk * digestSize;
        // One-shot digest over the whole chunk; Start refuses a descriptor without this function.
        return hash->digest(buffer, static_cast<uint32_t>(length), out) == CryptoResult::OK
                   ? S_OK
                   : E_FAIL;
    }
};

CFSTGSealChunkHasher::~CFSTGSealChunkHasher() {
    Stop();
}

// Sets stopping and joins every worker before deleting the job; a worker in the middle of a chunk
// finishes that chunk first. With no job it does nothing.
void CFSTGSealChunkHasher::Stop() {
    if (job_ == nullptr)
        return;
    {
        std::lock_guard<std::mutex> hold(job_->lock);
        job_->stopping = true;
    }
    job_->readyMore.notify_all();
    for (std::thread& worker : job_->workers)
        worker.join();
    delete job_;
    job_ = nullptr;
}

// Replaces any running job. The hash type is taken from policy at start and stored with the
// digests, so a check using another hash type will not take them.
HRESULT CFSTGSealChunkHasher::Start(int fd, uint64_t size) {
    Stop();
    const uint32_t hashType = GetPolicyDword(kSettingHashAlgorithm);
    const HashDescriptor* hash = GetHashDescriptor(HashAlgorithmOf(hashType));
    if (HashAlgorithmOf(hashType) == 0 || hash == nullptr || hash->digestSize() == 0 ||
        hash->digest == nullptr)
        return E_VQ_CRYPTO_MECH_INVALID;
    if (fd < 0 || size == 0)
        return E_INVALIDARG;
    Job* job = new (std::nothrow) Job();
    if (job == nullptr)
        return E_OUTOFMEMORY;
    // A close-on-exec duplicate with its own lifetime; pread does not use the descriptor's file
    // position.
    job->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (job->fd < 0) {
        const HRESULT hr = HResultFromErrno(errno);
        delete job;
        return hr;
    }
    job->hash = hash;
    job->size = size;
    job->chunks = (size + kChunkSize - 1) / kChunkSize;
    job->hashType = hashType;
    job->digestSize = hash->digestSize();
    // job_ is set before threads start, so Stop can clean up on the failure path below.
    job_ = job;
    try {
        job->digests.assign(job->chunks * job->digestSize, 0);
        // A few threads: the writer keeps on copying meanwhile.
        uint64_t wanted = UsableProcessors();
        if (wanted > 8)
            wanted = 8;
        if (wanted > job->chunks)
            wanted = job->chunks;
        job->workers.reserve(wanted);
        for (uint64_t i = 0; i < wanted; ++i)
            job->workers.emplace_back([job] { job->Work(); });
    } catch (const std::exception&) {
        // Fewer threads than wanted: those that started carry the work.
    }
    // A job with no worker can never finish, so it is dropped.
    if (job->workers.empty()) {
        Stop();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Raises the ready mark, clamped to the size. Values at or below the current mark are ignored, so
// calls may repeat or arrive late.
void CFSTGSealChunkHasher::Ready(uint64_t bytes) {
    if (job_ == nullptr)
        return;
    {
        std::lock_guard<std::mutex> hold(job_->lock);
        if (bytes > job_->ready)
            job_->ready = bytes < job_->size ? bytes : job_->size;
    }
    job_->readyMore.notify_all();
}

// Requires Ready to have reached the size and waits for every chunk. It then keys the digests to
// the descriptor's current device, inode, size and change time and stores them for TakeOffered.
// The job is stopped on every path.
HRESULT CFSTGSealChunkHasher::Offer() {
    if (job_ == nullptr)
        return E_UNEXPECTED;
    Job* job = job_;
    HRESULT hr = S_OK;
    {
        std::unique_lock<std::mutex> hold(job->lock);
        if (job->ready < job->size)
            hr = E_UNEXPECTED; // the file was never declared complete
        else
            job->finishedOne.wait(hold,
                                  [&] { return FAILED(job->failure) || job->done == job->chunks; });
        if (SUCCEEDED(hr))
            hr = job->failure;
    }
    OfferedDigests entry;
    struct stat st;
    if (SUCCEEDED(hr) && fstat(job->fd, &st) != 0)
        hr = HResultFromErrno(errno);
    // The size seen through the descriptor must still equal the size hashed; otherwise nothing is
    // offered.
    if (SUCCEEDED(hr) && static_cast<uint64_t>(st.st_size) != job->size)
        hr = E_FAIL; // not the file that was hashed
    if (SUCCEEDED(hr)) {
        entry.key.device = static_cast<uint64_t>(st.st_dev);
        entry.key.inode = static_cast<uint64_t>(st.st_ino);
        entry.key.size = job->size;
        entry.key.changeTimeNs =
            static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        entry.chunkSize = kChunkSize;
        entry.hashType = job->hashType;
        // The digests move out of the job before Stop deletes it.
        entry.digests.swap(job->digests);
    }
    Stop();
    if (SUCCEEDED(hr))
        OfferDigests(std::move(entry));
    return hr;
}
