#!/usr/bin/python3
"""The update flow end to end: an installed shell finds a newer release on a
local HTTPS update server, and the test answers its real dialogs by their
labels through the accessibility bus.

Usage: e2e_updates.py good|tampered OLD_SHELL NEW_SHELL ENGINE KEYS SUPPORT
"""

import base64
import hashlib
import http.server
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time

scenario, old_shell, new_shell, engine, keys, support = sys.argv[1:7]
sys.path.insert(0, support)
import atspi  # noqa: E402

NEW_VERSION = "1.0.2900"


def fail(why):
    print("FAILED: " + why, file=sys.stderr)
    sys.exit(1)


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


def wait_for(probe, timeout, what):
    deadline = time.monotonic() + timeout
    while not probe():
        if time.monotonic() > deadline:
            fail(what)
        time.sleep(0.1)


root = tempfile.mkdtemp(prefix="cv-update-e2e-")
try:
    home = os.path.join(root, "home")
    os.makedirs(home)
    # The installed bundle: the older shell with the stand-in engine beside it.
    bundle = os.path.join(root, "Applications", "Clipvane.app")
    macos = os.path.join(bundle, "Contents", "MacOS")
    os.makedirs(macos)
    shutil.copy2(old_shell, os.path.join(macos, "murk-engine-app"))
    shutil.copy2(engine, os.path.join(macos, "murk"))
    installed_digest = tree_digest(bundle)

    # The release: the newer shell, with an engine that only says it started
    # and never opens its page, so the splash page stays on screen.
    stage = os.path.join(root, "stage")
    new_macos = os.path.join(stage, "Clipvane.app", "Contents", "MacOS")
    os.makedirs(new_macos)
    shutil.copy2(new_shell, os.path.join(new_macos, "murk-engine-app"))
    with open(os.path.join(new_macos, "murk"), "w") as f:
        f.write("#!/bin/sh\necho 'new engine started'\nexec sleep 600\n")
    os.chmod(os.path.join(new_macos, "murk"), 0o755)

    site = os.path.join(root, "site")
    os.makedirs(os.path.join(site, "stable"))
    archive = os.path.join(site, "update.tar.gz")
    subprocess.run(["tar", "czf", archive, "-C", stage, "Clipvane.app"], check=True)
    subprocess.run(["minisign", "-S", "-s", os.path.join(keys, "release.key"), "-m", archive,
                    "-x", archive + ".minisig", "-t", "timestamp:1700000000\tversion:" + NEW_VERSION],
                   check=True, stdout=subprocess.DEVNULL)
    with open(archive + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    if scenario == "tampered":
        with open(archive, "r+b") as f:
            f.seek(os.path.getsize(archive) // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0xFF]))
    arch = os.uname().machine
    import json
    with open(os.path.join(site, "stable", "latest.json"), "w") as f:
        json.dump({"version": NEW_VERSION, "notes": "Faster imports.",
                   "platforms": {"linux-" + arch: {"url": "https://127.0.0.1:8443/update.tar.gz",
                                                   "signature": signature}}}, f)

    # The update server.
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=site, **kw)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 8443), Quiet)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(keys, "server.pem"), os.path.join(keys, "server.key"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    # The accessibility bus starts on first use; the shell registers with it
    # at start-up only, so it must be up (and its registry answering) first.
    list(atspi.applications())

    log_path = os.path.join(root, "shell.log")
    log = open(log_path, "w")
    shell = subprocess.Popen([os.path.join(macos, "murk-engine-app")], stdout=log, stderr=subprocess.STDOUT,
                             env=dict(os.environ, HOME=home))
    exe_link = "/proc/%d/exe" % shell.pid

    def shell_log():
        with open(log_path) as f:
            return f.read()

    try:
        # The launch check asks before downloading.
        dialog = atspi.dialog_showing("Clipvane %s is available." % NEW_VERSION, timeout=90)
        atspi.press(dialog, "Download")
        if scenario == "good":
            dialog = atspi.dialog_showing("The update is downloaded and verified.", timeout=60)
            atspi.press(dialog, "Install and Restart")
            # Same process, new program: the new bundle's executable at the same path.
            new_digest = hashlib.sha256(open(new_shell, "rb").read()).hexdigest()
            wait_for(lambda: "new engine started" in shell_log(), 60, "the new version never started its engine")
            if hashlib.sha256(open(exe_link, "rb").read()).hexdigest() != new_digest:
                fail("the running program is not the new version")
            text = shell_log()
            stopped = text.find("[engine] exited")
            if stopped < 0 or stopped > text.find("new engine started"):
                fail("the old engine was not stopped before the restart:\n" + text)
        else:
            # The launch check reports on standard error only; the menu's
            # check shows the failure.
            wait_for(lambda: "[updates] launch check failed: The signature verification failed" in shell_log(),
                     60, "the launch check did not report the bad signature")
            item = None
            deadline = time.monotonic() + 30
            while item is None and time.monotonic() < deadline:
                try:
                    for app in atspi.applications():
                        item = item or atspi.find(app, lambda a: atspi.role(a) == "menu item"
                                                  and atspi.text_of(a) == "Check for Updates\u2026")
                except Exception:  # noqa: BLE001  an application went away while we looked
                    pass
                time.sleep(0.1)
            if item is None:
                fail("no menu item \"Check for Updates\u2026\"")
            item.queryAction().doAction(0)
            dialog = atspi.dialog_showing("Clipvane %s is available." % NEW_VERSION, timeout=60)
            atspi.press(dialog, "Download")
            dialog = atspi.dialog_showing("Update failed: The signature verification failed", timeout=60)
            atspi.press(dialog, "OK")
            if shell.poll() is not None:
                fail("the shell ended")
            if tree_digest(bundle) != installed_digest:
                fail("the installed bundle changed")
            if os.path.realpath(exe_link) != os.path.join(macos, "murk-engine-app"):
                fail("the shell is not the installed one")
            if "[engine] exited" in shell_log():
                fail("the engine was stopped for a failed download")
    except Exception as e:  # noqa: BLE001
        fail("%s\n--- shell log ---\n%s" % (e, shell_log()))
    finally:
        shell.terminate()
        try:
            shell.wait(10)
        except subprocess.TimeoutExpired:
            shell.kill()
        server.shutdown()
    print("passed")
finally:
    shutil.rmtree(root, ignore_errors=True)
