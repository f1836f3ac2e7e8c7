#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them against a private MariaDB and the
# CubeSQL test server on loopback; prints their figures. Not part of CI.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build-bench" --target bench_compare
# A server that was already running (someone else's, or the tests') is used and left
# running; only a server started here is stopped at the end.
started=()
stop_started() {
    local s
    for s in ${started[@]+"${started[@]}"}; do
        "$root/scripts/$s-test-server.sh" stop || true
    done
}
trap stop_started EXIT
for s in mariadb cubesql; do
    if ! "$root/scripts/$s-test-server.sh" status; then
        # Recorded first, so that one that fails half-way through its start is stopped too.
        started+=("$s")
        "$root/scripts/$s-test-server.sh" start >/dev/null
    fi
    eval "$("$root/scripts/$s-test-server.sh" env)"
done
QT_QPA_PLATFORM=offscreen "$root/build-bench/bench/bench_compare"
