#!/usr/bin/python3
"""A manual page against its program: the same options, in the same order.

    man_options_test.py PROGRAM PAGE

Takes the options of the page's OPTIONS section (the first word of each
tagged paragraph) and the options of PROGRAM --help (the lines of its
options list that begin with a dash), and fails when they differ. Then
renders the page with man at 80 columns and fails on any warning. Exits
77 (skipped) when man is not installed."""
import os
import re
import shutil
import subprocess
import sys

OPTION = re.compile(r"^\s+(--?[a-z][a-z-]*|--)(?=\s|,|$)")


def help_options(program):
    done = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        sys.exit(f"{program} --help ended with status {done.returncode}")
    found, listing = [], False
    for line in done.stdout.splitlines():
        if re.match(r"^\s*Options\b", line):
            listing = True
            continue
        if listing:
            if not line.strip():
                if found:
                    break
                continue
            m = OPTION.match(line)
            if m:
                found.append(m.group(1))
    return found


def page_options(page):
    with open(page, encoding="utf-8") as f:
        lines = f.read().splitlines()
    found, inside = [], False
    for i, line in enumerate(lines):
        if line.startswith(".SH"):
            inside = line.split(None, 1)[1:] == ["OPTIONS"]
            continue
        if inside and line.startswith(".TP") and i + 1 < len(lines):
            tag = lines[i + 1].split()
            word = tag[1] if tag and tag[0] in (".B", ".BI", ".BR") and len(tag) > 1 else ""
            found.append(word.replace("\\-", "-").strip('"'))
    return found


def main():
    program, page = sys.argv[1], sys.argv[2]
    name = os.path.basename(page)
    ours, theirs = page_options(page), help_options(program)
    if not ours:
        sys.exit(f"{name}: no options found in the OPTIONS section")
    if ours != theirs:
        sys.exit(f"{name} lists {ours}, but {program} --help lists {theirs}")
    print(f"{name}: options {' '.join(ours)} as in --help")
    if shutil.which("man") is None:
        print("man is not installed: rendering not checked")
        return 77
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    done = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                          env=env, timeout=60)
    if done.returncode != 0 or done.stderr.strip():
        sys.exit(f"{name}: man --warnings -l says (status {done.returncode}):\n{done.stderr}")
    print(f"{name}: renders without warnings")
    return 0


if __name__ == "__main__":
    sys.exit(main())
