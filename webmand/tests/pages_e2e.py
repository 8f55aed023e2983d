#!/usr/bin/env python3
"""The shipped pages on the full configuration of `make run` (hostile_e2e's
FullStack), over plain HTTP and TLS from one table: every host serves pages
as pages (the same status and content type on both, never a page's
source, by its name or through a link), and no extra path after a page
runs or reads another file."""
import concurrent.futures
import os
import re
import unittest

from hostile_e2e import FullStack, connect, tls_context

# What only a page's source holds (the pages print none of it).
SOURCE = re.compile(rb"<\?php|#!/usr/bin/php-cgi|show_vars\(|function show_vars")
SECRET = b"outside-the-root-7f3a"


def fetch(path, port, tls):
    """(status, content type, body) of a GET on a connection of its own."""
    s = connect(port, timeout=15)
    if tls:
        s = tls_context().wrap_socket(s)
    s.sendall(f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode())
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    status = lines[0].split(" ")[1] if " " in lines[0] else lines[0]
    ctype = next((l.split(":", 1)[1].strip() for l in lines[1:]
                  if l.lower().startswith("content-type:")), None)
    location = next((l.split(":", 1)[1].strip() for l in lines[1:]
                     if l.lower().startswith("location:")), "")
    if status == "302" and "servererror.php?code=" in location:
        status = "302 code=" + location.rsplit("=", 1)[1]
    return status, ctype, body


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = FullStack(cls.addClassCleanup)
        doc = cls.doc = cls.stack.tmp + "/doc"
        outside = cls.stack.tmp + "/outside"
        os.mkdir(outside)
        with open(outside + "/secret", "wb") as f:
            f.write(SECRET + b"\n")
        # Every page file, by its name and through links: a link to each
        # file, and a link to the root itself (a path through a directory).
        cls.pages = []
        for top, _, files in os.walk(doc):
            for name in files:
                rel = os.path.relpath(os.path.join(top, name), doc)
                with open(os.path.join(doc, rel), "rb") as f:
                    if SOURCE.search(f.read()):
                        cls.pages.append(rel)
        assert {"login", "error", "_vars.inc", "index.php"} <= set(cls.pages), cls.pages
        for rel in list(cls.pages):
            link = rel.replace("/", "-") + "-link"
            os.symlink(os.path.join(doc, rel), os.path.join(doc, link))
        os.symlink(".", doc + "/same")
        os.symlink("/etc", doc + "/etcdir")
        os.symlink(outside, doc + "/outside")

    def both(self, paths):
        """{path: the answers over plain HTTP and TLS}, a few at a time;
        none holds a source."""
        jobs = [(p, port, tls) for p in paths
                for port, tls in ((self.stack.port, False), (self.stack.tls_port, True))]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            got = list(pool.map(lambda j: fetch(*j), jobs))
        out = {}
        for (path, _, tls), (status, ctype, body) in zip(jobs, got):
            self.assertIsNone(SOURCE.search(body), (tls, path, status, body[:200]))
            out.setdefault(path, []).append((status, ctype, body))
        return out

    def test_every_page_answers_alike_on_both_protocols(self):
        paths = ["/", "/login", "/error", "/ph/", "/dynamic-vpn/"]
        for rel in self.pages:
            paths += ["/" + rel, "/" + rel.replace("/", "-") + "-link", "/same/" + rel]
        answers = self.both(dict.fromkeys(paths))
        for path, (plain, tls) in answers.items():
            self.assertEqual(plain[:2], tls[:2], path)
        # The pages run on both: TLS gets the page, not its file.
        for path, page in (("/login", b"PAGE=login"), ("/error", b"PAGE=error"),
                           ("/dynamic-vpn/", b"PAGE=error")):
            for status, ctype, body in answers[path]:
                self.assertEqual((status, ctype.split(";")[0]), ("200", "text/html"), path)
                self.assertIn(page, body, path)

    def test_extra_path_runs_and_reads_no_other_file(self):
        cases = {"/" + page + extra: (page, extra) for page in ("login", "error")
                 for extra in ("/env.php", "/index.php", "/_vars.inc", "/error", "/login",
                               "/etcdir/passwd", "/outside/secret", "/same/env.php",
                               "/../../etc/passwd", "/%2e%2e/outside/secret")}
        for path, answers in self.both(cases).items():
            page, extra = cases[path]
            for status, ctype, body in answers:
                self.assertNotIn(b"root:", body, path)
                self.assertNotIn(SECRET, body, path)
                ran = re.findall(rb"PAGE=(\w+)", body)
                self.assertIn(ran, ([], [page.encode()]), (path, status))
                if ran:
                    # The program is told the extra path, never a file
                    # that it names.
                    self.assertIn(b"PATH_INFO=" + extra.encode(), body, path)


if __name__ == "__main__":
    unittest.main()
