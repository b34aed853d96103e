#!/usr/bin/python3
"""velmora-rar packing a database dump folder, beside bsdtar's zip store.

Usage: /usr/bin/python3 bench/archive/rar_vs_bsdtar.py BUILD_DIR [ROUNDS] [WORK_FOLDER] [DUMP]

BUILD_DIR holds src/host/velmora-rar, built beforehand (release preset for
meaningful figures). WORK_FOLDER (default: a new folder under the system's
temporary folder) must be on the disk whose speed is of interest; it is
removed at the end. DUMP, when given, is a folder of files to pack instead
of the generated dump (the backup benchmark passes a real one); it is copied,
not changed.

The dump: what the daily backup packs, one folder per database: a `.sql`
definition file per table and per view, and a tab-separated data file per
table as SELECT ... INTO OUTFILE writes it (numbers, quoted-free texts with
escaped tabs, dates, \\N for NULL), 160 tables of sizes from a few KiB to
tens of MiB, about 230 MiB in all, made once from a fixed seed.

Per round (ROUNDS, default 7), untimed first: the archives of the round
before are removed, the dump is copied twice (one copy per tool, since ours
moves its files away), and `sync` writes everything back. So both tools read
the same kind of files: just written, wholly in the page cache, clean, with
no writeback of anyone's pending. Then, in an order that alternates between
rounds, each tool runs once, timed from start to exit, with another untimed
`sync` after each so the next one does not meet the writeback of the first:
  ours:   velmora-rar mf -ep1 -y -s -m5 -w<dump> <archive.rar> -x*.rar <dump>/*.*
          (reads every file once, writes the archive, fsyncs it, puts it in
          place, syncs the folder, deletes the files)
  bsdtar: bsdtar --format=zip --options zip:compression=store -cf <archive.zip> -C <dump> .
          (reads every file, writes the archive into the page cache; no sync,
          nothing deleted)
A third timed command does bsdtar's run and then what `mf` adds to it, one
step after the other as a script would: `sync` of the archive and of its
folder, then `rm -rf` of the sources (the same job, as durably, as ours).
A fourth timed command in the same rotation writes as many bytes with
`dd if=/dev/zero bs=4M conv=fsync` (what the disk alone needs to make that
much data durable), and after the round bsdtar's copy of the dump is removed
with `rm -rf`, timed (what deleting the files costs on this file system, one
unlink after another): a tool that syncs its archive waits for about as
much as the first (less only by overlapping its other work with it), and
one that deletes its sources pays some of the second.
Printed: the median wall times, the ratio ours / bsdtar (<= 1.0: ours is at
least as fast), the archive sizes, the peak resident memory of each (GNU
time's maximum resident set size) and its CPU time, and the two disk figures with the ratio
dd / bsdtar. The first round's archive of ours is listed and extracted by
bsdtar and compared with the dump, byte for byte.
"""

import filecmp
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024
TABLES = 160
VIEWS = 40
GOAL = 1.0
WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliett kilo lima mike "
         "november oscar papa quebec romeo sierra tango uniform victor whiskey xray "
         "yankee zulu Müller Ærø façade naïve").split()


def table_sizes(rng):
    # Most tables small, some of a few MiB, a few of tens of MiB: ~230 MiB.
    sizes = [int(rng.lognormvariate(11.5, 1.6)) for _ in range(TABLES)]
    sizes = [min(max(s, 200), 12 * MIB) for s in sizes]
    sizes[:4] = [38 * MIB, 24 * MIB, 17 * MIB, 9 * MIB]
    scale = (230 * MIB - sum(sizes[:4])) / sum(sizes[4:])
    return sizes[:4] + [max(200, int(s * scale)) for s in sizes[4:]]


def definition(rng, name, view):
    if view:
        return (f"/*!50001 DROP VIEW IF EXISTS `{name}`*/;\n"
                f"/*!50001 CREATE ALGORITHM=UNDEFINED DEFINER=`backup`@`localhost` SQL SECURITY "
                f"DEFINER VIEW `{name}` AS select `t`.`id` AS `id`,`t`.`name` AS `name` from "
                f"`table_{rng.randrange(TABLES)}` `t` where `t`.`flag` = 1 */;\n")
    columns = ["  `id` int(11) NOT NULL AUTO_INCREMENT"]
    for c in range(rng.randrange(3, 14)):
        kind = rng.choice(["varchar(80) DEFAULT NULL", "int(11) NOT NULL DEFAULT 0",
                           "decimal(12,2) DEFAULT NULL", "datetime DEFAULT NULL", "text"])
        columns.append(f"  `col_{c}` {kind}")
    columns.append("  PRIMARY KEY (`id`)")
    return ("-- MariaDB dump 10.19\n--\n-- Host: localhost    Database: shop\n"
            "-- ------------------------------------------------------\n"
            "/*!40101 SET @saved_cs_client     = @@character_set_client */;\n"
            f"DROP TABLE IF EXISTS `{name}`;\nCREATE TABLE `{name}` (\n" + ",\n".join(columns) +
            "\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;\n"
            "/*!40101 SET character_set_client = @saved_cs_client */;\n")


def data_lines(rng, count):
    # A block of distinct rows that the data files repeat with new ids.
    lines = []
    for _ in range(count):
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 12)))
        if rng.random() < 0.05:
            text += "\\\tand a tab"
        fields = [text, str(rng.randrange(100000)), f"{rng.randrange(100000)}.{rng.randrange(100):02d}",
                  f"20{rng.randrange(10, 27)}-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d} "
                  f"{rng.randrange(24):02d}:{rng.randrange(60):02d}:00",
                  "\\N" if rng.random() < 0.2 else rng.choice(WORDS)]
        lines.append("\t".join(fields) + "\n")
    return lines


def make_dump(folder):
    rng = random.Random(12)
    os.makedirs(folder)
    block = data_lines(rng, 4000)
    for t, size in enumerate(table_sizes(rng)):
        name = f"table_{t}"
        with open(os.path.join(folder, name + ".sql"), "w") as f:
            f.write(definition(rng, name, False))
        with open(os.path.join(folder, name + ".txt"), "wb") as f:
            written, row = 0, 1
            start = rng.randrange(len(block))
            while written < size:
                chunk = "".join(f"{row + i}\t{block[(start + row + i) % len(block)]}"
                                for i in range(2000)).encode()
                chunk = chunk[:size - written]
                f.write(chunk)
                written += len(chunk)
                row += 2000
    for v in range(VIEWS):
        with open(os.path.join(folder, f"view_{v}.sql"), "w") as f:
            f.write(definition(rng, f"view_{v}", True))


def folder_bytes(folder):
    return sum(e.stat().st_size for e in os.scandir(folder))


def timed(command, work):
    # Wall time, peak resident memory (bytes) and CPU time (user + system, s)
    # of one run of `command`. GNU time reports the peak: a child forked from
    # this Python process would count Python's own pages in its ru_maxrss.
    # Both tools pay for it alike.
    report = os.path.join(work, "time.out")
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", report] + command,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed ({result.returncode}): "
                         f"{result.stderr.decode(errors='replace').strip()}")
    with open(report) as f:
        peak, user, system = f.read().split()[-3:]
    return seconds, int(peak) * 1024, float(user) + float(system)


def check_ours(archive, dump, work):
    listed = subprocess.run(["bsdtar", "-tf", archive], capture_output=True, text=True, check=True)
    names = sorted(listed.stdout.split())
    assert names == sorted(os.listdir(dump)), "the archive does not list every file of the dump"
    out = os.path.join(work, "extracted")
    os.makedirs(out)
    subprocess.run(["bsdtar", "-xf", archive, "-C", out], check=True)
    match, mismatch, errors = filecmp.cmpfiles(dump, out, names, shallow=False)
    assert not mismatch and not errors, f"extracted files differ: {mismatch + errors}"
    shutil.rmtree(out)


def main():
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    base = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None
    given = sys.argv[4] if len(sys.argv) > 4 else None
    rar = os.path.abspath(os.path.join(build, "src", "host", "velmora-rar"))
    work = tempfile.mkdtemp(prefix="velmora_rar_bench_", dir=base)
    try:
        dump = os.path.join(work, "dump")
        if given:
            shutil.copytree(given, dump)
        else:
            make_dump(dump)
        total = folder_bytes(dump)
        ours_dump = os.path.join(work, "ours")
        ref_dump = os.path.join(work, "ref")
        same_dump = os.path.join(work, "same")
        ours_archive = os.path.join(work, "ours.rar")
        ref_archive = os.path.join(work, "ref.zip")
        same_archive = os.path.join(work, "same.zip")
        ours_command = [rar, "mf", "-ep1", "-y", "-s", "-m5", "-w" + ours_dump, ours_archive,
                        "-x*.rar", ours_dump + "/*.*"]
        ref_command = ["bsdtar", "--format=zip", "--options", "zip:compression=store", "-cf",
                       ref_archive, "-C", ref_dump, "."]
        floor_file = os.path.join(work, "floor.bin")
        floor_command = ["dd", "if=/dev/zero", "of=" + floor_file, "bs=4M",
                         f"count={-(-total // (4 * MIB))}", "conv=fsync", "status=none"]
        same_command = ["sh", "-c", 'bsdtar --format=zip --options zip:compression=store -cf "$1" '
                        '-C "$2" . && sync "$1" "$3" && rm -rf "$2"', "sh", same_archive,
                        same_dump, work]
        times = {"ours": [], "ref": [], "same": [], "floor": [], "rm": []}
        rss = {"ours": [], "ref": []}
        cpu = {"ours": [], "ref": []}
        commands = {"ours": ours_command, "ref": ref_command, "same": same_command,
                    "floor": floor_command}
        for r in range(rounds):
            for path in (ours_dump, ref_dump, same_dump):
                shutil.rmtree(path, ignore_errors=True)
                shutil.copytree(dump, path)
            for path in (ours_archive, ref_archive, same_archive, floor_file):
                if os.path.exists(path):
                    os.remove(path)
            subprocess.run(["sync"], check=True)
            order = ["ours", "ref", "same", "floor"]
            order = order[r % 4:] + order[:r % 4]
            for who in order:
                seconds, peak, cpu_seconds = timed(commands[who], work)
                times[who].append(seconds)
                if who in rss:
                    rss[who].append(peak)
                    cpu[who].append(cpu_seconds)
                subprocess.run(["sync"], check=True)
            assert not os.listdir(ours_dump), "velmora-rar left files behind"
            # What deleting the files costs here, one unlink after another.
            seconds, _, _ = timed(["rm", "-rf", ref_dump], work)
            times["rm"].append(seconds)
            if r == 0:
                check_ours(ours_archive, dump, work)

        median = {who: statistics.median(t) for who, t in times.items()}
        ratio = median["ours"] / median["ref"]
        count = len(os.listdir(dump))

        def line(label, who):
            print(f"{label:<46} median {median[who] * 1000:7.1f} ms ({total / MIB / median[who]:6.1f} "
                  "MiB/s)  all: " + " ".join(f"{t * 1000:.0f}" for t in times[who]))

        print(f"dump: {count} files, {total / MIB:.1f} MiB in {work}; {rounds} rounds, order "
              "rotating, each tool on a fresh copy, synced before and after each run")
        line("velmora-rar mf (store, fsync, delete):", "ours")
        line("bsdtar zip store (no sync, no delete):", "ref")
        print(f"  ratio ours / bsdtar wall time: {ratio:.3f}  goal <= {GOAL}: "
              f"{'MET' if ratio <= GOAL else 'MISSED'}")
        print(f"  archive size: ours {os.path.getsize(ours_archive)} bytes, "
              f"bsdtar {os.path.getsize(ref_archive)} bytes (files {total} bytes)")
        print(f"  peak RSS: ours {max(rss['ours']) / MIB:.1f} MiB, "
              f"bsdtar {max(rss['ref']) / MIB:.1f} MiB")
        print(f"  CPU time (user + system), median: ours {statistics.median(cpu['ours']) * 1000:.0f} "
              f"ms, bsdtar {statistics.median(cpu['ref']) * 1000:.0f} ms; the rest of the wall "
              "time is waiting")
        line("bsdtar, then sync and rm -rf (same job):", "same")
        print(f"  ratio ours / (bsdtar + sync + rm): {median['ours'] / median['same']:.3f}")
        print("what the disk alone costs, same run:")
        line("  dd of as many bytes, conv=fsync:", "floor")
        line("  rm -rf of bsdtar's synced input:", "rm")
        print(f"  ratio dd fsync / bsdtar: {median['floor'] / median['ref']:.3f} (making that many "
              "bytes durable, nothing read, nothing deleted)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
