#!/usr/bin/env bash
# Measures protosift against grep, ripgrep and cat on a corpus made from this
# machine's C headers, and checks its output byte for byte against an
# independent extraction (reference.pl).
#
# Usage: bench/run.sh PROTOSIFT TIMER [READER_BENCH]
#   TIMER              bench_timed (timed.cpp): wall and CPU time of a command
#   ROUNDS=N           timed rounds (default 11); each runs every command once
#   PROTOSIFT_BENCH_DIR where the corpus is kept (default /tmp/protosift-bench)
#
# The corpus is built once and rebuilt only when /usr/include or corpus.pl
# changes. Ratios are medians of per-round ratios, the commands of a round
# run back to back in an order that turns from round to round. Every command
# writes its output into a file of its own that the previous run left with
# the same size: the tool replaces its header by a rename, grep and rg empty
# theirs and write it again, each inside its own clock (the timer opens
# their standard output in the started process). Each clock runs until the
# process has ended and its files are closed; its CPU time is the kernel's.
# shellcheck disable=SC2317,SC2034  # run_CMD is called by name; took and cpu through namerefs
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
tool=$(realpath "$1")
timer=$(realpath "$2")
micro=${3:+$(realpath "$3")}
rounds=${ROUNDS:-11}
work=${PROTOSIFT_BENCH_DIR:-/tmp/protosift-bench}
src=/usr/include

for cmd in perl valgrind grep cat rg sort; do
    command -v "$cmd" >/dev/null || { echo "bench: $cmd is missing (bash bench/tools.sh installs it)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "bench: GNU time is missing (bash bench/tools.sh installs it)" >&2; exit 2; }

# --- the corpus -------------------------------------------------------------
mkdir -p "$work"
stamp=$( { sha256sum "$here/corpus.pl"; find "$src" -type f -name '*.h' -printf '%P %s %T@\n' | sort; } |
         sha256sum | cut -c1-16)
if [ "$(cat "$work/stamp" 2>/dev/null)" != "$stamp" ]; then
    echo "bench: building the corpus in $work from $src"
    rm -f "$work/stamp"
    perl "$here/corpus.pl" "$src" "$work" > "$work/corpus.txt"
    echo "$stamp" > "$work/stamp"
fi
cat "$work/corpus.txt"
out=$work/out
mkdir -p "$out"

patterns=('d0/*.h' 'd1/*.h' 'd2/*.h' 'd3/*.h' 'd4/*.h' 'd5/*.h' 'd6/*.h' 'd7/*.h')
cd "$work/1x"
files=(d0/*.h d1/*.h d2/*.h d3/*.h d4/*.h d5/*.h d6/*.h d7/*.h)  # as a shell expands them
bytes=$(cat "${files[@]}" | wc -c)

# --- the output, byte for byte ----------------------------------------------
# The tool's header against the reference; and the marker lines that grep
# and rg find, with CRs dropped and ";*" blanked, against the reference's,
# so that every peer is seen to do the whole job.
failed=0
perl "$here/reference.pl" "${files[@]}" > "$work/expected.h"
"$tool" -q -f"$out/patterns.h" "${patterns[@]}" > /dev/null
"$tool" -q -f"$out/names.h" "${files[@]}" > /dev/null
for cmd in patterns names; do
    if cmp -s "$work/expected.h" "$out/$cmd.h"; then
        echo "output ($cmd): identical to the reference, $(wc -c < "$work/expected.h") bytes"
    else
        echo "output ($cmd): DIFFERS from the reference ($out/$cmd.h, $work/expected.h)"
        failed=1
    fi
done
marker_lines() { perl -pe 's/\r//g; s/^;\*/  /' "$@" | sort; }
rg_args=(--no-filename --no-line-number -a '^;\*' d0 d1 d2 d3 d4 d5 d6 d7)
tr -d '\r' < "$work/expected.h" | grep '^  ' | sort > "$work/expected.lines"
grep -h '^;\*' "${files[@]}" > "$out/grep"
rg "${rg_args[@]}" > "$out/rg"
rg -j1 "${rg_args[@]}" > "$out/rg1"
for peer in grep rg rg1; do
    if ! marker_lines "$out/$peer" | cmp -s - "$work/expected.lines"; then
        echo "output ($peer): its marker lines are not the reference's ($out/$peer)"
        failed=1
    fi
done

# --- wall time --------------------------------------------------------------
# run_CMD: one timed run of CMD, its output where its previous run left it.
timed() { "$timer" "$@"; }
run_grep() { timed -o "$out/grep" "$work/took" grep -h '^;\*' "${files[@]}"; }
# ripgrep over the same directories (it finds the same files), with its
# threads and on one thread as the tool runs.
run_rg() { timed -o "$out/rg" "$work/took" rg "${rg_args[@]}"; }
run_rg1() { timed -o "$out/rg1" "$work/took" rg -j1 "${rg_args[@]}"; }
# cat shows what reading every byte costs: its output goes nowhere.
run_cat() { timed "$work/took" cat "${files[@]}" > /dev/null; }
run_patterns() { timed "$work/took" "$tool" -q -f"$out/patterns.h" "${patterns[@]}" > /dev/null; }
run_names() { timed "$work/took" "$tool" -q -f"$out/names.h" "${files[@]}" > /dev/null; }
commands=(grep rg rg1 cat patterns names)

declare -A took cpu
for cmd in "${commands[@]}"; do "run_$cmd"; done  # warm the page cache
for ((r = 0; r < rounds; ++r)); do
    for ((i = 0; i < ${#commands[@]}; ++i)); do
        cmd=${commands[(i + r) % ${#commands[@]}]}
        rm -f "$work/took"
        "run_$cmd"
        read -r "took[$cmd,$r]" "cpu[$cmd,$r]" < "$work/took"
    done
done

# median VALUES...
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratios() {  # ratios A B [TIMES]: the per-round ratios of A to B, wall times or another array
    local -n t=${3:-took}
    for ((r = 0; r < rounds; ++r)); do awk -v a="${t[$1,$r]}" -v b="${t[$2,$r]}" 'BEGIN { printf "%.4f\n", a / b }'; done
}
ms() {  # ms CMD [TIMES]: the median in milliseconds
    local -n t=${2:-took}
    local v=()
    for ((r = 0; r < rounds; ++r)); do v+=("${t[$1,$r]}"); done
    awk -v u="$(median "${v[@]}")" 'BEGIN { printf "%.1f", u / 1000 }'
}
# shellcheck disable=SC2046
ratio() { median $(ratios "$@"); }  # ratio A B [TIMES]: the median per-round ratio

echo
echo "wall time over ${#files[@]} files, $bytes bytes, median of $rounds rounds (CPU time, user + system):"
for cmd in grep rg rg1 cat patterns names; do
    printf '  %-9s %7s ms  (%s ms)\n' "$cmd" "$(ms "$cmd")" "$(ms "$cmd" cpu)"
done
wall_grep=$(ratio patterns grep)
wall_rg=$(ratio patterns rg)
wall_rg1=$(ratio patterns rg1)
cpu_grep=$(ratio patterns grep cpu)
wall_cat=$(ratio patterns cat)
wall_names=$(ratio names patterns)

# --- peak memory ------------------------------------------------------------
# The peak moves by some 100 KB from run to run, half the target's margin:
# the median of nine runs keeps the verdict from flipping.
peak_kb() {  # peak_kb DIR: the median peak RSS of nine runs with patterns
    local v=()
    for _ in 1 2 3 4 5 6 7 8 9; do
        v+=("$(cd "$1" && /usr/bin/time -f %M "$tool" -q -f"$out/rss.h" "${patterns[@]}" 2>&1 >/dev/null | tail -1)")
    done
    median "${v[@]}"
}
rss1=$(peak_kb "$work/1x")
rss4=$(peak_kb "$work/4x")
rss_ratio=$(awk -v a="$rss4" -v b="$rss1" 'BEGIN { printf "%.3f", a / b }')
echo "peak RSS with patterns: 1x corpus $rss1 KB, 4x corpus $rss4 KB"

# --- instructions per input byte (callgrind) ---------------------------------
cd "$work/sub"
subset=(d0/*.h d1/*.h d2/*.h d3/*.h d4/*.h d5/*.h d6/*.h d7/*.h)
subset_bytes=$(cat "${subset[@]}" | wc -c)
instructions() {  # instructions COMMAND...: what callgrind counts for it
    valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$work/callgrind.log" "$@" > "$work/callgrind.out"
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/callgrind.log"
}
ir_tool=$(instructions "$tool" -q -f"$out/sub.h" "${patterns[@]}")
ir_grep=$(instructions grep -h '^;\*' "${subset[@]}")
if ! perl "$here/reference.pl" "${subset[@]}" | cmp -s - "$out/sub.h"; then
    echo "output (subset under callgrind): DIFFERS from the reference ($out/sub.h)"
    failed=1
fi
ipb_tool=$(awk -v i="$ir_tool" -v b="$subset_bytes" 'BEGIN { printf "%.3f", i / b }')
ipb_grep=$(awk -v i="$ir_grep" -v b="$subset_bytes" 'BEGIN { printf "%.3f", i / b }')
echo "instructions per input byte on ${#subset[@]} files ($subset_bytes bytes):" \
     "protosift $ipb_tool, grep $ipb_grep"

# --- the ratios -------------------------------------------------------------
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t) ? "met" : "MISSED" }'; }
echo
printf '%-34s %9s %9s  %s\n' "ratio" "measured" "target" ""
row() {  # row NAME VALUE TARGET
    local v
    v=$(verdict "$2" "$3")
    [ "$v" = met ] || failed=1
    printf '%-34s %9.3f %9s  %s\n' "$1" "$2" "<= $3" "$v"
}
row "protosift / rg -j1, wall time" "$wall_rg1" 0.75
row "protosift / rg, wall time" "$wall_rg" 1.0
row "protosift / grep, wall time" "$wall_grep" 1.0
row "protosift / grep, CPU time" "$cpu_grep" 0.6
row "names / patterns, wall time" "$wall_names" 1.5
row "peak RSS, 4x / 1x corpus" "$rss_ratio" 1.1
row "instructions per input byte" "$ipb_tool" 1.0
printf '%-34s %9.3f %9s\n' "protosift / cat, wall time" "$wall_cat" "-"

# --- the marker-line reader on its own ----------------------------------------
if [ -n "$micro" ]; then
    echo
    "$micro" --benchmark_min_time=0.5
fi
exit "$failed"
