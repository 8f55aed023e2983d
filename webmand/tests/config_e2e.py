#!/usr/bin/env python3
"""webmand --config: the pre-check of webmand.conf, directives logged and
skipped, nesting, and uploads through the upload rule, with real curl."""
import os
import shutil
import tempfile
import time
import unittest

from launcher import CGI_BIN, SRC, Ports, curl, webmand_config
from launcher import ok_conf as base_conf

SMALL = os.path.join(SRC, "tests", "fixtures", "small.txt")


class Config(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="webmand-conf-")
        os.mkdir(self.tmp + "/up")
        self.ports = Ports()
        self.port = self.ports.numbers[0]
        self.runs = []

    def tearDown(self):
        for r in self.runs:
            r.stop()
        self.ports.close()
        shutil.rmtree(self.tmp)

    def write(self, text, name="webmand.conf", binary=False):
        path = os.path.join(self.tmp, name)
        with open(path, "wb" if binary else "w") as f:
            f.write(text)
        return path

    def start(self, path):
        r = webmand_config(path, self.ports)
        self.runs.append(r)
        return r

    def errlog(self):
        try:
            with open(self.tmp + "/error.log") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_pre_check(self):
        base = base_conf(self.port, self.tmp).encode()
        lines = base.split(b"\n")

        def padded_to(size, body=base):
            # Comment lines of up to 1000 characters up to exactly size bytes.
            out = body
            while len(out) < size:
                n = min(1000, size - len(out) - 1)
                out += (b"#" * n + b"\n") if n > 0 else b"\n"
            return out

        def with_lines(count, tail=b""):
            body = base if base.endswith(b"\n") else base + b"\n"
            n = body.count(b"\n")
            return body + b"#\n" * (count - n) + tail

        required = [l for l in lines if l and not l.startswith(b"#")]
        listen = next(l for l in lines if l.startswith(b"Listen"))
        others = [l for l in required if not l.startswith((b"Listen", b"AddHandler"))]
        cases = [
            # (what, file name, content, expected (status, message) or None for "serves")
            ("name with a suffix", "webmand.conf.bak", base, (0, "Invalid configuration file")),
            ("capital first letter", "Webmand.conf", base, (0, "Invalid configuration file")),
            ("not there", None, None, (1, "Cannnot open config file")),
            ("10240 bytes", "webmand.conf", padded_to(10240), None),
            ("10241 bytes", "webmand.conf", padded_to(10241), (1, "Config file too large")),
            ("150 complete lines", "webmand.conf", with_lines(150), None),
            ("150 lines and a last without end", "webmand.conf", with_lines(150, b"# end"), None),
            ("151 complete lines", "webmand.conf", with_lines(151), (1, "Invalid Config File")),
            ("a line of 1024", "webmand.conf", base + b"#" * 1024 + b"\n", None),
            ("a line of 1025", "webmand.conf", base + b"#" * 1025 + b"\n",
             (1, "Invalid Config File")),
            ("a last line of 1025", "webmand.conf", base + b"#" * 1025,
             (1, "Invalid Config File")),
            ("Listen indented", "webmand.conf", base.replace(b"\nListen", b"\n Listen"),
             (1, "Invalid Config File")),
            ("Listen twice, AddHandler missing", "webmand.conf",
             b"\n".join([listen, listen] + others) + b"\n", (1, "Invalid Config File")),
            ("keys match as substrings", "webmand.conf",
             base.replace(b"\nUploadDir", b"\nUpload x\nDir").replace(b"\nChroot /", b"\n#"),
             None),
        ]
        for what, name, content, want in cases:
            with self.subTest(what):
                path = os.path.join(self.tmp, "absent", "webmand.conf")
                if name:
                    path = self.write(content, name, binary=True)
                r = self.start(path)
                if want is None:
                    self.assertTrue(r.serving(), what)
                    self.assertIn("hello", curl(f"http://127.0.0.1:{self.port}/hello.html"))
                    r.stop()
                else:
                    res = r.ended()
                    self.assertIsNotNone(res, what + ": still running")
                    self.assertEqual(res[0], want[0], what)
                    self.assertEqual(res[1], want[1] + "\n", what)
                if name:
                    os.unlink(path)

    def test_unknown_and_bad_directives_are_skipped(self):
        conf = base_conf(self.port, self.tmp)
        r = self.start(self.write(conf + "Frobnicate 1\nLimitUploadSize many\n"))
        self.assertTrue(r.serving())
        out = curl("-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{self.port}/hello.html")
        self.assertEqual(out, "200")
        log = self.errlog()
        self.assertIn('Ignoring unknown directive "Frobnicate"', log)
        self.assertRegex(log, r'Ignoring bad directive "LimitUploadSize" at .*webmand.conf:\d+')

    def test_too_many_nested_blocks(self):
        conf = base_conf(self.port, self.tmp)
        conf += "".join(f"<Location /n{i}>\n" for i in range(17))
        conf += "".join("</Location>\n" for _ in range(17))
        res = self.start(self.write(conf)).ended()
        self.assertIsNotNone(res)
        self.assertNotEqual(res[0], 0)
        self.assertIn("Too many nested directives in config file at", self.errlog())

    def test_upload_rule(self):
        r = self.start(self.write(base_conf(self.port, self.tmp)))
        self.assertTrue(r.serving())
        up = self.tmp + "/up"
        url = f"http://127.0.0.1:{self.port}"
        out = curl("-F", f"f=@{SMALL}", "-w", "%{http_code}", url + "/upload.php")
        self.assertTrue(out.endswith("200"), out)
        stored = os.listdir(up)
        self.assertEqual(len(stored), 1)
        self.assertTrue(stored[0].startswith("upload-"))
        with open(SMALL, "rb") as a, open(os.path.join(up, stored[0]), "rb") as b:
            self.assertEqual(a.read(), b.read())
        not_taken = [
            ("-F", f"f=@{SMALL}", url + "/upload.php/x"),
            ("-F", f"f=@{SMALL}", url + "/Upload.php"),
            ("-F", f"f=@{SMALL}", url + "/hello.html"),
            ("-X", "PUT", "-F", f"f=@{SMALL}", url + "/upload.php"),
            ("-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=x", url + "/upload.php"),
            ("--data-binary", f"@{SMALL}", url + "/upload.php"),
        ]
        for args in not_taken:
            with self.subTest(" ".join(args)):
                curl(*args)
                self.assertEqual(len(os.listdir(up)), 1)
        big = self.tmp + "/big"
        with open(big, "wb") as f:
            f.write(b"b" * (1048576 + 1))
        out = curl("-F", f"f=@{big}", "-o", "/dev/null", "-w", "%{http_code}", url + "/upload.php")
        self.assertEqual(out, "302", "over LimitUploadSize: the error page")
        self.assertEqual(len(os.listdir(up)), 1)


    @unittest.skipUnless(os.access("/usr/bin/php-cgi", os.X_OK), "php-cgi not installed")
    def test_upload_fields_of_reserved_names(self):
        root = self.tmp + "/root"
        os.mkdir(root)
        with open(root + "/upload.php", "w") as f:
            f.write('<?php foreach (["PATH_TRANSLATED", "Remote_User", "cp_success", "ok_2"] as $k) '
                    'echo $k, "=", getenv($k) === false ? "-" : getenv($k), "\\n"; ?>')
        conf = base_conf(self.port, self.tmp).replace("DocumentRoot tests/fixtures/docroot",
                                                      f"DocumentRoot {root}")
        conf = conf.replace("AddType text/plain php\n", "")
        conf += ("LoadModule cgiHandler mod_cgi\nAddType application/x-appweb-php php\n"
                 "Action application/x-appweb-php /usr/bin/php-cgi\nAddHandler cgiHandler php\n")
        r = self.start(self.write(conf))
        self.assertTrue(r.serving())
        out = curl("-F", "PATH_TRANSLATED=/etc/passwd", "-F", "Remote_User=admin", "-F",
                   "cp_success=1", "-F", "ok_2=y", f"http://127.0.0.1:{self.port}/upload.php")
        self.assertEqual(out, "PATH_TRANSLATED=-\nRemote_User=-\ncp_success=-\nok_2=y\n")

    def test_request_waiting_for_a_busy_pool_is_not_idleness(self):
        # One worker, held by a CGI program until Timeout stops it; another
        # connection's next request comes meanwhile and outlives its
        # keep-alive time: it is answered once the worker is free.
        import http.client
        import threading
        text = base_conf(self.port, self.tmp) + (
            f"ScriptAlias /cgi-bin/ {CGI_BIN}\nThreadLimit 1\nTimeout 3\nKeepAliveTimeout 1\n")
        r = self.start(self.write(text))
        self.assertTrue(r.serving())
        a = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        a.request("GET", "/hello.html")
        first = a.getresponse()
        self.assertEqual(first.status, 200)
        first.read()
        busy = threading.Thread(target=curl, args=(f"http://127.0.0.1:{self.port}"
                                                   "/cgi-bin/fault.cgi?mode=sleep",))
        busy.start()
        time.sleep(0.3)
        a.request("GET", "/hello.html")
        resp = a.getresponse()
        self.assertEqual(resp.status, 200)
        resp.read()
        busy.join()
        a.close()

if __name__ == "__main__":
    unittest.main()
