#!/usr/bin/env python3
"""SIGUSR1 lets the request in progress complete and exits 0; SIGTERM exits
at once."""
import signal
import socket
import time
import unittest

from launcher import webmand


def start_slow_request(port):
    """Send the head of a request without its final blank line."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /hello.html HTTP/1.1\r\nHost: x\r\n")
    time.sleep(0.3)  # a worker now reads this request
    return s


def read_all(s):
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return data


class Signals(unittest.TestCase):
    def test_usr1_completes_the_request_in_flight(self):
        # A head still arriving, and a head whose body is still arriving.
        cases = [(b"GET /hello.html HTTP/1.1\r\nHost: x\r\n", b"Connection: close\r\n\r\n"),
                 (b"POST /hello.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  b"Content-Length: 10\r\n\r\n01234", b"56789")]
        for begun, rest in cases:
            with webmand() as d:
                s = socket.create_connection(("127.0.0.1", d.port), timeout=10)
                s.sendall(begun)
                time.sleep(0.3)  # a worker has read what came
                d.proc.send_signal(signal.SIGUSR1)
                time.sleep(0.5)
                self.assertIsNone(d.proc.poll(), "waits for the request in flight")
                s.sendall(rest)
                reply = read_all(s)
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply[:100])
                self.assertIn(b"Hello from the document tree.", reply)
                s.close()
                self.assertEqual(d.proc.wait(10), 0)

    def test_graceful_signals_close_idle_connections(self):
        for sig in (signal.SIGUSR1, signal.SIGQUIT):
            with webmand() as d:
                idle = socket.create_connection(("127.0.0.1", d.port), timeout=10)
                time.sleep(0.2)
                t0 = time.monotonic()
                d.proc.send_signal(sig)
                self.assertEqual(d.proc.wait(10), 0, sig)
                self.assertLess(time.monotonic() - t0, 5)
                self.assertEqual(read_all(idle), b"")
                idle.close()

    def test_term_exits_at_once(self):
        with webmand() as d:
            s = start_slow_request(d.port)
            t0 = time.monotonic()
            d.proc.send_signal(signal.SIGTERM)
            self.assertEqual(d.proc.wait(10), 0)
            self.assertLess(time.monotonic() - t0, 2)
            self.assertEqual(read_all(s), b"", "the request in flight gets no answer")
            s.close()


if __name__ == "__main__":
    unittest.main()
