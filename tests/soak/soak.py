#!/usr/bin/env python3
"""The import under a faltering server: for each seed, an archive made from the
seed, imported by yantu-import-cli through tests/support/fault_proxy.py in front
of the test Dovecot, then judged on what Dovecot holds, read directly (Python's
own IMAP client, never ours): every mailbox holds the archive's messages in the
archive's order, each exactly once (a message the archive holds twice, twice),
byte for byte but for line ends; the CLI exits 0 and its last -json line counts
what the server holds.

  soak.py [--seeds A..B]... [--pipeline N] [--faults K | --plan FAULT...] [--keep]
          [--jobs N] [--timeout S] [--cli PATH] [--env FILE] [--work DIR] [-- CLI SWITCHES...]

--seeds may be given more than once; A..B@N runs those seeds at -pipeline N,
whatever --pipeline says. --plan gives the faults (fault_proxy.py's form, e.g.
cut:append:40:inside late:append:30) instead of drawing --faults of them (2 to 5) from
the seed. --keep leaves the mailboxes and each run's files (archive, CLI output,
the proxy's events and trace); a failed run's files are always kept. The server: --env, else $YANTU_DOVECOT_ENV, else
$YANTU_TEST_DIR/dovecot/env (scripts/test-server's env file). The CLI: --cli, else
$YANTU_CLI, else build/ci/src/cli/yantu-import-cli of the checkout.

One line per run: the seed, the faults fired, duplicates, missing, out of order,
the exit status and the seconds; below a failing run, what went wrong, by mailbox
and message marker. Exits 1 when any run failed.
"""
import argparse
import concurrent.futures
import datetime
import email.utils
import imaplib
import io
import json
import os
import random
import re
import secrets
import shutil
import signal
import ssl
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
from pathlib import Path

SOURCE = Path(os.environ.get("YANTU_SOURCE_DIR") or Path(__file__).resolve().parents[2])
PROXY = SOURCE / "tests" / "support" / "fault_proxy.py"
MARKER = re.compile(rb"^soak-marker: (s\d+-\d+)$", re.MULTILINE)
# A late fault's bytes reach the server 2 s after the cut, its answer up to 10 s later.
LATE_SETTLE = 15

# The processes this script started and still runs, ended by their PID when it is stopped.
CHILDREN = set()


def stop_children(signum, _frame):
    for child in list(CHILDREN):
        child.kill()
    os._exit(128 + signum)


WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa "
         "quebec romeo sierra tango uniform victor whiskey xray yankee zulu meeting budget report draft "
         "invoice travel garden review release minutes agenda schedule").split()


# ---------------------------------------------------------------- the archive

class Message:
    def __init__(self, marker, text):
        self.marker = marker
        self.text = text  # as sent: the lines after the "From " line, LF ends

    def mbox_entry(self, from_line):
        return from_line + self.text + b"\n"


def make_archive(seed, path):
    """Writes the seed's archive; returns {mailbox path: [Message...]} in archive
    order (an empty list for an empty mbox file), the mailbox path "/" separated."""
    rng = random.Random("archive-%d" % seed)
    while True:
        layout = [("Inbox", rng.randint(30, 60)), ("Sent", rng.randint(2, 15)), ("Drafts", rng.randint(2, 15)),
                  ("Archives", 0), ("Archives.sbd/2019", rng.randint(2, 15)),
                  ("Archives.sbd/2020", rng.randint(30, 60)), ("Lists.sbd/dev", rng.randint(30, 60))]
        if rng.random() < 0.5:
            layout.append(("Archives.sbd/2019.sbd/Taxes", rng.randint(2, 15)))
        if 120 <= sum(n for _, n in layout) <= 200:
            break
    layout.sort()

    counter = iter(range(1, 10_000))
    ids = []  # Message-IDs given so far, for list and sent copies
    boxes = {}
    for name, count in layout:
        messages = []
        for _ in range(count):
            i = next(counter)
            roll = rng.random()
            if ids and roll < 0.07:
                # Another copy of a message seen before (the list's and the sender's),
                # other words under the same Message-ID.
                msgid, subject = rng.choice(ids), "[dev] copy %d" % i
            elif roll < 0.12:
                msgid, subject = None, "without id %d" % i
            else:
                msgid, subject = "<%d.%d.%08x@soak.example>" % (seed, i, rng.getrandbits(32)), "message %d" % i
                ids.append(msgid)
            messages.append(message(rng, seed, i, msgid, subject))
        boxes[name] = messages
    # Every run has a shared id within one mailbox and a byte-identical copy.
    inbox = boxes["Inbox"]
    at, msgid = next((k, m.group(1).decode()) for k, message_ in enumerate(inbox)
                     if (m := re.search(rb"^Message-ID: (.*)$", message_.text, re.MULTILINE)))
    inbox.insert(rng.randint(at + 1, len(inbox)), message(rng, seed, next(counter), msgid, "[dev] sent copy"))
    for name in ("Inbox", "Archives.sbd/2020"):
        for _ in range(rng.randint(1, 3)):
            box = boxes[name]
            at = rng.randrange(len(box))
            box.insert(rng.randint(at + 1, len(box)), box[at])

    entries = {}
    for name, messages in boxes.items():
        entries[name] = b"".join(m.mbox_entry(from_line(rng)) for m in messages)
    top = "Mail/" if rng.random() < 0.5 else ""
    with tarfile.open(path, "w:gz") as tar:
        dirs = sorted({top + "/".join(name.split("/")[:k]) for name in entries
                       for k in range(1, name.count("/") + 1)} | ({top.rstrip("/")} if top else set()))
        for d in dirs:
            info = tarfile.TarInfo(d)
            info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, 1_600_000_000
            tar.addfile(info)
        for name, data in entries.items():
            info = tarfile.TarInfo(top + name)
            info.size, info.mode, info.mtime = len(data), 0o644, 1_600_000_000
            tar.addfile(info, io.BytesIO(data))
    return {name.replace(".sbd/", "/"): messages for name, messages in boxes.items()}


def message(rng, seed, i, msgid, subject):
    when = 1_546_300_800 + rng.randrange(2 * 365 * 86400)
    zone = rng.choice((0, 60, 120, -300, 330))
    sender = rng.choice(WORDS)
    lines = ["From: %s <%s@soak.example>" % (sender.title(), sender),
             "To: Someone <someone@soak.example>",
             "Subject: Soak %d %s" % (seed, subject),
             "Date: " + email.utils.format_datetime(
                 datetime.datetime.fromtimestamp(when, datetime.timezone(datetime.timedelta(minutes=zone))))]
    if msgid:
        lines.append("Message-ID: " + msgid)
    lines.append("X-Mozilla-Status: " + rng.choice(("0000", "0001", "0003", "0005", "1001")))
    lines.append("Content-Type: text/plain; charset=us-ascii")
    body_lines = rng.randint(200, 600) if rng.random() < 0.1 else rng.randint(3, 40)
    body = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 10))) for _ in range(body_lines)]
    body.insert(rng.randint(0, len(body)), "soak-marker: s%d-%04d" % (seed, i))
    text = "\n".join(lines) + "\n\n" + "\n".join(body) + "\n"
    return Message("s%d-%04d" % (seed, i), text.encode())


def from_line(rng):
    when = time.gmtime(1_546_300_800 + rng.randrange(2 * 365 * 86400))
    return ("From - " + time.strftime("%a %b %d %H:%M:%S %Y", when) + "\n").encode()


# ---------------------------------------------------------------- the server

def server_values(args):
    env_file = args.env or os.environ.get("YANTU_DOVECOT_ENV")
    if not env_file and os.environ.get("YANTU_TEST_DIR"):
        env_file = os.path.join(os.environ["YANTU_TEST_DIR"], "dovecot", "env")
    if not env_file:
        env_file = str(SOURCE / "build" / "ci" / "test-env" / "dovecot" / "env")
    if not os.path.exists(env_file):
        sys.exit("soak: no test Dovecot: %s is missing (scripts/test-server start DIR makes it)" % env_file)
    values = {}
    # Values run raw to the end of the line (passwords hold quotes): not for a shell.
    with open(env_file) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            values[key] = value
    return values


class Server:
    """Dovecot itself, not the proxy: what it holds is the truth."""

    def __init__(self, values):
        self.host, self.port = values["YANTU_IMAP_HOST"], int(values["YANTU_IMAP_PORT"])
        self.user, self.password = values["YANTU_IMAP_USER"], values["YANTU_IMAP_PASSWORD"]
        self.ca = values["YANTU_TEST_CA"]

    def connect(self):
        imap = imaplib.IMAP4_SSL(self.host, self.port, ssl_context=ssl.create_default_context(cafile=self.ca))
        imap.login(self.user, self.password)
        return imap

    @staticmethod
    def names(imap, pattern):
        status, data = imap.list('""', '"%s"' % pattern)
        names = []
        for item in data if status == "OK" else []:
            if item is None:
                continue
            line = item[0] + b" " + item[1] if isinstance(item, tuple) else item
            m = re.match(rb'\((.*?)\) (?:NIL|"(?:[^"\\]|\\.)*") (.*)$', line)
            if m:
                name = m.group(2).strip()
                names.append((name[1:-1] if name.startswith(b'"') else name).decode())
        return names

    def holdings(self, prefix):
        """{mailbox below prefix: [(uid, bytes)...] in UID order}."""
        imap = self.connect()
        try:
            held = {}
            for name in self.names(imap, prefix + "/*"):
                status, data = imap.select('"%s"' % name, readonly=True)
                if status != "OK":
                    continue  # a \Noselect parent
                messages = []
                if int(data[0]):
                    status, data = imap.uid("FETCH", "1:*", "(UID BODY.PEEK[])")
                    for item in data:
                        if isinstance(item, tuple):
                            messages.append((int(re.search(rb"UID (\d+)", item[0]).group(1)), item[1]))
                held[name[len(prefix) + 1:]] = sorted(messages)
            return held
        finally:
            imap.logout()

    def remove(self, prefix):
        imap = self.connect()
        try:
            for name in sorted(self.names(imap, prefix + "/*") + self.names(imap, prefix),
                               key=lambda n: -n.count("/")):
                imap.delete('"%s"' % name)
        finally:
            imap.logout()


# ---------------------------------------------------------------- the judgement

def common_subsequence(a, b):
    """Indexes into b of a longest common subsequence of a and b."""
    lengths = [[0] * (len(b) + 1) for _ in range(len(a) + 1)]
    for i in range(len(a) - 1, -1, -1):
        for j in range(len(b) - 1, -1, -1):
            lengths[i][j] = lengths[i + 1][j + 1] + 1 if a[i] == b[j] else max(lengths[i + 1][j], lengths[i][j + 1])
    kept, i, j = set(), 0, 0
    while i < len(a) and j < len(b):
        if a[i] == b[j]:
            kept.add(j)
            i, j = i + 1, j + 1
        elif lengths[i + 1][j] >= lengths[i][j + 1]:
            i += 1
        else:
            j += 1
    return kept


def judge_mailbox(expected, held):
    """Compares one mailbox: expected [Message...] in archive order, held
    [(uid, bytes)...] in UID order. Returns {problem: [text...]} and the counts."""
    want = [m.marker for m in expected]
    text_of = {m.marker: m.text for m in expected}
    got, problems = [], {}
    for uid, data in held:
        normal = data.replace(b"\r\n", b"\n")
        found = MARKER.search(normal)
        marker = found.group(1).decode() if found else "uid%d" % uid
        got.append(marker)
        if marker not in text_of:
            problems.setdefault("stray", []).append("%s (UID %d)" % (marker, uid))
        elif normal != text_of[marker]:
            problems.setdefault("altered", []).append("%s (UID %d)" % (marker, uid))
    duplicates = missing = 0
    for marker in dict.fromkeys(want):
        extra = got.count(marker) - want.count(marker)
        if extra > 0:
            duplicates += extra
            problems.setdefault("duplicates", []).append("%s x%d" % (marker, got.count(marker)))
        elif extra < 0:
            missing -= extra
            problems.setdefault("missing", []).append(marker + ("" if extra == -1 else " x%d" % -extra))
    # In order: the messages held, extra copies aside, follow the archive's order.
    kept = common_subsequence(want, got)
    out_of_order = len(want) - missing - len(kept)
    if out_of_order > 0:
        # Which ones moved: the held messages outside the longest run in the archive's order
        # that are no extra copy.
        surplus = {m: max(0, got.count(m) - want.count(m)) for m in set(got)}
        for j, marker in enumerate(got):
            if j in kept or marker not in text_of:
                continue
            if surplus[marker] > 0:
                surplus[marker] -= 1
                continue
            before = want[want.index(marker) - 1] if want.index(marker) else "the start"
            problems.setdefault("out of order", []).append(
                "%s held after %s, due after %s" % (marker, got[j - 1] if j else "the start", before))
    return problems, duplicates, missing, max(0, out_of_order), len(held)


# ---------------------------------------------------------------- one run

class Run:
    def __init__(self, seed, pipeline, extra):
        self.seed, self.pipeline, self.extra = seed, pipeline, extra
        self.lines = []
        self.failed = False
        self.duplicates = self.missing = self.out_of_order = 0
        self.exit = None
        self.fired = []
        self.planned = 0
        self.seconds = 0.0

    def problem(self, text):
        self.failed = True
        self.lines.append("  " + text)

    @property
    def label(self):
        return "seed %d%s" % (self.seed, " -pipeline %d" % self.pipeline if self.pipeline else "")

    def verdict(self):
        head = "%s: %s faults %d/%d fired (%s) duplicates %d missing %d out-of-order %d exit %s %.1fs" % (
            self.label, "FAIL" if self.failed else "ok", len(self.fired), self.planned, " ".join(self.fired) or "-",
            self.duplicates, self.missing, self.out_of_order, self.exit, self.seconds)
        return "\n".join([head] + self.lines)


def run_seed(args, server, seed, pipeline, work_root):
    run = Run(seed, pipeline, args.cli_args)
    started = time.monotonic()
    work = Path(tempfile.mkdtemp(prefix="seed%d-" % seed, dir=work_root))
    archive = work / "backup.tar.gz"
    expected = make_archive(seed, archive)
    total = sum(len(m) for m in expected.values())
    prefix = "soak-%d-%s" % (seed, secrets.token_hex(3))
    events = work / "events"
    port_file = work / "proxy.port"
    proxy_argv = [sys.executable, str(PROXY), str(port_file), str(server.port), "--events", str(events),
                  "--trace", str(work / "trace"),
                  "--seed", str(seed), "--appends", str(min(150, total)), "--creates", str(len(expected)),
                  "--selects", str(len(expected))]
    # Two to five faults a run unless told: drawn from the seed, so a seed is one case.
    faults = args.faults if args.faults is not None else random.Random("count-%d" % seed).randint(2, 5)
    proxy_argv += ["--plan"] + args.plan if args.plan else ["--faults", str(faults)]
    proxy_env = dict(os.environ, YANTU_TEST_CA_DIR=os.path.dirname(server.ca))
    with open(work / "proxy.log", "wb") as proxy_log:
        proxy = subprocess.Popen(proxy_argv, env=proxy_env, stdin=subprocess.DEVNULL, stdout=proxy_log,
                                 stderr=subprocess.STDOUT)
    CHILDREN.add(proxy)
    try:
        for _ in range(200):
            if port_file.exists() or proxy.poll() is not None:
                break
            time.sleep(0.05)
        if not port_file.exists():
            run.problem("the fault proxy did not start: see %s" % (work / "proxy.log"))
            return finish(run, work, started, args.keep)
        argv = [args.cli, "-json", "-server", "127.0.0.1", "-port", port_file.read_text().strip(),
                "-user", server.user, "-folder", prefix]
        if pipeline:
            argv += ["-pipeline", str(pipeline)]
        argv += args.cli_args + [str(archive)]
        cli_env = dict(os.environ, YANTU_IMPORT_PASSWORD=server.password, SSL_CERT_FILE=server.ca)
        with open(work / "cli.out", "wb") as out, open(work / "cli.err", "wb") as err:
            cli = subprocess.Popen(argv, env=cli_env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            CHILDREN.add(cli)
            try:
                run.exit = cli.wait(args.timeout)
            except subprocess.TimeoutExpired:
                cli.kill()
                cli.wait()
                run.problem("the CLI did not finish in %d s" % args.timeout)
            CHILDREN.discard(cli)
        # A late store may still be on its way to the server: the check waits for it.
        deadline = time.monotonic() + LATE_SETTLE
        while time.monotonic() < deadline:
            fired, delivered = read_events(events)
            if sum(1 for e in fired if e["kind"] == "late") <= len(delivered):
                break
            time.sleep(0.2)
    finally:
        proxy.terminate()
        try:
            proxy.wait(10)
        except subprocess.TimeoutExpired:
            proxy.kill()
            proxy.wait()
        CHILDREN.discard(proxy)

    planned = []
    fired, delivered = read_events(events, planned)
    run.planned = len(planned)
    run.fired = [e["fault"] + ("(%s)" % e["detail"] if e.get("detail") and e["kind"] == "cut" else "")
                 for e in fired]
    for fault in args.plan or []:
        if fault not in [e["fault"] for e in fired]:
            run.problem("%s never fired: the run made fewer such commands" % fault)
    for e in delivered:
        run.lines.append("  late %s reached the server; it answered: %s" % (e["fault"], e["answer"]))

    if run.exit != 0:
        run.problem("the CLI exited %s: see %s" % (run.exit, work / "cli.err"))
    last = last_json(work / "cli.out")
    try:
        held = server.holdings(prefix)
    except (OSError, imaplib.IMAP4.error) as e:
        run.problem("cannot read the server: %s" % e)
        return finish(run, work, started, args.keep)

    stored = 0
    for name, messages in expected.items():
        if name not in held:
            run.problem("%s: no such mailbox on the server" % name)
            run.missing += len(messages)
            continue
        problems, duplicates, missing, out_of_order, count = judge_mailbox(messages, held[name])
        run.duplicates += duplicates
        run.missing += missing
        run.out_of_order += out_of_order
        stored += count
        for what, items in problems.items():
            run.problem("%s: %s: %s" % (name, what, ", ".join(items)))
    for name in sorted(set(held) - set(expected)):
        if held[name]:
            run.problem("%s: a mailbox the archive has not, holding %d messages" % (name, len(held[name])))
            stored += len(held[name])

    if last is None:
        run.problem("no -json line from the CLI")
    else:
        counts = {k: last.get(k) for k in ("imported", "skipped", "refused", "not_tried", "total")}
        if (not last.get("finished") or counts["total"] != total
                or (counts["imported"] or 0) + (counts["skipped"] or 0) != total or stored != total):
            run.problem("counts: last -json line %s, archive %d, server holds %d; its text: %s"
                        % (json.dumps(counts), total, stored, last.get("text")))
    if not args.keep:
        try:
            server.remove(prefix)
        except (OSError, imaplib.IMAP4.error) as e:
            run.lines.append("  (could not remove %s: %s)" % (prefix, e))
    else:
        run.lines.append("  kept: %s" % prefix)
    return finish(run, work, started, args.keep)


def finish(run, work, started, keep):
    run.seconds = time.monotonic() - started
    if run.failed or keep:
        run.lines.append("  files: %s" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    return run


def read_events(path, planned=None):
    fired, delivered = [], []
    if path.exists():
        for line in path.read_text().splitlines():
            e = json.loads(line)
            if e["event"] == "planned" and planned is not None:
                planned.extend(e["faults"])
            (fired if e["event"] == "fired" else delivered if e["event"] == "delivered" else []).append(e)
    return fired, delivered


def last_json(path):
    last = None
    for line in path.read_bytes().splitlines():
        try:
            last = json.loads(line)
        except ValueError:
            pass
    return last


# ---------------------------------------------------------------- the runs

def seed_range(text):
    m = re.fullmatch(r"(\d+)(?:\.\.(\d+))?(?:@(\d+))?", text)
    if not m:
        raise argparse.ArgumentTypeError("seeds are A, A..B or A..B@PIPELINE, not %r" % text)
    first, last = int(m.group(1)), int(m.group(2) or m.group(1))
    return [(s, int(m.group(3)) if m.group(3) else None) for s in range(first, last + 1)]


def main():
    argv = sys.argv[1:]
    cli_args = []
    if "--" in argv:
        at = argv.index("--")
        argv, cli_args = argv[:at], argv[at + 1:]
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seeds", type=seed_range, action="append", help="A..B, or A..B@N at -pipeline N")
    parser.add_argument("--pipeline", type=int, help="-pipeline N for the seeds without @N")
    parser.add_argument("--faults", type=int, help="faults drawn from each seed (default: 2 to 5, by the seed)")
    parser.add_argument("--plan", nargs="+", help="these faults instead (KIND:VERB:N[:WHERE])")
    parser.add_argument("--keep", action="store_true", help="leave the mailboxes on the server")
    parser.add_argument("--jobs", type=int, default=1, help="runs at once")
    parser.add_argument("--timeout", type=int, default=300, help="seconds a CLI run may take")
    parser.add_argument("--cli", default=os.environ.get("YANTU_CLI")
                        or str(SOURCE / "build" / "ci" / "src" / "cli" / "yantu-import-cli"))
    parser.add_argument("--env", help="scripts/test-server's env file")
    parser.add_argument("--work", help="where each run's files go (kept for a failed run)")
    args = parser.parse_args(argv)
    args.cli_args = cli_args
    if args.plan:
        sys.path.insert(0, str(PROXY.parent))
        sys.dont_write_bytecode = True  # nothing written into the source tree
        from fault_proxy import Fault
        try:
            # As the proxy writes them, to find them among the events.
            args.plan = [str(Fault.parse(p)) for text in args.plan for p in text.split(",") if p.strip()]
        except ValueError as e:
            parser.error(str(e))
    if not os.access(args.cli, os.X_OK):
        sys.exit("soak: no CLI at %s (cmake --build --preset ci --target yantu-import-cli)" % args.cli)
    values = server_values(args)
    server = Server(values)
    runs = [(s, p if p is not None else args.pipeline) for group in (args.seeds or [seed_range("1..5")])
            for s, p in group]
    work_root = args.work or tempfile.mkdtemp(prefix="yantu-soak-")
    os.makedirs(work_root, exist_ok=True)

    signal.signal(signal.SIGTERM, stop_children)
    signal.signal(signal.SIGINT, stop_children)
    started = time.monotonic()
    results = []
    printing = threading.Lock()

    def one(seed_pipeline):
        run = run_seed(args, server, seed_pipeline[0], seed_pipeline[1], work_root)
        with printing:
            print(run.verdict(), flush=True)
        return run

    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        results = list(pool.map(one, runs))
    failed = [r for r in results if r.failed]
    print("soak: %d runs of %d seeds, %d failed (%d duplicates, %d missing, %d out of order), %.0f s%s" % (
        len(results), len({r.seed for r in results}), len(failed), sum(r.duplicates for r in results),
        sum(r.missing for r in results), sum(r.out_of_order for r in results), time.monotonic() - started,
        ": " + ", ".join(r.label for r in failed) if failed else ""), flush=True)
    if not failed and not args.work:
        shutil.rmtree(work_root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
