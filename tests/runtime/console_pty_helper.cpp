// A tiny console program for the terminal tests: asks one question on its
// terminal and reports the answer as hexadecimal UTF-8 (never as itself), so
// that the screen shows only what the terminal echoed.
//   console_pty_helper password|string|twice
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/cmdline.h"
#include "runtime/status.h"

namespace {

void Report(const char* label, HRESULT hr, const WCHAR* text) {
    printf("%s status=0x%08X hex=", label, static_cast<unsigned>(hr));
    char* utf8 = nullptr;
    if (SUCCEEDED(hr) && text != nullptr && SUCCEEDED(WideToUtf8(text, &utf8, nullptr))) {
        for (const char* p = utf8; *p != 0; ++p)
            printf("%02x", static_cast<unsigned char>(*p));
        free(utf8);
    }
    printf(" end\n");
    fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    setlocale(LC_ALL, "C.UTF-8");
    static const WCHAR* const texts[] = {L"unused", L"Password:", L"Name:", nullptr};
    ConsoleUseStringTable(texts);
    const char* mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "password") == 0 || strcmp(mode, "twice") == 0) {
        WCHAR* secret = nullptr;
        HRESULT hr = ConsoleAskPassword(1, &secret, 0);
        Report("password", hr, secret);
        ConsoleFree(secret);
        if (strcmp(mode, "twice") == 0) {
            WCHAR* name = nullptr;
            hr = ConsoleAskString(2, &name, 0);
            Report("name", hr, name);
            ConsoleFree(name);
        }
        return 0;
    }
    if (strcmp(mode, "string") == 0) {
        WCHAR* name = nullptr;
        HRESULT hr = ConsoleAskString(2, &name, 0);
        Report("name", hr, name);
        ConsoleFree(name);
        return 0;
    }
    return 2;
}
