#!/usr/bin/python3
"""/upload of large files against the running webserver, beside cp.

Starts the webserver of a build folder in a fresh folder on the disk of the
test file, logs a session in, and measures, in the same run:
  - cp of a 200 MiB file to a new name in that folder (the reference);
  - /upload of the same file by curl -F (one multipart request) to a new
    name, end to end until the answer, and the server's peak memory growth
    (VmHWM over the resident size before the first upload); the file of the
    round before is removed untimed, as cp's copy is;
  - the same curl -F request sent to a socket that only reads and discards
    it: what the client and the loopback transfer alone take, the floor of
    any server's upload time;
  - 4 concurrent /upload requests of 100 MiB files, and the peak memory
    growth once more.
Every stored file is compared with its source. Only 127.0.0.1 is used.

  /usr/bin/python3 bench/upload/upload_bench.py BUILD_FOLDER [ROUNDS] [WORK_FOLDER]
"""

import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

MIB = 1024 * 1024
BIG = 200 * MIB
CONCURRENT = 4
EACH = 100 * MIB
GOAL_MEMORY = 32 * MIB
GOAL_SPEED = 0.5


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_file(path, size, seed):
    # Varied bytes, with line ends and dashes that a multipart parser notices.
    block = bytearray(os.urandom(MIB))
    block[1000:1008] = b"\r\n--\r\n--"
    with open(path, "wb") as f:
        for i in range(size // MIB):
            block[0] = (seed + i) & 0xFF
            f.write(block)


def memory(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0]) * 1024
    return values


def same_file(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def timed(command):
    start = time.perf_counter()
    result = subprocess.run(command, capture_output=True)
    return time.perf_counter() - start, result


def discarding_sink(listener, count):
    # Reads each request whole (header, then Content-Length bytes) into one
    # reused buffer, and answers "ok".
    buffer = bytearray(MIB)
    for _ in range(count):
        conn, _ = listener.accept()
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(65536)
            head, _, rest = data.partition(b"\r\n\r\n")
            length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:"))
            got = len(rest)
            while got < length:
                n = conn.recv_into(buffer)
                if not n:
                    break
                got += n
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")


def curl_upload(port, path, name):
    query = urllib.parse.urlencode({"session": "bench", "folder": "up", "filename": name})
    # "Expect:" off: curl would otherwise wait for the 100 Continue first.
    return ["curl", "-s", "-H", "Expect:", "-F", f"file=@{path};type=application/octet-stream",
            f"http://127.0.0.1:{port}/upload?{query}"]


def main():
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    base = sys.argv[3] if len(sys.argv) > 3 else None
    server_binary = os.path.join(build, "src", "host", "webserver")
    work = tempfile.mkdtemp(prefix="velmora_upload_bench_", dir=base)
    port = free_port()
    db = sqlite3.connect(os.path.join(work, "users.db"))
    db.execute("CREATE TABLE users (username VARCHAR(40), password VARCHAR(40))")
    db.execute("INSERT INTO users VALUES ('bench', 'pw')")
    db.commit()
    db.close()
    with open(os.path.join(work, "webserver.ini"), "w") as f:
        f.write(f"Port={port}\nHTMLDirectory=html\nDebug=no\nDatabaseCount=1\n"
                "DatabaseType1=sqlite-3\nDatabaseName1=users.db\nUserDatabase=users\n"
                "UserTable=users\nUserNameField=username\nUserPasswordField=password\n")
    os.makedirs(os.path.join(work, "html"))
    server = subprocess.Popen([os.path.abspath(server_binary)], cwd=work,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        for line in server.stdout:
            if "Web Server initialized." in line:
                break
        subprocess.Popen(["cat"], stdin=server.stdout, stdout=subprocess.DEVNULL)
        login = urllib.request.urlopen(f"http://127.0.0.1:{port}/login", data=urllib.parse.urlencode(
            {"session": "bench", "user": "bench", "password": "pw"}).encode()).read()
        assert b"<status>1</status>" in login, login

        source = os.path.join(work, "source.bin")
        write_file(source, BIG, 1)
        sources = []
        for i in range(CONCURRENT):
            sources.append(os.path.join(work, f"source{i}.bin"))
            write_file(sources[-1], EACH, 10 + i)
        os.makedirs(os.path.join(work, "up"))
        copy = os.path.join(work, "copy.bin")

        time.sleep(0.3)
        before = memory(server.pid)["VmRSS"]
        cp_times, upload_times, sink_times = [], [], []
        stored = os.path.join(work, "up", "big.bin")
        sink = socket.socket()
        sink.bind(("127.0.0.1", 0))
        sink.listen(4)
        sink_thread = threading.Thread(target=discarding_sink, args=(sink, rounds))
        sink_thread.start()
        for r in range(rounds):
            if os.path.exists(copy):
                os.remove(copy)
            seconds, _ = timed(["cp", source, copy])
            cp_times.append(seconds)
            seconds, result = timed(curl_upload(sink.getsockname()[1], source, "sink.bin"))
            assert result.stdout == b"ok", result.stdout
            sink_times.append(seconds)
            if os.path.exists(stored):
                os.remove(stored)
            seconds, result = timed(curl_upload(port, source, "big.bin"))
            assert result.stdout == b"<status>Upload successful</status>", result.stdout
            upload_times.append(seconds)
            assert same_file(source, os.path.join(work, "up", "big.bin"))
        big_peak = memory(server.pid)["VmHWM"] - before
        sink_thread.join()
        sink.close()

        concurrent_times = []
        for r in range(max(1, rounds // 2)):
            for i in range(CONCURRENT):
                part = os.path.join(work, "up", f"part{i}.bin")
                if os.path.exists(part):
                    os.remove(part)
            start = time.perf_counter()
            clients = [subprocess.Popen(curl_upload(port, sources[i], f"part{i}.bin"),
                                        stdout=subprocess.PIPE) for i in range(CONCURRENT)]
            answers = [c.communicate()[0] for c in clients]
            concurrent_times.append(time.perf_counter() - start)
            assert all(a == b"<status>Upload successful</status>" for a in answers), answers
            for i in range(CONCURRENT):
                assert same_file(sources[i], os.path.join(work, "up", f"part{i}.bin"))
        all_peak = memory(server.pid)["VmHWM"] - before

        sink_median = statistics.median(sink_times)
        cp_median = statistics.median(cp_times)
        upload_median = statistics.median(upload_times)
        speed = cp_median / upload_median
        concurrent_median = statistics.median(concurrent_times)
        print(f"work folder: {work} (file system of the test files)")
        print(f"cp 200 MiB:               median {cp_median * 1000:8.1f} ms  "
              f"({BIG / MIB / cp_median:7.1f} MiB/s) over {rounds} rounds")
        print(f"/upload 200 MiB (curl -F): median {upload_median * 1000:8.1f} ms  "
              f"({BIG / MIB / upload_median:7.1f} MiB/s) over {rounds} rounds")
        print(f"curl -F to a discarding socket: median {sink_median * 1000:8.1f} ms  "
              f"(the transfer alone: cp time / this = {cp_median / sink_median:.2f}x, "
              f"the best ratio any server can show here)")
        print(f"  server's own share of the upload time: {(upload_median - sink_median) * 1000:.1f} ms")
        print(f"  speed as a ratio of cp (cp time / upload time): {speed:.2f}x  "
              f"goal >= {GOAL_SPEED}x: {'MET' if speed >= GOAL_SPEED else 'MISSED'}")
        print(f"  peak memory growth: {big_peak / MIB:.1f} MiB  "
              f"goal < {GOAL_MEMORY // MIB} MiB: {'MET' if big_peak < GOAL_MEMORY else 'MISSED'}")
        print(f"4 concurrent /upload of 100 MiB: median {concurrent_median * 1000:8.1f} ms  "
              f"({CONCURRENT * EACH / MIB / concurrent_median:7.1f} MiB/s together)")
        print(f"  peak memory growth over the whole run: {all_peak / MIB:.1f} MiB  "
              f"goal < {GOAL_MEMORY // MIB} MiB (bounded, not per body): "
              f"{'MET' if all_peak < GOAL_MEMORY else 'MISSED'}")
    finally:
        server.terminate()
        server.wait(30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
