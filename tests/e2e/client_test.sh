#!/usr/bin/env bash
# A real client: makes the header from the bundled examples, checks it
# compiles on its own as C and as C++, then builds the C sources with it, the
# C++ caller against them, and runs the program.
# Usage: client_test.sh TOOL EXAMPLES_DIR CC CXX
set -euo pipefail
tool=$1 examples=$2 cc=$3 cxx=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "client_test: $*" >&2; exit 1; }

# The pattern is quoted: the tool does its own search. protos.in comes
# first: its ;*#include marker lines head the header.
(cd "$examples" && "$tool" "-f$work/protos.h" protos.in '*.c') >"$work/console" ||
  fail "the tool failed"
printf '\nProtoSift Version 1.00 Feb  9 1995\n\nGrabbing Prototypes from protos.in\nGrabbing Prototypes from stack.c\nGrabbing Prototypes from strutil.c\n' >"$work/console.expected"
cmp -s "$work/console" "$work/console.expected" || { cat "$work/console"; fail "unexpected console output"; }

# The tips for marker lines (doc/usage.md), checked: the header compiles on its
# own (it declares its types and includes what it needs), with and without
# the #ifdef it mirrors, and declares every function the sources define.
flags=(-Wall -Wextra -Werror -Wredundant-decls -I"$work")
for def in -USTRUTIL_TRACE -DSTRUTIL_TRACE; do
  "$cc" -fsyntax-only -x c "${flags[@]}" "$def" "$work/protos.h" || fail "the header is not valid C ($def)"
  "$cxx" -fsyntax-only -x c++ "${flags[@]}" "$def" "$work/protos.h" || fail "the header is not valid C++ ($def)"
  "$cc" -std=c11 -pedantic -Wmissing-prototypes "${flags[@]}" "$def" -fsyntax-only "$examples/strutil.c" ||
    fail "strutil.c and the header disagree ($def)"
done
printf '#include "protos.h"\n#include "protos.h"\n' >"$work/twice.c"
"$cc" -fsyntax-only "${flags[@]}" "$work/twice.c" || fail "the header does not survive a second include"

# A header of --c89 has no // comment in its frame, so it compiles as C89
# with -pedantic, as C and as C++, with gcc and with clang.
mkdir "$work/c89"
(cd "$examples" && "$tool" -q --c89 --guard=EXAMPLES_PROTOS_H "-f$work/c89/protos.h" protos.in '*.c') >/dev/null ||
  fail "the tool failed with --c89"
strict=(-pedantic -Werror -Wall -Wextra -fsyntax-only)
for compiler in "$cc" gcc clang; do
  command -v "$compiler" >/dev/null || continue
  "$compiler" -std=c89 "${strict[@]}" -x c "$work/c89/protos.h" || fail "the --c89 header is not C89 ($compiler)"
  "$compiler" -std=c++98 "${strict[@]}" -x c++ "$work/c89/protos.h" ||
    fail "the --c89 header is not C++98 ($compiler)"
done

# Headers with guards of their own live side by side in one translation
# unit; with the one guard they share by default, the second is lost.
printf '#include "stack_protos.h"\n#include "strutil_protos.h"\n%s\n' \
  'int main(void) { struct stack *s = stack_new(1); stack_free(s); return str_words("a b"); }' >"$work/both.c"
for own in yes no; do
  stack_guard=() strutil_guard=()
  [ $own = yes ] && stack_guard=(--guard=STACK_PROTOS_H) strutil_guard=(--guard=STRUTIL_PROTOS_H)
  (cd "$examples" &&
     "$tool" -q "${stack_guard[@]}" "-f$work/stack_protos.h" stack.c &&
     "$tool" -q "${strutil_guard[@]}" "-f$work/strutil_protos.h" protos.in strutil.c) >/dev/null ||
    fail "the tool failed for the two headers"
  if "$cc" -std=c11 "${flags[@]}" -Werror=implicit-function-declaration -fsyntax-only "$work/both.c" \
       2>"$work/both.err"; then
    [ $own = yes ] || fail "two headers with one guard both compiled"
  else
    [ $own = no ] || { cat "$work/both.err"; fail "two headers with guards of their own do not compile together"; }
  fi
done

for src in "$examples"/*.c; do
  "$cc" -std=c11 -pedantic -Wmissing-prototypes "${flags[@]}" -c "$src" -o "$work/$(basename "$src" .c).o"
done
"$cxx" "${flags[@]}" -c "$examples/caller.cpp" -o "$work/caller.o"
"$cxx" "$work"/*.o -o "$work/caller" || fail "the C++ caller does not link against the C code"

"$work/caller" >"$work/out" || fail "the caller failed"
cat >"$work/out.expected" <<'OUT'
push 1: 1
push 2: 1
push 3: 1
push 4: 0
size 3
pop 3
pop 2
pop 1
4 words, 3 n's
reversed: stnemmoc ni senil rekram
printed
OUT
cmp -s "$work/out" "$work/out.expected" || { diff "$work/out.expected" "$work/out"; fail "unexpected output"; }
echo "client_test: ok"
