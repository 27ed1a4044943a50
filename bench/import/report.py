#!/usr/bin/env python3
"""Turns bench/import/run's measurements into Markdown tables, one per scenario,
with ratios to yantu (the adaptive depth, no switches), then the pipelining goals
and, for a scenario with the window in it, the window's.

  report.py RESULTS WORK SCENARIO...

RESULTS holds "scenario importer wall user sys maxrss_kb" lines; WORK the
corpora's expected counts (<corpus>.json) and doveadm's status.<scenario> files.
"""
import json
import os
import sys

BASE = "yantu"


def stored(work, scenario):
    """Messages stored per importer, from the folder names B_<importer>_<scenario>."""
    counts = {}
    path = os.path.join(work, "status." + scenario)
    if not os.path.exists(path):
        return counts
    for line in open(path, encoding="utf-8"):
        parts = line.rstrip("\n").split("\t")
        if len(parts) != 2 or not parts[1].isdigit() or not parts[0].startswith("B_"):
            continue
        tool = parts[0].split("_")[1]
        counts[tool] = counts.get(tool, 0) + int(parts[1])
    return counts


def main():
    results, work, scenarios = sys.argv[1], sys.argv[2], sys.argv[3:]
    rows = [line.split() for line in open(results) if line.strip()]
    rate = {}  # (scenario, importer) -> msgs/s
    complete = {}  # (scenario, importer) -> every message stored once
    for scenario in scenarios:
        corpus, link = scenario.split("-", 1)
        expected = json.load(open(os.path.join(work, corpus + ".json")))
        msgs, mb = expected["messages"], expected["bytes"] / 1e6
        title = "loopback" if link == "loopback" else link.replace("ms", " ms round trip")
        print("\n### %s, %s corpus: %d messages, %.1f MB\n" % (title, corpus, msgs, mb))
        print("| importer | wall s | msgs/s | MB/s | client CPU s | CPU ms/msg | peak RSS MB "
              "| msgs/s vs %s | CPU vs %s | stored |" % (BASE, BASE))
        print("|---|---|---|---|---|---|---|---|---|---|")
        data = {r[1]: tuple(map(float, r[2:6])) for r in rows if r[0] == scenario}
        counts = stored(work, scenario)
        base = data.get(BASE)
        for tool, (wall, user, sys_, rss) in data.items():
            cpu = user + sys_
            rate[(scenario, tool)] = msgs / wall
            ratio = (msgs / wall) / (msgs / base[0]) if base else float("nan")
            cpu_ratio = cpu / (base[1] + base[2]) if base and base[1] + base[2] > 0 else float("nan")
            complete[(scenario, tool)] = counts.get(tool) == msgs
            mark = "" if counts.get(tool) == msgs else " (expected %d)" % msgs
            print("| %s | %.2f | %.0f | %.2f | %.2f | %.3f | %.1f | %.2f | %.2f | %s%s |" % (
                tool, wall, msgs / wall, mb / wall, cpu, 1000 * cpu / msgs, rss / 1024, ratio, cpu_ratio,
                counts.get(tool, "?"), mark))

    print("\n### Pipelining\n")
    # The adaptive depth's goals: at 20 ms at least 0.8x, at 50 ms at least 0.6x its own loopback rate.
    goals = {"20ms": 0.8, "50ms": 0.6}
    for scenario in scenarios:
        corpus, link = scenario.split("-", 1)
        if link == "loopback":
            continue
        ours = rate.get((scenario, BASE))
        home = rate.get((corpus + "-loopback", BASE))
        if ours is None:
            print("- %s: %s did not finish" % (link, BASE))
            continue
        parts = []
        if home:
            goal = goals.get(link)
            met = "" if goal is None else " (goal %.1fx: %s)" % (goal, "met" if ours / home >= goal else "NOT met")
            parts.append("%.2fx its own loopback rate%s" % (ours / home, met))
        for peer, name in (("yantu-p16", "-pipeline 16"), ("yantu-p64", "-pipeline 64"),
                           ("mbsync-pipelined", "mbsync pipelined"), ("imaplib", "imaplib"),
                           ("yantu-p1", "-pipeline 1")):
            theirs = rate.get((scenario, peer))
            if theirs:
                parts.append("%.2fx %s" % (ours / theirs, name))
        print("- %s: %s at %.0f msgs/s: %s" % (link, BASE, ours, "; ".join(parts)))

    # The window and the CLI without switches, each at least 10x its own one-at-a-time
    # rate, every message stored once by all four.
    window = [s for s in scenarios if (s, "window") in rate or (s, "window-p1") in rate]
    if window:
        print("\n### The window\n")
    for scenario in window:
        link = scenario.split("-", 1)[1]
        parts = []
        for tool, alone, name in (("window", "window-p1", "window one at a time"),
                                  ("yantu", "yantu-p1", "-pipeline 1")):
            ours, theirs = rate.get((scenario, tool)), rate.get((scenario, alone))
            if ours is None or theirs is None:
                parts.append("%s: no figure (%s or %s did not finish)" % (tool, tool, alone))
                continue
            stored_once = complete.get((scenario, tool)) and complete.get((scenario, alone))
            met = ours / theirs >= 10 and stored_once
            parts.append("%s at %.0f msgs/s, %.2fx %s%s (goal 10x: %s)" % (
                tool, ours, ours / theirs, name, "" if stored_once else ", NOT every message stored once",
                "met" if met else "NOT met"))
        if (scenario, "window") in rate and (scenario, BASE) in rate:
            parts.append("window %.2fx %s" % (rate[(scenario, "window")] / rate[(scenario, BASE)], BASE))
        print("- %s: %s" % (link, "; ".join(parts)))


if __name__ == "__main__":
    main()
