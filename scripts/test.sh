#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, starts
# the test servers (a private MariaDB and a CubeSQL-protocol server on loopback;
# the mail tests start their own local SMTP servers) and runs every test. Fails
# loudly if a server cannot start. A test server that is already running (in the
# same folder, on the same port) is used and left running; only a server started
# here is stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BRELVO_BUILD_DIR:-$root/build-test}"

"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRELVO_WERROR=ON
cmake --build "$build"

started=()
stop_started() {
    local server
    for server in "${started[@]}"; do
        "$root/scripts/$server-test-server.sh" stop || true
    done
}
trap stop_started EXIT
for server in mariadb cubesql; do
    if ! "$root/scripts/$server-test-server.sh" status; then
        # Recorded first, so that one that fails half-way through its start is stopped too.
        started+=("$server")
        "$root/scripts/$server-test-server.sh" start >/dev/null
    fi
done
eval "$("$root/scripts/mariadb-test-server.sh" env)"
eval "$("$root/scripts/cubesql-test-server.sh" env)"

export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
