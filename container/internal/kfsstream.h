#pragma once
#ifndef VYN_INTERNAL_CONTAINER
#error "this header is internal to vyn_container"
#endif

// The file stream of a container (CKfsStream) and its stream seals.
//
// Data path: IStream::Write → the compressing stream (when the control file
// asks for compression) → this object's iVQStreamLight::Write, which enciphers
// whole sectors of 512 bytes (sector n under the sector number n and the
// file's sector key data) and writes them to the file's stored stream, in
// runs of at most kKfsRunSize bytes. Reading runs the other way: a run's
// sectors are deciphered in shares on the engine's workers (each share
// beside its part of the stored-data seal's hashing) while the reading
// thread takes the next run of the same call from the stored stream. The run
// buffers belong to the stream, grow to what the calls need (at most one run
// each) and serve every call.

#include <cstdint>
#include <functional>
#include <vector>

#include "container/kfsstream.h"
#include "container/streamlight.h"
#include "crypto/descriptors.h"
#include "crypto/sha256.h"
#include "runtime/comroot.h"
#include "runtime/stginterfaces.h"

class CKfs;

constexpr uint32_t kKfsSectorSize = 512;
// Runs are large so that the compound file takes each with one write of the
// data and one update of its tables and directory entry, and small enough
// that a run stays in the processor's cache between enciphering, hashing and
// storing it. The run size changes no stored byte and no seal value.
constexpr uint32_t kKfsRunSize = 256 * 1024;

// The running state of one stream seal.
struct KfsStreamSeal {
    uint32_t kind = 0; // 1 plain, 2 stored data
    uint8_t partial[kKfsSectorSize] = {};
    uint32_t pending = 0;
    uint32_t digestLength = 0;
    std::vector<uint8_t> value;
    uint32_t finished = 0;
    uint32_t state = 0; // 0 not started, 1 takes written data, 2 takes read data
    uint64_t taken = 0;
    uint64_t expected = 0; // a reading seal finishes by itself at this length (0: none)
    const HashDescriptor* hash = nullptr;
    // SHA-256: the processor's compression function, for whole blocks
    // hashed without copying them.
    Sha256CompressFunction compress = nullptr;
    Sha256CompressTwoFunction compressTwo = nullptr;
    GUID id = {};
};

// Sets a seal up for the hash; E_OUTOFMEMORY.
HRESULT InitStreamSeal(KfsStreamSeal* seal, uint32_t kind, const HashDescriptor* hash,
                       const GUID* id, uint64_t expected);
// Begins a seal unless it has begun taking data. Always 0.
HRESULT StartStreamSeal(KfsStreamSeal* seal, BOOL reading);
// Bytes at stream position `position`: 1 when nothing was taken, 0 when taken;
// E_INTERNAL for a gap (or written data offered to a reading seal); E_FAIL
// when the hash fails. Long runs are hashed in shares on the engine's
// workers; `beside`, when given, runs once on the calling thread in the
// meantime (or before returning, whatever the result): work on other memory,
// or work that only reads the same bytes.
// `share`, when given, is the caller's work on the bytes themselves, run
// once for every byte of them whatever the result: share(offset, length) for
// [offset, offset + length) from `bytes`, the shares the workers hash on the
// worker, just before it hashes them (while they come into its cache), the
// rest on the calling thread. A range begins on a block boundary of the
// stream when `position` is on one.
using KfsShareWork = std::function<void(uint32_t offset, uint32_t length)>;
HRESULT AddReadToStreamSeal(KfsStreamSeal* seal, uint64_t position, const uint8_t* bytes,
                            uint32_t count, const std::function<void()>& beside = nullptr,
                            const KfsShareWork& share = nullptr);
HRESULT AddWriteToStreamSeal(KfsStreamSeal* seal, uint64_t position, const uint8_t* bytes,
                             uint32_t count, const std::function<void()>& beside = nullptr);
// Adds the pending block and marks the seal finished; state 0: nothing.
HRESULT FinishStreamSeal(KfsStreamSeal* seal);

class CKfsStream : public virtual CVQInternalComRootTpl<CKfsStream>,
                   public virtual IStream,
                   public virtual iKFSStreamInfo {
public:
    VQ_COM_ROOT_IUNKNOWN(CKfsStream)
    VQ_INTERFACE_MAP_BEGIN(IStream)
    VQ_INTERFACE_ENTRY(IStream)
    VQ_INTERFACE_ENTRY(iKFSStreamInfo)
    // The sector layer has the same method signatures as IStream's: it is a
    // part of this object with an interface of its own.
    if (IsEqualIID(iid, IID_iVQStreamLight)) {
        *out = static_cast<iVQStreamLight*>(&layer_);
        return S_OK;
    }
    VQ_INTERFACE_MAP_END()

    // A new stream with one reference.
    static HRESULT Create(CKfsStream** out);
    // Keeps the container and the stored stream (referenced), builds the top
    // stream, the sector key data and, with a seal mode, both seals.
    HRESULT Init(CKfs* container, IStream* stored, const GUID* id, uint32_t hashType,
                 uint32_t sealMode);
    // A stream made for a new file: both seals take written data from the
    // start, so that a file left empty still ends with a (zero) seal value,
    // and the compressing stream begins its pass, so that an empty file is
    // stored as an empty compressed stream that reads back.
    HRESULT StartWriting();
    // After a read: compares a finished reading seal with the catalogue.
    HRESULT CheckStreamSeal();

    // ---- IStream: the plain data ----
    HRESULT Read(void* buffer, DWORD count, DWORD* done) override;
    HRESULT Write(const void* data, DWORD count, DWORD* done) override;
    HRESULT Seek(int64_t move, DWORD origin, uint64_t* newPosition) override;
    HRESULT SetSize(uint64_t) override { return E_NOTIMPL; }
    HRESULT CopyTo(IStream*, uint64_t, uint64_t*, uint64_t*) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD flags) override;
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(uint64_t, uint64_t, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(uint64_t, uint64_t, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

    // ---- The sector layer (iVQStreamLight): stored bytes ----
    HRESULT SectorRead(void* buffer, uint32_t size, uint32_t* read);
    HRESULT SectorWrite(const void* buffer, uint32_t size, uint32_t* written);
    HRESULT SectorSeek(int64_t offset, uint32_t origin, uint64_t* position);

    // ---- iKFSStreamInfo ----
    HRESULT GetStreamInfo(CountedString* plainSeal, CountedString* storedSeal,
                          uint32_t* hashType) override;

    CKfsStream() : layer_(this) {}
    ~CKfsStream() override;

private:
    class SectorLayer : public iVQStreamLight {
    public:
        explicit SectorLayer(CKfsStream* owner) : owner_(owner) {}
        uint32_t AddRef() override { return owner_->AddRef(); }
        uint32_t Release() override { return owner_->Release(); }
        HRESULT QueryInterface(const IID& iid, void** out) override {
            return owner_->QueryInterface(iid, out);
        }
        HRESULT Read(void* buffer, uint32_t size, uint32_t* read) override {
            return owner_->SectorRead(buffer, size, read);
        }
        HRESULT Write(const void* buffer, uint32_t size, uint32_t* written) override {
            return owner_->SectorWrite(buffer, size, written);
        }
        HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) override {
            return owner_->SectorSeek(offset, origin, position);
        }

    private:
        CKfsStream* owner_;
    };

    bool HasSeals() const { return hash_ != nullptr; }
    HRESULT MoveStored(uint64_t position);
    HRESULT StoredLength(uint64_t* length);
    // The deciphered bytes of one stored sector (fewer at the end of the stream).
    HRESULT ReadPlainSector(uint64_t sector, uint8_t* plain, uint32_t* got);
    // Feeds the stored-data seal of a writing stream with the stored bytes
    // from what it took up to `upTo`.
    HRESULT FeedStoredSeal(uint64_t upTo);
    // Grows both run buffers to hold `bytes` (at most one run); E_OUTOFMEMORY.
    HRESULT ReserveRuns(uint64_t bytes);
    void Detach();

    SectorLayer layer_;
    uint32_t sealMode_ = 0;
    CKfs* container_ = nullptr;
    // The compressing stream (referenced), or the sector layer (not referenced).
    iVQStreamLight* top_ = nullptr;
    bool topIsLayer_ = false;
    IStream* stored_ = nullptr;
    uint64_t storedPosition_ = 0;
    std::vector<uint8_t> sectorKeyData_;
    GUID id_ = {};
    uint32_t hashType_ = 0;
    const HashDescriptor* hash_ = nullptr;
    uint64_t plainPosition_ = 0;
    KfsStreamSeal plainSeal_;
    KfsStreamSeal storedSeal_;
    // The two run buffers, grown as needed and used by every read and write.
    std::vector<uint8_t> storedRun_, plainRun_;
    uint32_t runCapacity_ = 0;
    // A read of more than one run fills it with the next run meanwhile.
    std::vector<uint8_t> nextRun_;
};
