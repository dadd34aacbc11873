// The program entry of "vyn": prepares the process (software rendering, the
// trace, Qt's attributes, the application's interface for screen readers,
// the QApplication), hands the wide command line to the launcher, and takes
// the system down again once the launcher returns.
// The entry is the one place that reaches the system's start-up: the launcher
// starts the layers through the function handed to it here.
#include <QApplication>

#include <cstdlib>

#include "app/Launcher.h"
#include "container/kfsapi.h"
#include "runtime/cmdline.h"
#include "runtime/status.h"
#include "runtime/trace.h"
#include "startup/startup.h"
#include "widgets/AccessibleApplication.h"

namespace {

HRESULT StartSystem(int fromInstall, uint32_t flags, const WCHAR* shortId, const WCHAR* productName,
                    uint32_t lcid, uint32_t major, uint32_t minor) {
    VynStartOptions options;
    options.startRuntime = true;
    options.fromInstall = fromInstall;
    options.runtimeFlags = flags;
    options.shortId = shortId;
    options.productName = productName;
    options.useGivenLcid = 1;
    options.lcid = lcid;
    options.major = major;
    options.minor = minor;
    return StartVyn(options);
}

const LauncherRuntimeStart kRuntimeStart = {StartSystem};

// The exit status: 0 for a normal end and for a command line handed to the
// running instance, 1 when the application could not start or close down.
int ExitStatus(HRESULT hr) {
    return SUCCEEDED(hr) || hr == E_ALREADY_INITIALIZED ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    InstallQtMessageHandler();
    TraceOpen(3, nullptr);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    if (TraceIsOpen())
        TraceWrite(TraceGetGlobal(), 3,
                   L"Notice: Software rendering has been forced for Ubuntu 24.04");
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    // Before the application exists: its accessibility bridge may ask for
    // the application's interface as soon as it is made.
    InstallAccessibleApplication();
    int status = 0;
    {
        QApplication application(argc, argv);
        WCHAR** wideArgv = nullptr;
        iManager* launcher = nullptr;
        HRESULT hr = ArgvToWide(argc, argv, &wideArgv);
        if (SUCCEEDED(hr))
            hr = CreateLauncher(&launcher, &kRuntimeStart);
        if (SUCCEEDED(hr))
            hr = launcher->Run(argc, wideArgv);
        status = ExitStatus(hr);
        ArgvFree(argc, wideArgv);
        if (launcher) {
            launcher->Shutdown();
            launcher->Release();
        }
        ReleaseContainerApi();
        StopVyn();
    }
    return status;
}
