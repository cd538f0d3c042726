#!/usr/bin/python3
"""Draw the echo benchmark's round trips per second against connections.

    plot.py OUT.png CSV [CSV ...]

Each CSV is one run of bench/echo/run.sh (its first line a comment with the
date and the machine, then connections,body,q4echo_per_s,epoll_per_s). With
several runs each point is their median and a bar spans the lowest and the
highest. One panel per body size; q4echo and the epoll server side by side.
Prints the medians as a Markdown table (the figures of docs/benchmarks.md).
Needs matplotlib (Debian's python3-matplotlib).
"""

import csv
import statistics
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt  # noqa: E402

SERVERS = (("q4echo_per_s", "q4echo (echo engine + transport)", "tab:blue", "o"),
           ("epoll_per_s", "epoll server (reference)", "tab:gray", "s"))


def read_run(path):
    """Returns (comment, {(connections, body): {column: rate}}) of one CSV."""
    with open(path, newline="") as f:
        lines = f.read().splitlines()
    comments = [line[1:].strip() for line in lines if line.startswith("#")]
    rows = csv.DictReader(line for line in lines if line and not line.startswith("#"))
    table = {}
    for row in rows:
        key = (int(row["connections"]), int(row["body"]))
        table[key] = {name: float(row[name]) for name, _, _, _ in SERVERS}
    if not table:
        raise SystemExit(f"plot.py: {path} holds no measurements")
    return (comments[0] if comments else "", table)


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    out, paths = argv[1], argv[2:]
    runs = [read_run(p) for p in paths]
    keys = sorted(set().union(*(table.keys() for _, table in runs)))
    bodies = sorted({b for _, b in keys})
    fig, axes = plt.subplots(1, len(bodies), figsize=(5.2 * len(bodies), 4.2), squeeze=False)
    for ax, body in zip(axes[0], bodies):
        conns = sorted(c for c, b in keys if b == body)
        for column, label, colour, marker in SERVERS:
            med, low, high = [], [], []
            for c in conns:
                values = [t[(c, body)][column] for _, t in runs if (c, body) in t]
                m = statistics.median(values)
                med.append(m)
                low.append(m - min(values))
                high.append(max(values) - m)
            ax.errorbar(conns, med, yerr=[low, high], label=label, color=colour,
                        marker=marker, capsize=3)
        ax.set_xscale("log")
        ax.set_xticks(conns)
        ax.set_xticklabels([str(c) for c in conns])
        ax.set_ylim(bottom=0)
        ax.set_xlabel("connections")
        ax.set_ylabel("round trips per second")
        ax.set_title(f"body {body} bytes")
        ax.grid(True, alpha=0.3)
        ax.legend(loc="best", fontsize="small")
    # Comments read "DATE, MACHINE": the span of dates, then the machine(s).
    dates = sorted({c.split(", ", 1)[0] for c, _ in runs if c})
    machines = sorted({c.split(", ", 1)[1] for c, _ in runs if ", " in c})
    note = f"{len(runs)} run(s), median and range"
    if dates:
        note += "; " + (dates[0] if len(dates) == 1 else f"{dates[0]} to {dates[-1]}")
    if machines:
        note += "; " + " / ".join(machines)
    fig.suptitle("Echo benchmark: q4ping round trips on 127.0.0.1\n" + note, fontsize="medium")
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    print(f"wrote {out}")
    print()
    print("| connections | body | q4echo/s | epoll/s | q4echo/epoll |")
    print("|---:|---:|---:|---:|---:|")
    for c, b in sorted(keys, key=lambda k: (k[1], k[0])):
        m = [statistics.median(t[(c, b)][col] for _, t in runs if (c, b) in t)
             for col, _, _, _ in SERVERS]
        ratio = f"{m[0] / m[1] * 100:.0f}%" if m[1] > 0 else "-"
        print(f"| {c} | {b} | {m[0]:.0f} | {m[1]:.0f} | {ratio} |")


if __name__ == "__main__":
    main(sys.argv)
