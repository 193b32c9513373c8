#!/usr/bin/python3
# A stand-in for a file manager on the session bus: owns
# org.freedesktop.FileManager1 and prints "shown URI..." for each ShowItems
# call; it answers the call, or with "silent" never does.
# Usage: standin_file_manager.py [silent]   (prints "ready" once the name is owned)
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>
"""
PATH = "/org/freedesktop/FileManager1"
silent = sys.argv[1:] == ["silent"]
loop = GLib.MainLoop()
held = []  # calls left unanswered stay alive here


def on_call(connection, sender, path, iface, method, params, invocation):
    uris, _startup = params.unpack()
    print("shown " + " ".join(uris), flush=True)
    if silent:
        held.append(invocation)
    else:
        invocation.return_value(None)


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    connection.register_object(PATH, info, on_call, None, None)


def on_name(connection, name):
    print("ready", flush=True)


def on_lost(connection, name):
    print("lost", flush=True)
    loop.quit()


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.DO_NOT_QUEUE, on_bus,
                 on_name, on_lost)
loop.run()
