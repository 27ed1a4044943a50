#!/usr/bin/env python3
"""Seeded generator of a realistic mail archive: a .tar.gz of mbox files in a
".sbd" tree, as a mail client's backup holds them.

    make_corpus.py --size-mb 200 --out corpus-200.tar.gz [--expected counts.json]
    make_corpus.py --demo --out demo.tar.gz

The tree has 18 mailboxes (nested ".sbd" levels, non-ASCII names, one file with
CR LF line ends). Message sizes follow a log-normal law with a median near 6 KB;
one message in ten carries a base64 attachment of up to 2 MB (60 KB in the
demo); some body lines
begin with "From " and are written as ">From ", as mbox writers do.

--expected writes, per mailbox name (levels joined with "/", no import folder),
the number of messages and the bytes a reader hands on (every line ended by
CR LF), so an end-to-end check can compare against it.
"""
import argparse
import base64
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile

# (file below the root, mailbox name, weight of the total size)
TREE = [
    ("Inbox", "Inbox", 20),
    ("Inbox.sbd/Work", "Inbox/Work", 10),
    ("Inbox.sbd/Work.sbd/Projects", "Inbox/Work/Projects", 6),
    ("Inbox.sbd/Work.sbd/Old", "Inbox/Work/Old", 4),
    ("Inbox.sbd/Family", "Inbox/Family", 5),
    ("Inbox.sbd/Receipts", "Inbox/Receipts", 3),
    ("Sent", "Sent", 10),
    ("Drafts", "Drafts", 1),
    ("Trash", "Trash", 3),
    ("Archives", "Archives", 2),
    ("Archives.sbd/2019", "Archives/2019", 5),
    ("Archives.sbd/2020", "Archives/2020", 5),
    ("Archives.sbd/2021", "Archives/2021", 5),
    ("Archives.sbd/2022", "Archives/2022", 5),
    ("Envoyés", "Envoyés", 4),
    ("Projets.sbd/Café crème", "Projets/Café crème", 4),
    ("Projets.sbd/日本語", "Projets/日本語", 3),
    ("Ελληνικά", "Ελληνικά", 5),
]
DEMO_TREE = [
    ("Inbox", "Inbox", 40),
    ("Inbox.sbd/Work", "Inbox/Work", 25),
    ("Inbox.sbd/Work.sbd/Old", "Inbox/Work/Old", 10),
    ("Sent", "Sent", 15),
    ("Envoyés", "Envoyés", 10),
    ("Projets.sbd/日本語", "Projets/日本語", 10),
]
CRLF_MAILBOX = "Archives/2019"

WORDS = ("the of and to in is that for it as was with be by on not he this are or his from at which but have "
         "an they you were her she there been one all we their has would when if so what up out about into "
         "than them can only other new some could time these two may then do first any my now such like our "
         "over man me even most made after also did many before must through back years where much your way "
         "well down should because each just those people how too little state good very make world still "
         "réunion café été naïve façade crème déjà vu über straße").split()
NAMES = ["alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi", "ivan", "judy", "mallory", "niaj",
         "olivia", "peggy", "rupert", "sybil", "trent", "victor", "walter", "zoé"]
DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


class Writer:
    def __init__(self, rng, max_attachment):
        self.rng = rng
        self.max_attachment = max_attachment
        # A pool of body lines keeps generation fast at a gigabyte.
        self.lines = [self._line() for _ in range(4000)]

    def _line(self):
        n = self.rng.randint(3, 14)
        return " ".join(self.rng.choice(WORDS) for _ in range(n))

    def _date(self):
        r = self.rng
        return (r.choice(DAYS), r.choice(MONTHS), r.randint(1, 28), r.randint(0, 23), r.randint(0, 59),
                r.randint(0, 59), r.randint(2005, 2024))

    def message(self, serial):
        """The message's lines (without line ends), as a reader hands them on."""
        r = self.rng
        sender, rcpt = r.choice(NAMES), r.choice(NAMES)
        day, mon, d, hh, mm, ss, yy = self._date()
        subject = " ".join(r.choice(WORDS) for _ in range(r.randint(2, 7)))
        if serial % 7 == 0:
            subject = "=?UTF-8?B?" + base64.b64encode(("Réunion " + subject).encode()).decode() + "?="
        head = [
            f"Return-Path: <{sender}@example.org>",
            f"From: {sender.capitalize()} <{sender}@example.org>",
            f"To: {rcpt}@example.net",
            f"Subject: {subject}",
            f"Date: {day}, {d} {mon} {yy} {hh:02d}:{mm:02d}:{ss:02d} +0100",
            f"Message-ID: <{serial}.{r.getrandbits(48):x}@example.org>",
            "MIME-Version: 1.0",
        ]
        # Log-normal body: median about 6 KB with the headers.
        body_size = int(min(400_000, max(200, r.lognormvariate(math.log(5600), 0.9))))
        body = []
        size = 0
        while size < body_size:
            line = r.choice(self.lines)
            k = r.random()
            if k < 0.01:
                line = "From " + line  # written quoted as ">From "
            elif k < 0.012:
                line = ">>From " + line  # two ">" stay as they are
            elif k < 0.06:
                line = ""
            body.append(line)
            size += len(line) + 2
        if r.random() < 0.10:
            boundary = f"b{serial:x}{r.getrandbits(32):x}"
            att = r.randbytes(int(math.exp(r.uniform(math.log(8_000), math.log(self.max_attachment)))) * 3 // 4)
            enc = base64.b64encode(att).decode()
            head.append(f'Content-Type: multipart/mixed; boundary="{boundary}"')
            lines = head + ["", f"--{boundary}", "Content-Type: text/plain; charset=UTF-8", ""] + body
            lines += [f"--{boundary}", "Content-Type: application/octet-stream",
                      'Content-Disposition: attachment; filename="data.bin"', "Content-Transfer-Encoding: base64", ""]
            lines += [enc[i:i + 76] for i in range(0, len(enc), 76)]
            lines += [f"--{boundary}--"]
        else:
            head.append("Content-Type: text/plain; charset=UTF-8")
            lines = head + [""] + body
        separator = f"From {sender}@example.org {day} {mon} {d:2d} {hh:02d}:{mm:02d}:{ss:02d} {yy}"
        return separator, lines


def write_tree(root, tree, total_bytes, seed, max_attachment):
    rng = random.Random(seed)
    writer = Writer(rng, max_attachment)
    weights = sum(w for _, _, w in tree)
    expected = {}
    serial = 0
    for rel, name, weight in tree:
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        budget = total_bytes * weight // weights
        eol = "\r\n" if name == CRLF_MAILBOX else "\n"
        count = handed = written = 0
        with open(path, "w", encoding="utf-8", newline="") as f:
            while written < budget:
                serial += 1
                separator, lines = writer.message(serial)
                out = [separator] + [(">" + l if l.startswith("From ") else l) for l in lines] + [""]
                text = eol.join(out) + eol
                f.write(text)
                written += len(text.encode())
                count += 1
                handed += sum(len(l.encode()) + 2 for l in lines)
        expected[name] = {"messages": count, "bytes": handed}
    return expected


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size-mb", type=float, default=200, help="total size of the mbox files, MiB")
    ap.add_argument("--demo", action="store_true", help="a small archive: 6 mailboxes, a few hundred messages")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out", required=True, help="the .tar.gz to write")
    ap.add_argument("--expected", help="write the expected per-mailbox counts here (JSON)")
    ap.add_argument("--keep-tree", help="also keep the unpacked tree in this directory")
    args = ap.parse_args()

    tree = DEMO_TREE if args.demo else TREE
    total = int((2.0 if args.demo else args.size_mb) * 1024 * 1024)
    stage = args.keep_tree or tempfile.mkdtemp(prefix="yantu-corpus-")
    if args.keep_tree:
        shutil.rmtree(stage, ignore_errors=True)
        os.makedirs(stage)
    try:
        expected = write_tree(stage, tree, total, args.seed, 60_000 if args.demo else 2_000_000)
        names = sorted(os.listdir(stage))
        subprocess.run(["tar", "--format=gnu", "--owner=0", "--group=0", "--sort=name", "-czf",
                        os.path.abspath(args.out), "-C", stage] + names, check=True)
    finally:
        if not args.keep_tree:
            shutil.rmtree(stage, ignore_errors=True)
    if args.expected:
        with open(args.expected, "w", encoding="utf-8") as f:
            json.dump({"mailboxes": expected,
                       "messages": sum(v["messages"] for v in expected.values()),
                       "bytes": sum(v["bytes"] for v in expected.values())}, f, ensure_ascii=False, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
