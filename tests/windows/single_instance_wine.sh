#!/usr/bin/env bash
# The Windows guard across processes, under Wine: a second copy is refused while the first
# holds the mutex, a new version handed over to waits for it, and a new copy runs once the
# first has been killed.
set -u
probe=$1
out=$(mktemp -d)
trap 'kill -9 $first 2>/dev/null; rm -rf "$out"' EXIT

wine "$probe" hold > "$out/first" &
first=$!
for _ in $(seq 200); do
    [ -s "$out/first" ] && break
    sleep 0.1
done
[ "$(tr -d '\r' < "$out/first")" = "true" ] || { echo "first copy: $(cat "$out/first")"; exit 1; }

second=$(wine "$probe" once | tr -d '\r')
[ "$second" = "false" ] || { echo "second copy while the first runs: $second"; exit 1; }

# A new version started by an update waits for the old one instead of giving up.
CORVELL_HANDOVER_FROM=1 wine "$probe" once > "$out/handover" &
handover=$!
sleep 1
[ ! -s "$out/handover" ] || { echo "the new version did not wait: $(cat "$out/handover")"; exit 1; }

kill -9 "$first"
wait "$first" 2>/dev/null
wait "$handover"
[ "$(tr -d '\r' < "$out/handover")" = "true" ] || { echo "new version: $(cat "$out/handover")"; exit 1; }
for _ in $(seq 100); do
    third=$(wine "$probe" once | tr -d '\r')
    [ "$third" = "true" ] && exit 0
    sleep 0.1  # the server notices the killed process a moment later
done
echo "copy after the first was killed: $third"
exit 1
