#!/usr/bin/env bash
# Builds the release preset and runs every benchmark; each prints its figures
# as ratios to the reference it measures in the same run.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
scripts/packages.sh
cmake --preset release -DVELMORA_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target text_bench log_bench workbook_bench reader_bench template_bench import_bench webserver velmora-rar >/dev/null
B=build/release/bench
echo "== text: search, ReplaceAll, XmlEscape";  "$B/text_bench"
echo "== activity log";                         "$B/log_bench"
echo "== workbook writer vs xlwt";              /usr/bin/python3 bench/workbook_vs_xlwt.py build/release 9 --retained
echo "== workbook writer vs xlwt (memory returned to the kernel after every workbook)"
/usr/bin/python3 bench/workbook_vs_xlwt.py build/release 9
echo "== workbook reader vs xlrd";              /usr/bin/python3 bench/reader_vs_xlrd.py build/release 7
echo "== template fill vs Apache POI (HSSF)";   /usr/bin/python3 bench/template/template_vs_poi.py build/release 5
echo "== /upload: 200 MiB and 4 concurrent 100 MiB files vs cp, peak memory"
/usr/bin/python3 bench/upload/upload_bench.py build/release 7
echo "== /importexcel of a 50,000 x 10 sheet vs xlrd, peak memory"
/usr/bin/python3 bench/import/import_vs_xlrd.py build/release 3
echo "== daily backup of a 200+ MB MySQL database; velmora-rar vs bsdtar zip store on its dumps"
/usr/bin/python3 bench/backup/backup_bench.py build/release 5
echo "== velmora-rar mf of a 230 MiB dump folder vs bsdtar's zip store, peak memory"
/usr/bin/python3 bench/archive/rar_vs_bsdtar.py build/release 7
echo "== HTTP: /getxml and static files vs nginx and PHP-FPM"
bench/http/http_bench.sh
