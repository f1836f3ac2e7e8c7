#!/usr/bin/env bash
# A private, throwaway MariaDB server for the tests.
#
#   scripts/mariadb-test-server.sh start   start it (or, if running, just print the env)
#   scripts/mariadb-test-server.sh stop    shut it down
#   scripts/mariadb-test-server.sh env     print the variables the tests read
#   scripts/mariadb-test-server.sh status  exit 0 when it is running and answers
#
# Data directory, temporary folder, socket, pid file and log live under
# $BRELVO_MARIADB_DIR (default /tmp/brelvo-mariadb); TCP on 127.0.0.1:$BRELVO_MARIADB_PORT (default 33306),
# and on [::1] at the same port when the machine has an IPv6 loopback. The server
# offers TLS with a self-signed certificate made here with openssl (it is not
# verified by the program; see the README).
# Typical use:  eval "$(scripts/mariadb-test-server.sh start)"
set -euo pipefail

DIR="${BRELVO_MARIADB_DIR:-/tmp/brelvo-mariadb}"
PORT="${BRELVO_MARIADB_PORT:-33306}"
DATADIR="$DIR/data"
SOCKET="$DIR/mariadb.sock"
PIDFILE="$DIR/mariadb.pid"
LOG="$DIR/mariadb.err"
# The server's own temporary folder: at every start (the install step too) a server
# deletes every "#sql..." file in its temporary folder, so in the system's one it would
# delete those of any other MariaDB server on the machine, and they ours.
SERVER_TMPDIR="$DIR/tmp"
TEST_USER=brelvo
TEST_PASSWORD=brelvo-pw

find_bin() {
    local name
    for name in "$@"; do
        if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
        if [ -x "/usr/sbin/$name" ]; then echo "/usr/sbin/$name"; return 0; fi
    done
    echo "mariadb-test-server: none of [$*] found; install the mariadb-server package" >&2
    exit 1
}

TLSDIR="$DIR/tls"
LISTENFILE="$DIR/listen"

print_env() {
    local ipv6=0
    if [ -f "$LISTENFILE" ] && grep -q '::1' "$LISTENFILE"; then ipv6=1; fi
    echo "export BRELVO_TEST_MYSQL_HOST=127.0.0.1:$PORT BRELVO_TEST_MYSQL_USER=$TEST_USER BRELVO_TEST_MYSQL_PASSWORD=$TEST_PASSWORD BRELVO_TEST_MYSQL_IPV6=$ipv6"
}

# The addresses to listen on: IPv4 loopback, and IPv6 loopback when the machine has one
# (a server told to bind an address that does not exist does not start).
listen_addresses() {
    if [ -r /proc/net/if_inet6 ] && grep -q '^0\{31\}1 ' /proc/net/if_inet6; then
        echo "127.0.0.1,::1"
    else
        echo "127.0.0.1"
    fi
}

# A self-signed certificate for the server's TLS, made once per data directory.
make_certificate() {
    [ -s "$TLSDIR/server-cert.pem" ] && [ -s "$TLSDIR/server-key.pem" ] && return 0
    command -v openssl >/dev/null 2>&1 || { echo "mariadb-test-server: openssl not found; install the openssl package" >&2; exit 1; }
    mkdir -p "$TLSDIR"
    if ! openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=brelvo-test-server" \
            -keyout "$TLSDIR/server-key.pem" -out "$TLSDIR/server-cert.pem" >"$TLSDIR/openssl.log" 2>&1; then
        cat "$TLSDIR/openssl.log" >&2
        echo "mariadb-test-server: openssl could not make the test certificate" >&2
        exit 1
    fi
    chmod 600 "$TLSDIR/server-key.pem"
}

client() {
    "$CLIENT" --no-defaults --protocol=socket --socket="$SOCKET" -uroot "$@"
}

is_running() {
    [ -f "$PIDFILE" ] || return 1
    local pid
    pid="$(cat "$PIDFILE" 2>/dev/null || true)"
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
    CLIENT="$(find_bin mariadb mysql)"
    client -e 'SELECT 1' >/dev/null 2>&1
}

fail_with_log() {
    echo "mariadb-test-server: $1" >&2
    if [ -f "$LOG" ]; then
        echo "---- server error log ($LOG) ----" >&2
        tail -n 60 "$LOG" >&2
        echo "---------------------------------" >&2
    fi
    exit 1
}

do_start() {
    if is_running; then
        print_env
        return 0
    fi
    local MARIADBD INSTALL_DB
    MARIADBD="$(find_bin mariadbd mysqld)"
    INSTALL_DB="$(find_bin mariadb-install-db mysql_install_db)"
    CLIENT="$(find_bin mariadb mysql)"

    mkdir -p "$DIR" "$SERVER_TMPDIR"
    if [ ! -d "$DATADIR/mysql" ]; then
        rm -rf "$DATADIR"
        mkdir -p "$DATADIR"
        if ! TMPDIR="$SERVER_TMPDIR" "$INSTALL_DB" --no-defaults --auth-root-authentication-method=normal \
                --datadir="$DATADIR" --tmpdir="$SERVER_TMPDIR" $( [ "$(id -u)" = 0 ] && echo --user=root ) \
                >"$DIR/install.log" 2>&1; then
            cat "$DIR/install.log" >&2
            fail_with_log "mariadb-install-db failed"
        fi
    fi

    make_certificate
    local listen
    listen="$(listen_addresses)"
    echo "$listen" >"$LISTENFILE"

    local user_opt=()
    if [ "$(id -u)" = 0 ]; then user_opt=(--user=root); fi
    rm -f "$SOCKET" "$PIDFILE"
    TMPDIR="$SERVER_TMPDIR" "$MARIADBD" --no-defaults "${user_opt[@]}" \
        --datadir="$DATADIR" --tmpdir="$SERVER_TMPDIR" --socket="$SOCKET" --pid-file="$PIDFILE" \
        --log-error="$LOG" --bind-address="$listen" --port="$PORT" \
        --ssl-cert="$TLSDIR/server-cert.pem" --ssl-key="$TLSDIR/server-key.pem" \
        --skip-name-resolve --innodb-buffer-pool-size=32M \
        --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
        >/dev/null 2>&1 &
    local server_pid=$!

    local i
    for i in $(seq 1 60); do
        if client -e 'SELECT 1' >/dev/null 2>&1; then break; fi
        if ! kill -0 "$server_pid" 2>/dev/null; then
            fail_with_log "the server exited during start-up"
        fi
        sleep 0.5
    done
    if ! client -e 'SELECT 1' >/dev/null 2>&1; then
        fail_with_log "the server did not accept connections within 30 s"
    fi

    client <<SQL
CREATE USER IF NOT EXISTS '$TEST_USER'@'127.0.0.1' IDENTIFIED BY '$TEST_PASSWORD';
CREATE USER IF NOT EXISTS '$TEST_USER'@'localhost' IDENTIFIED BY '$TEST_PASSWORD';
CREATE USER IF NOT EXISTS '$TEST_USER'@'::1' IDENTIFIED BY '$TEST_PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO '$TEST_USER'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$TEST_USER'@'localhost' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$TEST_USER'@'::1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
    print_env
}

do_stop() {
    if [ ! -f "$PIDFILE" ]; then
        echo "mariadb-test-server: not running" >&2
        return 0
    fi
    local pid
    pid="$(cat "$PIDFILE" 2>/dev/null || true)"
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid"
        local i
        for i in $(seq 1 60); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.5
        done
        if kill -0 "$pid" 2>/dev/null; then
            echo "mariadb-test-server: server $pid did not stop within 30 s" >&2
            exit 1
        fi
    fi
    rm -f "$PIDFILE" "$SOCKET"
}

case "${1:-}" in
    start) do_start ;;
    stop)  do_stop ;;
    env)   print_env ;;
    status) is_running ;;
    *)     echo "usage: $0 start|stop|env|status" >&2; exit 2 ;;
esac
