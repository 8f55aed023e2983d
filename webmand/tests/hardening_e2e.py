#!/usr/bin/env python3
"""webmand without a configuration file: files, the Host-header check, the
error-page redirect and the per-address connection cap; with one: what the
document tree serves (links out of it, page sources)."""
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

from launcher import CONNCAP, DOCROOT, Ports, curl, header, webmand, webmand_config

# Seconds of the longest methods, for make test's shards of this script.
SHARD_COST = {
    "test_connection_cap_per_client_address": 4.3,
    "test_accept_backs_off_and_recovers": 3.1,
    "test_a_link_swapped_in_meanwhile_is_not_followed": 1.5,
}

PHP_CGI = "/usr/bin/php-cgi"


class Hardening(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = webmand(args=["--log", "stderr:4"])

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()

    def test_file_served_as_is(self):
        out = curl("-o", "-", "-w", "\n%{http_code}", self.d.url("/hello.html"))
        body, code = out.rsplit("\n", 1)
        self.assertEqual(code, "200")
        with open(DOCROOT + "/hello.html") as f:
            self.assertEqual(body, f.read())
        self.assertIn("index of sub", curl(self.d.url("/sub/")))

    def test_host_header_character_set(self):
        cases = [
            ("a@b", 302), ("a b", 302), ("a/b", 302), ("x%41", 302),
            (f"[::1]:{self.d.port}", 200), ("Web_Server-1.example", 200), ("127.0.0.1", 200),
        ]
        for value, code in cases:
            out = curl("-sI", "-H", f"Host: {value}", self.d.url("/hello.html"))
            self.assertEqual(int(out.split()[1]), code, value)
            if code == 302:
                self.assertTrue(header(out, "Location").endswith("/servererror.php?code=404"), out)
        self.assertIn("Invalid host header", self.d.logtext())

    def test_missing_file_redirects_to_error_page(self):
        out = curl("-sI", self.d.url("/missing.html"))
        self.assertEqual(out.split()[1], "302")
        self.assertEqual(header(out, "Location"),
                         f"http://127.0.0.1:{self.d.port}/servererror.php?code=404")
        self.assertEqual(header(out, "Cache-Control"), "no-cache")
        # Any failure takes the same road, with its own status.
        out = curl("-sI", "-X", "PUT", self.d.url("/hello.html"))
        self.assertTrue(header(out, "Location").endswith("/servererror.php?code=405"), out)
        # The error page failing too ends the road: no redirect loop.
        out = curl("-s", "-D", "-", self.d.url("/servererror.php?code=404"))
        self.assertEqual(out.split()[1], "404")
        self.assertIsNone(header(out, "Location"))
        self.assertIn("Document Error: Not Found", out)

    def test_bare_line_feed_heads_refused_at_once(self):
        for head in (b"GET /hello.html HTTP/1.1\nHost: x\n\n",
                     b"GET /hello.html HTTP/1.1\r\nHost: x\n\n",
                     b"GET /hello.html HTTP/1.1\r\nHost: x\r\n\n",
                     b"GET /hello.html HTTP/1.1\r\nHost: x\n\r\n",
                     b"\n\n"):
            s = socket.create_connection(("127.0.0.1", self.d.port), timeout=5)
            s.sendall(head)
            t0 = time.monotonic()
            answer = s.recv(65536)
            self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), (head, answer))
            self.assertLess(time.monotonic() - t0, 2, head)
            s.close()

    def test_connection_cap_per_client_address(self):
        cap = subprocess.Popen([sys.executable, CONNCAP, "127.0.0.1", str(self.d.port), "32",
                                "--hold", "3"], stdout=subprocess.PIPE, text=True)
        lines = []
        for line in cap.stdout:
            lines.append(line.strip())
            if line.strip() == "ready":
                break
        self.assertIn("held: 31", lines)
        self.assertIn("connection 32: closed by server, 0 bytes read", lines)
        self.assertIn("closed: 1 (1 with no byte read)", lines)
        # Meanwhile another client address is served.
        out = curl("--interface", "127.0.0.2", "-o", "/dev/null", "-w", "%{http_code}",
                   self.d.url("/hello.html"))
        self.assertEqual(out, "200")
        cap.wait(20)
        cap.stdout.close()
        self.assertIn("Too many concurrent connections from 127.0.0.1", self.d.logtext())
        # Once the held connections are gone the address is served again.
        for _ in range(50):
            if curl("-o", "/dev/null", "-w", "%{http_code}", self.d.url("/hello.html")) == "200":
                break
            time.sleep(0.1)
        else:
            self.fail("127.0.0.1 not served after its connections closed")


class SlowClients(unittest.TestCase):
    def test_slow_heads_do_not_hold_the_workers(self):
        import socket
        with webmand(args=["--threads", "2"]) as d:
            slow = []
            for _ in range(6):
                s = socket.create_connection(("127.0.0.1", d.port), timeout=10)
                s.sendall(b"GET /hello.html HTTP/1.1\r\nHost: x\r\n")
                slow.append(s)
            time.sleep(0.3)
            out = curl("-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--max-time", "3",
                       d.url("/hello.html"))
            code, took = out.split()
            self.assertEqual(code, "200")
            self.assertLess(float(took), 1.0)
            # A head that trickles in byte by byte is still served.
            s = slow[0]
            for b in b"X-Late: 1\r\n\r\n":
                s.sendall(bytes([b]))
                time.sleep(0.01)
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200 OK"))
            for s in slow:
                s.close()


class FileBodies(unittest.TestCase):
    def test_sizes_around_the_writev_limit_on_one_connection(self):
        import http.client
        import shutil
        import tempfile
        root = tempfile.mkdtemp(prefix="webmand-files-")
        self.addCleanup(shutil.rmtree, root)
        sizes = (0, 100, 16383, 16384, 16385, 65536, 3 * 1024 * 1024 + 7)
        for n in sizes:
            with open(os.path.join(root, f"f{n}.bin"), "wb") as f:
                f.write(os.urandom(n))
        with webmand(docroot=root) as d:
            c = http.client.HTTPConnection("127.0.0.1", d.port, timeout=10)
            for n in sizes + sizes[::-1]:
                for method in ("GET", "HEAD"):
                    c.request(method, f"/f{n}.bin")
                    r = c.getresponse()
                    body = r.read()
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.getheader("Content-Length"), str(n))
                    with open(os.path.join(root, f"f{n}.bin"), "rb") as f:
                        self.assertEqual(body, f.read() if method == "GET" else b"", (method, n))
                    self.assertEqual(r.getheader("Connection"), "keep-alive")
            c.close()


class DocumentTree(unittest.TestCase):
    """Links in the document root and in an alias's directory, and the
    sources of pages, through webmand on a configuration with PHP pages."""

    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.tmp = tempfile.mkdtemp(prefix="webmand-tree-")
        t = cls.tmp
        for d in ("root/sub", "other", "outside", "up"):
            os.makedirs(os.path.join(t, d))
        files = {"root/a.txt": "inside\n", "root/sub/b.txt": "below\n",
                 "root/page.php": '<?php echo "ran:", basename(__FILE__), "\\n"; ?>',
                 "root/_vars.inc": "<?php $secret = 1; ?>", "root/Upper.PHP": "<?php ?>",
                 "root/race-in.txt": "inside\n", "other/o.txt": "other\n",
                 "outside/s.txt": "outside\n"}
        for name, text in files.items():
            with open(os.path.join(t, name), "w") as f:
                f.write(text)
        links = {"root/etclink": "/etc", "root/pw.txt": "/etc/passwd",
                 "root/up.txt": "../outside/s.txt", "root/outdir": "../outside",
                 "root/rel.txt": "a.txt", "root/abs.txt": os.path.join(t, "root/a.txt"),
                 "root/back.txt": "../root/sub/b.txt", "root/sublink": "sub",
                 "root/page.txt": "page.php", "root/vars.txt": "_vars.inc",
                 "other/root.txt": "../root/a.txt", "other/pw.txt": "/etc/passwd"}
        for name, target in links.items():
            os.symlink(target, os.path.join(t, name))
        cls.ports = Ports()
        port = cls.ports.numbers[0]
        conf = os.path.join(t, "webmand.conf")
        with open(conf, "w") as f:
            f.write(f"""Listen 127.0.0.1:{port}
Chroot /
ServerRoot {t}
DocumentRoot {t}/root
UploadDir {t}/up
LimitUploadSize 1048576
ErrorLog {t}/error.log:2
LoadModule fileHandler mod_file
LoadModule cgiHandler mod_cgi
AddType application/x-appweb-php php
Action application/x-appweb-php {PHP_CGI}
AddHandler cgiHandler php
AddHandler fileHandler
Alias /other/ {t}/other/
""")
        cls.d = webmand_config(conf, cls.ports)
        if not cls.d.serving():
            raise RuntimeError("webmand did not start: " + str(cls.d.ended(1)))

    @classmethod
    def tearDownClass(cls):
        import shutil
        cls.d.stop()
        cls.ports.close()
        shutil.rmtree(cls.tmp)

    def get(self, path):
        out = curl("-i", "--path-as-is", self.d.url(path))
        head, _, body = out.partition("\r\n\r\n")
        status = int(head.split()[1]) if head else 0
        if status == 302 and (header(head, "Location") or "").endswith("code=404"):
            status = 404
        return status, body

    def test_links_out_of_the_tree_are_not_followed(self):
        cases = (("/a.txt", "inside\n"), ("/sub/b.txt", "below\n"), ("/rel.txt", "inside\n"),
                 ("/abs.txt", "inside\n"), ("/back.txt", "below\n"),
                 ("/sublink/b.txt", "below\n"), ("/other/o.txt", "other\n"),
                 ("/etclink/passwd", None), ("/etclink/", None), ("/etclink", None),
                 ("/pw.txt", None), ("/up.txt", None), ("/outdir/s.txt", None),
                 ("/outdir/", None), ("/other/pw.txt", None),
                 # Inside the document root, but outside the alias's directory.
                 ("/other/root.txt", None))
        for path, want in cases:
            status, body = self.get(path)
            if want is None:
                self.assertEqual(status, 404, (path, body[:100]))
                self.assertNotIn("root:", body)
                self.assertNotIn("outside", body)
            else:
                self.assertEqual((status, body), (200, want), path)

    def test_a_link_swapped_in_meanwhile_is_not_followed(self):
        # race.txt turns between a file inside and a link to /etc/passwd
        # while it is asked for again and again (the worker's open copy
        # included).
        import http.client
        import threading
        root = os.path.join(self.tmp, "root")
        race, new = os.path.join(root, "race.txt"), os.path.join(root, "race.new")
        stop = threading.Event()

        def swap():
            while not stop.is_set():
                for target in ("race-in.txt", "/etc/passwd"):
                    os.symlink(target, new)
                    os.rename(new, race)

        t = threading.Thread(target=swap)
        t.start()
        seen = set()
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.d.port, timeout=10)
            end = time.monotonic() + 1.5
            while time.monotonic() < end:
                c.request("GET", "/race.txt")
                r = c.getresponse()
                body = r.read()
                self.assertNotIn(b"root:", body)
                seen.add(r.status)
                if r.getheader("Connection") == "close":
                    c.close()
            c.close()
        finally:
            stop.set()
            t.join()
        self.assertIn(200, seen)

    def test_page_sources_are_never_content(self):
        cases = [("/_vars.inc", None), ("/_VARS.INC", None), ("/vars.txt", None),
                 ("/page.txt", None), ("/Upper.PHP", None)]
        if os.access(PHP_CGI, os.X_OK):
            cases.append(("/page.php", "ran:page.php\n"))
        for path, want in cases:
            status, body = self.get(path)
            if want is None:
                self.assertEqual(status, 404, (path, body[:100]))
                self.assertNotIn("<?php", body, path)
            else:
                self.assertEqual((status, body), (200, want), path)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class OutOfDescriptors(unittest.TestCase):
    def test_accept_backs_off_and_recovers(self):
        # Every connection has begun a request, so none is idle and none
        # gives way to a new one: accepting pauses. The daemon is stopped
        # while they connect, so each has its bytes waiting when accepted
        # (else one accepted before its client wrote would count as idle).
        with webmand() as d:
            subprocess.run(["prlimit", "--pid", str(d.proc.pid), "--nofile=64:64"], check=True)
            idle = []
            os.kill(d.proc.pid, signal.SIGSTOP)
            try:
                for i in range(80):
                    s = socket.socket()
                    s.bind((f"127.0.0.{2 + i % 4}", 0))
                    s.connect(("127.0.0.1", d.port))
                    s.sendall(b"GET /hello.html HTTP/1.1\r\n")
                    idle.append(s)
            finally:
                os.kill(d.proc.pid, signal.SIGCONT)
            time.sleep(1)
            before, t0 = cpu_seconds(d.proc.pid), time.monotonic()
            time.sleep(2)
            used = (cpu_seconds(d.proc.pid) - before) / (time.monotonic() - t0)
            self.assertLess(used, 0.10, "share of a core while out of descriptors")
            self.assertIsNone(d.proc.poll())
            for s in idle:
                s.close()
            for _ in range(50):
                if curl("-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2",
                        d.url("/hello.html")) == "200":
                    break
                time.sleep(0.1)
            else:
                self.fail("no client served after the idle connections closed")
            self.assertEqual(d.logtext().count("Can't accept connections"), 1, d.logtext())


if __name__ == "__main__":
    unittest.main()
