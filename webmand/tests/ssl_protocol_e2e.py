#!/usr/bin/env python3
"""TLS listeners: the protocols each "SSLProtocol" set offers, checked with
openssl s_client; client verification with curl and s_client; a CA and
certificates made at test time."""
import hashlib
import http.client
import os
import re
import select
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from launcher import CGI_BIN, DOCROOT, TlsTestCase, curl, testhost

# Seconds of the longest methods, for make test's shards of this script.
SHARD_COST = {
    "test_stalled_handshake_held_for_the_timeout_only": 3.2,
    "test_request_body_in_pieces_over_tls": 1.7,
    "test_offered_protocols_per_set": 1.6,
}


def handshake(port, version, *extra):
    """Protocol negotiated by s_client, or None when the handshake fails."""
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", f"-{version}",
                        *extra], stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    m = re.search(r"^New, (\S+), Cipher is (\S+)", out, re.M)
    if r.returncode != 0 or not m or m.group(2) == "(NONE)" or "alert" in out:
        return None
    return m.group(1)


class Protocols(TlsTestCase):

    def test_offered_protocols_per_set(self):
        # set -> (TLS 1.1, TLS 1.2, TLS 1.3) handshakes, and whether the set
        # names a protocol that is never enabled
        table = [
            (None, (False, True, True), False),  # no directive: TLS 1.2 and 1.3
            ("ALL -SSLv2 -SSLv3", (False, True, True), True),
            ("TLSv1.2", (False, True, True), False),
            ("-SSLv3", (False, False, False), False),
            ("SSLv2", (False, False, False), True),
            ("TLSv1 TLSv1.1", (False, False, False), True),
        ]
        for value, expect, named_disabled in table:
            directives = [f"SSLProtocol {value}"] if value is not None else []
            with self.host(*directives) as h:
                got = tuple(handshake(h.tls_port, v) is not None
                            for v in ("tls1_1", "tls1_2", "tls1_3"))
                self.assertEqual(got, expect, value)
                self.assertEqual("is not enabled" in h.logtext(), named_disabled, value)

    def tls_directives(self):
        return ["SSLEngine on", f"SSLCertificateFile {self.pki['server.crt']}",
                f"SSLCertificateKeyFile {self.pki['server.key']}"]

    def test_file_bodies_over_one_tls_connection(self):
        root = tempfile.mkdtemp(prefix="webmand-tls-files-")
        self.addCleanup(shutil.rmtree, root)
        sizes = (0, 100, 65535, 65536, 65537, 300001)
        for n in sizes:
            with open(os.path.join(root, f"f{n}.bin"), "wb") as f:
                f.write(os.urandom(n))
        with testhost(root, self.tls_directives(), tls=True) as h:
            ctx = ssl.create_default_context(cafile=self.pki["ca.crt"])
            c = http.client.HTTPSConnection("127.0.0.1", h.tls_port, context=ctx, timeout=10)
            for n in sizes + sizes[::-1]:
                c.request("GET", f"/f{n}.bin")
                r = c.getresponse()
                body = r.read()
                self.assertEqual((r.status, r.getheader("Content-Length")), (200, str(n)))
                with open(os.path.join(root, f"f{n}.bin"), "rb") as f:
                    self.assertEqual(body, f.read(), n)
            c.close()

    def test_records_read_ahead_are_served(self):
        # The session reads whatever has arrived: requests and pieces of a
        # head in records that came in one segment must be answered at
        # once, not left in the session while the connection waits for the
        # socket. A record cut in two waits for its second part.
        root = tempfile.mkdtemp(prefix="webmand-tls-ahead-")
        self.addCleanup(shutil.rmtree, root)
        with open(os.path.join(root, "a.txt"), "w") as f:
            f.write("A" * 100)
        get = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            ("two requests, two records", [get, get], None, 2),
            ("one head in three records", [get[:5], get[5:20], get[20:]], None, 1),
            ("three requests, the last record cut", [get, get, get], 7, 3),
        ]
        with testhost(root, self.tls_directives(), tls=True) as h:
            for name, records, cut_last, answers in cases:
                ctx = ssl.create_default_context(cafile=self.pki["ca.crt"])
                ctx.check_hostname = False
                inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
                tls = ctx.wrap_bio(inc, out)
                s = socket.create_connection(("127.0.0.1", h.tls_port), timeout=3)
                self.addCleanup(s.close)
                while True:
                    try:
                        tls.do_handshake()
                        break
                    except ssl.SSLWantReadError:
                        s.sendall(out.read())
                        inc.write(s.recv(65536))
                s.sendall(out.read())
                blobs = []
                for r in records:
                    tls.write(r)
                    blobs.append(out.read())
                wire = b"".join(blobs)
                later = b""
                if cut_last:
                    later = wire[-cut_last:]
                    wire = wire[:-cut_last]
                s.sendall(wire)
                if later:
                    time.sleep(0.3)
                    s.sendall(later)
                got = b""
                while got.count(b"HTTP/1.1 200 ") < answers or not got.endswith(b"A" * 100):
                    try:
                        got += tls.read(65536)
                        continue
                    except ssl.SSLWantReadError:
                        pass
                    try:
                        data = s.recv(65536)
                    except socket.timeout:
                        self.fail(f"{name}: {got.count(b'HTTP/1.1 200 ')} of {answers} answers")
                    self.assertTrue(data, name)
                    inc.write(data)
                self.assertEqual(got.count(b"HTTP/1.1 200 "), answers, name)
                s.close()

    def test_request_body_in_pieces_over_tls(self):
        # Between the pieces the request waits for its body off the worker;
        # the session's buffered records must not be left behind.
        data = os.urandom(300001)
        with testhost(DOCROOT, self.tls_directives() + [f"ScriptAlias /cgi-bin/ {CGI_BIN}"],
                      tls=True) as h:
            ctx = ssl.create_default_context(cafile=self.pki["ca.crt"])
            c = http.client.HTTPSConnection("127.0.0.1", h.tls_port, context=ctx, timeout=10)
            for _ in range(2):
                c.putrequest("POST", "/cgi-bin/fault.cgi?mode=slowread")
                c.putheader("Content-Type", "application/octet-stream")
                c.putheader("Content-Length", str(len(data)))
                c.endheaders()
                for i in range(0, len(data), 100000):
                    c.send(data[i:i + 100000])
                    time.sleep(0.2)
                r = c.getresponse()
                self.assertEqual(r.read().decode(),
                                 f"{len(data)} {hashlib.sha256(data).hexdigest()}\n")
            c.close()

    def test_stalled_handshake_held_for_the_timeout_only(self):
        with testhost(DOCROOT, self.tls_directives(), tls=True, timeout_ms=1000) as h:
            # Nothing, or the first bytes of a record: closed after Timeout,
            # not after the keep-alive time.
            for sent in (b"", b"\x16\x03\x01\x00"):
                s = socket.create_connection(("127.0.0.1", h.tls_port), timeout=20)
                s.sendall(sent)
                t0 = time.monotonic()
                self.assertEqual(s.recv(100), b"")
                self.assertLess(time.monotonic() - t0, 5, sent)
                s.close()
            # A record trickling in a byte at a time gains no time by it.
            s = socket.create_connection(("127.0.0.1", h.tls_port), timeout=20)
            t0 = time.monotonic()
            closed = False
            for b in b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" * 2:
                if select.select([s], [], [], 0.3)[0]:
                    closed = s.recv(100) == b""
                    break
                s.sendall(bytes([b]))
            self.assertTrue(closed)
            self.assertLess(time.monotonic() - t0, 2.5)
            s.close()
            # A completed handshake is not cut by it.
            self.assertIsNotNone(handshake(h.tls_port, "tls1_3"))

    def test_https_request(self):
        with self.host("SSLProtocol ALL -SSLv2 -SSLv3") as h:
            self.assertEqual(handshake(h.tls_port, "tls1_2"), "TLSv1.2")
            body = curl("--cacert", self.pki["ca.crt"], h.url("/cgi-bin/echo.cgi?t=1", tls=True))
            self.assertIn("REQUEST_TRANSPORT=https", body)
            self.assertIn("FDS=0,1,2\n", body)
            big = curl("--cacert", self.pki["ca.crt"], h.url("/cgi-bin/fault.cgi?mode=bigout",
                                                              tls=True))
            self.assertEqual(len(big), 300000)
            # The plain listener stays plain.
            self.assertIn("REQUEST_TRANSPORT=http\n", curl(h.url("/cgi-bin/echo.cgi")))

    def test_client_verification(self):
        ca = self.pki["ca.crt"]
        with self.host("SSLVerifyClient require", f"SSLCACertificateFile {ca}") as h:
            url = h.url("/hello.html", tls=True)
            self.assertEqual(curl("--cacert", ca, url), "")
            self.assertIn("hello", curl("--cacert", ca, "--cert", self.pki["client.crt"],
                                        "--key", self.pki["client.key"], url))
            self.assertEqual(curl("--cacert", ca, "--cert", self.pki["stranger.crt"],
                                  "--key", self.pki["stranger.key"], url), "")
            self.assertIsNone(handshake(h.tls_port, "tls1_2"))
            self.assertEqual(handshake(h.tls_port, "tls1_2", "-cert", self.pki["client.crt"],
                                       "-key", self.pki["client.key"]), "TLSv1.2")

    def test_bad_verify_value(self):
        with self.host("SSLVerifyClient maybe") as h:
            self.assertIn("Ignoring bad directive", h.logtext())
            # Verification stays off.
            self.assertEqual(handshake(h.tls_port, "tls1_2"), "TLSv1.2")

    def test_verification_without_ca_fails_setup(self):
        with self.assertRaises(RuntimeError) as cm:
            self.host("SSLVerifyClient require")
        self.assertIn("Must define CA certificates", str(cm.exception))


if __name__ == "__main__":
    unittest.main()
