// Test helpers for the console layer: standard output captured into a file,
// standard input fed from a file, and a message source of the test's own.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/cmdline.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace vyntest {

// Everything written on standard output between construction and Text().
class StdoutCapture {
public:
    explicit StdoutCapture(const TempDir& dir) : path_(dir.file("stdout.txt")) {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutCapture() { Stop(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string Text() {
        Stop();
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    void Stop() {
        if (saved_ < 0)
            return;
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// Standard input reads `text` from now on (and then ends).
inline void FeedStdin(const TempDir& dir, const std::string& text) {
    const std::string path = dir.write("stdin.txt", text);
    if (freopen(path.c_str(), "r", stdin) == nullptr)
        abort();
}

// A message source from a map; ids it lacks read "[<id in hex>]".
class TestMessages {
public:
    static void Install(const std::map<uint32_t, std::wstring>& texts) {
        Texts() = texts;
        ConsoleSetMessageLoader(Load);
        ConsoleSetMessageRelease(Release);
    }
    static void Uninstall() { ConsoleResetSettings(); }

private:
    static std::map<uint32_t, std::wstring>& Texts() {
        static std::map<uint32_t, std::wstring> texts;
        return texts;
    }
    static WCHAR* Load(uint32_t id, va_list) {
        auto found = Texts().find(id);
        std::wstring text;
        if (found != Texts().end()) {
            text = found->second;
        } else {
            wchar_t buffer[32];
            swprintf(buffer, 32, L"[%x]", id);
            text = buffer;
        }
        WCHAR* copy = static_cast<WCHAR*>(malloc((text.size() + 1) * sizeof(WCHAR)));
        wcscpy(copy, text.c_str());
        return copy;
    }
    static void Release(WCHAR* text) { free(text); }
};

} // namespace vyntest
