// The folder model and its view with a folder of 65,535 items: the time from
// asking for the model of an open container to the first rows painted in a
// list view (the whole tree listed, its items made and sorted by name, the
// first batch of rows fetched and drawn), and the memory that takes. The
// reference, on the same names in the same run, is Qt's own QFileSystemModel
// showing a disk folder of as many files in the same kind of view. Each run
// prints its time, the growth of the resident set while it ran, and the
// process's peak resident set at the end; the ratio and the number of
// processors follow.
//
// A folder of 100,000 items cannot be made: a container's catalogue holds at
// most 65,535 entries (its record codec refuses more with 0x807A0083), so the
// default is the most a container holds. VYN_BENCH_ITEMS sets another number;
// the reference takes it whatever it is.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileSystemModel>
#include <QListView>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_items.h"
#include "bench/container_world.h"
#include "bench/ratio_reporter.h"
#include "browser/AbstractModel.h"
#include "browser/ListView.h"
#include "container/kfsapi.h"
#include "container/manager/VynManager.h"
#include "runtime/catalogue.h"
#include "tests/support/text.h"

namespace {

int Items() {
    return vynbench::BenchItems(65535);
}

std::string ItemName(int i) {
    return vynbench::BenchItemName(i, Items());
}

// Runs events until the view has painted rows.
bool WaitForFirstRows(QAbstractItemView* view, const QModelIndex& root) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 600000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (view->model()->rowCount(root) > 0 && view->indexAt(QPoint(5, 5)).isValid())
            return true;
    }
    return false;
}

class World : public vynbench::ContainerWorld {
public:
    World() {
        catalogue_ =
            SUCCEEDED(CatalogOpenSimple(vyntest::Wide(VYN_BENCH_RESOURCES).c_str(),
                                        vyntest::Wide(VYN_BENCH_CATALOGUE).c_str(), nullptr));
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
        application_ = std::make_unique<QApplication>(argc_, argv_);
    }
    ~World() override {
        CVynManagerHandler::DestroyInstance();
        if (catalogue_)
            CatalogClose();
    }

    // The container with the items in its root, open and current; made once.
    CVynManager* Container() {
        if (manager_ || !ok() || !catalogue_)
            return manager_;
        auto* manager = new CVynManager();
        ContainerHandle handle = nullptr;
        bool made = SUCCEEDED(manager->Create(vyntest::Wide(File("bench.vyn")).c_str(), nullptr)) &&
                    SUCCEEDED(manager->GetHandle(&handle)) &&
                    SUCCEEDED(BeginContainerBatch(handle));
        for (int i = 0; made && i < Items(); ++i) {
            const std::string path = "/" + ItemName(i);
            CountedString data = CountedStringAllocBytes(path.data(), path.size());
            const HRESULT hr = WriteContainerFileFromMemory(
                handle, data, vyntest::Wide(path).c_str(), kContainerReplace, nullptr, nullptr);
            CountedStringFree(data);
            made = SUCCEEDED(hr);
            if (!made)
                fprintf(stderr, "item %d: 0x%08X\n", i, unsigned(hr));
        }
        const HRESULT ended = handle ? EndContainerBatch(handle) : E_FAIL;
        if (made && FAILED(ended))
            fprintf(stderr, "committing the items: 0x%08X\n", unsigned(ended));
        made = made && SUCCEEDED(ended);
        if (!made) {
            delete manager;
            return nullptr;
        }
        GUID id = {};
        manager->GetContainerId(&id);
        CVynManagerHandler::Instance()->RegisterManager(manager, &id);
        CVynManagerHandler::Instance()->SetCurrentId(id);
        manager_ = manager;
        return manager_;
    }
    // The disk folder with the same names; made once.
    const std::string& DiskFolder() {
        if (folder_.empty()) {
            folder_ = File("disk");
            vyntest::RunProgram({"mkdir", "-p", folder_});
            for (int i = 0; i < Items(); ++i) {
                const std::string path = folder_ + "/" + ItemName(i);
                FILE* f = fopen(path.c_str(), "wb");
                if (f) {
                    fputs(path.c_str(), f);
                    fclose(f);
                }
            }
        }
        return folder_;
    }

private:
    int argc_ = 1;
    char name_[16] = "browser_bench";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
    bool catalogue_ = false;
    CVynManager* manager_ = nullptr;
    std::string folder_;
};

std::unique_ptr<World> g_world;

void ReportMemory(benchmark::State& state, long before) {
    state.counters["RSS growth MiB"] = double(vynbench::ProcStatusKiB("VmRSS") - before) / 1024.0;
    state.counters["peak RSS MiB"] = double(vynbench::ProcStatusKiB("VmHWM")) / 1024.0;
}

// Ours: the folder model made and loaded as the opening job does, shown in the
// tab's list view.
void Ours_FirstRowsShown(benchmark::State& state) {
    CVynManager* manager = g_world->Container();
    if (!manager)
        return state.SkipWithError("the container could not be made");
    const long before = vynbench::ProcStatusKiB("VmRSS");
    for (auto _ : state) {
        iAbstractModel* made = nullptr;
        if (FAILED(CreateFolderModel(manager, &made)) || FAILED(made->Refresh()))
            return state.SkipWithError("the folder model failed");
        std::unique_ptr<iAbstractModel> model(made);
        CListView view(nullptr);
        view.SetAbstractModel(model.get());
        view.resize(800, 600);
        view.show();
        if (!WaitForFirstRows(&view, QModelIndex()))
            return state.SkipWithError("no rows were shown");
        state.PauseTiming();
        ReportMemory(state, before);
        view.setModel(nullptr);
        model.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}

// Reference: Qt's file-system model over the disk folder in a list view.
void QFileSystemModel_FirstRowsShown(benchmark::State& state) {
    const QString folder = QString::fromStdString(g_world->DiskFolder());
    const long before = vynbench::ProcStatusKiB("VmRSS");
    for (auto _ : state) {
        QFileSystemModel model;
        const QModelIndex root = model.setRootPath(folder);
        QListView view;
        view.setModel(&model);
        view.setRootIndex(root);
        view.resize(800, 600);
        view.show();
        if (!WaitForFirstRows(&view, root))
            return state.SkipWithError("no rows were shown");
        state.PauseTiming();
        ReportMemory(state, before);
        state.ResumeTiming();
    }
}

BENCHMARK(Ours_FirstRowsShown)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(QFileSystemModel_FirstRowsShown)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    g_world = std::make_unique<World>();
    printf("items: %d\n", Items());
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("QFileSystemModel_", "QFileSystemModel", 16);
    printf("peak RSS of the run: %.1f MiB\n", double(vynbench::ProcStatusKiB("VmHWM")) / 1024.0);
    printf("nproc: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
    g_world.reset();
    benchmark::Shutdown();
    return 0;
}
