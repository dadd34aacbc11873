// Temporary files and the private per-user directory (modes and owners read by
// stat(1), a per-user level planted by another user), unique names, listings,
// the processes that use a file as fuser(1) sees them, and the unprivileged
// cases, which run as nobody under setpriv(1). Every case points TMP (and
// XDG_RUNTIME_DIR where it matters) at its own temporary directory.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/files.h"
#include "runtime/status.h"
#include "tests/runtime/files_test_support.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"

using namespace filestest;

namespace {

class TempFiles : public ::testing::Test {
protected:
    vyntest::TempDir temp;
    std::wstring Path(const std::string& name) const { return W(temp.file(name)); }
    std::string Uid() const { return std::to_string(getuid()); }
};

TEST_F(TempFiles, TempDirComesFromTmp) {
    WCHAR* dir = nullptr;
    {
        EnvOverride tmp("TMP", nullptr);
        ASSERT_EQ(GetTempDir(&dir), S_OK);
        EXPECT_EQ(Take(dir), "/tmp");
    }
    {
        EnvOverride tmp("TMP", "");
        ASSERT_EQ(GetTempDir(&dir), S_OK);
        EXPECT_EQ(Take(dir), "");
    }
    EnvOverride tmp("TMP", temp.path().c_str());
    CountedString counted = nullptr;
    ASSERT_EQ(GetTempDirCountedString(&counted), S_OK);
    EXPECT_EQ(N(counted), temp.path());
    CountedStringFree(counted);
}

TEST_F(TempFiles, TempFilesArePrivateAndNamedByKind) {
    EnvOverride tmp("TMP", temp.path().c_str());
    const std::pair<uint32_t, std::string> kinds[] = {{1, "kc~"}, {7, "kc~"}, {0, "~vq"}};
    std::set<std::string> seen;
    for (const auto& kind : kinds) {
        WCHAR* path = nullptr;
        ASSERT_EQ(CreateTempFile(&path, kind.first), S_OK);
        const std::string made = Take(path);
        const std::string prefix = temp.path() + "/" + kind.second;
        EXPECT_EQ(made.compare(0, prefix.size(), prefix), 0) << made;
        EXPECT_EQ(made.size(), prefix.size() + 6);
        EXPECT_EQ(StatTool("%a %s %F", made), "600 0 regular empty file");
        seen.insert(made);
    }
    CountedString counted = nullptr;
    ASSERT_EQ(CreateTempFileCountedString(&counted, 0), S_OK);
    seen.insert(N(counted));
    CountedStringFree(counted);
    EXPECT_EQ(seen.size(), 4u);
    EnvOverride missing("TMP", temp.file("missing").c_str());
    WCHAR* path = nullptr;
    EXPECT_EQ(CreateTempFile(&path, 1), E_FILE_NOT_FOUND);
}

// GetPrivateTempDir puts the directory two levels below TMP: first a level named by the real uid
// in decimal, then Tolva. Both levels must end up with mode 700 and be owned by the effective uid.
// A second call must return the same path and keep what was put inside.
TEST_F(TempFiles, PrivateDirIsCreatedWithMode0700) {
    EnvOverride tmp("TMP", temp.path().c_str());
    WCHAR* dir = nullptr;
    ASSERT_EQ(GetPrivateTempDir(&dir), S_OK);
    const std::string expected = temp.file(Uid() + "/Tolva");
    EXPECT_EQ(Take(dir), expected);
    const std::string owner = std::to_string(geteuid());
    EXPECT_EQ(StatTool("%a %u %F", expected), "700 " + owner + " directory");
    EXPECT_EQ(StatTool("%a %u", temp.file(Uid())), "700 " + owner);
    // Asking again finds it as it is.
    WriteFile(expected + "/work", "w");
    ASSERT_EQ(GetPrivateTempDir(&dir), S_OK);
    EXPECT_EQ(Take(dir), expected);
    EXPECT_EQ(ReadFile(expected + "/work"), "w");
}

// A per-user level and a Tolva directory that we already own but with loose modes (777 and 755)
// are chmodded back to 700. The working copy inside must survive, so the repair changes modes and
// never recreates the directories.
TEST_F(TempFiles, OwnDirectoryWithAWrongModeIsRepairedAndKeepsItsContent) {
    const std::string level = temp.file(Uid());
    // mkdir's mode is masked by the umask, so each directory is made and then chmodded to get the
    // exact loose mode the case needs.
    mkdir(level.c_str(), 0700);
    chmod(level.c_str(), 0777);
    mkdir((level + "/Tolva").c_str(), 0700);
    chmod((level + "/Tolva").c_str(), 0755);
    WriteFile(level + "/Tolva/working-copy", "unsaved work");
    WCHAR* dir = nullptr;
    // TRUE asks for the per-user level between the base and Tolva. The b3 case further down passes
    // FALSE, and there Tolva sits directly under the base.
    ASSERT_EQ(EnsurePrivateDir(W(temp.path()).c_str(), TRUE, &dir), S_OK);
    EXPECT_EQ(Take(dir), level + "/Tolva");
    EXPECT_EQ(StatTool("%a", level), "700");
    EXPECT_EQ(StatTool("%a", level + "/Tolva"), "700");
    EXPECT_EQ(ReadFile(level + "/Tolva/working-copy"), "unsaved work");
}

// With TMP unset and XDG_RUNTIME_DIR set, Tolva is made directly in XDG_RUNTIME_DIR with mode 700.
// No uid level sits in between.
TEST_F(TempFiles, XdgRuntimeDirHasNoPerUserLevel) {
    EnvOverride tmp("TMP", nullptr);
    EnvOverride xdg("XDG_RUNTIME_DIR", temp.path().c_str());
    WCHAR* dir = nullptr;
    ASSERT_EQ(GetPrivateTempDir(&dir), S_OK);
    EXPECT_EQ(Take(dir), temp.file("Tolva"));
    EXPECT_EQ(StatTool("%a", temp.file("Tolva")), "700");
}

TEST_F(TempFiles, WhatIsInTheWayIsRefusedAndLeftAlone) {
    // A level that is a link, a file, or missing base.
    mkdir(temp.file("elsewhere").c_str(), 0700);
    mkdir(temp.file("b1").c_str(), 0755);
    symlink(temp.file("elsewhere").c_str(), temp.file("b1/" + Uid()).c_str());
    mkdir(temp.file("b2").c_str(), 0755);
    mkdir(temp.file("b2/" + Uid()).c_str(), 0700);
    WriteFile(temp.file("b2/" + Uid() + "/Tolva"), "a file");
    mkdir(temp.file("b3").c_str(), 0755);
    symlink(temp.file("elsewhere").c_str(), temp.file("b3/Tolva").c_str());
    WCHAR* dir = nullptr;
    // Each refusal must leave dir untouched and change nothing it meets. b1 has a per-user level
    // that is a symlink (E_DENIED). b2 has a Tolva that is a regular file (E_EXISTS). b3 has a
    // Tolva that is a symlink with no per-user level (E_DENIED). A missing base gives
    // kStatusPathNotFound.
    EXPECT_EQ(EnsurePrivateDir(Path("b1").c_str(), TRUE, &dir), E_DENIED);
    EXPECT_EQ(EnsurePrivateDir(Path("b2").c_str(), TRUE, &dir), E_EXISTS);
    EXPECT_EQ(EnsurePrivateDir(Path("b3").c_str(), FALSE, &dir), E_DENIED);
    EXPECT_EQ(EnsurePrivateDir(Path("missing").c_str(), TRUE, &dir), kStatusPathNotFound);
    EXPECT_EQ(dir, nullptr);
    // The symlink target keeps its 700. So nothing was chmodded through the links in b1 or b3.
    EXPECT_EQ(StatTool("%a", temp.file("elsewhere")), "700");
    EXPECT_EQ(ReadFile(temp.file("b2/" + Uid() + "/Tolva")), "a file");
}

// Another user pre-created the per-user level (or the directory itself) to
// read or swap the working copies: it is never used, and the next candidate
// serves instead.
TEST_F(TempFiles, DirectoriesPlantedByAnotherUserAreSkipped) {
    // Only root can chown a directory to another user, so the case skips otherwise.
    if (geteuid() != 0)
        GTEST_SKIP() << "planting a directory for another user needs root";
    const Ids nobody = Nobody();
    chmod(temp.path().c_str(), 0755);
    // t copies /tmp: world-writable and sticky. Inside it, a level named by our uid is owned by
    // nobody with mode 777.
    mkdir(temp.file("t").c_str(), 0777);
    chmod(temp.file("t").c_str(), 01777);
    const std::string planted = temp.file("t/" + Uid());
    mkdir(planted.c_str(), 0777);
    chmod(planted.c_str(), 0777);
    ASSERT_EQ(chown(planted.c_str(), nobody.uid, nobody.gid), 0);
    // t2 has our own 700 per-user level, but the Tolva inside it belongs to nobody.
    mkdir(temp.file("t2").c_str(), 0755);
    mkdir(temp.file("t2/" + Uid()).c_str(), 0700);
    mkdir(temp.file("t2/" + Uid() + "/Tolva").c_str(), 0700);
    ASSERT_EQ(chown(temp.file("t2/" + Uid() + "/Tolva").c_str(), nobody.uid, nobody.gid), 0);
    mkdir(temp.file("xdg").c_str(), 0700);

    WCHAR* dir = nullptr;
    EXPECT_EQ(EnsurePrivateDir(Path("t").c_str(), TRUE, &dir), E_DENIED);
    EXPECT_EQ(EnsurePrivateDir(Path("t2").c_str(), TRUE, &dir), E_DENIED);
    // The planted level keeps its mode and owner, and no Tolva appears in it. So the refusal
    // happens before anything is created or repaired.
    EXPECT_EQ(StatTool("%a %u", planted), "777 " + std::to_string(nobody.uid));
    EXPECT_NE(access((planted + "/Tolva").c_str(), F_OK), 0) << "nothing is created in it";

    // TMP names the planted base, so GetPrivateTempDir has to pass over it and use
    // XDG_RUNTIME_DIR's Tolva instead.
    EnvOverride tmp("TMP", temp.file("t").c_str());
    EnvOverride xdg("XDG_RUNTIME_DIR", temp.file("xdg").c_str());
    ASSERT_EQ(GetPrivateTempDir(&dir), S_OK);
    EXPECT_EQ(Take(dir), temp.file("xdg/Tolva"));
}

// ---- Unique names ----

TEST_F(TempFiles, UniqueFilesTakeTheFirstFreeNumber) {
    // An existing regular file and an existing directory both count as taken, so the first free
    // number for these names is 3. Numbering starts at 2, and the number goes before the last dot.
    // For example, a.b.c becomes a.b(2).c. A name with no dot gets the number at its end. Percent
    // signs are kept literally.
    temp.write("report(2).pdf", "");
    mkdir(temp.file("README(2)").c_str(), 0755);
    struct Case {
        const WCHAR* name;
        std::string expected;
    };
    const Case cases[] = {
        {L"report.pdf", "report(3).pdf"},
        {L"README", "README(3)"},
        {L"100%s%n.txt", "100%s%n(2).txt"},
        {L"a.b.c", "a.b(2).c"},
    };
    for (const Case& c : cases) {
        WCHAR* path = nullptr;
        ASSERT_EQ(CreateUniqueFile(Path("").c_str(), c.name, &path), S_OK);
        EXPECT_EQ(Take(path), temp.file(c.expected));
        EXPECT_EQ(StatTool("%F", temp.file(c.expected)), "regular empty file");
    }
    WCHAR* path = nullptr;
    // A missing directory returns kStatusPathNotFound at once, and a null directory returns
    // E_INVALIDARG.
    EXPECT_EQ(CreateUniqueFile(Path("missing").c_str(), L"x.txt", &path), kStatusPathNotFound)
        << "a missing directory ends the search at once";
    EXPECT_EQ(CreateUniqueFile(nullptr, L"x", &path), E_INVALIDARG);
}

// ---- Listings ----

TEST_F(TempFiles, ListingsInDirectoryOrderWithCaseSensitivePatterns) {
    // Directory l holds two files that differ in case, a hidden file and a subdirectory. The
    // listing must include the hidden entry and the subdirectory, but not . or ..
    mkdir(temp.file("l").c_str(), 0755);
    mkdir(temp.file("empty").c_str(), 0755);
    for (const char* name : {"a.txt", "B.TXT", ".hidden"})
        temp.write(std::string("l/") + name, "");
    mkdir(temp.file("l/sub").c_str(), 0755);

    // The sentinel values show that a missing directory returns S_OK without writing either
    // output. An empty one writes a null array and a zero count.
    WCHAR** names = reinterpret_cast<WCHAR**>(1);
    uint32_t count = 77;
    ASSERT_EQ(ListDirNames(Path("missing").c_str(), &names, &count), S_OK);
    EXPECT_EQ(names, reinterpret_cast<WCHAR**>(1)) << "left as they were";
    EXPECT_EQ(count, 77u);
    ASSERT_EQ(ListDirNames(Path("empty").c_str(), &names, &count), S_OK);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(count, 0u);

    // The array itself is released with free, so ListDirNames must allocate it compatibly with
    // malloc.
    auto take = [](WCHAR** list, uint32_t n) {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < n; ++i)
            out.push_back(Take(list[i]));
        free(list);
        return out;
    };
    // The directory's own order, as ls -f gives it.
    const vyntest::ProcessResult ls = vyntest::RunProgram({"ls", "-f", temp.file("l")});
    std::vector<std::string> order;
    std::string line;
    for (char c : ls.output) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line != "." && line != "..")
            order.push_back(line);
        line.clear();
    }
    ASSERT_EQ(ListDirNames(Path("l").c_str(), &names, &count), S_OK);
    EXPECT_EQ(take(names, count), order);

    // Matching is case-sensitive: *.TXT finds B.TXT but not a.txt. TRUE returns full paths instead
    // of names, and the pattern ** is rejected with E_INVALIDARG.
    ASSERT_EQ(ListDirMatching(Path("l").c_str(), L"*.TXT", FALSE, &names, &count), S_OK);
    EXPECT_EQ(take(names, count), std::vector<std::string>{"B.TXT"});
    ASSERT_EQ(ListDirMatching(Path("l").c_str(), L"a.*", TRUE, &names, &count), S_OK);
    EXPECT_EQ(take(names, count), std::vector<std::string>{temp.file("l/a.txt")});
    EXPECT_EQ(ListDirMatching(Path("l").c_str(), L"**", FALSE, &names, &count), E_INVALIDARG);

    const std::wstring file = Path("l/a.txt"), dir = Path("l/sub"), none = Path("l/none");
    const WCHAR* paths[] = {file.c_str(), dir.c_str(), none.c_str()};
    uint32_t files = 0;
    WCHAR** fileNames = nullptr;
    WCHAR** others = nullptr;
    // Existing regular files go to fileNames and are counted in files. Everything else, here a
    // directory and a missing path, goes to others in input order. Both lists hold base names, and
    // others has 3 - files entries.
    ASSERT_EQ(SplitExistingFiles(paths, 3, &files, &fileNames, &others), S_OK);
    EXPECT_EQ(take(fileNames, files), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(take(others, 3 - files), (std::vector<std::string>{"sub", "none"}));
}

// ---- Processes that use a file ----

// A child process that holds path open until it is killed.
pid_t HoldOpen(const std::string& path) {
    // The pipe is a handshake. The parent returns only after the child has tried its open, so
    // fuser cannot run before the file is held. The child writes the byte even when open fails, so
    // the parent never blocks. A failed pipe returns -1.
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const int fd = open(path.c_str(), O_RDONLY);
        (void)!write(ready[1], "r", 1);
        // The child waits in pause until the test kills it. If open failed it exits at once, and
        // fuser will then miss it.
        if (fd >= 0)
            pause();
        _exit(0);
    }
    close(ready[1]);
    char byte;
    (void)!read(ready[0], &byte, 1);
    close(ready[0]);
    return pid;
}

TEST_F(TempFiles, FileUsersAsFuserReportsThem) {
    if (!vyntest::HaveProgram("fuser"))
        GTEST_SKIP() << "fuser (psmisc) is missing";
    // Names that a shell would split or run, and one that fuser would take
    // for an option.
    const std::string names[] = {"plain", "with space; touch injected", "$(touch injected2)", "-k"};
    for (const std::string& name : names) {
        const std::string path = temp.write(name, "x");
        const pid_t a = HoldOpen(path), b = HoldOpen(path);
        ASSERT_GT(a, 0);
        ASSERT_GT(b, 0);
        BOOL inUse = FALSE;
        uint32_t* ids = nullptr;
        uint32_t count = 0;
        HRESULT hr;
        // -k is passed as a bare relative name from inside the temp directory, so the argument
        // itself starts with '-'. The old working directory is restored right after the call.
        if (name[0] == '-') {
            // A relative name, looked up from the directory that holds it.
            char cwd[4096];
            ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
            ASSERT_EQ(chdir(temp.path().c_str()), 0);
            hr = ListFileUsers(W(name).c_str(), &inUse, &ids, &count);
            ASSERT_EQ(chdir(cwd), 0);
        } else {
            hr = ListFileUsers(W(path).c_str(), &inUse, &ids, &count);
        }
        // The ids are copied out and both children killed and reaped before any check, so a failed
        // expectation leaves no process behind.
        const std::set<uint32_t> got(ids, ids + count);
        free(ids);
        kill(a, SIGKILL);
        kill(b, SIGKILL);
        waitpid(a, nullptr, 0);
        waitpid(b, nullptr, 0);
        EXPECT_EQ(hr, S_OK) << name;
        EXPECT_EQ(inUse, TRUE) << name;
        EXPECT_EQ(got, (std::set<uint32_t>{static_cast<uint32_t>(a), static_cast<uint32_t>(b)}))
            << name;
    }
    EXPECT_NE(access(temp.file("injected").c_str(), F_OK), 0);
    EXPECT_NE(access(temp.file("injected2").c_str(), F_OK), 0);

    // For a file nobody holds, each output is overwritten: inUse becomes FALSE, ids null and count
    // 0. Null output pointers are also accepted.
    const std::string unused = temp.write("unused", "x");
    BOOL inUse = TRUE;
    uint32_t* ids = reinterpret_cast<uint32_t*>(1);
    uint32_t count = 5;
    ASSERT_EQ(ListFileUsers(W(unused).c_str(), &inUse, &ids, &count), S_OK);
    EXPECT_EQ(inUse, FALSE);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(ListFileUsers(W(unused).c_str(), nullptr, nullptr, nullptr), S_OK);

    // Without the utility nobody seems to use the file.
    mkdir(temp.file("emptybin").c_str(), 0755);
    // With PATH pointing at an empty directory, fuser cannot be found. ListFileUsers still returns
    // S_OK and reports the file as not in use.
    EnvOverride path("PATH", temp.file("emptybin").c_str());
    inUse = TRUE;
    ASSERT_EQ(ListFileUsers(W(unused).c_str(), &inUse, nullptr, &count), S_OK);
    EXPECT_EQ(inUse, FALSE);
}

// ---- Small services ----

TEST_F(TempFiles, LinesLibrariesAndExpandedStrings) {
    const std::string path = temp.write("lines", "first\nsecond line is long\nlast");
    FILE* file = fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    WCHAR* line = nullptr;
    // With a maximum of 4095 the whole line comes back with its newline. With 7 it stops after 6
    // bytes ("second"), and the rest of that line is left for the next read.
    ASSERT_EQ(ReadLineLocale(&line, 4095, file), S_OK);
    EXPECT_EQ(Take(line), "first\n");
    ASSERT_EQ(ReadLineLocale(&line, 7, file), S_OK);
    EXPECT_EQ(Take(line), "second") << "at most maximum - 1 bytes";
    char* raw = nullptr;
    size_t capacity = 0;
    // ReadLineRaw fills a buffer it sizes through capacity. The same buffer is reused and then
    // freed with free once both readers have hit E_HANDLE_EOF.
    ASSERT_EQ(ReadLineRaw(&raw, &capacity, file), S_OK);
    EXPECT_STREQ(raw, " line is long\n");
    ASSERT_EQ(ReadLineLocale(&line, 4095, file), S_OK);
    // The last line has no newline and is returned without one.
    EXPECT_EQ(Take(line), "last");
    EXPECT_EQ(ReadLineLocale(&line, 4095, file), E_HANDLE_EOF);
    EXPECT_EQ(ReadLineRaw(&raw, &capacity, file), E_HANDLE_EOF);
    free(raw);
    fclose(file);

    void* library = nullptr;
    // The handle works with dlclose. A missing library gives E_FAIL, GetPathDriveType("/") gives
    // 0, and NotifyItemChanged only returns S_OK.
    ASSERT_EQ(OpenSharedLibrary(L"libc.so.6", &library), S_OK);
    dlclose(library);
    EXPECT_EQ(OpenSharedLibrary(Path("missing.so").c_str(), &library), E_FAIL);
    EXPECT_EQ(GetPathDriveType(L"/"), 0u);
    EXPECT_EQ(NotifyItemChanged(L"/x", 3), S_OK);

    EnvOverride var("VYN_FILES_TEST_VAR", "value");
    WCHAR buffer[10];
    wcscpy(buffer, L"untouched");
    // The size 10 includes the terminator, so 9 characters fit. Ten characters give E_TOO_SMALL
    // and leave the buffer unchanged.
    EXPECT_EQ(CopyStringExpandEnv(buffer, L"123456789", 10, FALSE), S_OK);
    EXPECT_EQ(std::wstring(buffer), L"123456789");
    wcscpy(buffer, L"untouched");
    EXPECT_EQ(CopyStringExpandEnv(buffer, L"1234567890", 10, FALSE), E_TOO_SMALL);
    EXPECT_EQ(std::wstring(buffer), L"untouched");
    // TRUE expands both ${NAME} and $NAME. "a" plus "value" is 6 characters and fits. "value.long"
    // is 10 characters and does not. With FALSE the text is copied unexpanded.
    EXPECT_EQ(CopyStringExpandEnv(buffer, L"a${VYN_FILES_TEST_VAR}", 10, TRUE), S_OK);
    EXPECT_EQ(std::wstring(buffer), L"avalue");
    EXPECT_EQ(CopyStringExpandEnv(buffer, L"$VYN_FILES_TEST_VAR.long", 10, TRUE), E_TOO_SMALL);
    WCHAR* copy = nullptr;
    ASSERT_EQ(DupStringExpandEnv(L"$VYN_FILES_TEST_VAR/x", TRUE, &copy), S_OK);
    EXPECT_EQ(Take(copy), "value/x");
    ASSERT_EQ(DupStringExpandEnv(L"$VYN_FILES_TEST_VAR/x", FALSE, &copy), S_OK);
    EXPECT_EQ(Take(copy), "$VYN_FILES_TEST_VAR/x");
    CountedString counted = nullptr;
    ASSERT_EQ(DupCountedStringExpandEnv(L"${VYN_FILES_TEST_VAR}", TRUE, &counted), S_OK);
    EXPECT_EQ(N(counted), "value");
    CountedStringFree(counted);
}

// ---- As an ordinary user ----
//
// The root test prepares a directory, then runs this program's AsNobody cases
// as nobody under setpriv; run directly, those cases skip. Nobody must reach
// both the directory and the program: the checkout (and so the program) may lie
// under a directory only root can enter (a clone under /root), and so may
// TMPDIR, so the program is copied into the prepared directory, which is made
// under /tmp when nobody cannot reach the usual temporary directory.

const char* const kNobodyDirVariable = "VYN_FILES_AS_NOBODY_DIR";

std::vector<std::string> AsUser(const Ids& ids, std::vector<std::string> command) {
    // setpriv sets both real and effective uid and gid and clears the supplementary groups. The
    // command then runs fully as that user.
    std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(ids.uid),
                                     "--regid=" + std::to_string(ids.gid), "--clear-groups"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

bool UserCanEnter(const Ids& ids, const std::string& directory) {
    // test -x as the user succeeds only if every directory on the path can be searched by that
    // user.
    return vyntest::RunProgram(AsUser(ids, {"test", "-x", directory})).exitCode == 0;
}

// A fresh temporary directory that `ids` can enter, or null.
std::unique_ptr<vyntest::TempDir> TempDirReachableBy(const Ids& ids) {
    // A default TempDir is opened to 755 and tried first. If the user still cannot enter it, a
    // second one is made with TMPDIR set to /tmp. The result is null when neither can be entered.
    auto temp = std::make_unique<vyntest::TempDir>();
    chmod(temp->path().c_str(), 0755);
    if (UserCanEnter(ids, temp->path()))
        return temp;
    vyntest::ScopedEnv env;
    env.Set("TMPDIR", "/tmp");
    temp = std::make_unique<vyntest::TempDir>();
    chmod(temp->path().c_str(), 0755);
    return UserCanEnter(ids, temp->path()) ? std::move(temp) : nullptr;
}

TEST(AsNobodyRun, TheUnprivilegedCasesPassAsNobody) {
    if (geteuid() != 0)
        GTEST_SKIP() << "running a case as nobody needs root";
    if (!vyntest::HaveProgram("setpriv"))
        GTEST_SKIP() << "setpriv (util-linux) is missing";
    const Ids nobody = Nobody();
    const std::unique_ptr<vyntest::TempDir> staged = TempDirReachableBy(nobody);
    if (!staged)
        GTEST_SKIP() << "nobody can enter neither a directory under TMPDIR nor one under /tmp";
    const vyntest::TempDir& temp = *staged;
    const std::string uid = std::to_string(nobody.uid);
    // Each directory is made with 0700 and then chmodded, so the umask cannot narrow the requested
    // mode.
    auto makeDir = [&](const std::string& name, mode_t mode) {
        const std::string path = temp.file(name);
        mkdir(path.c_str(), 0700);
        chmod(path.c_str(), mode);
        return path;
    };
    // work is the TMPDIR of the unprivileged run. clean is an empty sticky base. attack holds a
    // root-owned 777 level named by nobody's uid. rootdir is a root-owned world-writable
    // directory. readonly is a 0444 file in this root-owned 755 directory.
    makeDir("work", 01777); // TMPDIR of the unprivileged run
    makeDir("clean", 01777);
    makeDir("attack", 01777);
    makeDir("attack/" + uid, 0777); // planted by root for nobody
    makeDir("rootdir", 0777);
    WriteFile(temp.file("readonly"), "r");
    chmod(temp.file("readonly").c_str(), 0444);

    // This program, where nobody can run it.
    char self[4096] = {};
    // readlink does not add a terminator, so the buffer starts zeroed and one byte is kept free.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string program = makeDir("program", 0755) + "/runtime_files_test";
    ASSERT_EQ(vyntest::RunProgram({"cp", self, program}).exitCode, 0);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);

    const vyntest::ProcessResult run = vyntest::RunProgram(
        AsUser(nobody, {"env", "TMPDIR=" + temp.file("work"),
                        std::string(kNobodyDirVariable) + "=" + temp.path(), program,
                        "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_AsNobody.*"}));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The 5 must equal the number of DISABLED_AsNobody cases below. Adding or removing a case
    // there means changing this count.
    EXPECT_NE(run.output.find("[  PASSED  ] 5 tests"), std::string::npos) << run.output;
    // After the run, the planted level must still be root's 777, clean must hold nobody's 700
    // Tolva, and the deep directory nobody made must belong to nobody.
    EXPECT_EQ(StatTool("%a %u", temp.file("attack/" + uid)), "777 0");
    EXPECT_EQ(StatTool("%a %u", temp.file("clean/" + uid + "/Tolva")), "700 " + uid);
    EXPECT_EQ(StatTool("%u", temp.file("rootdir/made/deeper")), uid);
}

// Disabled: these cases run only when AsNobodyRun starts them.
class DISABLED_AsNobody : public ::testing::Test {
protected:
    std::string dir;
    // Without the variable set by AsNobodyRun the case skips. With it set, running as root is an
    // error, since every case depends on being unprivileged.
    void SetUp() override {
        const char* value = getenv(kNobodyDirVariable);
        if (!value)
            GTEST_SKIP() << "run as nobody by AsNobodyRun";
        ASSERT_NE(geteuid(), 0u);
        dir = value;
    }
};

TEST_F(DISABLED_AsNobody, PlantedPerUserLevelIsRefused) {
    WCHAR* result = nullptr;
    // attack's per-user level belongs to root, so it is refused with a null result. clean gets a
    // fresh uid level and Tolva.
    EXPECT_EQ(EnsurePrivateDir(W(dir + "/attack").c_str(), TRUE, &result), E_DENIED);
    EXPECT_EQ(result, nullptr);
    ASSERT_EQ(EnsurePrivateDir(W(dir + "/clean").c_str(), TRUE, &result), S_OK);
    EXPECT_EQ(Take(result), dir + "/clean/" + std::to_string(getuid()) + "/Tolva");
}

TEST_F(DISABLED_AsNobody, FilesWithoutWritePermissionAreReadOnly) {
    BOOL readOnly = FALSE;
    // nobody has no write permission on the 0444 file, so it is reported as read-only.
    EXPECT_EQ(IsFileReadOnly(W(dir + "/readonly").c_str(), &readOnly), S_OK);
    EXPECT_EQ(readOnly, TRUE);
}

TEST_F(DISABLED_AsNobody, TreesAndFilesUnderAnotherUsersDirectoryStayOurs) {
    // The switch to root's ids is refused; the work goes on as nobody.
    ASSERT_EQ(CreateDirTree(W(dir + "/rootdir/made/deeper").c_str(), 0755), S_OK);
    EXPECT_EQ(geteuid(), getuid());
    ASSERT_EQ(WriteWholeFile(W(dir + "/rootdir/made/file").c_str(), "x", 1), S_OK);
    EXPECT_EQ(StatTool("%u", dir + "/rootdir/made/file"), std::to_string(getuid()));
}

TEST_F(DISABLED_AsNobody, TempFilesInOwnTmp) {
    vyntest::TempDir temp;
    EnvOverride tmp("TMP", temp.path().c_str());
    WCHAR* path = nullptr;
    // The created file is mode 600 and owned by the unprivileged uid.
    ASSERT_EQ(CreateTempFile(&path, 1), S_OK);
    EXPECT_EQ(StatTool("%a %u", Take(path)), "600 " + std::to_string(getuid()));
}

TEST_F(DISABLED_AsNobody, ReplacingAFileInADirectoryWithoutWriteAccessFailsAndKeepsIt) {
    const std::string target = dir + "/readonly";
    // The file and the directory holding it both belong to root, and nobody cannot write the
    // directory. The write fails and the old content "r" stays.
    EXPECT_TRUE(FAILED(WriteWholeFile(W(target).c_str(), "new", 3)));
    EXPECT_EQ(ReadFile(target), "r");
}

} // namespace
