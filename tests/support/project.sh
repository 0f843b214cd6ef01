# What the tests of the build-system projects share; each sources it.
# A test sets `log` to its build log, defines build_step (one build of its
# project) and sets tool_line to a line of the log, as it stands, that
# shows the tool ran.

fail() { echo "FAIL: $*" >&2; exit 1; }

# Builds; the log tells whether the tool ran.
build() { build_step >"$log" 2>&1 || { cat "$log"; fail "build $1"; }; }
tool_ran() { grep -qF -- "$tool_line" "$log"; }
# Neither the tool's banner nor its progress lines: it runs silent.
quiet() {
    ! grep -q 'Grabbing Prototypes from\|ProtoSift Version' "$log" || { cat "$log"; fail "the tool's output in the build log"; }
}

mtime() { stat -c %y "$1"; }
# File times on some file systems are coarse: let the clock move on first.
touch_later() { sleep 1; touch "$@"; }
