// A process killed while it adds a large file to a container: the container
// is written through without a journal, so what is left depends on where the
// kill landed. Whatever it is, a reopened container never serves an item as
// whole unless its bytes are the ones written: an item cut short or with a
// stale seal is refused with the integrity status. The counts of each outcome
// are printed for the record.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <map>
#include <string>

#include "access/accessops.h"
#include "config/settings.h"
#include "container/kfsapi.h"
#include "container/kfsstatus.h"
#include "runtime/fileutil.h"
#include "tests/container/container_fixture.h"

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
    for (int k = 0; k <= 128; k += 4)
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

} // namespace
} // namespace containertest
