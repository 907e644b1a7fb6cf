#!/usr/bin/env bash
# The Windows guard across processes, under Wine: a second copy is refused while the first
# holds the mutex, and a new copy runs once the first has been killed.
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

kill -9 "$first"
wait "$first" 2>/dev/null
for _ in $(seq 100); do
    third=$(wine "$probe" once | tr -d '\r')
    [ "$third" = "true" ] && exit 0
    sleep 0.1  # the server notices the killed process a moment later
done
echo "copy after the first was killed: $third"
exit 1
