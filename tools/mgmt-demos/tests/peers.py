#!/usr/bin/env python3
"""Hostile peers of the management socket for demos_test.sh.

    peers.py trickle PATH    serve one client: "220 hello" a byte every 0.8 s
    peers.py cut PATH        serve one client: "220 hel", then close
    peers.py deaf PATH PID   send up to 100 MB of commands, never read; print
                             the bytes sent, the server's peak memory (KiB) and
                             whether it then closed the connection
"""
import os
import socket
import sys
import time


def serve_one(path, send):
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(1)
    s.settimeout(20)
    c, _ = s.accept()
    try:
        send(c)
    except OSError:
        pass
    c.close()
    s.close()


def trickle(c):
    for b in b"220 hello\r\n":
        c.sendall(bytes([b]))
        time.sleep(0.8)


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def deaf(path, pid):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    for _ in range(50):
        try:
            s.connect(path)
            break
        except OSError:
            time.sleep(0.1)
    s.setblocking(False)
    block = b"show version\r\n" * 4681  # 65,534 bytes
    sent, stalled_since, peak = 0, None, 0
    while sent < 100_000_000:
        try:
            sent += s.send(block)
            stalled_since = None
        except BlockingIOError:
            now = time.monotonic()
            stalled_since = stalled_since or now
            if now - stalled_since > 0.5:
                break  # the server no longer reads us
            time.sleep(0.01)
        except OSError:
            break
        peak = max(peak, peak_kib(pid))
        if peak > 256 * 1024:
            break  # far past any bound: stop before the machine suffers
    peak = max(peak, peak_kib(pid))
    print(f"sent {sent}", flush=True)
    print(f"peak {peak}", flush=True)
    # Paused: the caller is served by another client meanwhile; then the
    # deadline closes us. We never read: a send fails once we are closed.
    closed, end = False, time.monotonic() + 15
    while time.monotonic() < end:
        try:
            s.send(b"show version\r\n")
        except BlockingIOError:
            time.sleep(0.05)
        except OSError:
            closed = True
            break
    print(f"closed {int(closed)}", flush=True)


def main(argv):
    if len(argv) == 2 and argv[0] == "trickle":
        serve_one(argv[1], trickle)
    elif len(argv) == 2 and argv[0] == "cut":
        serve_one(argv[1], lambda c: c.sendall(b"220 hel"))
    elif len(argv) == 3 and argv[0] == "deaf":
        deaf(argv[1], int(argv[2]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
