#!/usr/bin/env bash
# Builds the example project in tests/ship/meson_project, whose Meson rule
# doc/build-systems.md shows, and checks that the header is made again
# exactly when it must be, quietly, and never from a failed run, that
# the build settles, and that the public header is installed.
# Usage: meson_project_test.sh PROJECT SOURCES TOOL SCRATCH CC CXX
#   SOURCES is tests/ship/cmake_project, whose C library and caller it builds.
set -euo pipefail
project=$(realpath "$1") sources=$(realpath "$2") tool=$(realpath "$3")
scratch=$(realpath -m "$4") cc=$5 cxx=$6

source "$(dirname "${BASH_SOURCE[0]}")/../support/project.sh"
if ! command -v meson >/dev/null || ! command -v ninja >/dev/null; then
    echo "SKIP: meson and ninja are needed (apt-get install meson ninja-build)"
    exit 77
fi
export LC_ALL=C

rm -rf "$scratch"
mkdir -p "$scratch/bin"
# Blanks in the paths: the depfile must carry them.
src="$scratch/the src" build="$scratch/the build"
mkdir "$src"
cp -R "$sources/src" "$sources/caller.cpp" "$project/meson.build" "$src/"
cp "$tool" "$scratch/bin/protosift"  # a copy of our own, found on PATH, so that it can be touched
export PATH=$scratch/bin:$PATH
header=$build/shapes.h
caller_obj=$build/caller.p/caller.cpp.o

CC=$cc CXX=$cxx meson setup --werror -Dwarning_level=2 "$build" "$src" >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log"; fail "configure"; }

log=$scratch/build.log
build_step() { ninja -C "$build"; }
tool_line='Generating shapes.h'
settled() {
    build "$1"
    grep -q '^ninja: no work to do\.$' "$log" || { cat "$log"; fail "ninja did work $1"; }
}

build "from scratch"
tool_ran || fail "the tool did not run"
quiet
[ "$("$build/caller")" = "12 25 14" ] || fail "caller printed '$("$build/caller")'"
# -q --lf --c89: no time stamp, LF line ends, C comments.
expected=$'\n#ifndef SHAPES_H\n#define SHAPES_H\n\n#ifdef __cplusplus\nextern "C" {\n#endif /* __cplusplus */\n'
expected+=$'  long rect_area(long width, long height);\n  long square_area(long side);\n'
expected+=$'  long rect_perimeter(long width, long height);\n'
expected+=$'\n#ifdef __cplusplus\n}\n#endif /* __cplusplus */\n#endif /* SHAPES_H */\n'
cmp -s "$header" <(printf '%s' "$expected") || { cat -A "$header"; fail "header bytes"; }
header_time=$(mtime "$header") caller_time=$(mtime "$caller_obj")
settled "after the first build"

# The public header is installed beside the library.
DESTDIR=$scratch/staged meson install -C "$build" --no-rebuild >"$log" 2>&1 || { cat "$log"; fail "install"; }
installed=$(find "$scratch/staged" -path '*/include/shapes.h')
[ -n "$installed" ] && cmp -s "$installed" "$header" || fail "the header was not installed in includedir"

touch_later "$src/src/unrelated.c"
build "after touching a file the header does not read"
tool_ran && fail "the tool ran for a file the header does not read"

touch_later "$src/src/area.c"
build "after touching a source"
tool_ran || fail "the tool did not run for a touched source"
quiet
[ "$(mtime "$header")" = "$header_time" ] || fail "unchanged header replaced after touching a source"
[ "$(mtime "$caller_obj")" = "$caller_time" ] || fail "caller recompiled for an unchanged header"
settled "after the unchanged header"

touch_later "$scratch/bin/protosift"
build "after touching the tool"
tool_ran || fail "the tool did not run after it changed"
settled "after touching the tool"

# A source the tool cannot read fails the build, with its reason in the
# log; the header stays as it was, and the next build runs again.
cp "$src/src/area.c" "$scratch/area.c"
printf '\xff\xfe;\0*\0' >"$src/src/area.c"
if ninja -C "$build" >"$log" 2>&1; then cat "$log"; fail "build passed although a source was not read"; fi
grep -q "Can't read .*area.c: UTF-16 text\.$" "$log" || { cat "$log"; fail "the tool's message missing"; }
quiet
[ "$(mtime "$header")" = "$header_time" ] || fail "header changed by a failed run"
cp "$scratch/area.c" "$src/src/area.c"
build "after the failure is gone"
tool_ran || fail "the tool did not run again after a failed run"
[ "$(mtime "$header")" = "$header_time" ] || fail "unchanged header replaced after a failed run"
settled "after the failure is gone"

sleep 1
printf '/*\n;*long square_perimeter(long side);\n*/\nlong square_perimeter(long side) { return 4 * side; }\n' \
    >>"$src/src/Perimeter.c"
build "after a new marker line"
tool_ran || fail "the tool did not run for a new marker line"
grep -qx '  long square_perimeter(long side);' "$header" || fail "new prototype missing from the header"
[ "$(mtime "$caller_obj")" != "$caller_time" ] || fail "caller not recompiled for a changed header"
settled "after the changed header"

# A source added to the header's inputs and taken off again: Meson
# configures again by itself, and the tool runs.
add_and_remove_source "$src/meson.build" \
    "s|input: files('src/area.c', 'src/Perimeter.c')|input: files('src/area.c', 'src/Perimeter.c', 'src/circle.c')|"

echo "Meson example project: ok"
