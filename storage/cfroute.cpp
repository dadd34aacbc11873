// The routing layer: every public compound-file call goes to the long-name
// engine when its handle is well tagged and belongs to a long-name file (or
// the caller's flags or the probed header say so), and to the standard engine
// in every other case, which then reports a bad handle itself. Also the open
// by path and the status rule of the storage objects.
#include "config/settings.h"
#include "runtime/status.h"
#include "storage/cfapi.h"
#include "storage/internal/cfinternal.h"

namespace {

// Each overload tests the tag first and follows pointers only afterwards, relying on &&
// short-circuiting, so a pointer that fails the tag test is not dereferenced here. Any null link,
// or a file without eCFLongNames, selects the standard engine.
bool LongNames(const CFStorageHandle* h) {
    return CFTaggedStorage(h) && h->file != nullptr && (h->file->flags & eCFLongNames) != 0;
}
bool LongNames(const CFStreamHandle* h) {
    return CFTaggedStream(h) && h->s.file != nullptr && (h->s.file->flags & eCFLongNames) != 0;
}
bool LongNames(const CFEnumHandle* h) {
    return CFTaggedEnum(h) && h->storage != nullptr && h->storage->file != nullptr &&
           (h->storage->file->flags & eCFLongNames) != 0;
}

} // namespace

// Expands to a whole return statement, so it can only form a function's body; both engines receive
// the same call with the same arguments.
#define CF_ROUTE(handle, call)                                                                     \
    return LongNames(handle) ? CFLongNameEngine::call : CFStandardEngine::call

// ---- Files ----

HRESULT CFCreateFile(const WCHAR* path, uint32_t flags, CFStorageHandle** root) {
    // A new file has no header to probe, so the caller's flags alone choose the engine.
    return (flags & eCFLongNames) ? CFLongNameEngine::CreateFile(path, flags, root)
                                  : CFStandardEngine::CreateFile(path, flags, root);
}

HRESULT CFOpenFile(const WCHAR* path, uint32_t mode, CFStorageHandle** root) {
    uint32_t variant = 0;
    // The standard engine probes the header in every case; a probe failure is returned before
    // either engine opens anything.
    HRESULT hr = CFStandardEngine::ProbeFile(path, &variant);
    if (FAILED(hr))
        return hr;
    return (variant & eCFLongNames) ? CFLongNameEngine::OpenFile(path, mode, root)
                                    : CFStandardEngine::OpenFile(path, mode, root);
}

HRESULT CFCreateOnProvider(void* source, const CFIoTable* io, const void* descriptor,
                           uint32_t flags, CFStorageHandle** root) {
    return (flags & eCFLongNames)
               ? CFLongNameEngine::CreateOnProvider(source, io, descriptor, flags, root)
               : CFStandardEngine::CreateOnProvider(source, io, descriptor, flags, root);
}

HRESULT CFOpenOnProvider(void* source, const CFIoTable* io, const void* descriptor, uint32_t mode,
                         CFStorageHandle** root) {
    uint32_t variant = 0;
    // Same order as CFOpenFile: probe first, and read variant only after the probe succeeded.
    HRESULT hr = CFStandardEngine::ProbeProvider(source, io, descriptor, &variant);
    if (FAILED(hr))
        return hr;
    return (variant & eCFLongNames)
               ? CFLongNameEngine::OpenOnProvider(source, io, descriptor, mode, root)
               : CFStandardEngine::OpenOnProvider(source, io, descriptor, mode, root);
}

HRESULT CFProbeFile(const WCHAR* path, uint32_t* variant) {
    // Probing always goes to the standard engine, whatever the variant turns out to be.
    return CFStandardEngine::ProbeFile(path, variant);
}

HRESULT CFProbeProvider(void* source, const CFIoTable* io, const void* descriptor,
                        uint32_t* variant) {
    return CFStandardEngine::ProbeProvider(source, io, descriptor, variant);
}

HRESULT CompoundFileOpenPath(const WCHAR* path, uint32_t mode, CFStorageHandle** root) {
    // When the reserved setting is on, the path-based CFOpenFile is used and everything below is
    // skipped.
    if (GetReservedBool(kReservedCFSTGOldOpenStorage))
        return CFOpenFile(path, mode, root);
    if (path == nullptr || root == nullptr)
        return E_CF_INVALID_ARGUMENT;
    const CFIoTable* io = CFGetFileIoTable();
    // Read-only mode asks for read access only; any other mode asks for read and write. The file
    // is opened only if it exists, so a missing path fails rather than being created.
    const DWORD access =
        (mode & eCFReadOnly) ? CF_IO_GENERIC_READ : (CF_IO_GENERIC_READ | CF_IO_GENERIC_WRITE);
    // The share word is assembled from mode bits, but the FILE provider's IoOpen ignores it.
    const DWORD share = (mode & eCFReadOnly) | ((mode & eCFKeepFlag) ? 4 : 0);
    CFIoHandle file = nullptr;
    HRESULT hr = io->IoOpen(path, access, share, eCFIoOpenExisting, 0, &file);
    if (FAILED(hr))
        return hr;
    // The engine attaches a reference of its own for as long as the file is open.
    hr = CFOpenOnProvider(file, io, nullptr, mode, root);
    // This reference is dropped on both outcomes: on failure it closes the file, and on success
    // the file stays open through the engine's reference.
    io->IoRelease(file);
    // Positive successes become S_OK; failures are returned as they are.
    return hr > 0 ? S_OK : hr;
}

uint32_t CFSectorSizeToFlags(int32_t sectorSize) {
    // Only exactly 4096 sets eCFBigSectors; every other size gives no flags.
    return sectorSize == 4096 ? static_cast<uint32_t>(eCFBigSectors) : 0u;
}

HRESULT CFGetFileInfo(CFStorageHandle* storage, CFFileInfo* info) {
    CF_ROUTE(storage, GetFileInfo(storage, info));
}

HRESULT CFReadAt(CFStorageHandle* root, void* buffer, uint32_t size, uint64_t offset,
                 uint32_t* count) {
    CF_ROUTE(root, ReadAt(root, buffer, size, offset, count));
}

HRESULT CFWriteAt(CFStorageHandle* root, const void* data, uint32_t size, uint64_t offset,
                  uint32_t* count) {
    CF_ROUTE(root, WriteAt(root, data, size, offset, count));
}

HRESULT CFCompact(CFStorageHandle* storage, uint32_t onlyIfWasteful) {
    CF_ROUTE(storage, Compact(storage, onlyIfWasteful));
}

HRESULT CFHoldWrites(CFStorageHandle* root, uint32_t hold) {
    CF_ROUTE(root, HoldWrites(root, hold));
}

// ---- Storages ----

HRESULT CFCreateStorage(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                        CFStorageHandle** storage) {
    CF_ROUTE(parent, CreateStorage(parent, name, flags, storage));
}

HRESULT CFOpenStorage(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                      CFStorageHandle** storage) {
    CF_ROUTE(parent, OpenStorage(parent, name, flags, storage));
}

HRESULT CFCreateStream(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                       CFStreamHandle** stream) {
    CF_ROUTE(parent, CreateStream(parent, name, flags, stream));
}

HRESULT CFOpenStream(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                     CFStreamHandle** stream) {
    CF_ROUTE(parent, OpenStream(parent, name, flags, stream));
}

HRESULT CFStatStorage(CFStorageHandle* storage, CFElementStat* stat) {
    CF_ROUTE(storage, StatStorage(storage, stat));
}

HRESULT CFStatElement(CFStorageHandle* storage, const WCHAR* name, CFElementStat* stat) {
    CF_ROUTE(storage, StatElement(storage, name, stat));
}

HRESULT CFEnumStart(CFStorageHandle* storage, CFElementStat* stat, CFEnumHandle** enumerator) {
    CF_ROUTE(storage, EnumStart(storage, stat, enumerator));
}

HRESULT CFEnumNext(CFEnumHandle* enumerator, CFElementStat* stat) {
    // Enumerators are routed by the file of the storage they were started on.
    CF_ROUTE(enumerator, EnumNext(enumerator, stat));
}

HRESULT CFEnumRelease(CFEnumHandle* enumerator) {
    CF_ROUTE(enumerator, EnumRelease(enumerator));
}

HRESULT CFReleaseStorage(CFStorageHandle* storage) {
    CF_ROUTE(storage, ReleaseStorage(storage));
}

HRESULT CFSetClass(CFStorageHandle* storage, const CLSID* clsid, uint32_t alsoInHeader) {
    CF_ROUTE(storage, SetClass(storage, clsid, alsoInHeader));
}

HRESULT CFSetElementTimes(CFStorageHandle* storage, const WCHAR* name, const uint64_t* creation,
                          const uint64_t* modification) {
    CF_ROUTE(storage, SetElementTimes(storage, name, creation, modification));
}

HRESULT CFRenameElement(CFStorageHandle* storage, const WCHAR* oldName, const WCHAR* newName) {
    CF_ROUTE(storage, RenameElement(storage, oldName, newName));
}

HRESULT CFDestroyElement(CFStorageHandle* storage, const WCHAR* name) {
    CF_ROUTE(storage, DestroyElement(storage, name));
}

// ---- Streams ----

HRESULT CFStreamRead(CFStreamHandle* stream, void* buffer, uint32_t size, uint32_t* count) {
    CF_ROUTE(stream, StreamRead(stream, buffer, size, count));
}

HRESULT CFStreamWrite(CFStreamHandle* stream, const void* data, uint32_t size, uint32_t* count) {
    CF_ROUTE(stream, StreamWrite(stream, data, size, count));
}

HRESULT CFStreamSeek(CFStreamHandle* stream, int64_t offset, uint32_t origin, uint64_t* position) {
    CF_ROUTE(stream, StreamSeek(stream, offset, origin, position));
}

HRESULT CFStreamSetSize(CFStreamHandle* stream, uint64_t size) {
    CF_ROUTE(stream, StreamSetSize(stream, size));
}

HRESULT CFStatStream(CFStreamHandle* stream, CFElementStat* stat) {
    CF_ROUTE(stream, StatStream(stream, stat));
}

HRESULT CFStreamMapping(CFStreamHandle* stream, uint64_t offset, uint64_t* fileOffset,
                        uint64_t* runLength) {
    CF_ROUTE(stream, StreamMapping(stream, offset, fileOffset, runLength));
}

HRESULT CFReleaseStream(CFStreamHandle* stream) {
    CF_ROUTE(stream, ReleaseStream(stream));
}

// ---- Diagnostics ----

HRESULT CFScanSectors(CFStorageHandle* storage, uint32_t flags, CFSectorMap* map) {
    CF_ROUTE(storage, ScanSectors(storage, flags, map));
}

// Frees the four arrays but not the map itself, and nulls them so a second call frees nothing
// twice; a null map is ignored.
void CFFreeSectorMap(CFSectorMap* map) {
    if (map == nullptr)
        return;
    free(map->kinds);
    free(map->order);
    free(map->owners);
    free(map->entries);
    map->kinds = map->order = map->owners = nullptr;
    map->entries = nullptr;
}

HRESULT CFReadSector(CFStorageHandle* storage, uint32_t block, uint8_t** buffer,
                     uint32_t* sectorSize) {
    // Sector reads go to the standard engine with no routing by handle.
    return CFStandardEngine::ReadSector(storage, block, buffer, sectorSize);
}

// ---- The lock ----

HRESULT CFSetLocking(int32_t on) {
    // Locking and its cleanup are handled by the standard engine alone.
    return CFStandardEngine::SetLocking(on);
}

HRESULT CFLockCleanup() {
    return CFStandardEngine::LockCleanup();
}

// Rewrites selected failures into a storage status that keeps the low 16 bits. These are failures
// whose bits 16 to 28 equal 0x054, plus the two listed codes. Example: 0x80540012 becomes
// 0x80030012, and 0x80070005 becomes 0x80030005. Every other status, including every success, is
// returned unchanged.
HRESULT MapToStorageStatus(HRESULT status) {
    const uint32_t code = static_cast<uint32_t>(status);
    const bool engine = FAILED(status) && ((code >> 16) & 0x1FFF) == 0x054;
    if (engine || code == 0x80070005u || code == 0x80070020u)
        return static_cast<HRESULT>(0x80030000u | (code & 0xFFFFu));
    return status;
}
