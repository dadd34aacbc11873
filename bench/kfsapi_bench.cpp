// The container handle API end to end: 1 GiB of random or compressible data
// added from a disk file into a new container and the container closed (its
// commit and storage seal), then reopened and the file extracted to disk; and
// 10,000 small files added from memory, then listed. References on the same
// data in the same run: 7-Zip (`7z a -p -mhe=on -mx=1`, `7z x`, `7z l`) and
// GnuPG (`gpg --symmetric --compress-algo none`, `gpg --decrypt`). Each
// prints its time; the ratios follow at the end.
//
// VYN_BENCH_BYTES overrides the size (bytes, a multiple of 1 MiB).
#include <benchmark/benchmark.h>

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

constexpr size_t kPiece = 1 << 20;
constexpr int kSmallFiles = 10000;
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

// Ours: 10,000 files of 100 bytes added from memory into a new container
// (each add commits), then listed with a find over "*".
void Ours_SmallFiles(benchmark::State& state) {
    World& world = *g_world;
    if (!world.ok())
        return state.SkipWithError("the crypto module did not start");
    const std::string path = world.File("small.vyn");
    std::vector<uint8_t> bytes(100, 'x');
    CountedString data = CountedStringAllocBytes(bytes.data(), bytes.size());
    for (auto _ : state) {
        state.PauseTiming();
        RemoveFileIfExists(vyntest::Wide(path).c_str());
        state.ResumeTiming();
        ContainerHandle handle = nullptr;
        HRESULT hr = CreateContainerHandle(vyntest::Wide(path).c_str(), 0, nullptr, &handle);
        for (int i = 0; SUCCEEDED(hr) && i < kSmallFiles; ++i) {
            wchar_t name[32];
            swprintf(name, 32, L"file-%05d.txt", i);
            hr = WriteContainerFileFromMemory(handle, data, name, 0, nullptr, nullptr);
        }
        int listed = 0;
        ContainerFind* find = nullptr;
        ContainerFindData found;
        HRESULT more = SUCCEEDED(hr) ? FindFirstContainerItem(handle, L"*", &find, &found) : hr;
        while (SUCCEEDED(more)) {
            ++listed;
            more = FindNextContainerItem(find, &found);
        }
        CloseContainerFind(find);
        if (handle != nullptr)
            CloseContainerHandle(handle, nullptr, nullptr);
        if (FAILED(hr) || listed != kSmallFiles)
            return state.SkipWithError("small files failed");
    }
    CountedStringFree(data);
    RemoveFileIfExists(vyntest::Wide(path).c_str());
}

// 7-Zip: the same 10,000 files from a folder into an archive, then listed.
void SevenZip_SmallFiles(benchmark::State& state) {
    const std::string folder = g_world->File("small"), archive = g_world->File("small.7z");
    vyntest::RunProgram({"mkdir", "-p", folder});
    for (int i = 0; i < kSmallFiles; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/file-%05d.txt", i);
        FILE* f = fopen((folder + name).c_str(), "wb");
        fwrite(std::string(100, 'x').data(), 1, 100, f);
        fclose(f);
    }
    for (auto _ : state) {
        state.PauseTiming();
        remove(archive.c_str());
        state.ResumeTiming();
        if (!RunOrStop(state, {"7z", "a", std::string("-p") + kPassphrase, "-mhe=on", "-mx=1",
                               archive, folder + "/."}) ||
            !RunOrStop(state, {"7z", "l", std::string("-p") + kPassphrase, archive}))
            return;
    }
    vyntest::RunProgram({"rm", "-rf", folder, archive});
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
VYN_API_BENCH(Ours_SmallFiles);
VYN_API_BENCH(SevenZip_SmallFiles);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!vyntest::HaveProgram("7z") || !vyntest::HaveProgram("gpg")) {
        fprintf(stderr, "7z and gpg are needed (scripts/install-deps installs them)\n");
        return 1;
    }
    g_world = std::make_unique<World>();
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("SevenZip_", "7z", 16);
    reporter.PrintRatios("Gpg_", "gpg", 16);
    g_world.reset();
    benchmark::Shutdown();
    return 0;
}
