// The entry points of the storage layer: the root storage object of a new
// compound file, of an existing one of either variant, or of one held inside
// an IStream. Everything else in the system reaches compound files through the
// objects these hand out.
#pragma once

#include <cstdint>

#include "storage/stginterfaces.h"

// Creates a compound file at `path`. createFlags are CFCreateFile's:
// eCFBigSectors (0x02) 4096-byte sectors, eCFLongNames (0x20) the long-name
// variant, eCFCreateNew (0x08) the file must not exist (wins over
// eCFCreateAlways, 0x04, create or empty). riid must be IID_IStorage. Failures
// are the engine's own codes (0x8054xxxx), not mapped; *out is null then.
HRESULT CreateCompoundFile(const WCHAR* path, uint32_t createFlags, const IID& riid,
                           IStorage** out);

// Opens an existing compound file of either variant. mode: 0x01 read-only,
// 0x10 no automatic compaction, 0x40 kept; other bits are ignored. Failures
// come back through MapToStorageStatus (a missing file stays 0x80070002).
HRESULT OpenCompoundFile(const WCHAR* path, uint32_t mode, const IID& riid, IStorage** out);

// Creates (flags 0x04) or opens a compound file held inside `stream`, which
// the file keeps a reference on while it is open.
HRESULT OpenCompoundFileOnStream(IStream* stream, uint32_t flags, const IID& riid, IStorage** out);
