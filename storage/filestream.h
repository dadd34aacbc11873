// Streams that have nothing to do with compound files, so that code written
// against IStream can read and write plain files and memory: CFileStream over a
// disk file through the "FILE" byte provider, and CMemoryStream over a heap
// buffer that grows on demand.
#pragma once

#include <cstdint>

#include "storage/stginterfaces.h"

// Mode word of CreateFileStream.
enum : DWORD {
    eFileStreamWrite = 0x01,
    eFileStreamReadWrite = 0x02, // wins over eFileStreamWrite; neither = read only
    eFileStreamShareMask = 0x30, // no meaning on this platform
    eFileStreamCreate = 0x1000,  // create or truncate
};

// Opens `path` as a stream. Without eFileStreamCreate, createNew != 0 creates a
// new file and fails when one exists (E_FILE_EXISTS); otherwise the file must
// exist. A new file gets mode 0600 (before the umask). With wipeOnRelease the
// file is overwritten and deleted when the last reference goes (only when the
// open succeeded). `attributes` and `reserved` are not used. Failures of the
// engine's facility and the access-denied and sharing codes come back mapped
// (0x8003xxxx), others unchanged; *out is null on failure.
HRESULT CreateFileStream(const WCHAR* path, DWORD mode, DWORD attributes, int32_t createNew,
                         int32_t wipeOnRelease, void* reserved, IStream** out);

// A stream over `buffer` (size bytes, may be null with size 0), at position 0.
// With ownsBuffer the stream takes over the malloc block from the call on
// (also when the call fails): it grows, shrinks and frees it. Without, the stream never reallocates
// or frees the caller's buffer: writes inside it change it in place, and the first write past the
// end or SetSize moves the data to a block of the stream's own, from which on the caller's buffer
// is left alone. Stat reports `clsid` (zero when null).
HRESULT CreateMemoryStream(void* buffer, uint64_t size, int32_t ownsBuffer, IStream** out,
                           const CLSID* clsid = nullptr);
