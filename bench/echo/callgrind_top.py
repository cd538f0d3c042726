#!/usr/bin/env python3
"""Where a server's instructions per round trip go: the functions of two
callgrind profiles of the same server, a short and a long run (what
bench/echo/callgrind.sh keeps with Q4_CALLGRIND_KEEP), subtracted and divided
by the round trips between them, so that start-up and shut-down cancel out.

    bench/echo/callgrind_top.py SHORT.out LONG.out ROUND_TRIPS [N]

Prints the N (default 10) largest as a Markdown table.
"""
import re
import subprocess
import sys


def functions(profile):
    out = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100", profile],
                         capture_output=True, text=True, check=True).stdout
    counts = {}
    seen = False
    for line in out.splitlines():
        if "file:function" in line:
            seen = True
            continue
        m = re.match(r"^\s*([\d,]+)\s+\([\s\d.]+%\)\s+(.*)$", line) if seen else None
        if not m:
            continue
        name = re.sub(r"\s*\[.*\]$", "", m.group(2)).strip()
        # Lines without debug information ("???:f") count towards f.
        name = name.split(":", 1)[1] if ":" in name else name
        counts[name] = counts.get(name, 0) + int(m.group(1).replace(",", ""))
    return counts


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    short, long_, trips = functions(sys.argv[1]), functions(sys.argv[2]), int(sys.argv[3])
    n = int(sys.argv[4]) if len(sys.argv) == 5 else 10
    rows = sorted(((long_.get(k, 0) - short.get(k, 0)) / trips, k) for k in set(short) | set(long_))
    rows.reverse()
    print("| instructions | function |\n|---:|---|")
    for value, name in rows[:n]:
        short_name = re.sub(r"[(].*", "", name.replace("(anonymous namespace)::", ""))
        print(f"| {value:.0f} | `{short_name}` |")
    print(f"| {sum(v for v, _ in rows):.0f} | all |")


main()
