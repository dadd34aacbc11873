// The compound-file library's programming interface: plain functions over
// tagged storage, stream and enumerator handles. There are two engines behind
// it, built from one source: the standard engine (128-byte directory entries,
// names of up to 31 characters) and the long-name engine (576-byte entries,
// names of up to 255 characters). Each call here looks at its handle (or at
// the caller's flags, or at the file's header) and goes to the engine of that
// file. Every change reaches the byte provider before the call returns; there
// is no commit step.
//
// Handles come from the open and create calls and go back through the release
// calls. A child storage opened twice is the same handle with two holders, and
// each holder releases it once. A handle released while handles below it are
// open waits for them; a handle cut off by a destroy (orphaned) fails every
// call with E_CF_INVALID_HANDLE until its holder releases it.
//
// The engines take no lock unless CFSetLocking switches the standard engine's
// lock on: a file and its handles are used by one thread at a time.
#pragma once

#include <cstdint>

#include "runtime/types.h"
#include "storage/cfio.h"
#include "storage/cfstatus.h"
#include "storage/cftypes.h"

// Flags of CFCreateFile / CFCreateOnProvider (with eCFBigSectors and
// eCFLongNames): the file must not exist, or is created or emptied. With
// neither, an existing file is emptied and a missing one is an error.
enum : uint32_t {
    eCFCreateAlways = 0x04,
    eCFCreateNew = 0x08,
};

// What CFGetFileInfo reports.
struct CFFileInfo {
    CLSID clsid; // the header's class id
    uint64_t size;
    uint64_t writeTime;
    uint64_t creationTime;
    uint64_t accessTime;
    uint32_t flags; // eCFReadOnly, eCFBigSectors, eCFLongNames, eCFKeepFlag
    uint32_t sectorSize;
    uint32_t miniCutoff;
    // Left 0 for a provider that is no file of the file system.
    uint32_t fileKnown;
    uint64_t device;
    uint64_t inode;
    int64_t changeTimeNs; // status-change time, nanoseconds since 1970
};

// Kinds of CFSectorMap blocks.
enum : uint32_t {
    eCFBlockUnreferenced = 0,
    eCFBlockHeader = 1,
    eCFBlockDifat = 2,
    eCFBlockFat = 3,
    eCFBlockMiniFat = 4,
    eCFBlockDirectory = 5,
    eCFBlockStreamData = 6,
    eCFBlockFree = 7,
    eCFBlockClaimedTwice = 8,
};

// Flags of CFScanSectors.
enum : uint32_t {
    eCFScanOrder = 0x01,
    eCFScanEntries = 0x02,
    eCFScanOwners = 0x04,
};

// What CFScanSectors found. Block 0 is the header region, block n is sector
// n - 1. The maps and the list belong to the record until CFFreeSectorMap.
struct CFSectorMap {
    uint64_t scanWord; // flags in the low half, the sector size in the high half
    uint64_t blockCount;
    uint32_t* kinds;
    uint32_t* order;  // eCFScanOrder: 1-based position in the claiming sequence
    uint32_t* owners; // eCFScanOwners: used entries of a directory sector, the
                      // owning entry's ordinal for stream data, else 0xFFFFFFFF
    uint32_t entryCount;
    CFElementStat* entries; // eCFScanEntries: the used entries in directory order
};

// ---- Files ----

HRESULT CFCreateFile(const WCHAR* path, uint32_t flags, CFStorageHandle** root);
// mode: eCFReadOnly, eCFNoCompaction, eCFKeepFlag.
HRESULT CFOpenFile(const WCHAR* path, uint32_t mode, CFStorageHandle** root);
HRESULT CFCreateOnProvider(void* source, const CFIoTable* io, const void* descriptor,
                           uint32_t flags, CFStorageHandle** root);
HRESULT CFOpenOnProvider(void* source, const CFIoTable* io, const void* descriptor, uint32_t mode,
                         CFStorageHandle** root);
// The variant of a file from its header: eCFLongNames and eCFBigSectors.
HRESULT CFProbeFile(const WCHAR* path, uint32_t* variant);
HRESULT CFProbeProvider(void* source, const CFIoTable* io, const void* descriptor,
                        uint32_t* variant);
// The open behind OpenCompoundFile: one FILE handle, probed and handed to the
// engine of its variant (or, with the reserved switch CFSTGOldOpenStorage on,
// probed by path and opened a second time).
HRESULT CompoundFileOpenPath(const WCHAR* path, uint32_t mode, CFStorageHandle** root);
// eCFBigSectors for 4096-byte sectors, else 0.
uint32_t CFSectorSizeToFlags(int32_t sectorSize);

HRESULT CFGetFileInfo(CFStorageHandle* storage, CFFileInfo* info);
// Raw bytes of the whole file through a root handle.
HRESULT CFReadAt(CFStorageHandle* root, void* buffer, uint32_t size, uint64_t offset,
                 uint32_t* count);
HRESULT CFWriteAt(CFStorageHandle* root, const void* data, uint32_t size, uint64_t offset,
                  uint32_t* count);
// onlyIfWasteful = 0 compacts now; otherwise only when the waste rule says so
// (never for a read-only file or one opened with eCFNoCompaction).
HRESULT CFCompact(CFStorageHandle* storage, uint32_t onlyIfWasteful);
// hold != 0: from now on, whole-sector rewrites of the file's own sectors stay
// in memory (the latest bytes of each, served to the engine's reads) until
// holding stops or the file is read or resized from outside the engine's
// sector reads (raw reads and writes, file information, compaction, scans);
// hold = 0 writes them out and stops holding. For many small changes in a
// row that rewrite the same table and directory sectors each time. Closing
// the file writes them out too. Until a write-out the file on disk keeps its
// state before the changes, and a write-out ends with one write of the
// header: a crash at any point leaves the state before it or after it,
// whole (more than a few MiB held sends only what the old state does not
// name out on the way).
HRESULT CFHoldWrites(CFStorageHandle* root, uint32_t hold);

// ---- Storages ----

HRESULT CFCreateStorage(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                        CFStorageHandle** storage);
HRESULT CFOpenStorage(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                      CFStorageHandle** storage);
HRESULT CFCreateStream(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                       CFStreamHandle** stream);
HRESULT CFOpenStream(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                     CFStreamHandle** stream);
HRESULT CFStatStorage(CFStorageHandle* storage, CFElementStat* stat);
// stat may be null: an existence test.
HRESULT CFStatElement(CFStorageHandle* storage, const WCHAR* name, CFElementStat* stat);
HRESULT CFEnumStart(CFStorageHandle* storage, CFElementStat* stat, CFEnumHandle** enumerator);
HRESULT CFEnumNext(CFEnumHandle* enumerator, CFElementStat* stat);
HRESULT CFEnumRelease(CFEnumHandle* enumerator);
HRESULT CFReleaseStorage(CFStorageHandle* storage);
// alsoInHeader != 0 stores the class id in the file header as well.
HRESULT CFSetClass(CFStorageHandle* storage, const CLSID* clsid, uint32_t alsoInHeader);
// Either time may be null (left as it is).
HRESULT CFSetElementTimes(CFStorageHandle* storage, const WCHAR* name, const uint64_t* creation,
                          const uint64_t* modification);
HRESULT CFRenameElement(CFStorageHandle* storage, const WCHAR* oldName, const WCHAR* newName);
HRESULT CFDestroyElement(CFStorageHandle* storage, const WCHAR* name);

// ---- Streams ----

HRESULT CFStreamRead(CFStreamHandle* stream, void* buffer, uint32_t size, uint32_t* count);
HRESULT CFStreamWrite(CFStreamHandle* stream, const void* data, uint32_t size, uint32_t* count);
HRESULT CFStreamSeek(CFStreamHandle* stream, int64_t offset, uint32_t origin, uint64_t* position);
HRESULT CFStreamSetSize(CFStreamHandle* stream, uint64_t size);
HRESULT CFStatStream(CFStreamHandle* stream, CFElementStat* stat);
// Where the stream's first sector lies in the file and how many bytes from the
// unit holding `offset` on lie in consecutive sectors.
HRESULT CFStreamMapping(CFStreamHandle* stream, uint64_t offset, uint64_t* fileOffset,
                        uint64_t* runLength);
HRESULT CFReleaseStream(CFStreamHandle* stream);

// ---- Diagnostics ----

HRESULT CFScanSectors(CFStorageHandle* storage, uint32_t flags, CFSectorMap* map);
void CFFreeSectorMap(CFSectorMap* map);
// One raw block into a new buffer (freed with free).
HRESULT CFReadSector(CFStorageHandle* storage, uint32_t block, uint8_t** buffer,
                     uint32_t* sectorSize);

// ---- The lock ----

HRESULT CFSetLocking(int32_t on);
HRESULT CFLockCleanup();

// The status rule of the storage objects: engine codes (facility 0x054) and
// the system's access-denied and sharing-violation codes come out as
// 0x8003xxxx with the same low bits; everything else unchanged.
HRESULT MapToStorageStatus(HRESULT status);
