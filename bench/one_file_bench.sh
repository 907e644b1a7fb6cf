#!/usr/bin/env bash
# The one-file Linux program beside the same program built on the system's libraries:
#
#   bench/one_file_bench.sh [--format mp3|ogg|flac|wav] SECONDS PROGRAM...
#
# Each PROGRAM (a packaged Corvell_MediaPlayer) starts in a folder of its own on a virtual X
# display (Xvfb) and a PulseAudio server of this script's own (a null sink), playing a
# 5-minute stereo tone at 44.1 kHz: a 192 kbit/s MP3 (the default), an Ogg Vorbis of quality
# 3, a FLAC or a 16-bit WAV. Prints for each: the file's size, the time from the start to its
# window, the CPU of the program (watchdog and player) and of the server over SECONDS of
# playing, and the resident memory of both processes then.
# Needs Xvfb, xdotool, pulseaudio, pulseaudio-utils and ffmpeg (scripts/install-deps).
set -euo pipefail
format=mp3
if [ "${1:-}" = --format ]; then
    format=$2
    shift 2
fi
case $format in
  mp3) codec=(-c:a libmp3lame -b:a 192k) ;;
  ogg) codec=(-c:a libvorbis -q:a 3) ;;
  flac) codec=(-c:a flac) ;;
  wav) codec=(-c:a pcm_s16le) ;;
  *) echo "unknown format: $format" >&2; exit 2 ;;
esac
seconds=$1
shift
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do { kill -9 "$pid" && wait "$pid"; } 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
wait_for() {
    for _ in $(seq 300); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    echo "timed out: $*" >&2
    exit 1
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# utime + stime of a process, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_mb() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

mkdir -p "$work/music" "$work/pulse"
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=300" -ac 2 -ar 44100 \
    "${codec[@]}" "$work/music/tone.$format"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
wait_for test -s "$work/display"
export DISPLAY=:$(cat "$work/display")
printf 'load-module module-null-sink sink_name=shop\nload-module module-native-protocol-unix auth-anonymous=1 socket=%s\n' \
    "$work/pulse/native" >"$work/pulse/default.pa"
env HOME="$work/pulse" XDG_RUNTIME_DIR="$work/pulse" PULSE_RUNTIME_PATH="$work/pulse" \
    pulseaudio -n -F "$work/pulse/default.pa" --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --log-target=stderr 2>/dev/null &
server=$!
pids+=("$server")
wait_for test -S "$work/pulse/native"
export PULSE_SERVER=unix:$work/pulse/native SDL_AUDIODRIVER=pulseaudio
unset QT_QPA_PLATFORM
mkdir -m 0700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime
hertz=$(getconf CLK_TCK)

n=0
for program in "$@"; do
    n=$((n + 1))
    app=$work/app-$n
    mkdir -p "$app"
    cp "$program" "$app/Corvell_MediaPlayer"
    printf '{"music_folder": "%s", "update_enabled": false}\n' "$work/music" >"$app/config.json"
    started=$(now_ms)
    (cd "$app" && exec ./Corvell_MediaPlayer) &
    watchdog=$!
    pids+=("$watchdog")
    wait_for pgrep -P "$watchdog"
    player=$(pgrep -P "$watchdog")
    wait_for xdotool search --onlyvisible --pid "$player"
    window_ms=$(($(now_ms) - started))
    wait_for sh -c "pactl list short sink-inputs | grep -q ."
    sleep 5  # past the start
    before=$(($(ticks "$watchdog") + $(ticks "$player")))
    server_before=$(ticks "$server")
    sleep "$seconds"
    used=$(($(ticks "$watchdog") + $(ticks "$player") - before))
    server_used=$(($(ticks "$server") - server_before))
    strip -o "$work/stripped" "$program"
    printf '%s\n' "$program" \
        "  size $(($(stat -c %s "$program") / 1024)) KiB ($(($(stat -c %s "$work/stripped") / 1024)) KiB stripped)" \
        "  window $window_ms ms after the start" \
        "  CPU while playing: program $(awk -v t="$used" -v s="$seconds" -v h="$hertz" 'BEGIN { printf "%.2f", 100 * t / h / s }') %, server $(awk -v t="$server_used" -v s="$seconds" -v h="$hertz" 'BEGIN { printf "%.2f", 100 * t / h / s }') %" \
        "  RSS: player $(rss_mb "$player") MB, watchdog $(rss_mb "$watchdog") MB"
    kill -TERM "$watchdog"
    wait "$watchdog" || true
done
