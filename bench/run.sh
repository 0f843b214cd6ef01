#!/usr/bin/env bash
# Measures protosift against grep, ripgrep and cat on a corpus made from this
# machine's C headers, on two small trees taken from it and on a real source
# tree, with all processors, on one and on two and beside a busy machine,
# and checks its output byte for byte against an independent extraction
# (reference.pl). See bench/README.md.
#
# Usage: bench/run.sh PROTOSIFT TIMER [READER_BENCH]
#   TIMER               bench_timed (timed.cpp): wall and CPU time of a command
#   ROUNDS=N            timed rounds on the big corpus (default 11)
#   SMALL_ROUNDS=N      timed rounds on each small tree (default 101)
#   TREE_ROUNDS=N       timed rounds on the real tree (default 5), and on
#                       each tree with fewer processors or a busy machine
#   BENCH_TREE=DIR      the real tree's sources (default: the Linux sources
#                       of Debian's linux-source-6.1, where installed)
#   PIN1, PIN2          the processors of the one- and two-processor rows
#                       (default 0 and 0,1)
#   PROTOSIFT_BENCH_DIR where the corpus is kept (default /tmp/protosift-bench)
#
# The corpus is built once and rebuilt only when /usr/include or corpus.pl
# changes. Ratios are medians of per-round ratios, the commands of a round
# run back to back in an order shuffled from round to round. Every command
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
small_rounds=${SMALL_ROUNDS:-101}
tree_rounds=${TREE_ROUNDS:-5}
pin1=${PIN1:-0}
pin2=${PIN2:-0,1}
work=${PROTOSIFT_BENCH_DIR:-/tmp/protosift-bench}
src=/usr/include
# Peak memory with patterns on the 4x corpus, in KB, that a run stays under
# (2.4 MB today, one thread; the rest is room for reading ahead).
rss_bound_kb=8192

for cmd in perl valgrind grep cat rg sort taskset; do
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

# --- the real tree ------------------------------------------------------------
# Made once by tree.pl from BENCH_TREE or from the Linux sources' archive,
# and made again only when those or tree.pl change.
tree_src=${BENCH_TREE:-}
if [ -z "$tree_src" ] && [ -f /usr/src/linux-source-6.1.tar.xz ]; then tree_src=/usr/src/linux-source-6.1.tar.xz; fi
if [ -n "$tree_src" ]; then
    if [ -d "$tree_src" ]; then
        tree_stamp=$( { sha256sum "$here/tree.pl"; echo "$tree_src"; find "$tree_src" -iname '*.c' -printf '%P %s %T@\n' | sort; } |
                      sha256sum | cut -c1-16)
    elif [ -f "$tree_src" ]; then
        tree_stamp=$( { sha256sum "$here/tree.pl"; stat -c '%n %s %Y' "$tree_src"; } | sha256sum | cut -c1-16)
    else
        echo "bench: BENCH_TREE=$tree_src is no directory" >&2
        exit 2
    fi
    if [ "$(cat "$work/tree/stamp" 2>/dev/null)" != "$tree_stamp" ]; then
        echo "bench: building the real tree in $work/tree from $tree_src"
        rm -rf "$work/tree" "$work/tree.src"
        mkdir -p "$work/tree"
        if [ -d "$tree_src" ]; then
            perl "$here/tree.pl" "$tree_src" "$work/tree" > "$work/tree/tree.txt"
        else
            mkdir "$work/tree.src"
            tar -xJf "$tree_src" -C "$work/tree.src" --wildcards '*.c'
            perl "$here/tree.pl" "$work/tree.src" "$work/tree" > "$work/tree/tree.txt"
            rm -rf "$work/tree.src"
        fi
        echo "$tree_stamp" > "$work/tree/stamp"
    fi
    cat "$work/tree/tree.txt"
fi
out=$work/out
mkdir -p "$out" "$work/bin"
# The builds run from copies side by side: where a program lies moves its
# start by a percent or two, as much as two identical builds differ.
cp "$tool" "$work/bin/protosift"
tool=$work/bin/protosift

# enter TREE: makes TREE's directory current and sets its patterns, one per
# directory, the same files named one by one (as a shell expands those
# patterns), and where rg looks for them. The real tree's patterns and names
# go through response files, rg searches it whole for its .c files.
enter() {
    tree=$1
    if [ "$tree" = tree ]; then
        cd "$work/tree/t"
        patterns=("@$work/tree/patterns")
        names=("@$work/tree/names")
        mapfile -t files < "$work/tree/names"
        where=(--no-ignore --iglob '*.c' .)
        bytes=$(awk '/^tree:/ { print $7 }' "$work/tree/tree.txt")
        return
    fi
    cd "$work/$1"
    dirs=(d*)
    patterns=("${dirs[@]/%//*.h}")
    # shellcheck disable=SC2206
    files=(${patterns[@]})
    names=("${files[@]}")
    where=("${dirs[@]}")
    bytes=$(cat "${files[@]}" | wc -c)
}
trees=(1x s20 s300)
[ -n "$tree_src" ] && trees+=(tree)

# --- the output, byte for byte ----------------------------------------------
# The tool's header against the reference on every tree; and the marker
# lines that grep and rg find, with CRs dropped and ";*" blanked, against the
# reference's, so that every peer is seen to do the whole job.
failed=0
check() {  # check WHAT FILE EXPECTED
    if cmp -s "$3" "$2"; then
        echo "output ($1): identical to the reference, $(wc -c < "$2") bytes"
    else
        echo "output ($1): DIFFERS from the reference ($2, $3)"
        failed=1
    fi
}
marker_lines() { perl -pe 's/\r//g; s/^;\*/  /' "$@" | sort; }
rg_args=(--no-filename --no-line-number -a '^;\*')
for t in "${trees[@]}"; do
    enter "$t"
    perl "$here/reference.pl" "${files[@]}" > "$work/expected.$t.h"
    "$tool" -q -f"$out/$t.patterns.h" "${patterns[@]}" > /dev/null
    check "$t, patterns" "$out/$t.patterns.h" "$work/expected.$t.h"
    if [ "$t" = 1x ] || [ "$t" = tree ]; then
        "$tool" -q -f"$out/$t.names.h" "${names[@]}" > /dev/null
        check "$t, names" "$out/$t.names.h" "$work/expected.$t.h"
    fi
    PROTOSIFT_WORKERS=1 "$tool" -q -f"$out/$t.one.h" "${patterns[@]}" > /dev/null
    check "$t, one worker" "$out/$t.one.h" "$work/expected.$t.h"
    tr -d '\r' < "$work/expected.$t.h" | grep '^  ' | sort > "$work/expected.$t.lines"
    grep -h '^;\*' "${files[@]}" > "$out/$t.grep"
    rg "${rg_args[@]}" "${where[@]}" > "$out/$t.rg"
    rg -j1 "${rg_args[@]}" "${where[@]}" > "$out/$t.rg1"
    for peer in grep rg rg1; do
        if ! marker_lines "$out/$t.$peer" | cmp -s - "$work/expected.$t.lines"; then
            echo "output ($t, $peer): its marker lines are not the reference's ($out/$t.$peer)"
            failed=1
        fi
    done
done

# --- wall time --------------------------------------------------------------
# run_CMD: one timed run of CMD on the current tree, its output where the
# previous run of CMD on this tree left it. grep runs in the C locale, its
# fastest: under C.UTF-8 it takes 0.1 to 0.2 ms more a run.
# Each runs on the processors `pin` names (taskset's own start is before
# the clock's): all of them while it is empty.
pin=()
run_grep() { "${pin[@]}" "$timer" -o "$out/$tree.grep" "$work/took" grep -h '^;\*' "${files[@]}"; }
# ripgrep over the same directories (it finds the same files), with its
# threads and on one thread as the tool runs.
run_rg() { "${pin[@]}" "$timer" -o "$out/$tree.rg" "$work/took" rg "${rg_args[@]}" "${where[@]}"; }
run_rg1() { "${pin[@]}" "$timer" -o "$out/$tree.rg1" "$work/took" rg -j1 "${rg_args[@]}" "${where[@]}"; }
# cat reads every byte and writes it nowhere: a yardstick, not a floor, as
# it maps a buffer and reads twice for every file.
run_cat() { "${pin[@]}" "$timer" "$work/took" cat "${files[@]}" > /dev/null; }
run_patterns() { "${pin[@]}" "$timer" "$work/took" "$tool" -q -f"$out/$tree.patterns.h" "${patterns[@]}" > /dev/null; }
run_names() { "${pin[@]}" "$timer" "$work/took" "$tool" -q -f"$out/$tree.names.h" "${names[@]}" > /dev/null; }
# The tool on one thread, the walk reading every file itself.
run_one() { "${pin[@]}" "$timer" -e PROTOSIFT_WORKERS=1 "$work/took" "$tool" -q -f"$out/$tree.one.h" "${patterns[@]}" > /dev/null; }

declare -A took cpu nrounds
measure() {  # measure KEY ROUNDS COMMAND...: took[KEY,CMD,ROUND], cpu[...], KEY a tree or TREE@WHAT
    local t=$1 n=$2 cmd r i
    shift 2
    local commands=("$@")
    enter "${t%@*}"
    nrounds[$t]=$n
    for cmd in "${commands[@]}"; do "run_$cmd"; done  # warm the page cache
    # Each round runs the commands in an order shuffled anew, the same
    # shuffles on every run. Turned instead, each command would always follow
    # the same one and inherit what that one leaves behind (writes still on
    # their way to the disk, a cache of its own): two copies of one build came
    # out 1 to 7 % apart on the small trees.
    RANDOM=23
    local order=("${commands[@]}") j
    for ((r = 0; r < n; ++r)); do
        for ((i = ${#order[@]} - 1; i > 0; --i)); do
            j=$((RANDOM % (i + 1)))
            cmd=${order[i]}
            order[i]=${order[j]}
            order[j]=$cmd
        done
        for cmd in "${order[@]}"; do
            rm -f "$work/took"
            "run_$cmd"
            read -r "took[$t,$cmd,$r]" "cpu[$t,$cmd,$r]" < "$work/took"
        done
    done
}

# median VALUES...
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratios() {  # ratios TREE A B [TIMES]: the per-round ratios of A to B, wall times or another array
    local -n t=${4:-took}
    local r
    for ((r = 0; r < nrounds[$1]; ++r)); do
        awk -v a="${t[$1,$2,$r]}" -v b="${t[$1,$3,$r]}" 'BEGIN { printf "%.4f\n", a / b }'
    done
}
ms() {  # ms TREE CMD [TIMES]: the median in milliseconds
    local -n t=${3:-took}
    local v=() r
    for ((r = 0; r < nrounds[$1]; ++r)); do v+=("${t[$1,$2,$r]}"); done
    awk -v u="$(median "${v[@]}")" 'BEGIN { printf "%.1f", u / 1000 }'
}
# shellcheck disable=SC2046
ratio() { median $(ratios "$@"); }  # ratio TREE A B [TIMES]: the median per-round ratio

big=(grep rg rg1 cat patterns names one)
small=(grep rg rg1 patterns one)
few=(rg patterns one)  # on fewer processors, and beside a busy machine
measure 1x "$rounds" "${big[@]}"
measure s20 "$small_rounds" "${small[@]}"
measure s300 "$small_rounds" "${small[@]}"
[ -n "$tree_src" ] && measure tree "$tree_rounds" "${big[@]}"

# The big trees on one processor and on two, then beside as many processes
# that only compute as the bench may use processors, as beside `make -j`.
conditions=(1x@1 1x@2 1x@busy)
[ -n "$tree_src" ] && conditions+=(tree@1 tree@2 tree@busy)
busy=()
stop_busy() {
    [ ${#busy[@]} -eq 0 ] && return
    kill "${busy[@]}" 2>/dev/null || true
    wait "${busy[@]}" 2>/dev/null || true
    busy=()
}
trap stop_busy EXIT
for c in "${conditions[@]}"; do
    case ${c#*@} in
    1) pin=(taskset -c "$pin1") ;;
    2) pin=(taskset -c "$pin2") ;;
    busy)
        pin=()
        for ((i = 0; i < $(nproc); ++i)); do
            perl -e '1 while 1' &
            busy+=($!)
        done
        ;;
    esac
    [ "${c%@*}" = 1x ] && n=$rounds || n=$tree_rounds
    measure "$c" "$n" "${few[@]}"
    stop_busy
done
pin=()

for t in "${trees[@]}" "${conditions[@]}"; do
    enter "${t%@*}"
    case $t in
    1x | tree) commands=("${big[@]}") ;;
    *@*) commands=("${few[@]}") ;;
    *) commands=("${small[@]}") ;;
    esac
    echo
    echo "$t: wall time over ${#files[@]} files, $bytes bytes, median of ${nrounds[$t]} rounds (CPU time, user + system):"
    for cmd in "${commands[@]}"; do
        printf '  %-9s %7s ms  (%s ms)\n' "$cmd" "$(ms "$t" "$cmd")" "$(ms "$t" "$cmd" cpu)"
    done
done

# --- peak memory ------------------------------------------------------------
# The peak moves by some 100 KB from run to run, half the target's margin:
# the median of nine runs keeps the verdict from flipping.
peak_kb() {  # peak_kb TREE: the median peak RSS of nine runs with patterns
    local v=()
    enter "$1"
    for _ in 1 2 3 4 5 6 7 8 9; do
        v+=("$(/usr/bin/time -f %M "$tool" -q -f"$out/rss.h" "${patterns[@]}" 2>&1 >/dev/null | tail -1)")
    done
    median "${v[@]}"
}
rss1=$(peak_kb 1x)
rss4=$(peak_kb 4x)
rss_ratio=$(awk -v a="$rss4" -v b="$rss1" 'BEGIN { printf "%.3f", a / b }')
echo
echo "peak RSS with patterns: 1x corpus $rss1 KB, 4x corpus $rss4 KB"

# --- instructions per input byte (callgrind) ---------------------------------
enter sub
instructions() {  # instructions COMMAND...: what callgrind counts for it
    valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$work/callgrind.log" "$@" > "$work/callgrind.out"
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/callgrind.log"
}
ir_tool=$(instructions "$tool" -q -f"$out/sub.h" "${patterns[@]}")
ir_grep=$(instructions grep -h '^;\*' "${files[@]}")
if ! perl "$here/reference.pl" "${files[@]}" | cmp -s - "$out/sub.h"; then
    echo "output (subset under callgrind): DIFFERS from the reference ($out/sub.h)"
    failed=1
fi
ipb_tool=$(awk -v i="$ir_tool" -v b="$bytes" 'BEGIN { printf "%.3f", i / b }')
ipb_grep=$(awk -v i="$ir_grep" -v b="$bytes" 'BEGIN { printf "%.3f", i / b }')
echo "instructions per input byte on ${#files[@]} files ($bytes bytes):" \
     "protosift $ipb_tool, grep $ipb_grep"

# --- the ratios -------------------------------------------------------------
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t) ? "met" : "MISSED" }'; }
row() {  # row NAME VALUE TARGET
    local v
    v=$(verdict "$2" "$3")
    [ "$v" = met ] || failed=1
    printf '  %-40s %9.3f %9s  %s\n' "$1" "$2" "<= $3" "$v"
}
info() { printf '  %-40s %9.3f %9s\n' "$1" "$2" "-"; }  # info NAME VALUE: a figure without a target
echo
echo "ratios on $(nproc) processors, one and two being $pin1 and $pin2:"
printf '  %-40s %9s %9s\n' "ratio" "measured" "target"
big_rows() {  # big_rows TREE: a big tree with all processors
    row "protosift / rg, wall time" "$(ratio "$1" patterns rg)" 0.5
    row "protosift / rg, CPU time" "$(ratio "$1" patterns rg cpu)" 1.0
    row "protosift / grep, wall time" "$(ratio "$1" patterns grep)" 1.0
    row "names / patterns, wall time" "$(ratio "$1" names patterns)" 1.5
    info "protosift / cat, wall time" "$(ratio "$1" patterns cat)"
    info "protosift / one worker, CPU time" "$(ratio "$1" patterns one cpu)"
}
few_rows() {  # few_rows TREE: on one processor and two, and beside a busy machine
    echo "$1 on one processor ($pin1):"
    row "protosift / one worker, wall time" "$(ratio "$1@1" patterns one)" 1.02
    info "protosift / rg, wall time" "$(ratio "$1@1" patterns rg)"
    echo "$1 on two processors ($pin2):"
    row "protosift / one worker, wall time" "$(ratio "$1@2" patterns one)" 1.0
    row "protosift / rg, wall time" "$(ratio "$1@2" patterns rg)" 0.8
    echo "$1 beside $(nproc) processes that compute:"
    row "protosift / one worker, wall time" "$(ratio "$1@busy" patterns one)" 1.05
    info "protosift / rg, wall time" "$(ratio "$1@busy" patterns rg)"
}
echo "1x corpus, protosift as built:"
big_rows 1x
echo "1x corpus, one worker (PROTOSIFT_WORKERS=1):"
row "one worker / rg -j1, wall time" "$(ratio 1x one rg1)" 0.8
row "one worker / grep, CPU time" "$(ratio 1x one grep cpu)" 0.65
few_rows 1x
if [ -n "$tree_src" ]; then
    echo "real tree, protosift as built:"
    big_rows tree
    echo "real tree, one worker (PROTOSIFT_WORKERS=1):"
    info "one worker / rg -j1, wall time" "$(ratio tree one rg1)"
    few_rows tree
fi
for t in s20 s300; do
    enter "$t"
    echo "$t, ${#files[@]} files:"
    [ "$t" = s20 ] && to_grep=0.8 || to_grep=0.7
    row "protosift / rg, wall time" "$(ratio "$t" patterns rg)" 0.5
    row "protosift / grep, wall time" "$(ratio "$t" patterns grep)" "$to_grep"
    info "protosift / rg -j1, wall time" "$(ratio "$t" patterns rg1)"
    row "protosift / one worker, wall time" "$(ratio "$t" patterns one)" 1.0
done
echo "memory and instructions:"
row "peak RSS, 4x / 1x corpus" "$rss_ratio" 1.1
printf '  %-40s %9d %9s  %s\n' "peak RSS, 4x corpus, KB" "$rss4" "<= $rss_bound_kb" "$(verdict "$rss4" "$rss_bound_kb")"
[ "$(verdict "$rss4" "$rss_bound_kb")" = met ] || failed=1
row "instructions per input byte" "$ipb_tool" 1.0

# --- the marker-line reader on its own ----------------------------------------
if [ -n "$micro" ]; then
    echo
    "$micro" --benchmark_min_time=0.5
fi
exit "$failed"
