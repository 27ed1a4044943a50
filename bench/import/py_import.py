#!/usr/bin/env python3
"""A plain Python imaplib importer, the peer of yantu-import-cli in the benchmark:
the same walk and splitting, one CREATE + SELECT per mailbox and one APPEND per
message, over implicit TLS.

  py_import.py HOST PORT USER PASSWORD_FILE FOLDER ROOT
"""
import imaplib
import ssl
import sys
import time

import mboxtree


def quote(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    host, port, user, password_file, folder, root = sys.argv[1:7]
    with open(password_file) as f:
        password = f.read().strip()
    context = ssl.create_default_context()
    imap = imaplib.IMAP4_SSL(host, int(port), ssl_context=context)
    imap.login(user, password)
    count = 0
    for box, path in mboxtree.mailboxes(root):
        # Modified UTF-7 is left out: the benchmark corpus may hold non-ASCII
        # names, which Dovecot accepts as UTF-8 with UTF8=ACCEPT off only when
        # encoded, so encode them the imaplib-less way.
        name = encode_utf7(folder + "/" + box)
        typ, data = imap.create(quote(name))
        if typ != "OK" and b"already exists" not in data[0]:
            print("create failed:", data, file=sys.stderr)
        imap.select(quote(name))
        for message in mboxtree.messages(path):
            if not message:
                continue
            typ, data = imap.append(quote(name), None, imaplib.Time2Internaldate(time.time()), message)
            if typ != "OK":
                print("append failed:", data, file=sys.stderr)
            else:
                count += 1
    imap.logout()
    print(count)


def encode_utf7(text):
    out, run = [], []

    def flush():
        if run:
            import base64
            raw = "".join(run).encode("utf-16-be")
            out.append("&" + base64.b64encode(raw).decode().rstrip("=").replace("/", ",") + "-")
            run.clear()

    for ch in text:
        if 0x20 <= ord(ch) <= 0x7E:
            flush()
            out.append("&-" if ch == "&" else ch)
        else:
            run.append(ch)
    flush()
    return "".join(out)


if __name__ == "__main__":
    main()
