#!/usr/bin/python3
"""The anchor of the Windows benchmarks does what its figures assume.

    anchor_check.py WINE SELECT_ECHO.EXE

Starts SELECT_ECHO.EXE under WINE twice, plain and with --duties, on a port
the system picks, and checks on 127.0.0.1 in each mode: a native message
sent in two pieces (its first two bytes alone) comes back byte for byte; a
client that ends its input after its echo gets, with --duties, the 44-byte
disconnect notice (code 1800, flags 1 and 1, first length 44) and then the
end of the stream, and plainly the end alone; a Java client's bytes after
its marker come back, and its end brings the two bytes 0x55 0x28 with
--duties. Every socket wait is bounded; exit status 1 on any difference.
"""

import os
import socket
import struct
import subprocess
import sys
import time


def read_exact(s, n):
    got = b""
    while len(got) < n:
        part = s.recv(n - len(got))
        if not part:
            break
        got += part
    return got


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def native(port, duties):
    m = bytearray(i & 0xFF for i in range(144))
    struct.pack_into("<H", m, 0, 7)
    struct.pack_into("<HH", m, 12, 144, 0)
    with connect(port) as s:
        s.sendall(m[:2])
        time.sleep(0.2)
        s.sendall(m[2:])
        if read_exact(s, len(m)) != m:
            return "a native message sent in two pieces did not come back whole"
        s.shutdown(socket.SHUT_WR)
        rest = read_exact(s, 64)
    if not duties:
        return None if rest == b"" else f"{len(rest)} bytes after the end of input"
    if len(rest) != 44:
        return f"{len(rest)} bytes after the end of input, not the 44-byte notice"
    code, len1 = struct.unpack_from("<H", rest, 0)[0], struct.unpack_from("<H", rest, 12)[0]
    flag1, flag2 = rest[10], rest[11]
    if (code, flag1, flag2, len1) != (1800, 1, 1, 44):
        return f"the notice reads code {code}, flags {flag1} {flag2}, length {len1}"
    return None


def java(port, duties):
    with connect(port) as s:
        s.sendall(b"\x54\xc4hello")
        if read_exact(s, 5) != b"hello":
            return "a Java client's bytes did not come back"
        s.shutdown(socket.SHUT_WR)
        rest = read_exact(s, 8)
    want = b"\x55\x28" if duties else b""
    return None if rest == want else f"a Java client got {rest!r} after its end, not {want!r}"


def run(wine, exe, duties):
    args = [wine, exe, "0"] + (["--duties"] if duties else [])
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        line = p.stdout.readline().decode(errors="replace").strip()
        if not line.startswith("listening on port "):
            return [f"it did not start ({line!r})"]
        port = int(line.split()[-1])
        return [f for f in (native(port, duties), java(port, duties)) if f]
    except OSError as e:
        return [f"socket error: {e}"]
    finally:
        p.kill()
        p.wait(timeout=30)


def main():
    wine, exe = sys.argv[1], sys.argv[2]
    fails = 0
    for duties in (False, True):
        mode = "--duties" if duties else "plain"
        found = run(wine, exe, duties)
        for f in found:
            print(f"FAIL {os.path.basename(exe)} {mode}: {f}")
        if not found:
            print(f"ok   {os.path.basename(exe)} {mode}")
        fails += len(found)
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
