#!/usr/bin/python3
"""Runs a server command as a Type=notify service manager would and checks
what the server tells it.

    notify_check.py COMMAND [ARG...]

The command runs with this environment plus NOTIFY_SOCKET (a datagram
socket of the abstract namespace that this script reads) and WATCHDOG_USEC
(2 s). It must send READY=1 with a STATUS= that names its port, then
WATCHDOG=1 while it runs; after SIGTERM it must send STOPPING=1 and end
with status 0. Prints what it saw; exits 1 when any of that did not hold.
"""

import os
import signal
import socket
import subprocess
import sys
import time


def main():
    name = "\0q4-notify-check-%d" % os.getpid()
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind(name)
    env = dict(os.environ, NOTIFY_SOCKET="@" + name[1:], WATCHDOG_USEC="2000000")
    server = subprocess.Popen(sys.argv[1:], env=env, stdout=subprocess.DEVNULL)
    seen = []

    def wait_for(text, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            manager.settimeout(max(0.01, end - time.monotonic()))
            try:
                datagram = manager.recv(4096).decode("ascii", "replace")
            except socket.timeout:
                continue
            seen.append(datagram)
            if text in datagram.split("\n") or any(
                    line.startswith(text) for line in datagram.split("\n")):
                return datagram
        return None

    failed = []
    try:
        ready = wait_for("READY=1", 10)
        if not ready:
            failed.append("no READY=1")
        elif "STATUS=server " not in ready or " on port " not in ready:
            failed.append("READY=1 without a STATUS= naming the port: %r" % ready)
        if not wait_for("WATCHDOG=1", 5):
            failed.append("no WATCHDOG=1 within 5 s (interval 2 s)")
        server.send_signal(signal.SIGTERM)
        if not wait_for("STOPPING=1", 10):
            failed.append("no STOPPING=1 after SIGTERM")
        status = server.wait(timeout=20)
        if status != 0:
            failed.append("exit status %d after SIGTERM" % status)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    for f in failed:
        print("FAIL " + f)
    if not failed:
        first = seen[0].replace("\n", " ") if seen else ""
        print("ok   %d notifications: %s ... WATCHDOG=1 ... STOPPING=1" % (len(seen), first))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
