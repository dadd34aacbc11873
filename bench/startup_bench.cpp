// The program's start on a private X server, against KeePassXC's (a Qt 5
// desktop program with a single instance of its own, Debian package
// keepassxc, measured as a yardstick only):
//   ColdStart         a new process with a fresh HOME until its first window
//                     has painted pixels on the screen
//   SecondInvocation  with one instance running, a later invocation from its
//                     exec until it has handed over and ended
// Each start has its own HOME, TMPDIR and XDG_RUNTIME_DIR. Painting is seen
// by reading the screen through Xlib; the screen is black while no window
// shows. Prints the ratios and the processors (nproc).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound for each WaitUntil poll. If the screen has not reached the wanted state after 60,000
// ms, WaitUntil returns false and the benchmark is skipped with an error.
constexpr int kDeadlineMs = 60000;

// Shared state built once in main: one private X server with a single 1280x1024 screen at 24 bits,
// a display connection used only to read that screen, and in why the text Ready reports when
// either could not be set up.
struct World {
    vyntest::XvfbServer xvfb;
    Display* display = nullptr;
    std::string why;
    bool keepass = false;
    World() {
        vyntest::XvfbServer::Options options;
        options.screens = {"1280x1024x24"};
        // If the server fails to start, display stays null and why keeps the server's reason, so
        // Ready skips every benchmark. keepass also stays false.
        if (!xvfb.Start(options, &why))
            return;
        display = XOpenDisplay(xvfb.display().c_str());
        if (!display)
            why = "cannot open the private X server's display";
        // This is checked even when the display failed to open. main uses it to explain why no
        // ratio lines follow.
        keepass = vyntest::HaveProgram("keepassxc");
    }
    ~World() {
        if (display)
            XCloseDisplay(display);
    }
};
// Made in main before the benchmarks run and reset after Shutdown. Spawn's child reads the
// server's display name from it after the fork.
std::unique_ptr<World> g_world;

// One home for one start: HOME, TMPDIR and XDG_RUNTIME_DIR under it.
struct Home {
    // Each Home is a new temporary directory, so every cold start begins with an empty HOME,
    // TMPDIR and runtime directory.
    vyntest::TempDir dir;
    Home() {
        for (const char* sub : {"home", "tmp", "run"})
            mkdir(dir.file(sub).c_str(), 0700);
    }
};

// The parent returns the child's pid at once, without waiting. The child sets up its environment
// and working directory and then replaces itself with the program. It exits with 126 if chdir
// fails and 127 if exec fails.
pid_t Spawn(const std::vector<std::string>& argv, const Home& home) {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // These variables are set only in the child, so the benchmark process keeps its own
    // environment.
    setenv("HOME", home.dir.file("home").c_str(), 1);
    setenv("TMPDIR", home.dir.file("tmp").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.dir.file("run").c_str(), 1);
    setenv("DISPLAY", g_world->xvfb.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (chdir(home.dir.file("home").c_str()) != 0)
        _exit(126);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// Whether any pixel of a 16-pixel grid over the screen is not black.
bool Painted() {
    Display* display = g_world->display;
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    XImage* image =
        XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image)
        return false;
    bool painted = false;
    for (int y = 8; y < attributes.height && !painted; y += 16)
        for (int x = 8; x < attributes.width && !painted; x += 16)
            painted = (XGetPixel(image, x, y) & 0xFFFFFF) != 0;
    XDestroyImage(image);
    return painted;
}

// Polls the screen about every half millisecond, plus the time one full screen read takes, until
// Painted equals the wanted state. Returns false once the deadline has passed.
bool WaitUntil(bool painted) {
    const auto end = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (Painted() != painted) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

// Blocks until the child ends after SIGTERM. Otherwise a window left on screen would make the next
// WaitUntil(false) wait.
void Stop(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

std::vector<std::string> Vyn() {
    return {VYN_PROGRAM};
}
std::vector<std::string> KeePassXC() {
    return {"keepassxc"};
}

bool Ready(benchmark::State& state, bool reference) {
    if (!g_world->display) {
        state.SkipWithError(g_world->why.c_str());
        return false;
    }
    if (reference && !g_world->keepass) {
        state.SkipWithError("the reference is missing: KeePassXC (apt-get install keepassxc)");
        return false;
    }
    return true;
}

// Each round uses a new Home and first waits for a black screen. The manual time spans only spawn
// to the first non-black sample, so making Home and stopping the process are not counted.
void ColdStart(benchmark::State& state, const std::vector<std::string>& program, bool reference) {
    if (!Ready(state, reference))
        return;
    for (auto _ : state) {
        Home home;
        if (!WaitUntil(false)) {
            state.SkipWithError("the screen did not clear");
            return;
        }
        // The clock starts before the fork, so fork and exec are part of the measured time.
        const auto start = Clock::now();
        const pid_t pid = Spawn(program, home);
        const bool painted = WaitUntil(true);
        const auto end = Clock::now();
        // The process is stopped before its result is checked, so a start that never painted is
        // still ended and reaped.
        Stop(pid);
        if (!painted) {
            state.SkipWithError("no window was painted");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

// The first instance is started once, untimed. Each round then times one later invocation from
// fork until waitpid reaps it. A signal or a nonzero exit skips the benchmark.
void SecondInvocation(benchmark::State& state, const std::vector<std::string>& program,
                      bool reference) {
    if (!Ready(state, reference))
        return;
    // All invocations in this benchmark share this single home, so each later one runs with the
    // same HOME, TMPDIR and XDG_RUNTIME_DIR as the first.
    Home home;
    WaitUntil(false);
    const pid_t first = Spawn(program, home);
    if (!WaitUntil(true)) {
        Stop(first);
        state.SkipWithError("the first instance painted no window");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        const pid_t later = Spawn(program, home);
        int status = 0;
        waitpid(later, &status, 0);
        const auto end = Clock::now();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            Stop(first);
            state.SkipWithError("the later invocation did not end normally");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    // The first instance is stopped only after every round has run.
    Stop(first);
}

void Ours_ColdStart(benchmark::State& state) {
    ColdStart(state, Vyn(), false);
}
void Ref_ColdStart(benchmark::State& state) {
    ColdStart(state, KeePassXC(), true);
}
void Ours_SecondInvocation(benchmark::State& state) {
    SecondInvocation(state, Vyn(), false);
}
void Ref_SecondInvocation(benchmark::State& state) {
    SecondInvocation(state, KeePassXC(), true);
}

// With UseManualTime the reported time is what SetIterationTime recorded. Iteration counts are
// fixed rather than chosen by the library.
BENCHMARK(Ours_ColdStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(Ref_ColdStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(Ours_SecondInvocation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(Ref_SecondInvocation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Made once before the run, so every benchmark shares one X server.
    g_world = std::make_unique<World>();
    vynbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\n");
    if (!g_world->keepass)
        printf("the reference is missing: KeePassXC (Debian package keepassxc) is not installed, "
               "so no ratios\n");
    // Pairs Ours_ColdStart with Ref_ColdStart and Ours_SecondInvocation with Ref_SecondInvocation.
    // Names are padded to 18 columns.
    reporter.PrintRatios("Ref_", "KeePassXC", 18);
    vynbench::PrintProcessors();
    benchmark::Shutdown();
    // ~World closes the display in its body, which runs before its xvfb member is destroyed.
    g_world.reset();
    return 0;
}
