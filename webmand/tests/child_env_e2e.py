#!/usr/bin/env python3
"""The environment of the programs the daemon starts: a CGI program gets
the variables the gateway builds and the fixed search path, nothing of the
daemon's own environment, whatever its caller set there."""
import os
import unittest

from launcher import CGI_BIN, DOCROOT, curl, testhost

CGI_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# What a caller of the daemon may have set: each would change what the
# program, its loader, its shell or its libraries do.
HOSTILE = {
    "PATH": "/caller/bin:" + os.environ.get("PATH", "/usr/bin:/bin"),
    "HOSTALIASES": "/caller/hosts",
    "OPENSSL_CONF": "/caller/openssl.cnf",
    "OPENSSL_MODULES": "/caller/ossl-modules",
    "SSH_AUTH_SOCK": "/caller/agent",
    "IFS": "/",
    "HOME": "/caller",
    "PYTHONPATH": "/caller/py",
    "PHPRC": "/caller/php.ini",
    "LOCPATH": "/caller/locale",
    "GCONV_PATH": "/caller/gconv",
    "TZDIR": "/caller/zoneinfo",
    "CALLER_OWN": "caller-own",
}


def env_of(body):
    return dict(l.split("=", 1) for l in body.splitlines() if "=" in l)


class ChildEnvironment(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        saved = dict(os.environ)
        os.environ.update(HOSTILE)
        try:
            cls.h = testhost(DOCROOT, [f"ScriptAlias /cgi-bin/ {CGI_BIN}"])
        finally:
            os.environ.clear()
            os.environ.update(saved)

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()

    def test_cgi_program_gets_the_fixed_path_and_none_of_the_callers(self):
        e = env_of(curl(self.h.url("/cgi-bin/echo.cgi?x=1")))
        self.assertEqual(e.get("GATEWAY_INTERFACE"), "CGI/1.1", e)
        self.assertEqual(e.get("PATH"), CGI_PATH)
        for name, value in HOSTILE.items():
            if name != "PATH":
                self.assertNotIn(name, e)
            self.assertNotIn(value, e.values(), name)
        self.assertEqual([n for n in e if n.startswith("LD_")], [])


if __name__ == "__main__":
    unittest.main()
