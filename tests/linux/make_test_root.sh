#!/usr/bin/env bash
# A minimal Debian system as a shop's Linux desktop has it, without Qt, SDL, curl or spdlog:
# the X client libraries, fontconfig and FreeType with a font, PulseAudio's client library and
# the CA certificates. Made with debootstrap from Debian's archive (checked against
# debian-archive-keyring) once, and kept in DIR while its package list stays the same.
#   make_test_root.sh SUITE DIR     SUITE: bookworm (Debian 12) or trixie (Debian 13)
set -euo pipefail
suite=$1
dir=$2
packages=(
  libxcb1 libxcb-icccm4 libxcb-image0 libxcb-keysyms1 libxcb-randr0 libxcb-render0
  libxcb-render-util0 libxcb-shape0 libxcb-shm0 libxcb-sync1 libxcb-xfixes0 libxcb-xkb1
  libxcb-xinput0 libxkbcommon0 libxkbcommon-x11-0 libfontconfig1 libfreetype6 fonts-dejavu-core
  libpulse0 ca-certificates
)
key=$(printf '%s\n' "$suite" "${packages[@]}" | sha256sum | cut -c1-12)
if [ "$(cat "$dir/.corvell-root" 2>/dev/null)" = "$key" ]; then
  echo "make_test_root: $suite is ready in $dir"
  exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "make_test_root: debootstrap needs root"; exit 77; }

started=$(date +%s)
rm -rf "$dir" "$dir.partial"
mkdir -p "$(dirname "$dir")"
include=$(IFS=,; echo "${packages[*]}")
debootstrap --variant=minbase --include="$include" \
  --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
  "$suite" "$dir.partial" http://deb.debian.org/debian >"$dir.log" 2>&1 ||
  { tail -n 20 "$dir.log"; exit 1; }
rm -rf "$dir.partial"/var/cache/apt/archives/*.deb
echo "$key" >"$dir.partial/.corvell-root"
mv "$dir.partial" "$dir"
echo "make_test_root: $suite made in $dir in $(($(date +%s) - started)) s, $(du -sh "$dir" | cut -f1)"
