#!/usr/bin/env bash
# A MariaDB server deletes every "#sql..." file in its temporary folder when it starts
# (the install step too). The test server must use a folder of its own, so that its
# start leaves another program's such file in the system's temporary folder alone.
# Starts a second test server, in a new folder and on a free port, and stops it again.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
systmp="${TMPDIR:-/tmp}"

dir="$(mktemp -d "$systmp/brelvo-tmpdir-test.XXXXXX")"
other="$(mktemp "$systmp/#sql-temptable-brelvo-other-XXXXXX")"
port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
cleanup() {
    BRELVO_MARIADB_DIR="$dir" BRELVO_MARIADB_PORT="$port" "$root/scripts/mariadb-test-server.sh" stop >/dev/null 2>&1 || true
    rm -rf "$dir"
    rm -f "$other"
}
trap cleanup EXIT

BRELVO_MARIADB_DIR="$dir" BRELVO_MARIADB_PORT="$port" timeout 120 "$root/scripts/mariadb-test-server.sh" start >/dev/null

if [ ! -e "$other" ]; then
    echo "FAIL: starting the test server deleted $other" >&2
    exit 1
fi
if [ ! -d "$dir/tmp" ]; then
    echo "FAIL: the test server has no temporary folder of its own ($dir/tmp)" >&2
    exit 1
fi
echo "ok: $other survived the test server's start"
