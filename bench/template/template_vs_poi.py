#!/usr/bin/python3
"""Template filling against Apache POI (HSSF), side by side in one run.

Usage: /usr/bin/python3 bench/template/template_vs_poi.py BUILD_DIR [ROUNDS]

BUILD_DIR holds bench/template_bench (built beforehand, release preset for
meaningful figures); nothing is built here except the small Java peer,
compiled with javac against Debian's jars in /usr/share/java.

A round of either side opens the same template (made by template_bench with
our workbook model: five defined names on Sheet1!B5:F5, a bold header row,
column widths), writes the same 10,000 rows x 5 columns downwards from the
named cells (3 text columns, 2 numeric ones) and saves to a new file. Ours
reads the rows from SQLite through our database driver in every round, and
fills with FillTemplate, as /getexcelfromtemplate does. POI runs twice:
"POI, db" runs the same query on the same SQLite file in every round through
JDBC (Debian's sqlite-jdbc), so both sides fill from the same 10,000-row
result; "POI, memory" gets the values from a text file that template_bench
writes from the same query, read once before its rounds, so it pays for no
database at all while ours still does (shown for comparison; the goals are
measured against "POI, db").

First the outputs are read back with xlrd and their filled ranges compared
with the query's values, cell by cell. Then ROUNDS times (default 5): one
process of ours (3 warm-up rounds, 10 timed) and one JVM of each POI side
(15 warm-up rounds so the JIT has compiled the hot paths, 10 timed), one
after the other, so all meet the same load on a shared machine. Printed:
the medians of all timed rounds of each side, wall and CPU (user + sys of
the whole process, so POI's GC and JIT threads count; the JVM reads it in
steps of 10 ms), the ratios POI / ours (goal: 10 or more), and the peak
memory of one round in a process of its own (max RSS from wait4; goal for
ours: under 64 MiB).
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import xlrd

HERE = os.path.dirname(os.path.abspath(__file__))
JARS = ["poi", "commons-collections4", "commons-math3", "commons-codec", "sqlite-jdbc"]
OUR_WARMUP, POI_WARMUP, TIMED = 3, 15, 10
RATIO_GOAL = 10.0
MEMORY_GOAL_MIB = 64.0


def run(command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (" ".join(command), result.returncode,
                                                result.stderr.strip()))
    return result.stdout


def java_peer(work):
    """Compiles the peer; the java command line that runs it."""
    jars = [os.path.join("/usr/share/java", name + ".jar") for name in JARS]
    missing = [jar for jar in jars if not os.path.exists(jar)]
    if missing or not shutil.which("javac"):
        raise SystemExit("javac or %s missing: run scripts/packages.sh" % ", ".join(missing))
    classes = os.path.join(work, "classes")
    classpath = ":".join(jars)
    run(["javac", "-d", classes, "-cp", classpath, os.path.join(HERE, "FillTemplatePoi.java")])
    return ["java", "-cp", classes + ":" + classpath, "FillTemplatePoi"]


def expected_values(path):
    """The query's values as values.tsv gives them: (names, columns of values)."""
    with open(path, encoding="latin-1") as f:
        lines = f.read().split("\n")[:-1]
    names = lines[0].split("\t")
    kinds = lines[1].split("\t")
    columns = [[] for _ in names]
    for line in lines[2:]:
        for c, field in enumerate(line.split("\t")):
            columns[c].append(float(field) if kinds[c] == "number" else field)
    return names, columns


def named_cells(template):
    """{name: (sheet name, row, column)} of the template's defined names, 0-based."""
    book = xlrd.open_workbook(template)
    cells = {}
    for name in book.name_obj_list:
        sheet, cell = name.result.text.replace("'", "").split("!")
        column, row = cell.strip("$").split("$")
        index = 0
        for letter in column:
            index = index * 26 + ord(letter) - ord("A") + 1
        cells[name.name.lower()] = (sheet, int(row) - 1, index - 1)
    return cells


def check_filled(label, path, cells, names, columns):
    """Raises unless every cell of the filled range holds the query's value
    with the right type (numbers as numbers, texts as texts)."""
    book = xlrd.open_workbook(path)
    for name, values in zip(names, columns):
        sheet_name, first_row, column = cells[name.lower()]
        sheet = book.sheet_by_name(sheet_name)
        for offset, want in enumerate(values):
            cell = sheet.cell(first_row + offset, column)
            want_type = xlrd.XL_CELL_NUMBER if isinstance(want, float) else xlrd.XL_CELL_TEXT
            if cell.ctype != want_type or cell.value != want:
                raise SystemExit("%s: %s row %d holds %r (type %d), the query gave %r"
                                 % (label, name, offset + 1, cell.value, cell.ctype, want))
        if sheet.nrows != first_row + len(values):
            raise SystemExit("%s: %d rows on %s, expected %d"
                             % (label, sheet.nrows, sheet_name, first_row + len(values)))


def timed(command):
    report = json.loads(run(command))
    return list(zip(report["wall_ms"], report["cpu_ms"]))


def max_rss_mib(command):
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit("%s failed: %s" % (" ".join(command), process.stderr.read().decode()))
    return usage.ru_maxrss / 1024.0


def verdict(met):
    return "met" if met else "SHORT"


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    bench = os.path.join(argv[1], "bench", "template_bench")
    rounds = int(argv[2]) if len(argv) > 2 else 5
    work = tempfile.mkdtemp(prefix="velmora_template_",
                            dir=os.environ.get("VELMORA_BENCH_DIR", "/tmp"))
    try:
        run([bench, "prepare", work])
        poi = java_peer(work)

        names, columns = expected_values(os.path.join(work, "values.tsv"))
        cells = named_cells(os.path.join(work, "template.xls"))
        ours_file, poi_file = os.path.join(work, "ours.xls"), os.path.join(work, "poi.xls")
        poi_db_file = os.path.join(work, "poi_db.xls")
        run([bench, "once", work, ours_file])
        run(poi + ["once", work, poi_file, "memory"])
        run(poi + ["once", work, poi_db_file, "db"])
        for label, path in (("ours", ours_file), ("POI, memory", poi_file),
                            ("POI, db", poi_db_file)):
            check_filled(label, path, cells, names, columns)
        print("equivalent: all outputs hold the query's %d x %d values in the named columns"
              % (len(columns[0]), len(names)))

        ours, theirs, theirs_memory, per_round = [], [], [], []
        for _ in range(rounds):
            a = timed([bench, "rounds", work, str(OUR_WARMUP), str(TIMED)])
            b = timed(poi + ["rounds", work, str(POI_WARMUP), str(TIMED), "db"])
            c = timed(poi + ["rounds", work, str(POI_WARMUP), str(TIMED), "memory"])
            ours += a
            theirs += b
            theirs_memory += c
            per_round.append(statistics.median(x[0] for x in b) /
                             statistics.median(x[0] for x in a))

        def median(samples, which):
            return statistics.median(sample[which] for sample in samples)

        a_wall, a_cpu = median(ours, 0), median(ours, 1)
        b_wall, b_cpu = median(theirs, 0), median(theirs, 1)
        c_wall, c_cpu = median(theirs_memory, 0), median(theirs_memory, 1)
        print("medians of %d x %d timed rounds per side (wall = elapsed, cpu = user + sys)"
              % (rounds, TIMED))
        print("                     wall        cpu   POI / ours wall   POI / ours cpu")
        print("ours            %8.1f ms %7.1f ms" % (a_wall, a_cpu))
        print("POI, db         %8.1f ms %7.1f ms %15.1fx %15.1fx"
              % (b_wall, b_cpu, b_wall / a_wall, b_cpu / a_cpu))
        print("POI, memory     %8.1f ms %7.1f ms %15.1fx %15.1fx"
              % (c_wall, c_cpu, c_wall / a_wall, c_cpu / a_cpu))
        print("wall ratio POI, db / ours of each interleaved round: %s"
              % " ".join("%.1fx" % r for r in per_round))

        ours_mib = max_rss_mib([bench, "once", work, os.path.join(work, "once_ours.xls")])
        poi_mib = max_rss_mib(poi + ["once", work, os.path.join(work, "once_poi.xls"), "db"])
        print("peak memory of one round (max RSS of its process): ours %.1f MiB, POI (JVM) %.1f MiB"
              % (ours_mib, poi_mib))

        goals = [
            ("POI, db / ours, wall", "%.1fx" % (b_wall / a_wall), ">= %gx" % RATIO_GOAL,
             verdict(b_wall / a_wall >= RATIO_GOAL)),
            ("POI, db / ours, cpu", "%.1fx" % (b_cpu / a_cpu), ">= %gx" % RATIO_GOAL,
             verdict(b_cpu / a_cpu >= RATIO_GOAL)),
            ("peak memory of a round (ours)", "%.1f MiB" % ours_mib,
             "< %g MiB" % MEMORY_GOAL_MIB, verdict(ours_mib < MEMORY_GOAL_MIB)),
        ]
        print("Goals:")
        for name, shown, goal, result in goals:
            print("  %-32s %10s   %-9s %s" % (name, shown, goal, result))
        met = sum(1 for g in goals if g[3] == "met")
        print("Goals: %d met, %d short." % (met, len(goals) - met))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
