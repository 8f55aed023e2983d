#!/usr/bin/env python3
"""Firewall user web authentication: the gatekeeper's check (type 1) and
login (type 2) seen in gk-sim's log, and the pages webmand composes."""
import re
import unittest

from launcher import curl, header
from session_e2e import PageTest

DIGITS20 = "12345678901234567890"


class WebAuth(PageTest):
    def check(self, data, text="", **more):
        """gk-sim answering type 1 with data, and type 2 as given."""
        script = {"0": {}, "1": {"data": data, "text": text}}
        script.update(more)
        self.gatekeeper(script)
        self.start()

    def types(self):
        return [r.get("type") for r in self.requests() if "type" in r]

    def test_login_page_and_check_request(self):
        self.check(1)
        out = curl("-si", self.url("/"))
        head, body = out.split("\r\n\r\n", 1)
        self.assertEqual(head.split()[1], "200")
        self.assertEqual(header(head, "Content-Type"), "text/html")
        self.assertEqual(header(head, "Cache-Control"), "no-cache")
        for want in ("Firewall User Web-Authentication Login", "/?target=&auth_id=&ap_name=",
                     '"root"'):
            self.assertIn(want, body)
        self.assertEqual(int(header(head, "Content-Length") or len(body)), len(body))
        r = bytes.fromhex(self.requests()[0]["hex"])
        self.assertEqual((len(r), r[8:12].hex(), r[16:20].hex(), r[32]),
                         (1064, "00000000", "7f000001", 0))
        curl(self.url("/WEBAUTH"))
        self.assertEqual(self.types(), [1])
        curl(self.url("/webauthfoo"))
        self.assertEqual(self.types(), [1, 1])

    def test_lsys_is_a_script_literal(self):
        self.check(1, text='a"b</script><x>\\' + "l" * 300)
        body = curl(self.url("/"))
        lit = re.search(r"var lsys = (\"[^\n]*\");", body).group(1)
        self.assertNotIn("</script>", lit)
        self.assertEqual(lit.count('"'), 2)
        self.assertIn("\\x22b\\x3c/script\\x3e\\x3cx\\x3e\\x5c", lit)
        self.assertEqual(lit.count("l"), 127 - len('a"b</script><x>\\'))

    def test_login_success_and_failure(self):
        self.check(1, **{"2": [{"data": 1}, {"data": 0}]})
        body = curl("-d", "username=u&password=S3cr3t-pw", self.url("/"))
        self.assertIn("Web-Authentication Success", body)
        login = [r for r in self.requests() if r.get("type") == 2][0]
        b = bytes.fromhex(login["hex"])
        self.assertEqual((len(b), b[1064:1066], b[1320:1330]), (2640, b"u\0", b"S3cr3t-pw\0"))
        body = curl("-d", "username=u&password=S3cr3t-pw", self.url("/"))
        self.assertIn("Invalid username or password specified.", body)
        self.assertIn("/webauth?target=", body)
        self.assertNotIn("&auth_id=", body.split("Invalid")[0][-300:])
        with open(self.errlog) as f:
            self.assertEqual(f.read().count("S3cr3t-pw"), 0)
        n = self.types().count(2)
        body = curl("-d", "username=u", self.url("/"))
        self.assertEqual(self.types().count(2), n)
        self.assertIn("Firewall User Web-Authentication Login", body)
        self.assertIn("Web auth - no username and password specified", self.log())

    def test_https_redirect_held_for_the_connection(self):
        self.check(3)
        out = curl("-sI", self.url("/"), self.url("/"))
        self.assertEqual(out.count("302"), 2, out)
        self.assertEqual(out.count("Location: https://127.0.0.1/"), 2, out)
        self.assertEqual(self.types(), [1])

    def test_not_subject_gets_the_tree(self):
        self.check(2)
        self.assertEqual(curl(self.url("/")), "index.html\n")

    def test_query_rules(self):
        self.check(1)
        plain = "/?target=&auth_id=&ap_name="
        cases = [
            (f"target=httpx&auth_id={DIGITS20}&ap_name=ap&s_id=3&p_id=4",
             f"/webauth?target=httpx&auth_id={DIGITS20}&ap_name=ap&s_id=3&p_id=4"),
            (f"target=httpx&auth_id={DIGITS20}1&ap_name=ap&s_id=3&p_id=4", plain),
            (f"target=httpx&auth_id=1&ap_name={'a' * 65}&s_id=3&p_id=4", plain),
            (f"target=httpx&auth_id=1&ap_name={'a' * 64}&s_id=3&p_id=4",
             f"/webauth?target=httpx&auth_id=1&ap_name={'a' * 64}&s_id=3&p_id=4"),
            ("target=ftp:x&auth_id=1&ap_name=a&s_id=2&p_id=3",
             "/webauth?target=&auth_id=&ap_name=&s_id=&p_id="),
            ("target=httpx&auth_id=1&ap_name=a&s_id=" + "9" * 25 + "&p_id=3",
             "/webauth?target=httpx&auth_id=1&ap_name=a&s_id=" + "9" * 19 + "&p_id=3"),
            ("target=httpx&auth_id=1&ap_name=a%20b&s_id=2&p_id=3&x=1",
             "/webauth?target=httpx&auth_id=1&ap_name=a+b&s_id=2&p_id="),
            ("target=http%3A%2F%2Fh%2F%22&auth_id=1&ap_name=a",
             "/webauth?target=http%3A%2F%2Fh%2F%22&auth_id=1&ap_name=a&s_id=&p_id="),
            ("auth_id=1&ap_name", plain),
            ("target", plain),
        ]
        for query, action in cases:
            body = curl(self.url("/webauth?" + query))
            self.assertIn(f'action="{action}"', body, query)

    def test_success_redirects_to_the_target(self):
        self.check(1, **{"2": {"data": 1, "text": "Hello <b>"}})
        body = curl("-d", "username=u&password=p",
                    self.url("/webauth?target=http%3A%2F%2Fx.test%2F%22%3C"))
        self.assertIn("Hello &lt;b&gt;", body)
        self.assertIn("Redirecting to the original url, please wait...", body)
        self.assertIn('"http://x.test/\\x22\\x3c";', body)


if __name__ == "__main__":
    unittest.main()
