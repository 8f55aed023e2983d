#!/usr/bin/env python3
"""webmand (the daemon on a configuration file) against hostile clients:
rejected heads with a request pipelined behind them, a chunk larger than
the body limit, slow bodies, clients that stop reading, and CGI programs
that never read their input, while another client's requests are timed."""
import os
import select
import shutil
import socket
import tempfile
import threading
import time
import unittest

from launcher import CGI_BIN, DOCROOT, Ports, ok_conf, webmand_config

TIMEOUT_MS = 2000
GET_HELLO = b"GET /hello.html HTTP/1.1\r\nHost: x\r\n\r\n"


def daemon(cleanup, docroot=DOCROOT, threads=10):
    """webmand on tests/conf/ok.conf with a Timeout of TIMEOUT_MS, CGI
    programs under /cgi-bin/ and docroot; its log at level 4."""
    tmp = tempfile.mkdtemp(prefix="webmand-hostile-")
    cleanup(shutil.rmtree, tmp)
    os.mkdir(tmp + "/up")
    ports = Ports()
    cleanup(ports.close)
    text = ok_conf(ports.numbers[0], tmp)
    text = text.replace("DocumentRoot tests/fixtures/docroot", f"DocumentRoot {docroot}")
    text = text.replace("/error.log:3", "/error.log:4")
    text += (f"Timeout {TIMEOUT_MS // 1000}\nThreadLimit {threads}\n"
             f"LoadModule cgiHandler mod_cgi\nScriptAlias /cgi-bin/ {CGI_BIN}\n")
    with open(tmp + "/webmand.conf", "w") as f:
        f.write(text)
    d = webmand_config(tmp + "/webmand.conf", ports)
    cleanup(d.stop)
    if not d.serving():
        raise RuntimeError("webmand did not start")

    def logtext():
        with open(tmp + "/error.log") as f:
            return f.read()

    d.logtext = logtext
    return d


def connect(port, source="127.0.0.1", timeout=10, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def read_to_end(s, limit=5.0):
    """Everything the server sends until it closes (or the limit passes:
    then None)."""
    data = b""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        s.settimeout(max(end - time.monotonic(), 0.01))
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            return None
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk
    return None


def sockets_of(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n


def children_of(pid):
    n = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            n += len(f.read().split())
    return n


class Heads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = daemon(cls.addClassCleanup)

    def test_rejected_head_answers_once_and_closes(self):
        heads = {
            "two Host lines": b"GET /hello.html HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
            "no Host": b"GET /hello.html HTTP/1.1\r\n\r\n",
            "unknown method": b"BREW /hello.html HTTP/1.1\r\nHost: x\r\n\r\n",
            "Expect": b"GET /hello.html HTTP/1.1\r\nHost: x\r\nExpect: tea\r\n\r\n",
            "Host character": b"GET /hello.html HTTP/1.1\r\nHost: a@b\r\n\r\n",
        }
        for name, head in heads.items():
            s = connect(self.h.port)
            s.sendall(head + GET_HELLO)
            answer = read_to_end(s)
            s.close()
            self.assertIsNotNone(answer, f"{name}: connection left open")
            self.assertEqual(answer.count(b"HTTP/1.1 "), 1, (name, answer))
            self.assertIn(b"Connection: close", answer, name)
        # A well-formed head still keeps its connection for the next one.
        s = connect(self.h.port)
        s.sendall(GET_HELLO + GET_HELLO)
        time.sleep(0.3)
        self.assertEqual(s.recv(65536).count(b"HTTP/1.1 200 OK"), 2)
        s.close()

    def test_chunk_over_body_limit_refused_at_its_size_line(self):
        s = connect(self.h.port)
        # 0x6400001 is one byte over the 100 MiB limit; no data follows.
        s.sendall(b"POST /cgi-bin/echo.cgi HTTP/1.1\r\nHost: x\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n6400001\r\n")
        answer = read_to_end(s, 3)
        s.close()
        self.assertIsNotNone(answer, "no answer before the chunk's bytes")
        self.assertIn(b"413", answer)

    def test_slow_body_fails_with_408_within_the_timeout(self):
        # One byte every half second: each would restart a per-read timeout.
        for path, kind in (("/cgi-bin/echo.cgi", "application/x-www-form-urlencoded"),
                           ("/hello.html", "text/plain")):
            s = connect(self.h.port)
            s.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: {kind}\r\n"
                      "Content-Length: 100\r\n\r\na".encode())
            t0 = time.monotonic()
            while not select.select([s], [], [], 0.5)[0] and time.monotonic() - t0 < 5:
                s.sendall(b"b")
            took = time.monotonic() - t0
            answer = read_to_end(s, 3)
            s.close()
            self.assertIsNotNone(answer, path)
            self.assertLess(took, TIMEOUT_MS / 1000 + 0.5, path)
            if path.endswith(".cgi"):
                self.assertIn(b"code=408", answer, path)
        self.assertIn("too slow", self.h.logtext())

    def test_cgi_answer_without_reading_the_body_is_sent(self):
        s = connect(self.h.port)
        body = b"x" * (1 << 20)
        s.sendall(b"POST /cgi-bin/fault.cgi?mode=early HTTP/1.1\r\nHost: x\r\n"
                  b"Content-Type: application/octet-stream\r\n"
                  + f"Content-Length: {len(body)}\r\n\r\n".encode())
        s.sendall(body)
        answer = b""
        while b"answered early" not in answer:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
        s.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK"), answer[:200])
        self.assertIn(b"answered early", answer)


class Load(unittest.TestCase):
    """Slow bodies, clients that never read a 10 MB answer and posts to a
    CGI program that never reads, from several addresses at once."""

    def test_hostile_clients_hold_no_worker(self):
        root = tempfile.mkdtemp(prefix="webmand-hostile-")
        self.addCleanup(shutil.rmtree, root)
        shutil.copy(os.path.join(DOCROOT, "hello.html"), root)
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.write(os.urandom(10 << 20))
        # As many CGI posts as workers: none of them may keep one.
        h = daemon(self.addCleanup, root, threads=10)
        time.sleep(0.3)  # the start-up check's connection is gone
        base_sockets = sockets_of(h.proc.pid)
        stop = threading.Event()
        hostile, lock = [], threading.Lock()

        def client(source, head, then=None, rcvbuf=None):
            s = connect(h.port, source, rcvbuf=rcvbuf)
            with lock:
                hostile.append(s)
            s.sendall(head)
            try:
                if then:
                    then(s)
            except OSError:
                pass  # the server gave up on it

        def trickle(s):
            while not stop.wait(1.0):
                s.sendall(b"a")

        slow_body = (b"POST /cgi-bin/echo.cgi HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Type: application/x-www-form-urlencoded\r\n"
                     b"Content-Length: 1000\r\n\r\n", trickle)
        non_reader = (b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n", None, 4096)
        cgi_post = (b"POST /cgi-bin/fault.cgi?mode=noread HTTP/1.1\r\nHost: x\r\n"
                    b"Content-Type: application/octet-stream\r\n"
                    b"Content-Length: 5242880\r\n\r\n", lambda s: s.sendall(b"p" * 5242880))

        # (clients, their source addresses, what they do)
        kinds = [(100, [f"127.0.0.{n}" for n in range(2, 6)], slow_body),
                 (100, [f"127.0.0.{n}" for n in range(6, 10)], non_reader),
                 (10, ["127.0.0.10"], cgi_post)]
        threads = [threading.Thread(target=client, args=(sources[i % len(sources)], *kind))
                   for count, sources, kind in kinds for i in range(count)]
        times = []

        def probe():
            a = time.monotonic()
            try:
                s = connect(h.port, "127.0.0.1", timeout=5)
                s.sendall(b"GET /hello.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                answer = read_to_end(s, 5)
                s.close()
            except OSError:
                answer = None
            ok = bool(answer and answer.startswith(b"HTTP/1.1 200 OK"))
            times.append(time.monotonic() - a if ok else 99.0)

        def probes(until):
            # Another client's requests, one every 25 ms whatever the
            # others wait for, timed throughout.
            started = []
            while time.monotonic() < until:
                started.append(threading.Thread(target=probe))
                started[-1].start()
                time.sleep(0.025)
            for t in started:
                t.join()

        t0 = time.monotonic()
        for t in threads:
            t.daemon = True
            t.start()
        timed = threading.Thread(target=probes, args=(t0 + TIMEOUT_MS / 1000 + 2.5,))
        timed.start()
        # Everything hostile is gone within the timeout plus a second
        # of its last progress (all of it began at about t0).
        time.sleep(TIMEOUT_MS / 1000)
        while time.monotonic() - t0 < TIMEOUT_MS / 1000 + 1.5 and \
                (sockets_of(h.proc.pid) > base_sockets + 1 or children_of(h.proc.pid)):
            time.sleep(0.05)
        left = (max(sockets_of(h.proc.pid) - base_sockets - 1, 0), children_of(h.proc.pid))
        took = time.monotonic() - t0
        timed.join()
        stop.set()
        with lock:
            for s in hostile:
                s.close()
        times.sort()
        p99 = times[int(len(times) * 0.99)]
        self.assertGreater(len(times), 20)
        self.assertLess(p99, 0.1, times[-10:])
        lg = h.logtext()
        self.assertEqual(left, (0, 0), (took, lg.count("too slow"), lg.count("stopped reading"), lg.count("timed out"), lg.count("Closing"), lg.count("408")))
        log = h.logtext()
        self.assertIn("too slow", log)
        self.assertIn("stopped reading", log)
        self.assertIn("CGI process timed out", log)


if __name__ == "__main__":
    unittest.main()
