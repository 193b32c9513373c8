#!/usr/bin/python3
"""Uninstall end to end: the real shell with the stand-in engine beside it, in
a throwaway home folder, driven as a person would drive it.

  uninstall_e2e.py [--case data|trash] --shell BIN

The engine page's "Uninstall" button asks the shell to uninstall; the real
confirmation is answered by its "Uninstall" button through the accessibility
bus. The engine must receive its cleanup request, the listed folders of the
home folder must be gone and everything else in it byte for byte as it was,
and the shell must end with status 0.

Library/Caches is a link to a folder on another "disk", as a user may lay
out a home folder: the confirmation counts what lies there and the listed
entries there go. Where this process may mount (as root), a folder outside
is also bound into a listed folder: it is neither counted nor entered, and
the shell names it.

The case "trash" runs the shell from a bundle ("Clipvane.app", the stand-in
engine beside it) into a Trash where "Clipvane.app" is taken and
"Clipvane 1.app" is held by a link to nowhere: the bundle must land in the
Trash as "Clipvane 2.app" with its record, with no fallback dialog shown.

Runs on a display and session bus of its own (tests/support/desktop.py). Exits 0
on success, 1 with the reason and the shell's output on failure.
"""

import argparse
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import desktop as e2e  # noqa: E402  (display, bus and shell helpers)

RUNNING = "com.orvento.clipvane"
IDS = [RUNNING, RUNNING + ".murk", "com.orvento.murk-engine", "com.orvento.murk-engine.murk",
       "com.orvento.clipvane.dev", "com.orvento.clipvane.dev.murk"]
ENTRIES = [("Application Support", ""), ("Caches", ""), ("WebKit", ""), ("HTTPStorages", ""),
           ("HTTPStorages", ".binarycookies"), ("Preferences", ".plist"),
           ("Saved Application State", ".savedState")]
LISTED = ["murk-engine-lab", "Library/Application Support/Clipvane"] + [
    f"Library/{folder}/{i}{suffix}" for i in IDS for folder, suffix in ENTRIES]
KEPT = ["Documents/movie.mov", "Library/Caches/com.orvento.clipvane.devx/f", "Library/Preferences/other.plist",
        "murk-engine-lab-old/f", "Library/Application Support/Clipvane Notes/f", ".Trash/old.app/f"]


# A listed folder holding a bind mount stays, with the mount alone in it.
MOUNT_HOLDER = "Library/Caches/" + RUNNING + ".murk"
CLONE_NEWNS, MS_BIND, MS_REC, MS_PRIVATE, MNT_DETACH = 0x20000, 0x1000, 0x4000, 0x40000, 2
BIG = 13_000_000_000


def private_mounts():
    """Gives this process a mount namespace of its own, which the shell it
    starts shares and which ends with both; False where it may not mount."""
    if os.geteuid() != 0:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.unshare(CLONE_NEWNS) == 0 and libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) == 0


def bind(source, target):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(source.encode(), target.encode(), None, MS_BIND, None) != 0:
        raise e2e.Failure(f"cannot bind {source} at {target}: {os.strerror(ctypes.get_errno())}")


def unmount(target):
    ctypes.CDLL(None, use_errno=True).umount2(target.encode(), MNT_DETACH)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def populate(home, outside, disk):
    os.makedirs(os.path.join(home, "Library"))
    os.makedirs(os.path.join(disk, "Caches"))
    os.symlink(os.path.join(disk, "Caches"), os.path.join(home, "Library", "Caches"))
    for rel in LISTED:
        path = os.path.join(home, rel)
        if rel.endswith((".plist", ".binarycookies")):
            write(path, rel.encode())
        else:
            write(os.path.join(path, "data", "f"), rel.encode())
    for rel in KEPT:
        write(os.path.join(home, rel), rel.encode() + b"\xff")
    # A listed folder holding a link that leads out of the home folder.
    write(os.path.join(outside, "keep"), b"outside")
    os.symlink(outside, os.path.join(home, "Library/Caches", RUNNING, "out"))
    # Counted in the confirmation, as it is deleted: a sparse file.
    sparse(os.path.join(home, "Library/Caches", RUNNING, "data", "big"), BIG)


def snapshot(root):
    """Every entry below `root` with its bytes (its size when larger than a
    megabyte), link target or "<dir>"."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = "-> " + os.readlink(path)
            elif os.path.isdir(path):
                out[rel] = "<dir>"
            elif os.path.getsize(path) > 1 << 20:
                out[rel] = f"<{os.path.getsize(path)} bytes>"
            else:
                with open(path, "rb") as f:
                    out[rel] = f.read()
    return out


def without_listed(tree, prefix=""):
    return {rel: v for rel, v in tree.items()
            if not any(prefix + rel == p or (prefix + rel).startswith(p + "/") for p in LISTED)}


def press_page_button(atspi, label):
    """Presses a button of the engine's page in the main window."""

    def button():
        for app in atspi.applications():
            found = atspi.find(app, lambda a: atspi.role(a) == "push button" and atspi.text_of(a) == label
                               and atspi.showing(a))
            if found is not None:
                return found
        return None

    atspi.wait_until(button, e2e.PATIENCE, f"no page button {label!r}").queryAction().doAction(0)


def run(args, folder):
    home, outside, disk = (os.path.join(folder, name) for name in ("home", "outside", "disk"))
    os.makedirs(home)
    populate(home, outside, disk)
    mounted = private_mounts()
    if mounted:
        write(os.path.join(outside, "bound", "keep"), b"bound")
        sparse(os.path.join(outside, "bound", "big"), 5 * BIG)
        os.makedirs(os.path.join(home, MOUNT_HOLDER, "mnt"))
        bind(os.path.join(outside, "bound"), os.path.join(home, MOUNT_HOLDER, "mnt"))
    else:
        print("uninstall_e2e: no bind mount (this process may not mount)", file=sys.stderr)
    before = snapshot(home)
    before_outside = snapshot(outside)
    shell = e2e.Shell(args.shell, home, {"XDG_DATA_HOME": os.path.join(home, ".local", "share")})
    try:
        shell.wait_line(e2e.page_event("page-ready", "main"))
        # The shell's own folders appear while it runs; they are listed too.
        started = snapshot(home)
        started_disk = snapshot(disk)
        atspi = e2e.atspi_driver()
        press_page_button(atspi, "Uninstall")
        dialog = atspi.dialog_showing("This deletes Clipvane's photo index", timeout=e2e.PATIENCE)
        atspi.dialog_showing("projects and settings (13 GB), then", timeout=e2e.PATIENCE)
        atspi.press(dialog, "Uninstall")
        shell.wait_line(lambda line: "uninstall cleanup, keepShared false" in line)
        if mounted:
            shell.wait_line(f"[uninstall] skipped the mount point {home}/{MOUNT_HOLDER}/mnt")
        status = shell.proc.wait(e2e.PATIENCE)
        if status != 0:
            raise e2e.Failure(f"the shell ended with status {status}")
        for rel in LISTED:
            if mounted and rel == MOUNT_HOLDER:
                if os.listdir(os.path.join(home, rel)) != ["mnt"]:
                    raise e2e.Failure(f"{rel} holds more than the mount point")
            elif os.path.lexists(os.path.join(home, rel)):
                raise e2e.Failure(f"{rel} is still there")
        after = snapshot(home)
        if after != without_listed(started):
            changed = sorted(set(after.items()) ^ set(without_listed(started).items()), key=str)
            raise e2e.Failure(f"the home folder changed beyond the listed paths: {changed[:10]}")
        for rel, value in without_listed(before).items():
            if after.get(rel) != value:
                raise e2e.Failure(f"{rel} changed")
        want_disk = without_listed(started_disk, "Library/")
        if mounted:
            holder = MOUNT_HOLDER.removeprefix("Library/")
            want_disk.update({rel: v for rel, v in started_disk.items() if rel.startswith(holder + "/mnt")})
            want_disk[holder] = "<dir>"
        after_disk = snapshot(disk)
        if after_disk != want_disk:
            changed = sorted(set(after_disk.items()) ^ set(want_disk.items()), key=str)
            raise e2e.Failure(f"the linked folder changed beyond the listed paths: {changed[:10]}")
        if snapshot(outside) != before_outside:
            raise e2e.Failure("a folder outside the home folder changed")
    except (e2e.Failure, TimeoutError, subprocess.TimeoutExpired):
        print(shell.log(), file=sys.stderr)
        raise
    finally:
        shell.stop()
        if mounted:
            # Before the temporary folder goes: its removal would stop at it.
            unmount(os.path.join(home, MOUNT_HOLDER, "mnt"))


def place(source, target):
    """`target` as a hard link to `source`, or a copy where no link can be made."""
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


def run_trash(args, folder):
    home = os.path.join(folder, "home")
    trash = os.path.join(home, ".local", "share", "Trash")
    write(os.path.join(trash, "files", "Clipvane.app", "old"), b"an older one")
    write(os.path.join(trash, "info", "Clipvane.app.trashinfo"), b"[Trash Info]\n")
    os.symlink("nowhere", os.path.join(trash, "files", "Clipvane 1.app"))
    bundle = os.path.join(folder, "Apps", "Clipvane.app")
    macos = os.path.join(bundle, "Contents", "MacOS")
    os.makedirs(macos)
    place(args.shell, os.path.join(macos, "murk-engine-app"))
    place(os.path.join(os.path.dirname(args.shell), "murk"), os.path.join(macos, "murk"))

    shell = e2e.Shell(os.path.join(macos, "murk-engine-app"), home,
                      {"XDG_DATA_HOME": os.path.join(home, ".local", "share")})
    try:
        shell.wait_line(e2e.page_event("page-ready", "main"))
        atspi = e2e.atspi_driver()
        press_page_button(atspi, "Uninstall")
        atspi.press(atspi.dialog_showing("This deletes Clipvane's photo index", timeout=e2e.PATIENCE), "Uninstall")
        try:
            status = shell.proc.wait(e2e.PATIENCE)
        except subprocess.TimeoutExpired:
            atspi.dialog_showing("Drag Clipvane to the Trash", timeout=1)
            raise e2e.Failure("the bundle was not trashed: the fallback dialog is showing")
        if status != 0:
            raise e2e.Failure(f"the shell ended with status {status}")
        if os.path.lexists(bundle):
            raise e2e.Failure("the bundle is still in its folder")
        landed = os.path.join(trash, "files", "Clipvane 2.app", "Contents", "MacOS", "murk-engine-app")
        if not os.path.isfile(landed):
            names = sorted(os.listdir(os.path.join(trash, "files")))
            raise e2e.Failure(f"the bundle is not in the Trash as \"Clipvane 2.app\": {names}")
        with open(os.path.join(trash, "info", "Clipvane 2.app.trashinfo"), "rb") as f:
            record = f.read().decode()
        if not record.startswith(f"[Trash Info]\nPath={bundle}\nDeletionDate="):
            raise e2e.Failure(f"the record says {record!r}")
        if os.readlink(os.path.join(trash, "files", "Clipvane 1.app")) != "nowhere" or os.path.lexists(
                os.path.join(trash, "info", "Clipvane 1.app.trashinfo")):
            raise e2e.Failure("the link holding \"Clipvane 1.app\" changed")
    except (e2e.Failure, TimeoutError, subprocess.TimeoutExpired):
        print(shell.log(), file=sys.stderr)
        raise
    finally:
        shell.stop()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--case", choices=("data", "trash"), default="data")
    parser.add_argument("--shell", required=True)
    args = parser.parse_args(argv)
    status = e2e.own_desktop(argv, "CV_UNINSTALL_E2E_OWN_DESKTOP")
    if status is not None:
        return status
    try:
        with tempfile.TemporaryDirectory(prefix="cv-uninstall-") as folder:
            (run_trash if args.case == "trash" else run)(args, folder)
    except (e2e.Failure, TimeoutError, subprocess.TimeoutExpired, subprocess.CalledProcessError) as error:
        print(f"uninstall_e2e: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
