// Compaction of a closed container file: a fresh copy is written beside it
// ("<name>.~z", the image), flushed to disk and renamed over the container
// file in one step, so that a crash or a full disk leaves either the old file
// or the new one, never neither. The container file itself is only read: a
// compaction that must not change it before the rename either (a sealed one,
// whose seal covers every byte) works on a copy of it (CompactContainerFile).
// The image holds a writer lock (container/containerlock.h) from its creation
// to its rename, so that an image a killed compaction left, which the next
// opening removes, is told from one being written: the images of "box.vyn"
// and "box.doc" share a name.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>

#include "access/binaryseal.h"
#include "container/containerlock.h"
#include "container/internal/kfsobject.h"
#include "container/kfs.h"
#include "container/kfsstatus.h"
#include "runtime/comroot.h"
#include "runtime/fileutil.h"
#include "runtime/fslayer.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "storage/compoundfile.h"

namespace {

constexpr uint32_t kOpenSourceMode = 0x01 | 0x10; // read-only, no compaction of its own
constexpr uint32_t kCreateCopyFlags = 0x0C;       // create new
constexpr uint32_t kBigSectors = 0x02;

HRESULT FlushFile(const WCHAR* path) {
    FileHandle* file = nullptr;
    HRESULT hr = FileOpen(path, eFileGenericRead | eFileGenericWrite, eFileShareRead,
                          eFileOpenExisting, eFileAttributeNormal, &file);
    if (FAILED(hr))
        return hr;
    hr = FileFlush(file);
    FileClose(file);
    return hr;
}

// Removes an image that no compaction is writing; E_SHARING_VIOLATION when
// one is. Only a regular file of this user can be an image: anything else of
// that name stays (and a compaction then fails to create its image).
HRESULT RemoveLeftImage(const WCHAR* imagePath) {
    char* narrow = nullptr;
    HRESULT hr = WideToUtf8(imagePath, &narrow, nullptr);
    if (FAILED(hr))
        return hr;
    struct stat st = {};
    const bool image = lstat(narrow, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    free(narrow);
    if (!image)
        return S_OK;
    int lock = -1;
    if (LockContainerFile(imagePath, &lock) == E_SHARING_VIOLATION)
        return E_SHARING_VIOLATION;
    hr = RemoveFileIfExists(imagePath);
    UnlockContainerFile(&lock);
    return hr;
}

// Writes the copy, whose writer lock goes to *imageLock; *made tells that the
// file at copyPath is this compaction's. The container file is not changed.
HRESULT WriteCopy(const WCHAR* path, const WCHAR* copyPath, iVQCFSTGSeal* seal,
                  iEncryptionKey* sealKey, IVQCA* service, CFSTGSealProgress progress,
                  void* context, int* imageLock, bool* made) {
    ComRef<IStorage> source;
    HRESULT hr = OpenCompoundFile(path, kOpenSourceMode, IID_IStorage, &source.p);
    if (FAILED(hr))
        return hr;
    ComRef<IVQCFSEQUENTIALSTORAGE> sequential;
    hr = source.p->QueryInterface(IID_IVQCFSEQUENTIALSTORAGE,
                                  reinterpret_cast<void**>(&sequential.p));
    VQCFFILEINFO info = {};
    if (SUCCEEDED(hr))
        hr = sequential.p->GetFileInfo(&info);
    sequential.reset();
    if (FAILED(hr))
        return hr;
    // A copy left by an interrupted compaction is ours to replace; one that
    // another compaction is writing is not.
    hr = RemoveLeftImage(copyPath);
    if (FAILED(hr))
        return hr;
    ComRef<IStorage> copy;
    hr =
        CreateCompoundFile(copyPath, (info.sectorSize == 4096 ? kBigSectors : 0) | kCreateCopyFlags,
                           IID_IStorage, &copy.p);
    if (FAILED(hr))
        return hr;
    // Ours once locked; a clean-up that locked it first removes it itself.
    hr = LockContainerFile(copyPath, imageLock);
    if (FAILED(hr))
        return hr;
    *made = true;
    hr = source.p->CopyTo(0, nullptr, nullptr, copy.p);
    // The copy of the elements leaves the root's class id behind: the copy
    // must still say that it is a container.
    STATSTG stat = {};
    if (SUCCEEDED(hr))
        hr = source.p->Stat(&stat, 1);
    if (SUCCEEDED(hr))
        hr = copy.p->SetClass(stat.clsid);
    if (SUCCEEDED(hr))
        hr = copy.p->Commit(10);
    if (SUCCEEDED(hr) && seal != nullptr) {
        hr = seal->Seal(copy.p, service, sealKey, progress, context);
        if (hr == E_VQ_VQKI_SEAL_NO_KEY_HANDLE || hr == E_VQ_VQKI_SEAL_MISSING ||
            hr == E_VQ_VQKI_SEAL_MISMATCH)
            hr = E_VQ_KFS_INTEGRITY;
    }
    return FAILED(hr) ? hr : S_OK;
}

HRESULT Compact(const WCHAR* path, iVQCFSTGSeal* seal, iEncryptionKey* sealKey, IVQCA* service,
                CFSTGSealProgress progress, void* context) {
    WCHAR* copyPath = nullptr;
    HRESULT hr = PathChangeExtension(path, L".~z", &copyPath);
    if (FAILED(hr))
        return hr;
    int imageLock = -1;
    bool made = false;
    hr = WriteCopy(path, copyPath, seal, sealKey, service, progress, context, &imageLock, &made);
    if (SUCCEEDED(hr))
        hr = FlushFile(copyPath);
    if (SUCCEEDED(hr))
        hr = RenameFile(copyPath, path, TRUE);
    // A file of that name this compaction did not make (another one's) stays.
    if (FAILED(hr) && made)
        RemoveFileIfExists(copyPath);
    UnlockContainerFile(&imageLock);
    free(copyPath);
    return hr;
}

// The compacted copy replaces the file: a writer that has it open would go on
// writing to the replaced file and lose its changes, so the compaction is a
// writer too and waits for none.
HRESULT CompactUnderLock(const WCHAR* path, iVQCFSTGSeal* seal, iEncryptionKey* sealKey,
                         IVQCA* service, CFSTGSealProgress progress, void* context) {
    int lock = -1;
    if (LockContainerFile(path, &lock) == E_SHARING_VIOLATION)
        return E_SHARING_VIOLATION;
    const HRESULT hr = Compact(path, seal, sealKey, service, progress, context);
    UnlockContainerFile(&lock);
    return hr;
}

} // namespace

HRESULT CompactContainer(const WCHAR* path) {
    if (path == nullptr)
        return E_INVALIDARG;
    return CompactUnderLock(path, nullptr, nullptr, nullptr, nullptr, nullptr);
}

HRESULT CompactAndSealContainer(const WCHAR* path, iVQCFSTGSeal* seal, iEncryptionKey* sealKey,
                                IVQCA* service, CFSTGSealProgress progress, void* context) {
    if (path == nullptr || seal == nullptr || sealKey == nullptr || service == nullptr)
        return E_INVALIDARG;
    return CompactUnderLock(path, seal, sealKey, service, progress, context);
}

HRESULT CompactLockedContainer(const WCHAR* path, iVQCFSTGSeal* seal, iEncryptionKey* sealKey,
                               IVQCA* service, CFSTGSealProgress progress, void* context) {
    if (path == nullptr)
        return E_INVALIDARG;
    if (seal != nullptr && (sealKey == nullptr || service == nullptr))
        return E_INVALIDARG;
    return Compact(path, seal, sealKey, service, progress, context);
}

void RemoveLeftCompactionImages(const WCHAR* path) {
    if (path == nullptr)
        return;
    // Its own image, and that of a copy beside it named "<file>.<suffix>".
    WCHAR* image = nullptr;
    if (SUCCEEDED(PathChangeExtension(path, L".~z", &image)))
        RemoveLeftImage(image);
    free(image);
    try {
        RemoveLeftImage((std::wstring(path) + L".~z").c_str());
    } catch (const std::bad_alloc&) {
        // left for the next opening
    }
}
