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

# A source added to the project's list in the file LIST by the sed
# expression EXPR, then taken off again: the header follows both, and each
# build settles (the test defines settled, and sets src, scratch and
# header). With OLDER the added source is older than the header, as a copy
# that keeps its time is.
add_and_remove_source() {
    local list=$1 expr=$2 older=${3:-}
    printf '/*\n;*long circle_area(long r);\n*/\nlong circle_area(long r) { return 3 * r * r; }\n' >"$src/src/circle.c"
    [ -z "$older" ] || touch -d '2001-01-01' "$src/src/circle.c"
    cp "$list" "$scratch/list.orig"
    sed -i "$expr" "$list"
    build "after a source was added"
    grep -qx '  long circle_area(long r);' "$header" || { cat "$header"; fail "the added source's prototype missing"; }
    settled "after a source was added"
    cp "$scratch/list.orig" "$list"
    build "after a source was taken off"
    ! grep -q circle_area "$header" || { cat "$header"; fail "the removed source's prototype stayed"; }
    settled "after a source was taken off"
}
