// The one application object of a test program that runs its dialogs on a
// private X server (Qt's offscreen platform when Xvfb is missing), made before
// any fixture makes an offscreen one.
#pragma once

#include <QApplication>
#include <QByteArray>

#include <cstdio>
#include <string>

#include "tests/support/xvfb.h"

namespace apptest {

// True when the program runs on the private X server.
inline bool EnsureDisplayApp() {
    static bool onX = [] {
        static vyntest::XvfbServer server;
        std::string why;
        const bool started = server.Start(vyntest::XvfbServer::Options(), &why);
        if (started) {
            qputenv("DISPLAY", QByteArray::fromStdString(server.display()));
            qputenv("QT_QPA_PLATFORM", QByteArray("xcb"));
        } else {
            fprintf(stderr, "no X server (%s): the offscreen platform stands in\n", why.c_str());
            qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
        }
        static int argc = 1;
        static char name[] = "app_dialogs_test";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        return started;
    }();
    return onX;
}

} // namespace apptest
