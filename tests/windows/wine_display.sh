# Sourced by the scripts that run Windows programs under Wine on a virtual X display. Gives
# them a temporary folder `$work`, a list `pids` of processes killed at the end (with the Wine
# prefix's processes), `wait_for TENTHS COMMAND...`, `fail MESSAGE` (which also prints `$log`
# when that file exists) and `start_display`.
work=$(mktemp -d)
pids=()
log=
cleanup() {
    wineserver -k 2>/dev/null
    for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $*"
    [ -n "$log" ] && [ -f "$log" ] && tr -d '\r' <"$log"
    exit 1
}

# Waits up to $1 tenths of a second for a command to succeed.
wait_for() {
    local tenths=$1
    shift
    for _ in $(seq "$tenths"); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

# Starts Xvfb on a free display and points DISPLAY at it. Wine's desktop process keeps the
# display it was started with, so a leftover from an earlier run on another display would
# leave this run without windows: the prefix's processes start afresh.
start_display() {
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
    pids+=($!)
    wait_for 300 test -s "$work/display" || fail "Xvfb did not start"
    export DISPLAY=:$(cat "$work/display")
    wineserver -k 2>/dev/null
    wineserver -w
}
