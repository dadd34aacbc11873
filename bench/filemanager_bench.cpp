// The file manager end to end, as the user drives it from a container's tab:
// a tree of 10,000 small files (d0..d9/e0..e9/f0..f9, ten files of 1 KiB in
// each leaf folder) and one file of 1 GiB of random data added from disk
// into a new container open in its tab (the open-container instance with its
// working copy, the folder model and both item views, built as the program
// builds a tab) through CFileManager::CopyItems, the tab then closed (the
// container's commit, seal and the working copy put in its place); and the
// same items extracted back to disk from a container open in its tab.
// References on the same data in the same run: 7-Zip (`7z a -p -mhe=on
// -mx=1`, `7z x`; its cases skip, saying so, without it), and for the tree's
// add the same add through the container handle API (one batch, each file
// added from disk with a progress callback, the container closed), which the
// file manager's add, with its progress dialog, should stay within 1.5x of.
// Each prints its time; the ratios and the number of processors follow at
// the end.
//
// The extraction starts from a tab that is open, as in the program, while
// `7z x` derives its key from the passphrase each time. The progress dialog
// runs on a clock that never shows it: shown, it would stay up its minimum
// display time, which is the interface's, not the transfer's. The dialog's
// start and end reach the tab's views as the program relays them.
//
// VYN_BENCH_BYTES sets the large file's size (bytes, a multiple of 1 MiB),
// VYN_BENCH_FILES the number of small files (ten to a leaf folder).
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

#include "access/accessops.h"
#include "bench/container_world.h"
#include "bench/quiet_progress.h"
#include "bench/ratio_reporter.h"
#include "browser/ContainerActionsWidget.h"
#include "browser/FileManager.h"
#include "browser/ItemsWidget.h"
#include "browser/ListView.h"
#include "browser/TableView.h"
#include "browser/internal/ProgressClock.h"
#include "config/settings.h"
#include "container/kfsapi.h"
#include "container/manager/ContainerInstance.h"
#include "container/manager/VynManager.h"
#include "crypto/servicerecords.h"
#include "runtime/catalogue.h"
#include "runtime/fileutil.h"
#include "tests/support/crypto_service.h"
#include "tests/support/text.h"

namespace {

constexpr uint64_t kPiece = 1 << 20;
constexpr size_t kSmallSize = 1024;
constexpr int kFilesPerFolder = 10;
const WCHAR kLogin[] = L"bob";
const WCHAR kPassword[] = L"Correct horse 9!";

uint64_t LargeBytes() {
    return vynbench::BenchBytes(uint64_t(1) << 30, kPiece);
}

int SmallFiles() {
    const char* text = getenv("VYN_BENCH_FILES");
    const int count = text != nullptr ? atoi(text) : 10000;
    return count > 0 ? count : 1;
}

// The small file i's place in the tree: "d4/e2/f7/file-04271.txt".
std::string SmallFilePath(int i) {
    const int leaf = i / kFilesPerFolder;
    char path[64];
    snprintf(path, sizeof path, "d%d/e%d/f%d/file-%05d.txt", leaf / 100 % 10, leaf / 10 % 10,
             leaf % 10, i);
    return path;
}

// The dialogs' start and end go to the open tab's views, as the program's
// view stack relays them.
class Relay : public QObject {
    Q_OBJECT
public:
    CContainerActionsWidget* tab = nullptr;
public slots:
    void on_progressBarStarted() { Views(1); }
    void on_progressBarEnded() { Views(0); }

private:
    void Views(int started) {
        CContainerItemsWidget* items = nullptr;
        if (!tab || FAILED(tab->GetItemsWidget(&items)) || !items)
            return;
        if (started) {
            items->GetTableView()->on_progressBarStarted();
            items->GetListView()->on_progressBarStarted();
        } else {
            items->GetTableView()->on_progressBarEnded();
            items->GetListView()->on_progressBarEnded();
        }
    }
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
        window_->resize(900, 600);
        // Containers open in tabs through their instances: bob's password
        // access on each new one, and his key held by the service, so that
        // opening needs no prompt.
        settings().Unfix(kSettingPBxIterationCount);
        settings().SetDword(kSettingPBxIterationCount, 1000);
        crypto_ = std::make_unique<vyntest::CryptoService>();
        if (crypto_->status() == S_OK) {
            SetContainerCryptoServiceForTesting(crypto_->get());
            user().addWrappings = [](IVQCA* s, iEncryptionKey* key, iCtlWrappings* wrappings) {
                key->SetId(nullptr);
                HRESULT hr = key->Generate(s, TRUE);
                if (SUCCEEDED(hr))
                    hr = AddPasswordAccess(s, wrappings, key, kLogin, 0, kPassword, nullptr, 0,
                                           nullptr);
                return hr;
            };
            GUID bob = {};
            ComputeNameGuid(kLogin, reinterpret_cast<uint8_t*>(&bob));
            KEY_HANDLE held = 0;
            keyHeld_ = SUCCEEDED(
                crypto_->get()->OpenPasswordKey(kLogin, kPassword, 0, 0, nullptr, nullptr, 0,
                                                reinterpret_cast<const uint8_t*>(&bob), &held));
        }
        previousClock_ = SetProgressClock(&clock_);
        initialised_ = SUCCEEDED(CFileManager::Instance()->Init(window_.get(), &relay_));
    }
    ~World() override {
        CloseTab();
        CloseContainer();
        CVynManagerHandler::DestroyInstance();
        SetProgressClock(previousClock_);
        if (catalogue_)
            CatalogClose();
    }
    bool ready() const { return ok() && initialised_ && catalogue_ && keyHeld_; }

    // The folder of small files and the large file, written once.
    const std::string& SmallFolder() {
        if (small_.empty()) {
            small_ = File("small");
            vyntest::RunProgram({"mkdir", "-p", small_});
            const std::string bytes(kSmallSize, 'x');
            for (int i = 0; i < SmallFiles(); ++i) {
                const std::string path = small_ + "/" + SmallFilePath(i);
                if (i % kFilesPerFolder == 0)
                    vyntest::RunProgram({"mkdir", "-p", path.substr(0, path.rfind('/'))});
                FILE* f = fopen(path.c_str(), "wb");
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
    CVynManager* NewContainer(const std::string& path) {
        CloseContainer();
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

    // The container at the path (closed) opened in a new tab of the window,
    // as the program opens it; its id. False when it did not open.
    bool OpenTab(const std::string& path, GUID* id) {
        CloseTab();
        CContainerActionsWidget* opened = nullptr;
        if (FAILED(OpenContainerTab(window_.get(), window_.get(), vyntest::Wide(path).c_str(),
                                    &opened)))
            return false;
        tab_.reset(opened);
        tab_->resize(800, 500);
        window_->show();
        QCoreApplication::processEvents();
        relay_.tab = opened;
        CContainerInstance* instance = nullptr;
        return SUCCEEDED(tab_->GetContainerInstance(&instance)) && instance &&
               SUCCEEDED(instance->GetContainerId(id));
    }
    // Closes the tab's container (its commit, seal and working copy put in
    // place), then the tab.
    HRESULT CloseTab() {
        HRESULT hr = S_OK;
        CContainerInstance* instance = nullptr;
        if (tab_ && SUCCEEDED(tab_->GetContainerInstance(&instance)) && instance)
            hr = instance->Close();
        relay_.tab = nullptr;
        tab_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return hr;
    }

    // Copies one item into the folder through the file manager.
    HRESULT Copy(const std::string& source, DWORD sourceKind, const std::string& folder,
                 DWORD folderKind, const GUID& container = GUID{}) {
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
            hr = files->CopyItems(&list, destination, &container, FALSE);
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
    vynbench::NoDialogClock clock_;
    ProgressClock* previousClock_ = nullptr;
    std::unique_ptr<vyntest::CryptoService> crypto_;
    std::unique_ptr<CContainerActionsWidget> tab_;
    bool initialised_ = false;
    bool catalogue_ = false;
    bool keyHeld_ = false;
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

// A new, empty container, closed, at the path; false when it could not be made.
bool MakeEmptyContainer(World& world, const std::string& path) {
    CVynManager* manager = world.NewContainer(path);
    if (!manager)
        return false;
    const HRESULT hr = manager->Close(0);
    world.CloseContainer();
    return SUCCEEDED(hr);
}

// Ours: a new container open in its tab (not timed), the source added
// through the file manager, the tab closed.
void OursAdd(benchmark::State& state, bool large) {
    World& world = *g_world;
    if (!world.ready())
        return state.SkipWithError(
            "the crypto module, the catalogue or the file manager did not start");
    const std::string& source = Source(large);
    const std::string path = world.File("bench.vyn");
    for (auto _ : state) {
        state.PauseTiming();
        GUID id = {};
        if (!MakeEmptyContainer(world, path) || !world.OpenTab(path, &id))
            return state.SkipWithError("the container did not open in its tab");
        SettleDisk();
        state.ResumeTiming();
        HRESULT hr = world.Copy(source, eFileObjectDisk, "/", eFileObjectContainer, id);
        const HRESULT closed = world.CloseTab();
        if (FAILED(hr) || FAILED(closed))
            return state.SkipWithError("adding failed");
    }
    Report(state, SourceBytes(large));
}

// Ours: the source added to a new container and the container opened in its
// tab (not timed), then extracted from the tab.
void OursExtract(benchmark::State& state, bool large) {
    World& world = *g_world;
    if (!world.ready())
        return state.SkipWithError(
            "the crypto module, the catalogue or the file manager did not start");
    const std::string& source = Source(large);
    const std::string name = source.substr(source.rfind('/') + 1);
    const std::string out = world.File("out");
    const std::string path = world.File("bench.vyn");
    for (auto _ : state) {
        state.PauseTiming();
        vyntest::RunProgram({"rm", "-rf", out});
        vyntest::RunProgram({"mkdir", "-p", out});
        CVynManager* manager = world.NewContainer(path);
        HRESULT hr =
            manager ? world.Copy(source, eFileObjectDisk, "/", eFileObjectContainer) : E_FAIL;
        if (SUCCEEDED(hr))
            hr = manager->Close(0);
        world.CloseContainer();
        GUID id = {};
        if (FAILED(hr) || !world.OpenTab(path, &id))
            return state.SkipWithError("the container did not open in its tab");
        SettleDisk();
        state.ResumeTiming();
        hr = world.Copy("/" + name, eFileObjectContainer, out, eFileObjectDisk, id);
        if (FAILED(hr))
            return state.SkipWithError("extracting failed");
    }
    world.CloseTab();
    vyntest::RunProgram({"rm", "-rf", out});
    Report(state, SourceBytes(large));
}

// The handle API's add of the same tree: a new container, the folders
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
        const std::string item = SmallFilePath(i);
        // A leaf's first file: its folders first, those missing.
        for (size_t slash = item.find('/');
             SUCCEEDED(hr) && i % kFilesPerFolder == 0 && slash != std::string::npos;
             slash = item.find('/', slash + 1)) {
            const std::wstring folderPath = name + L"/" + vyntest::Wide(item.substr(0, slash));
            uint32_t attributes = 0;
            if (FAILED(GetContainerItemAttributes(handle, folderPath.c_str(), &attributes)))
                hr = CreateContainerFolder(handle, folderPath.c_str());
        }
        if (SUCCEEDED(hr))
            hr = AddDiskFileToContainer(handle, vyntest::Wide(folder + "/" + item).c_str(),
                                        (name + L"/" + vyntest::Wide(item)).c_str(),
                                        kContainerReplace, NoProgress, nullptr);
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
