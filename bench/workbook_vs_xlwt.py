#!/usr/bin/python3
"""Workbook writing against xlwt, side by side in one run.

Usage: /usr/bin/python3 bench/workbook_vs_xlwt.py BUILD_DIR [RUNS]

Runs BUILD_DIR/bench/workbook_bench (Google Benchmark, RUNS repetitions) and
bench/workbook_xlwt.py (RUNS runs of the same workloads with xlwt), prints the
median time of each and the ratio xlwt / ours (goal: 10 or more), then the
peak memory (max RSS from /usr/bin/time -v) of one W1 and one W2 build per
process for both writers (goal for ours, W1: under 64 MiB). Build with the
release preset (g++, -O2) for meaningful figures.
"""

import json
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's, which sees python3-xlwt


def ours(bench, runs):
    out = subprocess.run(
        [bench, "--benchmark_repetitions=%d" % runs, "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    times = {"W1": [], "W2": []}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("run_type") != "iteration":
            continue
        name = "W1" if "W1" in entry["name"] else "W2"
        scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[entry["time_unit"]]
        times[name].append(entry["real_time"] * scale)
    return times


def reference(runs):
    out = subprocess.run([PYTHON, os.path.join(HERE, "workbook_xlwt.py"), str(runs)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def max_rss_mib(command):
    result = subprocess.run(["/usr/bin/time", "-v"] + command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (command, result.stderr))
    kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))
    return kib / 1024.0


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    bench = os.path.join(argv[1], "bench", "workbook_bench")
    runs = int(argv[2]) if len(argv) > 2 else 5
    mine = ours(bench, runs)
    theirs = reference(runs)
    print("workload  ours (median)  xlwt (median)  xlwt/ours")
    for name in ("W1", "W2"):
        a = statistics.median(mine[name])
        b = statistics.median(theirs[name])
        print("%-8s  %10.1f ms  %10.1f ms  %8.1fx" % (name, a * 1e3, b * 1e3, b / a))
    print("peak memory (max RSS, one workload per process)")
    for name in ("W1", "W2"):
        a = max_rss_mib([bench, "--once", name])
        b = max_rss_mib([PYTHON, os.path.join(HERE, "workbook_xlwt.py"), "--once", name])
        print("%-8s  ours %6.1f MiB  xlwt %6.1f MiB" % (name, a, b))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
