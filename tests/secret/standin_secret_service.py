#!/usr/bin/python3
# A slow Secret Service on the session bus: owns org.freedesktop.secrets with
# no collection and no item. Every SearchItems is answered, with no item,
# SEARCH_MS milliseconds after it arrives; ReadAlias answers at once that there
# is no such collection. Prints "ready" once the name is owned and the name of
# each method called as it arrives; ends when standard input closes.
# Usage: standin_secret_service.py SEARCH_MS
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="SearchItems">
      <arg type="a{ss}" name="attributes" direction="in"/>
      <arg type="ao" name="unlocked" direction="out"/>
      <arg type="ao" name="locked" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg type="s" name="name" direction="in"/>
      <arg type="o" name="collection" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
</node>
"""
PATH = "/org/freedesktop/secrets"

search_ms = int(sys.argv[1])
loop = GLib.MainLoop()


def on_call(connection, sender, path, iface, method, params, invocation):
    print(method, flush=True)
    if method == "SearchItems":
        def answer():
            invocation.return_value(GLib.Variant("(aoao)", ([], [])))
            return GLib.SOURCE_REMOVE
        GLib.timeout_add(search_ms, answer)
    elif method == "ReadAlias":
        invocation.return_value(GLib.Variant("(o)", ("/",)))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    connection.register_object(PATH, info, on_call, lambda *a: GLib.Variant("ao", []), None)


def on_name(connection, name):
    print("ready", flush=True)


def on_lost(connection, name):
    print("lost", flush=True)
    loop.quit()


def on_stdin(channel, condition):
    if not channel.readline():
        loop.quit()
        return False
    return True


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.DO_NOT_QUEUE, on_bus, on_name,
                 on_lost)
stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())
GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
loop.run()
