#!/usr/bin/env bash
# Builds the example project in tests/ship/make_project, whose Make rule
# doc/build-systems.md shows, and checks that it settles: the header is
# made again exactly when it must be, replaced only when its bytes change,
# and never from a failed run.
# Usage: make_project_test.sh PROJECT SOURCES TOOL SCRATCH CC CXX
#   SOURCES is tests/ship/cmake_project, whose C library and caller it builds.
set -euo pipefail
project=$(realpath "$1") sources=$(realpath "$2") tool=$(realpath "$3")
scratch=$(realpath -m "$4") cc=$5 cxx=$6

source "$(dirname "${BASH_SOURCE[0]}")/../support/project.sh"
command -v make >/dev/null || { echo "SKIP: make is needed"; exit 77; }
unset MAKEFLAGS MFLAGS MAKELEVEL  # not a part of the make that runs the suite
export LC_ALL=C

rm -rf "$scratch"
mkdir -p "$scratch"
cp -R "$sources/src" "$sources/caller.cpp" "$project/Makefile" "$scratch/"
cd "$scratch"

log=$scratch/build.log
run_make() { make CC="$cc" CXX="$cxx" CFLAGS="-Wall -Wextra -Werror" CXXFLAGS="-Wall -Wextra -Werror" \
                  PROTOSIFT="${PROTOSIFT:-$tool}" "$@"; }
build_step() { run_make; }
# A make that runs nothing: the header's empty rule is all it "remakes" (so
# make -q and -n, which cannot see that, would report work to do).
settled() {
    local out
    out=$(run_make 2>&1) || fail "make $1: $out"
    [ "$out" = "make: 'caller' is up to date." ] || fail "make ran more $1: $out"
}
# The tool is silent: make's echo of the recipe tells that it ran.
tool_line='--silent -q --guard=SHAPES_H -fshapes.h.new src/area.c'

build "from scratch"
tool_ran || fail "the tool did not run"
quiet
[ "$(./caller)" = "12 25 14" ] || fail "caller printed '$(./caller)'"
expected=$'\r\n#ifndef SHAPES_H\r\n#define SHAPES_H\r\n\r\n#ifdef __cplusplus\r\nextern "C" {\r\n#endif // __cplusplus\r\n'
expected+=$'  long rect_area(long width, long height);\r\n  long square_area(long side);\r\n'
expected+=$'  long rect_perimeter(long width, long height);\r\n'
expected+=$'\r\n#ifdef __cplusplus\r\n}\r\n#endif // __cplusplus\r\n#endif // SHAPES_H\r\n'
cmp -s shapes.h <(printf '%s' "$expected") || { cat -A shapes.h; fail "header bytes"; }
settled "after the first build"
header_time=$(mtime shapes.h) caller_time=$(mtime caller.o) perimeter_time=$(mtime src/Perimeter.o)

touch_later src/unrelated.c
build "after touching a file the header does not read"
tool_ran && fail "the tool ran for a file the header does not read"
settled "after touching an unrelated file"

touch_later src/area.c
build "after touching a source"
tool_ran || fail "the tool did not run for a touched source"
[ "$(mtime shapes.h)" = "$header_time" ] || fail "unchanged header replaced after touching a source"
[ "$(mtime caller.o)" = "$caller_time" ] || fail "caller recompiled for an unchanged header"
[ "$(mtime src/Perimeter.o)" = "$perimeter_time" ] || fail "Perimeter.c recompiled for an unchanged header"
settled "after touching a source"

# A failed run, even one that leaves a half-written file behind, fails the
# build and installs nothing; the next good run goes on as before.
printf '#!/bin/sh\nfor a; do case $a in -f*) printf "half a header" >"${a#-f}";; esac; done\nexit 1\n' >broken-tool
chmod +x broken-tool
touch_later src/area.c
if PROTOSIFT=./broken-tool run_make >"$log" 2>&1; then cat "$log"; fail "build passed although the tool failed"; fi
[ ! -e shapes.h.new ] || fail "the failed run's shapes.h.new was kept"
[ "$(mtime shapes.h)" = "$header_time" ] || fail "header replaced by a failed run"
build "after a failed run"
tool_ran || fail "the tool did not run again after a failed run"
cmp -s shapes.h <(printf '%s' "$expected") || { cat -A shapes.h; fail "header bytes after a failed run"; }
settled "after a failed run"

# A source the tool cannot read fails the recipe, and its reason is in the
# log; the header stays as it was.
cp src/area.c area.c.good
printf '\xff\xfe;\0*\0' >src/area.c
if run_make >"$log" 2>&1; then cat "$log"; fail "build passed although a source was not read"; fi
grep -q "^Can't read area.c: UTF-16 text\.$" "$log" || { cat "$log"; fail "the tool's message missing"; }
grep -q "^Fatal error: Destination shapes.h.new left as it was" "$log" || { cat "$log"; fail "the tool's last line missing"; }
[ "$(mtime shapes.h)" = "$header_time" ] || fail "header replaced by a run that could not read a source"
mv area.c.good src/area.c
build "after the source is readable again"
quiet
settled "after the source is readable again"

sleep 1
printf '/*\n;*long square_perimeter(long side);\n*/\nlong square_perimeter(long side) { return 4 * side; }\n' \
    >>src/Perimeter.c
build "after a new marker line"
tool_ran || fail "the tool did not run for a new marker line"
grep -q '^  long square_perimeter(long side);'$'\r''$' shapes.h || fail "new prototype missing from the header"
[ "$(mtime caller.o)" != "$caller_time" ] || fail "caller not recompiled for a changed header"
settled "after a new marker line"

rm shapes.h
build "after the header was removed"
cmp -s shapes.h shapes.h.new || fail "removed header not made again"
settled "after the header was made again"

echo "Make example project: ok"
