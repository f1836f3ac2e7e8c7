#!/usr/bin/python3
"""Local SMTP server used by the mail client's tests.

Run with the system Python (aiosmtpd 1.4):

    /usr/bin/python3 smtp_test_server.py --port 0 --mode accept \
        --tls-cert cert.pem --tls-key key.pem --log messages.jsonl

It listens on 127.0.0.1 and prints "READY <port>" once it accepts
connections (--port 0 lets the system choose a free port). Each time a client
connection ends it prints "CLOSED".

Modes:
  accept              every message is accepted
  refuse              every message is refused at the end of DATA with
                      "550 5.7.1 Message refused by test server"
  refuse-second       the first message is accepted, the second refused
  cutoff-after-first  the first message is accepted; during the second the
                      connection is dropped without an answer
  no-starttls         like accept, but STARTTLS is never offered and AUTH is
                      offered over the plain connection (a client that sends
                      its password anyway shows up in the log)

With --tls-cert/--tls-key (and a mode other than no-starttls) STARTTLS is
offered and required before any mail command; AUTH is only offered over TLS.
Any user name and password are accepted.

--refuse-at STAGE refuses a transaction at one stage: "mail" (the MAIL FROM
command), "rcpt" (RCPT TO), "data" (the DATA command) or "end" (the end of the
message data), with the reply --refuse-reply (default "550 5.7.1 Refused by
test server"). --refuse-times N refuses only the first N transactions that
reach that stage, counted over every connection (default 0: all of them).

--delay-ms N makes the server wait N milliseconds before its reply at the
stage --delay-at (default "end": the end of each message's DATA; also "mail",
"rcpt", "data", "greeting", "ehlo" (each EHLO), "starttls" or "auth" (the
first reply of a login)). A message accepted at the end of its DATA is logged
before that wait, as by a server that has taken it and is slow to say so.
--delay STAGE:N (repeatable) adds a wait of N milliseconds at another stage.

--exit-with-parent makes the server exit when its standard input reaches end
of file: a test that starts it with a pipe on stdin does not leave it behind
if the test process dies.

The log file gets one JSON object per line, in arrival order:
  {"kind": "auth", "login": ..., "tls": true|false}
  {"kind": "message", "mail_from": ..., "rcpt_tos": [...], "subject": ...,
   "body": ..., "content_type": ..., "charset": ..., "transfer_encoding": ...,
   "date": ...}
(subject and body decoded; body with "\n" line ends).
Only accepted messages are logged.
"""

import argparse
import asyncio
import json
import logging
import os
import ssl
import sys
import threading
import warnings
from email import policy
from email.parser import BytesParser

from aiosmtpd.smtp import SMTP, AuthResult

MODES = ("accept", "refuse", "refuse-second", "cutoff-after-first", "no-starttls")
STAGES = ("mail", "rcpt", "data", "end")
DELAY_STAGES = STAGES + ("greeting", "ehlo", "starttls", "auth")


class Handler:
    def __init__(self, args):
        self.mode = args.mode
        self.log_path = args.log
        self.delays = dict(args.delay)
        if args.delay_ms:
            self.delays[args.delay_at] = args.delay_ms / 1000.0
        self.refuse_at = args.refuse_at
        self.refuse_reply = args.refuse_reply
        self.refuse_times = args.refuse_times
        self.refused = 0
        self.count = 0

    async def wait(self, name):
        if self.delays.get(name):
            await asyncio.sleep(self.delays[name])

    def refusal(self, name):
        """The refusal to give at this stage, or None."""
        if self.refuse_at == name and (self.refuse_times == 0 or self.refused < self.refuse_times):
            self.refused += 1
            return self.refuse_reply
        return None

    async def stage(self, name):
        """Waits and/or refuses at this stage; returns the refusal or None."""
        await self.wait(name)
        return self.refusal(name)

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        refusal = await self.stage("mail")
        if refusal:
            return refusal
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        refusal = await self.stage("rcpt")
        if refusal:
            return refusal
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    def log(self, entry):
        if not self.log_path:
            return
        with open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")
            f.flush()

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        login = getattr(auth_data, "login", b"") or b""
        self.log({
            "kind": "auth",
            "login": login.decode("utf-8", "replace"),
            "tls": session.ssl is not None,
        })
        return AuthResult(success=True)

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        number = self.count
        refusal = self.refusal("end")
        if refusal:
            await self.wait("end")
            return refusal
        if self.mode == "refuse" or (self.mode == "refuse-second" and number == 2):
            await self.wait("end")
            return "550 5.7.1 Message refused by test server"
        if self.mode == "cutoff-after-first" and number >= 2:
            server.transport.abort()
            return "421 4.3.0 connection dropped"  # never reaches the client
        msg = BytesParser(policy=policy.default).parsebytes(envelope.content)
        self.log({
            "kind": "message",
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "subject": str(msg["subject"]) if msg["subject"] is not None else None,
            "body": (msg.get_content().replace("\r\n", "\n")
                     if not msg.is_multipart() else None),
            "content_type": msg.get_content_type(),
            "charset": msg.get_content_charset(),
            "transfer_encoding": msg.get("Content-Transfer-Encoding"),
            "date": msg.get("Date"),
        })
        # Taken (logged) before the wait: a server that is slow to say so.
        await self.wait("end")
        return "250 2.0.0 Message accepted"


class TestSMTP(SMTP):
    _closed_reported = False

    async def smtp_DATA(self, arg):
        # The DATA command itself (before "354"): only there when it can be
        # answered, so that a refusal answers a DATA that would be accepted.
        if self.envelope.rcpt_tos and not arg:
            refusal = await self.event_handler.stage("data")
            if refusal:
                await self.push(refusal)
                return
        await super().smtp_DATA(arg)

    async def _handle_client(self):
        await self.event_handler.wait("greeting")
        await super()._handle_client()

    async def smtp_EHLO(self, hostname):
        await self.event_handler.wait("ehlo")
        await super().smtp_EHLO(hostname)

    async def smtp_STARTTLS(self, arg):
        await self.event_handler.wait("starttls")
        await super().smtp_STARTTLS(arg)

    async def smtp_AUTH(self, arg):
        await self.event_handler.wait("auth")
        await super().smtp_AUTH(arg)

    def connection_lost(self, error):
        super().connection_lost(error)
        if not self._closed_reported:
            self._closed_reported = True
            print("CLOSED", flush=True)


async def serve(args):
    handler = Handler(args)
    tls_context = None
    if args.tls_cert and args.mode != "no-starttls":
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(args.tls_cert, args.tls_key)
    kwargs = dict(
        hostname="smtp.test.local",
        authenticator=handler.authenticate,
        auth_require_tls=args.mode != "no-starttls",
    )
    if tls_context is not None:
        kwargs.update(tls_context=tls_context, require_starttls=True)

    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: TestSMTP(handler, loop=loop, **kwargs), host="127.0.0.1", port=args.port)
    port = server.sockets[0].getsockname()[1]
    print(f"READY {port}", flush=True)
    await server.serve_forever()


def stage_delay(text):
    """"STAGE:MS" as (stage, seconds)."""
    stage, _, ms = text.partition(":")
    if stage not in DELAY_STAGES or not ms.isdigit():
        raise argparse.ArgumentTypeError(f"expected STAGE:MS with STAGE one of {', '.join(DELAY_STAGES)}")
    return stage, int(ms) / 1000.0


def main():
    # aiosmtpd 1.4 logs a deprecation notice on every AUTH and a traceback for
    # each refused TLS handshake; the tests read the log file instead.
    warnings.filterwarnings("ignore", category=DeprecationWarning)
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    parser = argparse.ArgumentParser(description="SMTP server for tests")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--mode", choices=MODES, default="accept")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--log")
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--delay-at", choices=STAGES, default="end")
    parser.add_argument("--delay", action="append", default=[], type=stage_delay, metavar="STAGE:MS")
    parser.add_argument("--refuse-at", choices=STAGES)
    parser.add_argument("--refuse-reply", default="550 5.7.1 Refused by test server")
    parser.add_argument("--refuse-times", type=int, default=0)
    parser.add_argument("--exit-with-parent", action="store_true")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    if args.exit_with_parent:
        def watch_stdin():
            while sys.stdin.buffer.read(4096):
                pass
            os._exit(0)
        threading.Thread(target=watch_stdin, daemon=True).start()
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
