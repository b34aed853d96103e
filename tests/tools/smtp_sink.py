#!/usr/bin/python3
"""A real SMTP server for the mail tests, on aiosmtpd (Debian's python3-aiosmtpd).

    smtp_sink.py PORT FOLDER MODE

Every message it accepts is written to FOLDER as N.eml (the DATA bytes as
received, dot-stuffing undone), N.from (the envelope sender) and N.rcpt (one
envelope recipient a line, "<>" for an empty one), N counting from 1; N.eml is written last, under a
temporary name renamed into place. FOLDER/ready appears once it listens on
127.0.0.1:PORT.

MODE:
  plain   accepts everything, offers no AUTH
  auth    offers AUTH LOGIN and PLAIN without TLS; only user "mailer" with
          password "s3cret pass" gets in; every attempt is appended to
          FOLDER/auth.log as "MECHANISM login password"
  refuse  refuses empty recipients and those whose address contains
          "nobody" with "550 5.1.1 No such user here"
  close   drops the connection when the MAIL command arrives
  silent  accepts connections and never says a word
  starttls
          like auth, but mail and AUTH only after STARTTLS, with a
          certificate for 127.0.0.1 made here with openssl: FOLDER/cert.pem
          is the certificate (and its own authority)
"""
import asyncio
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

port, folder, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
os.makedirs(folder, exist_ok=True)
lock = threading.Lock()
count = 0


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if mode == "refuse" and ("nobody" in address or address in ("", "<>")):
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if mode == "close":
            server.transport.abort()
            return "250 OK"
        envelope.mail_from = address
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        global count
        with lock:
            count += 1
            n = count
        base = os.path.join(folder, str(n))
        with open(base + ".from", "w") as f:
            f.write(envelope.mail_from)
        with open(base + ".rcpt", "w") as f:
            f.write("".join(r + "\n" for r in envelope.rcpt_tos))
        with open(base + ".tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".tmp", base + ".eml")
        return "250 Message accepted for delivery"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = False
    if isinstance(auth_data, LoginPassword):
        login, password = auth_data.login.decode(), auth_data.password.decode()
        with open(os.path.join(folder, "auth.log"), "a") as f:
            f.write(f"{mechanism} {login} {password}\n")
        ok = login == "mailer" and password == "s3cret pass"
    return AuthResult(success=ok, handled=False)


def ready():
    with open(os.path.join(folder, "ready"), "w") as f:
        f.write("ready\n")


if mode == "silent":
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    ready()
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)

kwargs = {}
if mode == "auth":
    kwargs = dict(authenticator=authenticator, auth_require_tls=False)
if mode == "starttls":
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    kwargs = dict(authenticator=authenticator, tls_context=context, require_starttls=True)
controller = Controller(Handler(), hostname="127.0.0.1", port=port, **kwargs)
controller.start()
ready()
try:
    while True:
        time.sleep(3600)
except KeyboardInterrupt:
    pass
finally:
    controller.stop()
