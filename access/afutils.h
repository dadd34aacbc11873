// Operations on whole access files: a deep copy, a comparison, the test
// whether a path can name an access file, the enumeration of the access files
// in the policy's location folders, the names that indirect accesses give but
// that are not loaded, and two hooks that answer "nothing".
#pragma once

#include <cstdint>

#include "access/accessfile.h"
#include "access/wrappings.h"
#include "runtime/strings.h"
#include "runtime/types.h"

// A new, independent access file with the same content and location. A file
// without a name is copied through the temporary name "Temp" and both end
// without a name again.
HRESULT CloneAccessFile(iAccessFile* file, iAccessFile** copy);
// S_OK when the two agree, S_FALSE at the first difference (id, public key,
// name, the accesses and their modification times, the rescue entries), or
// a failure.
HRESULT CompareAccessFiles(iAccessFile* a, iAccessFile* b);
// S_OK when the path can be an access file (ends in ".kaf" ignoring case, at
// least 5 characters, empty or beginning with "KAF!"); E_VQ_VQKI_ACCFILE_INVALID
// otherwise, or the failure of the file test.
HRESULT IsAccessFileCandidate(const WCHAR* path);

// Receives each access file an enumeration loads; a failure ends the enumeration.
using AccessFileEnumCallback = HRESULT (*)(void* context, const WCHAR* path, const WCHAR* fileName,
                                           iAccessFile* file);
// EnumerateAccessFilesInFolder with location kind 4 over each folder of the
// location list; stops at the first failure.
HRESULT EnumerateAccessFiles(AccessFileEnumCallback callback, void* context);
// Each "*.kaf" entry (ignoring case) of the folder that loads; files that do
// not load are passed over. A missing folder is an empty one.
HRESULT EnumerateAccessFilesInFolder(const WCHAR* folder, uint32_t kind,
                                     AccessFileEnumCallback callback, void* context);

// The access-file names of the indirect accesses (through attached files too)
// that have no file attached; a malloc array of wide counted strings, null and
// 0 when there is none.
HRESULT GetUnloadedAccessFileNames(iCtlWrappings* wrappings, CountedString** names,
                                   uint32_t* count);
void FreeAccessFileNames(CountedString* names, uint32_t count);

// 1 without an access file; the failure of reading after's name when name is
// null; 0 for a failed command. For a successful command with the setting
// EnableSuccessfulCommandLog on, the changes of the accesses from before (null:
// none) to after are described and, while the process trace is open, written
// to it one line each ("[KAF] <name>: <line>"); a failure to describe them is
// returned. Otherwise 0.
HRESULT LogAccessFileCommand(const WCHAR* name, iAccessFile* before, iAccessFile* after,
                             HRESULT status);
// Sets found to 0 and returns 0.
HRESULT AccessFileLookupHook(const WCHAR* text, uint32_t flag, void* ignored, uint32_t* found);
// Sets value to 0 and returns 1.
HRESULT AccessFileCreationHook(void* ignored, uint32_t* value);
