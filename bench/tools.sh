#!/usr/bin/env bash
# Installs what `make bench` needs and a fresh Debian machine lacks.
set -euo pipefail
need=()
command -v perl >/dev/null || need+=(perl)
command -v valgrind >/dev/null || need+=(valgrind)
command -v rg >/dev/null || need+=(ripgrep)
[ -x /usr/bin/time ] || need+=(time)
[ -e /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "bench: missing ${need[*]}; install them with: apt-get install ${need[*]}" >&2
    exit 2
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update </dev/null
apt-get install -y --no-install-recommends "${need[@]}" </dev/null
