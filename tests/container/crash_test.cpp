// A process killed while it adds a large file to a container: the container
// is written through without a journal, so what is left depends on where the
// kill landed. Whatever it is, a reopened container never serves an item as
// whole unless its bytes are the ones written: an item cut short or with a
// stale seal is refused with the integrity status. The counts of each outcome
// are printed for the record. A process that works on a copy of the container
// (kOpenOnCopy) and is killed in the middle of a batch leaves the container
// as its last close wrote it, with no integrity failure.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "access/accessops.h"
#include "config/settings.h"
#include "container/kfsapi.h"
#include "container/kfsstatus.h"
#include "runtime/fileutil.h"
#include "tests/container/container_fixture.h"
#include "tests/support/sanitizers.h"

namespace containertest {
namespace {

int ThreadCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

std::vector<std::string> DirNames(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, ".."))
                names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class CrashTest : public PasswordContainerTest {};

struct Pipe {
    int fd;
    static HRESULT Progress(void* context, uint64_t, uint64_t) {
        const char beat = 'b';
        if (write(static_cast<Pipe*>(context)->fd, &beat, 1) != 1)
            return E_FAIL;
        return S_OK;
    }
};

TEST_F(CrashTest, KilledWhileAddingAFile) {
    // The child is a fork of this process: it must hold no other thread.
    // A thread the service started may still be on its way out.
    int threads = ThreadCount();
    for (int wait = 0; threads != 1 && wait < 100; ++wait) {
        usleep(10000);
        threads = ThreadCount();
    }
    if (threads != 1)
        GTEST_SKIP() << "the process runs " << threads << " threads; fork is not safe";
    const Bytes base = Random(100000, 1), big = Random(4 << 20, 2);
    const std::string original = dir_.file("original.vyn");
    {
        ContainerHandle handle = nullptr;
        ASSERT_EQ(CreateContainerHandle(vyntest::Wide(original).c_str(), 0, nullptr, &handle),
                  S_OK);
        CountedString blob = CountedStringAllocBytes(base.data(), base.size());
        ASSERT_EQ(WriteContainerFileFromMemory(handle, blob, L"base", 0, nullptr, nullptr), S_OK);
        CountedStringFree(blob);
        ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    }
    const Bytes pristine = ReadFile(original);
    const std::wstring path = vyntest::Wide(dir_.file("crash.vyn"));

    // Kill points: after block k of the 128 (the kill lands a little later),
    // then at growing delays after the last block, in the commit and seal.
    struct Point {
        int block;
        int delayUs;
    };
    std::vector<Point> points;
#if defined(VYN_TEST_ASAN)
    // Fewer blocks under AddressSanitizer, which looks for bad memory use in
    // the paths; the optimised build makes the dense sweep.
    constexpr int kBlockStep = 16;
#else
    constexpr int kBlockStep = 4;
#endif
    for (int k = 0; k <= 128; k += kBlockStep)
        points.push_back({k, 0});
    for (int delay : {50, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000})
        points.push_back({129, delay});

    // First as shipped; then with a policy that opens containers whose
    // storage seal no longer matches, to see what the items hold.
    for (bool allow : {false, true}) {
        if (allow) {
            settings_.Unfix(kSettingSecurityControl);
            ASSERT_EQ(settings_.UseMachinePolicyFile(vyntest::PolicyListFileXml(
                          "SecurityControl", {{"VynIntegrityFailure", "Allow"}})),
                      S_OK);
            settings_.SetDword(kSettingPBxIterationCount, 1000);
        }
        std::map<std::string, int> outcomes;
        for (const Point& point : points) {
            WriteFile(vyntest::Narrow(path.c_str()), pristine);
            int beats[2];
            ASSERT_EQ(pipe(beats), 0);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(beats[0]);
                Pipe pipeEnd{beats[1]};
                ContainerHandle handle = nullptr;
                if (FAILED(OpenContainerHandle(path.c_str(), kOpenWithPassword, kLogin, kPassword,
                                               nullptr, nullptr, &handle)))
                    _exit(2);
                CountedString blob = CountedStringAllocBytes(big.data(), big.size());
                HRESULT hr =
                    WriteContainerFileFromMemory(handle, blob, L"big", 0, Pipe::Progress, &pipeEnd);
                if (SUCCEEDED(hr))
                    hr = CloseContainerHandle(handle, nullptr, nullptr);
                _exit(SUCCEEDED(hr) ? 0 : 3);
            }
            close(beats[1]);
            // Beat 0 comes before the first block; beat k+1 after block k.
            int seen = 0;
            char beat;
            while (seen <= point.block && read(beats[0], &beat, 1) == 1)
                ++seen;
            if (point.delayUs > 0)
                usleep(point.delayUs);
            kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, 0);
            close(beats[0]);
            const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;

            ContainerHandle handle = nullptr;
            HRESULT hr = OpenContainerHandle(path.c_str(), kOpenWithPassword, kLogin, kPassword,
                                             nullptr, nullptr, &handle);
            std::string outcome;
            if (FAILED(hr)) {
                if (!allow) {
                    EXPECT_EQ(hr, E_VQ_KFS_INTEGRITY) << point.block << "/" << point.delayUs;
                }
                outcome =
                    hr == E_VQ_KFS_INTEGRITY ? "refused as damaged (0x807B1238)" : "fails to open";
            } else {
                CountedString data = nullptr;
                // The item written before is whole, or refused; never other bytes.
                hr = ReadContainerFileToMemory(handle, L"base", &data, 0, nullptr, nullptr);
                if (SUCCEEDED(hr))
                    EXPECT_EQ(vyntest::BytesOf(data), base);
                else
                    EXPECT_EQ(hr, E_VQ_KFS_INTEGRITY);
                CountedStringFree(data);
                data = nullptr;
                hr = ReadContainerFileToMemory(handle, L"big", &data, 0, nullptr, nullptr);
                const bool tampered = handle->container->IsTampered() != 0;
                if (hr == E_FILE_NOT_FOUND) {
                    outcome = "opens, without the new item";
                } else if (SUCCEEDED(hr)) {
                    // Served as whole: it must be exactly what was written.
                    EXPECT_EQ(vyntest::BytesOf(data), big) << point.block << "/" << point.delayUs;
                    outcome = "opens, the new item whole";
                } else {
                    EXPECT_EQ(hr, E_VQ_KFS_INTEGRITY);
                    EXPECT_EQ(data, nullptr);
                    outcome = "opens, the new item short or unsealed and refused";
                }
                if (tampered)
                    outcome += ", marked tampered";
                CountedStringFree(data);
                CloseContainerHandle(handle, nullptr, nullptr);
            }
            if (finished)
                outcome += " (the child had finished)";
            ++outcomes[outcome];
        }
        printf("%zu kill points while adding 4 MiB%s:\n", points.size(),
               allow ? ", integrity failures allowed by policy" : "");
        for (const auto& outcome : outcomes)
            printf("  %3d  %s\n", outcome.second, outcome.first.c_str());
    }
}

// File i of the version with the given tag: a line naming both, then bytes
// of a length and content that follow from them.
Bytes Version(unsigned tag, int i) {
    const std::string head = "version " + std::to_string(tag) + " file " + std::to_string(i) + "\n";
    Bytes bytes(head.begin(), head.end());
    const Bytes rest = Random(20000 + (tag * 7919u + i * 104729u) % 100000, tag * 31u + i);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

// The tag of a version's file, when its bytes are exactly that version's; 0 when not.
unsigned TagOf(const Bytes& bytes, int i) {
    unsigned tag = 0;
    int file = -1;
    const std::string text(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64));
    if (sscanf(text.c_str(), "version %u file %d", &tag, &file) != 2 || file != i)
        return 0;
    return Version(tag, i) == bytes ? tag : 0;
}

const char kCopyWriterEnv[] = "VYN_CRASH_COPY_WRITER";
constexpr int kVersionFiles = 6;

std::wstring VersionName(int i) {
    return L"/f" + std::to_wstring(i);
}

// Overwrites every file of the container with the version of the tag, in one batch.
HRESULT WriteVersion(ContainerHandle handle, unsigned tag) {
    HRESULT hr = BeginContainerBatch(handle);
    for (int i = 0; SUCCEEDED(hr) && i < kVersionFiles; ++i) {
        const Bytes bytes = Version(tag, i);
        CountedString blob = CountedStringAllocBytes(bytes.data(), bytes.size());
        hr = WriteContainerFileFromMemory(handle, blob, VersionName(i).c_str(), kContainerReplace,
                                          nullptr, nullptr);
        CountedStringFree(blob);
    }
    const HRESULT ended = EndContainerBatch(handle);
    return FAILED(hr) ? hr : ended;
}

// The writer that the test below kills: session after session, it opens the
// container named by the environment on a copy, says "session" on its
// standard output, writes a new version in one batch and closes.
TEST_F(CrashTest, DISABLED_CopyWriter) {
    const char* file = getenv(kCopyWriterEnv);
    ASSERT_NE(file, nullptr);
    const std::wstring path = vyntest::Wide(file);
    for (unsigned session = 1;; ++session) {
        ContainerHandle handle = nullptr;
        ASSERT_EQ(OpenContainerHandle(path.c_str(), kOpenWithPassword | kOpenOnCopy, kLogin,
                                      kPassword, nullptr, nullptr, &handle),
                  S_OK);
        printf("session\n");
        fflush(stdout);
        ASSERT_EQ(WriteVersion(handle, static_cast<unsigned>(getpid()) * 1000u + session), S_OK);
        ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    }
}

// A process that opens a container through the handle API on a copy
// (kOpenOnCopy) and, session after session, overwrites each of its files in
// one batch and closes, is killed at random moments: every time the container
// opens with no integrity failure, and its files are all of one version, the
// first one or one that a session wrote whole. A copy a kill left behind is
// gone after the next opening for writing. (Opened in place, the same writer
// leaves a container refused as damaged at the first kill in a batch.)
TEST_F(CrashTest, KilledInABatchOnACopyLeavesTheLastClose) {
    const std::string file = dir_.file("box.vyn");
    const std::wstring path = vyntest::Wide(file);
    {
        ContainerHandle handle = nullptr;
        ASSERT_EQ(CreateContainerHandle(path.c_str(), 0, nullptr, &handle), S_OK);
        ASSERT_EQ(WriteVersion(handle, 1), S_OK);
        ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.push_back(*e);
    env.push_back(std::string(kCopyWriterEnv) + "=" + file);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=CrashTest.DISABLED_CopyWriter",
                all = "--gtest_also_run_disabled_tests";
    char* argv[] = {&self[0], &filter[0], &all[0], nullptr};

    std::mt19937 random(20261214);
    std::set<unsigned> seen;
    int copiesLeft = 0;
    constexpr int kKills = 20;
    for (int kill = 0; kill < kKills; ++kill) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        close(out[1]);
        // The kill lands after 0, 1 or 2 whole sessions, then at once after the
        // next one opened (which leaves its copy) or a random while later. The
        // moments follow the writer's own words, not the clock, so a slow
        // machine (or a sanitizer) shifts nothing.
        const int sessions = kill % 3;
        const bool atOnce = kill % 2 == 0;
        std::string said;
        char c = 0;
        auto count = [&said](const char* word) {
            int n = 0;
            for (size_t at = said.find(word); at != std::string::npos; at = said.find(word, at + 1))
                ++n;
            return n;
        };
        while (count("session") <= sessions && read(out[0], &c, 1) == 1)
            said += c;
        if (!atOnce)
            usleep(std::uniform_int_distribution<int>(0, 250000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        close(out[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << said;
        for (const std::string& entry : DirNames(dir_.path()))
            if (entry.find(".~vyncopy") != std::string::npos)
                ++copiesLeft;

        ContainerHandle handle = nullptr;
        ASSERT_EQ(OpenContainerHandle(path.c_str(), kOpenWithPassword | kOpenFailOnIntegrity,
                                      kLogin, kPassword, nullptr, nullptr, &handle),
                  S_OK)
            << "after kill " << kill;
        unsigned version = 0;
        for (int i = 0; i < kVersionFiles; ++i) {
            CountedString data = nullptr;
            EXPECT_EQ(ReadContainerFileToMemory(handle, VersionName(i).c_str(), &data, 0, nullptr,
                                                nullptr),
                      S_OK);
            const unsigned tag = data != nullptr ? TagOf(vyntest::BytesOf(data), i) : 0;
            CountedStringFree(data);
            EXPECT_NE(tag, 0u) << "file " << i << " after kill " << kill;
            if (i == 0)
                version = tag;
            EXPECT_EQ(tag, version) << "file " << i << " after kill " << kill;
        }
        EXPECT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
        seen.insert(version);
        // The opening for writing removed the copy the kill left.
        EXPECT_EQ(DirNames(dir_.path()), std::vector<std::string>{"box.vyn"})
            << "after kill " << kill;
    }
    // Kills landed both between sessions and within them: every kill after a
    // whole session finds a version of its own writer.
    EXPECT_GT(seen.size(), 2u);
    EXPECT_GT(copiesLeft, 0);
    ContainerHandle handle = nullptr;
    ASSERT_EQ(OpenContainerHandle(path.c_str(), kOpenWithPassword | kOpenOnCopy, kLogin, kPassword,
                                  nullptr, nullptr, &handle),
              S_OK);
    ASSERT_EQ(CloseContainerHandle(handle, nullptr, nullptr), S_OK);
    EXPECT_EQ(DirNames(dir_.path()), std::vector<std::string>{"box.vyn"});
    printf("%d kills: %zu versions found, %d copies left by a kill within a session\n", kKills,
           seen.size(), copiesLeft);
}
} // namespace
} // namespace containertest
