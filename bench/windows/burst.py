#!/usr/bin/python3
"""Bursts of clients that connect, make one round trip and close.

    burst.py PORT [--bursts B] [--size N] [--body BYTES]

Each burst opens N connections to 127.0.0.1:PORT at once; each sends one
native message (a 44-byte header and BODY bytes), reads its echo whole,
checks it and closes. The next burst starts when the last connection of
the one before has closed. Prints "connections per second: R" over all
bursts; exit status 1 when an echo differed or a connection failed.
"""

import argparse
import selectors
import socket
import struct
import sys
import time


def message(body, seed):
    m = bytearray((seed + i) & 0xFF for i in range(44 + body))
    struct.pack_into("<H", m, 0, 7)
    struct.pack_into("<HH", m, 12, 44 + body, 0)
    return bytes(m)


def burst(port, size, body, seed):
    sel = selectors.DefaultSelector()
    left = 0
    for i in range(size):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.connect_ex(("127.0.0.1", port))
        want = message(body, seed + i)
        sel.register(s, selectors.EVENT_WRITE, [want, b""])
        left += 1
    deadline = time.monotonic() + 30
    while left:
        if time.monotonic() > deadline:
            raise RuntimeError("a burst took longer than 30 s")
        for key, events in sel.select(timeout=1):
            s, state = key.fileobj, key.data
            if events & selectors.EVENT_WRITE:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    raise RuntimeError(f"connect failed: {err}")
                s.sendall(state[0])
                sel.modify(s, selectors.EVENT_READ, state)
                continue
            got = s.recv(65536)
            if not got:
                raise RuntimeError("the server closed before the echo")
            state[1] += got
            if len(state[1]) >= len(state[0]):
                if state[1][: len(state[0])] != state[0]:
                    raise RuntimeError("an echo differed")
                sel.unregister(s)
                s.close()
                left -= 1
    sel.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("--bursts", type=int, default=20)
    p.add_argument("--size", type=int, default=50)
    p.add_argument("--body", type=int, default=0)
    a = p.parse_args()
    start = time.monotonic()
    try:
        for b in range(a.bursts):
            burst(a.port, a.size, a.body, b)
    except (OSError, RuntimeError) as e:
        print(f"burst.py: {e}", file=sys.stderr)
        return 1
    seconds = time.monotonic() - start
    print(f"connections per second: {a.bursts * a.size / seconds:.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
