#!/usr/bin/env bash
# The recipes of the build-system page are the tested projects' own lines,
# so that they cannot drift: the code block after a line
# "<!-- from: PATH -->" must stand, line for line and in one piece, in the
# file PATH of the tree, a project that a test of its own builds.
# Usage: recipes_test.sh PAGE TREE
set -euo pipefail
page=$1 tree=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "recipes_test: $*" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../support/page_blocks.sh"

# True when the lines of file $2 stand one after another in file $1.
holds() {
  local -a whole part
  local i j
  mapfile -t whole <"$1"
  mapfile -t part <"$2"
  [ ${#part[@]} -gt 0 ] || return 1
  for ((i = 0; i + ${#part[@]} <= ${#whole[@]}; i++)); do
    for ((j = 0; j < ${#part[@]}; j++)); do
      [ "${whole[i + j]}" = "${part[j]}" ] || break
    done
    [ "$j" -eq ${#part[@]} ] && return 0
  done
  return 1
}

page_blocks from "$page" "$work"
for f in tests/ship/cmake_project/CMakeLists.txt tests/ship/make_project/Makefile tests/ship/meson_project/meson.build \
         tests/ship/bazel_project/BUILD; do
  [ -f "$work/$f" ] || fail "the page shows no recipe from $f"
done
(cd "$work" && find . -type f | sed 's|^\./||') | while IFS= read -r f; do
  [ -f "$tree/$f" ] || fail "the page shows a recipe from $f, which is not there"
  holds "$tree/$f" "$work/$f" || { cat "$work/$f" >&2; fail "the recipe above is not in $f as it stands"; }
done
echo "recipes_test: ok"
