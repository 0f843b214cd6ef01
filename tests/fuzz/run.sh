#!/usr/bin/env bash
# Runs every fuzz target for a bounded time: run.sh BUILD_DIR SECONDS.
# Each starts from its seed corpus here; what it learns goes to a corpus in
# the build directory, and a finding is saved there and fails the run.
set -euo pipefail
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
for target in reader args paths; do
  work="$build/fuzz/corpus-$target"
  findings="$build/fuzz/findings-$target/"
  log="$build/fuzz/$target.log"
  mkdir -p "$work" "$findings"
  echo "== fuzz_$target for ${seconds}s"
  if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
       -print_final_stats=1 -artifact_prefix="$findings" "$work" "$here/corpus/$target" 2>"$log"; then
    cat "$log"
    echo "fuzz_$target: finding saved under $findings" >&2
    exit 1
  fi
  grep -E '^(#[0-9]+ *DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || tail -n 3 "$log"
done
