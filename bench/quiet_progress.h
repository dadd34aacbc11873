// What the benchmarks that drive the file manager share: a progress clock on
// which the progress dialog never appears (shown, it would stay up its
// minimum display time, which is the interface's, not the transfer's) while
// events still run at each report, as they do in the program.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>

#include <functional>

#include "browser/internal/ProgressClock.h"

namespace vynbench {

class NoDialogClock : public ProgressClock {
public:
    void SingleShot(QObject*, int, std::function<void()>) override {}
    void ProcessEvents(int maxMs) override {
        QCoreApplication::processEvents(QEventLoop::AllEvents, maxMs);
    }
    void WaitEvents(int) override {}
};

} // namespace vynbench
