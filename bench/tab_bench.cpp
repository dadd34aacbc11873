// Opening a container tab over a container of 10,000 items in its root: from
// OpenContainerTab (the container opened through a new open-container
// instance and its working copy, the folder model made and loaded, the tab's
// form, tool bar and items widget built) until the view has painted its first
// rows (its first row under the view's top-left corner, and the view drawn
// into an image). The tab is closed again, untimed, after every round.
//
// The reference in the same run is `7z l -p<passphrase>` of a 7z archive of
// the same 10,000 files (`7z a -p -mhe=on -mx=1`, made once from the same
// folder, so that listing has to decrypt the names too), run as a child
// process and timed by its wall time.
//
// Memory: both sides run as processes of their own and the figure is each
// process's peak resident set as wait4 reports it (getrusage's ru_maxrss of
// the child). Ours is this program started again in a mode that sets up the
// same world, opens the tab once and leaves; it also prints the growth of its
// peak resident set over its resident set just before opening (VmHWM after
// minus VmRSS before, from /proc/self/status), which leaves out the Qt
// application, the crypto module and the catalogue that every open shares.
//
// The same over a nested tree as users keep files (folders d0..d9, each
// with e0..e9, each with f0..f9, the files in the last level): 20,000 and
// 60,000 files of 1 KiB, each opened until painted against `7z l` of a 7z
// archive of the same tree. Opening 20,000 should stay within 3x of 7z, and
// 60,000 within 3.5x of 20,000.
//
// Adding to a container that is open in its tab, as the user adds a folder
// (the file manager's CopyItems into the tab's container, with the tab's
// folder model and views following every change): a nested tree of 10,000
// and of 30,000 files of 1 KiB, each into a new empty container opened in a
// tab (not timed), until the add has returned and the tab shows the new
// folder; against the same tree added through the handle API in one batch
// (the same folders made, each file added from disk). 10,000 should stay
// within 2x of the handle API, and 30,000 within 3.5x of 10,000. The
// progress dialog runs on a clock that never shows it, as in the file
// manager's benchmark.
//
// VYN_BENCH_ITEMS sets another number of items for the flat folder.
#include <benchmark/benchmark.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QWidget>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/accessops.h"
#include "bench/bench_items.h"
#include "bench/container_world.h"
#include "bench/quiet_progress.h"
#include "bench/ratio_reporter.h"
#include "browser/ContainerActionsWidget.h"
#include "browser/FileManager.h"
#include "browser/FileObjects.h"
#include "browser/ItemsWidget.h"
#include "browser/ListView.h"
#include "browser/TableView.h"
#include "browser/internal/ProgressClock.h"
#include "config/settings.h"
#include "container/kfsapi.h"
#include "container/manager/ContainerInstance.h"
#include "container/manager/VynManager.h"
#include "crypto/cryptofunctions.h"
#include "crypto/servicerecords.h"
#include "runtime/catalogue.h"
#include "tests/support/crypto_service.h"
#include "tests/support/kfs_user.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

const WCHAR kLogin[] = L"bob";
const WCHAR kPassword[] = L"Correct horse 9!";
// Set in the environment of the program started again for the peak of one
// open: the container to open.
const char kPeakVariable[] = "VYN_TAB_BENCH_PEAK_OF";

int Items() {
    return vynbench::BenchItems(10000);
}

std::string ItemName(int i) {
    return vynbench::BenchItemName(i, Items());
}

// The nested tree: 1,000 leaf folders d<i>/e<j>/f<k>, files per leaf each.
constexpr int kLeaves = 1000;
constexpr size_t kTreeFileSize = 1024;

std::string LeafPath(int leaf) {
    char path[32];
    snprintf(path, sizeof path, "d%d/e%d/f%d", leaf / 100, leaf / 10 % 10, leaf % 10);
    return path;
}

std::string LeafFile(int i) {
    char name[24];
    snprintf(name, sizeof name, "file-%03d.txt", i);
    return name;
}

// The progress dialogs' signals go to a relay that does nothing with them.
class Relay : public QObject {
    Q_OBJECT
public slots:
    void on_progressBarStarted() {}
    void on_progressBarEnded() {}
};

HRESULT NoProgress(void*, uint64_t, uint64_t) {
    return S_OK;
}

// Private hives and settings, the crypto module and the stand-in service
// holding bob's password key (so that opening needs no prompt), new
// containers given bob's password access, the catalogue over the source
// tree's resources and the application on the offscreen platform.
class World {
public:
    World() {
        hives_ = std::make_unique<vyntest::ScopedPrivateHives>(dir_.file("config"));
        env_.Set("TMP", dir_.path().c_str());
        const std::string noBus = "unix:path=" + dir_.file("no-system-bus");
        env_.Set("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str());
        catalogue_ =
            SUCCEEDED(CatalogOpenSimple(vyntest::Wide(VYN_BENCH_RESOURCES).c_str(),
                                        vyntest::Wide(VYN_BENCH_CATALOGUE).c_str(), nullptr));
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
        app_ = std::make_unique<QApplication>(argc_, argv_);
        settings_ = std::make_unique<vyntest::ScopedSettingsOverride>();
        settings_->Unfix(kSettingPBxIterationCount);
        settings_->SetDword(kSettingPBxIterationCount, 1000);
        FillCryptoFunctionList(&table_);
        started_ = SUCCEEDED(InitCryptoModule(&table_));
        if (!started_ || !catalogue_)
            return;
        service_ = std::make_unique<vyntest::CryptoService>();
        if (service_->status() != S_OK)
            return;
        IVQCA* service = service_->get();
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
        ok_ = SUCCEEDED(service->OpenPasswordKey(kLogin, kPassword, 0, 0, nullptr, nullptr, 0,
                                                 reinterpret_cast<const uint8_t*>(&bob), &held));
        window_ = std::make_unique<QWidget>();
        window_->resize(900, 600);
        previousClock_ = SetProgressClock(&clock_);
        ok_ = ok_ && SUCCEEDED(CFileManager::Instance()->Init(window_.get(), &relay_));
    }
    ~World() {
        SetProgressClock(previousClock_);
        window_.reset();
        CVynManagerHandler::DestroyInstance();
        user_.reset();
        SetContainerCryptoServiceForTesting(nullptr);
        service_.reset();
        if (started_)
            table_.CryptFinalize();
        if (catalogue_)
            CatalogClose();
    }
    bool ok() const { return ok_; }
    std::string File(const std::string& name) const { return dir_.file(name); }
    QWidget* window() const { return window_.get(); }

    // The folder of files, the container of the same files (closed, and once
    // opened and closed through an instance to see that it opens) and the 7z
    // archive of the same folder; made once. Empty when one could not be made.
    const std::string& Container() {
        if (!container_.empty() || !ok_ || tried_)
            return container_;
        tried_ = true;
        const std::string folder = dir_.file("items");
        if (mkdir(folder.c_str(), 0700) != 0)
            return container_;
        for (int i = 0; i < Items(); ++i) {
            const std::string path = folder + "/" + ItemName(i);
            FILE* f = fopen(path.c_str(), "wb");
            if (!f)
                return container_;
            fprintf(f, "the bytes of %s\n", ItemName(i).c_str());
            fclose(f);
        }
        const std::string path = dir_.file("bench.vyn");
        ContainerHandle handle = nullptr;
        HRESULT hr = CreateContainerHandle(vyntest::Wide(path).c_str(), 1, nullptr, &handle);
        if (SUCCEEDED(hr))
            hr = BeginContainerBatch(handle);
        for (int i = 0; SUCCEEDED(hr) && i < Items(); ++i) {
            char bytes[80];
            const int size =
                snprintf(bytes, sizeof bytes, "the bytes of %s\n", ItemName(i).c_str());
            CountedString data = CountedStringAllocBytes(bytes, size);
            hr = WriteContainerFileFromMemory(
                handle, data, vyntest::Wide("/" + ItemName(i)).c_str(), 0, nullptr, nullptr);
            CountedStringFree(data);
        }
        if (handle != nullptr && SUCCEEDED(hr))
            hr = EndContainerBatch(handle);
        if (!CloseCheckAndArchive(handle, hr, path, folder + "/.", dir_.file("bench.7z")))
            return container_;
        archive_ = dir_.file("bench.7z");
        container_ = path;
        return container_;
    }
    const std::string& Archive() const { return archive_; }

    // A disk folder holding the nested tree with perLeaf files in each leaf
    // folder; made once per size. Empty when it could not be made.
    std::string Tree(int perLeaf) {
        std::string& made = trees_[perLeaf];
        if (!made.empty())
            return made;
        const std::string root = dir_.file("tree" + std::to_string(perLeaf));
        const std::string bytes(kTreeFileSize, 'x');
        for (int leaf = 0; leaf < kLeaves; ++leaf) {
            const std::string folder = root + "/" + LeafPath(leaf);
            if (vyntest::RunProgram({"mkdir", "-p", folder}).exitCode != 0)
                return made;
            for (int i = 0; i < perLeaf; ++i) {
                FILE* f = fopen((folder + "/" + LeafFile(i)).c_str(), "wb");
                if (!f)
                    return made;
                fwrite(bytes.data(), 1, bytes.size(), f);
                fclose(f);
            }
        }
        made = root;
        return made;
    }

    // The tree added to a new container through the handle API in one batch
    // (the folders made, each file added from disk); the container is left
    // open in *handle.
    static HRESULT AddTreeThroughApi(const std::string& tree, int perLeaf, ContainerHandle handle) {
        HRESULT hr = BeginContainerBatch(handle);
        if (SUCCEEDED(hr))
            hr = CreateContainerFolder(handle, L"/tree");
        for (int leaf = 0; SUCCEEDED(hr) && leaf < kLeaves; ++leaf) {
            const std::string leafPath = LeafPath(leaf); // "dX/eY/fZ"
            if (leaf % 100 == 0)
                hr = CreateContainerFolder(handle,
                                           vyntest::Wide("/tree/" + leafPath.substr(0, 2)).c_str());
            if (SUCCEEDED(hr) && leaf % 10 == 0)
                hr = CreateContainerFolder(handle,
                                           vyntest::Wide("/tree/" + leafPath.substr(0, 5)).c_str());
            if (SUCCEEDED(hr))
                hr = CreateContainerFolder(handle, vyntest::Wide("/tree/" + leafPath).c_str());
            for (int i = 0; SUCCEEDED(hr) && i < perLeaf; ++i) {
                const std::string name = LeafPath(leaf) + "/" + LeafFile(i);
                hr = AddDiskFileToContainer(handle, vyntest::Wide(tree + "/" + name).c_str(),
                                            vyntest::Wide("/tree/" + name).c_str(),
                                            kContainerReplace, NoProgress, nullptr);
            }
        }
        const HRESULT ended = EndContainerBatch(handle);
        return FAILED(hr) ? hr : ended;
    }

    // A container of the nested tree (made through the handle API, closed,
    // and once opened through an instance to see that it opens) and a 7z
    // archive of the same tree; made once per size. Empty when one could not
    // be made.
    std::pair<std::string, std::string> TreeContainer(int perLeaf) {
        auto& made = treeContainers_[perLeaf];
        if (!made.first.empty() || !ok_)
            return made;
        const std::string tree = Tree(perLeaf);
        if (tree.empty())
            return made;
        const std::string path = dir_.file("tree" + std::to_string(perLeaf) + ".vyn");
        const std::string archive = dir_.file("tree" + std::to_string(perLeaf) + ".7z");
        ContainerHandle handle = nullptr;
        HRESULT hr = CreateContainerHandle(vyntest::Wide(path).c_str(), 1, nullptr, &handle);
        if (SUCCEEDED(hr))
            hr = AddTreeThroughApi(tree, perLeaf, handle);
        if (!CloseCheckAndArchive(handle, hr, path, tree, archive))
            return made;
        made = {path, archive};
        return made;
    }

private:
    // Closes the container made (handle may be null), sees that it opens
    // through an instance, and makes the 7z archive of the same source;
    // false, saying what failed, when one step did.
    static bool CloseCheckAndArchive(ContainerHandle handle, HRESULT hr, const std::string& path,
                                     const std::string& source, const std::string& archive) {
        if (handle != nullptr) {
            const HRESULT closed = CloseContainerHandle(handle, nullptr, nullptr);
            if (SUCCEEDED(hr))
                hr = closed;
        }
        if (SUCCEEDED(hr))
            hr = Opens(path);
        if (FAILED(hr)) {
            fprintf(stderr, "making %s: 0x%08X\n", path.c_str(), unsigned(hr));
            return false;
        }
        if (vyntest::RunProgram({"7z", "a", std::string("-p") + vynbench::kPassphrase, "-mhe=on",
                                 "-mx=1", archive, source})
                .exitCode != 0) {
            fprintf(stderr, "7z a failed\n");
            return false;
        }
        return true;
    }

    // Whether the container opens through an instance (a failed
    // OpenContainerTab would wait for the user to close its error box).
    static HRESULT Opens(const std::string& path) {
        QObject parent;
        CContainerInstance instance(&parent);
        HRESULT hr = instance.Init(&parent, vyntest::Wide(path).c_str());
        if (SUCCEEDED(hr))
            hr = instance.Open();
        if (SUCCEEDED(hr))
            hr = instance.Close();
        return hr;
    }

    vyntest::TempDir dir_;
    std::unique_ptr<vyntest::ScopedPrivateHives> hives_;
    vyntest::ScopedEnv env_;
    int argc_ = 1;
    char name_[16] = "tab_bench";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<vyntest::ScopedSettingsOverride> settings_;
    std::unique_ptr<vyntest::ScriptedKfsUser> user_;
    CryptoFunctionList table_ = {};
    bool started_ = false, catalogue_ = false, ok_ = false, tried_ = false;
    std::unique_ptr<vyntest::CryptoService> service_;
    std::unique_ptr<QWidget> window_;
    std::string container_, archive_;
    std::map<int, std::string> trees_;
    std::map<int, std::pair<std::string, std::string>> treeContainers_;
    vynbench::NoDialogClock clock_;
    ProgressClock* previousClock_ = nullptr;
    Relay relay_;
};

std::unique_ptr<World> g_world;

// Whether the shown view of the tab has painted a first row.
bool PaintedFirstRow(CContainerActionsWidget* tab) {
    CContainerItemsWidget* items = nullptr;
    if (FAILED(tab->GetItemsWidget(&items)) || !items)
        return false;
    auto* view = qobject_cast<QAbstractItemView*>(items->currentWidget());
    // Its first row laid out inside the viewport (an icon view places a
    // lone item away from the corner).
    if (!view || !view->model() || view->model()->rowCount(view->rootIndex()) == 0)
        return false;
    const QRect first = view->visualRect(view->model()->index(0, 0, view->rootIndex()));
    if (!first.isValid() || !view->viewport()->rect().intersects(first))
        return false;
    QImage image(view->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    view->viewport()->render(&image);
    return true;
}

// Opens the container's tab in the world's window and runs events until its
// view has painted its first rows; the tab, or null.
std::unique_ptr<CContainerActionsWidget> OpenUntilPainted(const std::string& path) {
    CContainerActionsWidget* opened = nullptr;
    if (FAILED(OpenContainerTab(g_world->window(), g_world->window(), vyntest::Wide(path).c_str(),
                                &opened)))
        return nullptr;
    std::unique_ptr<CContainerActionsWidget> tab(opened);
    tab->resize(800, 500);
    g_world->window()->show();
    CContainerItemsWidget* items = nullptr;
    if (FAILED(tab->GetItemsWidget(&items)) || !items)
        return nullptr;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 600000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (PaintedFirstRow(tab.get()))
            return tab;
    }
    return nullptr;
}

// Each round opens the container's tab until painted; the tab is closed
// again untimed.
void TimeOpens(benchmark::State& state, const std::string& path) {
    if (path.empty())
        return state.SkipWithError("the container could not be made");
    for (auto _ : state) {
        std::unique_ptr<CContainerActionsWidget> tab = OpenUntilPainted(path);
        if (!tab)
            return state.SkipWithError("the tab did not open or showed no rows");
        state.PauseTiming();
        tab.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}

void Ours_OpenTabFirstRows(benchmark::State& state) {
    TimeOpens(state, g_world->Container());
}

// Runs argv with its standard output on /dev/null (or into *output when not
// null) and returns its peak resident set in KiB, or -1 when it failed.
long RunForPeak(const std::vector<std::string>& argv, std::string* output = nullptr,
                const char* variable = nullptr, const std::string& value = "") {
    int pipeFds[2] = {-1, -1};
    if (output && pipe(pipeFds) != 0)
        return -1;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (output) {
            dup2(pipeFds[1], 1);
            close(pipeFds[0]);
            close(pipeFds[1]);
        } else {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
        }
        if (variable)
            setenv(variable, value.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (output) {
        close(pipeFds[1]);
        char buffer[256];
        ssize_t got;
        while (pid > 0 && (got = read(pipeFds[0], buffer, sizeof buffer)) > 0)
            output->append(buffer, size_t(got));
        close(pipeFds[0]);
    }
    int status = 0;
    struct rusage usage = {};
    if (pid <= 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

std::vector<std::string> SevenZipList() {
    return {"7z", "l", std::string("-p") + vynbench::kPassphrase, g_world->Archive()};
}

void SevenZip_OpenTabFirstRows(benchmark::State& state) {
    if (g_world->Container().empty())
        return state.SkipWithError("the archive could not be made");
    for (auto _ : state)
        if (RunForPeak(SevenZipList()) < 0)
            return state.SkipWithError("7z l failed");
}

BENCHMARK(Ours_OpenTabFirstRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(SevenZip_OpenTabFirstRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void OursOpenTree(benchmark::State& state, int perLeaf) {
    TimeOpens(state, g_world->TreeContainer(perLeaf).first);
}

void SevenZipOpenTree(benchmark::State& state, int perLeaf) {
    const std::string archive = g_world->TreeContainer(perLeaf).second;
    if (archive.empty())
        return state.SkipWithError("the tree's archive could not be made");
    for (auto _ : state)
        if (RunForPeak({"7z", "l", std::string("-p") + vynbench::kPassphrase, archive}) < 0)
            return state.SkipWithError("7z l failed");
}

// A new, empty container at path (closed).
HRESULT MakeEmptyContainer(const std::string& path) {
    unlink(path.c_str());
    ContainerHandle handle = nullptr;
    HRESULT hr = CreateContainerHandle(vyntest::Wide(path).c_str(), 1, nullptr, &handle);
    if (handle != nullptr) {
        const HRESULT closed = CloseContainerHandle(handle, nullptr, nullptr);
        if (SUCCEEDED(hr))
            hr = closed;
    }
    return hr;
}

void OursAddTree(benchmark::State& state, int perLeaf) {
    const std::string tree = g_world->Tree(perLeaf);
    if (tree.empty() || !g_world->ok())
        return state.SkipWithError("the tree or the world could not be made");
    const std::string path = g_world->File("added.vyn");
    CFileManager* files = CFileManager::Instance();
    for (auto _ : state) {
        state.PauseTiming();
        sync(); // what earlier steps left dirty is not waited for in the add
        CContainerActionsWidget* opened = nullptr;
        HRESULT hr = MakeEmptyContainer(path);
        if (SUCCEEDED(hr))
            hr = OpenContainerTab(g_world->window(), g_world->window(), vyntest::Wide(path).c_str(),
                                  &opened);
        if (FAILED(hr))
            return state.SkipWithError("the empty container's tab did not open");
        std::unique_ptr<CContainerActionsWidget> tab(opened);
        tab->resize(800, 500);
        g_world->window()->show();
        QCoreApplication::processEvents();
        CContainerInstance* instance = nullptr;
        GUID id = {};
        CVynManager* manager = nullptr;
        tab->GetContainerInstance(&instance);
        if (instance)
            instance->GetContainerId(&id);
        CVynManagerHandler::Instance()->FindManager(&id, &manager);
        CAbstractFile* source = nullptr;
        CAbstractFile* root = nullptr;
        hr = manager
                 ? files->CreateFileObject(vyntest::Wide(tree).c_str(), eFileObjectDisk, &source)
                 : E_FAIL;
        std::unique_ptr<CAbstractFile> sourceHolder(source);
        if (SUCCEEDED(hr))
            hr = files->CreateFileObject(L"/", eFileObjectContainer, &root);
        std::unique_ptr<CAbstractFile> rootHolder(root);
        if (SUCCEEDED(hr)) {
            root->SetManager(manager);
            hr = source->Refresh();
        }
        if (FAILED(hr))
            return state.SkipWithError("the add could not be prepared");
        state.ResumeTiming();
        QList<CAbstractFile*> list{source};
        hr = files->CopyItems(&list, root, &id, FALSE);
        if (FAILED(hr))
            return state.SkipWithError("adding the tree failed");
        QElapsedTimer timer;
        timer.start();
        while (!PaintedFirstRow(tab.get()) && timer.elapsed() < 600000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        state.PauseTiming();
        tab.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}

void ApiAddTree(benchmark::State& state, int perLeaf) {
    const std::string tree = g_world->Tree(perLeaf);
    if (tree.empty())
        return state.SkipWithError("the tree could not be made");
    const std::string path = g_world->File("api.vyn");
    for (auto _ : state) {
        state.PauseTiming();
        sync();
        unlink(path.c_str());
        ContainerHandle handle = nullptr;
        if (FAILED(CreateContainerHandle(vyntest::Wide(path).c_str(), 1, nullptr, &handle)))
            return state.SkipWithError("the container could not be made");
        state.ResumeTiming();
        const HRESULT hr = World::AddTreeThroughApi(tree, perLeaf, handle);
        state.PauseTiming();
        CloseContainerHandle(handle, nullptr, nullptr);
        state.ResumeTiming();
        if (FAILED(hr))
            return state.SkipWithError("adding through the handle API failed");
    }
}

void RegisterTreeBenchmarks() {
    for (int files : {20000, 60000}) {
        const std::string n = std::to_string(files);
        benchmark::RegisterBenchmark(("Ours_OpenTree" + n).c_str(), OursOpenTree, files / kLeaves)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("SevenZip_OpenTree" + n).c_str(), SevenZipOpenTree,
                                     files / kLeaves)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3)
            ->UseRealTime();
    }
    for (int files : {10000, 30000}) {
        const std::string n = std::to_string(files);
        benchmark::RegisterBenchmark(("Ours_AddTree" + n).c_str(), OursAddTree, files / kLeaves)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(2)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("Api_AddTree" + n).c_str(), ApiAddTree, files / kLeaves)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(2)
            ->UseRealTime();
    }
}

// "<what> <larger>/<smaller> time ratio: r (goal at most g)" for two of ours.
void PrintScaling(const vynbench::RatioReporter& reporter, const char* what, const char* larger,
                  const char* smaller, double goal) {
    const std::map<std::string, double> times = reporter.Times();
    const auto a = times.find(larger), b = times.find(smaller);
    if (a == times.end() || b == times.end() || b->second <= 0)
        return;
    printf("%s %s/%s time ratio: %.2f (goal at most %.1f)\n", what, a->first.c_str() + 5,
           b->first.c_str() + 5, a->second / b->second, goal);
}

// The program started again for the peak of one open: prints the growth of
// the peak resident set over the resident set just before opening, in KiB.
int PeakOfOneOpen(const char* path) {
    g_world = std::make_unique<World>();
    int code = 1;
    if (g_world->ok()) {
        const long before = vynbench::ProcStatusKiB("VmRSS");
        std::unique_ptr<CContainerActionsWidget> tab = OpenUntilPainted(path);
        if (tab) {
            printf("%ld\n", vynbench::ProcStatusKiB("VmHWM") - before);
            code = 0;
        }
    }
    fflush(stdout);
    _exit(code); // the peak is taken; the teardown is not measured
}

void PrintPeakMemory() {
    std::string growth;
    const long ours = RunForPeak({"/proc/self/exe"}, &growth, kPeakVariable, g_world->Container());
    const long sevenZip = RunForPeak(SevenZipList());
    printf("peak resident set (ru_maxrss of the child process): ours %.1f MiB (%.1f MiB of it "
           "grown while opening), 7z l %.1f MiB, ours/7z %.2f\n",
           ours / 1024.0, atol(growth.c_str()) / 1024.0, sevenZip / 1024.0,
           ours > 0 && sevenZip > 0 ? double(ours) / double(sevenZip) : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    if (const char* path = getenv(kPeakVariable))
        return PeakOfOneOpen(path);
    benchmark::Initialize(&argc, argv);
    if (!vyntest::HaveProgram("7z")) {
        fprintf(stderr, "7z is needed (scripts/install-deps installs it)\n");
        return 1;
    }
    g_world = std::make_unique<World>();
    printf("items: %d\n", Items());
    vynbench::PrintProcessors();
    vynbench::RatioReporter reporter;
    RegisterTreeBenchmarks();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("SevenZip_", "7z l", 16);
    reporter.PrintRatios("Api_", "handle API", 16);
    printf("goals: OpenTree20000 within 3x of 7z l, AddTree10000 within 2x of the handle API\n");
    PrintScaling(reporter, "opening a nested tree", "Ours_OpenTree60000", "Ours_OpenTree20000",
                 3.5);
    PrintScaling(reporter, "adding a nested tree with the tab open", "Ours_AddTree30000",
                 "Ours_AddTree10000", 3.5);
    if (!g_world->Container().empty())
        PrintPeakMemory();
    benchmark::Shutdown();
    g_world.reset();
    return 0;
}

#include "tab_bench.moc"
