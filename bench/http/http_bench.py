#!/usr/bin/python3
"""Helper of http_bench.sh: test data, wrk scripts, the transport form and
the summary table.

  free-port                         a free TCP port on 127.0.0.1 (20000-29999)
  items-sql COUNT                   SQL that creates the items table (SQLite and MariaDB)
  static-file PATH SIZE             a file of SIZE deterministic bytes
  encode KEYHEX TEXT                TEXT in the transport form (zlib, XOR key, upper hex)
  decode KEYHEX                     reads the transport form on stdin, prints the text
  lua OUT METHOD [--header H: V]... [--body BODY]
                                    a wrk script that sends one fixed request and
                                    reports its figures as one JSON line
  record RESULTS.jsonl CASE LABEL CONNECTIONS ROUND
                                    reads wrk's output on stdin, adds its figures to
                                    RESULTS.jsonl and prints a one-line digest
  summary RESULTS.jsonl             the table of medians and ratios
"""
import hashlib
import json
import random
import socket
import statistics
import sys
import zlib

RESULT_TAG = "VELMORA_WRK_RESULT "


def free_port():
    rng = random.Random()
    for _ in range(200):
        port = rng.randrange(20000, 30000)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise SystemExit("no free port found")


def items_sql(count):
    lines = ["CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL, qty INTEGER);"]
    for n in range(1, count + 1):
        lines.append(f"INSERT INTO items VALUES ({n}, 'Item number {n}', {n * 1.25!r}, {n * 3});")
    return "\n".join(lines) + "\n"


def static_file(path, size):
    # SHA-256 of a counter, block after block: incompressible and the same on
    # every machine.
    out = bytearray()
    n = 0
    while len(out) < size:
        out += hashlib.sha256(b"velmora static %d" % n).digest()
        n += 1
    with open(path, "wb") as f:
        f.write(out[:size])


def xor_key(data, key):
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data))


def encode(key_hex, text):
    key = bytes.fromhex(key_hex)
    return xor_key(zlib.compress(text.encode("utf-8")), key).hex().upper()


def decode(key_hex, hex_text):
    key = bytes.fromhex(key_hex)
    return zlib.decompress(xor_key(bytes.fromhex(hex_text.strip()), key)).decode("utf-8")


def lua_string(s):
    return '"' + "".join(c if c.isalnum() or c in " =&%*._-:;/" else "\\%03d" % ord(c) for c in s) + '"'


def lua_script(method, headers, body):
    lines = ["-- One fixed request, written by http_bench.py.", f"wrk.method = {lua_string(method)}"]
    for name, value in headers:
        lines.append(f"wrk.headers[{lua_string(name)}] = {lua_string(value)}")
    if body is not None:
        lines.append(f"wrk.body = {lua_string(body)}")
    lines += [
        "",
        "-- The figures as one JSON line for the summary (latencies in microseconds).",
        "done = function(summary, latency, requests)",
        "  local e = summary.errors",
        f'  io.write(string.format("{RESULT_TAG}'
        '{\\"requests\\":%d,\\"duration_us\\":%d,\\"bytes\\":%d,\\"p50_us\\":%d,\\"p99_us\\":%d,'
        '\\"connect\\":%d,\\"read\\":%d,\\"write\\":%d,\\"status\\":%d,\\"timeout\\":%d}\\n",',
        "    summary.requests, summary.duration, summary.bytes, latency:percentile(50), latency:percentile(99),",
        "    e.connect, e.read, e.write, e.status, e.timeout))",
        "end",
    ]
    return "\n".join(lines) + "\n"


def write_lua(args):
    out, method, rest = args[0], args[1], args[2:]
    headers, body = [], None
    i = 0
    while i < len(rest):
        if rest[i] == "--header":
            name, _, value = rest[i + 1].partition(":")
            headers.append((name.strip(), value.strip()))
        elif rest[i] == "--body":
            body = rest[i + 1]
        else:
            raise SystemExit(f"lua: unknown argument {rest[i]}")
        i += 2
    if body is not None:
        headers.append(("Content-Type", "application/x-www-form-urlencoded"))
    with open(out, "w") as f:
        f.write(lua_script(method, headers, body))


def record(path, case, label, connections, round_number, wrk_output):
    found = [l[len(RESULT_TAG):] for l in wrk_output.splitlines() if l.startswith(RESULT_TAG)]
    if not found:
        raise SystemExit(f"wrk printed no figures for {label}:\n{wrk_output}")
    r = json.loads(found[-1])
    r.update(case=case, label=label, connections=int(connections), round=int(round_number))
    with open(path, "a") as f:
        f.write(json.dumps(r) + "\n")
    seconds = r["duration_us"] / 1e6
    errors = r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"]
    line = (f"{label:<38} c{connections:<3} {r['requests'] / seconds:>9.0f} req/s"
            f"  p50 {fmt_ms(r['p50_us']):>9}  p99 {fmt_ms(r['p99_us']):>9}")
    if errors:
        line += f"  ERRORS {errors} (status {r['status']}, timeout {r['timeout']})"
    print(line)


# ---------------------------------------------------------------- summary

def load_results(path):
    """{(case, connections): [run, ...]} in the order the runs were made."""
    runs, order, labels = {}, [], {}
    with open(path) as f:
        for line in f:
            r = json.loads(line)
            key = (r["case"], r["connections"])
            if key not in runs:
                runs[key] = []
                order.append(key)
            labels[r["case"]] = r["label"]
            seconds = r["duration_us"] / 1e6
            r["rps"] = r["requests"] / seconds if seconds > 0 else 0.0
            r["errors"] = r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"]
            runs[key].append(r)
    return runs, order, labels


def answered(path, prefix):
    """Requests that wrk saw answered, over the cases whose name starts with prefix."""
    total = 0
    with open(path) as f:
        for line in f:
            r = json.loads(line)
            if r["case"].startswith(prefix):
                total += r["requests"]
    return total


def med(runs, field):
    return statistics.median(r[field] for r in runs)


def fmt_ms(us):
    return f"{us / 1000:.2f} ms"


def summary(path):
    runs, order, labels = load_results(path)
    conns = sorted({c for _, c in order}, reverse=True)
    many, one = conns[0], conns[-1]
    cases = []
    for case, _ in order:
        if case not in cases:
            cases.append(case)

    def rps(case, c=many):
        k = (case, c)
        return med(runs[k], "rps") if k in runs else None

    def p99(case, c=many):
        k = (case, c)
        return med(runs[k], "p99_us") if k in runs else None

    rounds = max(len(v) for v in runs.values())
    print(f"Medians over {rounds} round(s); {many} connections, then 1 connection.")
    print()
    head = (f"{'case':<38} {'req/s':>10} {'spread':>7} {'p99':>10} {'B/resp':>7} {'errors':>7}"
            f"   {'1 conn req/s':>12} {'p50':>9}")
    print(head)
    print("-" * len(head))
    for case in cases:
        a = runs.get((case, many), [])
        b = runs.get((case, one), []) if one != many else []
        line = f"{labels[case]:<38}"
        if a:
            per = sum(r["bytes"] for r in a) / max(1, sum(r["requests"] for r in a))
            m = med(a, 'rps')
            spread = (max(r["rps"] for r in a) - min(r["rps"] for r in a)) / m * 100 if m else 0.0
            line += (f" {m:>10.0f} {spread:>6.0f}% {fmt_ms(med(a, 'p99_us')):>10} {per:>7.0f}"
                     f" {sum(r['errors'] for r in a):>7}")
        else:
            line += " " * 46
        if b:
            line += f"   {med(b, 'rps'):>12.0f} {fmt_ms(med(b, 'p50_us')):>9}"
        print(line)
    print()
    print("spread: (highest - lowest req/s of the rounds) / median; a large one means the")
    print("machine was busy with other work. B/resp: bytes per response, headers included.")
    print("errors: wrk's socket errors and non-2xx answers over all rounds; a case with")
    print("errors measured something else.")
    print()

    goals = []

    def ratio(name, num, den, goal=None, unit="x"):
        if num is None or den is None or den == 0:
            return
        value = num / den
        if unit == "%":
            shown = f"{value * 100:6.1f} %"
            goal_text = f">= {goal * 100:.0f} %" if goal is not None else ""
        else:
            shown = f"{value:6.2f} x"
            goal_text = f">= {goal:g} x" if goal is not None else ""
        verdict = "" if goal is None else ("met" if value >= goal else "SHORT")
        goals.append((name, shown, goal_text, verdict))

    ratio("our /getxml (cookie) / nginx return 200", rps("getxml_cookie"), rps("nginx_ok"), 0.15, "%")
    ratio("our /getxml (field) / nginx return 200", rps("getxml_field"), rps("nginx_ok"), 0.15, "%")
    ratio("PHP /getxml (SQLite) / nginx return 200", rps("php_sqlite"), rps("nginx_ok"), None, "%")
    ratio("our /getxml (cookie) / PHP (SQLite)", rps("getxml_cookie"), rps("php_sqlite"))
    ratio("our /getxml (field) / PHP (SQLite)", rps("getxml_field"), rps("php_sqlite"))
    ratio("compress+encrypt / plain (field)", rps("getxml_transport"), rps("getxml_field"), 0.75, "%")
    ratio("our static 100 KB / nginx static 100 KB", rps("our_static"), rps("nginx_static"), 0.70, "%")
    ratio("our /getxml MariaDB / PHP MariaDB", rps("getxml_mariadb"), rps("php_mariadb"), 2.0)
    # The p99 goal is for the plain SQLite query, with and without the
    # cookie; the other cases are shown for comparison.
    for case, goal in (("getxml_cookie", True), ("getxml_field", True),
                       ("getxml_transport", False), ("getxml_mariadb", False)):
        value = p99(case)
        if value is not None:
            verdict = ("met" if value < 10000 else "SHORT") if goal else ""
            goals.append((f"p99 of {labels[case]}", f"{value / 1000:6.2f} ms",
                          "< 10 ms" if goal else "", verdict))

    print(f"Ratios of req/s at {many} connections, and p99 latencies:")
    for name, shown, goal_text, verdict in goals:
        print(f"  {name:<46} {shown:>10}   {goal_text:<9} {verdict}")
    short = sum(1 for g in goals if g[3] == "SHORT")
    met = sum(1 for g in goals if g[3] == "met")
    print(f"Goals: {met} met, {short} short.")


def main(argv):
    if not argv:
        raise SystemExit(__doc__)
    cmd, args = argv[0], argv[1:]
    if cmd == "free-port":
        print(free_port())
    elif cmd == "items-sql":
        sys.stdout.write(items_sql(int(args[0])))
    elif cmd == "static-file":
        static_file(args[0], int(args[1]))
    elif cmd == "encode":
        print(encode(args[0], args[1]))
    elif cmd == "decode":
        sys.stdout.write(decode(args[0], sys.stdin.read()))
    elif cmd == "lua":
        write_lua(args)
    elif cmd == "record":
        record(*args[:5], sys.stdin.read())
    elif cmd == "answered":
        print(answered(args[0], args[1]))
    elif cmd == "summary":
        summary(args[0])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
