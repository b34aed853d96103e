#!/usr/bin/env bash
# Runs every libFuzzer target for a fixed time each (default 60 s), starting
# from its committed seed corpus (fuzz/corpus/MANIFEST) and, for the workbook
# targets, tests/fixtures/workbook; new inputs go to build/fuzz/corpus/<target>.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_EACH="${1:-60}"
cd "$ROOT"
scripts/packages.sh
cmake --preset fuzz >/dev/null && cmake --build --preset fuzz
for target in build/fuzz/fuzz/*_fuzz; do
  name="$(basename "$target" _fuzz)"
  work="build/fuzz/corpus/$name"
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  # The workbook fixtures are seeds of the workbook targets too (they are
  # not copied into the corpus).
  case "$name" in
    cfb | xls) seeds+=("tests/fixtures/workbook") ;;
  esac
  echo "== $name ($SECONDS_EACH s)"
  "$target" -max_total_time="$SECONDS_EACH" -print_final_stats=1 "$work" "${seeds[@]}" 2>&1 \
    | grep -E '^(stat::number_of_executed_units|stat::new_units_added|#[0-9]+ +DONE)|ERROR|SUMMARY' || true
  echo "corpus: $(ls "$work" | wc -l) files"
done
