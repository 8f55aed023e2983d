#!/usr/bin/env python3
"""webmand --config with the CGI and SSL directives: ScriptAlias and Action,
a TLS virtual host per "SSLProtocol" set (checked with openssl s_client),
client verification, and a bad "SSLVerifyClient" value."""
import os
import shutil
import tempfile
import unittest

from config_e2e import base_conf
from launcher import CGI_BIN, Ports, curl, header, make_pki, webmand_config
from ssl_protocol_e2e import handshake


class ConfigFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        os.mkdir(os.path.join(cls.tmp, "up"))
        cls.pki = make_pki(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def start(self, *ssl_lines):
        ports = Ports(2)
        self.addCleanup(ports.close)
        self.port, self.tls = ports.numbers
        text = base_conf(self.port, self.tmp)
        text += (f"ScriptAlias /cgi-bin/ {CGI_BIN}\n"
                 f"ScriptAlias /configuration/ {CGI_BIN}\n"
                 f"Listen 127.0.0.1:{self.tls}\n"
                 f"<VirtualHost 127.0.0.1:{self.tls}>\n"
                 "  SSLEngine on\n"
                 f"  SSLCertificateFile {self.pki['server.crt']}\n"
                 f"  SSLCertificateKeyFile {self.pki['server.key']}\n"
                 f"  ScriptAlias /cgi-bin/ {CGI_BIN}\n"
                 + "".join(f"  {line}\n" for line in ssl_lines) +
                 "</VirtualHost>\n")
        path = os.path.join(self.tmp, "webmand.conf")
        with open(path, "w") as f:
            f.write(text)
        run = webmand_config(path, ports)
        self.addCleanup(run.stop)
        self.assertTrue(run.serving(), "webmand did not serve")
        return run

    def errlog(self):
        with open(os.path.join(self.tmp, "error.log")) as f:
            return f.read()

    def test_cgi_through_config(self):
        self.start()
        body = curl(f"http://127.0.0.1:{self.port}/cgi-bin/echo.cgi?x=1")
        for want in ("GATEWAY_INTERFACE=CGI/1.1", "SERVER_SOFTWARE=Embedthis-Appweb/3.2.3",
                     "REDIRECT_STATUS=302", "QUERY_STRING=x=1"):
            self.assertIn(want, body)
        big = "a" * 32679
        self.assertIn("\nrsargs=\n", curl("--data-urlencode", f"rsargs={big}",
                                          f"http://127.0.0.1:{self.port}/cgi-bin/echo.cgi"))
        out = curl("-I", f"http://127.0.0.1:{self.port}/configuration/echo.cgi?DOWNLOAD=1")
        self.assertIsNone(header(out, "Cache-Control"))
        out = curl("-I", f"http://127.0.0.1:{self.port}/configuration/echo.cgi")
        self.assertEqual(header(out, "Cache-Control"), "no-cache")
        body = curl("--cacert", self.pki["ca.crt"], f"https://127.0.0.1:{self.tls}/cgi-bin/echo.cgi")
        self.assertIn("REQUEST_TRANSPORT=https", body)

    def test_protocol_sets(self):
        for value, tls11, tls12 in (("ALL -SSLv2 -SSLv3", False, True), ("TLSv1.2", False, True),
                                    ("-SSLv3", False, False)):
            with self.subTest(value=value):
                run = self.start(f"SSLProtocol {value}")
                self.assertEqual(handshake(self.tls, "tls1_2") is not None, tls12)
                self.assertEqual(handshake(self.tls, "tls1_1") is not None, tls11)
                run.stop()

    def test_client_verification(self):
        self.start("SSLVerifyClient require", f"SSLCACertificateFile {self.pki['ca.crt']}")
        url = f"https://127.0.0.1:{self.tls}/hello.html"
        self.assertEqual(curl("--cacert", self.pki["ca.crt"], url), "")
        self.assertIn("hello", curl("--cacert", self.pki["ca.crt"], "--cert",
                                    self.pki["client.crt"], "--key", self.pki["client.key"], url))
        self.assertIsNone(handshake(self.tls, "tls1_2"))

    def test_bad_verify_value_logged(self):
        self.start("SSLVerifyClient maybe")
        self.assertEqual(handshake(self.tls, "tls1_2"), "TLSv1.2")
        self.assertIn("Ignoring bad directive", self.errlog())


if __name__ == "__main__":
    unittest.main()
