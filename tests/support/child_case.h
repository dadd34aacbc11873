// This test program started again to run one of its own disabled cases as a
// child process: the kill and crash tests run their writers so, under an
// environment of their own (often with the kill library preloaded).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vyntest {

// This process's environment less LD_PRELOAD and ASAN_OPTIONS, with the kill
// library `shim` preloaded (AddressSanitizer told not to mind that it comes
// first) and `extra` added ("NAME=value" each).
std::vector<std::string> KillShimEnvironment(const char* shim,
                                             const std::vector<std::string>& extra);

// This process's environment with `extra` added.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra);

// The writes to kill a child before, among `writes` counted in a whole run:
// every one when `every`, otherwise about `share` spread over them and each
// of the last `tail` (a writer's renames and closing writes come last).
std::vector<long> KillPoints(long writes, long share, long tail, bool every);

// Starts this program to run the disabled case `testCase` ("Suite.DISABLED_Name")
// under `env`; its standard output goes to `outputFd`, and so does its
// standard error when `errorsToo`. Returns the child's id, or -1.
pid_t StartChildCase(const std::string& testCase, const std::vector<std::string>& env, int outputFd,
                     bool errorsToo);

} // namespace vyntest
