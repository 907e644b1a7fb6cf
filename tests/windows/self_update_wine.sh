#!/usr/bin/env bash
# The packaged Windows program updates itself under Wine, on a virtual X display: it finds a
# newer version at an HTTPS server on 127.0.0.1 (openssl s_server; a CA made here, given to
# the program through CURL_CA_BUNDLE), downloads it, starts it from beside itself, and ends
# with status 0 within 5 s once the new one is up; the new one takes the mutex, then the .exe's
# name once the old one has ended, keeping it as .old, plays, does not install itself again,
# and removes the .old file once its window is closed. Then a release that crashes 2 s after it
# starts is offered: the program waits for it, sees it end, puts itself back and plays on.
#   self_update_wine.sh PACKAGED_EXE AUDIO_FIXTURES BAD_RELEASE_EXE
set -u
exe=$1
audio=$2
bad_release=$3
source "$(dirname "$0")/wine_display.sh"
source "$(dirname "$0")/../update_server.sh"
log=$work/app/media_player.log
logged() { tr -d '\r' < "$log" | grep -qF -- "$1"; }
serve() { serve_file "$2" "$work/www/$1"; }

mkdir -p "$work/app" "$work/www" "$work/new" "$work/music" "$work/tls"
cp "$exe" "$work/app/Corvell_MediaPlayer.exe"
cp "$audio/tone.ogg" "$work/music/a.ogg"

make_test_certificates "$work/tls" || fail "no test certificates"

# The new version: the same program with a few bytes more, so its digest differs.
new=$work/new/Corvell_MediaPlayer.exe
cp "$exe" "$new"
printf 'NEW' >>"$new"
digest=$(sha256sum "$new" | cut -d' ' -f1)
serve Corvell_MediaPlayer.exe "$new"

(cd "$work/www" && exec openssl s_server -HTTP -accept 127.0.0.1:0 \
    -cert "$work/tls/server.pem" -key "$work/tls/server.key" >"$work/server.out" 2>&1) &
pids+=($!)
wait_for 100 grep -q '^ACCEPT' "$work/server.out" || fail "the HTTPS server did not start"
port=$(sed -n 's/^ACCEPT 127.0.0.1:\([0-9]*\)$/\1/p' "$work/server.out")
printf '{"version": "99.0.0", "windows": {"url": "https://localhost:%s/Corvell_MediaPlayer.exe", "sha256": "%s"}}\n' \
    "$port" "$digest" >"$work/new/version.json"
serve version.json "$work/new/version.json"
printf '{"music_folder": "%s", "update_url": "https://localhost:%s/version.json"}\n' \
    "$(winepath -w "$work/music" | sed 's/\\/\\\\/g')" "$port" >"$work/app/config.json"

start_display
export CURL_CA_BUNDLE
CURL_CA_BUNDLE=$(winepath -w "$work/tls/ca.pem")
export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE
SDL_DISKAUDIOFILE=$(winepath -w "$work/sound.raw")

cd "$work/app" || exit 1
wine ./Corvell_MediaPlayer.exe &
old=$!
pids+=("$old")
wait_for 1200 logged "updater: Started the new version v99.0.0 from" ||
    fail "the update was not tried"
wait_for 600 logged "watchdog: Version 1.0.1 is up; the previous version can end." ||
    fail "the new version did not come up"
up=$(date +%s%N)
wait "$old"
status=$?
ended_ms=$((($(date +%s%N) - up) / 1000000))
echo "the old version ended with status $status, $ended_ms ms after the new one was up"
[ "$status" -eq 0 ] || fail "the old version ended with status $status"
[ "$ended_ms" -le 5000 ] || fail "the old version took $ended_ms ms to end"
replaced() { cmp -s "$work/app/Corvell_MediaPlayer.exe" "$new"; }
wait_for 600 replaced || fail "the .exe was not replaced by the new version"

[ -e "$work/app/Corvell_MediaPlayer.exe.old" ] || fail "the .old file went before probation ended"
wait_for 600 logged "is the program already running (same SHA-256); not installing it." ||
    fail "the new version did not check again, or installed itself again"
size=$(stat -c %s "$work/sound.raw")
sound_grew() { [ "$(stat -c %s "$work/sound.raw")" -gt "$size" ]; }
wait_for 100 sound_grew || fail "the new version does not play"

# Closed normally, as a person does: it has proven itself, and .old goes. (Its player was
# started as Corvell_MediaPlayer.exe.new and keeps that image name: the window is closed, not
# the image.)
window_shown() { [ -n "$(xdotool search --onlyvisible --name '^Corvell Media Player$')" ]; }
wait_for 300 window_shown || fail "the new version shows no window"
window=$(xdotool search --onlyvisible --name '^Corvell Media Player$' | head -1)
xdotool windowfocus --sync "$window" key alt+F4
wait_for 600 logged "has proven itself (it was closed normally); removed the previous version file" ||
    fail "the .old file was not removed after a normal close"
[ ! -e "$work/app/Corvell_MediaPlayer.exe.old" ] || fail "the .old file is still there"

# The lines that must come in order: the old version's start, check and start of the new one;
# the new one up, the old one's exit, the new one's name and normal close. (The new version's own
# start line may come before or after the old one's "Started".)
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
    found=$(tr -d '\r' <"$log" | tail -n +$((at + 1)) | grep -nF -m1 -- "$line" | cut -d: -f1)
    [ -n "$found" ] || fail "not logged in order: $line"
    at=$((at + found))
done

# A release that crashes 2 s after it starts: the running version removes it and plays on.
bad_digest=$(sha256sum "$bad_release" | cut -d' ' -f1)
serve Corvell_MediaPlayer.exe "$bad_release"
printf '{"version": "100.0.0", "windows": {"url": "https://localhost:%s/Corvell_MediaPlayer.exe", "sha256": "%s"}}\n' \
    "$port" "$bad_digest" >"$work/new/version.json"
serve version.json "$work/new/version.json"
wine ./Corvell_MediaPlayer.exe &
pids+=($!)
wait_for 1200 logged "[ERROR] The new version v100.0.0 did not come up (it ended with exit code" ||
    fail "the crashing release was not given up"
touch "$work/rolled_back"
cmp -s "$work/app/Corvell_MediaPlayer.exe" "$new" || fail "the running version lost its name"
[ ! -e "$work/app/Corvell_MediaPlayer.exe.old" ] || fail "a .old file is left"
gone() { [ ! -e "$work/app/Corvell_MediaPlayer.exe.new" ] && [ ! -e "$work/app/update_state.json" ]; }
wait_for 100 gone || fail "the failed release's .new or the update's state is left"
grep -q "$bad_digest" "$work/app/failed_updates.json" || fail "the failed release is not remembered"
sound_since_rollback() { [ "$work/sound.raw" -nt "$work/rolled_back" ] && [ -s "$work/sound.raw" ]; }
wait_for 100 sound_since_rollback || fail "the music did not come back"
exit 0
