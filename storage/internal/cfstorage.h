// The storage object of a compound file: IStorage, IPropertySetStorage and the
// system's extensions IVQCFSEQUENTIALSTORAGE (raw access to the whole file,
// used by the container seal), IVQCFRESIZE (compaction) and IVQCFWRITEHOLD
// (held writes) over one engine
// storage handle, and the element enumerator IEnumSTATSTG. Child objects own
// handles of their own and outlive the object that made them.
#pragma once
#ifndef VYN_INTERNAL_STORAGE
#error "this header is internal to vyn_storage"
#endif

#include "storage/cfapi.h"
#include "storage/stginterfaces.h"

// Makes the storage object over `handle` and hands out its `iid` interface
// with the only reference. The object owns the handle from the call on (a
// child storage opened twice is one engine handle with two holders, each
// object holding one): on failure the handle is released and *out is null.
// The lookup's failure comes back through MapToStorageStatus.
HRESULT CreateCFStorageObject(CFStorageHandle* handle, const IID& iid, void** out);
