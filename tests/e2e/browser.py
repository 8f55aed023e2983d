#!/usr/bin/env python3
"""Headless Chromium through the web-authentication, captive-portal and VPN
portal logins to their success pages, with a screenshot of each step
(QUARN_SCREENSHOTS, default /tmp/webmand-screenshots). Runs inside
tests/e2e/run.sh's namespace; started directly, it asks run.sh for one."""
import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

if not os.environ.get("QUARN_E2E_NS"):
    os.execv(os.path.join(HERE, "run.sh"), [os.path.join(HERE, "run.sh"), "browser.py",
                                            *sys.argv[1:]])

import suite  # noqa: E402
from suite import Stack  # noqa: E402

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
SHOTS = os.environ.get("QUARN_SCREENSHOTS", "/tmp/webmand-screenshots")

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None


def setUpModule():
    suite.setUpModule()


def tearDownModule():
    suite.tearDownModule()


@unittest.skipUnless(webdriver and CHROMIUM and DRIVER, "chromium, chromedriver or selenium missing")
class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        Stack.webmand()
        os.makedirs(SHOTS, exist_ok=True)
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--no-proxy-server", "--window-size=1024,768",
                  f"--user-data-dir={suite.RUN}/chromium"):
            opts.add_argument(a)
        opts.accept_insecure_certs = False
        service = Service(executable_path=DRIVER)
        cls.driver = webdriver.Chrome(options=opts, service=service)
        cls.driver.set_page_load_timeout(20)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def shot(self, name):
        path = os.path.join(SHOTS, name + ".png")
        self.assertTrue(self.driver.save_screenshot(path))
        self.assertGreater(os.path.getsize(path), 1000)

    def login(self, url, user_field="username", submit=None):
        d = self.driver
        d.get(url)
        WebDriverWait(d, 10).until(EC.presence_of_element_located((By.NAME, user_field)))
        return d

    def fill_and_submit(self, submit):
        d = self.driver
        d.find_element(By.NAME, "username").send_keys("u")
        d.find_element(By.NAME, "password").send_keys("p")
        d.find_element(By.CSS_SELECTOR, submit).click()

    def test_web_authentication(self):
        Stack.scenario("webauth.json")
        d = self.login("http://127.0.0.1/")
        self.assertIn("Firewall User Web-Authentication Login", d.page_source)
        self.shot("webauth-login")
        self.fill_and_submit("input[type=submit]")
        WebDriverWait(d, 10).until(lambda d: "Welcome" in d.page_source)
        self.shot("webauth-success")

    def test_captive_portal(self):
        Stack.scenario("captive-login.json")
        d = self.login("http://127.0.0.4:8080/index.php")
        self.assertEqual(d.title, "Guest network login")
        self.shot("captive-login")
        self.fill_and_submit("#submit")
        WebDriverWait(d, 10).until(EC.presence_of_element_located((By.ID, "cp-ok")))
        self.assertIn("cp_success=1", d.page_source)
        self.shot("captive-success")

    def test_vpn_portal(self):
        Stack.scenario("vpn.json")
        d = self.login("http://127.0.0.3/dynamic-vpn/index.php")
        self.shot("vpn-login")
        self.fill_and_submit("#submit")
        WebDriverWait(d, 10).until(EC.presence_of_element_located((By.ID, "vpn-ok")))
        self.assertIn("DYN_VPN_CLIENT_TOKEN=tok-1", d.page_source)
        self.shot("vpn-success")


if __name__ == "__main__":
    unittest.main()
