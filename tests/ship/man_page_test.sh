#!/usr/bin/env bash
# Lints the manual page and checks that man renders it with every section.
# Usage: man_page_test.sh PAGE VERSION
set -euo pipefail
page=$1 version=$2

fail() { echo "FAIL: $*" >&2; exit 1; }
if ! command -v groff >/dev/null || ! command -v man >/dev/null; then
    echo "SKIP: groff and man are needed to check the manual page (apt-get install groff-base man-db)"
    exit 77
fi
export LC_ALL=C

warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns: $warnings"

grep -q "^\.TH PROTOSIFT 1 .*\"ProtoSift $version\"" "$page" || fail "title line does not name version $version"

err=$(mktemp)
trap 'rm -f "$err"' EXIT
text=$(MANWIDTH=80 man -l "$page" 2>"$err") || fail "man -l failed: $(cat "$err")"
[ ! -s "$err" ] || fail "man -l warns: $(cat "$err")"
# The sections man-pages(7) asks for, in its order.
sections=$(grep -E '^[A-Z][A-Z ]+$' <<<"$text" | tr '\n' '|')
[ "$sections" = "NAME|SYNOPSIS|DESCRIPTION|OPTIONS|EXIT STATUS|ENVIRONMENT|FILES|NOTES|EXAMPLES|SEE ALSO|" ] ||
    fail "sections are $sections"
grep -q '^       protosift - build a C header' <<<"$text" || fail "NAME line missing"
echo "manual page: ok"
