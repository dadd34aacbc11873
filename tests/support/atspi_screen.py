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
exits when its input ends. Nothing is cached between readings.
"""
import sys

MAX_CHILDREN = 400


def escaped(value):
    return (value or "").replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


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
    if serve:
        # Every reading asks the programs afresh: no cached names, states or
        # children survive from one reading to the next.
        try:
            from gi.repository import Atspi
            desktop.set_cache_mask(Atspi.Cache.NONE)
        except Exception as error:
            sys.stderr.write("the reader's cache cannot be turned off: %s\n" % error)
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
        for i in range(desktop.childCount):
            application = desktop.getChildAtIndex(i)
            if application is not None:
                if serve:
                    try:
                        application.set_cache_mask(Atspi.Cache.NONE)
                        application.clear_cache()
                    except Exception:
                        pass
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
