#!/usr/bin/env python3
"""webmand end to end, as a user meets it: the full webmand.conf on ports 80,
8080 and 443 (run inside tests/e2e/run.sh's network and mount namespace),
PHP pages through php-cgi, arrival interfaces from rtsock-sim and the
gatekeeper stand-in gk-sim with one scenario per flow; curl as the client."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "../.."))
sys.path.insert(0, os.path.join(SRC, "webmand", "tests"))
from launcher import BIN, WEBMAND, header, make_pki  # noqa: E402

# Seconds of the longest methods, for make test's shards (shard.py).
SHARD_COST = {
    "test_suffix_runs_nothing_the_page_would_not": 3.8,
    "test_static_looking_suffix_logs_no_one_in": 2.9,
    "test_include_file_is_no_document_on_any_interface": 2.9,
    "test_client_names_no_server_variable": 2.5,
    "test_held_failed_and_central_redirect": 2.3,
    "test_outcome_pages_and_completion_only_after_a_login": 2.1,
    "test_client_software_login_and_test_entry": 1.8,
    "test_logins_carry_the_connection_not_the_client_text": 1.7,
    "test_login_outcomes": 1.7,
    "test_shared_interface": 1.5,
    "test_login_page_then_success": 1.5,
    "test_editor_path_and_keep_alive_record": 1.2,
    "test_unknown_and_unlisted_interfaces": 1.2,
    "test_disconnect_takes_body_values_and_logs_no_one_in": 1.2,
    "test_redirect_url_is_the_host": 1.1,
    "test_signed_redirect": 1.1,
    "test_disconnect_reads_no_answer": 1.1,
    "test_secure_auth_port_80_only_and_favicon": 1.1,
    "test_https_redirect_opens_no_later_request": 1.0,
    "test_secure_authentication_takes_no_login_over_http": 1.0,
}

RTSOCK_SIM = os.path.join(BIN, "sim", "kernel", "rtsock-sim")
GK_SIM = os.path.join(SRC, "sim", "kvd", "gk-sim")
CONF = os.path.join(HERE, "conf", "webmand.conf")
GK_SOCK = "/var/run/kvd_gk"
RUN = "/run/webmand-e2e"
PKI = "/config/webmand"
IFLS = ["70:dev7:0", "71:dev8:0", "72:dev9:0", "74:dev11:0", "78:dev15:0"]
ARRIVALS = ["127.0.0.1=70", "127.0.0.2=71", "127.0.0.3=72", "127.0.0.4=74", "127.0.0.8=78",
            "127.0.0.9=79"]
STEP = 20  # seconds any one step may take


def wait_for(pred, limit=10):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.02)
    return False


def curl(*args):
    r = subprocess.run(["timeout", str(STEP), "curl", "-s", "--max-time", "10", *args],
                       capture_output=True)
    return r.stdout.decode(errors="replace")


def head(*args):
    return curl("-sI", *args)


def vars_of(page):
    out = {}
    for line in page.splitlines():
        if "=" in line and not line.startswith("<"):
            k, v = line.split("=", 1)
            out[k] = v.replace("&amp;", "&").replace("&lt;", "<").replace("&gt;", ">")
    return out


class Proc:
    def __init__(self, args, ready, env=None, log=None):
        self.out = open(log, "w") if log else subprocess.DEVNULL
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, env=env,
                                     cwd=SRC)
        if not wait_for(lambda: ready() or self.proc.poll() is not None) or self.proc.poll():
            raise RuntimeError(f"{args[0]} did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        if self.out is not subprocess.DEVNULL:
            self.out.close()


def serving(port):
    r = subprocess.run(["timeout", "2", "curl", "-s", "-o", "/dev/null", "--max-time", "1",
                        f"http://127.0.0.1:{port}/images/x.png"], capture_output=True)
    return r.returncode == 0


class Stack:
    """rtsock-sim for the whole run; webmand and gk-sim per configuration and
    scenario."""
    kernel = None
    daemon = None
    gk = None
    conf_lines = None

    @classmethod
    def start_kernel(cls):
        os.makedirs(RUN, exist_ok=True)
        os.makedirs(PKI, exist_ok=True)
        cls.pki = make_pki(PKI)
        sock = RUN + "/rtsock"
        args = [RTSOCK_SIM, "--socket", sock]
        for i in IFLS:
            args += ["--ifl", i]
        for a in ARRIVALS:
            args += ["--arrival", a]
        cls.kernel = Proc(args, lambda: os.path.exists(sock))
        with open(RUN + "/sysctl", "w") as f:
            f.write("hw.product.model = str:1\n")  # a captive-portal class product
        cls.env = dict(os.environ, RTSOCK_SIM_SOCKET=sock, QUARN_SYSCTL_FILE=RUN + "/sysctl",
                       QUARN_GK_TIMEOUT_MS="3000", QUARN_DVPN_TEST_ENTRY="1")

    @classmethod
    def webmand(cls, *lines, drop=()):
        """webmand on the suite's configuration with directive lines added
        (replacing those of the same name) and named directives dropped."""
        lines = tuple(lines)
        if cls.daemon and cls.conf_lines == (lines, tuple(drop)):
            return
        if cls.daemon:
            cls.daemon.stop()
        names = {l.split()[0] for l in lines} | set(drop)
        with open(CONF) as f:
            text = f.read().replace("/config/webmand", PKI)
        keep = [l for l in text.splitlines() if not (l.split() and l.split()[0] in names)]
        body = "\n".join(keep).split("\n# TLS\n")
        conf = body[0] + "\n" + "\n".join(lines) + "\n# TLS\n" + body[1] + "\n"
        path = RUN + "/webmand.conf"
        with open(path, "w") as f:
            f.write(conf)
        cls.errlog = RUN + "/errlog"
        if os.path.exists(cls.errlog):
            os.unlink(cls.errlog)
        cls.daemon = Proc([WEBMAND, "--config", path, "--log", cls.errlog + ":9"],
                          lambda: serving(80) and serving(8080), env=cls.env,
                          log=RUN + "/webmand.out")
        cls.conf_lines = (lines, tuple(drop))

    @classmethod
    def scenario(cls, name):
        if cls.gk:
            cls.gk.stop()
        if os.path.exists(GK_SOCK):
            os.unlink(GK_SOCK)
        cls.gk_log = RUN + "/gk.jsonl"
        if os.path.exists(cls.gk_log):
            os.unlink(cls.gk_log)
        cls.gk = Proc([GK_SIM, "--socket", GK_SOCK, "--script", os.path.join(HERE, "gk", name),
                       "--log", cls.gk_log], lambda: os.path.exists(GK_SOCK))

    @classmethod
    def stop_all(cls):
        for p in (cls.daemon, cls.gk, cls.kernel):
            if p:
                p.stop()


def setUpModule():
    Stack.start_kernel()


def tearDownModule():
    Stack.stop_all()


class E2E(unittest.TestCase):
    scenario = "webauth.json"
    lines = ()
    drop = ()

    def setUp(self):
        Stack.webmand(*self.lines, drop=self.drop)
        Stack.scenario(self.scenario)

    def requests(self, settle=0.3):
        time.sleep(settle)
        try:
            with open(Stack.gk_log) as f:
                # Whole lines only: the peer may be writing the last one.
                return [json.loads(l) for l in f if '"type"' in l and l.endswith("\n")]
        except FileNotFoundError:
            return []

    def types(self, settle=0.3):
        return [r["type"] for r in self.requests(settle)]

    def errlog(self):
        with open(Stack.errlog, errors="replace") as f:
            return f.read()


class InterfaceCheck(E2E):
    def test_unknown_and_unlisted_interfaces(self):
        out = head("http://127.0.0.9/index.php")
        self.assertIn(" 302", out.split("\r\n")[0])
        self.assertTrue(header(out, "Location").endswith("/servererror.php?code=401"), out)
        self.assertIn("Could not determine required interface for", self.errlog())
        # Static content is not checked.
        self.assertIn(" 200", head("http://127.0.0.9/images/x.png").split("\r\n")[0])
        out = head("http://127.0.0.8/index.php")
        self.assertTrue(header(out, "Location").endswith("/servererror.php?code=401"), out)
        self.assertIn("Interface dev15.0 is not authorized for HTTP access", self.errlog())
        # The management interface is served.
        self.assertEqual(vars_of(curl("http://127.0.0.1/index.php")).get("PAGE"), "index")


class NoManagementUrl(E2E):
    drop = ("ManagementURL",)

    def test_shared_interface(self):
        out = head("http://127.0.0.2/")
        self.assertEqual(header(out, "Location"), "https://127.0.0.2/dynamic-vpn", out)
        # A redirect the policy rewrote is never cached by the browser.
        self.assertEqual(out.split()[1], "302", out)
        self.assertEqual(vars_of(curl("http://127.0.0.2/login")).get("PAGE"), "error")
        page = vars_of(curl("http://127.0.0.2/other.php"))
        self.assertEqual((page.get("PAGE"), page.get("management_url")), ("other", "login"))
        # Without a management URL no cookie opens management on a VPN-only
        # interface.
        for cookie in ("dvpn_mgt_url_login=login", "dvpn_mgt_url_login="):
            page = vars_of(curl("-H", "Cookie: " + cookie, "http://127.0.0.3/index.php"))
            self.assertEqual(page.get("PAGE"), "error", cookie)


class ManagementUrl(E2E):
    def test_vpn_only_interface(self):
        page = vars_of(curl("http://127.0.0.3/mgmt/x.php"))
        self.assertEqual((page.get("PAGE"), page.get("dvpn_mgt_url_login"),
                          page.get("management_url")), ("login", "mgmt", "mgmt"))
        for url in ("http://127.0.0.3/index.php", "http://127.0.0.1/dynamic-vpn/login.php",
                    "http://127.0.0.3/" + "a" * 251 + ".php"):
            self.assertEqual(vars_of(curl(url)).get("PAGE"), "error", url)

    def test_editor_path_and_keep_alive_record(self):
        # The editor path goes to /editor.php with the path (encoded) as query.
        page = vars_of(curl("http://127.0.0.1/editor/a%20b/c?x=1"))
        self.assertEqual((page.get("PAGE"), page.get("QUERY_STRING")),
                         ("editor", "/editor/a%20b/c&x=1"))


class AccessServer(E2E):
    scenario = "zq.json"

    def test_signed_redirect(self):
        out = head("-H", "Host: portal.test", "http://127.0.0.4/index.php")
        self.assertEqual(header(out, "Location"),
                         "https://127.0.0.50/?target=http://portal.test/index.php&enforcer=gw1"
                         "&acct-session-id=E31EE28CA8CAC0C2C9BA4ACB34C1762E91F4BCB38D8C78B60"
                         "CEDFFA9FEAE7942&calling-station-id=00-11-22-33-44-55&nas-port=74"
                         "&checksum=EAA192531D31A8179D1E49A323142BF009284257", out)
        # The client's path is %-encoded in the target: no parameter injected.
        out = head("-H", "Host: portal.test", "http://127.0.0.4/a%26checksum=0%23.php")
        self.assertIn("target=http://portal.test/a%26checksum=0%23.php&enforcer=gw1",
                      header(out, "Location"))
        self.assertNotIn("s3cret", self.errlog())


class CaptiveLogin(E2E):
    scenario = "captive-login.json"

    def test_login_page_then_success(self):
        page = vars_of(curl("-H", "Host: portal.test", "http://127.0.0.4:8080/index.php"))
        self.assertEqual((page.get("PAGE"), page.get("cp_header_message")),
                         ("cp-login", "Welcome to the guest network"))
        out = curl("-si", "-H", "Host: portal.test", "-d", "username=u&password=p",
                   "http://127.0.0.4:8080/captiveauth/captiveauth_login.php")
        page = vars_of(out)
        self.assertEqual((page.get("PAGE"), page.get("cp_success"), page.get("REDIRECT_URL")),
                         ("cp-succ", "1", "http://portal.test/"))
        self.assertEqual(header(out, "Connection"), "close")
        types = self.types()
        self.assertIn(8, types)
        self.assertEqual(types[types.index(8):].count(14), 1)
        t14 = [r for r in self.requests(0) if r["type"] == 14][0]
        self.assertEqual(t14["fields"].get("client"), "127.0.0.1")
        self.assertNotIn("password=p", self.errlog())

    def test_secure_auth_port_80_only_and_favicon(self):
        out = head("-H", "Host: portal.test", "http://127.0.0.4/index.php")
        self.assertEqual(header(out, "Location"), "https://portal.test/index.php", out)
        out = head("-H", "Host: portal.test", "http://127.0.0.4:8080/index.php")
        self.assertIn(" 200", out.split("\r\n")[0])
        # The portal's own resources, in any case, are not the filter's: no
        # status query and no login page for them.
        n = self.types().count(13)
        with open(os.path.join(HERE, "docroot", "images", "favicon.ico"), "rb") as f:
            icon = f.read()
        r = subprocess.run(["timeout", str(STEP), "curl", "-s", "--max-time", "10",
                            "http://127.0.0.4:8080/images/favicon.ico"], capture_output=True)
        self.assertEqual(r.stdout, icon)
        self.assertNotIn("cp-login", curl("http://127.0.0.4:8080/IMAGES/FAVICON.ICO"))
        self.assertEqual(self.types().count(13), n)


class CaptiveNoUrl(E2E):
    scenario = "captive-login.json"
    lines = ("CaptivePortalURL NOURL",)

    def test_redirect_url_is_the_host(self):
        page = vars_of(curl("-H", "Host: portal.test", "-d", "username=u&password=p",
                            "http://127.0.0.4:8080/captiveauth/captiveauth_login.php"))
        self.assertEqual(page.get("REDIRECT_URL"), "portal.test")


class CaptiveOutcomes(E2E):
    def test_held_failed_and_central_redirect(self):
        for scen, want in (("captive-held.json", ("cp-held", "2")),
                           ("captive-fail.json", ("cp-fail", "0"))):
            Stack.scenario(scen)
            page = vars_of(curl("-H", "Host: portal.test", "-d", "username=u&password=p",
                                "http://127.0.0.4:8080/captiveauth/captiveauth_login.php"))
            self.assertEqual((page.get("PAGE"), page.get("cp_success")), want, scen)
        Stack.scenario("captive-cwa.json")
        out = head("http://127.0.0.4:8080/index.php")
        self.assertEqual(header(out, "Location"), "https://127.0.0.60/cwa", out)
        # A portal page from an interface that is no portal's fails.
        Stack.scenario("rx-dev7.json")
        out = head("http://127.0.0.1/captiveauth/captiveauth_login.php")
        self.assertTrue(header(out, "Location").endswith("code=500"), out)


class VpnPortal(E2E):
    scenario = "vpn.json"

    def login(self, *data):
        return vars_of(curl(*[a for d in data for a in ("-d", d)],
                            "http://127.0.0.3/dynamic-vpn/login.php"))

    def test_login_outcomes(self):
        page = self.login("username=u", "password=p")
        self.assertEqual((page.get("AUTHD_AUTHENTICATE_RC"), page.get("DYN_VPN_CLIENT_CONFIG"),
                          page.get("DYN_VPN_CLIENT_TOKEN"), page.get("URL_HOST")),
                         ("1", "cfg-1", "tok-1", "127.0.0.3"))
        r = [x for x in self.requests() if x["type"] == 3][0]
        raw = bytes.fromhex(r["hex"])
        self.assertEqual(len(raw), 4641)
        self.assertEqual((raw[1064:1066], raw[1320:1322], raw[1873:1883]),
                         (b"u\0", b"p\0", b"127.0.0.1\0"))
        for code in ("508", "509", "401"):
            self.assertEqual(self.login("username=u", "password=p").get("SERVER_GK_RC"), code)
        n = self.types().count(3)
        page = self.login("other=1")
        self.assertEqual(page.get("AUTHD_AUTHENTICATE_RC"), "0")
        self.assertEqual(self.types().count(3), n)
        self.assertNotIn("password=p", self.errlog())

    def test_disconnect_reads_no_answer(self):
        Stack.scenario("disconnect.json")
        start = time.monotonic()
        curl("http://127.0.0.3/quarn-disconnect.php?token=t&username=u")
        self.assertLess(time.monotonic() - start, 2)
        r = [x for x in self.requests() if x["type"] == 4]
        self.assertEqual(len(r), 1)
        raw = bytes.fromhex(r[0]["hex"])
        self.assertEqual(raw[2129:2131], b"t\0")

    def test_disconnect_takes_body_values_and_logs_no_one_in(self):
        Stack.scenario("disconnect.json")
        for args, want in (
                (("-d", "token=t&username=u&ike_id=i&clientid=c",
                  "http://127.0.0.3/quarn-disconnect.php"), ("t", "u", "i", "c")),
                # The body's value where given, else the query's.
                (("-d", "username=bu", "http://127.0.0.3/quarn-disconnect.php?token=qt&username=qu"),
                 ("qt", "bu", "", ""))):
            n = len(self.requests(0))
            page = vars_of(curl(*args))
            self.assertEqual(page.get("PAGE"), "disconnect")
            self.assertNotIn("AUTHD_AUTHENTICATE_RC", page)
            sent = self.requests()[n:]
            self.assertEqual([r["type"] for r in sent if r["type"] in (3, 4)], [4], sent)
            f = [r for r in sent if r["type"] == 4][0]["fields"]
            self.assertEqual((f["token"], f["username"], f["ike_id"], f["client_identifier"]),
                             want)

    def test_client_software_login_and_test_entry(self):
        page = vars_of(curl("-H", "X-Authentication-Username: cu", "-H",
                            "X-Authentication-Password: cp", "-H", "X-Quarn-Key: k1",
                            "http://127.0.0.3/quarn-auth.php"))
        self.assertEqual(page.get("AUTHD_AUTHENTICATE_RC"), "1")
        r = [x for x in self.requests() if x["type"] == 3][0]["fields"]
        self.assertEqual((r["username"], r["token"], r["remote_ip"]), ("cu", "k1", "127.0.0.1"))
        # The test entry (enabled in this test build) sends SA_DELETED (6);
        # without a number, a bare message of type 0.
        curl("http://127.0.0.3/test.php?test=4&username=u&ike_id=i")
        self.assertIn(6, self.types())
        n = self.types().count(0)
        curl("http://127.0.0.3/test.php?username=u")
        self.assertGreater(self.types().count(0), n)


# Server variables a client names (the plain CGI set, the web interface's
# session and settings, the portals'): the page sees the server's value or
# none. EVIL is a PHP file outside the document root.
EVIL = RUN + "/evil.php"
FORGED = ("PATH_TRANSLATED", "SCRIPT_FILENAME", "path_translated", "Script_Filename",
          "DOCUMENT_ROOT", "REMOTE_USER", "REMOTE_ADDR", "AUTH_TYPE", "HTTPS", "HTTPS_PORT",
          "CONFIG_DB_CHANGED", "DB_MODIFIED", "KVD", "KVD_REUSED", "TZ", "URL_HOST",
          "JAILPATH", "DEBUG_LEVEL", "IDLE_TIMEOUT", "CRV_PRODUCT", "REDIRECT_URL",
          "QUERY_STRING", "cp_success", "cp_header_message", "AUTHD_AUTHENTICATE_RC",
          "SERVER_GK_RC", "DYN_VPN_CLIENT_TOKEN", "X_QUARN_CLIENT_ID")


class ReservedNames(E2E):
    # (what, scenario, curl arguments, page the server chose)
    CASES = (("plain", "webauth.json", ("http://127.0.0.1/index.php",), "index"),
             ("tls", "webauth.json", ("https://127.0.0.1/index.php",), "index"),
             ("captive portal", "captive-login.json",
              ("-H", "Host: portal.test", "http://127.0.0.4:8080/index.php"), "cp-login"),
             ("vpn", "vpn.json", ("http://127.0.0.3/dynamic-vpn/login.php",), "vpn-login"))

    def forged(self, name):
        return EVIL if name.lower() in ("path_translated", "script_filename") else "FORGED"

    def test_client_names_no_server_variable(self):
        with open(EVIL, "w") as f:
            f.write('<?php echo "PWNED\\n"; ?>')
        form = "&".join(f"{n}={self.forged(n)}" for n in FORGED) + "&ok_1=yes"
        for what, scen, args, page_name in self.CASES:
            Stack.scenario(scen)
            for how in ("query", "body"):
                *pre, url = args
                if how == "query":
                    out = curl("--cacert", Stack.pki["ca.crt"], *pre, url + "?" + form)
                else:
                    out = curl("--cacert", Stack.pki["ca.crt"], *pre, "-d", form, url)
                page = vars_of(out)
                self.assertEqual(page.get("PAGE"), page_name, (what, how, out[:300]))
                self.assertNotIn("PWNED", out, (what, how))
                for k, v in page.items():
                    if any(k.lower() == n.lower() for n in FORGED):
                        self.assertNotEqual(v, self.forged(k), (what, how, k))
                self.assertEqual(page.get("ok_1"), "yes", (what, how))
                self.assertNotIn("HTTPS", page, (what, how))
        # The server's own values still arrive.
        Stack.scenario("webauth.json")
        page = vars_of(curl("--cacert", Stack.pki["ca.crt"], "https://127.0.0.1/index.php?"
                            + form))
        self.assertEqual((page.get("REMOTE_ADDR"), page.get("URL_HOST"), page.get("TZ"),
                          page.get("REQUEST_TRANSPORT")),
                         ("127.0.0.1", "127.0.0.1", "Europe/Berlin", "https"))
        self.assertIn("CGI: client variable of the reserved name PATH_TRANSLATED not taken",
                      self.errlog())


class ExtraPath(E2E):
    def test_script_chosen_by_extension_gets_extra_path(self):
        page = vars_of(curl("http://127.0.0.1/index.php/a/b?x=1"))
        self.assertEqual((page.get("PAGE"), page.get("PATH_INFO"), page.get("SCRIPT_NAME"),
                          page.get("REQUEST_URI")),
                         ("index", "/a/b", "/index.php", "/index.php/a/b?x=1"))
        self.assertTrue(page.get("SCRIPT_FILENAME", "").endswith("/docroot/index.php"), page)
        self.assertTrue(page.get("PATH_TRANSLATED", "").endswith("/docroot/a/b"), page)
        # The extra path never picks the script that runs.
        self.assertEqual(vars_of(curl("http://127.0.0.1/index.php/editor.php")).get("PAGE"),
                         "index")
        out = curl("-i", "--path-as-is", "http://127.0.0.1/x.php/../../etc/passwd")
        self.assertTrue(" 400 " in out.split("\r\n")[0]
                        or (header(out, "Location") or "").endswith("code=400"), out[:200])
        self.assertNotIn("root:", out)


class PageSources(E2E):
    # (what, scenario, curl arguments before the path, base URL)
    INTERFACES = (("plain", "webauth.json", (), "http://127.0.0.1"),
                  ("tls", "webauth.json", ("--cacert", "CA"), "https://127.0.0.1"),
                  ("captive portal, not logged in", "captive-login.json",
                   ("-H", "Host: portal.test"), "http://127.0.0.4:8080"),
                  ("vpn portal", "vpn.json", (), "http://127.0.0.3"),
                  ("unknown interface", "webauth.json", (), "http://127.0.0.9"))
    # The static files the shipped pages use (the phone-home handler's
    # resources among them).
    STATIC = ("/index.html", "/images/x.png", "/images/favicon.ico", "/jquery.js",
              "/phone-home-client.js", "/stylesheet/phone-home-client.css",
              "/activation_page.py")

    def test_include_file_is_no_document_on_any_interface(self):
        for what, scen, pre, base in self.INTERFACES:
            Stack.scenario(scen)
            pre = tuple(Stack.pki["ca.crt"] if a == "CA" else a for a in pre)
            for path in ("/_vars.inc", "/_VARS.INC", "/%5fvars.inc?x=1", "/./_vars.inc"):
                out = curl("-i", "--path-as-is", *pre, base + path)
                status = out.split("\r\n")[0]
                self.assertTrue(" 404 " in status
                                or (header(out, "Location") or "").endswith("code=404"),
                                (what, path, out[:300]))
                self.assertNotIn("show_vars", out, (what, path))
            # What the pages use is still served.
            static = self.STATIC if what in ("plain", "tls") else ("/images/favicon.ico",)
            for path in static:
                r = subprocess.run(["timeout", str(STEP), "curl", "-s", "--max-time", "10",
                                    *pre, base + path], capture_output=True)
                with open(os.path.join(HERE, "docroot", path[1:]), "rb") as f:
                    self.assertEqual(r.stdout, f.read(), (what, path))
        r = subprocess.run(["timeout", str(STEP), "curl", "-s", "--max-time", "10",
                            "http://127.0.0.1/ph/s/activation_page.py"], capture_output=True)
        self.assertEqual(r.stdout, b"activation_page.py\n")


class WebAuthTls(E2E):
    def test_login_page_over_tls(self):
        out = curl("--cacert", Stack.pki["ca.crt"], "https://127.0.0.1/")
        self.assertIn("Firewall User Web-Authentication Login", out)
        r = [x for x in self.requests() if x["type"] == 1][0]
        self.assertEqual(bytes.fromhex(r["hex"])[8:12].hex(), "00000001")


def client_context():
    """A TLS client context that checks no certificate: one for every
    request (loading the system's trusted certificates for each would cost
    30 ms of processor time a request)."""
    import ssl
    global _client_context
    if _client_context is None:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        _client_context = ctx
    return _client_context


_client_context = None


def fetch(ip, path, tls=False, port=None, method="GET", body=None, headers=(), conn=None):
    """One request (on conn when given, else a new connection): status,
    Location, PAGE of the page that ran, the page's variables."""
    import http.client
    own = conn is None
    if own:
        if tls:
            conn = http.client.HTTPSConnection(ip, port or 443, timeout=10,
                                               context=client_context())
        else:
            conn = http.client.HTTPConnection(ip, port or 80, timeout=10)
    hdrs = dict(headers)
    if body is not None:
        hdrs.setdefault("Content-Type", "application/x-www-form-urlencoded")
    conn.request(method, path, body=body, headers=hdrs)
    try:
        r = conn.getresponse()
        text = r.read().decode(errors="replace")
    finally:
        if own:
            conn.close()
    page = vars_of(text)
    return r.status, r.getheader("Location") or "", page.get("PAGE"), page


class AccessGate(E2E):
    """What a request runs decides: a page with a static-looking suffix is
    checked as the page, on every interface kind and over both protocols."""
    # (kind, arrival address, gatekeeper scenario)
    KINDS = (("management", "127.0.0.1", "webauth.json"),
             ("shared", "127.0.0.2", "vpn.json"),
             ("vpn only", "127.0.0.3", "vpn.json"),
             ("on no list", "127.0.0.8", "webauth.json"),
             ("portal guest", "127.0.0.4", "captive-login.json"))
    PAGES = ("/index.php", "/other.php", "/login", "/dynamic-vpn/login.php",
             "/captiveauth/captiveauth_login.php", "/captiveauth/captiveauth_succ.php")
    SUFFIXES = ("/x.css", "/x.png", "%2fx.js", ";x.css", "/.css")

    @staticmethod
    def outcome(res, suffix):
        status, loc, page, _ = res
        for s in (suffix, suffix.replace("%2f", "/")):
            loc = loc.replace(s, "")
        return status, loc, page

    @staticmethod
    def not_found(res):
        # The redirect of a VPN portal path over TLS has its query encoded.
        return res[0] == 404 or res[1].endswith(("code=404", "code%3D404"))

    def test_suffix_runs_nothing_the_page_would_not(self):
        from concurrent.futures import ThreadPoolExecutor
        for kind, ip, scen in self.KINDS:
            Stack.scenario(scen)
            # Each request on a connection of its own, several at a time.
            paths = [(tls, p + s) for tls in (False, True) for p in self.PAGES
                     for s in ("",) + self.SUFFIXES]
            with ThreadPoolExecutor(6) as pool:
                answers = dict(zip(paths, pool.map(lambda a: fetch(ip, a[1], a[0]), paths)))
            for tls in (False, True):
                for page in self.PAGES:
                    plain = answers[(tls, page)]
                    for suffix in self.SUFFIXES:
                        got = answers[(tls, page + suffix)]
                        what = (kind, "https" if tls else "http", page + suffix, plain[:3], got[:3])
                        # Checked as the page: the same answer, or one in
                        # which nothing ran (not found; the error page's
                        # redirect, which the VPN portal's paths send to it).
                        if self.outcome(got, suffix) != self.outcome(plain, ""):
                            self.assertTrue(got[0] >= 300 and not got[2], what)
                            self.assertTrue(self.not_found(got) or got[1].endswith("/dynamic-vpn"),
                                            what)
                # A real static file is served everywhere.
                status, _, _, _ = fetch(ip, "/images/x.png", tls)
                self.assertEqual(status, 200, (kind, tls))

    def test_static_looking_suffix_logs_no_one_in(self):
        # The VPN login through a suffix on the management interface, and the
        # portal login over plain HTTP with secure authentication.
        for scen, ip, port, path, kind in (
                ("vpn.json", "127.0.0.1", 80, "/dynamic-vpn/login.php/x.png", 3),
                ("vpn.json", "127.0.0.1", 80, "/dynamic-vpn/images/x.png", 3),
                ("captive-login.json", "127.0.0.4", 80,
                 "/captiveauth/captiveauth_login.php/x.css", 8),
                ("captive-login.json", "127.0.0.4", 80, "/images/x.png", 8)):
            Stack.scenario(scen)
            fetch(ip, path, port=port, method="POST", body="username=u&password=p")
            self.assertNotIn(kind, self.types(), (ip, path))

    def test_c1_control_and_backslash_escaped_in_the_log(self):
        fetch("127.0.0.1", "/a%5cx0a%c2%9bb%9b.png")
        log = self.errlog()
        self.assertIn("a\\x5cx0a\\xc2\\x9bb\\x9b.png", log)
        self.assertNotIn("\x9b", log)
        self.assertNotIn("\xc2\x9b", log)


class WebAuthState(E2E):
    scenario = "webauth-https.json"

    def test_https_redirect_opens_no_later_request(self):
        import http.client
        import ssl
        for tls in (False, True):
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            conn = (http.client.HTTPSConnection("127.0.0.1", 443, timeout=10, context=ctx) if tls
                    else http.client.HTTPConnection("127.0.0.1", 80, timeout=10))
            status, loc, _, _ = fetch("127.0.0.1", "/", conn=conn)
            self.assertEqual((status, loc), (302, "https://127.0.0.1/"), tls)
            # Later requests on the connection are checked as on a new one:
            # the management page gets its session, the VPN page is refused
            # on a management-only interface.
            _, _, page, env = fetch("127.0.0.1", "/index.php", conn=conn)
            self.assertEqual(page, "index", tls)
            self.assertIn("KVD", env, tls)
            self.assertEqual(fetch("127.0.0.1", "/dynamic-vpn/login.php", conn=conn)[2],
                             fetch("127.0.0.1", "/dynamic-vpn/login.php", tls)[2], tls)
            self.assertNotEqual(fetch("127.0.0.1", "/dynamic-vpn/login.php", conn=conn)[2],
                                "vpn-login", tls)
            # The web-authentication page itself still goes to https.
            self.assertEqual(fetch("127.0.0.1", "/", conn=conn)[:2], (302, "https://127.0.0.1/"))
            conn.close()


class PortalSteps(E2E):
    scenario = "captive-login.json"

    def test_outcome_pages_and_completion_only_after_a_login(self):
        for page in ("/captiveauth/captiveauth_succ.php", "/captiveauth/captiveauth_fail.php",
                     "/captiveauth/captiveauth_succ.php/x.css"):
            for tls in (False, True):
                res = fetch("127.0.0.4", page, tls, port=None if tls else 8080,
                            headers={"Host": "portal.test"})
                self.assertEqual(res[2], "cp-login", (page, tls, res[:3]))
        self.assertNotIn(14, self.types())
        # Without a portal interface from the gatekeeper (the receive
        # interface query fails, as in `make run`): refused, no completion.
        for scen in ("demo.json", "webauth.json"):
            Stack.scenario(scen)
            for ip in ("127.0.0.1", "127.0.0.4"):
                status, loc, page, _ = fetch(ip, "/captiveauth/captiveauth_succ.php")
                self.assertTrue(loc.endswith("code=500"), (scen, ip, status, loc, page))
            self.assertNotIn(14, self.types(), scen)


class PortalOutsideTheClass(E2E):
    """A product outside the captive-portal class: the gate takes no portal
    road, the portal filter alone meets the portal's clients."""
    scenario = "captive-login.json"

    def model(self, number):
        with open(RUN + "/sysctl", "w") as f:
            f.write(f"hw.product.model = str:{number}\n")
        if Stack.daemon:
            Stack.daemon.stop()
            Stack.daemon = None

    def setUp(self):
        self.model(5)
        super().setUp()

    def tearDown(self):
        self.model(1)

    def test_secure_authentication_takes_no_login_over_http(self):
        login = "/captiveauth/captiveauth_login.php"
        res = fetch("127.0.0.4", login, method="POST", body="username=u&password=p",
                    headers={"Host": "portal.test"})
        self.assertEqual(res[:2], (302, "https://portal.test" + login))
        self.assertNotIn(8, self.types())
        # Where no upgrade applies (port 8080) the filter's login goes on.
        res = fetch("127.0.0.4", login, port=8080, method="POST", body="username=u&password=p")
        self.assertEqual(res[2], "cp-succ")
        self.assertIn(8, self.types())


class PeerAddress(E2E):
    def test_logins_carry_the_connection_not_the_client_text(self):
        Stack.scenario("vpn.json")
        fetch("127.0.0.3", "/dynamic-vpn/login.php", method="POST",
              body="username=u&password=p&HTTP_X_QUARN_CLIENT_ADDRESS=10.9.9.9"
                   "&HTTP_X_QUARN_CLIENT_IDENTIFIER=forged")
        f = [r for r in self.requests() if r["type"] == 3][0]["fields"]
        self.assertEqual((f["remote_ip"], f["client_identifier"]), ("127.0.0.1", ""))
        # A portal login whose absolute URI names another port.
        Stack.scenario("captive-login.json")
        fetch("127.0.0.4", "http://portal.test:9999/captiveauth/captiveauth_login.php",
              port=8080, method="POST", body="username=u&password=p")
        f = [r for r in self.requests() if r["type"] == 8][0]["fields"]
        self.assertEqual(f["port"], 8080)


class Chroot(unittest.TestCase):
    def test_relative_root_is_root_and_working_directory(self):
        base = RUN + "/chroot"
        os.makedirs(base + "/jail", exist_ok=True)
        proc = subprocess.Popen([WEBMAND, "--chroot", "jail", "127.0.0.1", "18099", "."],
                                cwd=base, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            root = cwd = None
            for _ in range(200):
                if proc.poll() is not None:
                    break
                root = os.readlink(f"/proc/{proc.pid}/root")
                cwd = os.readlink(f"/proc/{proc.pid}/cwd")
                if root != "/":
                    break
                time.sleep(0.02)
            self.assertEqual((root, cwd), (base + "/jail", base + "/jail"))
        finally:
            proc.kill()
            proc.wait(5)


class MakeRun(unittest.TestCase):
    """`make run`'s script: it prints the URL, whose page is the web-auth
    login page."""

    def test_prints_a_serving_url(self):
        env = dict(os.environ, QUARN_TEST_ROOT=RUN + "/make-run")
        proc = subprocess.Popen([os.path.join(SRC, "scripts", "run-main"), BIN], cwd=SRC,
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, start_new_session=True)
        try:
            url = None
            deadline = time.monotonic() + 60
            while url is None and time.monotonic() < deadline:
                line = proc.stdout.readline()
                if not line:
                    break
                if line.startswith("open http://"):
                    url = line.split()[1]
            self.assertIsNotNone(url)
            self.assertIn("Firewall User Web-Authentication Login", curl(url))
        finally:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(10)
            proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
