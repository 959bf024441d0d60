#!/usr/bin/python3
"""A stand-in for the desktop's settings portal on the session bus: answers
the appearance colour scheme (org.freedesktop.appearance color-scheme) and
announces a change for each number read from standard input. Prints "ready"
once it owns the portal's name and "changed N" after each announcement.

Usage: fake_portal.py INITIAL_SCHEME   (0 no preference, 1 dark, 2 light)
Runs with Debian's python3, which has the GObject bindings (python3-gi)."""

import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
INTERFACE = "org.freedesktop.portal.Settings"
XML = f"""<node><interface name="{INTERFACE}">
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
</interface></node>"""
KEY = ("org.freedesktop.appearance", "color-scheme")

scheme = int(sys.argv[1])


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if tuple(parameters.unpack()) != KEY:
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
        return
    value = GLib.Variant("u", scheme)
    if method == "Read":  # the older method wraps the value once more
        value = GLib.Variant("v", value)
    invocation.return_value(GLib.Variant("(v)", (value,)))


def on_input(channel, condition):
    global scheme
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    scheme = int(line)
    bus.emit_signal(None, PATH, INTERFACE, "SettingChanged", GLib.Variant("(ssv)", (*KEY, GLib.Variant("u", scheme))))
    bus.flush_sync(None)
    print(f"changed {scheme}", flush=True)
    return True


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.register_object(PATH, Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], on_call, None, None)
(owned,) = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                         GLib.Variant("(su)", (NAME, 4)), GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1,
                         None).unpack()
if owned != 1:
    sys.exit(f"the portal's name is taken (RequestName answered {owned})")
print("ready", flush=True)
loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_input)
loop.run()
