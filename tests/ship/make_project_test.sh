#!/usr/bin/env bash
# Builds the example project in tests/ship/make_project, whose rule from
# protosift.mk doc/build-systems.md shows, out of tree through VPATH, and
# checks that it settles: the header is made again exactly when it must be,
# replaced only when its bytes change, never from a failed run, and again
# when a source is added or removed; the macro takes no default goal.
# Usage: make_project_test.sh PROJECT SOURCES MAKEFILE_KIT TOOL SCRATCH CC CXX
#   SOURCES is tests/ship/cmake_project, whose C library and caller it builds.
set -euo pipefail
project=$(realpath "$1") sources=$(realpath "$2") kit=$(realpath "$3") tool=$(realpath "$4")
scratch=$(realpath -m "$5") cc=$6 cxx=$7

source "$(dirname "${BASH_SOURCE[0]}")/../support/project.sh"
command -v make >/dev/null || { echo "SKIP: make is needed"; exit 77; }
unset MAKEFLAGS MFLAGS MAKELEVEL  # not a part of the make that runs the suite
export LC_ALL=C

rm -rf "$scratch"
mkdir -p "$scratch/src" "$scratch/the build"
cp -R "$sources/src" "$sources/caller.cpp" "$project/Makefile" "$scratch/src/"
src=$scratch/src
# Blanks in the build's path; VPATH, relative, holds none.
cd "$scratch/the build"

log=$scratch/build.log
run_make() {
    make -f ../src/Makefile srcdir=../src PROTOSIFT_MK="$kit" CC="$cc" CXX="$cxx" \
         CFLAGS="-Wall -Wextra -Werror" CXXFLAGS="-Wall -Wextra -Werror" PROTOSIFT="${PROTOSIFT:-$tool}" "$@"
}
build_step() { run_make; }
# A make that runs nothing: the header's empty rule is all it "remakes" (so
# make -q and -n, which cannot see that, would report work to do).
settled() {
    local out
    out=$(run_make 2>&1) || fail "make $1: $out"
    [ "$out" = "make: 'caller' is up to date." ] || fail "make ran more $1: $out"
}
# The tool is silent: make's echo of the recipe tells that it ran.
tool_line='--compare --depfile=shapes.h.d -fshapes.h --files-from=shapes.h.files'
frame() { printf '\n#ifndef SHAPES_H\n#define SHAPES_H\n\n#ifdef __cplusplus\nextern "C" {\n#endif // __cplusplus\n%s\n#ifdef __cplusplus\n}\n#endif // __cplusplus\n#endif // SHAPES_H\n' "$1"; }
# The sources in byte order, as $(wildcard) gives them: Perimeter.c first.
body=$'  long rect_perimeter(long width, long height);\n  long rect_area(long width, long height);\n  long square_area(long side);\n'

build "from scratch"
tool_ran || fail "the tool did not run"
quiet
[ "$(./caller)" = "12 25 14" ] || fail "caller printed '$(./caller)': the macro took the default goal?"
cmp -s shapes.h <(frame "$body") || { cat -A shapes.h; fail "header bytes"; }
settled "after the first build"
header_time=$(mtime shapes.h) caller_time=$(mtime caller.o) perimeter_time=$(mtime src/Perimeter.o)

touch_later "$src/src/unrelated.c"
build "after touching a source without marker lines"
settled "after touching a source without marker lines"

touch_later "$src/src/area.c"
build "after touching a source"
tool_ran || fail "the tool did not run for a touched source"
[ "$(mtime shapes.h)" = "$header_time" ] || fail "unchanged header replaced after touching a source"
[ "$(mtime caller.o)" = "$caller_time" ] || fail "caller recompiled for an unchanged header"
[ "$(mtime src/Perimeter.o)" = "$perimeter_time" ] || fail "Perimeter.c recompiled for an unchanged header"
settled "after touching a source"

cp "$tool" protosift-copy
run_make PROTOSIFT=./protosift-copy >"$log" 2>&1 || { cat "$log"; fail "make with another tool"; }
tool_ran || fail "the tool did not run when another one was named"
touch_later protosift-copy
run_make PROTOSIFT=./protosift-copy >"$log" 2>&1 || { cat "$log"; fail "make after touching the tool"; }
tool_ran || fail "the tool did not run after it changed"

# A failed run, even one that leaves a half-written header behind, fails
# the build, and the next build runs the tool again.
printf '#!/bin/sh\nfor a; do case $a in -f*) printf "half a header" >"${a#-f}";; esac; done\nexit 1\n' >broken-tool
chmod +x broken-tool
touch_later "$src/src/area.c"
if PROTOSIFT=./broken-tool run_make >"$log" 2>&1; then cat "$log"; fail "build passed although the tool failed"; fi
build "after a failed run"
tool_ran || fail "the tool did not run again after a failed run"
cmp -s shapes.h <(frame "$body") || { cat -A shapes.h; fail "header bytes after a failed run"; }
settled "after a failed run"
header_time=$(mtime shapes.h)

# A source the tool cannot read fails the recipe, and its reason is in the
# log; the header stays as it was.
cp "$src/src/area.c" area.c.good
printf '\xff\xfe;\0*\0' >"$src/src/area.c"
if run_make >"$log" 2>&1; then cat "$log"; fail "build passed although a source was not read"; fi
grep -q "^Can't read .*area.c: UTF-16 text\.$" "$log" || { cat "$log"; fail "the tool's message missing"; }
[ "$(mtime shapes.h)" = "$header_time" ] || fail "header replaced by a run that could not read a source"
mv area.c.good "$src/src/area.c"
build "after the source is readable again"
quiet
settled "after the source is readable again"

sleep 1
printf '/*\n;*long square_perimeter(long side);\n*/\nlong square_perimeter(long side) { return 4 * side; }\n' \
    >>"$src/src/Perimeter.c"
build "after a new marker line"
tool_ran || fail "the tool did not run for a new marker line"
grep -qx '  long square_perimeter(long side);' shapes.h || fail "new prototype missing from the header"
[ "$(mtime caller.o)" != "$caller_time" ] || fail "caller not recompiled for a changed header"
settled "after a new marker line"

# A source added, with a time older than the header's (as a copy that keeps
# its time has), and removed again: the list of sources says so.
printf '/*\n;*long circle_area(long r);\n*/\nlong circle_area(long r) { return 3 * r * r; }\n' >"$src/src/circle.c"
touch -d '2001-01-01' "$src/src/circle.c"
build "after a source was added"
grep -qx '  long circle_area(long r);' shapes.h || { cat shapes.h; fail "the added source's prototype missing"; }
settled "after a source was added"
rm "$src/src/circle.c"
build "after a source was removed"
! grep -q circle_area shapes.h || { cat shapes.h; fail "the removed source's prototype stayed"; }
settled "after a source was removed"

rm shapes.h
build "after the header was removed"
grep -qx '  long square_perimeter(long side);' shapes.h || fail "removed header not made again"
settled "after the header was made again"

# Through an absolute VPATH the same header, from the same sources.
mkdir "$scratch/absolute"
cd "$scratch/absolute"
make -f "$src/Makefile" srcdir="$src" PROTOSIFT_MK="$kit" CC="$cc" CXX="$cxx" PROTOSIFT="$tool" >"$log" 2>&1 ||
    { cat "$log"; fail "build through an absolute VPATH"; }
cmp -s shapes.h "$scratch/the build/shapes.h" || { cat -A shapes.h; fail "header bytes through an absolute VPATH"; }
[ "$(./caller)" = "12 25 14" ] || fail "caller through an absolute VPATH printed '$(./caller)'"

echo "Make example project: ok"
