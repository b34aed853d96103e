#!/usr/bin/env bash
# Formats the project's C++ sources with its .clang-format, or (--check)
# lists every file that differs from it and fails.
#
#   scripts/format.sh          rewrite files in place
#   scripts/format.sh --check  change nothing; exit status 1 when a file differs
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
FORMAT="$(command -v clang-format-14 || command -v clang-format || true)"
[ -n "$FORMAT" ] || { echo "format: clang-format is not installed" >&2; exit 2; }

mapfile -t files < <(git ls-files -- 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' \
                                     'bench/*.h' 'bench/*.cpp' 'fuzz/*.h' 'fuzz/*.cpp')
if [ "${1:-}" = --check ]; then
  differ=()
  for f in "${files[@]}"; do
    if ! "$FORMAT" --style=file "$f" | cmp -s - "$f"; then differ+=("$f"); fi
  done
  if [ ${#differ[@]} -ne 0 ]; then
    echo "These files differ from .clang-format (run scripts/format.sh):" >&2
    printf '  %s\n' "${differ[@]}" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files match .clang-format"
else
  "$FORMAT" --style=file -i "${files[@]}"
fi
