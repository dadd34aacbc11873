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
// VYN_BENCH_ITEMS sets another number of items.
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
#include <memory>
#include <string>
#include <vector>

#include "access/accessops.h"
#include "bench/bench_items.h"
#include "bench/container_world.h"
#include "bench/ratio_reporter.h"
#include "browser/ContainerActionsWidget.h"
#include "browser/ItemsWidget.h"
#include "browser/ListView.h"
#include "browser/TableView.h"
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
    }
    ~World() {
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
        if (handle != nullptr) {
            if (SUCCEEDED(hr))
                hr = EndContainerBatch(handle);
            const HRESULT closed = CloseContainerHandle(handle, nullptr, nullptr);
            if (SUCCEEDED(hr))
                hr = closed;
        }
        if (SUCCEEDED(hr))
            hr = Opens(path);
        if (FAILED(hr)) {
            fprintf(stderr, "making the container: 0x%08X\n", unsigned(hr));
            return container_;
        }
        archive_ = dir_.file("bench.7z");
        if (vyntest::RunProgram({"7z", "a", std::string("-p") + vynbench::kPassphrase, "-mhe=on",
                                 "-mx=1", archive_, folder + "/."})
                .exitCode != 0) {
            fprintf(stderr, "7z a failed\n");
            return container_;
        }
        container_ = path;
        return container_;
    }
    const std::string& Archive() const { return archive_; }

private:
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
};

std::unique_ptr<World> g_world;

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
        auto* view = qobject_cast<QAbstractItemView*>(items->currentWidget());
        if (view && view->model() && view->model()->rowCount(view->rootIndex()) > 0 &&
            view->indexAt(QPoint(5, 5)).isValid()) {
            QImage image(view->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
            view->viewport()->render(&image);
            return tab;
        }
    }
    return nullptr;
}

void Ours_OpenTabFirstRows(benchmark::State& state) {
    const std::string& path = g_world->Container();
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
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("SevenZip_", "7z l", 16);
    if (!g_world->Container().empty())
        PrintPeakMemory();
    benchmark::Shutdown();
    g_world.reset();
    return 0;
}
