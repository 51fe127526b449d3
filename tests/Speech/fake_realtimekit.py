#!/usr/bin/python3
"""A stand-in for the RealtimeKit service (rtkit-daemon) on the bus of DBUS_SYSTEM_BUS_ADDRESS, for
the thread priority tests. Serves org.freedesktop.RealtimeKit1 with MinNiceLevel and
MakeThreadHighPriorityWithPID, which sets the thread's nice value as the real service does (where
this process may) and prints "raise PID TID NICE" for each request.

  --min-nice-level N   the floor it announces and enforces (default -15)
  --refuse             every request is refused, as for a user outside an active session
"""

import argparse
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.RealtimeKit1"
PATH = "/org/freedesktop/RealtimeKit1"


class RealtimeKit(dbus.service.Object):
    def __init__(self, bus, options):
        super().__init__(bus, PATH)
        self.options = options

    @dbus.service.method(NAME, in_signature="tti")
    def MakeThreadHighPriorityWithPID(self, process, thread, priority):
        print("raise %d %d %d" % (process, thread, priority), flush=True)
        if self.options.refuse:
            raise dbus.exceptions.DBusException("Operation not permitted", name="org.freedesktop.DBus.Error.AccessDenied")
        if priority < self.options.min_nice_level:
            raise dbus.exceptions.DBusException("Invalid argument", name="org.freedesktop.DBus.Error.InvalidArgs")
        if not os.path.isdir("/proc/%d/task/%d" % (process, thread)):
            raise dbus.exceptions.DBusException("No such thread", name="org.freedesktop.DBus.Error.Failed")
        try:
            os.setpriority(os.PRIO_PROCESS, int(thread), int(priority))
        except PermissionError:
            pass  # only the request is checked where this process may not raise threads

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == NAME and name == "MinNiceLevel":
            return dbus.Int32(self.options.min_nice_level)
        raise dbus.exceptions.DBusException("No such property", name="org.freedesktop.DBus.Error.InvalidArgs")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--min-nice-level", type=int, default=-15)
    parser.add_argument("--refuse", action="store_true")
    options = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    RealtimeKit(bus, options)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    bus.add_signal_receiver(lambda *a: loop.quit(), signal_name="Disconnected",
                            dbus_interface="org.freedesktop.DBus.Local")
    try:
        loop.run()
    finally:
        del name


if __name__ == "__main__":
    sys.exit(main())
