#!/usr/bin/env bash
# The bundled examples through both builds: the -q headers, the -q output
# on standard output and the progress lines must be the same bytes.
# usage: same_header_test.sh NATIVE EMULATOR WINDOWS_EXE EXAMPLES SCRATCH
set -euo pipefail
native=$1 emulator=$2 exe=$3 examples=$4 scratch=$5
[ -x "$native" ] || { echo "no native build at $native"; exit 77; }
rm -rf "$scratch"
mkdir -p "$scratch/native" "$scratch/windows"
cp "$examples"/*.c "$scratch/native/"
cp "$examples"/*.c "$scratch/windows/"
# Sources with CR LF line ends and a Ctrl-Z, as an editor on either host may leave them.
for d in native windows; do
  printf ';*int crlf(void);\r\n;*int lone_cr(void);\r\r\n\032;*int after_ctrl_z(void);\n' > "$scratch/$d/zz.c"
done
(cd "$scratch/native" && "$native" -q -fprotos.h '*.c' > out.txt)
# shellcheck disable=SC2086  # the emulator may be a command with arguments, or none
(cd "$scratch/windows" && $emulator "$exe" -q -fprotos.h '*.c' > out.txt)
(cd "$scratch/native" && "$native" -q '*.c' > stdout.txt)
(cd "$scratch/windows" && $emulator "$exe" -q '*.c' > stdout.txt)
status=0
for f in protos.h out.txt stdout.txt; do
  if ! cmp "$scratch/native/$f" "$scratch/windows/$f"; then
    echo "differs: $f"
    status=1
  fi
done
grep -q 'after_ctrl_z' "$scratch/windows/protos.h" && { echo "read past Ctrl-Z"; status=1; }
exit $status
