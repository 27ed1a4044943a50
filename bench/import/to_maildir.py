#!/usr/bin/env python3
"""Writes the messages of the unpacked tree as a Maildir tree for mbsync to push
and `doveadm import` to copy: the same bytes the import appends. Each mailbox is
MAILDIR/top/<levels>, every level in modified UTF-7 (isync 1.4 sends folder names
as they are on disk, and Dovecot wants them encoded); "top" keeps "Inbox" apart
from INBOX for doveadm.

  to_maildir.py ROOT MAILDIR
"""
import os
import sys

import mboxtree
from py_import import encode_utf7


def main():
    root, maildir = sys.argv[1:3]
    n = 0
    for box, path in mboxtree.mailboxes(root):
        folder = os.path.join(maildir, "top", *[encode_utf7(level) for level in box.split("/")])
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        for i, message in enumerate(mboxtree.messages(path)):
            if not message:
                continue
            n += 1
            with open(os.path.join(folder, "cur", "%d.%d.bench:2," % (n, i)), "wb") as f:
                f.write(message)
    print(n)


if __name__ == "__main__":
    main()
