#!/usr/bin/python3
"""A desktop of a test's own, and the shell as a child on it.

End-to-end tests that press keys, move the pointer or answer dialogs must not
share a display or a bus with tests running beside them. `own_desktop` starts
an Xvfb on a display number it picks itself, then re-runs the test inside a
session bus of its own with a private runtime folder (where the accessibility
bus puts its socket; without one, parallel buses share and delete each
other's socket in the home folder's cache).

    def main(argv):
        status = desktop.own_desktop(argv, "MY_TEST_ON_OWN_DESKTOP")
        if status is not None:
            return status
        ...  # now on the private display and bus

Run with the system's Python (/usr/bin/python3).
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

PATIENCE = 60.0  # a bound against hangs only; nothing is timed


class Failure(Exception):
    pass


def start_display():
    """An Xvfb on a display number it picks itself (no race with other runs)."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
        pass_fds=(write_end,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as pipe:
        while not number.endswith(b"\n"):
            byte = pipe.read(1)
            if not byte:
                raise Failure("Xvfb did not start")
            number += byte
    os.environ["DISPLAY"] = ":" + number.decode().strip()
    return xvfb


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


class Shell:
    """A program as a child in a session of its own; its standard output and
    error read as lines."""

    def __init__(self, binary, home, env, args=()):
        full = dict(os.environ, HOME=home, **env)
        self.proc = subprocess.Popen(
            [binary, *args], env=full, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True
        )
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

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
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def page_event(name, detail):
    """The line the stand-in engine logs for an event its page received."""
    return f"[engine] murk: page event {name} " + json.dumps(detail, separators=(",", ":"), ensure_ascii=False)


def atspi_driver():
    """tests/support/atspi.py, imported once the display and the bus are set."""
    import atspi  # noqa: E402

    return atspi
