#!/usr/bin/env python3
"""Management sessions of PHP pages: the session descriptor from gk-sim,
the page's environment, the child's descriptors, request completion (the
descriptor closed, the cache rebuilt on ktxsme models, the captive-portal
client let go)."""
import json
import os
import shutil
import socket
import tempfile
import time
import unittest

from launcher import CGI_BIN, Daemon, Ports, curl, header, make_pki
from launcher import WEBMAND
from stages_e2e import GK_SIM, RTSOCK_SIM, Peer, e2e_conf

ECHO = os.path.join(CGI_BIN, "echo.cgi")


def env_of(body):
    return dict(line.split("=", 1) for line in body.splitlines() if "=" in line)


class PageTest(unittest.TestCase):
    """webmand on the test configuration with PHP pages through echo.cgi,
    gk-sim under a test root and a sysctl fixture."""

    @classmethod
    def setUpClass(cls):
        cls.pki_dir = tempfile.mkdtemp(prefix="webmand-session-pki-")
        cls.pki = make_pki(cls.pki_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki_dir)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="webmand-session-")
        self.root = os.path.join(self.tmp, "root")
        os.makedirs(self.root + "/var/run")
        self.gk_log = os.path.join(self.tmp, "gk.log")
        self.errlog = os.path.join(self.tmp, "errlog")
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            p.stop()
        shutil.rmtree(self.tmp)

    def gatekeeper(self, script):
        path = os.path.join(self.tmp, "gk.json")
        with open(path, "w") as f:
            json.dump(script, f)
        sock = self.root + "/var/run/kvd_gk"
        self.peers.append(Peer([GK_SIM, "--socket", sock, "--script", path, "--log", self.gk_log],
                               sock))

    def requests(self, wait_for=None):
        deadline = time.monotonic() + 5
        while True:
            try:
                # Whole lines only: the peer may be writing the last one.
                with open(self.gk_log) as f:
                    recs = [json.loads(line) for line in f if line.endswith("\n")]
            except FileNotFoundError:
                recs = []
            if not wait_for or any(wait_for(r) for r in recs) or time.monotonic() > deadline:
                return recs
            time.sleep(0.05)

    def start(self, *lines, sysctl=(), tls=False):
        """webmand on the test configuration with the CGI lines added and
        the directive lines replaced or added, gk-sim's root and a sysctl
        fixture (customer id 77 and the given lines)."""
        ports = Ports(2 if tls else 1)
        self.addCleanup(ports.close)
        self.port = ports.numbers[0]
        conf = e2e_conf(self.port, self.errlog + "-conf")
        conf = conf.replace("UploadDir /tmp/c", f"UploadDir {self.tmp}")
        conf = conf.replace("Action application/x-appweb-php /usr/bin/php-cgi\n",
                            f"Action application/x-appweb-php {ECHO}\n")
        # No captive-portal filter: it would ask the gatekeeper on every request.
        conf = conf.replace("AddInputFilter captiveAuthFilter\n", "")
        keep = []
        names = {l.split()[0] for l in lines}
        for l in conf.splitlines():
            if l.split() and l.split()[0] in names | {"TimeZone", "HTTPSPort"}:
                continue
            keep.append(l)
        conf = "\n".join(keep + list(lines)) + "\n"
        if tls:
            self.tls_port = ports.numbers[1]
            conf += (f"Listen 127.0.0.1:{self.tls_port}\n"
                     f"<VirtualHost 127.0.0.1:{self.tls_port}>\n  SSLEngine on\n"
                     f"  SSLCertificateFile {self.pki['server.crt']}\n"
                     f"  SSLCertificateKeyFile {self.pki['server.key']}\n</VirtualHost>\n")
        os.makedirs(os.path.join(self.tmp, "d"), exist_ok=True)
        path = os.path.join(self.tmp, "d", "webmand.conf")
        with open(path, "w") as f:
            f.write(conf)
        fixture = os.path.join(self.tmp, "sysctl")
        with open(fixture, "w") as f:
            # A model of no captive-portal class unless the test names one.
            if not any(l.startswith("hw.product.model") for l in sysctl):
                f.write("hw.product.model = str:5\n")
            f.write("hw.chassis.customerid = int:77\n" + "".join(l + "\n" for l in sysctl))
        # The stand-in kernel names the arrival interface: 127.0.0.1 is dev7.0,
        # a web-management interface.
        rtsock = os.path.join(self.tmp, "rtsock")
        if not os.path.exists(rtsock):
            self.peers.append(Peer([RTSOCK_SIM, "--socket", rtsock, "--ifl", "70:dev7:0",
                                    "--arrival", "127.0.0.1=70"], rtsock))
        saved = dict(os.environ)
        os.environ.update(QUARN_TEST_ROOT=self.root, QUARN_SYSCTL_FILE=fixture,
                          QUARN_GK_TIMEOUT_MS="3000", RTSOCK_SIM_SOCKET=rtsock)
        try:
            d = Daemon(lambda p: [WEBMAND, "--config", path, "--log", self.errlog + ":9"], ports)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.addCleanup(d.stop)
        self.assertTrue(d.serving(), d.logtext())
        return d

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def log(self):
        with open(self.errlog) as f:
            return f.read()


class Session(PageTest):
    def test_environment_and_descriptors(self):
        self.gatekeeper({"0": {}})
        self.start()
        e = env_of(curl(self.url("/env.php")))
        kvd = e["KVD"]
        self.assertGreater(int(kvd), 2)
        for k, v in (("KVD_REUSED", "0"), ("IDLE_TIMEOUT", "3600"), ("CRV_CUST_ID", "77"),
                     ("DEBUG_LEVEL", "9"), ("JAILPATH", "/"),
                     ("URL_HOST", f"127.0.0.1:{self.port}"), ("FDS", f"0,1,2,{kvd}")):
            self.assertEqual(e.get(k), v, k)
        for k in ("HTTPS_PORT", "TZ", "CONFIG_DB_CHANGED", "DB_MODIFIED"):
            self.assertNotIn(k, e)
        # Two requests on one connection: the second is a reused one.
        out = curl(self.url("/env.php"), self.url("/env.php?second=1"))
        first, second = out.split("STDIN_BYTES")[0], out.split("STDIN_BYTES")[1]
        self.assertIn("KVD_REUSED=0\n", first)
        self.assertIn("KVD_REUSED=-1\n", second)
        # Every session descriptor went back: closed in the daemon and page.
        self.assertEqual([r.get("type") for r in self.requests() if "type" in r], [0, 0, 0])
        closed = lambda: sum(1 for r in self.requests() if r.get("event") == "fd-closed")
        deadline = time.monotonic() + 5
        while closed() < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(closed(), 3)
        # A form variable cannot pose as the session descriptor.
        e = env_of(curl(self.url("/env.php?KVD=1&TZ=x")))
        self.assertNotEqual(e["KVD"], "1")
        self.assertNotIn("TZ", e)

    def test_settings_in_the_environment(self):
        self.gatekeeper({"0": {}})
        d = self.start("TimeZone Europe/Berlin", "HTTPSPort 8443", tls=True)
        self.assertEqual(env_of(curl(self.url("/env.php"))).get("TZ"), "Europe/Berlin")
        self.assertNotIn("HTTPS_PORT", env_of(curl(self.url("/env.php"))))
        tls_url = f"https://127.0.0.1:{self.tls_port}/env.php"
        self.assertEqual(env_of(curl("--cacert", self.pki["ca.crt"], tls_url)).get("HTTPS_PORT"),
                         "8443")
        d.stop()
        self.start("HTTPSPort 443", tls=True)
        self.assertNotIn("HTTPS_PORT", env_of(curl("--cacert", self.pki["ca.crt"], tls_url)))

    def test_many_open_connections_stay_out_of_the_page(self):
        self.gatekeeper({"0": {}})
        self.start()
        held = []
        try:
            for i in range(140):
                s = socket.socket()
                s.bind((f"127.0.0.{2 + i % 5}", 0))
                s.connect(("127.0.0.1", self.port))
                held.append(s)
            time.sleep(0.3)
            e = env_of(curl(self.url("/env.php")))
            self.assertEqual(e["FDS"], f"0,1,2,{e['KVD']}")
        finally:
            for s in held:
                s.close()

    def test_failed_sessions(self):
        self.start()
        out = curl("-si", self.url("/env.php"))
        self.assertEqual(out.split()[1], "302")
        self.assertTrue(header(out, "Location").endswith("/servererror.php?code=500"), out)
        self.assertIn("KVD socket connect failed: ", self.log())
        for fault in ("fd_bytes:2", "no_fd"):
            self.gatekeeper({"0": {"fault": fault}})
            e = env_of(curl(self.url("/env.php")))
            self.assertEqual(e.get("KVD"), "-1", fault)
            self.assertEqual(e["FDS"], "0,1,2")
            self.peers.pop().stop()
        self.assertIn("Can't allocate KVD", self.log())

    def test_ktxsme_cookie_status_and_rebuild(self):
        self.gatekeeper({"0": {"status": {"type": 5, "data": 1, "flag": 7}}})
        self.start(sysctl=["hw.product.model = str:52"])
        e = env_of(curl("-b", "PHPSESSID=abc; x=1", self.url("/env.php")))
        self.assertEqual((e.get("DB_MODIFIED"), e.get("CONFIG_DB_CHANGED")), ("7", "1"))
        curl("-b", "PHPSESSID=abc;x=1", self.url("/env.php"))
        # The cookie by its name: another whose name ends in it is not it.
        curl("-b", "xPHPSESSID=evil; PHPSESSID=abc", self.url("/env.php"))
        deadline = time.monotonic() + 5
        while (sum(r.get("event") == "fd-closed" for r in self.requests()) < 3 and
               time.monotonic() < deadline):
            time.sleep(0.05)
        recs = self.requests()
        reqs = [r for r in recs if "type" in r]
        first = bytes.fromhex(reqs[0]["hex"])
        self.assertEqual(first[8:12].hex(), "01000000")
        self.assertEqual(first[36:40], b"abc\0")
        self.assertEqual(bytes.fromhex(reqs[2]["hex"])[36:40], b"abc\0")
        self.assertEqual(bytes.fromhex(reqs[4]["hex"])[36:40], b"abc\0")
        order = [r.get("type", r.get("event")) for r in recs]
        self.assertEqual(order[:2], [0, 11])
        self.assertLess(order.index(11), order.index("fd-closed"))

    def test_other_models_send_no_cookie(self):
        self.gatekeeper({"0": {}})
        self.start()
        curl("-b", "PHPSESSID=abc", self.url("/env.php"))
        recs = self.requests(lambda r: r.get("event") == "fd-closed")
        first = bytes.fromhex(recs[0]["hex"])
        self.assertEqual(first[8:12].hex(), "00000000")
        self.assertEqual(first[36:1061], bytes(1025))
        self.assertNotIn(11, [r.get("type") for r in recs])

    def test_captive_success_page_ends_the_connection(self):
        # The portal filter on dev7.0; the success page of its own login.
        self.gatekeeper({"0": {}, "9": {"addr": 70}, "13": {"data": 3}, "8": {"data": 0},
                         "14": {}})
        self.start("AddInputFilter captiveAuthFilter", "AddInputFilter dvpnFilter",
                   "CaptivePortalInterfaces dev7.0")

        def connects(*args):
            return curl("-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}", *args)

        def deletes():
            return [r for r in self.requests() if r.get("type") == 14]

        # Asked for without a login it is the login page: the connection
        # stays and no completion is sent.
        self.assertEqual(connects(*[self.url("/captiveauth/captiveauth_succ.php")] * 2), "10")
        login = self.url("/captiveauth/captiveauth_login.php")
        self.assertEqual(connects("-d", "username=u&password=p", login, login), "11")
        deadline = time.monotonic() + 5
        while len(deletes()) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        dels = deletes()
        self.assertEqual(len(dels), 2)
        self.assertEqual(bytes.fromhex(dels[0]["hex"])[1064:1074], b"127.0.0.1\0")
        # Answered with a redirect nothing is sent (the login's answer says
        # the connection closes, and it does).
        redirect = login + "?location=/index.html"
        self.assertEqual(connects("-d", "username=u&password=p", redirect, redirect), "11")
        time.sleep(0.3)
        self.assertEqual(len(deletes()), 2)

if __name__ == "__main__":
    unittest.main()
