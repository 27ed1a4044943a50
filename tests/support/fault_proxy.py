#!/usr/bin/env python3
"""A faltering network and server in front of the test Dovecot: a TLS proxy that
relays IMAP and, once each, breaks the n-th command of a kind in one of the ways
a real link or server does. Test support: the standard library only.

  fault_proxy.py PORT_FILE TARGET_PORT (--seed S --faults K | --plan FAULT...) [--events FILE]

Listens on 127.0.0.1 (a free port, written to PORT_FILE) with the test CA's
server.pem / server.key from $YANTU_TEST_CA_DIR, and connects to Dovecot on
127.0.0.1:TARGET_PORT over TLS verified with the same CA.

A fault is KIND:VERB:N[:WHERE]; N counts that verb's commands over the proxy's
lifetime, whatever the connection (retries count too). VERB is append, create,
select, unselect or examine. The kinds:
  cut:WHERE    the client's connection is dropped, and the server's with it, at a
               byte: before the command, inside it (after some of its literal's
               bytes, or of its line when it has no literal) or after it was
               forwarded whole (default)
  late:WHERE   like cut (inside, or after by default), but the command's last
               2 KB (all of it when shorter) reach the server 2 s after the client
               was cut, and only once the server answered (or 10 s passed) is its
               side closed: a slow server still storing what a dead connection sent
  bye          the command is not forwarded; "* BYE fault", then both sides closed
  stall        forwarded, but the server's answers are held for 3 s from then on
               (the client's idle limit is 120 s: a slow server, not a dead one)
  unavailable  answered "TAG NO [UNAVAILABLE] fault" by the proxy, never forwarded
  throttle     answered "TAG NO [THROTTLED] fault" by the proxy, never forwarded
               Either starts a busy spell, as a busy server's: every command that
               follows is answered the same way until the client has sent nothing
               for 0.3 s (a server that refuses one message but stores the one
               sent a moment after it is no busy server)
  hold         the link goes silent for good: the command and all that follows,
               on every connection, are swallowed, and nothing more reaches any
               client (the commands forwarded before it are stored all the same).
               For a test that ends the client at a known point; never drawn.

--seed S --faults K draws K faults, mostly on APPEND; N among the first
--appends (150) APPENDs, --creates (4) CREATEs, --selects (4) SELECTs, UNSELECTs or EXAMINEs,
so that they happen. --plan gives them instead, e.g. --plan cut:append:40:inside late:append:30.

--trace FILE gets a line per command, response and literal (its size only) of
every connection: C> forwarded to the server, C: held back, S> relayed to the
client, S: read after the client was cut, P> the proxy's own answer, !! a fault.

--events FILE gets one JSON object a line: {"event": "fired", "fault": PLAN, ...}
when a fault fires, and {"event": "delivered", ...} when a late fault's bytes have
reached the server (with its answer, when it gave one). The proxy's own answers
are written only between whole relayed responses, both directions being cut into
whole commands and responses (lines and {N} / {N+} literals).
"""
import argparse
import asyncio
import json
import os
import random
import re
import ssl
import sys
import time

VERBS = {"append": (b"APPEND",), "create": (b"CREATE",), "select": (b"SELECT",), "unselect": (b"UNSELECT",),
         "examine": (b"EXAMINE",)}
WHERE = {"cut": ("before", "inside", "after"), "late": ("inside", "after")}
DRAWN_KINDS = ("cut", "late", "bye", "stall", "unavailable", "throttle")
# How often each is drawn: cuts and late stores are where exactly-once is at stake.
KIND_WEIGHTS = (35, 20, 15, 10, 10, 10)
# A hold never ends by itself: only a plan asks for it.
KINDS = DRAWN_KINDS + ("hold",)
# EXAMINE comes only where a mailbox holds messages before the run; UNSELECT follows each SELECT.
VERB_WEIGHTS = {"append": 76, "create": 8, "select": 8, "unselect": 6, "examine": 2}

LATE_HOLD = 2048
LATE_DELAY = 2.0
LATE_ANSWER_WAIT = 10.0
STALL = 3.0
BUSY_QUIET = 0.3
# Longer lines than asyncio's default 64 KiB are let through (literals are read apart).
LINE_MAX = 1 << 20

LITERAL = re.compile(rb"\{(\d+)(\+?)\}\r?\n$")
FIRST_ARGUMENT = re.compile(rb'^("(?:[^"\\]|\\.)*"|\S+)')


class Fault:
    def __init__(self, kind, verb, n, where=None):
        if kind not in KINDS:
            raise ValueError("unknown fault kind %r" % kind)
        if verb not in VERBS:
            raise ValueError("unknown verb %r" % verb)
        if n < 1:
            raise ValueError("N counts from 1")
        if kind in WHERE:
            where = where or "after"
            if where not in WHERE[kind]:
                raise ValueError("%s happens %s" % (kind, " or ".join(WHERE[kind])))
        elif where:
            raise ValueError("%s takes no place" % kind)
        self.kind, self.verb, self.n, self.where = kind, verb, n, where

    @staticmethod
    def parse(text):
        parts = text.strip().split(":")
        if len(parts) not in (3, 4) or not parts[2].isdigit():
            raise ValueError("a fault is KIND:VERB:N[:WHERE], not %r" % text)
        return Fault(parts[0], parts[1].lower(), int(parts[2]), parts[3] if len(parts) == 4 else None)

    def __str__(self):
        return ":".join([self.kind, self.verb, str(self.n)] + ([self.where] if self.where else []))


def draw_faults(seed, count, limits):
    rng = random.Random("faults-%d" % seed)
    faults, taken = [], set()
    while len(faults) < count:
        verb = rng.choices(list(VERB_WEIGHTS), list(VERB_WEIGHTS.values()))[0]
        n = rng.randint(1, max(1, limits[verb]))
        if (verb, n) in taken:
            if len(taken) >= sum(max(1, v) for v in limits.values()):
                break
            continue
        taken.add((verb, n))
        kind = rng.choices(DRAWN_KINDS, KIND_WEIGHTS)[0]
        faults.append(Fault(kind, verb, n, rng.choice(WHERE[kind]) if kind in WHERE else None))
    return faults


def literal_at_end(line):
    """(size, synchronizing) of the literal that ends a line, else None."""
    m = LITERAL.search(line)
    return (int(m.group(1)), m.group(2) != b"+") if m else None


class Proxy:
    """What lasts as long as the proxy: the counts per verb and the faults still to fire."""

    def __init__(self, faults, events, trace, seed):
        self.faults = {(f.verb, f.n): f for f in faults}
        self.counts = {verb: 0 for verb in VERBS}
        self.events = events
        self.trace_file = open(trace, "a", buffering=1) if trace else None
        self.sessions = 0
        self.holding = False  # a hold fired: the link is silent from then on
        self.rng = random.Random("bytes-%d" % seed)

    def fault_for(self, verb_word):
        for verb, words in VERBS.items():
            if verb_word in words:
                self.counts[verb] += 1
                return self.faults.pop((verb, self.counts[verb]), None)
        return None

    def trace(self, session, direction, data):
        """One line per command, response and literal: what a failing run's
        reader needs to see who said what, and when."""
        if self.trace_file:
            text = data.rstrip(b"\r\n").decode(errors="replace") if isinstance(data, bytes) else data
            if not text:
                return  # the end of a command after its literal
            words = text.split(" ", 2)
            if direction.startswith("C") and (len(words) < 2 or words[1].upper() in ("LOGIN", "AUTHENTICATE")):
                text = " ".join(words[:2] + ["***"])  # no password in a file left behind
            self.trace_file.write("%.3f #%d %s %s\n" % (time.monotonic(), session, direction, text[:200]))

    def event(self, **fields):
        if self.events:
            with open(self.events, "a") as f:
                f.write(json.dumps(fields) + "\n")


class Session:
    def __init__(self, proxy, client_r, client_w, server_r, server_w):
        self.proxy = proxy
        self.client_r, self.client_w = client_r, client_w
        self.server_r, self.server_w = server_r, server_w
        self.pending = {}   # tag -> verb, for every command forwarded and not yet answered
        self.answers = {}   # tag -> the server's tagged answer, once given
        self.answered = asyncio.Event()
        self.hold_until = 0.0
        self.client_gone = False
        self.busy = None         # the code of a busy spell under way (see refuse)
        self.last_command = 0.0  # when the client's last command came
        proxy.sessions += 1
        self.id = proxy.sessions

    def trace(self, direction, data):
        self.proxy.trace(self.id, direction, data)

    def to_server(self, piece, literal=False):
        self.trace("C>", "[%d bytes]" % len(piece) if literal else piece)
        self.server_w.write(piece)

    async def settled(self):
        """Returns once every command forwarded so far is answered: the proxy's own
        answer then comes where the server's would, after the earlier ones."""
        while self.pending:
            self.answered.clear()
            await self.answered.wait()

    async def answer_of(self, tag, timeout):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while tag not in self.answers and loop.time() < deadline:
            self.answered.clear()
            try:
                await asyncio.wait_for(self.answered.wait(), deadline - loop.time())
            except asyncio.TimeoutError:
                break
        return self.answers.get(tag)

    def drop_client(self):
        # No BYE and no TLS close_notify: a link that died.
        self.trace("--", "client dropped")
        self.client_gone = True
        self.client_w.transport.abort()

    async def close_server(self):
        try:
            await self.server_w.drain()
        except ConnectionError:
            pass
        self.trace("--", "server side closed")
        self.server_w.close()

    def relay(self, piece, _synchronizing, literal):
        self.to_server(piece, literal)

    async def read_command(self, line, stop_inside, forward):
        """Reads a command from its first line on, literal by literal; hands each
        piece to forward (a synchronizing literal's bytes come only after the
        server's "+", which the other direction relays). With stop_inside, stops
        after some bytes of the first literal (or of the line, when it has none).
        Returns (complete, detail)."""
        literal = literal_at_end(line)
        if stop_inside and literal is None:
            k = self.proxy.rng.randint(1, max(1, len(line) - 1))
            forward(line[:k], False, False)
            return False, "%d of the line's %d bytes" % (k, len(line))
        while True:
            forward(line, literal is not None and literal[1], False)
            if literal is None:
                return True, ""
            size, synchronizing = literal
            if stop_inside:
                k = self.proxy.rng.randint(1, size - 1) if size > 1 else size
                forward(await self.client_r.readexactly(k), False, True)
                return False, "%d of the literal's %d bytes" % (k, size)
            forward(await self.client_r.readexactly(size), False, True)
            line = await self.client_r.readline()
            literal = literal_at_end(line)

    async def skip_command(self, line):
        """Reads the rest of a command the proxy answers itself. At a synchronizing
        literal the client waits for "+", which never comes: nothing more follows."""
        while (literal := literal_at_end(line)) is not None:
            size, synchronizing = literal
            if synchronizing:
                return
            await self.client_r.readexactly(size)
            line = await self.client_r.readline()

    async def cut(self, fault, tag, line, fired):
        complete, detail = False, "nothing of it forwarded"
        if fault.where != "before":
            complete, detail = await self.read_command(line, fault.where == "inside",
                                                       self.relay)
        if complete:
            self.pending[tag] = fault.verb
            detail = "forwarded whole"
        # The client first: no answer the server gives from here on may reach it.
        self.drop_client()
        await self.close_server()
        fired(detail=detail)

    async def late(self, fault, tag, line, fired):
        unsent = bytearray()

        def forward(piece, synchronizing, literal):
            self.trace("C:", "[%d bytes]" % len(piece) if literal else piece)
            unsent.extend(piece)
            if synchronizing:
                # The server must see the line to send "+", or the client sends no more.
                self.to_server(bytes(unsent))
                unsent.clear()

        complete, detail = await self.read_command(line, fault.where == "inside", forward)
        held = bytes(unsent[-LATE_HOLD:])
        self.to_server(bytes(unsent[:len(unsent) - len(held)]), True)
        if complete:
            self.pending[tag] = fault.verb
        self.drop_client()
        fired(detail=(detail + ", " if detail else "") + "%d bytes held back" % len(held))
        await asyncio.sleep(LATE_DELAY)
        self.to_server(held, True)
        answer = await self.answer_of(tag, LATE_ANSWER_WAIT) if complete else None
        self.proxy.event(event="delivered", fault=str(fault), tag=tag.decode(errors="replace"),
                         answer=answer.decode(errors="replace").strip() if answer else None)
        await self.close_server()

    async def bye(self, fault, tag, line, fired):
        # One write: it cannot land inside a relayed response (one task runs at a time).
        self.trace("P>", b"* BYE fault")
        self.client_w.write(b"* BYE fault\r\n")
        try:
            await self.client_w.drain()
        except ConnectionError:
            pass
        self.client_w.close()
        self.client_gone = True
        await self.close_server()
        fired()

    async def stall(self, fault, tag, line, fired):
        self.pending[tag] = fault.verb
        await self.read_command(line, False, self.relay)
        self.hold_until = asyncio.get_running_loop().time() + STALL
        fired()
        return True

    async def refuse(self, code, tag, line, fired):
        self.busy = code
        await self.skip_command(line)
        await self.settled()
        self.trace("P>", tag + b" NO [" + code + b"] fault")
        self.client_w.write(tag + b" NO [" + code + b"] fault\r\n")
        # The spell counts from the refusal: the commands the client sent before
        # it saw it waited meanwhile (behind a stall, say) and are refused too.
        self.last_command = asyncio.get_running_loop().time()
        fired()
        return True

    async def unavailable(self, fault, tag, line, fired):
        return await self.refuse(b"UNAVAILABLE", tag, line, fired)

    async def throttle(self, fault, tag, line, fired):
        return await self.refuse(b"THROTTLED", tag, line, fired)

    async def swallow(self):
        """Reads what the client sends until it goes away, and drops it."""
        while piece := await self.client_r.read(65536):
            self.trace("C:", "[%d bytes swallowed]" % len(piece))

    async def hold(self, fault, tag, line, fired):
        self.proxy.holding = True
        self.trace("C:", line)
        fired()
        await self.swallow()
        return False

    async def from_client(self):
        while line := await self.client_r.readline():
            if self.proxy.holding:
                self.trace("C:", line)
                await self.swallow()
                break
            words = line.split(None, 2)
            # SASL answers and the like are no commands: relayed as they are.
            if len(words) < 2:
                self.to_server(line)
                continue
            tag, verb = words[0], words[1].upper()
            now = asyncio.get_running_loop().time()
            quiet, self.last_command = now - self.last_command, now
            if self.busy is not None and quiet < BUSY_QUIET:
                code = self.busy
                await self.skip_command(line)
                await self.settled()
                self.trace("P>", tag + b" NO [" + code + b"] busy")
                self.client_w.write(tag + b" NO [" + code + b"] busy\r\n")
                self.last_command = asyncio.get_running_loop().time()
                continue
            self.busy = None
            fault = self.proxy.fault_for(verb)
            if fault is not None:
                self.trace("!!", str(fault))
            if fault is None:
                self.pending[tag] = verb
                await self.read_command(line, False, self.relay)
                await self.server_w.drain()
                continue
            argument = FIRST_ARGUMENT.match(words[2]) if len(words) > 2 else None

            def fired(fault=fault, tag=tag, argument=argument, **more):
                self.proxy.event(event="fired", fault=str(fault), kind=fault.kind, verb=fault.verb, n=fault.n,
                                 where=fault.where, tag=tag.decode(errors="replace"),
                                 mailbox=argument.group(1).decode(errors="replace") if argument else None, **more)

            if not await getattr(self, fault.kind)(fault, tag, line, fired):
                return
            await self.server_w.drain()
        self.server_w.close()

    async def from_server(self):
        loop = asyncio.get_running_loop()
        while first := await self.server_r.readline():
            response = [first]
            line = first
            while (literal := literal_at_end(line)) is not None:
                response.append(await self.server_r.readexactly(literal[0]))
                line = await self.server_r.readline()
                response.append(line)
            if (wait := self.hold_until - loop.time()) > 0:
                self.trace("..", "answers held %.1f s" % wait)
                await asyncio.sleep(wait)
            relayed = not (self.client_gone or self.proxy.holding)
            self.trace("S>" if relayed else "S:", first + (b" + %d bytes" % (
                sum(map(len, response)) - len(first)) if len(response) > 1 else b""))
            words = first.split(None, 2)
            if words and words[0] in self.pending:
                del self.pending[words[0]]
                self.answers[words[0]] = first
                self.answered.set()
            if not relayed:
                continue
            self.client_w.write(b"".join(response))
            try:
                await self.client_w.drain()
            except ConnectionError:
                # A late store keeps reading the server's answers after the client went.
                if not self.client_gone:
                    raise
        if not self.client_gone:
            self.client_w.close()


async def main():
    parser = argparse.ArgumentParser(description="A TLS IMAP proxy that injects faults, each once.")
    parser.add_argument("port_file")
    parser.add_argument("target_port", type=int)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--faults", type=int, default=0, help="how many faults to draw from the seed")
    parser.add_argument("--plan", nargs="+", default=[], help="explicit faults, KIND:VERB:N[:WHERE]")
    parser.add_argument("--appends", type=int, default=150, help="APPEND faults fall among the first N")
    parser.add_argument("--creates", type=int, default=4)
    parser.add_argument("--selects", type=int, default=4)
    parser.add_argument("--events")
    parser.add_argument("--trace", help="every command and response, one line each")
    args = parser.parse_args()
    try:
        faults = [Fault.parse(p) for text in args.plan for p in text.split(",") if p.strip()]
    except ValueError as e:
        parser.error(str(e))
    faults += draw_faults(args.seed, args.faults,
                          {"append": args.appends, "create": args.creates, "select": args.selects,
                           "unselect": args.selects, "examine": args.selects})
    if len({(f.verb, f.n) for f in faults}) != len(faults):
        parser.error("two faults on one command")
    ca_dir = os.environ.get("YANTU_TEST_CA_DIR", ".")
    listening = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    listening.load_cert_chain(os.path.join(ca_dir, "server.pem"), os.path.join(ca_dir, "server.key"))
    upstream = ssl.create_default_context(cafile=os.path.join(ca_dir, "ca.pem"))
    proxy = Proxy(faults, args.events, args.trace, args.seed)
    if args.events:
        proxy.event(event="planned", faults=[str(f) for f in faults])

    async def handle(client_r, client_w):
        try:
            server_r, server_w = await asyncio.open_connection("127.0.0.1", args.target_port, ssl=upstream,
                                                               server_hostname="127.0.0.1", limit=LINE_MAX)
        except OSError as e:
            print("fault_proxy: cannot reach Dovecot:", e, file=sys.stderr)
            client_w.close()
            return
        session = Session(proxy, client_r, client_w, server_r, server_w)
        # Either side going away ends the session; the client may break off mid-command.
        done, rest = await asyncio.wait([asyncio.create_task(session.from_client()),
                                         asyncio.create_task(session.from_server())],
                                        return_when=asyncio.FIRST_COMPLETED)
        for task in rest:
            task.cancel()
        for task in done:
            if task.exception() and not isinstance(task.exception(), (ConnectionError, asyncio.IncompleteReadError,
                                                                      ssl.SSLError)):
                print("fault_proxy:", repr(task.exception()), file=sys.stderr)
        if not session.client_gone:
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
