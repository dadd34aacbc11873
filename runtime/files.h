// Files: path names as text; the file-system layer (file handles with
// Windows-style access masks, share modes, dispositions and attributes, path
// operations dispatched to file-system providers by prefix, directory
// enumeration); path-level file utilities over POSIX (existence tests, directory
// trees created as the owner of the nearest existing ancestor, whole-file reads
// and crash-safe writes, copies, backups, renames); temporary files, the private
// per-user temporary directory, directory listings and small system services;
// and the wildcard patterns ('*' and '?') with which listings and the container
// engine filter names.
//
// Paths are wide strings, converted to the locale's code set at the system
// call. Every function reports a status code; results handed out are new heap
// blocks that the caller frees (wide strings and arrays with free, counted
// strings with CountedStringFree). Out-parameters are left untouched on failure
// unless a function says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include "runtime/strings.h"
#include "runtime/types.h"

struct IStream;

// ---- Wildcard patterns ----
//
// A pattern is compiled once into a literal prefix, a chain of segments (one per
// wildcard, each carrying the literal text that follows it) and a suffix, then
// matched against many names. Matching compares code points exactly; callers that
// want case-insensitive matching case-fold the pattern and the names first.
//
// '*' matches any run of characters except '/', '?' any one character except '/'.
// A pattern ending in "*." matches a final run without '/' and without '.', and a
// pattern ending in "*.*" behaves as one ending in "*" (so "*.*" matches "readme").

// Results of CompileWildcard (plain numbers, not status codes).
enum : int {
    eWildcardOk = 0,
    eWildcardNoMemory = 2,
    eWildcardMalformed = 3,
};

// Compile flags; every caller in the system passes 0.
enum : uint32_t {
    eWildcardStarCrossesSlash = 0x1, // '*' also matches '/'
    eWildcardSlashSeparator = 0x2,   // record '/' rather than '\' as the separator
};

// Segment kinds.
enum : uint32_t {
    eWildcardStar = 1,         // '*' not crossing '/'
    eWildcardStarNoDot = 2,    // a final "*.": crosses neither '/' nor '.'
    eWildcardAnyChar = 3,      // '?'
    eWildcardStarAnything = 4, // '*' crossing anything
};

typedef void* (*WildcardAllocFn)(size_t size);
typedef void (*WildcardFreeFn)(void* block);

struct WildcardSegment {
    WildcardSegment* next;
    uint32_t kind;
    uint32_t separator; // recorded for callers, not used by matching
    // Characters that this segment's literal and all later segments need (each
    // literal's length, plus 1 for every '?'), this segment's own included.
    uint32_t reserve;
    uint32_t literalLength;
    const WCHAR* literal; // stored in the segment's own block, not NUL-terminated
};

struct WildcardPattern {
    WildcardSegment* segments; // null when the pattern has no wildcard
    uint32_t minLength;        // shortest text that can match
    uint32_t suffixLength;     // the last segment's literal, or 0
    const WCHAR* suffix;
    uint32_t prefixLength; // the literal text before the first wildcard
    const WCHAR* prefix;   // stored in the pattern's own block
};

// Compiles `length` characters of `pattern` (which need not be NUL-terminated).
// `allocFn` and `freeFn` default to malloc and free; the header and every
// segment are separate blocks from `allocFn`. Returns eWildcardOk, eWildcardNoMemory
// (nothing is left allocated) or eWildcardMalformed (empty pattern, or "**").
int CompileWildcard(WildcardAllocFn allocFn, WildcardFreeFn freeFn, const WCHAR* pattern,
                    size_t length, WildcardPattern** compiled);
// The same with compile flags (eWildcardStarCrossesSlash, eWildcardSlashSeparator).
int CompileWildcardEx(WildcardAllocFn allocFn, WildcardFreeFn freeFn, const WCHAR* pattern,
                      size_t length, uint32_t flags, WildcardPattern** compiled);

// 0 when the first `length` characters of `text` match, 1 when they do not.
// A compiled pattern is immutable, so threads may match against it concurrently.
// Time grows with pattern length x text length, never faster, so patterns may
// come from users. A text longer than 511 characters needs two heap rows of
// its length; without them it does not match.
int MatchWildcard(const WildcardPattern* compiled, const WCHAR* text, size_t length);

// Frees every segment, then the header, with `freeFn` (free when null); the
// free function must fit the allocate function given to CompileWildcard.
void FreeWildcard(WildcardFreeFn freeFn, WildcardPattern* compiled);

// The length of the pattern text a compiled wildcard stands for, and that text
// written into `buffer` (which holds at least WildcardTextLength + 1 characters;
// the text is NUL-terminated). WildcardToText returns the length written.
uint32_t WildcardTextLength(const WildcardPattern* compiled);
uint32_t WildcardToText(const WildcardPattern* compiled, WCHAR* buffer);

// ===================================================================
// Status codes of the file layer without a symbolic name
// ===================================================================

// A directory on the way to the path does not exist (or is not a directory).
constexpr HRESULT kStatusPathNotFound = static_cast<HRESULT>(0x80070003u);
// A move would have to cross file systems.
constexpr HRESULT kStatusNotSameDevice = static_cast<HRESULT>(0x80070011u);
// Changing a file's permission bits failed.
constexpr HRESULT kStatusChmodFailed = static_cast<HRESULT>(0x80600028u);

// ===================================================================
// Path names: pure text operations that touch no file system. A path is never
// normalised ("." and "..", repeated separators and letter case stay). The join
// operations trim and insert '/' or '\'; parent, last component and
// PathFileNamePtr know only '/'.
// ===================================================================

// directory without its trailing separators, one separator, name without its
// leading separators. The separator inserted is the first of directory's
// trailing run, else the last of name's leading run, else '/'.
HRESULT PathJoin(const WCHAR* directory, const WCHAR* name, WCHAR** result);
HRESULT MakeChildPath(const WCHAR* directory, const WCHAR* name, WCHAR** result);
HRESULT PathJoinCountedString(const WCHAR* directory, const WCHAR* name, CountedString* result);
// directory, separator, middle trimmed at both ends, the same separator, name.
HRESULT PathJoin3(const WCHAR* directory, const WCHAR* middle, const WCHAR* name, WCHAR** result);
// Narrow strings, always '/', trimming only '/'.
HRESULT PathJoinNarrow(const char* directory, const char* name, char** result);

// The parent: trailing '/' dropped, then the last component and the '/' before
// it, keeping at least one character (/a/b/ -> /a, /a -> /, //a -> /). A path
// without '/' gives itself, the empty path the empty path.
HRESULT PathGetParent(const WCHAR* path, WCHAR** parent);
HRESULT PathGetParentCountedString(const WCHAR* path, CountedString* parent);
// The text after the last '/', one trailing '/' being ignored (a/b/ -> b).
HRESULT PathLastComponent(const WCHAR* path, WCHAR** name);

// Pointers into the caller's string.
// After the last '/', or the path itself.
const WCHAR* PathFileNamePtr(const WCHAR* path);
// Null for a null or empty path; the terminator when the path ends with '/' or
// '\'; else after the last '/' or '\', or the path itself.
const WCHAR* PathFileNamePart(const WCHAR* path);
const char* PathFileNamePartNarrow(const char* path);
// Within the part after the last '/': after its last '.' (a leading dot counts),
// or the terminator when it has none. The Dot form points at the '.' itself.
const WCHAR* PathExtensionPtr(const WCHAR* path);
const WCHAR* PathExtensionDotPtr(const WCHAR* path);

// The path without the extension of its last component (after '/' or '\'),
// followed by newSuffix (which brings its own dot; null only removes). A '.' at
// index 0 of the whole path is no extension dot. E_INVALIDARG for "".
HRESULT PathChangeExtension(const WCHAR* path, const WCHAR* newSuffix, WCHAR** result);

// 1 when equal ignoring case after one trailing '/' is removed from each; the
// empty path equals "/".
int PathEqual(const WCHAR* a, const WCHAR* b);
int PathEqualCountedString(const WCHAR* a, const WCHAR* b);
// 1 when base's components (compared ignoring case, empty ones skipped) are the
// leading components of path; count (optional) receives how many follow.
int PathStartsWithComponents(const WCHAR* path, const WCHAR* base, uint32_t* count,
                             WCHAR separator);

// Windows naming rules: 0, or E_INVALID_NAME for a length of 0 or above 255, a
// final ' ' or '.', a control character or one of " * / : < > ? \ |, or a
// reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, COM and LPT with a
// superscript 1-3), compared ignoring case; "CON.txt" is allowed.
HRESULT ValidateFileName(const WCHAR* name, size_t length);
HRESULT ValidateFileNameCountedString(const WCHAR* name);
// 1 when the last component is an 8.3 name (see the definition); "" gives 1.
int PathIsShortName(const WCHAR* path);
// 1 when path is not null, not empty and begins with neither '~' nor '/'.
int PathIsRelative(const WCHAR* path);
// Replaces " * / : < > ? \ | in place with replacement.
void SanitizeFileName(WCHAR* name, WCHAR replacement);

// ===================================================================
// File-system layer: file handles and path operations
// ===================================================================

// Access mask bits.
enum : DWORD {
    eFileReadData = 0x1,
    eFileWriteData = 0x2,
    eFileReadAttributes = 0x80,
    eFileWriteAttributes = 0x100,
    eFileGenericAll = 0x10000000,
    eFileGenericWrite = 0x40000000,
    eFileGenericRead = 0x80000000,
};
// Share mode bits (accepted and ignored by the POSIX provider).
enum : DWORD {
    eFileShareRead = 0x1,
    eFileShareWrite = 0x2,
    eFileShareDelete = 0x4,
};
// Creation dispositions.
enum : DWORD {
    eFileCreateNew = 1,
    eFileCreateAlways = 2,
    eFileOpenExisting = 3,
    eFileOpenAlways = 4,
    eFileTruncateExisting = 5, // refused with E_INVALIDARG
};
// File attributes, and the flag callers pass when they open a directory.
enum : DWORD {
    eFileAttributeReadOnly = 0x1,
    eFileAttributeDirectory = 0x10,
    eFileAttributeNormal = 0x80,
    eFileFlagBackupSemantics = 0x02000000,
};
// FsMove flags.
enum : DWORD {
    eFsMoveReplace = 0x1,     // replace an existing destination
    eFsMoveCopyAllowed = 0x2, // copy and delete when the file system cannot rename
};
// Provider flags.
enum : uint32_t {
    eFsProviderMoveReplaces = 0x1, // its move replaces an existing destination itself
    eFsProviderNoCopy = 0x2,       // a move inside the provider gets no copy fallback
};
// Seek origins.
enum : DWORD {
    eFileSeekSet = 0,
    eFileSeekCurrent = 1,
    eFileSeekEnd = 2,
};

// A provider's per-handle state: 8 bytes, the descriptor for the POSIX provider.
union FileContext {
    int fd;
    void* pointer;
    uint64_t value;
};

// An enumeration's two operations. The name is a new heap wide string; each
// information output may be null. next gives E_NO_MORE_FILES at the end.
typedef HRESULT (*DirEnumNextFn)(void* context, WCHAR** name, DWORD* attributes, uint64_t* creation,
                                 uint64_t* access, uint64_t* write, uint64_t* size);
typedef HRESULT (*DirEnumCloseFn)(void* context);
struct DirEnumOps {
    DirEnumNextFn next;
    DirEnumCloseFn close;
};

// The operations of one open file; every one receives the handle's context.
// Times are file times in the order creation (the status-change time), last
// access, last write. The last two slots double as the table of an enumeration
// that openEnum starts: openEnum hands back &enumeration.
typedef HRESULT (*FileReadAtFn)(FileContext* context, void* buffer, uint32_t length,
                                uint64_t offset, uint32_t* done);
typedef HRESULT (*FileWriteAtFn)(FileContext* context, const void* data, uint32_t length,
                                 uint64_t offset, uint32_t* done);
typedef HRESULT (*FileGetInfoFn)(FileContext* context, DWORD* attributes, uint64_t* creation,
                                 uint64_t* access, uint64_t* write, uint64_t* size);
// The creation time is ignored; a time not given keeps its value.
typedef HRESULT (*FileSetInfoFn)(FileContext* context, const DWORD* attributes,
                                 const uint64_t* creation, const uint64_t* access,
                                 const uint64_t* write);
typedef HRESULT (*FileOpenEnumFn)(FileContext* context, const DirEnumOps** ops, void** enumContext,
                                  WCHAR** firstName, DWORD* attributes, uint64_t* creation,
                                  uint64_t* access, uint64_t* write, uint64_t* size);
struct FileOps {
    HRESULT (*close)(FileContext* context);
    HRESULT (*read)(FileContext* context, void* buffer, uint32_t length, uint32_t* done);
    FileReadAtFn readAt;
    HRESULT (*write)(FileContext* context, const void* data, uint32_t length, uint32_t* done);
    FileWriteAtFn writeAt;
    HRESULT (*seek)(FileContext* context, int64_t offset, DWORD origin, uint64_t* position);
    HRESULT (*getSize)(FileContext* context, uint64_t* size);
    HRESULT (*setSize)(FileContext* context, uint64_t size);
    FileGetInfoFn getInfo;
    FileSetInfoFn setInfo;
    HRESULT (*flush)(FileContext* context);
    FileOpenEnumFn openEnum;
    DirEnumOps enumeration;
};

// An open file: its operations and their context.
struct FileHandle {
    const FileOps* ops;
    FileContext context;
};

// Provider operations; each receives the path without the provider's prefix.
typedef HRESULT (*FsOpenFn)(const WCHAR* path, DWORD access, DWORD share, DWORD disposition,
                            DWORD attributes, const FileOps** ops, FileContext* context);
typedef HRESULT (*FsPathFn)(const WCHAR* path);
typedef HRESULT (*FsMoveFn)(const WCHAR* source, const WCHAR* destination, DWORD flags);
typedef HRESULT (*FsOpenEnumFn)(const WCHAR* directory, const WCHAR* pattern,
                                const DirEnumOps** ops, void** context, WCHAR** firstName,
                                DWORD* attributes, uint64_t* creation, uint64_t* access,
                                uint64_t* write, uint64_t* size);
typedef HRESULT (*FsGetInfoFn)(const WCHAR* path, DWORD* attributes, uint64_t* creation,
                               uint64_t* access, uint64_t* write, uint64_t* size);
typedef HRESULT (*FsSetAttributesFn)(const WCHAR* path, DWORD attributes);

// A file-system provider: serves every path that starts with its prefix (up to
// a '/' or the end, ignoring case). Paths no provider claims go to POSIX.
struct FsProvider {
    WCHAR* prefix; // owned copy
    uint32_t prefixLength;
    uint32_t flags; // eFsProvider*
    FsOpenFn open;
    FsPathFn createDir;
    FsPathFn removeFile;
    FsPathFn removeDir;
    FsMoveFn move;
    FsOpenEnumFn openEnum;           // optional
    FsGetInfoFn getInfo;             // optional
    FsSetAttributesFn setAttributes; // optional
};

// Opens path with a Windows-style access mask, share mode, disposition and
// attributes. POSIX: a new file gets 0666 (0444 with eFileAttributeReadOnly)
// minus the umask; an existing directory met by eFileCreateNew gives E_DENIED,
// an existing file E_FILE_EXISTS; a missing file E_FILE_NOT_FOUND, or
// kStatusPathNotFound when its directory is missing too. Opens that only read
// or write attributes, and directory opens, never block on a FIFO.
HRESULT FileOpen(const WCHAR* path, DWORD access, DWORD share, DWORD disposition, DWORD attributes,
                 FileHandle** handle);
// Closes and frees; null is allowed.
void FileClose(FileHandle* handle);
// Counts are written whenever given (0 after a failure); a short transfer is a
// success, a read at the end gives 0 bytes.
HRESULT FileRead(FileHandle* handle, void* buffer, uint32_t length, uint32_t* done);
HRESULT FileReadAt(FileHandle* handle, void* buffer, uint32_t length, uint64_t offset,
                   uint32_t* done);
HRESULT FileWrite(FileHandle* handle, const void* data, uint32_t length, uint32_t* done);
HRESULT FileWriteAt(FileHandle* handle, const void* data, uint32_t length, uint64_t offset,
                    uint32_t* done);
HRESULT FileSeek(FileHandle* handle, int64_t offset, DWORD origin, uint64_t* position);
HRESULT FileGetSize(FileHandle* handle, uint64_t* size);
HRESULT FileSetSize(FileHandle* handle, uint64_t size);
// Attributes: 0x10 directory (0x11 without any write bit), 0x80 file (0x01
// without any write bit). Every output may be null.
HRESULT FileGetInfo(FileHandle* handle, DWORD* attributes, uint64_t* creation, uint64_t* access,
                    uint64_t* write, uint64_t* size);
// Only the read-only bit of attributes is honoured; the creation time is ignored.
HRESULT FileSetInfo(FileHandle* handle, const DWORD* attributes, const uint64_t* creation,
                    const uint64_t* access, const uint64_t* write);
HRESULT FileFlush(FileHandle* handle);

// Opens a descriptor with the caller's own flags: callback(context, &fd) sets fd
// (it starts as -1). On failure a descriptor the callback produced is closed.
typedef HRESULT (*FileOpenCallback)(void* context, int* fd);
HRESULT FileOpenByCallback(FileOpenCallback callback, void* context, FileHandle** handle);
// A POSIX handle that owns fd from now on, and the descriptor a POSIX handle holds.
HRESULT FileFromDescriptor(int fd, FileHandle** handle);
HRESULT FileGetDescriptor(FileHandle* handle, int* fd);

// Path operations through the provider of the path (POSIX when none).
// mkdir with 0777 minus the umask: kStatusPathNotFound, or E_EXISTS when taken.
HRESULT FsCreateDir(const WCHAR* path);
// Removes a file or a symbolic link; a directory gives E_DENIED and stays.
HRESULT FsRemoveFile(const WCHAR* path);
// Removes an empty directory (E_DIR_NOT_EMPTY otherwise).
HRESULT FsRemoveDir(const WCHAR* path);
// Renames source to destination. eFsMoveReplace replaces an existing destination
// atomically; without it an existing destination gives E_FILE_EXISTS (or
// kStatusNotSameDevice across file systems). With eFsMoveCopyAllowed a move
// across file systems copies: the old destination is first moved to
// "<destination>.bak" (an existing backup of that name stops the move with
// nothing changed), the copy is written and flushed, then the backup and the
// source are removed; a failed copy puts the old destination back.
HRESULT FsMove(const WCHAR* source, const WCHAR* destination, DWORD flags);
// Information without opening for data (symbolic links followed). A missing
// parent directory gives kStatusPathNotFound.
HRESULT FsGetInfo(const WCHAR* path, DWORD* attributes, uint64_t* creation, uint64_t* access,
                  uint64_t* write, uint64_t* size);
HRESULT FsSetAttributes(const WCHAR* path, DWORD attributes);
HRESULT FsSetInfo(const WCHAR* path, const DWORD* attributes, const uint64_t* creation,
                  const uint64_t* access, const uint64_t* write);
HRESULT FsIsDirectory(const WCHAR* path, BOOL* isDirectory);

// The provider table. It has no lock: providers are registered and removed only
// while no other thread uses the file layer.
HRESULT FsRegisterProvider(const WCHAR* prefix, FsOpenFn open, FsPathFn createDir,
                           FsPathFn removeFile, FsPathFn removeDir, FsMoveFn move, uint32_t flags,
                           FsOpenEnumFn openEnum, FsGetInfoFn getInfo,
                           FsSetAttributesFn setAttributes);
HRESULT FsUnregisterProvider(const WCHAR* path);
// The provider with the longest prefix that serves path (the later of equals);
// E_NOTFOUND when none does.
HRESULT FsFindProvider(const WCHAR* path, FsProvider** provider, uint32_t* index);
int FsIsProviderPath(const WCHAR* path);

// Directory enumeration. Names are matched ignoring case (both sides
// case-folded); a pattern "name." or "name.*" also matches "name". "." and ".."
// are never returned. DirEnumOpen gives the first match or E_FILE_NOT_FOUND
// (nothing left open); DirEnumNext gives E_NO_MORE_FILES at the end. Names are
// new heap strings in their own letter case; information outputs may be null.
struct DirEnum;
HRESULT DirEnumOpen(const WCHAR* directory, const WCHAR* pattern, DirEnum** enumeration,
                    WCHAR** firstName, DWORD* attributes, uint64_t* creation, uint64_t* access,
                    uint64_t* write, uint64_t* size);
HRESULT DirEnumNext(DirEnum* enumeration, WCHAR** name, DWORD* attributes, uint64_t* creation,
                    uint64_t* access, uint64_t* write, uint64_t* size);
// Null is allowed; call it also after a failed DirEnumNext.
void DirEnumClose(DirEnum* enumeration);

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
// Sizes of all non-directories below directory (links to directories not entered).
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
HRESULT WriteWholeFileCountedString(const WCHAR* path, CountedString data);
// Whole streams: read in blocks of 16384 bytes from the start (an empty stream
// gives null); written from the start after setting the size (E_FAIL when the
// stream took fewer bytes).
HRESULT ReadStreamToCountedString(IStream* stream, CountedString* data);
HRESULT WriteStreamFromCountedString(CountedString data, IStream* stream);

// Copies a file that is not a directory, as the owner of the source's directory,
// carrying its access and write times (whole seconds). The copy is written beside
// destination, flushed and renamed over it, so an old destination stays intact
// until the copy is complete. failIfExists: E_EXISTS for an existing destination.
HRESULT CopyRegularFile(const WCHAR* source, const WCHAR* destination, BOOL failIfExists);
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
