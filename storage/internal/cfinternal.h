// The inside of the compound-file programming interface (storage/cfapi.h):
// the handle lifecycle, element changes, compaction and the sector scan as
// plain functions over the engine core, and the engine template that checks
// arguments and handles, takes the engine lock and calls them. The template is
// built once for each directory layout; the routing layer picks one per call.
#pragma once
#ifndef VYN_INTERNAL_STORAGE
#error "this header is internal to vyn_storage"
#endif

#include <cstdint>

#include "storage/cfapi.h"
#include "storage/internal/cfengine.h"

// ---- Handle lifecycle ----

// True for a live handle of that kind: right tags, neither release pending nor
// orphaned. The head tag is tested first, so a handle of another kind (a
// smaller record) is never read past its own tag.
bool CFValidStorage(const CFStorageHandle* storage);
bool CFValidStream(const CFStreamHandle* stream);
bool CFValidEnum(const CFEnumHandle* enumerator);
bool CFTaggedStorage(const CFStorageHandle* storage);
bool CFTaggedStream(const CFStreamHandle* stream);
bool CFTaggedEnum(const CFEnumHandle* enumerator);

// Opens a child with the rules of the public opens (create flag, take-over).
HRESULT CFOpenStorageChild(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                           CFStorageHandle** storage);
HRESULT CFOpenStreamChild(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                          CFStreamHandle** stream);
// Gives back one holder's reference; the last one releases the storage node
// (and, for a root, may compact and close the file).
HRESULT CFReleaseStorageHolder(CFStorageHandle* storage);
void CFReleaseStreamHandle(CFStreamHandle* stream);
// The engine's own release of a child storage it opened for a moment: it never
// goes on to a parent whose release is pending, as the caller is still at work.
void CFReleaseInternal(CFStorageHandle* storage);
void CFReleaseEnumHandle(CFEnumHandle* enumerator);

// ---- Enumeration ----

HRESULT CFEnumCreate(CFStorageHandle* storage, CFElementStat* stat, CFEnumHandle** enumerator);
// stat may be null: the enumerator only moves on.
HRESULT CFEnumAdvance(CFEnumHandle* enumerator, CFElementStat* stat);

// ---- Element changes (the handle is checked by the caller) ----

HRESULT CFDestroyChild(CFStorageHandle* storage, const WCHAR* name);
HRESULT CFRenameChild(CFStorageHandle* storage, const WCHAR* oldName, const WCHAR* newName);
HRESULT CFSetStorageClass(CFStorageHandle* storage, const CLSID* clsid, uint32_t alsoInHeader);
HRESULT CFSetChildTimes(CFStorageHandle* storage, const WCHAR* name, const uint64_t* creation,
                        const uint64_t* modification);

// ---- Compaction ----

// Compacts when the file has grown or given back enough since it was opened.
HRESULT CFCompactIfWasteful(CFFile* file);
// Rewrites the file without its free sectors, in place; every open handle
// stays valid.
HRESULT CFCompactFile(CFFile* file);

// ---- Sector scan ----

HRESULT CFScanFile(CFFile* file, uint32_t flags, CFSectorMap* map);
HRESULT CFReadBlock(CFFile* file, uint32_t block, uint8_t** buffer, uint32_t* sectorSize);

// ---- The engines ----

// One engine: kVariant is 0 for the standard layout, eCFLongNames for the
// long-name layout. Each has its own lock.
template <uint32_t kVariant> struct CFEngine {
    static constexpr uint32_t kMaxName = kVariant == eCFLongNames ? CF_LONG_MAX_NAME : CF_MAX_NAME;

    static HRESULT CreateFile(const WCHAR* path, uint32_t flags, CFStorageHandle** root);
    static HRESULT OpenFile(const WCHAR* path, uint32_t mode, CFStorageHandle** root);
    static HRESULT CreateOnProvider(void* source, const CFIoTable* io, const void* descriptor,
                                    uint32_t flags, CFStorageHandle** root);
    static HRESULT OpenOnProvider(void* source, const CFIoTable* io, const void* descriptor,
                                  uint32_t mode, CFStorageHandle** root);
    static HRESULT ProbeFile(const WCHAR* path, uint32_t* variant);
    static HRESULT ProbeProvider(void* source, const CFIoTable* io, const void* descriptor,
                                 uint32_t* variant);
    static HRESULT GetFileInfo(CFStorageHandle* storage, CFFileInfo* info);
    static HRESULT ReadAt(CFStorageHandle* root, void* buffer, uint32_t size, uint64_t offset,
                          uint32_t* count);
    static HRESULT WriteAt(CFStorageHandle* root, const void* data, uint32_t size, uint64_t offset,
                           uint32_t* count);
    static HRESULT Compact(CFStorageHandle* storage, uint32_t onlyIfWasteful);
    static HRESULT HoldWrites(CFStorageHandle* root, uint32_t hold);

    static HRESULT CreateStorage(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                                 CFStorageHandle** storage);
    static HRESULT OpenStorage(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                               CFStorageHandle** storage);
    static HRESULT CreateStream(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                                CFStreamHandle** stream);
    static HRESULT OpenStream(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                              CFStreamHandle** stream);
    static HRESULT StatStorage(CFStorageHandle* storage, CFElementStat* stat);
    static HRESULT StatElement(CFStorageHandle* storage, const WCHAR* name, CFElementStat* stat);
    static HRESULT EnumStart(CFStorageHandle* storage, CFElementStat* stat,
                             CFEnumHandle** enumerator);
    static HRESULT EnumNext(CFEnumHandle* enumerator, CFElementStat* stat);
    static HRESULT EnumRelease(CFEnumHandle* enumerator);
    static HRESULT ReleaseStorage(CFStorageHandle* storage);
    static HRESULT SetClass(CFStorageHandle* storage, const CLSID* clsid, uint32_t alsoInHeader);
    static HRESULT SetElementTimes(CFStorageHandle* storage, const WCHAR* name,
                                   const uint64_t* creation, const uint64_t* modification);
    static HRESULT RenameElement(CFStorageHandle* storage, const WCHAR* oldName,
                                 const WCHAR* newName);
    static HRESULT DestroyElement(CFStorageHandle* storage, const WCHAR* name);

    static HRESULT StreamRead(CFStreamHandle* stream, void* buffer, uint32_t size, uint32_t* count);
    static HRESULT StreamWrite(CFStreamHandle* stream, const void* data, uint32_t size,
                               uint32_t* count);
    static HRESULT StreamSeek(CFStreamHandle* stream, int64_t offset, uint32_t origin,
                              uint64_t* position);
    static HRESULT StreamSetSize(CFStreamHandle* stream, uint64_t size);
    static HRESULT StatStream(CFStreamHandle* stream, CFElementStat* stat);
    static HRESULT StreamMapping(CFStreamHandle* stream, uint64_t offset, uint64_t* fileOffset,
                                 uint64_t* runLength);
    static HRESULT ReleaseStream(CFStreamHandle* stream);

    static HRESULT ScanSectors(CFStorageHandle* storage, uint32_t flags, CFSectorMap* map);
    static HRESULT ReadSector(CFStorageHandle* storage, uint32_t block, uint8_t** buffer,
                              uint32_t* sectorSize);

    static HRESULT SetLocking(int32_t on);
    static HRESULT LockCleanup();
};

extern template struct CFEngine<0>;
extern template struct CFEngine<eCFLongNames>;

using CFStandardEngine = CFEngine<0>;
using CFLongNameEngine = CFEngine<eCFLongNames>;
