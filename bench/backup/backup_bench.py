#!/usr/bin/python3
"""The daily backup of a MySQL database of more than 200 MB, run by the webserver.

Starts a MariaDB server of its own (scripts/mariadb.sh with its own folder
and port), fills a database once (kept for later runs): a 1,300,000-row
table, two smaller ones and two views. Then starts the webserver of a build
folder with that database, a backup folder below the database server's
file folder and a backup time a few seconds ahead, and measures:
  - the backup run, from the first statement in the log until the backup
    folder holds only the archive (definitions and data dumped, packed by
    velmora-rar, leftovers deleted);
  - the server's peak resident memory (VmHWM) and the archive's size;
then takes the dump files out of the archive again with bsdtar and hands
them to bench/archive/rar_vs_bsdtar.py, which times velmora-rar against
`bsdtar --format=zip` in the store method on the same files (ROUNDS rounds).
Only 127.0.0.1 is used.

  /usr/bin/python3 bench/backup/backup_bench.py BUILD_FOLDER [ROUNDS]
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MB = 1000 * 1000
DATABASE = "velmora_backup_bench"
ORDERS = 1_300_000


def mariadb_env():
    env = dict(os.environ)
    env["VELMORA_MARIADB_DIR"] = os.path.join(ROOT, "build", "bench-mariadb")
    env["VELMORA_MYSQL_PORT"] = env.get("VELMORA_BENCH_MYSQL_PORT", "33079")
    return env


def start_mariadb(env):
    out = subprocess.check_output([os.path.join(ROOT, "scripts", "mariadb.sh"), "start"], env=env,
                                  text=True)
    values = {}
    for word in out.split():
        if "=" in word:
            name, value = word.split("=", 1)
            values[name] = value
    return values


def sql(db, statements, database=None):
    args = ["mariadb", "--no-defaults", "--socket=" + db["VELMORA_MYSQL_SOCKET"], "-uroot", "-N",
            "-B"]
    if database:
        args.append(database)
    return subprocess.run(args, input=statements, text=True, check=True,
                          capture_output=True).stdout


def fill_database(db):
    have = sql(db, f"SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='{DATABASE}'")
    if have.strip() == "5":
        return
    print(f"filling {DATABASE} once ({ORDERS} orders)...", flush=True)
    sql(db, f"""
DROP DATABASE IF EXISTS {DATABASE};
CREATE DATABASE {DATABASE} CHARACTER SET utf8mb4;
USE {DATABASE};
CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(60), city VARCHAR(40), note TEXT);
INSERT INTO customers SELECT seq, CONCAT('Customer ', seq), ELT(1 + seq % 5, 'Lyon', 'Köln',
  'São Paulo', 'Oslo', 'Zürich'), REPEAT(MD5(seq), 3) FROM seq_1_to_50000;
CREATE TABLE orders (id INT PRIMARY KEY, customer INT, item VARCHAR(60), amount DECIMAL(12,2),
  created DATETIME, note VARCHAR(200)) ENGINE=InnoDB;
INSERT INTO orders SELECT seq, 1 + seq % 50000, CONCAT('item ', seq % 977, ', "boxed"'),
  (seq % 100000) / 100, '2026-01-01' + INTERVAL seq SECOND,
  CONCAT(MD5(seq), ' ', SHA1(seq), ' ', MD5(seq + 1)) FROM seq_1_to_{ORDERS};
CREATE TABLE settings (name VARCHAR(40) PRIMARY KEY, value VARCHAR(200));
INSERT INTO settings VALUES ('backslash', 'C:\\\\data'), ('tilde', 'a~b'), ('empty', ''),
  ('null', NULL);
CREATE VIEW big_orders AS SELECT id, amount FROM orders WHERE amount > 900;
CREATE VIEW customer_orders AS SELECT c.name, o.id FROM customers c JOIN orders o
  ON o.customer = c.id;
""")


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def folder_size(folder):
    return sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder))


def run_backup(build, db, files_root):
    work = tempfile.mkdtemp(prefix="backup-bench-")
    backup = os.path.join(files_root, "bench_" + str(os.getpid()))
    shutil.rmtree(backup, ignore_errors=True)
    os.makedirs(backup)
    # A time of day a few seconds ahead (not across midnight).
    at = datetime.now() + timedelta(seconds=4)
    if at.date() != datetime.now().date():
        sys.exit("too close to midnight; run again in a minute")
    port = 20000 + os.getpid() % 20000
    with open(os.path.join(work, "webserver.ini"), "w") as f:
        f.write(f"""HTMLDirectory={work}/
Port={port}
DatabaseCount=1
DatabaseType1=mysql-5
DatabaseServerIP1=127.0.0.1:{db['VELMORA_MYSQL_PORT']}
DatabaseName1={DATABASE}
DatabaseUser1={db['VELMORA_MYSQL_USER']}
DatabasePassword1={db['VELMORA_MYSQL_PASSWORD']}
BackupFolder1={backup}
DatabaseBackupTime={at.strftime('%H:%M:%S')}
""")
    server = subprocess.Popen([os.path.join(build, "src", "host", "webserver")], cwd=work,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    started = threading.Event()
    def watch():
        for line in server.stdout:
            if line.rstrip().endswith(": show table status"):
                started.t = time.monotonic()
                started.set()
    threading.Thread(target=watch, daemon=True).start()
    try:
        if not started.wait(60):
            sys.exit("the backup did not start; see " + work)
        while True:
            names = os.listdir(backup)
            if len(names) == 1 and names[0].endswith(".rar"):
                break
            if time.monotonic() - started.t > 1800:
                sys.exit("the backup did not end")
            time.sleep(0.02)
        seconds = time.monotonic() - started.t
        hwm = vm_hwm_kib(server.pid)
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(30)
    archive = os.path.join(backup, names[0])
    return seconds, hwm, archive, backup, work


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    env = mariadb_env()
    db = start_mariadb(env)
    work = backup = None
    try:
        fill_database(db)
        seconds, hwm, archive, backup, work = run_backup(build, db, db["VELMORA_MYSQL_FILES"])
        dumps = os.path.join(backup, "dumps")
        os.makedirs(dumps)
        subprocess.run(["bsdtar", "-x", "-C", dumps, "-f", archive], check=True)
        dump_bytes = folder_size(dumps)
        print(f"backup of {DATABASE}: {len(os.listdir(dumps))} files, {dump_bytes / MB:.1f} MB "
              f"dumped")
        print(f"  backup run            {seconds:8.2f} s  (first statement to archive only)")
        print(f"  server peak memory    {hwm / 1024:8.1f} MiB (VmHWM)")
        print(f"  archive               {os.path.getsize(archive) / MB:8.1f} MB")
        print("velmora-rar against bsdtar on these dump files:", flush=True)
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "bench", "archive", "rar_vs_bsdtar.py"),
                        build, str(rounds), backup, dumps], check=True)
    finally:
        if backup:
            shutil.rmtree(backup, ignore_errors=True)
        if work:
            shutil.rmtree(work, ignore_errors=True)
        subprocess.run([os.path.join(ROOT, "scripts", "mariadb.sh"), "stop"], env=env)


if __name__ == "__main__":
    main()
