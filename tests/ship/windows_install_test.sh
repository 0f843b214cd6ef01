#!/usr/bin/env bash
# Builds the Windows program from a fresh build directory with the
# project's own `make install-windows`, into a scratch root, and checks
# what it installed: the program, the compressed manual page and the kits,
# as `make install` installs them on Linux.
# Usage: windows_install_test.sh SOURCE_DIR SCRATCH
set -euo pipefail
src=$(realpath "$1") scratch=$(realpath -m "$2")

fail() { echo "FAIL: $*" >&2; exit 1; }
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
    echo "SKIP: the Windows build needs the cross compiler (apt-get install g++-mingw-w64-x86-64)"
    exit 77
fi
rm -rf "$scratch"
mkdir -p "$scratch"
make -C "$src" install-windows WINDOWS_BUILD="$scratch/build" DESTDIR="$scratch/root" PREFIX=/usr \
    >"$scratch/make.log" 2>&1 || { tail -20 "$scratch/make.log"; fail "make install-windows"; }

cd "$scratch/root"
want=$(printf '%s\n' usr/bin/protosift.exe usr/share/man/man1/protosift.1.gz \
    usr/share/ProtoSift/protosift.mk usr/share/ProtoSift/bazel/protosift.bzl \
    usr/share/ProtoSift/cmake/ProtoSift.cmake usr/share/ProtoSift/cmake/ProtoSiftConfig.cmake \
    usr/share/ProtoSift/cmake/ProtoSiftConfigVersion.cmake | sort)
got=$(find . -type f | sed 's#^\./##' | sort)
[ "$got" = "$want" ] || fail "installed: $got"
[ "$(head -c 2 usr/bin/protosift.exe)" = MZ ] || fail "protosift.exe is no Windows program"
gzip -dc usr/share/man/man1/protosift.1.gz | cmp -s - "$src/doc/protosift.1" || fail "the manual page differs"
echo "PASS"
