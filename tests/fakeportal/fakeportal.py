#!/usr/bin/python3
"""A stand-in for xdg-desktop-portal on a private session bus (or, forwarding keys, on the
desktop's own), for the portal tests.

Serves org.freedesktop.portal.Desktop with the host Registry, GlobalShortcuts and RemoteDesktop
(keyboard only) through the portal's Request/Response pattern and Session objects. What a user
would answer in the portal's dialogs, and what the desktop does on its own (a key pressed, a
session closed), is set through the control object /control (interface
com.ostrevan.corvalen.FakePortal). Every call is recorded in order; Log() returns the record as
JSON.

  --remote-desktop-version N   1 behaves as xdg-desktop-portal 1.16: persist_mode and
                               restore_token are refused; 2 (default) issues restore tokens
  --refuse-persistence         version 2 claimed, yet persist_mode and restore_token refused
  --no-global-shortcuts        the GlobalShortcuts interface is missing (before KDE 5.27)
  --no-remote-desktop          the RemoteDesktop interface is missing
  --no-registry                the host Registry is missing (before 1.19)
  --forward mutter             RemoteDesktop drives the compositor's own remote-desktop service on
                               this bus, as the desktop's portal backend does, so the keys reach
                               the focused window; without it keys are only recorded
  --forward kwin               the keysyms of NotifyKeyboardKeysym are typed into the session's
                               KWin through its fake-input protocol, as KDE's backend does, by
                               the client given with --kwin-fake-input
  --answer-properties-after MS property questions (what the portal offers) are answered this
                               late, as by a portal the bus is still starting
  --never-answer-properties    property questions are never answered, as by a hung portal
"""

import argparse
import itertools
import json
import os
import pwd
import shutil
import subprocess
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
REGISTRY = "org.freedesktop.host.portal.Registry"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REMOTE = "org.freedesktop.portal.RemoteDesktop"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
CONTROL = "com.ostrevan.corvalen.FakePortal"
PROPERTIES = "org.freedesktop.DBus.Properties"

KEYBOARD = 1
POINTER = 2

MUTTER_NAME = "org.gnome.Mutter.RemoteDesktop"
MUTTER_PATH = "/org/gnome/Mutter/RemoteDesktop"
MUTTER_SESSION = "org.gnome.Mutter.RemoteDesktop.Session"


def plain(value):
    """dbus-python values as JSON-friendly Python values."""
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, (int, dbus.Byte)):
        return int(value)
    if isinstance(value, float):
        return float(value)
    return str(value)


def caller_path(kind, sender, token):
    return "%s/%s/%s/%s" % (PORTAL_PATH, kind, sender.lstrip(":").replace(".", "_"), token)


def fail(name, message):
    raise dbus.exceptions.DBusException(message, name=name)


class KwinForwarder:
    """Types keysyms into KWin as KDE's portal backend does: through org_kde_kwin_fake_input, which
    KWin offers only to a program whose desktop entry lists it in X-KDE-Wayland-Interfaces (and
    whose executable it can read through /proc, so one of the compositor's own user). The client
    is copied into the session's runtime folder, owned by that user, and its desktop entry is put
    where KWin looks for applications; then it is started and fed "KEYSYM STATE" lines."""

    NAME = "corvalen-kwin-fake-input"

    def __init__(self, bus, portal):
        client = portal.options.kwin_fake_input
        if not client:
            raise RuntimeError("--forward kwin needs --kwin-fake-input")
        runtime = os.environ["XDG_RUNTIME_DIR"]
        owner = os.stat(runtime)
        program = os.path.join(runtime, self.NAME)
        shutil.copyfile(client, program)
        os.chmod(program, 0o755)
        self._own(program, owner)
        self._write_desktop_entry(program, owner, self._compositor_environment(runtime))
        command = [program]
        if os.getuid() != owner.st_uid:
            # KWin reads /proc/PID/exe only of a process of its own user and group.
            group = pwd.getpwuid(owner.st_uid).pw_gid
            command = ["setpriv", "--reuid=%d" % owner.st_uid, "--regid=%d" % group,
                       "--clear-groups", "--"] + command
        # KWin finds desktop entries through its service cache, which looks for new ones at most
        # every second or two: until it has seen ours, the client is refused and tries again.
        for attempt in range(20):
            # Unbuffered: the greeting is read byte by byte, so nothing after it waits unseen in
            # a buffer the main loop's watch on the pipe knows nothing of.
            self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            bufsize=0)
            self.greeting = self.process.stdout.readline().decode().strip()
            if self.greeting.startswith("ready"):
                break
            status = self.process.wait(5)
            if status != 3:
                break
            time.sleep(0.25)
        if not self.greeting.startswith("ready"):
            raise RuntimeError("KWin's fake input could not be reached (status %s)" % self.process.poll())
        # Keep reading its answers so it never blocks on a full pipe.
        self.answers = []
        self._partial = b""
        GLib.io_add_watch(self.process.stdout.fileno(), GLib.IO_IN | GLib.IO_HUP, self._drain)

    @staticmethod
    def _own(path, owner):
        if os.getuid() == 0:
            os.chown(path, owner.st_uid, pwd.getpwuid(owner.st_uid).pw_gid)

    @staticmethod
    def _compositor_environment(runtime):
        """The environment KWin gives its own programs, which scripts/wayland-session.sh saves;
        else this one."""
        environment = dict(os.environ)
        try:
            with open(os.path.join(runtime, "compositor.env")) as saved:
                environment = dict(line.rstrip("\n").split("=", 1) for line in saved if "=" in line)
        except OSError:
            pass
        return environment

    def _write_desktop_entry(self, program, owner, environment):
        home = environment.get("HOME") or pwd.getpwuid(owner.st_uid).pw_dir
        data_home = environment.get("XDG_DATA_HOME") or os.path.join(home, ".local", "share")
        folder = os.path.join(data_home, "applications")
        os.makedirs(folder, mode=0o755, exist_ok=True)
        # Every level must be readable by KWin's user.
        level = folder
        while level.startswith(home) and level != home:
            os.chmod(level, 0o755)
            self._own(level, owner)
            level = os.path.dirname(level)
        entry = os.path.join(folder, self.NAME + ".desktop")
        with open(entry, "w") as desktop:
            desktop.write("[Desktop Entry]\nType=Application\nName=Corvalen test keyboard\n"
                          "Exec=%s\nNoDisplay=true\n"
                          "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n" % program)
        os.chmod(entry, 0o644)
        self._own(entry, owner)

    def _drain(self, fd, condition):
        data = os.read(fd, 4096)
        if not data:
            return False
        *lines, self._partial = (self._partial + data).split(b"\n")
        self.answers.extend(line.decode().strip() for line in lines)
        return True

    # KWin's fake input has no sessions: keys go in while the client is connected.
    def create(self, session):
        return True

    def start(self, session):
        return True

    def keysym(self, session, keysym, state):
        self.process.stdin.write(b"%d %d\n" % (keysym, 1 if state else 0))

    def stop(self, session):
        pass


class Request(dbus.service.Object):
    """One pending dialog; answers once, right after the method that made it has returned."""

    def __init__(self, bus, path, answer):
        super().__init__(bus, path)
        self._answer = answer
        GLib.timeout_add(20, self._respond)

    def _respond(self):
        response, results = self._answer()
        self.Response(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"))
        self.remove_from_connection()
        return False

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, response, results):
        pass

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        pass


class Session(dbus.service.Object):
    def __init__(self, portal, bus, path, kind, owner):
        super().__init__(bus, path)
        self.portal = portal
        self.path = path
        self.kind = kind
        self.owner = owner
        self.open = True
        self.started = False
        self.shortcuts = []

    @dbus.service.method(SESSION, in_signature="", out_signature="", sender_keyword="sender")
    def Close(self, sender=None):
        self.portal.record("Close", kind=self.kind, session=self.path)
        self.end()

    @dbus.service.signal(SESSION, signature="a{sv}")
    def Closed(self, details):
        pass

    def end(self):
        if self.open:
            self.open = False
            self.portal.sessions.pop(self.path, None)
            self.remove_from_connection()
            if self.kind == "RemoteDesktop" and self.portal.forwarding:
                self.portal.forwarding.stop(self)


class PropertyAnswers:
    """When the portal answers a property question: at once, after a delay, or never."""

    def __init__(self, options):
        self.delay_ms = options.answer_properties_after
        self.never = options.never_answer_properties
        self.unanswered = []

    def answer(self, compute, reply, error):
        try:
            value = compute()
            deliver = lambda: reply(value)
        except dbus.exceptions.DBusException as failure:
            deliver = lambda failure=failure: error(failure)
        if self.never:
            # Held, so the caller waits until its own time runs out.
            self.unanswered.append(deliver)
        elif self.delay_ms > 0:
            def later():
                deliver()
                return False
            GLib.timeout_add(self.delay_ms, later)
        else:
            deliver()


class RemoteDesktopSessions(dbus.service.Object):
    """RemoteDesktop.CreateSession: dbus-python finds a method by its name along the class
    hierarchy, skipping one exported for another interface, so the two interfaces' methods of
    one name live in different classes."""

    @dbus.service.method(REMOTE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.require(REMOTE)
        session = self.new_session(sender, options, "RemoteDesktop")
        self.record("CreateSession", interface=REMOTE, session=session.path, sender=sender)
        # The desktop's backend makes its compositor session along with ours, and fails ours
        # when it cannot.
        created = not self.forwarding or self.forwarding.create(session)
        if not created:
            session.end()
        return self.request(sender, options,
                            lambda: (0, {"session_handle": session.path}) if created else (2, {}))


class Portal(RemoteDesktopSessions):
    def __init__(self, bus, options):
        super().__init__(bus, PORTAL_PATH)
        self.bus = bus
        self.options = options
        self.log = []
        self.sessions = {}
        self.start_answer = 0        # the user's answer in the remote-desktop dialog
        self.triggers = {}           # id -> the keys the shortcut dialog settles on
        self.tokens = set()          # restore tokens still valid
        self.token_counter = itertools.count(1)
        self.forwarding = FORWARDERS[options.forward](bus, self) if options.forward else None
        self.property_answers = PropertyAnswers(options)

    def record(self, call, **fields):
        entry = {"call": call}
        entry.update({k: plain(v) for k, v in fields.items()})
        self.log.append(entry)

    def interfaces(self):
        names = []
        if not self.options.no_registry:
            names.append(REGISTRY)
        if not self.options.no_global_shortcuts:
            names.append(SHORTCUTS)
        if not self.options.no_remote_desktop:
            names.append(REMOTE)
        return names

    def require(self, interface):
        if interface not in self.interfaces():
            fail("org.freedesktop.DBus.Error.UnknownMethod", "No such interface " + interface)

    def request(self, sender, options, answer):
        token = str(options.get("handle_token", "t%d" % next(self.token_counter)))
        path = caller_path("request", sender, token)
        Request(self.bus, path, answer)
        return dbus.ObjectPath(path)

    def session_for(self, path, kind, sender):
        session = self.sessions.get(str(path))
        if session is None or session.kind != kind or session.owner != sender:
            fail("org.freedesktop.portal.Error.NotFound", "No such session")
        return session

    def new_session(self, sender, options, kind):
        token = str(options.get("session_handle_token", "s%d" % next(self.token_counter)))
        path = caller_path("session", sender, token)
        session = Session(self, self.bus, path, kind, sender)
        self.sessions[path] = session
        return session

    # Properties

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v", async_callbacks=("reply", "error"))
    def Get(self, interface, name, reply, error):
        self.property_answers.answer(lambda: self.properties(interface)[name], reply, error)

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}", async_callbacks=("reply", "error"))
    def GetAll(self, interface, reply, error):
        self.property_answers.answer(lambda: self.properties(interface), reply, error)

    def properties(self, interface):
        self.require(interface)
        if interface == SHORTCUTS:
            return {"version": dbus.UInt32(1)}
        if interface == REMOTE:
            return {"version": dbus.UInt32(self.options.remote_desktop_version),
                    "AvailableDeviceTypes": dbus.UInt32(KEYBOARD | POINTER)}
        return {"version": dbus.UInt32(1)}

    # The host registry

    @dbus.service.method(REGISTRY, in_signature="sa{sv}", out_signature="", sender_keyword="sender")
    def Register(self, app_id, options, sender=None):
        self.require(REGISTRY)
        if any(e.get("sender") == sender for e in self.log if e["call"] != "Register"):
            fail("org.freedesktop.portal.Error.Failed", "Connection already associated with an application ID")
        self.record("Register", app_id=app_id, sender=sender)

    # GlobalShortcuts

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.require(SHORTCUTS)
        session = self.new_session(sender, options, "GlobalShortcuts")
        self.record("CreateSession", interface=SHORTCUTS, session=session.path, sender=sender)
        return self.request(sender, options, lambda: (0, {"session_handle": session.path}))

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session_handle, shortcuts, parent_window, options, sender=None):
        session = self.session_for(session_handle, "GlobalShortcuts", sender)
        self.record("BindShortcuts", session=session.path, shortcuts=shortcuts, sender=sender)

        def answer():
            bound = []
            for shortcut_id, properties in shortcuts:
                trigger = self.triggers.get(str(shortcut_id), str(properties.get("preferred_trigger", "")))
                bound.append(dbus.Struct((shortcut_id, dbus.Dictionary({
                    "description": properties.get("description", ""),
                    "trigger_description": trigger}, signature="sv")), signature="sa{sv}"))
            session.shortcuts = [str(s[0]) for s in bound]
            return 0, {"shortcuts": dbus.Array(bound, signature="(sa{sv})")}
        return self.request(sender, options, answer)

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    # RemoteDesktop

    @dbus.service.method(REMOTE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session_handle, options, sender=None):
        session = self.session_for(session_handle, "RemoteDesktop", sender)
        self.record("SelectDevices", session=session.path, options=options, sender=sender)
        if self.options.remote_desktop_version < 2 or self.options.refuse_persistence:
            for key in ("persist_mode", "restore_token"):
                if key in options:
                    fail("org.freedesktop.DBus.Error.InvalidArgs", "Unsupported option " + key)
        session.types = int(options.get("types", KEYBOARD | POINTER))
        session.persist = int(options.get("persist_mode", 0))
        session.restore = str(options.get("restore_token", ""))
        return self.request(sender, options, lambda: (0, {}))

    @dbus.service.method(REMOTE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session_handle, parent_window, options, sender=None):
        session = self.session_for(session_handle, "RemoteDesktop", sender)
        restored = session.restore in self.tokens
        if restored:
            # A token is good for one restore; the answer carries its successor.
            self.tokens.discard(session.restore)
        self.record("Start", session=session.path, restored=restored, sender=sender)

        def answer():
            if not restored:
                self.record("Prompt", session=session.path)
                if self.start_answer != 0:
                    return self.start_answer, {}
            if not session.open:
                return 2, {}
            if self.forwarding and not self.forwarding.start(session):
                return 2, {}
            session.started = True
            results = {"devices": dbus.UInt32(session.types & KEYBOARD)}
            if session.persist == 2:
                token = "token-%d" % next(self.token_counter)
                self.tokens.add(token)
                results["restore_token"] = token
                results["persist_mode"] = dbus.UInt32(2)
            return 0, results
        return self.request(sender, options, answer)

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="", sender_keyword="sender")
    def NotifyKeyboardKeysym(self, session_handle, options, keysym, state, sender=None):
        session = self.session_for(session_handle, "RemoteDesktop", sender)
        if not session.started:
            fail("org.freedesktop.portal.Error.Failed", "Session is not started")
        self.record("NotifyKeyboardKeysym", keysym=keysym, state=state)
        if self.forwarding:
            self.forwarding.keysym(session, int(keysym), int(state))

    # Control

    def shortcut_sessions(self):
        return [s for s in self.sessions.values() if s.kind == "GlobalShortcuts" and s.open]

    def close_session(self, session):
        """The desktop ended a session: its owner is told, and it is gone."""
        if session.open:
            self.record("Closed", kind=session.kind, session=session.path)
            session.Closed(dbus.Dictionary({}, signature="sv"))
            session.end()


class MutterForwarding:
    """What GNOME's portal backend does with a RemoteDesktop session: a session of mutter's own
    (org.gnome.Mutter.RemoteDesktop, on the bus mutter is on) made along with ours, started once
    the user allows ours, given every key as a keysym, stopped when ours closes; mutter ending its
    session ends ours. A keyboard-only session needs no screen cast. Mutter serves only the
    connection that made its session, so one connection does it all. Failures are recorded as
    "Forward" entries; like the real backend, a key that mutter refuses is not an error to the
    caller."""

    def __init__(self, bus, portal):
        self.bus = bus
        self.portal = portal
        self.mutter_sessions = {}    # our session path -> mutter's session proxy

    def _call(self, what, call, session, *arguments):
        try:
            call(*arguments, timeout=5)
            return True
        except dbus.DBusException as error:
            self.portal.record("Forward", to="mutter", what=what, session=session.path,
                               error=error.get_dbus_name() or "", message=error.get_dbus_message() or "")
            return False

    def create(self, session):
        try:
            desktop = self.bus.get_object(MUTTER_NAME, MUTTER_PATH, introspect=False)
            path = desktop.CreateSession(dbus_interface=MUTTER_NAME, timeout=5)
        except dbus.DBusException as error:
            self.portal.record("Forward", to="mutter", what="CreateSession", session=session.path,
                               error=error.get_dbus_name() or "", message=error.get_dbus_message() or "")
            return False
        proxy = dbus.Interface(self.bus.get_object(MUTTER_NAME, path, introspect=False), MUTTER_SESSION)
        self.mutter_sessions[session.path] = proxy
        self.bus.add_signal_receiver(lambda *_: self._closed_by_mutter(session), signal_name="Closed",
                                     dbus_interface=MUTTER_SESSION, bus_name=MUTTER_NAME, path=path)
        self.portal.record("Forward", to="mutter", what="CreateSession", session=session.path,
                           mutter_session=str(path))
        return True

    def start(self, session):
        proxy = self.mutter_sessions.get(session.path)
        return proxy is not None and self._call("Start", proxy.Start, session)

    def keysym(self, session, keysym, state):
        proxy = self.mutter_sessions.get(session.path)
        if proxy is not None:
            self._call("NotifyKeyboardKeysym", proxy.NotifyKeyboardKeysym, session,
                       dbus.UInt32(keysym & 0xFFFFFFFF), dbus.Boolean(state != 0))

    def stop(self, session):
        proxy = self.mutter_sessions.pop(session.path, None)
        if proxy is not None and session.started:
            self._call("Stop", proxy.Stop, session)

    def _closed_by_mutter(self, session):
        if self.mutter_sessions.pop(session.path, None) is not None:
            self.portal.close_session(session)


# The compositors whose way of typing a RemoteDesktop session's keys is forwarded to (--forward).
FORWARDERS = {"kwin": KwinForwarder, "mutter": MutterForwarding}


class Control(dbus.service.Object):
    def __init__(self, bus, portal):
        super().__init__(bus, "/control")
        self.portal = portal

    @dbus.service.method(CONTROL, in_signature="u", out_signature="")
    def SetStartAnswer(self, response):
        self.portal.start_answer = int(response)

    @dbus.service.method(CONTROL, in_signature="ss", out_signature="")
    def SetTrigger(self, shortcut_id, description):
        self.portal.triggers[str(shortcut_id)] = str(description)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="u")
    def Activate(self, shortcut_id):
        return self._emit(self.portal.Activated, shortcut_id)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="u")
    def Deactivate(self, shortcut_id):
        return self._emit(self.portal.Deactivated, shortcut_id)

    def _emit(self, signal, shortcut_id):
        sent = 0
        for session in self.portal.shortcut_sessions():
            if str(shortcut_id) in session.shortcuts:
                signal(dbus.ObjectPath(session.path), shortcut_id, dbus.UInt64(GLib.get_monotonic_time() // 1000),
                       dbus.Dictionary({}, signature="sv"))
                sent += 1
        return dbus.UInt32(sent)

    @dbus.service.method(CONTROL, in_signature="", out_signature="u")
    def CloseRemoteSessions(self):
        closed = 0
        for session in list(self.portal.sessions.values()):
            if session.kind == "RemoteDesktop":
                session.Closed(dbus.Dictionary({}, signature="sv"))
                session.end()
                closed += 1
        return dbus.UInt32(closed)

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Log(self):
        return json.dumps(self.portal.log)

    @dbus.service.method(CONTROL, in_signature="", out_signature="as")
    def ForwarderAnswers(self):
        """What the forwarding client said: its greeting, then "sent KEYSYM STATE" per key."""
        forwarding = self.portal.forwarding
        answers = [forwarding.greeting] + forwarding.answers if isinstance(forwarding, KwinForwarder) else []
        return dbus.Array(answers, signature="s")

    @dbus.service.method(CONTROL, in_signature="", out_signature="u")
    def OpenSessions(self):
        return dbus.UInt32(len(self.portal.sessions))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--remote-desktop-version", type=int, default=2)
    parser.add_argument("--refuse-persistence", action="store_true")
    parser.add_argument("--no-global-shortcuts", action="store_true")
    parser.add_argument("--no-remote-desktop", action="store_true")
    parser.add_argument("--no-registry", action="store_true")
    parser.add_argument("--forward", choices=sorted(FORWARDERS))
    parser.add_argument("--kwin-fake-input")
    parser.add_argument("--answer-properties-after", type=int, default=0)
    parser.add_argument("--never-answer-properties", action="store_true")
    options = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, options)
    Control(bus, portal)
    # The name last: a client that sees it finds every object in place.
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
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
