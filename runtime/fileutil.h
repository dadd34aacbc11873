// Path-level file utilities over POSIX: existence tests, directory trees
// created as the owner of the nearest existing ancestor, whole-file reads and
// crash-safe writes, whole streams, copies, backups and renames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include "runtime/fslayer.h"
#include "runtime/strings.h"
#include "runtime/types.h"

struct IStream;

// ===================================================================
// File utilities: path-level operations straight over POSIX (no providers)
// ===================================================================

// What StatPathFindData reports; times are whole seconds.
struct PathFindData {
    uint32_t mode; // st_mode
    uint64_t creationTime;
    uint64_t accessTime;
    uint64_t writeTime;
    uint64_t size;
    WCHAR name[260]; // the path given
};

HRESULT StatPath(const WCHAR* path, struct stat* info);
// E_BAD_PATHNAME when the path (260 characters or more) does not fit the record.
HRESULT StatPathFindData(const WCHAR* path, PathFindData* data);
// 1 when the path exists and is (not) a directory, following symbolic links.
// Paths of any length are examined.
int IsExistingFile(const WCHAR* path);
int IsExistingDir(const WCHAR* path);
int IsExistingFileLocale(const char* path);
int IsExistingChildFile(const WCHAR* directory, const WCHAR* name);
int IsExistingFileNarrowJoin(const char* directory, const char* name);
// readOnly = 1 when the file cannot be opened for reading and writing (also when
// it is missing); always S_OK for valid pointers.
HRESULT IsFileReadOnly(const WCHAR* path, BOOL* readOnly);
HRESULT GetFileBlockSize(const WCHAR* path, uint32_t* size);
HRESULT StatVfsPath(const WCHAR* path, struct statvfs* info);
HRESULT RealPathWide(const WCHAR* path, WCHAR** resolved);
HRESULT RealPathNarrow(const char* path, char** resolved);

HRESULT OpenStdioFile(const WCHAR* path, const char* mode, FILE** file);
HRESULT OpenFdPath(const WCHAR* path, int flags, mode_t mode, int* fd);
HRESULT OpenDirPath(const WCHAR* path, DIR** directory);

// Creates path and its missing ancestors with mode (the umask applies), with the
// effective ids switched to the owner of the nearest existing ancestor.
// E_EXISTS when path already is a directory, or when it or an ancestor is a
// regular file; kStatusPathNotFound below a non-directory.
HRESULT CreateDirTree(const WCHAR* path, mode_t mode);
// CreateDirTree with the nearest existing ancestor's permission bits; S_OK, not
// a positive status, on success.
HRESULT CreateDirTreeLikeParent(const WCHAR* path);
// CreateDirTreeLikeParent; an existing directory is a success.
HRESULT EnsureDirTree(const WCHAR* path);
// mkdir of one directory as the owner of its parent.
HRESULT MakeDirAsParentOwner(const WCHAR* path, mode_t mode);
HRESULT RemoveDirPath(const WCHAR* path);
// Removes a directory through the file layer. Not recursive: E_DIR_NOT_EMPTY
// when it has entries. Recursive: removes everything, read-only files included;
// symbolic links are removed, never followed. A missing directory gives S_OK.
HRESULT DeleteDirTree(const WCHAR* path, BOOL recursive);
// Removes a file, a symbolic link (never its target) or a directory with all it
// holds; E_FILE_NOT_FOUND when nothing is there.
HRESULT RemovePathRecursive(const WCHAR* path);
// Sizes of all non-directories below directory (links to directories not
// entered, dangling links and link loops counted as 0).
HRESULT GetDirTreeSize(const WCHAR* directory, uint64_t* bytes);
HRESULT GetPathsTotalSize(const WCHAR* const* paths, uint32_t count, uint64_t* bytes);
HRESULT CountDirEntries(const WCHAR* directory, uint32_t* count);

// S_OK when removed, S_FALSE when there was no file, or the failure.
HRESULT RemoveFileIfExists(const WCHAR* path);
HRESULT TruncateFileIfExists(const WCHAR* path);

// chmod of the UTF-8 form; kStatusChmodFailed when it fails.
HRESULT ChmodPath(const WCHAR* path, mode_t mode);
// Keeps only the read bits.
HRESULT MakeReadOnly(const WCHAR* path);
// Both times (file times) to whole seconds.
HRESULT SetPathTimes(const WCHAR* path, uint64_t accessTime, uint64_t writeTime);

// Whole files. An empty file reads as S_OK with null (and size 0). A file of
// 4 GiB or more does not fit the 32-bit count and gives HResultFromErrno(EFBIG).
HRESULT ReadWholeFileCountedString(const WCHAR* path, CountedString* data);
HRESULT ReadWholeFile(const WCHAR* path, void** buffer, uint32_t* size);
// Replaces the file's content: the data goes to a new file beside it (created as
// the directory's owner, 0666 minus the umask), is flushed to disk and renamed
// over path, so a crash or a full disk leaves either the old or the new file.
HRESULT WriteWholeFile(const WCHAR* path, const void* data, uint32_t length);
// The same, the new file holding exactly the permission bits mode (umask not
// applied) from its creation on, before any byte is written: a replacement
// that must never be readable by more users than the file it replaces.
HRESULT WriteWholeFileWithMode(const WCHAR* path, const void* data, uint32_t length, uint32_t mode);
HRESULT WriteWholeFileCountedString(const WCHAR* path, CountedString data);
// Whole streams: read in blocks of 16384 bytes from the start (an empty stream
// gives null); written from the start after setting the size (E_FAIL when the
// stream took fewer bytes).
HRESULT ReadStreamToCountedString(IStream* stream, CountedString* data);
HRESULT WriteStreamFromCountedString(CountedString data, IStream* stream);

// Copies a file that is not a directory, as the owner of the source's directory,
// carrying its permission bits and its access and write times (whole seconds).
// The copy is written beside destination in a part file of mode 0600
// (".tolva-<12 letters or digits>.part", exclusively created, removed on
// failure), flushed and renamed over it, so an old destination stays intact
// until the copy is complete. failIfExists: E_EXISTS for an existing destination.
// The data is cloned where the file system shares extents between files
// (FICLONE), else copied by the kernel (copy_file_range), else read and written.
HRESULT CopyRegularFile(const WCHAR* source, const WCHAR* destination, BOOL failIfExists);
// Options of CopyRegularFileWithOptions.
enum : uint32_t {
    // The copy takes destination's name without being flushed to disk first:
    // after a power loss it may be incomplete.
    kCopyNoFlush = 0x1,
    // The copy's write time is one second before the source's, so that a copy
    // is never taken for one as new as the source where write times are
    // compared (with kCopyNoFlush: a copy that may be incomplete).
    kCopyWriteTimeBefore = 0x2,
    // The copy is the user's alone (exactly 0600) from its creation on,
    // instead of taking the source's permission bits.
    kCopyOwnerOnly = 0x4,
};
// CopyRegularFile with options (0: the same).
HRESULT CopyRegularFileWithOptions(const WCHAR* source, const WCHAR* destination, BOOL failIfExists,
                                   uint32_t options);
// Told how far a copy has come: `destination` is the part file (open for
// reading and writing, valid during the call only) whose bytes [0, copied) are
// written and final, of `size` in all. It is called with 0 before any byte is
// copied, then after every piece (at most kCopyProgressPiece bytes; the whole
// file at once when it is cloned). A failure stops the copy with that status.
typedef HRESULT (*CopyProgressCallback)(void* context, int destination, uint64_t copied,
                                        uint64_t size);
constexpr uint64_t kCopyProgressPiece = uint64_t(16) << 20;
// CopyRegularFileWithOptions that reports its progress to `progress`.
HRESULT CopyRegularFileWithProgress(const WCHAR* source, const WCHAR* destination,
                                    BOOL failIfExists, uint32_t options,
                                    CopyProgressCallback progress, void* context);
// Removes the part files that copies of source killed before they finished left
// beside it: files of exactly the part-file pattern, of this user, that no live
// writer holds, empty or equal to the start of source. Other files are left
// alone. E_FILE_NOT_FOUND when source is not a regular file.
HRESULT RemoveStalePartialCopies(const WCHAR* source);
// A read-only copy named "<base>_<YYYYMMDD>_<HHMMSS><suffix>" in directory (made
// like its parent when missing). base defaults to the source's name without its
// extension, suffix to the source's extension with its dot. E_EXISTS when that
// name is taken (two backups within one second).
HRESULT CopyToTimestampedBackup(const WCHAR* source, const WCHAR* directory, const WCHAR* base,
                                const WCHAR* suffix, WCHAR** backupPath);
// E_FILE_NOT_FOUND unless source is an existing file; without replace an
// existing destination gives E_EXISTS; with replace it is replaced atomically.
// The rename is tried with the paths in the locale's code set, then UTF-8, then
// ISO-8859-1.
HRESULT RenameFile(const WCHAR* source, const WCHAR* destination, BOOL replace);

// The existing path that equals path ignoring case (the path itself when it
// exists as a file); E_FILE_NOT_FOUND when none.
HRESULT ResolvePathNoCase(const WCHAR* path, WCHAR** actual);
HRESULT CopyFileNoCase(const WCHAR* source, const WCHAR* destination, BOOL failIfExists);
HRESULT ReadWholeFileNoCase(const WCHAR* path, CountedString* data);
int FileExistsNoCase(const WCHAR* path);

// A stat (or a whole-file write) in a thread of its own; E_TIMEOUT when it has not
// finished within timeoutMs (the thread then ends by itself). context is kept for
// the caller and not used.
HRESULT StatPathTimed(const WCHAR* path, uint32_t timeoutMs, void* context, uint32_t* mode);
HRESULT WriteWholeFileTimed(const WCHAR* path, uint32_t timeoutMs, void* context,
                            CountedString data);
