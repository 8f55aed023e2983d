"""Start webmand's stages (webmand-testhost) with directive lines on free
loopback ports; a CA and certificates made with the openssl command."""
import os
import subprocess
import tempfile

from daemon import BIN, SRC, free_port

TESTHOST = os.path.join(BIN, "webmand", "tests", "webmand-testhost")
FIXTURES = os.path.join(SRC, "tests", "fixtures")
CGI_BIN = os.path.join(FIXTURES, "cgi-bin")


class TestHost:
    def __init__(self, docroot, directives=(), tls=False, timeout_ms=None, level=4):
        self.log = tempfile.TemporaryFile("w+")
        args = [TESTHOST, "127.0.0.1", str(free_port()), docroot, "-v", str(level)]
        if tls:
            args += ["--tls-port", str(free_port())]
        if timeout_ms:
            args += ["--timeout", str(timeout_ms)]
        self.proc = subprocess.Popen(args + list(directives), stdout=subprocess.PIPE,
                                     stderr=self.log, text=True)
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "ready":
            self.proc.wait(10)
            text = self.logtext()
            self.proc.stdout.close()
            self.log.close()
            raise RuntimeError("test host did not start: " + text)
        self.port, self.tls_port = int(line[1]), int(line[2])

    def url(self, path, tls=False):
        if tls:
            return f"https://127.0.0.1:{self.tls_port}{path}"
        return f"http://127.0.0.1:{self.port}{path}"

    def logtext(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stdout.close()
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def make_pki(directory):
    """CA, a server certificate for 127.0.0.1 and a client certificate,
    plus a client certificate from a second, untrusted CA."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)

    with open(os.path.join(directory, "ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    for ca in ("ca", "other-ca"):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key", "-out",
            f"{ca}.crt", "-days", "2", "-subj", f"/CN=Test {ca}")
    for name, ca, ext in (("server", "ca", True), ("client", "ca", False),
                          ("stranger", "other-ca", False)):
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out",
            f"{name}.csr", "-subj", "/CN=127.0.0.1" if ext else f"/CN={name}")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-out", f"{name}.crt", "-days", "2",
            *(["-extfile", "ext"] if ext else []))
    return {n: os.path.join(directory, n) for n in os.listdir(directory)}
