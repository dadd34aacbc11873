// The types and flags the compound-file programming interface (storage/cfapi.h)
// shares with the engine below it: the opaque handles, the file and handle
// flags, the entry types and the description of one element.
#pragma once

#include <cstdint>

#include "runtime/types.h"

struct CFStorageHandle;
struct CFStreamHandle;
struct CFEnumHandle;

// File flags: the creation flags of CFCreateFile and CFCreateOnProvider, the
// modes of CFOpenFile and CFOpenOnProvider, and what CFGetFileInfo reports.
enum : uint32_t {
    eCFReadOnly = 0x01,
    eCFBigSectors = 0x02, // 4096-byte sectors (version 4)
    eCFNoCompaction = 0x10,
    eCFLongNames = 0x20, // long-name variant
    eCFKeepFlag = 0x40,
};

// Handle flags of the opens and creates.
enum : uint32_t {
    eCFHandleReadOnly = 0x01,
    eCFHandleKeep = 0x40,
    eCFHandleCreate = 0x04,         // open: create the element when missing
    eCFHandleTakeOver = 0x20000000, // open: orphan other handles of the stream
};

// Directory entry object types.
enum : uint8_t {
    eCFTypeFree = 0,
    eCFTypeStorage = 1,
    eCFTypeStream = 2,
    eCFTypeRoot = 5,
};

// The description of one element.
struct CFElementStat {
    WCHAR name[256];
    uint32_t type;
    CLSID clsid;
    uint64_t size;
    uint64_t modificationTime;
    uint64_t creationTime;
    uint32_t chainLength;
    uint32_t startSector;
};
