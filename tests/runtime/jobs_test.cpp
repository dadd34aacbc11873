// Jobs with a time-out: who owns the arguments on every way out (each argument
// is a heap object freed by its release function, so a late write or a double
// release shows under the sanitizers), the per-user throttle in a real
// registry-style store, and the polkit suspend rule read back by configparser.
// Time-outs are forced with events (a job held at a gate and a time-out of 0),
// never by timing.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/registry.h"
#include "runtime/status.h"
#include "runtime/sysconf.h"
#include "runtime/system.h"
#include "runtime/threads.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

const TimedJobRegistryOps kRegistryOps = {RegKeyOpenUserRoot, RegKeyOpenIn,      RegKeyCreateIn,
                                          RegValueRead,       RegValueSetBinary, RegKeyClose};

// What the test and its job share: a gate the job waits at, and what happened.
struct Tracker {
    SyncEvent* gate = nullptr;   // manual reset; the job waits for it
    SyncEvent* released[2] = {}; // set when the first / second argument is released
    std::atomic<int> runs{0};
    std::atomic<int> releases[2] = {{0}, {0}};
    HRESULT result = S_OK;

    Tracker() {
        SyncEventCreate(nullptr, TRUE, FALSE, nullptr, &gate);
        SyncEventCreate(nullptr, TRUE, FALSE, nullptr, &released[0]);
        SyncEventCreate(nullptr, TRUE, FALSE, nullptr, &released[1]);
    }
    // Every test gets both arguments released in the end, by the job thread
    // or by itself; the events must outlive the thread's last use of them.
    ~Tracker() {
        WaitReleased(0);
        WaitReleased(1);
        SyncEventClose(gate);
        SyncEventClose(released[0]);
        SyncEventClose(released[1]);
    }
    void Open() { SyncEventSet(gate); }
    // Waits without limit: a release that never comes hangs the test, which
    // the test driver's time-out reports.
    void WaitReleased(int which) { EXPECT_EQ(SyncEventWait(released[which], kWaitInfinite), S_OK); }
};

struct Arg {
    Tracker* tracker;
    int which; // 0 first, 1 second
    int output = 0;
};

void ReleaseArg(void* pointer) {
    Arg* arg = static_cast<Arg*>(pointer);
    Tracker* tracker = arg->tracker;
    const int which = arg->which;
    delete arg;
    tracker->releases[which]++;
    SyncEventSet(tracker->released[which]);
}

HRESULT GatedJob(void* first, void* second) {
    Tracker* tracker = static_cast<Arg*>(first)->tracker;
    tracker->runs++;
    SyncEventWait(tracker->gate, kWaitInfinite);
    static_cast<Arg*>(second)->output = 42;
    return tracker->result;
}

TimedJob MakeJob(Tracker* tracker, DWORD timeoutMs, const WCHAR* throttle = nullptr,
                 DWORD intervalMs = 60000) {
    TimedJob job{};
    job.job = GatedJob;
    job.releaseFirst = ReleaseArg;
    job.releaseSecond = ReleaseArg;
    job.first = new Arg{tracker, 0};
    job.second = new Arg{tracker, 1};
    job.timeoutMs = timeoutMs;
    job.throttleName = throttle;
    job.throttleIntervalMs = intervalMs;
    return job;
}

class Jobs : public ::testing::Test {
protected:
    void SetUp() override {
        etc = dir.file("etc");
        home = dir.file("home");
        mkdir(etc.c_str(), 0755);
        mkdir(home.c_str(), 0755);
        mkdir((home + "/.tolva").c_str(), 0755);
        SetSystemConfigDirForTesting(etc.c_str());
        setenv("HOME", home.c_str(), 1);
        WCHAR *machine = nullptr, *user = nullptr, *users = nullptr;
        ASSERT_EQ(RegistryDefaultHivePaths(&machine, &user, &users), S_OK);
        RegistryResetHives();
        hives[0] = machine;
        hives[1] = user;
        hives[2] = users;
        free(machine);
        free(user);
        free(users);
        RegistrySetHives(hives[0].c_str(), hives[1].c_str(), hives[2].c_str());
        RegistrySetProductKey(L"vyn_free");
        RegisterTimedJobRegistry(&kRegistryOps);
    }
    void TearDown() override {
        RegisterTimedJobRegistry(nullptr);
        RegistryResetHives();
        SetSystemConfigDirForTesting(nullptr);
    }

    // The throttle value under the user's "Misc" key: its size (0 when absent)
    // and file time.
    DWORD ReadThrottle(const WCHAR* name, uint64_t* fileTime) {
        RegKeyHandle root, misc;
        RegKeyInit(&root);
        RegKeyInit(&misc);
        DWORD size = 0;
        uint8_t bytes[16] = {};
        if (SUCCEEDED(RegKeyOpenUserRoot(&root, kRegRead, FALSE)) &&
            SUCCEEDED(RegKeyOpenIn(&misc, &root, L"Misc", kRegRead))) {
            size = sizeof bytes;
            if (FAILED(RegValueRead(&misc, name, bytes, &size)))
                size = 0;
        }
        RegKeyClose(&misc);
        RegKeyClose(&root);
        *fileTime = 0;
        for (int i = 7; i >= 0; --i)
            *fileTime = (*fileTime << 8) | bytes[i];
        return size;
    }

    void WriteThrottle(const WCHAR* name, uint64_t fileTime, DWORD size) {
        RegKeyHandle root, misc;
        RegKeyInit(&root);
        RegKeyInit(&misc);
        ASSERT_EQ(RegKeyOpenUserRoot(&root, kRegAllAccess, FALSE), S_OK);
        ASSERT_EQ(RegKeyCreateIn(&misc, &root, L"Misc", kRegWrite), S_OK);
        uint8_t bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<uint8_t>(fileTime >> (8 * i));
        EXPECT_EQ(RegValueSetBinary(&misc, name, bytes, size), S_OK);
        RegKeyClose(&misc);
        RegKeyClose(&root);
    }

    vyntest::TempDir dir;
    std::string etc, home;
    std::wstring hives[3];
};

TEST_F(Jobs, SuccessHandsTheSecondArgumentBack) {
    Tracker tracker;
    tracker.Open();
    TimedJob job = MakeJob(&tracker, kWaitInfinite);
    ASSERT_EQ(RunJobWithTimeout(&job), S_OK);
    tracker.WaitReleased(0);
    Arg* second = static_cast<Arg*>(job.second);
    EXPECT_EQ(second->output, 42);
    EXPECT_EQ(tracker.releases[1], 0);
    ReleaseArg(second);
    EXPECT_EQ(tracker.runs, 1);
    EXPECT_EQ(tracker.releases[0], 1);
    EXPECT_EQ(tracker.releases[1], 1);
}

TEST_F(Jobs, FailuresLeaveBothArgumentsToTheThread) {
    // A positive status counts as success and gives 0.
    const HRESULT results[] = {E_DENIED, E_FAIL, E_TIMEOUT, S_FALSE};
    for (HRESULT result : results) {
        Tracker tracker;
        tracker.result = result;
        tracker.Open();
        TimedJob job = MakeJob(&tracker, kWaitInfinite);
        if (SUCCEEDED(result)) {
            EXPECT_EQ(RunJobWithTimeout(&job), S_OK);
            ReleaseArg(job.second);
        } else {
            EXPECT_EQ(RunJobWithTimeout(&job), result);
        }
        tracker.WaitReleased(0);
        tracker.WaitReleased(1);
        EXPECT_EQ(tracker.releases[0], 1);
        EXPECT_EQ(tracker.releases[1], 1);
    }
}

TEST_F(Jobs, TimedOutJobFinishesIntoLiveArgumentsAndReleasesThem) {
    Tracker tracker;
    TimedJob job = MakeJob(&tracker, 0);
    EXPECT_EQ(RunJobWithTimeout(&job), E_TIMEOUT);
    // The job is still at its gate: nothing may be released yet, and the job's
    // late write below must land in a live second argument.
    EXPECT_EQ(tracker.releases[0], 0);
    EXPECT_EQ(tracker.releases[1], 0);
    tracker.Open();
    tracker.WaitReleased(0);
    tracker.WaitReleased(1);
    EXPECT_EQ(tracker.releases[0], 1);
    EXPECT_EQ(tracker.releases[1], 1);
    uint64_t recorded = 0;
    EXPECT_EQ(ReadThrottle(L"Unused", &recorded), 0u); // no throttle name, nothing stored
}

TEST_F(Jobs, ArgumentsReleasedWhenTheJobCannotStart) {
    struct Case {
        const char* what;
        bool registry;
        bool nullJob;
        HRESULT expected;
    };
    const Case cases[] = {
        {"no registry", false, false, E_NOTIMPL},
        {"no job function", true, true, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        RegisterTimedJobRegistry(c.registry ? &kRegistryOps : nullptr);
        Tracker tracker;
        tracker.Open();
        TimedJob job = MakeJob(&tracker, kWaitInfinite);
        if (c.nullJob)
            job.job = nullptr;
        EXPECT_EQ(RunJobWithTimeout(&job), c.expected) << c.what;
        // Released before the call returned.
        EXPECT_EQ(tracker.releases[0], 1) << c.what;
        EXPECT_EQ(tracker.releases[1], 1) << c.what;
        EXPECT_EQ(tracker.runs, 0) << c.what;
    }
    EXPECT_EQ(RunJobWithTimeout(nullptr), E_INVALIDARG);
}

TEST_F(Jobs, TimeOutThrottlesLaterCallsOfTheSameName) {
    uint64_t before = 0, after = 0, recorded = 0;
    ASSERT_EQ(FileTimeNow(&before), S_OK);
    {
        Tracker tracker;
        TimedJob job = MakeJob(&tracker, 0, L"SlowCheck");
        EXPECT_EQ(RunJobWithTimeout(&job), E_TIMEOUT);
        tracker.Open();
        tracker.WaitReleased(0);
        tracker.WaitReleased(1);
    }
    ASSERT_EQ(FileTimeNow(&after), S_OK);
    ASSERT_EQ(ReadThrottle(L"SlowCheck", &recorded), 8u);
    EXPECT_GE(recorded, before);
    EXPECT_LE(recorded, after);

    // Within the minute: refused at once, nothing run, both released.
    Tracker throttled;
    throttled.Open();
    TimedJob job = MakeJob(&throttled, kWaitInfinite, L"SlowCheck");
    EXPECT_EQ(RunJobWithTimeout(&job), E_TIMEOUT);
    EXPECT_EQ(throttled.runs, 0);
    EXPECT_EQ(throttled.releases[0], 1);
    EXPECT_EQ(throttled.releases[1], 1);

    // Another name, or no name, is not held back.
    for (const WCHAR* name : {L"OtherCheck", static_cast<const WCHAR*>(nullptr)}) {
        Tracker tracker;
        tracker.Open();
        TimedJob other = MakeJob(&tracker, kWaitInfinite, name);
        EXPECT_EQ(RunJobWithTimeout(&other), S_OK);
        EXPECT_EQ(tracker.runs, 1);
        ReleaseArg(other.second);
        tracker.WaitReleased(0);
    }
}

TEST_F(Jobs, OnlyATimeOutIsRecorded) {
    struct Case {
        HRESULT result;
        bool recorded;
    };
    const Case cases[] = {{E_TIMEOUT, true}, {E_DENIED, false}, {S_OK, false}};
    for (const Case& c : cases) {
        RegistryResetHives();
        unlink((home + "/.tolva/tolva.registry").c_str());
        Tracker tracker;
        tracker.result = c.result;
        tracker.Open();
        TimedJob job = MakeJob(&tracker, kWaitInfinite, L"Check");
        const HRESULT hr = RunJobWithTimeout(&job);
        EXPECT_EQ(hr, SUCCEEDED(c.result) ? S_OK : c.result);
        if (SUCCEEDED(hr))
            ReleaseArg(job.second);
        tracker.WaitReleased(0);
        uint64_t recorded = 0;
        EXPECT_EQ(ReadThrottle(L"Check", &recorded), c.recorded ? 8u : 0u) << c.result;
    }
}

TEST_F(Jobs, StoredThrottleValues) {
    constexpr int64_t kSecond = 10000000;
    struct Case {
        const char* what;
        int64_t offset; // from now, in file-time units
        DWORD size;
        DWORD intervalMs;
        bool runs;
    };
    const Case cases[] = {
        {"one second ago", -kSecond, 8, 60000, false},
        {"past the interval", -61 * kSecond, 8, 60000, true},
        // A time in the future (the clock was set back) must not block the job
        // until the clock catches up.
        {"an hour ahead", 3600 * kSecond, 8, 60000, true},
        {"too short a value", -kSecond, 4, 60000, true},
        // Intervals past 429496 ms (32-bit file-time units) still count in full.
        {"a day ago, long interval", -86400 * kSecond, 8, 0xFFFFFFFFu, false},
        {"zero interval", 0, 8, 0, true},
    };
    for (const Case& c : cases) {
        uint64_t now = 0;
        ASSERT_EQ(FileTimeNow(&now), S_OK);
        WriteThrottle(L"Stored", now + c.offset, c.size);
        Tracker tracker;
        tracker.Open();
        TimedJob job = MakeJob(&tracker, kWaitInfinite, L"Stored", c.intervalMs);
        EXPECT_EQ(RunJobWithTimeout(&job), c.runs ? S_OK : E_TIMEOUT) << c.what;
        EXPECT_EQ(tracker.runs, c.runs ? 1 : 0) << c.what;
        if (c.runs)
            ReleaseArg(job.second);
        tracker.WaitReleased(0);
    }
}

// ---- The suspend rule ----

constexpr char kDefaultRule[] = "[Suspend]\n"
                                "Identity=unix-user:*\n"
                                "Action=org.freedesktop.upower.suspend\n"
                                "ResultActive=yes";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class SuspendRule : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the suspend rule is written only by the super-user";
        SetSuspendRuleDirForTesting(dir.path().c_str());
        path = dir.file("eu.tolva.suspend.pkla");
    }
    void TearDown() override { SetSuspendRuleDirForTesting(nullptr); }

    // configparser's reading of one key of group "Suspend" ("<missing>" when absent).
    std::string PythonRead(const std::string& key) {
        const std::string script =
            "import configparser, sys\n"
            "c = configparser.RawConfigParser(interpolation=None)\n"
            "c.optionxform = str\n"
            "c.read(sys.argv[1], encoding='utf-8')\n"
            "print(c.get('Suspend', sys.argv[2], fallback='<missing>'), end='')\n";
        auto result = vyntest::RunProgram({vyntest::kPython, "-c", script, path, key});
        EXPECT_EQ(result.exitCode, 0);
        return result.output;
    }

    vyntest::TempDir dir;
    std::string path;
};

TEST_F(SuspendRule, WriteOnlyWhenMissingOrAsked) {
    ASSERT_EQ(WriteSuspendRuleFile(FALSE), S_OK);
    EXPECT_EQ(ReadAll(path), kDefaultRule);
    EXPECT_EQ(ReadAll(path).size(), 85u);

    dir.write("eu.tolva.suspend.pkla", "[Suspend]\nResultActive=no\n");
    EXPECT_EQ(WriteSuspendRuleFile(FALSE), S_OK);
    EXPECT_EQ(ReadAll(path), "[Suspend]\nResultActive=no\n");
    EXPECT_EQ(WriteSuspendRuleFile(TRUE), S_OK);
    EXPECT_EQ(ReadAll(path), kDefaultRule);

    SetSuspendRuleDirForTesting(dir.file("missing").c_str());
    EXPECT_TRUE(FAILED(WriteSuspendRuleFile(TRUE)));
    EXPECT_TRUE(FAILED(SetSuspendDenied(TRUE)));
}

TEST_F(SuspendRule, SetSuspendDenied) {
    const char* const kNo =
        "[Suspend]\nIdentity=unix-user:*\nAction=org.freedesktop.upower.suspend\n"
        "ResultActive=no\n";
    const char* const kAdminEdited = "# kept by the administrator\n"
                                     "[Suspend]\n"
                                     "Identity=unix-user:*\n"
                                     "Action=org.freedesktop.upower.suspend\n"
                                     "ResultActive=Yes\n"
                                     "ResultInactive=no\n";
    struct Case {
        const char* what;
        const char* initial; // NULL: no file
        BOOL deny;
        const char* expected; // ResultActive afterwards
        bool unchanged;       // the file's bytes stay as they were
    };
    const Case cases[] = {
        {"missing, allow", nullptr, FALSE, "yes", false},
        {"missing, deny", nullptr, TRUE, "no", false},
        {"default, deny", kDefaultRule, TRUE, "no", false},
        {"already denied", kNo, TRUE, "no", true},
        {"denied, allow", kNo, FALSE, "yes", false},
        {"upper-case yes, allow", kAdminEdited, FALSE, "Yes", true},
        {"edited, deny", kAdminEdited, TRUE, "no", false},
        // A value that is neither yes nor no: the rule is reset to the default
        // and then made to say what was asked, whichever way that is.
        {"odd value, deny", "[Suspend]\nResultActive=maybe\n", TRUE, "no", false},
        {"odd value, allow", "[Suspend]\nResultActive=maybe\n", FALSE, "yes", false},
        {"no key, deny", "[Suspend]\nIdentity=unix-user:*\n", TRUE, "no", false},
        {"unreadable, deny", "not an ini file\n", TRUE, "no", false},
    };
    for (const Case& c : cases) {
        unlink(path.c_str());
        if (c.initial)
            dir.write("eu.tolva.suspend.pkla", c.initial);
        EXPECT_EQ(SetSuspendDenied(c.deny), S_OK) << c.what;
        EXPECT_EQ(PythonRead("ResultActive"), c.expected) << c.what;
        EXPECT_EQ(PythonRead("Identity"), "unix-user:*") << c.what;
        EXPECT_EQ(PythonRead("Action"), "org.freedesktop.upower.suspend") << c.what;
        if (c.unchanged) {
            EXPECT_EQ(ReadAll(path), c.initial) << c.what;
        }
    }
    // An administrator's comment and other keys survive an edit.
    dir.write("eu.tolva.suspend.pkla", kAdminEdited);
    ASSERT_EQ(SetSuspendDenied(TRUE), S_OK);
    const std::string text = ReadAll(path);
    EXPECT_NE(text.find("# kept by the administrator\n"), std::string::npos) << text;
    EXPECT_EQ(PythonRead("ResultInactive"), "no");
}

TEST_F(SuspendRule, RefusedToOtherUsers) {
    ASSERT_EQ(SwitchEffectiveIds(65534, 65534), S_OK);
    const HRESULT write = WriteSuspendRuleFile(TRUE);
    const HRESULT deny = SetSuspendDenied(TRUE);
    ASSERT_EQ(RestoreEffectiveIds(), S_OK);
    EXPECT_EQ(write, E_DENIED);
    EXPECT_EQ(deny, E_DENIED);
    struct stat info;
    EXPECT_NE(stat(path.c_str(), &info), 0);
}

} // namespace
