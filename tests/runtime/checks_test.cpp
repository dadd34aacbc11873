// Runtime checks: the switch and ignore list read from tolva.ini, the report
// text and check id (against an independent hash in Python and the loader's
// mappings in /proc/self/maps), the dialog answers and the abort paths.
#include "runtime/checks.h"

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "runtime/sysconf.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

// What the report step handed to syslog and to the dialog, and the answers the
// "tester" gives (Continue when none is queued).
struct Captured {
    std::vector<std::string> logs;
    std::vector<std::string> dialogs;
    std::deque<int> answers;
};
Captured g_captured;

void CaptureLog(const char* text) {
    g_captured.logs.push_back(text);
}
int CaptureDialog(const char* text) {
    g_captured.dialogs.push_back(text);
    if (g_captured.answers.empty())
        return 11;
    int answer = g_captured.answers.front();
    g_captured.answers.pop_front();
    return answer;
}
const RuntimeCheckSinkForTesting kSink = {CaptureLog, CaptureDialog};

// Two distinct check sites. noipa keeps them out of line and apart; the empty
// asm after the call keeps it from becoming a tail jump, which would move the
// location to the caller's caller.
#if defined(__clang__)
#define VYN_OUT_OF_LINE __attribute__((noinline, optnone))
#else
#define VYN_OUT_OF_LINE __attribute__((noipa))
#endif
VYN_OUT_OF_LINE void ReportFromSiteA(const char* information) {
    RuntimeCheckFail(information);
    __asm__ volatile("");
}
VYN_OUT_OF_LINE void ReportFromSiteB(const char* information) {
    RuntimeCheckFail(information);
    __asm__ volatile("");
}

std::string ExePath() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string ExeName() {
    std::string path = ExePath();
    return path.substr(path.rfind('/') + 1);
}

// The executable's load address as the kernel lists it: the start of its
// mapping at file offset 0.
uintptr_t ExeLoadAddress() {
    std::ifstream maps("/proc/self/maps");
    const std::string exe = ExePath();
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        fields >> range >> perms >> offset >> dev >> inode >> path;
        if (path == exe && std::stoull(offset, nullptr, 16) == 0)
            return static_cast<uintptr_t>(std::stoull(range, nullptr, 16));
    }
    return 0;
}

// The module-name hash computed by Python from the definition: over the file
// name's bytes from the last to the first, hash = hash * 4001 + byte * 67.
uint32_t PythonNameHash(const std::string& path) {
    const char* script = "import sys\n"
                         "name = sys.argv[1].rsplit('/', 1)[-1].encode()\n"
                         "h = 0\n"
                         "for b in reversed(name):\n"
                         "    h = (h * 4001 + b * 67) & 0xFFFFFFFF\n"
                         "print(h)\n";
    vyntest::ProcessResult result = vyntest::RunProgram({vyntest::kPython, "-c", script, path});
    EXPECT_EQ(result.exitCode, 0);
    return static_cast<uint32_t>(std::stoul(result.output));
}

std::string Field(const std::string& report, const std::string& name) {
    size_t start = report.find(name + ": ");
    if (start == std::string::npos)
        return "";
    start += name.size() + 2;
    return report.substr(start, report.find('\n', start) - start);
}

uint32_t CheckIdOf(const std::string& report) {
    return static_cast<uint32_t>(std::stoul(Field(report, "CheckId"), nullptr, 16));
}

std::string Hex8(uint32_t value, const char* format = "%08X") {
    char buffer[16];
    snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

class RuntimeChecks : public ::testing::Test {
protected:
    // One configuration directory for the whole program: the seam keeps every
    // directory it is given, so it is set once and left in place.
    static void SetUpTestSuite() {
        static vyntest::TempDir dir;
        dir_ = &dir;
        SetSystemConfigDirForTesting(dir.path().c_str());
    }
    void SetUp() override {
        unlink(dir_->file("tolva.ini").c_str());
        RuntimeCheckResetForTesting();
        SetRuntimeCheckSinkForTesting(&kSink);
        g_captured = Captured();
    }
    void TearDown() override {
        RuntimeCheckResetForTesting();
        SetRuntimeCheckSinkForTesting(nullptr);
    }
    static void WriteIni(const std::string& content) { dir_->write("tolva.ini", content); }
    // The check id of site A, learnt from one report answered with Continue.
    uint32_t SiteAId() {
        size_t before = g_captured.logs.size();
        ReportFromSiteA(nullptr);
        EXPECT_EQ(g_captured.logs.size(), before + 1);
        return g_captured.logs.empty() ? 0 : CheckIdOf(g_captured.logs.back());
    }

    static const vyntest::TempDir* dir_;
};
const vyntest::TempDir* RuntimeChecks::dir_ = nullptr;

TEST_F(RuntimeChecks, SwitchFollowsTheConfigurationFile) {
    const std::string exe = ExeName();
    struct Case {
        const char* what;
        const char* ini; // nullptr: no file
        const wchar_t* product;
        bool enabled;
        bool reported; // whether a report reaches syslog
    } cases[] = {
        {"no file", nullptr, L"Prod", false, false},
        {"no TestPlatform", "[Global]\nDisableRuntimeChecks=0\n[Prod]\n", L"Prod", false, false},
        {"TestPlatform=0", "[Global]\nTestPlatform=0\n", L"Prod", false, false},
        {"TestPlatform not a number", "[Global]\nTestPlatform=yes\n", L"Prod", false, false},
        {"unreadable file", "[Global\nTestPlatform=1\n", L"Prod", false, false},
        {"test machine, no product group", "[Global]\nTestPlatform=1\n", L"Prod", true, true},
        {"no product name", "[Global]\nTestPlatform=1\n[Prod]\nDisableRuntimeChecks=1\n", nullptr,
         true, true},
        {"disabled machine-wide", "[Global]\nTestPlatform=1\nDisableRuntimeChecks=1\n", L"Prod",
         false, true},
        {"disabled for the product", "[Global]\nTestPlatform=1\n[Prod]\nDisableRuntimeChecks=1\n",
         L"Prod", false, true},
        {"disabled for another product",
         "[Global]\nTestPlatform=1\n[Other]\nDisableRuntimeChecks=1\n", L"Prod", true, true},
        {"product group without switches",
         "[Global]\nTestPlatform=1\n[Prod]\nDisableRuntimeChecks=0\n", L"Prod", true, true},
        {"disabled for this executable", "[Global]\nTestPlatform=1\n[Prod]\n@EXE@=1\n", L"Prod",
         false, true},
        {"disabled for another executable", "[Global]\nTestPlatform=1\n[Prod]\nother-program=1\n",
         L"Prod", true, true},
        {"non-ASCII product name",
         "[Global]\nTestPlatform=1\n[Pr\xC3\xB6"
         "dukt]\nDisableRuntimeChecks=1\n",
         L"Pr\u00F6dukt", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RuntimeCheckResetForTesting();
        g_captured = Captured();
        unlink(dir_->file("tolva.ini").c_str());
        if (c.ini) {
            std::string ini = c.ini;
            size_t at = ini.find("@EXE@");
            if (at != std::string::npos)
                ini.replace(at, 5, exe);
            WriteIni(ini);
        }
        RuntimeCheckConfig(c.product);
        EXPECT_EQ(RuntimeChecksEnabled.load() != 0, c.enabled);
        ReportFromSiteA(nullptr);
        EXPECT_EQ(g_captured.logs.size(), c.reported ? 1u : 0u);
        EXPECT_EQ(g_captured.dialogs.size(), c.reported ? 1u : 0u);
    }
}

TEST_F(RuntimeChecks, ReportTextAndCheckId) {
    WriteIni("[Global]\nTestPlatform=1\n");
    RuntimeCheckConfig(L"Prod");
    ReportFromSiteA(nullptr);
    ASSERT_EQ(g_captured.logs.size(), 1u);
    const std::string report = g_captured.logs[0];
    EXPECT_EQ(g_captured.dialogs[0], report);

    // The location lies inside site A's code, measured from the load address.
    const uintptr_t base = ExeLoadAddress();
    ASSERT_NE(base, 0u);
    const uintptr_t siteStart = reinterpret_cast<uintptr_t>(&ReportFromSiteA) - base;
    const uintptr_t location = std::stoull(Field(report, "Location"), nullptr, 16);
    EXPECT_GT(location, siteStart);
    EXPECT_LT(location, siteStart + 256);

    const uint32_t id = static_cast<uint32_t>(location) + PythonNameHash(ExePath());
    char expected[2048];
    snprintf(expected, sizeof expected,
             "Location: 0x%" PRIxPTR "\nProduct: Prod\nModule: [pid=%u] %s\nCheckId: %08X\n"
             "Information: <>",
             location, static_cast<unsigned>(getpid()), ExePath().c_str(), id);
    EXPECT_EQ(report, expected);

    // Same site, same id; another site, another id.
    ReportFromSiteA(nullptr);
    ReportFromSiteB(nullptr);
    ASSERT_EQ(g_captured.logs.size(), 3u);
    EXPECT_EQ(CheckIdOf(g_captured.logs[1]), id);
    EXPECT_NE(CheckIdOf(g_captured.logs[2]), id);
}

TEST_F(RuntimeChecks, BadUseFormWithInformationOrWithTheSwitchOff) {
    WriteIni("[Global]\nTestPlatform=1\n");
    RuntimeCheckConfig(L"Prod");
    const std::string head = [] {
        ReportFromSiteA(nullptr);
        const std::string& r = g_captured.logs.back();
        return r.substr(0, r.find("Information: "));
    }();

    ReportFromSiteA("index 7 out of range");
    EXPECT_EQ(g_captured.logs.back(), head + "Information: <index 7 out of range>\n\nBad use");

    // Longer than the report's 1023 bytes: cut there.
    ReportFromSiteA(std::string(3000, 'x').c_str());
    EXPECT_EQ(g_captured.logs.back().size(), 1023u);
    EXPECT_EQ(g_captured.logs.back().compare(0, head.size(), head), 0);

    WriteIni("[Global]\nTestPlatform=1\n[Prod]\nDisableRuntimeChecks=1\n");
    RuntimeCheckConfig(L"Prod");
    ASSERT_EQ(RuntimeChecksEnabled.load(), 0);
    ReportFromSiteA(nullptr);
    EXPECT_EQ(g_captured.logs.back(), head + "Information: <>\n\nBad use");
}

TEST_F(RuntimeChecks, IgnoreListKeys) {
    WriteIni("[Global]\nTestPlatform=1\n");
    RuntimeCheckConfig(L"Prod");
    const uint32_t id = SiteAId();
    struct Case {
        std::string key;
        bool suppresses;
    } cases[] = {
        {Hex8(id), true},
        {Hex8(id, "%08x"), true},
        {"0" + Hex8(id), false}, // same number, nine characters
        {Hex8(id + 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Keys that are no check id sit beside it and change nothing.
        WriteIni("[Global]\nTestPlatform=1\n[Prod]\nZZZZZZZZ=1\n00000000=1\n1234567=1\n" + c.key +
                 "=1\n");
        RuntimeCheckConfig(L"Prod");
        ASSERT_EQ(RuntimeChecksEnabled.load(), 1);
        g_captured = Captured();
        ReportFromSiteA(nullptr);
        ReportFromSiteB(nullptr);
        ASSERT_EQ(g_captured.logs.size(), c.suppresses ? 1u : 2u);
        EXPECT_EQ(CheckIdOf(g_captured.logs.front()) == id, !c.suppresses);
        EXPECT_NE(CheckIdOf(g_captured.logs.back()), id);
    }
}

TEST_F(RuntimeChecks, DialogAnswers) {
    WriteIni("[Global]\nTestPlatform=1\n");
    RuntimeCheckConfig(L"Prod");

    // Continue: the next report of the site shows the dialog again.
    g_captured.answers = {11, 11};
    ReportFromSiteA(nullptr);
    ReportFromSiteA(nullptr);
    EXPECT_EQ(g_captured.dialogs.size(), 2u);

    // Ignore: the site stays quiet (no syslog either); other sites still report.
    g_captured = Captured();
    g_captured.answers = {12};
    ReportFromSiteA(nullptr);
    ReportFromSiteA(nullptr);
    ReportFromSiteB(nullptr);
    ASSERT_EQ(g_captured.dialogs.size(), 2u);
    EXPECT_EQ(g_captured.logs.size(), 2u);
    EXPECT_NE(CheckIdOf(g_captured.dialogs[1]), CheckIdOf(g_captured.dialogs[0]));

    // Reading the configuration again forgets the answer.
    RuntimeCheckConfig(L"Prod");
    g_captured = Captured();
    ReportFromSiteA(nullptr);
    EXPECT_EQ(g_captured.dialogs.size(), 1u);
}

TEST_F(RuntimeChecks, LaterConfigurationCalls) {
    // A later call re-reads the file but keeps the machine's verdict.
    WriteIni("[Global]\nTestPlatform=1\n");
    RuntimeCheckConfig(L"Prod");
    ASSERT_EQ(RuntimeChecksEnabled.load(), 1);
    WriteIni("[Prod]\nDisableRuntimeChecks=1\n");
    RuntimeCheckConfig(L"Prod");
    EXPECT_EQ(RuntimeChecksEnabled.load(), 0);
    ReportFromSiteA(nullptr);
    EXPECT_EQ(g_captured.logs.size(), 1u);

    // Not a test machine at the first call: a later file cannot make it one.
    RuntimeCheckResetForTesting();
    g_captured = Captured();
    WriteIni("[Global]\n");
    RuntimeCheckConfig(L"Prod");
    WriteIni("[Global]\nTestPlatform=1\n");
    RuntimeCheckConfig(L"Prod");
    EXPECT_EQ(RuntimeChecksEnabled.load(), 0);
    ReportFromSiteA(nullptr);
    EXPECT_TRUE(g_captured.logs.empty());
}

TEST_F(RuntimeChecks, FirstReportReadsTheConfiguration) {
    WriteIni("[Global]\nTestPlatform=1\n");
    ReportFromSiteA(nullptr);
    ASSERT_EQ(g_captured.logs.size(), 1u);
    EXPECT_EQ(Field(g_captured.logs[0], "Product"), "(NoProduct)");
    EXPECT_EQ(RuntimeChecksEnabled.load(), 1);
}

TEST_F(RuntimeChecks, ResetForgetsTheProductName) {
    WriteIni("[Global]\nTestPlatform=1\n");
    RuntimeCheckConfig(L"Prod");
    RuntimeCheckReset();
    ReportFromSiteA(nullptr);
    ASSERT_EQ(g_captured.logs.size(), 1u);
    EXPECT_EQ(Field(g_captured.logs[0], "Product"), "(NoProduct)");
}

TEST_F(RuntimeChecks, ForceAndUnforce) {
    // No file at all: forcing still declares a test machine.
    RuntimeCheckForce(false);
    EXPECT_EQ(RuntimeChecksEnabled.load(), 1);
    ReportFromSiteA(nullptr);
    EXPECT_EQ(g_captured.dialogs.size(), 1u);

    // While forced, a configuration call only renames the product.
    WriteIni("[Global]\nTestPlatform=1\nDisableRuntimeChecks=1\n");
    RuntimeCheckConfig(L"Prod");
    EXPECT_EQ(RuntimeChecksEnabled.load(), 1);
    ReportFromSiteA(nullptr);
    ASSERT_EQ(g_captured.logs.size(), 2u);
    EXPECT_EQ(Field(g_captured.logs[1], "Product"), "Prod");

    RuntimeCheckUnforce();
    EXPECT_EQ(RuntimeChecksEnabled.load(), 0);
    ReportFromSiteA(nullptr);
    EXPECT_EQ(g_captured.logs.size(), 2u);
}

TEST_F(RuntimeChecks, UnforceWithoutForceChangesNothing) {
    WriteIni("[Global]\nTestPlatform=1\n");
    RuntimeCheckConfig(L"Prod");
    RuntimeCheckUnforce();
    EXPECT_EQ(RuntimeChecksEnabled.load(), 1);
}

// In a death-test child: no core file, and a SIGABRT handler that would hide
// the abort if the report did not reset it.
void PrepareToAbort() {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    signal(SIGABRT, SIG_IGN);
}

int ExitIfDialogShown(const char*) {
    _exit(3);
}

TEST_F(RuntimeChecks, CoredumpAndFailuresAbort) {
    WriteIni("[Global]\nTestPlatform=1\n");
    RuntimeCheckConfig(L"Prod");
    for (int answer : {10, -1, 0, 99}) {
        SCOPED_TRACE(answer);
        EXPECT_EXIT(
            {
                PrepareToAbort();
                g_captured.answers = {answer};
                ReportFromSiteA(nullptr);
                _exit(0);
            },
            ::testing::KilledBySignal(SIGABRT), "");
    }
}

TEST_F(RuntimeChecks, NoDialogModeAbortsWithoutDialog) {
    static const RuntimeCheckSinkForTesting sink = {CaptureLog, ExitIfDialogShown};
    EXPECT_EXIT(
        {
            PrepareToAbort();
            SetRuntimeCheckSinkForTesting(&sink);
            RuntimeCheckForce(true);
            ReportFromSiteA(nullptr);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

} // namespace
