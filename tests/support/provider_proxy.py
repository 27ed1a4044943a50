#!/usr/bin/env python3
"""Gmail or Outlook in front of the test Dovecot: a TLS proxy that relays IMAP
and plays what those providers answer where they differ from Dovecot, from their
published and captured texts. Test support: one small file, the standard library
only, so that a reader can check what a test's "Gmail" does.

  provider_proxy.py PORT_FILE TARGET_PORT --profile gmail|outlook [options]

Listens on 127.0.0.1 (a free port, written to PORT_FILE) with the test CA's
server.pem / server.key from $YANTU_TEST_CA_DIR, and connects to Dovecot on
127.0.0.1:TARGET_PORT over TLS verified with the same CA.

Options (every count is over the proxy's lifetime, a provider's "day", unless said):
  --append-limit N          after N APPENDs stored, each further one is answered
                            "NO [OVERQUOTA] Account exceeded command or bandwidth limits."
                            (Gmail's daily upload limit)
  --bye-after-commands N    on each connection, the command after the N-th ends the
                            session with "* BYE Session expired, please login again" (Gmail)
  --expire-after-appends N  the APPEND after the N-th ends the session with "* BYE Session
                            invalidated - AccessTokenExpired", and every later AUTHENTICATE
                            is refused (Outlook, an access token that ran out)
  --busy-signins K          the first K AUTHENTICATE / LOGIN are answered "NO [ALERT] Too
                            many simultaneous connections. (Failure)" (Gmail's text)
  --events FILE             one line per answer the proxy gave itself, for the test to check

Both directions are cut into whole commands and responses (lines and {N} / {N+}
literals), so the proxy's own answers never land inside a relayed response.
"""
import argparse
import asyncio
import os
import re
import ssl
import sys

# Gmail's capabilities as it announces them, and Outlook's (Microsoft 365). Their
# own AUTH= mechanisms are left out: Dovecot's are announced instead, so that the
# sign-in through the proxy works.
CAPABILITIES = {
    "gmail": "IMAP4rev1 UNSELECT IDLE NAMESPACE QUOTA ID XLIST CHILDREN X-GM-EXT-1 UIDPLUS COMPRESS=DEFLATE "
             "ENABLE MOVE CONDSTORE ESEARCH UTF8=ACCEPT LIST-EXTENDED LIST-STATUS LITERAL- SPECIAL-USE "
             "APPENDLIMIT=35651584 SASL-IR",
    "outlook": "IMAP4 IMAP4rev1 SASL-IR UIDPLUS MOVE ID UNSELECT CLIENTACCEPTSAUTHENTICATIONCOMMAND CHILDREN "
               "IDLE NAMESPACE LITERAL+",
}
# LITERAL- (RFC 7888): a non-synchronizing literal may hold at most this many bytes.
LITERAL_MINUS_MAX = 4096
# Longer lines than asyncio's default 64 KiB are let through (literals are read apart).
LINE_MAX = 1 << 20

DAILY_LIMIT = b"NO [OVERQUOTA] Account exceeded command or bandwidth limits. (Failure)"
BUSY = b"NO [ALERT] Too many simultaneous connections. (Failure)"
SESSION_EXPIRED = b"* BYE Session expired, please login again"
TOKEN_EXPIRED = b"* BYE Session invalidated - AccessTokenExpired"
AUTH_FAILED = b"NO AUTHENTICATE failed."

LITERAL = re.compile(rb"\{(\d+)(\+?)\}\r?\n$")
CAPABILITY_CODE = re.compile(rb"\[CAPABILITY ([^\]]*)\]", re.IGNORECASE)
CAPABILITY_DATA = re.compile(rb"^\* CAPABILITY (.*?)\r?\n$", re.IGNORECASE)


class Day:
    """What lasts as long as the proxy: the provider's counts and state."""

    def __init__(self, args):
        self.args = args
        self.stored = 0          # APPENDs Dovecot answered OK
        self.appends_pending = 0  # APPENDs relayed, not yet answered
        self.appends_relayed = 0
        self.busy_left = args.busy_signins
        self.token_expired = False

    def event(self, text):
        if self.args.events:
            with open(self.args.events, "a") as f:
                f.write(text + "\n")


def literal_at_end(line):
    """(size, synchronizing) of the literal that ends a line, else None."""
    m = LITERAL.search(line)
    return (int(m.group(1)), m.group(2) != b"+") if m else None


def rewrite_capabilities(line, profile):
    """The provider's list in place of Dovecot's, keeping Dovecot's AUTH= mechanisms."""
    def replace(listed):
        auth = [c for c in listed.split() if c.upper().startswith(b"AUTH=")]
        return b" ".join(CAPABILITIES[profile].encode().split() + auth)

    m = CAPABILITY_DATA.match(line)
    if m:
        return b"* CAPABILITY " + replace(m.group(1)) + b"\r\n"
    return CAPABILITY_CODE.sub(lambda c: b"[CAPABILITY " + replace(c.group(1)) + b"]", line)


class Session:
    def __init__(self, day, client_r, client_w, server_r, server_w):
        self.day = day
        self.profile = day.args.profile
        self.client_r, self.client_w = client_r, client_w
        self.server_r, self.server_w = server_r, server_w
        self.pending = {}  # tag -> verb, for every command relayed and not yet answered
        self.answered = asyncio.Event()
        self.commands = 0

    async def settled(self):
        """Returns once every command relayed so far is answered: a provider's
        session answers its commands in order, and so do the proxy's own answers."""
        while self.pending:
            self.answered.clear()
            await self.answered.wait()

    async def answer(self, tag, text):
        await self.settled()
        # One write: asyncio runs one task at a time, so it cannot interleave with a relayed response.
        self.client_w.write(tag + b" " + text + b"\r\n")

    async def end(self, bye, event):
        """Ends the session as the provider does: the answers still due come first, then BYE."""
        await self.settled()
        self.day.event(event)
        self.client_w.write(bye + b"\r\n")
        await self.client_w.drain()
        self.client_w.close()
        self.server_w.close()

    async def skip_command(self, line):
        """Reads the rest of a command the proxy answers itself. At a synchronizing
        literal the client waits for "+", which never comes: nothing more follows.
        Says which it was, for the events."""
        skipped = "no literal"
        while (literal := literal_at_end(line)) is not None:
            size, synchronizing = literal
            if synchronizing:
                return "before its synchronizing literal"
            await self.client_r.readexactly(size)
            skipped = "after its non-synchronizing literal"
            line = await self.client_r.readline()
        return skipped

    async def relay_command(self, line):
        """Relays a command literal by literal: a synchronizing literal's bytes come
        only after Dovecot's "+", which the other direction relays."""
        while True:
            self.server_w.write(line)
            literal = literal_at_end(line)
            if literal is None:
                return
            size, synchronizing = literal
            if self.profile == "gmail" and not synchronizing and size > LITERAL_MINUS_MAX:
                # Gmail would answer BAD: recorded for the test to fail on.
                self.day.event("LITERAL- broken: a non-synchronizing literal of %d bytes" % size)
            self.server_w.write(await self.client_r.readexactly(size))
            line = await self.client_r.readline()

    async def from_client(self):
        args = self.day.args
        while line := await self.client_r.readline():
            words = line.split(None, 2)
            # SASL answers and the like are no commands: relayed as they are.
            if len(words) < 2:
                self.server_w.write(line)
                continue
            tag, verb = words[0], words[1].upper()
            self.commands += 1
            if args.bye_after_commands is not None and self.commands > args.bye_after_commands:
                return await self.end(SESSION_EXPIRED, "BYE session expired")
            if verb in (b"AUTHENTICATE", b"LOGIN") and self.day.busy_left > 0:
                self.day.busy_left -= 1
                self.day.event("busy sign-in")
                await self.skip_command(line)
                await self.answer(tag, BUSY)
                continue
            if verb == b"AUTHENTICATE" and self.day.token_expired:
                self.day.event("refused AUTHENTICATE")
                await self.answer(tag, AUTH_FAILED)
                continue
            if verb == b"APPEND":
                if args.expire_after_appends is not None and self.day.appends_relayed >= args.expire_after_appends:
                    self.day.token_expired = True
                    return await self.end(TOKEN_EXPIRED, "BYE access token expired")
                if args.append_limit is not None and self.day.stored + self.day.appends_pending >= args.append_limit:
                    self.day.event("refused APPEND " + await self.skip_command(line))
                    await self.answer(tag, DAILY_LIMIT)
                    continue
                self.day.appends_relayed += 1
                self.day.appends_pending += 1
            self.pending[tag] = verb
            await self.relay_command(line)
            await self.server_w.drain()
        self.server_w.close()

    async def from_server(self):
        while first := await self.server_r.readline():
            response = [rewrite_capabilities(first, self.profile)]
            line = first
            while (literal := literal_at_end(line)) is not None:
                response.append(await self.server_r.readexactly(literal[0]))
                line = await self.server_r.readline()
                response.append(line)
            words = first.split(None, 2)
            if words and words[0] in self.pending:
                if self.pending.pop(words[0]) == b"APPEND":
                    self.day.appends_pending -= 1
                    if words[1:2] == [b"OK"]:
                        self.day.stored += 1
                self.answered.set()
            self.client_w.write(b"".join(response))
            await self.client_w.drain()
        self.client_w.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port_file")
    parser.add_argument("target_port", type=int)
    parser.add_argument("--profile", choices=sorted(CAPABILITIES), required=True)
    parser.add_argument("--append-limit", type=int)
    parser.add_argument("--bye-after-commands", type=int)
    parser.add_argument("--expire-after-appends", type=int)
    parser.add_argument("--busy-signins", type=int, default=0)
    parser.add_argument("--events")
    args = parser.parse_args()
    ca_dir = os.environ.get("YANTU_TEST_CA_DIR", ".")
    listening = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    listening.load_cert_chain(os.path.join(ca_dir, "server.pem"), os.path.join(ca_dir, "server.key"))
    upstream = ssl.create_default_context(cafile=os.path.join(ca_dir, "ca.pem"))
    day = Day(args)

    async def handle(client_r, client_w):
        try:
            server_r, server_w = await asyncio.open_connection("127.0.0.1", args.target_port, ssl=upstream,
                                                               server_hostname="127.0.0.1", limit=LINE_MAX)
        except OSError as e:
            print("provider_proxy: cannot reach Dovecot:", e, file=sys.stderr)
            client_w.close()
            return
        session = Session(day, client_r, client_w, server_r, server_w)
        # Either side going away ends the session; the client may break off mid-command.
        done, rest = await asyncio.wait([asyncio.create_task(session.from_client()),
                                         asyncio.create_task(session.from_server())],
                                        return_when=asyncio.FIRST_COMPLETED)
        for task in rest:
            task.cancel()
        for task in done:
            if task.exception() and not isinstance(task.exception(), (ConnectionError, asyncio.IncompleteReadError,
                                                                      ssl.SSLError)):
                print("provider_proxy:", repr(task.exception()), file=sys.stderr)
        client_w.close()
        server_w.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0, ssl=listening, limit=LINE_MAX)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.replace(args.port_file + ".tmp", args.port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
