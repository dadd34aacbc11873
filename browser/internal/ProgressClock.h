// How the progress dialog passes time: its two single-shot timers and its
// waits for pending events go through one clock. The program uses Qt's; tests
// install one whose time they drive, so that they never wait for real.
#pragma once
#ifndef VYN_INTERNAL_BROWSER
#error "this header is internal to vyn_browser"
#endif

#include <QObject>

#include <functional>

class ProgressClock {
public:
    virtual ~ProgressClock() = default;
    // Calls fire once, ms from now, unless owner is destroyed first.
    virtual void SingleShot(QObject* owner, int ms, std::function<void()> fire) = 0;
    // Lets the pending events run, for at most maxMs; returns at once when
    // none are pending.
    virtual void ProcessEvents(int maxMs) = 0;
    // Lets events run for a slice of maxMs, waiting for them meanwhile.
    virtual void WaitEvents(int maxMs) = 0;
};

// The clock in use (Qt's unless a test installed another).
ProgressClock* GetProgressClock();
// Installs a clock and returns the one it replaces; null puts Qt's back.
ProgressClock* SetProgressClock(ProgressClock* clock);
