#!/usr/bin/python3
"""/importexcel end to end against xlrd doing the same work, in one run.

Usage: /usr/bin/python3 bench/import/import_vs_xlrd.py BUILD_DIR [ROUNDS]

BUILD_DIR holds src/host/webserver and bench/import_bench, built beforehand
(release preset for meaningful figures).

The sheet: import_bench make writes a workbook of a header row and 50,000
rows of 10 columns (texts, numbers, dates under YYYY-MM-DD and M/D/YY h:mm,
booleans, notes with markup characters and accented letters).

Ours: the real webserver in a folder of its own (SQLite user table, Debug
off); import_bench uploads the file in a multipart body to /importexcel over
a fresh HTTP connection and reads the whole ListData answer, per round: the
upload, storing it, reading the workbook and building and sending the
answer all count.

Python: tests/tools/import_reference.py, the same rules on xlrd: it opens the
file (formatting information on, which the date rule needs), builds the same
ListData bytes and writes them to a file, per round.

First our answer and Python's bytes are compared (they must be equal). Then
ROUNDS times (default 3), one after the other so both meet the same load:
our 2 warm-up and 5 timed uploads, and one Python process with 1 warm-up and
2 timed rounds. Printed: the medians of all timed rounds, the ratio Python /
ours (goal: 20 or more), and the server's peak memory for one import in a
fresh server (VmHWM after the import less VmRSS before it; goal: under 3x
the file plus 32 MiB), with Python's peak (max RSS of a one-round process)
for comparison.
"""

import http.client
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))

RATIO_GOAL = 20.0
OUR_WARMUP, OUR_TIMED = 2, 5
PY_WARMUP, PY_TIMED = 1, 2


def run(command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (" ".join(command), result.returncode,
                                                result.stderr.strip()))
    return result.stdout


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """The webserver in a folder of its own, logged in as "bench"."""

    def __init__(self, build, work, name):
        self.folder = os.path.join(work, name)
        os.makedirs(os.path.join(self.folder, "html"))
        db = sqlite3.connect(os.path.join(self.folder, "users.db"))
        db.execute("CREATE TABLE users (username VARCHAR(40), password VARCHAR(40))")
        db.execute("INSERT INTO users VALUES ('bench', 'pw')")
        db.commit()
        db.close()
        self.port = free_port()
        with open(os.path.join(self.folder, "webserver.ini"), "w") as f:
            f.write("Port=%d\nHTMLDirectory=html\nDebug=no\nDatabaseCount=1\n"
                    "DatabaseType1=sqlite-3\nDatabaseName1=users.db\nUserDatabase=users\n"
                    "UserTable=users\nUserNameField=username\nUserPasswordField=password\n"
                    % self.port)
        self.output = open(os.path.join(self.folder, "stdout.txt"), "wb")
        self.process = subprocess.Popen([os.path.join(build, "src", "host", "webserver")],
                                        cwd=self.folder, stdout=self.output,
                                        stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while b"Web Server initialized." not in open(self.output.name, "rb").read():
            if time.time() > deadline or self.process.poll() is not None:
                raise SystemExit("the server did not start: see " + self.output.name)
            time.sleep(0.05)
        connection = http.client.HTTPConnection("127.0.0.1", self.port)
        connection.request("POST", "/login", "session=bench&user=bench&password=pw",
                           {"Content-Type": "application/x-www-form-urlencoded"})
        answer = connection.getresponse().read()
        connection.close()
        if b"<status>1</status>" not in answer:
            raise SystemExit("login failed: %r" % answer)

    def memory_kib(self, field):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise SystemExit("no %s for the server" % field)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.output.close()


def ours(build, server, sheet, warmup, timed, out):
    line = run([os.path.join(build, "bench", "import_bench"), "rounds", str(server.port),
                "bench", sheet, str(warmup), str(timed), out])
    return json.loads(line)


def python_rounds(sheet, warmup, timed, out):
    """In this process: rounds of the reference; their times in ms."""
    import import_reference
    times = []
    for i in range(warmup + timed):
        start = time.perf_counter()
        data = import_reference.list_data(sheet)
        with open(out, "wb") as f:
            f.write(data)
        took = (time.perf_counter() - start) * 1000
        if i >= warmup:
            times.append(took)
    return times


def python_child(sheet, warmup, timed, out):
    """A Python process of its own; (times, its max RSS in KiB)."""
    process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--python", sheet,
                                str(warmup), str(timed), out], stdout=subprocess.PIPE)
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        raise SystemExit("the Python side failed")
    return json.loads(output)["wall_ms"], usage.ru_maxrss


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--python":
        sheet, warmup, timed, out = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
        print(json.dumps({"wall_ms": python_rounds(sheet, warmup, timed, out)}))
        return
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory(prefix="import_bench_") as work:
        sheet = os.path.join(work, "sheet.xls")
        run([os.path.join(build, "bench", "import_bench"), "make", sheet])
        file_size = os.path.getsize(sheet)

        # Peak memory of one import in a fresh server.
        fresh = Server(build, work, "fresh")
        idle = fresh.memory_kib("VmRSS")
        ours(build, fresh, sheet, 0, 1, os.path.join(work, "ours_once.txt"))
        peak = fresh.memory_kib("VmHWM")
        fresh.stop()
        _, python_peak = python_child(sheet, 0, 1, os.path.join(work, "python_once.txt"))

        server = Server(build, work, "timed")
        ours_out = os.path.join(work, "ours.txt")
        python_out = os.path.join(work, "python.txt")
        our_times, python_times = [], []
        for _ in range(rounds):
            result = ours(build, server, sheet, OUR_WARMUP, OUR_TIMED, ours_out)
            our_times += result["wall_ms"]
            times, _ = python_child(sheet, PY_WARMUP, PY_TIMED, python_out)
            python_times += times
        server.stop()
        with open(ours_out, "rb") as a, open(python_out, "rb") as b:
            same = a.read() == b.read()
        if not same:
            raise SystemExit("our answer and Python's ListData differ")

    ours_median = statistics.median(our_times)
    python_median = statistics.median(python_times)
    ratio = python_median / ours_median
    growth_mib = (peak - idle) / 1024.0
    goal_mib = 3 * file_size / 1048576.0 + 32
    print("sheet: 50,000 x 10, %.2f MiB; answer %.2f MiB, identical to Python's"
          % (file_size / 1048576.0, result["received"] / 1048576.0))
    print("ours (upload to /importexcel, answer read): median %.1f ms over %d rounds"
          % (ours_median, len(our_times)))
    print("Python (xlrd and the same rules): median %.1f ms over %d rounds"
          % (python_median, len(python_times)))
    print("ratio Python / ours: %.1fx (goal >= %.0fx): %s"
          % (ratio, RATIO_GOAL, "met" if ratio >= RATIO_GOAL else "NOT met"))
    print("server memory for one import: %.1f MiB above idle (%.1f MiB idle, %.1f MiB peak); "
          "goal < 3 x file + 32 MiB = %.1f MiB: %s"
          % (growth_mib, idle / 1024.0, peak / 1024.0, goal_mib,
             "met" if growth_mib < goal_mib else "NOT met"))
    print("Python peak memory for one round: %.1f MiB" % (python_peak / 1024.0))


if __name__ == "__main__":
    main()
