#!/usr/bin/env python3
"""Checks the Debian package without installing it into this machine.

    check_package.py <corvalen_*.deb>

Lists the package's files, unpacks it into a temporary root, runs the unpacked program, validates
the desktop entry and the AppStream metadata, runs lintian (errors fail, warnings are printed),
and has the unpacked application connect the coding agent's hooks: the helper it writes into the
agent's settings must be the one under lib/corvalen, and that helper must run. The last step needs
the X display and sound server of scripts/test-services.sh (DISPLAY and PULSE_SERVER set).
"""
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time

EXPECTED = [
    "/usr/bin/corvalen",
    "/usr/bin/corvalen-transcribe",
    "/usr/lib/corvalen/corvalen-agent-hook",
    "/usr/share/applications/com.ostrevan.corvalen.desktop",
    "/usr/share/metainfo/com.ostrevan.corvalen.metainfo.xml",
    "/usr/share/icons/hicolor/scalable/apps/com.ostrevan.corvalen.svg",
    "/usr/share/icons/hicolor/symbolic/apps/com.ostrevan.corvalen-symbolic.svg",
    "/usr/share/doc/corvalen/copyright",
    "/usr/share/doc/corvalen/changelog.gz",
] + [f"/usr/share/icons/hicolor/{n}x{n}/apps/com.ostrevan.corvalen.png" for n in (16, 22, 24, 32, 48, 64, 128, 256)]

failures = []


def check(condition, message):
    print(("ok   " if condition else "FAIL ") + message)
    if not condition:
        failures.append(message)


def run(arguments, **kwargs):
    return subprocess.run(arguments, capture_output=True, text=True, **kwargs)


def send(socket_path, command, timeout=20.0):
    """One line to the running application's single-instance socket; its one-line answer."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
                client.settimeout(5)
                client.connect(socket_path)
                client.sendall(command.encode() + b"\n")
                answer = b""
                while not answer.endswith(b"\n"):
                    chunk = client.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
                return answer.decode().strip()
        except OSError:
            if time.monotonic() > deadline:
                return "(no connection)"
            time.sleep(0.2)


def check_hooks(root, scratch):
    program = os.path.join(root, "usr/bin/corvalen")
    helper = os.path.realpath(os.path.join(root, "usr/lib/corvalen/corvalen-agent-hook"))
    home = os.path.join(scratch, "home")
    runtime = os.path.join(scratch, "runtime")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    environment = dict(os.environ)
    environment.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local/share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_RUNTIME_DIR": runtime,
        "CORVALEN_TEST_HOOKS": "1",
    })
    # Finished turns are handed straight back when their cards are switched off, so the helper
    # answers at once while the application holds the bridge.
    os.makedirs(environment["XDG_CONFIG_HOME"])
    with open(os.path.join(environment["XDG_CONFIG_HOME"], "com.ostrevan.corvalen.json"), "w") as prefs:
        json.dump({"hasCompletedOnboarding": True, "agentShowFinished": False}, prefs)

    app = subprocess.Popen([program], env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        answer = send(os.path.join(runtime, "com.ostrevan.corvalen.socket"), "connect")
        check(answer == "ok", f"the unpacked application connects the agent's hooks ({answer})")
        settings_file = os.path.join(home, ".claude/settings.json")
        commands = set()
        if os.path.exists(settings_file):
            with open(settings_file) as f:
                settings = json.load(f)
            for groups in settings.get("hooks", {}).values():
                for group in groups:
                    for hook in group.get("hooks", []):
                        commands.add(hook.get("command", ""))
        words = {tuple(shlex.split(c)) for c in commands}
        check(words == {(helper,)}, f"every hook runs {helper} (found {sorted(commands)})")

        # A package build says so in its diagnostics and leaves updates to the package manager.
        socket_path = os.path.join(runtime, "com.ostrevan.corvalen.socket")
        signature_line = send(socket_path, "signature")
        check(signature_line == "Signature: package", f"the diagnostics say the install kind ({signature_line})")
        refusal = send(socket_path, "update-refusal")
        check(refusal == "Corvalen was installed by your package manager. Update it there.",
              f"the update installer refuses a package install ({refusal})")

        event = {"hook_event_name": "Stop", "session_id": "s", "cwd": "/", "last_assistant_message": "x"}
        started = time.monotonic()
        result = subprocess.run([helper], input=json.dumps(event), capture_output=True, text=True,
                                env=environment, timeout=30)
        check(result.returncode == 0 and result.stdout == "",
              f"the installed helper hands a switched-off finished turn back at once "
              f"(status {result.returncode}, {time.monotonic() - started:.2f} s, output {result.stdout!r})")
    finally:
        app.send_signal(signal.SIGTERM)
        try:
            app.wait(timeout=15)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()
    check(app.returncode == 0, f"the unpacked application quits cleanly on SIGTERM (status {app.returncode})")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    deb = os.path.abspath(sys.argv[1])

    listing = run(["dpkg-deb", "--contents", deb])
    check(listing.returncode == 0, "dpkg-deb lists the package")
    paths = {line.split()[-1].lstrip(".") for line in listing.stdout.splitlines() if line.strip()}
    for path in EXPECTED:
        check(path in paths, f"the package holds {path}")

    with tempfile.TemporaryDirectory() as scratch:
        root = os.path.join(scratch, "root")
        check(run(["dpkg-deb", "-x", deb, root]).returncode == 0, "dpkg-deb unpacks the package")

        version = run(["dpkg-deb", "-f", deb, "Version"]).stdout.strip()
        shown = run([os.path.join(root, "usr/bin/corvalen"), "--version"])
        check(shown.returncode == 0 and re.fullmatch(rf"Corvalen {re.escape(version)} \(.+\)\n", shown.stdout),
              f"the unpacked corvalen --version says {shown.stdout.strip()!r} (package {version})")

        desktop = run(["desktop-file-validate",
                       os.path.join(root, "usr/share/applications/com.ostrevan.corvalen.desktop")])
        check(desktop.returncode == 0 and not desktop.stdout.strip(),
              f"desktop-file-validate passes {desktop.stdout.strip()}")
        metainfo = run(["appstreamcli", "validate", "--no-net",
                        os.path.join(root, "usr/share/metainfo/com.ostrevan.corvalen.metainfo.xml")])
        check(metainfo.returncode == 0, f"appstreamcli validate passes {metainfo.stdout.strip()}")

        lintian = run(["lintian", "--allow-root", deb])
        errors = [l for l in lintian.stdout.splitlines() if l.startswith("E:")]
        for line in lintian.stdout.splitlines():
            print("     lintian " + line)
        check(not errors, "lintian reports no error")

        if os.environ.get("DISPLAY"):
            check_hooks(root, scratch)
        else:
            check(False, "the hooks check needs DISPLAY (scripts/test-services.sh)")

    print(f"{len(failures)} failed" if failures else "package checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
