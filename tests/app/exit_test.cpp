// The real program's end: started on a private X server, used for a moment
// (keys pass through the main window's inactivity watch) and
// closed as a window manager closes it. It must end with status 0. Built
// under AddressSanitizer too, where the program writes any report to a file
// of the test's own; none may exist.
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/background_process.h"
#include "tests/support/bytes.h"
#include "tests/support/desktop.h"
#include "tests/support/private_hives.h"
#include "tests/support/process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"
#include "tests/support/xvfb.h"

namespace {

constexpr int kTimeoutMs = 60000;

// The files in a folder whose names start with the prefix.
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> found;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.compare(0, prefix.size(), prefix) == 0)
                found.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    return found;
}

class ExitTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"Xvfb", "xdotool", "env"})
            if (!vyntest::HaveProgram(program))
                GTEST_SKIP() << program << " is missing (scripts/install-deps installs it)";
        vyntest::XvfbServer::Options options;
        options.screens = {"1280x1024x24"};
        std::string why;
        ASSERT_TRUE(xvfb_.Start(options, &why)) << why;
        env_.Set("DISPLAY", xvfb_.display().c_str());
        for (const char* sub : {"tmp", "work", "runtime", "reports"})
            ASSERT_EQ(mkdir(dir_.file(sub).c_str(), 0700), 0);
        ASSERT_TRUE(hives_.ok());
    }

    vyntest::TempDir dir_;
    vyntest::ScopedPrivateHives hives_{dir_.path()};
    vyntest::XvfbServer xvfb_;
    vyntest::ScopedEnv env_;
};

TEST_F(ExitTest, TheProgramEndsCleanlyAfterUse) {
    vyntest::ProgramEnvironment environment;
    environment.cwd = dir_.file("work");
    environment.home = hives_.home();
    environment.tmp = dir_.file("tmp");
    environment.runtime = dir_.file("runtime");
    // Reports of a sanitized build go to files here (other builds ignore it).
    const char* inherited = getenv("ASAN_OPTIONS");
    std::string options = inherited != nullptr ? inherited : "";
    options += std::string(options.empty() ? "" : ":") + "log_path=" + dir_.file("reports/asan");
    // The system's D-Bus and fontconfig libraries keep a little of their own
    // to the end of the process: nothing of the program's.
    const std::string suppressions =
        dir_.write("lsan.supp", "leak:libdbus-1.so\nleak:libfontconfig.so\n");
    environment.extra = {"ASAN_OPTIONS=" + options,
                         "LSAN_OPTIONS=print_suppressions=0:suppressions=" + suppressions};
    vyntest::BackgroundProcess program;
    ASSERT_TRUE(program.Start(vyntest::ProgramCommand(environment, VYN_PROGRAM, {})));

    std::string window;
    ASSERT_TRUE(vyntest::Eventually(
        [&] {
            for (const std::string& w : vyntest::VisibleWindows("."))
                if (vyntest::WindowGeometry(w) == "1024x768")
                    window = w;
            return !window.empty();
        },
        kTimeoutMs))
        << "no main window appeared";
    int x = 0, y = 0;
    vyntest::WindowOrigin(window, &x, &y);
    vyntest::Xdo({"windowfocus", "--sync", window});
    vyntest::MovePointer(x + 1000, y + 740);
    vyntest::Xdo({"key", "Shift", "key", "Control_L"});
    vyntest::X11Window({"close", window});
    EXPECT_EQ(program.Wait(kTimeoutMs), 0);
    for (const std::string& report : FilesStartingWith(dir_.file("reports"), "asan"))
        ADD_FAILURE() << report << ":\n" << vyntest::ReadFile(report);
}

} // namespace
