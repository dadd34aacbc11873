// Helpers shared by the file-layer tests: wide/narrow conversion of test
// paths, file status read by Python and by stat(1) rather than by the code
// under test, child processes for cases that switch ids or may hang, and
// environment overrides.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>

#include "runtime/types.h"
#include "tests/support/bytes.h"

namespace filestest {

std::wstring W(const std::string& utf8);
std::string N(const WCHAR* wide);

// A string owning a heap wide string from the code under test (freed here).
std::string Take(WCHAR* wide);

using vyntest::ReadFile;
using vyntest::WriteFile;

// os.stat (following links unless told) as Python reports it.
struct PyStat {
    bool ok = false;
    unsigned mode = 0; // st_mode
    unsigned uid = 0, gid = 0;
    uint64_t ctimeNs = 0, atimeNs = 0, mtimeNs = 0, size = 0;
};
PyStat StatByPython(const std::string& path, bool follow = true);
bool HavePython();

// `stat -c <format> <path>` without the final newline ("" when it fails).
std::string StatTool(const std::string& format, const std::string& path);

// Nanoseconds since 1970 as a file time.
uint64_t NsToFileTime(uint64_t ns);

struct Ids {
    uid_t uid;
    gid_t gid;
};
Ids Nobody();

// Runs body in a child process; the child's gtest failures fail the test.
void InChild(const std::function<void()>& body);
// Runs body in a child and reports whether it ended within `seconds` (a child
// still running then is killed).
bool FinishesWithin(int seconds, const std::function<void()>& body);

// Sets (or, with a null value, unsets) an environment variable for one scope.
class EnvOverride {
public:
    EnvOverride(const char* name, const char* value);
    ~EnvOverride();
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_had;
};

// Deterministic pseudo-random bytes.
std::string PatternBytes(size_t size);

// The current umask (read without changing it for longer than one call).
mode_t CurrentUmask();

} // namespace filestest
