// The container object: opening, creating, the metadata blobs, the seal key,
// the seals of the blobs and of the whole storage, and the watermark.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "access/binaryseal.h"
#include "config/settings.h"
#include "container/containerlock.h"
#include "container/internal/kfsobject.h"
#include "container/internal/kfsstream.h"
#include "container/kfsstatus.h"
#include "cryptoservice/cryptoservice.h"
#include "runtime/comroot.h"
#include "runtime/fileutil.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "storage/cfstatus.h"
#include "storage/compoundfile.h"
#include "storage/filestream.h"

namespace {

// Open modes of the compound file. Automatic compaction stays off: it could
// run after the storage seal was written and change sealed bytes.
constexpr uint32_t kOpenReadWrite = 0x82 | 0x10;
// Added to kOpenReadWrite for a read-only opening, and for the second opening of a damaged file in
// OpenContainer.
constexpr uint32_t kOpenReadOnlyFlag = 0x01;
// 4096-byte sectors, create new (the file must not exist).
constexpr uint32_t kCreateFlags = 0x0E;
// Mode for file streams of a read-only container, and for every stream VerifyFile opens, whatever
// the container's mode.
constexpr DWORD kModeRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
// The compound file's damaged-file status as its storage objects answer it.
constexpr HRESULT kStorageDamaged = static_cast<HRESULT>(0x80030109u);
// Mode for file streams of a writable container, for every created stream and for every property
// set opened or created here.
constexpr DWORD kModeReadWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// Guards g_service: acquiring, releasing and the test setter read and swap it only under this
// lock.
std::mutex g_serviceLock;
// The one crypto service of the process. It holds a reference of its own; each
// AcquireContainerCryptoService hands out one more.
IVQCA* g_service = nullptr;
// Atomic so that DisableStreamSeals or EnableStreamSeals on any thread is seen by AreStreamSealsOn
// without a lock. It changes only the streams opened afterwards.
std::atomic<bool> g_streamSealsOff{false};

// Nulls the pointer after the release, so a second call on the same member (a destructor after a
// failed setup) does nothing.
template <class T> void ReleaseAndNull(T*& p) {
    if (p != nullptr)
        p->Release();
    p = nullptr;
}

// Owns a counted string for one scope and frees it at the scope's end, on every return path.
struct Counted {
    CountedString p = nullptr;
    ~Counted() { CountedStringFree(p); }
};

// A malloc copy with its terminator, freed with free (as path_ and displayName_ are in the
// destructor). text must not be null, since wcslen reads it.
HRESULT CopyText(const WCHAR* text, WCHAR** out) {
    const size_t length = wcslen(text);
    WCHAR* copy = static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR)));
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    memcpy(copy, text, (length + 1) * sizeof(WCHAR));
    *out = copy;
    return S_OK;
}

// The three statuses with which the storage seal reports that it cannot be matched.
// VerifyStorageSeal turns them into a tampered container; Seal turns them into E_VQ_KFS_INTEGRITY.
bool IsSealFailure(HRESULT hr) {
    return hr == E_VQ_VQKI_SEAL_NO_KEY_HANDLE || hr == E_VQ_VQKI_SEAL_MISSING ||
           hr == E_VQ_VQKI_SEAL_MISMATCH;
}

// Different lengths answer false at once. Equal lengths are compared over every byte by ORing the
// XOR of each pair, so the time taken does not depend on where the first difference lies.
bool SameBytes(CountedString a, CountedString b) {
    const uint32_t length = CountedStringByteLen(a);
    if (length != CountedStringByteLen(b))
        return false;
    const BYTE* x = reinterpret_cast<const BYTE*>(a);
    const BYTE* y = reinterpret_cast<const BYTE*>(b);
    BYTE difference = 0;
    for (uint32_t i = 0; i < length; ++i)
        difference |= static_cast<BYTE>(x[i] ^ y[i]);
    return difference == 0;
}

// Turns the compound file's access-denied and not-found statuses into the container's own; every
// other status passes through unchanged.
HRESULT MapOpenStatus(HRESULT hr) {
    if (hr == STG_E_ACCESSDENIED)
        return E_DENIED;
    if (hr == STG_E_FILENOTFOUND)
        return E_FILE_NOT_FOUND;
    return hr;
}

} // namespace

// ---- The process-wide crypto service and stream-seal switch ----

HRESULT AcquireContainerCryptoService(IVQCA** service) {
    // *service is cleared before anything can fail, so a caller never sees a stale pointer.
    if (service == nullptr)
        return E_INVALIDARG;
    *service = nullptr;
    // The lock is held through the creation, so that two threads that both see no service on first
    // use still make only one.
    std::lock_guard<std::mutex> lock(g_serviceLock);
    if (g_service == nullptr) {
        IVQCA* made = nullptr;
        HRESULT hr = CreateVynCA(&made);
        if (FAILED(hr))
            return hr;
        IVQCA2* second = nullptr;
        // Initialization goes through IVQCA2; a service without that interface fails the query,
        // and the failure path below then releases it and returns the query's status.
        hr = made->QueryInterface(IID_IVQCA2, reinterpret_cast<void**>(&second));
        if (SUCCEEDED(hr)) {
            hr = second->InitializeWithFlags(kVqcaInitInternal);
            second->Release();
        }
        if (FAILED(hr)) {
            made->Release();
            return hr;
        }
        // Stored only after initialization succeeded: any failure leaves g_service null, and the
        // next call tries again from the start.
        g_service = made;
    }
    // The caller's reference; the global keeps its own until ReleaseContainerCryptoService or the
    // test setter drops it.
    g_service->AddRef();
    *service = g_service;
    return S_OK;
}

// Makes the shared service ahead of time. The caller's reference is dropped at once; the global's
// reference keeps the service alive.
HRESULT PrepareContainerCryptoService() {
    IVQCA* service = nullptr;
    HRESULT hr = AcquireContainerCryptoService(&service);
    if (FAILED(hr))
        return hr;
    service->Release();
    return S_OK;
}

// The service is taken out under the lock but shut down and released outside it, so Shutdown never
// runs with g_serviceLock held. The next acquire makes a new service.
void ReleaseContainerCryptoService() {
    IVQCA* service = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_serviceLock);
        service = g_service;
        g_service = nullptr;
    }
    if (service != nullptr) {
        service->Shutdown();
        service->Release();
    }
}

// The new service is referenced before the swap and the old one released after it, outside the
// lock. Unlike ReleaseContainerCryptoService, the old service is not shut down. Passing null makes
// the next acquire create a service again.
void SetContainerCryptoServiceForTesting(IVQCA* service) {
    if (service != nullptr)
        service->AddRef();
    IVQCA* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_serviceLock);
        old = g_service;
        g_service = service;
    }
    if (old != nullptr)
        old->Release();
}

void DisableStreamSeals() {
    g_streamSealsOff = true;
}

void EnableStreamSeals() {
    g_streamSealsOff = false;
}

// ---- Opening and creating ----

HRESULT OpenContainer(const WCHAR* path, BOOL readOnly, HWND parent, const WCHAR* displayName,
                      iKFS** container) {
    if (path == nullptr || container == nullptr)
        return E_INVALIDARG;
    *container = nullptr;
    // One writer at a time, in this process or another, taken before the
    // first byte is read (a second writer gets E_SHARING_VIOLATION); a
    // read-only opening takes no lock and opens beside a writer.
    // Any other failure to lock (a missing file) is left to the opening
    // below, which reports it in its own terms.
    int lock = -1;
    // Only a writer takes the lock. Any lock status other than E_SHARING_VIOLATION lets the
    // opening go on.
    if (!readOnly && LockContainerFile(path, &lock) == E_SHARING_VIOLATION)
        return E_SHARING_VIOLATION;
    ComRef<IStorage> storage;
    HRESULT hr = OpenCompoundFile(path, kOpenReadWrite | (readOnly ? kOpenReadOnlyFlag : 0),
                                  IID_IStorage, &storage.p);
    // A compound file whose own tables are damaged is never written into,
    // but what is still whole in it can be read: it is opened read-only, as
    // a container that fails its integrity check, and the user is asked
    // about it once it is unlocked (its seals then judge every file read).
    bool damaged = false;
    // A damaged file asked for writing is reopened read-only and the writer lock is let go, since
    // this object will never write it. A read-only opening of a damaged file is not retried:
    // kStorageDamaged reaches the caller through MapOpenStatus.
    if (hr == kStorageDamaged && !readOnly) {
        damaged = true;
        hr = OpenCompoundFile(path, kOpenReadWrite | kOpenReadOnlyFlag, IID_IStorage, &storage.p);
        UnlockContainerFile(&lock);
    }
    if (FAILED(hr)) {
        UnlockContainerFile(&lock);
        return MapOpenStatus(hr);
    }
    // nothrow new: an allocation failure becomes E_OUTOFMEMORY instead of an exception.
    CKfs* object = new (std::nothrow) CKfs;
    if (object == nullptr) {
        UnlockContainerFile(&lock);
        return E_OUTOFMEMORY;
    }
    // The single reference handed to the caller; on a failed initialization its Release destroys
    // the object.
    object->AddRef();
    // From here the object owns the lock and its destructor releases it, so the failure path below
    // does not unlock again.
    object->HoldFileLock(lock);
    if (damaged)
        object->SetStorageDamaged();
    // A damaged file is initialized as read-only even when the caller asked to write.
    hr = object->InitContainerObject(storage.p, readOnly || damaged ? TRUE : FALSE, path, parent,
                                     FALSE, displayName);
    if (FAILED(hr)) {
        object->Release();
        return hr;
    }
    *container = object;
    return S_OK;
}

HRESULT CreateContainer(const WCHAR* path, HWND parent, iKFS** container) {
    if (path == nullptr || container == nullptr)
        return E_INVALIDARG;
    *container = nullptr;
    {
        // The creating handle lives only in this scope, so it is released before the file is
        // opened again below.
        ComRef<IStorage> created;
        HRESULT hr = CreateCompoundFile(path, kCreateFlags, IID_IStorage, &created.p);
        if (FAILED(hr))
            return hr == E_CF_EXISTS ? E_FILE_EXISTS : hr;
        hr = created.p->SetClass(kContainerClassId);
        // The storage is released before the half-made file is removed.
        if (FAILED(hr)) {
            created.p->Release();
            created.p = nullptr;
            RemoveFileIfExists(path);
            return hr;
        }
    }
    // The new file is this object's to write: it holds the writer lock.
    int lock = -1;
    // The lock is taken after the file exists. As in OpenContainer, only a sharing violation stops
    // the creation; any other lock status goes on.
    HRESULT hr = LockContainerFile(path, &lock) == E_SHARING_VIOLATION ? E_SHARING_VIOLATION : S_OK;
    ComRef<IStorage> storage;
    if (SUCCEEDED(hr))
        hr = OpenCompoundFile(path, kOpenReadWrite, IID_IStorage, &storage.p);
    CKfs* object = nullptr;
    if (SUCCEEDED(hr)) {
        object = new (std::nothrow) CKfs;
        hr = object != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) {
        object->AddRef();
        object->HoldFileLock(lock);
        // The lock now belongs to the object. Clearing the local copy keeps the failure path's
        // UnlockContainerFile from releasing it a second time; the object's destructor releases
        // it.
        lock = -1;
        hr = object->InitContainerObject(storage.p, FALSE, path, parent, TRUE, nullptr);
    }
    // On failure the object goes first (its destructor unlocks what it holds), then the storage,
    // so the file is no longer open when RemoveFileIfExists deletes it.
    if (FAILED(hr)) {
        if (object != nullptr)
            object->Release();
        ReleaseAndNull(storage.p);
        RemoveFileIfExists(path);
        UnlockContainerFile(&lock);
        return hr;
    }
    *container = object;
    return S_OK;
}

// ---- The object ----

CKfs::~CKfs() {
    FreeZLibDeflateState(deflateState_);
    free(path_);
    free(displayName_);
    CountedStringFree(ctlBlob_);
    CountedStringFree(catalogBlob_);
    CountedStringFree(sealsBlob_);
    // The objects that work on the storage are released before the storage itself.
    ReleaseAndNull(catalog_);
    ReleaseAndNull(ctl_);
    ReleaseAndNull(seals_);
    ReleaseAndNull(storageSeal_);
    ReleaseAndNull(storage_);
    // table_ has its functions only after FillCryptoFunctionList succeeded. An object that failed
    // before that cannot destroy handles, and makes none.
    if (sealKey_ != 0 && table_.CryptDestroyObject != nullptr)
        table_.CryptDestroyObject(sealKey_);
    if (key_ != nullptr) {
        // The key handle is destroyed here and then detached, so the key object no longer holds a
        // destroyed handle when it is released.
        if (key_->HasKeyHandle() && table_.CryptDestroyObject != nullptr) {
            table_.CryptDestroyObject(key_->GetKeyHandle());
            key_->DetachKeyHandle();
        }
        key_->Release();
    }
    ReleaseAndNull(service_);
    UnlockContainerFile(&fileLock_); // after the storage's last write
    // A batch still open when the container goes (closed inside it, or
    // left by a failure): its key operations, these last ones included, are saved now.
    ReleaseSeedSaves();
}

HRESULT CKfs::InitContainerObject(IStorage* storage, BOOL readOnly, const WCHAR* path, HWND parent,
                                  BOOL newContainer, const WCHAR* displayName) {
    if (path == nullptr || storage == nullptr)
        return E_INVALIDARG;
    HRESULT hr = FillCryptoFunctionList(&table_);
    if (SUCCEEDED(hr))
        hr = AcquireContainerCryptoService(&service_);
    if (SUCCEEDED(hr))
        hr = CopyText(path, &path_);
    if (SUCCEEDED(hr) && displayName != nullptr)
        hr = CopyText(displayName, &displayName_);
    if (FAILED(hr))
        return hr;
    storage->AddRef();
    storage_ = storage;
    readOnly_ = readOnly ? 1 : 0;
    newContainer_ = newContainer ? 1 : 0;

    ContainerBlobs blobs;
    // STG_E_FILENOTFOUND is tolerated because a compound file without the blobs is still handled
    // below: CreateContainerCtl rejects it unless this is a creation.
    hr = ReadContainerBlobs(storage_, &blobs);
    if (FAILED(hr) && hr != STG_E_FILENOTFOUND)
        return hr;
    // The blobs now belong to the object. The destructor frees them, and WriteBack and LoadCatalog
    // free them sooner.
    catalogBlob_ = blobs.catalog;
    ctlBlob_ = blobs.ctlFile;
    sealsBlob_ = blobs.seals;

    // The format is first taken from the control file alone. The catalogue is loaded here only for
    // a new container; an opened one loads it in CompleteUnlock, after the key is unlocked.
    hr = CreateContainerCtl(path, parent);
    if (SUCCEEDED(hr))
        hr = DecideFormat(false);
    if (SUCCEEDED(hr) && newContainer_) {
        hr = LoadCatalog();
        // S_FALSE only means the catalogue was already loaded.
        if (hr == S_FALSE)
            hr = S_OK;
    }
    // The storage seal object is made for every container, new or opened; sealing and verifying
    // use it later.
    if (SUCCEEDED(hr))
        hr = CreateCFSTGSeal(&storageSeal_);
    if (SUCCEEDED(hr))
        hr = storageSeal_->Init(FALSE, kCFSTGSealStreamName);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CKfs::CreateContainerCtl(const WCHAR* path, HWND parent) {
    HRESULT hr = CKfsCtl::Create(&ctl_);
    if (SUCCEEDED(hr))
        hr = ctl_->Init(this, service_, path);
    if (FAILED(hr))
        return hr;
    // A control file in the storage makes this an opening, even when the caller asked for a
    // creation.
    if (ctlBlob_ != nullptr) {
        newContainer_ = 0;
        return ctl_->ParseControlFile(ctlBlob_, &key_);
    }
    // A compound file without control file is not a container: only a
    // creation makes one, never an opening of somebody's file.
    if (!newContainer_)
        return E_VQ_KFS_NO_CONTROL_FILE;
    // A new control file is named after the last component of the path; the name is freed whether
    // or not the steps succeed.
    WCHAR* name = nullptr;
    hr = PathLastComponent(path, &name);
    if (SUCCEEDED(hr))
        hr = ctl_->CreateNewControlFile(name, &key_, parent);
    free(name);
    // The saved control file goes into ctlBlob_, which WriteBack writes out once.
    if (SUCCEEDED(hr))
        hr = ctl_->SaveControlFile(&ctlBlob_);
    return hr;
}

HRESULT CKfs::DecideFormat(bool withCatalogue) {
    iEncryptedFile* file = ctl_ != nullptr ? ctl_->EncFile() : nullptr;
    if (file == nullptr)
        return E_NOT_INITIALIZED;
    uint32_t format = file->GetFormat();
    // For formats up to 2, the catalogue's seal mode overrides the control file's format and is
    // written back into it. Example: file format 1 with catalogue seal mode 2 gives format_ 2;
    // mode 3 fails with E_VERSION. Formats above 2 are kept as they are.
    if (withCatalogue && format <= 2) {
        if (catalog_ == nullptr)
            return E_INTERNAL;
        const uint32_t mode = catalog_->GetSealMode();
        if (mode > 2)
            return E_VERSION;
        format = mode;
        file->SetFormat(mode);
    }
    format_ = format;
    return S_OK;
}

HRESULT CKfs::LoadCatalog() {
    if (catalog_ != nullptr)
        return S_FALSE;
    // sealsBlob_ is freed on every return from this method, whether the seals loaded or not.
    struct FreeSeals {
        CountedString* blob;
        ~FreeSeals() {
            CountedStringFree(*blob);
            *blob = nullptr;
        }
    } freeSeals{&sealsBlob_};

    HRESULT hr = CKfsCat::Create(&catalog_);
    if (SUCCEEDED(hr))
        hr = catalog_->Init(this, service_);
    if (SUCCEEDED(hr)) {
        if (catalogBlob_ != nullptr) {
            // Loading may set catalogNeedsRewrite_; WriteBack then writes the catalogue again and
            // commits it.
            hr = catalog_->Load(reinterpret_cast<const BYTE*>(catalogBlob_),
                                CountedStringByteLen(catalogBlob_), storage_, !readOnly_,
                                &catalogNeedsRewrite_);
        } else {
            // Without a catalogue blob a new catalogue is made, with name masking as the policy
            // gives it. It is saved into catalogBlob_, and catalogCreated_ makes WriteBack write
            // it once.
            const bool mask = GetPolicyDword(kSettingVynMaskItemName) == 1;
            catalog_->SetMaskNames(mask ? TRUE : FALSE);
            if (mask)
                catalog_->SetNoExtensionForFakeNames(
                    GetReservedBool(kReservedNoExtensionForContainerFakeNames));
            hr = catalog_->Save(&catalogBlob_);
            if (SUCCEEDED(hr))
                catalogCreated_ = 1;
        }
    }
    if (FAILED(hr)) {
        // A later unlock reads the catalogue again.
        ReleaseAndNull(catalog_);
        return hr;
    }
    if (sealsBlob_ != nullptr) {
        hr = CreateSeals(&seals_);
        if (SUCCEEDED(hr))
            hr = seals_->Load(reinterpret_cast<const BYTE*>(sealsBlob_),
                              CountedStringByteLen(sealsBlob_));
        if (FAILED(hr))
            return hr;
    } else if (ctl_->GetVersion() > 1) {
        if (!newContainer_) {
            tampered_ = 1;
            return E_VQ_KFS_INTEGRITY;
        }
        hr = CreateSeals(&seals_);
        if (FAILED(hr))
            return hr;
    }
    // The catalogue gets the key only once its seals are in place. The format is then decided
    // again, now with the catalogue.
    catalog_->SetKey(key_);
    return DecideFormat(true);
}

HRESULT CKfs::WriteBlobs(BlobBytes catalog, BlobBytes ctlFile) {
    KEY_HANDLE sealKey = 0;
    if (seals_ != nullptr) {
        // The seal key is needed only when there are seals to write.
        HRESULT hr = GetSealKey(&sealKey);
        if (FAILED(hr))
            return hr;
    }
    Counted image;
    // A missing or unreadable watermark is not an error: the blobs are written without an image.
    if (FAILED(GetWatermark(&image.p)))
        image.p = nullptr;
    return WriteContainerBlobs(storage_, catalog, ctlFile, image.p, sealKey, service_, seals_,
                               &modified_, &blobSeals_);
}

HRESULT CKfs::WriteCurrentBlobs() {
    if (catalog_ == nullptr)
        return E_NOTFOUND;
    // The seal key first: the blobs are written only when their seals can be.
    KEY_HANDLE sealKey = 0;
    if (seals_ != nullptr) {
        HRESULT hr = GetSealKey(&sealKey);
        if (FAILED(hr))
            return hr;
    }
    // The catalogue's record is written from the catalogue's own buffer.
    const BYTE* catalog = nullptr;
    uint32_t catalogSize = 0;
    Counted ctlFile;
    // SaveInPlace gives a pointer into the catalogue's own buffer, used by WriteBlobs at once. The
    // control file is saved into a fresh blob that is freed when this returns.
    HRESULT hr = catalog_->SaveInPlace(&catalog, &catalogSize);
    if (SUCCEEDED(hr))
        hr = ctl_->SaveControlFile(&ctlFile.p);
    if (FAILED(hr))
        return hr;
    return WriteBlobs(BlobBytes(catalog, catalogSize), ctlFile.p);
}

HRESULT CKfs::WriteBack() {
    // A new container or a new catalogue: the blobs made at opening are
    // written once (both are freed after that write).
    if ((catalogCreated_ || newContainer_) && (catalogBlob_ != nullptr || ctlBlob_ != nullptr)) {
        // A read-only container keeps the blobs in memory and reports success without writing.
        if (readOnly_)
            return S_OK;
        if (catalogBlob_ == nullptr || ctlBlob_ == nullptr)
            return E_INTERNAL;
        HRESULT hr = WriteBlobs(catalogBlob_, ctlBlob_);
        if (FAILED(hr))
            return hr;
        CountedStringFree(catalogBlob_);
        CountedStringFree(ctlBlob_);
        catalogBlob_ = ctlBlob_ = nullptr;
    }
    // The current catalogue is written and the storage committed at once, so the rewrite asked for
    // by Load reaches the file.
    if (catalogNeedsRewrite_ && !readOnly_) {
        HRESULT hr = WriteCurrentBlobs();
        if (SUCCEEDED(hr))
            hr = storage_->Commit(0);
        if (FAILED(hr))
            return hr;
        catalogNeedsRewrite_ = FALSE;
    }
    return S_OK;
}

HRESULT CKfs::CompleteUnlock() {
    // Runs after the control file has unlocked the key. An already loaded catalogue answers
    // S_FALSE and the write-back still runs; S_FALSE is returned as S_OK.
    HRESULT hr = LoadCatalog();
    if (SUCCEEDED(hr))
        hr = WriteBack();
    return FAILED(hr) ? hr : S_OK;
}

void CKfs::ForgetKey() {
    // Drops the cached control-file and watermark seals and the key handle. The catalogue stays
    // loaded but has no key afterwards.
    blobSeals_.ctlFile.Clear();
    blobSeals_.watermark.Clear();
    if (key_ != nullptr)
        key_->ReleaseKeyHandle(service_);
    if (catalog_ != nullptr)
        catalog_->SetKey(nullptr);
}

// ---- iKFS ----

HRESULT CKfs::GetCatalog(iKFSCat** catalogue) {
    if (catalogue == nullptr)
        return E_INVALIDARG;
    *catalogue = nullptr;
    if (catalog_ == nullptr)
        return E_NOTFOUND;
    // The reference handed to the caller.
    catalog_->AddRef();
    *catalogue = catalog_;
    return S_OK;
}

HRESULT CKfs::GetCtl(iKFSCtl** ctl) {
    if (ctl == nullptr)
        return E_INVALIDARG;
    *ctl = nullptr;
    if (ctl_ == nullptr)
        return E_NOTFOUND;
    // The reference handed to the caller.
    ctl_->AddRef();
    *ctl = ctl_;
    return S_OK;
}

HRESULT CKfs::Commit() {
    // Nothing to write for a read-only container; that still counts as success.
    if (readOnly_)
        return S_OK;
    HRESULT hr = WriteCurrentBlobs();
    if (FAILED(hr))
        return hr;
    // Cleared once the blobs are written, so the end of a batch does not commit again.
    commitDue_ = false;
    // The commit is in the file when this returns (also one made at a close
    // or a seal inside a batch, after which the batch's changes go through).
    hr = HoldStorageWrites(false);
    if (FAILED(hr))
        return hr;
    // The committed catalogue no longer names these: a failure leaves a
    // stream of no entry, which the next opening removes.
    for (const GUID& id : streamsToDestroy_)
        DestroyStream(&id);
    streamsToDestroy_.clear();
    return S_OK;
}

// Holds or writes out the compound file's sector rewrites; a storage that
// cannot hold writes has nothing to write out.
HRESULT CKfs::HoldStorageWrites(bool hold) {
    // Nothing to do when there is no storage, when the state is already the one asked for, or when
    // holding is asked of a read-only container.
    if (storage_ == nullptr || hold == holdingWrites_ || (hold && readOnly_))
        return S_OK;
    ComRef<IVQCFWRITEHOLD> holder;
    if (FAILED(storage_->QueryInterface(IID_IVQCFWRITEHOLD, reinterpret_cast<void**>(&holder.p))))
        return S_OK;
    // Holding always answers S_OK; holdingWrites_ is true only when HoldWrites succeeded. Writing
    // out always clears holdingWrites_ and returns HoldWrites' status.
    const HRESULT hr = holder.p->HoldWrites(hold ? TRUE : FALSE);
    if (hold)
        holdingWrites_ = SUCCEEDED(hr); // not holding only costs time
    else
        holdingWrites_ = false; // what could not be written is let go (and reported)
    return hold ? S_OK : hr;
}

void CKfs::BeginBatch() {
    // Batches nest: only the outermost BeginBatch holds storage writes and seed saves. The status
    // of HoldStorageWrites is not checked.
    if (batchDepth_++ != 0)
        return;
    HoldStorageWrites(true);
    // The key operations of the batch (two seal tags per file added) make
    // one seed-state save at its end instead of one every twenty.
    if (!holdingSeedSaves_) {
        CryptBeginSeedSaveBatch();
        holdingSeedSaves_ = true;
    }
}

HRESULT CKfs::EndBatch() {
    // An EndBatch without a matching BeginBatch; inner ends only count down.
    if (batchDepth_ == 0)
        return E_UNEXPECTED;
    if (--batchDepth_ != 0)
        return S_OK;
    // Commit writes held writes out itself, so the call below then finds nothing to do. It matters
    // when no commit was due.
    const HRESULT hr = commitDue_ ? Commit() : S_OK;
    const HRESULT written = HoldStorageWrites(false);
    ReleaseSeedSaves(); // also after a failed commit
    // A commit failure is returned ahead of the write-out's status. Example: the commit fails with
    // a status X and the write-out succeeds; EndBatch returns X.
    return FAILED(hr) ? hr : written;
}

void CKfs::ReleaseSeedSaves() {
    // Ends the seed-save batch at most once; the destructor calls it again safely.
    if (!holdingSeedSaves_)
        return;
    holdingSeedSaves_ = false;
    CryptEndSeedSaveBatch();
}

HRESULT CKfs::CommitChange() {
    // Outside a batch every change commits at once. Inside one it is only marked due and modified,
    // and the outermost EndBatch commits it. A read-only container marks nothing.
    if (batchDepth_ == 0)
        return Commit();
    if (!readOnly_) {
        commitDue_ = true;
        modified_ = 1;
    }
    return S_OK;
}

HRESULT CKfs::DestroyStreamOfRemovedEntry(const GUID* id) {
    if (id == nullptr)
        return E_INVALIDARG;
    // Outside a batch the stream goes at once. Inside one it waits for the batch's commit, as the
    // catalogue naming it may not yet be committed.
    if (batchDepth_ == 0)
        return DestroyStream(id);
    try {
        streamsToDestroy_.push_back(*id);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

ZLibDeflateState* CKfs::SharedDeflateState() {
    // Made on first use. A failure gives null and leaves the member null, so the next call tries
    // again.
    if (deflateState_ == nullptr && FAILED(CreateZLibDeflateState(&deflateState_)))
        deflateState_ = nullptr;
    return deflateState_;
}

HRESULT CKfs::UnlockWithPassword(CountedString login, CountedString password) {
    // Already unlocked: S_FALSE, and nothing is unlocked or loaded again.
    if (IsUnlocked())
        return S_FALSE;
    if (ctl_ == nullptr)
        return E_UNEXPECTED;
    HRESULT hr = ctl_->UnlockWithPassword(login, password);
    if (SUCCEEDED(hr))
        hr = CompleteUnlock();
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CKfs::UnlockWithKey(CountedString keyFile, CountedString password) {
    if (IsUnlocked())
        return S_FALSE;
    if (ctl_ == nullptr)
        return E_UNEXPECTED;
    HRESULT hr = ctl_->UnlockWithKey(keyFile, password);
    if (SUCCEEDED(hr))
        hr = CompleteUnlock();
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CKfs::UnlockInteractive(uint32_t flags, HWND parent) {
    if (ctl_ == nullptr)
        return E_UNEXPECTED;
    // readOnly_ is taken before the unlock because the unlock can change it: a read-only flag that
    // appears during the unlock means the user accepted a container that failed its check.
    const uint32_t wasReadOnly = readOnly_;
    HRESULT hr = ctl_->UnlockInteractive(flags, parent);
    if (SUCCEEDED(hr))
        hr = CompleteUnlock();
    // Accepted read-only after its integrity check failed, yet its catalogue
    // or seals cannot be read: the user, who answered the question, is told
    // here, or the opening would end with no word.
    if (hr == E_VQ_KFS_INTEGRITY && readOnly_ != 0 &&
        (wasReadOnly == 0 || (storageDamaged_ && ctl_->IntegrityAccepted())))
        ctl_->TellAcceptedContainerUnreadable(parent);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CKfs::StreamName(const GUID* id, WCHAR** name) {
    if (id == nullptr)
        return E_INVALIDARG;
    // The name is allocated by FormatStreamName; callers free it.
    return FormatStreamName(id, name);
}

HRESULT CKfs::MakeFileStream(const GUID* id, IStream* stored, uint32_t sealMode, bool writing,
                             IStream** stream) {
    uint32_t hashType = 0;
    // The hash type for both seals comes from the catalogue's format.
    HRESULT hr = catalog_->GetFormat(nullptr, &hashType);
    if (FAILED(hr))
        return hr;
    CKfsStream* object = nullptr;
    hr = CKfsStream::Create(&object);
    if (FAILED(hr))
        return hr;
    hr = object->Init(this, stored, id, hashType, sealMode);
    if (SUCCEEDED(hr) && writing)
        hr = object->StartWriting();
    if (SUCCEEDED(hr))
        hr = object->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream));
    // The creation reference is dropped whatever happened: on success the caller's IStream
    // reference keeps the stream alive, on failure this Release destroys it.
    object->Release();
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CKfs::OpenFileStream(const GUID* id, IStream** stream) {
    if (id == nullptr || stream == nullptr)
        return E_INVALIDARG;
    *stream = nullptr;
    // File streams need the key and a loaded catalogue.
    if (!IsUnlocked() || catalog_ == nullptr)
        return E_DENIED;
    ComRef<IStream> stored;
    HRESULT hr = OpenStream(id, &stored.p);
    if (FAILED(hr))
        return hr;
    uint32_t sealMode = catalog_->GetSealMode();
    // Seal mode 0 means no seal is checked. It is chosen when seals are off for the process, when
    // the control file is of version 1, or when the container is tampered and this file's seal
    // cannot be compared.
    if (!AreStreamSealsOn() || (tampered_ && !HasUsableStreamSeal(id, sealMode)))
        sealMode = 0;
    return MakeFileStream(id, stored.p, sealMode, false, stream);
}

// A tampered container is opened to save what is still whole, so each file
// there keeps being compared with its own seal: a damaged file must fail its
// read rather than be served as good. Only a file whose seal cannot be
// compared at all (its tag or the seal key is missing) is served unchecked.
bool CKfs::HasUsableStreamSeal(const GUID* id, uint32_t sealMode) {
    // Mode 1 compares the first seal tag and mode 2 the second; any other mode has nothing to
    // compare.
    if (sealMode != 1 && sealMode != 2)
        return false;
    Counted tag;
    if (FAILED(catalog_->GetEntrySealTags(id, sealMode == 1 ? &tag.p : nullptr,
                                          sealMode == 1 ? nullptr : &tag.p)) ||
        CountedStringByteLen(tag.p) == 0)
        return false;
    // The seal is usable only when the seal key can be had as well as a non-empty tag.
    KEY_HANDLE sealKey = 0;
    return SUCCEEDED(GetSealKey(&sealKey));
}

HRESULT CKfs::OpenStream(const GUID* id, IStream** stream) {
    if (stream == nullptr)
        return E_INVALIDARG;
    *stream = nullptr;
    WCHAR* name = nullptr;
    HRESULT hr = StreamName(id, &name);
    if (FAILED(hr))
        return hr;
    // The stream is opened read-only or read-write as the container is.
    hr = storage_->OpenStream(name, nullptr, readOnly_ ? kModeRead : kModeReadWrite, 0, stream);
    free(name);
    // A stream whose chain runs through damage in the file's tables: its
    // bytes cannot be had, as those of a file whose seal does not match.
    if (hr == kStorageDamaged) {
        tampered_ = 1;
        hr = E_VQ_KFS_INTEGRITY;
    }
    return hr;
}

HRESULT CKfs::CreateFileStream(const GUID* id, IStream** stream) {
    if (id == nullptr || stream == nullptr)
        return E_INVALIDARG;
    *stream = nullptr;
    // A new file needs the key, a writable container and a loaded catalogue.
    if (!IsUnlocked() || readOnly_ || catalog_ == nullptr)
        return E_DENIED;
    WCHAR* name = nullptr;
    HRESULT hr = StreamName(id, &name);
    if (FAILED(hr))
        return hr;
    ComRef<IStream> stored;
    hr = storage_->CreateStream(name, kModeReadWrite, 0, 0, &stored.p);
    free(name);
    if (FAILED(hr))
        return hr;
    // Seals are started at once for a new file, in the catalogue's seal mode, without the
    // AreStreamSealsOn check that OpenFileStream makes.
    return MakeFileStream(id, stored.p, catalog_->GetSealMode(), true, stream);
}

HRESULT CKfs::EncipherSectors(uint64_t firstSector, const uint8_t* keyData, uint32_t keyDataLength,
                              const uint8_t* input, uint8_t* output, uint32_t length) {
    // The key must be unlocked. length is in bytes, and the output has the same length as the
    // input; firstSector is the number of the first sector of 512 bytes.
    if (key_ == nullptr || !key_->HasKeyHandle())
        return E_NOT_INITIALIZED;
    HRESULT hr = table_.CryptEncryptSectors(key_->GetMechanism(), key_->GetKeyHandle(), firstSector,
                                            kKfsSectorSize, keyData, keyDataLength, input, length,
                                            output, length);
    // Success statuses are folded into S_OK.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CKfs::DecipherSectors(uint64_t firstSector, const uint8_t* keyData, uint32_t keyDataLength,
                              const uint8_t* input, uint8_t* output, uint32_t length) {
    // The same rules as for enciphering: an unlocked key and equal input and output lengths.
    if (key_ == nullptr || !key_->HasKeyHandle())
        return E_NOT_INITIALIZED;
    HRESULT hr = table_.CryptDecryptSectors(key_->GetMechanism(), key_->GetKeyHandle(), firstSector,
                                            kKfsSectorSize, keyData, keyDataLength, input, length,
                                            output, length);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CKfs::VerifyStreamSeal(const GUID* id, uint32_t hashType, const uint8_t* value,
                               uint32_t length) {
    if (catalog_ == nullptr)
        return E_NOTFOUND;
    Counted tag1, tag2;
    const uint32_t mode = catalog_->GetSealMode();
    // Mode 1 takes the first tag; every other mode takes the second.
    HRESULT hr = catalog_->GetEntrySealTags(id, mode == 1 ? &tag1.p : nullptr,
                                            mode == 1 ? nullptr : &tag2.p);
    if (FAILED(hr))
        return hr;
    uint32_t catalogHash = 0;
    hr = catalog_->GetFormat(nullptr, &catalogHash);
    if (FAILED(hr))
        return hr;
    // The finished seal must be of the catalogue's hash type; a mismatch is an internal error, not
    // a tampered file.
    if (catalogHash != hashType)
        return E_INTERNAL;
    KEY_HANDLE sealKey = 0;
    hr = GetSealKey(&sealKey);
    if (FAILED(hr))
        return hr;
    Counted tag;
    // The tag is computed from the file's id, the seal key and the seal value, and compared byte
    // by byte with the stored one. A difference marks the container tampered.
    hr = ComputeEntrySealTag(service_, id, sealKey, hashType, value, length, &tag.p);
    if (FAILED(hr))
        return hr;
    if (!SameBytes(tag.p, mode == 1 ? tag1.p : tag2.p)) {
        tampered_ = 1;
        return E_VQ_KFS_INTEGRITY;
    }
    return S_OK;
}

HRESULT CKfs::DestroyStream(const GUID* id) {
    if (readOnly_)
        return E_DENIED;
    WCHAR* name = nullptr;
    HRESULT hr = StreamName(id, &name);
    if (FAILED(hr))
        return hr;
    // DestroyElement's status is returned as it is, success statuses included.
    hr = storage_->DestroyElement(name);
    free(name);
    return hr;
}

HRESULT CKfs::ResizeStorage(uint32_t value) {
    if (readOnly_)
        return E_DENIED;
    ComRef<IVQCFRESIZE> resize;
    HRESULT hr = storage_->QueryInterface(IID_IVQCFRESIZE, reinterpret_cast<void**>(&resize.p));
    // value reaches Resize as a signed 32-bit number.
    if (SUCCEEDED(hr))
        hr = resize.p->Resize(static_cast<int32_t>(value));
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CKfs::GetCryptoApi(IVQCA** service) {
    if (service == nullptr)
        return E_INVALIDARG;
    *service = nullptr;
    if (service_ == nullptr)
        return E_NOT_INITIALIZED;
    // The reference handed to the caller.
    service_->AddRef();
    *service = service_;
    return S_OK;
}

HRESULT CKfs::GetKey(iEncryptionKey** key) {
    if (key == nullptr)
        return E_INVALIDARG;
    *key = nullptr;
    if (key_ == nullptr)
        return E_NOT_INITIALIZED;
    // The reference handed to the caller.
    key_->AddRef();
    *key = key_;
    return S_OK;
}

BOOL CKfs::IsUnlocked() {
    // Unlocked means a key object that holds a key handle.
    return key_ != nullptr && key_->HasKeyHandle();
}

HRESULT CKfs::OpenPropertySet(const FMTID& fmtid, IPropertyStorage** set) {
    if (set == nullptr)
        return E_INVALIDARG;
    *set = nullptr;
    ComRef<IPropertySetStorage> sets;
    HRESULT hr =
        storage_->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&sets.p));
    if (SUCCEEDED(hr))
        hr = sets.p->Open(fmtid, kModeReadWrite, set);
    return hr;
}

HRESULT CKfs::DeletePropertySet(const FMTID& fmtid) {
    ComRef<IPropertySetStorage> sets;
    HRESULT hr =
        storage_->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&sets.p));
    if (SUCCEEDED(hr))
        hr = sets.p->Delete(fmtid);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CKfs::CreatePropertySet(const FMTID& fmtid, const CLSID& clsid, IPropertyStorage** set) {
    if (set == nullptr)
        return E_INVALIDARG;
    *set = nullptr;
    ComRef<IPropertySetStorage> sets;
    HRESULT hr =
        storage_->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(&sets.p));
    if (FAILED(hr))
        return hr;
    // Any existing set is deleted first, so Create always makes a fresh non-simple set; Delete's
    // status is ignored.
    sets.p->Delete(fmtid); // absent is fine
    return sets.p->Create(fmtid, &clsid, PROPSETFLAG_NONSIMPLE, kModeReadWrite, set);
}

uint32_t CKfs::GetCtlVersion() {
    // 0 when there is no control file.
    return ctl_ != nullptr ? ctl_->GetVersion() : 0;
}

HRESULT CKfs::GetSealKey(KEY_HANDLE* handle) {
    if (handle == nullptr)
        return E_INVALIDARG;
    *handle = 0;
    if (key_ == nullptr || ctl_ == nullptr || ctl_->EncFile() == nullptr)
        return E_NOT_INITIALIZED;
    uint32_t type = 0;
    // A cached handle is kept while the crypto table still knows it. A handle it no longer knows
    // is forgotten without being destroyed.
    if (sealKey_ != 0 && SUCCEEDED(table_.CryptGetObjectType(sealKey_, &type))) {
        *handle = sealKey_;
        return S_OK;
    }
    sealKey_ = 0;
    Counted wrapped, iv;
    uint32_t algorithm = 0, size = 0;
    GUID id = {};
    HRESULT hr = ctl_->EncFile()->GetSealKeyData(&wrapped.p, &algorithm, &iv.p, &id, &size);
    if (FAILED(hr))
        return hr;
    KEY_HANDLE found = 0;
    // A key with the same id already exists: another opening of this container made it. It is
    // copied, so destroying sealKey_ in the destructor leaves the other holder's key alone.
    if (SUCCEEDED(table_.CryptFindObjectById(reinterpret_cast<const uint8_t*>(&id), &found))) {
        // The key another holder made (another opening of the same container):
        // keep a copy of our own, since the container destroys what it caches.
        KEY_HANDLE copy = 0;
        hr = table_.CryptCopyObject(found, &copy);
        if (FAILED(hr))
            return hr;
        sealKey_ = copy;
    } else if (IsUnlocked()) {
        KEY_HANDLE made = 0;
        hr = UnwrapSealKeyOfSize(service_, key_, wrapped.p, algorithm, iv.p, size, &id, &made);
        if (FAILED(hr))
            return hr;
        sealKey_ = made;
    } else {
        return E_UNEXPECTED;
    }
    *handle = sealKey_;
    return S_OK;
}

BOOL CKfs::AreStreamSealsOn() {
    if (ctl_ == nullptr)
        return FALSE;
    // On only when not switched off for the process and the control file is of version 2 or above.
    return !g_streamSealsOff && ctl_->GetVersion() > 1 ? TRUE : FALSE;
}

HRESULT CKfs::VerifyFile(const WCHAR* folderPath, const WCHAR* name) {
    if (ctl_ == nullptr)
        return E_NOT_INITIALIZED;
    if (ctl_->GetVersion() < 2)
        return E_VERSION;
    if (catalog_ == nullptr)
        return E_NOTFOUND;
    GUID folder = {}, file = {};
    HRESULT hr = S_OK;
    // An empty or missing folder path leaves the folder id all zero for FindChild.
    if (folderPath != nullptr && folderPath[0] != 0)
        hr = catalog_->ResolvePath(folderPath, &folder);
    if (SUCCEEDED(hr))
        hr = catalog_->FindChild(name, &folder, &file);
    KfsEntryInfo info = {};
    if (SUCCEEDED(hr))
        hr = catalog_->GetEntryInfo(&file, &info);
    if (FAILED(hr))
        return hr;
    const bool isFolder = info.isFolder != 0;
    FreeKfsEntryInfo(&info);
    if (isFolder)
        return STG_E_FILENOTFOUND;
    ComRef<IStream> stored;
    WCHAR* streamName = nullptr;
    hr = StreamName(&file, &streamName);
    if (SUCCEEDED(hr))
        hr = storage_->OpenStream(streamName, nullptr, kModeRead, 0, &stored.p);
    free(streamName);
    ComRef<IStream> stream;
    // The stream is made with the catalogue's seal mode, whatever the container's tampered state
    // or the switch of AreStreamSealsOn.
    if (SUCCEEDED(hr))
        hr = MakeFileStream(&file, stored.p, catalog_->GetSealMode(), false, &stream.p);
    if (SUCCEEDED(hr))
        hr = stream.p->Seek(0, 0, nullptr);
    if (FAILED(hr))
        return hr;
    // The file is read run by run, so that the reading seal sees every byte.
    std::vector<uint8_t> block(kKfsRunSize);
    HRESULT read = S_OK;
    for (;;) {
        DWORD got = 0;
        read = stream.p->Read(block.data(), kKfsRunSize, &got);
        // The loop ends at the first Read status other than S_OK. A failed read, such as a seal
        // that does not match, is what VerifyFile returns.
        if (read != S_OK)
            break;
    }
    // Seek origin 0 is STREAM_SEEK_SET: the stream goes back to its start. Commit's status is
    // ignored.
    hr = stream.p->Seek(0, 0, nullptr);
    stream.p->Commit(0);
    if (FAILED(read))
        return read;
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CKfs::VerifySeals() {
    if (ctl_ == nullptr)
        return E_NOT_INITIALIZED;
    if (ctl_->GetVersion() < 2)
        return E_VERSION;
    struct Blobs : ContainerBlobs {
        ~Blobs() { FreeContainerBlobs(this); }
    } blobs;
    // The blobs are read again from the storage, not taken from memory, so the check covers what
    // is in the file; Blobs frees them on every return.
    HRESULT hr = ReadContainerBlobs(storage_, &blobs);
    if (FAILED(hr))
        return hr;
    ComRef<iKFSSeals> stored;
    hr = CreateSeals(&stored.p);
    if (SUCCEEDED(hr))
        hr = stored.p->Load(reinterpret_cast<const BYTE*>(blobs.seals),
                            CountedStringByteLen(blobs.seals));
    Counted ctlTag, catalogTag, markTag;
    if (SUCCEEDED(hr))
        hr = stored.p->GetCtlFileSeal(nullptr, &ctlTag.p);
    if (SUCCEEDED(hr))
        hr = stored.p->GetCatalogSeal(nullptr, &catalogTag.p);
    if (SUCCEEDED(hr)) {
        hr = stored.p->GetWatermarkSeal(nullptr, &markTag.p);
        // A container without a watermark seal still verifies.
        if (hr == E_NOTFOUND)
            hr = S_OK;
    }
    KEY_HANDLE sealKey = 0;
    if (SUCCEEDED(hr))
        hr = GetSealKey(&sealKey);
    if (FAILED(hr))
        return hr;
    const uint32_t hashType = stored.p->GetHashType();
    // Only hash types 2 to 4 are accepted.
    if (hashType < 2 || hashType > 4)
        return E_VQ_CRYPTO_MECH_INVALID;
    Counted ctlNow, catalogNow, markNow;
    hr = ComputeBlobSeal(blobs.ctlFile, sealKey, service_, hashType, nullptr, &ctlNow.p);
    if (SUCCEEDED(hr))
        hr = ComputeBlobSeal(blobs.catalog, sealKey, service_, hashType, nullptr, &catalogNow.p);
    bool markCompared = false;
    if (SUCCEEDED(hr) && markTag.p != nullptr) {
        Counted image;
        hr = GetWatermark(&image.p);
        // A stored watermark seal with no image is not compared and does not fail the check.
        if (hr == E_FILE_NOT_FOUND) {
            hr = S_OK;
        } else if (SUCCEEDED(hr)) {
            hr = ComputeBlobSeal(image.p, sealKey, service_, hashType, nullptr, &markNow.p);
            markCompared = true;
        }
    }
    if (FAILED(hr))
        return hr;
    // Any of the two or three seals that differs marks the container tampered.
    if (!SameBytes(ctlNow.p, ctlTag.p) || !SameBytes(catalogNow.p, catalogTag.p) ||
        (markCompared && !SameBytes(markNow.p, markTag.p))) {
        tampered_ = 1;
        return E_VQ_KFS_INTEGRITY;
    }
    // The watermark is trusted only when its seal was compared and matched.
    if (markCompared)
        watermarkTrusted_ = 1;
    return S_OK;
}

HRESULT CKfs::StorageSealKey(iEncryptionKey** key) {
    *key = nullptr;
    if (ctl_ == nullptr || ctl_->EncFile() == nullptr)
        return E_NOT_INITIALIZED;
    if (ctl_->GetVersion() < 2)
        return E_VERSION;
    if (storageSeal_ == nullptr)
        return E_NOT_INITIALIZED;
    KEY_HANDLE sealKey = 0;
    HRESULT hr = GetSealKey(&sealKey);
    KEY_HANDLE copy = 0;
    // The caller gets its own duplicate of the seal key and releases it with ReleaseKeyHandle, so
    // sealKey_ stays valid.
    if (SUCCEEDED(hr))
        hr = service_->DuplicateObject(sealKey, &copy);
    if (FAILED(hr))
        return hr;
    iEncryptionKey* object = nullptr;
    hr = CreateEncKey(&object);
    if (FAILED(hr)) {
        service_->ReleaseKey(copy);
        return hr;
    }
    object->SetKeyHandle(copy);
    iEncryptedFile* file = ctl_->EncFile();
    // The storage seal takes its hash and MAC types from the control file before every seal or
    // verify.
    hr = storageSeal_->SetHashType(file->GetHashType());
    if (SUCCEEDED(hr))
        hr = storageSeal_->SetSealType(file->GetMacMechanism());
    if (FAILED(hr)) {
        object->ReleaseKeyHandle(service_);
        object->Release();
        return hr;
    }
    *key = object;
    return S_OK;
}

HRESULT CKfs::VerifyStorageSeal() {
    // A storage seal that has already verified is not verified again.
    if (storageSealVerified_)
        return S_FALSE;
    if (ctl_ == nullptr)
        return E_NOT_INITIALIZED;
    if (ctl_->GetVersion() < 2)
        return E_VERSION;
    // A new container or a new catalogue has no storage seal to verify yet.
    if (newContainer_ || catalogCreated_)
        return S_FALSE;
    iEncryptionKey* key = nullptr;
    HRESULT hr = StorageSealKey(&key);
    if (FAILED(hr))
        return hr;
    hr = storageSeal_->Verify(storage_, service_, key, nullptr, nullptr);
    // The duplicated key is released before the result is judged, on every path.
    key->ReleaseKeyHandle(service_);
    key->Release();
    // Only a seal that cannot be matched marks the container tampered; other failures pass through
    // unchanged.
    if (IsSealFailure(hr)) {
        tampered_ = 1;
        return E_VQ_KFS_INTEGRITY;
    }
    if (FAILED(hr))
        return hr;
    storageSealVerified_ = 1;
    // A verified storage seal also covers the watermark.
    watermarkTrusted_ = 1;
    return S_OK;
}

HRESULT CKfs::GetFormat(uint32_t* format) {
    if (format == nullptr)
        return E_INVALIDARG;
    *format = format_;
    return S_OK;
}

HRESULT CKfs::Seal(CFSTGSealProgress progress, void* context) {
    iEncryptionKey* key = nullptr;
    HRESULT hr = StorageSealKey(&key);
    if (FAILED(hr))
        return hr;
    // Unlike VerifyStorageSeal, a seal failure here does not mark the container tampered.
    hr = storageSeal_->Seal(storage_, service_, key, progress, context);
    key->ReleaseKeyHandle(service_);
    key->Release();
    if (IsSealFailure(hr))
        return E_VQ_KFS_INTEGRITY;
    if (FAILED(hr))
        return hr;
    // A sealed container counts as unmodified until its next change.
    modified_ = 0;
    return S_OK;
}

HRESULT CKfs::GetWatermark(CountedString* image) {
    if (image == nullptr)
        return E_INVALIDARG;
    *image = nullptr;
    ComRef<IPropertyStorage> set;
    HRESULT hr = OpenPropertySet(kWatermarkPropertySetId, &set.p);
    // A missing property set and a missing property both answer E_FILE_NOT_FOUND.
    if (hr == STG_E_FILENOTFOUND)
        return E_FILE_NOT_FOUND;
    if (FAILED(hr))
        return hr;
    PROPSPEC spec;
    spec.ulKind = PRSPEC_LPWSTR;
    spec.lpwstr = kWatermarkImageProperty;
    PROPVARIANT value;
    memset(&value, 0, sizeof value);
    hr = set.p->ReadMultiple(1, &spec, &value);
    if (FAILED(hr))
        return hr;
    // ReadMultiple answers S_FALSE when the property does not exist.
    if (hr != S_OK)
        return E_FILE_NOT_FOUND;
    // Only a stream value is an image; a blob or string value is freed and reported as invalid
    // data.
    if (value.vt != VT_STREAM) {
        if (value.vt == VT_BLOB)
            free(value.blob.pBlobData);
        else if (value.vt == VT_BSTR)
            CountedStringFree(value.bstrVal);
        return E_INVALID_DATA;
    }
    hr = ReadStreamToCountedString(value.pStream, image);
    value.pStream->Release();
    return hr;
}

HRESULT CKfs::SetWatermark(CountedString image, const WCHAR* extension) {
    // The old set is always deleted; a null image therefore removes the watermark.
    HRESULT hr = DeletePropertySet(kWatermarkPropertySetId);
    if (FAILED(hr) && hr != STG_E_FILENOTFOUND)
        return hr;
    if (image == nullptr)
        return S_OK;
    ComRef<IPropertyStorage> set;
    hr = CreatePropertySet(kWatermarkPropertySetId, kWatermarkPropertySetClassId, &set.p);
    if (FAILED(hr))
        return hr;
    const uint32_t size = CountedStringByteLen(image);
    // A zero-length image still gets a one-byte block, so that malloc yields a block to hand to
    // the memory stream.
    void* copy = malloc(size == 0 ? 1 : size);
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    memcpy(copy, image, size);
    ComRef<IStream> stream;
    hr = CreateMemoryStream(copy, size, 1, &stream.p);
    if (FAILED(hr))
        return hr;
    uint16_t* units = nullptr;
    size_t count = 0;
    hr = WideToUtf16(extension != nullptr ? extension : L"", &units, &count);
    if (FAILED(hr))
        return hr;
    Counted text;
    // The extension is stored as a counted string of UTF-16 code units, 2 bytes each.
    text.p = CountedStringAllocBytes(units, count * 2);
    free(units);
    if (text.p == nullptr)
        return E_OUTOFMEMORY;
    PROPSPEC specs[2];
    specs[0].ulKind = specs[1].ulKind = PRSPEC_LPWSTR;
    specs[0].lpwstr = kWatermarkImageProperty;
    specs[1].lpwstr = kWatermarkExtensionProperty;
    PROPVARIANT values[2];
    memset(values, 0, sizeof values);
    values[0].vt = VT_STREAM;
    values[0].pStream = stream.p;
    values[1].vt = VT_BSTR;
    values[1].bstrVal = text.p;
    // 3 is the first property id given to the two named properties.
    hr = set.p->WriteMultiple(2, specs, values, 3);
    if (FAILED(hr))
        return hr;
    // The set is released before the commit; Commit's status is ignored.
    ReleaseAndNull(set.p);
    Commit();
    watermarkTrusted_ = 1;
    return S_OK;
}

BOOL CKfs::IsModified() {
    // A new container, or one with a new catalogue, counts as modified until it is sealed and
    // reopened.
    if (modified_ || catalogCreated_)
        return TRUE;
    return newContainer_ ? TRUE : FALSE;
}

HRESULT CKfs::SetPath(const WCHAR* path) {
    WCHAR* copy = nullptr;
    // The copy is made first, so a failure keeps the old path.
    HRESULT hr = CopyText(path, &copy);
    if (FAILED(hr))
        return hr;
    free(path_);
    path_ = copy;
    return S_OK;
}
