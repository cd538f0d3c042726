#!/usr/bin/python3
"""Each room of the tree includes only what it may.

    rooms_test.py ROOT

Every project header is included by its path from ROOT in quotes
("engine/engine.h"), and that path must name a file of the tree; a header
in angle brackets is a system header, or one of the platform's stand-ins for
one (platform/posix/include) or its public <q4/...> headers, never another
project header found through an include folder. A room includes its own
headers and those of the rooms (or single headers) that its row of the
table in docs/architecture.md names.
Prints one line per include that breaks a rule and exits 1 if there was any.
"""

import os
import re
import sys

# The table of rooms: docs/architecture.md, "Rooms". Each row names a room
# (`name/`), what it is, and what it may include besides itself: "—" or
# nothing for no other room, "every room" for any, or a list of rooms
# (`engine/`) and single headers (`transport/wire.h`). The platform's
# <q4/...> headers and its stand-ins for system headers are open to every
# room.
TABLE = "docs/architecture.md"
ROW = re.compile(r"^\|\s*`([a-z]+)/`\s*\|.*\|([^|]*)\|\s*$")
NAMED = re.compile(r"`([^`]+)`")


def read_rooms(root):
    """The rooms and what each may include, from the table."""
    rooms = {}
    with open(os.path.join(root, TABLE), encoding="utf-8") as text:
        for line in text:
            m = ROW.match(line)
            if not m:
                continue
            room, allowed = m.group(1), m.group(2).strip()
            if allowed == "every room":
                rooms[room] = None
            else:
                rooms[room] = [name.rstrip("/") for name in NAMED.findall(allowed)]
    return rooms


SOURCE = re.compile(r"\.(c|cpp|h|rc)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^>"]+)[>"]')


def project_headers(root, rooms):
    """Headers of the tree by their path from root, and by bare name."""
    paths, names = set(), set()
    for room in rooms:
        for folder, _, files in os.walk(os.path.join(root, room)):
            for f in files:
                if f.endswith(".h"):
                    path = os.path.relpath(os.path.join(folder, f), root)
                    paths.add(path)
                    if not path.startswith("platform/posix/include/") and not path.startswith(
                        "platform/include/"
                    ):
                        names.add(f)
    return paths, names


def main():
    root = sys.argv[1]
    rooms = read_rooms(root)
    for needed in ("platform", "engine", "transport", "tests"):
        if needed not in rooms:
            print(f"{TABLE}: no row for the room {needed}/: the table was not read")
            return 1
    paths, names = project_headers(root, rooms)
    faults = []
    for room, allowed in rooms.items():
        for folder, _, files in os.walk(os.path.join(root, room)):
            for f in sorted(files):
                if not SOURCE.search(f):
                    continue
                path = os.path.relpath(os.path.join(folder, f), root)
                with open(os.path.join(root, path), errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        quote, name = m.groups()
                        shown = f"<{name}>" if quote == "<" else f'"{name}"'
                        where = f"{path}:{number}: {shown}"
                        if quote == "<":
                            if name in paths or ("/" not in name and name in names):
                                faults.append(f"{where}: a project header in angle brackets")
                            continue
                        if name not in paths:
                            faults.append(f"{where}: not a path from the root to a header")
                            continue
                        target = name.split("/")[0]
                        if allowed is None or target == room:
                            continue
                        if not any(name == a or target == a for a in allowed):
                            faults.append(f"{where}: {room}/ may not include {target}/")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
