#!/usr/bin/env bash
# Builds the Debian package from a configured build tree, unpacks it into a
# scratch root, runs what it installed and has lintian check it; also
# installs with DESTDIR and a prefix of our own, as `make install` does.
# Usage: package_test.sh BUILD_DIR SCRATCH VERSION MANPAGE
set -euo pipefail
build=$(realpath "$1") scratch=$(realpath -m "$2") version=$3 manpage=$(realpath "$4")

fail() { echo "FAIL: $*" >&2; exit 1; }
if ! command -v dpkg-deb >/dev/null || ! command -v dpkg >/dev/null; then
    echo "SKIP: dpkg-deb is needed to build and unpack the package (apt-get install dpkg)"
    exit 77
fi
rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"

# The binary once installed: no arguments give the banner and the usage line.
check_binary() {
    local out err status=0
    out=$("$1" 2>"$scratch/stderr"; echo x) || status=$?
    out=${out%x}
    [ "$status" -eq 0 ] || fail "$1 with no arguments: status $status"
    [ ! -s "$scratch/stderr" ] || fail "$1 wrote to standard error: $(cat "$scratch/stderr")"
    [ "$out" = $'\nProtoSift Version 1.00 Feb  9 1995\n\n\nUsage: protosift [-aq] -fdest ...\n' ] ||
        fail "$1 printed: $out"
}

cpack --config "$build/CPackConfig.cmake" -B "$scratch" >cpack.log 2>&1 || { cat cpack.log; fail "cpack"; }
deb=$scratch/protosift_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb; made: $(ls "$scratch")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = protosift ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ "$(field Maintainer)" = "ProtoSift developers <protosift@example.org>" ] || fail "Maintainer: $(field Maintainer)"
grep -q 'libc6' <<<"$(field Depends)" || fail "Depends: $(field Depends)"

# A binary with no symbols or debug information left.
stripped() {
    command -v readelf >/dev/null || return 0
    ! readelf -S "$1" | grep -q '\.symtab\|\.debug_' || fail "$1 is not stripped"
}
# A manual page compressed as Debian wants it: gzip -9 with no name or time.
compressed_page() {
    [ -f "$1" ] || fail "no $1"
    cmp -s <(gzip -dc "$1") "$manpage" || fail "$1 is not the manual page"
    [ "$(od -An -tu1 -j3 -N5 "$1" | tr -s ' ')" = " 0 0 0 0 0" ] || fail "$1 holds a name or a time"
    [ "$(od -An -tu1 -j8 -N1 "$1" | tr -d ' ')" = 2 ] || fail "$1 is not compressed with -9"
}

dpkg -x "$deb" root
check_binary root/usr/bin/protosift
stripped root/usr/bin/protosift
compressed_page root/usr/share/man/man1/protosift.1.gz
[ -s root/usr/share/doc/protosift/copyright ] || fail "no copyright file in the package"
gzip -t root/usr/share/doc/protosift/changelog.gz || fail "no changelog in the package"
gzip -dc root/usr/share/doc/protosift/changelog.gz | head -1 | grep -q "^protosift ($version) " ||
    fail "the changelog's last entry is not version $version"

# Debian's own check: no error (warnings and notes are let be).
if command -v lintian >/dev/null; then
    status=0
    lintian --fail-on error "$deb" >lintian.log 2>&1 || status=$?
    [ "$status" -ne 1 ] && ! grep -q '^E:' lintian.log || { cat lintian.log; fail "lintian finds errors"; }
    [ "$status" -eq 0 ] || { cat lintian.log; fail "lintian did not run (status $status)"; }
    if grep -q '^W:' lintian.log; then cat lintian.log; fi
else
    echo "lintian not found: the package's Debian check is left out"
fi

# find_package(ProtoSift) in the unpacked root finds the tool beside it.
mkdir consumer
cat >consumer/CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.18)
project(consumer LANGUAGES NONE)
find_package(ProtoSift 1 REQUIRED)
message(STATUS "tool=${PROTOSIFT_EXECUTABLE}")
if(NOT COMMAND protosift_generate_header)
  message(FATAL_ERROR "protosift_generate_header missing")
endif()
CMAKE
cmake -S consumer -B consumer/build -DCMAKE_PREFIX_PATH="$scratch/root/usr" >consumer.log 2>&1 ||
    { cat consumer.log; fail "find_package(ProtoSift) in the package"; }
grep -q -- "-- tool=$scratch/root/usr/bin/protosift\$" consumer.log || fail "find_package found $(grep tool= consumer.log)"

DESTDIR=$scratch/staged cmake --install "$build" --prefix /opt/ps --strip >install.log 2>&1 ||
    { cat install.log; fail "cmake --install"; }
check_binary staged/opt/ps/bin/protosift
stripped staged/opt/ps/bin/protosift
compressed_page staged/opt/ps/share/man/man1/protosift.1.gz
[ ! -e staged/opt/ps/share/doc ] || fail "make install installed the package's own files: $(ls -R staged/opt/ps/share/doc)"
for f in cmake/ProtoSiftConfig.cmake cmake/ProtoSift.cmake protosift.mk bazel/protosift.bzl; do
    [ -f "staged/opt/ps/share/ProtoSift/$f" ] || fail "make install left out share/ProtoSift/$f"
done
for f in protosift.mk bazel/protosift.bzl; do
    [ -f "root/usr/share/ProtoSift/$f" ] || fail "the package left out share/ProtoSift/$f"
done

echo "package $(basename "$deb"): ok"
