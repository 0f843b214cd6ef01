#!/usr/bin/env bash
# The recipes of the build-system page are the tested projects' own lines,
# so that they cannot drift: each code block after a line
# "<!-- from: PATH -->" must stand, line for line and in one piece, in the
# file PATH of the tree, a project that a test of its own builds.
# Usage: recipes_test.sh PAGE TREE
set -euo pipefail
page=$1 tree=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "recipes_test: $*" >&2; exit 1; }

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

from="" in_block=0 n=0
: >"$work/shown"
while IFS= read -r line; do
  if [ $in_block = 1 ]; then
    if [[ $line == '```'* ]]; then
      [ -f "$tree/$from" ] || fail "no file $from"
      holds "$tree/$from" "$work/$n" ||
        { cat "$work/$n" >&2; fail "the recipe above is not in $from as it stands"; }
      echo "$from" >>"$work/shown"
      in_block=0 from=""
    else
      printf '%s\n' "$line" >>"$work/$n"
    fi
  elif [[ $line =~ ^'<!-- from: '([^ ]+)' -->'$ ]]; then
    from=${BASH_REMATCH[1]}
  elif [ -n "$from" ] && [[ $line == '```'* ]]; then
    in_block=1 n=$((n + 1))
    : >"$work/$n"
  fi
done <"$page"

for f in tests/ship/cmake_project/CMakeLists.txt tests/ship/make_project/Makefile tests/ship/meson_project/meson.build; do
  grep -qxF "$f" "$work/shown" || fail "the page shows no recipe from $f"
done
echo "recipes_test: ok"
