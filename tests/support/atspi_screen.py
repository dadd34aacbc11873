#!/usr/bin/env python3
"""What a screen reader finds on the screen: every widget of every program on
the accessibility bus that is showing, read over AT-SPI (pyatspi), one a line:

  <depth> TAB <role> TAB <name> TAB <text> TAB <x>,<y>,<w>,<h> TAB <states>

<text> is the widget's own text (a line edit's contents), <states> holds "F"
for the focused widget, "C" for a checked one and "D" for a disabled one. Tabs, new lines and
backslashes inside names and texts are written as \\t, \\n and \\\\. Lists
and tables show at most their first 400 children.

Exits 3, with the reason on standard error, when there is no accessibility bus
or pyatspi is missing. The session bus is $DBUS_SESSION_BUS_ADDRESS.

With --serve it stays running: every line read on standard input asks for
one reading of the screen, answered as above and ended by a line "END"; it
exits when its input ends. Nothing is cached between readings. The running
reader asks its questions over D-Bus itself, all the questions about the
widgets it knows of at once instead of one after the other (what pyatspi
does), and reads the same lines in a fraction of the time.
"""
import os
import sys

MAX_CHILDREN = 400


def escaped(value):
    return (value or "").replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


ACCESSIBLE = "org.a11y.atspi.Accessible"


class Walker:
    """One reading of the screen over D-Bus, every question asked without
    waiting for the answers to the others: the widgets of a level are read
    together. Asks what pyatspi's walk asks, in the same order of
    dependencies: a widget's state first, then, for a showing one, its role,
    name, interfaces and children, then its text and extents."""

    def __init__(self, connection, Gio, GLib, Atspi):
        self.connection = connection
        self.Gio = Gio
        self.GLib = GLib
        self.Atspi = Atspi
        self.pending = 0
        self.loop = None
        self.showing = Atspi.StateType.SHOWING.real
        self.focused = Atspi.StateType.FOCUSED.real
        self.checked = Atspi.StateType.CHECKED.real
        self.enabled = Atspi.StateType.ENABLED.real
        self.extended = Atspi.Role.EXTENDED.real
        self.last_role = Atspi.Role.LAST_DEFINED.real

    def call(self, node, interface, method, args, on_reply):
        """Asks; on_reply gets the answer's values, or None on an error. The
        reading ends when no answer is awaited any more."""
        self.pending += 1

        def answered(values):
            try:
                on_reply(values)
            finally:
                self.pending -= 1
                if self.pending == 0 and self.loop.is_running():
                    self.loop.quit()

        def done(connection, result, _):
            try:
                values = connection.call_finish(result).unpack()
            except Exception:
                values = None
            answered(values)

        try:
            self.connection.call(node["bus"], node["path"], interface, method, args, None,
                                 self.Gio.DBusCallFlags.NO_AUTO_START, -1, None, done, None)
        except Exception:
            answered(None)

    def has(self, states, state):
        return len(states) > state // 32 and bool(states[state // 32] & (1 << (state % 32)))

    def visit(self, node):
        """Reads the node; its line is node["line"] once all is known, None
        when it is not showing or went away."""
        def on_state(values):
            if values is None:
                return
            states = values[0]
            if node["depth"] > 0 and not self.has(states, self.showing):
                return
            node["states"] = states
            self.call(node, ACCESSIBLE, "GetRole", None, on_role)
            self.call(node, "org.freedesktop.DBus.Properties", "Get",
                      self.GLib.Variant("(ss)", (ACCESSIBLE, "Name")), on_name)
            self.call(node, ACCESSIBLE, "GetInterfaces", None, on_interfaces)
            self.call(node, "org.freedesktop.DBus.Properties", "Get",
                      self.GLib.Variant("(ss)", (ACCESSIBLE, "ChildCount")), on_count)

        def on_role(values):
            if values is None:
                node["failed"] = True
                return
            role = values[0]
            if 0 <= role < self.last_role and role != self.extended:
                node["role"] = self.Atspi.role_get_name(self.Atspi.Role(role))
            else:
                self.call(node, ACCESSIBLE, "GetRoleName", None, on_role_name)

        def on_role_name(values):
            if values is None:
                node["failed"] = True
            else:
                node["role"] = values[0]

        def on_name(values):
            if values is None:
                node["failed"] = True
            else:
                node["name"] = values[0]

        def on_interfaces(values):
            interfaces = values[0] if values is not None else []
            if "org.a11y.atspi.Text" in interfaces:
                self.call(node, "org.a11y.atspi.Text", "GetText",
                          self.GLib.Variant("(ii)", (0, -1)), on_text)
            if "org.a11y.atspi.Component" in interfaces:
                self.call(node, "org.a11y.atspi.Component", "GetExtents",
                          self.GLib.Variant("(u)", (0,)), on_extents)

        def on_text(values):
            if values is not None:
                node["text"] = values[0]

        def on_extents(values):
            if values is not None:
                node["extents"] = "%d,%d,%d,%d" % tuple(values[0])

        def on_count(values):
            if values is None:
                return
            for i in range(min(values[0], MAX_CHILDREN)):
                child = {"depth": node["depth"] + 1}
                node["children"].append(child)
                self.call(node, ACCESSIBLE, "GetChildAtIndex", self.GLib.Variant("(i)", (i,)),
                          lambda reference, child=child: on_child(child, reference))

        def on_child(child, values):
            if values is None:
                return
            bus, path = values[0]
            if not bus or path == "/org/a11y/atspi/null":
                return
            child.update(self.node(bus, path, child["depth"]))
            self.visit(child)

        self.call(node, ACCESSIBLE, "GetState", None, on_state)

    def node(self, bus, path, depth):
        return {"bus": bus, "path": path, "depth": depth, "children": [], "role": "",
                "name": "", "text": "", "extents": "0,0,0,0"}

    def read(self, out):
        """Appends the lines of every showing widget of every program."""
        registry = self.node("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", -1)
        applications = []

        def on_applications(values):
            for bus, path in values[0] if values is not None else []:
                application = self.node(bus, path, 0)
                applications.append(application)
                self.visit(application)

        self.loop = self.GLib.MainLoop()
        self.call(registry, ACCESSIBLE, "GetChildren", None, on_applications)
        if self.pending > 0:
            self.loop.run()
        for application in applications:
            self.write(application, out)

    def write(self, node, out):
        if "states" not in node or node.get("failed"):
            return
        states = node["states"]
        flags = ""
        if self.has(states, self.focused):
            flags += "F"
        if self.has(states, self.checked):
            flags += "C"
        if not self.has(states, self.enabled):
            flags += "D"
        out.append("%d\t%s\t%s\t%s\t%s\t%s" % (node["depth"], node["role"], escaped(node["name"]),
                                                escaped(node["text"]), node["extents"], flags))
        for child in node["children"]:
            self.write(child, out)


def accessibility_bus(Gio, GLib):
    """The accessibility bus, found the way the programs find it: its
    address asked of the session bus."""
    address = os.environ.get("AT_SPI_BUS_ADDRESS")
    if not address:
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                    None, GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1,
                                    None).unpack()[0]
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)


def main():
    try:
        import pyatspi
    except ImportError as error:
        sys.stderr.write("pyatspi is missing (python3-pyatspi): %s\n" % error)
        sys.exit(3)
    try:
        desktop = pyatspi.Registry.getDesktop(0)
        count = desktop.childCount
    except Exception as error:  # the bus or the registry is not there
        sys.stderr.write("no accessibility registry: %s\n" % error)
        sys.exit(3)
    serve = "--serve" in sys.argv[1:]
    walker = None
    if serve:
        # Every reading asks the programs afresh: nothing is kept from one
        # reading to the next.
        try:
            from gi.repository import Atspi, Gio, GLib
            walker = Walker(accessibility_bus(Gio, GLib), Gio, GLib, Atspi)
        except Exception as error:
            sys.stderr.write("the accessibility bus cannot be reached: %s\n" % error)
            sys.exit(3)
    out = []

    def walk(node, depth):
        try:
            states = node.getState()
            if depth > 0 and not states.contains(pyatspi.STATE_SHOWING):
                return
            text = ""
            try:
                text = node.queryText().getText(0, -1)
            except Exception:
                pass
            extents = "0,0,0,0"
            try:
                e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                extents = "%d,%d,%d,%d" % (e.x, e.y, e.width, e.height)
            except Exception:
                pass
            flags = ""
            if states.contains(pyatspi.STATE_FOCUSED):
                flags += "F"
            if states.contains(pyatspi.STATE_CHECKED):
                flags += "C"
            if not states.contains(pyatspi.STATE_ENABLED):
                flags += "D"
            out.append("%d\t%s\t%s\t%s\t%s\t%s" % (depth, node.getRoleName(), escaped(node.name),
                                                    escaped(text), extents, flags))
            for i in range(min(node.childCount, MAX_CHILDREN)):
                child = node.getChildAtIndex(i)
                if child is not None:
                    walk(child, depth + 1)
        except Exception:
            # A widget that went away while being read.
            pass

    def read():
        del out[:]
        if walker is not None:
            walker.read(out)
        else:
            for i in range(desktop.childCount):
                application = desktop.getChildAtIndex(i)
                if application is not None:
                    walk(application, 0)
        sys.stdout.write("\n".join(out) + ("\n" if out else ""))

    if not serve:
        read()
        return
    for _ in sys.stdin:
        try:
            read()
        except Exception as error:  # the registry went away: an empty screen
            sys.stderr.write("reading the screen failed: %s\n" % error)
        sys.stdout.write("END\n")
        sys.stdout.flush()


main()
