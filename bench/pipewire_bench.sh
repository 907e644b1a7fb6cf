#!/usr/bin/env bash
# bench/sound_server_bench on PipeWire's PulseAudio server instead of PulseAudio: PipeWire,
# WirePlumber and pipewire-pulse in a D-Bus session and a runtime folder of their own, with the
# null sink "shop" as the default sink.
#   bench/pipewire_bench.sh BENCH [SECONDS] [own|sdl]
# BENCH is build/bench/sound_server_bench. Needs pipewire, pipewire-pulse, wireplumber and
# dbus-daemon (scripts/install-deps).
set -euo pipefail
if [ -z "${CORVELL_PIPEWIRE_SESSION:-}" ]; then
  CORVELL_PIPEWIRE_SESSION=1 exec dbus-run-session -- "$0" "$@"
fi
bench=$(realpath "$1")
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
export XDG_RUNTIME_DIR=$dir HOME=$dir
pipewire >/dev/null 2>&1 &
sleep 1
wireplumber >/dev/null 2>&1 &
pipewire-pulse >/dev/null 2>&1 &
for _ in $(seq 100); do [ -S "$dir/pulse/native" ] && break; sleep 0.05; done
sleep 1
pactl load-module module-null-sink sink_name=shop >/dev/null
pactl set-default-sink shop
export PULSE_SERVER=unix:$dir/pulse/native
"$bench" "${2:-60}" "${3:-own}" "$(pgrep -x pipewire | head -n 1)"
