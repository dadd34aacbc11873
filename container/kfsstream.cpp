// The file stream of a container: plain data on top, the compressing stream
// when the control file asks for it, and the sector layer that enciphers
// 512-byte sectors into the file's stored stream.
#include "container/internal/kfsstream.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "container/internal/kfsobject.h"
#include "container/internal/workpool.h"
#include "container/kfsstatus.h"
#include "container/zlibstream.h"
#include "crypto/ids.h"
#include "runtime/status.h"

namespace {

constexpr HRESULT kStatusNotSupported = static_cast<HRESULT>(0x80070032u);

// A sector read takes whole 16 KiB pieces of the stored stream from the first
// sector it touches on (fewer at the end of the stream), however large its
// runs are: the stored-data seal of a reader sees the same bytes on the same
// calls, and so finishes and compares on the same read.
constexpr uint64_t kReadPiece = 16384;

uint64_t RoundDown(uint64_t value) {
    return value & ~uint64_t(kKfsSectorSize - 1);
}

uint64_t RoundUp(uint64_t value) {
    return RoundDown(value + kKfsSectorSize - 1);
}

// Runs without a seal to hash them are deciphered on the engine's workers
// in shares of whole sectors, one or two per processor, of 128 KiB at the
// least: deciphering is quick, and smaller shares cost more in hand-overs
// than they save.
constexpr uint32_t kLeastShare = 128 * 1024;

// Runs work(offset, length) over [0, length) in shares of whole sectors on
// the engine's workers; the calling thread runs `beside` meanwhile, then
// takes the shares no worker has started.
void InShares(uint32_t length, const KfsShareWork& work, const std::function<void()>& beside) {
    KfsWorkPool& pool = KfsWorkPool::Get();
    if (pool.Workers() == 0 || length < 2 * kLeastShare) {
        if (beside)
            beside();
        work(0, length);
        return;
    }
    // Two shares per processor when the calling thread has work of its own
    // first, so that the shares left when it is done spread over every
    // processor.
    const uint32_t shares = pool.Processors() * (beside ? 2 : 1);
    const uint32_t even = (length + shares - 1) / shares;
    const uint32_t perShare = std::max<uint32_t>(kLeastShare, static_cast<uint32_t>(RoundUp(even)));
    KfsTaskGroup group(pool);
    for (uint32_t offset = 0; offset < length; offset += perShare) {
        const uint32_t count = std::min(perShare, length - offset);
        group.Run([&work, offset, count] { work(offset, count); });
    }
    if (beside)
        beside();
    group.Wait();
}

} // namespace

HRESULT CKfsStream::Create(CKfsStream** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = new (std::nothrow) CKfsStream;
    if (*out == nullptr)
        return E_OUTOFMEMORY;
    (*out)->AddRef();
    return S_OK;
}

CKfsStream::~CKfsStream() {
    Detach();
    if (!sectorKeyData_.empty())
        memset(sectorKeyData_.data(), 0, sectorKeyData_.size());
    if (!plainRun_.empty())
        memset(plainRun_.data(), 0, plainRun_.size());
}

void CKfsStream::Detach() {
    if (top_ != nullptr && !topIsLayer_)
        top_->Release();
    top_ = nullptr;
    topIsLayer_ = false;
    if (stored_ != nullptr)
        stored_->Release();
    stored_ = nullptr;
    storedPosition_ = 0;
    if (container_ != nullptr)
        container_->Release();
    container_ = nullptr;
}

HRESULT CKfsStream::Init(CKfs* container, IStream* stored, const GUID* id, uint32_t hashType,
                         uint32_t sealMode) try {
    if (container == nullptr || stored == nullptr || id == nullptr)
        return E_INVALIDARG;
    sealMode_ = sealMode;
    container->AddRef();
    container_ = container;
    stored->AddRef();
    stored_ = stored;
    id_ = *id;
    iEncryptedFile* file = container->Ctl() != nullptr ? container->Ctl()->EncFile() : nullptr;
    if (file == nullptr || file->GetKeyPtr() == nullptr)
        return E_NOT_INITIALIZED;

    const uint32_t level = file->GetCompressLevel();
    if (level != 0) {
        HRESULT hr =
            CreateZLibStream(&layer_, FALSE, level, &top_, container->SharedDeflateState());
        if (FAILED(hr))
            return hr;
    } else {
        top_ = &layer_;
        topIsLayer_ = true;
    }

    // The sector key data: the key's stored bytes, from version 2 on with the
    // stream id XORed into their first 16 bytes, so that no two files share it.
    iEncryptionKey* key = file->GetKeyPtr();
    const BYTE* keyBytes = key->GetKeyBytesPtr();
    const uint32_t keyLength = keyBytes != nullptr ? key->GetKeyLength() : 0;
    sectorKeyData_.assign(keyBytes, keyBytes + keyLength);
    if (file->GetVersion() >= 2) {
        const uint8_t* idBytes = reinterpret_cast<const uint8_t*>(&id_);
        for (uint32_t i = 0; i < 16 && i < keyLength; ++i)
            sectorKeyData_[i] ^= idBytes[i];
    }

    if (sealMode == 0)
        return S_OK;
    hashType_ = hashType;
    uint32_t algorithm = 0;
    switch (hashType) {
    case 0:
        return E_INTERNAL;
    case 2:
        algorithm = CRYPTO_ALG_SHA1;
        break;
    case 3:
        algorithm = CRYPTO_ALG_SHA256;
        break;
    case 4:
        algorithm = CRYPTO_ALG_SHA512;
        break;
    default:
        return E_VQ_CRYPTO_MECH_INVALID;
    }
    const HashDescriptor* hash = GetHashDescriptor(algorithm);
    if (hash == nullptr)
        return E_VQ_CRYPTO_MECH_INVALID;
    uint64_t plainExpected = 0, storedExpected = 0;
    if (container->Catalog() != nullptr) {
        KfsEntryInfo info = {};
        if (SUCCEEDED(container->Catalog()->GetEntryInfo(&id_, &info))) {
            plainExpected = info.size;
            FreeKfsEntryInfo(&info);
        }
    }
    if (sealMode == 2) {
        HRESULT hr = StoredLength(&storedExpected);
        if (FAILED(hr))
            return hr;
    }
    HRESULT hr = InitStreamSeal(&plainSeal_, 1, hash, &id_, plainExpected);
    if (SUCCEEDED(hr))
        hr = InitStreamSeal(&storedSeal_, 2, hash, &id_, storedExpected);
    if (FAILED(hr))
        return hr;
    hash_ = hash;
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CKfsStream::StartWriting() {
    if (HasSeals()) {
        StartStreamSeal(&plainSeal_, FALSE);
        if (sealMode_ == 2)
            StartStreamSeal(&storedSeal_, FALSE);
    }
    if (top_ != nullptr && !topIsLayer_) {
        const uint8_t nothing = 0;
        uint32_t written = 0;
        return top_->Write(&nothing, 0, &written);
    }
    return S_OK;
}

HRESULT CKfsStream::MoveStored(uint64_t position) {
    uint64_t at = 0;
    HRESULT hr = stored_->Seek(static_cast<int64_t>(position), 0, &at);
    if (FAILED(hr))
        return hr;
    storedPosition_ = at;
    return S_OK;
}

HRESULT CKfsStream::StoredLength(uint64_t* length) {
    HRESULT hr = stored_->Seek(0, 2, length);
    if (SUCCEEDED(hr))
        hr = stored_->Seek(static_cast<int64_t>(storedPosition_), 0, nullptr);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CKfsStream::CheckStreamSeal() {
    if (!HasSeals() || container_ == nullptr)
        return S_OK;
    const KfsStreamSeal* seal = nullptr;
    if (sealMode_ == 1 && plainSeal_.finished && plainSeal_.state == 2)
        seal = &plainSeal_;
    else if (sealMode_ == 2 && storedSeal_.finished && storedSeal_.state == 2)
        seal = &storedSeal_;
    if (seal == nullptr)
        return S_OK;
    HRESULT hr = container_->VerifyStreamSeal(&id_, hashType_, seal->value.data(),
                                              static_cast<uint32_t>(seal->value.size()));
    return FAILED(hr) ? hr : S_OK;
}

// ---- IStream ----

HRESULT CKfsStream::Read(void* buffer, DWORD count, DWORD* done) {
    if (done != nullptr)
        *done = 0;
    if (buffer == nullptr && count != 0)
        return E_INVALIDARG;
    if (top_ == nullptr)
        return E_UNEXPECTED;
    // A read of nothing changes nothing. It must not reach the seals: a
    // reading seal takes a first read that brought nothing for a stream
    // shorter than recorded and finishes at once, so an empty call at the
    // start would fail a sound file as tampered.
    if (count == 0)
        return S_OK;
    const bool sealed = HasSeals() && sealMode_ == 1;
    if (sealed)
        StartStreamSeal(&plainSeal_, TRUE);
    uint32_t got = 0;
    HRESULT status = top_->Read(buffer, count, &got);
    if (FAILED(status))
        return status == E_INVALID_DATA ? E_VQ_KFS_INTEGRITY : status;
    if (sealed) {
        HRESULT hr = AddReadToStreamSeal(&plainSeal_, plainPosition_,
                                         static_cast<const uint8_t*>(buffer), got);
        if (FAILED(hr))
            return hr;
        if (hr == S_OK) {
            hr = CheckStreamSeal();
            if (FAILED(hr))
                return hr;
        }
    }
    plainPosition_ += got;
    if (done != nullptr)
        *done = got;
    return status;
}

HRESULT CKfsStream::Write(const void* data, DWORD count, DWORD* done) {
    if (done != nullptr)
        *done = 0;
    if (data == nullptr && count != 0)
        return E_INVALIDARG;
    if (top_ == nullptr)
        return E_UNEXPECTED;
    if (HasSeals())
        StartStreamSeal(&plainSeal_, FALSE);
    uint32_t written = 0;
    HRESULT hr = top_->Write(data, count, &written);
    if (FAILED(hr))
        return hr;
    if (HasSeals()) {
        HRESULT taken = AddWriteToStreamSeal(&plainSeal_, plainPosition_,
                                             static_cast<const uint8_t*>(data), written);
        if (FAILED(taken))
            return taken;
    }
    plainPosition_ += written;
    if (done != nullptr)
        *done = written;
    return hr;
}

HRESULT CKfsStream::Seek(int64_t move, DWORD origin, uint64_t* newPosition) {
    int64_t target = 0;
    switch (origin) {
    case 0:
        target = move;
        break;
    case 1:
        target = static_cast<int64_t>(plainPosition_) + move;
        break;
    case 2:
        return kStatusNotSupported;
    default:
        return E_INVALIDARG;
    }
    if (target < 0)
        return E_INVALIDARG;
    if (HasSeals() && target == 0 && (plainSeal_.state == 1 || sealMode_ == 1)) {
        HRESULT hr = FinishStreamSeal(&plainSeal_);
        if (FAILED(hr))
            return hr;
    }
    if (static_cast<uint64_t>(target) != plainPosition_ || (target == 0 && top_ != nullptr)) {
        // A rewind always reaches the top stream, which finishes its pass.
        if (top_ == nullptr)
            return E_UNEXPECTED;
        uint64_t at = 0;
        HRESULT hr = top_->Seek(target, 0, &at);
        if (FAILED(hr))
            return hr;
        plainPosition_ = at;
    }
    if (newPosition != nullptr)
        *newPosition = plainPosition_;
    return S_OK;
}

HRESULT CKfsStream::Commit(DWORD) {
    if (stored_ == nullptr)
        return E_UNEXPECTED;
    Detach();
    if (HasSeals()) {
        HRESULT hr = FinishStreamSeal(&plainSeal_);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// ---- The sector layer ----

HRESULT CKfsStream::ReadPlainSector(uint64_t sector, uint8_t* plain, uint32_t* got) {
    *got = 0;
    uint8_t stored[kKfsSectorSize];
    HRESULT hr = stored_->Seek(static_cast<int64_t>(sector * kKfsSectorSize), 0, nullptr);
    DWORD read = 0;
    if (SUCCEEDED(hr))
        hr = stored_->Read(stored, kKfsSectorSize, &read);
    if (SUCCEEDED(hr) && read != 0)
        hr = container_->DecipherSectors(sector, sectorKeyData_.data(),
                                         static_cast<uint32_t>(sectorKeyData_.size()), stored,
                                         plain, read);
    if (FAILED(hr))
        return hr;
    *got = read;
    return S_OK;
}

HRESULT CKfsStream::ReserveRuns(uint64_t bytes) try {
    const uint32_t want = static_cast<uint32_t>(
        std::max<uint64_t>(std::min<uint64_t>(RoundUp(bytes), kKfsRunSize), kKfsSectorSize));
    if (want <= runCapacity_)
        return S_OK;
    std::vector<uint8_t> stored(want), plain(want);
    if (!plainRun_.empty())
        memset(plainRun_.data(), 0, plainRun_.size());
    storedRun_.swap(stored);
    plainRun_.swap(plain);
    runCapacity_ = want;
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT CKfsStream::SectorRead(void* buffer, uint32_t size, uint32_t* read) {
    if (read != nullptr)
        *read = 0;
    if (stored_ == nullptr || container_ == nullptr)
        return E_UNEXPECTED;
    if (buffer == nullptr && size != 0)
        return E_INVALIDARG;
    const bool sealed = HasSeals() && sealMode_ == 2;
    if (sealed)
        StartStreamSeal(&storedSeal_, TRUE);
    const uint64_t p = storedPosition_;
    const uint64_t s = RoundDown(p);
    const uint64_t span = RoundUp(p + size) - s;
    const uint64_t total = std::max<uint64_t>((span + kReadPiece - 1) / kReadPiece, 1) * kReadPiece;
    HRESULT hr = ReserveRuns(total);
    if (FAILED(hr))
        return hr;
    hr = MoveStored(s);
    if (FAILED(hr))
        return hr;
    // A read of more than one run takes the next run from the stored stream
    // while the workers decipher (and hash) the one before.
    if (total > runCapacity_ && nextRun_.size() != runCapacity_) {
        try {
            nextRun_.assign(runCapacity_, 0);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const uint64_t wantedEnd = p + size;
    uint32_t delivered = 0;
    uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(total, runCapacity_));
    DWORD got = 0;
    hr = stored_->Read(storedRun_.data(), chunk, &got);
    if (FAILED(hr))
        return hr;
    for (uint64_t asked = 0;;) {
        const uint64_t runStart = storedPosition_;
        asked += chunk;
        // The caller's part of this run: [from, to) in stored positions.
        const uint64_t runEnd = runStart + got;
        const uint64_t from = std::max(runStart, p), to = std::min(runEnd, wantedEnd);
        // A run that lies wholly in the caller's buffer is deciphered
        // straight into it.
        const bool direct = from == runStart && to == runEnd;
        uint8_t* plain = direct ? out + (runStart - p) : plainRun_.data();
        // The next run, read by this thread meanwhile.
        const bool more = got == chunk && asked < total;
        const uint32_t nextChunk =
            more ? static_cast<uint32_t>(std::min<uint64_t>(total - asked, runCapacity_)) : 0;
        DWORD nextGot = 0;
        HRESULT fetched = S_OK;
        std::function<void()> fetch;
        if (more)
            fetch = [&] { fetched = stored_->Read(nextRun_.data(), nextChunk, &nextGot); };
        // Sectors are deciphered on their own, so the run goes in shares,
        // each on the worker that hashes the same stored bytes for the
        // stored-data seal, while they are in its cache.
        std::atomic<HRESULT> failed{S_OK};
        const uint64_t firstSector = runStart / kKfsSectorSize;
        const uint8_t* stored = storedRun_.data();
        const KfsShareWork decipher = [&](uint32_t offset, uint32_t length) {
            if (length == 0)
                return;
            const HRESULT status = container_->DecipherSectors(
                firstSector + offset / kKfsSectorSize, sectorKeyData_.data(),
                static_cast<uint32_t>(sectorKeyData_.size()), stored + offset, plain + offset,
                length);
            if (FAILED(status))
                failed.store(status);
        };
        if (sealed)
            hr = AddReadToStreamSeal(&storedSeal_, runStart, stored, got, fetch, decipher);
        else
            InShares(got, decipher, fetch);
        if (FAILED(hr))
            return hr;
        const HRESULT deciphered = failed.load();
        if (FAILED(deciphered))
            return deciphered;
        if (got != 0 && !direct && from < to)
            memcpy(out + (from - p), plain + (from - runStart), static_cast<size_t>(to - from));
        storedPosition_ = runEnd;
        if (from < to)
            delivered = static_cast<uint32_t>(to - p);
        if (!more)
            break;
        if (FAILED(fetched))
            return fetched;
        storedRun_.swap(nextRun_);
        chunk = nextChunk;
        got = nextGot;
    }
    hr = MoveStored(p + delivered);
    if (FAILED(hr))
        return hr;
    if (HasSeals()) {
        hr = CheckStreamSeal();
        if (FAILED(hr))
            return hr;
    }
    if (read != nullptr)
        *read = delivered;
    return delivered < size ? S_FALSE : S_OK;
}

HRESULT CKfsStream::FeedStoredSeal(uint64_t upTo) {
    // Only stored bytes that no later write of this pass can change: whole
    // sectors, and at the end of the pass the rest.
    if (storedSeal_.taken < upTo) {
        HRESULT hr = ReserveRuns(upTo - storedSeal_.taken);
        if (FAILED(hr))
            return hr;
    }
    while (storedSeal_.taken < upTo) {
        const uint64_t from = storedSeal_.taken;
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(upTo - from, runCapacity_));
        HRESULT hr = stored_->Seek(static_cast<int64_t>(from), 0, nullptr);
        DWORD got = 0;
        if (SUCCEEDED(hr))
            hr = stored_->Read(storedRun_.data(), count, &got);
        if (SUCCEEDED(hr) && got != count)
            hr = E_INTERNAL;
        if (SUCCEEDED(hr))
            hr = AddWriteToStreamSeal(&storedSeal_, from, storedRun_.data(), count);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT CKfsStream::SectorWrite(const void* buffer, uint32_t size, uint32_t* written) {
    if (written != nullptr)
        *written = 0;
    if (stored_ == nullptr || container_ == nullptr)
        return E_UNEXPECTED;
    if (buffer == nullptr && size != 0)
        return E_INVALIDARG;
    const bool sealed = HasSeals() && sealMode_ == 2;
    if (sealed)
        StartStreamSeal(&storedSeal_, FALSE);
    const uint64_t p = storedPosition_;
    uint64_t length = 0;
    HRESULT hr = StoredLength(&length);
    if (FAILED(hr))
        return hr;
    // New bytes run from `start` (the end of the stream when the write begins
    // past it: the gap is zeros) to `end`.
    const uint64_t start = std::min(p, length);
    const uint64_t end = p + size;
    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    uint64_t runStart = RoundDown(start);
    if (runStart < end) {
        hr = ReserveRuns(RoundUp(end) - runStart);
        if (FAILED(hr))
            return hr;
    }
    while (runStart < end) {
        // The capacity is a whole number of sectors, so a run that reaches
        // the end also holds the rest of the last sector.
        uint64_t runEnd = std::min(runStart + runCapacity_, end);
        if (runEnd == end) {
            // The last sector keeps its old bytes after the new data.
            const uint64_t oldEnd = std::min(RoundUp(end), length);
            if (oldEnd > runEnd)
                runEnd = oldEnd;
        }
        const uint32_t runLength = static_cast<uint32_t>(runEnd - runStart);
        // The run is put together in the plain run buffer, even when it is
        // all new data: copying it there and enciphering it from the cache
        // is faster than enciphering straight from the caller's buffer.
        uint8_t* plain = plainRun_.data();
        // Old bytes of the first sector before `start`.
        if (runStart < start) {
            uint32_t got = 0;
            hr = ReadPlainSector(runStart / kKfsSectorSize, plain, &got);
            if (FAILED(hr))
                return hr;
        }
        // Old bytes of the last sector after `end`.
        if (runEnd > end) {
            const uint64_t sector = RoundDown(end);
            uint8_t old[kKfsSectorSize];
            uint32_t got = 0;
            hr = ReadPlainSector(sector / kKfsSectorSize, old, &got);
            if (FAILED(hr))
                return hr;
            const uint64_t copyFrom = end - sector;
            if (got > copyFrom)
                memcpy(plain + (end - runStart), old + copyFrom,
                       static_cast<size_t>(got - copyFrom));
        }
        // The gap's zeros and the new data.
        const uint64_t newFrom = std::max(runStart, start);
        const uint64_t newTo = std::min(runEnd, end);
        if (newFrom < newTo) {
            const uint64_t zerosTo = std::min(newTo, p);
            if (newFrom < zerosTo)
                memset(plain + (newFrom - runStart), 0, static_cast<size_t>(zerosTo - newFrom));
            const uint64_t dataFrom = std::max(newFrom, p);
            if (dataFrom < newTo)
                memcpy(plain + (dataFrom - runStart), data + (dataFrom - p),
                       static_cast<size_t>(newTo - dataFrom));
        }
        hr = container_->EncipherSectors(runStart / kKfsSectorSize, sectorKeyData_.data(),
                                         static_cast<uint32_t>(sectorKeyData_.size()), plain,
                                         storedRun_.data(), runLength);
        if (FAILED(hr))
            return hr;
        // The run's whole sectors are final; a short last sector may still
        // change with the next write of this pass. When the seal has taken
        // everything before the run, the workers hash the run while this
        // thread stores it (both only read the enciphered bytes).
        const uint64_t upTo = RoundDown(runEnd);
        const bool beside = sealed && storedSeal_.taken >= runStart && upTo > storedSeal_.taken;
        HRESULT storedStatus = S_OK;
        auto storeRun = [&] {
            storedStatus = stored_->Seek(static_cast<int64_t>(runStart), 0, nullptr);
            DWORD done = 0;
            if (SUCCEEDED(storedStatus))
                storedStatus = stored_->Write(storedRun_.data(), runLength, &done);
            if (SUCCEEDED(storedStatus) && done != runLength)
                storedStatus = E_FAIL;
        };
        HRESULT sealStatus = S_OK;
        if (beside)
            sealStatus = AddWriteToStreamSeal(&storedSeal_, runStart, storedRun_.data(),
                                              static_cast<uint32_t>(upTo - runStart),
                                              [&storeRun] { storeRun(); });
        else
            storeRun();
        if (FAILED(storedStatus))
            return storedStatus;
        if (FAILED(sealStatus))
            return sealStatus;
        storedPosition_ = runEnd;
        if (sealed && !beside) {
            hr = FeedStoredSeal(upTo);
            if (FAILED(hr))
                return hr;
        }
        runStart = runEnd;
    }
    // The stream stands right after the new data, where the next write goes.
    hr = MoveStored(end);
    if (FAILED(hr))
        return hr;
    if (written != nullptr)
        *written = size;
    return S_OK;
}

HRESULT CKfsStream::SectorSeek(int64_t offset, uint32_t origin, uint64_t* position) {
    if (stored_ == nullptr)
        return E_UNEXPECTED;
    if (HasSeals() && sealMode_ == 2 && storedSeal_.state == 1 && !storedSeal_.finished &&
        origin == 0 && offset == 0) {
        // A writing pass ends: the stored bytes after the last whole sector
        // are final now.
        uint64_t length = 0;
        HRESULT hr = StoredLength(&length);
        if (SUCCEEDED(hr))
            hr = FeedStoredSeal(length);
        if (FAILED(hr))
            return hr;
    }
    uint64_t at = 0;
    HRESULT hr = stored_->Seek(offset, origin, &at);
    if (FAILED(hr))
        return hr;
    storedPosition_ = at;
    if (HasSeals() && sealMode_ == 2 && origin == 0 && at == 0) {
        hr = FinishStreamSeal(&storedSeal_);
        if (FAILED(hr))
            return hr;
    }
    if (position != nullptr)
        *position = at;
    return S_OK;
}

// ---- iKFSStreamInfo ----

HRESULT CKfsStream::GetStreamInfo(CountedString* plainSeal, CountedString* storedSeal,
                                  uint32_t* hashType) {
    CountedString values[2] = {nullptr, nullptr};
    CountedString* outs[2] = {plainSeal, storedSeal};
    const KfsStreamSeal* seals[2] = {&plainSeal_, &storedSeal_};
    for (int i = 0; i < 2; ++i) {
        if (outs[i] == nullptr)
            continue;
        HRESULT hr = S_OK;
        if (!HasSeals())
            hr = E_NOTFOUND;
        else if (seals[i]->finished && seals[i]->pending != 0)
            hr = E_INTERNAL;
        else if (seals[i]->finished &&
                 (values[i] = CountedStringAllocBytes(seals[i]->value.data(),
                                                      seals[i]->value.size())) == nullptr)
            hr = E_OUTOFMEMORY;
        if (FAILED(hr)) {
            CountedStringFree(values[0]);
            CountedStringFree(values[1]);
            return hr;
        }
    }
    for (int i = 0; i < 2; ++i)
        if (outs[i] != nullptr)
            *outs[i] = values[i];
    if (hashType != nullptr)
        *hashType = hashType_;
    return S_OK;
}
