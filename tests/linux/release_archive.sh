#!/usr/bin/env bash
# The release archives (the `package` target) as a shop and a user who relinks receive them:
# the shop's folder holds the program, its menu entry (valid for desktop-file-validate) with
# the icon, the README and the notices of every component linked in; the relink kit links a
# program that runs. The maker's check (scripts/check-release) passes on both and fails on an
# archive with one notice removed.
#   release_archive.sh SOURCE_DIR BUILD_DIR VERSION
set -u
source=$1
build=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
# The test builds carry no maker's key: packed on purpose, as CORVELL_UNSIGNED_UPDATES=ON would.
cpack --config "$build/CPackConfig.cmake" -B "$work/out" -D CPACK_CORVELL_UNSIGNED_UPDATES=ON \
    >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
name=Corvell_MediaPlayer-$version-linux-x86_64
archive=$work/out/$name.tar.gz
kit=$work/out/$name-relink.tar.gz
[ -f "$archive" ] && [ -f "$kit" ] || fail "not both archives: $(ls "$work/out")"
tar -xzf "$archive" -C "$work"
listing=$(cd "$work/$name" && find . -mindepth 1 -maxdepth 1 | sort | tr '\n' ' ')
[ "$listing" = "./Corvell_MediaPlayer ./README.txt ./corvell-media-player.desktop ./corvell-media-player.png ./licences " ] ||
    fail "the folder holds: $listing"
[ -x "$work/$name/Corvell_MediaPlayer" ] || fail "the program is not executable"
file "$work/$name/corvell-media-player.png" | grep -q 'PNG image data, 256 x 256' ||
    fail "the icon is not a 256x256 PNG"
desktop-file-validate "$work/$name/corvell-media-player.desktop" || fail "the menu entry is not valid"
grep -q '^Exec=/opt/corvell/Corvell_MediaPlayer$' "$work/$name/corvell-media-player.desktop" ||
    fail "the menu entry does not start the program where the README puts it"

echo '{"version": "'"$version"'"}' >"$work/version.json"
"$source/scripts/check-release" --linked "$build" --manifest "$work/version.json" "$archive" "$kit" ||
    fail "the maker's check refused them"
echo '{"version": "9.9.9"}' >"$work/other.json"
"$source/scripts/check-release" --manifest "$work/other.json" "$archive" >/dev/null &&
    fail "the check passed a program whose version is not the manifest's"

# Without one component's notices the check refuses the archive.
cut=$work/cut/$name
mkdir -p "$work/cut"
cp -r "$work/$name" "$cut"
rm -r "$cut/licences/OpenSSL"
(cd "$work/cut" && tar -czf "$name.tar.gz" "$name")
refused=$("$source/scripts/check-release" --linked "$build" "$work/cut/$name.tar.gz") &&
    fail "the check passed an archive without OpenSSL's notices"
grep -q "OpenSSL" <<<"$refused" || fail "the check did not say what is missing: $refused"

# The kit links the program again from its own files and the set's Qt.
mkdir -p "$work/kit"
tar -xzf "$kit" -C "$work/kit"
qt=$(dirname "$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build/CMakeCache.txt")")
"$work/kit/$name-relink/relink.sh" "$qt" >"$work/relink.log" 2>&1 ||
    { cat "$work/relink.log"; fail "the kit does not link"; }
relinked=$work/kit/$name-relink/Corvell_MediaPlayer
grep -aq "Corvell-MediaPlayer/$version " "$relinked" || fail "the relinked program is not version $version"
needs() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort; }
[ "$(needs "$relinked")" = "$(needs "$work/$name/Corvell_MediaPlayer")" ] ||
    fail "the relinked program needs other libraries than the released one"
echo "ok: $name.tar.gz $(($(stat -c %s "$archive") / 1024)) KiB, relink kit $(($(stat -c %s "$kit") / 1024)) KiB"
