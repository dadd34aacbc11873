#!/usr/bin/env python3
"""What the whole-program tests ask of the X server beyond xdotool, with Xlib
through ctypes and Pillow's screen grab.

  close <window>               ask the window to close as a window manager does
                               (WM_DELETE_WINDOW), so the program ends normally
  digest <x> <y> <w> <h>       the SHA-256 of the screen area's pixels
  pixel <x> <y> [<x> <y>...]   "r,g,b" of each pixel, one a line
  grab <file.png>              the whole screen into a PNG file
The display is $DISPLAY.
"""
import ctypes
import hashlib
import os
import sys


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def close(window):
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(os.environ["DISPLAY"].encode())
    if not display:
        sys.exit("cannot open the display")
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def grab():
    from PIL import ImageGrab
    return ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).convert("RGB")


def main():
    mode = sys.argv[1]
    if mode == "close":
        close(int(sys.argv[2], 0))
    elif mode == "digest":
        x, y, w, h = (int(v) for v in sys.argv[2:6])
        print(hashlib.sha256(grab().crop((x, y, x + w, y + h)).tobytes()).hexdigest())
    elif mode == "pixel":
        image = grab()
        values = [int(v) for v in sys.argv[2:]]
        for i in range(0, len(values), 2):
            print("%d,%d,%d" % image.getpixel((values[i], values[i + 1])))
    elif mode == "grab":
        grab().save(sys.argv[2], "PNG")


main()
