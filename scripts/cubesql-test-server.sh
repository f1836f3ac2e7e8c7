#!/usr/bin/env bash
# A private CubeSQL-protocol server for the tests (scripts/cubesql_test_server.py),
# serving the SQLite files that the tests put into its databases folder.
#
#   scripts/cubesql-test-server.sh start   start it (or, if running, just print the env)
#   scripts/cubesql-test-server.sh stop    stop the server this script started
#   scripts/cubesql-test-server.sh env     print the variables the tests read
#   scripts/cubesql-test-server.sh status  exit 0 when it is running and answers
#
# Databases, temporary folder, pid file and log live under $BRELVO_CUBESQL_DIR (default
# /tmp/brelvo-cubesql); the databases folder is emptied at every start. TCP on
# 127.0.0.1:$BRELVO_CUBESQL_PORT (default 34430).
# Typical use:  eval "$(scripts/cubesql-test-server.sh start)"
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
DIR="${BRELVO_CUBESQL_DIR:-/tmp/brelvo-cubesql}"
PORT="${BRELVO_CUBESQL_PORT:-34430}"
DATADIR="$DIR/databases"
PIDFILE="$DIR/server.pid"
LOG="$DIR/server.log"
TEST_USER=brelvo
TEST_PASSWORD=brelvo-pw
PYTHON=/usr/bin/python3

print_env() {
    echo "export BRELVO_TEST_CUBESQL_HOST=127.0.0.1:$PORT BRELVO_TEST_CUBESQL_USER=$TEST_USER BRELVO_TEST_CUBESQL_PASSWORD=$TEST_PASSWORD BRELVO_TEST_CUBESQL_DATA=$DATADIR"
}

port_answers() {
    "$PYTHON" - "$PORT" <<'PY' 2>/dev/null
import socket, sys
socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
PY
}

running_pid() {
    [ -f "$PIDFILE" ] || return 1
    local pid
    pid="$(cat "$PIDFILE" 2>/dev/null || true)"
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
    echo "$pid"
}

fail_with_log() {
    echo "cubesql-test-server: $1" >&2
    if [ -f "$LOG" ]; then
        echo "---- server log ($LOG) ----" >&2
        tail -n 60 "$LOG" >&2
        echo "---------------------------" >&2
    fi
    exit 1
}

do_start() {
    if running_pid >/dev/null && port_answers; then
        print_env
        return 0
    fi
    [ -x "$PYTHON" ] || { echo "cubesql-test-server: $PYTHON not found; install python3" >&2; exit 1; }
    mkdir -p "$DIR" "$DIR/tmp"
    rm -rf "$DATADIR"
    mkdir -p "$DATADIR"
    rm -f "$PIDFILE"
    : >"$LOG"
    # Its SQLite's temporary files go to a folder of its own, as the MariaDB test server's do.
    TMPDIR="$DIR/tmp" SQLITE_TMPDIR="$DIR/tmp" "$PYTHON" "$root/scripts/cubesql_test_server.py" \
        --host 127.0.0.1 --port "$PORT" --data "$DATADIR" \
        --user "$TEST_USER" --password "$TEST_PASSWORD" \
        --pidfile "$PIDFILE" --log "$LOG" \
        </dev/null >>"$LOG" 2>&1 &
    local server_pid=$!

    local i
    for i in $(seq 1 40); do
        if [ -f "$PIDFILE" ] && port_answers; then
            print_env
            return 0
        fi
        if ! kill -0 "$server_pid" 2>/dev/null; then
            fail_with_log "the server exited during start-up"
        fi
        sleep 0.25
    done
    kill "$server_pid" 2>/dev/null || true
    fail_with_log "the server did not accept connections on port $PORT within 10 s"
}

do_stop() {
    local pid
    if ! pid="$(running_pid)"; then
        echo "cubesql-test-server: not running" >&2
        rm -f "$PIDFILE"
        return 0
    fi
    kill "$pid"
    local i
    for i in $(seq 1 40); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.25
    done
    if kill -0 "$pid" 2>/dev/null; then
        echo "cubesql-test-server: server $pid did not stop within 10 s" >&2
        exit 1
    fi
    rm -f "$PIDFILE"
}

case "${1:-}" in
    start) do_start ;;
    stop)  do_stop ;;
    env)   print_env ;;
    status) running_pid >/dev/null && port_answers ;;
    *)     echo "usage: $0 start|stop|env|status" >&2; exit 2 ;;
esac
