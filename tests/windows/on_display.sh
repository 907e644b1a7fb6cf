#!/usr/bin/env bash
# Runs a Windows program under Wine on a virtual X display of its own; its status is this
# script's.  on_display.sh PROGRAM.exe [ARGUMENTS...]
set -u
source "$(dirname "$0")/wine_display.sh"
start_display
wine "$@"
