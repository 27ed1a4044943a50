#!/usr/bin/env python3
"""Writes the APPEND benchmark's messages: COUNT RFC 5322 messages with CR LF
line ends, sizes drawn (seeded, so every run gets the same bytes) from a
long-tailed spread around a few KiB, like a real mailbox: most are small, some
carry an attachment. The file holds, per message, its length in decimal, a LF,
then its bytes.

usage: gen_messages.py OUT [COUNT] [SEED]
"""
import base64
import random
import sys

out = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)

words = ("le la les un une des et de du en pour avec sans sur sous entre été "
         "réunion projet budget lundi mardi merci cordialement bonjour équipe").split()


def text_lines(n_bytes):
    lines, size = [], 0
    while size < n_bytes:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(6, 14)))
        lines.append(line)
        size += len(line.encode()) + 2
    return lines


def message(i):
    # Log-normal body size: median about 2.5 KiB, a tail up to 200 KiB.
    body = min(int(rng.lognormvariate(7.8, 1.1)), 200_000)
    head = [
        f"From: Expéditeur {i % 37} <sender{i % 37}@example.org>",
        f"To: dest{i % 11}@example.net",
        f"Subject: =?UTF-8?Q?Message_n=C2=B0{i}?=",
        f"Date: Mon, {1 + i % 28:d} Jan 2024 10:{i % 60:02d}:00 +0100",
        f"Message-ID: <bench-{i}@example.org>",
        "MIME-Version: 1.0",
    ]
    if body > 20_000:
        # Part text, part base64 "attachment", as a large real message would be.
        blob = base64.encodebytes(rng.randbytes(body * 3 // 4)).decode().splitlines()
        head.append('Content-Type: multipart/mixed; boundary="b"')
        lines = head + ["", "--b", "Content-Type: text/plain; charset=utf-8", ""]
        lines += text_lines(1000)
        lines += ["--b", "Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64", ""]
        lines += blob + ["--b--"]
    else:
        head.append("Content-Type: text/plain; charset=utf-8")
        lines = head + [""] + text_lines(body)
    return ("\r\n".join(lines) + "\r\n").encode()


total = 0
with open(out, "wb") as f:
    for i in range(count):
        m = message(i)
        total += len(m)
        f.write(b"%d\n" % len(m))
        f.write(m)
print(f"gen_messages: {count} messages, {total} bytes in {out}", file=sys.stderr)
