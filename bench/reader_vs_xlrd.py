#!/usr/bin/python3
"""Workbook reading against xlrd, side by side in one run.

Usage: /usr/bin/python3 bench/reader_vs_xlrd.py BUILD_DIR [RUNS]

Makes the 50,000 x 10 BIFF8 file with BUILD_DIR/bench/reader_bench --make,
then times Open + reading every cell's Value with reader_bench (Google
Benchmark, RUNS repetitions) and the same work with xlrd
(bench/reader_xlrd.py, RUNS runs), checks that both give the same sums, and
prints the median of each and the ratio xlrd / ours (goal: 20 or more). Then
the peak memory (max RSS from /usr/bin/time -v) of one Open + read in a
process of its own, against the goal of 3 x the file size + 32 MiB. Build
with the release preset (g++, -O2) for meaningful figures.
"""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's, which sees python3-xlrd


def ours(bench, path, runs):
    env = dict(os.environ, VELMORA_READER_FILE=path)
    out = subprocess.run(
        [bench, "--benchmark_repetitions=%d" % runs, "--benchmark_format=json"],
        check=True, capture_output=True, text=True, env=env).stdout
    times = []
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("run_type") != "iteration":
            continue
        scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[entry["time_unit"]]
        times.append(entry["real_time"] * scale)
    return times


def max_rss_mib(command):
    result = subprocess.run(["/usr/bin/time", "-v"] + command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (command, result.stderr))
    kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))
    return kib / 1024.0, result.stdout


def main(argv):
    build = argv[1]
    runs = int(argv[2]) if len(argv) > 2 else 10
    bench = os.path.join(build, "bench", "reader_bench")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "reader_w2.xls")
        subprocess.run([bench, "--make", path], check=True)
        size_mib = os.path.getsize(path) / 1048576.0

        mine = ours(bench, path, runs)
        reference = json.loads(subprocess.run(
            [PYTHON, os.path.join(HERE, "reader_xlrd.py"), path, str(runs)],
            check=True, capture_output=True, text=True).stdout)
        rss, once = max_rss_mib([bench, "--once", path])
        sums = json.loads(once)

    same = (sums["numbers"] == reference["numbers"] and
            sums["text_length"] == reference["text_length"] and
            sums["cells"] == reference["cells"])
    ours_ms = statistics.median(mine) * 1000
    xlrd_ms = statistics.median(reference["times"]) * 1000
    print("file: %.1f MiB, %d cells; sums: numbers %.17g, text length %d (xlrd: %.17g, %d) %s"
          % (size_mib, sums["cells"], sums["numbers"], sums["text_length"],
             reference["numbers"], reference["text_length"], "equal" if same else "DIFFERENT"))
    print("Open + read every Value: ours median %.1f ms, xlrd median %.1f ms, "
          "ratio xlrd/ours %.1fx (goal >= 20x)" % (ours_ms, xlrd_ms, xlrd_ms / ours_ms))
    limit = 3 * size_mib + 32
    print("peak memory of one Open + read: %.1f MiB (goal < %.1f MiB = 3 x file + 32 MiB) %s"
          % (rss, limit, "ok" if rss < limit else "OVER"))
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
