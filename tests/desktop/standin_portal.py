#!/usr/bin/python3
# A stand-in for the XDG desktop portal's settings on the session bus: owns
# org.freedesktop.portal.Desktop, answers ReadOne and Read for the accent
# colour, and takes commands on standard input:
#   set R G B   the colour becomes (R, G, B) and SettingChanged is sent
#   junk        SettingChanged is sent with a string where the colour goes
# Usage: standin_portal.py R G B   (prints "ready" once the name is owned)
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.Settings"

colour = tuple(float(v) for v in sys.argv[1:4])
loop = GLib.MainLoop()
conn = None


def colour_variant():
    return GLib.Variant("(ddd)", colour)


def on_call(connection, sender, path, iface, method, params, invocation):
    ns, key = params.unpack()
    if (ns, key) != ("org.freedesktop.appearance", "accent-color"):
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")
    elif method == "ReadOne":
        invocation.return_value(GLib.Variant("(v)", (colour_variant(),)))
    else:  # version 1 wraps the value once more
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", colour_variant()),)))


def emit(value):
    conn.emit_signal(None, PATH, IFACE, "SettingChanged",
                     GLib.Variant("(ssv)", ("org.freedesktop.appearance", "accent-color", value)))
    conn.flush_sync(None)


def on_stdin(channel, condition):
    global colour
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    words = line.split()
    if words[:1] == ["set"]:
        colour = tuple(float(v) for v in words[1:4])
        emit(colour_variant())
    elif words[:1] == ["junk"]:
        emit(GLib.Variant("s", "purple"))
    print("done", flush=True)
    return True


def on_bus(connection, name):
    global conn
    conn = connection
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    connection.register_object(PATH, info, on_call, lambda *a: GLib.Variant("u", 2), None)


def on_name(connection, name):
    print("ready", flush=True)


def on_lost(connection, name):
    print("lost", flush=True)
    loop.quit()


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop",
                 Gio.BusNameOwnerFlags.DO_NOT_QUEUE, on_bus, on_name, on_lost)
stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())
GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
loop.run()
