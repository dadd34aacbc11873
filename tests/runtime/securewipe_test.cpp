// Secure wipe: overwritten contents checked by cmp against /dev/zero or a
// pattern file, in place (same inode), with and without direct I/O; sector
// rounding, passes and progress; argument and file errors; stops, cancels and
// self-freeing wipes across threads; failed writes; symbolic links never
// followed; folder trees.
#include "runtime/securewipe.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/status.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {
using vyntest::Wide;

constexpr uint64_t kMiB = 1u << 20;

// Wipes must reach a real device: the fixtures live on a disk file system, not
// on a tmpfs /tmp (then under the build tree).
std::unique_ptr<vyntest::TempDir> DiskTempDir() {
    const char* base = getenv("TMPDIR");
    const std::string chosen = base && *base ? base : "/tmp";
    struct statfs fs;
    if (statfs(chosen.c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        return std::make_unique<vyntest::TempDir>();
    const std::string saved = base ? base : "";
    setenv("TMPDIR", VYN_WIPE_TEST_BASE, 1);
    auto dir = std::make_unique<vyntest::TempDir>();
    if (base)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    return dir;
}

void WriteBytes(const std::string& path, uint64_t size, char fill) {
    std::ofstream out(path, std::ios::binary);
    const std::string chunk(64 * 1024, fill);
    for (uint64_t left = size; left > 0;) {
        const uint64_t n = left < chunk.size() ? left : chunk.size();
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// cmp (diffutils) compares the first `length` bytes of path with `byte`
// repeated: against /dev/zero for 0x00, else against a file of the pattern.
bool FilledWith(const vyntest::TempDir& dir, const std::string& path, uint64_t length, char byte) {
    std::string reference = "/dev/zero";
    if (byte != 0) {
        reference = dir.file("pattern.ref");
        WriteBytes(reference, length, byte);
    }
    const auto result = vyntest::RunProgram({"cmp", "-n", std::to_string(length), path, reference});
    return result.exitCode == 0;
}

void RequireCmp() {
    if (!vyntest::HaveProgram("cmp"))
        GTEST_SKIP() << "cmp (diffutils) is not installed";
}

// Records every progress report; can hold the worker inside its first report
// until released, and can raise a cancel flag from inside a report.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<WipeProgress> reports;
    bool holdFirst = false;
    bool started = false;
    bool released = false;
    int32_t* cancelOnFirst = nullptr;

    static void Callback(const WipeProgress* progress, void* data) {
        Recorder* self = static_cast<Recorder*>(data);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->reports.push_back(*progress);
        if (self->reports.size() == 1 && self->cancelOnFirst)
            __atomic_store_n(self->cancelOnFirst, 1, __ATOMIC_RELEASE);
        if (self->reports.size() == 1 && self->holdFirst) {
            self->started = true;
            self->changed.notify_all();
            self->changed.wait_for(lock, std::chrono::seconds(10),
                                   [self] { return self->released; });
        }
        if (progress->state != eWipeRunning)
            self->changed.notify_all();
    }
    bool WaitStarted() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [this] { return started; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool WaitFinal() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [this] {
            return !reports.empty() && reports.back().state != eWipeRunning;
        });
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return reports.size();
    }
};

// Lets the worker go after a pause, so that the test thread is already inside
// StopWipe or CloseWipe when the held report returns.
std::thread ReleaseLater(Recorder& recorder) {
    return std::thread([&recorder] {
        recorder.WaitStarted();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        recorder.Release();
    });
}

class DirectIoMode {
public:
    explicit DirectIoMode(bool refused) { SetWipeDirectIoRefusedForTesting(refused); }
    ~DirectIoMode() { SetWipeDirectIoRefusedForTesting(FALSE); }
};

// ---- Overwriting in place ----

struct OverwriteCase {
    const char* name;
    uint64_t size;
    std::vector<BYTE> pattern;
    DWORD sectorSize;      // 0: the file system's
    uint64_t expectedSize; // 0 with sectorSize 0: rounded to the file system's
};

const OverwriteCase kOverwriteCases[] = {
    {"100 bytes, sector 4096", 100, {0x00}, 4096, 4096},
    {"sector 512 stays", 100, {0x00}, 512, 512},
    {"sector 65536 stays", 100, {0x00}, 65536, 65536},
    {"sector 1000 becomes 4096", 100, {0x00}, 1000, 4096},
    {"sector 256 becomes 4096", 100, {0x00}, 256, 4096},
    {"sector 131072 becomes 4096", 100, {0x00}, 131072, 4096},
    {"file system's block size", 100, {0x00}, 0, 0},
    {"whole sector stays", 8192, {0x00}, 4096, 8192},
    {"last pass wins", 5000, {0x00, 0xAA}, 4096, 8192},
    {"3 MiB + 1 in four blocks a pass", 3 * kMiB + 1, {0xFF, 0x00}, 4096, 3 * kMiB + 4096},
    // A sector size that does not divide 1 MiB never rounds past the buffer.
    {"sector 1536 near 1 MiB", kMiB - 1, {0x00}, 1536, kMiB},
    {"empty file", 0, {0x00}, 4096, 0},
};

uint64_t FileSystemRounding(const std::string& path, uint64_t size) {
    uint64_t sector = static_cast<uint64_t>(StatOf(path).st_blksize);
    if (sector < 512 || sector > 65536 || sector % 512 != 0)
        sector = 4096;
    return (size + sector - 1) / sector * sector;
}

TEST(SecureWipe, OverwritesInPlaceRoundedToTheSector) {
    RequireCmp();
    for (bool refused : {false, true}) {
        DirectIoMode mode(refused);
        for (const auto& c : kOverwriteCases) {
            SCOPED_TRACE(std::string(c.name) + (refused ? " (page cache)" : " (direct)"));
            auto dir = DiskTempDir();
            const std::string path = dir->file("plain.txt");
            WriteBytes(path, c.size, 'p');
            const ino_t inode = StatOf(path).st_ino;
            const uint64_t expected =
                c.sectorSize == 0 ? FileSystemRounding(path, c.size) : c.expectedSize;

            Recorder recorder;
            WipeSyncOptions options{c.sectorSize, nullptr, FALSE};
            ASSERT_EQ(SecureWipeFileSync(Wide(path).c_str(), c.pattern.data(),
                                         static_cast<DWORD>(c.pattern.size()), Recorder::Callback,
                                         &recorder, &options),
                      S_OK);

            const struct stat after = StatOf(path);
            EXPECT_EQ(after.st_ino, inode);
            EXPECT_EQ(static_cast<uint64_t>(after.st_size), expected);
            EXPECT_TRUE(FilledWith(*dir, path, expected, static_cast<char>(c.pattern.back())));

            const uint64_t blocks = (c.size + kMiB - 1) / kMiB;
            ASSERT_EQ(recorder.reports.size(), blocks * c.pattern.size() + 1);
            const WipeProgress& last = recorder.reports.back();
            EXPECT_EQ(last.state, eWipeFinished);
            EXPECT_EQ(last.status, S_OK);
            EXPECT_EQ(last.total, c.size * c.pattern.size());
            EXPECT_EQ(last.done, last.total);
            EXPECT_STREQ(last.streamName, L"");
        }
    }
}

TEST(SecureWipe, ReportsEveryBlockWithItsPassAndUnroundedCount) {
    auto dir = DiskTempDir();
    const std::string path = dir->file("big.bin");
    const uint64_t size = 3 * kMiB + 1;
    WriteBytes(path, size, 'b');
    const BYTE pattern[] = {0xFF, 0x00};
    Recorder recorder;
    ASSERT_EQ(SecureWipeFile(Wide(path).c_str(), pattern, 2, Recorder::Callback, &recorder, FALSE,
                             nullptr, nullptr, TRUE),
              S_OK);
    EXPECT_FALSE(Exists(path));

    const uint64_t expectedDone[] = {kMiB,        2 * kMiB,        3 * kMiB,        size,
                                     size + kMiB, size + 2 * kMiB, size + 3 * kMiB, 2 * size};
    ASSERT_EQ(recorder.reports.size(), 9u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(recorder.reports[i].state, eWipeRunning) << i;
        EXPECT_EQ(recorder.reports[i].pass, i / 4) << i;
        EXPECT_EQ(recorder.reports[i].done, expectedDone[i]) << i;
        EXPECT_EQ(recorder.reports[i].total, 2 * size) << i;
    }
    EXPECT_EQ(recorder.reports[8].state, eWipeFinished);
}

TEST(SecureWipe, DeleteAfterTruncatesAndRemovesWithTheDefaultPattern) {
    const BYTE* pattern = nullptr;
    DWORD length = 0;
    ASSERT_EQ(GetDefaultWipePattern(&pattern, &length), S_OK);
    ASSERT_EQ(length, 1u);
    EXPECT_EQ(pattern[0], 0x00);
    for (uint64_t size : {uint64_t{0}, uint64_t{100}, kMiB + 7}) {
        SCOPED_TRACE(size);
        auto dir = DiskTempDir();
        const std::string path = dir->file("secret.txt");
        WriteBytes(path, size, 's');
        // A second name for the inode shows what happened to the data.
        const std::string other = dir->file("other-name");
        ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
        EXPECT_EQ(SecureWipeFile(Wide(path).c_str(), pattern, length, nullptr, nullptr, FALSE,
                                 nullptr, nullptr, TRUE),
                  S_OK);
        EXPECT_FALSE(Exists(path));
        EXPECT_EQ(StatOf(other).st_size, 0);
    }
}

// ---- Errors ----

TEST(SecureWipe, RefusesBadArgumentsAndNonRegularFilesWithoutWriting) {
    auto dir = DiskTempDir();
    const std::string outside = dir->write("outside.txt", "keep me");
    const std::string link = dir->file("link");
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    const std::string fifo = dir->file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir->file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const BYTE zero[] = {0x00};
    WipeHandle handle = nullptr;

    struct ErrorCase {
        const char* name;
        std::string path;
        const BYTE* pattern;
        DWORD length;
        BOOL asynchronous;
        WipeHandle* handle;
        HRESULT expected;
    };
    const ErrorCase cases[] = {
        {"empty pattern", outside, zero, 0, FALSE, nullptr, E_INVALIDARG},
        {"null pattern", outside, nullptr, 1, FALSE, nullptr, E_INVALIDARG},
        {"handle without asynchronous mode", outside, zero, 1, FALSE, &handle, E_INVALIDARG},
        {"missing file", dir->file("missing"), zero, 1, FALSE, nullptr, HResultFromErrno(ENOENT)},
        {"symbolic link", link, zero, 1, FALSE, nullptr, HResultFromErrno(ELOOP)},
        {"symbolic link, asynchronous", link, zero, 1, TRUE, &handle, HResultFromErrno(ELOOP)},
        {"folder", folder, zero, 1, FALSE, nullptr, HResultFromErrno(EISDIR)},
        {"FIFO", fifo, zero, 1, FALSE, nullptr, E_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SecureWipeFile(Wide(c.path).c_str(), c.pattern, c.length, nullptr, nullptr,
                                 c.asynchronous, nullptr, c.handle, TRUE),
                  c.expected);
        EXPECT_EQ(handle, nullptr);
        EXPECT_TRUE(Exists(c.path) || c.path == dir->file("missing"));
    }
    EXPECT_EQ(
        SecureWipeFileDetached(Wide(outside).c_str(), zero, 0, nullptr, nullptr, nullptr, TRUE),
        E_INVALIDARG);
    EXPECT_EQ(ReadAll(outside), "keep me");
}

TEST(SecureWipe, FailedWriteKeepsTheFileAndReportsTheFailure) {
    auto dir = DiskTempDir();
    const std::string path = dir->file("big.bin");
    WriteBytes(path, 2 * kMiB, 'w');
    // Writes past 512 KiB fail with EFBIG (the signal it raises is ignored).
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previous = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = 512 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    Recorder recorder;
    const BYTE zero[] = {0x00};
    const HRESULT hr = SecureWipeFile(Wide(path).c_str(), zero, 1, Recorder::Callback, &recorder,
                                      FALSE, nullptr, nullptr, TRUE);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_EQ(hr, HResultFromErrno(EFBIG));
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(StatOf(path).st_size, static_cast<off_t>(2 * kMiB));
    ASSERT_EQ(recorder.reports.size(), 1u);
    EXPECT_EQ(recorder.reports[0].state, eWipeFailed);
    EXPECT_EQ(recorder.reports[0].status, HResultFromErrno(EFBIG));
}

// ---- Stops and cancels ----

TEST(SecureWipe, CancelFlagStopsAfterTheCurrentBlockAndNeverReportsSuccess) {
    RequireCmp();
    struct CancelCase {
        const char* name;
        bool preset; // raised before the wipe, else from inside the first report
        BOOL deleteAfter;
        uint64_t zeroed; // bytes overwritten when the file stays
        size_t callbacks;
    };
    const CancelCase cases[] = {
        {"preset, kept", true, FALSE, kMiB, 0},
        {"preset, deleted", true, TRUE, 0, 0},
        {"from a report, kept", false, FALSE, 2 * kMiB, 1},
        {"from a report, deleted", false, TRUE, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = DiskTempDir();
        const std::string path = dir->file("big.bin");
        WriteBytes(path, 4 * kMiB, 'c');
        int32_t cancel = c.preset ? 1 : 0;
        Recorder recorder;
        recorder.cancelOnFirst = c.preset ? nullptr : &cancel;
        const BYTE zero[] = {0x00};
        WipeSyncOptions options{4096, &cancel, c.deleteAfter};
        EXPECT_EQ(SecureWipeFileSync(Wide(path).c_str(), zero, 1, Recorder::Callback, &recorder,
                                     &options),
                  E_CANCEL);
        EXPECT_EQ(recorder.reports.size(), c.callbacks);
        if (c.deleteAfter) {
            EXPECT_FALSE(Exists(path));
            continue;
        }
        EXPECT_EQ(StatOf(path).st_size, static_cast<off_t>(4 * kMiB));
        EXPECT_TRUE(FilledWith(*dir, path, c.zeroed, 0));
        EXPECT_FALSE(FilledWith(*dir, path, c.zeroed + 1, 0));
    }
}

TEST(SecureWipeThreads, StopWipeEndsARunningWipeAndWaitsForIt) {
    RequireCmp();
    auto dir = DiskTempDir();
    const std::string path = dir->file("big.bin");
    WriteBytes(path, 16 * kMiB, 'a');
    Recorder recorder;
    recorder.holdFirst = true;
    const BYTE zero[] = {0x00};
    WipeHandle handle = nullptr;
    ASSERT_EQ(SecureWipeFile(Wide(path).c_str(), zero, 1, Recorder::Callback, &recorder, TRUE,
                             nullptr, &handle, FALSE),
              S_OK);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(recorder.WaitStarted());
    std::thread releaser = ReleaseLater(recorder);
    EXPECT_EQ(StopWipe(handle), S_OK);
    releaser.join();

    WipeProgress progress{};
    ASSERT_EQ(LockWipe(handle), S_OK);
    EXPECT_EQ(GetWipeProgress(handle, &progress), S_OK);
    UnlockWipe(handle);
    EXPECT_EQ(progress.state, eWipeCancelled);
    EXPECT_EQ(progress.status, E_CANCEL);
    EXPECT_LT(progress.done, progress.total);
    EXPECT_EQ(StopWipe(handle), S_FALSE);
    CloseWipe(handle);

    EXPECT_EQ(recorder.Count(), 1u);
    EXPECT_EQ(StatOf(path).st_size, static_cast<off_t>(16 * kMiB));
    EXPECT_TRUE(FilledWith(*dir, path, kMiB, 0));
    EXPECT_FALSE(FilledWith(*dir, path, 16 * kMiB, 0));
}

TEST(SecureWipeThreads, CloseWipeStopsTruncatesDeletesAndFrees) {
    auto dir = DiskTempDir();
    const std::string path = dir->file("big.bin");
    WriteBytes(path, 16 * kMiB, 'a');
    Recorder recorder;
    recorder.holdFirst = true;
    const BYTE zero[] = {0x00};
    WipeHandle handle = nullptr;
    ASSERT_EQ(SecureWipeFile(Wide(path).c_str(), zero, 1, Recorder::Callback, &recorder, TRUE,
                             nullptr, &handle, TRUE),
              S_OK);
    ASSERT_TRUE(recorder.WaitStarted());
    std::thread releaser = ReleaseLater(recorder);
    CloseWipe(handle);
    releaser.join();
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(recorder.Count(), 1u);
    CloseWipe(nullptr);
}

TEST(SecureWipeThreads, FinishedAsynchronousWipeIsJoinedByCloseWipe) {
    auto dir = DiskTempDir();
    const std::string path = dir->file("file.bin");
    WriteBytes(path, 2 * kMiB + 3, 'f');
    Recorder recorder;
    const BYTE pattern[] = {0x55, 0x00};
    WipeHandle handle = nullptr;
    ASSERT_EQ(SecureWipeFile(Wide(path).c_str(), pattern, 2, Recorder::Callback, &recorder, TRUE,
                             nullptr, &handle, TRUE),
              S_OK);
    ASSERT_TRUE(recorder.WaitFinal());
    WipeProgress progress{};
    ASSERT_EQ(GetWipeProgress(handle, &progress), S_OK);
    EXPECT_EQ(progress.state, eWipeFinished);
    EXPECT_EQ(progress.done, 2 * (2 * kMiB + 3));
    EXPECT_EQ(StopWipe(handle), S_FALSE);
    CloseWipe(handle);
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(recorder.Count(), 7u);
}

TEST(SecureWipeThreads, DetachedWipesFreeThemselves) {
    // Both ways to ask for one: the detached variant, and the asynchronous
    // mode without a handle, which nobody else could ever free.
    for (bool variant : {true, false}) {
        SCOPED_TRACE(variant ? "detached variant" : "asynchronous without a handle");
        auto dir = DiskTempDir();
        const std::string path = dir->file("file.bin");
        WriteBytes(path, 3 * kMiB, 'd');
        Recorder recorder;
        const BYTE zero[] = {0x00};
        const HRESULT hr =
            variant ? SecureWipeFileDetached(Wide(path).c_str(), zero, 1, Recorder::Callback,
                                             &recorder, nullptr, TRUE)
                    : SecureWipeFile(Wide(path).c_str(), zero, 1, Recorder::Callback, &recorder,
                                     TRUE, nullptr, nullptr, TRUE);
        ASSERT_EQ(hr, S_OK);
        ASSERT_TRUE(recorder.WaitFinal());
        EXPECT_EQ(recorder.reports.back().state, eWipeFinished);
        EXPECT_FALSE(Exists(path));
        // The worker frees its context right after the final report; give it
        // the moment so that the sanitizers see the whole life of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// ---- Folder trees ----

TEST(WipeFolderTree, WipesEveryFileAndRemovesTheFolders) {
    for (BOOL removeFolder : {TRUE, FALSE}) {
        SCOPED_TRACE(removeFolder ? "folder removed" : "folder kept");
        auto dir = DiskTempDir();
        const std::string root = dir->file("tree");
        ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root + "/sub").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root + "/sub/deeper").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root + "/empty").c_str(), 0700), 0);
        dir->write("tree/top.txt", "top");
        dir->write("tree/sub/readonly.txt", std::string(5000, 'r'));
        ASSERT_EQ(chmod((root + "/sub/readonly.txt").c_str(), 0444), 0);
        dir->write("tree/sub/deeper/.hidden", "hidden");
        ASSERT_EQ(mkfifo((root + "/sub/fifo").c_str(), 0600), 0);
        // Another name of the read-only file, outside the tree, shows that it
        // was truncated in the wipe, not just unlinked.
        ASSERT_EQ(link((root + "/sub/readonly.txt").c_str(), dir->file("witness").c_str()), 0);

        EXPECT_EQ(WipeFolderTree(Wide(root).c_str(), removeFolder), S_OK);
        EXPECT_EQ(Exists(root), !removeFolder);
        if (!removeFolder) {
            const auto listing = vyntest::RunProgram({"ls", "-A", root});
            EXPECT_EQ(listing.output, "");
        }
        EXPECT_EQ(StatOf(dir->file("witness")).st_size, 0);
    }
}

TEST(WipeFolderTree, LinksAreRemovedAsLinksAndTheirTargetsKept) {
    auto dir = DiskTempDir();
    const std::string outsideFile = dir->write("outside.txt", "outside data");
    const std::string outsideDir = dir->file("outside-dir");
    ASSERT_EQ(mkdir(outsideDir.c_str(), 0700), 0);
    dir->write("outside-dir/inner.txt", "inner data");
    const std::string root = dir->file("tree");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(symlink(outsideFile.c_str(), (root + "/file-link").c_str()), 0);
    ASSERT_EQ(symlink(outsideDir.c_str(), (root + "/dir-link").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (root + "/dangling").c_str()), 0);

    EXPECT_EQ(WipeFolderTree(Wide(root).c_str(), TRUE), S_OK);
    EXPECT_FALSE(Exists(root));
    EXPECT_EQ(ReadAll(outsideFile), "outside data");
    EXPECT_EQ(ReadAll(outsideDir + "/inner.txt"), "inner data");

    // A folder that is itself a link is not entered either.
    const std::string linkedRoot = dir->file("linked-root");
    ASSERT_EQ(symlink(outsideDir.c_str(), linkedRoot.c_str()), 0);
    EXPECT_EQ(WipeFolderTree(Wide(linkedRoot).c_str(), TRUE), S_FALSE);
    EXPECT_FALSE(Exists(linkedRoot));
    EXPECT_EQ(ReadAll(outsideDir + "/inner.txt"), "inner data");
}

TEST(WipeFolderTree, MissingFolderIsNothingToDo) {
    auto dir = DiskTempDir();
    EXPECT_EQ(WipeFolderTree(Wide(dir->file("missing")).c_str(), TRUE), S_OK);
    EXPECT_EQ(WipeFolderTree(nullptr, TRUE), E_INVALIDARG);
}

} // namespace
