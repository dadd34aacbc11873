// What the file layer of access files needs of the object itself: clearing,
// keeping the location of a load, and the stamps of a save.
#pragma once
#ifndef VYN_INTERNAL_ACCESS
#error "this header is internal to vyn_access"
#endif

#include <cstdint>

#include "access/accessfile.h"
#include "runtime/types.h"

namespace accessfileimpl {

// Back to the initial state. E_INVALIDARG for an object of another class.
HRESULT Clear(iAccessFile* file);
// Keeps a copy of the location text (when given) and the kind.
HRESULT SetLocation(iAccessFile* file, const WCHAR* location, uint32_t kind);
// Modification time = now; saver product text = the running product's.
HRESULT StampSave(iAccessFile* file);

} // namespace accessfileimpl
