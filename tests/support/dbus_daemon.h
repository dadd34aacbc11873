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

// What both buses are: a daemon in a private directory, and the bus's address
// variable pointing at it while the object lives.
class PrivateBus {
public:
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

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

protected:
    PrivateBus() = default;
    ~PrivateBus();
    // Starts the daemon of the given type ("system", "session") listening on
    // `listen`, with the policy's rules, and sets `variable` to its address.
    void Start(const char* type, const std::string& listen, const std::string& rules,
               const char* variable);

    TempDir dir_;

private:
    BackgroundProcess daemon_;
    ScopedEnv env_;
    std::string address_;
    std::string missing_;
    std::string error_;
};

// DBUS_SYSTEM_BUS_ADDRESS: every user may connect, own any name and send.
class PrivateSystemBus : public PrivateBus {
public:
    PrivateSystemBus();
};

// DBUS_SESSION_BUS_ADDRESS: the user's own, with the session service folders.
class PrivateSessionBus : public PrivateBus {
public:
    PrivateSessionBus();
};

} // namespace vyntest
