/*
 * Runs a private dbus-daemon for tests and points a bus address variable at it. Start writes a bus
 * configuration into dir_, starts the daemon through daemon_ with --print-address, reads the
 * address it prints, and sets the given variable through env_. Failures leave missing_ or error_
 * set and no variable set. The system and session buses differ only in the directory mode, the
 * listen address and the policy rules.
 */
#include "tests/support/dbus_daemon.h"

#include <sys/stat.h>

#include "tests/support/process.h"

namespace vyntest {

PrivateBus::~PrivateBus() {
    // Terminate does nothing when the daemon is not running, so this is harmless after a failed
    // Start.
    Stop();
}

void PrivateBus::Stop() {
    daemon_.Terminate();
}

void PrivateBus::Start(const char* type, const std::string& listen, const std::string& rules,
                       const char* variable) {
    if (!HaveProgram("dbus-daemon")) {
        missing_ = "dbus-daemon is not installed (Debian package dbus-daemon)";
        return;
    }
    const std::string config = dir_.write(
        std::string(type) + ".conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>" +
            std::string(type) + "</type>\n  <listen>" + listen +
            "</listen>\n"
            "  <auth>EXTERNAL</auth>\n" +
            rules + "</busconfig>\n");
    // --nofork keeps the daemon itself as the child, so Terminate reaches it and its printed
    // address comes through the output pipe.
    if (!daemon_.Start({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"})) {
        error_ = "dbus-daemon could not be started";
        return;
    }
    // The address is the first line of output; none within ten seconds, or an empty line, counts
    // as a failure, and the daemon is then stopped.
    if (!daemon_.ReadLine(&address_, 10000) || address_.empty()) {
        error_ = "dbus-daemon did not print its address";
        daemon_.Terminate();
        return;
    }
    env_.Set(variable, address_.c_str());
}

PrivateSystemBus::PrivateSystemBus() {
    // Senders of other users must reach the socket inside the directory.
    chmod(dir_.path().c_str(), 0755);
    Start("system", "unix:path=" + dir_.file("system_bus_socket"),
          "  <policy context=\"default\">\n"
          "    <allow user=\"*\"/>\n"
          "    <allow own=\"*\"/>\n"
          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
          "    <allow eavesdrop=\"true\"/>\n"
          "  </policy>\n",
          "DBUS_SYSTEM_BUS_ADDRESS");
}

PrivateSessionBus::PrivateSessionBus() {
    // 0700 keeps the directory to this user; unix:dir lets the daemon choose the socket's name
    // inside it.
    chmod(dir_.path().c_str(), 0700);
    Start("session", "unix:dir=" + dir_.path(),
          "  <standard_session_servicedirs/>\n"
          "  <policy context=\"default\">\n"
          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
          "    <allow eavesdrop=\"true\"/>\n"
          "    <allow own=\"*\"/>\n"
          "  </policy>\n",
          "DBUS_SESSION_BUS_ADDRESS");
}

} // namespace vyntest
