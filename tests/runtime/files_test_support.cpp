#include "tests/runtime/files_test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "runtime/strings.h"
#include "tests/support/process.h"

namespace filestest {

std::wstring W(const std::string& utf8) {
    WCHAR* wide = nullptr;
    if (FAILED(Utf8ToWide(utf8.c_str(), &wide, nullptr)))
        return L"<bad utf-8>";
    std::wstring out = wide;
    free(wide);
    return out;
}

std::string N(const WCHAR* wide) {
    char* utf8 = nullptr;
    if (!wide || FAILED(WideToUtf8(wide, &utf8, nullptr)))
        return "<null>";
    std::string out = utf8;
    free(utf8);
    return out;
}

std::string Take(WCHAR* wide) {
    std::string out = N(wide);
    free(wide);
    return out;
}

bool HavePython() {
    return access(vyntest::kPython, X_OK) == 0;
}

PyStat StatByPython(const std::string& path, bool follow) {
    PyStat result;
    const vyntest::ProcessResult run = vyntest::RunProgram(
        {vyntest::kPython, "-c",
         "import os,sys\n"
         "s=os.stat(sys.argv[1], follow_symlinks=sys.argv[2]=='1')\n"
         "print(s.st_mode, s.st_uid, s.st_gid, s.st_ctime_ns, s.st_atime_ns, s.st_mtime_ns,"
         " s.st_size)",
         path, follow ? "1" : "0"});
    if (run.exitCode != 0)
        return result;
    std::istringstream in(run.output);
    in >> result.mode >> result.uid >> result.gid >> result.ctimeNs >> result.atimeNs >>
        result.mtimeNs >> result.size;
    result.ok = !in.fail();
    return result;
}

std::string StatTool(const std::string& format, const std::string& path) {
    const vyntest::ProcessResult run = vyntest::RunProgram({"stat", "-c", format, path});
    std::string out = run.exitCode == 0 ? run.output : "";
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

uint64_t NsToFileTime(uint64_t ns) {
    return ns / 100 + 116444736000000000ULL;
}

Ids Nobody() {
    struct passwd* entry = getpwnam("nobody");
    return entry ? Ids{entry->pw_uid, entry->pw_gid} : Ids{65534, 65534};
}

void InChild(const std::function<void()>& body) {
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see above)";
}

bool FinishesWithin(int seconds, const std::function<void()>& body) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        body();
        _exit(0);
    }
    for (int waited = 0; waited < seconds * 100; ++waited) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return true;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

EnvOverride::EnvOverride(const char* name, const char* value) : m_name(name) {
    const char* old = getenv(name);
    m_had = old != nullptr;
    if (old)
        m_old = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

EnvOverride::~EnvOverride() {
    if (m_had)
        setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

std::string PatternBytes(size_t size) {
    std::string data(size, '\0');
    uint32_t x = 2463534242u;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

mode_t CurrentUmask() {
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

} // namespace filestest
