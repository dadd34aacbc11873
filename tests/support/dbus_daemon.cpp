#include "tests/support/dbus_daemon.h"

#include <sys/stat.h>

#include "tests/support/process.h"

namespace vyntest {

PrivateSystemBus::PrivateSystemBus() {
    if (!HaveProgram("dbus-daemon")) {
        missing_ = "dbus-daemon is not installed (Debian package dbus-daemon)";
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
    if (!daemon_.Start({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"})) {
        error_ = "dbus-daemon could not be started";
        return;
    }
    if (!daemon_.ReadLine(&address_, 10000) || address_.empty()) {
        error_ = "dbus-daemon did not print its address";
        daemon_.Terminate();
        return;
    }
    env_.Set("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str());
}

PrivateSystemBus::~PrivateSystemBus() {
    Stop();
}

void PrivateSystemBus::Stop() {
    daemon_.Terminate();
}

} // namespace vyntest
