#!/usr/bin/env bash
# Runs the whole test suite under ThreadSanitizer (outside CI; allow ~30 min).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
scripts/packages.sh
cmake --preset tsan >/dev/null && cmake --build --preset tsan
trap '"$ROOT/scripts/mariadb.sh" stop' EXIT
eval "$(scripts/mariadb.sh start)"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
ctest --preset tsan "$@"
