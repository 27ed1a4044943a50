#!/usr/bin/env python3
"""The peer of bench_imap_append: the same messages, the same server, Python's
imaplib doing LOGIN, CREATE, SELECT and one APPEND per message (no flags, the
current time as internal date), with the same JSON line of figures.

usage: py_append.py MESSAGES HOST PORT USER MAILBOX
       (password in YANTU_BENCH_PASSWORD; trust via SSL_CERT_FILE)
"""
import imaplib
import json
import os
import resource
import ssl
import sys
import time


def read_messages(path):
    data = open(path, "rb").read()
    out, pos = [], 0
    while pos < len(data):
        nl = data.index(b"\n", pos)
        n = int(data[pos:nl])
        out.append(data[nl + 1:nl + 1 + n])
        pos = nl + 1 + n
    return out


def cpu_seconds():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime, ru.ru_stime


def main():
    path, host, port, user, mailbox = sys.argv[1:6]
    messages = read_messages(path)
    ctx = ssl.create_default_context(cafile=os.environ.get("SSL_CERT_FILE"))
    imap = imaplib.IMAP4_SSL(host, int(port), ssl_context=ctx)
    imap.login(user, os.environ["YANTU_BENCH_PASSWORD"])
    quoted = '"' + mailbox.replace("\\", "\\\\").replace('"', '\\"') + '"'
    imap.create(quoted)
    imap.select(quoted)

    cpu0 = cpu_seconds()
    t0 = time.perf_counter()
    for m in messages:
        typ, data = imap.append(quoted, None, imaplib.Time2Internaldate(time.time()), m)
        if typ != "OK":
            sys.exit("append: %r" % data)
    wall = time.perf_counter() - t0
    cpu1 = cpu_seconds()
    user, system = cpu1[0] - cpu0[0], cpu1[1] - cpu0[1]
    cpu = user + system
    imap.logout()

    print(json.dumps({
        "client": "python-imaplib",
        "messages": len(messages),
        "bytes": sum(len(m) for m in messages),
        "wall_s": round(wall, 4),
        "msgs_per_s": round(len(messages) / wall, 1),
        "cpu_s": round(cpu, 4),
        "cpu_user_s": round(user, 4),
        "cpu_sys_s": round(system, 4),
        "cpu_us_per_msg": round(cpu * 1e6 / len(messages), 1),
        "peak_rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
    }))


if __name__ == "__main__":
    main()
