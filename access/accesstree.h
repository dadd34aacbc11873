// The tree of access files that indirect accesses name: loading and attaching
// it (each loaded file sits in item slot 1 of its indirect wrapping),
// detaching it, and flattening it into access descriptions with the rights
// that the indirect accesses on the way impose. Also the access-file cache
// that a container keeps inside its compound file, and the quick-analysis
// switch that lets the walk pass over mandatory indirect accesses.
//
// Cache sub-storage (GetCacheStorageName) inside a caller's storage: one
// stream per access file, named MakeHashedStreamName(file name), holding
// (little-endian, no padding)
//   u32 n (UTF-16 units of the name, not 0) | name UTF-16LE | u16 0 |
//   u32 m (bytes of the file, not 0)       | the access file's bytes
// and nothing else.
#pragma once

#include <cstdint>

#include "access/accessfile.h"
#include "access/wrappings.h"
#include "crypto/servicerecords.h"
#include "runtime/strings.h"
#include "runtime/types.h"
#include "storage/stginterfaces.h"

struct AccessFileSource;

// The fixed part of the cache sub-storage's name (after the storage prefix).
extern const WCHAR kAccessFileCacheStorageSuffix[]; // "21E2A62D4315AF4084A81F036AE"

// Options of SaveReferencedAccessFiles.
constexpr uint32_t kCacheOptionOrdinary = 0x1; // neither personal nor below a mandatory access
constexpr uint32_t kCacheOptionPersonal = 0x2;
constexpr uint32_t kCacheOptionMandatory = 0x4; // reached through a mandatory access

// Registry value of the current user (key "Misc") that switches quick analysis off.
extern const WCHAR kQuickAnalysisKey[];   // "Misc"
extern const WCHAR kQuickAnalysisValue[]; // "DisableQuickAnalysisMode"

// Loads the access files that the indirect accesses name (through
// LoadAccessFileFromLocation with the flags plus 0x20000, the context token
// and the sources), recursively, and attaches them. A file that cannot be
// loaded leaves its access unattached; names that could reach another folder
// are never looked up. Two accesses with the same id share one loaded file.
HRESULT WalkAccessTree(iCtlWrappings* wrappings, void* token, uint32_t flags, const void* sources,
                       uint32_t sourceType);
// Empties item slot 1 of every indirect access of the attached tree.
HRESULT DetachAccessTree(iCtlWrappings* wrappings);
// The access descriptions of the wrappings and of the attached tree whose
// kind is in kindMask (1 password, 2 certificate, 4 indirect), with the
// restrictions of the path (mandatory, not administrator, rescue only) folded
// into their flags; with merge, duplicates reached by several paths become
// one record. The array is freed with FreeAccessInfoArray.
HRESULT CollectAccessEntries(iCtlWrappings* wrappings, uint32_t kindMask, BOOL merge,
                             VQCA_AccessInfo** records, uint32_t* count);

// The cache stream name of a file name: SHA-1 over the upper-cased name as
// 32-bit little-endian code units, in URL-safe Base64 with padding (28
// characters). A new heap text (free with free).
HRESULT MakeHashedStreamName(const WCHAR* text, WCHAR** name);
// The storage prefix ("~vyn" once the application runs) and the fixed suffix.
// A new heap text (free with free).
HRESULT GetCacheStorageName(WCHAR** name);

// The cached file as an access file (no location text, location kind 8).
// STG_E_FILENOTFOUND when the name is not cached; E_INVALID_DATA when the
// stream does not match the layout.
HRESULT ReadCachedAccessFile(IStorage* storage, const WCHAR* name, iAccessFile** file);
// The cached file's bytes (a counted string).
HRESULT ReadCachedAccessFileBytes(IStorage* storage, const WCHAR* name, CountedString* bytes);
// Every cached file: names (wide counted strings) and files, malloc arrays.
// No sub-storage: S_OK and nothing. The listing ends at the first element that
// cannot be read, handing out what it has.
HRESULT ListCachedAccessFiles(IStorage* storage, CountedString** names, iAccessFile*** files,
                              uint32_t* count);
// Stores the file at path under its file name; the sub-storage must exist.
HRESULT StoreAccessFileInCache(IStorage* storage, const WCHAR* path);
// Rebuilds the sub-storage from the attached tree (see the options above); a
// file is also stored when it came from such a cache, when one of ids is an
// access inside it, or when its own id is among ids.
HRESULT SaveReferencedAccessFiles(iCtlWrappings* wrappings, uint32_t options, const GUID* ids,
                                  uint32_t idCount, IStorage* storage);
HRESULT DeleteAccessFileCache(IStorage* storage);

// Quick analysis.
BOOL IsQuickAnalysisModeOn();
// processOnly: off until the process ends; otherwise the user's value is set to 1.
void SetQuickAnalysisDisabled(BOOL processOnly);
BOOL IsQuickAnalysisDisabledByUser();
// Clears the process switch and sets the user's value to 0.
HRESULT ResetQuickAnalysisMode();
