#!/usr/bin/env bash
# HTTP benchmark: our /getxml and our static files against nginx and PHP-FPM,
# all on 127.0.0.1, measured with wrk.
#
#   bench/http/http_bench.sh
#
# Settings (environment):
#   DURATION=8       seconds of every wrk run
#   ROUNDS=3         rounds; each runs every case once, the summary takes medians
#   CONNECTIONS=64   connections of the loaded runs (wrk -t$THREADS -c$CONNECTIONS)
#   THREADS=2        wrk threads of the loaded runs
#   MARIADB=yes      "no" leaves out the MariaDB cases
#   PHP_CHILDREN=16  PHP-FPM workers (pm = static)
#   KEEP=no          "yes" keeps the benchmark's folder (logs, configs, figures)
#
# Every case runs with $CONNECTIONS connections and then with one connection;
# with the defaults the whole script takes about nine minutes.
#
# The PHP peer opens the database and runs the statement like our /getxml,
# but checks no session: it is the cost of PHP, PDO and FastCGI alone.
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
PY=/usr/bin/python3
HELPER="$HERE/http_bench.py"

DURATION="${DURATION:-8}"
ROUNDS="${ROUNDS:-3}"
CONNECTIONS="${CONNECTIONS:-64}"
THREADS="${THREADS:-2}"
MARIADB="${MARIADB:-yes}"
PHP_CHILDREN="${PHP_CHILDREN:-16}"
KEEP="${KEEP:-no}"

STATIC_NAME=f100k.bin
STATIC_SIZE=102400
ITEM_ROWS=10
GETXML_SQL='select * from items'
GETXML_SQL_FORM='select%20*%20from%20items'

DIR=""              # the benchmark's folder (mktemp -d)
SERVER_PID=""       # our webserver
NGINX_PID=""        # nginx master
FPM_PID=""          # PHP-FPM master
MARIADB_STARTED=no  # whether this script started MariaDB
COMMANDS=()         # command lines, printed with the summary

say() { echo "-- $*"; }
die() { echo "http_bench: $*" >&2; exit 1; }
note_command() { COMMANDS+=("$*"); }

# ---------------------------------------------------------------- clean-up

stop_pid() {  # stop_pid PID NAME: TERM, then KILL after 10 s
  local pid="$1" name="$2"
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "http_bench: $name ($pid) did not stop, killing it" >&2
  kill -9 "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_pid "$SERVER_PID" webserver
  stop_pid "$NGINX_PID" nginx
  stop_pid "$FPM_PID" php-fpm
  if [ "$MARIADB_STARTED" = yes ]; then
    "$ROOT/scripts/mariadb.sh" stop || true
  fi
  if [ -n "$DIR" ] && [ -d "$DIR" ]; then
    if [ "$KEEP" = yes ] || [ "$status" != 0 ]; then
      echo "Benchmark folder kept: $DIR"
    else
      rm -rf "$DIR"
    fi
  fi
  exit "$status"
}

# ---------------------------------------------------------------- set-up

# The release build of the server, and the packages (wrk, nginx, PHP-FPM).
build_server() {
  "$ROOT/scripts/packages.sh"
  local log="$ROOT/build/http-bench-build.log"
  mkdir -p "$ROOT/build"
  if ! { cmake --preset release -DVELMORA_BUILD_BENCH=ON && \
         cmake --build --preset release --target webserver; } >"$log" 2>&1; then
    cat "$log" >&2
    die "build failed (log: $log)"
  fi
  WEBSERVER="$ROOT/build/release/src/host/webserver"
  [ -x "$WEBSERVER" ] || die "no $WEBSERVER"
  FPM_BIN="$(command -v php-fpm8.2 || echo /usr/sbin/php-fpm8.2)"
  [ -x "$FPM_BIN" ] || die "no php-fpm8.2"
}

# The folder with the SQLite database, the 100 KB file and the ports.
prepare_folder() {
  DIR="$(mktemp -d /tmp/velmora-http-bench.XXXXXX)"
  mkdir -p "$DIR/html" "$DIR/php" "$DIR/lua" "$DIR/wrk" "$DIR/nginx-temp"
  { cat "$ROOT/demo/demo.sql"; "$PY" "$HELPER" items-sql "$ITEM_ROWS"; } | sqlite3 "$DIR/demo.db"
  "$PY" "$HELPER" static-file "$DIR/html/$STATIC_NAME" "$STATIC_SIZE"
  cp "$HERE/getxml.php" "$DIR/php/getxml.php"
  SERVER_PORT="$("$PY" "$HELPER" free-port)"
  NGINX_PORT="$("$PY" "$HELPER" free-port)"
  while [ "$NGINX_PORT" = "$SERVER_PORT" ]; do NGINX_PORT="$("$PY" "$HELPER" free-port)"; done
  TRANSPORT_KEY="$(od -An -tx1 -N20 /dev/urandom | tr -d ' \n')"
  RESULTS="$DIR/results.jsonl"
  : >"$RESULTS"
  say "folder $DIR; our server on port $SERVER_PORT, nginx on $NGINX_PORT"
}

# The private MariaDB of the tests (started here when it is not running) and
# the velmora_bench database: the same items table and a users table.
start_mariadb() {
  [ "$MARIADB" = yes ] || return 0
  local base="${VELMORA_MARIADB_DIR:-$ROOT/build/mariadb}"
  if ! { [ -f "$base/mysqld.pid" ] && kill -0 "$(cat "$base/mysqld.pid")" 2>/dev/null; }; then
    MARIADB_STARTED=yes
    say "starting MariaDB (scripts/mariadb.sh start)"
  fi
  eval "$("$ROOT/scripts/mariadb.sh" start)"
  note_command "eval \"\$(scripts/mariadb.sh start)\"   # MariaDB on $VELMORA_MYSQL_HOST:$VELMORA_MYSQL_PORT"
  {
    echo "DROP DATABASE IF EXISTS velmora_bench;"
    echo "CREATE DATABASE velmora_bench CHARACTER SET utf8mb4;"
    echo "USE velmora_bench;"
    echo "CREATE TABLE users (username VARCHAR(64) PRIMARY KEY, password TEXT NOT NULL);"
    echo "INSERT INTO users VALUES ('demo', 'demo');"
    "$PY" "$HELPER" items-sql "$ITEM_ROWS"
  } | mariadb --no-defaults --socket="$VELMORA_MYSQL_SOCKET" -uroot
}

# Our server, from the folder, with its webserver.ini.
start_webserver() {
  {
    echo "HTMLDirectory=$DIR/html/"
    echo "Port=$SERVER_PORT"
    if [ "$MARIADB" = yes ]; then echo "DatabaseCount=2"; else echo "DatabaseCount=1"; fi
    echo "DatabaseType1=sqlite-3"
    echo "DatabaseServerIP1="
    echo "DatabaseName1=$DIR/demo.db"
    echo "DatabaseUser1="
    echo "DatabasePassword1="
    if [ "$MARIADB" = yes ]; then
      echo "DatabaseType2=mysql-5"
      echo "DatabaseServerIP2=$VELMORA_MYSQL_HOST:$VELMORA_MYSQL_PORT"
      echo "DatabaseName2=velmora_bench"
      echo "DatabaseUser2=$VELMORA_MYSQL_USER"
      echo "DatabasePassword2=$VELMORA_MYSQL_PASSWORD"
    fi
    echo "UserDatabase=demo"
    echo "UserTable=users"
    echo "UserNameField=username"
    echo "UserPasswordField=password"
    echo "ApplicationCount=0"
    echo "DefaultCompressAndEncrypt=no"
    echo "Debug=no"
    echo "TransportKey=$TRANSPORT_KEY"
  } >"$DIR/webserver.ini"
  chmod 600 "$DIR/webserver.ini"
  # Standard output mirrors the log; the server writes webserver.log itself.
  (cd "$DIR" && exec "$WEBSERVER" >"$DIR/webserver.out" 2>&1) &
  SERVER_PID=$!
  note_command "cd $DIR && $WEBSERVER > webserver.out   # reads ./webserver.ini, writes ./webserver.log"
  wait_for_port "$SERVER_PORT" "$SERVER_PID" "our server (log: $DIR/webserver.out)"
}

# PHP-FPM: Debian's binary with our php.ini only (PHP_INI_SCAN_DIR empty).
start_php_fpm() {
  # PHP-FPM takes no empty env[] values: placeholders when MariaDB is left out.
  local dsn="none" user="none" password="none"
  if [ "$MARIADB" = yes ]; then
    dsn="mysql:host=$VELMORA_MYSQL_HOST;port=$VELMORA_MYSQL_PORT;dbname=velmora_bench"
    user="$VELMORA_MYSQL_USER"
    password="$VELMORA_MYSQL_PASSWORD"
  fi
  sed -e "s|@DIR@|$DIR|g" -e "s|@CHILDREN@|$PHP_CHILDREN|g" -e "s|@MYSQL_DSN@|$dsn|g" \
      -e "s|@MYSQL_USER@|$user|g" -e "s|@MYSQL_PASSWORD@|$password|g" \
      "$HERE/php-fpm.conf.in" >"$DIR/php-fpm.conf"
  # As root PHP-FPM refuses to start without -R (or a pool user to switch to).
  local as_root=()
  if [ "$(id -u)" = 0 ]; then as_root=(-R); fi
  local cmd=("$FPM_BIN" -c "$HERE/php.ini" -y "$DIR/php-fpm.conf" -F "${as_root[@]}")
  PHP_INI_SCAN_DIR='' "${cmd[@]}" >"$DIR/php-fpm.out" 2>&1 &
  FPM_PID=$!
  note_command "PHP_INI_SCAN_DIR= ${cmd[*]}"
  for _ in $(seq 1 50); do
    [ -S "$DIR/php-fpm.sock" ] && return 0
    kill -0 "$FPM_PID" 2>/dev/null || break
    sleep 0.1
  done
  cat "$DIR/php-fpm.out" "$DIR/php-fpm.log" >&2 2>/dev/null || true
  die "PHP-FPM did not start"
}

# nginx: 2 workers; /ok, the static file and /php/getxml.php.
start_nginx() {
  local user_line=""
  # A master running as root switches its workers to nobody, who may not
  # read the folder: keep them as the user running the benchmark.
  if [ "$(id -u)" = 0 ]; then user_line="user $(id -un) $(id -gn);"; fi
  sed -e "s|@DIR@|$DIR|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@USER_LINE@|$user_line|" \
      "$HERE/nginx.conf.in" >"$DIR/nginx.conf"
  local cmd=(nginx -p "$DIR" -e "$DIR/nginx-error.log" -c "$DIR/nginx.conf")
  "${cmd[@]}" >"$DIR/nginx.out" 2>&1 &
  NGINX_PID=$!
  note_command "${cmd[*]}"
  wait_for_port "$NGINX_PORT" "$NGINX_PID" "nginx (log: $DIR/nginx-error.log)"
}

wait_for_port() {  # wait_for_port PORT PID NAME: until the static file answers
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/$STATIC_NAME"; then return 0; fi
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  die "$3 did not start"
}

# ---------------------------------------------------------------- requests

# Logs in to our server; sets SESSION.
login() {
  local answer
  answer="$(curl -s -d 'user=demo&password=demo' "http://127.0.0.1:$SERVER_PORT/login")"
  SESSION="$(sed -n 's|.*<session>\(.*\)</session>.*|\1|p' <<<"$answer")"
  [ -n "$SESSION" ] || die "login failed: $answer"
}

# The body of a /getxml request in the transport form (compress + encrypt).
transport_body() {
  local db="$1"
  echo "database=$("$PY" "$HELPER" encode "$TRANSPORT_KEY" "$db")&sql=$("$PY" "$HELPER" encode "$TRANSPORT_KEY" "$GETXML_SQL")&session=$SESSION&compress=yes&encrypt=yes"
}

# The wrk scripts of every case; they carry the session, so they are written
# again after every login.
write_lua_scripts() {
  local lua="$PY $HELPER lua"
  $lua "$DIR/lua/get.lua" GET
  $lua "$DIR/lua/get_cookie.lua" GET --header "Cookie: IDHTTPSESSIONID=$SESSION"
  $lua "$DIR/lua/getxml_cookie.lua" POST --header "Cookie: IDHTTPSESSIONID=$SESSION" \
    --body "database=demo&sql=$GETXML_SQL_FORM"
  $lua "$DIR/lua/getxml_field.lua" POST --body "database=demo&sql=$GETXML_SQL_FORM&session=$SESSION"
  $lua "$DIR/lua/getxml_transport.lua" POST --body "$(transport_body demo)"
  $lua "$DIR/lua/php_sqlite.lua" POST --body "database=demo&sql=$GETXML_SQL_FORM"
  if [ "$MARIADB" = yes ]; then
    $lua "$DIR/lua/getxml_mariadb.lua" POST --header "Cookie: IDHTTPSESSIONID=$SESSION" \
      --body "database=velmora_bench&sql=$GETXML_SQL_FORM"
    $lua "$DIR/lua/php_mariadb.lua" POST --body "database=velmora_bench&sql=$GETXML_SQL_FORM"
  fi
}

# Checks once with curl that every case answers what it should: the same
# XML from our server in every mode and from PHP, equal sizes, and the
# transport form decoding to the plain answer.
check_answers() {
  local ours="http://127.0.0.1:$SERVER_PORT" theirs="http://127.0.0.1:$NGINX_PORT"
  local form=(-H 'Content-Type: application/x-www-form-urlencoded')
  local c="$DIR/check"
  mkdir -p "$c"
  curl -sf "${form[@]}" -H "Cookie: IDHTTPSESSIONID=$SESSION" -d "database=demo&sql=$GETXML_SQL_FORM" \
    "$ours/getxml" -o "$c/cookie.xml" || die "our /getxml (cookie) failed"
  curl -sf "${form[@]}" -d "database=demo&sql=$GETXML_SQL_FORM&session=$SESSION" \
    "$ours/getxml" -o "$c/field.xml" || die "our /getxml (field) failed"
  curl -sf "${form[@]}" -d "$(transport_body demo)" "$ours/getxml" -o "$c/transport.hex" \
    || die "our /getxml (compress+encrypt) failed"
  curl -sf "${form[@]}" -d "database=demo&sql=$GETXML_SQL_FORM" \
    "$theirs/php/getxml.php" -o "$c/php.xml" || die "PHP /getxml failed: $(cat "$DIR/php-fpm.log")"
  curl -sf "$theirs/ok" -o "$c/ok" || die "nginx /ok failed"
  curl -sf "$theirs/$STATIC_NAME" -o "$c/nginx.bin" || die "nginx static file failed"
  curl -sf -H "Cookie: IDHTTPSESSIONID=$SESSION" "$ours/$STATIC_NAME" -o "$c/ours.bin" \
    || die "our static file failed"

  grep -q '^<ListData>' "$c/cookie.xml" || die "our /getxml answered: $(head -c 300 "$c/cookie.xml")"
  [ "$(grep -c '<Record>' "$c/cookie.xml")" = "$ITEM_ROWS" ] || die "our /getxml did not answer $ITEM_ROWS rows"
  cmp -s "$c/cookie.xml" "$c/field.xml" || die "cookie and field answers differ"
  grep -qE '^[0-9A-F]+$' "$c/transport.hex" || die "compress+encrypt answer is not upper-case hex"
  "$PY" "$HELPER" decode "$TRANSPORT_KEY" <"$c/transport.hex" >"$c/transport.xml"
  cmp -s "$c/cookie.xml" "$c/transport.xml" || die "the compress+encrypt answer does not decode to the plain one"
  cmp -s "$c/nginx.bin" "$DIR/html/$STATIC_NAME" || die "nginx's static file differs"
  cmp -s "$c/ours.bin" "$DIR/html/$STATIC_NAME" || die "our static file differs"
  say "/getxml body: ours $(stat -c %s "$c/cookie.xml") bytes, PHP (SQLite) $(stat -c %s "$c/php.xml") bytes;" \
      "compress+encrypt: $(stat -c %s "$c/transport.hex") hex digits, decodes to the plain answer"
  cmp -s "$c/cookie.xml" "$c/php.xml" || die "PHP's answer differs from ours (see $c)"

  if [ "$MARIADB" = yes ]; then
    curl -sf "${form[@]}" -H "Cookie: IDHTTPSESSIONID=$SESSION" -d "database=velmora_bench&sql=$GETXML_SQL_FORM" \
      "$ours/getxml" -o "$c/mariadb.xml" || die "our /getxml (MariaDB) failed"
    curl -sf "${form[@]}" -d "database=velmora_bench&sql=$GETXML_SQL_FORM" \
      "$theirs/php/getxml.php" -o "$c/php_mariadb.xml" || die "PHP /getxml (MariaDB) failed"
    say "/getxml body (MariaDB): ours $(stat -c %s "$c/mariadb.xml") bytes, PHP $(stat -c %s "$c/php_mariadb.xml") bytes"
    cmp -s "$c/mariadb.xml" "$c/php_mariadb.xml" || die "PHP's MariaDB answer differs from ours (see $c)"
  fi
}

# ---------------------------------------------------------------- load

# CASES: name|label|base (ours/nginx)|path|wrk script
define_cases() {
  CASES=(
    "nginx_ok|nginx return 200|nginx|/ok|get.lua"
    "nginx_static|nginx static 100 KB|nginx|/$STATIC_NAME|get_cookie.lua"
    "our_static|our static 100 KB|ours|/$STATIC_NAME|get_cookie.lua"
    "php_sqlite|PHP-FPM /getxml (SQLite)|nginx|/php/getxml.php|php_sqlite.lua"
    "getxml_cookie|our /getxml (cookie)|ours|/getxml|getxml_cookie.lua"
    "getxml_field|our /getxml (field)|ours|/getxml|getxml_field.lua"
    "getxml_transport|our /getxml (compress+encrypt)|ours|/getxml|getxml_transport.lua"
  )
  if [ "$MARIADB" = yes ]; then
    CASES+=(
      "php_mariadb|PHP-FPM /getxml (MariaDB)|nginx|/php/getxml.php|php_mariadb.lua"
      "getxml_mariadb|our /getxml (MariaDB)|ours|/getxml|getxml_mariadb.lua"
    )
  fi
}

# run_wrk ROUND NAME LABEL URL SCRIPT THREADS CONNECTIONS
run_wrk() {
  local round="$1" name="$2" label="$3" url="$4" script="$5" threads="$6" conns="$7"
  local cmd=(wrk "-t$threads" "-c$conns" "-d${DURATION}s" --latency -s "$DIR/lua/$script" "$url")
  local out="$DIR/wrk/$name-c$conns-r$round.txt"
  if [ "$round" = 1 ]; then note_command "${cmd[*]}"; fi
  "${cmd[@]}" >"$out" 2>&1 || { cat "$out" >&2; die "wrk failed for $label"; }
  "$PY" "$HELPER" record "$RESULTS" "$name" "$label" "$conns" "$round" <"$out"
}

# After a case of ours: the same request still answers rows. Requests without
# a cookie start an HTTP session each, and the server ends the least recently
# used ones beyond its ceiling (MaxHttpSessions), which logs out a session
# that was not used for a while; a case measured after that would measure
# error answers.
check_still_rows() {
  local label="$1" script="$2" answer
  local body
  body="$(sed -n 's/^wrk\.body *= *"\(.*\)"$/\1/p' "$DIR/lua/$script")"
  local cookie=()
  if grep -q 'headers\["Cookie"\]' "$DIR/lua/$script"; then cookie=(-H "Cookie: IDHTTPSESSIONID=$SESSION"); fi
  answer="$(curl -s "${cookie[@]}" -H 'Content-Type: application/x-www-form-urlencoded' -d "$body" \
    "http://127.0.0.1:$SERVER_PORT/getxml" | head -c 200)"
  case "$answer" in
    "<ListData>"*|[0-9A-F][0-9A-F]*) ;;
    *) die "$label answered no rows after its run: $answer" ;;
  esac
}

# Every round runs every case, first loaded and then with one connection.
# Cases of ours log in afresh first (see check_still_rows).
run_rounds() {
  local round entry name label base path script url
  for round in $(seq 1 "$ROUNDS"); do
    say "round $round of $ROUNDS"
    login
    write_lua_scripts
    for entry in "${CASES[@]}"; do
      IFS='|' read -r name label base path script <<<"$entry"
      if [ "$base" = ours ]; then
        url="http://127.0.0.1:$SERVER_PORT$path"
        login
        write_lua_scripts
      else
        url="http://127.0.0.1:$NGINX_PORT$path"
      fi
      run_wrk "$round" "$name" "$label" "$url" "$script" "$THREADS" "$CONNECTIONS"
      run_wrk "$round" "$name" "$label" "$url" "$script" 1 1
      if [ "$path" = /getxml ]; then check_still_rows "$label" "$script"; fi
    done
  done
}

# Once our server has stopped (its log is complete): every /getxml request
# that wrk saw answered has its request line in webserver.log (requests
# still in flight when a run ended are logged too), and every obtained
# connection was released.
check_log_lines() {
  stop_pid "$SERVER_PID" webserver
  SERVER_PID=""
  local log="$DIR/webserver.log" answers logged obtained released
  answers="$("$PY" "$HELPER" answered "$RESULTS" getxml_)"
  logged="$(grep -c 'POST /getxml HTTP/1.1 (SessionID: ' "$log" || true)"
  obtained="$(grep -c ': Obtained connection to ' "$log" || true)"
  released="$(grep -c ': Released connection from ' "$log" || true)"
  LOG_CHECK="webserver.log: $logged /getxml request lines for $answers answers that wrk counted; $obtained connections obtained, $released released"
  say "$LOG_CHECK"
  [ "$logged" -ge "$answers" ] || die "log lines are missing: $LOG_CHECK"
  [ "$obtained" = "$released" ] || die "obtained and released connections differ: $LOG_CHECK"
}

print_summary() {
  echo
  echo "== Summary"
  echo "Load average (1, 5, 15 min) at the first run: $LOAD_BEFORE; after the last: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "(every process on the machine competes with the servers and wrk for the 2 cores)"
  "$PY" "$HELPER" summary "$RESULTS"
  echo
  echo "Log: $LOG_CHECK (none dropped)"
  echo
  echo "Commands:"
  local c
  for c in "${COMMANDS[@]}"; do echo "  $c"; done
  echo
  echo "Requests of the wrk scripts (session of the last round):"
  for f in "$DIR"/lua/*.lua; do
    echo "  $(basename "$f"): $(grep -E '^wrk\.(method|headers|body)' "$f" | sed 's/^wrk\.//' | cut -c1-160 | paste -sd ' ' -)"
  done
}

# ---------------------------------------------------------------- main

main() {
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  cd "$ROOT"
  build_server
  prepare_folder
  start_mariadb
  start_webserver
  start_php_fpm
  start_nginx
  login
  write_lua_scripts
  check_answers
  define_cases
  say "${#CASES[@]} cases, ${ROUNDS} rounds, ${DURATION} s a run (-t$THREADS -c$CONNECTIONS, then -t1 -c1)"
  LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"
  run_rounds
  check_log_lines
  print_summary
}

main "$@"
