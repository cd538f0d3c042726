#!/usr/bin/python3
"""Runs a GoogleTest program without the cases that need fault injection.

    run_cases.py SOURCE ... [--skip SUITE.CASE ...] -- PROGRAM [ARGUMENTS ...]

The SOURCEs are the test files the program was built from. Every TEST or
TEST_F whose body arms a fault (q4fault::arm or q4fault::armShort) is left
out, and so is each case named with --skip. Prints the cases left out, then runs the
program with the matching --gtest_filter and exits with its status.
"""

import re
import subprocess
import sys

CASE = re.compile(r"^TEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\)", re.M)
ARMS = re.compile(r"\bq4fault::arm(?:Short)?\s*\(")


def fault_cases(text):
    starts = [(m.start(), f"{m.group(1)}.{m.group(2)}") for m in CASE.finditer(text)]
    found = []
    for i, (at, name) in enumerate(starts):
        end = starts[i + 1][0] if i + 1 < len(starts) else len(text)
        if ARMS.search(text, at, end):
            found.append(name)
    return found


def main():
    argv = sys.argv[1:]
    if "--" not in argv or not argv:
        print(__doc__, file=sys.stderr)
        return 2
    split = argv.index("--")
    options, program = argv[:split], argv[split + 1 :]
    sources = options[: options.index("--skip")] if "--skip" in options else options
    skip = [options[i + 1] for i in range(len(options) - 1) if options[i] == "--skip"]
    left_out = []
    for source in sources:
        with open(source, encoding="utf-8") as f:
            left_out += fault_cases(f.read())
    left_out += skip
    for name in left_out:
        print(f"left out: {name}")
    command = program + ["--gtest_filter=-" + ":".join(left_out)] if left_out else program
    sys.stdout.flush()
    return subprocess.run(command).returncode


if __name__ == "__main__":
    sys.exit(main())
