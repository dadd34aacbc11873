/*
 * Wraps POSIX calls as HRESULT-returning helpers for sleeping, the clock, user and host names,
 * recursive mutexes and environment variables. It also converts between file times (100-ns units
 * counted from 1601), calendar dates, Unix seconds, timespec and timeval, and reads monotonic
 * milliseconds and a cached boot time. Process paths and process owners are read from /proc. A
 * per-thread stack handles effective uid/gid switches: SwitchEffectiveIds or BecomePathOwner push
 * a frame holding the ids to return to, and each must be matched by one RestoreEffectiveIds on the
 * same thread, innermost first. A process-wide recursive mutex is held from push to restore
 * whenever the process can change ids.
 */
#include "runtime/system.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include "runtime/checks.h"
#include "runtime/heap.h"
#include "runtime/status.h"

namespace {

// The status of a failed call whose errno may be 0.
HRESULT StatusFromErrno(int err) {
    // Some failing calls leave errno at 0; mapping that case to E_FAIL keeps a failure from being
    // reported as a zero errno.
    return err ? HResultFromErrno(err) : E_FAIL;
}

constexpr uint64_t kUnitsPerSecond = 10000000ULL;

// Splits a file time into whole seconds since 1970 (floored, so that the
// remainder is never negative) and the remaining 100-ns units.
void SplitFileTime(uint64_t fileTime, int64_t* seconds, uint64_t* remainder) {
    // Before 1970 the remainder is flipped so the seconds floor. For 1.5 s before the epoch, e is
    // 15,000,000, which first gives -1 s with 5,000,000 left over, then -2 s plus 5,000,000 units,
    // i.e. -1.5 s.
    if (fileTime >= kFileTimeUnixEpoch) {
        const uint64_t d = fileTime - kFileTimeUnixEpoch;
        *seconds = static_cast<int64_t>(d / kUnitsPerSecond);
        *remainder = d % kUnitsPerSecond;
        return;
    }
    const uint64_t e = kFileTimeUnixEpoch - fileTime;
    *seconds = -static_cast<int64_t>(e / kUnitsPerSecond);
    *remainder = e % kUnitsPerSecond;
    if (*remainder) {
        *seconds -= 1;
        *remainder = kUnitsPerSecond - *remainder;
    }
}

// Seconds since 1970 plus 100-ns units as a file time (wrapping arithmetic,
// exact for every instant from 1601 on).
uint64_t JoinFileTime(int64_t seconds, int64_t units) {
    // Negative seconds wrap in the unsigned multiply and adding the epoch brings the sum back.
    // With seconds -1 and units 0, the result is the epoch minus 10,000,000 modulo 2^64.
    return static_cast<uint64_t>(seconds) * kUnitsPerSecond + kFileTimeUnixEpoch +
           static_cast<uint64_t>(units);
}

bool IsLeapYear(unsigned year) {
    // Gregorian rule: 1900 is not a leap year, 2000 is.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned DaysInMonth(unsigned year, unsigned month) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1..12; DateTimeToFileTime checks this range before calling.
    return (month == 2 && IsLeapYear(year)) ? 29 : kDays[month - 1];
}

// A sysconf result of -1 falls back to 4096 bytes, and the buffer doubles on each ERANGE until the
// entry fits. A missing entry (0, ENOENT or ESRCH with a null result) gives S_OK with found false.
// A name that cannot convert gives E_NO_UNICODE_TRANSLATION with found true. A bad_alloc from the
// vector becomes E_OUTOFMEMORY.
HRESULT NameFromPasswd(uid_t uid, CountedString* name, bool* found) try {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 4096);
    struct passwd entry;
    struct passwd* result = nullptr;
    int err;
    while ((err = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    *found = false;
    if (err != 0 && err != ENOENT && err != ESRCH)
        return StatusFromErrno(err);
    if (!result)
        return S_OK;
    *found = true;
    *name = MbsToCountedString(result->pw_name, strlen(result->pw_name));
    return *name ? S_OK : E_NO_UNICODE_TRANSLATION;
} catch (const std::bad_alloc&) {
    *found = false;
    return E_OUTOFMEMORY;
}

} // namespace

// ---- Sleeping, the clock, names, mutexes, environment ----

void SleepMs(uint32_t milliseconds) {
    struct timespec request;
    request.tv_sec = milliseconds / 1000;
    // For example, 2500 ms becomes 2 s and 500,000,000 ns.
    request.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    nanosleep(&request, nullptr);
}

HRESULT FileTimeNow(uint64_t* fileTime) {
    VQ_RUNTIME_CHECK(fileTime != nullptr);
    if (!fileTime)
        return E_INVALIDARG;
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0)
        return StatusFromErrno(errno);
    *fileTime = JoinFileTime(now.tv_sec, static_cast<int64_t>(now.tv_usec) * 10);
    return S_OK;
}

// Looks up the effective user, not the login name. If there is no passwd entry the result is
// E_NOTFOUND, and *name is written only on success.
HRESULT QueryUserName(CountedString* name) {
    VQ_RUNTIME_CHECK(name != nullptr);
    if (!name)
        return E_INVALIDARG;
    CountedString result = nullptr;
    bool found = false;
    HRESULT hr = NameFromPasswd(geteuid(), &result, &found);
    if (FAILED(hr))
        return hr;
    if (!found)
        return E_NOTFOUND;
    *name = result;
    return S_OK;
}

HRESULT QueryHostName(WCHAR** name) {
    VQ_RUNTIME_CHECK(name != nullptr);
    if (!name)
        return E_INVALIDARG;
    char narrow[256];
    if (gethostname(narrow, sizeof narrow) != 0)
        return StatusFromErrno(errno);
    // gethostname need not terminate a truncated name, so the last byte is forced to 0.
    narrow[sizeof narrow - 1] = 0;
    WCHAR wide[256];
    HRESULT hr = LocaleToWideBuf(narrow, wide, 256);
    if (FAILED(hr))
        return hr;
    return WideStrDup(wide, name);
}

HRESULT GetHostName(WCHAR** name) {
    return QueryHostName(name);
}

// Pthread functions return the error code rather than setting errno, which is why err goes
// straight to StatusFromErrno. The attribute object is destroyed whether or not the mutex was
// created.
HRESULT MutexInitRecursive(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    int err = pthread_mutexattr_init(&attributes);
    if (err)
        return StatusFromErrno(err);
    err = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (!err)
        err = pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return err ? StatusFromErrno(err) : S_OK;
}

HRESULT MutexLock(pthread_mutex_t* mutex) {
    int err = pthread_mutex_lock(mutex);
    return err ? StatusFromErrno(err) : S_OK;
}

HRESULT MutexUnlock(pthread_mutex_t* mutex) {
    int err = pthread_mutex_unlock(mutex);
    return err ? StatusFromErrno(err) : S_OK;
}

HRESULT MutexDestroy(pthread_mutex_t* mutex) {
    int err = pthread_mutex_destroy(mutex);
    return err ? StatusFromErrno(err) : S_OK;
}

// Both strings are converted to the locale encoding and freed on every return. A setenv failure
// gives E_FAIL without consulting errno.
HRESULT SetEnvVar(const WCHAR* name, const WCHAR* value) {
    VQ_RUNTIME_CHECK(name != nullptr && value != nullptr);
    if (!name || !value)
        return E_INVALIDARG;
    char* narrowName = nullptr;
    HRESULT hr = WideToLocale(name, &narrowName, nullptr);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> nameHolder(narrowName);
    char* narrowValue = nullptr;
    hr = WideToLocale(value, &narrowValue, nullptr);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> valueHolder(narrowValue);
    return setenv(narrowName, narrowValue, 1) == 0 ? S_OK : E_FAIL;
}

HRESULT GetEnvVarWide(const char* name, WCHAR** value) {
    VQ_RUNTIME_CHECK(name != nullptr && value != nullptr);
    if (!name || !value)
        return E_INVALIDARG;
    // A missing variable gives E_ENVVAR_NOT_FOUND, while a variable set to an empty value converts
    // normally.
    const char* narrow = getenv(name);
    if (!narrow)
        return E_ENVVAR_NOT_FOUND;
    return LocaleToWide(narrow, value, nullptr);
}

// ---- Time conversions ----

HRESULT DateTimeToFileTime(const DateTime* dateTime, uint64_t* fileTime) {
    VQ_RUNTIME_CHECK(dateTime != nullptr);
    if (!dateTime || !fileTime)
        return E_INVALIDARG;
    const DateTime& t = *dateTime;
    // The day is tested last, after the month range, so DaysInMonth only sees months 1..12. Years
    // before 1601 would make the day count below negative.
    if (t.wMilliseconds > 999 || t.wSecond > 59 || t.wMinute > 59 || t.wHour > 23 || t.wMonth < 1 ||
        t.wMonth > 12 || t.wDay == 0 || t.wYear < 1601 || t.wDay > DaysInMonth(t.wYear, t.wMonth))
        return E_INVALIDARG;
    // Day count with March as the first month, so that the leap day ends a year.
    int64_t y = t.wYear, m = t.wMonth + 1;
    if (t.wMonth < 3) {
        y -= 1;
        m += 12;
    }
    const int64_t days =
        t.wDay + (36525 * y) / 100 + (1959 * m) / 64 - (3 * (y / 100) + 3) / 4 - 584817;
    const uint64_t milliseconds =
        (((static_cast<uint64_t>(days) * 24 + t.wHour) * 60 + t.wMinute) * 60 + t.wSecond) * 1000 +
        t.wMilliseconds;
    // Beyond the year 60055 the count no longer fits in 64 bits.
    uint64_t result;
    if (__builtin_mul_overflow(milliseconds, 10000ULL, &result))
        return E_INVALIDARG;
    *fileTime = result;
    return S_OK;
}

HRESULT FileTimeToDateTime(const uint64_t* fileTime, DateTime* dateTime) {
    VQ_RUNTIME_CHECK(fileTime != nullptr && dateTime != nullptr);
    if (!fileTime || !dateTime)
        return E_INVALIDARG;
    const uint64_t t = *fileTime;
    const uint64_t days = t / kFileTimeDay;
    // Whole seconds minus those of the complete days leaves the second within the day.
    const uint64_t secondOfDay = t / kUnitsPerSecond - days * 86400;
    DateTime out;
    out.wHour = static_cast<uint16_t>(secondOfDay / 3600);
    out.wMinute = static_cast<uint16_t>(secondOfDay / 60 % 60);
    out.wSecond = static_cast<uint16_t>(secondOfDay % 60);
    out.wMilliseconds = static_cast<uint16_t>(t % kUnitsPerSecond / 10000);
    // Day 0 yields 1, and the value steps by one per day modulo 7.
    out.wDayOfWeek = static_cast<uint16_t>((days + 1) % 7);
    // The proleptic Gregorian date of day number `days` (0 = 1601-01-01).
    const uint64_t leaps = (3 * ((4 * days + 1227) / 146097) + 3) / 4;
    const uint64_t d = days + 28188 + leaps;
    const uint64_t years = (20 * d - 2442) / 7305;
    const uint64_t yearDay = d - (years * 1461) / 4;
    const uint64_t months = (64 * yearDay) / 1959;
    if (months < 14) {
        out.wMonth = static_cast<uint16_t>(months - 1);
        out.wYear = static_cast<uint16_t>(years + 1524);
    } else {
        out.wMonth = static_cast<uint16_t>(months - 13);
        out.wYear = static_cast<uint16_t>(years + 1525);
    }
    out.wDay = static_cast<uint16_t>(yearDay - (1959 * months) / 64);
    *dateTime = out;
    return S_OK;
}

HRESULT GetLocalDateTime(DateTime* dateTime) {
    VQ_RUNTIME_CHECK(dateTime != nullptr);
    if (!dateTime)
        return E_INVALIDARG;
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0)
        return StatusFromErrno(errno);
    struct tm local;
    const time_t seconds = now.tv_sec;
    // errno is cleared first so a localtime_r failure that sets nothing becomes E_FAIL.
    errno = 0;
    if (!localtime_r(&seconds, &local))
        return StatusFromErrno(errno);
    dateTime->wYear = static_cast<uint16_t>(local.tm_year + 1900);
    dateTime->wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    dateTime->wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
    dateTime->wDay = static_cast<uint16_t>(local.tm_mday);
    dateTime->wHour = static_cast<uint16_t>(local.tm_hour);
    dateTime->wMinute = static_cast<uint16_t>(local.tm_min);
    dateTime->wSecond = static_cast<uint16_t>(local.tm_sec);
    dateTime->wMilliseconds = static_cast<uint16_t>(now.tv_usec / 1000);
    return S_OK;
}

// No range check is made; out-of-range seconds wrap through JoinFileTime.
HRESULT UnixTimeToFileTime(int64_t seconds, uint64_t* fileTime) {
    if (!fileTime)
        return E_INVALIDARG;
    *fileTime = JoinFileTime(seconds, 0);
    return S_OK;
}

HRESULT FileTimeToUnixTime(uint64_t fileTime, int64_t* seconds) {
    if (!seconds)
        return E_INVALIDARG;
    uint64_t remainder;
    // Floors toward earlier times, so 1.5 s before 1970 gives -2.
    SplitFileTime(fileTime, seconds, &remainder);
    return S_OK;
}

HRESULT TimespecToFileTime(const struct timespec* time, uint64_t* fileTime) {
    if (!time || !fileTime)
        return E_INVALIDARG;
    *fileTime = JoinFileTime(time->tv_sec, time->tv_nsec / 100);
    return S_OK;
}

HRESULT FileTimeToTimespec(uint64_t fileTime, struct timespec* time) {
    if (!time)
        return E_INVALIDARG;
    int64_t seconds;
    uint64_t remainder;
    SplitFileTime(fileTime, &seconds, &remainder);
    time->tv_sec = static_cast<time_t>(seconds);
    time->tv_nsec = static_cast<long>(remainder * 100);
    return S_OK;
}

HRESULT FileTimeToTimeval(uint64_t fileTime, struct timeval* time) {
    if (!time)
        return E_INVALIDARG;
    int64_t seconds;
    uint64_t remainder;
    SplitFileTime(fileTime, &seconds, &remainder);
    time->tv_sec = static_cast<time_t>(seconds);
    // The remainder in 100-ns units divided by 10 gives whole microseconds, truncated.
    time->tv_usec = static_cast<suseconds_t>(remainder / 10);
    return S_OK;
}

int FileTimeCompare(const uint64_t* a, const uint64_t* b) {
    // A null on either side gives -1, so a null never compares equal.
    if (!a || !b)
        return -1;
    return *a > *b ? 1 : (*a < *b ? -1 : 0);
}

// ---- Monotonic milliseconds and the boot time ----

uint32_t GetMonotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The 32-bit result wraps after 2^32 ms, about 49.7 days; differences between two readings
    // less than that apart stay correct across the wrap.
    return static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_nsec / 1000000);
}

namespace {
// 0 until the first successful read; every writer stores the same value.
std::atomic<uint64_t> g_bootTimeMs{0};
// The flag is stored with release after the value, so a reader that sees it with acquire also sees
// the value.
std::atomic<bool> g_bootTimeKnown{false};
} // namespace

HRESULT GetBootTimeMs(uint64_t* milliseconds) {
    if (!milliseconds)
        return E_INVALIDARG;
    if (g_bootTimeKnown.load(std::memory_order_acquire)) {
        *milliseconds = g_bootTimeMs.load(std::memory_order_relaxed);
        return S_OK;
    }
    // Scans the utmpx records for the first BOOT_TIME entry and converts it to milliseconds since
    // 1970. If none is found, nothing is cached and the next call scans again.
    setutxent();
    bool found = false;
    uint64_t value = 0;
    while (const struct utmpx* record = getutxent()) {
        if (record->ut_type == BOOT_TIME) {
            value = static_cast<uint64_t>(record->ut_tv.tv_sec) * 1000 +
                    static_cast<uint64_t>(record->ut_tv.tv_usec) / 1000;
            found = true;
            break;
        }
    }
    endutxent();
    if (!found)
        return E_NOTFOUND;
    g_bootTimeMs.store(value, std::memory_order_relaxed);
    g_bootTimeKnown.store(true, std::memory_order_release);
    *milliseconds = value;
    return S_OK;
}

// ---- Processes, users and sessions ----

HRESULT GetProcessExePath(pid_t pid, WCHAR** path) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    char link[32];
    // A pid of 0 means the calling process. The 32 bytes hold "/proc/", any int and "/exe".
    snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid ? pid : getpid()));
    char target[261];
    // readlink does not terminate its output; at most 260 bytes are read, leaving room for the 0.
    const ssize_t n = readlink(link, target, 260);
    if (n < 0)
        return StatusFromErrno(errno);
    // A full buffer may hold a cut path: refuse it rather than name another file.
    if (n >= 260)
        return HResultFromErrno(ENAMETOOLONG);
    target[n] = 0;
    return LocaleToWide(target, path, nullptr);
}

HRESULT GetCurrentExePath(void* reserved, WCHAR** path) {
    if (reserved)
        return E_NOTIMPL;
    return GetProcessExePath(0, path);
}

HRESULT ReadSelfExeLink(char** path) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    // Tries buffers of 128, 256 and 384 bytes. A result that fills the buffer may be cut, so the
    // next size is tried. The returned string comes from malloc.
    for (size_t size = 128; size <= 384; size += 128) {
        HeapPtr<char> buffer(static_cast<char*>(malloc(size)));
        if (!buffer)
            return E_OUTOFMEMORY;
        const ssize_t n = readlink("/proc/self/exe", buffer.get(), size);
        if (n < 0)
            return StatusFromErrno(errno);
        if (static_cast<size_t>(n) < size) {
            buffer.get()[n] = 0;
            *path = buffer.release();
            return S_OK;
        }
    }
    return HResultFromErrno(ENAMETOOLONG);
}

HRESULT GetCurrentDirLocale(char** path) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    // Room for any path the system takes: a smaller record would refuse a deep
    // folder with ERANGE, an error that names nothing about the path.
    char buffer[PATH_MAX];
    if (!getcwd(buffer, sizeof buffer))
        return StatusFromErrno(errno);
    // The copy is sized to the path instead of returning the PATH_MAX buffer.
    char* copy = strdup(buffer);
    if (!copy)
        return E_OUTOFMEMORY;
    *path = copy;
    return S_OK;
}

HRESULT GetCurrentDir(WCHAR** path) {
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    char* narrow = nullptr;
    HRESULT hr = GetCurrentDirLocale(&narrow);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> holder(narrow);
    return LocaleToWide(narrow, path, nullptr);
}

uint32_t GetSessionId() {
    const pid_t sid = getsid(getpid());
    // Falls back to 0 when getsid fails.
    return sid < 0 ? 0 : static_cast<uint32_t>(sid);
}

// Takes the first number after the tab on the "Uid:" line of /proc/<pid>/status, which is the real
// uid. Unreadable status, an unparsed line or uid 0 all give null, so the super-user is never
// named. The caller owns the returned name.
CountedString GetProcessOwnerName(pid_t pid) {
    char statusPath[32];
    snprintf(statusPath, sizeof statusPath, "/proc/%d/status", static_cast<int>(pid));
    FILE* file = fopen(statusPath, "re");
    if (!file)
        return nullptr;
    char line[512];
    bool haveUid = false;
    unsigned long uid = 0;
    while (fgets(line, sizeof line, file)) {
        if (strncmp(line, "Uid:", 4) != 0)
            continue;
        const char* tab = strchr(line, '\t');
        if (tab) {
            char* end = nullptr;
            errno = 0;
            uid = strtoul(tab + 1, &end, 10);
            // The uid counts only if at least one digit was parsed and strtoul reported no
            // overflow.
            haveUid = end != tab + 1 && errno == 0;
        }
        break;
    }
    fclose(file);
    if (!haveUid || uid == 0)
        return nullptr;
    CountedString name = nullptr;
    bool found = false;
    if (FAILED(NameFromPasswd(static_cast<uid_t>(uid), &name, &found)) || !found)
        return nullptr;
    return name;
}

HRESULT GetEffectiveUserName(CountedString* name) {
    return QueryUserName(name);
}

// Fills either output, both or neither. When no counted output is wanted, or the wide copy fails,
// the looked-up name is freed here.
HRESULT GetEffectiveUserNameStr(void* /*ignored*/, WCHAR** wideName, CountedString* countedName) {
    CountedString name = nullptr;
    HRESULT hr = QueryUserName(&name);
    if (FAILED(hr))
        return hr;
    if (wideName) {
        hr = WideStrDup(name, wideName);
        if (FAILED(hr)) {
            CountedStringFree(name);
            return hr;
        }
    }
    if (countedName)
        *countedName = name;
    else
        CountedStringFree(name);
    return S_OK;
}

int IsDeviceNodeOpenable(const char* name) {
    if (!name)
        return 0;
    char path[260];
    // Builds "/dev/<name>0"; a truncated path counts as not openable.
    const int n = snprintf(path, sizeof path, "/dev/%s0", name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return 0;
    // The descriptor is closed at once; only whether the open succeeded matters.
    const int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

int IsDirectoryLookupDisabled() {
    // Always 0.
    return 0;
}

HRESULT ImpersonateToken(void* /*token*/) {
    // Does nothing and reports success; RevertImpersonation below does the same.
    return S_OK;
}

HRESULT RevertImpersonation() {
    return S_OK;
}

// ---- Creating files on behalf of a directory's owner ----

namespace {

// Held from a switch until its restore, by the switching thread only. Recursive
// so that code running while switched (a trace line, say) may switch again.
pthread_mutex_t g_switchMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// One switch of the calling thread: the ids to go back to, and whether the
// switch took the process-wide lock.
struct SwitchFrame {
    uid_t uid;
    gid_t gid;
    // Only a frame that took the lock releases it, so a lock-free frame never unlocks someone
    // else's hold.
    bool locked;
};
// At most 16 switches nest per thread. Deeper ones are only counted in t_overflow, and each is
// matched by a RestoreEffectiveIds that does nothing.
constexpr int kMaxSwitchDepth = 16;
thread_local SwitchFrame t_frames[kMaxSwitchDepth];
thread_local int t_depth = 0;    // frames in use
thread_local int t_overflow = 0; // switches refused beyond kMaxSwitchDepth

// Whether this process can change its effective ids at all: it is the
// super-user, or its real, effective and saved ids differ.
bool CanChangeIds() {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    // If the id queries fail, the ids are assumed to be changeable, so the lock is taken.
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0)
        return true;
    return euid == 0 || ruid == 0 || suid == 0 || ruid != euid || suid != euid || rgid != egid ||
           sgid != egid;
}

// Takes back the effective user 0 when the real or saved user is 0.
void RegainSuperUser() {
    uid_t ruid, euid, suid;
    if (geteuid() != 0 && getresuid(&ruid, &euid, &suid) == 0 && (ruid == 0 || suid == 0))
        (void)!seteuid(0);
}

// Sets the effective group and user. Changing the group needs the privilege
// that the effective user 0 gives, so a process switched away from the
// super-user takes it back first when its real or saved user is 0; the group
// then goes before the user. On failure the ids at entry are put back.
HRESULT SetEffectiveIds(uid_t uid, gid_t gid) {
    // For example, a root process switching to 1000/100 calls setegid(100) while still uid 0, then
    // seteuid(1000). Going back to 0/0, RegainSuperUser restores uid 0 from the saved id, then
    // setegid(0) runs, and seteuid has nothing left to do.
    const uid_t startUid = geteuid();
    const gid_t startGid = getegid();
    if (startUid == uid && startGid == gid)
        return S_OK;
    RegainSuperUser();
    HRESULT hr = S_OK;
    if (getegid() != gid && setegid(gid) != 0)
        hr = StatusFromErrno(errno);
    if (SUCCEEDED(hr) && geteuid() != uid && seteuid(uid) != 0)
        hr = StatusFromErrno(errno);
    // The rollback is best effort; its own failures are ignored so that the first error is the one
    // returned.
    if (FAILED(hr)) {
        RegainSuperUser();
        if (getegid() != startGid)
            (void)!setegid(startGid);
        if (geteuid() != startUid)
            (void)!seteuid(startUid);
    }
    return hr;
}

// Records a switch frame for the calling thread and takes the lock when ids
// can change; false when the nesting is too deep (nothing recorded but the overflow).
bool PushSwitchFrame() {
    if (t_depth >= kMaxSwitchDepth) {
        ++t_overflow;
        return false;
    }
    const bool lock = CanChangeIds();
    // The lock is taken before the current ids are read, so the frame records the ids no other
    // switching thread can change meanwhile.
    if (lock)
        pthread_mutex_lock(&g_switchMutex);
    t_frames[t_depth++] = SwitchFrame{geteuid(), getegid(), lock};
    return true;
}

} // namespace

// The frame is pushed even when setting the ids fails, so every successful push needs a
// RestoreEffectiveIds whatever this returns.
HRESULT SwitchEffectiveIds(uid_t uid, gid_t gid) {
    if (!PushSwitchFrame())
        return E_FAIL;
    return SetEffectiveIds(uid, gid);
}

HRESULT BecomePathOwner(const WCHAR* path) {
    // The frame is pushed before anything can fail, so that the caller's
    // RestoreEffectiveIds always undoes this call and never an outer one.
    if (!PushSwitchFrame())
        return E_FAIL;
    // From here on every failure leaves the frame, and any lock it took, in place until the caller
    // restores.
    VQ_RUNTIME_CHECK(path != nullptr);
    if (!path)
        return E_INVALIDARG;
    char* narrow = nullptr;
    HRESULT hr = WideToLocale(path, &narrow, nullptr);
    if (FAILED(hr))
        return hr;
    HeapPtr<char> holder(narrow);
    struct stat info;
    // stat follows symbolic links, so the target's owner and group are used.
    if (stat(narrow, &info) != 0)
        return StatusFromErrno(errno);
    return SetEffectiveIds(info.st_uid, info.st_gid);
}

HRESULT RestoreEffectiveIds() {
    // Overflowed switches came after the stack filled, so they are the innermost and are unwound
    // first.
    if (t_overflow > 0) {
        --t_overflow;
        return S_OK;
    }
    if (t_depth == 0)
        return S_OK;
    const SwitchFrame frame = t_frames[--t_depth];
    const HRESULT hr = SetEffectiveIds(frame.uid, frame.gid);
    // The lock is released only after the ids are back, so no other thread switches in between.
    if (frame.locked)
        pthread_mutex_unlock(&g_switchMutex);
    return hr;
}
