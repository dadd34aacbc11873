// Loading a key file of ten keys through the key-file page's own path (Next
// on the page: the crypto service opens the file and loads the keys, the
// page decodes each certificate and lists it) against `openssl pkcs12 -info
// -noout -nokeys` reading the same file with the same password, run as a
// process in the same run. The file holds ten RSA-2048 keys with self-signed
// certificates, written by `openssl pkcs12 -export -legacy` one key at a time
// and joined by tests/wizards/p12_merge.py. The page runs without a trust
// engine (chain control off), so that the figure is the loading and listing
// alone; the keys listed are closed between iterations, outside the timing.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "crypto/cryptofunctions.h"
#include "crypto/servicerecords.h"
#include "runtime/catalogue.h"
#include "runtime/status.h"
#include "tests/support/crypto_service.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/settings_override.h"
#include "tests/support/tempdir.h"
#include "wizards/WPgIntro.h"
#include "wizards/WPgKeyFile.h"
#include "wizards/WizardPageTables.h"

namespace {

// The count of keys MakeFile builds, and the exact count the page's combo box must list after each
// load.
constexpr int kKeys = 10;
// Protects each exported key file and the merged file, and is typed into the page's password
// field.
const char kPassword[] = "benchpass";

// Goes through QString, so the input is read as UTF-8.
std::wstring Wide(const std::string& text) {
    return QString::fromStdString(text).toStdWString();
}

// GetPageTable builds the sheet from these entries, with the count 2 passed alongside. Only page
// 100 is driven by the benchmark.
const VQWizPageEntry kTable[] = {
    {100, CreateKeyFilePage, nullptr, kWizNextFollowing, kWizOptAutoNext},
    {101, CreateIntroPage, nullptr, 101, kWizOptBack | kWizOptFinal},
};

// A wizard that holds the page; it is never shown.
class CBenchWizard : public CVQWizardSheetTpl<CBenchWizard, 0, 393401, 0>,
                     public virtual CVQInternalComRootTpl<CBenchWizard> {
public:
    // Created through CreateInstance; OnPageInit for page 100 hands the page `service` and sets
    // chainCheckOff, so `service` must be assigned before Init.
    VQ_COM_ROOT_IUNKNOWN(CBenchWizard)
    VQ_INTERFACE_MAP_BEGIN(iVQWizSheet)
    VQ_INTERFACE_ENTRY(iVQWizSheet)
    VQ_INTERFACE_MAP_END()

    HRESULT GetPageTable() override { return BuildWizPageTable(kTable, 2, &m_pages, &m_count); }
    HRESULT OnPageInit(int32_t id) override {
        if (id == 100) {
            // Assumes entry 100 exists and its page object has already been built when
            // OnPageInit(100) runs.
            auto* datas = static_cast<CVQUI_WPG_KeyFile_Datas*>(FindEntry(100)->page->GetDatas());
            datas->SetCryptoService(service);
            datas->chainCheckOff = 1;
        }
        return S_OK;
    }
    // Assigned by Ours_LoadTenKeys between creation and Init; the wizard does not release it.
    IVQCA* service = nullptr;
};

// Set-up shared by both benchmarks and built once in main. Members are destroyed in reverse order,
// so dir_, which every other member's files live in, goes last.
class World {
public:
    // The private hives and the environment are set before QApplication is constructed, so Qt
    // picks the offscreen platform and the temporary folder from the start.
    World() {
        hives_ = std::make_unique<vyntest::ScopedPrivateHives>(dir_.file("config"));
        env_.Set("TMP", dir_.path().c_str());
        env_.Set("QT_QPA_PLATFORM", "offscreen");
        // Static, because QApplication keeps referring to argc and argv for its whole lifetime.
        static int argc = 1;
        static char name[] = "keyfile_bench";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        settings_ = std::make_unique<vyntest::ScopedSettingsOverride>();
        char self[4096];
        // readlink does not NUL-terminate, so the length n is used. If it fails, the name is
        // empty, rfind gives npos, npos + 1 wraps to 0, and the catalogue path becomes the bare
        // file name.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string catalogue(self, n > 0 ? static_cast<size_t>(n) : 0);
        catalogue = catalogue.substr(0, catalogue.rfind('/') + 1) + "vqml0409.mdb";
        CatalogOpenSimple(Wide(VYN_SOURCE_DIR "/resources").c_str(), Wide(catalogue).c_str(),
                          nullptr);
        FillCryptoFunctionList(&table_);
        // started_ records that CryptFinalize is owed in the destructor. ok_ stays false if
        // start-up, file creation or the service fails, and both benchmarks then skip.
        started_ = SUCCEEDED(InitCryptoModule(&table_));
        if (!started_ || !MakeFile())
            return;
        service_ = std::make_unique<vyntest::CryptoService>();
        ok_ = service_->status() == S_OK;
    }
    ~World() {
        // The service is released before the crypto module is finalized, and the catalogue is
        // closed last.
        service_.reset();
        if (started_)
            table_.CryptFinalize();
        CatalogClose();
    }
    bool ok() const { return ok_; }
    // Valid only when ok() is true, since service_ is not created otherwise; both benchmarks check
    // ok() first.
    IVQCA* service() const { return service_->get(); }
    std::string file() const { return dir_.file("ten.p12"); }

private:
    // Creates each key with a self-signed certificate, exports it to its own PKCS#12 file, then
    // merges all of them into file(). Any failing openssl or merge step returns false.
    bool MakeFile() {
        // The argument list begins with the script, the output file and the password, and each
        // exported file is appended in key order.
        std::vector<std::string> merge = {
            vyntest::kPython, VYN_SOURCE_DIR "/tests/wizards/p12_merge.py", file(), kPassword};
        for (int i = 0; i < kKeys; ++i) {
            const std::string base = dir_.file("k" + std::to_string(i));
            if (vyntest::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                     "-keyout", base + ".key", "-out", base + ".pem", "-subj",
                                     "/CN=Key " + std::to_string(i), "-days", "30", "-addext",
                                     "basicConstraints=critical,CA:FALSE", "-addext",
                                     "keyUsage=critical,keyEncipherment,digitalSignature"})
                        .exitCode != 0 ||
                vyntest::RunProgram({"openssl", "pkcs12", "-export", "-legacy", "-inkey",
                                     base + ".key", "-in", base + ".pem", "-passout",
                                     std::string("pass:") + kPassword, "-out", base + ".p12"})
                        .exitCode != 0)
                return false;
            merge.push_back(base + ".p12");
        }
        return vyntest::RunProgram(merge).exitCode == 0;
    }

    vyntest::TempDir dir_;
    std::unique_ptr<vyntest::ScopedPrivateHives> hives_;
    vyntest::ScopedEnv env_;
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<vyntest::ScopedSettingsOverride> settings_;
    CryptoFunctionList table_ = {};
    bool started_ = false;
    std::unique_ptr<vyntest::CryptoService> service_;
    bool ok_ = false;
};

// Created in main after Initialize and reset before main returns, so teardown happens while the
// process is still running normally.
std::unique_ptr<World> g_world;

// A box the page shows would wait for an answer for ever: it is closed, and
// the run reports the failure.
bool g_boxShown = false;
void CloseBoxes(QTimer* timer) {
    // A modal box runs its own event loop, in which this 50 ms timeout still fires, so a box
    // raised inside validatePage is found and rejected.
    QObject::connect(timer, &QTimer::timeout, [] {
        if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            g_boxShown = true;
            // Looks the label up by that object name; a dialog without such a child prints "(no
            // text)".
            const QLabel* text = modal->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
            fprintf(stderr, "box: %s\n",
                    text != nullptr ? text->text().toUtf8().constData() : "(no text)");
            modal->reject();
        }
    });
    timer->start(50);
}

void Ours_LoadTenKeys(benchmark::State& state) {
    if (!g_world->ok()) {
        state.SkipWithError("openssl or the crypto service is missing");
        return;
    }
    void* out = nullptr;
    CVQInternalComRootTpl<CBenchWizard>::CreateInstance(IID_iVQWizSheet, &out);
    ComRef<iVQWizSheet> sheet(static_cast<iVQWizSheet*>(out));
    auto* wizard = dynamic_cast<CBenchWizard*>(sheet.get());
    wizard->service = g_world->service();
    if (FAILED(sheet->Init(nullptr, nullptr))) {
        state.SkipWithError("no page");
        return;
    }
    // Called by hand, because the wizard is never shown.
    QWizardPage* page = wizard->page(100);
    page->initializePage();
    auto* path = page->findChild<QLineEdit*>(QStringLiteral("KeyFileLE"));
    auto* password = page->findChild<QLineEdit*>(QStringLiteral("KeyFilePWDLE"));
    auto* keys = page->findChild<QComboBox*>(QStringLiteral("AvailableKeyCB"));
    const QString file = QString::fromStdString(g_world->file());
    QTimer boxes;
    CloseBoxes(&boxes);
    for (auto _ : state) {
        // Both field edits happen with timing paused, so only validatePage is measured.
        state.PauseTiming();
        path->setText(QString()); // closes the keys of the last iteration
        path->setText(file);
        password->setText(QString::fromLatin1(kPassword));
        state.ResumeTiming();
        page->validatePage();
        // Success requires that no box appeared and that exactly kKeys entries were listed.
        if (g_boxShown || keys->count() != kKeys) {
            state.SkipWithError("the keys were not listed");
            break;
        }
    }
    // Clears the path once more to close the keys left by the last iteration, before the pages are
    // released.
    path->setText(QString());
    sheet->ReleasePages();
}

void Ref_LoadTenKeys(benchmark::State& state) {
    if (!g_world->ok()) {
        state.SkipWithError("openssl or the crypto service is missing");
        return;
    }
    for (auto _ : state) {
        // One openssl process per iteration, so its time includes process start-up.
        const vyntest::ProcessResult result = vyntest::RunProgram(
            {"openssl", "pkcs12", "-legacy", "-info", "-noout", "-nokeys", "-in", g_world->file(),
             "-passin", std::string("pass:") + kPassword});
        if (result.exitCode != 0) {
            state.SkipWithError("openssl refused the file");
            break;
        }
    }
}

} // namespace

// Each case runs five repetitions, and only their aggregates are reported.
BENCHMARK(Ours_LoadTenKeys)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(Ref_LoadTenKeys)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    g_world = std::make_unique<World>();
    vynbench::PrintProcessors();
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("Ref_", "openssl pkcs12 -info", 12);
    benchmark::Shutdown();
    g_world.reset();
    return 0;
}
