#!/usr/bin/env bash
# Builds the server (release) and runs it in the foreground on the embedded
# demo: a SQLite database and the demo front end, in the folder run/.
# Stop it with Ctrl+C.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
scripts/packages.sh

log="$ROOT/build/release-build.log"
mkdir -p build
if ! { cmake --preset release -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF && \
       cmake --build --preset release --target webserver; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "Build failed (log: $log)." >&2
  exit 1
fi

RUN="$ROOT/run"
mkdir -p "$RUN"
# The server writes workbooks under Excel/ in its working folder, and front
# ends download them through the HTML directory: the demo serves its working
# folder, with the front end's pages copied in at every start.
cp -f "$ROOT"/demo/html/* "$RUN"/
if [ ! -f "$RUN/demo.db" ]; then
  sqlite3 "$RUN/demo.db" < "$ROOT/demo/demo.sql"
fi
if [ ! -f "$RUN/webserver.ini" ]; then
  # A key of its own for this demo folder: the transport key is a secret.
  key="$(od -An -tx1 -N20 /dev/urandom | tr -d ' \n')"
  sed -e "s|@HTML@|$RUN/|" -e "s|@KEY@|$key|" "$ROOT/demo/webserver.ini.in" > "$RUN/webserver.ini"
  chmod 600 "$RUN/webserver.ini"
fi
# A demo folder made before served the pages from demo/html/.
sed -i "s|^HTMLDirectory=.*|HTMLDirectory=$RUN/|" "$RUN/webserver.ini"
cd "$RUN"
exec "$ROOT/build/release/src/host/webserver"
