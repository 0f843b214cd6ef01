#!/usr/bin/env bash
# Builds the example project in tests/ship/cmake_project with the ProtoSift
# CMake module and checks that the header is made again exactly when it
# must be, that the build log shows no more than the steps' comments, and
# what a failed run leaves.
# Usage: cmake_project_test.sh PROJECT MODULE_DIR TOOL SCRATCH GENERATOR CC CXX
set -euo pipefail
project=$(realpath "$1") module_dir=$(realpath "$2") tool=$(realpath "$3")
scratch=$(realpath -m "$4") generator=$5 cc=$6 cxx=$7

source "$(dirname "${BASH_SOURCE[0]}")/../support/project.sh"

rm -rf "$scratch"
mkdir -p "$scratch"
cp -R "$project" "$scratch/src"
cp "$tool" "$scratch/protosift"  # a copy of our own, so that it can be touched
src=$scratch/src build=$scratch/build
header=$build/include/shapes.h
caller_obj=$build/CMakeFiles/caller.dir/caller.cpp.o

# The library is C89, with -pedantic: the project asks for GUARD and C89.
cmake -S "$src" -B "$build" -G "$generator" \
      -DCMAKE_MODULE_PATH="$module_dir" -DPROTOSIFT_EXECUTABLE="$scratch/protosift" \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_C_FLAGS="-std=c89 -pedantic -Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="-pedantic -Wall -Wextra -Werror" \
      >"$scratch/configure.log" || { cat "$scratch/configure.log"; fail "configure"; }

log=$scratch/build.log
build_step() { cmake --build "$build"; }
# The tool is silent; the step's comment tells that it ran.
tool_line='Extracting prototypes for shapes.h'
# The tool silent, and no command line either: each step shows its
# comment.
quiet_steps() {
    quiet
    ! grep -qF -e "$scratch/protosift" -e copy_if_different -e make_directory "$log" ||
        { cat "$log"; fail "a command line in the build log"; }
}

build "from scratch"
quiet_steps
grep -q 'Generating shapes\.h' "$log" || { cat "$log"; fail "the comment of the header's step"; }
fresh=$(find "$build/CMakeFiles/protosift" -name '*-shapes.h')
[ -f "$fresh" ] || fail "no fresh copy of the header"
[ ! -e "$fresh.patterns" ] || fail "a response file for two sources"
[ "$("$build/caller")" = "12 25 14" ] || fail "caller printed '$("$build/caller")'"
expected=$'\r\n#ifndef SHAPES_H\r\n#define SHAPES_H\r\n\r\n#ifdef __cplusplus\r\nextern "C" {\r\n#endif /* __cplusplus */\r\n'
expected+=$'  long rect_area(long width, long height);\r\n  long square_area(long side);\r\n'
expected+=$'  long rect_perimeter(long width, long height);\r\n'
expected+=$'\r\n#ifdef __cplusplus\r\n}\r\n#endif /* __cplusplus */\r\n#endif /* SHAPES_H */\r\n'
cmp -s "$header" <(printf '%s' "$expected") || { cat -A "$header"; fail "header bytes"; }
header_time=$(mtime "$header") caller_time=$(mtime "$caller_obj")

# The library is exported and installed with the header beside it; what is
# installed names no directory of the build tree.
cmake --install "$build" --prefix "$scratch/installed" >"$log" 2>&1 || { cat "$log"; fail "install"; }
cmp -s "$scratch/installed/include/shapes.h" "$header" || fail "the header was not installed"
targets=$(find "$scratch/installed" -name shapes-targets.cmake)
[ -n "$targets" ] || fail "the exported targets were not installed"
! grep -qF "$build" "$targets" || fail "the exported targets name the build tree"

build "with nothing changed"
tool_ran && fail "the tool ran with nothing changed"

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

build "again after the unchanged header"
tool_ran && fail "the tool ran again although nothing changed since its last run"

touch_later "$scratch/protosift"
build "after touching the tool"
tool_ran || fail "the tool did not run after it changed"

sleep 1
printf '/*\n;*long square_perimeter(long side);\n*/\nlong square_perimeter(long side) { return 4 * side; }\n' \
    >>"$src/src/Perimeter.c"
build "after a new marker line"
tool_ran || fail "the tool did not run for a new marker line"
quiet_steps
grep -q '^  long square_perimeter(long side);'$'\r''$' "$header" || fail "new prototype missing from the header"
[ "$(mtime "$caller_obj")" != "$caller_time" ] || fail "caller not recompiled for a changed header"

# A failed run fails the build, and its reason reaches the build log (the
# silent tool says it on standard error); the header stays as it was, and
# the next build runs the tool again.
header_time=$(mtime "$header") header_bytes=$(cat -A "$header")
rm -f "$fresh"
mkdir "$fresh"  # the tool cannot open its destination
touch_later "$src/src/area.c"
if cmake --build "$build" >"$log" 2>&1; then cat "$log"; fail "build passed although the tool failed"; fi
grep -q "^Fatal error: Can't open destination $fresh\.$" "$log" || { cat "$log"; fail "the tool's message missing"; }
! grep -q 'ProtoSift Version' "$log" || { cat "$log"; fail "the tool's banner in the build log"; }
[ "$(mtime "$header")" = "$header_time" ] && [ "$(cat -A "$header")" = "$header_bytes" ] ||
    fail "header changed by a failed run"
rmdir "$fresh"
build "after the failure is gone"
tool_ran || fail "the tool did not run again after a failed run"
[ "$(cat -A "$header")" = "$header_bytes" ] || fail "header bytes after the failure"

# A source the tool cannot read fails the build in the same way.
cp "$src/src/area.c" "$scratch/area.c"
printf '\xff\xfe;\0*\0' >"$src/src/area.c"
if cmake --build "$build" >"$log" 2>&1; then cat "$log"; fail "build passed although a source was not read"; fi
grep -q "^Can't read area.c: UTF-16 text\.$" "$log" || { cat "$log"; fail "the tool's message missing"; }
grep -qF "Fatal error: Destination $fresh left as it was" "$log" || { cat "$log"; fail "the tool's last line missing"; }
[ "$(cat -A "$header")" = "$header_bytes" ] || fail "header changed by a run that could not read a source"
cp "$scratch/area.c" "$src/src/area.c"
build "after the source is readable again"
[ "$(cat -A "$header")" = "$header_bytes" ] || fail "header bytes after the unreadable source"

frame_open=$'\r\n#ifndef __ZIRBOPROT__\r\n#define __ZIRBOPROT__\r\n\r\n#ifdef __cplusplus\r\nextern "C" {\r\n#endif // __cplusplus\r\n'
frame_close=$'\r\n#ifdef __cplusplus\r\n}\r\n#endif // __cplusplus\r\n#endif // __ZIRBOPROT__\r\n'

# Many sources with long names, more than a command line should carry: the
# names go to the tool in a response file, one a line. The header holds
# them all, in their order, and the file follows the list: a source taken
# off it at configuration is gone from the header.
many=$scratch/many
mkdir -p "$many/src"
long=$(printf 'n%.0s' $(seq 70))
for i in $(seq 60); do printf ';*int f%d(void);\n' "$i" >"$many/src/${long}_$i.c"; done
cat >"$many/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.18)
project(many NONE)
include(ProtoSift)
set(sources "")
foreach(i RANGE 1 ${COUNT})
  file(GLOB source RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} src/*_${i}.c)
  list(APPEND sources ${source})
endforeach()
protosift_generate_header(OUTPUT many.h SOURCES ${sources} QUIET)
add_custom_target(many ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/many.h)
END
many_body() { for i in $(seq "$1"); do printf '  int f%d(void);\r\n' "$i"; done; }
for count in 60 59; do
    cmake -S "$many" -B "$many/build" -G "$generator" -DCMAKE_MODULE_PATH="$module_dir" \
          -DPROTOSIFT_EXECUTABLE="$scratch/protosift" -DCOUNT=$count >"$log" 2>&1 ||
        { cat "$log"; fail "configure the project of many sources ($count)"; }
    cmake --build "$many/build" >"$log" 2>&1 || { cat "$log"; fail "build the project of many sources ($count)"; }
    quiet_steps
    list=$(find "$many/build/CMakeFiles/protosift" -name '*-many.h.patterns')
    [ -f "$list" ] && [ "$(wc -l <"$list")" = $count ] || fail "no response file of $count names"
    { printf '%s' "$frame_open"; many_body $count; printf '%s' "$frame_close"; } | cmp -s "$many/build/many.h" - ||
        { cat -A "$many/build/many.h"; fail "header of many sources ($count)"; }
done

# Sources whose paths from the project, and from the root, are longer than
# the tool takes a name: it runs in their directory, where their names are
# short. Sources that lie too far apart for any name to fit stop the
# configuration, naming the source, and so does a guard that is no C
# identifier.
deep=$scratch/deep
part=$(printf 'd%.0s' $(seq 100))
deep_dir=src/$part/$part/$part
mkdir -p "$deep/$deep_dir"
printf '/*\n;*int deep_a(void);\n*/\n' >"$deep/$deep_dir/a.c"
printf ';*int deep_b(void);' >"$deep/$deep_dir/b.c"
printf ';*int near(void);\n' >"$deep/near.c"
cat >"$deep/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.18)
project(deep NONE)
include(ProtoSift)
set(dir $deep_dir)
protosift_generate_header(OUTPUT deep.h SOURCES \${dir}/a.c \${dir}/b.c QUIET)
add_custom_target(deep ALL DEPENDS \${CMAKE_CURRENT_BINARY_DIR}/deep.h)
if(FAR_APART)
  protosift_generate_header(OUTPUT far.h SOURCES near.c \${dir}/a.c QUIET)
endif()
if(BAD_GUARD)
  protosift_generate_header(OUTPUT bad.h SOURCES near.c GUARD 9LIVES)
endif()
END
[ ${#deep_dir} -gt 255 ] && [ $((${#deep} + ${#deep_dir})) -gt 255 ] || fail "the deep sources' paths are short"
configure_deep() {
    cmake -S "$deep" -B "$deep/build" -G "$generator" -DCMAKE_MODULE_PATH="$module_dir" \
          -DPROTOSIFT_EXECUTABLE="$scratch/protosift" "$@" >"$log" 2>&1
}
configure_deep || { cat "$log"; fail "configure the deep project"; }
cmake --build "$deep/build" >"$log" 2>&1 || { cat "$log"; fail "build the deep project"; }
cmp -s "$deep/build/deep.h" <(printf '%s' "$frame_open"$'  int deep_a(void);\r\n  int deep_b(void);\r\n'"$frame_close") ||
    { cat -A "$deep/build/deep.h"; fail "deep header bytes"; }
if configure_deep -DFAR_APART=ON; then cat "$log"; fail "configured sources no name of which the tool takes"; fi
# CMake wraps the message: blanks and line ends squeezed, it reads as one line.
tr -s ' \n' '  ' <"$log" |
    grep -qF "protosift_generate_header: '$deep/$deep_dir/a.c': the tool takes a source's name in at most 255" ||
    { cat "$log"; fail "the configuration's message"; }
if configure_deep -DFAR_APART=OFF -DBAD_GUARD=ON; then cat "$log"; fail "configured a guard that is no C identifier"; fi
grep -qF "protosift_generate_header: GUARD '9LIVES' is no C identifier" "$log" ||
    { cat "$log"; fail "the guard's message"; }

# Names the tool would read otherwise than the list says. A hidden source
# (a name that begins with '.', which the tool passes over) stops the
# configuration, naming it. Two sources that differ only in case go to the
# tool as one name, which reads each once; a spelling on disk that is no
# source, which the tool would read too, stops the configuration, naming
# both.
cases=$scratch/cases
mkdir -p "$cases/src"
printf ';*int upper_a(void);\n' >"$cases/src/A.c"
printf ';*int lower_a(void);\n' >"$cases/src/a.c"
printf ';*int lower_b(void);\n' >"$cases/src/b.c"
printf ';*int hidden(void);\n' >"$cases/src/.hid.c"
cat >"$cases/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.18)
project(cases NONE)
include(ProtoSift)
protosift_generate_header(OUTPUT cases.h SOURCES src/a.c src/A.c src/b.c QUIET)
add_custom_target(cases ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/cases.h)
if(HIDDEN)
  protosift_generate_header(OUTPUT hidden.h SOURCES src/b.c src/.hid.c QUIET)
endif()
END
configure_cases() {
    cmake -S "$cases" -B "$cases/build" -G "$generator" -DCMAKE_MODULE_PATH="$module_dir" \
          -DPROTOSIFT_EXECUTABLE="$scratch/protosift" "$@" >"$log" 2>&1
}
configure_cases || { cat "$log"; fail "configure the project of spellings"; }
cmake --build "$cases/build" >"$log" 2>&1 || { cat "$log"; fail "build the project of spellings"; }
cmp -s "$cases/build/cases.h" \
    <(printf '%s' "$frame_open"$'  int upper_a(void);\r\n  int lower_a(void);\r\n  int lower_b(void);\r\n'"$frame_close") ||
    { cat -A "$cases/build/cases.h"; fail "the header of sources that differ only in case"; }
if configure_cases -DHIDDEN=ON; then cat "$log"; fail "configured a hidden source"; fi
tr -s ' \n' '  ' <"$log" |
    grep -qF "protosift_generate_header: '$cases/src/.hid.c': the tool passes over a file whose name begins with '.'" ||
    { cat "$log"; fail "the hidden source's message"; }
printf ';*int upper_b(void);\n' >"$cases/src/B.c"
if configure_cases -DHIDDEN=OFF; then cat "$log"; fail "configured a source whose other spelling the tool would read"; fi
tr -s ' \n' '  ' <"$log" |
    grep -qF "protosift_generate_header: '$cases/src/B.c' and '$cases/src/b.c' differ only in case" ||
    { cat "$log"; fail "the message of a spelling that is no source"; }

echo "example project with $generator: ok"
