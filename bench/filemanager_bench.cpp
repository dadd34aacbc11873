// The file manager end to end, as the browser drives it: a folder of 10,000
// small files and one file of 1 GiB of random data added from disk into a new
// container through CFileManager::CopyItems, the container then closed (its
// commit and storage seal); and the same items extracted back to disk from an
// open container. References on the same data in the same run: 7-Zip
// (`7z a -p -mhe=on -mx=1`, `7z x`; its cases skip, saying so, without it),
// and for the folder's add the same add through the container handle API
// (one batch, each file added from disk with a progress callback, the
// container closed), which the file manager's add, with its progress
// dialog, should stay within 1.5x of. Each prints its time; the ratios and
// the number of processors follow at the end.
//
// The extraction starts from a container that is open and unlocked, as in the
// browser, while `7z x` derives its key from the passphrase each time. The
// progress dialog runs on a clock that never shows it: shown, it would stay
// up its minimum display time, which is the interface's, not the transfer's.
//
// VYN_BENCH_BYTES sets the large file's size (bytes, a multiple of 1 MiB),
// VYN_BENCH_FILES the number of small files.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWidget>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/container_world.h"
#include "bench/ratio_reporter.h"
#include "browser/FileManager.h"
#include "browser/internal/ProgressClock.h"
#include "container/kfsapi.h"
#include "container/manager/VynManager.h"
#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "tests/support/text.h"

namespace {

constexpr uint64_t kPiece = 1 << 20;
constexpr size_t kSmallSize = 100;

uint64_t LargeBytes() {
    return vynbench::BenchBytes(uint64_t(1) << 30, kPiece);
}

int SmallFiles() {
    const char* text = getenv("VYN_BENCH_FILES");
    const int count = text != nullptr ? atoi(text) : 10000;
    return count > 0 ? count : 1;
}

// Events run at each report; the dialog never appears.
class NoDialogClock : public ProgressClock {
public:
    void SingleShot(QObject*, int, std::function<void()>) override {}
    void ProcessEvents(int maxMs) override {
        QCoreApplication::processEvents(QEventLoop::AllEvents, maxMs);
    }
    void WaitEvents(int) override {}
};

// The dialogs' signals go to a relay that does nothing with them.
class Relay : public QObject {
    Q_OBJECT
public slots:
    void on_progressBarStarted() {}
    void on_progressBarEnded() {}
};

// The run's containers, the application with the file manager's window, and
// the two sources on disk.
class World : public vynbench::ContainerWorld {
public:
    World() {
        // The forms (the progress dialog's) and texts of the source tree.
        catalogue_ =
            SUCCEEDED(CatalogOpenSimple(vyntest::Wide(VYN_BENCH_RESOURCES).c_str(),
                                        vyntest::Wide(VYN_BENCH_CATALOGUE).c_str(), nullptr));
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
        application_ = std::make_unique<QApplication>(argc_, argv_);
        window_ = std::make_unique<QWidget>();
        previousClock_ = SetProgressClock(&clock_);
        initialised_ = SUCCEEDED(CFileManager::Instance()->Init(window_.get(), &relay_));
    }
    ~World() override {
        CloseContainer();
        CVynManagerHandler::DestroyInstance();
        SetProgressClock(previousClock_);
        if (catalogue_)
            CatalogClose();
    }
    bool ready() const { return ok() && initialised_ && catalogue_; }

    // The folder of small files and the large file, written once.
    const std::string& SmallFolder() {
        if (small_.empty()) {
            small_ = File("small");
            vyntest::RunProgram({"mkdir", "-p", small_});
            const std::string bytes(kSmallSize, 'x');
            for (int i = 0; i < SmallFiles(); ++i) {
                char name[32];
                snprintf(name, sizeof name, "/file-%05d.txt", i);
                FILE* f = fopen((small_ + name).c_str(), "wb");
                fwrite(bytes.data(), 1, bytes.size(), f);
                fclose(f);
            }
        }
        return small_;
    }
    const std::string& LargeFile() {
        if (large_.empty()) {
            large_ = File("large.bin");
            FILE* f = fopen(large_.c_str(), "wb");
            std::vector<uint8_t> piece(kPiece);
            std::mt19937_64 random(11);
            for (uint64_t at = 0; at < LargeBytes(); at += kPiece) {
                for (size_t i = 0; i < kPiece; i += 8) {
                    const uint64_t x = random();
                    memcpy(piece.data() + i, &x, 8);
                }
                fwrite(piece.data(), 1, kPiece, f);
            }
            fclose(f);
        }
        return large_;
    }

    // A new, empty container, open and current; the one before is closed.
    CVynManager* NewContainer() {
        CloseContainer();
        const std::string path = File("bench.vyn");
        RemoveFileIfExists(vyntest::Wide(path).c_str());
        auto* manager = new CVynManager();
        if (FAILED(manager->Create(vyntest::Wide(path).c_str(), nullptr))) {
            delete manager;
            return nullptr;
        }
        GUID id = {};
        manager->GetContainerId(&id);
        CVynManagerHandler::Instance()->RegisterManager(manager, &id);
        CVynManagerHandler::Instance()->SetCurrentId(id);
        id_ = id;
        return manager;
    }
    void CloseContainer() {
        static const GUID zero = {};
        if (memcmp(&id_, &zero, sizeof zero) != 0)
            CVynManagerHandler::Instance()->UnregisterManager(&id_);
        CVynManagerHandler::Instance()->SetCurrentId(zero);
        id_ = zero;
    }

    // Copies one item into the folder through the file manager.
    HRESULT Copy(const std::string& source, DWORD sourceKind, const std::string& folder,
                 DWORD folderKind) {
        CFileManager* files = CFileManager::Instance();
        CAbstractFile* item = nullptr;
        CAbstractFile* destination = nullptr;
        HRESULT hr = files->CreateFileObject(vyntest::Wide(source).c_str(), sourceKind, &item);
        if (SUCCEEDED(hr))
            hr = files->CreateFileObject(vyntest::Wide(folder).c_str(), folderKind, &destination);
        if (SUCCEEDED(hr))
            hr = item->Refresh();
        if (SUCCEEDED(hr)) {
            QList<CAbstractFile*> list{item};
            const GUID current = {};
            hr = files->CopyItems(&list, destination, &current, FALSE);
        }
        delete item;
        delete destination;
        return hr;
    }

private:
    int argc_ = 1;
    char name_[24] = "filemanager_bench";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
    std::unique_ptr<QWidget> window_;
    Relay relay_;
    NoDialogClock clock_;
    ProgressClock* previousClock_ = nullptr;
    bool initialised_ = false;
    bool catalogue_ = false;
    GUID id_ = {};
    std::string small_, large_;
};

std::unique_ptr<World> g_world;

// Writes back what earlier steps left dirty (the folder just written, the
// container of the run before), so that a timed add does not wait behind it.
void SettleDisk() {
    sync();
}

void Report(benchmark::State& state, uint64_t total) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(total) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

const std::string& Source(bool large) {
    return large ? g_world->LargeFile() : g_world->SmallFolder();
}

uint64_t SourceBytes(bool large) {
    return large ? LargeBytes() : uint64_t(SmallFiles()) * kSmallSize;
}

// Ours: a new container, the source added through the file manager, the
// container closed.
void OursAdd(benchmark::State& state, bool large) {
    World& world = *g_world;
    if (!world.ready())
        return state.SkipWithError(
            "the crypto module, the catalogue or the file manager did not start");
    const std::string& source = Source(large);
    for (auto _ : state) {
        state.PauseTiming();
        SettleDisk();
        state.ResumeTiming();
        CVynManager* manager = world.NewContainer();
        HRESULT hr =
            manager ? world.Copy(source, eFileObjectDisk, "/", eFileObjectContainer) : E_FAIL;
        if (SUCCEEDED(hr))
            hr = manager->Close(0);
        if (FAILED(hr))
            return state.SkipWithError("adding failed");
        state.PauseTiming();
        world.CloseContainer();
        state.ResumeTiming();
    }
    Report(state, SourceBytes(large));
}

// Ours: the source added to an open container (not timed), then extracted.
void OursExtract(benchmark::State& state, bool large) {
    World& world = *g_world;
    if (!world.ready())
        return state.SkipWithError(
            "the crypto module, the catalogue or the file manager did not start");
    const std::string& source = Source(large);
    const std::string name = source.substr(source.rfind('/') + 1);
    const std::string out = world.File("out");
    for (auto _ : state) {
        state.PauseTiming();
        vyntest::RunProgram({"rm", "-rf", out});
        vyntest::RunProgram({"mkdir", "-p", out});
        CVynManager* manager = world.NewContainer();
        HRESULT hr =
            manager ? world.Copy(source, eFileObjectDisk, "/", eFileObjectContainer) : E_FAIL;
        state.ResumeTiming();
        if (SUCCEEDED(hr))
            hr = world.Copy("/" + name, eFileObjectContainer, out, eFileObjectDisk);
        if (FAILED(hr))
            return state.SkipWithError("extracting failed");
    }
    world.CloseContainer();
    vyntest::RunProgram({"rm", "-rf", out});
    Report(state, SourceBytes(large));
}

// The handle API's add of the same folder: a new container, the folder
// made, each file added from disk as the file manager adds it (replacing,
// with a progress callback), all in one batch, the container closed.
HRESULT NoProgress(void*, uint64_t, uint64_t) {
    return S_OK;
}

HRESULT ApiAddFolderOnce(World& world, const std::string& folder) {
    const std::string path = world.File("api.vyn");
    RemoveFileIfExists(vyntest::Wide(path).c_str());
    ContainerHandle handle = nullptr;
    HRESULT hr = CreateContainerHandle(vyntest::Wide(path).c_str(), 0, nullptr, &handle);
    if (FAILED(hr))
        return hr;
    const std::wstring name = vyntest::Wide(folder.substr(folder.rfind('/') + 1));
    hr = BeginContainerBatch(handle);
    if (SUCCEEDED(hr))
        hr = CreateContainerFolder(handle, name.c_str());
    for (int i = 0; SUCCEEDED(hr) && i < SmallFiles(); ++i) {
        char disk[32];
        wchar_t item[32];
        snprintf(disk, sizeof disk, "/file-%05d.txt", i);
        swprintf(item, 32, L"/file-%05d.txt", i);
        hr = AddDiskFileToContainer(handle, vyntest::Wide(folder + disk).c_str(),
                                    (name + item).c_str(), kContainerReplace, NoProgress, nullptr);
    }
    const HRESULT ended = EndContainerBatch(handle);
    const HRESULT closed = CloseContainerHandle(handle, nullptr, nullptr);
    RemoveFileIfExists(vyntest::Wide(path).c_str());
    return FAILED(hr) ? hr : FAILED(ended) ? ended : closed;
}

void ApiAdd(benchmark::State& state) {
    World& world = *g_world;
    if (!world.ready())
        return state.SkipWithError(
            "the crypto module, the catalogue or the file manager did not start");
    const std::string& source = world.SmallFolder();
    for (auto _ : state) {
        state.PauseTiming();
        SettleDisk();
        state.ResumeTiming();
        if (FAILED(ApiAddFolderOnce(world, source)))
            return state.SkipWithError("adding through the handle API failed");
    }
    Report(state, SourceBytes(false));
}

void SevenZipAdd(benchmark::State& state, bool large) {
    const std::string& source = Source(large);
    const std::string archive = g_world->File(large ? "large.7z" : "small.7z");
    for (auto _ : state) {
        state.PauseTiming();
        remove(archive.c_str());
        state.ResumeTiming();
        if (!vynbench::RunOrStop(state, {"7z", "a", std::string("-p") + vynbench::kPassphrase,
                                         "-mhe=on", "-mx=1", archive, source}))
            return;
    }
    Report(state, SourceBytes(large));
}

void SevenZipExtract(benchmark::State& state, bool large) {
    const std::string archive = g_world->File(large ? "large.7z" : "small.7z");
    const std::string out = g_world->File("7z-out");
    for (auto _ : state) {
        state.PauseTiming();
        vyntest::RunProgram({"rm", "-rf", out});
        state.ResumeTiming();
        if (!vynbench::RunOrStop(state, {"7z", "x", "-y", std::string("-p") + vynbench::kPassphrase,
                                         "-o" + out, archive}))
            return;
    }
    // The archive stays for the next repetition; the world's folder goes at the end.
    vyntest::RunProgram({"rm", "-rf", out});
    Report(state, SourceBytes(large));
}

void Ours_AddSmallFiles(benchmark::State& s) {
    OursAdd(s, false);
}
void Api_AddSmallFiles(benchmark::State& s) {
    ApiAdd(s);
}
void Ours_ExtractSmallFiles(benchmark::State& s) {
    OursExtract(s, false);
}
void SevenZip_AddSmallFiles(benchmark::State& s) {
    SevenZipAdd(s, false);
}
void SevenZip_ExtractSmallFiles(benchmark::State& s) {
    SevenZipExtract(s, false);
}
void Ours_AddLargeFile(benchmark::State& s) {
    OursAdd(s, true);
}
void Ours_ExtractLargeFile(benchmark::State& s) {
    OursExtract(s, true);
}
void SevenZip_AddLargeFile(benchmark::State& s) {
    SevenZipAdd(s, true);
}
void SevenZip_ExtractLargeFile(benchmark::State& s) {
    SevenZipExtract(s, true);
}

#define VYN_FILES_BENCH(name)                                                                      \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()

// Each 7-Zip extraction follows the add that made its archive.
VYN_FILES_BENCH(Ours_AddSmallFiles);
VYN_FILES_BENCH(Api_AddSmallFiles);
VYN_FILES_BENCH(Ours_ExtractSmallFiles);
VYN_FILES_BENCH(SevenZip_AddSmallFiles);
VYN_FILES_BENCH(SevenZip_ExtractSmallFiles);
VYN_FILES_BENCH(Ours_AddLargeFile);
VYN_FILES_BENCH(Ours_ExtractLargeFile);
VYN_FILES_BENCH(SevenZip_AddLargeFile);
VYN_FILES_BENCH(SevenZip_ExtractLargeFile);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Without 7z its reference cases skip, saying why.
    g_world = std::make_unique<World>();
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("SevenZip_", "7z", 18);
    reporter.PrintRatios("Api_", "handle API", 18);
    vynbench::PrintProcessors();
    g_world.reset();
    benchmark::Shutdown();
    return 0;
}

#include "filemanager_bench.moc"
