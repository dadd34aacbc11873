// The property storage objects: IPropertyStorage over one open property set
// (storage/propset.h) and IEnumSTATPROPSTG over its properties. They turn
// PROPSPEC and PROPVARIANT arrays into the set's read and write operations and
// hand engine statuses on as 0x8003xxxx (MapToStorageStatus).
#pragma once
#ifndef VYN_INTERNAL_STORAGE
#error "this header is internal to vyn_storage"
#endif

#include "storage/propset.h"
#include "storage/stginterfaces.h"

// Makes the property storage object over `set` and hands out its `iid`
// interface with the only reference. The object owns the set from the call on:
// on failure the set is closed and *out is null.
HRESULT CreateCFPropertyStorageObject(CFPropSetHandle* set, const IID& iid, void** out);
