#!/usr/bin/env bash
# Builds the example project in tests/ship/cmake_project with the ProtoSift
# CMake module and checks that the build settles, that the header is made
# again exactly when it must be, what a failed run leaves, that names reach
# the tool as given, and the committed header of a vendored project.
# Usage: cmake_project_test.sh PROJECT MODULE_DIR TOOL SCRATCH GENERATOR CC CXX
set -euo pipefail
project=$(realpath "$1") module_dir=$(realpath "$2") tool=$(realpath "$3")
scratch=$(realpath -m "$4") generator=$5 cc=$6 cxx=$7

source "$(dirname "${BASH_SOURCE[0]}")/../support/project.sh"

rm -rf "$scratch"
mkdir -p "$scratch"
# Blanks in every path: the build and its depfile must carry them.
src="$scratch/the src" build="$scratch/the build"
cp -R "$project" "$src"
cp "$tool" "$scratch/protosift"  # a copy of our own, so that it can be touched
header=$build/include/shapes.h
caller_obj=$build/CMakeFiles/caller.dir/caller.cpp.o

configure() {
    cmake -S "$1" -B "$2" -G "$generator" -DCMAKE_MODULE_PATH="$module_dir" \
          -DPROTOSIFT_EXECUTABLE="$scratch/protosift" "${@:3}" >"$log" 2>&1
}
log=$scratch/configure.log
# The library is C89, with -pedantic: the project asks for C89.
configure "$src" "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_C_FLAGS="-std=c89 -pedantic -Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="-pedantic -Wall -Wextra -Werror" ||
    { cat "$log"; fail "configure"; }

log=$scratch/build.log
build_step() { cmake --build "$build"; }
tool_line='Generating shapes.h'
# A build that settles does nothing at all: no step, not even one without
# a command.
settled() {
    build "$1"
    if [ "$generator" = Ninja ]; then
        grep -qx 'ninja: no work to do.' "$log" || { cat "$log"; fail "ninja did work $1"; }
    else
        ! grep -q 'Generating\|Building\|Linking' "$log" || { cat "$log"; fail "make did work $1"; }
    fi
}
# The tool silent, and no command line either: each step shows its comment.
quiet_steps() {
    quiet
    ! grep -qF -e "$scratch/protosift" -e make_directory "$log" || { cat "$log"; fail "a command line in the build log"; }
}

build "from scratch"
quiet_steps
tool_ran || { cat "$log"; fail "the comment of the header's step"; }
[ "$("$build/caller")" = "12 25 14" ] || fail "caller printed '$("$build/caller")'"
# Reproducible by default: no time stamp, LF, the guard of the header's own.
expected=$'\n#ifndef SHAPES_INCLUDE_SHAPES_H\n#define SHAPES_INCLUDE_SHAPES_H\n\n#ifdef __cplusplus\nextern "C" {\n#endif /* __cplusplus */\n'
expected+=$'  long rect_area(long width, long height);\n  long square_area(long side);\n'
expected+=$'  long rect_perimeter(long width, long height);\n'
expected+=$'\n#ifdef __cplusplus\n}\n#endif /* __cplusplus */\n#endif /* SHAPES_INCLUDE_SHAPES_H */\n'
cmp -s "$header" <(printf '%s' "$expected") || { cat -A "$header"; fail "header bytes"; }
header_time=$(mtime "$header") caller_time=$(mtime "$caller_obj")
settled "after the first build"

# The library is exported and installed with the header beside it; what is
# installed names no directory of the build tree.
cmake --install "$build" --prefix "$scratch/installed" >"$log" 2>&1 || { cat "$log"; fail "install"; }
cmp -s "$scratch/installed/include/shapes.h" "$header" || fail "the header was not installed"
targets=$(find "$scratch/installed" -name shapes-targets.cmake)
[ -n "$targets" ] || fail "the exported targets were not installed"
! grep -qF "$build" "$targets" || fail "the exported targets name the build tree"

touch_later "$src/src/unrelated.c"
build "after touching a file the header does not read"
tool_ran && fail "the tool ran for a file the header does not read"
[ "$(mtime "$header")" = "$header_time" ] || fail "header replaced after touching an unrelated file"

touch_later "$src/src/area.c"
build "after touching a source"
tool_ran || fail "the tool did not run for a touched source"
quiet_steps
[ "$(mtime "$header")" = "$header_time" ] || fail "unchanged header replaced after touching a source"
[ "$(mtime "$caller_obj")" = "$caller_time" ] || fail "caller recompiled for an unchanged header"
settled "after the unchanged header"

touch_later "$scratch/protosift"
build "after touching the tool"
tool_ran || fail "the tool did not run after it changed"
settled "after touching the tool"

sleep 1
printf '/*\n;*long square_perimeter(long side);\n*/\nlong square_perimeter(long side) { return 4 * side; }\n' \
    >>"$src/src/Perimeter.c"
build "after a new marker line"
tool_ran || fail "the tool did not run for a new marker line"
quiet_steps
grep -qx '  long square_perimeter(long side);' "$header" || fail "new prototype missing from the header"
[ "$(mtime "$caller_obj")" != "$caller_time" ] || fail "caller not recompiled for a changed header"
settled "after a new marker line"

# A source added to the list, older than the header (as a copy that keeps
# its time is), and taken off it again: the configuration runs again by
# itself, and so does the tool.
add_and_remove_source "$src/CMakeLists.txt" \
    's|SOURCES src/area.c src/Perimeter.c|SOURCES src/area.c src/Perimeter.c src/circle.c|' older

# A source the tool cannot read fails the build, with the reason in the
# build log; the header stays as it was, and the next build runs again.
header_bytes=$(cat -A "$header")
cp "$src/src/area.c" "$scratch/area.c"
printf '\xff\xfe;\0*\0' >"$src/src/area.c"
if cmake --build "$build" >"$log" 2>&1; then cat "$log"; fail "build passed although a source was not read"; fi
grep -q "Can't read .*area.c: UTF-16 text\.$" "$log" || { cat "$log"; fail "the tool's message missing"; }
! grep -q 'ProtoSift Version' "$log" || { cat "$log"; fail "the tool's banner in the build log"; }
[ "$(cat -A "$header")" = "$header_bytes" ] || fail "header changed by a run that could not read a source"
cp "$scratch/area.c" "$src/src/area.c"
build "after the source is readable again"
tool_ran || fail "the tool did not run again after a failed run"
[ "$(cat -A "$header")" = "$header_bytes" ] || fail "header bytes after the unreadable source"
settled "after the failure is gone"

rm "$header"
build "after the header was removed"
[ "$(cat -A "$header")" = "$header_bytes" ] || fail "the removed header was not made again"
settled "after the header was made again"

# Under cmake_minimum_required(VERSION 3.0) the module keeps its own
# policies, and the header comes out the same.
old=$scratch/old
cp -R "$src" "$old"
sed -i 's/^cmake_minimum_required(VERSION [0-9.]*)/cmake_minimum_required(VERSION 3.0)/' "$old/CMakeLists.txt"
grep -q '^cmake_minimum_required(VERSION 3.0)$' "$old/CMakeLists.txt" || fail "the project's minimum not set to 3.0"
configure "$old" "$old/build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" ||
    { cat "$log"; fail "configure under cmake_minimum_required(VERSION 3.0)"; }
cmake --build "$old/build" >"$log" 2>&1 || { cat "$log"; fail "build under cmake_minimum_required(VERSION 3.0)"; }
cmp -s "$old/build/include/shapes.h" "$header" || fail "the header under VERSION 3.0 differs"

# Names reach the tool as given, with no 255-character limit and none of
# them taken for a wildcard or another case: a spelling beside a source
# that is no source, a hidden name, leading blanks and dashes, '?' and a
# deep path. Many long names go in a list file. Two headers of one name in
# two directories get guards of their own; two guards that would be the
# same stop the configuration, and so does a GUARD that is no C identifier.
names=$scratch/names
part=$(printf 'd%.0s' $(seq 100))
mkdir -p "$names/src/$part/$part/$part"
declare -A marker=([src/a.c]=lower_a [src/A.c]=upper_a [src/.hid.c]=hidden ["src/ lead.c"]=lead
                   [src/-dash.c]=dash ["src/q?.c"]=question [src/$part/$part/$part/deep.c]=deep)
for f in "${!marker[@]}"; do printf ';*int %s(void);\n' "${marker[$f]}" >"$names/$f"; done
printf ';*int not_listed(void);\n' >"$names/src/qx.c"
cp "$names/src/qx.c" "$names/src/B.c"
printf ';*int lower_b(void);\n' >"$names/src/b.c"
listed=(src/A.c src/b.c src/.hid.c "src/ lead.c" src/-dash.c "src/q?.c" "src/$part/$part/$part/deep.c")
long=$(printf 'n%.0s' $(seq 70))
for i in $(seq 60); do printf ';*int f%d(void);\n' "$i" >"$names/src/${long}_$i.c"; done
cat >"$names/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.0)
project(names NONE)
include(ProtoSift)
protosift_generate_header(OUTPUT one/proto.h SOURCES ${LISTED})
protosift_generate_header(OUTPUT two/proto.h SOURCES src/b.c CRLF TIMESTAMP)
set(many "")
foreach(i RANGE 1 ${COUNT})
  list(APPEND many src/${LONG}_${i}.c)
endforeach()
protosift_generate_header(OUTPUT many.h SOURCES ${many} GUARD MANY_H)
add_custom_target(names ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/one/proto.h ${CMAKE_CURRENT_BINARY_DIR}/two/proto.h
                                    ${CMAKE_CURRENT_BINARY_DIR}/many.h)
if(CLASH)
  protosift_generate_header(OUTPUT a-b.h SOURCES src/b.c)
  protosift_generate_header(OUTPUT a_b.h SOURCES src/b.c)
endif()
if(BAD_GUARD)
  protosift_generate_header(OUTPUT bad.h SOURCES src/b.c GUARD 9LIVES)
endif()
END
listed_arg=$(IFS=';'; echo "${listed[*]}")
configure_names() { configure "$names" "$names/build" "-DLISTED=$listed_arg" -DLONG="$long" "$@"; }
body=""
for f in "${listed[@]}"; do body+="  int ${marker[$f]:-lower_b}(void);"$'\n'; done
frame() { printf '\n#ifndef %s\n#define %s\n\n#ifdef __cplusplus\nextern "C" {\n#endif // __cplusplus\n%s\n#ifdef __cplusplus\n}\n#endif // __cplusplus\n#endif // %s\n' "$1" "$1" "$2" "$1"; }
for count in 60 59; do
    configure_names -DCOUNT=$count || { cat "$log"; fail "configure the project of names ($count)"; }
    cmake --build "$names/build" >"$log" 2>&1 || { cat "$log"; fail "build the project of names ($count)"; }
    quiet_steps
    cmp -s "$names/build/one/proto.h" <(frame NAMES_ONE_PROTO_H "$body") ||
        { cat -A "$names/build/one/proto.h"; fail "the header of names as given"; }
    many_body=$(for i in $(seq $count); do printf '  int f%d(void);\n' "$i"; done)
    cmp -s "$names/build/many.h" <(frame MANY_H "$many_body"$'\n') ||
        { cat -A "$names/build/many.h"; fail "header of many sources ($count)"; }
    list=$(find "$names/build/CMakeFiles/protosift" -name '*-many.h.sources')
    [ -f "$list" ] && [ "$(wc -l <"$list")" = $count ] || fail "no list file of $count names"
done
# TIMESTAMP and CRLF: the time-stamp comment and CR LF line ends.
head -n 2 "$names/build/two/proto.h" | grep -q '^/\* PRotoSift .* \*/' || { cat -A "$names/build/two/proto.h"; fail "TIMESTAMP"; }
grep -q $'^#ifndef NAMES_TWO_PROTO_H\r$' "$names/build/two/proto.h" || { cat -A "$names/build/two/proto.h"; fail "CRLF"; }
if configure_names -DCOUNT=1 -DCLASH=ON; then cat "$log"; fail "configured two headers with one guard"; fi
tr -s ' \n' '  ' <"$log" | grep -qF "would share the guard NAMES_A_B_H; give one of them a GUARD of its own" ||
    { cat "$log"; fail "the message of a shared guard"; }
if configure_names -DCOUNT=1 -DCLASH=OFF -DBAD_GUARD=ON; then cat "$log"; fail "configured a guard that is no C identifier"; fi
grep -qF "protosift_generate_header: GUARD '9LIVES' is no C identifier" "$log" || { cat "$log"; fail "the guard's message"; }

# A vendored project: a committed header, used as it stands when the tool
# is not found, and checked by every build that has the tool (CHECK).
vendored=$scratch/vendored
mkdir -p "$vendored/src"
cp "$src/src/area.c" "$vendored/src/"
cat >"$vendored/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.0)
project(vendored NONE)
include(ProtoSift)
protosift_generate_header(OUTPUT area.h SOURCES src/area.c COMMITTED src/area.h CHECK)
add_custom_target(vendored ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/area.h)
END
# The committed header is what the tool writes with the module's defaults.
"$scratch/protosift" --silent -q --lf --guard=VENDORED_AREA_H "-f$vendored/src/area.h" -- "$vendored/src/area.c" ||
    fail "the committed header could not be made"
configure "$vendored" "$vendored/build" || { cat "$log"; fail "configure the vendored project"; }
cmake --build "$vendored/build" >"$log" 2>&1 || { cat "$log"; fail "build the vendored project with a fresh header"; }
cmp -s "$vendored/build/area.h" "$vendored/src/area.h" || fail "the vendored header differs from the committed one"
sleep 1
printf '/*\n;*long cube(long side);\n*/\n' >>"$vendored/src/area.c"
if cmake --build "$vendored/build" >"$log" 2>&1; then cat "$log"; fail "built with a stale committed header"; fi
grep -qF "$vendored/src/area.h is not up to date." "$log" || { cat "$log"; fail "the stale header's message"; }
cp "$vendored/src/area.h" "$scratch/area.h.stale"
# Without the tool the committed header is the header, stale or not. No
# search finds a tool (an installed one included); the build program is
# named.
rm -rf "$vendored/build"
[ "$generator" = Ninja ] && build_program=$(command -v ninja) || build_program=$(command -v make)
cmake -S "$vendored" -B "$vendored/build" -G "$generator" -DCMAKE_MODULE_PATH="$module_dir" \
      -DCMAKE_MAKE_PROGRAM="$build_program" \
      -DCMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH=OFF -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF >"$log" 2>&1 ||
    { cat "$log"; fail "configure the vendored project without the tool"; }
grep -q 'protosift not found: area.h is the committed' "$log" || { cat "$log"; fail "no word of the committed header"; }
cmake --build "$vendored/build" >"$log" 2>&1 || { cat "$log"; fail "build the vendored project without the tool"; }
cmp -s "$vendored/build/area.h" "$scratch/area.h.stale" || fail "the header without the tool is not the committed one"

echo "example project with $generator: ok"
