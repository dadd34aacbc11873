// Private D-Bus buses for a test: a dbus-daemon of its own, started with a
// configuration written into a temporary directory, and the bus's address
// variable pointing at it for as long as the object lives.
//
// The system bus's policy lets every user connect, own any name and send
// anything, so a test can put senders of other users on it (setpriv) and the
// code under test has to judge them itself.
//
// The session bus starts the desktop's services it is asked for from the
// standard session service folders, as a user's session bus does (the
// accessibility bus launcher, for one); those end with the bus.
#pragma once

#include <string>

#include "tests/support/background_process.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"

namespace vyntest {

class PrivateSystemBus {
public:
    PrivateSystemBus();
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    // Running and announced in the environment.
    bool ok() const { return error_.empty() && missing_.empty(); }
    // Why there is no bus: dbus-daemon is not installed (a reason to skip)...
    const std::string& missing() const { return missing_; }
    // ... or it is and did not start (a failure).
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }

    // Stops the daemon now (the environment keeps pointing at the dead bus
    // until the object goes).
    void Stop();

private:
    TempDir dir_;
    BackgroundProcess daemon_;
    ScopedEnv env_;
    std::string address_;
    std::string missing_;
    std::string error_;
};

class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool ok() const { return error_.empty() && missing_.empty(); }
    const std::string& missing() const { return missing_; }
    const std::string& error() const { return error_; }
    // Also in DBUS_SESSION_BUS_ADDRESS while the object lives.
    const std::string& address() const { return address_; }

    void Stop();

private:
    TempDir dir_;
    BackgroundProcess daemon_;
    ScopedEnv env_;
    std::string address_;
    std::string missing_;
    std::string error_;
};

} // namespace vyntest
