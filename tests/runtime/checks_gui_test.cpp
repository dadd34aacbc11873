// Runtime checks with the real xmessage dialog: a private Xvfb server, a child
// process that reports failed checks, and xdotool pressing the dialog's buttons.
#include "runtime/checks.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/sysconf.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/xvfb.h"

namespace {

constexpr const char kDialogName[] = "^Tolva runtime check$";
constexpr int kTimeoutMs = 20000;

__attribute__((noipa)) void ReportFromSite() {
    RuntimeCheckFail(nullptr);
    __asm__ volatile("");
}

// Reads one byte within the time-out; false on time-out or end of file.
bool ReadByte(int fd, int timeoutMs) {
    pollfd p = {fd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    char c;
    return n == 1 && read(fd, &c, 1) == 1;
}

// Waits for a process within the time-out; false when it is still running.
bool WaitFor(pid_t pid, int* status, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (waitpid(pid, status, WNOHANG) == pid)
            return true;
        usleep(50 * 1000);
    }
    return false;
}

enum class Answer { None, Coredump, Continue, Ignore };

class RuntimeCheckDialog : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/xmessage", X_OK) != 0)
            GTEST_SKIP() << "/usr/bin/xmessage is missing (Debian package x11-utils)";
        for (const char* program : {"Xvfb", "xdotool", "xwininfo", "timeout"})
            if (!vyntest::HaveProgram(program))
                GTEST_SKIP() << program << " is missing (see scripts/install-deps)";
        std::string why;
        ASSERT_TRUE(xvfb_.Start(vyntest::XvfbServer::Options(), &why)) << why;
        const char* old = getenv("DISPLAY");
        if (old)
            oldDisplay_ = old;
        hadDisplay_ = old != nullptr;
        setenv("DISPLAY", xvfb_.display().c_str(), 1);
        dir_.write("tolva.ini", "[Global]\nTestPlatform=1\n");
    }
    void TearDown() override {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        if (go_ >= 0)
            close(go_);
        if (done_ >= 0)
            close(done_);
        if (hadDisplay_)
            setenv("DISPLAY", oldDisplay_.c_str(), 1);
        else
            unsetenv("DISPLAY");
    }

    // A child that reports from one site each time it is told to go.
    void StartReporter() {
        int go[2], done[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            struct rlimit none = {0, 0}; // the Coredump answer must not leave a core file
            setrlimit(RLIMIT_CORE, &none);
            SetSystemConfigDirForTesting(dir_.path().c_str());
            RuntimeCheckResetForTesting();
            RuntimeCheckConfig(L"Prod");
            close(go[1]); // end of file on go[0] ends the loop
            close(done[0]);
            char c;
            while (read(go[0], &c, 1) == 1) {
                ReportFromSite();
                if (write(done[1], "r", 1) != 1)
                    break;
            }
            _exit(0);
        }
        close(go[0]);
        close(done[1]);
        go_ = go[1];
        done_ = done[0];
    }

    static bool DialogVisible() {
        return vyntest::RunProgram({"xdotool", "search", "--onlyvisible", "--name", kDialogName})
                   .exitCode == 0;
    }

    static std::string FindDialog() {
        vyntest::ProcessResult found =
            vyntest::RunProgram({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible",
                                 "--name", kDialogName});
        std::istringstream lines(found.output);
        std::string window;
        std::getline(lines, window);
        return window;
    }

    // The buttons are the dialog's lowest row of windows, left to right:
    // Coredump, Continue, Ignore. Returns the centre of one in root coordinates.
    static bool ButtonCentre(const std::string& window, int index, int* x, int* y) {
        vyntest::ProcessResult tree = vyntest::RunProgram({"xwininfo", "-tree", "-id", window});
        struct Box {
            int w, h, rx, ry, ax, ay;
        };
        std::vector<Box> boxes;
        std::istringstream lines(tree.output);
        std::string line;
        while (std::getline(lines, line)) {
            size_t at = line.find("()");
            Box b;
            if (at != std::string::npos && sscanf(line.c_str() + at + 2, " %dx%d+%d+%d +%d+%d",
                                                  &b.w, &b.h, &b.rx, &b.ry, &b.ax, &b.ay) == 6)
                boxes.push_back(b);
        }
        if (boxes.empty())
            return false;
        int lowest = 0;
        for (const Box& b : boxes)
            lowest = std::max(lowest, b.ry);
        std::vector<Box> row;
        for (const Box& b : boxes)
            if (b.ry == lowest)
                row.push_back(b);
        std::sort(row.begin(), row.end(), [](const Box& a, const Box& b) { return a.ax < b.ax; });
        if (row.size() != 3)
            return false;
        *x = row[index].ax + row[index].w / 2;
        *y = row[index].ay + row[index].h / 2;
        return true;
    }

    static void Press(const std::string& window, Answer answer) {
        int x = 0, y = 0;
        if (answer == Answer::Coredump) {
            // Return anywhere in the dialog chooses the default button. The key
            // goes through XTEST to the window under the pointer.
            ASSERT_TRUE(ButtonCentre(window, 1, &x, &y));
            EXPECT_EQ(vyntest::RunProgram({"xdotool", "mousemove", "--sync", std::to_string(x),
                                           std::to_string(y), "key", "Return"})
                          .exitCode,
                      0);
            return;
        }
        ASSERT_TRUE(ButtonCentre(window, answer == Answer::Continue ? 1 : 2, &x, &y));
        EXPECT_EQ(vyntest::RunProgram({"xdotool", "mousemove", "--sync", std::to_string(x),
                                       std::to_string(y), "click", "1"})
                      .exitCode,
                  0);
    }

    // One report: waits until the previous dialog is gone, lets the child
    // report, answers the dialog (or expects none) and waits for the report to
    // return.
    void Step(Answer answer) {
        for (int waited = 0; DialogVisible(); waited += 100) {
            ASSERT_LT(waited, kTimeoutMs) << "the previous dialog did not close";
            usleep(100 * 1000);
        }
        ASSERT_EQ(write(go_, "g", 1), 1);
        if (answer != Answer::None) {
            std::string window = FindDialog();
            ASSERT_FALSE(window.empty()) << "no dialog appeared";
            Press(window, answer);
        }
        if (answer != Answer::Coredump) {
            ASSERT_TRUE(ReadByte(done_, kTimeoutMs)) << "the report did not return";
        }
    }

    vyntest::TempDir dir_;
    vyntest::XvfbServer xvfb_;
    std::string oldDisplay_;
    bool hadDisplay_ = false;
    pid_t child_ = -1;
    int go_ = -1;
    int done_ = -1;
};

TEST_F(RuntimeCheckDialog, ContinueAsksAgainAndIgnoreSilencesTheSite) {
    ASSERT_NO_FATAL_FAILURE(StartReporter());
    ASSERT_NO_FATAL_FAILURE(Step(Answer::Continue));
    ASSERT_NO_FATAL_FAILURE(Step(Answer::Ignore));
    ASSERT_NO_FATAL_FAILURE(
        Step(Answer::None)); // a dialog here would block the report until the time-out
    close(go_);
    go_ = -1;
    int status = 0;
    ASSERT_TRUE(WaitFor(child_, &status, kTimeoutMs));
    child_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(RuntimeCheckDialog, ReturnChoosesCoredumpAndTheProcessAborts) {
    ASSERT_NO_FATAL_FAILURE(StartReporter());
    ASSERT_NO_FATAL_FAILURE(Step(Answer::Coredump));
    int status = 0;
    ASSERT_TRUE(WaitFor(child_, &status, kTimeoutMs));
    child_ = -1;
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
}

} // namespace
