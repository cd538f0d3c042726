#!/usr/bin/python3
"""Three q4server processes behind haproxy, with the configuration of
docs/haproxy/q4server.cfg (its two servers and a third like them).

    balancer_test.py BIN MKCONFIG FIELDS HAPROXY_CFG WORK

BIN holds q4server, q4edit and q4ping; MKCONFIG and FIELDS write the sample
configuration file. Every port is picked free on 127.0.0.1. 100 clients go
through haproxy (every echo checked by q4ping); then one server is stopped
(SIGTERM) and another is frozen (SIGSTOP: the system still accepts its
connections, nobody answers them). The health check must mark both DOWN,
a client of the live server must not notice any of it, and new clients
must all go to the live server and be served. Exits 77 (skipped) when
haproxy is not installed, unless CI=true.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

BIN, MKCONFIG, FIELDS, CFG, WORK = sys.argv[1:6]
failures = []
procs = []


def fail(text):
    print("FAIL " + text)
    failures.append(text)


def free_ports(n):
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def start_server(name, port):
    path = os.path.join(WORK, name + ".DBF")
    subprocess.run([sys.executable, MKCONFIG, FIELDS, path], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([os.path.join(BIN, "q4edit"), path, "port", str(port), "serverid", name],
                   check=True, stdout=subprocess.DEVNULL)
    err = open(os.path.join(WORK, name + ".err"), "w")
    p = subprocess.Popen([os.path.join(BIN, "q4server"), path], stdout=subprocess.PIPE,
                         stderr=err, text=True)
    procs.append(p)
    line = p.stdout.readline()
    if "listening on port %d" % port not in line:
        raise SystemExit("FAIL %s did not start: %r" % (name, line))
    return p


def stats(sock_path):
    """{server name: (status, sessions in total)} of the backend."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(5)
    s.connect(sock_path)
    s.sendall(b"show stat\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    lines = data.decode().splitlines()
    head = lines[0].lstrip("# ").split(",")
    at = {k: i for i, k in enumerate(head)}
    out = {}
    for line in lines[1:]:
        f = line.split(",")
        if len(f) > at["status"] and f[0] == "tollgate_servers" and f[1] not in ("BACKEND",):
            out[f[1]] = (f[at["status"]], int(f[at["stot"]] or 0))
    return out


def wait_for(what, predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.1)
    fail("%s: not within %d s" % (what, seconds))
    return False


def ping(port, args, seconds=60):
    return subprocess.run([os.path.join(BIN, "q4ping")] + args + ["-w", str(seconds), "127.0.0.1",
                                                                 str(port)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def main():
    haproxy = shutil.which("haproxy") or ("/usr/sbin/haproxy" if os.path.exists("/usr/sbin/haproxy")
                                          else None)
    if not haproxy:
        print("haproxy is not installed (Debian's haproxy package): the balancer recipe was not tried")
        return 1 if os.environ.get("CI") == "true" else 77
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    front, p1, p2, p3 = free_ports(4)

    # The documented configuration with these ports, a third server like the
    # other two, and a statistics socket for the test to read.
    text = open(CFG).read()
    text = text.replace("127.0.0.1:23100", "127.0.0.1:%d" % front)
    text = text.replace("127.0.0.1:23165", "127.0.0.1:%d" % p1)
    text = text.replace("127.0.0.1:23166", "127.0.0.1:%d" % p2)
    text = re.sub(r"(\n    server second [^\n]*\n)", r"\1    server third 127.0.0.1:%d check\n" % p3,
                  text)
    sock_path = os.path.join(WORK, "haproxy.sock")
    text = text.replace("global\n", "global\n    stats socket %s mode 600 level admin\n" % sock_path, 1)
    cfg = os.path.join(WORK, "haproxy.cfg")
    open(cfg, "w").write(text)
    if "server third" not in text:
        raise SystemExit("FAIL the documented configuration has no 'server second' line")

    first = start_server("FIRST", p1)
    second = start_server("SECOND", p2)
    third = start_server("THIRD", p3)
    hlog = open(os.path.join(WORK, "haproxy.log"), "w")
    hp = subprocess.Popen([haproxy, "-db", "-f", cfg], stdout=hlog, stderr=subprocess.STDOUT)
    procs.append(hp)
    wait_for("haproxy's statistics socket", lambda: os.path.exists(sock_path), 10)
    up = lambda names: all(stats(sock_path).get(n, ("", 0))[0] == "UP" for n in names)
    if not wait_for("the three servers UP", lambda: up(["first", "second", "third"]), 20):
        return 1
    print("ok   three q4server processes UP behind haproxy (ports %d, %d, %d; clients on %d)"
          % (p1, p2, p3, front))

    r = ping(front, ["-c", "100", "-n", "20"])
    before = stats(sock_path)
    if r.returncode != 0:
        fail("100 clients through haproxy: status %d\n%s" % (r.returncode, r.stdout))
    else:
        spread = ", ".join("%s %d" % (n, before[n][1]) for n in ("first", "second", "third"))
        print("ok   100 clients through haproxy, every echo checked (sessions: %s)" % spread)

    # A client of the live server that runs through all that follows.
    live = subprocess.Popen([os.path.join(BIN, "q4ping"), "-c", "10", "-t", "8", "-w", "60",
                             "127.0.0.1", str(p1)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    procs.append(live)
    time.sleep(0.5)
    second.send_signal(signal.SIGTERM)
    third.send_signal(signal.SIGSTOP)
    stopped_at = time.monotonic()
    status = second.wait(timeout=10)
    if status != 0:
        fail("SIGTERM ended the second server with %d" % status)
    down_after = {}

    def both_down():
        now = stats(sock_path)
        for n in ("second", "third"):
            if n not in down_after and now[n][0].startswith("DOWN"):
                down_after[n] = time.monotonic() - stopped_at
        return len(down_after) == 2

    # Checks every 2 s, each given 2 s, two failures to mark DOWN.
    if wait_for("the stopped and the frozen server DOWN", both_down, 20):
        print("ok   the health check marked the stopped server DOWN after %.1f s and the frozen one after"
              " %.1f s" % (down_after["second"], down_after["third"]))
    if stats(sock_path)["first"][0] != "UP":
        fail("the live server is not UP: %s" % stats(sock_path)["first"][0])

    mid = stats(sock_path)
    r = ping(front, ["-c", "50", "-n", "20"])
    after = stats(sock_path)
    went = {n: after[n][1] - mid[n][1] for n in after}
    if r.returncode != 0:
        fail("50 new clients through haproxy: status %d\n%s" % (r.returncode, r.stdout))
    elif went["first"] < 50 or went["second"] or went["third"]:
        fail("new clients did not all go to the live server: %s" % went)
    else:
        print("ok   50 new clients all went to the live server and were served")

    out, _ = live.communicate(timeout=30)
    if live.returncode != 0:
        fail("a client of the live server failed (status %d):\n%s" % (live.returncode, out))
    else:
        print("ok   the live server's own client ran throughout: %s" %
              (re.search(r"round trips: [^\n]*", out) or re.search(".*", out)).group(0))

    third.send_signal(signal.SIGCONT)
    for p in (first, third):
        p.send_signal(signal.SIGTERM)
        if p.wait(timeout=10) != 0:
            fail("a server ended with %d after SIGTERM" % p.returncode)
    return 1 if failures else 0


try:
    code = main()
finally:
    for p in procs:
        if p.poll() is None:
            try:
                p.send_signal(signal.SIGCONT)
                p.kill()
                p.wait(timeout=5)
            except Exception:
                pass
if code == 0:
    print("balancer recipe passed")
sys.exit(code)
