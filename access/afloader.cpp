// Finding and loading access files, the cache folders and the delayed loader.
//
// The cache folders ("/var/tmp/tolva/cache" by default) may lie in a folder
// that every user can write to, so they are trusted only as far as they prove
// it: a cache folder is used only when it is a real folder (not a link) owned
// by the current user that nobody else may write to; new ones are made 0700.
// Files in it are opened without following links, written to a temporary file
// that is flushed, made read-only through its descriptor and renamed over the
// target; a cached copy counts only when its id is the one the caller expects.
//
// Locations written as URLs are never local folders. A SharePoint location
// (the cloud's entries, afloader.h) is probed by connecting its web metadata
// storage and read through it; while the search waits, each such call runs as
// a job bounded by the search's time-out (runtime/system.h), so that a site
// that does not answer costs the time-out and no more: the job finishes on
// its own thread and frees what it holds. The personal access file found with
// a path is refreshed after the personal access's sync check (its entries,
// afloader.h), run as such a job too unless the flags ask for plain calls.
#include "access/afloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/accesstree.h"
#include "access/internal/afloaderimpl.h"
#include "access/wrapping.h"
#include "config/registry.h"
#include "config/settings.h"
#include "pki/certfiles.h"
#include "runtime/checks.h"
#include "runtime/fileutil.h"
#include "runtime/messages.h"
#include "runtime/paths.h"
#include "runtime/status.h"
#include "runtime/system.h"
#include "runtime/techwindows.h"
#include "runtime/threads.h"

// Registry key under the current user's root in which each failed location is a value named by the
// location text, holding the 8-byte file time of its last failure; ProbeAccessFileLocation reads
// and clears these values, and the search writes one when a location times out.
const WCHAR kLocationFailureKey[] = L"LastAccessFileLoadFailure";
// Key and value under the machine product root giving the location time-out in seconds;
// ReadProcessValues multiplies it by 1000, so a value of 3 gives 3000 ms.
const WCHAR kLocationTimeoutKey[] = L"Specials";
const WCHAR kLocationTimeoutValue[] = L"Special10";

namespace {

// Used when the registry value is missing or zero, and by a LoaderState that never read the
// process values.
constexpr uint32_t kDefaultLocationTimeoutMs = 7000;
// Bound of the quick probe of each location that decides, before the search starts, whether the
// locations come early or last.
constexpr uint32_t kProbeTimeoutMs = 1000;
// The bound of the personal access's sync check after a hit, and with a
// SharePoint primary location (a seam of the tests may change them).
std::atomic<uint32_t> gSyncTimeoutMs{1000};
std::atomic<uint32_t> gSharePointSyncTimeoutMs{30000};

// Pointers set by the Register functions and read when a call is made; they are atomic so a reader
// on another thread sees either the old or the new pointer. Null means no hooks, and the entries
// that need them answer E_NOTIMPL, FALSE or false.
std::atomic<const PersonalAccessSyncHooks*> gSyncHooks{nullptr};
std::atomic<const AccessFileCloudHooks*> gCloudHooks{nullptr};
// Count of UpCall records alive: the constructor adds one and the destructor takes one away, so
// after a timed-out job ends and frees its record the count drops again (LiveUpCalls reads it).
std::atomic<uint32_t> gLiveCalls{0};
// Just under 15 s in file-time units: how long a failed location is skipped.
constexpr uint64_t kFailureSkipUnits = 149999999ull;

// A replacement for StatPathTimed installed by SetTimedStat; null means the real one is used.
afloader::TimedStatFunction gTimedStat = nullptr;
// -1 until ReadProcessValues has read the reserved setting, then 0 or 1; read once per process
// unless ForgetProcessValues resets it.
int gLocalFirst = -1;
// 0 means not yet read; after ReadProcessValues it is never 0, since a zero registry value falls
// back to the default.
uint32_t gTimeoutMs = 0;

// Goes through the replacement when one is set, so a probe can be tested without a real slow path.
HRESULT TimedStat(const WCHAR* path, uint32_t timeoutMs, void* context, uint32_t* mode) {
    afloader::TimedStatFunction stat = gTimedStat != nullptr ? gTimedStat : StatPathTimed;
    return stat(path, timeoutMs, context, mode);
}

// Fills the two process values only when they are still unset, so the registry and reserved
// setting are read once and later calls cost nothing. Example: Special10 holds 12, so gTimeoutMs
// becomes 12000; a read failure or 0 gives 7000.
void ReadProcessValues() {
    if (gTimeoutMs == 0) {
        DWORD seconds = 0;
        if (SUCCEEDED(RegReadDword(kRegRootMachineProduct, kLocationTimeoutKey,
                                   kLocationTimeoutValue, &seconds)) &&
            seconds != 0)
            gTimeoutMs = seconds * 1000;
        else
            gTimeoutMs = kDefaultLocationTimeoutMs;
    }
    if (gLocalFirst < 0)
        gLocalFirst = GetReservedBool(kReservedLoadAfFromLocalFirst) ? 1 : 0;
}

// ---- Small texts ----

struct Texts {
    // The texts in the order the policy list gives them.
    std::vector<std::wstring> items;
};

// Appends each policy text to out as a wide string and frees the C copies and the array; on a
// failed policy read it returns at once and out is left as it was.
HRESULT ReadList(uint32_t setting, Texts* out) {
    WCHAR** array = nullptr;
    uint32_t count = 0;
    HRESULT hr = GetPolicyStringList(setting, &array, &count, 0);
    if (FAILED(hr))
        return hr;
    for (uint32_t i = 0; i < count; ++i) {
        out->items.emplace_back(array[i]);
        free(array[i]);
    }
    free(array);
    return S_OK;
}

// Takes whichever separator comes later, slash or backslash. Example: "a/b\c.kaf" gives "c.kaf"; a
// name with neither separator is returned whole.
const WCHAR* FileNamePart(const WCHAR* path) {
    const WCHAR* slash = wcsrchr(path, L'/');
    const WCHAR* backslash = wcsrchr(path, L'\\');
    const WCHAR* last = slash > backslash ? slash : backslash;
    return last != nullptr ? last + 1 : path;
}

// Adds a slash only when the folder does not already end with one: ("/x/", "n") and ("/x", "n")
// both give "/x/n"; an empty folder gives "/n".
std::wstring Join(const std::wstring& folder, const std::wstring& name) {
    if (!folder.empty() && folder.back() == L'/')
        return folder + name;
    return folder + L"/" + name;
}

// ---- Calls up: the cloud's and the personal access's entries ----

// One call to a SharePoint location or to the sync check, with what it gives.
// Made on the heap: a call bounded by a time-out may outlive its caller.
struct UpCall {
    // Selects which call RunUpCall makes.
    enum What { kConnect, kLoad, kSync } what = kConnect;
    // location is used by connect and load; name is the file name for load and for the sync check.
    std::wstring location, name;
    // The time-out handed to the cloud hook itself; 0 when the call is not timed.
    uint32_t timeoutMs = 0;
    uint32_t kind = 0; // kLoad: the kind given; kSync: the kind reported
    // Stays E_FAIL until RunUpCall stores the hook's result, so a record that never ran reads as
    // failed.
    HRESULT status = E_FAIL;
    BOOL connected = FALSE;
    // Owned by the record: the destructor releases it unless a caller took it and set this back to
    // null.
    iAccessFile* file = nullptr;

    // The record counts itself in gLiveCalls for its whole life, wherever it is freed.
    UpCall() { ++gLiveCalls; }
    ~UpCall() {
        if (file != nullptr)
            file->Release();
        --gLiveCalls;
    }
    // Not copyable, because a copy would release the same file twice and count one record twice.
    UpCall(const UpCall&) = delete;
    UpCall& operator=(const UpCall&) = delete;
};

// Defined further down, after the cloud hook helpers they rely on.
BOOL RawConnect(const WCHAR* location, uint32_t timeoutMs, HRESULT* status);
HRESULT RawLoad(const WCHAR* location, const WCHAR* name, uint32_t timeoutMs, uint32_t kind,
                iAccessFile** file);

// The job body, run either inline or on a job thread; it stores every outcome in the record and
// returns S_OK, so a failing hook is told apart from a failing job only by the record's status.
HRESULT RunUpCall(void* /*unused*/, void* argument) {
    UpCall* call = static_cast<UpCall*>(argument);
    switch (call->what) {
    case UpCall::kConnect:
        call->connected = RawConnect(call->location.c_str(), call->timeoutMs, &call->status);
        break;
    case UpCall::kLoad:
        call->status = RawLoad(call->location.c_str(), call->name.c_str(), call->timeoutMs,
                               call->kind, &call->file);
        break;
    case UpCall::kSync: {
        // The hooks are looked up when the job runs, not when it was made, so a registration done
        // meanwhile takes effect.
        const PersonalAccessSyncHooks* hooks = GetPersonalAccessSyncHooks();
        // Cleared before the hook runs so a hook that does not report a kind leaves 0 rather than
        // the kind a load call stored there.
        call->kind = 0;
        call->status = hooks != nullptr && hooks->CheckPersonalAccessSync != nullptr
                           ? hooks->CheckPersonalAccessSync(call->name.c_str(), &call->kind)
                           : E_NOTIMPL;
        break;
    }
    }
    // The call's own status travels in the record, which the caller gets
    // back only after a successful job.
    return S_OK;
}

// Given to the job as the release of its second argument, so a job that outlived its caller
// deletes the record on its own thread.
void FreeUpCall(void* argument) {
    delete static_cast<UpCall*>(argument);
}

// Runs the call on this thread, or, when bounded, as a job that may take at
// most boundMs: E_TIMEOUT when it overstays (the job then ends and frees the
// record on its own), the job's failure to start, else S_OK with *call
// holding the outcome.
HRESULT CallUp(std::unique_ptr<UpCall>* call, bool bounded, uint32_t boundMs) {
    // Untimed: the call runs on this thread and the record stays with the caller; the result is
    // always S_OK here.
    if (!bounded) {
        RunUpCall(nullptr, call->get());
        return S_OK;
    }
    // Zeroed so every field the job does not use is empty.
    TimedJob job = {};
    job.job = &RunUpCall;
    job.releaseSecond = &FreeUpCall;
    // Ownership passes to the job before it starts: if the bound passes, the caller's pointer is
    // already empty and the record lives on until the job's thread frees it, so returning early
    // never leaves the job writing into freed memory.
    UpCall* raw = call->release();
    job.second = raw;
    job.timeoutMs = boundMs;
    const HRESULT hr = RunJobWithTimeout(&job);
    if (FAILED(hr))
        return hr; // the record is the job's to free
    // After a successful job the caller owns the record again and reads the outcome from it.
    call->reset(raw);
    return S_OK;
}

// A location's connection check, bounded when timed; the status (E_TIMEOUT
// when the bound passed) through *status.
bool ConnectBounded(const WCHAR* location, bool timed, uint32_t timeoutMs, HRESULT* status) {
    // Allocated with nothrow so an out-of-memory case becomes E_OUTOFMEMORY rather than an
    // exception.
    std::unique_ptr<UpCall> call(new (std::nothrow) UpCall);
    if (!call) {
        *status = E_OUTOFMEMORY;
        return false;
    }
    call->what = UpCall::kConnect;
    call->location = location;
    // The hook gets the bound only when the call is timed.
    call->timeoutMs = timed ? timeoutMs : 0;
    const HRESULT hr = CallUp(&call, timed, timeoutMs);
    *status = FAILED(hr) ? hr : call->status;
    // Connected only when the job completed and the hook said so; a time-out counts as not
    // connected.
    return SUCCEEDED(hr) && call->connected;
}

// An access file of a SharePoint location, bounded when timed: E_TIMEOUT when
// the location did not answer in time.
HRESULT LoadBounded(const WCHAR* location, const WCHAR* name, uint32_t kind, bool timed,
                    uint32_t timeoutMs, iAccessFile** out) {
    // Same ownership path as ConnectBounded: on failure of the job the record is no longer ours.
    std::unique_ptr<UpCall> call(new (std::nothrow) UpCall);
    if (!call)
        return E_OUTOFMEMORY;
    call->what = UpCall::kLoad;
    call->location = location;
    call->name = name;
    call->kind = kind;
    call->timeoutMs = timed ? timeoutMs : 0;
    HRESULT hr = CallUp(&call, timed, timeoutMs);
    if (FAILED(hr))
        return hr;
    // The hook's own failure is passed up unchanged.
    if (FAILED(call->status))
        return call->status;
    // A hook that succeeds but hands back no file counts as not found, so the caller always gets a
    // file on S_OK.
    if (call->file == nullptr)
        return E_FILE_NOT_FOUND;
    *out = call->file;
    // Cleared so the record's destructor does not release the file now owned by *out.
    call->file = nullptr;
    return S_OK;
}

// ---- Cache folders, trusted only when they are the user's own ----

bool NarrowPath(const std::wstring& path, std::string* out) {
    // The POSIX calls take UTF-8 paths; a text that cannot be converted makes the folder unusable
    // instead of being opened under another name.
    char* narrow = nullptr;
    if (FAILED(WideToUtf8(path.c_str(), &narrow, nullptr)))
        return false;
    out->assign(narrow);
    free(narrow);
    return true;
}

// Opens the folder when it is a directory (not a link) of the current user
// that nobody else may write to; -1 otherwise. Files inside are then reached
// through this descriptor, so the folder cannot be swapped after the check.
int OpenOwnPrivateFolder(const std::wstring& folder) {
    std::string path;
    if (!NarrowPath(folder, &path))
        return -1;
    // O_NOFOLLOW refuses a symbolic link as the last component and O_DIRECTORY refuses anything
    // but a folder, so the check below looks at the very folder that was opened.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info = {};
    // Mode & 022 catches group or other write permission: 0755 & 022 is 0 and passes, while 0775 &
    // 022 is 020 and fails; a folder owned by another user fails whatever its mode.
    if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & 022) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A check only: the descriptor is closed at once, so callers that then open files re-check through
// OpenOwnPrivateFolder.
bool IsOwnPrivateFolder(const std::wstring& folder) {
    const int fd = OpenOwnPrivateFolder(folder);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Creates a missing cache folder 0700; true when the folder may be used.
bool PrepareCacheFolder(const std::wstring& folder, bool create) {
    // Only a missing folder is created, with mode 0700; the creation's result is ignored because
    // the ownership check that follows decides, and an existing folder's mode is never changed.
    if (create && !IsExistingDir(folder.c_str()))
        CreateDirTree(folder.c_str(), 0700);
    return IsOwnPrivateFolder(folder);
}

// Keeps the name a single component, so openat relative to the folder descriptor cannot leave the
// folder: "x.kaf" passes, "..", "." and "a/b" fail.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Reads a regular file of a trusted folder without following links.
HRESULT ReadFromOwnFolder(const std::wstring& folder, const std::wstring& name,
                          std::vector<BYTE>* bytes) {
    std::string narrowName;
    // A name that cannot be converted or is not a single component is refused before the folder is
    // even opened.
    if (!NarrowPath(name, &narrowName) || !IsPlainName(narrowName))
        return E_INVALIDARG;
    const int dir = OpenOwnPrivateFolder(folder);
    if (dir < 0)
        return E_DENIED;
    // Opened relative to the checked folder's descriptor; O_NONBLOCK keeps the open from waiting
    // on a FIFO, which the regular-file check then refuses.
    const int fd = openat(dir, narrowName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // errno is saved before close(dir), which could overwrite it.
    const int openError = errno;
    close(dir);
    if (fd < 0)
        return openError == ELOOP ? E_DENIED : HResultFromErrno(openError);
    struct stat info = {};
    HRESULT hr = S_OK;
    if (fstat(fd, &info) != 0)
        hr = HResultFromErrno(errno);
    else if (!S_ISREG(info.st_mode) || info.st_size > 0xFFFFEFFE)
        hr = E_VQ_VQKI_ACCFILE_INVALID;
    if (SUCCEEDED(hr)) {
        try {
            // The buffer is sized from fstat; resize may throw, which is turned into
            // E_OUTOFMEMORY.
            bytes->resize(static_cast<size_t>(info.st_size));
        } catch (...) {
            hr = E_OUTOFMEMORY;
        }
    }
    // Reads until the buffer is full, retrying EINTR; a read of 0 bytes before that (the file
    // shrank after fstat) gives E_READ_FAULT.
    size_t done = 0;
    while (SUCCEEDED(hr) && done < bytes->size()) {
        const ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            hr = n < 0 ? HResultFromErrno(errno) : E_READ_FAULT;
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return hr;
}

// Writes a read-only file into a trusted folder: a new temporary file (never
// an existing name, never through a link), flushed, made read-only through
// its descriptor, renamed over the name.
HRESULT WriteIntoCacheFolder(const std::wstring& folder, const std::wstring& name, const BYTE* data,
                             size_t size) {
    std::string narrowName;
    if (!NarrowPath(name, &narrowName) || !IsPlainName(narrowName))
        return E_INVALIDARG;
    const int dir = OpenOwnPrivateFolder(folder);
    if (dir < 0)
        return E_DENIED;
    // Shared by every call of the process so two writes in the same process get different
    // temporary names.
    static std::atomic<uint32_t> counter{0};
    std::string temporary;
    int fd = -1;
    // Up to 16 names are tried; only EEXIST leads to another try, any other open error ends the
    // loop at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        uint32_t random = 0;
        GUID guid = {};
        if (SUCCEEDED(GenerateGuid(&guid)))
            random = guid.Data1;
        // Example name: ".kaf-4242-0-305419896" for process 4242, the first write and a GUID whose
        // Data1 gave that number; when GenerateGuid fails the last part is 0 and the counter alone
        // keeps names apart.
        temporary = ".kaf-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
                    std::to_string(random);
        // O_CREAT with O_EXCL never opens an existing file and, with O_NOFOLLOW, never follows a
        // link planted under the name; the file is 0600 until written.
        fd = openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const HRESULT failed = HResultFromErrno(errno);
        close(dir);
        return failed;
    }
    HRESULT hr = S_OK;
    size_t done = 0;
    // Writes until every byte is out, retrying EINTR; a write of 0 bytes is treated as a failure.
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            hr = n < 0 ? HResultFromErrno(errno) : E_FAIL;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Flushed before the rename, so the name never points at a file whose bytes are not yet on
    // disk.
    if (SUCCEEDED(hr) && fsync(fd) != 0)
        hr = HResultFromErrno(errno);
    // Made read-only through the descriptor, so the permission change applies to the file just
    // written and not to whatever the name might point to.
    if (SUCCEEDED(hr) && fchmod(fd, 0444) != 0)
        hr = HResultFromErrno(errno);
    // A failing close is reported, since it can be the first sign a write did not land.
    if (close(fd) != 0 && SUCCEEDED(hr))
        hr = HResultFromErrno(errno);
    // The rename stays inside the same folder and replaces an existing file of that name in one
    // step, so readers see the old or the new file, never a partial one.
    if (SUCCEEDED(hr) && renameat(dir, temporary.c_str(), dir, narrowName.c_str()) != 0)
        hr = HResultFromErrno(errno);
    // The folder is flushed to keep the rename, and its failure is ignored; on any failure the
    // temporary file is removed instead.
    if (SUCCEEDED(hr))
        (void)fsync(dir);
    else
        unlinkat(dir, temporary.c_str(), 0);
    close(dir);
    return hr;
}

// ---- The state of one search ----

struct LoaderState {
    // The caller's kAfLoad flags, consulted at every step.
    uint32_t flags = 0;
    // The access file locations of the policy, in order; the first one counts as the primary
    // location for the sync check.
    Texts locations;
    // The cache folders of the policy, where found files are copied and where cached copies are
    // looked up.
    Texts caches;
    // The personal access file folder of the policy; empty skips the personal step.
    std::wstring personal;
    // False when kAfLoadNoExpand is set, so paths are used without expanding environment
    // variables.
    bool expand = true;
    // The per-location time-out used for probes and bounded web loads.
    uint32_t timeoutMs = kDefaultLocationTimeoutMs;
    // Passed through to the timed stat of a probe.
    void* token = nullptr;
};

HRESULT LoadFromFolder(const WCHAR* folder, const WCHAR* name, const LoaderState& state,
                       uint32_t kind, const GUID* expectedId, iAccessFile** out,
                       CountedString* path);

// No expected id accepts any file; a file whose id cannot be read never matches one.
bool IdMatches(iAccessFile* file, const GUID* expected) {
    if (expected == nullptr)
        return true;
    GUID id = {};
    return SUCCEEDED(file->GetId(&id)) && memcmp(&id, expected, sizeof id) == 0;
}

// S_FALSE when there are no cache folders; otherwise the file is serialized once and written into
// each usable folder, stopping at the first failed write and returning its status, or S_OK when
// all folders were skipped.
HRESULT SaveObjectToCacheFolders(const LoaderState& state, iAccessFile* file, const WCHAR* name) {
    if (state.caches.items.empty())
        return S_FALSE;
    CountedString bytes = nullptr;
    HRESULT hr = file->SaveToMemory(&bytes);
    if (FAILED(hr))
        return hr;
    for (const std::wstring& folder : state.caches.items) {
        // With kAfLoadNoCache a missing folder is not created, so only existing private folders
        // are written.
        if (!PrepareCacheFolder(folder, (state.flags & kAfLoadNoCache) == 0))
            continue; // not a folder of this user's own: never written
        hr = WriteIntoCacheFolder(folder, FileNamePart(name), reinterpret_cast<const BYTE*>(bytes),
                                  CountedStringByteLen(bytes));
        if (FAILED(hr))
            break;
    }
    CountedStringFree(bytes);
    return hr;
}

// Like SaveObjectToCacheFolders but copies the file's bytes as read; except names a folder to skip
// by exact text, so a file found in a cache folder is not copied onto itself.
HRESULT CopyFileToCacheFolders(const LoaderState& state, const std::wstring& source,
                               const std::wstring* except) {
    if (state.caches.items.empty())
        return S_FALSE;
    CountedString data = nullptr;
    HRESULT hr = ReadWholeFileNoCase(source.c_str(), &data);
    if (FAILED(hr))
        return hr;
    // A read that hands back no string is treated as bad data rather than written.
    if (data == nullptr)
        return E_INVALID_DATA;
    const std::wstring name = FileNamePart(source.c_str());
    for (const std::wstring& folder : state.caches.items) {
        if (except != nullptr && folder == *except)
            continue;
        if (!PrepareCacheFolder(folder, (state.flags & kAfLoadNoCache) == 0))
            continue;
        hr = WriteIntoCacheFolder(folder, name, reinterpret_cast<const BYTE*>(data),
                                  CountedStringByteLen(data));
        if (FAILED(hr))
            break;
    }
    CountedStringFree(data);
    return hr;
}

// Builds the path (folder joined to the name, or the name alone), expands it when allowed, loads
// it with the given location kind and keeps it only when its id matches; the path text goes to
// *path only on success.
HRESULT LoadFromFolder(const WCHAR* folder, const WCHAR* name, const LoaderState& state,
                       uint32_t kind, const GUID* expectedId, iAccessFile** out,
                       CountedString* path) {
    if (name == nullptr || out == nullptr)
        return E_INVALIDARG;
    // A URL is no folder on disk: a SharePoint location is read through its
    // web storage by the search itself.
    if (IsUrlLocation(folder != nullptr ? folder : name))
        return E_FILE_NOT_FOUND;
    // With no folder the name is used as it stands, as the path step and the plain step do.
    std::wstring built = folder != nullptr ? Join(folder, name) : std::wstring(name);
    // Expansion happens after the join, so a variable in either the folder or the name is
    // replaced.
    if (state.expand) {
        WCHAR* expanded = nullptr;
        HRESULT hr = ExpandEnvVars(built.c_str(), 0, &expanded);
        if (FAILED(hr))
            return hr;
        built = expanded;
        free(expanded);
    }
    iAccessFile* file = nullptr;
    HRESULT hr = CreateAccessFile(&file);
    if (FAILED(hr))
        return hr;
    // Cache folders go through ReadFromOwnFolder, so the file is read only from a folder still
    // proven private at the time of reading.
    if (kind == kAfLocationCacheFolder) {
        // The name may differ in case from the file's; the file itself is
        // opened without following a link.
        WCHAR* actual = nullptr;
        // Resolution matches the name regardless of case; when it fails the built path is kept and
        // the read decides.
        if (SUCCEEDED(ResolvePathNoCase(built.c_str(), &actual))) {
            built = actual;
            free(actual);
        }
        std::vector<BYTE> bytes;
        // The resolved path is split again at its last slash; a path with no slash cannot name a
        // file in a folder and gives E_INVALIDARG.
        const size_t slash = built.rfind(L'/');
        hr = slash == std::wstring::npos
                 ? E_INVALIDARG
                 : ReadFromOwnFolder(built.substr(0, slash), built.substr(slash + 1), &bytes);
        if (SUCCEEDED(hr))
            hr = file->LoadFromMemory(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                      built.c_str(), kind);
    } else if ((state.flags & (kAfLoadUntimed | kAfLoadUntimedLocal)) == 0) {
        CountedString data = nullptr;
        hr = ReadWholeFileNoCase(built.c_str(), &data);
        if (SUCCEEDED(hr) && data == nullptr)
            hr = E_VQ_VQKI_ACCFILE_INVALID;
        if (SUCCEEDED(hr))
            hr = file->LoadFromMemory(reinterpret_cast<BYTE*>(data), CountedStringByteLen(data),
                                      built.c_str(), kind);
        CountedStringFree(data);
    } else {
        hr = file->LoadFromPath(built.c_str(), kind);
    }
    // A file with another id counts as not found, so the search goes on to the next place.
    if (SUCCEEDED(hr) && !IdMatches(file, expectedId))
        hr = E_FILE_NOT_FOUND;
    if (FAILED(hr)) {
        file->Release();
        return hr;
    }
    // The path copy failing releases the file, so on failure the caller gets nothing to free.
    if (path != nullptr && (*path = CountedStringDup(built.c_str())) == nullptr) {
        file->Release();
        return E_OUTOFMEMORY;
    }
    *out = file;
    return S_OK;
}

// The first cache folder that is private and holds a file with the expected id wins;
// kAfLoadNoCache skips the cache entirely.
HRESULT LoadFromCacheFolders(const WCHAR* name, const GUID* expectedId, const LoaderState& state,
                             iAccessFile** out, CountedString* path) {
    if (state.flags & kAfLoadNoCache)
        return E_FILE_NOT_FOUND;
    for (const std::wstring& folder : state.caches.items) {
        if (!IsOwnPrivateFolder(folder))
            continue; // a folder that others could have filled is not believed
        if (SUCCEEDED(LoadFromFolder(folder.c_str(), name, state, kAfLocationCacheFolder,
                                     expectedId, out, path)))
            return S_OK;
    }
    return E_FILE_NOT_FOUND;
}

// Tries one caller-given source by its type; every failure becomes E_FILE_NOT_FOUND so the search
// moves on to its next source or step.
HRESULT LoadFromSource(const AccessFileSource& source, const WCHAR* name, const GUID* expectedId,
                       const LoaderState& state, iAccessFile** out, CountedString* path) {
    if (source.type == kAfSourceNone || source.data == nullptr)
        return E_FILE_NOT_FOUND;
    // Inside a source only the file-name part of the name is looked up.
    const WCHAR* fileName = FileNamePart(name);
    switch (source.type) {
    case kAfSourceFolder: {
        const WCHAR* folder = static_cast<const WCHAR*>(source.data);
        HRESULT hr =
            LoadFromFolder(folder, fileName, state, kAfLocationSource, expectedId, out, path);
        // A hit in a source folder is copied to the cache folders, skipping that folder itself;
        // the copy's result does not change the hit.
        if (SUCCEEDED(hr) && (state.flags & kAfLoadNoCacheCopy) == 0) {
            const std::wstring except(folder);
            CopyFileToCacheFolders(state, Join(folder, fileName), &except);
        }
        return SUCCEEDED(hr) ? S_OK : E_FILE_NOT_FOUND;
    }
    case kAfSourceStorage: {
        // The storage is borrowed: the stream is opened by the file name and released here, and
        // the storage itself is not released.
        IStorage* storage = static_cast<IStorage*>(const_cast<void*>(source.data));
        IStream* stream = nullptr;
        HRESULT hr =
            storage->OpenStream(fileName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream);
        if (FAILED(hr))
            return E_FILE_NOT_FOUND;
        CountedString data = nullptr;
        hr = ReadStreamToCountedString(stream, &data);
        stream->Release();
        if (FAILED(hr) || data == nullptr) {
            CountedStringFree(data);
            return E_FILE_NOT_FOUND;
        }
        iAccessFile* file = nullptr;
        hr = CreateAccessFile(&file);
        if (SUCCEEDED(hr))
            hr = file->LoadFromMemory(reinterpret_cast<BYTE*>(data), CountedStringByteLen(data),
                                      nullptr, kAfLocationSource);
        CountedStringFree(data);
        if (SUCCEEDED(hr) && !IdMatches(file, expectedId))
            hr = E_FILE_NOT_FOUND;
        if (FAILED(hr)) {
            if (file != nullptr)
                file->Release();
            return E_FILE_NOT_FOUND;
        }
        // The source's own flags decide the cache copy here, not the search's flags.
        if ((source.flags & kAfSourceNoCacheCopy) == 0)
            SaveObjectToCacheFolders(state, file, fileName);
        // A hit from a storage has no path, which later makes the search schedule a delayed load
        // instead of running the personal sync refresh.
        if (path != nullptr)
            *path = nullptr;
        *out = file;
        return S_OK;
    }
    case kAfSourceCache:
    case kAfSourceCacheFunction: {
        IStorage* storage = nullptr;
        // A cache storage is held by an extra reference for the read; a storage from a function is
        // given back through the source's release entry with the same context.
        if (source.type == kAfSourceCache) {
            storage = static_cast<IStorage*>(const_cast<void*>(source.data));
            storage->AddRef();
        } else {
            storage = reinterpret_cast<AccessFileStorageFunction>(const_cast<void*>(source.data))(
                source.context);
            if (storage == nullptr)
                return E_FILE_NOT_FOUND;
        }
        iAccessFile* file = nullptr;
        HRESULT hr = ReadCachedAccessFile(storage, fileName, &file);
        if (source.type == kAfSourceCache)
            storage->Release();
        else if (source.release != nullptr)
            source.release(source.context, storage);
        if (SUCCEEDED(hr) && !IdMatches(file, expectedId)) {
            file->Release();
            hr = E_FILE_NOT_FOUND;
        }
        if (FAILED(hr))
            return E_FILE_NOT_FOUND;
        if ((source.flags & kAfSourceNoCacheCopy) == 0)
            SaveObjectToCacheFolders(state, file, fileName);
        if (path != nullptr)
            *path = nullptr;
        *out = file;
        return S_OK;
    }
    default:
        return E_FILE_NOT_FOUND;
    }
}

// ---- Probing locations ----

HRESULT OpenFailureKey(bool create, RegKeyHandle* key) {
    RegKeyHandle root;
    RegKeyInit(&root);
    HRESULT hr = RegKeyOpenUserRoot(&root, kRegAllAccess, FALSE);
    if (FAILED(hr))
        return hr;
    RegKeyInit(key);
    hr = create ? RegKeyCreateIn(key, &root, kLocationFailureKey, kRegAllAccess)
                : RegKeyOpenIn(key, &root, kLocationFailureKey, kRegAllAccess);
    RegKeyRelease(&root);
    return hr;
}

} // namespace

// Answers whether a location can be used now: a location that failed less than about 15 s ago is
// refused without trying it; otherwise it is tried, a success clears its failure record and a
// failure records the current time unless noRecord.
BOOL ProbeAccessFileLocation(const WCHAR* location, BOOL timed, uint32_t timeoutMs, void* token,
                             BOOL noRecord) {
    if (location == nullptr)
        return FALSE;
    uint64_t now = 0;
    // Without a clock the failure records cannot be judged, so the location is treated as
    // answering and nothing is recorded.
    if (FAILED(FileTimeNow(&now)))
        return TRUE;
    RegKeyHandle key;
    const bool keyExists = SUCCEEDED(OpenFailureKey(false, &key));
    if (keyExists) {
        uint64_t failed = 0;
        DWORD size = sizeof failed;
        // Only an 8-byte record not in the future counts. Example: a failure recorded 10 s ago is
        // 100000000 units back, within 149999999, so FALSE at once; one 16 s ago is tried again.
        if (SUCCEEDED(RegValueRead(&key, location, &failed, &size)) && size == 8 && failed <= now &&
            now - failed <= kFailureSkipUnits) {
            RegKeyRelease(&key);
            return FALSE;
        }
    }
    bool answered;
    // Any URL that is not a SharePoint location never answers, and its failure is recorded like
    // any other.
    if (IsUrlLocation(location)) {
        // Only a SharePoint location answers, by connecting its storage.
        HRESULT status = S_OK;
        answered =
            IsSharePointLocation(location) && ConnectBounded(location, timed, timeoutMs, &status);
    } else if (timed) {
        uint32_t mode = 0;
        answered = SUCCEEDED(TimedStat(location, timeoutMs, token, &mode));
    } else {
        // Untimed: the location answers when it is an existing folder.
        answered = IsExistingDir(location) != 0;
    }
    // The record is deleted only when the key existed; a failure is written through a second
    // handle that can create the key.
    if (answered) {
        if (keyExists)
            RegKeyDeleteValue(&key, location);
    } else if (!noRecord) {
        RegKeyHandle writable;
        if (SUCCEEDED(OpenFailureKey(true, &writable))) {
            RegValueSetBinary(&writable, location, &now, sizeof now);
            RegKeyRelease(&writable);
        }
    }
    if (keyExists)
        RegKeyRelease(&key);
    return answered ? TRUE : FALSE;
}

// A length of 0 means the text runs to its end; one trailing slash on each side is dropped before
// a case-insensitive compare, so "/a/B/" equals "/A/b", while a null text never equals anything.
BOOL PathEqualsNoCase(const WCHAR* a, const WCHAR* b, uint32_t lengthA, uint32_t lengthB) {
    if (a == nullptr || b == nullptr)
        return FALSE;
    std::wstring x(a, lengthA != 0 ? lengthA : wcslen(a));
    std::wstring y(b, lengthB != 0 ? lengthB : wcslen(b));
    if (!x.empty() && x.back() == L'/')
        x.pop_back();
    if (!y.empty() && y.back() == L'/')
        y.pop_back();
    return wcscasecmp(x.c_str(), y.c_str()) == 0;
}

// The folder is not consulted; the answer depends on the flags alone.
BOOL IsWholeFileRead(uint32_t flags, const WCHAR* /*folder*/) {
    // No drive is remote here: 0x100000 reads like 0x80000.
    return (flags & (kAfLoadUntimed | kAfLoadUntimedLocal)) == 0;
}

namespace {

// ---- The delayed loader ----

struct DelayedRequest {
    // The name as the caller gave it, also used to drop a second request for the same name.
    std::wstring path;
    // Whether id holds an expected id to pass back to the load.
    bool hasId = false;
    GUID id = {};
    // The original flags; Drain changes them before loading.
    uint32_t flags = 0;
    std::wstring folder; // source type 1 only
    // kAfSourceFolder when folder holds a copied source folder, else 0 and the load runs without
    // sources.
    uint32_t sourceType = 0;
};

// A worker thread with a message loop that loads queued access files in the background: Schedule
// queues a request and sets queueEvent_, the loop's handle callback marks the wake-up, and Run
// drains the queue until it is empty or held.
class CAFDelayedLoader : public CVQThreadTechWndTpl<CAFDelayedLoader> {
public:
    CAFDelayedLoader() = default;
    // Stops the thread only when it was started, setting the stop event first so the loop returns,
    // and then closes the queue event.
    ~CAFDelayedLoader() override {
        if (started_) {
            if (TechStopEvent() != nullptr)
                SyncEventSet(TechStopEvent());
            Stop(1000, TRUE);
        }
        if (queueEvent_ != nullptr)
            SyncEventClose(queueEvent_);
    }

    // Starts the thread on first use under the lock, then queues the request unless a request for
    // the same name (ignoring case) is already waiting, which gives S_FALSE.
    HRESULT Schedule(const WCHAR* path, const GUID* id, uint32_t flags, const void* sources,
                     uint32_t sourceType) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!started_) {
            HRESULT hr = queueEvent_ != nullptr
                             ? S_OK
                             : SyncEventCreate(nullptr, TRUE, FALSE, nullptr, &queueEvent_);
            if (SUCCEEDED(hr))
                hr = Start(FALSE);
            if (FAILED(hr))
                return hr;
            started_ = true;
        }
        // Only requests still in the queue count; a name already taken by Drain can be queued
        // again.
        for (const DelayedRequest& r : queue_)
            if (wcscasecmp(r.path.c_str(), path) == 0)
                return S_FALSE;
        try {
            DelayedRequest request;
            request.path = path;
            if (id != nullptr) {
                request.hasId = true;
                request.id = *id;
            }
            request.flags = flags;
            // Only a folder source is copied into the request; other source kinds are not kept, so
            // the delayed load runs without them.
            if (sourceType == kAfSourceFolder && sources != nullptr) {
                request.folder = static_cast<const WCHAR*>(sources);
                request.sourceType = kAfSourceFolder;
            }
            queue_.push_back(std::move(request));
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        // Set after the push, so the worker that wakes finds the request.
        SyncEventSet(queueEvent_);
        return S_OK;
    }

    // A snapshot under the lock; the worker may change it right after.
    uint32_t QueueLength() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return static_cast<uint32_t>(queue_.size());
    }
    void Drop() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        queue_.clear();
    }
    // While held, Drain returns without taking requests; releasing the hold sets the event so the
    // waiting requests run.
    void Hold(bool hold) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        held_ = hold;
        if (!hold && queueEvent_ != nullptr)
            SyncEventSet(queueEvent_);
    }

protected:
    // Registers the queue event with the thread's message loop so setting it ends the loop's
    // current run.
    HRESULT Init() override {
        HRESULT hr = CVQThreadTechWndCore::Init();
        if (SUCCEEDED(hr))
            hr = MessageLoop()->AddHandle(queueEvent_, &CAFDelayedLoader::OnQueueEvent, this);
        return hr;
    }
    // The handle is removed before the base class tears the loop down.
    void Exit() override {
        if (MessageLoop() != nullptr)
            MessageLoop()->RemoveHandle(queueEvent_);
        CVQThreadTechWndCore::Exit();
    }
    // Each pass clears the flag and runs the loop: a return with the flag still clear means the
    // stop event ended it. The manual-reset event is cleared before draining, so a Schedule during
    // the drain sets it again and causes another pass.
    HRESULT Run() override {
        for (;;) {
            signalled_ = false;
            HRESULT hr = MessageLoop()->RunUntilHandle(TechStopEvent(), nullptr, nullptr);
            if (FAILED(hr))
                return hr;
            if (!signalled_)
                return S_OK; // asked to stop
            SyncEventReset(queueEvent_);
            Drain();
        }
    }
    HRESULT WindowProc(MessageWindow*, uint32_t, uintptr_t, intptr_t, int32_t*) override {
        return S_OK;
    }

private:
    // The handle callback: the queue event ends the current run of the loop.
    static HRESULT OnQueueEvent(SyncEvent*, void* context, MessageLoopHandleEntry*) {
        // Only this callback sets the flag, which is how Run tells a queue wake-up from a stop.
        static_cast<CAFDelayedLoader*>(context)->signalled_ = true;
        return 1;
    }

    // Takes one request at a time under the lock and loads it outside the lock, so Schedule and
    // Hold are never blocked by a slow load; it stops when the queue is empty or held.
    void Drain() {
        for (;;) {
            DelayedRequest request;
            {
                std::lock_guard<std::recursive_mutex> lock(mutex_);
                if (held_ || queue_.empty())
                    return;
                request = std::move(queue_.front());
                queue_.pop_front();
            }
            // kAfLoadNeverDelay keeps the reload from scheduling itself again, kAfLoadUntimed puts
            // the locations right after the personal step without probing, and kAfLoadCacheFirst
            // is dropped so the cache is not tried first.
            const uint32_t flags = (request.flags & ~kAfLoadCacheFirst) | kAfLoadNeverDelay |
                                   kAfLoadUntimed | kAfLoadQuiet;
            // The result is discarded and no file or path is asked for, so the loaded file is
            // released at once; what remains are the cache copies the search makes.
            LoadAccessFileFromLocation(request.path.c_str(), request.hasId ? &request.id : nullptr,
                                       flags, nullptr,
                                       request.sourceType == kAfSourceFolder
                                           ? static_cast<const void*>(request.folder.c_str())
                                           : nullptr,
                                       nullptr, nullptr, request.sourceType);
        }
    }

    // Recursive, so a call that already holds the lock can take it again.
    std::recursive_mutex mutex_;
    bool started_ = false;
    bool held_ = false;
    // Written by the handle callback and read by Run on the same loop.
    volatile bool signalled_ = false;
    std::deque<DelayedRequest> queue_;
    SyncEvent* queueEvent_ = nullptr;
};

// One loader per process, made on first use; its thread starts only with the first Schedule.
CAFDelayedLoader& DelayedLoader() {
    static CAFDelayedLoader loader;
    return loader;
}

// ---- The search ----

HRESULT ReadState(uint32_t flags, void* token, LoaderState* state) {
    // Fills the whole search state; the process values must already be read, or the time-out falls
    // back to the default.
    state->flags = flags;
    state->token = token;
    state->expand = (flags & kAfLoadNoExpand) == 0;
    state->timeoutMs = gTimeoutMs != 0 ? gTimeoutMs : kDefaultLocationTimeoutMs;
    HRESULT hr = ReadList(kSettingAccessFilesLocation, &state->locations);
    if (SUCCEEDED(hr))
        for (const std::wstring& location : state->locations.items)
            if (!IsUrlLocation(location.c_str()))
                CreateDirTreeLikeParent(location.c_str());
    if (SUCCEEDED(hr))
        hr = ReadList(kSettingAccessFilesCacheLocation, &state->caches);
    if (FAILED(hr))
        return hr;
    // A missing personal folder setting leaves personal empty, which skips the personal step.
    WCHAR* personal = GetPolicyString(kSettingPersonalAccessFileLocation, 1, 0);
    if (personal != nullptr) {
        state->personal = personal;
        free(personal);
    }
    return S_OK;
}

// The places a search can look, run in the order chosen by LoadAccessFileFromLocation.
enum Step { kStepPersonal = 1, kStepLocations, kStepCache, kStepSources, kStepPlain };

// Step 2 at a SharePoint location: the file read through the location's web
// storage (location kind 4), found at "<location>/<name>".
HRESULT LoadFromSharePoint(const std::wstring& location, const WCHAR* name,
                           const LoaderState& state, bool timed, const GUID* expectedId,
                           iAccessFile** out, CountedString* path) {
    iAccessFile* file = nullptr;
    HRESULT hr =
        LoadBounded(location.c_str(), name, kAfLocationList, timed, state.timeoutMs, &file);
    if (FAILED(hr))
        return hr;
    if (!IdMatches(file, expectedId)) {
        file->Release();
        return E_FILE_NOT_FOUND;
    }
    // The path handed back is the location text joined to the name, such as "<location>/x.kaf".
    if (path != nullptr && (*path = CountedStringDup(Join(location, name).c_str())) == nullptr) {
        file->Release();
        return E_OUTOFMEMORY;
    }
    *out = file;
    return S_OK;
}

// Whether the file-name part of the name is the personal access file's name
// (ignoring case, as files are found); a name the personal access cannot
// give counts as another file's.
bool IsThePersonalAccessFile(const WCHAR* name) {
    // Without the hook, no name is the personal access file, so the cache-first order is never
    // overridden.
    const PersonalAccessSyncHooks* hooks = GetPersonalAccessSyncHooks();
    if (hooks == nullptr || hooks->GetPersonalAccessFileName == nullptr)
        return false;
    CountedString personal = nullptr;
    const bool same = SUCCEEDED(hooks->GetPersonalAccessFileName(&personal)) &&
                      personal != nullptr && wcscasecmp(FileNamePart(name), personal) == 0;
    CountedStringFree(personal);
    return same;
}

// After a hit with a path: when the hit is the personal access file in the
// personal folder or the primary location, the personal access's sync check
// runs; when it replaced the very copy that was found, that copy is loaded
// again and takes the hit's place, unless it does not load or is another
// access file (another id than the one expected, or than the hit's).
void RefreshPersonalAccessFile(const WCHAR* name, const GUID* expectedId, const LoaderState& state,
                               CountedString path, iAccessFile** hit) {
    const PersonalAccessSyncHooks* hooks = GetPersonalAccessSyncHooks();
    if (hooks == nullptr || hooks->IsPersonalAccessFileToSync == nullptr ||
        hooks->CheckPersonalAccessSync == nullptr || path == nullptr)
        return;
    uint32_t personalFlag = 0, kind = 0;
    // Only a file marked personal whose location kind can be read goes on.
    if (FAILED((*hit)->GetPersonalFlag(&personalFlag)) || personalFlag == 0 ||
        FAILED((*hit)->GetLocation(nullptr, &kind)))
        return;
    const std::wstring found(path);
    const size_t slash = found.rfind(L'/');
    const std::wstring folder = slash != std::wstring::npos ? found.substr(0, slash) : L"";
    const std::wstring primary = state.locations.items.empty() ? L"" : state.locations.items[0];
    // A file loaded from a source or a plain path is judged by its folder: the primary location
    // makes it a list file, the personal folder a personal one, and any other folder ends the
    // refresh.
    if (kind == kAfLocationSource || kind == kAfLocationPath) {
        if (!primary.empty() && PathEqualsNoCase(folder.c_str(), primary.c_str(), 0, 0))
            kind = kAfLocationList;
        else if (!state.personal.empty() &&
                 PathEqualsNoCase(folder.c_str(), state.personal.c_str(), 0, 0))
            kind = kAfLocationPersonal;
        else
            return;
    }
    // Files of any other kind, such as cached copies, are not refreshed.
    if (kind != kAfLocationPersonal && kind != kAfLocationList)
        return;
    const WCHAR* fileName = FileNamePart(name);
    if (!hooks->IsPersonalAccessFileToSync(fileName))
        return;

    std::unique_ptr<UpCall> call(new (std::nothrow) UpCall);
    if (!call)
        return;
    call->what = UpCall::kSync;
    call->name = fileName;
    // Bounded unless the search is untimed; the bound is 30000 ms when the primary location is a
    // SharePoint location and 1000 ms otherwise, both changeable through SetSyncCheckBounds.
    const bool bounded = (state.flags & kAfLoadUntimed) == 0;
    const uint32_t bound = IsSharePointLocation(primary.c_str()) ? gSharePointSyncTimeoutMs.load()
                                                                 : gSyncTimeoutMs.load();
    // Anything but a plain S_OK, including S_FALSE or a time-out, or a check that reports another
    // kind than the hit's, leaves the hit as it is.
    if (CallUp(&call, bounded, bound) != S_OK || call->status != S_OK || call->kind != kind)
        return;

    iAccessFile* fresh = nullptr;
    HRESULT hr;
    // Reloaded the way it was found: from the web location's storage, or from the found path on
    // disk.
    if (IsSharePointLocation(folder.c_str())) {
        hr = LoadBounded(folder.c_str(), FileNamePart(found.c_str()), kind, bounded,
                         state.timeoutMs, &fresh);
    } else {
        hr = CreateAccessFile(&fresh);
        if (SUCCEEDED(hr))
            hr = fresh->LoadFromPath(found.c_str(), kind);
    }
    GUID wanted = {};
    // Without an expected id the fresh copy must carry the hit's own id, so another file under the
    // same name never takes its place.
    if (SUCCEEDED(hr) && expectedId == nullptr && FAILED((*hit)->GetId(&wanted)))
        hr = E_FAIL;
    if (SUCCEEDED(hr) && !IdMatches(fresh, expectedId != nullptr ? expectedId : &wanted))
        hr = E_FILE_NOT_FOUND;
    if (FAILED(hr)) {
        if (fresh != nullptr)
            fresh->Release();
        return; // the first hit stays
    }
    (*hit)->Release();
    *hit = fresh;
}

} // namespace

// Searches the places in the chosen order and stops at the first file that loads with the expected
// id; afterwards it either schedules an untimed background reload or runs the personal sync
// refresh, then hands out the file and its path, or releases them when not wanted.
HRESULT LoadAccessFileFromLocation(const WCHAR* name, const GUID* expectedId, uint32_t flags,
                                   void* token, const void* sources, iAccessFile** file,
                                   CountedString* foundPath, uint32_t sourceType) {
    if (name == nullptr || *name == 0)
        return E_INVALIDARG;
    // Without sources there is nothing to restrict the search to, so the sources-only flag is
    // dropped.
    if (sourceType == kAfSourceNone || sources == nullptr)
        flags &= ~kAfLoadSourcesOnly;
    ReadProcessValues();
    LoaderState state;
    state.flags = flags;
    state.expand = (flags & kAfLoadNoExpand) == 0;
    state.token = token;
    state.timeoutMs = gTimeoutMs;
    std::vector<Step> order;
    auto setOrder = [&order](std::initializer_list<Step> steps) {
        order.clear();
        for (Step step : steps)
            order.push_back(step);
    };
    // Set when the search may have missed live locations (they came last, none answered, or one
    // timed out), so a background reload is scheduled after a hit.
    bool delayed = false;
    // Sources only: the policy lists are never read, so no location, cache or personal step can
    // run.
    if (flags & kAfLoadSourcesOnly) {
        setOrder({kStepSources});
    } else {
        HRESULT hr = ReadState(flags, token, &state);
        if (FAILED(hr))
            return hr;
        const bool noLocations = state.locations.items.empty();
        // Untimed or no-probe searches try the locations right after the personal folder without
        // probing them first.
        if (flags & (kAfLoadUntimed | kAfLoadNoProbe)) {
            if (noLocations)
                setOrder({kStepPersonal, kStepSources, kStepCache, kStepPlain});
            else
                setOrder({kStepPersonal, kStepLocations, kStepSources, kStepCache, kStepPlain});
        } else if (((flags & kAfLoadCacheFirst) || gLocalFirst == 1) &&
                   !IsThePersonalAccessFile(name)) {
            setOrder({kStepPersonal, kStepCache, kStepSources, kStepPlain});
            if (!noLocations)
                order.push_back(kStepLocations);
            delayed = true;
        } else if (noLocations) {
            setOrder({kStepPersonal, kStepCache, kStepSources, kStepPlain});
            delayed = true;
        } else {
            bool answered = false;
            // Each location gets a 1000 ms probe, and the first that answers settles the order;
            // probes also record failures and skip locations that failed recently.
            for (const std::wstring& location : state.locations.items)
                if (ProbeAccessFileLocation(location.c_str(), TRUE, kProbeTimeoutMs, token,
                                            FALSE)) {
                    answered = true;
                    break;
                }
            if (answered) {
                setOrder({kStepPersonal, kStepLocations, kStepSources, kStepCache, kStepPlain});
            } else {
                // No location answered: they are still tried, but last, and a background reload
                // follows the hit.
                setOrder({kStepPersonal, kStepCache, kStepSources, kStepPlain, kStepLocations});
                delayed = true;
            }
        }
        // Cache folders are created 0700 when missing, before any step may write into them.
        if ((flags & kAfLoadNoCache) == 0)
            for (const std::wstring& folder : state.caches.items)
                PrepareCacheFolder(folder, true);
    }

    iAccessFile* hit = nullptr;
    CountedString path = nullptr;
    const WCHAR* searchName = name;
    // A name with a slash is first tried as a path; a hit there ends the search, a miss ends it
    // too with kAfLoadPathOnly, and otherwise the steps look for its file-name part only.
    if ((flags & kAfLoadSourcesOnly) == 0 && wcschr(name, L'/') != nullptr) {
        HRESULT hr = LoadFromFolder(nullptr, name, state, kAfLocationPath, expectedId, &hit, &path);
        if (SUCCEEDED(hr)) {
            if ((flags & kAfLoadNoCacheCopy) == 0)
                CopyFileToCacheFolders(state, path, nullptr);
            order.clear();
        } else if (flags & kAfLoadPathOnly) {
            return hr;
        } else {
            searchName = FileNamePart(name);
        }
    }

    for (Step step : order) {
        // The steps stop at the first hit; steps after it never run.
        if (hit != nullptr)
            break;
        switch (step) {
        case kStepPersonal:
            // A personal hit is copied to the cache folders, skipping the personal folder itself.
            if (!state.personal.empty() &&
                SUCCEEDED(LoadFromFolder(state.personal.c_str(), searchName, state,
                                         kAfLocationPersonal, expectedId, &hit, &path)) &&
                (flags & kAfLoadNoCacheCopy) == 0)
                CopyFileToCacheFolders(state, Join(state.personal, searchName), &state.personal);
            break;
        case kStepLocations:
            for (const std::wstring& location : state.locations.items) {
                // Both untimed flags turn the probe into a plain folder check.
                const BOOL timed = (flags & (kAfLoadUntimed | kAfLoadUntimedLocal)) == 0;
                // A location that does not answer, or failed recently, is skipped without a load.
                if (!ProbeAccessFileLocation(location.c_str(), timed, state.timeoutMs, token,
                                             FALSE))
                    continue;
                const bool web = IsSharePointLocation(location.c_str()) != FALSE;
                HRESULT hr = web ? LoadFromSharePoint(location, searchName, state, timed,
                                                      expectedId, &hit, &path)
                                 : LoadFromFolder(location.c_str(), searchName, state,
                                                  kAfLocationList, expectedId, &hit, &path);
                // A hit is copied to the caches: from the loaded object for a web location, and
                // from the file itself for a folder, skipping that folder.
                if (SUCCEEDED(hr)) {
                    if ((flags & kAfLoadNoCacheCopy) != 0)
                        break;
                    if (web)
                        SaveObjectToCacheFolders(state, hit, searchName);
                    else
                        CopyFileToCacheFolders(state, Join(location, searchName), &location);
                    break;
                }
                // A timed-out web load is recorded as a failure so probes skip this location for
                // about 15 s, the search is marked delayed, and the remaining locations are not
                // tried.
                if (hr == E_TIMEOUT) {
                    uint64_t now = 0;
                    RegKeyHandle key;
                    if (SUCCEEDED(FileTimeNow(&now)) && SUCCEEDED(OpenFailureKey(true, &key))) {
                        RegValueSetBinary(&key, location.c_str(), &now, sizeof now);
                        RegKeyRelease(&key);
                    }
                    delayed = true;
                    break;
                }
            }
            break;
        case kStepCache:
            LoadFromCacheFolders(searchName, expectedId, state, &hit, &path);
            break;
        case kStepSources: {
            if (sources == nullptr || sourceType == kAfSourceNone)
                break;
            // The array ends at the first element whose type is kAfSourceNone, and stops at the
            // first hit.
            if (sourceType == kAfSourceArray) {
                for (const AccessFileSource* s = static_cast<const AccessFileSource*>(sources);
                     s->type != kAfSourceNone && hit == nullptr; ++s)
                    LoadFromSource(*s, searchName, expectedId, state, &hit, &path);
            } else {
                // A single source is wrapped as one element, with the call's flags standing as its
                // flags and no release entry.
                AccessFileSource single = {sourceType, sources, flags, nullptr, nullptr};
                LoadFromSource(single, searchName, expectedId, state, &hit, &path);
            }
            // A file from a caller's source is never followed by a background reload.
            if (hit != nullptr)
                flags |= kAfLoadNeverDelay;
            break;
        }
        case kStepPlain:
            // The name as given, so a bare name resolves relative to the current folder.
            LoadFromFolder(nullptr, searchName, state, kAfLocationSource, expectedId, &hit, &path);
            break;
        }
    }
    if (hit == nullptr)
        return E_FILE_NOT_FOUND;

    // Sources-only and no-cache-copy searches neither schedule a reload nor refresh the personal
    // file.
    if ((flags & (kAfLoadNoCacheCopy | kAfLoadSourcesOnly)) == 0) {
        // Example: the probes all failed and the cache step hit, so delayed is true and an untimed
        // reload of the same name is queued; a hit from the primary location with a path instead
        // goes to the sync refresh.
        if (delayed || path == nullptr) {
            if ((flags & kAfLoadNeverDelay) == 0)
                DelayedLoader().Schedule(name, expectedId, flags, sources, sourceType);
        } else {
            RefreshPersonalAccessFile(name, expectedId, state, path, &hit);
        }
    }

    // Ownership of the file and path moves to the caller when asked for; otherwise they are
    // released here.
    if (file != nullptr)
        *file = hit;
    else
        hit->Release();
    if (foundPath != nullptr)
        *foundPath = path;
    else
        CountedStringFree(path);
    return S_OK;
}

// Looks only in the private cache folders; a name holding a backslash or a colon is cut to its
// file-name part, while a name with only slashes is joined to each folder as given.
HRESULT FindAccessFileInCache(const WCHAR* name, const GUID* expectedId, void* token,
                              iAccessFile** file, CountedString* path) {
    if (name == nullptr)
        return E_INVALIDARG;
    LoaderState state;
    state.flags = kAfLoadQuiet;
    state.token = token;
    HRESULT hr = ReadList(kSettingAccessFilesCacheLocation, &state.caches);
    if (FAILED(hr))
        return hr;
    const WCHAR* fileName = (wcschr(name, L'\\') || wcschr(name, L':')) ? FileNamePart(name) : name;
    iAccessFile* hit = nullptr;
    hr = LoadFromCacheFolders(fileName, expectedId, state, &hit, path);
    if (FAILED(hr))
        return hr;
    if (file != nullptr)
        *file = hit;
    else
        hit->Release();
    return S_OK;
}

// ---- Copies of caller-given sources ----

namespace {

// The source types the copy and free functions accept; any other type is refused with
// E_INVALIDARG.
bool KnownSourceType(uint32_t type) {
    switch (type) {
    case kAfSourceNone:
    case kAfSourceFolder:
    case kAfSourceStorage:
    case kAfSourceArray:
    case kAfSourceCache:
    case kAfSourceCacheFunction:
    case kAfSourceText:
        return true;
    default:
        return false;
    }
}

// The elements of an array of sources before its type 0 end.
size_t SourceCount(const AccessFileSource* array) {
    size_t count = 0;
    while (array[count].type != kAfSourceNone)
        ++count;
    return count;
}

} // namespace

// Makes a copy that FreeAccessFileSource can release: texts are duplicated, a cache storage gains
// a reference and is shared, an array is copied element by element, and other known types are kept
// as the same pointer; null data gives a null copy.
HRESULT CopyAccessFileSource(uint32_t type, const void* data, const void** copy) {
    VQ_RUNTIME_CHECK(copy != nullptr && KnownSourceType(type));
    if (copy == nullptr || !KnownSourceType(type))
        return E_INVALIDARG;
    *copy = nullptr;
    if (data == nullptr)
        return S_OK;
    switch (type) {
    case kAfSourceFolder:
    case kAfSourceText: {
        const WCHAR* text = static_cast<const WCHAR*>(data);
        // A text source keeps its counted length, so embedded zeros survive; a folder is
        // duplicated up to its first zero.
        CountedString counted = type == kAfSourceText
                                    ? CountedStringAllocLen(text, CountedStringLen(text))
                                    : CountedStringDup(text);
        if (counted == nullptr)
            return E_OUTOFMEMORY;
        *copy = counted;
        return S_OK;
    }
    case kAfSourceCache:
        static_cast<IStorage*>(const_cast<void*>(data))->AddRef();
        *copy = data;
        return S_OK;
    case kAfSourceArray: {
        const auto* array = static_cast<const AccessFileSource*>(data);
        const size_t count = SourceCount(array);
        // calloc of count + 1 leaves room for the terminator, which the loop copies as its last
        // element.
        auto* out = static_cast<AccessFileSource*>(calloc(count + 1, sizeof(AccessFileSource)));
        if (out == nullptr)
            return E_OUTOFMEMORY;
        // Each element is copied field by field and its data is replaced by a deep copy, so the
        // copy owns everything it points to.
        for (size_t i = 0; i <= count; ++i) {
            out[i] = array[i];
            out[i].data = nullptr;
            HRESULT hr = CopyAccessFileSource(array[i].type, array[i].data, &out[i].data);
            if (FAILED(hr)) {
                // out[i] holds no data: it ends what is freed.
                out[i].type = kAfSourceNone;
                FreeAccessFileSource(kAfSourceArray, out);
                return hr;
            }
        }
        *copy = out;
        return S_OK;
    }
    default: // 0, 4 and 64: kept as they are
        *copy = data;
        return S_OK;
    }
}

// Undoes CopyAccessFileSource type by type; an array is freed element by element up to its
// terminator and then itself.
HRESULT FreeAccessFileSource(uint32_t type, const void* data) {
    VQ_RUNTIME_CHECK(KnownSourceType(type));
    if (!KnownSourceType(type))
        return E_INVALIDARG;
    if (data == nullptr)
        return S_OK;
    switch (type) {
    case kAfSourceFolder:
    case kAfSourceText:
        CountedStringFree(static_cast<CountedString>(const_cast<void*>(data)));
        break;
    case kAfSourceCache:
        static_cast<IStorage*>(const_cast<void*>(data))->Release();
        break;
    case kAfSourceArray: {
        auto* array = static_cast<AccessFileSource*>(const_cast<void*>(data));
        for (size_t i = 0; array[i].type != kAfSourceNone; ++i)
            FreeAccessFileSource(array[i].type, array[i].data);
        free(array);
        break;
    }
    default:
        break;
    }
    return S_OK;
}

// The path must contain a slash followed by a file name, and the file must exist; having no cache
// folders (S_FALSE) is reported as S_OK.
HRESULT CopyAccessFileToPolicyFolders(const WCHAR* path) {
    if (path == nullptr)
        return E_INVALIDARG;
    const WCHAR* slash = wcsrchr(path, L'/');
    if (slash == nullptr || slash[1] == 0)
        return E_INVALIDARG;
    if (!IsExistingFile(path))
        return E_FILE_NOT_FOUND;
    LoaderState state;
    HRESULT hr = ReadList(kSettingAccessFilesCacheLocation, &state.caches);
    if (FAILED(hr))
        return hr;
    hr = CopyFileToCacheFolders(state, path, nullptr);
    return hr == S_FALSE ? S_OK : hr;
}

// Writes the loaded file's serialized bytes under the file-name part of name into every usable
// cache folder.
HRESULT SaveAccessFileToCacheFolders(iAccessFile* file, const WCHAR* name) {
    if (file == nullptr || name == nullptr)
        return E_INVALIDARG;
    LoaderState state;
    HRESULT hr = ReadList(kSettingAccessFilesCacheLocation, &state.caches);
    if (FAILED(hr))
        return hr;
    return SaveObjectToCacheFolders(state, file, name);
}

// Copies the access file at folder/name into the cache folders, never back into folder itself;
// S_FALSE when there are no cache folders.
HRESULT SpreadAccessFileToCacheFolders(const WCHAR* folder, const WCHAR* name) {
    if (folder == nullptr || name == nullptr)
        return E_INVALIDARG;
    LoaderState state;
    HRESULT hr = ReadList(kSettingAccessFilesCacheLocation, &state.caches);
    if (FAILED(hr))
        return hr;
    if (state.caches.items.empty())
        return S_FALSE;
    if (IsSharePointLocation(folder)) {
        // The copies come from the location's web storage.
        ComRef<iAccessFile> file;
        // Loaded without a time-out, and saved from the loaded object since there is no local file
        // to copy.
        hr = LoadSharePointAccessFile(folder, FileNamePart(name), 0, kAfLocationList, file.out());
        if (FAILED(hr))
            return hr;
        return SaveObjectToCacheFolders(state, file.get(), name);
    }
    const std::wstring source = Join(folder, name);
    // The existence check ignores case, as the later read does.
    if (!FileExistsNoCase(source.c_str()))
        return E_FILE_NOT_FOUND;
    const std::wstring except(folder);
    return CopyFileToCacheFolders(state, source, &except);
}

// Finds a path without loading anything: first the name itself when it contains a slash, then the
// personal folder, the local locations and the cache folders in that order; the first existing
// file wins and no id is checked.
HRESULT FindAccessFilePath(const WCHAR* name, void* token, BOOL expand, CountedString* path) {
    if (name == nullptr || path == nullptr)
        return E_INVALIDARG;
    LoaderState state;
    HRESULT hr = ReadState(0, token, &state);
    if (FAILED(hr))
        return hr;
    // Returns the text unchanged when expansion is off or fails.
    auto expanded = [&](const std::wstring& text) {
        if (!expand)
            return text;
        WCHAR* out = nullptr;
        if (FAILED(ExpandEnvVars(text.c_str(), 0, &out)))
            return text;
        std::wstring result(out);
        free(out);
        return result;
    };
    const WCHAR* fileName = name;
    if (wcschr(name, L'/') != nullptr) {
        const std::wstring direct = expanded(name);
        if (IsExistingFile(direct.c_str())) {
            *path = CountedStringDup(direct.c_str());
            return *path != nullptr ? S_OK : E_OUTOFMEMORY;
        }
        fileName = FileNamePart(name);
    }
    std::vector<std::wstring> candidates;
    if (!state.personal.empty())
        candidates.push_back(Join(state.personal, fileName));
    // URL locations are left out, since they have no files on disk.
    for (const std::wstring& location : state.locations.items)
        if (!IsUrlLocation(location.c_str()))
            candidates.push_back(Join(location, fileName));
    for (const std::wstring& folder : state.caches.items)
        candidates.push_back(Join(folder, fileName));
    for (const std::wstring& candidate : candidates) {
        const std::wstring text = expanded(candidate);
        if (IsExistingFile(text.c_str())) {
            *path = CountedStringDup(text.c_str());
            return *path != nullptr ? S_OK : E_OUTOFMEMORY;
        }
    }
    return E_FILE_NOT_FOUND;
}

// Checks only cache folders that pass the ownership check, and only that a file exists there.
HRESULT FindAccessFileInCacheFolders(const WCHAR* name, void* /*token*/, BOOL expand,
                                     CountedString* path) {
    if (name == nullptr || path == nullptr)
        return E_INVALIDARG;
    Texts caches;
    HRESULT hr = ReadList(kSettingAccessFilesCacheLocation, &caches);
    if (FAILED(hr))
        return hr;
    const WCHAR* fileName = (wcschr(name, L'\\') || wcschr(name, L':')) ? FileNamePart(name) : name;
    for (const std::wstring& folder : caches.items) {
        if (!IsOwnPrivateFolder(folder))
            continue;
        std::wstring candidate = Join(folder, fileName);
        if (expand) {
            WCHAR* out = nullptr;
            if (SUCCEEDED(ExpandEnvVars(candidate.c_str(), 0, &out))) {
                candidate = out;
                free(out);
            }
        }
        if (IsExistingFile(candidate.c_str())) {
            *path = CountedStringDup(candidate.c_str());
            return *path != nullptr ? S_OK : E_OUTOFMEMORY;
        }
    }
    return E_FILE_NOT_FOUND;
}

namespace {

// The certificate file search: bit 0 of resolveFlags turns on expansion; the alternate search
// looks only in the cache folders; a bare name with a base folder is joined to it first.
HRESULT SearchForCertificateFile(const WCHAR* name, const WCHAR* baseFolder, uint32_t resolveFlags,
                                 BOOL alternateSearch, WCHAR** fullPath) {
    if (name == nullptr || fullPath == nullptr)
        return E_INVALIDARG;
    const BOOL expand = (resolveFlags & 1) != 0;
    CountedString path = nullptr;
    HRESULT hr;
    if (alternateSearch) {
        hr = FindAccessFileInCacheFolders(name, nullptr, expand, &path);
    } else if (baseFolder != nullptr && *baseFolder != 0 && wcschr(name, L'/') == nullptr) {
        const std::wstring joined = Join(baseFolder, name);
        hr = FindAccessFilePath(joined.c_str(), nullptr, expand, &path);
    } else {
        hr = FindAccessFilePath(name, nullptr, expand, &path);
    }
    if (FAILED(hr))
        return hr;
    // The counted path becomes a plain heap text for the caller, and the counted copy is freed
    // either way.
    hr = WideStrDup(path, fullPath);
    CountedStringFree(path);
    return hr;
}

} // namespace

void RegisterAccessFileSearch() {
    // From then on certificate files are found through the access file search.
    SetCertFileSearchFunction(SearchForCertificateFile);
}

// The caller owns the list; each local location folder is created as a side effect, and URLs are
// left alone.
HRESULT ReadAccessFileLocationList(WCHAR*** list, uint32_t* count, void* /*token*/) {
    if (list == nullptr || count == nullptr)
        return E_INVALIDARG;
    HRESULT hr = GetPolicyStringList(kSettingAccessFilesLocation, list, count, 0);
    if (FAILED(hr))
        return hr;
    for (uint32_t i = 0; i < *count; ++i)
        if (!IsUrlLocation((*list)[i]))
            CreateDirTreeLikeParent((*list)[i]);
    return S_OK;
}

HRESULT ReadAccessFileCopyFolderList(WCHAR*** list, uint32_t* count, void* /*token*/) {
    if (list == nullptr || count == nullptr)
        return E_INVALIDARG;
    return GetPolicyStringList(kSettingAccessFilesCacheLocation, list, count, 0);
}

// E_NOTFOUND when the folders policy is not defined or holds exactly one entry "none" (any case);
// S_OK otherwise, including an empty list.
HRESULT IsSharePointFolderListNone() {
    if (!IsPolicyDefined(kSettingKM_AfFolders))
        return E_NOTFOUND;
    PolicyListItem* items = nullptr;
    uint32_t count = 0;
    HRESULT hr = GetPolicyList(kSettingKM_AfFolders, &items, &count);
    if (FAILED(hr))
        return hr;
    const bool none =
        count == 1 && items[0].value != nullptr && wcscasecmp(items[0].value, L"none") == 0;
    FreePolicyList(items, count);
    return none ? E_NOTFOUND : S_OK;
}

// ---- The loader's ways up ----

void RegisterPersonalAccessSyncHooks(const PersonalAccessSyncHooks* hooks) {
    // Registering null removes the hooks.
    gSyncHooks.store(hooks);
}

const PersonalAccessSyncHooks* GetPersonalAccessSyncHooks() {
    return gSyncHooks.load();
}

void RegisterAccessFileCloudHooks(const AccessFileCloudHooks* hooks) {
    gCloudHooks.store(hooks);
}

const AccessFileCloudHooks* GetAccessFileCloudHooks() {
    return gCloudHooks.load();
}

BOOL IsUrlLocation(const WCHAR* location) {
    auto letter = [](WCHAR c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); };
    if (location == nullptr || !letter(location[0]))
        return FALSE;
    const WCHAR* p = location + 1;
    while (letter(*p) || (*p >= L'0' && *p <= L'9') || *p == L'+' || *p == L'-' || *p == L'.')
        ++p;
    return wcsncmp(p, L"://", 3) == 0 ? TRUE : FALSE;
}

BOOL IsSharePointLocation(const WCHAR* location) {
    // Without the cloud hook no location is a SharePoint location.
    const AccessFileCloudHooks* hooks = GetAccessFileCloudHooks();
    if (location == nullptr || hooks == nullptr || hooks->IsSharePointUrl == nullptr)
        return FALSE;
    return hooks->IsSharePointUrl(location) ? TRUE : FALSE;
}

namespace {

// The cloud's entry when it is filled and the location is a SharePoint
// location: S_OK; else E_NOTIMPL (no entry) or E_FILE_NOT_FOUND.
template <class Entry>
HRESULT CloudEntry(const WCHAR* location, Entry AccessFileCloudHooks::*member, Entry* entry) {
    // E_NOTIMPL when the entry is not filled comes before the location check, so a missing hook is
    // told apart from a location that is not SharePoint.
    const AccessFileCloudHooks* hooks = GetAccessFileCloudHooks();
    if (hooks == nullptr || hooks->*member == nullptr)
        return E_NOTIMPL;
    if (!IsSharePointLocation(location))
        return E_FILE_NOT_FOUND;
    *entry = hooks->*member;
    return S_OK;
}

} // namespace

namespace {

// The unbounded connection check; on failure to find the entry, *status carries the reason and the
// result is FALSE.
BOOL RawConnect(const WCHAR* location, uint32_t timeoutMs, HRESULT* status) {
    decltype(AccessFileCloudHooks::ConnectWebMetadataStorage) entry = nullptr;
    *status = CloudEntry(location, &AccessFileCloudHooks::ConnectWebMetadataStorage, &entry);
    if (FAILED(*status))
        return FALSE;
    return entry(location, timeoutMs, status) ? TRUE : FALSE;
}

// The unbounded load; the hook writes the file.
HRESULT RawLoad(const WCHAR* location, const WCHAR* name, uint32_t timeoutMs, uint32_t kind,
                iAccessFile** file) {
    decltype(AccessFileCloudHooks::LoadWebAccessFile) entry = nullptr;
    HRESULT hr = CloudEntry(location, &AccessFileCloudHooks::LoadWebAccessFile, &entry);
    return SUCCEEDED(hr) ? entry(location, name, timeoutMs, kind, file) : hr;
}

} // namespace

// A time-out of 0 connects on this thread without a bound; any other value runs a bounded job;
// status may be null.
BOOL ConnectSharePointLocation(const WCHAR* location, uint32_t timeoutMs, HRESULT* status) {
    HRESULT ignored = S_OK;
    HRESULT& result = status != nullptr ? *status : ignored;
    if (timeoutMs == 0)
        return RawConnect(location, 0, &result);
    return ConnectBounded(location, true, timeoutMs, &result) ? TRUE : FALSE;
}

// *file is cleared first, so the caller never sees an old pointer on failure.
HRESULT LoadSharePointAccessFile(const WCHAR* location, const WCHAR* name, uint32_t timeoutMs,
                                 uint32_t kind, iAccessFile** file) {
    if (name == nullptr || file == nullptr)
        return E_INVALIDARG;
    *file = nullptr;
    if (timeoutMs == 0)
        return RawLoad(location, name, 0, kind, file);
    return LoadBounded(location, name, kind, true, timeoutMs, file);
}

// Reads the process values if needed, so the answer is never 0.
uint32_t GetAccessFileLocationTimeoutMs() {
    ReadProcessValues();
    return gTimeoutMs;
}

// The modification time of the access file at a SharePoint location, straight from the cloud hook.
HRESULT GetSharePointAccessFileTime(const WCHAR* location, const WCHAR* name, uint64_t* fileTime) {
    if (name == nullptr || fileTime == nullptr)
        return E_INVALIDARG;
    decltype(AccessFileCloudHooks::GetWebAccessFileTime) entry = nullptr;
    HRESULT hr = CloudEntry(location, &AccessFileCloudHooks::GetWebAccessFileTime, &entry);
    return SUCCEEDED(hr) ? entry(location, name, fileTime) : hr;
}

// Copies the web file to a local path through the cloud hook.
HRESULT DownloadSharePointAccessFile(const WCHAR* location, const WCHAR* name,
                                     const WCHAR* localPath) {
    if (name == nullptr || localPath == nullptr)
        return E_INVALIDARG;
    decltype(AccessFileCloudHooks::DownloadWebAccessFile) entry = nullptr;
    HRESULT hr = CloudEntry(location, &AccessFileCloudHooks::DownloadWebAccessFile, &entry);
    return SUCCEEDED(hr) ? entry(location, name, localPath) : hr;
}

// Copies a local file to the web location through the cloud hook.
HRESULT UploadSharePointAccessFile(const WCHAR* location, const WCHAR* name,
                                   const WCHAR* localPath) {
    if (name == nullptr || localPath == nullptr)
        return E_INVALIDARG;
    decltype(AccessFileCloudHooks::UploadWebAccessFile) entry = nullptr;
    HRESULT hr = CloudEntry(location, &AccessFileCloudHooks::UploadWebAccessFile, &entry);
    return SUCCEEDED(hr) ? entry(location, name, localPath) : hr;
}

namespace afloader {

// Entries for tests; this one reports how many UpCall records are still alive, including those
// held by timed-out jobs.
uint32_t LiveUpCalls() {
    return gLiveCalls.load();
}

// Sets both sync check bounds and returns the previous pair, so a test can put them back.
SyncCheckBounds SetSyncCheckBounds(SyncCheckBounds bounds) {
    SyncCheckBounds old = {gSyncTimeoutMs.exchange(bounds.localMs),
                           gSharePointSyncTimeoutMs.exchange(bounds.sharePointMs)};
    return old;
}

// Installs a replacement for the timed stat and returns the previous one.
TimedStatFunction SetTimedStat(TimedStatFunction stat) {
    TimedStatFunction old = gTimedStat;
    gTimedStat = stat;
    return old;
}

// Makes the next ReadProcessValues read the registry and reserved setting again.
void ForgetProcessValues() {
    gTimeoutMs = 0;
    gLocalFirst = -1;
}

uint32_t LocationTimeoutMs() {
    ReadProcessValues();
    return gTimeoutMs;
}

// The delayed loader is created on first use even when only its length is asked for.
uint32_t DelayedQueueLength() {
    return DelayedLoader().QueueLength();
}

void HoldDelayedLoader(bool hold) {
    DelayedLoader().Hold(hold);
}

void DropDelayedRequests() {
    DelayedLoader().Drop();
}

} // namespace afloader
