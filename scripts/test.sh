#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, starts
# the test servers (a private MariaDB and a CubeSQL-protocol server on loopback;
# the mail tests start their own local SMTP servers) and runs every test. Fails
# loudly if a server cannot start.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BRELVO_BUILD_DIR:-$root/build-test}"

"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRELVO_WERROR=ON
cmake --build "$build"

trap '"$root/scripts/mariadb-test-server.sh" stop || true; "$root/scripts/cubesql-test-server.sh" stop || true' EXIT
"$root/scripts/mariadb-test-server.sh" start
"$root/scripts/cubesql-test-server.sh" start
eval "$("$root/scripts/mariadb-test-server.sh" env)"
eval "$("$root/scripts/cubesql-test-server.sh" env)"

export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
