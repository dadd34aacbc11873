/*
 * Builds environments and starts a child copy of this program that runs a single test case. The
 * environment helpers copy environ and add entries; KillShimEnvironment also swaps in a preloaded
 * library. KillPoints chooses which write counts a kill test should stop a child at.
 * StartChildCase forks and execs /proc/self/exe with a gtest filter, sending the child's output to
 * a given descriptor.
 */
#include "tests/support/child_case.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vyntest {

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.push_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<std::string> KillShimEnvironment(const char* shim,
                                             const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // The lengths 11 and 13 are those of "LD_PRELOAD=" and "ASAN_OPTIONS=", so only those two
        // names are dropped.
        if (strncmp(*e, "LD_PRELOAD=", 11) != 0 && strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
            env.push_back(*e);
    }
    const char* asan = getenv("ASAN_OPTIONS");
    // An unset ASAN_OPTIONS gives ":verify_asan_link_order=0".
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                  ":verify_asan_link_order=0");
    env.push_back(std::string("LD_PRELOAD=") + shim);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<long> KillPoints(long writes, long share, long tail, bool every) {
    std::vector<long> points;
    // Example: writes 100, share 10, tail 3 gives stride 10 and the points 1, 11, ..., 91; the
    // tail loop then adds 97, 98, 99 and 100.
    const long stride = every ? 1 : std::max(1L, writes / share);
    for (long n = 1; n <= writes; n += stride)
        points.push_back(n);
    // Only points above the last one are added, so the list stays rising with no repeats; with
    // writes 0 neither loop runs and the list is empty.
    for (long n = std::max(1L, writes - tail); n <= writes && !every; ++n)
        if (points.back() < n)
            points.push_back(n);
    return points;
}

pid_t StartChildCase(const std::string& testCase, const std::vector<std::string>& env, int outputFd,
                     bool errorsToo) {
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a child of a threaded process.
    std::vector<std::string> owned = env;
    std::vector<char*> envp;
    // &e[0] gives the writable char* that execve wants, and the strings of owned stay alive until
    // the exec.
    for (std::string& e : owned)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=" + testCase,
                all = "--gtest_also_run_disabled_tests";
    char* argv[] = {&self[0], &filter[0], &all[0], nullptr};
    const pid_t child = fork();
    if (child == 0) {
        dup2(outputFd, 1);
        if (errorsToo)
            dup2(outputFd, 2);
        // Once copied onto 1 (and 2), the original descriptor is closed so the child keeps no
        // extra copy of it; if it is already 0, 1 or 2 it stays open.
        if (outputFd > 2)
            close(outputFd);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    // -1 when fork failed; the caller still owns outputFd.
    return child;
}

} // namespace vyntest
