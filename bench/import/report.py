#!/usr/bin/env python3
"""Turns bench/import/run's measurements into a Markdown table with ratios to yantu."""
import glob
import json
import os
import sys


def stored(work, corpus):
    """Messages stored per tool, from the doveadm status files."""
    counts = {}
    for path in glob.glob(os.path.join(work, "status.%s-*" % corpus)):
        for line in open(path, encoding="utf-8"):
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 2 or not parts[1].isdigit():
                continue
            tool = parts[0].split("-")[1]
            counts[tool] = counts.get(tool, 0) + int(parts[1])
    return counts


def main():
    results, work, rtt = sys.argv[1], sys.argv[2], sys.argv[3]
    rows = [line.split() for line in open(results) if line.strip()]
    for corpus in ("main", "slow"):
        expected = json.load(open(os.path.join(work, corpus + ".json")))
        msgs, mb = expected["messages"], expected["bytes"] / 1e6
        title = "loopback" if corpus == "main" else "%s ms round trip" % rtt
        print("\n### %s: %d messages, %.1f MB\n" % (title, msgs, mb))
        print("| importer | wall s | msgs/s | MB/s | client CPU s | CPU ms/msg | peak RSS MB | msgs/s vs yantu | CPU vs yantu | stored |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        data = {r[1]: tuple(map(float, r[2:6])) for r in rows if r[0] == corpus}
        counts = stored(work, corpus)
        base = data.get("yantu")
        for tool, (wall, user, sys_, rss) in data.items():
            cpu = user + sys_
            key = {"yantu": "yantu", "imaplib": "py", "mbsync-1": "mbsync1", "mbsync-pipelined": "mbsync0",
                   "doveadm": "doveadm"}[tool]
            rate = msgs / wall
            ratio = rate / (msgs / base[0]) if base else float("nan")
            cpu_ratio = cpu / (base[1] + base[2]) if base and base[1] + base[2] > 0 else float("nan")
            print("| %s | %.2f | %.0f | %.2f | %.2f | %.3f | %.1f | %.2f | %.2f | %s |" % (
                tool, wall, rate, mb / wall, cpu, 1000 * cpu / msgs, rss / 1024, ratio, cpu_ratio,
                counts.get(key, "?")))


if __name__ == "__main__":
    main()
