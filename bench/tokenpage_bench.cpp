// CPU time of the token page left open (it reads the token list about once a
// second) against OpenSC's `pkcs11-tool -L` run once a second on the same
// SoftHSM module for the same span. Ours is the CPU time of this whole
// process while the page shows (every thread: the page, the crypto service
// and the module); the reference is the CPU time of the pkcs11-tool runs
// (their children's rusage). Both are CPU seconds, not wall time; the ratio
// line divides ours by the reference's.
//
// The span is 60 s each; VYN_BENCH_SECONDS shortens it for a quick look. The
// page runs in a wizard of its own on Qt's offscreen platform, on a private
// machine configuration with one SoftHSM token holding one key.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/time.h>

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "config/settings.h"
#include "cryptoservice/cryptoservice.h"
#include "runtime/catalogue.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/softhsm.h"
#include "tests/support/tempdir.h"
#include "wizards/WPgIntro.h"
#include "wizards/WPgTokenP11.h"
#include "wizards/WizardPageTables.h"

namespace {

IVQCA* g_service = nullptr;

std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

int Seconds() {
    const char* text = getenv("VYN_BENCH_SECONDS");
    const int seconds = text != nullptr ? atoi(text) : 0;
    return seconds > 0 ? seconds : 60;
}

double CpuSeconds(int who) {
    struct rusage usage {};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

const VQWizPageEntry kPages[] = {
    {100, CreateTokenPage, nullptr, kWizNextFollowing, kWizOptAutoNext},
    {101, CreateIntroPage, nullptr, 101, kWizOptBack | kWizOptFinal},
};

class CBenchWizard : public CVQWizardSheetTpl<CBenchWizard, 0, 393401, 0>,
                     public virtual CVQInternalComRootTpl<CBenchWizard> {
public:
    VQ_COM_ROOT_IUNKNOWN(CBenchWizard)
    VQ_INTERFACE_MAP_BEGIN(iVQWizSheet)
    VQ_INTERFACE_ENTRY(iVQWizSheet)
    VQ_INTERFACE_MAP_END()

    HRESULT GetPageTable() override { return BuildWizPageTable(kPages, 2, &m_pages, &m_count); }
    HRESULT OnPageInit(int32_t id) override {
        if (id == 100 && !filled_) {
            filled_ = true;
            auto* record = static_cast<CVQUI_WPG_TokenP11_Datas*>(FindEntry(100)->page->GetDatas());
            g_service->AddRef();
            record->service = g_service;
            record->chainCheckOff = 1;
        }
        return S_OK;
    }

private:
    bool filled_ = false;
};

// The page shown for the span; the time is the process's CPU time meanwhile.
void Ours_TokenPageOpen(benchmark::State& state) {
    for (auto _ : state) {
        void* out = nullptr;
        if (FAILED(CVQInternalComRootTpl<CBenchWizard>::CreateInstance(IID_iVQWizSheet, &out))) {
            state.SkipWithError("no wizard");
            return;
        }
        auto* sheet = static_cast<iVQWizSheet*>(out);
        auto* wizard = dynamic_cast<CBenchWizard*>(sheet);
        double cpu = 0;
        int tokens = 0;
        if (SUCCEEDED(sheet->Init(nullptr, nullptr))) {
            QTimer::singleShot(0, wizard, [wizard, &cpu, &tokens] {
                const double start = CpuSeconds(RUSAGE_SELF);
                QEventLoop span;
                QTimer::singleShot(Seconds() * 1000, &span, &QEventLoop::quit);
                span.exec();
                cpu = CpuSeconds(RUSAGE_SELF) - start;
                // The page was listing all along: the token is there.
                if (QComboBox* list = wizard->page(100)->findChild<QComboBox*>("TokenCB"))
                    tokens = list->findText("Bench", Qt::MatchStartsWith) >= 0 ? 1 : 0;
                wizard->reject();
            });
            wizard->Run();
        }
        sheet->ReleasePages();
        sheet->Release();
        if (tokens == 0) {
            state.SkipWithError("the page did not list the token");
            return;
        }
        state.SetIterationTime(cpu);
    }
}
BENCHMARK(Ours_TokenPageOpen)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// pkcs11-tool -L once a second for the span; the time is the runs' CPU time.
void Tool_TokenPageOpen(benchmark::State& state) {
    for (auto _ : state) {
        const double start = CpuSeconds(RUSAGE_CHILDREN);
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < Seconds(); ++i) {
            vyntest::RunProgram({"pkcs11-tool", "--module", vyntest::kSoftHsmLibrary, "-L"});
            next += std::chrono::seconds(1);
            std::this_thread::sleep_until(next);
        }
        state.SetIterationTime(CpuSeconds(RUSAGE_CHILDREN) - start);
    }
}
BENCHMARK(Tool_TokenPageOpen)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vynbench::PrintProcessors();
    vyntest::TempDir dir;
    vyntest::ScopedPrivateHives hives(dir.path());
    vyntest::ScopedEnv env;
    env.Set("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str());
    env.Set("QT_QPA_PLATFORM", "offscreen");
    vyntest::SoftHsm hsm;
    if (!hsm.Missing().empty() || !hives.ok()) {
        fprintf(stderr, "cannot run: %s\n",
                hsm.Missing().empty() ? "no private configuration" : hsm.Missing().c_str());
        return 1;
    }
    vyntest::SoftHsm::Key key;
    if (hsm.InitToken("Bench", "1234") == 0 ||
        !hsm.ImportKey("Bench", "1234", "bench key", "b1", "/CN=Bench", &key)) {
        fprintf(stderr, "cannot make the SoftHSM token\n");
        return 1;
    }
    vyntest::ScopedSettingsOverride settings;
    const std::string library = vyntest::kSoftHsmLibrary;
    settings.AddListItem(kSettingTokens, Wide(library).c_str(), L"");

    int qtArgc = 1;
    char name[] = "tokenpage_bench";
    char* qtArgv[] = {name, nullptr};
    QApplication app(qtArgc, qtArgv);
    if (FAILED(CatalogOpenSimple(Wide(VYN_BENCH_RESOURCES).c_str(),
                                 Wide(VYN_BENCH_CATALOGUE).c_str(), nullptr))) {
        fprintf(stderr, "no message catalogue (build the vyn_catalogues target)\n");
        return 1;
    }
    if (FAILED(CreateVynCA(&g_service))) {
        fprintf(stderr, "no crypto service\n");
        return 1;
    }
    IVQCA2* second = nullptr;
    if (FAILED(g_service->QueryInterface(IID_IVQCA2, reinterpret_cast<void**>(&second))) ||
        FAILED(second->InitializeWithFlags(0x2))) {
        fprintf(stderr, "the crypto service does not start\n");
        return 1;
    }
    second->Release();

    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("Tool_", "pkcs11-tool -L (CPU seconds)", 14);
    g_service->Shutdown();
    g_service->Release();
    CatalogClose();
    benchmark::Shutdown();
    return 0;
}
