#!/usr/bin/env bash
# Runs a program on a virtual X display of its own (Xvfb) and ends the display after it; the
# program's status is this script's. The one-file build's Qt has the xcb platform only, so its
# window tests and the packaged programs they start need a display.
#   tests/on_display.sh PROGRAM [ARGUMENTS...]
set -u
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 300); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.05
done
[ -s "$work/display" ] || { echo "on_display.sh: Xvfb did not start" >&2; exit 1; }
DISPLAY=:$(cat "$work/display") QT_QPA_PLATFORM=xcb "$@"
