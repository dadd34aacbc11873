// The stream object of a compound file: IStream over one engine stream handle,
// plus IVQCFSTREAMMAPPING, through which the container seal learns where a
// stream's bytes lie in the raw file. Each object owns its handle, and so its
// own position; it stays usable after the storage that made it is released.
#pragma once
#ifndef VYN_INTERNAL_STORAGE
#error "this header is internal to vyn_storage"
#endif

#include <cstdint>

#include "storage/cfapi.h"
#include "storage/stginterfaces.h"

// Makes the stream object over `handle` and hands out its `iid` interface with
// the only reference. The object owns the handle from the call on: on failure
// (E_OUTOFMEMORY, or the lookup's status through MapToStorageStatus) the handle
// is released and *out is null.
HRESULT CreateCFStreamObject(CFStreamHandle* handle, const IID& iid, void** out);

// The copy loop shared by the stream objects' CopyTo: reads up to `count`
// bytes through `read` in 1 MiB pieces and hands each piece to
// destination->Write, until the count is reached or a read comes back short
// (the end of the source). A read failure and a destination failure are
// returned through MapToStorageStatus; a short write is not a failure and shows
// only in *written. Either count output may be null.
typedef HRESULT (*StreamChunkReader)(void* source, void* buffer, uint32_t size, uint32_t* got);
HRESULT CopyStreamInChunks(StreamChunkReader read, void* source, IStream* destination,
                           uint64_t count, uint64_t* readTotal, uint64_t* writtenTotal);

// The element description of STATSTG from an engine description; the name is
// a malloc copy unless STATFLAG_NONAME is set.
HRESULT FillStatFromElement(const CFElementStat& element, DWORD flag, STATSTG* statstg);
