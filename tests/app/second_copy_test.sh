#!/usr/bin/env bash
# Two real copies of the packaged program on a virtual X display. The second shows
# "Corvell Media Player is already running." and ends with status 0 once the box is
# answered; the first goes on playing. A second copy that cannot reach any display also
# ends with status 0.
#   second_copy_test.sh PACKAGED_EXECUTABLE AUDIO_FIXTURES
set -u
exe=$1
audio=$2
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; [ -f "$work/app/media_player.log" ] && cat "$work/app/media_player.log"; exit 1; }

# The windows of a copy: they belong to its player, the child of the process started here.
windows_of() { xdotool search --onlyvisible --pid "$(pgrep -P "$1" | head -n 1)"; }

# Waits up to 30 s for a command to succeed.
wait_for() {
    for _ in $(seq 300); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

mkdir -p "$work/app" "$work/music" "$work/cache"
cp "$exe" "$work/app/"
cp "$audio/tone.wav" "$work/music/a.wav"
cp "$audio/tone.ogg" "$work/music/b.ogg"
printf '{"music_folder": "%s", "update_enabled": false}\n' "$work/music" > "$work/app/config.json"
export XDG_CACHE_HOME=$work/cache HOME=$work
unset QT_QPA_PLATFORM

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
wait_for test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(cat "$work/display")

cd "$work/app" || exit 1
SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/first.raw" ./Corvell_MediaPlayer &
first=$!
pids+=("$first")
wait_for windows_of "$first" || fail "the first copy shows no window"
wait_for test -s "$work/first.raw" || fail "the first copy does not play"

SDL_AUDIODRIVER=dummy ./Corvell_MediaPlayer &
second=$!
pids+=("$second")
wait_for windows_of "$second" || fail "the second copy shows no box"
box=$(windows_of "$second" | head -n 1)
[ "$(xdotool getwindowname "$box")" = "Corvell Media Player" ] || fail "the box has another title"
# The box stands in the middle of the 1280x800 screen, not at its top left.
eval "$(xdotool getwindowgeometry --shell "$box")"
middle_x=$((X + WIDTH / 2))
middle_y=$((Y + HEIGHT / 2))
[ "$middle_x" -gt 560 ] && [ "$middle_x" -lt 720 ] && [ "$middle_y" -gt 320 ] &&
    [ "$middle_y" -lt 480 ] || fail "the box is not centred: ${WIDTH}x${HEIGHT} at $X,$Y"
for _ in $(seq 100); do
    kill -0 "$second" 2>/dev/null || break
    xdotool windowfocus "$box" key Return 2>/dev/null
    sleep 0.2
done
wait "$second"
status=$?
[ "$status" -eq 0 ] || fail "the second copy ended with status $status"

size=$(stat -c %s "$work/first.raw")
kill -0 "$first" 2>/dev/null || fail "the first copy has ended"
# Sound, not just silence, keeps coming out of the first copy.
grown() { [ "$(stat -c %s "$work/first.raw")" -gt $((size + 400000)) ]; }
wait_for grown || fail "the first copy stopped its output"
sound=$(tail -c +$((size + 1)) "$work/first.raw" | head -c 400000 | tr -d '\0' | wc -c)
[ "$sound" -gt 0 ] || fail "the first copy went silent"
[ "$(grep -c 'main: Corvell Media Player .* starting' media_player.log)" -eq 1 ] ||
    fail "expected one start in the log"

DISPLAY=:99999 SDL_AUDIODRIVER=dummy ./Corvell_MediaPlayer 2>/dev/null
status=$?
[ "$status" -eq 0 ] || fail "a second copy without a display ended with status $status"
# The log names the real cause, not Qt's advice to reinstall.
tail -n 1 media_player.log | grep -q 'ERROR   main: \[ERROR\] No window could be opened: could not connect to display :99999' ||
    fail "the log does not say why no window opened: $(tail -n 1 media_player.log)"
echo "ok"
