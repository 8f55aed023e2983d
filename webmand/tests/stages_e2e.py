#!/usr/bin/env python3
"""webmand's own stages through webmand-probe and the daemon: registration,
directives, allow-lists, the arrival interface from the stand-in kernel, the
pre-bind hook, the gatekeeper client against gk-sim, the phone-home handler."""
import concurrent.futures
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from launcher import BIN, SRC, Ports, curl, webmand_config

PROBE = os.path.join(BIN, "tools", "webmand-probe")
RTSOCK_SIM = os.path.join(BIN, "sim", "kernel", "rtsock-sim")
GK_SIM = os.path.join(SRC, "sim", "kvd", "gk-sim")
E2E_CONF = os.path.join(SRC, "tests", "e2e", "conf", "webmand.conf")


def e2e_conf(port, errlog, level=3):
    """tests/e2e/conf/webmand.conf on the given port, serving from the source
    tree, logging to errlog."""
    with open(E2E_CONF) as f:
        text = f.read()
    # One plain listener on the test's port; no TLS block (its certificate
    # is the suite's).
    text = text.split("\n# TLS\n")[0] + "\n"
    text = text.replace("Listen 80\nListen 8080\n", f"Listen 127.0.0.1:{port}\n")
    text = text.replace("ServerRoot .", f"ServerRoot {SRC}")
    return text.replace("ErrorLog stderr", f"ErrorLog {errlog}:{level}")


def probe(*args, env=None, timeout=20):
    e = dict(os.environ)
    e.update(env or {})
    r = subprocess.run([PROBE, *args], capture_output=True, text=True, env=e, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


class Peer:
    """A stand-in process that is ready once its socket path exists."""

    def __init__(self, command, path):
        self.path = path
        self.proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("stand-in did not start: " + self.proc.stderr.read().decode())
            time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stderr.close()


class TempDir(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="webmand-stages-")
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            p.stop()
        shutil.rmtree(self.tmp)

    def write(self, name, text):
        path = os.path.join(self.tmp, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def kernel(self, *args):
        path = os.path.join(self.tmp, "rtsock")
        self.peers.append(Peer([RTSOCK_SIM, "--socket", path, *args], path))
        return {"RTSOCK_SIM_SOCKET": path}

    def gatekeeper(self, script):
        """gk-sim at /var/run/kvd_gk under a test root; the probe's
        environment and the request log."""
        root = os.path.join(self.tmp, "root")
        os.makedirs(root + "/var/run", exist_ok=True)
        log = os.path.join(self.tmp, "gk.log")
        script_path = self.write("gk.json", json.dumps(script))
        self.peers.append(Peer([GK_SIM, "--socket", root + "/var/run/kvd_gk", "--script",
                                script_path, "--log", log], root + "/var/run/kvd_gk"))
        self.gk_log = log
        return {"QUARN_TEST_ROOT": root}

    def requests(self):
        with open(self.gk_log) as f:
            # Whole lines only: the peer may be writing the last one.
            return [json.loads(line) for line in f if line.endswith("\n")]


class Registration(unittest.TestCase):
    def test_slots_unload_order_and_second_server(self):
        rc, out, _ = probe("modules")
        self.assertEqual(rc, 0)
        lines = out.splitlines()
        kit = ["authFilter", "cgiHandler", "chunkFilter", "dirHandler", "fileHandler",
               "sslModule", "rangeFilter", "uploadFilter"]
        for i, name in enumerate(kit):
            self.assertEqual(lines[i].split()[:2], [str(i + 1), name])
        self.assertEqual(lines[8:13], [
            "9 cvauthHandler handler 0x4007f 3.2.3",
            "10 dvpnFilter filter 0x7f 3.2.3",
            "11 webauthFilter filter 0x7f 3.2.3",
            "12 captiveAuthFilter filter 0x7f 3.2.3",
            "13 PhoneHomeClient handler 0x7f 3.2.3",
        ])
        ours = ["cvauthHandler", "dvpnFilter", "webauthFilter", "captiveAuthFilter",
                "PhoneHomeClient"]
        self.assertEqual(lines[13], "unload: " + " ".join(kit + ours))
        self.assertEqual(lines[14], "second server: 0")


class Directives(TempDir):
    def test_values_and_bad_directives(self):
        conf = self.write("c.conf", "\n".join([
            "Listen 127.0.0.1:18080",
            "Web-management enabled", "Dynamic-VPN Enabled", "ManagementURL mgmt",
            "CaptivePortalIRI 11", "CaptivePortalIRI 10", "CaptivePortalIRI -1",
            "CaptivePortalSecureAuth 2",
            "CaptivePortalFtrMsg kept", "CaptivePortalFtrMsg " + "y" * 2048,
            "CaptivePortalHdrMsg " + "x" * 2048, "CaptivePortalURL " + "u" * 255,
            "HTTPInterfaces ||", "HTTPSPort 8443x", "TimeZone Europe/Berlin", ""]))
        rc, out, err = probe("conf", conf)
        self.assertEqual(rc, 0)
        values = dict(line.split("=", 1) for line in out.splitlines())
        self.assertEqual(len(values), 22)
        expect = {"IdleTimeout": "3600", "Web-management": "0", "Dynamic-VPN": "1",
                  "ManagementURL": "/mgmt", "CaptivePortalIRI": "10", "CaptivePortalHdrMsg": "",
                  "CaptivePortalSecureAuth": "0", "CaptivePortalFtrMsg": "kept",
                  "CaptivePortalURL": "u" * 255, "HTTPSPort": "8443",
                  "TimeZone": "Europe/Berlin"}
        for k, v in expect.items():
            self.assertEqual(values[k], v, k)
        self.assertEqual(list(values)[:3], ["HTTPSPort", "IdleTimeout", "ManagementURL"])
        self.assertEqual(err.count('Ignoring bad directive "CaptivePortalIRI"'), 2)
        self.assertLess(err.index("Failed to Initialize CaptivePortalIRI - 11"),
                        err.index('Ignoring bad directive "CaptivePortalIRI"'))
        self.assertIn("Failed to Initialize CaptivePortalIRI - -1", err)
        self.assertNotIn("Ignoring unknown", err)

    def test_management_url_forms(self):
        for value, stored in (("mgmt", "/mgmt"), ("/adm", "/adm"), ("http:x", "http:x"),
                              ("https://h/p", "https://h/p"), ("httpx", "/httpx")):
            conf = self.write("m.conf", f"Listen 127.0.0.1:18080\nManagementURL {value}\n")
            values = dict(l.split("=", 1) for l in probe("conf", conf)[1].splitlines())
            self.assertEqual(values["ManagementURL"], stored, value)

    def test_e2e_configuration_takes_all_directives(self):
        rc, out, err = probe("conf", E2E_CONF)
        self.assertEqual(rc, 0)
        self.assertNotIn("Ignoring", err)
        self.assertEqual(err.count("parseCorvaneDirectives : entry"), 27)
        values = dict(line.split("=", 1) for line in out.splitlines())
        self.assertEqual(values["CaptivePortalSecureAuth"], "1")
        self.assertEqual(values["CaptivePortalIRI"], "3")


class AllowLists(TempDir):
    def test_rules(self):
        full = self.write("a.conf", "Listen 127.0.0.1:18080\nHTTPSInterfaces dev7.0\n"
                          "CaptivePortalInterfaces all\nIKEGatewayInterfaces dev9.0\n"
                          "HTTPInterfaces " + "d" * 300 + "\n")
        none = self.write("n.conf", "Listen 127.0.0.1:18080\n")
        cases = [
            (full, 0, ["dev1.0", "d" * 255, "d" * 300, "d" * 254], "0 1 1 0"),
            (full, 1, ["dev7.0", "DEV7.0", "dev8.0"], "1 0 0"),
            (full, 2, ["dev11.0", "me0.0", "me0.01", "xme0.0"], "1 0 0 1"),
            (full, 3, ["dev9.0", "dev8.0"], "1 0"),
            (none, 0, ["dev1.0"], "1"),
            (none, 1, ["any.0"], "1"),
            (none, 2, ["dev11.0", "all"], "0 0"),
            (none, 3, ["dev9.0"], "0"),
            (full, 4, ["dev9.0"], "0"),
        ]
        for conf, lst, names, want in cases:
            rc, out, _ = probe("allowed", conf, str(lst), *names)
            self.assertEqual(out.strip(), want, (lst, names))
        no_ike = self.write("b.conf", "Listen 127.0.0.1:18080\nHTTPSInterfaces dev7.0\n"
                            "CaptivePortalInterfaces all\n")
        self.assertEqual(probe("allowed", no_ike, "3", "dev9.0")[1].strip(), "0")


class Arrival(TempDir):
    def test_names_through_the_stand_in_kernel(self):
        env = self.kernel("--ifl", "71:dev8:0", "--ifl", "72:dev9:3", "--arrival", "127.0.0.2=71",
                          "--arrival", "127.0.0.9=79", "--arrival", "127.0.0.3=72")
        for args, want in ((["127.0.0.2"], "dev8.0"), (["127.0.0.9"], "0"),
                           (["--no-prebind", "127.0.0.2"], "0"), (["127.0.0.4"], "0"),
                           (["127.0.0.3"], "dev9.3")):
            rc, out, _ = probe("ifname", *args, env=env)
            self.assertEqual((rc, out.strip()), (0, want), args)

    def test_kernel_faults_do_not_end_the_process(self):
        env = self.kernel("--ifl", "71:dev8:0", "--arrival", "127.0.0.2=71", "--write-errno", "EIO")
        self.assertEqual(probe("ifname", "127.0.0.2", env=env)[:2], (0, "0\n"))
        self.assertEqual(probe("ifname", "127.0.0.2", env={"RTSOCK_SIM_SOCKET": ""})[:2],
                         (0, "0\n"))


class PreBind(TempDir):
    def conf(self, port):
        return self.write("d/webmand.conf", e2e_conf(port, self.tmp + "/error.log"))

    def run_daemon(self, env):
        ports = Ports()
        saved = dict(os.environ)
        os.environ.pop("RTSOCK_SIM_SOCKET", None)
        os.environ.update(env)
        try:
            d = webmand_config(self.conf(ports.numbers[0]), ports)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        try:
            if d.serving():
                return "serves"
            return d.ended()[0]
        finally:
            d.stop()
            ports.close()

    def errlog(self):
        with open(self.tmp + "/error.log") as f:
            return f.read()

    def test_marking_failures(self):
        for errno_name, want in (("EPIPE", 1), ("ECONNRESET", 1), ("ENOPROTOOPT", "serves")):
            env = self.kernel("--tcp-opt-errno", f"256={errno_name}")
            self.assertEqual(self.run_daemon(env), want, errno_name)
            if want == 1:
                self.assertIn("prebind: Could not set interface name. Exiting.", self.errlog())
            self.peers.pop().stop()
        self.assertEqual(self.run_daemon({}), "serves")


class Gatekeeper(TempDir):
    def test_captive_login_bytes(self):
        env = self.gatekeeper({"8": {"data": 0, "addr": "192.0.2.7", "text": "Welcome"}})
        rc, out, _ = probe("gk", "8", "user=u", "password=p", "client=127.0.0.1",
                           "local=127.0.0.1", "port=80", env=env)
        self.assertTrue(out.startswith("rc=0 type=8 data=0 flag=0 addr=0x070200c0 "
                                       "ip=192.0.2.7 text=Welcome"), out)
        r = self.requests()[0]
        b = bytes.fromhex(r["hex"])
        self.assertEqual(r["len"], 1308)
        self.assertEqual(b[:4].hex(), "00000008")
        for off, text in ((1064, b"u\0"), (1124, b"p\0"), (1184, b"127.0.0.1\0"),
                          (1244, b"127.0.0.1\0"), (1304, bytes.fromhex("50000000"))):
            self.assertEqual(b[off:off + len(text)], text, off)

    def test_webauth_and_check_bytes(self):
        env = self.gatekeeper({"2": {"data": 1}, "1": {"data": 2}})
        out = probe("gk", "2", "tls=1", "user=u", "password=pw", "client=127.0.0.1",
                    "local=127.0.0.1", env=env)[1]
        self.assertTrue(out.startswith("rc=0 type=2 data=1"), out)
        probe("gk", "1", "local=::1", env=env)
        probe("gk", "2", "user=u", "password=pw", "client=::1", "local=::1", env=env)
        v4, v6check, v6 = (bytes.fromhex(r["hex"]) for r in self.requests())
        self.assertEqual(len(v4), 2640)
        self.assertEqual(v4[8:12].hex(), "00000001")
        self.assertEqual(v4[1064:1066], b"u\0")
        self.assertEqual(v4[1320:1323], b"pw\0")
        self.assertEqual(v4[2600:2604].hex(), "7f000001")
        self.assertEqual(v4[2616], 0)
        self.assertEqual(v4[2620:2624].hex(), "0100007f")
        self.assertEqual(v4[2636], 0)
        self.assertEqual((v6check[31], v6check[32]), (1, 1))
        self.assertEqual(v6check[16:31], bytes(15))
        self.assertEqual((v6[2615], v6[2616], v6[2635], v6[2636]), (1, 1, 1, 1))

    def test_reply_tails(self):
        env = self.gatekeeper({
            "12": {"data": 0, "addr": 0x01020304, "ifl_index": 74, "sess_id": "ab" * 32,
                   "gw_id": "gw", "src_mac": "00:11:22:33:44:55", "shared_str": "s",
                   "nax_policy": 1},
            "9": [{"data": 0, "addr": 75, "cwa_url": "c" * 247, "is_static_cwa": 0xAA},
                  {"fault": "close"}],
            "13": {"data": 3, "text": "t" * 1024, "fault": "split:700"},
            "3": {"data": 1, "token": "tok", "client_config": "cfg"},
        })
        out = probe("gk", "12", env=env)[1]
        self.assertIn("addr=0x01020304 ip=4.3.2.1", out)
        self.assertIn(" ifl_index=74 sess_id=" + "ab" * 32 + " gw_id=gw src_mac=001122334455 "
                      "shared_str=s nax_policy=1", out)
        out = probe("gk", "9", env=env)[1]
        self.assertIn(f"type=9 data=0 flag=0 addr=0x0000004b", out)
        self.assertIn(" cwa_url=" + "c" * 246 + " is_static_cwa=0xaa", out)
        self.assertTrue(probe("gk", "9", env=env)[1].startswith("rc=0 type=0 data=0"))
        out = probe("gk", "13", env=env)[1]
        self.assertIn("type=13 data=3", out)
        self.assertIn("text=" + "t" * 1024 + " ", out)
        out = probe("gk", "3", "user=a", "password=b", "token=x", env=env)[1]
        self.assertIn("type=3 data=1", out)
        self.assertIn("token=tok ike_id= client_config=cfg", out)
        types = [(r["type"], r["len"], r["fields"].get("client")) for r in self.requests()]
        self.assertEqual(types, [(12, 1124, "127.0.0.1"), (9, 1124, "127.0.0.1"),
                                 (9, 1124, "127.0.0.1"), (13, 1124, "127.0.0.1"),
                                 (3, 4641, None)])

    def test_faults_and_missing_peer(self):
        env = self.gatekeeper({"9": {"fault": "silent"}, "8": {"fault": "short:20", "data": 0}})
        t0 = time.monotonic()
        out = probe("gk", "9", env={**env, "QUARN_GK_TIMEOUT_MS": "500"})[1]
        self.assertLess(time.monotonic() - t0, 3)
        self.assertTrue(out.startswith("rc=0 type=0 data=0"), out)
        # A reply cut short is no reply: its words alone would read as success.
        rc, out, err = probe("gk", "8", "user=u", "password=p", env=env)
        self.assertTrue(out.startswith("rc=0 type=0 data=0"), out)
        self.assertIn("gatekeeper: reply of type 8: 20 of 1319 bytes", err)
        # A credential that does not fit is not sent; other long texts go empty.
        n = len(self.requests())
        for args in (["8", "user=" + "u" * 60, "password=p"], ["8", "user=u", "password=" + "p" * 60],
                     ["2", "user=u", "password=" + "p" * 256], ["3", "user=u", "token=" + "t" * 256]):
            self.assertEqual(probe(*(["gk"] + args), env=env)[1].strip(), "rc=not-sent", args)
        self.assertEqual(len(self.requests()), n)
        probe("gk", "3", "user=u", "ap_name=" + "a" * 256, "client_id=" + "c" * 41, env=env)
        self.assertEqual(self.requests()[-1]["fields"]["ap_name"], "")
        self.assertEqual(self.requests()[-1]["fields"]["client_identifier"], "")
        empty = {"QUARN_TEST_ROOT": os.path.join(self.tmp, "nothing")}
        rc, out, err = probe("gk", "8", env=empty)
        self.assertTrue(out.startswith("rc=1 "), out)
        self.assertIn("send_gatekeeper_request : connect failed", err)
        rc, out, err = probe("gk", "12", env=empty)
        self.assertTrue(out.startswith("rc=1 "), out)
        self.assertIn("KVD socket connect failed: ", err)
        out = probe("gk", "1", env=empty)[1]
        self.assertTrue(out.startswith("rc=1 "), out)


    def test_one_deadline_for_the_whole_exchange(self):
        # A byte every 300 ms: each receive is quick, the exchange as a whole
        # ends at its deadline (a time per receive would take minutes).
        env = self.gatekeeper({"9": {"fault": "drip:300", "data": 0, "addr": 75},
                               "3": {"fault": "drip:300", "data": 1},
                               "0": {"fault": "drip:300", "status": {"data": 1, "flag": 1}}})
        env["QUARN_GK_TIMEOUT_MS"] = "1000"
        cases = ((["9"], "rc=0 type=0 data=0"),
                 (["3", "user=u", "password=p", "token=t"], "rc=0 type=0 data=0"),
                 (["0"], "rc=fd type=0 data=0 flag=0"))

        def run(args):
            t0 = time.monotonic()
            return probe("gk", *args, env=env), time.monotonic() - t0

        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(run, [args for args, _ in cases]))
        for (args, want), ((rc, out, err), took) in zip(cases, results):
            self.assertTrue(0.9 < took < 4, (args, took))
            self.assertTrue(out.startswith(want), (args, out))
            self.assertIn(f"gatekeeper: exchange of type {args[0]} passed its deadline of 1000 ms",
                          err)


class GatekeeperPeer(TempDir):
    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_peer_of_another_user_is_refused(self):
        # gk-sim as nobody: it answers, but its answer is not taken.
        root = os.path.join(self.tmp, "root")
        os.makedirs(root + "/var/run")
        for d in (self.tmp, root, root + "/var", root + "/var/run"):
            os.chmod(d, 0o777)
        script = self.write("gk.json", json.dumps({"9": {"data": 0, "addr": 75}}))
        os.chmod(script, 0o644)
        log = os.path.join(self.tmp, "gk.log")
        sock = root + "/var/run/kvd_gk"
        self.peers.append(Peer(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                GK_SIM, "--socket", sock, "--script", script, "--log", log],
                               sock))
        rc, out, err = probe("gk", "9", env={"QUARN_TEST_ROOT": root})
        self.assertTrue(out.startswith("rc=0 type=0 data=0 flag=0 addr=0x00000000"), out)
        self.assertIn("gatekeeper: peer of uid 65534 refused", err)
        deadline = time.monotonic() + 5  # it sees the connection end with nothing sent
        while not os.path.getsize(log) and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(log) as f:
            self.assertEqual([json.loads(l).get("event") for l in f], ["short-request"])


class PhoneHome(TempDir):
    def test_rewrites(self):
        ports = Ports()
        text = e2e_conf(ports.numbers[0], self.tmp + "/error.log", level=6)
        # The pages are checked (their handler is no file's): 127.0.0.1
        # arrives on dev7.0, and a PHP target gets its session.
        env = self.kernel("--ifl", "70:dev7:0", "--arrival", "127.0.0.1=70")
        env.update(self.gatekeeper({"0": {}}))
        saved = dict(os.environ)
        os.environ.update(env)
        try:
            d = webmand_config(self.write("d/webmand.conf", text), ports)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        try:
            self.assertTrue(d.serving())
            cases = [
                ("/ph/a/b/phone-home-client.css.bak", "stylesheet/phone-home-client.css"),
                ("/ph/x/images/logo.png?v=2", "images/logo_qem.png"),
                ("/ph/deep/er/path", "index.html"),
                ("/ph/servererror.php", "index.html"),
                ("/ph/x.txt", "servererror.php"),
                ("/ph/q/jquery.js", "jquery.js"),
                ("/ph/images/bg.png", "images/bg.png"),
                ("/ph/s/activation_page.py", "activation_page.py"),
                ("/ph/js/phone-home-client.js", "phone-home-client.js"),
            ]
            for path, body in cases:
                out = curl("-w", "\n%{http_code}", f"http://127.0.0.1:{ports.numbers[0]}{path}")
                self.assertEqual(out, f"{body}\n\n200", path)
        finally:
            d.stop()
            ports.close()
        with open(self.tmp + "/error.log") as f:
            log = f.read()
        self.assertIn("URL(/ph/x.txt) doesn't match for redirection", log)


if __name__ == "__main__":
    unittest.main()
