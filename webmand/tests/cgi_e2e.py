#!/usr/bin/env python3
"""The CGI gateway with real programs: the echo program, the fault
programs and Debian's php-cgi, driven by curl."""
import hashlib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from launcher import CGI_BIN, DOCROOT, curl, header, testhost

PHP_CGI = "/usr/bin/php-cgi"

# Seconds of the longest methods, for make test's shards of this script.
SHARD_COST = {
    "test_output_paced_by_the_client": 5.5,
    "test_answers_of_odd_programs_keep_the_connection_framed": 2.9,
    "test_timeout_stops_child": 2.1,
    "test_body_after_the_status_line_is_no_header": 1.3,
}


def env_of(body):
    out = {}
    for line in body.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            out.setdefault(k, v)
    return out


def read_answer(f):
    """(status, {lower-case name: [values]}, body) of one answer read from
    the connection's file f (Content-Length or chunked framing)."""
    status = int(f.readline().split()[1])
    headers = {}
    while (line := f.readline()) not in (b"\r\n", b""):
        name, _, value = line.decode().partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    if "content-length" in headers:
        return status, headers, f.read(int(headers["content-length"][0]))
    body = b""
    if headers.get("transfer-encoding") == ["chunked"]:
        while (size := int(f.readline().split(b";")[0], 16)) > 0:
            body += f.read(size)
            f.readline()
        f.readline()
    return status, headers, body


class Gateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = testhost(DOCROOT, [f"ScriptAlias /cgi-bin/ {CGI_BIN}",
                                   f"ScriptAlias /configuration/ {CGI_BIN}",
                                   f"ScriptAlias /pages/ {CGI_BIN}"], timeout_ms=2000)

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()

    def get(self, path, *args):
        return curl(*args, self.h.url(path))

    def test_cgi_variables(self):
        e = env_of(self.get("/cgi-bin/echo.cgi?x=1", "-H", "X-Thing: 7"))
        want = {
            "GATEWAY_INTERFACE": "CGI/1.1", "SERVER_SOFTWARE": "Embedthis-Appweb/3.2.3",
            "REDIRECT_STATUS": "302", "QUERY_STRING": "x=1", "REQUEST_METHOD": "GET",
            "REMOTE_ADDR": "127.0.0.1", "REMOTE_HOST": "127.0.0.1", "SERVER_ADDR": "127.0.0.1",
            "SERVER_PORT": str(self.h.port), "REQUEST_URI": "/cgi-bin/echo.cgi?x=1",
            "REQUEST_TRANSPORT": "http", "HTTP_X_THING": "7", "REDIRECT_URL": "INIT",
            "SCRIPT_FILENAME": os.path.join(CGI_BIN, "echo.cgi"), "AUTH_ACL": "",
            "DOCUMENT_ROOT": DOCROOT, "x": "1",
        }
        for k, v in want.items():
            self.assertEqual(e.get(k), v, k)
        self.assertTrue(e["REMOTE_PORT"].isdigit())
        self.assertNotIn("AUTH_USER", e)
        # Only what the gateway builds: nothing of the daemon's environment.
        self.assertNotIn("HOME", e)

    def test_path_info(self):
        e = env_of(self.get("/cgi-bin/echo.cgi/extra/path?x=1"))
        # Run directly too, the program is given no file the extra path
        # names: its own file followed by the extra path.
        want = {"PATH_INFO": "/extra/path", "SCRIPT_NAME": "/cgi-bin/echo.cgi",
                "SCRIPT_FILENAME": os.path.join(CGI_BIN, "echo.cgi") + "/extra/path",
                "PATH_TRANSLATED": os.path.join(CGI_BIN, "echo.cgi") + "/extra/path",
                "REQUEST_URI": "/cgi-bin/echo.cgi/extra/path?x=1", "QUERY_STRING": "x=1"}
        for k, v in want.items():
            self.assertEqual(e.get(k), v, k)
        # Decoded like any path; without an extra path there is none.
        self.assertEqual(env_of(self.get("/cgi-bin/echo.cgi/a%20b/./c"))["PATH_INFO"], "/a b/c")
        e = env_of(self.get("/cgi-bin/echo.cgi"))
        self.assertEqual(e.get("SCRIPT_NAME"), "/cgi-bin/echo.cgi")
        self.assertNotIn("PATH_TRANSLATED", e)
        self.assertEqual(e.get("PATH_INFO", ""), "")
        # Climbing out, control characters, or no script on the way: 4xx.
        for path in ("/cgi-bin/echo.cgi/../../etc/passwd", "/cgi-bin/echo.cgi/../../../etc/passwd",
                     "/cgi-bin/echo.cgi/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "/cgi-bin/echo.cgi/a%0ab",
                     "/cgi-bin/missing.cgi/extra"):
            out = curl("-i", "--path-as-is", self.h.url(path))
            status = out.split("\r\n")[0]
            location = header(out, "Location") or ""
            self.assertTrue(re.search(r" 4\d\d ", status) or re.search(r"code=4\d\d", location),
                            (path, status, location))
            self.assertNotIn("root:", out)

    def test_path_info_of_a_script_chosen_by_extension(self):
        with testhost(CGI_BIN, ["AddHandler cgiHandler cgi"]) as h:
            e = env_of(curl(h.url("/echo.cgi/extra/path?x=1")))
            want = {"PATH_INFO": "/extra/path", "SCRIPT_NAME": "/echo.cgi",
                    "SCRIPT_FILENAME": os.path.join(CGI_BIN, "echo.cgi") + "/extra/path",
                    "PATH_TRANSLATED": os.path.join(CGI_BIN, "echo.cgi") + "/extra/path",
                    "REQUEST_URI": "/echo.cgi/extra/path?x=1", "ARGV0":
                    os.path.join(CGI_BIN, "echo.cgi")}
            for k, v in want.items():
                self.assertEqual(e.get(k), v, k)
            # The extra path may itself look like a script; the first file wins.
            e = env_of(curl(h.url("/echo.cgi/fault.cgi")))
            self.assertEqual((e.get("SCRIPT_NAME"), e.get("PATH_INFO")), ("/echo.cgi", "/fault.cgi"))
            # No file on the way, a file of no handler's extension, climbing out: 4xx.
            for path in ("/missing.cgi/x", "/a-nph/x", "/-nph/x.cgi",
                         "/echo.cgi/../../etc/passwd", "/echo.cgi/%2e%2e/%2e%2e/etc/passwd"):
                out = curl("-i", "--path-as-is", h.url(path))
                status = out.split("\r\n")[0]
                location = header(out, "Location") or ""
                self.assertTrue(re.search(r" 4\d\d ", status) or re.search(r"code=4\d\d", location),
                                (path, status, location))
                self.assertNotIn("ARGV0", out, path)
        # The handler for every file takes any script.
        with testhost(CGI_BIN, ["AddHandler cgiHandler"]) as h:
            e = env_of(curl(h.url("/echo.cgi/x/y")))
            self.assertEqual((e.get("SCRIPT_NAME"), e.get("PATH_INFO")), ("/echo.cgi", "/x/y"))

    def test_only_three_descriptors(self):
        # Other clients' sockets stay out of the child.
        idle = [socket.create_connection(("127.0.0.1", self.h.port)) for _ in range(3)]
        try:
            e = env_of(self.get("/cgi-bin/echo.cgi"))
        finally:
            for s in idle:
                s.close()
        self.assertEqual(e["FDS"], "0,1,2")

    def test_client_input_never_changes_loader_or_arguments(self):
        e = env_of(self.get("/cgi-bin/echo.cgi?-s+-d+auto_prepend_file%3d/etc/passwd"))
        self.assertEqual(e["ARGV0"], os.path.join(CGI_BIN, "echo.cgi"))
        self.assertNotIn("ARGV1", e)
        body = self.get("/cgi-bin/echo.cgi?LD_PRELOAD=/tmp/x.so&PATH=/tmp&PHPRC=/tmp&ok_1=yes",
                        "-H", "Proxy: http://evil", "--data", "IFS=x&PHP_VALUE=y&GATEWAY_INTERFACE=z")
        e = env_of(body)
        for k in ("LD_PRELOAD", "PHPRC", "HTTP_PROXY", "IFS", "PHP_VALUE"):
            self.assertNotIn(k, e)
        self.assertEqual(e["PATH"], "/usr/sbin:/usr/bin:/sbin:/bin")  # the gateway's own
        self.assertEqual(e["GATEWAY_INTERFACE"], "CGI/1.1")  # not overridden
        self.assertEqual(e["ok_1"], "yes")

    def test_header_variables_only_from_plain_names(self):
        e = env_of(self.get("/cgi-bin/echo.cgi", "-H", "X_Foo: forged", "-H", "X-Foo: real",
                            "-H", "BASH_FUNC_f%%: () { :; }", "-H", "X.Dot: 1",
                            "-H", "Accept-Language2: en"))
        self.assertEqual(e.get("HTTP_X_FOO"), "real")
        self.assertEqual(e.get("HTTP_ACCEPT_LANGUAGE2"), "en")
        self.assertFalse([k for k in e if "BASH_FUNC" in k or "DOT" in k], sorted(e))
        # Without the real header the underscore form still does not appear.
        e = env_of(self.get("/cgi-bin/echo.cgi", "-H", "X_Foo: forged"))
        self.assertNotIn("HTTP_X_FOO", e)

    def test_rsargs_boundary(self):
        for name, size, expect in (("rsargs", 32679, 0), ("rsargs", 32678, 32678),
                                   ("my_rsargs_x", 32679, 0), ("RSARGS", 32679, 32679),
                                   ("other", 40000, 40000)):
            body = self.get("/cgi-bin/echo.cgi", "--data-urlencode", f"{name}={'a' * size}")
            e = env_of(body)
            self.assertEqual(len(e[name]), expect, (name, size))

    def test_body_reaches_child_whole(self):
        data = os.urandom(200000)
        with tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            for ctype in ("application/octet-stream", "application/x-www-form-urlencoded"):
                e = env_of(self.get("/cgi-bin/echo.cgi", "--data-binary", "@" + f.name,
                                    "-H", "Content-Type: " + ctype))
                self.assertEqual(e["STDIN_BYTES"], "200000", ctype)
                self.assertEqual(e["STDIN_SHA256"], hashlib.sha256(data).hexdigest(), ctype)
            # Chunked upload too.
            e = env_of(self.get("/cgi-bin/echo.cgi", "-H", "Transfer-Encoding: chunked",
                                "--data-binary", "@" + f.name))
            self.assertEqual(e["STDIN_SHA256"], hashlib.sha256(data).hexdigest())

    def test_body_writes_capped_and_resumed(self):
        data = os.urandom(200000)
        with testhost(DOCROOT, [f"ScriptAlias /cgi-bin/ {CGI_BIN}"], level=5) as h, \
                tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            body = curl("--data-binary", "@" + f.name, h.url("/cgi-bin/fault.cgi?mode=slowread"))
            self.assertEqual(body, f"200000 {hashlib.sha256(data).hexdigest()}\n")
            log = h.logtext()
        asked = [int(m) for m in re.findall(r"CGI: len \d+ min len (\d+) bytes", log)]
        done = [int(m) for m in re.findall(r"CGI: write to gateway (\d+) bytes asked", log)]
        self.assertLessEqual(max(asked), 65536)
        self.assertEqual(sum(done), 200000)
        # The pipe filled (EAGAIN) and writing went on later.
        self.assertRegex(log, r"Rc rc -1, errno 11")

    def test_large_output(self):
        body = self.get("/cgi-bin/fault.cgi?mode=bigout")
        self.assertEqual(body, "x" * 300000)

    def test_output_paced_by_the_client(self):
        # 300 MB from the child to a client reading about 10 KB/s: the
        # daemon reads the child no faster than the client takes it.
        def rss_kb(pid):
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
            return 0

        with testhost(DOCROOT, [f"ScriptAlias /cgi-bin/ {CGI_BIN}"]) as h:
            s = socket.create_connection(("127.0.0.1", h.port), timeout=10)
            # What the daemon holds before the answer (its code and tables: far
            # more under the address sanitizer) is not what the answer costs.
            base = rss_kb(h.proc.pid)
            s.sendall(b"GET /cgi-bin/fault.cgi?mode=huge&size=300 HTTP/1.1\r\nHost: x\r\n\r\n")
            got, peak = 0, 0
            end = time.monotonic() + 5
            while time.monotonic() < end:
                got += len(s.recv(1024))
                peak = max(peak, rss_kb(h.proc.pid))
                time.sleep(0.1)
            self.assertGreater(got, 0)
            self.assertLess(peak - base, 32 * 1024, f"RSS {base} kB before, {peak} kB at most")
            # The client leaves: the child is stopped, the daemon serves on.
            s.close()
            deadline = time.monotonic() + 10
            while "client gone" not in h.logtext() and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertIn("client gone", h.logtext())
            self.assertEqual(curl(h.url("/cgi-bin/fault.cgi?mode=plain")), "plain body\n")
        # A client that keeps up gets every byte.
        out = subprocess.run(["curl", "-s", "--max-time", "30",
                              self.h.url("/cgi-bin/fault.cgi?mode=huge&size=40")],
                             capture_output=True, timeout=40).stdout
        self.assertEqual(len(out), 40 << 20)
        self.assertEqual(out.count(b"y"), 40 << 20)

    def test_caching_exception(self):
        def cached(path):
            return header(curl("-I", self.h.url(path)), "Cache-Control") is None
        self.assertTrue(cached("/configuration/echo.cgi?DOWNLOAD=1"))
        self.assertTrue(cached("/pages/echo.cgi?what=Download&from=Manage"))
        self.assertFalse(cached("/configuration/echo.cgi"))
        self.assertFalse(cached("/configuration/echo.cgi?view=1"))
        self.assertFalse(cached("/cgi-bin/echo.cgi?download=1"))

    def test_header_parsing(self):
        out = curl("-i", self.h.url("/cgi-bin/fault.cgi?mode=headers"))
        self.assertIn(" 201 ", out.split("\r\n")[0])
        self.assertEqual(header(out, "Content-Type"), "application/x-fault")
        self.assertEqual(header(out, "Content-Length"), "5")
        self.assertEqual(header(out, "X-Fault"), "spaced")
        self.assertTrue(out.endswith("\r\n\r\n01234"))
        out = curl("-i", self.h.url("/cgi-bin/fault.cgi?mode=status"))
        self.assertIn(" 404 ", out.split("\r\n")[0])
        self.assertEqual(header(out, "X-Fault"), "status")
        self.assertTrue(out.endswith("status body\n"))
        out = curl("-i", self.h.url("/cgi-bin/fault.cgi?mode=location"))
        self.assertIn(" 302 ", out.split("\r\n")[0])
        self.assertEqual(header(out, "Location"),
                         f"http://127.0.0.1:{self.h.port}/elsewhere.html")
        self.assertEqual(self.get("/cgi-bin/fault.cgi?mode=nohead"), "no header block at all")

    def test_body_after_the_status_line_is_no_header(self):
        # (output, status, header expected, body): bare LF and CR LF status
        # lines, an empty block, a header line, body text that looks like
        # a header; whole and a few bytes a read.
        cases = (
            ("HTTP/1.0 200 OK\n\nLocation: http://elsewhere.example/\n", 200, None,
             "Location: http://elsewhere.example/\n"),
            ("HTTP/1.0 200 OK\r\n\r\nLocation: http://elsewhere.example/\r\n", 200, None,
             "Location: http://elsewhere.example/\r\n"),
            ("HTTP/1.0 200 OK\nX-A: 1\n\nbody", 200, ("X-A", "1"), "body"),
            ("HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nbody", 200, ("X-A", "1"), "body"),
            ("HTTP/1.0 200 OK\n\nhello", 200, None, "hello"),
            ("HTTP/1.0 200 OK\n\nx-from-body: injected\n", 200, None,
             "x-from-body: injected\n"),
            ("HTTP/1.0 200 OK\n\nany other body text\n", 200, None, "any other body text\n"),
        )
        for out, status, want, body in cases:
            for piece in (0, 5):
                query = f"mode=raw&piece={piece}&out=" + urllib.parse.quote(out, safe="")
                r = subprocess.run(["curl", "-si", "--max-time", "10",
                                    self.h.url("/cgi-bin/fault.cgi?" + query)],
                                   capture_output=True, timeout=20).stdout.decode()
                head, _, got = r.partition("\r\n\r\n")
                self.assertIn(f" {status} ", head.split("\r\n")[0], (out, piece, r))
                self.assertEqual(got, body, (out, piece))
                self.assertIsNone(header(head, "Location"), (out, piece))
                self.assertIsNone(header(head, "x-from-body"), (out, piece))
                if want:
                    self.assertEqual(header(head, want[0]), want[1], (out, piece))

    def test_nph_names(self):
        raw = "Content-Type: text/plain\r\n\r\nplain body\n"
        self.assertEqual(self.get("/cgi-bin/nph-fault.cgi"), raw)
        self.assertEqual(self.get("/cgi-bin/a-nph"), raw)
        self.assertEqual(self.get("/cgi-bin/-nph"), "plain body\n")

    def test_failures(self):
        # Failures go to the program's error page (a redirect with the code).
        for path, code in (("/cgi-bin/fault.cgi?mode=badheader", 400),
                           ("/cgi-bin/fault.cgi?mode=statusonly", 502),
                           ("/cgi-bin/not-executable.cgi", 503)):
            out = curl("-i", self.h.url(path))
            self.assertIn(f"code={code}", header(out, "Location") or "", path)
        out = curl("-i", self.h.url("/cgi-bin/stderr.cgi"))
        self.assertIn(" 503 ", out.split("\r\n")[0])
        self.assertTrue(out.endswith("\r\n\r\nstderr.cgi: failure text\n"), out)

    def test_answers_of_odd_programs_keep_the_connection_framed(self):
        # (query, status or "code=N" of the error-page redirect, body, at
        # most this long); a request pipelined behind each gets its answer.
        hop = ("Transfer-Encoding: chunked\r\nConnection: close\r\nKeep-Alive: 9\r\n"
               "Upgrade: h2c\r\nTE: trailers\r\nTrailer: X-T\r\nProxy-Foo: 1\r\n"
               "Content-Type: text/plain\r\n\r\nhop body")
        raw = "mode=raw&out="
        cases = [(raw + urllib.parse.quote(f"Status: {v}\r\n\r\nbody"), "code=502", None, 1)
                 for v in ("99999", "-1", "0", "abc", "4294967496", "100", "200abc")]
        cases += [
            (raw + urllib.parse.quote("HTTP/1.1 100 Continue\r\n\r\nbody"), "code=502", None, 1),
            (raw + urllib.parse.quote("Status: 404 Not Here\r\n\r\nbody"), "404", "body", 1),
            (raw + urllib.parse.quote(hop), "200", "hop body", 1),
            (raw + urllib.parse.quote("Upgrade\0x: h2c\r\nContent-Length\0: 2\r\n\r\nnul body"),
             "200", "nul body", 1),
            (raw + urllib.parse.quote("Content-Length: abc\r\n\r\nabc body"), "200",
             "abc body", 1),
            (raw + urllib.parse.quote("Content-Length: 99999999999999999999\r\n\r\nhuge"),
             "200", "huge", 1),
            ("mode=silent", "code=502", None, 1),
            ("mode=closed", "code=502", None, 1),
            ("mode=bodyclosed", "200", "answered, then closed\n", 1),
            ("mode=noread", "code=504", None, 4),
        ]
        for query, want, body, limit in cases:
            s = socket.create_connection(("127.0.0.1", self.h.port), timeout=10)
            t = time.monotonic()
            s.sendall(f"GET /cgi-bin/fault.cgi?{query} HTTP/1.1\r\nHost: x\r\n\r\n"
                      "GET /cgi-bin/fault.cgi?mode=plain HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            f = s.makefile("rb")
            status, headers, got = read_answer(f)
            elapsed = time.monotonic() - t
            if want.startswith("code="):
                self.assertEqual(status, 302, query)
                self.assertTrue(headers.get("location", [""])[0].endswith(want), (query, headers))
            else:
                self.assertEqual(str(status), want, query)
                self.assertEqual(got, body.encode(), query)
            self.assertLess(elapsed, limit, query)
            for name in ("transfer-encoding", "connection", "keep-alive"):
                self.assertLessEqual(len(headers.get(name, [])), 1, (query, name))
            for name in ("upgrade", "te", "trailer", "proxy-foo"):
                self.assertNotIn(name, headers, query)
            status, _, got = read_answer(f)
            self.assertEqual((status, got), (200, b"plain body\n"), query)
            s.close()
        self.assertIn('CGI: bad status "99999"', self.h.logtext())

    def test_many_variables_refused(self):
        # Over the default bound of request variables: 413, at once.
        with tempfile.NamedTemporaryFile() as f:
            f.write("&".join(f"v{i}=1" for i in range(200000)).encode())
            f.flush()
            t = time.monotonic()
            out = curl("-i", "--data-binary", "@" + f.name, self.h.url("/cgi-bin/echo.cgi"))
            self.assertLess(time.monotonic() - t, 1)
        self.assertIn("code=413", header(out, "Location") or "", out[:300])

    def test_short_body(self):
        s = socket.create_connection(("127.0.0.1", self.h.port), timeout=10)
        s.sendall(b"POST /cgi-bin/echo.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc")
        s.shutdown(socket.SHUT_WR)
        reply = s.recv(4096).decode(errors="replace")
        s.close()
        self.assertIn("code=400", reply)

    def test_timeout_stops_child(self):
        t = time.monotonic()
        body = self.get("/cgi-bin/fault.cgi?mode=sleep")
        self.assertLess(time.monotonic() - t, 8)
        self.assertEqual(body, "before sleep\n")
        self.assertIn("timed out", self.h.logtext())


@unittest.skipUnless(os.access(PHP_CGI, os.X_OK), "php-cgi not installed")
class Php(unittest.TestCase):
    def test_php_pages(self):
        root = tempfile.mkdtemp()
        try:
            with open(os.path.join(root, "page.php"), "w") as f:
                f.write('<?php header("X-Php: yes"); echo "php:", $_GET["a"] ?? "", ":", '
                        '$_POST["b"] ?? "", ":", $_SERVER["SERVER_SOFTWARE"], "\\n"; ?>')
            with open(os.path.join(root, "info.php"), "w") as f:
                f.write('<?php echo basename(__FILE__), "|", $_SERVER["PATH_INFO"] ?? "", "|", '
                        '$_SERVER["PATH_TRANSLATED"] ?? "", "|", $_SERVER["SCRIPT_FILENAME"], '
                        '"|", $_SERVER["SCRIPT_NAME"], "\\n"; ?>')
            with testhost(root, ["AddType application/x-appweb-php php",
                                 f"Action application/x-appweb-php {PHP_CGI}",
                                 "AddHandler cgiHandler php"]) as h:
                out = curl("-i", h.url("/page.php?a=1"))
                self.assertEqual(header(out, "X-Php"), "yes")
                self.assertTrue(out.endswith("php:1::Embedthis-Appweb/3.2.3\n"), out)
                self.assertEqual(curl(h.url("/page.php?a=2"), "--data", "b=3"),
                                 "php:2:3:Embedthis-Appweb/3.2.3\n")
                # An index query is no option for the interpreter.
                out = curl(h.url("/page.php?-s"))
                self.assertEqual(out, "php:::Embedthis-Appweb/3.2.3\n")
                # Extra path after the script: the interpreter runs the
                # requested script, never a file the extra path names.
                out = curl(h.url("/info.php/a/b?x=1"))
                self.assertEqual(out, f"info.php|/a/b|{root}/a/b|{root}/info.php|/info.php\n")
                self.assertEqual(curl(h.url("/info.php/page.php")),
                                 f"info.php|/page.php|{root}/page.php|{root}/info.php|/info.php\n")
                out = curl("-i", "--path-as-is", h.url("/info.php/../../etc/passwd"))
                self.assertIn(" 400 ", out.split("\r\n")[0], out)
        finally:
            shutil.rmtree(root)


if __name__ == "__main__":
    unittest.main()
