// The container handle API end to end: 1 GiB of random or compressible data
// added from a disk file into a new container and the container closed (its
// commit and storage seal), then reopened and the file extracted to disk; and
// 10,000 small files of 1 KiB added from a folder, as one operation and as
// separate adds, and 30,000 as one, each listed after closing; the peak
// memory of the one-operation add. References on the same
// data in the same run: 7-Zip (`7z a -p -mhe=on -mx=1`, `7z x`, `7z l`) and
// GnuPG (`gpg --symmetric --compress-algo none`, `gpg --decrypt`), whose
// cases skip, saying so, where the program is missing. Each prints its time;
// the ratios follow at the end. The small files' goals: the one-operation add
// within 2x 7z's time, 30,000 files within 3.5x the time of 10,000, the peak
// memory within 2x 7z's.
//
// VYN_BENCH_BYTES overrides the size (bytes, a multiple of 1 MiB),
// VYN_BENCH_SMALL_FILES the count of small files (for a quick run).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/container_world.h"
#include "bench/ratio_reporter.h"
#include "container/internal/kfsobject.h"
#include "container/kfsapi.h"
#include "crypto/cryptofunctions.h"
#include "runtime/fileutil.h"
#include "tests/access/module_service.h"
#include "tests/support/kfs_user.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

// The processors this process may run on (its affinity mask).
int UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

constexpr size_t kPiece = 1 << 20;
using vynbench::kPassphrase;

uint64_t TotalBytes() {
    return vynbench::BenchBytes(uint64_t(1) << 30, kPiece);
}

// The run's containers and services, the two source files, and the keys of
// the containers made, so that they can be reopened.
class World : public vynbench::ContainerWorld {
public:
    ~World() override {
        for (KEY_HANDLE key : keys_)
            table().CryptDestroyObject(key);
    }

    // The source file of one kind, written once.
    const std::string& Source(bool compressible) {
        std::string& path = sources_[compressible ? 1 : 0];
        if (!path.empty())
            return path;
        path = File(compressible ? "source-text.bin" : "source-random.bin");
        FILE* f = fopen(path.c_str(), "wb");
        std::vector<uint8_t> piece(kPiece);
        std::mt19937_64 random(compressible ? 7 : 11);
        static const char* words[] = {"container ", "sector ", "seal ", "stream ", "catalogue ",
                                      "access ",    "key ",    "file ", "the ",    "of "};
        for (uint64_t at = 0; at < TotalBytes(); at += kPiece) {
            if (compressible) {
                size_t i = 0;
                while (i < kPiece)
                    for (const char* c = words[random() % 10]; *c != 0 && i < kPiece; ++c)
                        piece[i++] = static_cast<uint8_t>(*c);
            } else {
                for (size_t i = 0; i < kPiece; i += 8) {
                    const uint64_t x = random();
                    memcpy(piece.data() + i, &x, 8);
                }
            }
            fwrite(piece.data(), 1, kPiece, f);
        }
        fclose(f);
        return path;
    }

    // Remembers the key of a container made here, so that it can be reopened.
    void Remember(ContainerHandle handle) {
        iEncryptionKey* key = nullptr;
        if (SUCCEEDED(GetContainerKey(handle, &key))) {
            KEY_HANDLE copy = 0;
            if (SUCCEEDED(table().CryptCopyObject(key->GetKeyHandle(), &copy))) {
                keys_.push_back(copy);
                last_ = copy;
            }
            key->Release();
        }
    }
    // Opens the container unlocked with the key remembered last.
    HRESULT Reopen(const std::string& path, ContainerHandle* handle) {
        HRESULT hr = OpenContainerHandle(vyntest::Wide(path).c_str(), kOpenReadOnly, nullptr,
                                         nullptr, nullptr, nullptr, handle);
        if (FAILED(hr))
            return hr;
        (*handle)->container->SetReadOnly(FALSE);
        iEncryptionKey* key = nullptr;
        hr = GetContainerKey(*handle, &key);
        KEY_HANDLE copy = 0;
        if (SUCCEEDED(hr))
            hr = table().CryptCopyObject(last_, &copy);
        if (SUCCEEDED(hr))
            key->SetKeyHandle(copy);
        if (key != nullptr)
            key->Release();
        if (SUCCEEDED(hr))
            hr = dynamic_cast<CKfs*>((*handle)->container)->CompleteUnlock();
        return hr;
    }

private:
    std::string sources_[2];
    std::vector<KEY_HANDLE> keys_;
    KEY_HANDLE last_ = 0;
};

std::unique_ptr<World> g_world;

void Report(benchmark::State& state, uint64_t total) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(total) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

using vynbench::RunOrStop;

// Ours: add the source file into a new container and close it.
void OursAdd(benchmark::State& state, bool compressible) {
    World& world = *g_world;
    if (!world.ok())
        return state.SkipWithError("the crypto module did not start");
    const std::string& source = world.Source(compressible);
    const std::string path = world.File("bench.vyn");
    for (auto _ : state) {
        state.PauseTiming();
        RemoveFileIfExists(vyntest::Wide(path).c_str());
        state.ResumeTiming();
        ContainerHandle handle = nullptr;
        HRESULT hr = CreateContainerHandle(vyntest::Wide(path).c_str(), 0, nullptr, &handle);
        if (SUCCEEDED(hr)) {
            world.Remember(handle);
            hr = AddDiskFileToContainer(handle, vyntest::Wide(source).c_str(), L"data.bin", 0,
                                        nullptr, nullptr);
            HRESULT closed = CloseContainerHandle(handle, nullptr, nullptr);
            if (SUCCEEDED(hr))
                hr = closed;
        }
        if (FAILED(hr))
            return state.SkipWithError("adding failed");
    }
    Report(state, TotalBytes());
}

// Ours: reopen the container OursAdd left (checking its storage seal) and
// extract the file.
void OursExtract(benchmark::State& state, bool) {
    World& world = *g_world;
    const std::string path = world.File("bench.vyn"), out = world.File("extracted.bin");
    if (!world.ok() || !IsExistingFile(vyntest::Wide(path).c_str()))
        return state.SkipWithError("no container to read");
    for (auto _ : state) {
        state.PauseTiming();
        RemoveFileIfExists(vyntest::Wide(out).c_str());
        state.ResumeTiming();
        ContainerHandle handle = nullptr;
        HRESULT hr = world.Reopen(path, &handle);
        if (SUCCEEDED(hr))
            hr = ExtractContainerFileToDisk(handle, L"data.bin", vyntest::Wide(out).c_str(), 0,
                                            nullptr, nullptr);
        if (handle != nullptr)
            CloseContainerHandle(handle, nullptr, nullptr);
        if (FAILED(hr))
            return state.SkipWithError("extracting failed");
    }
    RemoveFileIfExists(vyntest::Wide(out).c_str());
    RemoveFileIfExists(vyntest::Wide(path).c_str());
    Report(state, TotalBytes());
}

void SevenZipAdd(benchmark::State& state, bool compressible) {
    const std::string& source = g_world->Source(compressible);
    const std::string archive = g_world->File("bench.7z");
    for (auto _ : state) {
        state.PauseTiming();
        remove(archive.c_str());
        state.ResumeTiming();
        if (!RunOrStop(state, {"7z", "a", std::string("-p") + kPassphrase, "-mhe=on", "-mx=1",
                               archive, source}))
            return;
    }
    Report(state, TotalBytes());
}

void SevenZipExtract(benchmark::State& state, bool) {
    const std::string archive = g_world->File("bench.7z"), out = g_world->File("7z-out");
    for (auto _ : state) {
        if (!RunOrStop(state,
                       {"7z", "x", "-y", std::string("-p") + kPassphrase, "-o" + out, archive}))
            return;
    }
    vyntest::RunProgram({"rm", "-rf", out, archive});
    Report(state, TotalBytes());
}

void GpgAdd(benchmark::State& state, bool compressible) {
    const std::string& source = g_world->Source(compressible);
    const std::string out = g_world->File("bench.gpg");
    for (auto _ : state) {
        state.PauseTiming();
        remove(out.c_str());
        state.ResumeTiming();
        if (!RunOrStop(state,
                       {"gpg", "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase",
                        kPassphrase, "--symmetric", "--compress-algo", "none", "-o", out, source}))
            return;
    }
    Report(state, TotalBytes());
}

void GpgExtract(benchmark::State& state, bool) {
    const std::string in = g_world->File("bench.gpg"), out = g_world->File("gpg-out.bin");
    for (auto _ : state) {
        if (!RunOrStop(state, {"gpg", "--batch", "--yes", "--pinentry-mode", "loopback",
                               "--passphrase", kPassphrase, "--decrypt", "-o", out, in}))
            return;
    }
    vyntest::RunProgram({"rm", "-f", out, in});
    Report(state, TotalBytes());
}

// ---- Many small files ----
//
// The same folder of 1 KiB files (10,000 by default, VYN_BENCH_SMALL_FILES
// sets another count; the "3x" pair takes three times as many) goes into a
// new container through the handle API and into a 7-Zip archive; the
// container is closed, reopened and listed, the archive listed with `7z l`.
// Ours as one operation (one batch: one commit at its end) and as separate
// adds that each commit, both against the same 7z run.

int SmallFileCount() {
    const char* text = getenv("VYN_BENCH_SMALL_FILES");
    const long count = text != nullptr ? strtol(text, nullptr, 10) : 10000;
    return count > 0 ? static_cast<int>(count) : 10000;
}

// 1 KiB of words, different in every file, as text files are.
std::string SmallFileText(int index) {
    static const char* words[] = {"container ", "sector ", "seal ", "stream ", "catalogue ",
                                  "access ",    "key ",    "file ", "the ",    "of "};
    std::mt19937 random(static_cast<unsigned>(index) + 1);
    std::string text;
    while (text.size() < 1024)
        text += words[random() % 10];
    text.resize(1024);
    return text;
}

// The folder of `count` files, written once per count.
std::string SmallFolder(int count) {
    const std::string folder = g_world->File("small-" + std::to_string(count));
    if (IsExistingFile(vyntest::Wide(folder + "/file-00000.txt").c_str()))
        return folder;
    vyntest::RunProgram({"mkdir", "-p", folder});
    for (int i = 0; i < count; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/file-%05d.txt", i);
        FILE* f = fopen((folder + name).c_str(), "wb");
        const std::string text = SmallFileText(i);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    return folder;
}

// Writes back what earlier steps left dirty, so that a timed run does not
// wait behind the writeback of the folder it reads or of an earlier run's
// output (a container add saves the random seed with fsync).
void SettleDisk() {
    sync();
}

// Adds the folder's files, closes, reopens and lists: the count listed, or -1.
int OursSmallFilesOnce(World& world, const std::string& folder, int count, bool oneOperation) {
    const std::string path = world.File("small.vyn");
    RemoveFileIfExists(vyntest::Wide(path).c_str());
    ContainerHandle handle = nullptr;
    HRESULT hr = CreateContainerHandle(vyntest::Wide(path).c_str(), 0, nullptr, &handle);
    if (FAILED(hr))
        return -1;
    world.Remember(handle);
    if (oneOperation)
        hr = BeginContainerBatch(handle);
    for (int i = 0; SUCCEEDED(hr) && i < count; ++i) {
        char disk[32];
        wchar_t name[32];
        snprintf(disk, sizeof disk, "/file-%05d.txt", i);
        swprintf(name, 32, L"file-%05d.txt", i);
        hr = AddDiskFileToContainer(handle, vyntest::Wide(folder + disk).c_str(), name, 0, nullptr,
                                    nullptr);
    }
    if (SUCCEEDED(hr) && oneOperation)
        hr = EndContainerBatch(handle);
    HRESULT closed = CloseContainerHandle(handle, nullptr, nullptr);
    if (FAILED(hr) || FAILED(closed))
        return -1;
    handle = nullptr;
    if (FAILED(world.Reopen(path, &handle)))
        return -1;
    int listed = 0;
    ContainerFind* find = nullptr;
    ContainerFindData found;
    HRESULT more = FindFirstContainerItem(handle, L"*", &find, &found);
    while (SUCCEEDED(more)) {
        ++listed;
        more = FindNextContainerItem(find, &found);
    }
    CloseContainerFind(find);
    CloseContainerHandle(handle, nullptr, nullptr);
    RemoveFileIfExists(vyntest::Wide(path).c_str());
    return listed;
}

void OursSmallFiles(benchmark::State& state, int count, bool oneOperation) {
    World& world = *g_world;
    if (!world.ok())
        return state.SkipWithError("the crypto module did not start");
    const std::string folder = SmallFolder(count); // before the timed loop
    for (auto _ : state) {
        state.PauseTiming();
        SettleDisk();
        state.ResumeTiming();
        if (OursSmallFilesOnce(world, folder, count, oneOperation) != count)
            return state.SkipWithError("small files failed");
    }
    state.counters["files"] = count;
}

void SevenZipSmallFiles(benchmark::State& state, int count) {
    const std::string folder = SmallFolder(count), archive = g_world->File("small.7z");
    for (auto _ : state) {
        state.PauseTiming();
        remove(archive.c_str());
        SettleDisk();
        state.ResumeTiming();
        if (!RunOrStop(state, {"7z", "a", std::string("-p") + kPassphrase, "-mhe=on", "-mx=1",
                               archive, folder + "/."}) ||
            !RunOrStop(state, {"7z", "l", std::string("-p") + kPassphrase, archive}))
            return;
    }
    remove(archive.c_str());
    state.counters["files"] = count;
}

void Ours_SmallFilesAsOne(benchmark::State& s) {
    OursSmallFiles(s, SmallFileCount(), true);
}
void Ours_SmallFilesSeparate(benchmark::State& s) {
    OursSmallFiles(s, SmallFileCount(), false);
}
void Ours_SmallFilesAsOne3x(benchmark::State& s) {
    OursSmallFiles(s, 3 * SmallFileCount(), true);
}
void SevenZip_SmallFilesAsOne(benchmark::State& s) {
    SevenZipSmallFiles(s, SmallFileCount());
}
// The same 7z run as the reference of the separate adds.
void SevenZip_SmallFilesSeparate(benchmark::State& s) {
    SevenZipSmallFiles(s, SmallFileCount());
}
void SevenZip_SmallFilesAsOne3x(benchmark::State& s) {
    SevenZipSmallFiles(s, 3 * SmallFileCount());
}

// ---- Peak memory ----
// Each side runs in a process of its own, started before the large
// benchmarks touch any memory: ours in a forked child that sets up the same
// world and adds the folder as one operation, 7z as `7z a` and `7z l`. The
// figure is the largest child's peak resident set (wait4).

long PeakOfChild(pid_t pid) {
    int status = 0;
    struct rusage usage = {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss; // KiB
}

long PeakOfProgram(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid > 0 ? PeakOfChild(pid) : -1;
}

void PrintPeakMemory() {
    const int count = SmallFileCount();
    long ours = -1, sevenZip = -1;
    {
        // The world of the whole run, and the folder, made before the child forks.
        g_world = std::make_unique<World>();
        const std::string folder = SmallFolder(count), archive = g_world->File("peak.7z");
        SettleDisk();
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // The child starts from the parent as it stands: the world set
            // up, nothing else done yet. It leaves without tearing it down.
            const int listed =
                g_world->ok() ? OursSmallFilesOnce(*g_world, folder, count, true) : -1;
            _exit(listed == count ? 0 : 1);
        }
        ours = pid > 0 ? PeakOfChild(pid) : -1;
        if (vyntest::HaveProgram("7z")) {
            const long add = PeakOfProgram({"7z", "a", std::string("-p") + kPassphrase, "-mhe=on",
                                            "-mx=1", archive, folder + "/."});
            const long list = PeakOfProgram({"7z", "l", std::string("-p") + kPassphrase, archive});
            sevenZip = add > list ? add : list;
            remove(archive.c_str());
        }
    }
    if (sevenZip < 0) {
        printf("peak resident set, %d files of 1 KiB as one operation: ours %.1f MiB; 7z is "
               "not installed, no reference\n",
               count, ours / 1024.0);
        return;
    }
    printf("peak resident set, %d files of 1 KiB as one operation: ours %.1f MiB, 7z %.1f MiB, "
           "ours/7z %.2f (goal: at most 2)\n",
           count, ours / 1024.0, sevenZip / 1024.0,
           ours > 0 && sevenZip > 0 ? static_cast<double>(ours) / sevenZip : 0.0);
}

void Ours_AddRandom(benchmark::State& s) {
    OursAdd(s, false);
}
void Ours_ExtractRandom(benchmark::State& s) {
    OursExtract(s, false);
}
void Ours_AddText(benchmark::State& s) {
    OursAdd(s, true);
}
void Ours_ExtractText(benchmark::State& s) {
    OursExtract(s, true);
}
void SevenZip_AddRandom(benchmark::State& s) {
    SevenZipAdd(s, false);
}
void SevenZip_ExtractRandom(benchmark::State& s) {
    SevenZipExtract(s, false);
}
void SevenZip_AddText(benchmark::State& s) {
    SevenZipAdd(s, true);
}
void SevenZip_ExtractText(benchmark::State& s) {
    SevenZipExtract(s, true);
}
void Gpg_AddRandom(benchmark::State& s) {
    GpgAdd(s, false);
}
void Gpg_ExtractRandom(benchmark::State& s) {
    GpgExtract(s, false);
}
void Gpg_AddText(benchmark::State& s) {
    GpgAdd(s, true);
}
void Gpg_ExtractText(benchmark::State& s) {
    GpgExtract(s, true);
}

#define VYN_API_BENCH(name)                                                                        \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()

// Each extraction follows the add that made its input.
VYN_API_BENCH(Ours_AddRandom);
VYN_API_BENCH(Ours_ExtractRandom);
VYN_API_BENCH(SevenZip_AddRandom);
VYN_API_BENCH(SevenZip_ExtractRandom);
VYN_API_BENCH(Gpg_AddRandom);
VYN_API_BENCH(Gpg_ExtractRandom);
VYN_API_BENCH(Ours_AddText);
VYN_API_BENCH(Ours_ExtractText);
VYN_API_BENCH(SevenZip_AddText);
VYN_API_BENCH(SevenZip_ExtractText);
VYN_API_BENCH(Gpg_AddText);
VYN_API_BENCH(Gpg_ExtractText);
VYN_API_BENCH(Ours_SmallFilesAsOne);
VYN_API_BENCH(Ours_SmallFilesSeparate);
VYN_API_BENCH(SevenZip_SmallFilesAsOne);
VYN_API_BENCH(SevenZip_SmallFilesSeparate);
VYN_API_BENCH(Ours_SmallFilesAsOne3x);
VYN_API_BENCH(SevenZip_SmallFilesAsOne3x);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Without 7z or gpg their reference cases skip, saying why.
    printf("nproc: %ld (online processors; the run is pinned when started under taskset: "
           "%d usable)\n",
           sysconf(_SC_NPROCESSORS_ONLN), UsableCpus());
    PrintPeakMemory();
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("SevenZip_", "7z", 22);
    reporter.PrintRatios("Gpg_", "gpg", 22);
    const auto times = reporter.Times();
    const auto one = times.find("Ours_SmallFilesAsOne"),
               three = times.find("Ours_SmallFilesAsOne3x");
    if (one != times.end() && three != times.end() && one->second > 0)
        printf("SmallFilesAsOne 3x the files / 1x time ratio: %.2f (linear: 3, goal: at most "
               "3.5)\n",
               three->second / one->second);
    g_world.reset();
    benchmark::Shutdown();
    return 0;
}
