// The file-system layer: file handles with Windows-style access masks, share
// modes, dispositions and attributes, path operations dispatched to file-system
// providers by prefix, and directory enumeration; and the file layer's status
// codes. Paths are wide strings, converted to the locale's code set at the
// system call.
#pragma once

#include <cstddef>
#include <cstdint>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "runtime/strings.h"
#include "runtime/types.h"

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
