#!/usr/bin/python3
"""CPU that a server uses while idle clients are connected.

    bench/echo/idle_cpu.py [--clients N] [--seconds S] PROGRAM [ARGUMENTS ...]

Starts PROGRAM (q4echo or q4server with the echo engine; it must print
"listening on port N" on standard output first), connects N clients (63 by
default) that each do one native round trip and then stay silent, waits a
second, and measures the CPU time of all the server's threads over S seconds
(20 by default) from /proc/PID/task/*/schedstat, in nanoseconds. Prints the
share of one core, then stops the server with SIGTERM.
"""

import argparse
import os
import signal
import socket
import struct
import subprocess
import sys
import time


def cpu_seconds(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total / 1e9


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--clients", type=int, default=63)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("program", nargs=argparse.REMAINDER)
    o = parser.parse_args()
    if not o.program:
        print(__doc__, file=sys.stderr)
        return 2
    server = subprocess.Popen(o.program, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        line = server.stdout.readline().decode()
        if not line.startswith("listening on port"):
            print(f"idle_cpu: the server did not start: {line!r}", file=sys.stderr)
            return 1
        port = int(line.split()[-1])
        message = bytes(range(12)) + struct.pack("<HH", 44, 0) + bytes(range(16, 44))
        clients = []
        for _ in range(o.clients):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(message)
            echo = b""
            while len(echo) < len(message):
                echo += s.recv(len(message) - len(echo))
            clients.append(s)
        time.sleep(1)
        c0, t0 = cpu_seconds(server.pid), time.monotonic()
        time.sleep(o.seconds)
        c1, t1 = cpu_seconds(server.pid), time.monotonic()
        print(f"{os.path.basename(o.program[0])}: {o.clients} idle clients, {c1 - c0:.4f} s CPU "
              f"in {t1 - t0:.1f} s = {100 * (c1 - c0) / (t1 - t0):.3f}% of a core")
        return 0
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=15)


if __name__ == "__main__":
    sys.exit(main())
