// The main window's start-up side on Qt's offscreen platform over the shipped
// resources: the command line (through the container-open seam), the saved
// window size, and the close-down that lets running worker jobs end with the
// event loop alive before it closes the containers, refusing new jobs.
#include <QMainWindow>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "app/BrowserWorker.h"
#include "app/MainWindow.h"
#include "app/internal/MainWindowSeams.h"
#include "config/appsettings.h"
#include "config/registry.h"
#include "runtime/status.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"
#include "tests/widgets/gui_fixture.h"

namespace {

using widgetstest::Wide;

// One call to the container-open seam, in the order its arguments arrive; path holds "(null)" when
// the seam got a null path, so a create without a path still leaves a comparable record.
struct Opened {
    int create;
    std::wstring path;
    int mode;
};

// Each test runs on private registry hives and its own temporary folder, with the container-open
// seam recording calls instead of opening; the window is built only by Build.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        widgetstest::EnsureApp();
        ASSERT_TRUE(hives_.ok());
        env_.Set("TMP", temp_.path().c_str());
        env_.Set("TMPDIR", temp_.path().c_str());
        catalogue_ =
            std::make_unique<widgetstest::CatalogueOver>(vyntest::SourceDir() + "/resources");
        // The seam records every call and answers with openResult_, so a test can make an open
        // fail by setting that field before the call.
        SetOpenInTabForTesting([this](int create, const WCHAR* path, int mode) {
            opens_.push_back({create, path ? path : L"(null)", mode});
            return openResult_;
        });
    }
    void TearDown() override {
        window_.reset();
        SetOpenInTabForTesting(nullptr);
        // The close-down test leaves new jobs refused, so this turns refusal off again for the
        // tests that follow.
        CBrowserWorker::RefuseNewJobs(FALSE);
        qApp->setStyleSheet(QString());
        // The window is destroyed first, then pending deferred deletions run while the catalogue
        // is still loaded, and only then is the catalogue released.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        catalogue_.reset();
    }
    void Build() {
        window_ = std::make_unique<CMainWindow>();
        ASSERT_EQ(window_->Setup(), S_OK);
    }
    void SetUserValue(const WCHAR* key, const WCHAR* name, DWORD value) {
        RegKeyHandle handle;
        RegKeyInit(&handle);
        ASSERT_EQ(RegKeyCreate(&handle, kRegRootUserProduct, key, kRegAllAccess), S_OK);
        ASSERT_EQ(RegValueSetDword(&handle, name, value), S_OK);
        RegKeyClose(&handle);
    }
    DWORD UserValue(const WCHAR* key, const WCHAR* name) {
        RegKeyHandle handle;
        RegKeyInit(&handle);
        // If the key cannot be opened or the value read, this initial value is returned unchanged,
        // so a test can tell a missing value from one that was stored.
        DWORD value = 0xFFFFFFFF;
        if (SUCCEEDED(RegKeyOpen(&handle, kRegRootUserProduct, key, kRegRead)))
            RegValueGetDword(&handle, name, &value);
        RegKeyClose(&handle);
        return value;
    }

    // dir_ must be declared before hives_, because members are built in declaration order and
    // hives_ is made from dir_'s path.
    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    vyntest::TempDir temp_;
    vyntest::ScopedEnv env_;
    std::unique_ptr<widgetstest::CatalogueOver> catalogue_;
    std::unique_ptr<CMainWindow> window_;
    std::vector<Opened> opens_;
    HRESULT openResult_ = S_OK;
};

TEST_F(StartupTest, TheCommandLineOpensCreatesOrDoesNothing) {
    Build();
    const std::string file = dir_.write("a.vyn", "not looked at here");
    const std::string folder = dir_.path();
    const std::string missing = dir_.file("missing.vyn");
    const std::string fresh = dir_.file("new.vyn");
    struct Case {
        std::vector<std::string> argv;
        HRESULT expected;
        int create; // -1: nothing opened
        std::string path;
    } cases[] = {
        {{"vyn"}, S_OK, -1, ""},
        {{"vyn", "-f", file}, S_OK, 0, file},
        {{"vyn", "-file", file}, S_OK, 0, file},
        {{"vyn", file}, S_OK, 0, file},
        {{"vyn", "-f", folder}, E_INVALIDARG, -1, ""},
        {{"vyn", "-n", fresh}, S_OK, 1, fresh},
        {{"vyn", "-c"}, S_OK, 1, "(null)"},
        {{"vyn", "-n", fresh, "-f", file}, S_OK, 0, file},
        {{"vyn", "-n", fresh, "-c"}, S_OK, 1, fresh},
        {{"vyn", "-h"}, S_HELP_SHOWN, -1, ""},
    };
    // Each case is run through both entry points with the same arguments, so a case that opens
    // something records two calls.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.back());
        opens_.clear();
        std::vector<std::wstring> wide;
        for (const std::string& arg : c.argv)
            wide.push_back(Wide(arg));
        std::vector<WCHAR*> argv;
        for (std::wstring& arg : wide)
            argv.push_back(&arg[0]);
        EXPECT_EQ(window_->ProcessCommandLine(static_cast<int>(argv.size()), argv.data()),
                  c.expected);
        // A later invocation's command line never reports a failure.
        EXPECT_EQ(window_->HandleInstanceArguments(static_cast<int>(argv.size()), argv.data()),
                  S_OK);
        if (c.create < 0) {
            EXPECT_TRUE(opens_.empty());
            continue;
        }
        // Two records are expected, one from ProcessCommandLine and one from
        // HandleInstanceArguments; only the first is checked in detail.
        ASSERT_EQ(opens_.size(), 2u);
        EXPECT_EQ(opens_[0].create, c.create);
        EXPECT_EQ(opens_[0].path, Wide(c.path));
        EXPECT_EQ(opens_[0].mode, 0);
    }
    // A path that does not exist opens nothing; an open that fails (the path
    // is open already) is the command line's result.
    std::wstring f = L"-f", path = Wide(missing), program = L"vyn";
    WCHAR* argv[] = {&program[0], &f[0], &path[0]};
    opens_.clear();
    // The missing file is refused before the seam is reached, so no call is recorded and the
    // result is a failure.
    EXPECT_LT(window_->ProcessCommandLine(3, argv), 0);
    EXPECT_TRUE(opens_.empty());
    path = Wide(file);
    argv[2] = &path[0];
    // The seam now fails, and ProcessCommandLine must pass that exact code back to its caller.
    openResult_ = static_cast<HRESULT>(0x80070050);
    EXPECT_EQ(window_->ProcessCommandLine(3, argv), static_cast<HRESULT>(0x80070050));
}

TEST_F(StartupTest, TheSavedWindowSizeIsRestored) {
    // The size is packed with the width in the high 16 bits and the height in the low 16 bits:
    // (800 << 16) | 600 is 52429400.
    SetUserValue(L"KEP", L"OptWndWindowSize", (800u << 16) | 600u);
    Build();
    EXPECT_EQ(window_->GetForm()->size(), QSize(800, 600));
    EXPECT_FALSE(window_->GetForm()->isMaximized());
    window_.reset();
    SetUserValue(L"KEP", L"OptWndWindowMaximized", 1);
    Build();
    // Either the widget's maximized query or its window-state flag is enough to pass.
    EXPECT_TRUE(window_->GetForm()->isMaximized() ||
                (window_->GetForm()->windowState() & Qt::WindowMaximized));
}

// A job that can only finish when the GUI thread's event loop runs: it waits
// for a flag that a timer of that thread sets.
class WaitingJob : public CBrowserWorker {
public:
    // released is set from the GUI thread's timer; gaveUp is set when ten seconds pass without it,
    // which can only happen if the event loop stopped running.
    std::atomic<bool> released{false};
    std::atomic<bool> gaveUp{false};

protected:
    void run() override {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!released) {
            if (std::chrono::steady_clock::now() > end) {
                gaveUp = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The base run does the job's own work only after the wait, so the result signal cannot
        // come before the timer fires.
        CBrowserWorker::run();
    }
};

TEST_F(StartupTest, CloseDownWaitsForJobsWithTheLoopAliveAndStartsNoNewOnes) {
    Build();
    window_->GetForm()->resize(900, 700);
    auto* job = new WaitingJob;
    ASSERT_EQ(job->InitSealContainers(nullptr, 0), S_OK);
    // The job frees itself through deleteLater once its thread finishes, so the test never deletes
    // it.
    QObject::connect(job, &QThread::finished, job, &QObject::deleteLater);
    job->start();
    EXPECT_EQ(CBrowserWorker::LiveJobs(), 1);
    bool finishedBeforeClose = false;
    // This single-shot timer runs only while the GUI thread's event loop is running, so it can
    // fire during CloseDown only if close-down keeps that loop alive.
    QTimer::singleShot(50, [job] { job->released = true; });
    QObject::connect(job, &CBrowserWorker::containersSealResult, qApp,
                     [&] { finishedBeforeClose = true; });

    // CloseDown must return only after the job has ended, because LiveJobs is expected to be zero
    // right after it.
    EXPECT_EQ(window_->CloseDown(), S_OK);
    EXPECT_FALSE(job->gaveUp) << "the close-down blocked the event loop";
    EXPECT_TRUE(finishedBeforeClose) << "the job's result did not arrive before the end";
    EXPECT_EQ(CBrowserWorker::LiveJobs(), 0);
    // A worker made after close-down cannot start a job: the check for updates is cancelled and
    // the job kind stays at none.
    CBrowserWorker later;
    EXPECT_EQ(later.InitCheckForUpdate(), E_CANCEL);
    EXPECT_EQ(later.GetJobKind(), static_cast<uint32_t>(CBrowserWorker::eJobNone));

    // Close-down saves the size set by the earlier resize, packed the same way: (900 << 16) | 700.
    EXPECT_EQ(UserValue(L"KEP", L"OptWndWindowSize"), (900u << 16) | 700u);
    EXPECT_EQ(UserValue(L"KEP", L"OptWndWindowMaximized"), 0u);
    EXPECT_EQ(UserValue(L"KEP\\Browser", L"ViewMode"), 1u);
}

// The folder of edited copies (the setting "Location") is wiped after the
// tabs have closed, unless it still holds a file: a copy kept because its
// changes did not go into its container.
TEST_F(StartupTest, CloseDownWipesTheEditFolderOnlyWhenNoCopyIsKeptInIt) {
    vyntest::TempDir location;
    AppSettings settings;
    AppSettingsInit(&settings);
    AppSettingsLoad(&settings);
    ASSERT_TRUE(settings.loaded);
    ASSERT_EQ(AppSettingsSetLocation(&settings, Wide(location.path()).c_str()), S_OK);
    AppSettingsFree(&settings);
    // The nested folder stands for an edit folder of one tab; the wipe is judged at its
    // FileTracker ancestor.
    const std::string folder = location.path() + "/FileTracker/{1}/{2}";
    struct Case {
        const char* kept; // a file left in the folder, or null
        bool wiped;
    };
    const Case cases[] = {{nullptr, true}, {"/a.txt", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kept ? c.kept : "(no file)");
        // The folder is made again for each case, because an earlier case's close-down may have
        // wiped it.
        ASSERT_EQ(vyntest::RunProgram({"mkdir", "-p", folder}).exitCode, 0);
        if (c.kept) {
            ASSERT_EQ(
                vyntest::RunProgram({"sh", "-c", "echo kept > \"$0\"", folder + c.kept}).exitCode,
                0);
        }
        Build();
        EXPECT_EQ(window_->CloseDown(), S_OK);
        window_.reset();
        // access returns nonzero when FileTracker no longer exists, and that must match whether
        // the case expects a wipe.
        EXPECT_EQ(access((location.path() + "/FileTracker").c_str(), F_OK) != 0, c.wiped);
        if (c.kept) {
            // A kept copy must survive the close-down with its contents unchanged.
            EXPECT_EQ(vyntest::RunProgram({"cat", folder + c.kept}).output, "kept\n");
        }
    }
}

} // namespace
