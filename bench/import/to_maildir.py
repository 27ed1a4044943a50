#!/usr/bin/env python3
"""Writes the messages of the unpacked tree as a Maildir tree (one folder per
mailbox, levels as nested directories) for mbsync to push: the same bytes the
import appends.

  to_maildir.py ROOT MAILDIR
"""
import os
import sys

import mboxtree


def main():
    root, maildir = sys.argv[1:3]
    n = 0
    for box, path in mboxtree.mailboxes(root):
        folder = os.path.join(maildir, *box.split("/"))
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
