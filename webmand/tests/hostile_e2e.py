#!/usr/bin/env python3
"""webmand (the daemon on a configuration file) against hostile clients:
rejected heads with a request pipelined behind them, a chunk larger than
the body limit, slow bodies, clients that stop reading, and CGI programs
that never read their input, while another client's requests are timed.
On the full configuration of `make run` (FullConfig): clients that never
read a page's 10 MB or stop reading a file, over plain HTTP and TLS, pages
that run long, idle keep-alive connections, slow CGI bodies and slow
partial heads at a descriptor limit of 1,024, and clients that half-close
their side."""
import concurrent.futures
import json
import os
import re
import resource
import select
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from launcher import BIN, CGI_BIN, DOCROOT, SRC, Ports, ok_conf, webmand_config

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


# ---- The full configuration of `make run` ----

E2E = os.path.join(SRC, "tests", "e2e")
RTSOCK_SIM = os.path.join(BIN, "sim", "kernel", "rtsock-sim")
GK_SIM = os.path.join(SRC, "sim", "kvd", "gk-sim")
FULL_TIMEOUT = 3  # seconds: the Timeout of the stack below
SLEEP_S = FULL_TIMEOUT - 1  # the long page runs this long (within its Timeout)
PAGES = {
    # 10 MB, as fast as the pipe takes it
    "big.php": '<?php header("Content-Type: application/octet-stream");\n'
               '$s = str_repeat("b", 65536); for ($i = 0; $i < 160; $i++) echo $s;\n',
    "sleep.php": f'<?php sleep({SLEEP_S}); echo "slept\\n";\n',
}


def wait_until(pred, limit, step=0.02):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


class FullStack:
    """webmand on tests/e2e/conf/webmand.conf as `make run` starts it (every
    stage of the request path, PHP pages through php-cgi, TLS), with the
    stand-in kernel and gatekeeper, on reserved ports with its fixed paths
    under a temporary root; Timeout FULL_TIMEOUT, 10 workers. nofile: a
    descriptor limit (soft, hard) to start it with."""

    def __init__(self, cleanup, nofile=None):
        self.tmp = tempfile.mkdtemp(prefix="webmand-full-")
        cleanup(shutil.rmtree, self.tmp, True)
        root = self.tmp + "/root"
        os.makedirs(root + "/var/run")
        pki = self.tmp + "/pki"
        os.mkdir(pki)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-keyout", pki + "/server.key", "-out",
                        pki + "/server.crt"], check=True, capture_output=True)
        doc = self.tmp + "/doc"
        shutil.copytree(os.path.join(E2E, "docroot"), doc)
        for name, text in PAGES.items():
            with open(os.path.join(doc, name), "w") as f:
                f.write(text)
        with open(doc + "/big.bin", "wb") as f:
            f.write(os.urandom(10 << 20))
        ports = Ports(2)
        cleanup(ports.close)
        self.port, self.tls_port = ports.numbers
        with open(os.path.join(E2E, "conf", "webmand.conf")) as f:
            conf = f.read()
        for old, new in (("Listen 80\n", f"Listen 127.0.0.1:{self.port}\n"),
                         ("Listen 8080\n", ""),
                         ("Listen 443\n", f"Listen 127.0.0.1:{self.tls_port}\n"),
                         ("<VirtualHost 443>", f"<VirtualHost 127.0.0.1:{self.tls_port}>"),
                         ("ServerRoot .\n", f"ServerRoot {SRC}\n"),
                         ("DocumentRoot tests/e2e/docroot", f"DocumentRoot {doc}"),
                         ("UploadDir /tmp/c", f"UploadDir {self.tmp}"),
                         ("/config/webmand", pki),
                         ("\n# TLS\n", f"\nTimeout {FULL_TIMEOUT}\nThreadLimit 10\n# TLS\n")):
            assert old in conf, old
            conf = conf.replace(old, new)
        with open(self.tmp + "/webmand.conf", "w") as f:
            f.write(conf)
        with open(root + "/sysctl", "w") as f:
            f.write("hw.product.model = str:5\n")
        sock = root + "/var/run/rtsock-sim"
        env = dict(os.environ, QUARN_TEST_ROOT=root, RTSOCK_SIM_SOCKET=sock,
                   QUARN_SYSCTL_FILE=root + "/sysctl")
        self.procs = []
        cleanup(self.stop)
        self.start([RTSOCK_SIM, "--socket", sock, "--ifl", "70:dev7:0", "--arrival",
                    "127.0.0.1=70"], env, lambda: os.path.exists(sock))
        gk = root + "/var/run/kvd_gk"
        self.start([GK_SIM, "--socket", gk, "--script", os.path.join(E2E, "gk", "demo.json"),
                    "--log", self.tmp + "/gk.jsonl"], env, lambda: os.path.exists(gk))
        self.errlog = self.tmp + "/errlog"
        limit = ["prlimit", f"--nofile={nofile[0]}:{nofile[1]}", "--"] if nofile else []
        self.proc = self.start(limit + [os.path.join(BIN, "webmand", "webmand"), "--config",
                                        self.tmp + "/webmand.conf", "--log", self.errlog + ":4"],
                               env, lambda: self.accepts(self.port) and self.accepts(self.tls_port))
        self.pid = self.proc.pid

    def start(self, args, env, ready):
        proc = subprocess.Popen(args, env=env, cwd=SRC, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        if not wait_until(lambda: proc.poll() is not None or ready(), 10) or proc.poll():
            raise RuntimeError(f"{args[0]} did not start")
        return proc

    @staticmethod
    def accepts(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.kill()
            proc.wait(10)

    def logtext(self):
        with open(self.errlog, errors="replace") as f:
            return f.read()


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def hostile(port, source, path, tls=False, read_first=0):
    """A client that sends GET path with a small receive buffer and then
    reads read_first bytes at most (0: nothing); its socket stays open."""
    s = connect(port, source, FULL_TIMEOUT + 2, rcvbuf=4096)
    if tls:
        s = tls_context().wrap_socket(s)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    got = 0
    while got < read_first:
        got += len(s.recv(read_first - got))
    return s


def get(port, path, source="127.0.0.1", tls=False, timeout=10):
    """(status line, body) of a GET on a connection of its own (HTTP/1.0:
    the body ends with the connection)."""
    s = connect(port, source, timeout)
    if tls:
        s = tls_context().wrap_socket(s)
    s.sendall(f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode())
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body


def timed_get(port, path, source):
    t = time.monotonic()
    answer = get(port, path, source, timeout=SLEEP_S + FULL_TIMEOUT)
    return time.monotonic() - t, answer


# Another client, in a process of its own (so that the test's many client
# threads never delay it): a static file and the login page, one after the
# other on connections of their own, until its input ends; then each
# answer's start time and duration (99 when it failed) as JSON.
PROBER = r"""
import json, socket, sys, threading, time
port, paths = int(sys.argv[1]), sys.argv[2:]
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
samples = []
def get(path):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    return data.startswith(b"HTTP/1.1 200 ")
while not done.is_set():
    for path in paths:
        t = time.monotonic()
        try:
            ok = get(path)
        except OSError:
            ok = False
        samples.append((path, t, time.monotonic() - t if ok else 99.0))
print(json.dumps(samples))
"""
PROBES = ("/images/x.png", "/login")


class Prober:
    def __init__(self, port):
        self.proc = subprocess.Popen([sys.executable, "-c", PROBER, str(port), *PROBES],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def samples(self):
        """Ends the probes; their samples."""
        self.proc.stdin.close()
        out = self.proc.stdout.read()
        self.proc.stdout.close()
        self.proc.wait(30)
        return json.loads(out)


def p99(times):
    times = sorted(times)
    return times[min(len(times) - 1, int(len(times) * 0.99))]


def peers_of(pid):
    """(address, port) of the clients of the daemon's open TCP connections."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    peers = set()
    with open(f"/proc/{pid}/net/tcp") as f:
        for line in f.readlines()[1:]:
            field = line.split()
            if field[9] in inodes:
                ip, port = field[2].split(":")
                peers.add((socket.inet_ntoa(struct.pack("<I", int(ip, 16))), int(port, 16)))
    return peers


def programs_of(pid, name):
    """Children of the daemon running the page name."""
    n = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            for child in f.read().split():
                try:
                    with open(f"/proc/{child}/cmdline", "rb") as c:
                        n += name.encode() in c.read()
                except OSError:
                    pass
    return n


class FullConfig(unittest.TestCase):
    """Loads that each stopped every other client for about Timeout, all at
    once, while another client fetches a static file and the login page:
    p99 under 100 ms throughout, every stalled connection of each load gone
    within Timeout plus a second, the long pages complete.

    One run of them together shows what a run of each alone would: every
    client of each load is in it, from the same addresses (25 each), and
    nothing the daemon sheds under pressure applies to them (with their
    heads complete they are never evicted for a new connection, and the
    310 connections and 210 programs are far below its bounds at the
    descriptor limit of the suite), so whatever one load holds (workers,
    the event thread, program places) it holds here too, for as long; the
    probes are timed from half a second after the last load is held (at
    most about a second after the first) until all are gone, and each
    load's connections are timed from its own hold."""

    # load: [(clients, plain or TLS, path, bytes read before the client stops)]
    LOADS = {
        "big.php never read": [(100, False, "/big.php", 0), (100, True, "/big.php", 0)],
        "10 MB file over TLS, 100 bytes read": [(100, True, "/big.bin", 100)],
        "long pages": [(10, False, "/sleep.php", None)],
    }

    @classmethod
    def setUpClass(cls):
        cls.stack = FullStack(cls.addClassCleanup)
        # The pages and TLS warmed up: a first answer of each kind.
        for path in PROBES:
            assert get(cls.stack.port, path)[0].endswith(" 200 OK"), path
        assert get(cls.stack.tls_port, "/login", tls=True)[0].endswith(" 200 OK")

    def run_load(self, name, loads):
        st = self.stack
        load = [(kind, *c) for kind, clients in loads.items() for c in clients]
        prober = Prober(st.port)
        time.sleep(0.3)  # its first answers, before the load
        pool = concurrent.futures.ThreadPoolExecutor(16)
        stalling, long_pages = [], []
        n = 0  # from 127.0.0.2 up, 25 clients an address (under the cap of 31)
        for kind, count, tls, path, read_first in load:
            port = st.tls_port if tls else st.port
            for _ in range(count):
                source = f"127.0.0.{2 + n // 25}"
                n += 1
                if read_first is None:
                    long_pages.append(pool.submit(timed_get, port, path, source))
                else:
                    stalling.append(
                        (kind, pool.submit(hostile, port, source, path, tls, read_first)))
        stalled, ready = [], {}
        try:
            try:
                for kind, f in stalling:
                    stalled.append((kind, f.result()))
                    ready[kind] = time.monotonic()
            except OSError as e:
                self.fail(f"{name}: a client's request was not taken: {e!r}")
            # Their programs have started (the gatekeeper stand-in, one
            # process, has answered their sessions): the load holds. Its
            # onset (300 programs starting, files filling the buffers) is
            # over half a second later; from then on the other client is
            # timed.
            wait_until(lambda: programs_of(st.pid, "big.php") + programs_of(st.pid, "sleep.php")
                       >= sum(c for _, c, _, p, _ in load if p.endswith(".php")), 3)
            held = time.monotonic()
            start = held + 0.5
            # Each load is held once its clients are in, a load of pages
            # once its programs run too: each load's connections must be
            # gone within Timeout plus a second of that, as in a run of its
            # own.
            for kind in ready:
                if any(p.endswith(".php") for _, _, p, _ in loads[kind]):
                    ready[kind] = held
            ports = {kind: {s.getsockname() for k, s in stalled if k == kind} for kind in ready}
            gone_at = {}

            def all_gone():
                peers, now = peers_of(st.pid), time.monotonic()
                for kind, mine in ports.items():
                    if kind not in gone_at and not mine & peers:
                        gone_at[kind] = now
                return len(gone_at) == len(ports) and not programs_of(st.pid, "big.php")

            gone = wait_until(all_gone, FULL_TIMEOUT + 1.5, 0.1)
            done_at = time.monotonic()
            peers = peers_of(st.pid)
            # Each load's connections still open, and the programs.
            left = ({kind: len(mine & peers) for kind, mine in ports.items()},
                    programs_of(st.pid, "big.php"))
            try:
                pages = [f.result() for f in long_pages]
            except OSError as e:
                self.fail(f"{name}: a long page did not complete: {e!r}")
            end = time.monotonic()
        finally:
            pool.shutdown(wait=False, cancel_futures=True)
            samples = prober.samples()
            for _, s in stalled:
                s.close()
        self.assertTrue(gone, (name, "connections and programs left", left))
        # Each stalled once its program ran (its answer then filled the
        # buffers at once).
        self.assertLess(done_at - held, FULL_TIMEOUT + 1, name)
        for kind, at in gone_at.items():
            self.assertLess(at - ready[kind], FULL_TIMEOUT + 1, (name, kind))
        for took, (status, body) in pages:
            self.assertEqual((status, body), ("HTTP/1.0 200 OK", b"slept\n"), name)
            self.assertLess(took, SLEEP_S + 1.5, name)
        for path in PROBES:
            times = [d for p, t, d in samples if p == path and start <= t <= end]
            self.assertGreater(len(times), 20, (name, path))
            self.assertLess(p99(times), 0.1, (name, path, sorted(times)[-5:]))

    def test_loads_together(self):
        self.run_load("all together", self.LOADS)
        log = self.stack.logtext()
        self.assertIn("stopped reading", log)
        self.assertIn("CGI: client gone", log)


class IdleConnections(unittest.TestCase):
    def test_idle_keep_alive_connections_give_way(self):
        # Started with a soft limit below the hard one of 1,024: raised.
        st = FullStack(self.addCleanup, nofile=(256, 1024))
        with open(f"/proc/{st.pid}/limits") as f:
            line = [l for l in f if l.startswith("Max open files")][0]
        self.assertEqual(line.split()[3:5], ["1024", "1024"], line)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        # 1,200 keep-alive connections from 48 addresses (25 each), each
        # after one request, all idle now.
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])

        def open_one(i):
            s = connect(st.port, f"127.0.1.{1 + i // 25}")
            s.sendall(b"GET /images/x.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            return s

        # Four at a time, each sending its request as it connects (those
        # given way are the longest idle, long answered).
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            idle += pool.map(open_one, range(1200))
        answered = 0
        for s in idle:
            try:
                answered += s.recv(65536).startswith(b"HTTP/1.1 200 OK")
            except OSError:
                pass
        self.assertEqual(answered, 1200)
        # New clients: each answered within 100 ms.
        times = []
        for i in range(100):
            t = time.monotonic()
            status, _ = get(st.port, PROBES[i % 2], timeout=5)
            self.assertEqual(status, "HTTP/1.0 200 OK")
            times.append(time.monotonic() - t)
        self.assertLess(p99(times), 0.1, sorted(times)[-5:])
        self.assertIn("for a new one", st.logtext())


def raise_nofile(test, want=4096):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, want)), hard))
    test.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))


def fds_of(pid, besides=None):
    """Open descriptors of pid, but for files under besides."""
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += not (besides and os.readlink(f"/proc/{pid}/fd/{fd}").startswith(besides))
        except OSError:
            pass
    return n


def probe_new_client(port, path, limit, tls=False):
    """(seconds, status line) of a GET on a fresh connection; 99 when no
    answer came within limit."""
    t = time.monotonic()
    try:
        status, _ = get(port, path, tls=tls, timeout=limit)
    except OSError:
        return 99.0, None
    return time.monotonic() - t, status


class Descriptors(unittest.TestCase):
    """At a descriptor limit of 1,024: slow CGI bodies, then clients that
    never read a CGI answer; the login page, a static file and a portal
    page still answer new clients, and the daemon gives back every
    descriptor once they go."""

    # path, the status a new client gets
    PAGES = [("/login", "HTTP/1.0 200 OK"), ("/images/x.png", "HTTP/1.0 200 OK"),
             ("/dynamic-vpn/", "HTTP/1.0 200 OK")]

    def test_pages_answer_under_descriptor_pressure(self):
        st = FullStack(self.addCleanup, nofile=(1024, 1024))
        raise_nofile(self)
        for path, status in self.PAGES:
            self.assertEqual(get(st.port, path)[0], status, path)
        time.sleep(0.3)
        doc = os.path.join(st.tmp, "doc") + "/"
        base = fds_of(st.pid, doc)
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        # 230 POSTs to the login page from ten addresses, one byte of their
        # megabyte each; then 190 clients from ten more that never read
        # the login page.
        for i in range(230):
            s = connect(st.port, f"127.0.2.{1 + i // 23}")
            s.sendall(b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Length: 1000000\r\n\r\nx")
            held.append(s)
        readers = []
        for i in range(190):
            s = connect(st.port, f"127.0.3.{1 + i // 19}", rcvbuf=4096)
            s.sendall(b"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            readers.append(s)
        held += readers
        # Each has its answer waiting (after a wait for a place under the
        # CGI bound, or a 503 with that queue full), or was closed for a
        # new client.
        self.assertTrue(wait_until(
            lambda: len(select.select(readers, [], [], 0)[0]) == len(readers), 10))
        times = []
        end = time.monotonic() + FULL_TIMEOUT - 1
        while time.monotonic() < end:
            for path, status in self.PAGES:
                took, got = probe_new_client(st.port, path, 2)
                self.assertEqual(got, status, (path, took))
                times.append(took)
        self.assertLess(p99(times), 0.5, sorted(times)[-5:])
        # What the readers got: their page, or a 503 that tells when to
        # come back, or a close.
        for s in readers:
            try:
                head = s.recv(65536).partition(b"\r\n\r\n")[0]
            except OSError:
                head = b""
            if head:
                self.assertRegex(head, rb"(?s)^HTTP/1.1 (200 OK|503 .*\r\nRetry-After: 1(\r\n|$))")
        for s in held:
            s.close()
        # All but the workers' open documents.
        self.assertTrue(wait_until(lambda: fds_of(st.pid, doc) <= base, FULL_TIMEOUT + 2, 0.1),
                        (fds_of(st.pid, doc), base))
        self.assertIsNone(st.proc.poll())
        log = st.logtext()
        self.assertNotIn("Could not determine required interface", log)
        self.assertNotIn("Can't run CGI process", log)


    def test_cgi_requests_over_the_bound_wait_or_get_503(self):
        # Every place taken by a program still at work (not one held up by
        # its client): as many requests as may run wait, and are served
        # once those programs end; one more is answered 503 at once, with
        # Retry-After.
        st = FullStack(self.addCleanup, nofile=(1024, 1024))
        raise_nofile(self)
        bound = int(re.search(r"CGI programs at most (\d+)", st.logtext()).group(1))
        busy = [hostile(st.port, f"127.0.5.{1 + i // 25}", "/sleep.php") for i in range(bound)]
        self.addCleanup(lambda: [s.close() for s in busy])
        self.assertTrue(wait_until(lambda: programs_of(st.pid, "sleep.php") == bound, 5))
        def login(i):
            t = time.monotonic()
            s = connect(st.port, f"127.0.6.{1 + i // 20}", FULL_TIMEOUT + 5)
            s.sendall(b"GET /login HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            head = read_to_end(s, FULL_TIMEOUT + 5).partition(b"\r\n\r\n")[0]
            s.close()
            return time.monotonic() - t, head

        with concurrent.futures.ThreadPoolExecutor(bound + 1) as pool:
            futures = [pool.submit(login, i) for i in range(bound + 1)]
            time.sleep(1)
            for s in busy:
                s.close()
            answers = [f.result() for f in futures]
        refused = [(t, head) for t, head in answers if head.startswith(b"HTTP/1.0 503 ")]
        served = [t for t, head in answers if head.startswith(b"HTTP/1.0 200 OK")]
        self.assertEqual((len(refused), len(served)), (1, bound), answers)
        self.assertLess(refused[0][0], 0.5)
        self.assertIn(b"\r\nRetry-After: 1\r\n", refused[0][1])
        self.assertGreater(min(served), 0.9)  # each waited for a place
        log = st.logtext()
        self.assertIn("waits", log)
        self.assertIn("answered 503", log)
        self.assertNotIn("Closing stalled CGI client", log)

    def test_stalled_cgi_clients_give_way_to_new_requests(self):
        self.stalled_clients_give_way(tls=False)

    def test_stalled_cgi_clients_give_way_to_new_requests_over_tls(self):
        self.stalled_clients_give_way(tls=True)

    def stalled_clients_give_way(self, tls):
        # Every place held by a page whose client never reads (under the
        # per-address cap), refilled after each probe: a new client's
        # login page and a portal page take the place of the client stalled
        # longest at once (within 500 ms), also while as many requests wait
        # for a place as may (the rest answered 503).
        for count, per in ((0, 1), (190, 19)):
            with self.subTest(tls=tls, count=count or "bound"):
                st = FullStack(self.addCleanup, nofile=(1024, 1024))
                raise_nofile(self)
                port = st.tls_port if tls else st.port
                bound = int(re.search(r"CGI programs at most (\d+)", st.logtext()).group(1))
                held = []
                self.addCleanup(lambda held=held: [s.close() for s in held])
                for i in range(count or bound):
                    held.append(hostile(port, f"127.0.7.{1 + i // (per if count else bound)}",
                                        "/big.php", tls))
                full = lambda: programs_of(st.pid, "big.php") == bound
                self.assertTrue(wait_until(full, 5))
                # Each has stalled for more than a second (its output
                # fills the socket's buffers first), and the probes end
                # before the Timeout that drops them.
                time.sleep(1.5)
                for path, status in self.PAGES[::2] * 2:
                    took, got = probe_new_client(port, path, 2, tls)
                    self.assertEqual((got, took < 0.5), (status, True), (path, took))
                    if not count:
                        held.append(hostile(port, "127.0.7.1", "/big.php", tls))
                    self.assertTrue(wait_until(full, 1), programs_of(st.pid, "big.php"))
                self.assertIn("Closing stalled CGI client", st.logtext())
                self.assertIsNone(st.proc.poll())
                st.stop()


# Clients in a process of their own (one thread, so that the test's own
# client is never kept from sending): count connections from the addresses
# 127.0.4.N (per to an address) that each send one byte (given in hex: of
# a head, or of a TLS handshake) and nothing more, opened again when the
# server closes them, until the input ends; then the number closed.
HEAD_HOLDERS = r"""
import selectors, socket, sys, threading

# Seconds of the longest methods, for make test's shards of its loads.
SHARD_COST = {
    "test_stalled_cgi_clients_give_way_to_new_requests": 4.8,
    "test_stalled_cgi_clients_give_way_to_new_requests_over_tls": 4.8,
    "test_pages_answer_under_descriptor_pressure": 3.9,
    "test_cgi_requests_over_the_bound_wait_or_get_503": 2.8,
    "test_slow_partial_heads_give_way_at_the_cap": 2.8,
}
port, count, per = map(int, sys.argv[1:4])
first = bytes.fromhex(sys.argv[4])
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
sel = selectors.DefaultSelector()
def open_one(i):
    s = socket.socket()
    s.setblocking(False)
    s.bind((f"127.0.4.{1 + i // per}", 0))
    s.connect_ex(("127.0.0.1", port))
    sel.register(s, selectors.EVENT_WRITE, i)
for i in range(count):
    open_one(i)
closed = 0
while not done.is_set():
    for key, events in sel.select(0.1):
        s, i = key.fileobj, key.data
        try:
            if events & selectors.EVENT_WRITE:
                s.send(first)
                sel.modify(s, selectors.EVENT_READ, i)
                continue
            if s.recv(4096):
                continue
        except OSError:
            pass
        sel.unregister(s)
        s.close()
        closed += 1
        open_one(i)
print(closed)
"""


class PartialHeads(unittest.TestCase):
    def test_slow_partial_heads_give_way_at_the_cap(self):
        # 450 connections from 15 addresses that send one byte of a head
        # (or of a TLS handshake) and nothing more, reconnecting when
        # closed, fill the cap at 1,024 descriptors; a new client is
        # answered within a second.
        st = FullStack(self.addCleanup, nofile=(1024, 1024))
        for tls, first in ((False, b"G"), (True, b"\x16")):
            with self.subTest(tls=tls):
                port = st.tls_port if tls else st.port
                given = st.logtext().count("for a new one")
                holders = subprocess.Popen([sys.executable, "-c", HEAD_HOLDERS, str(port), "450",
                                            "30", first.hex()], stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, text=True)
                self.addCleanup(holders.kill)
                # The cap is full once heads are closed for new connections:
                # from then on the holders turn over thousands of connections
                # a second (each closed one is opened again at once), so a
                # second of it shows what longer would.
                self.assertTrue(
                    wait_until(lambda: st.logtext().count("for a new one") > given, 5))
                for i in range(3):
                    time.sleep(0.3)
                    took, status = probe_new_client(port, "/images/x.png", 1, tls)
                    self.assertEqual(status, "HTTP/1.0 200 OK", (i, took))
                    self.assertLess(took, 1.0, i)
                holders.stdin.close()
                self.assertGreater(int(holders.stdout.read()), 0)
                holders.wait(10)
        self.assertIn("slow head", st.logtext())


def dechunk(body):
    out, rest = b"", body
    while True:
        line, _, rest = rest.partition(b"\r\n")
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return out
        out, rest = out + rest[:size], rest[size + 2:]


class HalfClose(unittest.TestCase):
    """A client that shuts down its sending side (over TLS without
    close_notify) after its request still gets the whole answer, and the
    connection ends cleanly."""

    def test_half_closed_client_gets_the_whole_answer(self):
        st = FullStack(self.addCleanup)
        cases = [(tls, path, size) for tls in (False, True)
                 for path, size in (("/big.php", 160 * 65536), ("/images/x.png", None))]
        for tls, path, size in cases:
            with self.subTest(tls=tls, path=path):
                s = connect(st.tls_port if tls else st.port, timeout=10)
                if tls:
                    s = tls_context().wrap_socket(s)
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                time.sleep(0.05)
                socket.socket.shutdown(s, socket.SHUT_WR)
                data = b""
                while chunk := s.recv(1 << 20):
                    data += chunk
                s.close()
                head, _, body = data.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head[:100])
                if b"chunked" in head.lower():
                    body = dechunk(body)
                if size is None:
                    size = os.path.getsize(os.path.join(st.tmp, "doc", path[1:]))
                self.assertEqual(len(body), size)


if __name__ == "__main__":
    unittest.main()
