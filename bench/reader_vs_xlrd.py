#!/usr/bin/python3
"""Workbook reading against xlrd, side by side in one run.

Usage: /usr/bin/python3 bench/reader_vs_xlrd.py BUILD_DIR [ROUNDS]

Makes the 50,000 x 10 BIFF8 file with BUILD_DIR/bench/reader_bench --make,
then runs ROUNDS rounds (default 7), each timing Open + reading every cell's
Value once with reader_bench (Google Benchmark, one repetition, averaged over
its iterations) and then once with xlrd (bench/reader_xlrd.py), so the two
sides meet the same load on a shared machine. Both sides report wall time
and CPU time (user + sys of the measuring thread or process); the script
checks that both give the same sums and prints the median over the rounds
of each and the ratios xlrd / ours (goal: 20 or more). The CPU-time ratio is
the one to trust on a loaded machine; wall time is printed beside it. Then
the peak memory (max RSS from /usr/bin/time -v) of one Open + read in a
process of its own, against the goal of 3 x the file size + 32 MiB.
reader_bench sets glibc's allocator as the server's main() does. Build with
the release preset (g++, -O2 or above) for meaningful figures.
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


def ours(bench, path):
    """One repetition: (wall s, cpu s)."""
    env = dict(os.environ, VELMORA_READER_FILE=path)
    out = subprocess.run([bench, "--benchmark_format=json"], check=True, capture_output=True,
                         text=True, env=env).stdout
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("run_type") != "iteration":
            continue
        scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[entry["time_unit"]]
        return entry["real_time"] * scale, entry["cpu_time"] * scale
    raise RuntimeError("reader_bench reported no time")


def reference(path):
    """One xlrd open + read: ((wall s, cpu s), report with the sums)."""
    report = json.loads(subprocess.run(
        [PYTHON, os.path.join(HERE, "reader_xlrd.py"), path, "1"],
        check=True, capture_output=True, text=True).stdout)
    return (report["times"][0], report["cpu"][0]), report


def max_rss_mib(command):
    result = subprocess.run(["/usr/bin/time", "-v"] + command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (command, result.stderr))
    kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))
    return kib / 1024.0, result.stdout


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    build = argv[1]
    rounds = int(argv[2]) if len(argv) > 2 else 7
    bench = os.path.join(build, "bench", "reader_bench")
    mine = []
    theirs = []
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "reader_w2.xls")
        subprocess.run([bench, "--make", path], check=True)
        size_mib = os.path.getsize(path) / 1048576.0
        report = None
        for _ in range(rounds):
            mine.append(ours(bench, path))
            sample, report = reference(path)
            theirs.append(sample)
        rss, once = max_rss_mib([bench, "--once", path])
        sums = json.loads(once)

    same = (sums["numbers"] == report["numbers"] and
            sums["text_length"] == report["text_length"] and
            sums["cells"] == report["cells"])

    def median(samples, which):
        return statistics.median(sample[which] for sample in samples)

    a_wall, a_cpu = median(mine, 0), median(mine, 1)
    b_wall, b_cpu = median(theirs, 0), median(theirs, 1)
    print("file: %.1f MiB, %d cells; sums: numbers %.17g, text length %d (xlrd: %.17g, %d) %s"
          % (size_mib, sums["cells"], sums["numbers"], sums["text_length"],
             report["numbers"], report["text_length"], "equal" if same else "DIFFERENT"))
    print("Open + read every Value, medians of %d interleaved rounds "
          "(wall = elapsed, cpu = user + sys)" % rounds)
    print("  ours wall %.1f ms, cpu %.1f ms; xlrd wall %.1f ms, cpu %.1f ms"
          % (a_wall * 1e3, a_cpu * 1e3, b_wall * 1e3, b_cpu * 1e3))
    print("  ratio xlrd/ours: wall %.1fx, cpu %.1fx (goal >= 20x)"
          % (b_wall / a_wall, b_cpu / a_cpu))
    limit = 3 * size_mib + 32
    print("peak memory of one Open + read: %.1f MiB (goal < %.1f MiB = 3 x file + 32 MiB) %s"
          % (rss, limit, "ok" if rss < limit else "OVER"))
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
