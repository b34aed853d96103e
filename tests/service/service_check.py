#!/usr/bin/python3
"""Installs the build into a scratch prefix and checks what a service manager
would run: the layout, the systemd unit (systemd-analyze verify, which must
say nothing), and the installed server started the way the unit starts it,
with a notification socket of our own standing in for systemd: READY=1 once
it serves, /healthz "ok" on the installed sample configuration, STOPPING=1 and
exit status 0 after SIGTERM.

    service_check.py BUILD_FOLDER
"""

import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

LAYOUT = [
    "bin/webserver",
    "bin/velmora-rar",
    "lib/systemd/system/velmora.service",
    "lib/sysusers.d/velmora.conf",
    "share/doc/velmora/examples/webserver.ini",
    "share/velmora/demo/demo.sql",
    "share/velmora/demo/index.html",
    "share/velmora/demo/velmora.js",
    "share/velmora/demo/templates/customers.xls",
]

# What the unit must keep: readiness, restarts, its own user, the sandbox.
UNIT_SETTINGS = [
    "Type=notify",
    "Restart=on-failure",
    "User=velmora",
    "ProtectSystem=strict",
    "ReadWritePaths=/var/lib/velmora",
    "NoNewPrivileges=yes",
    "PrivateTmp=yes",
]


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def receive(notify, want, seconds):
    """Reads notifications until one names `want`; returns all read."""
    seen = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        notify.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            message = notify.recv(4096).decode()
        except socket.timeout:
            break
        seen.append(message)
        if want in message.split("\n"):
            return seen
    fail(f"no {want} from the server within {seconds} s (got {seen})")


def main():
    build = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="velmora_service_") as scratch:
        prefix = os.path.join(scratch, "prefix")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                       check=True, stdout=subprocess.DEVNULL)
        for path in LAYOUT:
            if not os.path.isfile(os.path.join(prefix, path)):
                fail("not installed: " + path)
        for program in ("bin/webserver", "bin/velmora-rar"):
            if not os.access(os.path.join(prefix, program), os.X_OK):
                fail("not executable: " + program)

        unit_path = os.path.join(prefix, "lib/systemd/system/velmora.service")
        unit = open(unit_path).read()
        for setting in UNIT_SETTINGS:
            if not re.search("^" + re.escape(setting) + "$", unit, re.M):
                fail("the unit lacks " + setting)
        exec_start = re.search(r"^ExecStart=(.*)$", unit, re.M).group(1).split()
        if exec_start[0] != os.path.join(prefix, "bin/webserver"):
            fail("ExecStart does not run the installed server: " + exec_start[0])
        verify = subprocess.run(["systemd-analyze", "verify", unit_path],
                                capture_output=True, text=True)
        if verify.returncode != 0 or verify.stdout or verify.stderr:
            fail("systemd-analyze verify:\n" + verify.stdout + verify.stderr)

        # The working folder as the README has an administrator fill it: the
        # demo, its database and the sample configuration, here in a scratch
        # folder instead of /var/lib/velmora and on a free port.
        workdir = os.path.join(scratch, "var-lib-velmora")
        shutil.copytree(os.path.join(prefix, "share/velmora/demo"), workdir)
        sample = open(os.path.join(prefix, "share/doc/velmora/examples/webserver.ini")).read()
        if "HTMLDirectory=/var/lib/velmora/\n" not in sample:
            fail("the sample does not serve the unit's working folder")
        sample = sample.replace("/var/lib/velmora/", workdir + "/")
        port = free_port()
        sample = re.sub(r"^Port=.*$", f"Port={port}", sample, flags=re.M)
        open(os.path.join(workdir, "webserver.ini"), "w").write(sample)
        database = sqlite3.connect(os.path.join(workdir, "demo.db"))
        database.executescript(open(os.path.join(workdir, "demo.sql")).read())
        database.close()

        notify_path = os.path.join(scratch, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        # The unit's command line, run from another folder as systemd does.
        arguments = [exec_start[0]] + exec_start[1:]
        arguments[arguments.index("/var/lib/velmora")] = workdir
        environment = dict(os.environ, NOTIFY_SOCKET=notify_path)
        server = subprocess.Popen(arguments, cwd="/", env=environment,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            receive(notify, "READY=1", 60)
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=10) as answer:
                body = answer.read().decode()
                if answer.status != 200 or body != "ok":
                    fail(f"/healthz answered {answer.status} {body!r}")
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/index.html", timeout=10) as answer:
                if answer.status != 200:
                    fail(f"the demo page answered {answer.status}")
            if not os.path.isfile(os.path.join(workdir, "webserver.log")):
                fail("no webserver.log in the working folder")
            server.send_signal(signal.SIGTERM)
            receive(notify, "STOPPING=1", 30)
            status = server.wait(timeout=30)
            if status != 0:
                fail(f"exit status {status}: {server.stderr.read().decode()}")
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()
            notify.close()
    print("ok")


if __name__ == "__main__":
    main()
