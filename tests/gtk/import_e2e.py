#!/usr/bin/python3
"""Video import end to end: the real shell with the stand-in engine beside it,
on a display of this run's own, driven as a person would drive it.

  import_e2e.py CASE --shell BIN --drag-source BIN

CASE is one of:
  drag    files dragged from another process onto the main window reach the
          engine as requests and its page as events (one file refused)
  pick    "Add Videos from Mac..." opens the file chooser; two files picked
          by their names reach the engine and the page
  cancel  a cancelled chooser does nothing; a later pick imports just once

Run it with the system's Python. It starts an Xvfb and a session bus of its
own, with a private runtime folder (where the accessibility bus puts its
socket), so the pointer, the dialogs and the bus are nobody else's. Exits 0
on success, 1 with the reason and the shell's output on failure.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from desktop import PATIENCE, Failure, Shell, atspi_driver, own_desktop, page_event  # noqa: E402


def import_line(path):
    return f"[engine] murk: import {path}"


def xdotool(*args):
    return subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True, text=True).stdout


def main_window_box():
    """Left, top, width and height of the shell's main window on the screen."""
    ids = xdotool("search", "--sync", "--onlyvisible", "--name", "^Clipvane$").split()
    values = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", ids[0]).split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def drag(args, folder):
    names = ["a.MOV", "notes.txt", "b c.mp4"]
    for name in names:
        open(os.path.join(folder, name), "wb").close()
    refused = os.path.join(folder, "b c.mp4")
    shell = Shell(
        args.shell,
        os.path.join(folder, "home"),
        {"NO_AT_BRIDGE": "1", "MURK_STANDIN_IMPORT_ERRORS": json.dumps({refused: 'disk "full"'})},
    )
    try:
        ready = shell.wait_line(page_event("page-ready", "main"))
        left, top, width, height = main_window_box()
        # The source sits clear of the main window; the drop lands in its middle.
        source_x, source_y = 1400, 1000
        if left + width > source_x - 20 and top + height > source_y - 20:
            raise Failure(f"the main window covers the drag source: {left},{top} {width}x{height}")
        uris = ["file://" + os.path.join(folder, n).replace(" ", "%20") for n in names]
        source = subprocess.Popen(
            [args.drag_source, str(source_x), str(source_y), *uris], stdout=subprocess.PIPE, text=True
        )
        try:
            if source.stdout.readline().strip() != "ready":
                raise Failure("the drag source did not show")
            target_x, target_y = left + width // 2, top + height // 2
            xdotool("mousemove", source_x + 50, source_y + 50)
            time.sleep(0.1)
            xdotool("mousedown", 1)
            steps = 25
            for i in range(1, steps + 1):
                x = source_x + 50 + (target_x - source_x - 50) * i // steps
                y = source_y + 50 + (target_y - source_y - 50) * i // steps
                xdotool("mousemove", x, y)
                time.sleep(0.04)
            over = shell.wait_line(page_event("clipvane-drag", {"state": "over"}), ready)
            xdotool("mousemove", target_x + 5, target_y + 5)
            time.sleep(0.1)
            xdotool("mouseup", 1)
            # The page reports its events over connections of their own, so
            # the engine may log them in another order than they happened.
            shell.wait_line(page_event("clipvane-drag", {"state": "idle"}), over)
            first = shell.wait_line(import_line(os.path.join(folder, "a.MOV")), over)
            shell.wait_line(f"[engine] murk: import refused {refused}", first)
            shell.wait_line(page_event("clipvane-imports", {"added": 1, "errors": ['disk "full"']}), over)
        finally:
            source.kill()
            source.wait()
        if shell.matching(lambda line: "notes.txt" in line):
            raise Failure("a file that is not a movie reached the engine")
    except Failure:
        print(shell.log(), file=sys.stderr)
        raise
    finally:
        shell.stop()


def open_picker(atspi):
    """Chooses "Add Videos from Mac…" in the shell's File menu."""

    def item():
        for app in atspi.applications():
            found = atspi.find(
                app, lambda a: atspi.role(a) == "menu item" and atspi.text_of(a) == "Add Videos from Mac…"
            )
            if found is not None:
                return found
        return None

    atspi.wait_until(item, PATIENCE, "no menu item 'Add Videos from Mac…'").queryAction().doAction(0)


def pick(args, folder, cancel_first):
    for name in ["a.mov", "b.MP4", "notes.txt"]:
        open(os.path.join(folder, name), "wb").close()
    shell = Shell(args.shell, os.path.join(folder, "home"), {})
    try:
        shell.wait_line(page_event("page-ready", "main"))
        atspi = atspi_driver()
        title = "Add Videos from Your Mac"
        if cancel_first:
            open_picker(atspi)
            atspi.choose(title, folder, [], timeout=PATIENCE)
            atspi.wait_until(
                lambda: not any(atspi.text_of(t) == title and atspi.showing(t) for t in atspi.top_levels()),
                PATIENCE,
                "the chooser stayed open",
            )
        start = len(shell.lines)
        chosen = ["a.mov"] if cancel_first else ["a.mov", "b.MP4"]
        open_picker(atspi)
        atspi.choose(title, folder, chosen, timeout=PATIENCE)
        at = start
        for name in chosen:
            at = shell.wait_line(import_line(os.path.join(folder, name)), at)
        shell.wait_line(page_event("clipvane-imports", {"added": len(chosen), "errors": []}), at)
        imports = shell.matching(lambda line: line.startswith("[engine] murk: import "))
        events = shell.matching(lambda line: line.startswith("[engine] murk: page event clipvane-imports"))
        if len(imports) != len(chosen) or len(events) != 1 or shell.matching(lambda l: l.startswith("[import]")):
            raise Failure("more happened than the one pick:\n" + "\n".join(imports + events))
    except (Failure, TimeoutError):
        print(shell.log(), file=sys.stderr)
        raise
    finally:
        shell.stop()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", choices=["drag", "pick", "cancel"])
    parser.add_argument("--shell", required=True)
    parser.add_argument("--drag-source", required=True)
    args = parser.parse_args(argv)
    status = own_desktop(argv, "CV_IMPORT_E2E_OWN_DESKTOP")
    if status is not None:
        return status
    try:
        with tempfile.TemporaryDirectory(prefix="cv-import-") as folder:
            os.mkdir(os.path.join(folder, "home"))
            if args.case == "drag":
                drag(args, folder)
            else:
                pick(args, folder, cancel_first=args.case == "cancel")
    except (Failure, TimeoutError, subprocess.CalledProcessError) as error:
        print(f"import_e2e {args.case}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
