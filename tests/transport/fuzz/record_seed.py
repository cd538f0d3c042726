#!/usr/bin/env python3
"""Records a real client session as a seed of the receive fuzz.

    record_seed.py OUT.bin SERVER_PORT -- CLIENT_COMMAND ... {port} ...

Listens on a free port, starts the client command with {port} replaced by
that port, forwards every connection to 127.0.0.1:SERVER_PORT, and writes
what the clients sent, in the order it came, as the harness's script
(tests/transport/fuzz/receive_harness.h): one send operation per piece
received, a serve after each, the connections' ends at the end.
"""
import selectors
import socket
import subprocess
import sys


def main():
    out, server_port = sys.argv[1], int(sys.argv[2])
    command = sys.argv[sys.argv.index("--") + 1:]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    client = subprocess.Popen([a.replace("{port}", str(port)) for a in command])
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ, None)
    peers = {}  # socket -> (peer socket, connection index or None for server side)
    pieces = []
    count = 0
    while client.poll() is None or len(peers) > 0:
        for key, _ in sel.select(timeout=0.1):
            s = key.fileobj
            if s is listener:
                c, _ = listener.accept()
                up = socket.create_connection(("127.0.0.1", server_port))
                peers[c] = (up, count)
                peers[up] = (c, None)
                count += 1
                sel.register(c, selectors.EVENT_READ, None)
                sel.register(up, selectors.EVENT_READ, None)
                continue
            data = s.recv(65536)
            other, index = peers[s]
            if not data:
                for x in (s, other):
                    if x in peers:
                        sel.unregister(x)
                        del peers[x]
                        x.close()
                continue
            other.sendall(data)
            if index is not None:
                pieces.append((index, data))
        if client.poll() is not None and not peers:
            break
    clients = max(1, min(4, count))
    script = bytearray([clients - 1])
    for index, data in pieces:
        k = index % clients
        for at in range(0, len(data), 16384):
            part = data[at:at + 16384]
            script += bytes([k]) + len(part).to_bytes(2, "little") + part
            script += bytes([0x80])
    for k in range(clients):
        script += bytes([0xC0 | k])
    with open(out, "wb") as f:
        f.write(script)
    return client.returncode


if __name__ == "__main__":
    sys.exit(main())
