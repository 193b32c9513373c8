#!/usr/bin/python3
"""A desktop of a test's own, and the shell as a child on it.

End-to-end tests that press keys, move the pointer or answer dialogs must not
share a display or a bus with tests running beside them. `own_desktop` starts
an Xvfb on a display number that no other server holds, then re-runs the test
inside a session bus of its own with a private runtime folder (where the
accessibility bus puts its socket; without one, parallel buses share and
delete each other's socket in the home folder's cache).

    def main(argv):
        status = desktop.own_desktop(argv, "MY_TEST_ON_OWN_DESKTOP")
        if status is not None:
            return status
        ...  # now on the private display and bus

Run with the system's Python (/usr/bin/python3).
"""

import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PATIENCE = 60.0  # a bound against hangs only; nothing is timed


class Failure(Exception):
    pass


def _listening(xvfb, number):
    """True once the server accepts connections; False when it ended first
    (another server holds the number)."""
    deadline = time.monotonic() + PATIENCE
    while xvfb.poll() is None:
        with socket.socket(socket.AF_UNIX) as probe:
            try:
                probe.connect(f"\0/tmp/.X11-unix/X{number}")
                return True
            except OSError:
                pass
        if time.monotonic() > deadline:
            xvfb.kill()
            xvfb.wait()
            raise Failure("Xvfb did not start")
        time.sleep(0.05)
    return False


def start_display():
    """An Xvfb on a display number that no other server on this machine holds.

    Xvfb takes the number's lock file itself and ends when another server
    holds it. (-displayfd takes no lock: servers in other network namespaces,
    whose sockets do not collide, then share one number, its socket path and
    its keymap files, and clients hang connecting.)
    """
    for _ in range(200):
        number = random.randrange(100, 32000)
        if os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        xvfb = subprocess.Popen(
            ["Xvfb", f":{number}", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        if _listening(xvfb, number):
            os.environ["DISPLAY"] = f":{number}"
            return xvfb
    raise Failure("no free display number for Xvfb")


def own_desktop(argv, marker):
    """Re-runs the calling script on a display and session bus of its own.

    Returns the exit status of that run, or None when already inside it.
    `marker` names the environment variable that tells the two runs apart.
    """
    if os.environ.get(marker) == "1":
        return None
    try:
        xvfb = start_display()
    except (Failure, OSError) as error:
        print(f"{os.path.basename(sys.argv[0])}: {error}", file=sys.stderr)
        return 1
    try:
        # The bus and the services it starts see the display and the runtime
        # folder only when both are set before it starts.
        with tempfile.TemporaryDirectory(prefix="cv-desktop-") as runtime:
            env = dict(os.environ, XDG_RUNTIME_DIR=runtime, **{marker: "1"})
            return subprocess.run(
                ["dbus-run-session", "--", sys.executable, os.path.abspath(sys.argv[0]), *argv], env=env
            ).returncode
    finally:
        xvfb.terminate()
        xvfb.wait()


def start_accessibility(timeout=2 * PATIENCE):
    """Starts the accessibility bus and its registry on this session bus and
    waits until both answer.

    Programs connect to the bus as they start and give up after the usual
    25 seconds of D-Bus, which a loaded machine can take to start the bus
    and its registry from cold. Call this before starting a program whose
    widgets the test reads, so that it finds both already running.
    """
    from gi.repository import Gio, GLib  # noqa: E402  (the system's Python)

    ms = int(timeout * 1000)
    try:
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        (address,) = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                       GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, ms, None).unpack()
        bus = Gio.DBusConnection.new_for_address_sync(
            address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        try:
            bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "StartServiceByName", GLib.Variant("(su)", ("org.a11y.atspi.Registry", 0)),
                          GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, ms, None)
        finally:
            bus.close_sync(None)
    except GLib.Error as error:
        raise Failure(f"the accessibility bus did not start: {error.message}") from error


# What AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer print
# on a finding, in a sanitized build (scripts/test --asan).
_SANITIZER_REPORT = re.compile(r"^==\d+==ERROR: |: runtime error: ")


class Shell:
    """A program as a child in a session of its own; its standard output and
    error read as lines. Stopping it fails when a sanitizer reported in them."""

    def __init__(self, binary, home, env, args=()):
        full = dict(os.environ, HOME=home, **env)
        self.proc = subprocess.Popen(
            [binary, *args], env=full, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True
        )
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)
            self.changed.notify_all()

    def wait_line(self, wanted, start=0, timeout=PATIENCE):
        """Index of the first line from `start` that equals `wanted` (or, for a
        function, that it accepts)."""
        accept = wanted if callable(wanted) else (lambda line: line == wanted)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for index in range(start, len(self.lines)):
                    line = self.lines[index]
                    if line is None:
                        raise Failure(f"the shell ended before {wanted!r}")
                    if accept(line):
                        return index
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(f"no line {wanted!r}")
                self.changed.wait(left)

    def matching(self, accept):
        with self.changed:
            return [line for line in self.lines if line is not None and accept(line)]

    def log(self):
        with self.changed:
            return "\n".join(line for line in self.lines if line is not None)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                pass
        # Whatever the program left behind in its session (an engine it did
        # not stop, helpers of that engine) ends with it.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        # A sanitizer's report of the end, leaks above all, comes last.
        self.reader.join(PATIENCE)
        if self.matching(_SANITIZER_REPORT.search):
            raise Failure("a sanitizer reported on the program:\n" + self.log())


def page_event(name, detail):
    """The line the stand-in engine logs for an event its page received."""
    return f"[engine] murk: page event {name} " + json.dumps(detail, separators=(",", ":"), ensure_ascii=False)


def atspi_driver():
    """tests/support/atspi.py, imported once the display and the bus are set."""
    import atspi  # noqa: E402

    return atspi
