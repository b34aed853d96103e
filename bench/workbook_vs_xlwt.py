#!/usr/bin/python3
"""Workbook writing against xlwt, side by side in one run.

Usage: /usr/bin/python3 bench/workbook_vs_xlwt.py [--retained] BUILD_DIR [ROUNDS]

Each round runs BUILD_DIR/bench/workbook_bench once (Google Benchmark, one
repetition of each workload, averaged over its iterations) and then
bench/workbook_xlwt.py once (one build of each workload with xlwt), so the
two sides meet the same load on a shared machine. Both sides report wall
time and CPU time (user + sys of the measuring thread or process) per
workload; the script prints the median over the rounds of each and the
ratios xlwt / ours (goal: 10 or more). The CPU-time ratio is the one to
trust on a loaded machine; wall time is printed beside it. "W1 export"
is /getexcel's path (export lines through CsvToWorkbook), compared with
xlwt's W1 and with our own W1. Last, the peak memory (max RSS from
/usr/bin/time -v) of one W1 and one W2 build per process for both writers
(goal for ours, W1: under 64 MiB). Build with the release preset (g++,
-O2 or above) for meaningful figures.

With --retained both sides run with glibc's allocator told to keep freed
memory (GLIBC_TUNABLES: trim threshold 128 MiB, mmap threshold 32 MiB)
instead of handing it back to the system after every workbook. Most of a
build's time with the default settings goes to the kernel mapping fresh
pages again for the next one; a long-running server configured so reuses
its memory, and this mode shows what that leaves of the work itself.
"""

import json
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's, which sees python3-xlwt
NAMES = {"BM_W1_ExportLayout": "W1", "BM_W1_ExportPath": "W1 export", "BM_W2_PlainRows": "W2"}


RETAINED = "glibc.malloc.trim_threshold=134217728:glibc.malloc.mmap_threshold=33554432"
ENV = dict(os.environ)


def ours(bench):
    """One repetition of each workload: {name: (wall s, cpu s)}."""
    out = subprocess.run([bench, "--benchmark_format=json"], check=True, capture_output=True,
                         text=True, env=ENV).stdout
    times = {}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("run_type") != "iteration":
            continue
        name = NAMES[entry["name"].split("/")[0]]
        scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[entry["time_unit"]]
        times[name] = (entry["real_time"] * scale, entry["cpu_time"] * scale)
    return times


def reference():
    """One xlwt build of each workload: {name: (wall s, cpu s)}."""
    out = subprocess.run([PYTHON, os.path.join(HERE, "workbook_xlwt.py"), "1"], check=True,
                         capture_output=True, text=True, env=ENV).stdout
    report = json.loads(out)
    return {name: (report[name][0], report[name + " cpu"][0]) for name in ("W1", "W2")}


def max_rss_mib(command):
    result = subprocess.run(["/usr/bin/time", "-v"] + command, capture_output=True, text=True,
                            env=ENV)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (command, result.stderr))
    kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))
    return kib / 1024.0


def main(argv):
    argv = list(argv)
    retained = "--retained" in argv
    if retained:
        argv.remove("--retained")
        ENV["GLIBC_TUNABLES"] = RETAINED
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    bench = os.path.join(argv[1], "bench", "workbook_bench")
    rounds = int(argv[2]) if len(argv) > 2 else 7
    mine = {}
    theirs = {}
    for _ in range(rounds):
        for name, value in ours(bench).items():
            mine.setdefault(name, []).append(value)
        for name, value in reference().items():
            theirs.setdefault(name, []).append(value)

    def median(samples, which):
        return statistics.median(sample[which] for sample in samples)

    print("medians of %d rounds (wall = elapsed, cpu = user + sys)%s"
          % (rounds, ", allocator keeps freed memory" if retained else ""))
    print("workload     ours wall   ours cpu   xlwt wall   xlwt cpu   ratio wall  ratio cpu")
    rows = [("W1", "W1"), ("W1 export", "W1"), ("W2", "W2")]
    for name, reference_name in rows:
        a_wall, a_cpu = median(mine[name], 0), median(mine[name], 1)
        b_wall, b_cpu = median(theirs[reference_name], 0), median(theirs[reference_name], 1)
        print("%-10s %8.1f ms %7.1f ms %8.1f ms %7.1f ms %10.1fx %9.1fx"
              % (name, a_wall * 1e3, a_cpu * 1e3, b_wall * 1e3, b_cpu * 1e3, b_wall / a_wall,
                 b_cpu / a_cpu))
    print("W1 export / W1 (ours): wall %.2f, cpu %.2f"
          % (median(mine["W1 export"], 0) / median(mine["W1"], 0),
             median(mine["W1 export"], 1) / median(mine["W1"], 1)))
    print("peak memory (max RSS, one workload per process)")
    for name in ("W1", "W2"):
        a = max_rss_mib([bench, "--once", name])
        b = max_rss_mib([PYTHON, os.path.join(HERE, "workbook_xlwt.py"), "--once", name])
        print("%-8s  ours %6.1f MiB  xlwt %6.1f MiB" % (name, a, b))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
