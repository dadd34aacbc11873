// The processor time an open container-open prompt costs while it waits for
// the user: CPU time of the whole process (CLOCK_PROCESS_CPUTIME_ID) during
// a few seconds of an open, untouched prompt, against the same wall time of an
// idle QEventLoop (the reference: what waiting costs the process at all) and
// of a loop that keeps calling processEvents (what a request slot that spins
// instead of sleeping would cost). Each benchmark reports the CPU seconds of
// one window as its time; the program then prints CPU time per wall second
// and the prompt's ratio to the idle loop, with `nproc`.
#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QTimer>

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "config/settings.h"
#include "crypto/cryptofunctions.h"
#include "crypto/servicerecords.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/support/crypto_service.h"
#include "tests/support/private_hives.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "widgets/OpenWndService.h"

namespace {

constexpr int kWindowMs = 3000;
// Time the prompt gets to be built and shown before its window starts.
constexpr int kSettleMs = 500;

// What `nproc` prints: the processors this process may run on.
int Nproc() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

double ProcessCpuSeconds() {
    timespec now = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::wstring Wide(const std::string& text) {
    return QString::fromStdString(text).toStdWString();
}

// The crypto module and service in private hives, the application object on
// the offscreen platform, the catalogue and resource folder of the source tree.
class World {
public:
    World() {
        hives_ = std::make_unique<vyntest::ScopedPrivateHives>(dir_.file("config"));
        env_.Set("TMP", dir_.path().c_str());
        const std::string noBus = "unix:path=" + dir_.file("no-system-bus");
        env_.Set("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str());
        env_.Set("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "prompt_bench";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        settings_ = std::make_unique<vyntest::ScopedSettingsOverride>();
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string catalogue(self, n > 0 ? static_cast<size_t>(n) : 0);
        catalogue = catalogue.substr(0, catalogue.rfind('/') + 1) + "vqml0409.mdb";
        CatalogOpenSimple(Wide(VYN_SOURCE_DIR "/resources").c_str(), Wide(catalogue).c_str(),
                          nullptr);
        FillCryptoFunctionList(&table_);
        started_ = SUCCEEDED(InitCryptoModule(&table_));
        if (!started_)
            return;
        service_ = std::make_unique<vyntest::CryptoService>();
        ok_ = service_->status() == S_OK;
        // One password access that no key at hand opens.
        access_.kind = kAccessKindPassword;
        access_.name = CountedStringDup(L"alice");
        memset(access_.accessId, 0x5A, sizeof access_.accessId);
    }
    ~World() {
        ClearAccessInfoFields(&access_);
        service_.reset();
        if (started_)
            table_.CryptFinalize();
        CatalogClose();
    }
    bool ok() const { return ok_; }
    IVQCA* service() const { return service_->get(); }
    VQCA_AccessInfo* access() { return &access_; }

private:
    vyntest::TempDir dir_;
    std::unique_ptr<vyntest::ScopedPrivateHives> hives_;
    vyntest::ScopedEnv env_;
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<vyntest::ScopedSettingsOverride> settings_;
    CryptoFunctionList table_ = {};
    bool started_ = false;
    std::unique_ptr<vyntest::CryptoService> service_;
    VQCA_AccessInfo access_ = {};
    bool ok_ = false;
};

std::unique_ptr<World> g_world;

// An open prompt, untouched for the window, then cancelled.
void Ours_OpenPrompt(benchmark::State& state) {
    if (!g_world->ok()) {
        state.SkipWithError("the crypto service did not start");
        return;
    }
    for (auto _ : state) {
        ComRef<iOpenWnd> prompt;
        unsigned flags = 0;
        if (FAILED(PrepareOpenWnd(g_world->service(), L"figures.vyn", L"Open", prompt.put(),
                                  &flags))) {
            state.SkipWithError("no prompt");
            return;
        }
        // The window starts once the dialog is built and shown.
        double start = 0, end = 0;
        QTimer::singleShot(kSettleMs, [&] { start = ProcessCpuSeconds(); });
        QTimer::singleShot(kSettleMs + kWindowMs, [&] {
            end = ProcessCpuSeconds();
            if (QWidget* modal = QApplication::activeModalWidget())
                static_cast<QDialog*>(modal)->reject();
        });
        GUID id = {};
        KEY_HANDLE key = 0;
        prompt->StartWndSync(0x300, g_world->access(), 1, nullptr, 0, 600000, &id, &key);
        state.SetIterationTime(end - start);
        prompt.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The reference: the GUI thread waiting in an event loop for the same time.
void Ref_IdleLoop(benchmark::State& state) {
    for (auto _ : state) {
        QEventLoop loop;
        QTimer::singleShot(kWindowMs, &loop, &QEventLoop::quit);
        const double before = ProcessCpuSeconds();
        loop.exec();
        state.SetIterationTime(ProcessCpuSeconds() - before);
    }
}

// What a wait that keeps processing events costs (a request slot spinning).
void Spin_ProcessEvents(benchmark::State& state) {
    for (auto _ : state) {
        bool done = false;
        QTimer::singleShot(kWindowMs, [&] { done = true; });
        const double before = ProcessCpuSeconds();
        while (!done)
            QCoreApplication::processEvents();
        state.SetIterationTime(ProcessCpuSeconds() - before);
    }
}

} // namespace

BENCHMARK(Ours_OpenPrompt)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(Ref_IdleLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(Spin_ProcessEvents)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    g_world = std::make_unique<World>();
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::map<std::string, double> times = reporter.Times(); // CPU ms per window
    printf("\nCPU time of the process per wall second, over %d ms windows (nproc %d):\n", kWindowMs,
           Nproc());
    for (const char* name : {"Ours_OpenPrompt", "Ref_IdleLoop", "Spin_ProcessEvents"}) {
        const auto found = times.find(name);
        if (found != times.end())
            printf("%-20s %.4f CPU s per s\n", name, found->second / kWindowMs);
    }
    const auto ours = times.find("Ours_OpenPrompt");
    const auto idle = times.find("Ref_IdleLoop");
    if (ours != times.end() && idle != times.end() && idle->second > 0)
        printf("open prompt / idle loop CPU ratio: %.2f\n", ours->second / idle->second);
    benchmark::Shutdown();
    g_world.reset();
    return 0;
}
