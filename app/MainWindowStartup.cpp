// The main window's frame of life: the saved window size, the start-up
// processing the launcher runs once it listens for later invocations, the
// command line (the first instance's own and each later one's), the update
// check at launch, and the close-down after the main loop, which saves the
// window state and closes every open container.
#include "app/MainWindow.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QMainWindow>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/BrowserWorker.h"
#include "app/ContainerTabsWidget.h"
#include "app/ViewsManager.h"
#include "config/appsettings.h"
#include "config/registry.h"
#include "container/kfsapi.h"
#include "container/manager/VynManager.h"
#include "runtime/cmdline.h"
#include "runtime/fileutil.h"
#include "runtime/fslayer.h"
#include "runtime/paths.h"
#include "runtime/securewipe.h"
#include "runtime/status.h"
#include "runtime/tempfiles.h"
#include "runtime/trace.h"
#include "widgets/QtUIHelpers.h"

namespace {

constexpr int kDefaultWidth = 1024;
constexpr int kDefaultHeight = 768;
// How often the close-down looks whether the workers have ended.
constexpr int kWorkerPollMs = 20;

struct Key {
    RegKeyHandle handle;
    Key() { RegKeyInit(&handle); }
    ~Key() { RegKeyClose(&handle); }
};

struct Options {
    CommandLineOptions* parsed = nullptr;
    ~Options() { CommandLineFree(parsed); }
};

struct Heap {
    WCHAR* text = nullptr;
    ~Heap() { free(text); }
};

void Trace(const WCHAR* text, HRESULT hr) {
    if (TraceIsOpen())
        TraceWrite(TraceGetGlobal(), 3, L"[MAINWND] %ls: 0x%08X", text, static_cast<unsigned>(hr));
}

// Wipes <parent>/<name> with the folder itself, when it exists.
void WipeChildFolder(const WCHAR* parent, const WCHAR* name) {
    Heap folder;
    if (SUCCEEDED(PathJoin(parent, name, &folder.text)) && IsExistingDir(folder.text))
        WipeFolderTree(folder.text, TRUE);
}

// Whether a file (anything but a folder) is found below the folder; links
// are not followed.
bool HoldsAFile(const WCHAR* folder) {
    std::error_code error;
    const std::filesystem::path root(
        QFile::encodeName(QString::fromWCharArray(folder)).toStdString());
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error))
        if (!it->is_directory(error) || it->is_symlink(error))
            return true;
    return false;
}

// Lets every worker job end with the event loop running: a job may be
// waiting for an answer from a dialog on this thread, and its result comes
// back as a queued signal that must arrive before the containers close.
void WaitForWorkers() {
    if (CBrowserWorker::LiveJobs() > 0) {
        Trace(L"waiting for worker jobs before closing", CBrowserWorker::LiveJobs());
        QEventLoop loop;
        QTimer poll;
        poll.setInterval(kWorkerPollMs);
        QObject::connect(&poll, &QTimer::timeout, &loop, [&loop] {
            if (CBrowserWorker::LiveJobs() == 0)
                loop.quit();
        });
        poll.start();
        loop.exec();
    }
    // The results the last jobs queued.
    QCoreApplication::sendPostedEvents();
}

} // namespace

HRESULT CMainWindow::RestoreGeometry() {
    int width = kDefaultWidth;
    int height = kDefaultHeight;
    DWORD maximized = 0;
    Key key;
    if (SUCCEEDED(RegKeyOpen(&key.handle, kRegRootUserProduct, L"KEP", kRegAllAccess))) {
        DWORD size = 0;
        if (SUCCEEDED(RegValueGetDword(&key.handle, L"OptWndWindowSize", &size))) {
            width = static_cast<int>(size >> 16);
            height = static_cast<int>(size & 0xFFFF);
        }
        if (FAILED(RegValueGetDword(&key.handle, L"OptWndWindowMaximized", &maximized)))
            maximized = 0;
    }
    if (!m_form)
        return S_OK;
    m_form->resize(width, height);
    CenterOnScreen(m_form);
    if (maximized)
        m_form->showMaximized();
    return S_OK;
}

HRESULT CMainWindow::StartUp(int argc, WCHAR** argv) {
    if (m_form) {
        m_form->show();
        m_form->raise();
        m_form->activateWindow();
    }
    HRESULT hr = InitContainerApi();
    if (FAILED(hr))
        return hr;
    hr = ProcessCommandLine(argc, argv);
    if (FAILED(hr))
        Trace(L"the command line was not carried out", hr);

    LoadedAppSettings settings;
    if (!settings.record.loaded || !AppSettingsGetCheckForUpdate(&settings.record))
        return S_OK;
    auto* worker = new (std::nothrow) CBrowserWorker();
    if (!worker)
        return E_OUTOFMEMORY;
    hr = worker->InitCheckForUpdate();
    if (FAILED(hr)) {
        delete worker;
        return hr;
    }
    connect(worker, SIGNAL(checkForUpdateResult(HRESULT, BOOL, WCHAR*)), this,
            SLOT(_on_checkForUpdateResult_triggered(HRESULT, BOOL, WCHAR*)), Qt::QueuedConnection);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start(QThread::InheritPriority);
    return S_OK;
}

HRESULT CMainWindow::ProcessCommandLine(int argc, WCHAR** argv) {
    Options options;
    HRESULT hr = CommandLineParse(argc, argv, ApplicationOptionTable(), &options.parsed);
    if (FAILED(hr) || hr == S_HELP_SHOWN)
        return hr;
    if (argc < 2 || !argv)
        return S_OK;
    QWidget* view = nullptr;
    hr = m_viewsManager ? m_viewsManager->GetView(1, &view) : E_NOT_INITIALIZED;
    if (FAILED(hr))
        return hr;

    // Only the first option present acts: "file" over "new" over "create".
    const WCHAR* path = nullptr;
    int create = 0;
    if (CommandLineGetString(options.parsed, L'f', &path, 0) && path) {
        BOOL folder = FALSE;
        hr = FsIsDirectory(path, &folder);
        if (FAILED(hr))
            return hr;
        if (folder)
            return E_INVALIDARG;
    } else if (CommandLineGetString(options.parsed, L'n', &path, 0) && path) {
        create = 1;
    } else if (CommandLineHasOption(options.parsed, L'c')) {
        create = 1;
        path = nullptr;
    } else {
        return S_OK;
    }
    hr = OpenInTab(create, path, CContainerOpenMode::eOpenMail);
    return hr <= 0 ? hr : S_OK;
}

HRESULT CMainWindow::HandleInstanceArguments(int count, WCHAR** args) {
    const HRESULT hr = ProcessCommandLine(count, args);
    if (FAILED(hr))
        Trace(L"a later invocation's command line was not carried out", hr);
    return S_OK;
}

HRESULT CMainWindow::SaveWindowState() {
    if (!m_form)
        return E_NOT_INITIALIZED;
    Key key;
    HRESULT hr = RegKeyCreate(&key.handle, kRegRootUserProduct, L"KEP", kRegAllAccess);
    if (FAILED(hr))
        return hr;
    // The size without the window frame: what RestoreGeometry hands to resize.
    const QSize size = m_form->geometry().size();
    const DWORD packed =
        (static_cast<DWORD>(size.height()) & 0xFFFF) | (static_cast<DWORD>(size.width()) << 16);
    hr = RegValueSetDword(&key.handle, L"OptWndWindowSize", packed);
    const HRESULT maximized =
        RegValueSetDword(&key.handle, L"OptWndWindowMaximized", m_form->isMaximized() ? 1 : 0);
    return FAILED(hr) ? hr : maximized;
}

HRESULT CMainWindow::CloseDown() {
    LoadedAppSettings settings;
    QWidget* view = nullptr;
    HRESULT hr = m_viewsManager ? m_viewsManager->GetView(1, &view) : E_NOT_INITIALIZED;
    if (FAILED(hr))
        return hr;
    auto* tabs = qobject_cast<CContainerTabsWidget*>(view);
    if (!tabs)
        return E_UNEXPECTED;

    // No job may start from here on, and those running end before the
    // containers they work on are closed.
    CBrowserWorker::RefuseNewJobs(TRUE);
    if (m_inactivityTimer)
        m_inactivityTimer->stop();
    WaitForWorkers();

    hr = SaveWindowState();
    if (FAILED(hr))
        Trace(L"the window state was not saved", hr);
    Key browser;
    if (SUCCEEDED(
            RegKeyCreate(&browser.handle, kRegRootUserProduct, L"KEP\\Browser", kRegAllAccess))) {
        DWORD mode = 1;
        tabs->GetViewMode(&mode);
        RegValueSetDword(&browser.handle, L"ViewMode", mode);
    }
    Heap temp;
    if (SUCCEEDED(GetPrivateTempDir(&temp.text)))
        WipeChildFolder(temp.text, L"MailReplyTmp");

    // The tabs close first: each writes its files edited in place back into
    // its container while that is open, and wipes their copies. Only then
    // is the edit folder wiped, and not while it holds a file: a copy kept
    // because its changes did not go in (now or by an earlier run).
    hr = m_viewsManager->Teardown();
    if (settings.record.loaded) {
        const WCHAR* location = AppSettingsGetLocation(&settings.record);
        Heap folder;
        if (location && SUCCEEDED(PathJoin(location, L"FileTracker", &folder.text)) &&
            !HoldsAFile(folder.text))
            WipeChildFolder(location, L"FileTracker");
    }
    if (FAILED(hr))
        return hr;
    CVynManagerHandler::DestroyInstance();
    return S_OK;
}
