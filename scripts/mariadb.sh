#!/usr/bin/env bash
# Starts or stops a private MariaDB server for the tests: its own data folder
# under build/mariadb, listening on 127.0.0.1 only. The server writes files
# (SELECT ... INTO OUTFILE, the backup's data files) only below
# build/mariadb/files, which the backup tests use as their backup folders.
#   scripts/mariadb.sh start   -> prints "export VELMORA_MYSQL_..." lines
#   scripts/mariadb.sh stop
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BASE="${VELMORA_MARIADB_DIR:-$ROOT/build/mariadb}"
PORT="${VELMORA_MYSQL_PORT:-33071}"
DATA="$BASE/data"
SOCK="$BASE/mysqld.sock"
PIDFILE="$BASE/mysqld.pid"
FILES="$BASE/files"
USER_NAME=velmora_test
USER_PASSWORD=velmora_test_pw
DB_NAME=velmora_test

run_as=()
if [ "$(id -u)" = 0 ]; then run_as=(--user=root); fi

start() {
  mkdir -p "$BASE" "$FILES"
  if [ -f "$PIDFILE" ] && kill -0 "$(cat "$PIDFILE")" 2>/dev/null; then
    # A server started by an older copy of this script may lack an option
    # the tests rely on: start it again with today's.
    priv="$(mariadb --no-defaults --socket="$SOCK" -uroot -N -B \
              -e 'SELECT @@secure_file_priv' 2>/dev/null || true)"
    if [ "$priv" != "$FILES/" ]; then
      stop
      start
      return
    fi
  else
    if [ ! -d "$DATA/mysql" ]; then
      rm -rf "$DATA"
      mariadb-install-db --no-defaults "${run_as[@]}" --datadir="$DATA" \
        --auth-root-authentication-method=normal --skip-test-db >"$BASE/install.log" 2>&1 \
        || { echo "mariadb-install-db failed, see $BASE/install.log" >&2; exit 1; }
    fi
    mariadbd --no-defaults "${run_as[@]}" --datadir="$DATA" --port="$PORT" \
      --bind-address=127.0.0.1 --socket="$SOCK" --pid-file="$PIDFILE" \
      --max-connections=1200 --skip-name-resolve --innodb-buffer-pool-size=64M \
      --secure-file-priv="$FILES" --log-error="$BASE/error.log" >/dev/null 2>&1 &
    for _ in $(seq 1 120); do
      if mariadb-admin --no-defaults --socket="$SOCK" -uroot ping >/dev/null 2>&1; then break; fi
      sleep 0.5
    done
    mariadb-admin --no-defaults --socket="$SOCK" -uroot ping >/dev/null 2>&1 \
      || { echo "MariaDB did not start, see $BASE/error.log" >&2; exit 1; }
  fi
  mariadb --no-defaults --socket="$SOCK" -uroot <<SQL
CREATE DATABASE IF NOT EXISTS $DB_NAME CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS '$USER_NAME'@'127.0.0.1' IDENTIFIED BY '$USER_PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO '$USER_NAME'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
  echo "export VELMORA_MYSQL_HOST=127.0.0.1 VELMORA_MYSQL_PORT=$PORT VELMORA_MYSQL_USER=$USER_NAME VELMORA_MYSQL_PASSWORD=$USER_PASSWORD VELMORA_MYSQL_DATABASE=$DB_NAME VELMORA_MYSQL_SOCKET=$SOCK VELMORA_MYSQL_FILES=$FILES"
}

stop() {
  if [ -f "$PIDFILE" ]; then
    pid="$(cat "$PIDFILE")"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
  fi
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
