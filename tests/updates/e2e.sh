#!/bin/sh
# Runs inside a private network namespace: the loopback comes up, then the
# shell, the update server and the driver get a display and a bus of their own.
set -eu
ip link set lo up
# A random first display number keeps parallel runs from racing for one.
exec dbus-run-session -- xvfb-run -a -n "$(shuf -i 100-9000 -n 1)" -s "-screen 0 1280x1024x24" /usr/bin/python3 "$(dirname "$0")/e2e_updates.py" "$@"
