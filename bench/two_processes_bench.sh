#!/usr/bin/env bash
# What the real program's two processes (the watchdog and the player) cost the PC on a
# PulseAudio server of their own: CPU and wake-ups (context switches a second, all threads)
# while a 5-minute MP3 plays, then while it is paused, Pause pressed as a person would.
#   tests/on_display.sh bench/two_processes_bench.sh PROGRAM [SECONDS] [own|sdl]
# PROGRAM is a packaged Corvell_MediaPlayer (build/src/app/Corvell_MediaPlayer); "sdl" plays
# through SDL's pulseaudio driver instead of the program's own stream. Needs pulseaudio, ffmpeg
# and xdotool (scripts/install-deps), and a display (tests/on_display.sh gives one).
set -euo pipefail
program=$(realpath "$1")
seconds=${2:-30}
output=${3:-own}
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT

cat >"$dir/default.pa" <<EOF
load-module module-null-sink sink_name=shop
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
EOF
HOME=$dir XDG_RUNTIME_DIR=$dir PULSE_RUNTIME_PATH=$dir pulseaudio -n -F "$dir/default.pa" \
  --daemonize=no --exit-idle-time=-1 --use-pid-file=no >/dev/null 2>&1 &
for _ in $(seq 100); do [ -S "$dir/native" ] && break; sleep 0.05; done

mkdir -p "$dir/install" "$dir/music"
cp "$program" "$dir/install/Corvell_MediaPlayer"
ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=300 -ac 2 -b:a 192k \
  "$dir/music/five-minutes.mp3"
cat >"$dir/install/config.json" <<EOF
{"music_folder": "$dir/music", "update_enabled": false}
EOF

export PULSE_SERVER=unix:$dir/native
if [ "$output" = sdl ]; then export SDL_AUDIODRIVER=pulseaudio; else unset SDL_AUDIODRIVER; fi
"$dir/install/Corvell_MediaPlayer" >/dev/null 2>&1 &
watchdog=$!
sleep 5
player=$(pgrep -P "$watchdog")

# CPU ticks of both processes, then their context switches.
sample() {
  local ticks=0 switches=0 pid task
  for pid in "$watchdog" "$player"; do
    ticks=$((ticks + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    for task in /proc/"$pid"/task/*; do
      switches=$((switches + $(awk '/ctxt_switches/ {n += $2} END {print n}' "$task/status")))
    done
  done
  echo "$ticks $switches"
}

measure() {
  local before after
  read -r -a before < <(sample)
  sleep "$seconds"
  read -r -a after < <(sample)
  awk -v label="$1" -v t="$((after[0] - before[0]))" -v s="$((after[1] - before[1]))" \
    -v hz="$(getconf CLK_TCK)" -v span="$seconds" \
    'BEGIN { printf "%-8s both processes %5.2f %% of a core   %5.1f wake-ups/s\n",
             label, 100 * t / hz / span, s / span }'
}

measure playing
window=$(xdotool search --sync --onlyvisible --name "Corvell Media Player" | head -n 1)
xdotool mousemove --window "$window" 119 217 click 1  # the Pause button
sleep 3
measure paused
kill -TERM "$watchdog"
wait "$watchdog" || true
