#!/usr/bin/env bash
# The one-file Linux program in a minimal Debian system that has none of its libraries
# (make_test_root.sh), as a shop's user account there, on this machine's virtual X display
# and a PulseAudio server started here (its null sink's monitor is read for the sound):
# it opens its window and plays the sample folder; a second copy shows the "already running"
# box and ends with status 0; SIGTERM ends it with status 0. Then it updates itself from an
# HTTPS server on 127.0.0.1 whose CA is in the system's own certificate store (LAYOUT
# debian: update-ca-certificates; fedora: the bundle moved to Fedora's place), hands over to
# the new version, which plays and proves itself at a normal end.
#   in_root_test.sh ROOT PROGRAM MUSIC_FOLDER LAYOUT
set -u
root_image=$1
program=$2
music=$3
layout=$4
source "$(dirname "$0")/../update_server.sh"
work=$(mktemp -d)
root=$work/root
app=$root/opt/corvell
log=$app/media_player.log
pids=()
cleanup() {
    for pid in "${pids[@]}" $(ours); do kill -9 "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*"
    [ -f "$log" ] && cat "$log"
    [ -s "$work/program.err" ] && tail -n 20 "$work/program.err"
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
logged() { grep -qF -- "$1" "$log"; }
# The program's processes in this test's system (a watchdog and its player, per copy).
ours() {
    local pid
    for pid in $(pgrep -f Corvell_MediaPlayer); do
        [ "$(readlink "/proc/$pid/root")" = "$root" ] && echo "$pid"
    done
}

[ "$(id -u)" -eq 0 ] || { echo "skipped: a system of its own needs root"; exit 77; }
cp -a "$root_image" "$root" || fail "the test system could not be copied"
mkdir -p "$app" "$root/srv/music" "$root/home/shop" "$root/run/pulse" "$work/tls" "$work/www"
cp "$program" "$app/Corvell_MediaPlayer"
cp "$music"/* "$root/srv/music/"
chown -R 1000:1000 "$app" "$root/home/shop"
chmod 0755 "$root/srv/music"

make_test_certificates "$work/tls" || fail "no test certificates"
# Trusted as a shop's administrator would: through the system's own store.
cp "$work/tls/ca.pem" "$root/usr/local/share/ca-certificates/corvell-test.crt"
chroot "$root" update-ca-certificates >/dev/null 2>&1 || fail "update-ca-certificates failed"
if [ "$layout" = fedora ]; then
    mkdir -p "$root/etc/pki/tls/certs"
    mv "$root/etc/ssl/certs/ca-certificates.crt" "$root/etc/pki/tls/certs/ca-bundle.crt"
    rm -rf "$root/etc/ssl/certs"
fi

# The display and the sound server, both of this machine.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
wait_for 300 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(cat "$work/display")
display=$DISPLAY
# The server keeps its own folder to itself; its socket goes in one the shop's user can enter.
mkdir -p "$work/pulse" "$work/pulse-socket"
chmod 0755 "$work/pulse-socket"
printf 'load-module module-null-sink sink_name=shop\nload-module module-native-protocol-unix auth-anonymous=1 socket=%s\n' \
    "$work/pulse-socket/native" >"$work/pulse/default.pa"
env HOME="$work/pulse" XDG_RUNTIME_DIR="$work/pulse" PULSE_RUNTIME_PATH="$work/pulse" \
    pulseaudio -n -F "$work/pulse/default.pa" --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --log-target=stderr 2>"$work/pulse.log" &
pids+=($!)
wait_for 100 test -S "$work/pulse-socket/native" || fail "PulseAudio did not start"
server=unix:$work/pulse-socket/native

# Runs a command in the test's system as the shop's user (uid 1000), in a mount namespace of
# its own that sees the X socket and the sound server's socket. Started with & only: exec all
# the way down, so that $! is the program itself.
in_root() {
    exec unshare --mount -- bash -c '
        root=$1 pulse=$2 errors=$3
        shift 3
        mount --rbind /dev "$root/dev" && mount -t proc proc "$root/proc" &&
            mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix" &&
            mount --bind "$pulse" "$root/run/pulse" || exit 99
        exec 2>>"$errors" chroot --userspec=1000:1000 "$root" /usr/bin/env -i HOME=/home/shop \
            USER=shop PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"' \
        in_root "$root" "$work/pulse-socket" "$work/program.err" DISPLAY="$display" \
        PULSE_SERVER=unix:/run/pulse/native "$@"
}
mkdir -p "$root/tmp/.X11-unix"

# Records the sink's monitor afresh.
record() {
    parec -s "$server" -d shop.monitor --raw --format=s16le --rate=44100 --channels=2 \
        >"$work/monitor.raw" 2>/dev/null &
    recorder=$!
    pids+=("$recorder")
}
# The loudest sample on the monitor since the recording started, 0 to 1.
loudness() {
    sox -t raw -r 44100 -e signed -b 16 -c 2 "$work/monitor.raw" -n stat 2>&1 |
        sed -n 's/^Maximum amplitude: *//p'
}
sounding() { [ -s "$work/monitor.raw" ] && awk -v a="$(loudness)" 'BEGIN { exit !(a > 0.05) }'; }
windows_of() { xdotool search --onlyvisible --pid "$(pgrep -P "$1" | head -n 1)"; }

# ---- the window, the music, a second copy, SIGTERM
printf '{"music_folder": "/srv/music", "update_enabled": false}\n' >"$app/config.json"
chown 1000:1000 "$app/config.json"
record
started=$(date +%s%N)
in_root /opt/corvell/Corvell_MediaPlayer &
first=$!
pids+=("$first")
wait_for 300 windows_of "$first" || fail "no window"
echo "window after $((($(date +%s%N) - started) / 1000000)) ms"
wait_for 300 sounding || fail "no sound on the monitor (loudest $(loudness))"
echo "sound on the monitor after $((($(date +%s%N) - started) / 1000000)) ms, loudest $(loudness)"

in_root /opt/corvell/Corvell_MediaPlayer &
second=$!
pids+=("$second")
wait_for 300 windows_of "$second" || fail "the second copy shows no box"
box=$(windows_of "$second" | head -n 1)
[ "$(xdotool getwindowname "$box")" = "Corvell Media Player" ] || fail "the box has another title"
for _ in $(seq 100); do
    kill -0 "$second" 2>/dev/null || break
    xdotool windowfocus "$box" key Return 2>/dev/null
    sleep 0.2
done
wait "$second"
status=$?
[ "$status" -eq 0 ] || fail "the second copy ended with status $status"
kill -0 "$first" 2>/dev/null || fail "the first copy ended with the second"

kill -TERM "$first"
wait "$first"
status=$?
[ "$status" -eq 0 ] || fail "SIGTERM ended it with status $status"
[ -z "$(ours)" ] || fail "processes are left after SIGTERM: $(ours)"
kill "$recorder" 2>/dev/null

# ---- the update, verified against the system's certificate store
serve() { serve_file "$2" "$work/www/$1"; }
new=$work/Corvell_MediaPlayer.new
cp "$program" "$new"
printf 'NEW' >>"$new"  # the same program with a few bytes more, so its digest differs
serve Corvell_MediaPlayer "$new"
(cd "$work/www" && exec openssl s_server -HTTP -accept 127.0.0.1:0 \
    -cert "$work/tls/server.pem" -key "$work/tls/server.key" >"$work/server.out" 2>&1) &
pids+=($!)
wait_for 100 grep -q '^ACCEPT' "$work/server.out" || fail "the HTTPS server did not start"
port=$(sed -n 's/^ACCEPT 127.0.0.1:\([0-9]*\)$/\1/p' "$work/server.out")
printf '{"version": "99.0.0", "linux": {"url": "https://localhost:%s/Corvell_MediaPlayer", "sha256": "%s"}}\n' \
    "$port" "$(sha256sum "$new" | cut -d' ' -f1)" >"$work/version.json"
serve version.json "$work/version.json"
printf '{"music_folder": "/srv/music", "update_url": "https://localhost:%s/version.json"}\n' \
    "$port" >"$app/config.json"
chown 1000:1000 "$app/config.json"

in_root /opt/corvell/Corvell_MediaPlayer &
old=$!
pids+=("$old")
wait_for 1200 logged "watchdog: Version 1.0.1 is up; the previous version can end." ||
    fail "the update was not applied, or the new version did not come up"
wait "$old"
status=$?
[ "$status" -eq 0 ] || fail "the old version ended with status $status"
# The new version, tried from beside the program, takes the program's name once it is up.
replaced() { cmp -s "$app/Corvell_MediaPlayer" "$new"; }
wait_for 300 replaced || fail "the program was not replaced by the new version"
[ -e "$app/Corvell_MediaPlayer.old" ] || fail "the .old file went before probation ended"
record
wait_for 300 sounding || fail "the new version does not play (loudest $(loudness))"

# A logout: SIGTERM to each of its processes. The new version has proven itself.
kill -TERM $(ours)
wait_for 300 logged "has proven itself (it was closed normally); removed the previous version file" ||
    fail "the new version was not proven by a normal end"
wait_for 100 test -z "$(ours)" || fail "processes are left after SIGTERM: $(ours)"
[ ! -e "$app/Corvell_MediaPlayer.old" ] || fail "the .old file is still there"
# The lines that must come in order (the new version's own start line may come before or after
# the old one's "Started").
expected=(
    "main: Corvell Media Player 1.0.1 starting"
    "main: Update available: v99.0.0"
    "updater: Started the new version v99.0.0 from"
    "watchdog: Version 1.0.1 is up; the previous version can end."
    "main: Update applied. Exiting so the new version can take over."
    "watchdog: Version 1.0.1 has come up and now runs as"
    "watchdog: Version 1.0.1 is on probation"
    "has proven itself (it was closed normally)"
)
at=0
for line in "${expected[@]}"; do
    found=$(tail -n +$((at + 1)) "$log" | grep -nF -m1 -- "$line" | cut -d: -f1)
    [ -n "$found" ] || fail "not logged in order: $line"
    at=$((at + found))
done
echo "ok: $(basename "$root_image"), CA bundle in the $layout place"
