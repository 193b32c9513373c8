#!/usr/bin/python3
"""Drives the shell's native dialogs the way a person does: by what they show.

Everything goes through the accessibility bus (AT-SPI) and, for the few keys a
person would press, through XTest (xdotool). Nothing here reaches into the
program under test. Run it with the system's Python (/usr/bin/python3), which
has pyatspi; the session bus and display are the test's own.

Give each test its own display and bus (tests/support/desktop.py starts both),
so tests running side by side never see, or press, each other's dialogs.

As a command (each exits 0 on success, 1 with a reason on standard error):

  atspi.py click  --text TEXT --button LABEL [--app NAME] [--timeout S]
      waits for a dialog showing TEXT, then presses its button LABEL.
  atspi.py wait   --text TEXT [--app NAME] [--timeout S]
      waits for a dialog showing TEXT; prints every text it shows.
  atspi.py gone   --text TEXT [--app NAME] [--timeout S]
      waits until no dialog shows TEXT any more.
  atspi.py choose --title TITLE --folder DIR [--file NAME]... [--app NAME] [--timeout S]
      in the file chooser titled TITLE, goes to DIR and opens the named files
      (all together, as a multiple selection); without --file it cancels.
  atspi.py dump   [--app NAME]
      prints the accessible tree, for writing tests.
"""

import argparse
import subprocess
import sys
import time

import pyatspi

DIALOG_ROLES = {"alert", "dialog", "file chooser", "frame", "window"}


def children(acc):
    try:
        count = acc.childCount
    except Exception:  # the application went away while we looked (it ended or restarted)
        return
    for i in range(count):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:  # the widget went away while we looked
            continue
        if child is not None:
            yield child


def find_all(acc, pred, out=None, depth=0):
    out = [] if out is None else out
    if depth > 60:
        return out
    try:
        if pred(acc):
            out.append(acc)
    except Exception:
        return out
    for child in children(acc):
        find_all(child, pred, out, depth + 1)
    return out


def find(acc, pred):
    found = find_all(acc, pred)
    return found[0] if found else None


def role(acc):
    try:
        return acc.getRoleName()
    except Exception:
        return ""


def text_of(acc):
    """What a person reads on the element: its name, or the text it holds."""
    try:
        if acc.name:
            return acc.name
    except Exception:
        return ""
    try:
        return acc.queryText().getText(0, -1)
    except Exception:
        return ""


def showing(acc):
    try:
        return acc.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def applications(app_name=None):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in children(desktop):
        if app_name is None or app.name == app_name:
            yield app


def top_levels(app_name=None):
    for app in applications(app_name):
        for top in children(app):
            if role(top) in DIALOG_ROLES:
                yield top


def texts(acc):
    return [text_of(a) for a in find_all(acc, lambda a: role(a) == "label" and text_of(a))]


def poll(probe, timeout):
    """What `probe` returns once it returns something, or None after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        result = probe()
        if result or time.monotonic() > deadline:
            return result
        time.sleep(0.05)


def wait_until(probe, timeout, what):
    result = poll(probe, timeout)
    if not result:
        raise TimeoutError(f"{what} within {timeout:g} s")
    return result


def dialog_showing(text, app_name=None, timeout=30.0):
    """The first showing top-level window with a label that contains `text`."""

    def probe():
        for top in top_levels(app_name):
            if showing(top) and any(text in t for t in texts(top)):
                return top
        return None

    return wait_until(probe, timeout, f"no dialog showing {text!r}")


def press(container, label, timeout=10.0):
    """Presses the button whose label is `label` (mnemonic underscores ignored)."""

    def probe():
        return find(
            container,
            lambda a: role(a) in ("push button", "toggle button")
            and text_of(a).replace("_", "") == label
            and showing(a),
        )

    button = wait_until(probe, timeout, f"no button {label!r}")
    button.queryAction().doAction(0)


def key(*keys):
    subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True)


def file_chooser(title, app_name=None, timeout=30.0):
    def probe():
        for top in top_levels(app_name):
            if role(top) in ("file chooser", "dialog") and text_of(top) == title and showing(top):
                return top
        return None

    return wait_until(probe, timeout, f"no file chooser titled {title!r}")


def go_to_folder(chooser, folder, arrived, timeout=10.0):
    """Types the folder into the location field (Ctrl+L) and presses Enter, as a
    person would, until `arrived()` says the chooser shows it."""

    def entry():
        return find(
            chooser,
            lambda a: role(a) == "text" and showing(a) and a.getState().contains(pyatspi.STATE_FOCUSED),
        )

    def location_field():
        field = entry()
        if field is None:
            key("ctrl+l")
            field = poll(entry, 1.0)
        return field

    path = folder.rstrip("/") + "/"
    deadline = time.monotonic() + timeout
    while True:
        location = wait_until(location_field, timeout, "no location field after Ctrl+L")
        location.queryEditableText().setTextContents(path)
        wait_until(lambda: text_of(location) == path, timeout, "the location field did not take the folder")
        # An Enter that the field's completion takes instead leaves the chooser
        # where it was: then the folder is typed and entered once more.
        key("Return")
        result = poll(arrived, 2.0)
        if result:
            return result
        if time.monotonic() > deadline:
            raise TimeoutError(f"the chooser did not go to {folder} within {timeout:g} s")


def file_rows(chooser):
    """Maps each file name shown in the chooser's list to its row."""
    table = find(chooser, lambda a: role(a) == "table" and text_of(a) == "Files")
    if table is None:
        return None, {}
    rows = {}
    grid = table.queryTable()
    for index, cell in enumerate(children(table)):
        if role(cell) != "table cell":
            continue
        parts = [text_of(c) for c in children(cell)] or [text_of(cell)]
        name = parts[-1]
        row = grid.getRowAtIndex(index)
        if name and row >= 0 and grid.getColumnAtIndex(index) == 0:
            rows[name] = row
    return table, rows


def choose(title, folder, names, app_name=None, timeout=30.0):
    chooser = file_chooser(title, app_name, timeout)
    if not names:
        press(chooser, "Cancel")
        return

    def listed():
        table, rows = file_rows(chooser)
        return (table, rows) if all(n in rows for n in names) else None

    table, rows = go_to_folder(chooser, folder, listed, timeout)
    grid = table.queryTable()
    for row in range(grid.nRows):
        if grid.isRowSelected(row) and row not in (rows[n] for n in names):
            grid.removeRowSelection(row)
    for name in names:
        if not grid.isRowSelected(rows[name]):
            grid.addRowSelection(rows[name])
    press(chooser, "Open")


def dump(acc, depth=0):
    print("  " * depth + f"{role(acc)} {text_of(acc)!r}")
    for child in children(acc):
        dump(child, depth + 1)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["click", "wait", "gone", "choose", "dump"])
    parser.add_argument("--app")
    parser.add_argument("--text")
    parser.add_argument("--button")
    parser.add_argument("--title")
    parser.add_argument("--folder")
    parser.add_argument("--file", action="append", default=[])
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args(argv)
    try:
        if args.command == "click":
            press(dialog_showing(args.text, args.app, args.timeout), args.button)
        elif args.command == "wait":
            for t in texts(dialog_showing(args.text, args.app, args.timeout)):
                print(t)
        elif args.command == "gone":
            wait_until(
                lambda: not any(
                    showing(top) and any(args.text in t for t in texts(top)) for top in top_levels(args.app)
                ),
                args.timeout,
                f"a dialog still shows {args.text!r}",
            )
        elif args.command == "choose":
            choose(args.title, args.folder, args.file, args.app, args.timeout)
        else:
            for app in applications(args.app):
                dump(app)
    except (TimeoutError, RuntimeError) as error:
        print(f"atspi: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
