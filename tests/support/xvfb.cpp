#include "tests/support/xvfb.h"

#include <cerrno>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/process.h"

namespace vyntest {

namespace {

constexpr int kStartMs = 20000;

bool ReadByte(int fd, char* c) {
    pollfd p = {fd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, kStartMs)) < 0 && errno == EINTR) {
    }
    return n == 1 && read(fd, c, 1) == 1;
}

bool WaitFor(pid_t pid, int timeoutMs) {
    int status;
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return true;
        usleep(50 * 1000);
    }
    return false;
}

} // namespace

bool XvfbServer::Start(const Options& options, std::string* why) {
    if (!HaveProgram("Xvfb")) {
        *why = "Xvfb is missing (Debian package xvfb, see scripts/install-deps)";
        return false;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *why = "no pipe for Xvfb";
        return false;
    }
    // -noreset: by default the server resets whenever its last client leaves,
    // and a client that connects during the reset (a test's next xdotool
    // call, a dialog's program) is refused. The tests' clients come and go.
    std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                     "-nolisten", "tcp",        "-noreset"};
    if (options.dpi > 0) {
        args.push_back("-dpi");
        args.push_back(std::to_string(options.dpi));
    }
    if (options.xinerama)
        args.push_back("+xinerama");
    for (size_t i = 0; i < options.screens.size(); ++i) {
        args.push_back("-screen");
        args.push_back(std::to_string(i));
        args.push_back(options.screens[i]);
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The server ends with the test program, however that ends (a crash,
        // a time-out's kill, a holder that is never destroyed).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        fcntl(fds[1], F_SETFD, 0);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execvp("Xvfb", argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c = 0;
    while (pid_ > 0 && ReadByte(fds[0], &c) && c != '\n')
        number.push_back(c);
    close(fds[0]);
    if (pid_ < 0 || c != '\n' || number.empty()) {
        *why = "Xvfb did not start";
        return false;
    }
    display_ = ":" + number;
    return true;
}

XvfbServer::~XvfbServer() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    if (!WaitFor(pid_, 5000)) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
}

} // namespace vyntest
