#!/usr/bin/env bash
# The packaged Windows program's window under Wine, on a virtual X display: it opens its main
# window and plays; a second copy is stopped by the Windows mutex and shows "already running"
# in a box, ending with status 0 once the box is answered; closing the main window as a user
# does (Alt+F4) ends the first copy with status 0 and its settings saved.
#   window_wine.sh PACKAGED_EXE AUDIO_FIXTURES [SCREENSHOT]
set -u
exe=$1
audio=$2
screenshot=${3:-}
source "$(dirname "$0")/wine_display.sh"
log=$work/app/media_player.log
windows_named() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | wc -l; }
two_windows() { [ "$(windows_named 'Corvell Media Player')" -ge 2 ]; }
one_window() { [ "$(windows_named 'Corvell Media Player')" -eq 1 ]; }

mkdir -p "$work/app" "$work/music"
cp "$exe" "$work/app/Corvell_MediaPlayer.exe"
cp "$audio/tone.ogg" "$work/music/a.ogg"
cp "$audio/tone.flac" "$work/music/b.flac"
printf '{"music_folder": "%s", "update_enabled": false, "volume": 35}\n' \
    "$(winepath -w "$work/music" | sed 's/\\/\\\\/g')" >"$work/app/config.json"

start_display
export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE
SDL_DISKAUDIOFILE=$(winepath -w "$work/sound.raw")

cd "$work/app" || exit 1
wine ./Corvell_MediaPlayer.exe &
first=$!
pids+=("$first")
wait_for 600 one_window || fail "the main window did not open"
wait_for 100 test -s "$work/sound.raw" || fail "the first copy does not play"
main_window=$(xdotool search --onlyvisible --name '^Corvell Media Player$' | head -1)
if [ -n "$screenshot" ]; then
    sleep 1
    ffmpeg -loglevel error -y -f x11grab -video_size 1024x768 -i "$DISPLAY" -frames:v 1 "$screenshot"
fi

SDL_DISKAUDIOFILE=nul wine ./Corvell_MediaPlayer.exe &
second=$!
pids+=("$second")
wait_for 300 two_windows || fail "the second copy showed no box"
box=$(xdotool search --onlyvisible --name '^Corvell Media Player$' | grep -vx "$main_window" | head -1)
xdotool windowfocus --sync "$box" key Return
wait "$second"
status=$?
[ "$status" -eq 0 ] || fail "the second copy ended with status $status"
kill -0 "$first" 2>/dev/null || fail "the first copy ended too"

xdotool windowfocus --sync "$main_window" key alt+F4
for _ in $(seq 100); do
    kill -0 "$first" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$first" 2>/dev/null && fail "closing the window did not end the program"
wait "$first"
status=$?
[ "$status" -eq 0 ] || fail "the first copy ended with status $status"
grep -q '"volume": 35' config.json || fail "the settings were not kept: $(cat config.json)"
tr -d '\r' <"$log" | grep -q "starting" || fail "nothing logged"
exit 0
