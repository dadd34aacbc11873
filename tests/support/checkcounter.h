// Counts runtime-check reports for the length of a scope: the checks are
// switched on, every report is counted and answered "Continue" (no syslog, no
// dialog); at the end the checks go off and the real sink comes back.
#pragma once

#include "runtime/checks.h"

namespace vyntest {

class CheckCounter {
public:
    CheckCounter() {
        count_ = 0;
        SetRuntimeCheckSinkForTesting(&sink_);
        RuntimeCheckForce(false);
    }
    ~CheckCounter() {
        RuntimeCheckUnforce();
        SetRuntimeCheckSinkForTesting(nullptr);
    }
    CheckCounter(const CheckCounter&) = delete;
    CheckCounter& operator=(const CheckCounter&) = delete;

    int count() const { return count_; }
    void reset() { count_ = 0; }

private:
    static void Log(const char*) { ++count_; }
    static int Dialog(const char*) { return 11; } // Continue
    static inline int count_ = 0;
    RuntimeCheckSinkForTesting sink_{&Log, &Dialog};
};

} // namespace vyntest
