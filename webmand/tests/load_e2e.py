#!/usr/bin/env python3
"""Many concurrent clients: curl in parallel from several loopback source
addresses (each within the per-address cap) and wrk with keep-alive; every
answer is 200 and the daemon keeps serving. Bounded in count and time."""
import re
import shutil
import subprocess
import unittest

from launcher import curl, webmand


class Load(unittest.TestCase):
    def test_parallel_clients_from_four_addresses(self):
        with webmand(args=["--threads", "8"]) as d:
            procs = []
            for i in range(1, 5):
                procs.append(subprocess.Popen(
                    ["curl", "-s", "--no-progress-meter", "--max-time", "30", "--interface", f"127.0.0.{i}", "--parallel",
                     "--parallel-max", "25", "-o", "/dev/null", "-w", "%{http_code}\n",
                     d.url("/hello.html?n=[1-250]")], stdout=subprocess.PIPE, text=True))
            codes = []
            for p in procs:
                out, _ = p.communicate(timeout=60)
                codes += out.split()
            self.assertEqual(len(codes), 1000)
            self.assertEqual(set(codes), {"200"})
            self.assertEqual(curl("-o", "/dev/null", "-w", "%{http_code}", d.url("/hello.html")), "200")

    @unittest.skipUnless(shutil.which("wrk"), "wrk not installed")
    def test_keep_alive_load(self):
        with webmand() as d:
            r = subprocess.run(["wrk", "-t", "2", "-c", "28", "-d", "2s", d.url("/hello.html")],
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            m = re.search(r"(\d+) requests in", r.stdout)
            self.assertIsNotNone(m, r.stdout)
            self.assertGreater(int(m.group(1)), 100)
            self.assertNotIn("Non-2xx", r.stdout)
            self.assertNotIn("Socket errors", r.stdout)
            self.assertEqual(curl("-o", "/dev/null", "-w", "%{http_code}", d.url("/hello.html")), "200")


if __name__ == "__main__":
    unittest.main()
