#!/usr/bin/python3
"""Checks the Windows binaries' export, import and resource tables.

    check_binaries.py OBJDUMP BINDIR TRANSPORT_DEF ENGINE_DEF

Reads `OBJDUMP -p` of Q4SOCK.DLL, Q4DLL.DLL, Q4SERVER.EXE, Q4EDIT.EXE and
Q4PING.EXE and checks, against the module definitions the build generates
from the export lists (TRANSPORT_DEF of Q4SOCK, ENGINE_DEF of the engine's
import library):
- Q4SOCK.DLL exports exactly its operations, by name, at their ordinals;
- Q4DLL.DLL exports the engine operations at the engine's ordinals, and
  those without an ordinal (c4ltoa45, java4processMessage) by name;
- Q4SOCK.DLL and Q4SERVER.EXE import the engine by ordinal (only c4ltoa45 and
  java4processMessage by name), and the transport takes its sockets from
  WSOCK32.DLL;
- Q4SERVER.EXE is a GUI program holding the MENU_MAIN, DLGABOUT and
  ICON_SERVER resources; Q4EDIT.EXE and Q4PING.EXE are console programs;
- no binary needs the compiler's run-time DLLs.
Prints one line per failed check and exits 1 if there was any.
"""

import os
import re
import struct
import subprocess
import sys

# What each caller cannot do without; everything it imports from the engine
# must be one of the engine's operations all the same.
TRANSPORT_NEEDS = {
    "engine4error",
    "engine4errorDescribe",
    "engine4listAddAfter",
    "engine4listRemove",
    "engine4messageAlloc",
    "engine4alloc",
    "engine4free",
}
TRANSPORT_NEEDS_NAMES = {"c4ltoa45", "java4processMessage"}
HOST_NEEDS = {
    "engine4contextInit",
    "engine4error",
    "engine4errorSet",
    "engine4serverAlloc",
    "engine4serverStep",
    "engine4serverHalted",
    "engine4serverFree",
    "engine4serverNextMessage",
    "engine4serverInit",
    "engine4serverInitUndo",
    "engine4serverName",
    "engine4serverClientCount",
    "engine4serverProcessMessage",
    "engine4serverProtocol",
    "engine4restartRequest",
    "engine4serverIdle",
    "engine4free",
}

RUNTIME_DLLS = {"libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"}

SUBSYSTEM_GUI, SUBSYSTEM_CONSOLE = 2, 3
RT_MENU, RT_DIALOG, RT_GROUP_ICON = 4, 5, 14

failures = []


def fail(binary, text):
    failures.append(f"{binary}: {text}")


def read_def(path):
    """(name -> ordinal, names exported by name only) of a module definition."""
    ordinals, by_name = {}, set()
    exports = False
    for line in open(path):
        line = line.split(";")[0].strip()
        if not line:
            continue
        if line == "EXPORTS":
            exports = True
            continue
        if not exports:
            continue
        m = re.match(r"(\w+)(?:\s+@(\d+))?(?:\s+NONAME)?$", line)
        if not m:
            sys.exit(f"{path}: cannot read {line!r}")
        if m.group(2):
            ordinals[m.group(1)] = int(m.group(2))
        else:
            by_name.add(m.group(1))
    return ordinals, by_name


def objdump(tool, path):
    return subprocess.run([tool, "-p", path], check=True, capture_output=True, text=True).stdout


def parse_exports(text):
    """(ordinal -> name or None) for every entry of the export address table."""
    base = None
    entries = {}
    section = None
    for line in text.splitlines():
        m = re.match(r"Export Address Table -- Ordinal Base (\d+)", line)
        if m:
            base = int(m.group(1))
            section = "address"
            continue
        if line.startswith("[Ordinal/Name Pointer] Table"):
            section = "names"
            continue
        if section and not line.strip():
            section = None if section == "names" else section
            continue
        if section == "address":
            m = re.match(r"\s*\[\s*(\d+)\] \+base\[\s*(\d+)\]", line)
            if m:
                entries.setdefault(int(m.group(2)), None)
        elif section == "names":
            m = re.match(r"\s*\[\s*(\d+)\] (\S+)", line)
            if m and base is not None:
                entries[int(m.group(1)) + base] = m.group(2)
    return entries


def parse_imports(text):
    """dll name (lower case) -> list of ('ordinal', n) or ('name', s)."""
    imports = {}
    current = None
    for line in text.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            current = imports.setdefault(m.group(1).lower(), [])
            continue
        if current is None:
            continue
        if not line.strip():
            current = None
            continue
        m = re.match(r"\s*([0-9a-f]+)\s+([0-9a-f]+)\s+(\S+)", line)
        if not m:
            continue
        thunk, hint, name = m.groups()
        if name == "<none>" and int(thunk, 16) & (1 << 63):
            current.append(("ordinal", int(thunk, 16) & 0xFFFF))
        else:
            current.append(("name", name))
    return imports


def subsystem(text):
    m = re.search(r"^Subsystem\s+([0-9a-f]+)", text, re.M)
    return int(m.group(1), 16) if m else None


def resource_names(path):
    """type id -> set of resource names (upper case) from the .rsrc section."""
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    nsections = struct.unpack_from("<H", data, pe + 6)[0]
    optsize = struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optsize
    for i in range(nsections):
        name, _vsize, vaddr, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
        if name.rstrip(b"\0") == b".rsrc":
            break
    else:
        return {}
    rsrc = data[rawptr : rawptr + rawsize]

    def entries(offset):
        named, ids = struct.unpack_from("<HH", rsrc, offset + 12)
        for k in range(named + ids):
            key, value = struct.unpack_from("<II", rsrc, offset + 16 + 8 * k)
            if key & 0x80000000:
                at = key & 0x7FFFFFFF
                length = struct.unpack_from("<H", rsrc, at)[0]
                key = rsrc[at + 2 : at + 2 + 2 * length].decode("utf-16-le").upper()
            yield key, value

    found = {}
    for rtype, sub in entries(0):
        if isinstance(rtype, int) and sub & 0x80000000:
            found[rtype] = {str(n) for n, _ in entries(sub & 0x7FFFFFFF)}
    return found


def check_runtime(binary, imports):
    for dll in imports:
        if dll in RUNTIME_DLLS:
            fail(binary, f"needs the compiler's run-time {dll}")


def check_engine_imports(binary, imports, engine, needs, needs_names):
    engine_ordinals, engine_by_name = engine
    needs = {engine_ordinals[name] for name in needs}
    used = imports.get("q4dll.dll")
    if used is None:
        fail(binary, "does not import Q4DLL.DLL")
        return
    ordinals = {v for k, v in used if k == "ordinal"}
    names = {v for k, v in used if k == "name"}
    for name in sorted(names - engine_by_name):
        fail(binary, f"imports {name} from Q4DLL.DLL by name, not by ordinal")
    for n in sorted(ordinals - set(engine_ordinals.values())):
        fail(binary, f"imports ordinal {n} from Q4DLL.DLL, which is no engine operation")
    for n in sorted(needs - ordinals):
        fail(binary, f"does not import ordinal {n} from Q4DLL.DLL")
    for name in sorted(needs_names - names):
        fail(binary, f"does not import {name} from Q4DLL.DLL by name")


def main():
    tool, bindir, transport_def, engine_def = sys.argv[1:5]
    transport_ordinals, _ = read_def(transport_def)
    transport_exports = {n: name for name, n in transport_ordinals.items()}
    engine = read_def(engine_def)
    engine_ordinals, engine_by_name = engine
    dumps = {}
    for binary in ("Q4SOCK.DLL", "Q4DLL.DLL", "Q4SERVER.EXE", "Q4EDIT.EXE", "Q4PING.EXE"):
        path = os.path.join(bindir, binary)
        if not os.path.exists(path):
            fail(binary, f"missing in {bindir}")
            continue
        dumps[binary] = objdump(tool, path)
        check_runtime(binary, parse_imports(dumps[binary]))

    if "Q4SOCK.DLL" in dumps:
        exports = parse_exports(dumps["Q4SOCK.DLL"])
        if exports != transport_exports:
            for n, name in sorted(transport_exports.items()):
                if exports.get(n) != name:
                    fail("Q4SOCK.DLL", f"ordinal {n} is {exports.get(n)!r}, not {name}")
            for n in sorted(set(exports) - set(transport_exports)):
                fail("Q4SOCK.DLL", f"exports more: ordinal {n} {exports[n]!r}")
        imports = parse_imports(dumps["Q4SOCK.DLL"])
        check_engine_imports("Q4SOCK.DLL", imports, engine, TRANSPORT_NEEDS, TRANSPORT_NEEDS_NAMES)
        if "wsock32.dll" not in imports:
            fail("Q4SOCK.DLL", "does not import WSOCK32.DLL")
        if "ws2_32.dll" in imports:
            fail("Q4SOCK.DLL", "imports WS2_32.DLL; the transport uses Windows Sockets 1.1")

    if "Q4DLL.DLL" in dumps:
        exports = parse_exports(dumps["Q4DLL.DLL"])
        for name, n in sorted(engine_ordinals.items(), key=lambda kv: kv[1]):
            if n not in exports:
                fail("Q4DLL.DLL", f"no export at ordinal {n} ({name})")
            elif exports[n] not in (None, name):
                fail("Q4DLL.DLL", f"ordinal {n} is named {exports[n]}, not {name}")
        named = {v for v in exports.values() if v}
        for name in sorted(engine_by_name - named):
            fail("Q4DLL.DLL", f"does not export {name} by name")

    if "Q4SERVER.EXE" in dumps:
        check_engine_imports(
            "Q4SERVER.EXE", parse_imports(dumps["Q4SERVER.EXE"]), engine, HOST_NEEDS, set()
        )
        if subsystem(dumps["Q4SERVER.EXE"]) != SUBSYSTEM_GUI:
            fail("Q4SERVER.EXE", "is not a GUI-subsystem program")
        res = resource_names(os.path.join(bindir, "Q4SERVER.EXE"))
        for rtype, name in ((RT_MENU, "MENU_MAIN"), (RT_DIALOG, "DLGABOUT"), (RT_GROUP_ICON, "ICON_SERVER")):
            if name not in res.get(rtype, set()):
                fail("Q4SERVER.EXE", f"has no resource {name} (type {rtype})")

    for binary in ("Q4EDIT.EXE", "Q4PING.EXE"):
        if binary in dumps:
            if subsystem(dumps[binary]) != SUBSYSTEM_CONSOLE:
                fail(binary, "is not a console program")
            if "q4dll.dll" in parse_imports(dumps[binary]) and binary == "Q4EDIT.EXE":
                fail(binary, "imports Q4DLL.DLL; the editor links nothing of the server")

    for line in failures:
        print(line)
    if failures:
        return 1
    print(f"checked {', '.join(sorted(dumps))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
