// File utilities: directory trees and their owners (as root, against
// directories owned by nobody), removal that never follows links, whole-file
// reads (a sparse 4 GiB file) and writes that survive a writer killed with
// SIGKILL, copies (their write sizes seen by strace), backups, renames,
// case-insensitive resolution, timed stats and whole streams.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/comroot.h"
#include "runtime/files.h"
#include "runtime/status.h"
#include "runtime/stginterfaces.h"
#include "tests/runtime/files_test_support.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

using namespace filestest;

namespace {

class FileUtil : public ::testing::Test {
protected:
    vyntest::TempDir temp;
    std::wstring Path(const std::string& name) const { return W(temp.file(name)); }
    std::string Mode(const std::string& name) const { return StatTool("%a", temp.file(name)); }
    // The names in a directory other than "." and "..".
    std::set<std::string> Names(const std::string& dir) const {
        std::set<std::string> names;
        DIR* d = opendir(temp.file(dir).c_str());
        while (d) {
            struct dirent* entry = readdir(d);
            if (!entry)
                break;
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.insert(entry->d_name);
        }
        if (d)
            closedir(d);
        return names;
    }
};

// ---- Directory trees ----

TEST_F(FileUtil, CreateDirTreeResults) {
    mkdir(temp.file("exists").c_str(), 0755);
    temp.write("file", "");
    EXPECT_EQ(CreateDirTree(Path("exists").c_str(), 0755), E_EXISTS);
    EXPECT_EQ(EnsureDirTree(Path("exists").c_str()), S_OK);
    EXPECT_EQ(CreateDirTree(Path("file").c_str(), 0755), E_EXISTS);
    EXPECT_EQ(EnsureDirTree(Path("file").c_str()), E_EXISTS) << "a file is not a directory";
    EXPECT_EQ(CreateDirTree(Path("file/below").c_str(), 0755), kStatusPathNotFound);

    ASSERT_EQ(CreateDirTree(Path("a//b/c/").c_str(), 0750), S_OK);
    char expected[8];
    snprintf(expected, sizeof expected, "%o", 0750 & ~CurrentUmask());
    for (const char* dir : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(Mode(dir), expected) << dir;

    chmod(temp.file("exists").c_str(), 0700);
    ASSERT_EQ(CreateDirTreeLikeParent(Path("exists/x/y").c_str()), S_OK);
    EXPECT_EQ(Mode("exists/x"), "700");
    EXPECT_EQ(Mode("exists/x/y"), "700");
    ASSERT_EQ(EnsureDirTree(Path("exists/x/y/z").c_str()), S_OK);
    EXPECT_EQ(Mode("exists/x/y/z"), "700");
}

// Directories owned by nobody in a test directory that nobody may enter.
class AsRoot : public FileUtil {
protected:
    std::string nobodyDir;
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "creating files for another user needs root";
        chmod(temp.path().c_str(), 0711);
        nobodyDir = temp.file("nobody");
        mkdir(nobodyDir.c_str(), 0755);
        const Ids nobody = Nobody();
        ASSERT_EQ(chown(nobodyDir.c_str(), nobody.uid, nobody.gid), 0) << strerror(errno);
    }
    std::string Owner(const std::string& path) const { return StatTool("%u:%g", path); }
    std::string NobodyOwner() const {
        const Ids nobody = Nobody();
        return std::to_string(nobody.uid) + ":" + std::to_string(nobody.gid);
    }
};

TEST_F(AsRoot, NewDirectoriesAndFilesBelongToTheDirectorysOwner) {
    InChild([&] {
        ASSERT_EQ(CreateDirTree(W(nobodyDir + "/t1/t2").c_str(), 0755), S_OK);
        ASSERT_EQ(MakeDirAsParentOwner(W(nobodyDir + "/m").c_str(), 0700), S_OK);
        ASSERT_EQ(WriteWholeFile(W(nobodyDir + "/w").c_str(), "data", 4), S_OK);
        ASSERT_EQ(WriteWholeFile(W(nobodyDir + "/w").c_str(), "more data", 9), S_OK);
        EXPECT_EQ(geteuid(), 0u) << "the ids are restored";
        EXPECT_EQ(getegid(), 0u);
    });
    for (const char* name : {"/t1", "/t1/t2", "/m", "/w"})
        EXPECT_EQ(Owner(nobodyDir + name), NobodyOwner()) << name;
    EXPECT_EQ(StatTool("%a", nobodyDir + "/m"), "700");
    char expected[8];
    snprintf(expected, sizeof expected, "%o", 0666 & ~CurrentUmask());
    EXPECT_EQ(StatTool("%a", nobodyDir + "/w"), expected);
    EXPECT_EQ(ReadFile(nobodyDir + "/w"), "more data");
}

TEST_F(AsRoot, CopiesBelongToTheOwnerOfTheSourcesDirectory) {
    WriteFile(nobodyDir + "/src", "payload");
    InChild([&] {
        ASSERT_EQ(
            CopyRegularFile(W(nobodyDir + "/src").c_str(), W(nobodyDir + "/dst").c_str(), FALSE),
            S_OK);
    });
    EXPECT_EQ(Owner(nobodyDir + "/dst"), NobodyOwner());
    EXPECT_EQ(ReadFile(nobodyDir + "/dst"), "payload");
}

// ---- Removal ----

TEST_F(FileUtil, DeleteDirTreeThroughTheFileLayer) {
    mkdir(temp.file("d").c_str(), 0755);
    mkdir(temp.file("d/sub").c_str(), 0755);
    mkdir(temp.file("outside").c_str(), 0755);
    temp.write("outside/keep", "k");
    temp.write("d/ro", "r");
    chmod(temp.file("d/ro").c_str(), 0444);
    temp.write("d/sub/x", "x");
    symlink(temp.file("outside").c_str(), temp.file("d/link").c_str());

    EXPECT_EQ(DeleteDirTree(Path("d").c_str(), FALSE), E_DIR_NOT_EMPTY);
    EXPECT_EQ(Names("d"), (std::set<std::string>{"sub", "ro", "link"}));
    EXPECT_EQ(DeleteDirTree(Path("d").c_str(), TRUE), S_OK);
    EXPECT_NE(access(temp.file("d").c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(temp.file("outside/keep")), "k") << "a link is never followed";

    mkdir(temp.file("empty").c_str(), 0755);
    EXPECT_EQ(DeleteDirTree(Path("empty").c_str(), FALSE), S_OK);
    EXPECT_NE(access(temp.file("empty").c_str(), F_OK), 0);
    EXPECT_EQ(DeleteDirTree(Path("missing").c_str(), FALSE), S_OK);
}

TEST_F(FileUtil, RemovePathRecursiveNeverLeavesThePath) {
    mkdir(temp.file("outside").c_str(), 0755);
    temp.write("outside/keep", "k");
    mkdir(temp.file("t").c_str(), 0755);
    mkdir(temp.file("t/a").c_str(), 0700);
    temp.write("t/a/f", "f");
    symlink(temp.file("outside").c_str(), temp.file("t/a/link").c_str());
    symlink(temp.file("outside").c_str(), temp.file("toplink").c_str());
    temp.write("plain", "p");

    EXPECT_EQ(RemovePathRecursive(Path("missing").c_str()), E_FILE_NOT_FOUND);
    EXPECT_EQ(RemovePathRecursive(Path("plain").c_str()), S_OK);
    EXPECT_EQ(RemovePathRecursive(Path("t").c_str()), S_OK);
    EXPECT_EQ(RemovePathRecursive(Path("toplink").c_str()), S_OK);
    EXPECT_EQ(Names(""), std::set<std::string>{"outside"});
    EXPECT_EQ(ReadFile(temp.file("outside/keep")), "k");
}

TEST_F(FileUtil, TreeSizesCountFilesAndLinksToFilesOnly) {
    mkdir(temp.file("t").c_str(), 0755);
    mkdir(temp.file("t/sub").c_str(), 0755);
    temp.write("t/a", std::string(100, 'a'));
    temp.write("t/sub/b", std::string(23, 'b'));
    symlink(temp.file("t/a").c_str(), temp.file("t/filelink").c_str());
    symlink(temp.file("t/sub").c_str(), temp.file("t/dirlink").c_str());
    symlink(temp.file("t/missing").c_str(), temp.file("t/sub/dangling").c_str());
    symlink("loop", temp.file("t/sub/loop").c_str());
    uint64_t bytes = 0;
    ASSERT_EQ(GetDirTreeSize(Path("t").c_str(), &bytes), S_OK);
    EXPECT_EQ(bytes, 223u);
    const std::wstring a = Path("t/a"), t = Path("t/sub");
    const WCHAR* paths[] = {a.c_str(), t.c_str()};
    ASSERT_EQ(GetPathsTotalSize(paths, 2, &bytes), S_OK);
    EXPECT_EQ(bytes, 123u);
    ASSERT_EQ(GetPathsTotalSize(nullptr, 0, &bytes), S_OK);
    EXPECT_EQ(bytes, 0u);
    uint32_t count = 0;
    ASSERT_EQ(CountDirEntries(Path("t").c_str(), &count), S_OK);
    EXPECT_EQ(count, 4u);
}

TEST_F(FileUtil, SingleFileHelpersAndPermissionBits) {
    temp.write("f", "content");
    mkdir(temp.file("d").c_str(), 0755);
    EXPECT_EQ(RemoveFileIfExists(Path("missing").c_str()), S_FALSE);
    EXPECT_EQ(RemoveFileIfExists(Path("d").c_str()), S_FALSE);
    EXPECT_EQ(TruncateFileIfExists(Path("f").c_str()), S_OK);
    EXPECT_EQ(ReadFile(temp.file("f")), "");
    EXPECT_EQ(TruncateFileIfExists(Path("missing").c_str()), S_FALSE);
    EXPECT_EQ(ChmodPath(Path("f").c_str(), 0640), S_OK);
    EXPECT_EQ(Mode("f"), "640");
    EXPECT_EQ(MakeReadOnly(Path("f").c_str()), S_OK);
    EXPECT_EQ(Mode("f"), "440");
    EXPECT_EQ(ChmodPath(Path("missing").c_str(), 0600), kStatusChmodFailed);
    EXPECT_EQ(RemoveFileIfExists(Path("f").c_str()), S_OK);
    EXPECT_NE(access(temp.file("f").c_str(), F_OK), 0);

    BOOL readOnly = FALSE;
    EXPECT_EQ(IsFileReadOnly(Path("missing").c_str(), &readOnly), S_OK);
    EXPECT_EQ(readOnly, TRUE);
    temp.write("w", "");
    EXPECT_EQ(IsFileReadOnly(Path("w").c_str(), &readOnly), S_OK);
    EXPECT_EQ(readOnly, FALSE);
}

TEST_F(FileUtil, TimesAndFindDataAgreeWithStat) {
    if (!HavePython())
        GTEST_SKIP() << vyntest::kPython << " is missing";
    temp.write("f", "12345");
    const uint64_t access = NsToFileTime(1000000000ULL * 1600000000 + 999999900);
    const uint64_t write = NsToFileTime(1000000000ULL * 1700000000 + 500);
    ASSERT_EQ(SetPathTimes(Path("f").c_str(), access, write), S_OK);
    const PyStat st = StatByPython(temp.file("f"));
    EXPECT_EQ(st.atimeNs, 1000000000ULL * 1600000000) << "whole seconds";
    EXPECT_EQ(st.mtimeNs, 1000000000ULL * 1700000000);

    PathFindData data;
    ASSERT_EQ(StatPathFindData(Path("f").c_str(), &data), S_OK);
    EXPECT_EQ(data.mode, st.mode);
    EXPECT_EQ(data.size, 5u);
    EXPECT_EQ(data.writeTime, NsToFileTime(st.mtimeNs));
    EXPECT_EQ(data.creationTime, NsToFileTime(st.ctimeNs / 1000000000 * 1000000000));
    EXPECT_EQ(N(data.name), temp.file("f"));

    // A deep path: the record cannot hold its name, but it exists all the same.
    std::string deep = temp.path();
    while (deep.size() < 300) {
        deep += "/directory-level";
        mkdir(deep.c_str(), 0755);
    }
    WriteFile(deep + "/file", "deep");
    EXPECT_EQ(StatPathFindData(W(deep + "/file").c_str(), &data), E_BAD_PATHNAME);
    EXPECT_EQ(IsExistingFile(W(deep + "/file").c_str()), 1);
    EXPECT_EQ(IsExistingDir(W(deep).c_str()), 1);
    CountedString read = nullptr;
    ASSERT_EQ(ReadWholeFileCountedString(W(deep + "/file").c_str(), &read), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(read), CountedStringByteLen(read)), "deep");
    CountedStringFree(read);
}

// ---- Whole files ----

TEST_F(FileUtil, WholeFileReads) {
    temp.write("empty", "");
    temp.write("data", "0123456789");
    CountedString data = reinterpret_cast<CountedString>(1);
    ASSERT_EQ(ReadWholeFileCountedString(Path("empty").c_str(), &data), S_OK);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(ReadWholeFileCountedString(Path("missing").c_str(), &data), E_FILE_NOT_FOUND);
    ASSERT_EQ(ReadWholeFileCountedString(Path("data").c_str(), &data), S_OK);
    EXPECT_EQ(CountedStringByteLen(data), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 10), "0123456789");
    CountedStringFree(data);

    void* buffer = reinterpret_cast<void*>(1);
    uint32_t size = 7;
    ASSERT_EQ(ReadWholeFile(Path("empty").c_str(), &buffer, &size), S_OK);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(ReadWholeFile(Path("data").c_str(), &buffer, &size), S_OK);
    EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "0123456789");
    free(buffer);
}

TEST_F(FileUtil, FilesOfFourGibibytesOrMoreFailCleanly) {
    for (const uint64_t length : {1ULL << 32, (1ULL << 32) + 12345}) {
        const std::string path = temp.file("sparse");
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0) << strerror(errno);
        close(fd);
        CountedString data = nullptr;
        EXPECT_EQ(ReadWholeFileCountedString(W(path).c_str(), &data), HResultFromErrno(EFBIG));
        EXPECT_EQ(data, nullptr);
        void* buffer = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(ReadWholeFile(W(path).c_str(), &buffer, &size), HResultFromErrno(EFBIG));
        EXPECT_EQ(buffer, nullptr);
    }
}

// A replacement made with a given mode holds exactly those bits, whatever the
// umask (the part file is made 0600 and narrowed or widened before its first
// byte), so a private file is never readable by others on its way in.
TEST_F(FileUtil, WholeFileWritesWithAModeKeepExactlyThatMode) {
    const mode_t saved = umask(0);
    struct Case {
        mode_t umaskValue;
        uint32_t mode;
        const char* expected;
    } cases[] = {{0, 0600, "600"}, {0077, 0640, "640"}, {0022, 0400, "400"}, {0077, 0644, "644"}};
    for (const Case& c : cases) {
        umask(c.umaskValue);
        temp.write("m", "old");
        ASSERT_EQ(WriteWholeFileWithMode(Path("m").c_str(), "new", 3, c.mode), S_OK);
        EXPECT_EQ(ReadFile(temp.file("m")), "new");
        EXPECT_EQ(Mode("m"), c.expected) << std::oct << c.mode;
        chmod(temp.file("m").c_str(), 0600);
    }
    umask(saved);
    EXPECT_EQ(Names(""), (std::set<std::string>{"m"}));
}

TEST_F(FileUtil, WholeFileWritesReplaceAndLeaveNothingBehind) {
    temp.write("f", "old content");
    chmod(temp.file("f").c_str(), 0600);
    ASSERT_EQ(WriteWholeFile(Path("f").c_str(), "new", 3), S_OK);
    EXPECT_EQ(ReadFile(temp.file("f")), "new");
    char expected[8];
    snprintf(expected, sizeof expected, "%o", 0666 & ~CurrentUmask());
    EXPECT_EQ(Mode("f"), expected) << "a replaced file gets fresh permissions";

    ASSERT_EQ(WriteWholeFileCountedString(Path("f").c_str(), nullptr), S_OK);
    EXPECT_EQ(ReadFile(temp.file("f")), "");
    EXPECT_EQ(access(temp.file("f").c_str(), F_OK), 0);
    CountedString text = CountedStringDup(L"ab");
    ASSERT_EQ(WriteWholeFileCountedString(Path("g").c_str(), text), S_OK);
    CountedStringFree(text);
    EXPECT_EQ(ReadFile(temp.file("g")), std::string("a\0\0\0b\0\0\0", 8));

    mkdir(temp.file("dir").c_str(), 0755);
    EXPECT_TRUE(FAILED(WriteWholeFile(Path("dir").c_str(), "x", 1)));
    EXPECT_TRUE(FAILED(WriteWholeFile(Path("missing/f").c_str(), "x", 1)));
    EXPECT_EQ(Names(""), (std::set<std::string>{"f", "g", "dir"}));
    EXPECT_TRUE(Names("dir").empty());
}

// A writer killed at any point leaves either the old file or the whole new
// one, never a truncated or partly written file. The kill lands at a chosen
// byte of the new file, whatever the load: the writer runs under a file-size
// limit, and the kernel ends it with SIGXFSZ at the write that would pass it.
struct Writer {
    const char* name;
    // data is the content of the file at source.
    void (*write)(const std::string& data, const std::string& source, const std::string& target);
};

const Writer kWriters[] = {
    {"WriteWholeFile",
     [](const std::string& data, const std::string&, const std::string& target) {
         WriteWholeFile(W(target).c_str(), data.data(), static_cast<uint32_t>(data.size()));
     }},
    {"CopyRegularFile",
     [](const std::string&, const std::string& source, const std::string& target) {
         CopyRegularFile(W(source).c_str(), W(target).c_str(), FALSE);
     }},
};

TEST_F(FileUtil, KilledWritersLeaveTheOldFileIntact) {
    const std::string old = "the old file, which must survive";
    std::string fresh(16 << 20, 'N');
    for (size_t i = 0; i < fresh.size(); i += 4096)
        fresh[i] = static_cast<char>('a' + (i / 4096) % 26);
    const std::string source = temp.file("source");
    for (const Writer& writer : kWriters) {
        int killedMidWrite = 0;
        for (const rlim_t limit : {rlim_t(1) << 20, rlim_t(6) << 20, rlim_t(15) << 20}) {
            const std::string target = temp.file("target");
            WriteFile(target, old);
            WriteFile(source, fresh);
            fflush(nullptr);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // Ended by the kernel at the limit, with no core left behind.
                signal(SIGXFSZ, SIG_DFL);
                const struct rlimit noCore = {0, 0}, size = {limit, limit};
                if (setrlimit(RLIMIT_CORE, &noCore) != 0 || setrlimit(RLIMIT_FSIZE, &size) != 0)
                    _exit(2);
                writer.write(fresh, source, target);
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            const std::string now = ReadFile(target);
            EXPECT_TRUE(now == old || now == fresh)
                << writer.name << ": target holds " << now.size() << " bytes";
            bool sawPart = false;
            for (const std::string& name : Names(""))
                if (name.find(".part") != std::string::npos) {
                    sawPart = true;
                    unlink(temp.file(name).c_str());
                }
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ && sawPart && now == old)
                ++killedMidWrite;
        }
        // A clone of the whole file (a file system that shares extents) is no
        // write to stop in the middle; every other way is stopped each time.
        EXPECT_GT(killedMidWrite, 0) << writer.name << " always finished before the kill";
    }
}

TEST_F(FileUtil, CopyRegularFileResults) {
    if (!HavePython())
        GTEST_SKIP() << vyntest::kPython << " is missing";
    const std::string data(200003, 'c');
    temp.write("src", data);
    temp.write("dst", "old");
    const uint64_t stamp = NsToFileTime(1000000000ULL * 1400000000 + 123456700);
    SetPathTimes(Path("src").c_str(), stamp, stamp);
    EXPECT_EQ(CopyRegularFile(Path("src").c_str(), Path("dst").c_str(), TRUE), E_EXISTS);
    EXPECT_EQ(ReadFile(temp.file("dst")), "old");
    ASSERT_EQ(CopyRegularFile(Path("src").c_str(), Path("dst").c_str(), FALSE), S_OK);
    const PyStat st = StatByPython(temp.file("dst")); // before a read moves the access time
    EXPECT_EQ(st.atimeNs, 1000000000ULL * 1400000000);
    EXPECT_EQ(st.mtimeNs, 1000000000ULL * 1400000000);
    EXPECT_EQ(ReadFile(temp.file("dst")), data);
    ASSERT_EQ(CopyRegularFile(Path("src").c_str(), Path("new").c_str(), TRUE), S_OK);
    EXPECT_EQ(ReadFile(temp.file("new")), data);
    mkdir(temp.file("dir").c_str(), 0755);
    EXPECT_EQ(CopyRegularFile(Path("dir").c_str(), Path("x").c_str(), FALSE), E_FILE_NOT_FOUND);
    EXPECT_EQ(CopyRegularFile(Path("missing").c_str(), Path("x").c_str(), FALSE), E_FILE_NOT_FOUND);
    EXPECT_TRUE(FAILED(CopyRegularFile(Path("src").c_str(), Path("dir").c_str(), FALSE)));
    EXPECT_EQ(Names(""), (std::set<std::string>{"src", "dst", "new", "dir"}));
}

// The options: a copy a second older than its source (whole seconds), with or
// without the flush; the same bytes either way. And a source on another file
// system (tmpfs, where the kernel refuses to copy into this one): the blocks
// are read and written here instead.
TEST_F(FileUtil, CopyOptionsAndCopiesAcrossFileSystems) {
    if (!HavePython())
        GTEST_SKIP() << vyntest::kPython << " is missing";
    std::string data(300007, 'd');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31 + (i >> 8));
    temp.write("src", data);
    const uint64_t stamp = NsToFileTime(1000000000ULL * 1400000000 + 123456700);
    SetPathTimes(Path("src").c_str(), stamp, stamp);
    for (uint32_t options :
         {0u, uint32_t(kCopyNoFlush | kCopyWriteTimeBefore), uint32_t(kCopyWriteTimeBefore)}) {
        SCOPED_TRACE(options);
        ASSERT_EQ(
            CopyRegularFileWithOptions(Path("src").c_str(), Path("dst").c_str(), FALSE, options),
            S_OK);
        const PyStat st = StatByPython(temp.file("dst"));
        const uint64_t older = (options & kCopyWriteTimeBefore) != 0 ? 1 : 0;
        EXPECT_EQ(st.mtimeNs, 1000000000ULL * (1400000000 - older));
        EXPECT_EQ(ReadFile(temp.file("dst")), data);
    }

    struct stat here = {}, shm = {};
    if (stat(temp.path().c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no /dev/shm on another file system";
    char pattern[] = "/dev/shm/vyntest.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string elsewhere = std::string(pattern) + "/src";
    FILE* f = fopen(elsewhere.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    EXPECT_EQ(CopyRegularFile(W(elsewhere).c_str(), Path("far").c_str(), FALSE), S_OK);
    EXPECT_EQ(ReadFile(temp.file("far")), data);
    unlink(elsewhere.c_str());
    rmdir(pattern);
}

// What a copy reports while it runs: each report's bytes are already in the
// part file, readable through the descriptor it names; a failing report stops
// the copy and leaves no destination.
struct CopyReports {
    std::string source;
    std::vector<uint64_t> copied;
    bool matches = true;
    uint64_t failAt = UINT64_MAX;
};

HRESULT RecordReport(void* context, int destination, uint64_t copied, uint64_t size) {
    auto* reports = static_cast<CopyReports*>(context);
    reports->copied.push_back(copied);
    std::string held(copied, '\0');
    if (copied > 0 && pread(destination, &held[0], copied, 0) != static_cast<ssize_t>(copied))
        reports->matches = false;
    if (held != reports->source.substr(0, copied) || size != reports->source.size())
        reports->matches = false;
    return reports->copied.size() - 1 == reports->failAt ? E_CANCEL : S_OK;
}

TEST_F(FileUtil, CopyProgressFollowsTheBytesWritten) {
    std::string data(kCopyProgressPiece * 2 + 12345, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    WriteFile(temp.file("src"), data);

    CopyReports reports;
    reports.source = data;
    ASSERT_EQ(CopyRegularFileWithProgress(Path("src").c_str(), Path("dst").c_str(), FALSE, 0,
                                          RecordReport, &reports),
              S_OK);
    EXPECT_TRUE(reports.matches);
    ASSERT_GE(reports.copied.size(), 2u);
    EXPECT_EQ(reports.copied.front(), 0u);
    EXPECT_EQ(reports.copied.back(), data.size());
    for (size_t i = 1; i < reports.copied.size(); ++i) {
        EXPECT_GT(reports.copied[i], reports.copied[i - 1]);
        // A clone comes whole; a copy in pieces no larger than promised.
        if (reports.copied.size() > 2) {
            EXPECT_LE(reports.copied[i] - reports.copied[i - 1], kCopyProgressPiece);
        }
    }
    EXPECT_EQ(ReadFile(temp.file("dst")), data);

    CopyReports failing;
    failing.source = data;
    failing.failAt = 1;
    EXPECT_EQ(CopyRegularFileWithProgress(Path("src").c_str(), Path("stopped").c_str(), FALSE, 0,
                                          RecordReport, &failing),
              E_CANCEL);
    EXPECT_EQ(Names(""), (std::set<std::string>{"dst", "src"}));
}

// Run as a helper under strace by the test below: one copy of a 1 MiB file.
// Disabled: it runs only when that test starts it.
TEST(CopyHelper, DISABLED_CopyOnce) {
    const char* source = getenv("VYN_COPY_HELPER_SOURCE");
    if (!source)
        GTEST_SKIP() << "helper for CopyBlocks";
    const std::string target = std::string(source) + ".copy";
    ASSERT_EQ(CopyRegularFile(W(source).c_str(), W(target).c_str(), FALSE), S_OK);
}

TEST_F(FileUtil, CopiesUseLargeBlocks) {
    if (!vyntest::HaveProgram("strace"))
        GTEST_SKIP() << "strace is missing";
    const std::string data = std::string(1 << 20, 'x') + "tail";
    const std::string source = temp.write("big", data);
    const std::string log = temp.file("trace");
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const vyntest::ProcessResult run = vyntest::RunProgram(
        {"strace", "-f", "-qq", "-e", "trace=openat,write,copy_file_range,ioctl,close", "-o", log,
         "env",
         // The leak checker cannot work under ptrace.
         "ASAN_OPTIONS=detect_leaks=0", "VYN_COPY_HELPER_SOURCE=" + source, self,
         "--gtest_also_run_disabled_tests", "--gtest_filter=CopyHelper.DISABLED_CopyOnce"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(ReadFile(source + ".copy"), data);
    // openat(..., "<dir>/.tolva-XXXX.part", ...) = fd, then write(fd, ..., n) = n
    // or copy_file_range(in, NULL, fd, NULL, ...) = n until close(fd); a clone
    // (ioctl(fd, FICLONE, in) = 0) moves no data through calls at all.
    std::istringstream trace(ReadFile(log));
    std::string line, fd;
    std::vector<size_t> sizes;
    bool cloned = false;
    auto result = [](const std::string& l) { return l.substr(l.rfind("= ") + 2); };
    while (std::getline(trace, line)) {
        if (line.find("openat(") != std::string::npos && line.find(".part\"") != std::string::npos)
            fd = result(line);
        else if (!fd.empty() && (line.find("write(" + fd + ", ") != std::string::npos ||
                                 (line.find("copy_file_range(") != std::string::npos &&
                                  line.find(", NULL, " + fd + ", NULL") != std::string::npos &&
                                  result(line) != "0" && result(line)[0] != '-')))
            sizes.push_back(std::stoul(result(line)));
        else if (!fd.empty() && line.find("ioctl(" + fd + ", FICLONE") != std::string::npos &&
                 result(line) == "0")
            cloned = true;
        else if (!fd.empty() && line.find("close(" + fd + ")") != std::string::npos)
            break; // the number may be reused afterwards
    }
    if (cloned)
        return;
    ASSERT_FALSE(sizes.empty()) << ReadFile(log);
    size_t total = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        total += sizes[i];
        if (i + 1 < sizes.size()) {
            EXPECT_GE(sizes[i], 65536u) << "write " << i;
        }
    }
    EXPECT_EQ(total, data.size());
}

// A copy carries the source's permission bits (never the wider default of a
// new file), or with kCopyOwnerOnly exactly 0600. The part files that killed
// copies leave beside a file are removed only when they have exactly the
// part-file name, are not held by a live writer (an open-file-description
// lock, as the copy takes), and are empty (a copy killed before its first
// byte) or equal the start of that file.
TEST_F(FileUtil, CopyModesAndStalePartialCopies) {
    std::string data(300000, 'x');
    for (size_t i = 0; i < data.size(); i += 97)
        data[i] = static_cast<char>('a' + i % 26);
    const std::string source = temp.write("box.vyn", data);
    for (mode_t mode : {0600, 0640, 0644}) {
        ASSERT_EQ(chmod(source.c_str(), mode), 0);
        ASSERT_EQ(CopyRegularFile(Path("box.vyn").c_str(), Path("copy").c_str(), FALSE), S_OK);
        struct stat st = {};
        ASSERT_EQ(stat(temp.file("copy").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        ASSERT_EQ(CopyRegularFileWithOptions(Path("box.vyn").c_str(), Path("private").c_str(),
                                             FALSE, kCopyOwnerOnly),
                  S_OK);
        EXPECT_EQ(Mode("private"), "600");
        unlink(temp.file("private").c_str());
    }
    unlink(temp.file("copy").c_str());

    const struct {
        const char* name;
        std::string content;
        bool held;
        bool removed;
    } parts[] = {
        {".tolva-abcdefGHIJ01.part", data.substr(0, 65537), false, true},
        {".tolva-abcdefGHIJ02.part", data, false, true},
        {".tolva-abcdefGHIJ03.part", data.substr(0, 4096), true, false}, // a live writer's
        {".tolva-abcdefGHIJ04.part", "not the container", false, false}, // another file's
        {".tolva-abcdefGHIJ05.part", "", false, true},
        {".tolva-abcdefGHIJ08.part", "", true, false}, // a live writer's, nothing written yet
        {".tolva-abcdefGHIJ06.part", data + "more", false, false},
        {".tolva-short.part", data.substr(0, 100), false, false},
        {".tolva-abcdefGHIJ0-.part", data.substr(0, 100), false, false},
        {"tolva-abcdefGHIJ07.part", data.substr(0, 100), false, false},
    };
    std::vector<int> held;
    for (const auto& part : parts) {
        temp.write(part.name, part.content);
        if (part.held) {
            const int fd = open(temp.file(part.name).c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
            held.push_back(fd);
        }
    }
    ASSERT_EQ(RemoveStalePartialCopies(Path("box.vyn").c_str()), S_OK);
    for (const auto& part : parts) {
        struct stat st = {};
        EXPECT_EQ(lstat(temp.file(part.name).c_str(), &st) != 0, part.removed) << part.name;
    }
    for (int fd : held)
        close(fd);
    EXPECT_EQ(ReadFile(source), data);
    EXPECT_EQ(RemoveStalePartialCopies(Path("missing").c_str()), E_FILE_NOT_FOUND);
}

// A clean-up beside copies that are being written never takes a part from
// its writer, not even one just created and still empty: the writer holds its
// lock from the part's creation until the part has its final name, and a
// writer whose new part a clean-up locked first makes another. Copies of an
// empty file and of a short one, each into its own target, run while the
// clean-up runs again and again beside them; every copy succeeds.
TEST_F(FileUtil, CleanUpNeverTakesAPartFromItsWriter) {
    const std::string source = temp.write("box.vyn", "");
    temp.write("short", "a short file");
    std::atomic<bool> done{false};
    std::atomic<int> cleanUps{0};
    std::thread cleaner([&] {
        while (!done.load()) {
            RemoveStalePartialCopies(Path("box.vyn").c_str());
            cleanUps.fetch_add(1);
        }
    });
    int failed = 0;
    HRESULT first = S_OK;
    const auto start = std::chrono::steady_clock::now();
    int copies = 0;
    for (; copies < 4000 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5);
         ++copies) {
        const std::string from = copies % 2 == 0 ? "box.vyn" : "short";
        const HRESULT hr = CopyRegularFileWithOptions(Path(from).c_str(), Path("target").c_str(),
                                                      FALSE, kCopyNoFlush);
        if (FAILED(hr) && failed++ == 0)
            first = hr;
    }
    done = true;
    cleaner.join();
    EXPECT_EQ(failed, 0) << "of " << copies << " copies, with " << cleanUps.load()
                         << " clean-ups; the first failure 0x" << std::hex << first;
    EXPECT_EQ(Names(""), (std::set<std::string>{"box.vyn", "short", "target"}));
}

TEST_F(FileUtil, TimestampedBackups) {
    mkdir(temp.file("d.dir").c_str(), 0755);
    temp.write("d.dir/keys.dat", "K");
    temp.write("d.dir/README", "R");
    // Two backups within one second: wait for a fresh second first.
    const time_t start = time(nullptr);
    while (time(nullptr) == start)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const time_t now = time(nullptr);
    WCHAR* first = nullptr;
    ASSERT_EQ(CopyToTimestampedBackup(Path("d.dir/keys.dat").c_str(), Path("bak/x").c_str(),
                                      nullptr, nullptr, &first),
              S_OK);
    EXPECT_EQ(CopyToTimestampedBackup(Path("d.dir/keys.dat").c_str(), Path("bak/x").c_str(),
                                      nullptr, nullptr, nullptr),
              E_EXISTS);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    const vyntest::ProcessResult date =
        vyntest::RunProgram({"date", "-d", "@" + std::to_string(now), "+%Y%m%d_%H%M%S"});
    EXPECT_EQ(date.output, std::string(stamp) + "\n");
    EXPECT_EQ(Take(first), temp.file("bak/x/keys_") + stamp + ".dat");
    EXPECT_EQ(Mode("bak/x/keys_" + std::string(stamp) + ".dat"), "444");

    WCHAR* second = nullptr;
    ASSERT_EQ(CopyToTimestampedBackup(Path("d.dir/README").c_str(), Path("bak").c_str(), L"base",
                                      nullptr, &second),
              S_OK);
    const std::string name = Take(second);
    EXPECT_TRUE(std::regex_match(name, std::regex(".*/bak/base_\\d{8}_\\d{6}"))) << name;
    EXPECT_EQ(
        CopyToTimestampedBackup(L"nodirectory", Path("bak").c_str(), nullptr, nullptr, nullptr),
        E_INVALIDARG);
}

TEST_F(FileUtil, RenameFileResults) {
    temp.write("a", "A");
    temp.write("b", "B");
    EXPECT_EQ(RenameFile(Path("a").c_str(), Path("b").c_str(), FALSE), E_EXISTS);
    EXPECT_EQ(RenameFile(Path("missing").c_str(), Path("c").c_str(), FALSE), E_FILE_NOT_FOUND);
    ASSERT_EQ(RenameFile(Path("a").c_str(), Path("b").c_str(), TRUE), S_OK);
    EXPECT_EQ(ReadFile(temp.file("b")), "A");
    ASSERT_EQ(RenameFile(Path("b").c_str(), Path("c").c_str(), FALSE), S_OK);
    EXPECT_EQ(Names(""), std::set<std::string>{"c"});
}

TEST_F(FileUtil, ReplacingRenameNeverLeavesTheTargetMissing) {
    temp.write("target", "0");
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::thread watcher([&] {
        while (!done)
            missing += access(temp.file("target").c_str(), F_OK) != 0;
    });
    for (int i = 1; i <= 300; ++i) {
        temp.write("next", std::to_string(i));
        ASSERT_EQ(RenameFile(Path("next").c_str(), Path("target").c_str(), TRUE), S_OK);
    }
    done = true;
    watcher.join();
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(ReadFile(temp.file("target")), "300");
}

TEST_F(FileUtil, ResolvesPathsIgnoringCase) {
    mkdir(temp.file("d").c_str(), 0755);
    temp.write("d/keys.dat", "K");
    WCHAR* actual = nullptr;
    ASSERT_EQ(ResolvePathNoCase(Path("d/KEYS.DAT").c_str(), &actual), S_OK);
    EXPECT_EQ(Take(actual), temp.file("d/keys.dat"));
    EXPECT_EQ(ResolvePathNoCase(Path("d/nothing").c_str(), &actual), E_FILE_NOT_FOUND);
    EXPECT_EQ(ResolvePathNoCase(Path("missing/x").c_str(), &actual), E_FILE_NOT_FOUND);
    EXPECT_EQ(FileExistsNoCase(Path("D/keys.dat").c_str()), 0) << "only the last component";
    EXPECT_EQ(FileExistsNoCase(Path("d/Keys.Dat").c_str()), 1);
    CountedString data = nullptr;
    ASSERT_EQ(ReadWholeFileNoCase(Path("d/KEYS.dat").c_str(), &data), S_OK);
    EXPECT_EQ(CountedStringByteLen(data), 1u);
    CountedStringFree(data);
    ASSERT_EQ(CopyFileNoCase(Path("d/KEYS.DAT").c_str(), Path("copy").c_str(), TRUE), S_OK);
    EXPECT_EQ(ReadFile(temp.file("copy")), "K");

    // A bare name is looked up in the current directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(temp.file("d").c_str()), 0);
    const HRESULT hr = ResolvePathNoCase(L"Keys.DAT", &actual);
    const std::string bare = SUCCEEDED(hr) ? Take(actual) : "";
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(bare, "keys.dat");
}

TEST_F(FileUtil, TimedStat) {
    temp.write("f", "");
    chmod(temp.file("f").c_str(), 0640);
    uint32_t mode = 0;
    ASSERT_EQ(StatPathTimed(Path("f").c_str(), 5000, nullptr, &mode), S_OK);
    EXPECT_EQ(mode, S_IFREG | 0640u);
    EXPECT_EQ(StatPathTimed(Path("missing").c_str(), 5000, nullptr, &mode), E_FILE_NOT_FOUND);
    // A time-out of 0 returns before the worker can answer at least sometimes
    // (how often depends on the machine's load, so the run goes on until one
    // did); either way the request is freed exactly once (the sanitizer build
    // checks).
    int timeouts = 0;
    for (int i = 0; i < 5000 && (i < 50 || timeouts == 0); ++i) {
        const HRESULT hr = StatPathTimed(Path("f").c_str(), 0, nullptr, &mode);
        EXPECT_TRUE(hr == S_OK || hr == E_TIMEOUT) << HResultName(hr);
        timeouts += hr == E_TIMEOUT;
    }
    EXPECT_GT(timeouts, 0);
    CountedString data = CountedStringDup(L"x");
    EXPECT_EQ(WriteWholeFileTimed(Path("w").c_str(), 5000, nullptr, data), S_OK);
    EXPECT_EQ(WriteWholeFileTimed(Path("missing/w").c_str(), 5000, nullptr, data),
              E_FILE_NOT_FOUND);
    CountedStringFree(data);
    EXPECT_EQ(ReadFile(temp.file("w")), std::string("x\0\0\0", 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let the workers end
}

// ---- Whole streams ----

class CMemStream : public virtual CVQInternalComRootTpl<CMemStream>, public virtual IStream {
public:
    VQ_COM_ROOT_IUNKNOWN(CMemStream)
    VQ_INTERFACE_MAP_BEGIN(IStream)
    VQ_INTERFACE_ENTRY(IStream)
    VQ_INTERFACE_MAP_END()

    std::string data;
    size_t position = 0;
    int reads = 0;

    HRESULT Read(void* buffer, DWORD count, DWORD* done) override {
        ++reads;
        const size_t n = std::min<size_t>(count, data.size() - position);
        memcpy(buffer, data.data() + position, n);
        position += n;
        *done = static_cast<DWORD>(n);
        return S_OK;
    }
    HRESULT Write(const void* bytes, DWORD count, DWORD* done) override {
        data.replace(position, count, static_cast<const char*>(bytes), count);
        position += count;
        *done = count;
        return S_OK;
    }
    HRESULT Seek(int64_t move, DWORD origin, uint64_t* newPosition) override {
        if (origin != STREAM_SEEK_SET)
            return E_NOTIMPL;
        position = static_cast<size_t>(move);
        if (newPosition)
            *newPosition = position;
        return S_OK;
    }
    HRESULT SetSize(uint64_t size) override {
        data.resize(static_cast<size_t>(size));
        return S_OK;
    }
    HRESULT CopyTo(IStream*, uint64_t, uint64_t*, uint64_t*) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(uint64_t, uint64_t, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(uint64_t, uint64_t, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }
};

TEST(WholeStreams, ReadFromTheStartInBlocksAndWriteWithTheSize) {
    void* out = nullptr;
    ASSERT_EQ(CVQInternalComRootTpl<CMemStream>::CreateInstance(IID_IStream, &out), S_OK);
    IStream* stream = static_cast<IStream*>(out);
    CMemStream* mem = dynamic_cast<CMemStream*>(stream);
    const std::pair<size_t, int> cases[] = {{0, 1}, {16384, 2}, {40000, 3}, {5, 1}};
    for (const auto& c : cases) {
        mem->data = PatternBytes(c.first);
        mem->position = 7 % (c.first + 1);
        mem->reads = 0;
        CountedString data = reinterpret_cast<CountedString>(1);
        ASSERT_EQ(ReadStreamToCountedString(stream, &data), S_OK);
        EXPECT_EQ(mem->reads, c.second) << c.first;
        if (c.first == 0) {
            EXPECT_EQ(data, nullptr);
            continue;
        }
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), CountedStringByteLen(data)),
                  mem->data);
        mem->data = "much longer previous content of the stream, to be cut";
        mem->position = 3;
        ASSERT_EQ(WriteStreamFromCountedString(data, stream), S_OK);
        EXPECT_EQ(mem->data, PatternBytes(c.first));
        CountedStringFree(data);
    }
    stream->Release();
}

} // namespace
