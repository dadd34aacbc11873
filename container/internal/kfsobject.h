#pragma once
#ifndef VYN_INTERNAL_CONTAINER
#error "this header is internal to vyn_container"
#endif

// The container object and the blob helpers it shares with its tests.

#include <cstdint>
#include <vector>

#include "container/internal/kfscat.h"
#include "container/internal/kfsctlobject.h"
#include "container/kfs.h"
#include "container/seals.h"
#include "container/zlibstream.h"
#include "crypto/cryptofunctions.h"
#include "runtime/comroot.h"

// The three metadata blobs as read from the root property set; each may be
// null. Free with FreeContainerBlobs.
struct ContainerBlobs {
    CountedString catalog = nullptr;
    CountedString ctlFile = nullptr;
    CountedString seals = nullptr;
};
void FreeContainerBlobs(ContainerBlobs* blobs);

// Reads "_ctlfile", "_catalog" (joined with its continuation pieces) and
// "_seals". STG_E_FILENOTFOUND when there is no root property set;
// E_INVALID_DATA for a property of another type than VT_BLOB. Nothing is
// handed out on failure.
HRESULT ReadContainerBlobs(IStorage* root, ContainerBlobs* blobs);

// A blob's bytes as the writers take them: a counted string, or bytes in a
// buffer that someone else keeps (the catalogue's own); null when absent.
struct BlobBytes {
    const BYTE* bytes = nullptr;
    uint32_t size = 0;
    BlobBytes() = default;
    BlobBytes(CountedString blob)
        : bytes(reinterpret_cast<const BYTE*>(blob)),
          size(blob != nullptr ? CountedStringByteLen(blob) : 0) {}
    BlobBytes(const BYTE* data, uint32_t length) : bytes(data), size(length) {}
};

// The digest and tag last computed for a blob under a seal key, so that a
// blob written again unchanged (the control file and the watermark at every
// commit of an item) is neither hashed nor keyed again: the same bytes under
// the same key have the same tag. The bytes are wiped when replaced or cleared.
struct BlobSealMemo {
    std::vector<uint8_t> bytes, digest, tag;
    uint32_t hashType = 0;
    KEY_HANDLE key = 0;
    void Clear();
    ~BlobSealMemo() { Clear(); }
};
struct BlobSealCache {
    BlobSealMemo ctlFile, watermark;
};

// Writes the blobs (third may be null: no "_seals" seal of a watermark). With
// a seals object, first computes the digest and tag of each blob under the
// seal key (those of the control file and the watermark taken from the cache
// when their bytes are unchanged) and stores the seals record. Sets
// *modified to 1 after the write.
HRESULT WriteContainerBlobs(IStorage* root, BlobBytes catalog, BlobBytes ctlFile, BlobBytes third,
                            KEY_HANDLE sealKey, IVQCA* service, iKFSSeals* seals,
                            uint32_t* modified, BlobSealCache* cache = nullptr);

// The digest (optional) and keyed tag of a blob under the seal key, with seal
// hash type 2, 3 or 4 (E_VQ_CRYPTO_MECH_INVALID otherwise).
HRESULT ComputeBlobSeal(BlobBytes blob, KEY_HANDLE sealKey, IVQCA* service, uint32_t hashType,
                        CountedString* digest, CountedString* tag);

// The process-wide service the next AcquireContainerCryptoService hands out
// (null: forget it; the factory's service is made on the next call). Tests put
// a service of their own in place of the factory's.
void SetContainerCryptoServiceForTesting(IVQCA* service);

// The watermark when the product has no built-in image: the image path
// given, else the policy's watermark file when it passes its digest check (a
// forced one that fails gives E_VQ_WATERMARK_FILE_BAD), else the user's own
// "Watermark" value; the file loaded and prepared. forced is the policy's
// forced mark for the policy's file, else 0. The outputs are written only on
// success.
HRESULT ResolveWatermarkFile(const WCHAR* imagePath, CountedString* image,
                             CountedString* transparent, CountedString* extension,
                             uint32_t* forced);

// Compaction (CompactContainer, or CompactAndSealContainer when seal is not
// null) for a caller that already holds the file's writer lock.
HRESULT CompactLockedContainer(const WCHAR* path, iVQCFSTGSeal* seal, iEncryptionKey* sealKey,
                               IVQCA* service, CFSTGSealProgress progress, void* context);

class CKfs : public virtual CVQInternalComRootTpl<CKfs>, public virtual iKFS, public iKfsCatOwner {
public:
    VQ_COM_ROOT_IUNKNOWN(CKfs)
    VQ_INTERFACE_MAP_BEGIN(iKFS)
    VQ_INTERFACE_ENTRY(iKFS)
    VQ_INTERFACE_MAP_END()

    // Shared by opening and creating: keeps the storage (referenced), reads
    // the blobs, builds the access-control part (a new control file only when
    // newContainer is set) and, for a new container, loads the catalogue.
    HRESULT InitContainerObject(IStorage* storage, BOOL readOnly, const WCHAR* path, HWND parent,
                                BOOL newContainer, const WCHAR* displayName);

    // Run after the access-control part has unlocked the key: loads the
    // catalogue and writes new or repaired metadata back.
    HRESULT CompleteUnlock();
    // The file was renamed while open (a replacing create): the new path.
    HRESULT SetPath(const WCHAR* path);
    // The descriptor holding the file's writer lock (LockContainerFile), kept
    // until the object goes, or -1. Take hands it to the caller (who then
    // holds the lock) and leaves -1.
    void HoldFileLock(int fd) { fileLock_ = fd; }
    bool HoldsFileLock() const { return fileLock_ >= 0; }
    int TakeFileLock() {
        const int fd = fileLock_;
        fileLock_ = -1;
        return fd;
    }
    // Releases the key's handle and takes the key from the catalogue.
    void ForgetKey();
    HRESULT LoadCatalog();
    HRESULT WriteBack();
    // withCatalogue: also take the catalogue's seal mode into a format of 2 or less.
    HRESULT DecideFormat(bool withCatalogue);
    void SetTampered() { tampered_ = 1; }
    // The compound file's own tables are damaged (it was opened read-only for
    // that): tampered, and read-only whatever the integrity decision allows.
    void SetStorageDamaged() { storageDamaged_ = tampered_ = readOnly_ = 1; }
    bool IsStorageDamaged() const { return storageDamaged_ != 0; }
    CKfsCtl* Ctl() const { return ctl_; }
    CKfsCat* Catalog() const { return catalog_; }
    // The sector cipher of the file streams: consecutive 512-byte sectors from
    // firstSector (the last may be short) under the container key, with the
    // file's sector key data; input and output of `length` bytes each.
    HRESULT EncipherSectors(uint64_t firstSector, const uint8_t* keyData, uint32_t keyDataLength,
                            const uint8_t* input, uint8_t* output, uint32_t length);
    HRESULT DecipherSectors(uint64_t firstSector, const uint8_t* keyData, uint32_t keyDataLength,
                            const uint8_t* input, uint8_t* output, uint32_t length);
    // Compares a stream's finished seal value with its entry's tag; a mismatch
    // sets the tampered flag and gives E_VQ_KFS_INTEGRITY.
    HRESULT VerifyStreamSeal(const GUID* id, uint32_t hashType, const uint8_t* value,
                             uint32_t length);
    // The entry has a tag for the seal mode and the seal key is at hand, so
    // that a stream of it can be compared.
    bool HasUsableStreamSeal(const GUID* id, uint32_t sealMode);
    BOOL IsNewContainer() const { return newContainer_; }
    // The deflate state the file streams hand on to each other, made on first
    // use (null when it cannot be made: each stream then makes its own).
    ZLibDeflateState* SharedDeflateState();

    // A batch: changes that reach the file with one commit at its end, so
    // that adding a folder tree does not write the whole catalogue once per
    // item. Batches nest; the outermost end commits when a change is due.
    // Until then the file holds the catalogue of the last commit, and every
    // stream that catalogue names stays whole (streams of entries removed in
    // the batch are destroyed only after its commit). Meanwhile the compound
    // file holds its rewrites of table and directory sectors in memory
    // (IVQCFWRITEHOLD); a commit writes them out before it returns, and so
    // does the outermost end. The key operations of the batch make one
    // seed-state save request of the crypto module, at the outermost end
    // (whether its commit succeeds or not) or when the container goes.
    void BeginBatch();
    HRESULT EndBatch();
    bool InBatch() const { return batchDepth_ != 0; }
    bool CommitDue() const { return commitDue_; }
    // After a change: outside a batch, commit now; inside one, note that a
    // commit is due (and that the container is modified).
    HRESULT CommitChange();
    // A removed entry's stream: destroyed now outside a batch, after the
    // batch's commit inside one.
    HRESULT DestroyStreamOfRemovedEntry(const GUID* id);
    const CryptoFunctionList& CryptoTable() const { return table_; }

    // ---- iKFS ----
    HRESULT GetCatalog(iKFSCat** catalogue) override;
    HRESULT GetCtl(iKFSCtl** ctl) override;
    HRESULT Commit() override;
    HRESULT UnlockWithPassword(CountedString login, CountedString password) override;
    HRESULT UnlockWithKey(CountedString keyFile, CountedString password) override;
    HRESULT UnlockInteractive(uint32_t flags, HWND parent) override;
    HRESULT OpenFileStream(const GUID* id, IStream** stream) override;
    HRESULT OpenStream(const GUID* id, IStream** stream) override;
    HRESULT CreateFileStream(const GUID* id, IStream** stream) override;
    HRESULT DestroyStream(const GUID* id) override;
    HRESULT ResizeStorage(uint32_t value) override;
    HRESULT GetCryptoApi(IVQCA** service) override;
    HRESULT GetKey(iEncryptionKey** key) override;
    BOOL IsUnlocked() override;
    HRESULT OpenPropertySet(const FMTID& fmtid, IPropertyStorage** set) override;
    HRESULT DeletePropertySet(const FMTID& fmtid) override;
    HRESULT CreatePropertySet(const FMTID& fmtid, const CLSID& clsid,
                              IPropertyStorage** set) override;
    uint32_t GetCtlVersion() override;
    HRESULT GetSealKey(KEY_HANDLE* handle) override;
    BOOL IsTampered() override { return tampered_; }
    BOOL AreStreamSealsOn() override;
    HRESULT VerifyFile(const WCHAR* folderPath, const WCHAR* name) override;
    HRESULT VerifySeals() override;
    BOOL IsStorageSealFormat() override { return format_ == kContainerFormatStorageSeal; }
    HRESULT VerifyStorageSeal() override;
    HRESULT GetFormat(uint32_t* format) override;
    HRESULT Seal(CFSTGSealProgress progress, void* context) override;
    IStorage* GetStorage() override { return storage_; }
    HRESULT GetWatermark(CountedString* image) override;
    HRESULT SetWatermark(CountedString image, const WCHAR* extension) override;
    BOOL IsWatermarkTrusted() override { return watermarkTrusted_; }
    const WCHAR* GetDisplayName() override { return displayName_; }
    const WCHAR* GetPath() override { return path_; }
    BOOL IsReadOnly() override { return readOnly_; }
    void SetReadOnly(BOOL flag) override { readOnly_ = flag || storageDamaged_ ? 1 : 0; }
    void SetModified() override { modified_ = 1; }
    BOOL IsModified() override;

    CKfs() = default;
    ~CKfs() override;

private:
    // Holds the compound file's sector rewrites, or writes them out.
    HRESULT HoldStorageWrites(bool hold);
    // Ends the crypto module's seed-save batch this container opened, if any.
    void ReleaseSeedSaves();
    HRESULT CreateContainerCtl(const WCHAR* path, HWND parent);
    HRESULT StreamName(const GUID* id, WCHAR** name);
    HRESULT MakeFileStream(const GUID* id, IStream* stored, uint32_t sealMode, bool writing,
                           IStream** stream);
    // A key object holding a copy of the seal key's handle, for the storage
    // seal; released by the caller with ReleaseKeyHandle and Release.
    HRESULT StorageSealKey(iEncryptionKey** key);
    HRESULT PrepareStorageSeal();
    // The blobs as they are now: catalogue and control file encoded afresh,
    // the watermark image when there is one.
    HRESULT WriteCurrentBlobs();
    HRESULT WriteBlobs(BlobBytes catalog, BlobBytes ctlFile);

    WCHAR* path_ = nullptr;
    WCHAR* displayName_ = nullptr;
    IStorage* storage_ = nullptr;
    int fileLock_ = -1;
    uint32_t readOnly_ = 0;
    uint32_t newContainer_ = 0;
    CountedString ctlBlob_ = nullptr;
    uint32_t catalogCreated_ = 0;
    BOOL catalogNeedsRewrite_ = FALSE;
    CountedString catalogBlob_ = nullptr;
    CountedString sealsBlob_ = nullptr;
    CKfsCat* catalog_ = nullptr;
    CKfsCtl* ctl_ = nullptr;
    iKFSSeals* seals_ = nullptr;
    iVQCFSTGSeal* storageSeal_ = nullptr;
    CryptoFunctionList table_ = {};
    IVQCA* service_ = nullptr;
    iEncryptionKey* key_ = nullptr;
    KEY_HANDLE sealKey_ = 0;
    uint32_t tampered_ = 0;
    uint32_t storageDamaged_ = 0;
    uint32_t watermarkTrusted_ = 0;
    uint32_t format_ = 0;
    uint32_t storageSealVerified_ = 0;
    uint32_t modified_ = 0;
    uint32_t batchDepth_ = 0;
    bool holdingWrites_ = false;    // the compound file holds sector writes (a batch)
    bool holdingSeedSaves_ = false; // a seed-save batch of the crypto module is open
    bool commitDue_ = false;
    std::vector<GUID> streamsToDestroy_;
    ZLibDeflateState* deflateState_ = nullptr;
    BlobSealCache blobSeals_;
};
