#!/usr/bin/python3
"""Whole-process timing of Q4EDIT on the sample configuration file.

    editor_bench.py Q4EDIT [MKCONFIG FIELDS] [--runs N] [--pairs N] [--anchor CMD]
                    [--against OTHER_Q4EDIT]

MKCONFIG and FIELDS default to the repository's tools/mkconfig/mkconfig.py
and tools/mkconfig/server.fields. Writes a fresh sample into a scratch folder, then times N runs of listing it
and N runs of one update (PORT and SERVERID; the file is put back between
runs, outside the timing), and prints the median, the minimum and the
maximum of each in milliseconds.

Then it times the listing against other programs that list a DBF file, in
pairs that alternate which of the two starts first: shapelib's dbfdump
(Debian package shapelib) and dbf_dump of libdbd-xbase-perl, whichever are
installed, or the commands given with --anchor (the file's path is added as
the last argument). Each run is one posix_spawn and wait4: wall time from
just before the start to the reaping, CPU time from the system's own
accounting of the child (user + system). For each pair it takes Q4EDIT's
time over the anchor's and prints the median of those ratios with their
range.

With --against (another build of Q4EDIT, such as the one of the branch this
one grew from, built in a folder of its own), it also times listing and
updating against that build in pairs that alternate which starts first, each
program on its own copy of the sample (put back before every update, outside
the timing), and prints both medians and the median of the pairs' ratios.
Standard library only."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(argv, cwd):
    start = time.perf_counter()
    done = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{argv} ended with status {done.returncode}")
    return elapsed * 1000.0


def spawned(argv, cwd):
    """One run of argv in cwd with output to the null device: (wall s, cpu s)."""
    null = os.open(os.devnull, os.O_RDWR)
    here = os.getcwd()
    try:
        os.chdir(cwd)
        actions = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1),
                   (os.POSIX_SPAWN_DUP2, null, 2)]
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
    finally:
        os.chdir(here)
        os.close(null)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} ended with status {os.waitstatus_to_exitcode(status)}")
    return wall, usage.ru_utime + usage.ru_stime


def report(label, samples):
    print(f"{label:8s} runs {len(samples):4d}  median {statistics.median(samples):7.3f} ms"
          f"  min {min(samples):7.3f} ms  max {max(samples):7.3f} ms")


def pairs(editor, anchor, sample, cwd, count):
    """count pairs of (q4edit listing, anchor on the same file), alternating
    which one runs first; prints the medians and the ratios."""
    ours_argv = [editor, "server"]
    theirs_argv = anchor + [sample]
    for argv in (ours_argv, theirs_argv):  # warm-up, not counted
        spawned(argv, cwd)
    ours, theirs, wall_ratio, cpu_ratio = [], [], [], []
    for i in range(count):
        if i % 2 == 0:
            a = spawned(ours_argv, cwd)
            b = spawned(theirs_argv, cwd)
        else:
            b = spawned(theirs_argv, cwd)
            a = spawned(ours_argv, cwd)
        ours.append(a)
        theirs.append(b)
        wall_ratio.append(a[0] / b[0])
        if b[1] > 0:
            cpu_ratio.append(a[1] / b[1])

    def ms(samples, k):
        return statistics.median(s[k] for s in samples) * 1000.0

    name = os.path.basename(anchor[0])
    print(f"listing against {' '.join(anchor)}: {count} pairs, alternating")
    print(f"  q4edit wall {ms(ours, 0):6.3f} ms  cpu {ms(ours, 1):6.3f} ms (medians)")
    print(f"  {name:6s} wall {ms(theirs, 0):6.3f} ms  cpu {ms(theirs, 1):6.3f} ms (medians)")
    print(f"  q4edit / {name}: wall {statistics.median(wall_ratio):.2f} "
          f"(range {min(wall_ratio):.2f}-{max(wall_ratio):.2f})", end="")
    if cpu_ratio:
        print(f", cpu {statistics.median(cpu_ratio):.2f} "
              f"(range {min(cpu_ratio):.2f}-{max(cpu_ratio):.2f}, {len(cpu_ratio)} pairs)")
    else:
        print()


def against(editor, other, pristine, scratch, count):
    """count pairs of Q4EDIT and OTHER listing and updating their own copies
    of the sample, alternating which runs first; prints medians and ratios."""
    folders = []
    for name in ("ours", "other"):
        folder = os.path.join(scratch, name)
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(pristine, os.path.join(folder, "server.dbf"))
        folders.append(folder)
    programs = [editor, other]
    for label, words in (("listing", ["server"]),
                         ("update", ["server", "port", "8080", "serverid", "bench"])):
        times = [[], []]
        ratios = []
        for i in range(count + 1):
            order = (0, 1) if i % 2 == 0 else (1, 0)
            got = [None, None]
            for k in order:
                if label == "update":
                    shutil.copyfile(pristine, os.path.join(folders[k], "server.dbf"))
                got[k] = spawned([programs[k]] + words, folders[k])[0]
            if i == 0:
                continue  # warm-up
            for k in (0, 1):
                times[k].append(got[k] * 1000.0)
            ratios.append(got[0] / got[1])
        print(f"{label} against {other}: {count} pairs, alternating")
        print(f"  this  median {statistics.median(times[0]):7.3f} ms"
              f"  other median {statistics.median(times[1]):7.3f} ms"
              f"  this / other {statistics.median(ratios):.2f}"
              f" (range {min(ratios):.2f}-{max(ratios):.2f})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("editor")
    tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "mkconfig")
    parser.add_argument("mkconfig", nargs="?", default=os.path.join(tools, "mkconfig.py"))
    parser.add_argument("fields", nargs="?", default=os.path.join(tools, "server.fields"))
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--pairs", type=int, default=101)
    parser.add_argument("--against", help="another build of Q4EDIT to time side by side")
    parser.add_argument("--anchor", action="append", default=[],
                        help="a command that lists a DBF file named after it (repeatable)")
    args = parser.parse_args()
    editor = os.path.abspath(args.editor)
    anchors = [a.split() for a in args.anchor]
    for anchor in anchors:
        anchor[0] = shutil.which(anchor[0]) or anchor[0]
    if not anchors:
        anchors = [[shutil.which(p)] for p in ("dbfdump", "dbf_dump") if shutil.which(p)]
    with tempfile.TemporaryDirectory(prefix="q4edit-bench.") as scratch:
        sample = os.path.join(scratch, "server.dbf")
        pristine = os.path.join(scratch, "pristine.dbf")
        subprocess.run([sys.executable, args.mkconfig, args.fields, pristine], check=True)
        shutil.copyfile(pristine, sample)
        listing, update = [], []
        for _ in range(args.runs):
            listing.append(timed([editor, "server"], scratch))
        for _ in range(args.runs):
            shutil.copyfile(pristine, sample)
            update.append(timed([editor, "server", "port", "8080", "serverid", "bench"], scratch))
        report("list", listing)
        report("update", update)
        shutil.copyfile(pristine, sample)
        if not anchors:
            print("no anchor: neither dbfdump (shapelib) nor dbf_dump (libdbd-xbase-perl) found")
        for anchor in anchors:
            pairs(editor, anchor, sample, scratch, args.pairs)
        if args.against:
            against(editor, os.path.abspath(args.against), pristine, scratch, args.pairs)


if __name__ == "__main__":
    main()
