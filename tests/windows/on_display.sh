#!/usr/bin/env bash
# Runs a Windows program under Wine on a virtual X display of its own; its status is this
# script's.  on_display.sh PROGRAM.exe [ARGUMENTS...]
set -u
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
trap 'wineserver -k 2>/dev/null; kill -9 $xvfb 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 300); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
export DISPLAY=:$(cat "$work/display")
# Wine's desktop process keeps the display it was started with: start afresh on this one.
wineserver -k 2>/dev/null
wineserver -w
wine "$@"
