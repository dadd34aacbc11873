// The one QApplication of a GUI test program, on a private X server when one
// starts (Qt's offscreen platform otherwise), with Qt's runtime folder in the
// program's own temporary directory. Header-only: the support library itself
// does not link Qt.
#pragma once

#include <cstdio>
#include <string>

#include <QApplication>
#include <QByteArray>
#include <sys/stat.h>

#include "tests/support/tempdir.h"
#include "tests/support/xvfb.h"

namespace vyntest {

// Made once per program; later calls only answer. True when the program runs
// on the private X server; *why (optional) holds the reason when it does not.
inline bool EnsureXvfbApplication(const char* programName, const char* screen,
                                  std::string* why = nullptr) {
    static std::string reason;
    static bool onX = [&] {
        static TempDir runtime;
        chmod(runtime.path().c_str(), 0700);
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.path()));
        static XvfbServer server;
        XvfbServer::Options options;
        options.screens = {screen};
        const bool started = server.Start(options, &reason);
        if (!started)
            fprintf(stderr, "no X server (%s): Qt's offscreen platform instead\n", reason.c_str());
        qputenv("QT_QPA_PLATFORM", QByteArray(started ? "xcb" : "offscreen"));
        if (started)
            qputenv("DISPLAY", QByteArray::fromStdString(server.display()));
        static std::string name = programName;
        static int argc = 1;
        static char* argv[] = {&name[0], nullptr};
        new QApplication(argc, argv);
        return started;
    }();
    if (why != nullptr)
        *why = reason;
    return onX;
}

} // namespace vyntest
