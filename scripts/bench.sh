#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them against a private MariaDB on
# loopback; prints their figures. Not part of CI.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build-bench" --target bench_compare
# A server that was already running (someone else's, or the tests') is used and left
# running; only a server started here is stopped at the end.
if ! "$root/scripts/mariadb-test-server.sh" status; then
    "$root/scripts/mariadb-test-server.sh" start >/dev/null
    trap '"$root/scripts/mariadb-test-server.sh" stop || true' EXIT
fi
eval "$("$root/scripts/mariadb-test-server.sh" env)"
QT_QPA_PLATFORM=offscreen "$root/build-bench/bench/bench_compare"
