#!/usr/bin/env bash
# Builds everything with AddressSanitizer + UndefinedBehaviorSanitizer,
# starts a private MariaDB server, runs the whole test suite, and stops the
# server again.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
scripts/packages.sh

log="$ROOT/build/asan-build.log"
mkdir -p build
if ! { cmake --preset asan && cmake --build --preset asan; } >"$log" 2>&1; then
  tail -n 200 "$log" >&2
  echo "Build failed (log: $log)." >&2
  exit 1
fi

# The layers and the formatting, before the tests.
scripts/deps-graph.sh "$ROOT/build/asan" >/dev/null
scripts/format.sh --check

# The JavaScript client's packages, exactly as its lock file names them.
(cd clients/js && npm ci --silent --no-audit --no-fund)
# The browser test's playwright-core; it drives Debian's chromium and
# downloads no browser of its own.
(cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --silent --no-audit --no-fund)

trap '"$ROOT/scripts/mariadb.sh" stop' EXIT
eval "$(scripts/mariadb.sh start)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --preset asan "$@"
