#!/usr/bin/env python3
"""The TLS listener's cipher defaults as Debian's testssl.sh sees them, and
a configured cipher list taken as written (openssl s_client)."""
import json
import os
import shutil
import subprocess
import unittest

from launcher import TlsTestCase

TESTSSL = shutil.which("testssl") or shutil.which("testssl.sh")


def cipher_taken(port, cipher):
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-tls1_2",
                        "-cipher", cipher], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=20)
    return r.returncode == 0 and f"Cipher is {cipher}" in r.stdout.decode(errors="replace")


class Ciphers(TlsTestCase):

    @unittest.skipUnless(TESTSSL, "testssl.sh not installed")
    def test_default_offers_only_forward_secret_aead(self):
        report = os.path.join(self.dir, "scan.json")
        with self.host() as h:
            # Cipher categories, RSA key transport (ROBOT) and LUCKY13 only:
            # the whole scan takes minutes.
            subprocess.run([TESTSSL, "--quiet", "--color", "0", "--warnings", "off",
                            "--ip", "one", "-s", "-BB", "-L", "--jsonfile", report,
                            f"127.0.0.1:{h.tls_port}"], capture_output=True, timeout=180)
            self.assertFalse(cipher_taken(h.tls_port, "AES128-GCM-SHA256"))
        with open(report) as f:
            found = {r["id"]: r["finding"] for r in json.load(f)}
        for category in ("NULL", "aNULL", "EXPORT", "LOW", "3DES_IDEA", "AVERAGE"):
            self.assertEqual(found.get("cipherlist_" + category), "not offered", category)
        self.assertEqual(found.get("cipherlist_STRONG"), "offered")
        self.assertIn("no RSA key transport", found.get("ROBOT", ""))
        self.assertEqual(found.get("LUCKY13"), "not vulnerable")

    def test_configured_list_used_as_written(self):
        with self.host("SSLCipherSuite AES128-SHA:ECDHE-RSA-AES128-SHA") as h:
            self.assertTrue(cipher_taken(h.tls_port, "AES128-SHA"))
            self.assertTrue(cipher_taken(h.tls_port, "ECDHE-RSA-AES128-SHA"))
            self.assertFalse(cipher_taken(h.tls_port, "ECDHE-RSA-AES128-GCM-SHA256"))
        # A list OpenSSL cannot use falls back to the default, not to
        # OpenSSL's own wider list.
        with self.host("SSLCipherSuite NO-SUCH-CIPHER") as h:
            self.assertFalse(cipher_taken(h.tls_port, "AES128-SHA"))
            self.assertTrue(cipher_taken(h.tls_port, "ECDHE-RSA-AES128-GCM-SHA256"))
            self.assertIn("Bad cipher list", h.logtext())


if __name__ == "__main__":
    unittest.main()
