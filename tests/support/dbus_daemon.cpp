#include "tests/support/dbus_daemon.h"

#include <sys/stat.h>

#include "tests/support/process.h"

namespace vyntest {

namespace {

// Starts dbus-daemon with the configuration file and reads its address; the
// reason in *error when it fails.
bool StartDaemon(BackgroundProcess* daemon, const std::string& config, std::string* address,
                 std::string* error) {
    if (!daemon->Start({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"})) {
        *error = "dbus-daemon could not be started";
        return false;
    }
    if (!daemon->ReadLine(address, 10000) || address->empty()) {
        *error = "dbus-daemon did not print its address";
        daemon->Terminate();
        return false;
    }
    return true;
}

const char kMissing[] = "dbus-daemon is not installed (Debian package dbus-daemon)";

} // namespace

PrivateSystemBus::PrivateSystemBus() {
    if (!HaveProgram("dbus-daemon")) {
        missing_ = kMissing;
        return;
    }
    // Senders of other users must reach the socket inside the directory.
    chmod(dir_.path().c_str(), 0755);
    const std::string socket = dir_.file("system_bus_socket");
    const std::string config = dir_.write(
        "system.conf", "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                       "1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig>\n"
                       "  <type>system</type>\n"
                       "  <listen>unix:path=" +
                           socket +
                           "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow user=\"*\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n");
    if (!StartDaemon(&daemon_, config, &address_, &error_))
        return;
    env_.Set("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str());
}

PrivateSystemBus::~PrivateSystemBus() {
    Stop();
}

void PrivateSystemBus::Stop() {
    daemon_.Terminate();
}

PrivateSessionBus::PrivateSessionBus() {
    if (!HaveProgram("dbus-daemon")) {
        missing_ = kMissing;
        return;
    }
    chmod(dir_.path().c_str(), 0700);
    const std::string config = dir_.write(
        "session.conf", "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                        "1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig>\n"
                        "  <type>session</type>\n"
                        "  <listen>unix:dir=" +
                            dir_.path() +
                            "</listen>\n"
                            "  <auth>EXTERNAL</auth>\n"
                            "  <standard_session_servicedirs/>\n"
                            "  <policy context=\"default\">\n"
                            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                            "    <allow eavesdrop=\"true\"/>\n"
                            "    <allow own=\"*\"/>\n"
                            "  </policy>\n"
                            "</busconfig>\n");
    if (!StartDaemon(&daemon_, config, &address_, &error_))
        return;
    env_.Set("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
}

PrivateSessionBus::~PrivateSessionBus() {
    Stop();
}

void PrivateSessionBus::Stop() {
    daemon_.Terminate();
}

} // namespace vyntest
