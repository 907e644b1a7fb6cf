#!/usr/bin/env bash
# The release archive (the `package` target) as a shop receives it: one folder holding the
# program, its menu entry (valid for desktop-file-validate) with the icon, and the README.
#   release_archive.sh BUILD_DIR VERSION
set -u
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
# The test builds carry no maker's key: packed on purpose, as CORVELL_UNSIGNED_UPDATES=ON would.
cpack --config "$build/CPackConfig.cmake" -B "$work/out" -D CPACK_CORVELL_UNSIGNED_UPDATES=ON \
    >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
name=Corvell_MediaPlayer-$version-linux-x86_64
archive=$work/out/$name.tar.gz
[ -f "$archive" ] || fail "no $name.tar.gz: $(ls "$work/out")"
tar -xzf "$archive" -C "$work"
listing=$(cd "$work/$name" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$listing" = "./Corvell_MediaPlayer ./README.txt ./corvell-media-player.desktop ./corvell-media-player.png " ] ||
    fail "the folder holds: $listing"
[ -x "$work/$name/Corvell_MediaPlayer" ] || fail "the program is not executable"
file "$work/$name/corvell-media-player.png" | grep -q 'PNG image data, 256 x 256' ||
    fail "the icon is not a 256x256 PNG"
desktop-file-validate "$work/$name/corvell-media-player.desktop" || fail "the menu entry is not valid"
grep -q '^Exec=/opt/corvell/Corvell_MediaPlayer$' "$work/$name/corvell-media-player.desktop" ||
    fail "the menu entry does not start the program where the README puts it"
echo "ok: $name.tar.gz, $(($(stat -c %s "$archive") / 1024)) KiB"
