// Temporary files, the private per-user temporary directory, directory
// listings, and small system services (file users, shared libraries, lines
// read from streams).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/strings.h"
#include "runtime/types.h"

// ===================================================================
// Temporary files, listings and system services
// ===================================================================

// Temporary-file kinds: the name prefixes "~vq" (0) and "kc~" (any other).
enum : uint32_t {
    eTempFileVq = 0,
    eTempFileKc = 1,
};

// $TMP when set (even empty), else "/tmp".
HRESULT GetTempDir(WCHAR** directory);
HRESULT GetTempDirCountedString(CountedString* directory);
// A new empty file "<temp dir>/<prefix>XXXXXX" of mode 0600, created exclusively.
HRESULT CreateTempFile(WCHAR** path, uint32_t kind);
HRESULT CreateTempFileCountedString(CountedString* path, uint32_t kind);

// The private per-user temporary directory "Tolva" (mode 0700, owned by the
// user), below the first base that yields one: $TMP/<uid>, $XDG_RUNTIME_DIR,
// /run/user/<uid>, /tmp/<uid>.
HRESULT GetPrivateTempDir(WCHAR** directory);
// One candidate: base/<uid>/Tolva (perUser) or base/Tolva. Every level below
// base must be a real directory (not a link) owned by the process's user; one owned
// by anybody else is refused with E_DENIED and never used. A level of the user's
// own with other permission bits is set to 0700 and kept with its content.
HRESULT EnsurePrivateDir(const WCHAR* base, BOOL perUser, WCHAR** directory);
// Creates directory/stem(N).ext (or name(N) without an extension) for the first
// free N from 2 and returns its path; E_EXISTS when the numbers run out; any
// failure other than a taken name ends the search with its status.
HRESULT CreateUniqueFile(const WCHAR* directory, const WCHAR* name, WCHAR** path);

// The entries of directory other than "." and "..", in directory order, whose
// names match pattern (case-sensitive; null matches all), as bare names or
// joined with directory. Nothing found gives null and 0; a missing directory
// gives S_OK with names and count untouched. Free each name, then the array.
HRESULT ListDirMatching(const WCHAR* directory, const WCHAR* pattern, BOOL fullPaths,
                        WCHAR*** names, uint32_t* count);
HRESULT ListDirNames(const WCHAR* directory, WCHAR*** names, uint32_t* count);
// The last components of the paths that are existing files, and of the others.
HRESULT SplitExistingFiles(const WCHAR* const* paths, uint32_t count, uint32_t* fileCount,
                           WCHAR*** fileNames, WCHAR*** otherNames);

// The processes that have path open, as the "fuser" utility reports them. The
// utility is started directly with the path as one argument (no shell). A
// missing utility shows as a file nobody uses; E_INVALIDARG when it cannot be
// started for another reason. Free ids with free.
HRESULT ListFileUsers(const WCHAR* path, BOOL* inUse, uint32_t** ids, uint32_t* count);
// dlopen with RTLD_NOW; E_FAIL on any failure.
HRESULT OpenSharedLibrary(const WCHAR* path, void** library);
// One line of at most maximum - 1 bytes (newline kept) as wide text;
// E_HANDLE_EOF at the end of the stream, a read error's status otherwise.
HRESULT ReadLineLocale(WCHAR** line, int maximum, FILE* stream);
// getdelim with '\n' into a growing buffer; E_HANDLE_EOF at the end.
HRESULT ReadLineRaw(char** buffer, size_t* capacity, FILE* stream);
// The drive kind: always 0 here (never 3 fixed disk, nor 4 remote).
uint32_t GetPathDriveType(const WCHAR* path);
// A change notification: does nothing here.
HRESULT NotifyItemChanged(const WCHAR* item, uint32_t kind);

// Copies with $NAME and ${NAME} expanded when expand is not 0.
HRESULT DupStringExpandEnv(const WCHAR* text, BOOL expand, WCHAR** copy);
// Into a buffer of capacity characters; E_TOO_SMALL (buffer untouched) when the
// text has capacity characters or more.
HRESULT CopyStringExpandEnv(WCHAR* buffer, const WCHAR* text, size_t capacity, BOOL expand);
HRESULT DupCountedStringExpandEnv(const WCHAR* text, BOOL expand, CountedString* copy);
