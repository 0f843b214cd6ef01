#!/usr/bin/env bash
# Builds the example project in tests/ship/bazel_project with Bazel,
# offline, and the installed rule protosift_header: the tool reads only the
# declared sources, sandboxed or not; after a clean every action comes from
# the disk cache with the same header; a comment-only edit runs the tool
# again but compiles nothing that includes the header.
# Usage: bazel_project_test.sh PROJECT SOURCES TOOL RULE SCRATCH
#   SOURCES is tests/ship/cmake_project, whose C library and caller it builds;
#   RULE is the protosift.bzl that is installed.
set -euo pipefail
project=$(realpath "$1") sources=$(realpath "$2") tool=$(realpath "$3") rule=$(realpath "$4")
scratch=$(realpath -m "$5")

source "$(dirname "${BASH_SOURCE[0]}")/../support/project.sh"
if ! command -v bazel >/dev/null; then
    echo "bazel is needed (apt-get install bazel-bootstrap)"
    # In CI the package is installed: a Bazel that is missing there fails.
    [ "${CI:-}" = true ] && fail "no bazel in CI"
    exit 77
fi
export LC_ALL=C

rm -rf "$scratch"
mkdir -p "$scratch"
ws=$scratch/ws prefix=$scratch/prefix
cp -R "$project" "$ws"
cp -R "$sources/src" "$sources/caller.cpp" "$ws/"
# A source beside the declared ones that no run may read.
printf ';*int undeclared(void);\n' >"$ws/src/undeclared.c"
# The installation, as make install lays it out.
mkdir -p "$prefix/bin" "$prefix/share/ProtoSift/bazel"
cp "$tool" "$prefix/bin/protosift"
cp "$rule" "$prefix/share/ProtoSift/bazel/protosift.bzl"
sed -i "s|path = \"/usr\"|path = \"$prefix\"|" "$ws/WORKSPACE"
grep -qF "path = \"$prefix\"" "$ws/WORKSPACE" || fail "the WORKSPACE names no installation prefix"

cd "$ws"
# The system rc of Debian's package says where Bazel is installed. A server
# left behind by a test that was stopped goes away by itself.
bazel_run() { bazel --output_user_root="$scratch/root" --nohome_rc --max_idle_secs=120 "$@"; }
trap 'bazel_run shutdown >/dev/null 2>&1 || true' EXIT
log=$scratch/build.log
bazel_build() {
    bazel_run build --color=no --curses=no "$@" //:caller >"$log" 2>&1 ||
        { cat "$log"; fail "bazel build $* (Bazel cannot run here offline, or the build failed: the log above says which)"; }
}
header=bazel-bin/shapes.h
expected=$'\n#ifndef SHAPES_H\n#define SHAPES_H\n\n#ifdef __cplusplus\nextern "C" {\n#endif // __cplusplus\n'
expected+=$'  long rect_area(long width, long height);\n  long square_area(long side);\n'
expected+=$'  long rect_perimeter(long width, long height);\n'
expected+=$'\n#ifdef __cplusplus\n}\n#endif // __cplusplus\n#endif // SHAPES_H\n'
check_header() {
    cmp -s "$header" <(printf '%s' "$expected") || { cat -A "$header"; fail "header bytes $1"; }
}

bazel_build --disk_cache="$scratch/cache"
[ "$(bazel-bin/caller)" = "12 25 14" ] || fail "caller printed '$(bazel-bin/caller)'"
check_header "in the sandbox"

# Unsandboxed the tool could see every file, and still reads the declared
# ones alone.
bazel_run clean >/dev/null 2>&1
bazel_build --spawn_strategy=standalone
check_header "unsandboxed"

# After a clean every action comes from the disk cache (Bazel 4 counts
# its hits as "remote cache hit").
bazel_run clean >/dev/null 2>&1
bazel_build --disk_cache="$scratch/cache"
processes=$(grep -E '^INFO: [0-9]+ processes' "$log") || { cat "$log"; fail "no count of processes"; }
[[ $processes =~ ^INFO:\ [0-9]+\ processes:\ [0-9]+\ (disk|remote)\ cache\ hit(,\ [0-9]+\ internal)?\.$ ]] ||
    { cat "$log"; fail "not every action came from the cache: $processes"; }
check_header "from the cache"

# A comment-only edit runs the tool again; the header's bytes are the same,
# so nothing that includes it is compiled again.
printf '/* A comment, no marker line. */\n' >>src/Perimeter.c
bazel_build --subcommands
grep -q "^SUBCOMMAND: .*\[action 'Generating shapes.h'" "$log" || { cat "$log"; fail "the tool did not run after an edit"; }
! grep -q "^SUBCOMMAND: .*Compiling \(caller.cpp\|src/area.c\)" "$log" ||
    { cat "$log"; fail "what includes an unchanged header was compiled again"; }
check_header "after a comment-only edit"

# A new marker line: a new header, and its includers compiled again.
printf '/*\n;*long square_perimeter(long side);\n*/\nlong square_perimeter(long side) { return 4 * side; }\n' \
    >>src/Perimeter.c
bazel_build --subcommands
grep -qx '  long square_perimeter(long side);' "$header" || fail "new prototype missing from the header"
grep -q "^SUBCOMMAND: .*Compiling caller.cpp" "$log" || { cat "$log"; fail "caller not compiled for a changed header"; }

echo "Bazel example project: ok"
