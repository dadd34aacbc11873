// Secure wipe: the set-up of a wipe context, its worker (passes of direct
// writes, flush, truncation and deletion), the handle operations and the
// recursive wipe of a folder tree.
#include "runtime/securewipe.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/checks.h"
#include "runtime/files.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/textformats.h"
#include "runtime/threads.h"

namespace {

constexpr DWORD kFallbackSectorSize = 4096;
constexpr DWORD kMinSectorSize = 512;
constexpr DWORD kMaxSectorSize = 65536;

const BYTE kDefaultPattern[] = {0x00};
const WCHAR kFileStreamName[] = {0};

std::atomic<bool> g_directIoRefused{false};

HRESULT StatusFromErrno(int err) {
    return err ? HResultFromErrno(err) : E_FAIL;
}

// Direct I/O needs whole sectors; a block size the file system reports outside
// the plausible range of sector sizes is not trusted.
DWORD WipeSectorSize(DWORD reported) {
    if (reported < kMinSectorSize || reported > kMaxSectorSize || reported % kMinSectorSize != 0)
        return kFallbackSectorSize;
    return reported;
}

// One data stream of the file; on this platform only the file itself.
struct WipeStream {
    uint64_t size;
    const WCHAR* name;
};

} // namespace

struct WipeContext {
    ~WipeContext() {
        FileClose(file);
        if (buffer != MAP_FAILED)
            munmap(buffer, kWipeBlockSize);
        free(path);
        free(pattern);
    }

    // Held around every report; guards status, currentPass, done and the
    // writes of state (which is atomic so that a stop request can read it
    // without waiting for a running callback).
    CLockerMutex lock;
    std::atomic<DWORD> state{eWipeRunning};
    HRESULT status = S_OK;
    DWORD currentStream = 0;
    DWORD currentPass = 0;
    uint64_t done = 0;

    // Fixed at set-up, then used by the worker alone.
    FileHandle* file = nullptr;
    WCHAR* path = nullptr;
    uint64_t total = 0;
    std::vector<WipeStream> streams;
    BYTE* pattern = nullptr;
    DWORD passes = 0;
    DWORD sectorSize = kFallbackSectorSize;
    void* buffer = MAP_FAILED;
    bool direct = true;
    WipeProgressCallback callback = nullptr;
    void* data = nullptr;
    WipeCancelFlag cancel = nullptr;
    bool deleteAfter = false;
    bool detached = false;

    std::atomic<int> stop{0};

    // The worker thread of a wipe with a handle; joined exactly once.
    std::mutex joinLock;
    pthread_t thread{};
    bool threadStarted = false;
    bool threadJoined = false;
};

namespace {

// ---- Reports ----

bool StopAsked(WipeContext* c) {
    return c->stop.load() != 0 || (c->cancel && __atomic_load_n(c->cancel, __ATOMIC_ACQUIRE) != 0);
}

WipeProgress Snapshot(const WipeContext* c) {
    WipeProgress progress{};
    progress.state = c->state.load();
    progress.status = c->status;
    progress.streamName = c->streams.empty() ? kFileStreamName : c->streams[c->currentStream].name;
    progress.pass = c->currentPass;
    progress.done = c->done;
    progress.total = c->total;
    return progress;
}

// A report after a block: true when the wipe is to stop. Once a stop has been
// asked for, the state stays cancelled and the callback is not called again.
bool Report(WipeContext* c) {
    CLockerScope hold(c->lock);
    if (StopAsked(c)) {
        c->stop.store(1);
        c->state.store(eWipeCancelled);
        c->status = E_CANCEL;
        return true;
    }
    if (c->callback) {
        const WipeProgress progress = Snapshot(c);
        c->callback(&progress, c->data);
    }
    return false;
}

// The last report. A failure wins over a stop, so that a file left in place is
// never reported as wiped; a stopped wipe never reports success.
void FinalReport(WipeContext* c, HRESULT outcome) {
    CLockerScope hold(c->lock);
    const bool stopped = StopAsked(c);
    if (FAILED(outcome)) {
        c->state.store(eWipeFailed);
        c->status = outcome;
    } else if (stopped) {
        c->state.store(eWipeCancelled);
        c->status = E_CANCEL;
    } else {
        c->state.store(eWipeFinished);
        c->status = S_OK;
    }
    if (stopped) {
        c->stop.store(1);
        return;
    }
    if (c->callback) {
        const WipeProgress progress = Snapshot(c);
        c->callback(&progress, c->data);
    }
}

// ---- The worker ----

HRESULT WriteBlock(WipeContext* c, uint64_t offset, uint32_t length) {
    HRESULT hr = FileSeek(c->file, static_cast<int64_t>(offset), eFileSeekSet, nullptr);
    if (FAILED(hr))
        return hr;
    const BYTE* from = static_cast<const BYTE*>(c->buffer);
    while (length > 0) {
        uint32_t written = 0;
        hr = FileWrite(c->file, from, length, &written);
        if (FAILED(hr))
            return hr;
        if (written == 0)
            return E_FAIL;
        from += written;
        length -= written;
    }
    return S_OK;
}

// The length written for a block of `length` bytes: whole sectors, never more
// than the buffer holds (a sector size that does not divide 1 MiB could
// otherwise round a block past the buffer's end).
uint32_t RoundedLength(uint32_t length, DWORD sectorSize) {
    const uint64_t rounded =
        (static_cast<uint64_t>(length) + sectorSize - 1) / sectorSize * sectorSize;
    return rounded > kWipeBlockSize ? kWipeBlockSize : static_cast<uint32_t>(rounded);
}

// Every pass over every stream; S_OK also when stopped.
HRESULT WritePasses(WipeContext* c) {
    for (DWORD s = 0; s < c->streams.size(); ++s) {
        const uint64_t size = c->streams[s].size;
        for (DWORD pass = 0; pass < c->passes; ++pass) {
            memset(c->buffer, c->pattern[pass], kWipeBlockSize);
            {
                CLockerScope hold(c->lock);
                c->currentStream = s;
                c->currentPass = pass;
            }
            for (uint64_t offset = 0; offset < size; offset += kWipeBlockSize) {
                const uint64_t left = size - offset;
                const uint32_t length =
                    left < kWipeBlockSize ? static_cast<uint32_t>(left) : kWipeBlockSize;
                const HRESULT hr = WriteBlock(c, offset, RoundedLength(length, c->sectorSize));
                if (FAILED(hr))
                    return hr;
                {
                    CLockerScope hold(c->lock);
                    c->done += length;
                }
                if (Report(c))
                    return S_OK;
            }
            // Through the page cache a later pass would only replace this one
            // in memory: each pass goes to the device before the next starts.
            if (!c->direct && size > 0) {
                const HRESULT hr = FileFlush(c->file);
                if (FAILED(hr))
                    return hr;
            }
        }
    }
    return S_OK;
}

void RunWipe(WipeContext* c) {
    HRESULT hr = WritePasses(c);
    // Without a successful flush the overwrite is not known to be on the
    // device, so the wipe fails and the file stays for the caller to handle.
    if (SUCCEEDED(hr))
        hr = FileFlush(c->file);
    if (SUCCEEDED(hr) && c->deleteAfter) {
        // The truncation only returns the blocks early; the deletion decides.
        (void)FileSetSize(c->file, 0);
        FileClose(c->file);
        c->file = nullptr;
        hr = FsRemoveFile(c->path);
    } else {
        FileClose(c->file);
        c->file = nullptr;
    }
    FinalReport(c, hr);
}

void* WipeThread(void* argument) {
    WipeContext* c = static_cast<WipeContext*>(argument);
    RunWipe(c);
    if (c->detached)
        delete c;
    return nullptr;
}

// ---- Set-up ----

struct OpenRequest {
    const char* path;
    bool direct;
    blksize_t blockSize;
};

// Opens a regular file for writing without following a symbolic link, with
// direct I/O unless the file system refuses it. Non-regular files are refused
// before they are opened (opening a device or a FIFO can have effects of its
// own), and again after, should the name have changed in between.
HRESULT OpenForWipe(void* context, int* fd) {
    OpenRequest* request = static_cast<OpenRequest*>(context);
    struct stat st;
    if (lstat(request->path, &st) != 0)
        return StatusFromErrno(errno);
    if (S_ISLNK(st.st_mode))
        return HResultFromErrno(ELOOP);
    if (S_ISDIR(st.st_mode))
        return HResultFromErrno(EISDIR);
    if (!S_ISREG(st.st_mode))
        return E_DENIED;
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    if (request->direct && !g_directIoRefused.load()) {
        *fd = open(request->path, flags | O_DIRECT);
        if (*fd < 0 && errno != EINVAL)
            return StatusFromErrno(errno);
        if (*fd < 0)
            request->direct = false;
    } else {
        request->direct = false;
    }
    if (!request->direct) {
        *fd = open(request->path, flags);
        if (*fd < 0)
            return StatusFromErrno(errno);
    }
    if (fstat(*fd, &st) != 0)
        return StatusFromErrno(errno);
    if (!S_ISREG(st.st_mode))
        return E_DENIED;
    request->blockSize = st.st_blksize;
    return S_OK;
}

struct WipeRequest {
    const WCHAR* path;
    const BYTE* pattern;
    DWORD patternLength;
    WipeProgressCallback callback;
    void* data;
    BOOL asynchronous;
    BOOL detached;
    WipeCancelFlag cancel;
    WipeHandle* handle;
    BOOL deleteAfter;
    DWORD sectorSize;
};

HRESULT PrepareWipe(const WipeRequest& r, WipeContext* c) {
    c->pattern = static_cast<BYTE*>(malloc(r.patternLength));
    if (!c->pattern)
        return E_OUTOFMEMORY;
    memcpy(c->pattern, r.pattern, r.patternLength);
    c->passes = r.patternLength;
    HRESULT hr = WideStrDup(r.path, &c->path);
    if (FAILED(hr))
        return hr;
    char* narrow = nullptr;
    hr = WideToLocale(r.path, &narrow, nullptr);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> narrowHolder(narrow);
    OpenRequest open{narrow, true, 0};
    hr = FileOpenByCallback(OpenForWipe, &open, &c->file);
    if (FAILED(hr))
        return hr;
    c->direct = open.direct;
    c->sectorSize =
        WipeSectorSize(r.sectorSize ? r.sectorSize : static_cast<DWORD>(open.blockSize));
    uint64_t size = 0;
    hr = FileGetSize(c->file, &size);
    if (FAILED(hr))
        return hr;
    try {
        c->streams.push_back(WipeStream{size, kFileStreamName});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    c->total = size * c->passes;
    // Direct I/O needs a page-aligned buffer, which a mapping always is.
    c->buffer =
        mmap(nullptr, kWipeBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (c->buffer == MAP_FAILED)
        return StatusFromErrno(errno);
    c->callback = r.callback;
    c->data = r.data;
    c->cancel = r.cancel;
    c->deleteAfter = r.deleteAfter != FALSE;
    return S_OK;
}

HRESULT StartWipe(WipeRequest r) {
    VQ_RUNTIME_CHECK(r.path != nullptr);
    if (!r.path || !r.pattern || r.patternLength == 0)
        return E_INVALIDARG;
    if (!r.asynchronous && (r.handle || r.detached))
        return E_INVALIDARG;
    if (r.detached && r.handle)
        return E_INVALIDARG;
    // Nobody could ever stop or free an asynchronous wipe without a handle.
    if (r.asynchronous && !r.handle)
        r.detached = TRUE;

    std::unique_ptr<WipeContext> c(new (std::nothrow) WipeContext);
    if (!c)
        return E_OUTOFMEMORY;
    HRESULT hr = PrepareWipe(r, c.get());
    if (FAILED(hr))
        return hr;
    if (!r.asynchronous) {
        RunWipe(c.get());
        return c->status;
    }

    c->detached = r.detached != FALSE;
    pthread_attr_t attributes;
    int err = pthread_attr_init(&attributes);
    if (err != 0)
        return StatusFromErrno(err);
    if (c->detached)
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    WipeContext* context = c.release();
    // A detached worker may free the context at any moment after it starts:
    // nothing below touches the context in that mode.
    pthread_t detachedThread;
    const bool detached = context->detached;
    err = pthread_create(detached ? &detachedThread : &context->thread, &attributes, WipeThread,
                         context);
    pthread_attr_destroy(&attributes);
    if (err != 0) {
        delete context;
        return StatusFromErrno(err);
    }
    if (!detached) {
        context->threadStarted = true;
        *r.handle = context;
    }
    return S_OK;
}

HRESULT JoinWorker(WipeContext* c) {
    std::lock_guard<std::mutex> hold(c->joinLock);
    if (!c->threadStarted || c->threadJoined)
        return S_OK;
    if (pthread_equal(pthread_self(), c->thread))
        return HResultFromErrno(EDEADLK);
    const int err = pthread_join(c->thread, nullptr);
    if (err != 0)
        return StatusFromErrno(err);
    c->threadJoined = true;
    return S_OK;
}

} // namespace

HRESULT SecureWipeFile(const WCHAR* path, const BYTE* pattern, DWORD patternLength,
                       WipeProgressCallback callback, void* data, BOOL asynchronous,
                       WipeCancelFlag cancel, WipeHandle* handle, BOOL deleteAfter) {
    return StartWipe(WipeRequest{path, pattern, patternLength, callback, data, asynchronous, FALSE,
                                 cancel, handle, deleteAfter, 0});
}

HRESULT SecureWipeFileDetached(const WCHAR* path, const BYTE* pattern, DWORD patternLength,
                               WipeProgressCallback callback, void* data, WipeCancelFlag cancel,
                               BOOL deleteAfter) {
    return StartWipe(WipeRequest{path, pattern, patternLength, callback, data, TRUE, TRUE, cancel,
                                 nullptr, deleteAfter, 0});
}

HRESULT SecureWipeFileSync(const WCHAR* path, const BYTE* pattern, DWORD patternLength,
                           WipeProgressCallback callback, void* data,
                           const WipeSyncOptions* options) {
    const WipeSyncOptions none{};
    if (!options)
        options = &none;
    return StartWipe(WipeRequest{path, pattern, patternLength, callback, data, FALSE, FALSE,
                                 options->cancel, nullptr, options->deleteAfter,
                                 options->sectorSize});
}

HRESULT StopWipe(WipeHandle handle) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    if (!handle)
        return E_INVALIDARG;
    if (handle->state.load() != eWipeRunning || handle->stop.exchange(1) != 0)
        return S_FALSE;
    return JoinWorker(handle);
}

HRESULT LockWipe(WipeHandle handle) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    if (!handle)
        return E_INVALIDARG;
    return handle->lock.Lock();
}

void UnlockWipe(WipeHandle handle) {
    VQ_RUNTIME_CHECK(handle != nullptr);
    if (handle)
        handle->lock.Unlock();
}

HRESULT GetWipeProgress(WipeHandle handle, WipeProgress* progress) {
    VQ_RUNTIME_CHECK(handle != nullptr && progress != nullptr);
    if (!handle || !progress)
        return E_INVALIDARG;
    CLockerScope hold(handle->lock);
    if (FAILED(hold.Status()))
        return hold.Status();
    *progress = Snapshot(handle);
    return S_OK;
}

void CloseWipe(WipeHandle handle) {
    if (!handle)
        return;
    if (handle->state.load() == eWipeRunning)
        handle->stop.store(1);
    // The worker may still be finishing (flush, deletion) after its state
    // changed, so it is always joined before the context goes.
    const HRESULT hr = JoinWorker(handle);
    VQ_RUNTIME_CHECK(SUCCEEDED(hr));
    if (FAILED(hr))
        return; // leaked rather than freed under a running worker
    delete handle;
}

HRESULT GetDefaultWipePattern(const BYTE** pattern, DWORD* length) {
    VQ_RUNTIME_CHECK(pattern != nullptr && length != nullptr);
    if (!pattern || !length)
        return E_INVALIDARG;
    *pattern = kDefaultPattern;
    *length = sizeof kDefaultPattern;
    return S_OK;
}

// ---- Folder trees ----

namespace {

typedef std::vector<HeapPtr<WCHAR>> NameList;

// lstat of a wide path; errno tells why it failed.
bool LstatWide(const WCHAR* path, struct stat* st) {
    char* narrow = nullptr;
    if (FAILED(WideToLocale(path, &narrow, nullptr))) {
        errno = EINVAL;
        return false;
    }
    const int result = lstat(narrow, st);
    const int err = errno;
    free(narrow);
    errno = err;
    return result == 0;
}

// Every entry of folder (an empty or missing folder gives none). The names are
// collected before anything is removed, so that removals do not disturb the
// listing and no directory stays open during the recursion.
HRESULT ListEntries(const WCHAR* folder, NameList* names) {
    DirEnum* enumeration = nullptr;
    WCHAR* name = nullptr;
    HRESULT hr =
        DirEnumOpen(folder, L"*", &enumeration, &name, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (hr == E_FILE_NOT_FOUND)
        return S_OK;
    if (FAILED(hr))
        return hr;
    while (SUCCEEDED(hr)) {
        try {
            names->emplace_back(name);
        } catch (const std::bad_alloc&) {
            free(name);
            DirEnumClose(enumeration);
            return E_OUTOFMEMORY;
        }
        name = nullptr;
        hr = DirEnumNext(enumeration, &name, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    DirEnumClose(enumeration);
    return hr == E_NO_MORE_FILES ? S_OK : hr;
}

struct TreeWipe {
    const BYTE* pattern;
    DWORD length;
    bool incomplete;
};

void WipeEntry(TreeWipe* w, const WCHAR* child) {
    struct stat st;
    if (!LstatWide(child, &st)) {
        if (errno != ENOENT)
            w->incomplete = true;
        return;
    }
    if (S_ISDIR(st.st_mode))
        return; // a subfolder that could not be removed; already counted
    if (!S_ISREG(st.st_mode)) {
        // A link is removed as a link; its target is not ours to touch.
        if (FAILED(FsRemoveFile(child)))
            w->incomplete = true;
        return;
    }
    FsSetAttributes(child, eFileAttributeNormal);
    WipeSyncOptions options{0, nullptr, TRUE};
    if (SUCCEEDED(SecureWipeFileSync(child, w->pattern, w->length, nullptr, nullptr, &options)))
        return;
    w->incomplete = true;
    FsRemoveFile(child);
}

HRESULT WipeTree(TreeWipe* w, const WCHAR* folder, bool removeFolder) {
    for (int round = 0; round < 2; ++round) {
        NameList names;
        if (FAILED(ListEntries(folder, &names)))
            w->incomplete = true;
        for (const auto& name : names) {
            WCHAR* child = nullptr;
            const HRESULT hr = PathJoin(folder, name.get(), &child);
            if (FAILED(hr))
                return hr;
            HeapPtr<WCHAR> childHolder(child);
            if (round == 1) {
                WipeEntry(w, child);
                continue;
            }
            struct stat st;
            if (LstatWide(child, &st) && S_ISDIR(st.st_mode)) {
                const HRESULT sub = WipeTree(w, child, true);
                if (FAILED(sub))
                    return sub;
            }
        }
    }
    if (removeFolder && FAILED(FsRemoveDir(folder)))
        w->incomplete = true;
    return S_OK;
}

} // namespace

HRESULT WipeFolderTree(const WCHAR* folder, BOOL removeFolder) {
    VQ_RUNTIME_CHECK(folder != nullptr);
    if (!folder)
        return E_INVALIDARG;
    BYTE* bytes = nullptr;
    size_t count = 0;
    HRESULT hr = HexTextToBytes(L"0x00", &bytes, &count);
    if (FAILED(hr))
        return hr;
    HeapPtr<BYTE> pattern(bytes);
    if (!bytes || count == 0)
        return E_FAIL;

    struct stat st;
    if (!LstatWide(folder, &st))
        return errno == ENOENT ? S_OK : S_FALSE;
    if (S_ISLNK(st.st_mode)) {
        if (removeFolder)
            FsRemoveFile(folder);
        return S_FALSE;
    }
    if (!S_ISDIR(st.st_mode))
        return S_FALSE;
    TreeWipe w{bytes, static_cast<DWORD>(count), false};
    hr = WipeTree(&w, folder, removeFolder != FALSE);
    if (FAILED(hr))
        return hr;
    return w.incomplete ? S_FALSE : S_OK;
}

void SetWipeDirectIoRefusedForTesting(BOOL refused) {
    g_directIoRefused.store(refused != FALSE);
}
