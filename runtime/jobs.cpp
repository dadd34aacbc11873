// Jobs with a time-out (with the per-user throttle kept in the registry-style
// store through the operations a higher layer registers), and the polkit rule
// file that lets users suspend the machine.
//
// A job's thread record is shared by the caller and the job thread and freed
// by whichever lets go of it last, so neither a late job nor a caller that
// gave up ever touches freed memory. The caller decides the fate of the second
// argument before it acknowledges: taken back after success, else left to the
// thread, which releases the arguments once the job has ended.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/checks.h"
#include "runtime/files.h"
#include "runtime/ini.h"
#include "runtime/status.h"
#include "runtime/system.h"
#include "runtime/threads.h"

namespace {

// ---- Jobs ----

constexpr DWORD kKeyAllAccess = 0xF003F;
constexpr DWORD kKeyReadWrite = 0x2001F;
constexpr DWORD kKeyWrite = 0x20006;
constexpr WCHAR kMiscKey[] = L"Misc";
constexpr uint64_t kFileTimeUnitsPerMs = 10000;

std::atomic<const TimedJobRegistryOps*> g_registry{nullptr};

void ReleaseFirst(const TimedJob& job) {
    if (job.first && job.releaseFirst)
        job.releaseFirst(job.first);
}

void ReleaseSecond(const TimedJob& job) {
    if (job.second && job.releaseSecond)
        job.releaseSecond(job.second);
}

void ReleaseArguments(const TimedJob& job) {
    ReleaseFirst(job);
    ReleaseSecond(job);
}

// A registry key closed on every way out.
class RegistryKey {
public:
    explicit RegistryKey(const TimedJobRegistryOps* ops) : m_ops(ops) {}
    ~RegistryKey() {
        if (m_key)
            m_ops->close(&m_key);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    uint64_t* handle() { return &m_key; }
    bool open() const { return m_key != 0; }

private:
    const TimedJobRegistryOps* m_ops;
    uint64_t m_key = 0;
};

// The throttle value: a file time as 8 little-endian bytes.
void FileTimeToBytes(uint64_t fileTime, uint8_t bytes[8]) {
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(fileTime >> (8 * i));
}

uint64_t FileTimeFromBytes(const uint8_t bytes[8]) {
    uint64_t fileTime = 0;
    for (int i = 7; i >= 0; --i)
        fileTime = (fileTime << 8) | bytes[i];
    return fileTime;
}

// Whether a time-out recorded at `last` still holds at `start`. A recorded
// time after the start (the clock was set back) does not: it would otherwise
// block the job until the clock caught up.
bool IsThrottled(uint64_t last, uint64_t start, DWORD intervalMs) {
    return last <= start && start - last < static_cast<uint64_t>(intervalMs) * kFileTimeUnitsPerMs;
}

bool ReadThrottle(const TimedJobRegistryOps* ops, uint64_t* misc, const WCHAR* name,
                  uint64_t* last) {
    uint8_t bytes[8];
    DWORD size = sizeof bytes;
    if (FAILED(ops->valueRead(misc, name, bytes, &size)) || size != sizeof bytes)
        return false;
    *last = FileTimeFromBytes(bytes);
    return true;
}

// Failures are not reported: the time-out itself is the caller's answer.
void RecordThrottle(const TimedJobRegistryOps* ops, uint64_t* root, RegistryKey* misc,
                    const WCHAR* name, uint64_t start) {
    if (!misc->open() && FAILED(ops->createIn(misc->handle(), root, kMiscKey, kKeyWrite)))
        return;
    uint8_t bytes[8];
    FileTimeToBytes(start, bytes);
    (void)ops->valueSetBinary(misc->handle(), name, bytes, sizeof bytes);
}

struct JobRecord {
    TimedJob job{};
    HRESULT result = E_FAIL;
    // Written by the caller before it acknowledges, read by the thread after.
    bool callerTookSecond = false;
    SyncEvent* done = nullptr;
    SyncEvent* acknowledged = nullptr;
    std::atomic<int> references{2}; // the caller and the job thread
};

void FreeRecord(JobRecord* record) {
    SyncEventClose(record->done);
    SyncEventClose(record->acknowledged);
    delete record;
}

void DropRecord(JobRecord* record) {
    if (record->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        FreeRecord(record);
}

void* JobThreadMain(void* argument) {
    JobRecord* record = static_cast<JobRecord*>(argument);
    record->result = record->job.job(record->job.first, record->job.second);
    SyncEventSet(record->done);
    while (SyncEventWait(record->acknowledged, kWaitInfinite) != S_OK) {
    }
    ReleaseFirst(record->job);
    if (!record->callerTookSecond)
        ReleaseSecond(record->job);
    DropRecord(record);
    return nullptr;
}

// Starts the job thread; on failure nothing is left behind but the arguments.
HRESULT StartJobThread(const TimedJob& job, JobRecord** started) {
    JobRecord* record = new (std::nothrow) JobRecord;
    if (!record)
        return E_OUTOFMEMORY;
    record->job = job;
    HRESULT hr = SyncEventCreate(nullptr, TRUE, FALSE, nullptr, &record->done);
    if (SUCCEEDED(hr))
        hr = SyncEventCreate(nullptr, TRUE, FALSE, nullptr, &record->acknowledged);
    pthread_attr_t attributes;
    if (SUCCEEDED(hr)) {
        int rc = pthread_attr_init(&attributes);
        if (rc == 0) {
            rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
            pthread_t thread;
            if (rc == 0)
                rc = pthread_create(&thread, &attributes, JobThreadMain, record);
            pthread_attr_destroy(&attributes);
        }
        if (rc != 0)
            hr = HResultFromErrno(rc);
    }
    if (FAILED(hr)) {
        FreeRecord(record);
        return hr;
    }
    *started = record;
    return S_OK;
}

// Lets the thread go on; the caller must not touch the record afterwards.
void Acknowledge(JobRecord* record, bool takeSecond) {
    record->callerTookSecond = takeSecond;
    SyncEventSet(record->acknowledged);
    DropRecord(record);
}

// ---- The suspend rule ----

constexpr const char kDefaultRuleDir[] = "/etc/polkit-1/localauthority/50-local.d";
constexpr const char kRuleFileName[] = "eu.tolva.suspend.pkla";
constexpr const char kDefaultRule[] = "[Suspend]\n"
                                      "Identity=unix-user:*\n"
                                      "Action=org.freedesktop.upower.suspend\n"
                                      "ResultActive=yes";

std::atomic<const char*> g_ruleDir{kDefaultRuleDir};

// Every redirected directory is kept until the process ends: another thread
// may still hold the old pointer when a test changes it.
std::mutex g_keptLock;
std::vector<std::unique_ptr<std::string>>& KeptDirs() {
    static auto* kept = new std::vector<std::unique_ptr<std::string>>();
    return *kept;
}

struct RulePath {
    std::string native;
    WCHAR* wide = nullptr;
    ~RulePath() { free(wide); }
};

HRESULT GetRulePath(RulePath* path) {
    path->native = std::string(g_ruleDir.load()) + "/" + kRuleFileName;
    return LocaleToWide(path->native.c_str(), &path->wide, nullptr);
}

struct IniHolder {
    IniFile ini;
    IniHolder() { IniFileInit(&ini); }
    ~IniHolder() { IniFileClose(&ini); }
};

enum class RuleState { eAllowed, eDenied, eUnknown };

RuleState ReadRuleState(IniFile* ini, const WCHAR* path) {
    if (FAILED(IniFileLoad(ini, path)))
        return RuleState::eUnknown;
    WCHAR* value = nullptr;
    if (FAILED(IniFileGetString(ini, L"Suspend", L"ResultActive", &value)))
        return RuleState::eUnknown;
    RuleState state = RuleState::eUnknown;
    if (wcscasecmp(value, L"yes") == 0)
        state = RuleState::eAllowed;
    else if (wcscasecmp(value, L"no") == 0)
        state = RuleState::eDenied;
    free(value);
    return state;
}

} // namespace

void RegisterTimedJobRegistry(const TimedJobRegistryOps* ops) {
    g_registry.store(ops, std::memory_order_release);
}

HRESULT RunJobWithTimeout(const TimedJob* job) {
    VQ_RUNTIME_CHECK(job != nullptr && job->job != nullptr);
    if (!job)
        return E_INVALIDARG;
    if (!job->job) {
        ReleaseArguments(*job);
        return E_INVALIDARG;
    }
    const TimedJobRegistryOps* ops = g_registry.load(std::memory_order_acquire);
    if (!ops) {
        ReleaseArguments(*job);
        return E_NOTIMPL;
    }
    RegistryKey root(ops);
    HRESULT hr = ops->openUserRoot(root.handle(), kKeyAllAccess, FALSE);
    if (FAILED(hr)) {
        ReleaseArguments(*job);
        return hr;
    }
    const WCHAR* throttle = job->throttleName;
    uint64_t start = 0;
    RegistryKey misc(ops);
    if (throttle) {
        hr = FileTimeNow(&start);
        if (FAILED(hr)) {
            ReleaseArguments(*job);
            return hr;
        }
        uint64_t last = 0;
        if (SUCCEEDED(ops->openIn(misc.handle(), root.handle(), kMiscKey, kKeyReadWrite)) &&
            ReadThrottle(ops, misc.handle(), throttle, &last) &&
            IsThrottled(last, start, job->throttleIntervalMs)) {
            ReleaseArguments(*job);
            return E_TIMEOUT;
        }
    }

    JobRecord* record = nullptr;
    hr = StartJobThread(*job, &record);
    if (FAILED(hr)) {
        ReleaseArguments(*job);
        return hr;
    }
    hr = SyncEventWait(record->done, job->timeoutMs);
    if (hr == S_OK) {
        const HRESULT result = record->result;
        Acknowledge(record, SUCCEEDED(result));
        if (SUCCEEDED(result))
            return S_OK;
        if (result == E_TIMEOUT && throttle)
            RecordThrottle(ops, root.handle(), &misc, throttle, start);
        return result;
    }
    // Timed out or failed: the job stays with its thread, which releases both
    // arguments when it ends.
    Acknowledge(record, false);
    if (hr == E_TIMEOUT && throttle)
        RecordThrottle(ops, root.handle(), &misc, throttle, start);
    return hr;
}

HRESULT WriteSuspendRuleFile(BOOL overwrite) try {
    if (geteuid() != 0)
        return E_DENIED;
    RulePath path;
    HRESULT hr = GetRulePath(&path);
    if (FAILED(hr))
        return hr;
    struct stat info;
    if (lstat(path.native.c_str(), &info) == 0) {
        if (!overwrite)
            return S_OK;
    } else if (errno != ENOENT) {
        return HResultFromErrno(errno);
    }
    // The new rule replaces the old one in one rename, so polkit never finds
    // the file missing or half-written.
    return WriteWholeFile(path.wide, kDefaultRule, sizeof kDefaultRule - 1);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

HRESULT SetSuspendDenied(BOOL deny) try {
    if (geteuid() != 0)
        return E_DENIED;
    HRESULT hr = WriteSuspendRuleFile(FALSE);
    if (FAILED(hr))
        return hr;
    RulePath path;
    hr = GetRulePath(&path);
    if (FAILED(hr))
        return hr;
    IniHolder rule;
    RuleState state = ReadRuleState(&rule.ini, path.wide);
    if (state == RuleState::eUnknown) {
        // Start again from the default rule and read it back, so that the
        // state compared below is the one the file really holds.
        hr = WriteSuspendRuleFile(TRUE);
        if (FAILED(hr))
            return hr;
        state = ReadRuleState(&rule.ini, path.wide);
        if (state == RuleState::eUnknown)
            return E_FAIL;
    }
    if ((state == RuleState::eDenied) == (deny != 0))
        return S_OK;
    hr = IniFileSetString(&rule.ini, L"Suspend", L"ResultActive", deny ? L"no" : L"yes");
    if (FAILED(hr))
        return hr;
    hr = IniFileSave(&rule.ini, path.wide);
    return hr > 0 ? S_OK : hr;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
}

void SetSuspendRuleDirForTesting(const char* dir) {
    if (dir == nullptr) {
        g_ruleDir.store(kDefaultRuleDir);
        return;
    }
    std::lock_guard<std::mutex> lock(g_keptLock);
    KeptDirs().push_back(std::make_unique<std::string>(dir));
    g_ruleDir.store(KeptDirs().back()->c_str());
}
