#!/usr/bin/env bash
# A private MariaDB server for the tests: data folder under a temporary
# directory, 127.0.0.1:3306 only (the store's port is fixed), one database
# with the schema and one user with a password.
#
#   mysql-test-server.sh run CMD...  start, run CMD with the QUELM_TEST_MYSQL_*
#                                    variables set, stop and remove; CMD's status
#   mysql-test-server.sh start|stop|restart|env
#                                    the server of $QUELM_TEST_MYSQL_DIR
#                                    (default: a fixed folder under $TMPDIR)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SELF="$ROOT/scripts/mysql-test-server.sh"
HOST=127.0.0.1
PORT=3306
DB=quelm_test
USER_NAME=quelm_test
# Reachable only on the loopback interface, for the lifetime of one test run.
PASSWORD='quelm-test-pw'

DIR=${QUELM_TEST_MYSQL_DIR:-${TMPDIR:-/tmp}/quelm-mysql-test}
DATA="$DIR/data"
SOCKET="$DIR/mysqld.sock"
PIDFILE="$DIR/mysqld.pid"
ERRLOG="$DIR/mysqld.err"

RUN_AS=()
if [ "$(id -u)" -eq 0 ]; then
  RUN_AS=(--user=root)
fi

die() { echo "mysql-test-server: $*" >&2; exit 1; }

port_taken() { (exec 3<>"/dev/tcp/$HOST/$PORT") 2>/dev/null; }

running() { [ -f "$PIDFILE" ] && kill -0 "$(cat "$PIDFILE")" 2>/dev/null; }

as_root() { mariadb --no-defaults --socket="$SOCKET" -uroot "$@"; }

start_server() {
  if running; then return 0; fi
  if port_taken; then
    local left
    left=$(pgrep -a -f 'mariadbd .*--datadir=.*quelm-mysql' || true)
    if [ -n "$left" ]; then
      die "port $PORT on $HOST is taken by a test server of an earlier run; stop it (kill PID) and try again:
$left"
    fi
    die "port $PORT on $HOST is taken (a system MariaDB or MySQL?); the tests need it for their own server. Stop it and try again."
  fi
  mkdir -p "$DIR/tmp"
  chmod 700 "$DIR"
  mariadbd --no-defaults --datadir="$DATA" --socket="$SOCKET" --pid-file="$PIDFILE" \
    --log-error="$ERRLOG" --tmpdir="$DIR/tmp" --port="$PORT" --bind-address="$HOST" \
    --skip-name-resolve --innodb-buffer-pool-size=32M --innodb-flush-log-at-trx-commit=2 \
    "${RUN_AS[@]}" </dev/null >/dev/null 2>&1 &
  local pid=$!
  # Wait for the server to answer or to die; the slow sanitizer runs do not
  # matter here, a cold start takes a few seconds.
  for _ in $(seq 1 300); do
    if mariadb-admin --no-defaults --socket="$SOCKET" -uroot ping >/dev/null 2>&1; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      if grep -q -i 'address already in use' "$ERRLOG" 2>/dev/null; then
        die "port $PORT on $HOST is taken; the tests need it for their own server."
      fi
      tail -n 20 "$ERRLOG" >&2 || true
      die "the server did not start (log: $ERRLOG)"
    fi
    sleep 0.2
  done
  die "the server did not answer within a minute (log: $ERRLOG)"
}

create_database() {
  mkdir -p "$DIR"
  mariadb-install-db --no-defaults --auth-root-authentication-method=normal --skip-test-db \
    --datadir="$DATA" "${RUN_AS[@]}" >"$DIR/install.log" 2>&1 ||
    { cat "$DIR/install.log" >&2; die "mariadb-install-db failed"; }
  start_server
  # root only through the private socket; the tests' user only on loopback.
  as_root <<SQL
DELETE FROM mysql.global_priv WHERE NOT (User = 'root' AND Host = 'localhost') AND User <> 'mariadb.sys';
FLUSH PRIVILEGES;
CREATE DATABASE $DB;
CREATE USER '$USER_NAME'@'127.0.0.1' IDENTIFIED BY '$PASSWORD';
GRANT SELECT, INSERT, UPDATE, DELETE ON $DB.* TO '$USER_NAME'@'127.0.0.1';
SQL
  as_root "$DB" <"$ROOT/sql/schema.sql"
}

cmd_start() {
  if [ -d "$DATA/mysql" ]; then start_server; else create_database; fi
}

cmd_stop() {
  running || return 0
  local pid
  pid=$(cat "$PIDFILE")
  kill "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
}

cmd_env() {
  cat <<ENV
export QUELM_TEST_MYSQL_DIR='$DIR'
export QUELM_TEST_MYSQL_HOST='$HOST'
export QUELM_TEST_MYSQL_DB='$DB'
export QUELM_TEST_MYSQL_USER='$USER_NAME'
export QUELM_TEST_MYSQL_PASS='$PASSWORD'
export QUELM_TEST_MYSQL_CTL='$SELF'
ENV
}

cmd_run() {
  [ $# -gt 0 ] || die "run needs a command"
  DIR=$(mktemp -d "${TMPDIR:-/tmp}/quelm-mysql.XXXXXX")
  DATA="$DIR/data" SOCKET="$DIR/mysqld.sock" PIDFILE="$DIR/mysqld.pid" ERRLOG="$DIR/mysqld.err"
  trap 'cmd_stop; rm -rf "$DIR"' EXIT
  trap 'exit 130' INT TERM
  cmd_start
  eval "$(cmd_env)"
  local status=0
  "$@" || status=$?
  return "$status"
}

case "${1:-}" in
  run) shift; cmd_run "$@" ;;
  start) cmd_start ;;
  stop) cmd_stop ;;
  restart) cmd_stop; start_server ;;
  env) cmd_env ;;
  *) echo "usage: $0 run CMD... | start | stop | restart | env" >&2; exit 2 ;;
esac
