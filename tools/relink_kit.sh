#!/usr/bin/env bash
# Makes the relink kit of a one-file build: what the GNU LGPL v3 asks of a program linked
# statically with Qt, so that its user can relink it with a modified Qt. The `package` target
# runs it for the archive's "relink" component.
#   tools/relink_kit.sh BUILD_DIR SET_PREFIX OUT_DIR SOURCE_DIR COMPILER
# OUT_DIR gets: relink.sh (the program's link command: Qt's files from a Qt prefix the user
# names, everything else from the kit), program/ (the program's own objects and static
# libraries), libraries/ (the other libraries of the set it links), toolchain.cmake and build-sdk
# (how the set, Qt included, was configured and built), qt-source-version.txt, licences/ and
# README.txt.
set -euo pipefail
build=$(cd "$1" && pwd)
set_prefix=$(cd "$2" && pwd)
out=$3
source=$4
compiler=$5
mkdir -p "$out"

# The last command of the program's build is its link.
command=$(ninja -C "$build" -t commands Corvell_MediaPlayer | tail -n 1)
[ -n "$command" ] || { echo "relink_kit: no link command in $build" >&2; exit 1; }
exe=Corvell_MediaPlayer
case $compiler in *mingw*) exe=Corvell_MediaPlayer.exe ;; esac

python3 - "$build" "$set_prefix" "$out" "$compiler" "$exe" "$command" <<'PY'
import os, shlex, shutil, sys

build, set_prefix, out, compiler, exe, command = sys.argv[1:]
owner = {}  # a file of the set -> the component it comes from
with open(os.path.join(set_prefix, "licences", "libraries.txt"), encoding="utf-8") as listing:
    for line in listing:
        path, _, component = line.rstrip("\n").partition("\t")
        owner[path] = component

words = shlex.split(command)
# Ninja writes ": && COMMAND && :"; a Windows resource step may come first.
if "&&" in words:
    pieces, piece = [], []
    for word in words:
        if word == "&&":
            pieces.append(piece)
            piece = []
        else:
            piece.append(word)
    pieces.append(piece)
    words = max(pieces, key=len)

def copy_into(folder, relative, source):
    target = os.path.join(out, folder, relative)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copy2(source, target)
    return '"$kit/%s/%s"' % (folder, relative)

line = ['"${CXX:-%s}"' % os.path.basename(compiler)]
unknown = []
expect_output = False
for word in words[1:]:
    if expect_output:
        line.append('"$kit/%s"' % exe)
        expect_output = False
        continue
    if word.startswith("-Wl,--out-implib,"):
        continue  # the import library of an .exe: nobody links against the program
    if word == "-o":
        line.append(word)
        expect_output = True
        continue
    path = word if os.path.isabs(word) else os.path.join(build, word)
    if word.startswith("-") or not os.path.isfile(path):
        line.append(shlex.quote(word))
        continue
    real = os.path.realpath(path)
    if real.startswith(set_prefix + os.sep):
        relative = os.path.relpath(real, set_prefix)
        component = owner.get(relative)
        if component is None:
            unknown.append(relative)
        elif component == "Qt":
            line.append('"$qt/%s"' % relative)
        else:
            line.append(copy_into("libraries", relative, real))
    elif real.startswith(build + os.sep):
        line.append(copy_into("program", os.path.relpath(real, build), real))
    else:
        line.append(shlex.quote(word))  # the system's own, as on the maker's machine
if unknown:
    sys.exit("relink_kit: files of the set from no known component: " + ", ".join(unknown))

with open(os.path.join(out, "relink.sh"), "w", encoding="utf-8") as script:
    script.write("""#!/usr/bin/env bash
# Links %s again, with the Qt of the prefix QT_PREFIX (a static build of the same Qt
# version and configuration, modified as you like). CXX names the compiler (default: the one
# the release was linked with).
#   ./relink.sh QT_PREFIX
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 QT_PREFIX" >&2; exit 2; }
kit=$(cd "$(dirname "$0")" && pwd)
qt=$(cd "$1" && pwd)
cd "$kit"
""" % exe)
    script.write(" \\\n    ".join(line) + "\n")
    script.write('echo "linked $kit/%s"\n' % exe)
os.chmod(os.path.join(out, "relink.sh"), 0o755)
PY

cp "$set_prefix/toolchain.cmake" "$out/"
cp "$source/scripts/build-sdk" "$out/build-sdk"
cp "$set_prefix/licences/qt-source-version.txt" "$out/"
rm -rf "$out/licences"
cp -r "$set_prefix/licences" "$out/licences"
qt_version=$(sed -n 's/^qt6-base=//p' "$set_prefix/licences/qt-source-version.txt")
cat >"$out/README.txt" <<EOF
Relink kit of $exe

The program links Qt statically. Qt is licensed under the GNU Lesser General Public License
version 3 (licences/Qt/), which lets you replace it with a modified Qt. This kit holds what
that takes:

  relink.sh                the program's link command: ./relink.sh QT_PREFIX
  program/                 the program's own object files and static libraries
  libraries/               the other libraries it links (their licences are in licences/)
  toolchain.cmake          the toolchain file the release was built with
  build-sdk                the script that built the libraries, with Qt's exact
                           configuration and its two source edits (the "Qt" step)
  qt-source-version.txt    the Qt source: Debian's source package qt6-base $qt_version
                           (apt-get source qt6-base=$qt_version, or
                           https://snapshot.debian.org/package/qt6-base/)

To relink: build that Qt source, modified as you like, as a static library with the options
of build-sdk's "Qt" step into a prefix of your own, then run  ./relink.sh <that prefix>.
The new $exe appears beside relink.sh.
EOF
echo "relink kit in $out: $(du -sh "$out" | cut -f1)"
