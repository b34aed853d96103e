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
# The demo's pages, client module, template, database and configuration.
demo/install.sh "$RUN"
cd "$RUN"
exec "$ROOT/build/release/src/host/webserver"
