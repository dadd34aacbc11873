// The trace file: its name, generations, line layout and levels, deferred
// output, the refusal of files it must not write through, and several
// processes writing one file at once. Files are decoded with Python's utf-32
// codec; the user name comes from id(1).
#include "runtime/trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QtCore/QString>
#include <QtCore/QtGlobal>
#include <gtest/gtest.h>

#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "runtime/system.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/tempdir.h"

namespace {

// Converts UTF-8 text to a wide string through QString, so non-ASCII paths and expected text such
// as "wörld" compare correctly with the trace's WCHAR strings.
std::wstring W(const std::string& text) {
    return QString::fromStdString(text).toStdWString();
}

// Reads the file as raw bytes with no newline translation, so rotated generations can be compared
// with the exact strings the test wrote into them.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The file's lines as Python's utf-32 codec decodes them (the codec takes the
// byte-order mark and fails on anything that is not whole UTF-32).
std::vector<std::string> DecodeLines(const std::string& path) {
    // The script asserts that the file begins with the UTF-32 little-endian byte-order mark. It
    // then decodes the whole file as UTF-32 and re-encodes it as UTF-8, so the C++ side can match
    // lines against ordinary UTF-8 literals.
    const auto result =
        vyntest::RunProgram({vyntest::kPython, "-c",
                             "import sys\n"
                             "data = open(sys.argv[1], 'rb').read()\n"
                             "assert data[:4] == b'\\xff\\xfe\\x00\\x00', 'no byte-order mark'\n"
                             "sys.stdout.buffer.write(data.decode('utf-32').encode('utf-8'))\n",
                             path});
    // A failed decode is only recorded here. The output is still split into lines, so the caller's
    // size assertion reports what came back.
    EXPECT_EQ(result.exitCode, 0) << "python could not decode " << path;
    std::vector<std::string> lines;
    std::string line;
    // Splits on LF alone. A CR left in the file would stay inside a line and make the later regex
    // matches fail.
    for (char c : result.output) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // Any text left after the loop means the file's last line was not ended with LF. Each line the
    // trace writes must be terminated.
    EXPECT_TRUE(line.empty()) << "the last line has no LF";
    return lines;
}

// Strips the trailing newlines from `id -un`. The result matches the user part that TracePathBuild
// and TraceOpen put into the default file name.
std::string UserName() {
    auto result = vyntest::RunProgram({"id", "-un"});
    std::string name = result.output;
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// Each test writes into its own temporary directory, which also stands in for
// $TMP so that no trace reaches the real /tmp.
class Trace : public ::testing::Test {
protected:
    // Records separately whether TMP and TMPDIR were set and what they held, then points both at
    // this test's directory. Keeping had_ apart from saved_ lets TearDown tell an unset variable
    // from one set to an empty value.
    void SetUp() override {
        for (const char* name : {"TMP", "TMPDIR"}) {
            const char* value = getenv(name);
            saved_[name] = value ? value : "";
            had_[name] = value != nullptr;
            setenv(name, dir_.path().c_str(), 1);
        }
    }
    // Closes the global and default traces first, even after a failed assertion, so neither stays
    // open into the next test. Then it restores or removes each variable exactly as SetUp found
    // it.
    void TearDown() override {
        TraceClose();
        TraceCloseDefault();
        for (const char* name : {"TMP", "TMPDIR"}) {
            if (had_[name])
                setenv(name, saved_[name].c_str(), 1);
            else
                unsetenv(name);
        }
    }
    // A trace on a file of the test's own.
    TraceFile* Create(uint32_t flags, const std::string& name = "t.kct") {
        // path_ always names the file of the most recent Create, which is why the tests call
        // DecodeLines(path_) after destroying the trace. On failure the returned pointer stays
        // null and the EXPECT records the status.
        path_ = dir_.file(name);
        TraceFile* trace = nullptr;
        EXPECT_EQ(TraceFileCreate(W(path_).c_str(), flags, &trace), S_OK);
        return trace;
    }
    // The line without its prefix and time.
    static std::string Body(const std::string& line, const std::string& prefixPattern) {
        // The pattern is anchored with ^, so the body is whatever follows the prefix. A line
        // without the prefix returns a marker containing the line, which can never equal an
        // expected body and shows up in the failure message.
        std::smatch match;
        if (!std::regex_search(line, match, std::regex("^" + prefixPattern)))
            return "<no prefix: " + line + ">";
        return match.suffix();
    }

    vyntest::TempDir dir_;
    std::string path_;
    std::map<std::string, std::string> saved_;
    std::map<std::string, bool> had_;
};

// Matches "[name:number] ", where name holds no colon or closing bracket. The first-line test
// shows the number is the writing process's pid. kPrefixTime additionally expects HH:MM:SS and a
// space.
const char kPrefix[] = R"(\[[^:\]]+:\d+\] )";
const char kPrefixTime[] = R"(\[[^:\]]+:\d+\] \d\d:\d\d:\d\d )";

// With $TMP set to the test directory, /opt/x/app.bin run by user u must give <dir>/app_u.kct. The
// directory part and the ".bin" extension are dropped.
TEST_F(Trace, PathIsProgramAndUserInTmp) {
    WCHAR* path = nullptr;
    ASSERT_EQ(TracePathBuild(L"/opt/x/app.bin", &path), S_OK);
    EXPECT_EQ(std::wstring(path), W(dir_.path() + "/app_" + UserName() + ".kct"));
    free(path);
}

// Starts with x.kct = "c" and x.1 to x.5 = "1" to "5". After rotation x.kct is gone and every
// generation has moved up by one: x.1 = "c", x.2 = "1", and so on to x.5 = "4". Old "5" is
// discarded, and no x.6 appears.
TEST_F(Trace, RotationKeepsFiveGenerations) {
    const std::string base = dir_.file("x");
    dir_.write("x.kct", "c");
    for (int i = 1; i <= 5; ++i)
        dir_.write("x." + std::to_string(i) + ".kct", std::to_string(i));
    ASSERT_EQ(TraceRotate(W(base + ".kct").c_str(), 0), S_OK);
    EXPECT_NE(access((base + ".kct").c_str(), F_OK), 0);
    EXPECT_EQ(ReadBytes(base + ".1.kct"), "c");
    for (int i = 2; i <= 5; ++i)
        EXPECT_EQ(ReadBytes(base + "." + std::to_string(i) + ".kct"), std::to_string(i - 1));
    EXPECT_NE(access((base + ".6.kct").c_str(), F_OK), 0);
}

// An earlier file under the default name must be rotated to .1 before TraceOpen writes. A second
// TraceOpen fails with E_ALREADY_INITIALIZED while the first trace stays open.
TEST_F(Trace, OpenWritesTheFirstLineAndRefusesASecondOpen) {
    dir_.write("app_" + UserName() + ".kct", "old");
    ASSERT_EQ(TraceOpen(3, L"/opt/x/app"), S_OK);
    EXPECT_EQ(TraceIsOpen(), 1);
    EXPECT_EQ(TraceOpen(3, L"/opt/x/app"), E_ALREADY_INITIALIZED);
    const std::string path = dir_.file("app_" + UserName() + ".kct");
    EXPECT_EQ(ReadBytes(dir_.file("app_" + UserName() + ".1.kct")), "old");
    WCHAR* tracePath = nullptr;
    ASSERT_EQ(TraceGetPath(TraceGetGlobal(), &tracePath), S_OK);
    EXPECT_EQ(std::wstring(tracePath), W(path));
    free(tracePath);
    // A %ls argument holding non-ASCII text checks that wide strings pass through formatting and
    // the UTF-32 encoding intact.
    ASSERT_EQ(TraceWrite(TraceGetGlobal(), 3, L"hello %d %ls", 42, L"wörld"), S_OK);
    TraceClose();
    EXPECT_EQ(TraceIsOpen(), 0);

    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The new file must be private to its owner, mode 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto lines = DecodeLines(path);
    ASSERT_EQ(lines.size(), 2u);
    const std::string pid = std::to_string(getpid());
    // The header line carries this process's pid, the time, eight '=' signs, the program's base
    // name and some non-empty text in angle brackets.
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\[[^:\]]+:)" + pid + R"(\] \d\d:\d\d:\d\d ======== app <.+>)")))
        << lines[0];
    EXPECT_EQ(Body(lines[1], kPrefixTime), "hello 42 wörld");
}

TEST_F(Trace, LineLayoutFollowsFlagsAndLevels) {
    // Each row gives flags, a level and the whole line expected. kTraceDate puts YYYY-MM-DD before
    // the time, and kTraceNoTime drops the time but not the date. Levels 0 to 2 get a label padded
    // to nine characters. Levels 3 and 7 get no label.
    const struct {
        uint32_t flags;
        int level;
        const char* pattern; // the whole line
    } cases[] = {
        {0, 3, R"(\[[^:\]]+:\d+\] \d\d:\d\d:\d\d text)"},
        {kTraceDate, 3, R"(\[[^:\]]+:\d+\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d text)"},
        {kTraceNoTime, 3, R"(\[[^:\]]+:\d+\] text)"},
        {kTraceNoTime | kTraceDate, 3, R"(\[[^:\]]+:\d+\] \d{4}-\d\d-\d\d text)"},
        {kTraceNoTime, 0, R"(\[[^:\]]+:\d+\] ERROR    text)"},
        {kTraceNoTime, 1, R"(\[[^:\]]+:\d+\] WARNING  text)"},
        {kTraceNoTime, 2, R"(\[[^:\]]+:\d+\] INFO     text)"},
        {kTraceNoTime, 7, R"(\[[^:\]]+:\d+\] text)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case uses a fresh file (layout0.kct to layout7.kct), so exactly one line is
        // expected. None of these files gets a header line.
        TraceFile* trace = Create(c.flags, "layout" + std::to_string(n++) + ".kct");
        ASSERT_NE(trace, nullptr);
        TraceWrite(trace, c.level, L"%ls", L"text");
        TraceFileDestroy(trace);
        const auto lines = DecodeLines(path_);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.pattern)))
            << lines[0] << " for flags " << c.flags << " level " << c.level;
    }
}

// "first" and " part" are appended at level 0 and come out as one ERROR line, closed when the
// level-3 write arrives. In the concurrent test, appends at level 3 instead join the following
// write into a single line.
TEST_F(Trace, PendingLinesLevelsAndLimits) {
    TraceFile* trace = Create(kTraceNoTime);
    ASSERT_NE(trace, nullptr);
    TraceAppend(trace, 0, L"first");
    TraceAppend(trace, 0, L" part");
    TraceWrite(trace, 3, L"second");
    // A 2000-character argument comes back cut to 1023 characters of body.
    const std::wstring longText(2000, L'z');
    TraceWrite(trace, 3, L"%ls", longText.c_str());
    // CRLF pairs split the text into lines, and the empty line between "a" and "b" is not written.
    TraceWriteLines(trace, 3, L"a\r\n\r\nb");
    const BYTE bytes[] = {0x01, 0xAB, 0xFF};
    // Each byte appears as two uppercase hex digits followed by a space, so 0x01 0xAB 0xFF gives
    // "01 AB FF " including the trailing space.
    TraceWriteHex(trace, 3, bytes, 3);
    // Pushed indents add up: 2 then 3 gives five spaces, and one pop returns to two.
    TraceIndentPush(trace, 2);
    TraceWrite(trace, 3, L"in two");
    TraceIndentPush(trace, 3);
    TraceWrite(trace, 3, L"in five");
    TraceIndentPop(trace);
    TraceWrite(trace, 3, L"back to two");
    TraceSetIndent(trace, 0);
    // After TraceSetIndent(0), popping an empty stack leaves the indent at zero.
    TraceIndentPop(trace); // empty stack: nothing changes
    TraceWrite(trace, 3, L"none");
    // With the catalogue closed, TraceWriteId writes its id in decimal in the "[RESID...]" form:
    // 0x10001 is 65537.
    CatalogClose();
    TraceWriteId(trace, 3, 0x10001, 5);
    // A status is written as 0x followed by eight hex digits.
    TraceWriteStatus(trace, 3, 0x80001234);
    TraceWrite(trace, 3, L"100%% %ls", L"a%sb"); // an argument is never a format
    TraceFileDestroy(trace);

    const auto lines = DecodeLines(path_);
    std::vector<std::string> bodies;
    for (const auto& line : lines)
        bodies.push_back(Body(line, kPrefix));
    const std::vector<std::string> expected = {
        "ERROR    first part",
        "second",
        std::string(1023, 'z'),
        "a",
        "b",
        "01 AB FF ", // a short last line keeps its gap
        "  in two",
        "     in five",
        "  back to two",
        "none",
        "[RESID65537]",
        "0x80001234",
        "100% a%sb",
    };
    EXPECT_EQ(bodies, expected);
}

// An indent no address space can hold: the trace answers E_OUTOFMEMORY instead
// of letting std::bad_alloc escape, and goes on writing with its indent as it
// was. The child process runs under an address-space limit, so the request
// fails for certain and nothing large is ever touched.
TEST_F(Trace, IndentBeyondMemoryIsRefusedAndTheTraceGoesOn) {
#if defined(VYN_TEST_ASAN) || defined(VYN_TEST_TSAN)
    GTEST_SKIP() << "the sanitizer's shadow memory does not run under an address-space limit";
#else
    TraceFile* trace = Create(kTraceNoTime);
    ASSERT_NE(trace, nullptr);
    TraceIndentPush(trace, 2);
    // Runs in the death-test child, where the trace pointer is inherited. The child caps its
    // address space, then checks that the huge push fails with E_OUTOFMEMORY. Exit code 3 means
    // the limit could not be set, and 4 means the push returned something else.
    auto child = [trace] {
        long pages = 0;
        // The first field of /proc/self/statm is the process's current size in pages. Example:
        // 50000 pages of 4096 bytes is 204800000 bytes, plus 1 GiB of headroom from 1u << 30.
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t room = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (1u << 30);
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = room;
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(3);
        const HRESULT hr = TraceIndentPush(trace, 0xFFFFFFFFu);
        TraceWrite(trace, 3, L"still two");
        TraceIndentPop(trace);
        TraceWrite(trace, 3, L"none");
        TraceFileDestroy(trace);
        _exit(hr == E_OUTOFMEMORY ? 0 : 4);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    // The parent destroys its own copy of the trace. Only the child wrote lines, so the file holds
    // just those two.
    TraceFileDestroy(trace);
    std::vector<std::string> bodies;
    for (const auto& line : DecodeLines(path_))
        bodies.push_back(Body(line, kPrefix));
    // "  still two" shows the refused push left the indent of 2 unchanged and added no stack
    // entry. The single pop then brings it back to none.
    EXPECT_EQ(bodies, (std::vector<std::string>{"  still two", "none"}));
#endif
}

// Without a default trace, a null trace reports itself unavailable, accepts writes with S_OK while
// discarding them, and has no path. A second TraceCreateDefault succeeds but reports created as
// FALSE. Lines written afterwards go to the default file, and no header line is written there.
TEST_F(Trace, NullTraceNeedsTheDefault) {
    EXPECT_EQ(TraceIsAvailable(nullptr), 0);
    EXPECT_EQ(TraceWrite(nullptr, 3, L"lost"), S_OK);
    WCHAR* path = nullptr;
    EXPECT_EQ(TraceGetPath(nullptr, &path), E_NOT_INITIALIZED);
    const std::string file = dir_.file("default.kct");
    BOOL created = FALSE;
    ASSERT_EQ(TraceCreateDefault(W(file).c_str(), kTraceNoTime, &created), S_OK);
    EXPECT_TRUE(created);
    ASSERT_EQ(TraceCreateDefault(W(file).c_str(), kTraceNoTime, &created), S_OK);
    EXPECT_FALSE(created);
    EXPECT_EQ(TraceIsAvailable(nullptr), 1);
    TraceWrite(nullptr, 3, L"kept");
    TraceCloseDefault();
    const auto lines = DecodeLines(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Body(lines[0], kPrefix), "kept");
}

// While deferred, writes are held and no file exists on disk. Ending deferral writes the held
// "early" before "late". Deferring again holds "at close" until destroy writes it, and the order
// of lines is kept throughout.
TEST_F(Trace, DeferredOutputReachesTheFileWhenDeferralEnds) {
    TraceFile* trace = Create(kTraceNoTime | kTraceDeferred);
    ASSERT_NE(trace, nullptr);
    TraceWrite(trace, 3, L"early");
    EXPECT_NE(access(path_.c_str(), F_OK), 0) << "a deferred trace opens no file";
    ASSERT_EQ(TraceSetDeferred(trace, FALSE), S_OK);
    TraceWrite(trace, 3, L"late");
    ASSERT_EQ(TraceSetDeferred(trace, TRUE), S_OK);
    TraceWrite(trace, 3, L"at close");
    TraceFileDestroy(trace);
    const auto lines = DecodeLines(path_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Body(lines[0], kPrefix), "early");
    EXPECT_EQ(Body(lines[1], kPrefix), "late");
    EXPECT_EQ(Body(lines[2], kPrefix), "at close");
}

TEST_F(Trace, DailyRotationStartsANewFile) {
    TraceFile* trace = Create(kTraceDaily | kTraceNoTime, "d.kct");
    ASSERT_NE(trace, nullptr);
    TraceWrite(trace, 3, L"day one");
    // Setting the next rotation time to 0 makes the following write rotate. d.kct becomes d.1.kct,
    // and a new d.kct is started with a "======== " header before "day two".
    TraceSetNextRotationForTesting(trace, 0);
    TraceWrite(trace, 3, L"day two");
    TraceFileDestroy(trace);
    const auto old = DecodeLines(dir_.file("d.1.kct"));
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(Body(old[0], kPrefix), "day one");
    const auto now = DecodeLines(path_);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(Body(now[0], kPrefix).substr(0, 9), "======== ");
    EXPECT_EQ(Body(now[1], kPrefix), "day two");
}

// Each refusal must leave the target untouched. A symlink to a user's file fails and the file
// keeps "precious". A dangling symlink fails without creating its target. A FIFO gets E_DENIED.
// When running as root, a file chowned to 65534 gets E_DENIED and stays empty.
TEST_F(Trace, RefusesFilesItMustNotWriteThrough) {
    // A link planted at the trace's name, pointing at a file of the user's.
    const std::string victim = dir_.write("victim", "precious");
    const std::string link = dir_.file("link.kct");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    TraceFile* trace = nullptr;
    EXPECT_TRUE(FAILED(TraceFileCreate(W(link).c_str(), 0, &trace)));
    EXPECT_EQ(ReadBytes(victim), "precious");
    // A dangling link must not create its target either.
    const std::string dangling = dir_.file("dangling.kct");
    ASSERT_EQ(symlink(dir_.file("target").c_str(), dangling.c_str()), 0);
    EXPECT_TRUE(FAILED(TraceFileCreate(W(dangling).c_str(), 0, &trace)));
    EXPECT_NE(access(dir_.file("target").c_str(), F_OK), 0);
    // A FIFO.
    const std::string fifo = dir_.file("fifo.kct");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(TraceFileCreate(W(fifo).c_str(), 0, &trace), E_DENIED);
    // A file of another user.
    if (geteuid() == 0) {
        const std::string foreign = dir_.write("foreign.kct", "");
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(TraceFileCreate(W(foreign).c_str(), 0, &trace), E_DENIED);
        EXPECT_EQ(ReadBytes(foreign), "");
    }
    // The user's own file readable by others is made private.
    const std::string open = dir_.write("open.kct", "");
    // The user's own file with mode 0644 is accepted, and the trace narrows it to 0600.
    chmod(open.c_str(), 0644);
    trace = Create(0, "open.kct");
    ASSERT_NE(trace, nullptr);
    TraceFileDestroy(trace);
    struct stat info;
    ASSERT_EQ(stat(open.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Trace, ConcurrentProcessesLeaveEveryLineWhole) {
    const std::string path = dir_.file("shared.kct");
    constexpr int kProcesses = 6;
    constexpr int kLines = 400;
    std::vector<pid_t> children;
    // Six forked children each write 400 lines to one file. Every line is built from three calls,
    // so writes from different processes could interleave if they were not guarded. The file must
    // hold all 2400 lines.
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child ends with _exit rather than returning, so the forked copy never runs the
        // parent's test framework or exit handlers. Exit code 2 means the trace could not be
        // created.
        if (pid == 0) {
            TraceFile* trace = nullptr;
            if (FAILED(TraceFileCreate(W(path).c_str(), kTraceNoTime, &trace)))
                _exit(2);
            // Long lines, written in several appends, so that unguarded
            // writers would interleave.
            const std::wstring filler(300, static_cast<wchar_t>(L'a' + p));
            for (int i = 0; i < kLines; ++i) {
                TraceAppend(trace, 3, L"p%d ", p);
                TraceAppend(trace, 3, L"%ls", filler.c_str());
                TraceWrite(trace, 3, L" n%d end", i);
            }
            TraceFileDestroy(trace);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto lines = DecodeLines(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kProcesses * kLines));
    // next[p] is the line number expected next from process p. Lines of different processes may
    // interleave, but each process's own lines must appear in the order written.
    std::vector<int> next(kProcesses, 0);
    // Each line must be whole: the p-digit, 300 copies of that process's letter, then "n<number>
    // end".
    const std::regex whole(R"(\[[^:\]]+:\d+\] p(\d) ([a-f]{300}) n(\d+) end)");
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 120);
        const int p = std::stoi(m[1]);
        EXPECT_EQ(m[2].str(), std::string(300, static_cast<char>('a' + p)));
        EXPECT_EQ(std::stoi(m[3]), next[p]++) << "lines of one process out of order";
    }
}

// Four threads share one TraceFile and write 300 lines each, so the file must hold 1200 lines,
// each matching the complete single-line pattern.
TEST_F(Trace, ThreadsOfOneProcessShareTheTraceSafely) {
    TraceFile* trace = Create(kTraceNoTime, "threads.kct");
    ASSERT_NE(trace, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([trace, t] {
            for (int i = 0; i < 300; ++i)
                TraceWrite(trace, 3, L"t%d %ls n%d", t, std::wstring(100, L'a' + t).c_str(), i);
        });
    for (auto& thread : threads)
        thread.join();
    TraceFileDestroy(trace);
    const auto lines = DecodeLines(path_);
    ASSERT_EQ(lines.size(), 1200u);
    const std::regex whole(R"(\[[^:\]]+:\d+\] t(\d) ([a-d]{100}) n(\d+))");
    for (const auto& line : lines)
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

// After TraceOpen's header line, the qWarning text must arrive as line two. Its body starts "from
// qt 7 (", and what follows the parenthesis is not checked. The default Qt handler is restored
// before the trace closes.
TEST_F(Trace, QtMessagesGoToTheTrace) {
    ASSERT_EQ(TraceOpen(kTraceNoTime, L"/opt/x/qtapp"), S_OK);
    InstallQtMessageHandler();
    qWarning("from qt %d", 7);
    qInstallMessageHandler(nullptr);
    TraceClose();
    const auto lines = DecodeLines(dir_.file("qtapp_" + UserName() + ".kct"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Body(lines[1], kPrefix).substr(0, 11), "from qt 7 (");
}

TEST_F(Trace, LogFileNames) {
    WCHAR* name = nullptr;
    // The generated name must be eight digits, an underscore, six digits, then "_tool.log".
    ASSERT_EQ(MakeTimestampedLogName(L"tool", &name), S_OK);
    EXPECT_TRUE(std::regex_match(QString::fromWCharArray(name).toStdString(),
                                 std::regex(R"(\d{8}_\d{6}_tool\.log)")));
    free(name);
    WCHAR* path = nullptr;
    BOOL inTemp = TRUE;
    // Given only a directory, the resolved path is that directory plus a timestamped .log name,
    // and inTemp is set to FALSE.
    ASSERT_EQ(
        ResolveLogPath(nullptr, FALSE, FALSE, FALSE, W(dir_.path()).c_str(), FALSE, &path, &inTemp),
        S_OK);
    EXPECT_TRUE(std::regex_match(QString::fromWCharArray(path).toStdString(),
                                 std::regex(dir_.path() + R"(/\d{8}_\d{6}\.log)")));
    EXPECT_FALSE(inTemp);
    free(path);
    ASSERT_EQ(ResolveLogPath(W(dir_.file("a.log")).c_str(), FALSE, FALSE, FALSE, nullptr, FALSE,
                             &path, nullptr),
              S_OK);
    EXPECT_EQ(std::wstring(path), W(dir_.file("a.log")));
    free(path);
    // A file in a directory that does not exist fails with E_BAD_PATHNAME. The next call passes
    // TRUE as the sixth argument, and the same kind of path succeeds.
    EXPECT_EQ(ResolveLogPath(W(dir_.file("no/a.log")).c_str(), FALSE, FALSE, FALSE, nullptr, FALSE,
                             &path, nullptr),
              E_BAD_PATHNAME);
    ASSERT_EQ(ResolveLogPath(W(dir_.file("made/a.log")).c_str(), FALSE, FALSE, FALSE, nullptr, TRUE,
                             &path, nullptr),
              S_OK);
    free(path);
    // With no path, no directory and every flag FALSE, resolution fails with E_FILE_NOT_FOUND.
    // Setting the fourth flag to TRUE succeeds instead and reports inTemp as TRUE.
    EXPECT_EQ(ResolveLogPath(nullptr, FALSE, FALSE, FALSE, nullptr, FALSE, &path, nullptr),
              E_FILE_NOT_FOUND);
    ASSERT_EQ(ResolveLogPath(nullptr, FALSE, FALSE, TRUE, nullptr, FALSE, &path, &inTemp), S_OK);
    EXPECT_TRUE(inTemp);
    free(path);
    // CheckLogPath rejects an empty path with E_INVALIDARG and accepts an existing file with S_OK.
    EXPECT_EQ(CheckLogPath(L""), E_INVALIDARG);
    EXPECT_EQ(CheckLogPath(W(dir_.file("missing.log")).c_str()), E_BAD_PATHNAME);
    dir_.write("there.log", "x");
    EXPECT_EQ(CheckLogPath(W(dir_.file("there.log")).c_str()), S_OK);
    EXPECT_EQ(CheckLogPath(W(dir_.file("nodir/x.log")).c_str()), S_OK);
}

} // namespace
