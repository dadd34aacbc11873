// Byte I/O providers: the constant tables of operations through which the
// compound-file engine and the file stream reach their bytes, so that the
// engine never calls the operating system itself. "FILE" works on a POSIX file
// descriptor, "STREAM" on any IStream, "SUB" shows another provider's bytes from a base offset
// onwards (compaction writes its temporary file behind the end of the file it compacts).
//
// Every operation but IoRelease returns a status code (0 on success). Done
// counts are optional and may be smaller than the size asked for: nothing
// loops to complete a partial transfer, the engine treats a short count as an
// error itself. A slot may be empty (null); callers test before calling.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/types.h"

// An opaque provider handle; what it points at depends on the table.
typedef void* CFIoHandle;

// Access bits of IoOpen.
constexpr DWORD CF_IO_GENERIC_READ = 0x80000000u;
constexpr DWORD CF_IO_GENERIC_WRITE = 0x40000000u;
constexpr DWORD CF_IO_GENERIC_ALL = 0x10000000u;

// Dispositions of IoOpen.
enum : DWORD {
    eCFIoCreateNew = 1,        // create, fail when the file exists
    eCFIoCreateAlways = 2,     // create or truncate
    eCFIoOpenExisting = 3,     // open, fail when missing
    eCFIoTruncateExisting = 4, // open an existing file and empty it
};

// Seek origins.
enum : DWORD {
    eCFIoSeekSet = 0,
    eCFIoSeekCur = 1,
    eCFIoSeekEnd = 2,
};

struct CFIoTable {
    WCHAR name[10]; // "FILE", "STREAM" or "SUB", NUL-padded
    HRESULT (*IoAttach)(void* source, const void* descriptor, CFIoHandle* handle);
    HRESULT (*IoOpen)
    (const WCHAR* path, DWORD access, DWORD share, DWORD disposition, DWORD attributes,
     CFIoHandle* handle);
    void (*IoRelease)(CFIoHandle handle);
    HRESULT (*IoRead)(CFIoHandle handle, void* buffer, DWORD size, DWORD* done);
    HRESULT (*IoReadAt)(CFIoHandle handle, void* buffer, DWORD size, DWORD* done, uint64_t offset);
    HRESULT (*IoWrite)(CFIoHandle handle, const void* data, DWORD size, DWORD* done);
    HRESULT (*IoWriteAt)
    (CFIoHandle handle, const void* data, DWORD size, DWORD* done, uint64_t offset);
    HRESULT (*IoSeek)(CFIoHandle handle, int64_t offset, uint64_t* newPosition, DWORD origin);
    HRESULT (*IoSetSize)(CFIoHandle handle, uint64_t size);
    HRESULT (*IoGetSize)(CFIoHandle handle, uint64_t* size);
    // Every output is optional. Times are file times (100 ns since 1601).
    HRESULT (*IoGetTimes)
    (CFIoHandle handle, DWORD* attributes, uint64_t* creation, uint64_t* access, uint64_t* write,
     uint64_t* size);
    // Device and inode numbers and status-change time (ns since 1970) of the
    // file behind the handle; null for providers that are no file.
    HRESULT (*IoGetFileIdentity)
    (CFIoHandle handle, uint64_t* device, uint64_t* inode, int64_t* changeTimeNs);
};

// The handle of "FILE": shared by IoAttach, closed by the last IoRelease.
struct CFFileIoHandle {
    int32_t fd; // -1 = none
    std::atomic<int32_t> refs;
};

// The descriptor that "SUB"'s IoAttach takes.
struct CFSubIoDescriptor {
    uint64_t baseOffset;
    const CFIoTable* table; // the underlying provider's table
};

// A window over an underlying handle: window position p is underlying offset
// base + p. The window holds no reference on the underlying handle, which must
// outlive it; every call moves the underlying position and puts it back.
struct CFSubIoHandle {
    CFIoHandle underlying;
    uint64_t position; // absolute, in the underlying provider
    uint64_t base;
    const CFIoTable* table;
};

const CFIoTable* CFGetFileIoTable();
// The handle of "STREAM" is the IStream pointer itself, holding one reference.
const CFIoTable* CFGetStreamIoTable();
const CFIoTable* CFGetSubIoTable();
