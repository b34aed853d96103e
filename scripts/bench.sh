#!/usr/bin/env bash
# Builds the release preset and runs every benchmark, printing its figures.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
scripts/packages.sh
cmake --preset release -DVELMORA_BUILD_BENCH=ON >/dev/null
cmake --build --preset release
for b in build/release/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
for s in bench/*.sh; do
  [ -x "$s" ] && { echo "== $(basename "$s")"; "$s"; }
done
