#!/usr/bin/env bash
# The adoption guide's examples, taken from the page itself so that they
# cannot drift: each code block after a line "<!-- file: DIR/NAME -->" is
# written to DIR/NAME. Each DIR gets its header from its own sources, which
# must compile on its own as C and as C++, and then each tip is built as
# the page says it builds.
# Usage: adoption_test.sh TOOL GUIDE CC CXX
set -euo pipefail
tool=$(realpath "$1") guide=$2 cc=$3 cxx=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "adoption_test: $*" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/../support/page_blocks.sh"
page_blocks file "$guide" "$work"

for f in span/draw.c branches/log.c attributes/report.c attributes/caller.c specifiers/clamp.c \
         specifiers/main.c macros/buf.h macros/buf.c knr/pad.c private/tokens.c stale/app.c stale/proto.h \
         missing/forgot.c; do
  [ -s "$work/$f" ] || fail "the guide has no example $f"
done

warn=(-Wall -Wextra -Werror -Wmissing-prototypes)
# DIR's header from its sources, into DIR/INTO (default DIR), with SWITCH...
header() {
  local dir=$1 into=$2
  shift 2
  mkdir -p "$work/$dir/$into"
  (cd "$work/$dir" && "$tool" --silent -q "$@" "-f$into/proto.h" '*.c') || fail "the tool failed in $dir"
  "$cc" -fsyntax-only -x c "${warn[@]}" "$work/$dir/$into/proto.h" || fail "$dir: the header is not C"
  "$cxx" -fsyntax-only -x c++ -Wall -Wextra -Werror "$work/$dir/$into/proto.h" || fail "$dir: the header is not C++"
}
compile() { "$cc" "${warn[@]}" -c -o /dev/null "$@"; }

header span . --guard=DRAW_PROTO_H --c89
compile -std=c89 -pedantic "$work/span/draw.c" || fail "span"

header branches . --guard=LOG_PROTO_H
for def in -DLOG_TO_FILE -ULOG_TO_FILE; do
  compile -std=c99 "$def" "$work/branches/log.c" || fail "branches ($def)"
done

header attributes . --guard=REPORT_PROTO_H
compile -std=c99 "$work/attributes/report.c" || fail "attributes: report.c"
if compile -std=c99 "$work/attributes/caller.c" 2>"$work/caller.err"; then
  fail "attributes: the bad format was let through"
fi
grep -q 'format' "$work/caller.err" || { cat "$work/caller.err"; fail "attributes: refused for another reason"; }

# The inline function links from another source: its definition is the
# external one.
header specifiers . --guard=CLAMP_PROTO_H
"$cc" -std=c99 "${warn[@]}" -o "$work/clamp" "$work/specifiers/clamp.c" "$work/specifiers/main.c" ||
  fail "specifiers"
"$work/clamp" || fail "specifiers: wrong results"

header macros . --guard=BUF_PROTO_H
compile -std=c99 "$work/macros/buf.c" || fail "macros"

header knr . --guard=PAD_PROTO_H --c89
compile -std=c89 -pedantic "$work/knr/pad.c" || fail "K&R"
# The prototype with the type as the definition spells it disagrees.
sed -i 's/^;\*int pad(char \*out, int c, int n);$/;*int pad(char *out, char c, int n);/' "$work/knr/pad.c"
grep -q '^;\*int pad(char \*out, char c' "$work/knr/pad.c" || fail "K&R: the marker line to change is gone"
header knr . --guard=PAD_PROTO_H --c89
if compile -std=c89 -pedantic "$work/knr/pad.c" 2>/dev/null; then fail "K&R: an unpromoted prototype went unnoticed"; fi

header private . --guard=TOKENS_PROTO_H
compile -std=c99 "$work/private/tokens.c" || fail "private types"

# The old header beside the source comes first: the guard tells.
header stale gen --guard=APP_PROTO_H
if compile -std=c99 -I"$work/stale/gen" "$work/stale/app.c" 2>"$work/stale.err"; then
  fail "stale: the old header was taken without a word"
fi
grep -q 'not the generated header' "$work/stale.err" || { cat "$work/stale.err"; fail "stale: refused for another reason"; }
rm "$work/stale/proto.h"
compile -std=c99 -I"$work/stale/gen" "$work/stale/app.c" || fail "stale: without the old header"

header missing . --guard=FORGOT_PROTO_H
if compile -std=c99 "$work/missing/forgot.c" 2>"$work/missing.err"; then
  fail "missing: the function without a marker line went unnoticed"
fi
grep -q "forgotten" "$work/missing.err" || { cat "$work/missing.err"; fail "missing: refused for another reason"; }
! grep -q "counted" "$work/missing.err" || { cat "$work/missing.err"; fail "missing: the marked function was warned"; }

echo "adoption_test: ok"
