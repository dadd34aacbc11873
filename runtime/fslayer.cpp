// The file-system layer: file handles over an operations table, path operations
// dispatched by prefix to registered providers or to the built-in POSIX
// provider, moves with a copy fallback across file systems, and directory
// enumeration filtered by wildcard patterns.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/checks.h"
#include "runtime/fslayer.h"
#include "runtime/internal/filesimpl.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "runtime/wildcard.h"

using namespace files_impl;

namespace {

// ---- Mapping POSIX status to Windows-style information ----

DWORD AttributesFromMode(mode_t mode) {
    // A mode counts as writable when any of its three write bits is set, and only a mode with none
    // of them gets the read-only attribute. For example, 0644 gives a normal file, 0444 gives a
    // read-only file, and a 0555 directory gives directory plus read-only.
    const bool writable = (mode & 0222) != 0;
    if (S_ISDIR(mode))
        return writable ? eFileAttributeDirectory
                        : eFileAttributeDirectory | eFileAttributeReadOnly;
    return writable ? eFileAttributeNormal : eFileAttributeReadOnly;
}

// Each output pointer may be null, and only the non-null ones are written. Callers can therefore
// ask for a single field, such as the size alone, from one stat result.
void FillInfo(const struct stat& st, DWORD* attributes, uint64_t* creation, uint64_t* access,
              uint64_t* write, uint64_t* size) {
    if (attributes)
        *attributes = AttributesFromMode(st.st_mode);
    // POSIX keeps no creation time; the status-change time stands in for it.
    if (creation)
        TimespecToFileTime(&st.st_ctim, creation);
    if (access)
        TimespecToFileTime(&st.st_atim, access);
    if (write)
        TimespecToFileTime(&st.st_mtim, write);
    if (size)
        *size = static_cast<uint64_t>(st.st_size);
}

// True when the caller asked for at least one information field. Enumeration uses this to skip the
// per-entry stat entirely when no field is wanted.
bool WantsInfo(const void* a, const void* b, const void* c, const void* d, const void* e) {
    return a || b || c || d || e;
}

// Whether the directory that holds the locale path `path` is missing (or a
// non-directory is on the way). A path without '/' lies in the current directory.
bool ParentMissing(const char* path) {
    // Trailing slashes are dropped first, then the last component. For example, "a/b/" trims to
    // "a/b" and then to "a/", so end is 2 and the parent is "a". For "/x", end is 1 and the parent
    // is "/". For "name", end is 0, which means the current directory and counts as present.
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/')
        --end;
    while (end > 0 && path[end - 1] != '/')
        --end;
    if (end == 0)
        return false;
    // Keeps end-1 characters so the separating slash is left out, but at least one so the root
    // stays "/". If the copy cannot be allocated, the parent is reported as present, which leads
    // to the plain file-not-found status.
    HeapPtr<char> parent(strndup(path, end > 1 ? end - 1 : 1));
    if (!parent)
        return false;
    struct stat st;
    return stat(parent.get(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Separates the two "not found" statuses: path-not-found when a directory on the way is absent,
// file-not-found when only the last component is.
HRESULT NotFoundStatus(const char* path) {
    return ParentMissing(path) ? kStatusPathNotFound : E_FILE_NOT_FOUND;
}

// ---- The POSIX provider's file operations ----

HRESULT PosixClose(FileContext* context) {
    // Setting fd to -1 after closing makes a second close of the same context a no-op.
    if (context->fd != -1)
        close(context->fd);
    context->fd = -1;
    return S_OK;
}

// Runs one read or write system call, again while a signal interrupts it;
// *done gets the bytes it moved.
template <typename Call> HRESULT MoveBytes(Call call, uint32_t* done) {
    ssize_t n;
    do
        n = call();
    while (n < 0 && errno == EINTR);
    // Only a real failure lands here. A result of zero is returned as success with *done set to 0,
    // and that is how callers see end of file.
    if (n < 0) {
        *done = 0;
        return LastErrnoStatus();
    }
    *done = static_cast<uint32_t>(n);
    return S_OK;
}

HRESULT PosixRead(FileContext* context, void* buffer, uint32_t length, uint32_t* done) {
    return MoveBytes([&] { return read(context->fd, buffer, length); }, done);
}

// pread and pwrite take an explicit offset and leave the descriptor's file position unchanged,
// unlike read and write.
HRESULT PosixReadAt(FileContext* context, void* buffer, uint32_t length, uint64_t offset,
                    uint32_t* done) {
    return MoveBytes([&] { return pread(context->fd, buffer, length, static_cast<off_t>(offset)); },
                     done);
}

HRESULT PosixWrite(FileContext* context, const void* data, uint32_t length, uint32_t* done) {
    return MoveBytes([&] { return write(context->fd, data, length); }, done);
}

HRESULT PosixWriteAt(FileContext* context, const void* data, uint32_t length, uint64_t offset,
                     uint32_t* done) {
    return MoveBytes([&] { return pwrite(context->fd, data, length, static_cast<off_t>(offset)); },
                     done);
}

HRESULT PosixSeek(FileContext* context, int64_t offset, DWORD origin, uint64_t* position) {
    // kWhence is indexed directly by origin. The range test below therefore keeps origin within
    // the table, which maps origins in the order set, current, end.
    static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (origin > eFileSeekEnd)
        return E_INVALIDARG;
    const off_t at = lseek(context->fd, static_cast<off_t>(offset), kWhence[origin]);
    if (at == static_cast<off_t>(-1))
        return LastErrnoStatus();
    if (position)
        *position = static_cast<uint64_t>(at);
    return S_OK;
}

// The size comes from fstat on the open descriptor, so it reflects writes made through any handle
// on the same file.
HRESULT PosixGetSize(FileContext* context, uint64_t* size) {
    struct stat st;
    if (fstat(context->fd, &st) != 0)
        return LastErrnoStatus();
    *size = static_cast<uint64_t>(st.st_size);
    return S_OK;
}

// ftruncate either cuts the file or extends it with zero bytes up to the given size.
HRESULT PosixSetSize(FileContext* context, uint64_t size) {
    if (ftruncate(context->fd, static_cast<off_t>(size)) != 0)
        return LastErrnoStatus();
    return S_OK;
}

HRESULT PosixGetInfo(FileContext* context, DWORD* attributes, uint64_t* creation, uint64_t* access,
                     uint64_t* write, uint64_t* size) {
    struct stat st;
    if (fstat(context->fd, &st) != 0)
        return LastErrnoStatus();
    FillInfo(st, attributes, creation, access, write, size);
    return S_OK;
}

// The creation time is ignored because POSIX cannot set it. The file is stat'ed first so that the
// time not being changed keeps its current value in the futimens pair.
HRESULT PosixSetInfo(FileContext* context, const DWORD* attributes, const uint64_t* /*creation*/,
                     const uint64_t* access, const uint64_t* write) {
    if (!attributes && !access && !write)
        return S_OK;
    struct stat st;
    if (fstat(context->fd, &st) != 0)
        return LastErrnoStatus();
    if (attributes) {
        // Masks to the permission, setuid, setgid and sticky bits so that fchmod gets no file-type
        // bits. Setting read-only clears all three write bits, for example 0644 becomes 0444.
        // Clearing read-only sets all three, for example 0444 becomes 0666.
        mode_t mode = st.st_mode & 07777;
        if ((*attributes & eFileAttributeReadOnly) && (mode & 0222))
            mode &= ~static_cast<mode_t>(0222);
        else if (!(*attributes & eFileAttributeReadOnly) && !(mode & 0222))
            mode |= 0222;
        // Only the read-only bit is honoured, and its failure is not reported.
        if (mode != (st.st_mode & 07777))
            (void)fchmod(context->fd, mode);
    }
    if (access || write) {
        // futimens takes access time first and modification time second. Both start from the
        // current values, so a time the caller left null is written back unchanged.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (access)
            FileTimeToTimespec(*access, &times[0]);
        if (write)
            FileTimeToTimespec(*write, &times[1]);
        if (futimens(context->fd, times) != 0)
            return LastErrnoStatus();
    }
    return S_OK;
}

// fsync blocks until the file's data and metadata reach the storage device. The copy fallback
// relies on this before it removes the source.
HRESULT PosixFlush(FileContext* context) {
    if (fsync(context->fd) != 0)
        return LastErrnoStatus();
    return S_OK;
}

// One entry of a directory stream: its name and, when asked, its information
// (links followed; a dangling link reports the link itself).
HRESULT PosixEnumNext(void* enumContext, WCHAR** name, DWORD* attributes, uint64_t* creation,
                      uint64_t* access, uint64_t* write, uint64_t* size) {
    DIR* dir = static_cast<DIR*>(enumContext);
    // readdir returns null both at the end of the stream and on error. Clearing errno first is the
    // only way to tell the two apart: errno still 0 means E_NO_MORE_FILES.
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (!entry)
        return errno == 0 ? E_NO_MORE_FILES : LastErrnoStatus();
    if (WantsInfo(attributes, creation, access, write, size)) {
        struct stat st;
        // The first fstatat follows links. When that fails with ENOENT, the entry is taken as a
        // dangling link and stat'ed without following, so it is still listed with the link's own
        // information.
        if (fstatat(dirfd(dir), entry->d_name, &st, 0) != 0 &&
            (errno != ENOENT || fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0))
            return LastErrnoStatus();
        FillInfo(st, attributes, creation, access, write, size);
    }
    // The returned name is converted from the locale encoding into a newly allocated wide string
    // that the caller owns.
    return LocaleToWide(entry->d_name, name, nullptr);
}

// Closing the DIR stream also closes the duplicated descriptor that fdopendir took over.
HRESULT PosixEnumClose(void* enumContext) {
    if (enumContext)
        closedir(static_cast<DIR*>(enumContext));
    return S_OK;
}

// Declared ahead because the operations table below points at PosixOpenEnum, and PosixOpenEnum in
// turn hands out the table's enumeration member.
HRESULT PosixOpenEnum(FileContext* context, const DirEnumOps** ops, void** enumContext,
                      WCHAR** firstName, DWORD* attributes, uint64_t* creation, uint64_t* access,
                      uint64_t* write, uint64_t* size);

// Positional initialisation, so the entries must stay in the same order as the fields of FileOps.
// FileGetDescriptor also compares handles against this table's address to recognise POSIX handles.
const FileOps kPosixFileOps = {
    PosixClose,
    PosixRead,
    PosixReadAt,
    PosixWrite,
    PosixWriteAt,
    PosixSeek,
    PosixGetSize,
    PosixSetSize,
    PosixGetInfo,
    PosixSetInfo,
    PosixFlush,
    PosixOpenEnum,
    {PosixEnumNext, PosixEnumClose},
};

HRESULT PosixOpenEnum(FileContext* context, const DirEnumOps** ops, void** enumContext,
                      WCHAR** firstName, DWORD* attributes, uint64_t* creation, uint64_t* access,
                      uint64_t* write, uint64_t* size) {
    // The stream owns a duplicate, so the handle's descriptor stays the handle's.
    const int duplicate = fcntl(context->fd, F_DUPFD_CLOEXEC, 0);
    // The duplicate refers to the same open file description, so it shares the directory offset
    // with the handle. If the duplicate cannot be turned into a stream, it is closed here because
    // nothing else owns it yet.
    if (duplicate < 0)
        return LastErrnoStatus();
    DIR* dir = fdopendir(duplicate);
    if (!dir) {
        const HRESULT hr = LastErrnoStatus();
        close(duplicate);
        return hr;
    }
    // Because the offset is shared, an earlier enumeration through the same handle may have left
    // it at the end. Rewinding makes every enumeration start at the first entry.
    rewinddir(dir);
    // The first entry is fetched right away, so an empty or unreadable directory fails the open
    // itself and the stream is closed again.
    const HRESULT hr = PosixEnumNext(dir, firstName, attributes, creation, access, write, size);
    if (FAILED(hr)) {
        closedir(dir);
        return hr;
    }
    *ops = &kPosixFileOps.enumeration;
    *enumContext = dir;
    return S_OK;
}

// ---- The POSIX provider's path operations ----

HRESULT PosixOpenFlags(DWORD access, DWORD disposition, DWORD attributes, int* flags) {
    int mode;
    // Generic-all takes precedence, then data access. For example, GenericRead|GenericWrite gives
    // O_RDWR. Attribute-only access opens read-only, and access with none of these bits is
    // refused.
    const bool reads = access & (eFileGenericRead | eFileReadData);
    const bool writes = access & (eFileGenericWrite | eFileWriteData);
    bool attributesOnly = false;
    if (access & eFileGenericAll)
        mode = O_RDWR;
    else if (reads)
        mode = writes ? O_RDWR : O_RDONLY;
    else if (writes)
        mode = O_WRONLY;
    else if (access & (eFileReadAttributes | eFileWriteAttributes)) {
        mode = O_RDONLY;
        attributesOnly = true;
    } else
        return E_INVALIDARG;
    // The disposition maps onto creation flags: create-new fails with EEXIST on an existing file,
    // create-always truncates, open-always creates only when absent, and open-existing adds
    // nothing.
    switch (disposition) {
    case eFileCreateNew:
        mode |= O_CREAT | O_EXCL;
        break;
    case eFileCreateAlways:
        mode |= O_CREAT | O_TRUNC;
        break;
    case eFileOpenExisting:
        break;
    case eFileOpenAlways:
        mode |= O_CREAT;
        break;
    default:
        return E_INVALIDARG;
    }
    // An open for attributes or for a directory must not wait for a FIFO's
    // other end; for files and directories the flag changes nothing.
    if (attributesOnly || (attributes & eFileFlagBackupSemantics))
        mode |= O_NONBLOCK;
    *flags = mode | O_CLOEXEC | O_NOCTTY;
    return S_OK;
}

HRESULT PosixOpen(const WCHAR* path, DWORD access, DWORD /*share*/, DWORD disposition,
                  DWORD attributes, const FileOps** ops, FileContext* context) {
    int flags = 0;
    HRESULT hr = PosixOpenFlags(access, disposition, attributes, &flags);
    if (FAILED(hr))
        return hr;
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    // The read-only attribute only affects the mode of a file this call creates, and the process
    // umask is still applied to it. The descriptor keeps the access that was asked for even when
    // the new mode is 0444.
    const mode_t mode = (attributes & eFileAttributeReadOnly) ? 0444 : 0666;
    int fd;
    do
        fd = open(native.c_str(), flags, mode);
    while (fd < 0 && errno == EINTR);
    // errno is saved before the stat calls below can overwrite it.
    if (fd < 0) {
        const int err = errno;
        struct stat st;
        switch (err) {
        case EEXIST:
            // Create-new on an existing directory is reported as access denied rather than as
            // "exists".
            return stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? E_DENIED
                                                                         : HResultFromErrno(err);
        case EISDIR:
            return E_DENIED;
        case ENOENT:
            return NotFoundStatus(native.c_str());
        default:
            return StatusFromErrno(err);
        }
    }
    *ops = &kPosixFileOps;
    context->value = 0;
    context->fd = fd;
    return S_OK;
}

HRESULT PosixCreateDir(const WCHAR* path) {
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    // The umask reduces the 0777 mode. ENOENT here means a directory on the way is missing, so it
    // maps to path-not-found.
    if (mkdir(native.c_str(), 0777) == 0)
        return S_OK;
    switch (errno) {
    case ENOENT:
        return kStatusPathNotFound;
    case EEXIST:
        return E_EXISTS;
    default:
        return LastErrnoStatus();
    }
}

HRESULT PosixRemoveFile(const WCHAR* path) {
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    // A link is removed as a link, also when it points at a directory.
    struct stat st;
    // lstat is used so that a link to a directory is not refused: only a real directory is
    // refused, with E_DENIED, and directories have to go through the remove-directory path
    // instead.
    if (lstat(native.c_str(), &st) != 0)
        return errno == ENOENT ? NotFoundStatus(native.c_str()) : LastErrnoStatus();
    if (S_ISDIR(st.st_mode))
        return E_DENIED;
    if (unlink(native.c_str()) != 0)
        return errno == ENOENT ? NotFoundStatus(native.c_str()) : LastErrnoStatus();
    return S_OK;
}

HRESULT PosixRemoveDir(const WCHAR* path) {
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    // rmdir fails on a non-empty directory, and that error is passed through the errno mapping.
    if (rmdir(native.c_str()) != 0)
        return LastErrnoStatus();
    return S_OK;
}

HRESULT PosixMove(const WCHAR* source, const WCHAR* destination, DWORD flags) {
    LocalePath from(source);
    if (FAILED(from.status()))
        return from.status();
    LocalePath to(destination);
    if (FAILED(to.status()))
        return to.status();
    // Without the replace flag, an existing destination is reported before any rename. On the same
    // device that is E_FILE_EXISTS. Across devices it is not-same-device, which is what lets the
    // caller choose the copy fallback.
    const bool replace = (flags & eFsMoveReplace) != 0;
    if (!replace) {
        struct stat toInfo;
        if (stat(to.c_str(), &toInfo) == 0) {
            struct stat fromInfo;
            if (stat(from.c_str(), &fromInfo) != 0)
                return errno == ENOENT ? E_FILE_NOT_FOUND : LastErrnoStatus();
            return fromInfo.st_dev == toInfo.st_dev ? E_FILE_EXISTS : kStatusNotSameDevice;
        }
    }
    // Without replace the rename itself refuses a destination that appeared
    // since the test, where the file system can.
    int rc = replace ? rename(from.c_str(), to.c_str())
                     : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    // EINVAL or ENOSYS means the file system or kernel does not support RENAME_NOREPLACE. The move
    // is then retried with a plain rename, which would overwrite a destination created after the
    // check above.
    if (rc != 0 && !replace && (errno == EINVAL || errno == ENOSYS))
        rc = rename(from.c_str(), to.c_str());
    if (rc == 0)
        return S_OK;
    switch (errno) {
    case ENOENT:
        // ENOENT can come from either side of the rename, so both parents are checked before
        // choosing between path-not-found and file-not-found.
        return ParentMissing(from.c_str()) || ParentMissing(to.c_str()) ? kStatusPathNotFound
                                                                        : E_FILE_NOT_FOUND;
    case EXDEV:
        return kStatusNotSameDevice;
    default:
        return LastErrnoStatus();
    }
}

HRESULT PosixGetInfo(const WCHAR* path, DWORD* attributes, uint64_t* creation, uint64_t* access,
                     uint64_t* write, uint64_t* size) {
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    struct stat st;
    // stat follows links, so a dangling link reports as not found here.
    if (stat(native.c_str(), &st) != 0) {
        const int err = errno;
        return ParentMissing(native.c_str()) ? kStatusPathNotFound : StatusFromErrno(err);
    }
    FillInfo(st, attributes, creation, access, write, size);
    return S_OK;
}

// ---- The provider table ----

FsProvider** g_providers = nullptr;
// The provider table is an array of owned pointers, grown one slot at a time. Capacity only
// catches up with count and is reset to 0 when the last provider is removed.
uint32_t g_providerCount = 0;
uint32_t g_providerCapacity = 0;

// A path's provider, or the POSIX provider standing in for a missing one.
struct Endpoint {
    FsProvider* provider; // null for POSIX
    const WCHAR* rest;
    uint32_t flags;
    FsOpenFn open;
    FsPathFn removeFile;
    FsMoveFn move;
};

// E_NOTFOUND is not an error here: the whole path goes to the POSIX provider unchanged. Any other
// lookup failure is returned.
HRESULT Route(const WCHAR* path, Endpoint* endpoint) {
    FsProvider* provider = nullptr;
    const HRESULT hr = FsFindProvider(path, &provider, nullptr);
    if (hr == E_NOTFOUND) {
        *endpoint =
            Endpoint{nullptr, path, eFsProviderMoveReplaces, PosixOpen, PosixRemoveFile, PosixMove};
        return S_OK;
    }
    if (FAILED(hr))
        return hr;
    // rest is what follows the prefix. With prefix "/mnt/x", the path "/mnt/x/a" gives "/a", and
    // "/mnt/x" itself gives "/" because the remainder is empty.
    const WCHAR* rest = path + provider->prefixLength;
    *endpoint = Endpoint{provider,       *rest ? rest : L"/",  provider->flags,
                         provider->open, provider->removeFile, provider->move};
    return S_OK;
}

HRESULT OpenAt(const Endpoint& at, const WCHAR* path, DWORD access, DWORD share, DWORD disposition,
               DWORD attributes, FileHandle** handle) {
    const FileOps* ops = nullptr;
    // The context starts out with fd -1 and value 0, so a provider that fails partway leaves a
    // context its own close can still release.
    FileContext context;
    context.value = 0;
    context.fd = -1;
    const HRESULT hr = at.open(path, access, share, disposition, attributes, &ops, &context);
    // A provider can set ops before it fails. Its close then runs so that anything it acquired in
    // the context is released.
    if (FAILED(hr)) {
        if (ops)
            ops->close(&context);
        return hr;
    }
    // The handle takes the operations table and a copy of the context. From here on, FileClose is
    // the only way to release them.
    FileHandle* made = new (std::nothrow) FileHandle{ops, context};
    if (!made) {
        ops->close(&context);
        return E_OUTOFMEMORY;
    }
    *handle = made;
    return S_OK;
}

// ---- Moving ----

// Whether a move must treat path as present: only a clear "not there" counts as absent.
bool ExistsAt(const Endpoint& at, const WCHAR* path) {
    HRESULT hr;
    // Only "not there" answers count as absent: the POSIX errno values ENOENT, ENOTDIR and
    // ENAMETOOLONG, or provider errors for not found or a bad name. Any other failure, such as a
    // denied access, counts as present, so that a replace makes a backup instead of risking an
    // overwrite.
    if (!at.provider) {
        // A stat: it never waits for a FIFO as an open for reading would.
        LocalePath native(path);
        struct stat st;
        if (FAILED(native.status()))
            hr = native.status();
        else if (stat(native.c_str(), &st) == 0)
            return true;
        else
            hr = errno == ENOENT         ? E_FILE_NOT_FOUND
                 : errno == ENOTDIR      ? kStatusPathNotFound
                 : errno == ENAMETOOLONG ? E_BAD_PATHNAME
                                         : LastErrnoStatus();
    } else {
        // A provider is probed by opening the path for reading and closing it at once. FileClose
        // accepts the null handle left by a failed open.
        FileHandle* handle = nullptr;
        hr = OpenAt(at, path, eFileGenericRead, eFileShareRead | eFileShareWrite, eFileOpenExisting,
                    0, &handle);
        FileClose(handle);
    }
    if (SUCCEEDED(hr))
        return true;
    return hr != E_FILE_NOT_FOUND && hr != E_NOTFOUND && hr != E_INVALID_NAME &&
           hr != E_BAD_PATHNAME && hr != kStatusPathNotFound;
}

// Moves the destination to "<destination>.bak"; an existing backup stops it.
HRESULT MakeBackup(const Endpoint& to, WCHAR** backup) {
    // The backup name is the destination path within its provider plus ".bak". For example, "/a/f"
    // becomes "/a/f.bak". On success the string goes to the caller, who must free it.
    WCHAR* name = nullptr;
    HRESULT hr = FormatAlloc(&name, L"%ls.bak", to.rest);
    if (FAILED(hr))
        return hr;
    // The move is called with flags 0, so an existing "<destination>.bak" makes the backup fail
    // and with it the whole move.
    hr = Positive0(to.move(to.rest, name, 0));
    if (FAILED(hr)) {
        free(name);
        return hr;
    }
    *backup = name;
    return S_OK;
}

// A null backup means none was made, so there is nothing to undo. The results of both steps are
// ignored, because this only runs on a path that is already returning an error.
void RestoreBackup(const Endpoint& to, WCHAR* backup) {
    if (!backup)
        return;
    // Whatever a failed move or copy left at the destination is removed first, so that the backup
    // can be moved back onto a free name.
    to.removeFile(to.rest);
    to.move(backup, to.rest, 0);
}

HRESULT WriteFully(FileHandle* handle, const uint8_t* data, uint32_t length) {
    while (length > 0) {
        uint32_t written = 0;
        const HRESULT hr = FileWrite(handle, data, length, &written);
        if (FAILED(hr))
            return hr;
        // A write that succeeds but moves no bytes would make this loop spin forever, so it is
        // turned into a write fault.
        if (written == 0)
            return E_WRITE_FAULT;
        data += written;
        length -= written;
    }
    return S_OK;
}

HRESULT CopyContent(FileHandle* source, FileHandle* destination, uint64_t size) {
    // The buffer is the file size capped at 64 KiB. For 200000 bytes the block is 65536, and the
    // reads ask for 65536, 65536, 65536 and then 3392. An empty file still allocates one byte so
    // that malloc gets a non-zero size, and the loop then never runs.
    const uint32_t block = size < 65536 ? static_cast<uint32_t>(size) : 65536u;
    HeapPtr<uint8_t> buffer(static_cast<uint8_t*>(malloc(block ? block : 1)));
    if (!buffer)
        return E_OUTOFMEMORY;
    // The loop copies exactly the size measured at open time. Growth of the source after that
    // point is not copied.
    for (uint64_t total = 0; total < size;) {
        const uint64_t missing = size - total;
        const uint32_t ask = missing < block ? static_cast<uint32_t>(missing) : block;
        uint32_t got = 0;
        HRESULT hr = FileRead(source, buffer.get(), ask, &got);
        if (FAILED(hr))
            return hr;
        if (got == 0)
            return E_READ_FAULT; // the source shrank while it was copied
        hr = WriteFully(destination, buffer.get(), got);
        if (FAILED(hr))
            return hr;
        total += got;
    }
    return S_OK;
}

// Copies source to a new destination with the source's attributes and write
// time, flushed to disk before the caller removes anything. A destination that
// this call created is removed again when the copy fails.
HRESULT CopyAcross(const Endpoint& from, const Endpoint& to) {
    // The source is opened with every share flag, so a source that others hold open, even for
    // deletion, can still be copied.
    FileHandle* source = nullptr;
    HRESULT hr =
        OpenAt(from, from.rest, eFileGenericRead,
               eFileShareRead | eFileShareWrite | eFileShareDelete, eFileOpenExisting, 0, &source);
    if (FAILED(hr))
        return hr;
    DWORD attributes = 0;
    uint64_t writeTime = 0, size = 0;
    // The source's attributes and write time are read once, before the copy. They are passed both
    // to the destination's create and to the final set-info call.
    hr = FileGetInfo(source, &attributes, nullptr, nullptr, &writeTime, &size);
    FileHandle* destination = nullptr;
    if (SUCCEEDED(hr))
        hr = OpenAt(to, to.rest, eFileGenericWrite, 0, eFileCreateNew, attributes, &destination);
    if (FAILED(hr)) {
        FileClose(source);
        return hr;
    }
    hr = CopyContent(source, destination, size);
    if (SUCCEEDED(hr)) {
        hr = FileSetInfo(destination, &attributes, nullptr, nullptr, &writeTime);
        // A provider without set-info or flush support returns E_NOTIMPL, which does not fail the
        // copy. The attributes and times then stay at whatever the destination got on creation.
        if (hr == E_NOTIMPL)
            hr = S_OK;
    }
    if (SUCCEEDED(hr)) {
        hr = FileFlush(destination);
        if (hr == E_NOTIMPL)
            hr = S_OK;
    }
    FileClose(destination);
    FileClose(source);
    // The handles are closed before the removal so that the destination is no longer held open.
    // The removal only happens after the destination was created by this call, and its result is
    // ignored.
    if (FAILED(hr))
        to.removeFile(to.rest);
    return hr;
}

// ---- Enumeration ----

HRESULT CompileFolded(const WCHAR* pattern, size_t length, WildcardPattern** compiled) {
    // Patterns are copied and case-folded in the same way as names in NameMatches, which makes
    // matching case-insensitive.
    HeapPtr<WCHAR> folded(static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR))));
    if (!folded)
        return E_OUTOFMEMORY;
    wmemcpy(folded.get(), pattern, length);
    folded.get()[length] = 0;
    // The fold is given a length in bytes, not in characters.
    CaseFoldUcs4InPlace(folded.get(), length * sizeof(WCHAR));
    // A compile failure other than out-of-memory is reported as an invalid argument, because it
    // describes the pattern.
    switch (CompileWildcard(nullptr, nullptr, folded.get(), length, compiled)) {
    case eWildcardOk:
        return S_OK;
    case eWildcardNoMemory:
        return E_OUTOFMEMORY;
    default:
        return E_INVALIDARG;
    }
}

// Declared here so that the DirEnum definition, which sits outside this namespace, can come
// between the declaration and the body.
bool NameMatches(const DirEnum* enumeration, const WCHAR* name);

} // namespace

struct DirEnum {
    // Mode 0 means only the patterns may be allocated. Modes 1 and 2 mean ops and context hold an
    // open stream, and mode 2 additionally owns the directory handle the stream came from.
    // ReleaseEnumeration frees resources by this value.
    uint32_t mode; // 0 opening, 1 provider enumeration, 2 through a directory handle
    const DirEnumOps* ops;
    void* context;
    FileHandle* directory; // mode 2
    WildcardPattern* pattern;
    WildcardPattern* alternative;
};

namespace {

bool NameMatches(const DirEnum* enumeration, const WCHAR* name) {
    const size_t length = wcslen(name);
    HeapPtr<WCHAR> folded(static_cast<WCHAR*>(malloc((length + 1) * sizeof(WCHAR))));
    if (!folded)
        return false;
    // The copy includes the terminator. If the copy cannot be allocated, the name counts as not
    // matching and is skipped silently.
    wmemcpy(folded.get(), name, length + 1);
    CaseFoldUcs4InPlace(folded.get(), length * sizeof(WCHAR));
    if (MatchWildcard(enumeration->pattern, folded.get(), length) == 0)
        return true;
    return enumeration->alternative &&
           MatchWildcard(enumeration->alternative, folded.get(), length) == 0;
}

// Starting from an entry already fetched (status hr, name), fetches until one
// matches and hands it out.
HRESULT FilterEntries(DirEnum* enumeration, HRESULT hr, WCHAR* name, WCHAR** outName,
                      DWORD* attributes, uint64_t* creation, uint64_t* access, uint64_t* write,
                      uint64_t* size, DWORD a, uint64_t c, uint64_t x, uint64_t w, uint64_t s) {
    // Fetching stat information is requested from the provider only when the caller wants some of
    // it. The locals a, c, x, w and s then carry the current entry's values from one fetch to the
    // next.
    const bool info = WantsInfo(attributes, creation, access, write, size);
    for (;;) {
        if (FAILED(hr))
            return hr;
        // "." and ".." are never handed out, whatever the pattern.
        const bool dots = wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0;
        if (!dots && NameMatches(enumeration, name)) {
            if (outName)
                *outName = name;
            else
                free(name);
            if (attributes)
                *attributes = a;
            if (creation)
                *creation = c;
            if (access)
                *access = x;
            if (write)
                *write = w;
            if (size)
                *size = s;
            return S_OK;
        }
        free(name);
        name = nullptr;
        // A rejected entry's name is freed before the next fetch. The loop ends with the first
        // match or the first failure, which includes E_NO_MORE_FILES at the end of the stream.
        hr = Positive0(enumeration->ops->next(enumeration->context, &name, info ? &a : nullptr,
                                              info ? &c : nullptr, info ? &x : nullptr,
                                              info ? &w : nullptr, info ? &s : nullptr));
    }
}

void ReleaseEnumeration(DirEnum* enumeration) {
    // In mode 0 there is no stream to close. In mode 2 the stream is closed before the directory
    // handle it was opened from.
    if (enumeration->mode == 1) {
        enumeration->ops->close(enumeration->context);
    } else if (enumeration->mode == 2) {
        enumeration->ops->close(enumeration->context);
        FileClose(enumeration->directory);
    }
    FreeWildcard(nullptr, enumeration->pattern);
    FreeWildcard(nullptr, enumeration->alternative);
    delete enumeration;
}

} // namespace

// ---- Handles ----

HRESULT FileOpen(const WCHAR* path, DWORD access, DWORD share, DWORD disposition, DWORD attributes,
                 FileHandle** handle) {
    // The runtime check is followed by an explicit test, so null arguments still return
    // E_INVALIDARG.
    VQ_RUNTIME_CHECK(path != nullptr && handle != nullptr);
    if (!path || !handle)
        return E_INVALIDARG;
    Endpoint at;
    HRESULT hr = Route(path, &at);
    if (FAILED(hr))
        return hr;
    // The provider receives the path with its prefix removed. The POSIX provider receives the full
    // path.
    return Positive0(OpenAt(at, at.rest, access, share, disposition, attributes, handle));
}

// A null handle is accepted, which lets cleanup paths close handles that were never opened.
void FileClose(FileHandle* handle) {
    if (!handle)
        return;
    handle->ops->close(&handle->context);
    delete handle;
}

namespace {

// Runs one read or write of an open handle. *done gets the bytes moved, none
// when the call failed or its arguments were refused.
template <typename Move>
HRESULT Transfer(FileHandle* handle, const void* buffer, uint32_t* done, Move move) {
    // Null handles and buffers are refused here, once, for all four transfer calls. The provider
    // call only runs with valid arguments.
    if (!handle || !buffer) {
        if (done)
            *done = 0;
        return E_INVALIDARG;
    }
    uint32_t count = 0;
    // On failure *done is forced to 0 even when the provider reported a partial count, so callers
    // can take *done as bytes moved only together with success.
    const HRESULT hr = Positive0(move(&count));
    if (done)
        *done = FAILED(hr) ? 0 : count;
    return hr;
}

} // namespace

HRESULT FileRead(FileHandle* handle, void* buffer, uint32_t length, uint32_t* done) {
    // A zero length trips the runtime check but is still passed on, and the transfer then reports
    // what the provider does with it.
    VQ_RUNTIME_CHECK(length != 0);
    return Transfer(handle, buffer, done, [&](uint32_t* count) {
        return handle->ops->read(&handle->context, buffer, length, count);
    });
}

HRESULT FileReadAt(FileHandle* handle, void* buffer, uint32_t length, uint64_t offset,
                   uint32_t* done) {
    VQ_RUNTIME_CHECK(length != 0);
    return Transfer(handle, buffer, done, [&](uint32_t* count) {
        return handle->ops->readAt(&handle->context, buffer, length, offset, count);
    });
}

HRESULT FileWrite(FileHandle* handle, const void* data, uint32_t length, uint32_t* done) {
    VQ_RUNTIME_CHECK(length != 0);
    return Transfer(handle, data, done, [&](uint32_t* count) {
        return handle->ops->write(&handle->context, data, length, count);
    });
}

HRESULT FileWriteAt(FileHandle* handle, const void* data, uint32_t length, uint64_t offset,
                    uint32_t* done) {
    VQ_RUNTIME_CHECK(length != 0);
    return Transfer(handle, data, done, [&](uint32_t* count) {
        return handle->ops->writeAt(&handle->context, data, length, offset, count);
    });
}

// The origin is checked by the provider. The POSIX provider refuses values above end with
// E_INVALIDARG.
HRESULT FileSeek(FileHandle* handle, int64_t offset, DWORD origin, uint64_t* position) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    if (!handle)
        return E_INVALIDARG;
    return Positive0(handle->ops->seek(&handle->context, offset, origin, position));
}

HRESULT FileGetSize(FileHandle* handle, uint64_t* size) {
    VQ_RUNTIME_CHECK(handle != nullptr && size != nullptr);
    if (!handle || !size)
        return E_INVALIDARG;
    return Positive0(handle->ops->getSize(&handle->context, size));
}

HRESULT FileSetSize(FileHandle* handle, uint64_t size) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    if (!handle)
        return E_INVALIDARG;
    return Positive0(handle->ops->setSize(&handle->context, size));
}

HRESULT FileGetInfo(FileHandle* handle, DWORD* attributes, uint64_t* creation, uint64_t* access,
                    uint64_t* write, uint64_t* size) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    if (!handle)
        return E_INVALIDARG;
    return Positive0(
        handle->ops->getInfo(&handle->context, attributes, creation, access, write, size));
}

HRESULT FileSetInfo(FileHandle* handle, const DWORD* attributes, const uint64_t* creation,
                    const uint64_t* access, const uint64_t* write) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    if (!handle)
        return E_INVALIDARG;
    return Positive0(handle->ops->setInfo(&handle->context, attributes, creation, access, write));
}

HRESULT FileFlush(FileHandle* handle) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    if (!handle)
        return E_INVALIDARG;
    return Positive0(handle->ops->flush(&handle->context));
}

HRESULT FileOpenByCallback(FileOpenCallback callback, void* context, FileHandle** handle) {
    VQ_RUNTIME_CHECK(callback != nullptr && handle != nullptr);
    if (!callback || !handle)
        return E_INVALIDARG;
    // The handle is allocated before the callback runs, so a descriptor the callback produces is
    // never lost to a later allocation failure.
    FileHandle* made = new (std::nothrow) FileHandle{};
    if (!made)
        return E_OUTOFMEMORY;
    int fd = -1;
    const HRESULT hr = callback(context, &fd);
    // A failing callback that still set a descriptor has that descriptor closed here, because the
    // callback hands ownership over as soon as it writes *fd.
    if (FAILED(hr)) {
        if (fd != -1)
            close(fd);
        delete made;
        return hr;
    }
    made->ops = &kPosixFileOps;
    made->context.value = 0;
    made->context.fd = fd;
    *handle = made;
    return S_OK;
}

namespace {
// Hands over the descriptor that FileFromDescriptor passed by address, so the new handle takes
// ownership and FileClose will close it.
HRESULT HandOverDescriptor(void* context, int* fd) {
    *fd = *static_cast<int*>(context);
    return S_OK;
}
} // namespace

HRESULT FileFromDescriptor(int fd, FileHandle** handle) {
    return FileOpenByCallback(HandOverDescriptor, &fd, handle);
}

// Only handles that use the POSIX operations table have a descriptor. The handle keeps ownership,
// so the caller must not close the returned value.
HRESULT FileGetDescriptor(FileHandle* handle, int* fd) {
    VQ_RUNTIME_CHECK(handle != nullptr && fd != nullptr);
    if (!handle || !fd || handle->ops != &kPosixFileOps)
        return E_INVALIDARG;
    *fd = handle->context.fd;
    return S_OK;
}

// ---- Path operations ----

HRESULT FsCreateDir(const WCHAR* path) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    Endpoint at;
    HRESULT hr = Route(path, &at);
    if (FAILED(hr))
        return hr;
    // Both branches get the path without the provider prefix: for the POSIX provider, at.rest is
    // the full path.
    return Positive0(at.provider ? at.provider->createDir(at.rest) : PosixCreateDir(path));
}

HRESULT FsRemoveFile(const WCHAR* path) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    Endpoint at;
    HRESULT hr = Route(path, &at);
    if (FAILED(hr))
        return hr;
    // The Endpoint's removeFile already points at PosixRemoveFile when no provider matches, so no
    // branch is needed here.
    return Positive0(at.removeFile(at.rest));
}

HRESULT FsRemoveDir(const WCHAR* path) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    Endpoint at;
    HRESULT hr = Route(path, &at);
    if (FAILED(hr))
        return hr;
    // A provider's removeDir is always set, because registration refuses a provider without one.
    return Positive0(at.provider ? at.provider->removeDir(at.rest) : PosixRemoveDir(path));
}

HRESULT FsMove(const WCHAR* source, const WCHAR* destination, DWORD flags) {
    VQ_RUNTIME_CHECK(source != nullptr && destination != nullptr);
    if (!source || !destination)
        return E_INVALIDARG;
    Endpoint from, to;
    HRESULT hr = Route(source, &from);
    if (SUCCEEDED(hr))
        hr = Route(destination, &to);
    if (FAILED(hr))
        return hr;
    // The two providers are compared by pointer, so two paths both routed to POSIX count as the
    // same provider.
    const bool same = from.provider == to.provider;
    // effective drops from the caller's flags any bit that the provider's flags also carry.
    // Between different providers, only the destination flags' replace bit is dropped. effective
    // decides whether this layer makes a backup and whether copying is allowed, while the
    // provider's move still receives the caller's full flags.
    const DWORD effective = same ? flags & ~from.flags : flags & ~(to.flags & eFsMoveReplace);
    HeapPtr<WCHAR> backup;
    auto backupStep = [&]() -> HRESULT {
        WCHAR* name = nullptr;
        const HRESULT made = MakeBackup(to, &name);
        backup.reset(name);
        return made;
    };
    if (same) {
        // The existing destination is moved aside first. If the move then fails, RestoreBackup
        // puts it back, so a failed replace does not lose the old file.
        if ((effective & eFsMoveReplace) && ExistsAt(to, to.rest)) {
            hr = backupStep();
            if (FAILED(hr))
                return hr;
        }
        // On success the backup is deleted and its removal result ignored.
        hr = Positive0(from.move(from.rest, to.rest, flags));
        if (SUCCEEDED(hr)) {
            if (backup)
                to.removeFile(backup.get());
            return S_OK;
        }
        // Only not-same-device with copying allowed falls through to the copy. In that case any
        // backup made above is kept and reused by the copy step.
        if (hr != kStatusNotSameDevice || !(effective & eFsMoveCopyAllowed)) {
            RestoreBackup(to, backup.get());
            return hr;
        }
    } else if (!(effective & eFsMoveCopyAllowed)) {
        return kStatusNotSameDevice;
    }
    // Here the raw replace flag decides, not the effective one. An existing destination is always
    // moved aside before the copy, because the copy opens its destination as create-new.
    if (!backup && (flags & eFsMoveReplace) && ExistsAt(to, to.rest)) {
        hr = backupStep();
        if (FAILED(hr))
            return hr;
    }
    // A successful copy removes the backup and then the source, and the results of both removals
    // are ignored. A failed copy restores the backup and leaves the source in place.
    hr = CopyAcross(from, to);
    if (FAILED(hr)) {
        RestoreBackup(to, backup.get());
        return hr;
    }
    if (backup)
        to.removeFile(backup.get());
    from.removeFile(from.rest);
    return S_OK;
}

HRESULT FsGetInfo(const WCHAR* path, DWORD* attributes, uint64_t* creation, uint64_t* access,
                  uint64_t* write, uint64_t* size) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    Endpoint at;
    HRESULT hr = Route(path, &at);
    if (FAILED(hr))
        return hr;
    // The POSIX provider stats the path directly, following links, and does not open it.
    if (!at.provider)
        return PosixGetInfo(path, attributes, creation, access, write, size);
    if (at.provider->getInfo)
        return Positive0(at.provider->getInfo(at.rest, attributes, creation, access, write, size));
    FileHandle* handle = nullptr;
    // When a provider has no getInfo, the path is opened for attributes only. Backup semantics
    // allow directories to open too, and the open shares everything.
    hr = OpenAt(at, at.rest, eFileReadAttributes,
                eFileShareRead | eFileShareWrite | eFileShareDelete, eFileOpenExisting,
                eFileFlagBackupSemantics, &handle);
    if (FAILED(hr))
        return hr;
    hr = FileGetInfo(handle, attributes, creation, access, write, size);
    FileClose(handle);
    return hr;
}

HRESULT FsSetAttributes(const WCHAR* path, DWORD attributes) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    Endpoint at;
    HRESULT hr = Route(path, &at);
    if (FAILED(hr))
        return hr;
    // A provider's setAttributes is optional. Without it, or for POSIX, the attributes are set
    // through a handle. On POSIX, PosixSetInfo only honours the read-only bit.
    if (at.provider && at.provider->setAttributes)
        return Positive0(at.provider->setAttributes(at.rest, attributes));
    FileHandle* handle = nullptr;
    hr = OpenAt(at, at.rest, eFileWriteAttributes,
                eFileShareRead | eFileShareWrite | eFileShareDelete, eFileOpenExisting,
                eFileFlagBackupSemantics, &handle);
    if (FAILED(hr))
        return hr;
    hr = FileSetInfo(handle, &attributes, nullptr, nullptr, nullptr);
    FileClose(handle);
    return hr;
}

HRESULT FsSetInfo(const WCHAR* path, const DWORD* attributes, const uint64_t* creation,
                  const uint64_t* access, const uint64_t* write) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    FileHandle* handle = nullptr;
    // This goes through FileOpen without backup semantics and without delete sharing. Each time
    // that is not null is then applied to the open handle.
    HRESULT hr = FileOpen(path, eFileWriteAttributes, eFileShareRead | eFileShareWrite,
                          eFileOpenExisting, 0, &handle);
    if (FAILED(hr))
        return hr;
    hr = FileSetInfo(handle, attributes, creation, access, write);
    FileClose(handle);
    return hr;
}

// The answer comes from the directory attribute that FsGetInfo reports. On POSIX that follows
// links, so a link to a directory counts as a directory.
HRESULT FsIsDirectory(const WCHAR* path, BOOL* isDirectory) {
    VQ_RUNTIME_CHECK(path != nullptr && isDirectory != nullptr);
    if (!path || !isDirectory)
        return E_INVALIDARG;
    DWORD attributes = 0;
    const HRESULT hr = FsGetInfo(path, &attributes, nullptr, nullptr, nullptr, nullptr);
    if (FAILED(hr))
        return hr;
    *isDirectory = (attributes & eFileAttributeDirectory) ? TRUE : FALSE;
    return S_OK;
}

// ---- Providers ----

HRESULT FsRegisterProvider(const WCHAR* prefix, FsOpenFn open, FsPathFn createDir,
                           FsPathFn removeFile, FsPathFn removeDir, FsMoveFn move, uint32_t flags,
                           FsOpenEnumFn openEnum, FsGetInfoFn getInfo,
                           FsSetAttributesFn setAttributes) {
    // open, createDir, removeFile, removeDir and move are required. openEnum, getInfo and
    // setAttributes may be null, and the layer has fallbacks for each.
    if (!prefix || !open || !createDir || !removeFile || !removeDir || !move)
        return E_INVALIDARG;
    // The lookup also matches registered prefixes that the new prefix lies under. With "/a"
    // registered, "/a/b" is refused with E_EXISTS. "/a" can still be added while "/a/b" exists.
    if (SUCCEEDED(FsFindProvider(prefix, nullptr, nullptr)))
        return E_EXISTS;
    FsProvider* provider = new (std::nothrow) FsProvider{};
    if (!provider)
        return E_OUTOFMEMORY;
    if (FAILED(WideStrDup(prefix, &provider->prefix))) {
        delete provider;
        return E_OUTOFMEMORY;
    }
    // The length is stored in characters and used by FsFindProvider and Route to split paths.
    provider->prefixLength = static_cast<uint32_t>(wcslen(prefix));
    provider->flags = flags;
    provider->open = open;
    provider->createDir = createDir;
    provider->removeFile = removeFile;
    provider->removeDir = removeDir;
    provider->move = move;
    provider->openEnum = openEnum;
    provider->getInfo = getInfo;
    provider->setAttributes = setAttributes;
    if (g_providerCount == g_providerCapacity) {
        // The table grows by exactly one slot when it is full. On failure the old table stays
        // valid, and the new provider and its prefix copy are freed.
        void* grown = realloc(g_providers, (g_providerCount + 1) * sizeof(FsProvider*));
        if (!grown) {
            free(provider->prefix);
            delete provider;
            return E_OUTOFMEMORY;
        }
        g_providers = static_cast<FsProvider**>(grown);
        g_providerCapacity = g_providerCount + 1;
    }
    g_providers[g_providerCount++] = provider;
    return S_OK;
}

HRESULT FsUnregisterProvider(const WCHAR* path) {
    uint32_t index = 0;
    FsProvider* provider = nullptr;
    // Takes any path, not only the exact prefix, so the provider that path would route to is the
    // one removed.
    const HRESULT hr = FsFindProvider(path, &provider, &index);
    if (FAILED(hr))
        return hr;
    // Shifting the later pointers down keeps the table dense and in registration order.
    memmove(&g_providers[index], &g_providers[index + 1],
            (g_providerCount - index - 1) * sizeof(FsProvider*));
    --g_providerCount;
    free(provider->prefix);
    delete provider;
    // The table memory is freed with the last provider, so an empty table holds nothing.
    if (g_providerCount == 0) {
        free(g_providers);
        g_providers = nullptr;
        g_providerCapacity = 0;
    }
    return S_OK;
}

HRESULT FsFindProvider(const WCHAR* path, FsProvider** provider, uint32_t* index) {
    if (!path)
        return E_INVALIDARG;
    if (g_providerCount == 0)
        return E_NOTFOUND;
    // The longest matching prefix wins. With "/a" and "/a/b" registered, "/a/b/c" goes to "/a/b".
    const size_t pathLength = wcslen(path);
    uint32_t best = 0, bestIndex = 0;
    for (uint32_t i = 0; i < g_providerCount; ++i) {
        const FsProvider* candidate = g_providers[i];
        const uint32_t n = candidate->prefixLength;
        if (n < best || pathLength < n)
            continue;
        // A prefix must end at a separator or at the end of the path. So "/a" matches "/a" and
        // "/a/x", but not "/ab".
        if (path[n] != L'/' && path[n] != 0)
            continue;
        // The comparison ignores case, so two prefixes that differ only in case count as one.
        if (wcsncasecmp(path, candidate->prefix, n) != 0)
            continue;
        best = n;
        bestIndex = i;
    }
    // best stays 0 unless a candidate matched, so an empty prefix can never be selected.
    if (best == 0)
        return E_NOTFOUND;
    if (provider)
        *provider = g_providers[bestIndex];
    if (index)
        *index = bestIndex;
    return S_OK;
}

int FsIsProviderPath(const WCHAR* path) {
    const HRESULT hr = FsFindProvider(path, nullptr, nullptr);
    // Any lookup failure other than "not found", including a null path, is a runtime check failure
    // rather than a result.
    if (FAILED(hr) && hr != E_NOTFOUND)
        RuntimeCheckFail("FsIsProviderPath: provider lookup failed");
    return SUCCEEDED(hr) ? 1 : 0;
}

// ---- Enumeration ----

HRESULT DirEnumOpen(const WCHAR* directory, const WCHAR* pattern, DirEnum** enumeration,
                    WCHAR** firstName, DWORD* attributes, uint64_t* creation, uint64_t* access,
                    uint64_t* write, uint64_t* size) {
    VQ_RUNTIME_CHECK(directory != nullptr && pattern != nullptr && enumeration != nullptr);
    if (!directory || !pattern || !enumeration)
        return E_INVALIDARG;
    DirEnum* made = new (std::nothrow) DirEnum{};
    if (!made)
        return E_OUTOFMEMORY;
    // The holder runs ReleaseEnumeration on every early return, releasing whatever the current
    // mode says the object owns. It is released to the caller only on success.
    std::unique_ptr<DirEnum, void (*)(DirEnum*)> holder(made, ReleaseEnumeration);
    const size_t length = wcslen(pattern);
    HRESULT hr = CompileFolded(pattern, length, &made->pattern);
    // Only one alternative is compiled. A trailing '.' is also tried without it, so "abc." also
    // matches "abc". A trailing ".*" is also tried without it, so "*.*" also matches names without
    // a dot.
    if (SUCCEEDED(hr) && length >= 2 && pattern[length - 1] == L'.')
        hr = CompileFolded(pattern, length - 1, &made->alternative);
    else if (SUCCEEDED(hr) && length >= 3 && pattern[length - 2] == L'.' &&
             pattern[length - 1] == L'*')
        hr = CompileFolded(pattern, length - 2, &made->alternative);
    if (FAILED(hr))
        return hr;

    Endpoint at;
    hr = Route(directory, &at);
    if (FAILED(hr))
        return hr;
    const bool info = WantsInfo(attributes, creation, access, write, size);
    DWORD a = 0;
    uint64_t c = 0, x = 0, w = 0, s = 0;
    WCHAR* name = nullptr;
    // A provider with its own enumeration receives the original pattern as well. The layer still
    // filters the provider's results with the compiled patterns.
    if (at.provider && at.provider->openEnum) {
        hr = Positive0(at.provider->openEnum(
            at.rest, pattern, &made->ops, &made->context, &name, info ? &a : nullptr,
            info ? &c : nullptr, info ? &x : nullptr, info ? &w : nullptr, info ? &s : nullptr));
        if (FAILED(hr))
            return hr == E_NO_MORE_FILES ? E_FILE_NOT_FOUND : hr;
        made->mode = 1;
    } else {
        // Without provider enumeration, the directory is opened as a handle, with backup semantics
        // so that a directory can be opened. The stream then comes from that handle's operations.
        hr = OpenAt(at, at.rest, eFileGenericRead, eFileShareRead, eFileOpenExisting,
                    eFileFlagBackupSemantics, &made->directory);
        if (FAILED(hr))
            return hr;
        // If the stream cannot be opened, the handle is closed and cleared while the mode is still
        // 0, so the holder does not close it a second time.
        hr = Positive0(made->directory->ops->openEnum(
            &made->directory->context, &made->ops, &made->context, &name, info ? &a : nullptr,
            info ? &c : nullptr, info ? &x : nullptr, info ? &w : nullptr, info ? &s : nullptr));
        if (FAILED(hr)) {
            FileClose(made->directory);
            made->directory = nullptr;
            return hr == E_NO_MORE_FILES ? E_FILE_NOT_FOUND : hr;
        }
        made->mode = 2;
    }
    // The first entry was already fetched by the stream open. Filtering continues from it, and no
    // match at all means the directory has no matching entries, reported as file-not-found.
    hr = FilterEntries(made, hr, name, firstName, attributes, creation, access, write, size, a, c,
                       x, w, s);
    if (FAILED(hr))
        return hr == E_NO_MORE_FILES ? E_FILE_NOT_FOUND : hr;
    *enumeration = holder.release();
    return S_OK;
}

HRESULT DirEnumNext(DirEnum* enumeration, WCHAR** name, DWORD* attributes, uint64_t* creation,
                    uint64_t* access, uint64_t* write, uint64_t* size) {
    VQ_RUNTIME_CHECK(enumeration != nullptr && name != nullptr);
    if (!enumeration || !name)
        return E_INVALIDARG;
    // Only an enumeration that completed DirEnumOpen has an open stream.
    if (enumeration->mode != 1 && enumeration->mode != 2)
        return E_INTERNAL;
    const bool info = WantsInfo(attributes, creation, access, write, size);
    DWORD a = 0;
    uint64_t c = 0, x = 0, w = 0, s = 0;
    WCHAR* first = nullptr;
    // End of stream passes through FilterEntries as E_NO_MORE_FILES. Unlike DirEnumOpen, it is not
    // turned into file-not-found.
    const HRESULT hr = Positive0(enumeration->ops->next(
        enumeration->context, &first, info ? &a : nullptr, info ? &c : nullptr, info ? &x : nullptr,
        info ? &w : nullptr, info ? &s : nullptr));
    return FilterEntries(enumeration, hr, first, name, attributes, creation, access, write, size, a,
                         c, x, w, s);
}

// Null is accepted, so callers can close unconditionally.
void DirEnumClose(DirEnum* enumeration) {
    if (enumeration)
        ReleaseEnumeration(enumeration);
}
