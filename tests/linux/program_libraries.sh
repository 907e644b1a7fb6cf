#!/usr/bin/env bash
# What the one-file Linux program asks of the system: only glibc, the X client libraries,
# fontconfig and FreeType (everything else is built in, the GCC runtime too), and glibc's
# symbols up to 2.35 (Ubuntu 22.04, Debian 12 and later).
#   program_libraries.sh PROGRAM
set -u
program=$1
allowed='^(libc|libm|libdl|libpthread|librt|ld-linux-x86-64)\.so|^libxcb(-[a-z0-9-]+)?\.so|^libxkbcommon(-x11)?\.so|^libfontconfig\.so|^libfreetype\.so'
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needs:" $needed
extra=$(grep -Ev "$allowed" <<<"$needed")
[ -z "$extra" ] || { echo "FAILED: it needs libraries a desktop may lack:" $extra; exit 1; }
floor=$(objdump -T "$program" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)
echo "highest glibc symbol version: $floor"
[ "$(printf '%s\n' "$floor" GLIBC_2.35 | sort -V | tail -n 1)" = GLIBC_2.35 ] ||
    { echo "FAILED: it needs glibc newer than 2.35"; exit 1; }
