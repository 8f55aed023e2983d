#!/usr/bin/env python3
"""The TLS listener's cipher defaults as a scan of cipher categories sees
them, and a configured cipher list taken as written (openssl s_client).

The scan sends one TLS 1.2 ClientHello per category, its own bytes (not
OpenSSL's client, which would refuse to offer most of them), listing every
suite of the category: a server that has any of them enabled answers with a
ServerHello naming one. The categories are those of the usual scanners
(NULL, anonymous, export, low, 3DES and IDEA, the obsolete CBC ones), RSA
key transport (what ROBOT needs), CBC (what LUCKY13 needs), and every suite
in the registry's ranges that is not a forward-secret AEAD one; the suites
are OpenSSL's own table of all it knows plus the numbers of the old ones it
no longer has."""
import os
import socket
import struct
import subprocess
import unittest

from launcher import TlsTestCase

# Old suites OpenSSL 3 no longer knows, by category.
OLD = {
    "EXPORT": [0x0003, 0x0006, 0x0008, 0x000B, 0x000E, 0x0011, 0x0014, 0x0017, 0x0019,
               *range(0x0026, 0x002C), *range(0x0060, 0x0066)],
    "LOW": [0x0004, 0x0005, 0x0009, 0x000C, 0x000F, 0x0012, 0x0015, 0x0018, 0x001A, 0x001E,
            0x0020, 0x0022, 0x0024, 0x0066, 0xC002, 0xC007, 0xC00C, 0xC011, 0xC016],
    "3DES_IDEA": [0x0007, 0x000A, 0x000D, 0x0010, 0x0013, 0x0016, 0x001B, 0x001F, 0x0021,
                  0x0023, 0x0025, 0xC003, 0xC008, 0xC00D, 0xC012, 0xC017],
}
RANGES = [*range(0x0000, 0x0100), *range(0xC000, 0xC100), *range(0xCCA8, 0xCCAF)]


def openssl_suites():
    """{id: (name, kx, au, enc, mac)} of every TLS 1.2-and-older suite
    OpenSSL knows."""
    out = subprocess.run(["openssl", "ciphers", "-V", "ALL:COMPLEMENTOFALL:@SECLEVEL=0"],
                         capture_output=True, text=True, check=True).stdout
    suites = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) < 8 or f[3] == "TLSv1.3":
            continue
        hi, lo = (int(x, 16) for x in f[0].split(","))
        fields = dict(x.split("=", 1) for x in f[4:8])
        suites[hi << 8 | lo] = (f[2], fields["Kx"], fields["Au"], fields["Enc"], fields["Mac"])
    return suites


def categories():
    """{category: [suite ids]}; "STRONG" holds the forward-secret AEAD ones
    (a listener must take one), every other category must find nothing."""
    known = openssl_suites()

    def where(test):
        return [i for i, s in known.items() if test(*s)]

    def forward_secret_aead(name, kx, au, enc, mac):
        return kx in ("ECDH", "DH") and au not in ("None", "PSK") and mac == "AEAD"

    cats = {
        "NULL": where(lambda n, kx, au, enc, mac: enc == "None"),
        "aNULL": where(lambda n, kx, au, enc, mac: au == "None"),
        "EXPORT": OLD["EXPORT"],
        "LOW": OLD["LOW"] + where(lambda n, kx, au, enc, mac: enc.startswith(("DES(", "RC4", "RC2"))
                                  or mac == "MD5"),
        "3DES_IDEA": OLD["3DES_IDEA"] + where(lambda n, kx, au, enc, mac:
                                              enc.startswith(("3DES", "IDEA"))),
        "AVERAGE": where(lambda n, kx, au, enc, mac: mac != "AEAD" and enc != "None"),
        "RSA key transport": where(lambda n, kx, au, enc, mac: kx == "RSA"),
        "CBC": where(lambda n, kx, au, enc, mac: mac not in ("AEAD", "MD5") and enc != "None"
                     and not enc.startswith("RC4")),
    }
    strong = set(where(forward_secret_aead))
    cats["not forward-secret AEAD"] = [i for i in sorted(set(RANGES) | set(known))
                                       if i not in strong]
    cats["STRONG"] = sorted(strong)
    return cats


def client_hello(suites):
    """A TLS 1.2 ClientHello offering suites, with the extensions that let
    an ECDHE, DHE, RSA or ECDSA suite be chosen."""
    def ext(kind, body):
        return struct.pack("!HH", kind, len(body)) + body
    groups = struct.pack("!5H", 0x001D, 0x0017, 0x0018, 0x0019, 0x0100)
    sigs = struct.pack("!11H", 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0201, 0x0203,
                       0x0403, 0x0503, 0x0603)
    exts = (ext(0x000A, struct.pack("!H", len(groups)) + groups) + ext(0x000B, b"\x01\x00") +
            ext(0x000D, struct.pack("!H", len(sigs)) + sigs) + ext(0xFF01, b"\x00") +
            ext(0x0017, b""))
    ids = b"".join(struct.pack("!H", s) for s in suites)
    body = (b"\x03\x03" + os.urandom(32) + b"\x00" + struct.pack("!H", len(ids)) + ids +
            b"\x01\x00" + struct.pack("!H", len(exts)) + exts)
    hs = b"\x01" + struct.pack("!I", len(body))[1:] + body
    return b"\x16\x03\x01" + struct.pack("!H", len(hs)) + hs


def chosen(port, suites):
    """The suite the listener chooses among suites, or None when it refuses
    them all (an alert, or the connection closed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(client_hello(suites))
        data = b""
        while len(data) < 5 or len(data) < 5 + struct.unpack("!H", data[3:5])[0]:
            more = s.recv(65536)
            if not more:
                return None
            data += more
    if data[0] != 0x16 or data[5] != 0x02:  # a handshake record holding a ServerHello
        return None
    sid = data[5 + 4 + 2 + 32]
    at = 5 + 4 + 2 + 32 + 1 + sid
    return struct.unpack("!H", data[at:at + 2])[0]


def scan(port):
    return {name: chosen(port, suites) for name, suites in categories().items()}


def cipher_taken(port, cipher):
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-tls1_2",
                        "-cipher", cipher], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=20)
    return r.returncode == 0 and f"Cipher is {cipher}" in r.stdout.decode(errors="replace")


class Ciphers(TlsTestCase):

    def test_default_offers_only_forward_secret_aead(self):
        with self.host() as h:
            found = scan(h.tls_port)
            self.assertFalse(cipher_taken(h.tls_port, "AES128-GCM-SHA256"))
        strong = found.pop("STRONG")
        self.assertIn(strong, categories()["STRONG"])
        self.assertEqual({k: v for k, v in found.items() if v is not None}, {}, "offered")

    def test_configured_list_used_as_written(self):
        with self.host("SSLCipherSuite AES128-SHA:ECDHE-RSA-AES128-SHA") as h:
            self.assertTrue(cipher_taken(h.tls_port, "AES128-SHA"))
            self.assertTrue(cipher_taken(h.tls_port, "ECDHE-RSA-AES128-SHA"))
            self.assertFalse(cipher_taken(h.tls_port, "ECDHE-RSA-AES128-GCM-SHA256"))
            # The scan sees what such a list offers.
            found = scan(h.tls_port)
        for name in ("AVERAGE", "RSA key transport", "CBC", "not forward-secret AEAD"):
            self.assertIn(found[name], (0x002F, 0xC013), name)
        for name in ("NULL", "aNULL", "EXPORT", "LOW", "3DES_IDEA", "STRONG"):
            self.assertIsNone(found[name], name)
        # A list OpenSSL cannot use falls back to the default, not to
        # OpenSSL's own wider list.
        with self.host("SSLCipherSuite NO-SUCH-CIPHER") as h:
            self.assertFalse(cipher_taken(h.tls_port, "AES128-SHA"))
            self.assertTrue(cipher_taken(h.tls_port, "ECDHE-RSA-AES128-GCM-SHA256"))
            self.assertIn("Bad cipher list", h.logtext())


if __name__ == "__main__":
    unittest.main()
