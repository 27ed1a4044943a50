#!/usr/bin/env python3
"""What a hosting server (Cyrus, Courier, imap4d) holds, read with Python's own IMAP
client so the tests never judge our client with itself.

  imap_peek.py fetch HOST PORT USER MAILBOX   every message, in UID order, each
                                              as "<size>\\n" then its bytes
  imap_peek.py dated HOST PORT USER MAILBOX   the same, each as "<size> <internal date>\\n"
                                              then its bytes, the date in seconds since
                                              1970 UTC
  imap_peek.py count HOST PORT USER MAILBOX   how many messages (0 when missing)
  imap_peek.py wait HOST PORT USER MAILBOX N  returns once MAILBOX holds N messages or
                                              more (one session: quick enough to catch
                                              an import in the middle); prints how many

The password comes from YANTU_PEEK_PASSWORD, the CA from SSL_CERT_FILE; wait
creates the file YANTU_PEEK_READY names (if any) once signed in.
MAILBOX is the server's name (ASCII), e.g. INBOX.yt-test.Inbox.
"""
import datetime
import imaplib
import os
import re
import ssl
import sys
import time


def main():
    mode, host, port, user, mailbox = sys.argv[1:6]
    ctx = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
    imap = imaplib.IMAP4_SSL(host, int(port), ssl_context=ctx)
    imap.login(user, os.environ["YANTU_PEEK_PASSWORD"])
    if mode == "wait":
        # Signed in: the caller may start what it watches.
        if os.environ.get("YANTU_PEEK_READY"):
            open(os.environ["YANTU_PEEK_READY"], "w").close()
        want, deadline = int(sys.argv[6]), time.monotonic() + 120
        while time.monotonic() < deadline:
            status, data = imap.status('"' + mailbox + '"', "(MESSAGES)")
            if status == "OK":
                held = int(re.search(rb"MESSAGES (\d+)", data[0]).group(1))
                if held >= want:
                    print(held)
                    return
            time.sleep(0.02)
        sys.exit("%s never held %d messages" % (mailbox, want))
    status, data = imap.select('"' + mailbox + '"', readonly=True)
    if status != "OK":
        if mode == "count":
            print(0)
            return
        sys.exit("cannot select %s: %r" % (mailbox, data))
    exists = int(data[0])
    if mode == "count":
        print(exists)
        return
    messages, dates = {}, {}
    if exists:
        items = "(BODY.PEEK[] INTERNALDATE)" if mode == "dated" else "(BODY.PEEK[])"
        status, data = imap.uid("FETCH", "1:*", items)
        if status != "OK":
            sys.exit("fetch failed: %r" % data)
        # A message's attributes come in the tuple's head or in the bytes after
        # its literal, as the server orders them.
        uid = None
        for item in data:
            head = item[0] if isinstance(item, tuple) else item
            found = re.search(rb"UID (\d+)", head)
            if isinstance(item, tuple):
                uid = int(found.group(1)) if found else None
                messages[uid] = item[1]
            elif found:
                uid = int(found.group(1))
            found = re.search(rb'INTERNALDATE "([^"]+)"', head)
            if found and uid is not None:
                when = datetime.datetime.strptime(found.group(1).decode(), "%d-%b-%Y %H:%M:%S %z")
                dates[uid] = int(when.timestamp())
    if len(messages) != exists:
        sys.exit("fetched %d of %d messages" % (len(messages), exists))
    if mode == "dated" and len(dates) != exists:
        sys.exit("fetched %d internal dates of %d messages" % (len(dates), exists))
    out = sys.stdout.buffer
    for uid in sorted(messages):
        if mode == "dated":
            out.write(b"%d %d\n" % (len(messages[uid]), dates[uid]))
        else:
            out.write(b"%d\n" % len(messages[uid]))
        out.write(messages[uid])
    imap.logout()


main()
