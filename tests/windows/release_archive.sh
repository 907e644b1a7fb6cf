#!/usr/bin/env bash
# The Windows release archives (the `package` target): the shop's zip holds the .exe, the
# README with Windows line ends and the notices of every component linked in; the maker's check
# (scripts/check-release, which also refuses DLLs that are not Windows' own) passes on both
# archives and fails on one with a notice removed; the relink kit links an .exe that imports
# the same DLLs.
#   release_archive.sh SOURCE_DIR BUILD_DIR VERSION
set -u
source=$1
build=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
cpack --config "$build/CPackConfig.cmake" -B "$work/out" -D CPACK_CORVELL_UNSIGNED_UPDATES=ON \
    >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
name=Corvell_MediaPlayer-$version-win64
archive=$work/out/$name.zip
kit=$work/out/$name-relink.zip
[ -f "$archive" ] && [ -f "$kit" ] || fail "not both archives: $(ls "$work/out")"
mkdir "$work/shop"
unzip -q "$archive" -d "$work/shop"
listing=$(cd "$work/shop" && find . -mindepth 1 -maxdepth 1 | sort | tr '\n' ' ')
[ "$listing" = "./Corvell_MediaPlayer.exe ./README.txt ./licences " ] || fail "the zip holds: $listing"
grep -q $'\r$' "$work/shop/README.txt" || fail "the README's lines do not end as Notepad expects"
grep -q 'shell:startup' "$work/shop/README.txt" || fail "the README does not say how to start it at login"

"$source/scripts/check-release" --linked "$build" "$archive" "$kit" || fail "the maker's check refused them"

rm -r "$work/shop/licences/Qt"
(cd "$work/shop" && zip -qr "$work/$name.zip" .)
refused=$("$source/scripts/check-release" --linked "$build" "$work/$name.zip") &&
    fail "the check passed an archive without Qt's notices"
grep -q "Qt" <<<"$refused" || fail "the check did not say what is missing: $refused"

mkdir "$work/kit"
unzip -q "$kit" -d "$work/kit"
qt=$(dirname "$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build/CMakeCache.txt")")
bash "$work/kit/$name-relink/relink.sh" "$qt" >"$work/relink.log" 2>&1 ||
    { cat "$work/relink.log"; fail "the kit does not link"; }
imports() { x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p' | sort; }
[ "$(imports "$work/kit/$name-relink/Corvell_MediaPlayer.exe")" = \
  "$(imports "$work/shop/Corvell_MediaPlayer.exe")" ] ||
    fail "the relinked program imports other DLLs than the released one"
echo "ok: $name.zip $(($(stat -c %s "$archive") / 1024)) KiB, relink kit $(($(stat -c %s "$kit") / 1024)) KiB"
