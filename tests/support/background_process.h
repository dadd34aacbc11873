// An outside program that runs beside a test: started with pipes on its
// standard input and output, read line by line with a time-out, told to
// finish by closing its input, and killed when the holder goes if it is
// still running.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vyntest {

class BackgroundProcess {
public:
    BackgroundProcess() = default;
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // Starts argv[0] (found on PATH); standard error goes to the test's own.
    // False when the pipes or the process cannot be made.
    bool Start(const std::vector<std::string>& argv);
    // The next line of output without its newline; false when none came
    // within the time or the output ended.
    bool ReadLine(std::string* line, int timeoutMs);
    // Writes the line and a newline to the program's standard input; false
    // when it cannot take them (it ended or its input was closed).
    bool WriteLine(const std::string& line);
    // Closes the program's standard input (its signal to finish).
    void CloseInput();
    // Waits for the end: the exit status, or -1 when it did not exit
    // normally or did not end within the time (it is then killed).
    int Wait(int timeoutMs);
    // SIGTERM, then the end.
    void Terminate();
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
};

} // namespace vyntest
