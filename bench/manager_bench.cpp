// Opening and closing a 1 GiB container through the open-container instance,
// which copies the container to its working copy at open and, after a change,
// renames the copy over the container at close. The reference in the same run
// is `cp` of the same file: what a user waits for beyond a plain copy.
//  - OpenCloseUnchanged: open and close with no change (the copy is removed).
//  - OpenAddClose: open, add one small file, close (commit, seal, write back).
//  - Cp: `cp` of the container file to a new file in the same folder, run as
//    a child process; CpFsync: the same followed by fsync of the copy.
// Page cache, alike for all: before every timed round the container file is
// read whole (untimed), so every round starts with it cached; cp's copy and
// our working copy are both written to the page cache. cp's copy is removed
// after its round (untimed); removing our unchanged working copy is part of
// our close, so it is timed (its name goes at once, its cached pages are freed
// on a thread of its own). Where the file system offers clones (FICLONE)
// the working copy is one and costs no data copy; where it does not (ext4),
// the copy is made by the kernel as cp makes its own.
//
// VYN_BENCH_BYTES overrides the container's size (bytes, a multiple of 64 MiB),
// for a quick run: VYN_BENCH_BYTES=134217728.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "access/accessops.h"
#include "bench/container_world.h"
#include "bench/ratio_reporter.h"
#include "config/settings.h"
#include "container/internal/kfsobject.h"
#include "container/kfsapi.h"
#include "container/manager/ContainerInstance.h"
#include "container/manager/VynManager.h"
#include "crypto/cryptofunctions.h"
#include "crypto/servicerecords.h"
#include "runtime/fileutil.h"
#include "tests/support/crypto_service.h"
#include "tests/support/kfs_user.h"
#include "tests/support/private_hives.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

extern char** environ;

namespace {

constexpr size_t kPiece = 64 << 20;
const WCHAR kLogin[] = L"bob";
const WCHAR kPassword[] = L"Correct horse 9!";

uint64_t TotalBytes() {
    return vynbench::BenchBytes(uint64_t(1) << 30, kPiece);
}

// The crypto module, private hives and settings, the stand-in service holding
// bob's password key, the application object, and the 1 GiB container.
class World {
public:
    World() {
        hives_ = std::make_unique<vyntest::ScopedPrivateHives>(dir_.file("config"));
        env_.Set("TMP", dir_.path().c_str());
        const std::string noBus = "unix:path=" + dir_.file("no-system-bus");
        env_.Set("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str());
        static int argc = 1;
        static char name[] = "manager_bench";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
        settings_ = std::make_unique<vyntest::ScopedSettingsOverride>();
        settings_->Unfix(kSettingPBxIterationCount);
        settings_->SetDword(kSettingPBxIterationCount, 1000);
        FillCryptoFunctionList(&table_);
        started_ = SUCCEEDED(InitCryptoModule(&table_));
        if (!started_)
            return;
        service_ = std::make_unique<vyntest::CryptoService>();
        IVQCA* service = service_->get();
        if (service_->status() != S_OK)
            return;
        SetContainerCryptoServiceForTesting(service);
        user_ = std::make_unique<vyntest::ScriptedKfsUser>();
        user_->addWrappings = [](IVQCA* s, iEncryptionKey* key, iCtlWrappings* wrappings) {
            key->SetId(nullptr);
            HRESULT hr = key->Generate(s, TRUE);
            if (SUCCEEDED(hr))
                hr =
                    AddPasswordAccess(s, wrappings, key, kLogin, 0, kPassword, nullptr, 0, nullptr);
            return hr;
        };
        GUID bob = {};
        ComputeNameGuid(kLogin, reinterpret_cast<uint8_t*>(&bob));
        KEY_HANDLE held = 0;
        HRESULT hr = service->OpenPasswordKey(kLogin, kPassword, 0, 0, nullptr, nullptr, 0,
                                              reinterpret_cast<const uint8_t*>(&bob), &held);
        if (SUCCEEDED(hr))
            hr = MakeContainer();
        if (FAILED(hr))
            fprintf(stderr, "setting up: 0x%08X\n", static_cast<unsigned>(hr));
        ok_ = SUCCEEDED(hr);
    }
    ~World() {
        CVynManagerHandler::DestroyInstance();
        user_.reset();
        SetContainerCryptoServiceForTesting(nullptr);
        service_.reset();
        if (started_)
            table_.CryptFinalize();
    }
    bool ok() const { return ok_; }
    std::string box() const { return dir_.file("box.vyn"); }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    HRESULT MakeContainer() {
        const std::wstring path = vyntest::Wide(box());
        ContainerHandle handle = nullptr;
        HRESULT hr = CreateContainerHandle(path.c_str(), 1, nullptr, &handle);
        std::vector<char> data(kPiece);
        std::mt19937_64 random(5);
        for (size_t i = 0; i < kPiece; i += 8) {
            const uint64_t x = random();
            memcpy(data.data() + i, &x, 8);
        }
        CountedString piece = CountedStringAllocBytes(data.data(), data.size());
        for (uint64_t at = 0, n = 0; SUCCEEDED(hr) && at < TotalBytes(); at += kPiece, ++n) {
            const std::wstring name = L"/part" + std::to_wstring(n) + L".bin";
            hr = WriteContainerFileFromMemory(handle, piece, name.c_str(), 0, nullptr, nullptr);
        }
        CountedStringFree(piece);
        if (handle != nullptr) {
            HRESULT closed = CloseContainerHandle(handle, nullptr, nullptr);
            if (SUCCEEDED(hr))
                hr = closed;
        }
        return hr;
    }

    vyntest::TempDir dir_;
    std::unique_ptr<vyntest::ScopedPrivateHives> hives_;
    vyntest::ScopedEnv env_;
    std::unique_ptr<QCoreApplication> app_;
    std::unique_ptr<vyntest::ScopedSettingsOverride> settings_;
    std::unique_ptr<vyntest::ScriptedKfsUser> user_;
    CryptoFunctionList table_ = {};
    bool started_ = false;
    bool ok_ = false;
    std::unique_ptr<vyntest::CryptoService> service_;
};

std::unique_ptr<World> g_world;

// Reads the whole file, so that it starts the round in the page cache.
void ReadWhole(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::vector<char> buffer(1 << 20);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
}

// The processors this process may run on (what `nproc` prints).
int Processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

void OpenClose(benchmark::State& state, bool addFile) {
    if (!g_world->ok()) {
        state.SkipWithError("the container could not be made");
        return;
    }
    const std::wstring path = vyntest::Wide(g_world->box());
    const std::string small = g_world->file("small.txt");
    FILE* f = fopen(small.c_str(), "w");
    if (f != nullptr) {
        fputs("a small file\n", f);
        fclose(f);
    }
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ReadWhole(g_world->box());
        state.ResumeTiming();
        QObject parent;
        CContainerInstance instance(&parent);
        HRESULT hr = instance.Init(&parent, path.c_str());
        if (SUCCEEDED(hr))
            hr = instance.Open();
        if (SUCCEEDED(hr) && addFile) {
            GUID id = {};
            instance.GetContainerId(&id);
            CVynManager* manager = nullptr;
            CVynManagerHandler::Instance()->FindManager(&id, &manager);
            const std::wstring name = L"/small" + std::to_wstring(round++) + L".txt";
            hr = manager != nullptr ? manager->AddDiskItems(vyntest::Wide(small).c_str(),
                                                            name.c_str(), nullptr, nullptr)
                                    : E_FAIL;
            // The write back needs a copy newer than the container by the clock
            // of the file system, which keeps whole seconds for the copy.
        }
        if (SUCCEEDED(hr))
            hr = instance.Close();
        if (FAILED(hr)) {
            state.SkipWithError("open or close failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * TotalBytes());
}

void Ours_OpenCloseUnchanged(benchmark::State& state) {
    OpenClose(state, false);
}

void Ours_OpenAddClose(benchmark::State& state) {
    OpenClose(state, true);
}

// cp, and with flush: cp followed by fsync of the copy, as the working copy
// is flushed before it may take the container's place.
void Copy(benchmark::State& state, bool flush) {
    const std::string source = g_world->box(), target = g_world->file("copy.vyn");
    for (auto _ : state) {
        state.PauseTiming();
        ReadWhole(source);
        state.ResumeTiming();
        std::string cp = "cp", a = source, b = target;
        char* argv[] = {&cp[0], &a[0], &b[0], nullptr};
        pid_t pid = 0;
        int status = 0;
        if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("cp failed");
            return;
        }
        if (flush) {
            const int fd = open(target.c_str(), O_RDONLY);
            if (fd < 0 || fsync(fd) != 0) {
                state.SkipWithError("fsync failed");
                return;
            }
            close(fd);
        }
        state.PauseTiming();
        unlink(target.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * TotalBytes());
}

void Ref_Cp(benchmark::State& state) {
    Copy(state, false);
}

void Ref_CpFsync(benchmark::State& state) {
    Copy(state, true);
}

} // namespace

BENCHMARK(Ours_OpenCloseUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Ours_OpenAddClose)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Ref_Cp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Ref_CpFsync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    printf("nproc: %d; container: %llu bytes\n", Processors(),
           static_cast<unsigned long long>(TotalBytes()));
    g_world = std::make_unique<World>();
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::map<std::string, double> times = reporter.Times();
    printf("\nReferences: cp of the same container file, and cp followed by fsync of the\n"
           "copy. Time ratios (1: as long as the reference):\n");
    for (const char* reference : {"Ref_Cp", "Ref_CpFsync"}) {
        const auto ref = times.find(reference);
        for (const char* name : {"Ours_OpenCloseUnchanged", "Ours_OpenAddClose"}) {
            const auto ours = times.find(name);
            if (ours != times.end() && ref != times.end() && ref->second > 0)
                printf("%-24s ours/%s time ratio: %.2f\n", name + 5, reference + 4,
                       ours->second / ref->second);
        }
    }
    benchmark::Shutdown();
    g_world.reset();
    return 0;
}
