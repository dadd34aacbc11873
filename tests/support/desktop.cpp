/*
 * Drives a desktop under test from outside: the window helpers run xdotool, or
 * tests/support/x11_window.py, through RunProgram and keep only the non-empty lines it printed, so
 * a query answers with an empty vector or string when the tool printed nothing. ProgramCommand
 * builds, but does not run, the program's argv in this order: an optional unshare prefix, then env
 * with the private folders, then the extra variables, the program and its arguments.
 * WindowManager::Start checks for its tools, launches openbox and polls with Eventually until the
 * root window names a window manager.
 */
#include "tests/support/desktop.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace vyntest {

// The condition is tried before the deadline is checked, so a timeout of 0 still evaluates it
// once; with 120 ms it is tried at about 0, 50, 100 and 150 ms before the answer is false.
bool Eventually(const std::function<bool()>& condition, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// getline splits on '\n' and empty lines are dropped, so "a\n\nb\n" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// The exit status is not looked at: a failing xdotool shows only through what it printed.
std::vector<std::string> Xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Lines(RunProgram(argv).output);
}

std::vector<std::string> VisibleWindows(const std::string& pattern) {
    return Xdo({"search", "--onlyvisible", "--name", pattern});
}

std::string WindowName(const std::string& window) {
    const std::vector<std::string> name = Xdo({"getwindowname", window});
    // Only the first printed line counts.
    return name.empty() ? std::string() : name[0];
}

std::string WindowGeometry(const std::string& window) {
    // Takes the text two characters past the first ':' on the Geometry line, skipping the colon
    // and the space after it: "  Geometry: 640x480" gives "640x480".
    for (const std::string& line : Xdo({"getwindowgeometry", window}))
        if (line.find("Geometry:") != std::string::npos)
            return line.substr(line.find(':') + 2);
    return std::string();
}

void WindowOrigin(const std::string& window, int* x, int* y) {
    *x = *y = 0;
    for (const std::string& line : Xdo({"getwindowgeometry", window}))
        if (line.find("Position:") != std::string::npos)
            sscanf(line.c_str(), " Position: %d,%d", x, y);
}

void MovePointer(int x, int y) {
    int atX = -1, atY = -1;
    // --shell prints one NAME=value per line; each line is tried against both formats and only the
    // matching one assigns, so a coordinate that is not printed keeps -1 and the pointer is moved.
    for (const std::string& line : Xdo({"getmouselocation", "--shell"})) {
        sscanf(line.c_str(), "X=%d", &atX);
        sscanf(line.c_str(), "Y=%d", &atY);
    }
    if (atX == x && atY == y)
        return;
    Xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

std::vector<std::string> X11Window(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kPython, SourceDir() + "/tests/support/x11_window.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Lines(RunProgram(argv).output);
}

std::vector<std::string> ProgramCommand(const ProgramEnvironment& environment,
                                        const std::string& program,
                                        const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    // sh receives the folder as $0 and the rest of argv (the env command appended below) as "$@",
    // which exec runs in place of the shell once /etc/tolva is bound to the folder in the new
    // mount namespace.
    if (!environment.etc.empty())
        argv = {"unshare",      "-m", "sh", "-c", "mount --bind \"$0\" /etc/tolva && exec \"$@\"",
                environment.etc};
    // env applies its assignments left to right, so an entry of extra with the same name as a
    // fixed one wins.
    for (const std::string& part : std::vector<std::string>{
             "env", "-C", environment.cwd, "HOME=" + environment.home, "TMPDIR=" + environment.tmp,
             "XDG_RUNTIME_DIR=" + environment.runtime, "LANG=C.UTF-8", "LC_ALL=C.UTF-8",
             "QT_QPA_PLATFORM=xcb"})
        argv.push_back(part);
    argv.insert(argv.end(), environment.extra.begin(), environment.extra.end());
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Checks, cheapest first, what ProgramCommand's etc prefix needs: the mount point exists, unshare
// is installed, and a mount namespace can really be made, tried by running true in one.
bool CanReplaceEtcTolva() {
    return access("/etc/tolva", F_OK) == 0 && HaveProgram("unshare") &&
           RunProgram({"unshare", "-m", "true"}).exitCode == 0;
}

bool WindowManager::Start(std::string* why, bool* missing) {
    *missing = false;
    for (const char* program : {"openbox", "xprop"}) {
        if (!HaveProgram(program)) {
            *missing = true;
            *why = std::string(program) + " is missing (scripts/install-deps installs it)";
            return false;
        }
    }
    if (!process_.Start({"openbox", "--sm-disable"})) {
        *why = "openbox could not be started";
        return false;
    }
    // The window manager names itself on the root window once it manages
    // the screen.
    if (!Eventually(
            [] {
                // xprop prints "window id" only once the property is set; until then the poll goes
                // on, for up to 20 s.
                return RunProgram({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"})
                           .output.find("window id") != std::string::npos;
            },
            20000)) {
        *why = "openbox did not take the screen";
        // Ends the openbox that never took the screen, so it does not go on running after the
        // failure.
        process_.Terminate();
        return false;
    }
    return true;
}

} // namespace vyntest
