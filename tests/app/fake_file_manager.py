#!/usr/bin/python3
"""A stand-in for the desktop's file manager on the session bus: owns
org.freedesktop.FileManager1, appends every URI that ShowItems is given to
OUT (one a line), and creates OUT.ready once the name is owned.
    fake_file_manager.py OUT
"""
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
</interface></node>"""

out = sys.argv[1]
interface = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]


def on_call(connection, sender, path, iface, method, params, invocation):
    uris, _startup_id = params.unpack()
    with open(out, "a", encoding="utf-8") as f:
        for uri in uris:
            f.write(uri + "\n")
    invocation.return_value(None)


def on_bus(connection, name):
    connection.register_object("/org/freedesktop/FileManager1", interface, on_call, None, None)


def on_name(connection, name):
    open(out + ".ready", "w").close()


def on_lost(connection, name):
    sys.exit(1)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 on_lost)
GLib.MainLoop().run()
