// Runs an outside program for a test and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace vyntest {

struct ProcessResult {
    int exitCode = -1;   // exit status, or -1 when the program did not exit normally
    std::string output;  // standard output
};

// Runs argv[0] (found on PATH) with the arguments, feeding `input` on standard
// input. Standard error is passed through to the test's own.
ProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "");

// True when `program` can be found on PATH.
bool HaveProgram(const std::string& program);

} // namespace vyntest

namespace vyntest {
// Debian's own Python, whose packages (olefile, cryptography vectors, ...) the
// tests use as independent references; never a Python the developer put first on PATH.
inline const char* kPython = "/usr/bin/python3";
} // namespace vyntest
