// File utilities over POSIX: existence tests, directory trees created as the
// owner of the nearest existing ancestor, recursive removal and sizes,
// permission bits and times, whole-file reads and crash-safe writes, copies,
// timestamped backups, renames, case-insensitive resolution and timed stats.
//
// Replacing a file never removes the old one first: the new content is written
// to a hidden file in the same directory, flushed to disk and renamed over the
// target, so a crash, a killed writer or a full disk leaves the old file whole.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <new>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "runtime/checks.h"
#include "runtime/fileutil.h"
#include "runtime/fslayer.h"
#include "runtime/internal/filesimpl.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/stginterfaces.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "runtime/tempfiles.h"
#include "runtime/threads.h"

using namespace files_impl;

namespace {

constexpr size_t kCopyBlock = 128 * 1024;
// What one copy_file_range call may move: the kernel copies it in one go.
constexpr size_t kKernelCopyBlock = size_t(1) << 30;
constexpr DWORD kStreamBlock = 16384;

// Holds an effective-ids switch to the owner of a directory for one scope. The
// switch is made only when the directory can be examined; every switch made is
// undone exactly once.
class OwnerIds {
public:
    explicit OwnerIds(const char* directory) {
        struct stat st;
        if (directory && stat(directory, &st) == 0) {
            SwitchEffectiveIds(st.st_uid, st.st_gid);
            m_switched = true;
        }
    }
    OwnerIds(uid_t uid, gid_t gid) {
        SwitchEffectiveIds(uid, gid);
        m_switched = true;
    }
    OwnerIds() = default;
    ~OwnerIds() {
        if (m_switched)
            RestoreEffectiveIds();
    }
    OwnerIds(const OwnerIds&) = delete;
    OwnerIds& operator=(const OwnerIds&) = delete;

private:
    bool m_switched = false;
};

// The directory part of a locale path ("." for a bare name).
HeapPtr<char> DirectoryOf(const char* path) {
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/')
        --end;
    while (end > 0 && path[end - 1] != '/')
        --end;
    if (end == 0)
        return HeapPtr<char>(strdup("."));
    while (end > 1 && path[end - 1] == '/')
        --end;
    return HeapPtr<char>(strndup(path, end));
}

int StatLocale(const WCHAR* path, struct stat* st) {
    LocalePath native(path);
    if (FAILED(native.status())) {
        errno = EINVAL;
        return -1;
    }
    return stat(native.c_str(), st);
}

ssize_t ReadRetry(int fd, void* buffer, size_t length) {
    ssize_t n;
    do
        n = read(fd, buffer, length);
    while (n < 0 && errno == EINTR);
    return n;
}

// Writes everything; the bytes written before a failure go to *written.
bool WriteAll(int fd, const void* data, size_t length, size_t* written) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            *written = done;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    *written = done;
    return true;
}

// ---- Replacing a file through a sibling ----

// A new, exclusively created hidden file in a directory, removed again unless
// it is committed by renaming it over its target. Its name is
// ".tolva-<12 letters or digits>.part"; from its creation until it has taken
// its target's name the writer holds a write lock on the file (an
// open-file-description lock, gone with the process), so that a part a killed
// writer left can be told from one that is still being written. A clean-up
// that locks a part first (found it just created, still empty) wins: the
// writer, finding the lock taken or (once the clean-up is done) the name gone,
// leaves that name to it and creates another.
class SiblingFile {
public:
    ~SiblingFile() {
        if (m_fd >= 0)
            close(m_fd);
        if (m_path)
            unlink(m_path.get());
    }

    // mode is reduced by the umask, like any new file.
    HRESULT Create(const char* directory, mode_t mode) {
        static const char kAlphabet[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        for (int attempt = 0; attempt < 100; ++attempt) {
            uint8_t random[12];
            if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
                return LastErrnoStatus();
            char name[32] = ".tolva-";
            size_t at = strlen(name);
            for (uint8_t byte : random)
                name[at++] = kAlphabet[byte % (sizeof kAlphabet - 1)];
            memcpy(name + at, ".part", 6);
            HeapPtr<char> path(FormatNarrowAlloc("%s/%s", directory, name));
            if (!path)
                return E_OUTOFMEMORY;
            const int fd =
                open(path.get(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
            if (fd >= 0) {
                struct flock lock = {};
                lock.l_type = F_WRLCK;
                lock.l_whence = SEEK_SET;
                // Taken first by a clean-up, which may have removed the name
                // already: another name. (A file system without locks still
                // copies.)
                if ((fcntl(fd, F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES)) ||
                    !StillNamed(fd, path.get())) {
                    GiveUpName(fd, path.get());
                    continue;
                }
                m_fd = fd;
                m_path = std::move(path);
                return S_OK;
            }
            if (errno != EEXIST)
                return LastErrnoStatus();
        }
        return E_EXISTS;
    }

    int fd() const { return m_fd; }

    // Flushes the content to disk. The file stays open (and locked) until
    // Commit.
    HRESULT Finish() { return fsync(m_fd) != 0 ? LastErrnoStatus() : S_OK; }

    // The content is complete, not flushed: nothing to do before Commit.
    HRESULT Close() { return S_OK; }

    // Renames the finished file over target: replacing it, or only when no
    // target exists; then closes it (which drops the lock) and flushes the
    // directory entry.
    HRESULT Commit(const char* target, const char* directory, bool replace) {
        bool linked = false;
        int rc;
        if (replace) {
            rc = rename(m_path.get(), target);
        } else {
            rc = renameat2(AT_FDCWD, m_path.get(), AT_FDCWD, target, RENAME_NOREPLACE);
            if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
                // A file system without the flag: a hard link never replaces.
                rc = link(m_path.get(), target);
                linked = rc == 0;
            }
        }
        if (rc != 0)
            return errno == EEXIST ? E_EXISTS : LastErrnoStatus();
        if (linked)
            unlink(m_path.get());
        m_path.reset();
        const int fd = m_fd;
        m_fd = -1;
        const HRESULT closed = close(fd) != 0 ? LastErrnoStatus() : S_OK;
        const int dirFd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            (void)fsync(dirFd);
            close(dirFd);
        }
        return closed;
    }

private:
    // A part whose lock a clean-up took first: it is the clean-up's to
    // remove; the name goes here too unless it already names another file.
    static void GiveUpName(int fd, const char* path) {
        if (StillNamed(fd, path))
            unlink(path);
        close(fd);
    }
    // Whether path still names the file open as fd.
    static bool StillNamed(int fd, const char* path) {
        struct stat own, named;
        return fstat(fd, &own) == 0 && lstat(path, &named) == 0 && own.st_dev == named.st_dev &&
               own.st_ino == named.st_ino;
    }

    int m_fd = -1;
    HeapPtr<char> m_path;
};

// ---- Directory trees ----

// The nearest existing ancestor of a locale path: the path is cut at its last
// '/' while stat reports ENOENT (never at a leading '/'). When not even the
// first component exists, the current or root directory stands in.
struct Ancestor {
    HeapPtr<char> text;       // the path, cut at every position in cuts
    std::vector<size_t> cuts; // deepest first
    bool textExists = false;  // whether text (as cut) exists
    bool found = false;       // whether info describes an ancestor
    struct stat info;
};

HRESULT FindAncestor(const char* native, Ancestor* a) {
    a->text.reset(strdup(native));
    if (!a->text)
        return E_OUTOFMEMORY;
    char* text = a->text.get();
    size_t length = strlen(text);
    while (length > 1 && text[length - 1] == '/')
        text[--length] = 0;
    for (;;) {
        if (stat(text, &a->info) == 0) {
            a->textExists = a->found = true;
            return S_OK;
        }
        if (errno == ENOTDIR)
            return kStatusPathNotFound;
        if (errno != ENOENT)
            return LastErrnoStatus();
        char* slash = strrchr(text, '/');
        if (!slash || slash == text)
            break;
        try {
            a->cuts.push_back(static_cast<size_t>(slash - text));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        *slash = 0;
    }
    a->found = stat(text[0] == '/' ? "/" : ".", &a->info) == 0;
    return S_OK;
}

HRESULT MakeTree(Ancestor* a, mode_t mode) {
    char* text = a->text.get();
    auto makeOne = [&](bool last) -> HRESULT {
        if (mkdir(text, mode) == 0)
            return S_OK;
        const int err = errno;
        struct stat st;
        // Another process may create the same directories at the same time.
        if (err == EEXIST && stat(text, &st) == 0 && S_ISDIR(st.st_mode))
            return last ? E_EXISTS : S_OK;
        return StatusFromErrno(err);
    };
    if (!a->textExists) {
        const HRESULT hr = makeOne(a->cuts.empty());
        if (FAILED(hr))
            return hr;
    }
    for (size_t i = a->cuts.size(); i-- > 0;) {
        text[a->cuts[i]] = '/';
        const HRESULT hr = makeOne(i == 0);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Removes the entry `name` of the open directory `parent` (AT_FDCWD for a
// path): a link or file is unlinked, a directory emptied and removed. Entries
// are reached relative to open directories and never through a link, so a
// directory swapped for a link meanwhile cannot lead the removal outside.
HRESULT RemoveTreeAt(int parent, const char* name) {
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return LastErrnoStatus();
    if (!S_ISDIR(st.st_mode))
        return unlinkat(parent, name, 0) == 0 ? S_OK : LastErrnoStatus();
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return LastErrnoStatus();
    DIR* dir = fdopendir(fd);
    if (!dir) {
        const HRESULT hr = LastErrnoStatus();
        close(fd);
        return hr;
    }
    const HRESULT hr =
        ForEachEntry(dir, [dir](const char* entry) { return RemoveTreeAt(dirfd(dir), entry); });
    closedir(dir);
    if (FAILED(hr))
        return hr;
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 ? S_OK : LastErrnoStatus();
}

HRESULT TreeSize(const char* directory, uint64_t* bytes) {
    DIR* dir = opendir(directory);
    if (!dir)
        return LastErrnoStatus();
    uint64_t total = 0;
    const HRESULT hr = ForEachEntry(dir, [&](const char* entry) {
        struct stat st, link;
        if (fstatat(dirfd(dir), entry, &st, 0) != 0) {
            const int err = errno;
            const HRESULT failed = LastErrnoStatus();
            // A dangling link (its target missing or itself a link loop) holds
            // no data; it must not make the whole tree unmeasurable.
            const bool unreachable = err == ENOENT || err == ENOTDIR || err == ELOOP;
            if (unreachable && fstatat(dirfd(dir), entry, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(link.st_mode))
                return S_OK;
            return failed;
        }
        if (!S_ISDIR(st.st_mode)) {
            total += static_cast<uint64_t>(st.st_size);
            return S_OK;
        }
        if (fstatat(dirfd(dir), entry, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
            return S_OK; // a link to a directory is not entered
        HeapPtr<char> child(FormatNarrowAlloc("%s/%s", directory, entry));
        uint64_t sub = 0;
        const HRESULT subHr = child ? TreeSize(child.get(), &sub) : E_OUTOFMEMORY;
        if (SUCCEEDED(subHr))
            total += sub;
        return subHr;
    });
    closedir(dir);
    if (SUCCEEDED(hr))
        *bytes = total;
    return hr;
}

// ---- Whole files ----

// Reads a whole file into a block from `allocate` (size bytes); an empty file
// gives null. maximum is the largest size the result can describe.
template <typename Allocate>
HRESULT ReadWhole(const WCHAR* path, uint64_t maximum, Allocate allocate, void** block,
                  uint64_t* size) {
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    // O_NONBLOCK: a FIFO reads as empty instead of waiting for a writer.
    const int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return LastErrnoStatus();
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const HRESULT hr = LastErrnoStatus();
        close(fd);
        return hr;
    }
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    if (length == 0) {
        close(fd);
        *block = nullptr;
        *size = 0;
        return S_OK;
    }
    if (length > maximum) {
        close(fd);
        return HResultFromErrno(EFBIG);
    }
    uint8_t* buffer = static_cast<uint8_t*>(allocate(static_cast<size_t>(length)));
    if (!buffer) {
        close(fd);
        return E_OUTOFMEMORY;
    }
    uint64_t total = 0;
    HRESULT hr = S_OK;
    while (total < length) {
        const uint64_t missing = length - total;
        const ssize_t n = ReadRetry(fd, buffer + total, missing < (1u << 30) ? missing : 1u << 30);
        if (n < 0) {
            hr = total > 0 || errno == 0 ? E_READ_FAULT : HResultFromErrno(errno);
            break;
        }
        if (n == 0) {
            hr = E_READ_FAULT;
            break;
        }
        total += static_cast<uint64_t>(n);
    }
    close(fd);
    *block = buffer;
    *size = length;
    return hr;
}

// keepMode: the permission bits the new file gets before any byte is written
// (none: 0666 minus the umask).
HRESULT WriteWhole(const WCHAR* path, const void* data, size_t length, int keepMode = -1) {
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    HeapPtr<char> directory = DirectoryOf(native.c_str());
    if (!directory)
        return E_OUTOFMEMORY;
    OwnerIds owner(directory.get());
    SiblingFile sibling;
    HRESULT hr = sibling.Create(directory.get(), keepMode >= 0 ? 0600 : 0666);
    if (FAILED(hr))
        return hr;
    if (keepMode >= 0 && fchmod(sibling.fd(), static_cast<mode_t>(keepMode) & 07777) != 0)
        return LastErrnoStatus();
    size_t written = 0;
    if (length > 0 && !WriteAll(sibling.fd(), data, length, &written))
        return written > 0 || errno == 0 ? E_FAIL : HResultFromErrno(errno);
    hr = sibling.Finish();
    if (FAILED(hr))
        return hr;
    return sibling.Commit(native.c_str(), directory.get(), true);
}

// ---- Timed requests ----

struct TimedRequest {
    std::atomic<int> references{2}; // the caller and the worker
    SyncEvent* done = nullptr;
    uint32_t kind = 0; // 2 stat, 4 write
    void* context = nullptr;
    CountedString path = nullptr;
    CountedString data = nullptr;
    HRESULT status = E_FAIL;
    uint32_t mode = 0;
};

void ReleaseRequest(TimedRequest* request) {
    if (request->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    SyncEventClose(request->done);
    CountedStringFree(request->path);
    CountedStringFree(request->data);
    delete request;
}

void* TimedWorker(void* argument) {
    TimedRequest* request = static_cast<TimedRequest*>(argument);
    if (request->kind == 2) {
        struct stat st;
        request->status = StatPath(request->path, &st);
        if (SUCCEEDED(request->status))
            request->mode = st.st_mode;
    } else {
        request->status = WriteWholeFileCountedString(request->path, request->data);
    }
    SyncEventSet(request->done);
    ReleaseRequest(request);
    return nullptr;
}

HRESULT RunTimed(uint32_t kind, const WCHAR* path, uint32_t timeoutMs, void* context,
                 CountedString data, uint32_t* mode) {
    TimedRequest* request = new (std::nothrow) TimedRequest;
    if (!request)
        return E_OUTOFMEMORY;
    request->kind = kind;
    request->context = context;
    request->path = CountedStringDup(path);
    if (data)
        request->data = CountedStringAllocBytes(data, CountedStringByteLen(data));
    HRESULT hr = request->path && (request->data || !data) ? S_OK : E_OUTOFMEMORY;
    if (SUCCEEDED(hr))
        hr = SyncEventCreate(nullptr, TRUE, FALSE, nullptr, &request->done);
    pthread_attr_t attributes;
    if (SUCCEEDED(hr) && pthread_attr_init(&attributes) == 0) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        const int rc = pthread_create(&thread, &attributes, TimedWorker, request);
        pthread_attr_destroy(&attributes);
        if (rc != 0)
            hr = StatusFromErrno(rc);
    } else if (SUCCEEDED(hr)) {
        hr = E_FAIL;
    }
    if (FAILED(hr)) {
        request->references.store(1);
        ReleaseRequest(request);
        return hr;
    }
    hr = SyncEventWait(request->done, timeoutMs);
    if (SUCCEEDED(hr)) {
        hr = request->status;
        if (SUCCEEDED(hr) && mode)
            *mode = request->mode;
    }
    ReleaseRequest(request);
    return hr;
}

} // namespace

// ---- Status and existence ----

HRESULT StatPath(const WCHAR* path, struct stat* info) {
    VQ_RUNTIME_CHECK(path != nullptr && info != nullptr);
    if (!path || !info)
        return E_INVALIDARG;
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    if (stat(native.c_str(), info) != 0)
        return LastErrnoStatus();
    return S_OK;
}

HRESULT StatPathFindData(const WCHAR* path, PathFindData* data) {
    VQ_RUNTIME_CHECK(path != nullptr && data != nullptr);
    if (!path || !data)
        return E_INVALIDARG;
    struct stat st;
    HRESULT hr = StatPath(path, &st);
    if (FAILED(hr))
        return hr;
    const size_t length = wcslen(path);
    if (length >= 260)
        return E_BAD_PATHNAME;
    data->mode = st.st_mode;
    UnixTimeToFileTime(static_cast<int64_t>(st.st_ctime), &data->creationTime);
    UnixTimeToFileTime(static_cast<int64_t>(st.st_atime), &data->accessTime);
    UnixTimeToFileTime(static_cast<int64_t>(st.st_mtime), &data->writeTime);
    data->size = static_cast<uint64_t>(st.st_size);
    wmemcpy(data->name, path, length + 1);
    return S_OK;
}

int IsExistingFile(const WCHAR* path) {
    struct stat st;
    return path && StatLocale(path, &st) == 0 && !S_ISDIR(st.st_mode) ? 1 : 0;
}

int IsExistingDir(const WCHAR* path) {
    struct stat st;
    return path && StatLocale(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int IsExistingFileLocale(const char* path) {
    WCHAR* wide = nullptr;
    if (!path || FAILED(LocaleToWide(path, &wide, nullptr)))
        return 0;
    HeapPtr<WCHAR> holder(wide);
    return IsExistingFile(wide);
}

int IsExistingChildFile(const WCHAR* directory, const WCHAR* name) {
    WCHAR* child = nullptr;
    if (!directory || !name || FAILED(MakeChildPath(directory, name, &child)))
        return 0;
    HeapPtr<WCHAR> holder(child);
    return IsExistingFile(child);
}

int IsExistingFileNarrowJoin(const char* directory, const char* name) {
    char* joined = nullptr;
    if (!directory || !name || FAILED(PathJoinNarrow(directory, name, &joined)))
        return 0;
    HeapPtr<char> holder(joined);
    return IsExistingFileLocale(joined);
}

HRESULT IsFileReadOnly(const WCHAR* path, BOOL* readOnly) {
    VQ_RUNTIME_CHECK(path != nullptr && readOnly != nullptr);
    if (!path || !readOnly)
        return E_INVALIDARG;
    LocalePath native(path);
    int fd = -1;
    if (SUCCEEDED(native.status()))
        fd = open(native.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    *readOnly = fd < 0 ? TRUE : FALSE;
    if (fd >= 0)
        close(fd);
    return S_OK;
}

HRESULT GetFileBlockSize(const WCHAR* path, uint32_t* size) {
    VQ_RUNTIME_CHECK(size != nullptr);
    if (!size)
        return E_INVALIDARG;
    struct stat st;
    const HRESULT hr = StatPath(path, &st);
    if (FAILED(hr))
        return hr;
    *size = static_cast<uint32_t>(st.st_blksize);
    return S_OK;
}

HRESULT StatVfsPath(const WCHAR* path, struct statvfs* info) {
    VQ_RUNTIME_CHECK(path != nullptr && info != nullptr);
    if (!path || !info)
        return E_INVALIDARG;
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    if (statvfs(native.c_str(), info) != 0)
        return LastErrnoStatus();
    return S_OK;
}

HRESULT RealPathNarrow(const char* path, char** resolved) {
    VQ_RUNTIME_CHECK(path != nullptr && resolved != nullptr);
    if (!path || !resolved)
        return E_INVALIDARG;
    char* result = realpath(path, nullptr);
    if (!result)
        return LastErrnoStatus();
    *resolved = result;
    return S_OK;
}

HRESULT RealPathWide(const WCHAR* path, WCHAR** resolved) {
    VQ_RUNTIME_CHECK(path != nullptr && resolved != nullptr);
    if (!path || !resolved)
        return E_INVALIDARG;
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    char* result = nullptr;
    HRESULT hr = RealPathNarrow(native.c_str(), &result);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> holder(result);
    return LocaleToWide(result, resolved, nullptr);
}

// ---- Opening ----

HRESULT OpenStdioFile(const WCHAR* path, const char* mode, FILE** file) {
    VQ_RUNTIME_CHECK(path != nullptr && mode != nullptr && file != nullptr);
    if (!path || !mode || !file)
        return E_INVALIDARG;
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    FILE* opened = fopen(native.c_str(), mode);
    if (!opened)
        return LastErrnoStatus();
    *file = opened;
    return S_OK;
}

HRESULT OpenFdPath(const WCHAR* path, int flags, mode_t mode, int* fd) {
    VQ_RUNTIME_CHECK(path != nullptr && fd != nullptr);
    if (!path || !fd)
        return E_INVALIDARG;
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    int opened;
    do
        opened = open(native.c_str(), flags | O_CLOEXEC, mode);
    while (opened < 0 && errno == EINTR);
    if (opened < 0)
        return LastErrnoStatus();
    *fd = opened;
    return S_OK;
}

HRESULT OpenDirPath(const WCHAR* path, DIR** directory) {
    VQ_RUNTIME_CHECK(path != nullptr && directory != nullptr);
    if (!path || !directory)
        return E_INVALIDARG;
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    DIR* opened = opendir(native.c_str());
    if (!opened)
        return LastErrnoStatus();
    *directory = opened;
    return S_OK;
}

// ---- Directories ----

HRESULT CreateDirTree(const WCHAR* path, mode_t mode) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    if (IsExistingDir(path))
        return E_EXISTS;
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    Ancestor ancestor;
    HRESULT hr = FindAncestor(native.c_str(), &ancestor);
    if (FAILED(hr))
        return hr;
    if (ancestor.textExists && (S_ISREG(ancestor.info.st_mode) || ancestor.cuts.empty()))
        return E_EXISTS;
    if (!ancestor.found)
        return MakeTree(&ancestor, mode);
    OwnerIds owner(ancestor.info.st_uid, ancestor.info.st_gid);
    return MakeTree(&ancestor, mode);
}

HRESULT CreateDirTreeLikeParent(const WCHAR* path) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    Ancestor ancestor;
    HRESULT hr = FindAncestor(native.c_str(), &ancestor);
    if (FAILED(hr))
        return hr;
    const mode_t mode = ancestor.found ? (ancestor.info.st_mode & 07777) : 0777;
    return Positive0(CreateDirTree(path, mode));
}

HRESULT EnsureDirTree(const WCHAR* path) {
    const HRESULT hr = CreateDirTreeLikeParent(path);
    // Only an existing directory is a success; a file in the way is not.
    return hr == E_EXISTS && IsExistingDir(path) ? S_OK : hr;
}

HRESULT MakeDirAsParentOwner(const WCHAR* path, mode_t mode) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    HeapPtr<char> parent = DirectoryOf(native.c_str());
    if (!parent)
        return E_OUTOFMEMORY;
    OwnerIds owner(parent.get());
    if (mkdir(native.c_str(), mode) != 0)
        return LastErrnoStatus();
    return S_OK;
}

HRESULT RemoveDirPath(const WCHAR* path) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    if (rmdir(native.c_str()) != 0)
        return LastErrnoStatus();
    return S_OK;
}

namespace {

void FreeNames(WCHAR** names, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        free(names[i]);
    free(names);
}

bool IsSymbolicLink(const WCHAR* path) {
    if (FsIsProviderPath(path))
        return false;
    LocalePath native(path);
    struct stat st;
    return SUCCEEDED(native.status()) && lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

HRESULT DeleteDirTree(const WCHAR* path, BOOL recursive) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    WCHAR** names = nullptr;
    uint32_t count = 0;
    HRESULT hr = ListDirNames(path, &names, &count);
    if (FAILED(hr))
        return hr;
    if (count == 0) {
        FsRemoveDir(path);
        return S_OK;
    }
    if (!recursive) {
        FreeNames(names, count);
        return E_DIR_NOT_EMPTY;
    }
    for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
        WCHAR* child = nullptr;
        hr = PathJoin(path, names[i], &child);
        if (FAILED(hr))
            break;
        HeapPtr<WCHAR> holder(child);
        if (IsSymbolicLink(child)) {
            FsRemoveFile(child);
            continue;
        }
        DWORD attributes = 0;
        hr = FsGetInfo(child, &attributes, nullptr, nullptr, nullptr, nullptr);
        if (FAILED(hr))
            break;
        if (attributes & eFileAttributeDirectory) {
            DeleteDirTree(child, recursive);
            continue;
        }
        if (attributes & eFileAttributeReadOnly) {
            hr = FsSetAttributes(child, attributes & ~static_cast<DWORD>(eFileAttributeReadOnly));
            if (FAILED(hr))
                break;
        }
        FsRemoveFile(child);
    }
    FreeNames(names, count);
    if (FAILED(hr))
        return hr;
    FsRemoveDir(path);
    return S_OK;
}

HRESULT RemovePathRecursive(const WCHAR* path) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    return RemoveTreeAt(AT_FDCWD, native.c_str());
}

HRESULT GetDirTreeSize(const WCHAR* directory, uint64_t* bytes) {
    VQ_RUNTIME_CHECK(directory != nullptr && bytes != nullptr);
    if (!directory || !bytes)
        return E_INVALIDARG;
    LocalePath native(directory);
    if (FAILED(native.status()))
        return native.status();
    return TreeSize(native.c_str(), bytes);
}

HRESULT GetPathsTotalSize(const WCHAR* const* paths, uint32_t count, uint64_t* bytes) {
    VQ_RUNTIME_CHECK(bytes != nullptr && (paths != nullptr || count == 0));
    if (!bytes || (!paths && count > 0))
        return E_INVALIDARG;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        struct stat st;
        HRESULT hr = StatPath(paths[i], &st);
        if (FAILED(hr))
            return hr;
        uint64_t size = static_cast<uint64_t>(st.st_size);
        if (S_ISDIR(st.st_mode)) {
            hr = GetDirTreeSize(paths[i], &size);
            if (FAILED(hr))
                return hr;
        }
        total += size;
    }
    *bytes = total;
    return S_OK;
}

HRESULT CountDirEntries(const WCHAR* directory, uint32_t* count) {
    VQ_RUNTIME_CHECK(directory != nullptr && count != nullptr);
    if (!directory || !count)
        return E_INVALIDARG;
    DIR* dir = nullptr;
    HRESULT hr = OpenDirPath(directory, &dir);
    if (FAILED(hr))
        return hr;
    uint32_t entries = 0;
    hr = ForEachEntry(dir, [&entries](const char*) {
        ++entries;
        return S_OK;
    });
    closedir(dir);
    if (SUCCEEDED(hr))
        *count = entries;
    return hr;
}

// ---- Removing and truncating single files ----

HRESULT RemoveFileIfExists(const WCHAR* path) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    if (!IsExistingFile(path))
        return S_FALSE;
    LocalePath native(path);
    if (FAILED(native.status()))
        return native.status();
    if (remove(native.c_str()) != 0)
        return LastErrnoStatus();
    return S_OK;
}

HRESULT TruncateFileIfExists(const WCHAR* path) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    if (!IsExistingFile(path))
        return S_FALSE;
    int fd = -1;
    const HRESULT hr = OpenFdPath(path, O_RDWR | O_TRUNC | O_NONBLOCK | O_NOCTTY, 0, &fd);
    if (FAILED(hr))
        return hr;
    close(fd);
    return S_OK;
}

// ---- Permission bits and times ----

HRESULT ChmodPath(const WCHAR* path, mode_t mode) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    char* utf8 = nullptr;
    HRESULT hr = WideToUtf8(path, &utf8, nullptr);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> holder(utf8);
    return chmod(utf8, mode) == 0 ? S_OK : kStatusChmodFailed;
}

HRESULT MakeReadOnly(const WCHAR* path) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    struct stat st;
    HRESULT hr = StatPath(path, &st);
    if (FAILED(hr))
        return hr;
    return ChmodPath(path, st.st_mode & 0444);
}

HRESULT SetPathTimes(const WCHAR* path, uint64_t accessTime, uint64_t writeTime) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    char* utf8 = nullptr;
    HRESULT hr = WideToUtf8(path, &utf8, nullptr);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> holder(utf8);
    int64_t accessSeconds = 0, writeSeconds = 0;
    FileTimeToUnixTime(accessTime, &accessSeconds);
    FileTimeToUnixTime(writeTime, &writeSeconds);
    const struct timespec times[2] = {{static_cast<time_t>(accessSeconds), 0},
                                      {static_cast<time_t>(writeSeconds), 0}};
    if (utimensat(AT_FDCWD, utf8, times, 0) != 0)
        return LastErrnoStatus();
    return S_OK;
}

// ---- Whole files ----

HRESULT ReadWholeFileCountedString(const WCHAR* path, CountedString* data) {
    VQ_RUNTIME_CHECK(path != nullptr && data != nullptr);
    if (!path || !data)
        return E_INVALIDARG;
    void* block = nullptr;
    uint64_t size = 0;
    const HRESULT hr = ReadWhole(
        path, UINT32_MAX - 8,
        [](size_t bytes) -> void* { return CountedStringAllocBytes(nullptr, bytes); }, &block,
        &size);
    if (FAILED(hr)) {
        CountedStringFree(static_cast<CountedString>(block));
        return hr;
    }
    *data = static_cast<CountedString>(block);
    return S_OK;
}

HRESULT ReadWholeFile(const WCHAR* path, void** buffer, uint32_t* size) {
    VQ_RUNTIME_CHECK(path != nullptr && buffer != nullptr && size != nullptr);
    if (!path || !buffer || !size)
        return E_INVALIDARG;
    void* block = nullptr;
    uint64_t length = 0;
    const HRESULT hr = ReadWhole(path, UINT32_MAX, malloc, &block, &length);
    if (FAILED(hr)) {
        free(block);
        return hr;
    }
    *buffer = block;
    *size = static_cast<uint32_t>(length);
    return S_OK;
}

HRESULT WriteWholeFile(const WCHAR* path, const void* data, uint32_t length) {
    VQ_RUNTIME_CHECK(path != nullptr && (data != nullptr || length == 0));
    if (!path || (!data && length > 0))
        return E_INVALIDARG;
    return WriteWhole(path, data, length);
}

HRESULT WriteWholeFileWithMode(const WCHAR* path, const void* data, uint32_t length,
                               uint32_t mode) {
    VQ_RUNTIME_CHECK(path != nullptr && (data != nullptr || length == 0));
    if (!path || (!data && length > 0))
        return E_INVALIDARG;
    return WriteWhole(path, data, length, static_cast<int>(mode & 07777));
}

HRESULT WriteWholeFileCountedString(const WCHAR* path, CountedString data) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    return WriteWhole(path, data, CountedStringByteLen(data));
}

HRESULT ReadStreamToCountedString(IStream* stream, CountedString* data) try {
    VQ_RUNTIME_CHECK(stream != nullptr && data != nullptr);
    if (!stream || !data)
        return E_INVALIDARG;
    HRESULT hr = stream->Seek(0, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr))
        return hr;
    std::vector<uint8_t> content;
    for (;;) {
        const size_t at = content.size();
        if (at > UINT32_MAX - 8 - kStreamBlock)
            return HResultFromErrno(EFBIG);
        content.resize(at + kStreamBlock);
        DWORD got = 0;
        hr = stream->Read(content.data() + at, kStreamBlock, &got);
        if (FAILED(hr))
            return hr;
        if (got > kStreamBlock)
            got = kStreamBlock;
        content.resize(at + got);
        if (got < kStreamBlock)
            break;
    }
    if (content.empty()) {
        *data = nullptr;
        return S_OK;
    }
    CountedString result = CountedStringAllocBytes(content.data(), content.size());
    if (!result)
        return E_OUTOFMEMORY;
    *data = result;
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT WriteStreamFromCountedString(CountedString data, IStream* stream) {
    VQ_RUNTIME_CHECK(stream != nullptr);
    if (!stream)
        return E_INVALIDARG;
    const DWORD length = CountedStringByteLen(data);
    HRESULT hr = stream->Seek(0, STREAM_SEEK_SET, nullptr);
    if (SUCCEEDED(hr))
        hr = stream->SetSize(length);
    if (FAILED(hr))
        return hr;
    DWORD written = 0;
    hr = stream->Write(length ? static_cast<const void*>(data) : "", length, &written);
    if (FAILED(hr))
        return hr;
    return written < length ? E_FAIL : S_OK;
}

// ---- Copying and renaming ----

namespace {

bool CannotCopyInKernel(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EPERM ||
           err == EBADF || err == ETXTBSY;
}

// Copies the open source's bytes, from both descriptors' positions on, to the
// new file: the file system shares the source's extents where it can (a
// clone costs no data copy), else the kernel copies (no pass through this
// process), else blocks are read and written. *total counts the bytes copied.
// With progress, the bytes go in pieces, each reported once written.
struct CopyProgress {
    CopyProgressCallback callback = nullptr;
    void* context = nullptr;
    HRESULT Report(int out, uint64_t copied, uint64_t size) const {
        return callback == nullptr ? S_OK : callback(context, out, copied, size);
    }
};

HRESULT CopyData(int in, int out, uint64_t size, uint64_t* total, const CopyProgress& progress) {
    *total = 0;
    (void)posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    HRESULT hr = progress.Report(out, 0, size);
    if (FAILED(hr))
        return hr;
    if (ioctl(out, FICLONE, in) == 0) {
        struct stat cloned;
        if (fstat(out, &cloned) != 0)
            return LastErrnoStatus();
        *total = static_cast<uint64_t>(cloned.st_size);
        return *total == size ? progress.Report(out, *total, size) : S_OK;
    }
    const size_t piece = progress.callback != nullptr ? kCopyProgressPiece : kKernelCopyBlock;
    for (;;) {
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, piece, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Where the kernel cannot, the blocks go through here from the
            // positions copy_file_range left both files at.
            if (!CannotCopyInKernel(errno))
                return StatusFromErrno(errno);
            break;
        }
        if (n == 0)
            return S_OK;
        *total += static_cast<uint64_t>(n);
        if (*total > size)
            return E_FAIL; // the source grew while it was copied
        hr = progress.Report(out, *total, size);
        if (FAILED(hr))
            return hr;
    }
    HeapPtr<uint8_t> buffer(static_cast<uint8_t*>(malloc(kCopyBlock)));
    if (!buffer)
        return E_OUTOFMEMORY;
    uint64_t reported = *total;
    for (;;) {
        const ssize_t n = ReadRetry(in, buffer.get(), kCopyBlock);
        if (n < 0)
            return StatusFromErrno(errno);
        if (n == 0)
            return S_OK;
        *total += static_cast<uint64_t>(n);
        if (*total > size)
            return E_FAIL;
        size_t written = 0;
        if (!WriteAll(out, buffer.get(), static_cast<size_t>(n), &written))
            return written > 0 || errno == 0 ? E_FAIL : HResultFromErrno(errno);
        if (*total - reported >= kCopyProgressPiece || *total == size) {
            hr = progress.Report(out, *total, size);
            if (FAILED(hr))
                return hr;
            reported = *total;
        }
    }
}

} // namespace

HRESULT CopyRegularFile(const WCHAR* source, const WCHAR* destination, BOOL failIfExists) {
    return CopyRegularFileWithOptions(source, destination, failIfExists, 0);
}

HRESULT CopyRegularFileWithOptions(const WCHAR* source, const WCHAR* destination, BOOL failIfExists,
                                   uint32_t options) {
    return CopyRegularFileWithProgress(source, destination, failIfExists, options, nullptr,
                                       nullptr);
}

HRESULT CopyRegularFileWithProgress(const WCHAR* source, const WCHAR* destination,
                                    BOOL failIfExists, uint32_t options,
                                    CopyProgressCallback callback, void* context) {
    VQ_RUNTIME_CHECK(source != nullptr && destination != nullptr);
    if (!source || !destination)
        return E_INVALIDARG;
    LocalePath from(source);
    if (FAILED(from.status()))
        return from.status();
    LocalePath to(destination);
    if (FAILED(to.status()))
        return to.status();
    HeapPtr<char> sourceDir = DirectoryOf(from.c_str());
    HeapPtr<char> destinationDir = DirectoryOf(to.c_str());
    if (!sourceDir || !destinationDir)
        return E_OUTOFMEMORY;
    OwnerIds owner(sourceDir.get());

    struct stat st;
    if (stat(from.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return E_FILE_NOT_FOUND;
    struct stat existing;
    if (stat(to.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode))
            return HResultFromErrno(EISDIR);
        if (failIfExists)
            return E_EXISTS;
    }
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (in < 0)
        return LastErrnoStatus();
    struct InputCloser {
        int fd;
        ~InputCloser() { close(fd); }
    } inputCloser{in};
    if (fstat(in, &st) != 0)
        return LastErrnoStatus();
    const uint64_t size = static_cast<uint64_t>(st.st_size);

    // The partial copy is the user's alone until it is complete; then it takes
    // the source's permission bits (kCopyOwnerOnly: stays the user's alone),
    // so that a copy is never readable by more users than the source.
    SiblingFile sibling;
    HRESULT hr = sibling.Create(destinationDir.get(), 0600);
    if (FAILED(hr))
        return hr;
    uint64_t total = 0;
    CopyProgress progress;
    progress.callback = callback;
    progress.context = context;
    hr = CopyData(in, sibling.fd(), size, &total, progress);
    if (FAILED(hr))
        return hr;
    if (total != size)
        return E_FAIL; // it grew or shrank
    const mode_t mode = (options & kCopyOwnerOnly) != 0 ? 0600 : st.st_mode & 0777;
    if (fchmod(sibling.fd(), mode) != 0)
        return LastErrnoStatus();
    time_t written = st.st_mtim.tv_sec;
    if ((options & kCopyWriteTimeBefore) != 0)
        --written;
    const struct timespec times[2] = {{st.st_atim.tv_sec, 0}, {written, 0}};
    (void)futimens(sibling.fd(), times);
    hr = (options & kCopyNoFlush) != 0 ? sibling.Close() : sibling.Finish();
    if (FAILED(hr))
        return hr;
    return sibling.Commit(to.c_str(), destinationDir.get(), !failIfExists);
}

namespace {

// ".tolva-" + 12 letters or digits + ".part": the name of a SiblingFile.
bool IsSiblingPartName(const char* name) {
    static const char kPrefix[] = ".tolva-", kSuffix[] = ".part";
    const size_t prefix = sizeof kPrefix - 1, suffix = sizeof kSuffix - 1, middle = 12;
    if (strlen(name) != prefix + middle + suffix || strncmp(name, kPrefix, prefix) != 0 ||
        strcmp(name + prefix + middle, kSuffix) != 0)
        return false;
    for (size_t i = prefix; i < prefix + middle; ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// Whether the first `length` bytes of two files are equal.
bool SamePrefix(int a, int b, uint64_t length) {
    static const size_t kBlock = 65536;
    HeapPtr<uint8_t> one(static_cast<uint8_t*>(malloc(kBlock)));
    HeapPtr<uint8_t> two(static_cast<uint8_t*>(malloc(kBlock)));
    if (!one || !two)
        return false;
    for (uint64_t done = 0; done < length;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, length - done));
        const ssize_t n = pread(a, one.get(), want, static_cast<off_t>(done));
        const ssize_t m = pread(b, two.get(), want, static_cast<off_t>(done));
        if (n <= 0 || n != m || memcmp(one.get(), two.get(), static_cast<size_t>(n)) != 0)
            return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

// Removes one directory entry when it is a partial copy of the source that no
// writer holds: a regular file of this user, no longer than the source and
// equal to its start (an empty one too: a copy killed before its first byte).
// The lock is taken before the file is looked at: a writer holds it from the
// part's creation until the part has its final name, and a writer that finds
// it taken by the clean-up leaves the part to it, so a part only just created
// is never taken from its writer.
void RemoveIfStalePart(int dirFd, const char* name, int sourceFd, const struct stat& source) {
    const int fd = openat(dirFd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == geteuid() && st.st_size <= source.st_size &&
        SamePrefix(fd, sourceFd, static_cast<uint64_t>(st.st_size))) {
        // Still the same file under that name when it goes.
        struct stat named;
        if (fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
            named.st_ino == st.st_ino)
            (void)unlinkat(dirFd, name, 0);
    }
    close(fd);
}

} // namespace

HRESULT RemoveStalePartialCopies(const WCHAR* source) {
    VQ_RUNTIME_CHECK(source != nullptr);
    if (!source)
        return E_INVALIDARG;
    LocalePath from(source);
    if (FAILED(from.status()))
        return from.status();
    HeapPtr<char> directory = DirectoryOf(from.c_str());
    if (!directory)
        return E_OUTOFMEMORY;
    const int sourceFd = open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (sourceFd < 0)
        return LastErrnoStatus();
    struct stat st;
    const int dirFd = open(directory.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = dirFd >= 0 ? fdopendir(dirFd) : nullptr;
    HRESULT hr = S_OK;
    if (dir == nullptr || fstat(sourceFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        hr = dir == nullptr ? LastErrnoStatus() : E_FILE_NOT_FOUND;
    } else {
        while (const struct dirent* entry = readdir(dir))
            if (IsSiblingPartName(entry->d_name))
                RemoveIfStalePart(dirfd(dir), entry->d_name, sourceFd, st);
    }
    if (dir != nullptr)
        closedir(dir);
    else if (dirFd >= 0)
        close(dirFd);
    close(sourceFd);
    return hr;
}

HRESULT CopyToTimestampedBackup(const WCHAR* source, const WCHAR* directory, const WCHAR* base,
                                const WCHAR* suffix, WCHAR** backupPath) {
    VQ_RUNTIME_CHECK(source != nullptr && directory != nullptr);
    if (!source || !directory)
        return E_INVALIDARG;
    HRESULT hr = CreateDirTreeLikeParent(directory);
    if (FAILED(hr) && hr != E_EXISTS)
        return hr;
    const WCHAR* name = PathFileNamePtr(source);
    const WCHAR* dot = wcsrchr(name, L'.');
    const WCHAR* effectiveSuffix = suffix ? suffix : (dot ? dot : nullptr);
    WCHAR* stem = nullptr;
    if (base) {
        hr = MakeChildPath(directory, base, &stem);
    } else {
        if (name == source || !*name)
            return E_INVALIDARG;
        HeapPtr<WCHAR> bare(static_cast<WCHAR*>(malloc((wcslen(name) + 1) * sizeof(WCHAR))));
        if (!bare)
            return E_OUTOFMEMORY;
        const size_t keep = dot ? static_cast<size_t>(dot - name) : wcslen(name);
        wmemcpy(bare.get(), name, keep);
        bare.get()[keep] = 0;
        hr = MakeChildPath(directory, bare.get(), &stem);
    }
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> stemHolder(stem);

    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    WCHAR date[32], clock[32];
    hr = FormatTimeWideBuf("%Y%m%d", &local, date, 32);
    if (SUCCEEDED(hr))
        hr = FormatTimeWideBuf("%H%M%S", &local, clock, 32);
    if (FAILED(hr))
        return hr;
    WCHAR* backup = nullptr;
    hr = effectiveSuffix
             ? FormatAlloc(&backup, L"%ls_%ls_%ls%ls", stem, date, clock, effectiveSuffix)
             : FormatAlloc(&backup, L"%ls_%ls_%ls", stem, date, clock);
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> backupHolder(backup);
    hr = CopyRegularFile(source, backup, TRUE);
    if (FAILED(hr))
        return hr;
    MakeReadOnly(backup);
    if (backupPath)
        *backupPath = backupHolder.release();
    return S_OK;
}

namespace {

HRESULT RenameNative(const char* from, const char* to, bool replace) {
    int rc = replace ? rename(from, to) : renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    if (rc != 0 && !replace && (errno == EINVAL || errno == ENOSYS))
        rc = rename(from, to);
    if (rc == 0)
        return S_OK;
    return errno == EEXIST && !replace ? E_EXISTS : LastErrnoStatus();
}

typedef HRESULT (*NarrowFn)(const WCHAR* wide, char** text, size_t* bytes);

} // namespace

HRESULT RenameFile(const WCHAR* source, const WCHAR* destination, BOOL replace) {
    VQ_RUNTIME_CHECK(source != nullptr && destination != nullptr);
    if (!source || !destination)
        return E_INVALIDARG;
    if (!IsExistingFile(source))
        return E_FILE_NOT_FOUND;
    if (!replace && IsExistingFile(destination))
        return E_EXISTS;
    // File names written by other systems may be in UTF-8 or ISO-8859-1 rather
    // than the locale's code set. rename(2) replaces an existing destination in
    // one step, so nothing is removed beforehand.
    static const NarrowFn kEncodings[] = {WideToLocale, WideToUtf8, WideToLatin1};
    HRESULT result = E_FAIL;
    bool renameTried = false;
    for (NarrowFn encode : kEncodings) {
        char* from = nullptr;
        char* to = nullptr;
        HRESULT hr = encode(source, &from, nullptr);
        if (SUCCEEDED(hr))
            hr = encode(destination, &to, nullptr);
        HeapPtr<char> fromHolder(from), toHolder(to);
        if (FAILED(hr)) {
            if (!renameTried)
                result = hr;
            continue;
        }
        hr = RenameNative(from, to, replace != FALSE);
        if (SUCCEEDED(hr))
            return S_OK;
        result = hr;
        renameTried = true;
    }
    return result;
}

HRESULT ResolvePathNoCase(const WCHAR* path, WCHAR** actual) {
    VQ_RUNTIME_CHECK(path != nullptr && actual != nullptr);
    if (!path || !actual)
        return E_INVALIDARG;
    if (IsExistingFile(path))
        return WideStrDup(path, actual);
    const bool hasSlash = wcschr(path, L'/') != nullptr;
    WCHAR* directory = nullptr;
    HRESULT hr = hasSlash ? PathGetParent(path, &directory) : GetCurrentDir(&directory);
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> directoryHolder(directory);
    WCHAR** names = nullptr;
    uint32_t count = 0;
    hr = ListDirNames(directory, &names, &count);
    if (FAILED(hr))
        return hr;
    hr = E_FILE_NOT_FOUND;
    for (uint32_t i = 0; i < count && hr == E_FILE_NOT_FOUND; ++i) {
        // A bare name is matched against the bare entry names.
        if (!hasSlash) {
            if (wcscasecmp(names[i], path) == 0)
                hr = WideStrDup(names[i], actual);
            continue;
        }
        WCHAR* full = nullptr;
        const HRESULT joined = PathJoin(directory, names[i], &full);
        if (FAILED(joined)) {
            hr = joined;
            break;
        }
        if (wcscasecmp(full, path) == 0) {
            *actual = full;
            hr = S_OK;
        } else {
            free(full);
        }
    }
    FreeNames(names, count);
    return hr;
}

HRESULT CopyFileNoCase(const WCHAR* source, const WCHAR* destination, BOOL failIfExists) {
    WCHAR* actual = nullptr;
    const HRESULT hr = ResolvePathNoCase(source, &actual);
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> holder(actual);
    return CopyRegularFile(actual, destination, failIfExists);
}

HRESULT ReadWholeFileNoCase(const WCHAR* path, CountedString* data) {
    WCHAR* actual = nullptr;
    const HRESULT hr = ResolvePathNoCase(path, &actual);
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> holder(actual);
    return ReadWholeFileCountedString(actual, data);
}

int FileExistsNoCase(const WCHAR* path) {
    WCHAR* actual = nullptr;
    if (FAILED(ResolvePathNoCase(path, &actual)))
        return 0;
    free(actual);
    return 1;
}

// ---- Timed operations ----

HRESULT StatPathTimed(const WCHAR* path, uint32_t timeoutMs, void* context, uint32_t* mode) {
    VQ_RUNTIME_CHECK(path != nullptr && mode != nullptr);
    if (!path || !mode)
        return E_INVALIDARG;
    return RunTimed(2, path, timeoutMs, context, nullptr, mode);
}

HRESULT WriteWholeFileTimed(const WCHAR* path, uint32_t timeoutMs, void* context,
                            CountedString data) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    return RunTimed(4, path, timeoutMs, context, data, nullptr);
}
