// The real program on a private X server, as a user's desktop shows it: the
// program's command with its own HOME, TMPDIR and runtime folder, xdotool for
// input events and window lookups, tests/support/x11_window.py for pixels,
// screenshots and a window manager's close request, and a window manager
// (openbox) of its own, started on the current DISPLAY and stopped by its
// process id.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/background_process.h"

namespace vyntest {

// Polls every 50 ms until the condition holds or the time is up.
bool Eventually(const std::function<bool()>& condition, int timeoutMs);

// The non-empty lines of a text.
std::vector<std::string> Lines(const std::string& text);

// xdotool with the arguments, on $DISPLAY; the lines it printed.
std::vector<std::string> Xdo(const std::vector<std::string>& args);
// The ids of the visible windows whose title matches the pattern.
std::vector<std::string> VisibleWindows(const std::string& pattern);
std::string WindowName(const std::string& window);
// "<width>x<height>" of the window, empty when it is gone.
std::string WindowGeometry(const std::string& window);
// The window's origin on the screen.
void WindowOrigin(const std::string& window, int* x, int* y);
// Moves the pointer to (x, y) and waits until it is there. Nothing is
// moved when it is there already: xdotool's "mousemove --sync" waits for
// the pointer to leave the place it was at, 15 s in vain when that place
// is the target.
void MovePointer(int x, int y);

// tests/support/x11_window.py with the arguments; the lines it printed.
std::vector<std::string> X11Window(const std::vector<std::string>& args);

// How the program runs: its working folder and private folders, where the
// machine's /etc/tolva comes from (empty: the machine's own) and more
// variables ("NAME=value").
struct ProgramEnvironment {
    std::string cwd;
    std::string home;
    std::string tmp;
    std::string runtime;
    std::string etc;
    std::vector<std::string> extra;
};

// The command that runs `program` with the arguments on the xcb platform in
// that environment (LANG=C.UTF-8); with `etc`, under a private mount namespace
// in which /etc/tolva is that folder.
std::vector<std::string> ProgramCommand(const ProgramEnvironment& environment,
                                        const std::string& program,
                                        const std::vector<std::string>& args);

// Whether /etc/tolva can be replaced by a folder of the test's own for the
// program (the folder exists and a mount namespace is allowed).
bool CanReplaceEtcTolva();

// openbox on $DISPLAY, with its configuration read from HOME (the test's own).
class WindowManager {
public:
    WindowManager() = default;
    ~WindowManager() { process_.Terminate(); }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // False, with the reason in *why, when openbox is missing (a reason to
    // skip: *missing is set) or does not take the screen within 20 s.
    bool Start(std::string* why, bool* missing);

private:
    BackgroundProcess process_;
};

} // namespace vyntest
