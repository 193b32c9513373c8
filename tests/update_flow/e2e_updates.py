#!/usr/bin/python3
"""The update flow end to end: an installed shell finds a newer release on a
local HTTPS update server, and the test answers its real dialogs by their
labels through the accessibility bus.

  e2e_updates.py good|tampered|stopped|long OLD_SHELL NEW_SHELL ENGINE KEYS

good      "Download", then "Install and Restart": the engine is stopped, the
          process goes on as the new bundle's executable, and its splash page
          says it is finishing the update.
tampered  the launch check reports the bad signature on standard error; the
          menu's check shows "Update failed"; the bundle, the engine and the
          launch markers stay as they were.
stopped   SIGTERM while the launch check's question is on screen: the shell
          ends with the stop's status, its engine with it, and nothing is
          downloaded.
long      release notes of megabytes: the question shows their first 10,000
          characters and an ellipsis, with both buttons on the screen.

Both shells are built to ask 127.0.0.1:8443, so the test runs in a network
namespace of its own (unshare -rn) where that port is always free; inside it
the test brings the loopback up and then takes a display and a session bus of
its own. Run it with the system's Python. Exits 0 on success, 1 with the
reason and the shell's output on failure.
"""

import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from desktop import PATIENCE, Failure, Shell, own_desktop, start_accessibility  # noqa: E402

NEW_VERSION = "1.0.2900"
SERVER = ("127.0.0.1", 8443)
OFFERED = f"Clipvane {NEW_VERSION} is available."
IDENTIFIER = "com.orvento.clipvane"
SCREEN = (1600, 1200)  # the display's size (tests/support/desktop.py)
SHOWN_CHARACTERS = 10000
LONG_NOTES = "Faster imports, fewer stalls and a calmer fan. " * 64000  # about 3 MB


def tree_digest(folder):
    h = hashlib.sha256()
    for base, dirs, files in sorted(os.walk(folder)):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(base, name)
            h.update(os.path.relpath(path, folder).encode() + b"\0")
            with open(path, "rb") as f:
                h.update(f.read())
    return h.hexdigest()


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def install_old(root, old_shell, engine):
    """The installed bundle: the older shell with the stand-in engine beside it."""
    macos = os.path.join(root, "Applications", "Clipvane.app", "Contents", "MacOS")
    os.makedirs(macos)
    shutil.copy2(old_shell, os.path.join(macos, "murk-engine-app"))
    shutil.copy2(engine, os.path.join(macos, "murk"))
    return macos


def publish(root, new_shell, keys, tampered, notes):
    """The release on the update server's site: the newer shell, with an engine
    that only says it started and never opens its page, so the splash page
    stays on screen."""
    stage = os.path.join(root, "stage")
    macos = os.path.join(stage, "Clipvane.app", "Contents", "MacOS")
    os.makedirs(macos)
    shutil.copy2(new_shell, os.path.join(macos, "murk-engine-app"))
    with open(os.path.join(macos, "murk"), "w") as f:
        f.write("#!/bin/sh\necho 'new engine started'\nexec sleep 600\n")
    os.chmod(os.path.join(macos, "murk"), 0o755)

    site = os.path.join(root, "site")
    os.makedirs(os.path.join(site, "stable"))
    archive = os.path.join(site, "update.tar.gz")
    subprocess.run(["tar", "czf", archive, "-C", stage, "Clipvane.app"], check=True)
    subprocess.run(["minisign", "-S", "-s", os.path.join(keys, "release.key"), "-m", archive,
                    "-x", archive + ".minisig", "-t", "timestamp:1700000000\tversion:" + NEW_VERSION],
                   check=True, stdout=subprocess.DEVNULL)
    with open(archive + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    if tampered:
        with open(archive, "r+b") as f:
            f.seek(os.path.getsize(archive) // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0xFF]))
    url = "https://%s:%d/update.tar.gz" % SERVER
    with open(os.path.join(site, "stable", "latest.json"), "w") as f:
        json.dump({"version": NEW_VERSION, "notes": notes,
                   "platforms": {"linux-" + os.uname().machine: {"url": url, "signature": signature}}}, f)
    return site


def serve(site, keys, asked):
    """Serves `site`; each path asked for is added to the list `asked`."""

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=site, **kw)

        def do_GET(self):
            asked.append(self.path)
            super().do_GET()

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(SERVER, Quiet)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(keys, "server.pem"), os.path.join(keys, "server.key"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def anywhere(atspi, accept):
    """The first accessible of any application that `accept` takes."""
    for app in atspi.applications():
        found = atspi.find(app, accept)
        if found is not None:
            return found
    return None


def markers(home):
    folder = os.path.join(home, "Library", "Application Support", IDENTIFIER)
    return {name for name in ("launched", "just-updated") if os.path.lexists(os.path.join(folder, name))}


def good(atspi, shell, macos, new_shell):
    atspi.press(atspi.dialog_showing(OFFERED, timeout=PATIENCE), "Download")
    atspi.press(atspi.dialog_showing("The update is downloaded and verified.", timeout=PATIENCE),
                "Install and Restart")
    started = shell.wait_line(lambda line: line == "[engine] new engine started")
    with shell.changed:
        lines = shell.lines[:started]
    if not any(line.startswith("[engine] exited") for line in lines):
        raise Failure("the old engine was not stopped before the restart")
    # Same process, new program: the new bundle's executable at the same path.
    exe = "/proc/%d/exe" % shell.proc.pid
    if os.path.realpath(exe) != os.path.join(macos, "murk-engine-app") or file_digest(exe) != file_digest(new_shell):
        raise Failure("the running program is not the new version at the installed path")
    # What the person sees on the splash page of the restarted shell.
    atspi.wait_until(
        lambda: anywhere(atspi, lambda a: atspi.text_of(a) == "Finishing the update\u2026" and atspi.showing(a)),
        PATIENCE, "the splash page does not say the update is finishing")


def tampered(atspi, shell, macos, bundle, home):
    installed = tree_digest(bundle)
    # The launch check asks too, and reports its failure on standard error only.
    atspi.press(atspi.dialog_showing(OFFERED, timeout=PATIENCE), "Download")
    shell.wait_line(lambda line: line.startswith("[updates] launch check failed: The signature verification failed"))
    item = atspi.wait_until(
        lambda: anywhere(atspi, lambda a: atspi.role(a) == "menu item"
                         and atspi.text_of(a) == "Check for Updates\u2026"),
        PATIENCE, "no menu item \"Check for Updates\u2026\"")
    item.queryAction().doAction(0)
    atspi.press(atspi.dialog_showing(OFFERED, timeout=PATIENCE), "Download")
    atspi.press(atspi.dialog_showing("Update failed: The signature verification failed", timeout=PATIENCE), "OK")
    if shell.proc.poll() is not None:
        raise Failure("the shell ended")
    if tree_digest(bundle) != installed:
        raise Failure("the installed bundle changed")
    if os.path.realpath("/proc/%d/exe" % shell.proc.pid) != os.path.join(macos, "murk-engine-app"):
        raise Failure("the shell is not the installed one")
    if shell.matching(lambda line: line.startswith("[engine] exited")):
        raise Failure("the engine was stopped for a failed download")
    if markers(home) != {"launched"}:
        raise Failure(f"the launch markers are {sorted(markers(home))}, not just \"launched\"")


def children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
                found.append(int(entry))
    return found


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def stopped(atspi, shell, asked):
    atspi.dialog_showing(OFFERED, timeout=PATIENCE)
    engines = children(shell.proc.pid)
    if not engines:
        raise Failure("the shell has no engine running")
    shell.proc.send_signal(signal.SIGTERM)
    try:
        status = shell.proc.wait(PATIENCE)
    except subprocess.TimeoutExpired:
        raise Failure("the shell still runs with its question open after SIGTERM") from None
    if status != 128 + signal.SIGTERM:
        raise Failure(f"the shell ended with status {status}")
    atspi.wait_until(lambda: not any(running(pid) for pid in engines), PATIENCE, "the engine outlived the shell")
    if any(path.endswith(".tar.gz") for path in asked):
        raise Failure(f"the stop started a download: {asked}")


def long_notes(atspi, shell):
    import pyatspi  # noqa: E402  (the system's Python)

    dialog = atspi.dialog_showing(OFFERED, timeout=PATIENCE)
    shown = [t for t in atspi.texts(dialog) if OFFERED in t]
    if len(shown) != 1:
        raise Failure(f"the question is not one text: {len(shown)}")
    if len(shown[0]) != SHOWN_CHARACTERS + 1 or not shown[0].endswith("\u2026"):
        raise Failure(f"the question shows {len(shown[0])} characters ending in {shown[0][-20:]!r}")
    if shown[0][:-1] != (f"{OFFERED}\n\n" + LONG_NOTES)[:SHOWN_CHARACTERS]:
        raise Failure("the question does not start with the offer and the notes")
    for label in ("Download", "Later"):
        button = atspi.find(dialog, lambda a: atspi.role(a) == "push button" and atspi.text_of(a) == label)
        if button is None or not atspi.showing(button):
            raise Failure(f"no button {label!r} showing")
        x, y, width, height = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if width <= 0 or height <= 0 or x < 0 or y < 0 or x + width > SCREEN[0] or y + height > SCREEN[1]:
            raise Failure(f"the button {label!r} lies at {(x, y, width, height)}, off the screen")
    atspi.press(dialog, "Later")
    if shell.proc.poll() is not None:
        raise Failure("the shell ended")


def run(scenario, old_shell, new_shell, engine, keys, root):
    home = os.path.join(root, "home")
    os.makedirs(home)
    macos = install_old(root, old_shell, engine)
    bundle = os.path.dirname(os.path.dirname(macos))
    asked = []
    notes = LONG_NOTES if scenario == "long" else "Faster imports."
    server = serve(publish(root, new_shell, keys, scenario == "tampered", notes), keys, asked)
    # The shell registers with the accessibility bus at start-up only, so the
    # bus must be up, and its registry answering, before the shell starts.
    start_accessibility()
    import atspi  # noqa: E402  (needs the display and the bus set first)

    shell = Shell(os.path.join(macos, "murk-engine-app"), home, {})
    try:
        if scenario == "good":
            good(atspi, shell, macos, new_shell)
        elif scenario == "tampered":
            tampered(atspi, shell, macos, bundle, home)
        elif scenario == "stopped":
            stopped(atspi, shell, asked)
        else:
            long_notes(atspi, shell)
    except (Failure, TimeoutError):
        print(shell.log(), file=sys.stderr)
        raise
    finally:
        shell.stop()
        server.shutdown()


def main(argv):
    if len(argv) != 5 or argv[0] not in ("good", "tampered", "stopped", "long"):
        print(__doc__, file=sys.stderr)
        return 2
    if os.environ.get("CV_UPDATE_E2E_OWN_DESKTOP") != "1":
        # Only the namespace's own loopback, which starts down.
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    status = own_desktop(argv, "CV_UPDATE_E2E_OWN_DESKTOP")
    if status is not None:
        return status
    try:
        with tempfile.TemporaryDirectory(prefix="cv-update-e2e-") as root:
            run(*argv, root)
    except (Failure, TimeoutError, subprocess.CalledProcessError) as error:
        print(f"e2e_updates {argv[0]}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
