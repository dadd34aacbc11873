// A private X server (Xvfb) for GUI tests: started on a display number it
// chooses itself (-displayfd), listening on no TCP port, and stopped by its
// process id when the holder goes. Every GUI test that needs a real X server
// starts it through this one helper.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace vyntest {

class XvfbServer {
public:
    struct Options {
        // One "WIDTHxHEIGHTxDEPTH" per X screen.
        std::vector<std::string> screens = {"800x600x24"};
        // The resolution the server reports (-dpi); 0 keeps its default.
        int dpi = 0;
        // One screen spanning all the screens' areas, side by side (+xinerama).
        bool xinerama = false;
    };

    XvfbServer() = default;
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // False, with the reason in *why, when Xvfb is missing or does not come up
    // within 20 s.
    bool Start(const Options& options, std::string* why);
    // ":<number>", for DISPLAY.
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace vyntest
