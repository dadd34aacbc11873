#!/usr/bin/python3
"""Puts power-event signals on the D-Bus system bus (DBUS_SYSTEM_BUS_ADDRESS)
with dbus-python, independent of the listener under test.

power_signal.py [--own NAME] [--interface IFACE] MEMBER...

Connects, optionally takes the bus name NAME, sends one signal per MEMBER
(path "/eu/tolva/hibernate"), prints "sent" and keeps its connection until
its standard input ends, so that the receiver can still ask the bus about it.
"""
import sys

import dbus


def main(argv):
    interface = "eu.tolva.hibernate"
    own = None
    members = []
    i = 0
    while i < len(argv):
        if argv[i] == "--own":
            own = argv[i + 1]
            i += 2
        elif argv[i] == "--interface":
            interface = argv[i + 1]
            i += 2
        else:
            members.append(argv[i])
            i += 1
    bus = dbus.SystemBus()
    if own is not None:
        answer = bus.request_name(own, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        if answer != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            print("name not taken: %d" % answer, flush=True)
            return 1
    for member in members:
        bus.send_message(dbus.lowlevel.SignalMessage(
            "/eu/tolva/hibernate", interface, member))
    bus.flush()
    print("sent", flush=True)
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
