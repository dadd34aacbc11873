// System: small wrappers over the operating system with status codes and wide
// strings. Sleeping and clocks (file times, broken-down dates, the monotonic
// millisecond counter, the boot time), the effective user's and the host's
// names, recursive mutexes, environment variables, the executable's path and
// the current directory, sessions, and switching the effective user and group
// so that files created next belong to the owner of a directory.
//
// A file time is an unsigned 64-bit count of 100-nanosecond units since
// 1601-01-01 00:00 UTC (the proleptic Gregorian calendar, no leap seconds).
#pragma once

#include <cstdint>

#include <pthread.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include "runtime/strings.h"
#include "runtime/types.h"

// The Unix epoch as a file time, and one day in file-time units.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
constexpr uint64_t kFileTimeDay = 864000000000ULL;

// A broken-down date and time; eight 16-bit fields in this order.
struct DateTime {
    uint16_t wYear;
    uint16_t wMonth;     // 1-12
    uint16_t wDayOfWeek; // 0 = Sunday
    uint16_t wDay;       // 1-31
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};

// ---- Sleeping, the clock, names, mutexes, environment ----

// Suspends the calling thread; a sleep interrupted by a signal is not resumed.
void SleepMs(uint32_t milliseconds);

// The current time (gettimeofday) as a file time.
HRESULT FileTimeNow(uint64_t* fileTime);

// The effective user's login name from the password database, as a counted
// string; E_NOTFOUND when the user has no entry, E_NO_UNICODE_TRANSLATION when
// the name cannot be converted from the locale's code set.
HRESULT QueryUserName(CountedString* name);

// The host name as a heap wide string (at most 256 characters).
HRESULT QueryHostName(WCHAR** name);
HRESULT GetHostName(WCHAR** name);

// pthread mutex operations as status codes. MutexUnlock from a thread that does
// not hold a recursive mutex gives the status of EPERM.
HRESULT MutexInitRecursive(pthread_mutex_t* mutex);
HRESULT MutexLock(pthread_mutex_t* mutex);
HRESULT MutexUnlock(pthread_mutex_t* mutex);
HRESULT MutexDestroy(pthread_mutex_t* mutex);

// setenv with overwrite, both texts converted to the locale's code set.
HRESULT SetEnvVar(const WCHAR* name, const WCHAR* value);
// The variable's value as a heap wide string; E_ENVVAR_NOT_FOUND when unset.
HRESULT GetEnvVarWide(const char* name, WCHAR** value);

// ---- Time conversions ----

// E_INVALIDARG when a field is out of range (year before 1601, month outside
// 1-12, day 0 or past the month's end, hour > 23, minute or second > 59,
// milliseconds > 999). The day of week is not read.
HRESULT DateTimeToFileTime(const DateTime* dateTime, uint64_t* fileTime);
// Always succeeds for valid pointers; the day of week is filled in.
HRESULT FileTimeToDateTime(const uint64_t* fileTime, DateTime* dateTime);

// The current local date and time (milliseconds from the clock's microseconds).
HRESULT GetLocalDateTime(DateTime* dateTime);

// Seconds since 1970 (negative before it). File times earlier than 1970 give
// negative seconds, rounded towards the earlier second; the sub-second part of
// a file time is dropped.
HRESULT UnixTimeToFileTime(int64_t seconds, uint64_t* fileTime);
HRESULT FileTimeToUnixTime(uint64_t fileTime, int64_t* seconds);
HRESULT TimespecToFileTime(const struct timespec* time, uint64_t* fileTime);
// The fractional field is always in range (0 <= tv_nsec < 10^9, 0 <= tv_usec < 10^6).
HRESULT FileTimeToTimespec(uint64_t fileTime, struct timespec* time);
HRESULT FileTimeToTimeval(uint64_t fileTime, struct timeval* time);

// 1, 0 or -1 as *a is later than, equal to or earlier than *b; -1 when either
// pointer is null.
int FileTimeCompare(const uint64_t* a, const uint64_t* b);

// ---- Monotonic milliseconds and the boot time ----

// Milliseconds of CLOCK_MONOTONIC as a 32-bit counter that wraps every 49.7
// days. Never compare two readings with < or >: take the unsigned difference
// (MonotonicElapsedMs), which is right across the wrap.
uint32_t GetMonotonicMs();
// Milliseconds from `since` to `now`, both GetMonotonicMs readings taken less
// than 49.7 days apart.
inline uint32_t MonotonicElapsedMs(uint32_t since, uint32_t now) {
    return now - since;
}
// Whether `timeoutMs` have passed since `since` (0xFFFFFFFF never passes).
inline bool MonotonicTimeoutPassed(uint32_t since, uint32_t now, uint32_t timeoutMs) {
    return timeoutMs != 0xFFFFFFFFu && MonotonicElapsedMs(since, now) >= timeoutMs;
}

// Milliseconds since 1970 at which the machine booted (the utmp boot record),
// read once per process; E_NOTFOUND when there is no boot record.
HRESULT GetBootTimeMs(uint64_t* milliseconds);

// ---- Processes, users and sessions ----

// The executable of a process (0 = the calling one) as a heap wide string.
HRESULT GetProcessExePath(pid_t pid, WCHAR** path);
// `reserved` must be null (E_NOTIMPL otherwise).
HRESULT GetCurrentExePath(void* reserved, WCHAR** path);
// The target of /proc/self/exe in a heap narrow buffer; a failure when the link
// cannot be read or its target is longer than 383 bytes (*path is then untouched).
HRESULT ReadSelfExeLink(char** path);

// The current directory as a heap narrow (locale) or wide string.
HRESULT GetCurrentDirLocale(char** path);
HRESULT GetCurrentDir(WCHAR** path);

// The session id of the calling process; 0 when it cannot be read.
uint32_t GetSessionId();

// The login name of the user owning a process, or null when it cannot be found
// or the owner is the super-user.
CountedString GetProcessOwnerName(pid_t pid);

// The effective user's name (QueryUserName).
HRESULT GetEffectiveUserName(CountedString* name);
// The same as a heap wide string and/or a counted string, each only when asked
// for; `ignored` is not used.
HRESULT GetEffectiveUserNameStr(void* ignored, WCHAR** wideName, CountedString* countedName);

// 1 when "/dev/<name>0" can be opened for reading and writing, else 0.
int IsDeviceNodeOpenable(const char* name);

// Always 0 on this platform.
int IsDirectoryLookupDisabled();
// Impersonation does nothing on this platform; both return 0.
HRESULT ImpersonateToken(void* token);
HRESULT RevertImpersonation();

// ---- Creating files on behalf of a directory's owner ----
//
// A privileged process that writes into another user's directory switches its
// effective group and user to the directory's owner first, so that the new
// file belongs to that user. Effective ids apply to every thread, so a switch
// holds a process-wide lock until it is undone: other threads that switch wait,
// and their files never take this thread's ids. (A process that cannot change
// its ids at all takes no lock.)
//
// Every SwitchEffectiveIds or BecomePathOwner call, successful or not, must be
// followed by exactly one RestoreEffectiveIds on the same thread, on every path.
// Pairs nest: each restore returns to the ids before its own switch. While
// switched, take no lock that another thread may hold while it switches.

HRESULT SwitchEffectiveIds(uid_t uid, gid_t gid);
// SwitchEffectiveIds to the owner and group of `path`.
HRESULT BecomePathOwner(const WCHAR* path);
// Undoes the calling thread's latest switch; 0 when it has none.
HRESULT RestoreEffectiveIds();

// ===================================================================
// Jobs with a time-out, and the suspend rule
// ===================================================================
//
// RunJobWithTimeout runs a job on a thread of its own and waits for it up to a
// time-out. A job that overstays is left to its thread, which releases the
// arguments when the job ends; a throttle name makes such a time-out stick for
// a while: the start time is kept as an 8-byte binary value of that name under
// the current user's "Misc" key, and later calls within the interval return
// E_TIMEOUT at once without running the job.

// The job's status; the job writes its output through `second`.
typedef HRESULT (*TimedJobFn)(void* first, void* second);
typedef void (*TimedJobReleaseFn)(void* argument);

struct TimedJob {
    TimedJobFn job;
    TimedJobReleaseFn releaseFirst;  // NULL: the first argument is not released
    TimedJobReleaseFn releaseSecond; // NULL: the second argument is not released
    void* first;
    void* second;
    DWORD timeoutMs;           // 0xFFFFFFFF: no limit
    const WCHAR* throttleName; // NULL: no throttle
    DWORD throttleIntervalMs;
};

// Hands both arguments over for good, except `second` after success (0): the
// caller then owns it again, with the job's output. On every failure the
// arguments are released (at once, or by the job thread when the job ends), so
// the caller must not touch them after a failure; both must be heap objects
// that outlive the call, never the caller's stack. The job's own failure is
// returned as it is.
HRESULT RunJobWithTimeout(const TimedJob* job);

// The registry-style store lives in a higher layer, which registers the key
// and value operations RunJobWithTimeout uses at start-up (the functions of
// config/registry.h fit as they are). Without them RunJobWithTimeout returns
// E_NOTIMPL. NULL unregisters; the record must outlive its use.
struct TimedJobRegistryOps {
    HRESULT (*openUserRoot)(uint64_t* key, DWORD access, BOOL hiveRootOnly);
    HRESULT (*openIn)(uint64_t* key, const uint64_t* parent, const WCHAR* subPath, DWORD access);
    HRESULT (*createIn)(uint64_t* key, const uint64_t* parent, const WCHAR* subPath, DWORD access);
    HRESULT (*valueRead)(uint64_t* key, const WCHAR* name, void* data, DWORD* size);
    HRESULT (*valueSetBinary)(uint64_t* key, const WCHAR* name, const void* data, DWORD size);
    HRESULT (*close)(uint64_t* key);
};
void RegisterTimedJobRegistry(const TimedJobRegistryOps* ops);

// The polkit local-authority rule "eu.tolva.suspend.pkla" in
// "/etc/polkit-1/localauthority/50-local.d" that lets every user suspend the
// machine ("ResultActive=yes") or not ("no"). Both are for the super-user only
// (E_DENIED otherwise) and replace the file atomically.

// Writes the default rule (suspend allowed) when the file is missing, or with
// overwrite always; an existing file without overwrite gives 0 and stays.
HRESULT WriteSuspendRuleFile(BOOL overwrite);
// Makes the rule deny (deny set) or allow suspending; 0 when it already does.
// A rule file that cannot be read or holds neither "yes" nor "no" is first
// rewritten with the default content.
HRESULT SetSuspendDenied(BOOL deny);

// For test programs only: redirects the rule's directory (NULL restores the
// default).
void SetSuspendRuleDirForTesting(const char* dir);
