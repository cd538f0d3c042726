#!/usr/bin/python3
"""Whole-process timing of Q4EDIT on the sample configuration file.

    editor_bench.py Q4EDIT [MKCONFIG FIELDS] [--runs N]

MKCONFIG and FIELDS default to the repository's tools/mkconfig/mkconfig.py
and tools/mkconfig/server.fields. Writes a fresh sample into a scratch folder, then times N runs of listing it
and N runs of one update (PORT and SERVERID; the file is put back between
runs, outside the timing). Prints the median, the minimum and the maximum
of each in milliseconds. Standard library only."""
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


def report(label, samples):
    print(f"{label:8s} runs {len(samples):4d}  median {statistics.median(samples):7.3f} ms"
          f"  min {min(samples):7.3f} ms  max {max(samples):7.3f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("editor")
    tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "mkconfig")
    parser.add_argument("mkconfig", nargs="?", default=os.path.join(tools, "mkconfig.py"))
    parser.add_argument("fields", nargs="?", default=os.path.join(tools, "server.fields"))
    parser.add_argument("--runs", type=int, default=50)
    args = parser.parse_args()
    editor = os.path.abspath(args.editor)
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


if __name__ == "__main__":
    main()
