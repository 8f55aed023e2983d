#!/usr/bin/env python3
"""Open N raw TCP connections to a server, one after another, send nothing,
and report which ones the server closed and whether any byte came back.

usage: conncap.py HOST PORT N [--source ADDR] [--hold SECONDS] [--settle SECONDS]

Prints one line per connection the server closed, then a summary:
  held: <count>
  closed: <count> (<count> with no byte read)
With --hold the held connections stay open that long before the tool exits
(so that other clients can be tried meanwhile); "ready" is printed once the
summary is out. Exit status 0 unless a connection could not be made.
"""
import argparse
import select
import socket
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("count", type=int)
    ap.add_argument("--source", default=None, help="local address to connect from")
    ap.add_argument("--hold", type=float, default=0.0)
    ap.add_argument("--settle", type=float, default=0.5,
                    help="seconds to wait for the server to close refused connections")
    a = ap.parse_args()

    family = socket.AF_INET6 if ":" in a.host else socket.AF_INET
    socks = []
    for i in range(a.count):
        s = socket.socket(family, socket.SOCK_STREAM)
        if a.source:
            s.bind((a.source, 0))
        s.settimeout(5)
        try:
            s.connect((a.host, a.port))
        except OSError as e:
            print(f"connection {i + 1}: connect failed: {e}", flush=True)
            return 1
        socks.append(s)
        # Let the server accept in order before the next one arrives.
        time.sleep(0.02)

    deadline = time.monotonic() + a.settle
    state = {}  # index -> bytes read before close
    while time.monotonic() < deadline:
        live = [s for i, s in enumerate(socks) if i not in state]
        if not live:
            break
        r, _, _ = select.select(live, [], [], max(0.0, deadline - time.monotonic()))
        for s in r:
            i = socks.index(s)
            try:
                data = s.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                state[i] = state.get(i, 0)
            else:
                # Data before a close: keep reading until the close.
                state.setdefault(i, 0)
                state[i] += len(data)
                try:
                    while True:
                        more = s.recv(65536)
                        if not more:
                            break
                        state[i] += len(more)
                except OSError:
                    pass

    closed = sorted(state)
    for i in closed:
        print(f"connection {i + 1}: closed by server, {state[i]} bytes read", flush=True)
    print(f"held: {a.count - len(closed)}")
    print(f"closed: {len(closed)} ({sum(1 for i in closed if state[i] == 0)} with no byte read)")
    print("ready", flush=True)
    if a.hold > 0:
        time.sleep(a.hold)
    for s in socks:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
