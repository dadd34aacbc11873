/*
 * Runs an outside program as a child with one pipe feeding its standard input and another bringing
 * its standard output back, so a test can trade lines with it. Start forks and execs; ReadLine
 * gathers output in pending_ and hands out whole lines; WriteLine writes until the whole line is
 * out; Wait or Terminate reap the child. A pid_ above zero marks a live child, and every path that
 * reaps it sets pid_ back to -1, so the holder can Start again.
 */
#include "tests/support/background_process.h"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vyntest {

namespace {

// Setting the descriptor to -1 makes a second call, from the destructor for example, do nothing.
void CloseFd(int* fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// The steady clock keeps time-outs right even if the wall clock is changed during a test.
int ElapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - since)
                                .count());
}

} // namespace

// The child is ended first, so closing the pipes afterwards cannot leave it running.
BackgroundProcess::~BackgroundProcess() {
    if (pid_ > 0)
        Terminate();
    CloseFd(&input_);
    CloseFd(&output_);
}

bool BackgroundProcess::Start(const std::vector<std::string>& argv) {
    if (pid_ > 0 || argv.empty())
        return false;
    int in[2], out[2];
    // O_CLOEXEC keeps the original pipe ends out of the exec'd program; the copies dup2 makes on 0
    // and 1 do not carry the flag and survive.
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Taken before the fork so the child can tell whether this process already died before the
    // death signal was armed.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Killed with the test program, however that ends: a server left
        // running would outlive the run.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended before prctl ran, no SIGTERM would ever come, so the child gives up.
        if (getppid() != parent)
            _exit(127);
        dup2(in[0], 0);
        dup2(out[1], 1);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent drops the child's ends so that closing input_ gives the child end of input, and
    // the child's exit gives ReadLine end of output.
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return false;
    }
    // With SIGPIPE ignored, writing to a program that has ended makes write fail, so WriteLine
    // returns false instead of the test being killed.
    signal(SIGPIPE, SIG_IGN);
    // The pipes of an earlier run of this holder are done with.
    CloseFd(&input_);
    CloseFd(&output_);
    pending_.clear();
    pid_ = pid;
    input_ = in[1];
    output_ = out[0];
    return true;
}

bool BackgroundProcess::ReadLine(std::string* line, int timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Lines already buffered are returned first, even after the output has ended; any final
        // text without a newline stays in pending_. For example, pending_ "a\nb" gives "a" and
        // keeps "b".
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            line->assign(pending_, 0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        if (output_ < 0)
            return false;
        // The time-out covers the whole call, so each poll waits only for what is left of it.
        const int left = timeoutMs - ElapsedMs(start);
        if (left <= 0)
            return false;
        pollfd fd = {output_, POLLIN, 0};
        const int ready = poll(&fd, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buffer[4096];
        const ssize_t got = read(output_, buffer, sizeof buffer);
        // End of output or a read error closes output_, so later calls only drain pending_.
        if (got <= 0) {
            CloseFd(&output_);
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(got));
    }
}

bool BackgroundProcess::WriteLine(const std::string& line) {
    const std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
        if (input_ < 0)
            return false;
        // A pipe may take only part of the data, so the loop continues from done.
        const ssize_t wrote = write(input_, data.data() + done, data.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

void BackgroundProcess::CloseInput() {
    CloseFd(&input_);
}

int BackgroundProcess::Wait(int timeoutMs) {
    if (pid_ <= 0)
        return -1;
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child still runs; the loop checks it about every 10 ms.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
            break;
        // Any error but EINTR (no such child, for example) means nothing is left to wait for.
        if (done < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        if (ElapsedMs(start) >= timeoutMs) {
            kill(pid_, SIGKILL);
            // A blocking wait after SIGKILL reaps the child so that no zombie is left behind.
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            return -1;
        }
        usleep(10000);
    }
    pid_ = -1;
    // A child ended by a signal gives -1, like a time-out.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BackgroundProcess::Terminate() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // Wait sends SIGKILL if the program has not ended five seconds after SIGTERM.
    Wait(5000);
}

} // namespace vyntest
