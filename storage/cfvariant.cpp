// The engine's public operations, written once and built for both directory
// layouts (CFEngine<0> and CFEngine<eCFLongNames>): each checks its arguments
// and handle in a fixed order (null arguments, tags and lifecycle flags, the
// read-only flag, name lengths), then holds the engine's lock, if switched on,
// around the core call, whose positive results come out as 0.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "runtime/checks.h"
#include "runtime/status.h"
#include "storage/internal/cfinternal.h"

namespace {

// One recursive mutex per engine, used only while its switch is on.
template <uint32_t kVariant> struct EngineLock {
    // A class template's static data members exist once per instantiation, so CFEngine<0> and
    // CFEngine<eCFLongNames> each get their own mutex, setUp and on flags; locking one variant
    // never blocks callers of the other.
    static pthread_mutex_t mutex;
    // True once SetLocking has initialised the mutex, and false again after LockCleanup destroys
    // it; Locked reads it before touching the mutex.
    static bool setUp;
    // The switch SetLocking sets. While it is false, every Locked constructor returns at once and
    // the engine runs with no locking.
    static bool on;
};
template <uint32_t kVariant> pthread_mutex_t EngineLock<kVariant>::mutex;
template <uint32_t kVariant> bool EngineLock<kVariant>::setUp = false;
template <uint32_t kVariant> bool EngineLock<kVariant>::on = false;

// Scoped guard that each public operation declares after its argument checks, so the lock covers
// only the core call. The mutex is recursive, so a thread that already holds it can take it again
// without deadlock.
template <uint32_t kVariant> class Locked {
public:
    Locked() {
        using L = EngineLock<kVariant>;
        // With locking switched off the guard does nothing and held_ stays false, so the
        // destructor unlocks nothing either.
        if (!L::on)
            return;
        // Locking switched on without an initialised mutex breaks the rule SetLocking keeps. The
        // check reports it, and the next line still refuses to lock an uninitialised mutex.
        VQ_RUNTIME_CHECK(L::setUp);
        if (L::setUp)
            held_ = pthread_mutex_lock(&L::mutex) == 0;
    }
    ~Locked() {
        // Unlocks only if the constructor's lock succeeded, so a failed lock or a switch flipped
        // mid-call never leads to an unbalanced unlock.
        if (held_)
            pthread_mutex_unlock(&EngineLock<kVariant>::mutex);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    // Records whether this guard actually owns the mutex.
    bool held_ = false;
};

// Folds success codes above zero into S_OK, so callers see exactly 0 or a failure. For example, a
// core result of 1 becomes 0, while a negative failure code passes through unchanged.
HRESULT Done(HRESULT hr) {
    return hr > 0 ? S_OK : hr;
}

// Tests only the handle-level read-only bit; the file-level eCFReadOnly is checked separately
// where it matters.
bool ReadOnly(uint32_t flags) {
    return (flags & eCFHandleReadOnly) != 0;
}

// Flags a handle keeps from the caller: read-only and the kept bit.
constexpr uint32_t kChildFlags = eCFHandleReadOnly | eCFHandleKeep | eCFHandleCreate;

// Attaches an engine handle to a provider and creates or loads the file on it;
// on failure the attached handle is released again.
HRESULT OnProvider(void* source, const CFIoTable* io, const void* descriptor, uint32_t flags,
                   bool create, CFStorageHandle** root) {
    // The tables come from the caller, so each entry used is checked before the call instead of
    // being assumed present.
    if (io == nullptr || source == nullptr || root == nullptr)
        return E_CF_INVALID_ARGUMENT;
    if (io->IoAttach == nullptr)
        return E_FAIL;
    CFIoHandle handle = nullptr;
    // IoAttach may hand back a handle even when it fails; the failure branch releases it so
    // nothing stays attached.
    HRESULT hr = io->IoAttach(source, descriptor, &handle);
    if (FAILED(hr)) {
        if (handle != nullptr && io->IoRelease != nullptr)
            io->IoRelease(handle);
        return hr;
    }
    // Formatting passes the caller's flags on whole. Loading keeps only the read-only,
    // no-compaction and keep bits, so a creation-only bit such as eCFBigSectors is ignored on open
    // and the header decides instead.
    hr = create ? CFFormatFile(nullptr, handle, io, flags, root)
                : CFLoadFile(nullptr, handle, io,
                             flags & (eCFReadOnly | eCFNoCompaction | eCFKeepFlag), root);
    // The engine handle is released only when the core call fails; on success the file owns it
    // from then on.
    if (FAILED(hr) && io->IoRelease != nullptr)
        io->IoRelease(handle);
    return Done(hr);
}

HRESULT ProbeHandle(CFIoHandle handle, const CFIoTable* io, uint32_t* variant) {
    if (io->IoRead == nullptr || io->IoGetSize == nullptr || io->IoReadAt == nullptr)
        return E_FAIL;
    // Reads the fixed-size header at offset 0 with one positioned read. A short read means the
    // source is too small to be a compound file, not that I/O failed.
    uint8_t header[CF_HEADER_SIZE];
    DWORD done = 0;
    HRESULT hr = io->IoReadAt(handle, header, CF_HEADER_SIZE, &done, 0);
    if (FAILED(hr))
        return E_CF_READ_FAULT;
    if (done < CF_HEADER_SIZE)
        return E_CF_NOT_COMPOUND_FILE;
    static const uint8_t kSignature[7] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A};
    // Compares only the first seven signature bytes. The eighth byte is left to the next step,
    // which uses it to tell the two directory layouts apart.
    if (memcmp(header, kSignature, sizeof kSignature) != 0)
        return E_CF_NOT_COMPOUND_FILE;
    // A sector shift of 12 means 1 << 12 = 4096-byte sectors, reported as eCFBigSectors together
    // with whichever layout bit byte 7 selects.
    const uint32_t big =
        CFGet16(header + eCFHdrSectorShift) == 12 ? static_cast<uint32_t>(eCFBigSectors) : 0u;
    // Byte 7 picks the layout: one value gives the long-name variant and another the standard one.
    // Any other value rejects the file, even though the first seven bytes matched.
    if (header[7] == 0xE2)
        *variant = eCFLongNames | big;
    else if (header[7] == 0xE1)
        *variant = big;
    else
        return E_CF_NOT_COMPOUND_FILE;
    return S_OK;
}

} // namespace

// ---- Files ----

template <uint32_t V>
HRESULT CFEngine<V>::CreateFile(const WCHAR* path, uint32_t flags, CFStorageHandle** root) {
    if (path == nullptr || root == nullptr)
        return E_CF_INVALID_ARGUMENT;
    // eCFCreateNew takes precedence over eCFCreateAlways when both are set. With neither set, the
    // call requires an existing file and truncates it.
    DWORD disposition = (flags & eCFCreateNew)      ? eCFIoCreateNew
                        : (flags & eCFCreateAlways) ? eCFIoCreateAlways
                                                    : eCFIoTruncateExisting;
    Locked<V> lock;
    const CFIoTable* io = CFGetFileIoTable();
    CFIoHandle handle = nullptr;
    HRESULT hr =
        io->IoOpen(path, CF_IO_GENERIC_READ | CF_IO_GENERIC_WRITE, 0, disposition, 0, &handle);
    if (FAILED(hr))
        return hr;
    // Only the sector-size and layout bits reach the formatter; every other creation flag is
    // dropped here.
    hr = CFFormatFile(path, handle, io, flags & (eCFBigSectors | eCFLongNames), root);
    if (FAILED(hr))
        io->IoRelease(handle);
    return Done(hr);
}

template <uint32_t V>
HRESULT CFEngine<V>::OpenFile(const WCHAR* path, uint32_t mode, CFStorageHandle** root) {
    if (path == nullptr || root == nullptr)
        return E_CF_INVALID_ARGUMENT;
    Locked<V> lock;
    const CFIoTable* io = CFGetFileIoTable();
    CFIoHandle handle = nullptr;
    // The file is opened read-only at the I/O level only when the caller asks for eCFReadOnly;
    // otherwise write access is requested as well.
    DWORD access =
        (mode & eCFReadOnly) ? CF_IO_GENERIC_READ : (CF_IO_GENERIC_READ | CF_IO_GENERIC_WRITE);
    HRESULT hr = io->IoOpen(path, access, 0, eCFIoOpenExisting, 0, &handle);
    if (FAILED(hr))
        return hr;
    hr = CFLoadFile(path, handle, io, mode & (eCFReadOnly | eCFNoCompaction | eCFKeepFlag), root);
    if (FAILED(hr))
        io->IoRelease(handle);
    return Done(hr);
}

// The guard is taken before OnProvider's own argument checks, unlike the path-based calls, so the
// checks in OnProvider run under the lock.
template <uint32_t V>
HRESULT CFEngine<V>::CreateOnProvider(void* source, const CFIoTable* io, const void* descriptor,
                                      uint32_t flags, CFStorageHandle** root) {
    Locked<V> lock;
    return OnProvider(source, io, descriptor, flags, true, root);
}

template <uint32_t V>
HRESULT CFEngine<V>::OpenOnProvider(void* source, const CFIoTable* io, const void* descriptor,
                                    uint32_t mode, CFStorageHandle** root) {
    Locked<V> lock;
    return OnProvider(source, io, descriptor, mode, false, root);
}

// Takes no engine lock and builds no file state; it only opens the path for reading, inspects the
// header and closes it again.
template <uint32_t V> HRESULT CFEngine<V>::ProbeFile(const WCHAR* path, uint32_t* variant) {
    if (path == nullptr || variant == nullptr)
        return E_CF_INVALID_ARGUMENT;
    const CFIoTable* io = CFGetFileIoTable();
    CFIoHandle handle = nullptr;
    HRESULT hr = io->IoOpen(path, CF_IO_GENERIC_READ, 1, eCFIoOpenExisting, 0, &handle);
    if (FAILED(hr))
        return hr;
    hr = ProbeHandle(handle, io, variant);
    // The handle is released whatever the probe found, so the probe never leaves the file open.
    io->IoRelease(handle);
    return hr;
}

template <uint32_t V>
HRESULT CFEngine<V>::ProbeProvider(void* source, const CFIoTable* io, const void* descriptor,
                                   uint32_t* variant) {
    if (io == nullptr || source == nullptr || variant == nullptr)
        return E_CF_INVALID_ARGUMENT;
    if (io->IoAttach == nullptr)
        return E_FAIL;
    CFIoHandle handle = nullptr;
    HRESULT hr = io->IoAttach(source, descriptor, &handle);
    if (SUCCEEDED(hr))
        hr = ProbeHandle(handle, io, variant);
    // Whether the attach or the probe failed, any handle that was obtained is released here; a
    // probe never keeps the provider attached.
    if (handle != nullptr && io->IoRelease != nullptr)
        io->IoRelease(handle);
    return Done(hr);
}

template <uint32_t V> HRESULT CFEngine<V>::GetFileInfo(CFStorageHandle* storage, CFFileInfo* info) {
    if (storage == nullptr || info == nullptr)
        return E_CF_INVALID_ARGUMENT;
    if (!CFValidStorage(storage))
        return E_CF_INVALID_HANDLE;
    Locked<V> lock;
    CFFile* file = storage->file;
    if (file->provider == nullptr || file->io == nullptr)
        return E_UNEXPECTED;
    if (file->io->IoGetTimes == nullptr)
        return E_FAIL;
    // The file as it stands, held writes included.
    HRESULT hr = CFFlushHeldWrites(file);
    if (FAILED(hr))
        return hr;
    // Zeroing first leaves fileKnown at 0, and the identity fields empty, whenever the identity
    // query is missing or fails.
    memset(info, 0, sizeof *info);
    hr = file->io->IoGetTimes(file->provider, nullptr, &info->creationTime, &info->accessTime,
                              &info->writeTime, &info->size);
    if (FAILED(hr))
        return hr;
    memcpy(&info->clsid, file->header + eCFHdrClassId, sizeof info->clsid);
    // Reports only the file-level bits the public API defines; eCFNoCompaction and any internal
    // bits are masked out.
    info->flags = file->flags & (eCFReadOnly | eCFBigSectors | eCFLongNames | eCFKeepFlag);
    info->sectorSize = file->sectorSize;
    info->miniCutoff = file->cutoff();
    if (file->io->IoGetFileIdentity != nullptr &&
        SUCCEEDED(file->io->IoGetFileIdentity(file->provider, &info->device, &info->inode,
                                              &info->changeTimeNs)))
        info->fileKnown = 1;
    return S_OK;
}

template <uint32_t V>
HRESULT CFEngine<V>::ReadAt(CFStorageHandle* root, void* buffer, uint32_t size, uint64_t offset,
                            uint32_t* count) {
    // Raw byte access is allowed only through the root handle, which is the storage with no
    // parent.
    if (root == nullptr || root->parent != nullptr || count == nullptr)
        return E_CF_INVALID_ARGUMENT;
    VQ_RUNTIME_CHECK(buffer != nullptr);
    Locked<V> lock;
    CFFile* file = root->file;
    if (file->provider == nullptr || file->io == nullptr)
        return E_UNEXPECTED;
    if (file->io->IoReadAt == nullptr)
        return E_FAIL;
    // Held writes are put on the provider before the raw access, so the bytes read reflect every
    // earlier engine write.
    HRESULT hr = CFFlushHeldWrites(file);
    if (FAILED(hr))
        return hr;
    DWORD done = 0;
    hr = file->io->IoReadAt(file->provider, buffer, size, &done, offset);
    // Zero bytes transferred counts as a fault, so a read starting at or past the end of the file
    // fails instead of returning a count of 0.
    if (FAILED(hr) || done == 0)
        return E_CF_READ_FAULT;
    *count = done;
    return S_OK;
}

template <uint32_t V>
HRESULT CFEngine<V>::WriteAt(CFStorageHandle* root, const void* data, uint32_t size,
                             uint64_t offset, uint32_t* count) {
    if (root == nullptr || root->parent != nullptr || count == nullptr)
        return E_CF_INVALID_ARGUMENT;
    VQ_RUNTIME_CHECK(data != nullptr);
    Locked<V> lock;
    CFFile* file = root->file;
    if (file->provider == nullptr || file->io == nullptr)
        return E_UNEXPECTED;
    if (file->io->IoWriteAt == nullptr)
        return E_FAIL;
    // Flushing before the raw write keeps held engine data from being queued behind it.
    HRESULT hr = CFFlushHeldWrites(file);
    if (FAILED(hr))
        return hr;
    DWORD done = 0;
    hr = file->io->IoWriteAt(file->provider, data, size, &done, offset);
    if (FAILED(hr) || done == 0)
        return E_CF_WRITE_FAULT;
    *count = done;
    return S_OK;
}

template <uint32_t V>
HRESULT CFEngine<V>::Compact(CFStorageHandle* storage, uint32_t onlyIfWasteful) {
    if (storage == nullptr)
        return E_CF_INVALID_ARGUMENT;
    if (!CFValidStorage(storage))
        return E_CF_INVALID_HANDLE;
    if (ReadOnly(storage->flags))
        return E_CF_ACCESS_DENIED;
    Locked<V> lock;
    CFFile* file = storage->file;
    // A forced compaction ignores the file's no-compaction and read-only flags. Only the
    // conditional form below honours them, answering S_OK without doing anything.
    if (!onlyIfWasteful)
        return Done(CFCompactFile(file));
    if (file->flags & (eCFReadOnly | eCFNoCompaction))
        return S_OK;
    return Done(CFCompactIfWasteful(file));
}

// ---- Storages ----

namespace {

// The checks every call that names a child of a storage makes first: the
// handle, the name and out pointer, write access when it changes the storage,
// and the name's length.
HRESULT CheckChildCall(CFStorageHandle* parent, const WCHAR* name, const void* out, bool write,
                       size_t maxName) {
    // A null parent is reported as a bad handle, not a bad argument, and it is tested before the
    // name so that code wins when both are null.
    if (parent == nullptr)
        return E_CF_INVALID_HANDLE;
    if (name == nullptr || out == nullptr)
        return E_CF_INVALID_ARGUMENT;
    if (!CFValidStorage(parent))
        return E_CF_INVALID_HANDLE;
    if (write && ReadOnly(parent->flags))
        return E_CF_ACCESS_DENIED;
    // The length is in WCHAR units without the terminator, so a name exactly maxName long is
    // accepted.
    if (wcslen(name) > maxName)
        return E_CF_NAME_TOO_LONG;
    return S_OK;
}

} // namespace

template <uint32_t V>
HRESULT CFEngine<V>::CreateStorage(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                                   CFStorageHandle** storage) {
    // Creating needs write access on the parent handle; the flags passed on are cut down to
    // kChildFlags before the core call.
    HRESULT hr = CheckChildCall(parent, name, storage, true, kMaxName);
    if (FAILED(hr))
        return hr;
    Locked<V> lock;
    return Done(CFCreateStorageEntry(parent, name, flags & kChildFlags, storage));
}

template <uint32_t V>
HRESULT CFEngine<V>::OpenStorage(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                                 CFStorageHandle** storage) {
    // Opening checks no write access here. eCFHandleTakeOver is passed through only on opens,
    // since creates have no other handles to orphan.
    HRESULT hr = CheckChildCall(parent, name, storage, false, kMaxName);
    if (FAILED(hr))
        return hr;
    Locked<V> lock;
    return Done(
        CFOpenStorageChild(parent, name, flags & (kChildFlags | eCFHandleTakeOver), storage));
}

template <uint32_t V>
HRESULT CFEngine<V>::CreateStream(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                                  CFStreamHandle** stream) {
    HRESULT hr = CheckChildCall(parent, name, stream, true, kMaxName);
    if (FAILED(hr))
        return hr;
    Locked<V> lock;
    return Done(CFCreateStreamEntry(parent, name, flags & kChildFlags, stream));
}

template <uint32_t V>
HRESULT CFEngine<V>::OpenStream(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                                CFStreamHandle** stream) {
    HRESULT hr = CheckChildCall(parent, name, stream, false, kMaxName);
    if (FAILED(hr))
        return hr;
    Locked<V> lock;
    return Done(CFOpenStreamChild(parent, name, flags & (kChildFlags | eCFHandleTakeOver), stream));
}

template <uint32_t V>
HRESULT CFEngine<V>::StatStorage(CFStorageHandle* storage, CFElementStat* stat) {
    if (!CFValidStorage(storage))
        return E_CF_INVALID_HANDLE;
    if (stat == nullptr)
        return E_CF_INVALID_ARGUMENT;
    Locked<V> lock;
    uint8_t* entry = nullptr;
    // Fetches the storage's own directory entry by index, with no name lookup, and fills the
    // description from it.
    HRESULT hr = CFEntryAt(storage->file, storage->entryIndex, &entry);
    if (SUCCEEDED(hr))
        hr = CFFillStat(storage->file, stat, entry);
    return Done(hr);
}

template <uint32_t V>
HRESULT CFEngine<V>::StatElement(CFStorageHandle* storage, const WCHAR* name, CFElementStat* stat) {
    if (storage == nullptr)
        return E_CF_INVALID_HANDLE;
    if (name == nullptr)
        return E_CF_INVALID_ARGUMENT;
    if (!CFValidStorage(storage))
        return E_CF_INVALID_HANDLE;
    if (wcslen(name) > kMaxName)
        return E_CF_NAME_TOO_LONG;
    Locked<V> lock;
    // Sized for the long-name entry, so the same buffer holds an entry of either layout.
    uint8_t entry[CF_LONG_ENTRY_SIZE];
    HRESULT hr = CFLookup(storage, name, entry, nullptr);
    // A null stat is allowed: the call then only reports whether the lookup found the name.
    if (SUCCEEDED(hr) && stat != nullptr)
        hr = CFFillStat(storage->file, stat, entry);
    return Done(hr);
}

template <uint32_t V>
HRESULT CFEngine<V>::EnumStart(CFStorageHandle* storage, CFElementStat* stat,
                               CFEnumHandle** enumerator) {
    if (storage == nullptr)
        return E_CF_INVALID_HANDLE;
    if (stat == nullptr || enumerator == nullptr)
        return E_CF_INVALID_ARGUMENT;
    if (!CFValidStorage(storage))
        return E_CF_INVALID_HANDLE;
    Locked<V> lock;
    return Done(CFEnumCreate(storage, stat, enumerator));
}

template <uint32_t V> HRESULT CFEngine<V>::EnumNext(CFEnumHandle* enumerator, CFElementStat* stat) {
    if (enumerator == nullptr)
        return E_CF_INVALID_HANDLE;
    if (stat == nullptr)
        return E_CF_INVALID_ARGUMENT;
    if (!CFValidEnum(enumerator))
        return E_CF_INVALID_HANDLE;
    Locked<V> lock;
    return Done(CFEnumAdvance(enumerator, stat));
}

template <uint32_t V> HRESULT CFEngine<V>::EnumRelease(CFEnumHandle* enumerator) {
    // Tests only the tag, not the full validity the other calls require, so a handle that no
    // longer validates can still be freed. The release-pending bit turns away a second release of
    // the same handle.
    if (!CFTaggedEnum(enumerator) || (enumerator->flags & eCFHandleReleasePending))
        return E_CF_INVALID_HANDLE;
    Locked<V> lock;
    CFReleaseEnumHandle(enumerator);
    return S_OK;
}

template <uint32_t V> HRESULT CFEngine<V>::ReleaseStorage(CFStorageHandle* storage) {
    if (storage == nullptr)
        return E_CF_INVALID_ARGUMENT;
    if (!CFTaggedStorage(storage) || (storage->flags & eCFHandleReleasePending))
        return E_CF_INVALID_HANDLE;
    Locked<V> lock;
    // Returns the holder's result as it stands, without Done, so any success code above zero
    // reaches the caller.
    return CFReleaseStorageHolder(storage);
}

template <uint32_t V>
HRESULT CFEngine<V>::SetClass(CFStorageHandle* storage, const CLSID* clsid, uint32_t alsoInHeader) {
    if (storage == nullptr)
        return E_CF_INVALID_ARGUMENT;
    if (!CFValidStorage(storage))
        return E_CF_INVALID_HANDLE;
    if (ReadOnly(storage->flags))
        return E_CF_ACCESS_DENIED;
    // The clsid is checked only after the handle and write access, so a read-only handle reports
    // access denied even when clsid is null.
    if (clsid == nullptr)
        return E_CF_INVALID_ARGUMENT;
    Locked<V> lock;
    return Done(CFSetStorageClass(storage, clsid, alsoInHeader));
}

template <uint32_t V>
HRESULT CFEngine<V>::SetElementTimes(CFStorageHandle* storage, const WCHAR* name,
                                     const uint64_t* creation, const uint64_t* modification) {
    if (storage == nullptr)
        return E_CF_INVALID_HANDLE;
    if (name == nullptr)
        return E_CF_INVALID_ARGUMENT;
    if (!CFValidStorage(storage))
        return E_CF_INVALID_HANDLE;
    if (wcslen(name) > kMaxName)
        return E_CF_NAME_TOO_LONG;
    Locked<V> lock;
    return Done(CFSetChildTimes(storage, name, creation, modification));
}

template <uint32_t V>
HRESULT CFEngine<V>::RenameElement(CFStorageHandle* storage, const WCHAR* oldName,
                                   const WCHAR* newName) {
    if (storage == nullptr)
        return E_CF_INVALID_HANDLE;
    if (oldName == nullptr || newName == nullptr)
        return E_CF_INVALID_ARGUMENT;
    if (!CFValidStorage(storage))
        return E_CF_INVALID_HANDLE;
    if (ReadOnly(storage->flags))
        return E_CF_ACCESS_DENIED;
    // Both names are length-checked before anything changes, so an overlong new name leaves the
    // old entry untouched.
    if (wcslen(oldName) > kMaxName || wcslen(newName) > kMaxName)
        return E_CF_NAME_TOO_LONG;
    Locked<V> lock;
    return Done(CFRenameChild(storage, oldName, newName));
}

template <uint32_t V>
HRESULT CFEngine<V>::DestroyElement(CFStorageHandle* storage, const WCHAR* name) {
    if (storage == nullptr || name == nullptr)
        return E_CF_INVALID_ARGUMENT;
    if (!CFValidStorage(storage))
        return E_CF_INVALID_HANDLE;
    if (ReadOnly(storage->flags))
        return E_CF_ACCESS_DENIED;
    if (wcslen(name) > kMaxName)
        return E_CF_NAME_TOO_LONG;
    Locked<V> lock;
    HRESULT hr = CFDestroyChild(storage, name);
    if (FAILED(hr))
        return hr;
    // Uses the same test as Compact's conditional path: a read-only or no-compaction file is never
    // compacted after a destroy.
    CFFile* file = storage->file;
    if (!(file->flags & (eCFReadOnly | eCFNoCompaction)))
        CFCompactIfWasteful(file); // the destroy has succeeded whatever this says
    return S_OK;
}

// ---- Streams ----

template <uint32_t V>
HRESULT CFEngine<V>::StreamRead(CFStreamHandle* stream, void* buffer, uint32_t size,
                                uint32_t* count) {
    if (!CFValidStream(stream))
        return E_CF_INVALID_HANDLE;
    if (count == nullptr)
        return E_CF_INVALID_ARGUMENT;
    Locked<V> lock;
    return Done(CFStreamReadData(stream, buffer, size, count));
}

template <uint32_t V>
HRESULT CFEngine<V>::StreamWrite(CFStreamHandle* stream, const void* data, uint32_t size,
                                 uint32_t* count) {
    if (!CFValidStream(stream))
        return E_CF_INVALID_HANDLE;
    if (ReadOnly(stream->flags))
        return E_CF_ACCESS_DENIED;
    Locked<V> lock;
    return Done(CFStreamWriteData(stream, data, size, count));
}

template <uint32_t V>
HRESULT CFEngine<V>::StreamSeek(CFStreamHandle* stream, int64_t offset, uint32_t origin,
                                uint64_t* position) {
    if (!CFValidStream(stream))
        return E_CF_INVALID_HANDLE;
    // Seek origins are numbered so that anything above eCFIoSeekEnd is invalid; set, current and
    // end all lie at or below it.
    if (origin > eCFIoSeekEnd)
        return E_CF_INVALID_ARGUMENT;
    Locked<V> lock;
    const uint64_t base = origin == eCFIoSeekSet   ? 0
                          : origin == eCFIoSeekCur ? stream->s.position
                                                   : stream->s.size;
    // Negating offset + 1 avoids overflowing on the most negative int64. For example, offset -5
    // from base 3 gives 4 + 1 = 5 > 3 and fails, while offset -3 gives 2 + 1 = 3 and lands on
    // position 0.
    if (offset < 0 && static_cast<uint64_t>(-(offset + 1)) + 1 > base)
        return E_CF_SEEK_BEFORE_START;
    // A positive offset may move the position past the stream's size. Only the position changes
    // here; the stream is not resized.
    stream->s.position = base + static_cast<uint64_t>(offset);
    if (position != nullptr)
        *position = stream->s.position;
    return S_OK;
}

template <uint32_t V> HRESULT CFEngine<V>::StreamSetSize(CFStreamHandle* stream, uint64_t size) {
    if (!CFValidStream(stream))
        return E_CF_INVALID_HANDLE;
    if (ReadOnly(stream->flags))
        return E_CF_ACCESS_DENIED;
    Locked<V> lock;
    return Done(CFStreamResize(stream, size, 0));
}

template <uint32_t V> HRESULT CFEngine<V>::StatStream(CFStreamHandle* stream, CFElementStat* stat) {
    if (!CFValidStream(stream))
        return E_CF_INVALID_HANDLE;
    if (stat == nullptr)
        return E_CF_INVALID_ARGUMENT;
    Locked<V> lock;
    uint8_t* entry = nullptr;
    HRESULT hr = CFEntryAt(stream->s.file, stream->s.entryIndex, &entry);
    if (SUCCEEDED(hr))
        hr = CFFillStat(stream->s.file, stat, entry);
    return Done(hr);
}

template <uint32_t V>
HRESULT CFEngine<V>::StreamMapping(CFStreamHandle* stream, uint64_t offset, uint64_t* fileOffset,
                                   uint64_t* runLength) {
    // Only the tag is checked, as in the release calls, not full stream validity.
    if (!CFTaggedStream(stream))
        return E_CF_INVALID_HANDLE;
    if (fileOffset == nullptr || runLength == nullptr)
        return E_CF_INVALID_ARGUMENT;
    Locked<V> lock;
    CFStreamRecord* s = &stream->s;
    CFFile* file = s->file;
    // A stream in the mini stream has no sectors of its own: its chain numbers
    // mini sectors, which read as file sectors would point at unrelated data,
    // and a seal written there would destroy it.
    if (s->mini)
        return E_CF_UNEXPECTED_TYPE;
    if (offset > s->size)
        return E_CF_OUT_OF_RANGE;
    uint8_t* entry = nullptr;
    HRESULT hr = CFEntryAt(file, s->entryIndex, &entry);
    if (FAILED(hr))
        return hr;
    const uint32_t start = CFEntry(entry, file->longNames()).start();
    *fileOffset = (static_cast<uint64_t>(start) + 1) * file->sectorSize;
    uint32_t unit = 0;
    uint64_t unitOffset = 0;
    // Finds the unit that holds offset; the run below is counted from the start of that unit.
    hr = CFChainSeek(s, offset, &unit, &unitOffset);
    if (FAILED(hr))
        return hr;
    uint64_t run = 0;
    // Adds one unitSize for each unit whose table successor is the next number. Units 7, 8, 9 then
    // 20, at 512 bytes each, give 1536. A unit number above CF_MAXREGSECT ends the walk, and the
    // guard of 64 steps per file sector stops a cyclic table.
    for (uint64_t guard = 0; unit <= CF_MAXREGSECT && guard <= file->sectorCount * 64ull; ++guard) {
        run += s->unitSize;
        uint32_t next = 0;
        hr = s->mini ? CFMiniFatGet(file, unit, &next) : CFFatGet(file, unit, &next);
        if (FAILED(hr))
            return hr;
        if (next != unit + 1)
            break;
        unit = next;
    }
    *runLength = run;
    return S_OK;
}

template <uint32_t V> HRESULT CFEngine<V>::ReleaseStream(CFStreamHandle* stream) {
    if (!CFTaggedStream(stream) || (stream->flags & eCFHandleReleasePending))
        return E_CF_INVALID_HANDLE;
    Locked<V> lock;
    CFReleaseStreamHandle(stream);
    return S_OK;
}

// ---- Diagnostics ----

template <uint32_t V>
HRESULT CFEngine<V>::ScanSectors(CFStorageHandle* storage, uint32_t flags, CFSectorMap* map) {
    // Held writes are flushed before the scan, so the sector map describes the file as it will be
    // stored.
    if (!CFValidStorage(storage))
        return E_CF_INVALID_HANDLE;
    CFFile* file = storage->file;
    if (file->provider == nullptr || file->io == nullptr)
        return E_UNEXPECTED;
    if (map == nullptr)
        return E_CF_INVALID_ARGUMENT;
    Locked<V> lock;
    HRESULT hr = CFFlushHeldWrites(file);
    return Done(SUCCEEDED(hr) ? CFScanFile(file, flags, map) : hr);
}

template <uint32_t V>
HRESULT CFEngine<V>::ReadSector(CFStorageHandle* storage, uint32_t block, uint8_t** buffer,
                                uint32_t* sectorSize) {
    if (!CFValidStorage(storage))
        return E_CF_INVALID_HANDLE;
    if (buffer == nullptr || sectorSize == nullptr)
        return E_CF_INVALID_ARGUMENT;
    Locked<V> lock;
    HRESULT hr = CFFlushHeldWrites(storage->file);
    // The sector is read only after held writes are flushed, so the block returned matches the
    // file contents.
    return Done(SUCCEEDED(hr) ? CFReadBlock(storage->file, block, buffer, sectorSize) : hr);
}

template <uint32_t V> HRESULT CFEngine<V>::HoldWrites(CFStorageHandle* root, uint32_t hold) {
    // Holding writes is a whole-file setting, so only the root handle may change it.
    if (root == nullptr || root->parent != nullptr)
        return E_CF_INVALID_ARGUMENT;
    if (!CFValidStorage(root))
        return E_CF_INVALID_HANDLE;
    Locked<V> lock;
    CFFile* file = root->file;
    // A read-only file may not start holding writes, but a release of held writes (hold of 0) is
    // still allowed.
    if (hold && (file->flags & eCFReadOnly))
        return E_CF_ACCESS_DENIED;
    return Done(CFHoldWrites(file, hold != 0));
}

// ---- The lock ----

template <uint32_t V> HRESULT CFEngine<V>::SetLocking(int32_t on) {
    using L = EngineLock<V>;
    // The mutex is initialised once, on the first switch-on. Later calls only flip the switch, and
    // switching off leaves the mutex in place for reuse.
    if (on && !L::setUp) {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        // Recursive, so an operation running under the lock can call into another that takes it
        // again on the same thread.
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        int error = pthread_mutex_init(&L::mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
        // An initialisation failure leaves both setUp and on unchanged, so the engine keeps
        // running unlocked.
        if (error != 0)
            return HResultFromErrno(error);
        L::setUp = true;
    }
    // Any nonzero argument switches locking on.
    L::on = on != 0;
    return S_OK;
}

template <uint32_t V> HRESULT CFEngine<V>::LockCleanup() {
    using L = EngineLock<V>;
    // Without a set-up mutex there is nothing to destroy, so repeated cleanups are harmless.
    if (!L::setUp)
        return S_OK;
    // Both flags are cleared before the destroy, so a Locked built afterwards takes no lock even
    // if the destroy fails.
    L::setUp = false;
    L::on = false;
    // Returns pthread_mutex_destroy's error number mapped to an HRESULT.
    return HResultFromErrno(pthread_mutex_destroy(&L::mutex));
}

// Explicit instantiation builds the standard directory layout in this translation unit.
template struct CFEngine<0>;
// Builds the long-name layout as well; each instantiation carries its own EngineLock state.
template struct CFEngine<eCFLongNames>;
