/*
 * Writes trace lines to files of UTF-32LE text. Threads share a TraceFile through its recursive
 * mutex, and processes share the file through flock around each write. Text collects in a pending
 * buffer that holds one level at a time. WriteOut turns it into a whole line (prefix, optional
 * date and time, level tag, indent) and sends it to the file or, while deferred, to a memory
 * buffer that is written when deferral ends or the trace is destroyed. TraceOpen installs the
 * global trace and TraceCreateDefault the default one, which is the trace a null argument resolves
 * to. Every public writer goes through WithTrace, which resolves the trace, locks it and maps
 * bad_alloc to E_OUTOFMEMORY. The file also holds log-path helpers and a Qt message handler.
 */
#include "runtime/trace.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <memory>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include "runtime/catalogue.h"
#include "runtime/checks.h"
#include "runtime/files.h"
#include "runtime/heap.h"
#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"

namespace {

// The most WCHARs one pending line holds. AddText and AddLines cut longer text at this length, and
// anything that overflows is dropped.
constexpr uint32_t kMaxText = 1023;
// pendingLevel's value when nothing is pending. WriteOut then clears the buffer instead of
// emitting a line.
constexpr int kNoLevel = 4;

} // namespace

// State of one trace. After creation its fields are read and changed under `mutex`, which is
// recursive so that a WithTrace body may call public functions on the same trace again
// (TraceWriteList calls TraceIndentPush).
struct TraceFile {
    pthread_mutex_t mutex;
    std::wstring path;
    std::string nativePath;
    std::wstring programName; // for the first line of each file
    std::wstring prefix;      // "[<process>:<pid>] "
    // Emit reads kTraceDate and kTraceNoTime from here; kTraceDaily and kTraceDeferred take effect
    // only at creation.
    uint32_t flags = 0;
    bool daily = false;
    // A FileTimeNow value. The first WriteOut after it passes rotates the file and moves this one
    // day past that moment.
    uint64_t nextRotation = 0;
    // -1 while no file is open, which is always the case while deferred; WriteToFile then drops
    // lines.
    int fd = -1;
    bool deferred = false;
    std::wstring deferredText;
    // The current unfinished line, NUL-terminated, with pendingLength <= kMaxText.
    WCHAR pending[kMaxText + 1] = {};
    uint32_t pendingLength = 0;
    int pendingLevel = kNoLevel;
    // Spaces that Emit puts before each line's text. indentStack records each push's amount, so a
    // pop removes exactly what its push added.
    std::wstring indent;
    std::vector<uint32_t> indentStack;
};

namespace {

// Set only by TraceOpen and cleared by TraceClose, both through atomic operations, so two racing
// openers cannot both install a trace.
std::atomic<TraceFile*> g_trace{nullptr};
// What Resolve returns for a null trace argument; TraceGetGlobal and TraceWriteList use g_trace
// instead.
std::atomic<TraceFile*> g_default{nullptr};

TraceFile* Resolve(TraceFile* trace) {
    return trace ? trace : g_default.load();
}

// Holds the trace object's mutex; the file itself is locked only around each
// write, with flock, which is what excludes the other processes.
class TraceLock {
public:
    // The mutex error is kept as a status so that the destructor unlocks only a mutex this object
    // locked.
    explicit TraceLock(TraceFile* trace) : m_trace(trace) {
        m_status = HResultFromErrno(pthread_mutex_lock(&trace->mutex));
    }
    ~TraceLock() {
        if (SUCCEEDED(m_status))
            pthread_mutex_unlock(&m_trace->mutex);
    }
    TraceLock(const TraceLock&) = delete;
    TraceLock& operator=(const TraceLock&) = delete;
    HRESULT status() const { return m_status; }

private:
    TraceFile* m_trace;
    HRESULT m_status;
};

// Takes the exclusive flock and retries while a signal interrupts it. Any other failure leaves the
// loop, and the write goes ahead without the lock.
class FileLock {
public:
    explicit FileLock(int fd) : m_fd(fd) {
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() { flock(m_fd, LOCK_UN); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd;
};

// Loops because write may take fewer bytes than asked. An interrupted call is retried, and an
// error or zero-byte write returns false with the earlier bytes already in the file.
bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The text as UTF-32LE bytes.
std::string Utf32Le(const WCHAR* text, size_t count) {
    // Least significant byte first, whatever the host order. L'A' (0x41) becomes 41 00 00 00.
    std::string bytes(count * 4, '\0');
    for (size_t i = 0; i < count; ++i) {
        const uint32_t c = static_cast<uint32_t>(text[i]);
        bytes[4 * i] = static_cast<char>(c & 0xFF);
        bytes[4 * i + 1] = static_cast<char>((c >> 8) & 0xFF);
        bytes[4 * i + 2] = static_cast<char>((c >> 16) & 0xFF);
        bytes[4 * i + 3] = static_cast<char>((c >> 24) & 0xFF);
    }
    return bytes;
}

// The four bytes OpenTraceFd writes at the start of a file it finds empty, ahead of the Utf32Le
// lines.
const char kByteOrderMark[4] = {'\xFF', '\xFE', '\0', '\0'};

// Opens (creating when missing) the trace file. The directory is shared and
// the name predictable, so a link, a non-regular file or a file of another
// user is refused rather than written through.
HRESULT OpenTraceFd(const std::string& path, int* fdOut) {
    // O_NOFOLLOW refuses a symbolic link as the last path part. O_NONBLOCK keeps the open from
    // hanging on a FIFO before fstat can refuse it. O_APPEND makes each write land at the end even
    // when several processes write. 0600 applies only to a new file.
    const int fd =
        open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return HResultFromErrno(errno);
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        close(fd);
        return E_DENIED;
    }
    // Clears O_NONBLOCK again for the writes; F_SETFL ignores the access-mode bits and keeps
    // O_APPEND.
    fcntl(fd, F_SETFL, O_RDWR | O_APPEND);
    // Removes any group or other permission bits from a file that already existed.
    if ((info.st_mode & 0077) != 0 && fchmod(fd, 0600) != 0) {
        const HRESULT hr = HResultFromErrno(errno);
        close(fd);
        return hr;
    }
    {
        // Whoever finds the file empty gives it its byte-order mark.
        FileLock lock(fd);
        // The size is read only while the flock is held, so of two processes opening at once only
        // one sees size 0 and writes the mark.
        struct stat now;
        if (fstat(fd, &now) == 0 && now.st_size == 0)
            WriteAll(fd, kByteOrderMark, sizeof kByteOrderMark);
    }
    *fdOut = fd;
    return S_OK;
}

// Does nothing while a file is open, so callers may call it again without leaking descriptors.
HRESULT TraceOpenFile(TraceFile* t) {
    if (t->fd >= 0)
        return S_OK;
    return OpenTraceFd(t->nativePath, &t->fd);
}

void TraceCloseFile(TraceFile* t) {
    if (t->fd >= 0) {
        close(t->fd);
        t->fd = -1;
    }
}

// True when the path no longer names the file we hold (another process rotated it).
bool FileWasReplaced(const TraceFile* t) {
    // Compares device and inode of the held descriptor with what the path names now. lstat makes a
    // link placed at the path count as a replacement, and failure of either stat counts as
    // replaced too.
    struct stat held, named;
    if (fstat(t->fd, &held) != 0)
        return true;
    if (lstat(t->nativePath.c_str(), &named) != 0)
        return true;
    return held.st_dev != named.st_dev || held.st_ino != named.st_ino;
}

// Conversion happens before the flock, which is then held only for the write. When the path was
// replaced, the file is reopened, and O_CREAT makes a new empty file with its mark. If the reopen
// fails the line is lost.
void WriteToFile(TraceFile* t, const std::wstring& line) {
    if (t->fd < 0)
        return;
    const std::string bytes = Utf32Le(line.data(), line.size());
    if (FileWasReplaced(t)) {
        TraceCloseFile(t);
        if (FAILED(TraceOpenFile(t)))
            return;
    }
    FileLock lock(t->fd);
    WriteAll(t->fd, bytes.data(), bytes.size());
}

// The tags are padded to one width so the text lines up. Any level other than 0, 1, 2 and 4 gets
// no tag.
const WCHAR* LevelTag(int level) {
    switch (level) {
    case 0:
        return L"ERROR    ";
    case 1:
        return L"WARNING  ";
    case 2:
    case 4:
        return L"INFO     ";
    default:
        return L"";
    }
}

// Composes one whole line and sends it to the file or the deferred buffer.
void Emit(TraceFile* t, int level, const WCHAR* text, const DateTime& now) {
    // For time 09:05:03 the %02u fields give "09:05:03 ". The line is prefix, date when kTraceDate
    // is set, time unless kTraceNoTime is set, tag, indent, text and newline, and every piece is
    // at most 32 WCHARs.
    std::wstring line = t->prefix;
    WCHAR piece[32];
    if (t->flags & kTraceDate) {
        swprintf(piece, 32, L"%04u-%02u-%02u ", now.wYear, now.wMonth, now.wDay);
        line += piece;
    }
    if (!(t->flags & kTraceNoTime)) {
        swprintf(piece, 32, L"%02u:%02u:%02u ", now.wHour, now.wMinute, now.wSecond);
        line += piece;
    }
    line += LevelTag(level);
    line += t->indent;
    line += text;
    line += L'\n';
    if (t->deferred)
        t->deferredText += line;
    else
        WriteToFile(t, line);
}

// The banner goes through Emit, so it gets the prefix, the time and the indent like any line. It
// is skipped when formatting fails.
void EmitFirstLine(TraceFile* t, const DateTime& now) {
    WCHAR* text = nullptr;
    if (SUCCEEDED(
            FormatAlloc(&text, L"======== %ls <%ls>", t->programName.c_str(), FormatNowStatic()))) {
        Emit(t, kTracePlain, text, now);
        free(text);
    }
}

void ClearPending(TraceFile* t) {
    t->pendingLength = 0;
    t->pending[0] = L'\0';
    t->pendingLevel = kNoLevel;
}

// Emits the pending line, after a rotation when one is due. A deferred trace only moves
// nextRotation forward. If the reopen after rotation fails, the line is dropped and fd stays -1,
// so later lines are dropped until something reopens the file.
void WriteOut(TraceFile* t) {
    if (t->pendingLevel == kNoLevel) {
        ClearPending(t);
        return;
    }
    DateTime now = {};
    GetLocalDateTime(&now);
    if (t->daily) {
        uint64_t fileTime = 0;
        if (SUCCEEDED(FileTimeNow(&fileTime)) && fileTime > t->nextRotation) {
            t->nextRotation = fileTime + kFileTimeDay;
            if (!t->deferred) {
                TraceCloseFile(t);
                (void)TraceRotate(t->path.c_str(), 0);
                if (FAILED(TraceOpenFile(t))) {
                    ClearPending(t);
                    return;
                }
                EmitFirstLine(t, now);
            }
        }
    }
    Emit(t, t->pendingLevel, t->pending, now);
    ClearPending(t);
}

// A different level first writes out what is pending, so one line never mixes levels. Example:
// 1000 WCHARs pending and 50 more added leaves room for 23, and the other 27 are lost. A null text
// adds nothing but still sets the level.
void AddText(TraceFile* t, int level, const WCHAR* text) {
    if (t->pendingLevel != kNoLevel && t->pendingLevel != level)
        WriteOut(t);
    const size_t length = text ? wcsnlen(text, kMaxText) : 0;
    const size_t room = kMaxText - t->pendingLength;
    const size_t take = length < room ? length : room;
    wmemcpy(t->pending + t->pendingLength, text, take);
    t->pendingLength += static_cast<uint32_t>(take);
    t->pending[t->pendingLength] = L'\0';
    t->pendingLevel = level;
}

// A null format or failed formatting adds empty text at this level, so a following WriteOut emits
// an empty line.
void AddFormatted(TraceFile* t, int level, const WCHAR* format, va_list arguments) {
    WCHAR* text = nullptr;
    if (format == nullptr || FAILED(FormatAllocV(&text, format, arguments)))
        text = nullptr;
    AddText(t, level, text ? text : L"");
    free(text);
}

// Splits at each CR or LF and writes out every non-empty piece, so "a\r\nb" writes "a" (the empty
// piece between CR and LF is skipped) and leaves "b" pending. The first piece joins any pending
// text of the same level, and the input is cut to kMaxText before splitting.
void AddLines(TraceFile* t, int level, const WCHAR* text) {
    std::wstring all(text, wcsnlen(text, kMaxText));
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] != L'\r' && all[i] != L'\n')
            continue;
        if (i > start) {
            AddText(t, level, all.substr(start, i - start).c_str());
            WriteOut(t);
        }
        start = i + 1;
    }
    if (start < all.size())
        AddText(t, level, all.c_str() + start);
}

// Runs `body` on the resolved trace under its lock; a null trace without a
// default does nothing. The line buffers are std:: strings: a body that runs
// out of memory answers E_OUTOFMEMORY (the lock is scoped).
template <typename Body> HRESULT WithTrace(TraceFile* trace, Body body) {
    TraceFile* t = Resolve(trace);
    if (t == nullptr)
        return S_OK;
    // The mutex is recursive, so a body may call public functions that take this same lock again.
    TraceLock lock(t);
    if (FAILED(lock.status()))
        return lock.status();
    try {
        body(t);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// The file-name part of the executable's path, or "?" when the path cannot be had. HeapPtr frees
// the path after the copy.
void ExeBaseName(std::wstring* name) {
    WCHAR* exe = nullptr;
    if (SUCCEEDED(GetProcessExePath(0, &exe)) && exe != nullptr) {
        HeapPtr<WCHAR> exeHolder(exe);
        *name = PathFileNamePtr(exe);
    } else {
        *name = L"?";
    }
}

// Flushes the pending line. A deferred trace then opens its file once and writes all the deferred
// text in one go. The lock's scope ends before pthread_mutex_destroy, because a locked mutex must
// not be destroyed.
void DestroyTrace(TraceFile* t) {
    if (t == nullptr)
        return;
    {
        TraceLock lock(t);
        // Without memory for the last lines they are lost; the trace is still
        // closed and freed.
        try {
            WriteOut(t);
            if (t->deferred && !t->deferredText.empty() &&
                SUCCEEDED(OpenTraceFd(t->nativePath, &t->fd)))
                WriteToFile(t, t->deferredText);
        } catch (const std::bad_alloc&) {
        }
        TraceCloseFile(t);
    }
    pthread_mutex_destroy(&t->mutex);
    delete t;
}

} // namespace

// ===================================================================
// Opening and state
// ===================================================================

HRESULT ProcessNameByPid(pid_t pid, WCHAR** name) {
    // Reads the first line ps prints for the pid. It keeps what follows the last '/', trims
    // whitespace and the newline, and returns E_FAIL when ps prints nothing.
    VQ_RUNTIME_CHECK(name != nullptr);
    if (name == nullptr)
        return E_INVALIDARG;
    char command[64];
    // The pid is formatted as a decimal int, so the command line holds only digits besides the
    // fixed text.
    snprintf(command, sizeof command, "ps -o comm= -p %d", static_cast<int>(pid));
    FILE* pipe = popen(command, "r");
    if (pipe == nullptr)
        return HResultFromErrno(errno ? errno : ENOMEM);
    char line[4096];
    const bool got = fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    if (!got)
        return E_FAIL;
    WCHAR* wide = nullptr;
    HRESULT hr = Utf8ToWide(line, &wide, nullptr);
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> holder(wide);
    const WCHAR* slash = wcsrchr(wide, L'/');
    return WideStrTrim(name, slash ? slash + 1 : wide, 0, L" \t\r\n");
}

// Shifts the generations deepest first. With depth 0 on x.kct, the next name is x.1.kct, whose own
// turn strips ".1" and makes x.2.kct, and so on. The turn on x.4.kct moves it to x.5.kct over
// whatever is there, because depth 5 returns at once. A missing file ends the chain there.
HRESULT TraceRotate(const WCHAR* path, int depth) try {
    if (path == nullptr)
        return E_INVALIDARG;
    if (depth > 4)
        return S_OK;
    struct stat info;
    char* native = nullptr;
    HRESULT hr = WideToLocale(path, &native, nullptr);
    if (FAILED(hr))
        return hr;
    const bool exists = lstat(native, &info) == 0;
    free(native);
    if (!exists)
        return S_OK;
    // x.kct -> x.1.kct; x.N.kct -> x.(N+1).kct
    const WCHAR* dot = PathExtensionDotPtr(path);
    std::wstring base(path, static_cast<size_t>(dot - path));
    // From depth 1 on, the name ends in the ".N" this function added. It is cut only when that dot
    // lies after the last '/', so a dot in a directory name stays.
    if (depth >= 1) {
        const size_t generation = base.find_last_of(L'.');
        if (generation != std::wstring::npos && base.find(L'/', generation) == std::wstring::npos)
            base.resize(generation);
    }
    WCHAR* next = nullptr;
    hr = FormatAlloc(&next, L"%ls.%d%ls", base.c_str(), depth + 1, dot);
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> nextHolder(next);
    hr = TraceRotate(next, depth + 1);
    if (FAILED(hr))
        return hr;
    return FsMove(path, next, eFsMoveReplace | eFsMoveCopyAllowed);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// Builds "<program>_<user>.kct" in GetTempDir's directory, with the program's extension removed:
// "tool.bin" for user u gives "tool_u.kct". An existing file there is rotated away so the new
// trace starts a fresh file.
HRESULT TracePathBuild(const WCHAR* programPath, WCHAR** path) try {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (path == nullptr)
        return E_INVALIDARG;
    std::wstring program;
    if (programPath != nullptr)
        program = PathFileNamePtr(programPath);
    else
        ExeBaseName(&program);
    const size_t dot = program.find_last_of(L'.');
    if (dot != std::wstring::npos)
        program.resize(dot);
    CountedString user = nullptr;
    HRESULT hr = QueryUserName(&user);
    if (FAILED(hr))
        return hr;
    WCHAR* name = nullptr;
    hr = FormatAlloc(&name, L"%ls_%ls", program.c_str(), user);
    CountedStringFree(user);
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> nameHolder(name);
    WCHAR* directory = nullptr;
    hr = GetTempDir(&directory);
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> directoryHolder(directory);
    WCHAR* joined = nullptr;
    hr = PathJoin(directory, name, &joined);
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> joinedHolder(joined);
    WCHAR* result = nullptr;
    hr = FormatAlloc(&result, L"%ls.kct", joined);
    if (FAILED(hr))
        return hr;
    (void)TraceRotate(result, 0);
    VQ_RUNTIME_CHECK(!IsExistingFile(result));
    *path = result;
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// Builds the trace and opens its file unless kTraceDeferred is set. It is published through *trace
// only when every step succeeded.
HRESULT TraceFileCreate(const WCHAR* path, uint32_t flags, TraceFile** trace) try {
    VQ_RUNTIME_CHECK(path != nullptr && trace != nullptr);
    if (path == nullptr || trace == nullptr)
        return E_INVALIDARG;
    std::unique_ptr<TraceFile> t(new (std::nothrow) TraceFile);
    if (!t)
        return E_OUTOFMEMORY;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&t->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    // From here on the mutex must be destroyed on every path.
    struct MutexHolder {
        TraceFile* t;
        ~MutexHolder() {
            if (t)
                pthread_mutex_destroy(&t->mutex);
        }
    } holder{t.get()};

    if (flags & kTraceDaily) {
        uint64_t now = 0;
        // If FileTimeNow fails, now stays 0 and the first rotation falls due one day after time
        // zero, so the first WriteOut that reads the clock rotates.
        FileTimeNow(&now);
        t->daily = true;
        t->nextRotation = now + kFileTimeDay;
    }
    const unsigned pid = static_cast<unsigned>(getpid());
    WCHAR* process = nullptr;
    // Falls back to the executable's name, and to "?" when even the copy fails. The prefix looks
    // like "[name:1234] ".
    if (FAILED(ProcessNameByPid(static_cast<pid_t>(pid), &process)) || process == nullptr) {
        std::wstring exe;
        ExeBaseName(&exe);
        WideStrDup(exe.c_str(), &process);
    }
    WCHAR* prefix = nullptr;
    HRESULT hr = FormatAlloc(&prefix, L"[%ls:%u] ", process ? process : L"?", pid);
    free(process);
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> prefixHolder(prefix);
    t->prefix = prefix;
    t->flags = flags;
    t->path = path;
    ExeBaseName(&t->programName);
    char* native = nullptr;
    hr = WideToLocale(path, &native, nullptr);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> nativeHolder(native);
    t->nativePath = native;
    if (flags & kTraceDeferred) {
        t->deferred = true;
    } else {
        hr = TraceOpenFile(t.get());
        if (FAILED(hr))
            return hr;
    }
    // Disarms the holder before release, so the published trace keeps a live mutex.
    holder.t = nullptr;
    *trace = t.release();
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

void TraceFileDestroy(TraceFile* trace) {
    DestroyTrace(trace);
}

// The early check only saves work; the compare-exchange decides between racing openers, and the
// losing trace is destroyed. A given programPath replaces the executable name in the banner, which
// a deferred trace keeps in memory.
HRESULT TraceOpen(uint32_t flags, const WCHAR* programPath) {
    if (g_trace.load() != nullptr)
        return E_ALREADY_INITIALIZED;
    WCHAR* path = nullptr;
    HRESULT hr = TracePathBuild(programPath, &path);
    if (FAILED(hr))
        return hr;
    HeapPtr<WCHAR> pathHolder(path);
    TraceFile* t = nullptr;
    hr = TraceFileCreate(path, flags, &t);
    if (FAILED(hr))
        return hr;
    try {
        if (programPath != nullptr)
            t->programName = PathFileNamePtr(programPath);
        TraceLock lock(t);
        DateTime now = {};
        GetLocalDateTime(&now);
        EmitFirstLine(t, now);
    } catch (const std::bad_alloc&) {
        DestroyTrace(t);
        return E_OUTOFMEMORY;
    }
    TraceFile* expected = nullptr;
    if (!g_trace.compare_exchange_strong(expected, t)) {
        DestroyTrace(t);
        return E_ALREADY_INITIALIZED;
    }
    return S_OK;
}

TraceFile* TraceGetGlobal() {
    return g_trace.load();
}

int TraceIsOpen() {
    return g_trace.load() != nullptr ? 1 : 0;
}

// Takes the pointer out atomically, so only one caller destroys the trace; a null pointer does
// nothing.
void TraceClose() {
    DestroyTrace(g_trace.exchange(nullptr));
}

// S_OK whether this call created the default trace or one already existed; *created tells which.
// No banner is written for it.
HRESULT TraceCreateDefault(const WCHAR* path, uint32_t flags, BOOL* created) {
    if (created)
        *created = FALSE;
    if (g_default.load() != nullptr)
        return S_OK;
    TraceFile* t = nullptr;
    HRESULT hr = TraceFileCreate(path, flags, &t);
    if (FAILED(hr))
        return hr;
    TraceFile* expected = nullptr;
    if (!g_default.compare_exchange_strong(expected, t)) {
        DestroyTrace(t);
        return S_OK;
    }
    if (created)
        *created = TRUE;
    return S_OK;
}

void TraceCloseDefault() {
    DestroyTrace(g_default.exchange(nullptr));
}

int TraceIsAvailable(TraceFile* trace) {
    return Resolve(trace) != nullptr ? 1 : 0;
}

// Unlike the writers, which do nothing for a missing trace, this returns E_NOT_INITIALIZED. A
// positive WideStrDup status becomes S_OK.
HRESULT TraceGetPath(TraceFile* trace, WCHAR** path) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (path == nullptr)
        return E_INVALIDARG;
    TraceFile* t = Resolve(trace);
    if (t == nullptr)
        return E_NOT_INITIALIZED;
    TraceLock lock(t);
    if (FAILED(lock.status()))
        return lock.status();
    HRESULT hr = WideStrDup(t->path.c_str(), path);
    return hr > 0 ? S_OK : hr;
}

// Turning deferral on closes the file. Turning it off reopens the file and writes the whole buffer
// in one write. The buffer is freed even when the reopen fails, and that failure is what the call
// returns.
HRESULT TraceSetDeferred(TraceFile* trace, BOOL on) {
    HRESULT result = S_OK;
    HRESULT hr = WithTrace(trace, [&](TraceFile* t) {
        if (on) {
            t->deferred = true;
            TraceCloseFile(t);
            return;
        }
        if (!t->deferred)
            return;
        t->deferred = false;
        result = TraceOpenFile(t);
        if (SUCCEEDED(result) && !t->deferredText.empty())
            WriteToFile(t, t->deferredText);
        t->deferredText.clear();
        t->deferredText.shrink_to_fit();
    });
    return FAILED(hr) ? hr : result;
}

// ===================================================================
// Writing
// ===================================================================

HRESULT TraceAppendV(TraceFile* trace, int level, const WCHAR* format, va_list arguments) {
    // Append variants leave the text pending, so later appends of the same level extend the line.
    // Write variants also call WriteOut.
    return WithTrace(trace, [&](TraceFile* t) { AddFormatted(t, level, format, arguments); });
}

HRESULT TraceAppend(TraceFile* trace, int level, const WCHAR* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    HRESULT hr = TraceAppendV(trace, level, format, arguments);
    va_end(arguments);
    return hr;
}

HRESULT TraceWriteV(TraceFile* trace, int level, const WCHAR* format, va_list arguments) {
    return WithTrace(trace, [&](TraceFile* t) {
        AddFormatted(t, level, format, arguments);
        WriteOut(t);
    });
}

HRESULT TraceWrite(TraceFile* trace, int level, const WCHAR* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    HRESULT hr = TraceWriteV(trace, level, format, arguments);
    va_end(arguments);
    return hr;
}

namespace {

// The filled catalogue text is added as it is: arguments that carry '%' (file
// names, messages from outside) must not be read as a second format.
HRESULT AddId(TraceFile* trace, int level, uint32_t id, va_list arguments, bool writeOut) {
    return WithTrace(trace, [&](TraceFile* t) {
        WCHAR* text = FormatCatalogMessageV(id, arguments);
        // A null text adds nothing but still sets the level, so a write-out emits an empty line.
        AddText(t, level, text);
        FreeCatalogString(text);
        if (writeOut)
            WriteOut(t);
    });
}

HRESULT AddStatus(TraceFile* trace, int level, uint32_t code, va_list arguments, bool writeOut) {
    return WithTrace(trace, [&](TraceFile* t) {
        // The text is added verbatim through AddText, like AddId's.
        WCHAR* text = FormatErrorMessageV(code, L"0x%08X", arguments);
        AddText(t, level, text);
        FreeErrorMessage(text);
        if (writeOut)
            WriteOut(t);
    });
}

HRESULT AddLinesV(TraceFile* trace, int level, const WCHAR* format, va_list arguments,
                  bool writeOut) {
    return WithTrace(trace, [&](TraceFile* t) {
        WCHAR* text = nullptr;
        if (format == nullptr || FAILED(FormatAllocV(&text, format, arguments)))
            text = nullptr;
        AddLines(t, level, text ? text : L"");
        free(text);
        if (writeOut)
            WriteOut(t);
    });
}

// The dump goes through AddText, not AddLines, so it is one pending entry cut at kMaxText WCHARs.
// Null data or zero length adds empty text.
HRESULT AddHex(TraceFile* trace, int level, const BYTE* data, uint32_t length, bool writeOut) {
    return WithTrace(trace, [&](TraceFile* t) {
        WCHAR* text = nullptr;
        if (data == nullptr || length == 0 ||
            FAILED(FormatHexDumpCrLf(data, length, 0, 1, 32, &text)))
            text = nullptr;
        AddText(t, level, text ? text : L"");
        free(text);
        if (writeOut)
            WriteOut(t);
    });
}

} // namespace

HRESULT TraceAppendIdV(TraceFile* trace, int level, uint32_t id, va_list arguments) {
    return AddId(trace, level, id, arguments, false);
}

// The va_list is consumed once by AddId, and va_end follows after it returns.
HRESULT TraceAppendId(TraceFile* trace, int level, uint32_t id, ...) {
    va_list arguments;
    va_start(arguments, id);
    HRESULT hr = AddId(trace, level, id, arguments, false);
    va_end(arguments);
    return hr;
}

HRESULT TraceWriteIdV(TraceFile* trace, int level, uint32_t id, va_list arguments) {
    return AddId(trace, level, id, arguments, true);
}

HRESULT TraceWriteId(TraceFile* trace, int level, uint32_t id, ...) {
    va_list arguments;
    va_start(arguments, id);
    HRESULT hr = AddId(trace, level, id, arguments, true);
    va_end(arguments);
    return hr;
}

HRESULT TraceAppendStatus(TraceFile* trace, int level, uint32_t code, ...) {
    va_list arguments;
    va_start(arguments, code);
    HRESULT hr = AddStatus(trace, level, code, arguments, false);
    va_end(arguments);
    return hr;
}

HRESULT TraceWriteStatusV(TraceFile* trace, int level, uint32_t code, va_list arguments) {
    return AddStatus(trace, level, code, arguments, true);
}

HRESULT TraceWriteStatus(TraceFile* trace, int level, uint32_t code, ...) {
    va_list arguments;
    va_start(arguments, code);
    HRESULT hr = AddStatus(trace, level, code, arguments, true);
    va_end(arguments);
    return hr;
}

HRESULT TraceAppendLinesV(TraceFile* trace, int level, const WCHAR* format, va_list arguments) {
    return AddLinesV(trace, level, format, arguments, false);
}

HRESULT TraceAppendLines(TraceFile* trace, int level, const WCHAR* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    HRESULT hr = AddLinesV(trace, level, format, arguments, false);
    va_end(arguments);
    return hr;
}

HRESULT TraceWriteLinesV(TraceFile* trace, int level, const WCHAR* format, va_list arguments) {
    return AddLinesV(trace, level, format, arguments, true);
}

HRESULT TraceWriteLines(TraceFile* trace, int level, const WCHAR* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    HRESULT hr = AddLinesV(trace, level, format, arguments, true);
    va_end(arguments);
    return hr;
}

HRESULT TraceAppendHex(TraceFile* trace, int level, const BYTE* data, uint32_t length) {
    return AddHex(trace, level, data, length, false);
}

HRESULT TraceWriteHex(TraceFile* trace, int level, const BYTE* data, uint32_t length) {
    return AddHex(trace, level, data, length, true);
}

// ===================================================================
// Indentation
// ===================================================================

HRESULT TraceIndentPush(TraceFile* trace, uint32_t amount) {
    // An amount of 0 still pushes an entry, so pops stay matched. Indent is applied in Emit, so it
    // affects the pending line at its write-out.
    return WithTrace(trace, [&](TraceFile* t) {
        // Both reserved first, so the stack and the indent change together.
        t->indentStack.reserve(t->indentStack.size() + 1);
        t->indent.reserve(t->indent.size() + amount);
        t->indentStack.push_back(amount);
        t->indent.append(amount, L' ');
    });
}

// A pop with no push does nothing. The size check keeps resize from wrapping when the indent is
// shorter than the popped amount.
HRESULT TraceIndentPop(TraceFile* trace) {
    return WithTrace(trace, [&](TraceFile* t) {
        if (t->indentStack.empty())
            return;
        const uint32_t amount = t->indentStack.back();
        t->indentStack.pop_back();
        if (t->indent.size() < amount)
            t->indent.clear();
        else
            t->indent.resize(t->indent.size() - amount);
    });
}

// Clearing the stack makes later pops do nothing until new pushes are made.
HRESULT TraceSetIndent(TraceFile* trace, uint32_t amount) {
    return WithTrace(trace, [&](TraceFile* t) {
        t->indentStack.clear();
        t->indent.assign(amount, L' ');
    });
}

// Writes only to the global trace, never to the default. It writes the title, then each entry
// indented by two more spaces (a null entry as an empty line), then a line holding one space. The
// inner TraceIndent calls relock the recursive mutex.
HRESULT TraceWriteList(const WCHAR* titleFormat, const WCHAR* const* entries, uint32_t count, ...) {
    TraceFile* t = g_trace.load();
    if (t == nullptr)
        return S_OK;
    va_list arguments;
    va_start(arguments, count);
    HRESULT hr = WithTrace(t, [&](TraceFile* trace) {
        AddFormatted(trace, kTracePlain, titleFormat, arguments);
        WriteOut(trace);
        TraceIndentPush(trace, 2);
        for (uint32_t i = 0; entries != nullptr && i < count; ++i) {
            AddText(trace, kTracePlain, entries[i] ? entries[i] : L"");
            WriteOut(trace);
        }
        AddText(trace, kTracePlain, L" ");
        WriteOut(trace);
        TraceIndentPop(trace);
    });
    va_end(arguments);
    return hr;
}

// ===================================================================
// Qt messages
// ===================================================================

namespace {

// Messages of the HTTP server library carry no useful source location.
const char kHttpServerNamespace[] = "qhttp::";

// The message type is ignored and every message is written at kTracePlain. The text goes in as a
// %ls argument, so a '%' in it is not read as format. Messages go only to the global trace and
// only while it is open.
void QtMessageToTrace(QtMsgType, const QMessageLogContext& context, const QString& message) {
    WCHAR* wide = nullptr;
    if (FAILED(QStringToWide(message, &wide)) || wide == nullptr)
        return;
    if (TraceIsOpen()) {
        if (context.function != nullptr && strstr(context.function, kHttpServerNamespace))
            TraceWrite(TraceGetGlobal(), kTracePlain, L"%ls", wide);
        else
            TraceWrite(TraceGetGlobal(), kTracePlain, L"%ls (%hs:%u, %hs)", wide,
                       context.file ? context.file : "", static_cast<unsigned>(context.line),
                       context.function ? context.function : "");
    }
    free(wide);
}

} // namespace

void InstallQtMessageHandler() {
    // qInstallMessageHandler returns the previous handler, which is dropped here, so that handler
    // no longer sees the messages.
    qInstallMessageHandler(QtMessageToTrace);
}

// ===================================================================
// Log-file names
// ===================================================================

HRESULT MakeTimestampedLogName(const WCHAR* suffix, WCHAR** name) {
    VQ_RUNTIME_CHECK(name != nullptr);
    if (name == nullptr)
        return E_INVALIDARG;
    // Gives "<stamp>_<suffix>.log", or "<stamp>.log" for a null suffix, where the stamp follows
    // "%Y%m%d_%H%M%S" in local time.
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr)
        return E_FAIL;
    WCHAR stamp[32];
    HRESULT hr = FormatTimeWideBuf("%Y%m%d_%H%M%S", &local, stamp, 32);
    if (FAILED(hr))
        return hr;
    return FormatAlloc(name, L"%ls%ls%ls.log", stamp, suffix ? L"_" : L"", suffix ? suffix : L"");
}

namespace {

// Size in WCHARs of the buffers that take a path after environment expansion.
constexpr size_t kMaxLogPath = 260;

// The directory part of a path ("." for a bare name).
std::wstring DirectoryOf(const std::wstring& path) {
    // "a/b.log" gives "a", "/x.log" gives "/" and "x.log" gives ".". A trailing slash makes
    // "logs/" give "logs".
    const size_t slash = path.find_last_of(L'/');
    if (slash == std::wstring::npos)
        return L".";
    return slash == 0 ? L"/" : path.substr(0, slash);
}

} // namespace

// Precedence is explicitPath, then defaultPath, then "<program>.log" in the current directory,
// then a timestamped name in /tmp (which sets *inTempDir), and otherwise E_FILE_NOT_FOUND. A given
// path that names an existing directory gets a timestamped file inside it. Otherwise its parent
// must exist.
HRESULT ResolveLogPath(const WCHAR* defaultPath, BOOL nameAfterProgram, BOOL programNameFallback,
                       BOOL tempDirFallback, const WCHAR* explicitPath, BOOL createDirs,
                       WCHAR** path, BOOL* inTempDir) try {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (path == nullptr)
        return E_INVALIDARG;
    if (inTempDir)
        *inTempDir = FALSE;
    std::wstring program;
    ExeBaseName(&program);
    const WCHAR* given = explicitPath ? explicitPath : defaultPath;
    if (given != nullptr) {
        WCHAR expanded[kMaxLogPath];
        HRESULT hr = CopyStringExpandEnv(expanded, given, kMaxLogPath, TRUE);
        if (FAILED(hr))
            return hr;
        if (createDirs)
            (void)CreateDirTree(DirectoryOf(expanded).c_str(), 0775);
        if (IsExistingDir(expanded)) {
            WCHAR* name = nullptr;
            hr = MakeTimestampedLogName(nameAfterProgram ? program.c_str() : nullptr, &name);
            if (FAILED(hr))
                return hr;
            hr = PathJoin(expanded, name, path);
            free(name);
            return hr;
        }
        if (!IsExistingDir(DirectoryOf(expanded).c_str()))
            return E_BAD_PATHNAME;
        return WideStrDup(expanded, path);
    }
    if (programNameFallback)
        return FormatAlloc(path, L"%ls.log", program.c_str());
    if (tempDirFallback) {
        WCHAR* name = nullptr;
        HRESULT hr = MakeTimestampedLogName(nullptr, &name);
        if (FAILED(hr))
            return hr;
        hr = PathJoin(L"/tmp", name, path);
        free(name);
        if (SUCCEEDED(hr) && inTempDir)
            *inTempDir = TRUE;
        return hr;
    }
    return E_FILE_NOT_FOUND;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// S_OK when the expanded path names an existing file or when its directory cannot be opened.
// E_BAD_PATHNAME when the directory opens but the file is not there.
HRESULT CheckLogPath(const WCHAR* path) try {
    if (path == nullptr || path[0] == L'\0')
        return E_INVALIDARG;
    WCHAR expanded[kMaxLogPath];
    HRESULT hr = CopyStringExpandEnv(expanded, path, kMaxLogPath, TRUE);
    if (FAILED(hr))
        return hr;
    if (IsExistingFile(expanded))
        return S_OK;
    DIR* directory = nullptr;
    if (FAILED(OpenDirPath(DirectoryOf(expanded).c_str(), &directory)))
        return S_OK;
    closedir(directory);
    return E_BAD_PATHNAME;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

// Setting a past value makes the next WriteOut rotate; the status from WithTrace is dropped.
void TraceSetNextRotationForTesting(TraceFile* trace, uint64_t fileTime) {
    WithTrace(trace, [&](TraceFile* t) { t->nextRotation = fileTime; });
}
