"""The unpacked archive as the import sees it, for the peer importers of the
benchmark: the ".sbd" tree walk and the mbox splitting rules (separator lines
dropped, CR LF line ends, one level of ">From " unquoting, the one empty line
before a separator dropped)."""
import os


def mailboxes(root):
    """(mailbox path with "/" between levels, mbox file) in walk order."""
    out = []

    def walk(directory, levels):
        for name in sorted(os.listdir(directory), key=os.fsencode):
            path = os.path.join(directory, name)
            if os.path.isdir(path) and not os.path.islink(path):
                if name.endswith(".sbd"):
                    walk(path, levels + [name[:-4]] if name[:-4] else levels)
                continue
            out.append(("/".join(levels + [name]), path))

    walk(root, [])
    return out


def messages(path):
    """Yields each message's bytes as the server should store them."""
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    current = None
    pending_empty = False
    for raw in lines:
        line = raw[:-1] if raw.endswith(b"\r") else raw
        if line.startswith(b"From "):
            if current is not None:
                yield b"".join(current)
            current, pending_empty = [], False
            continue
        if current is None:
            if line == b"":
                continue
            raise ValueError("invalid mbox format: " + path)
        if pending_empty:
            current.append(b"\r\n")
            pending_empty = False
        if line == b"":
            pending_empty = True
            continue
        if line.startswith(b">From "):
            line = line[1:]
        current.append(line + b"\r\n")
    if current is not None:
        yield b"".join(current)
