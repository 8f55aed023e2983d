"""Start webmand, or its test host, for end-to-end tests on loopback ports
held for them.

A port is found by binding to port 0 and stays bound (with SO_REUSEADDR, as
the daemon's listener has, but never listening) for as long as the test uses
it. The system hands a bound port to no other socket, so no other test run in
parallel can take it between the choice and the daemon's own bind, and a
daemon restarted on the same port finds it still reserved."""
import fcntl
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

SRC = os.environ.get("QUARN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
BIN = os.environ.get("QUARN_BINARY_DIR", os.path.join(SRC, "build"))
WEBMAND = os.path.join(BIN, "webmand", "webmand")
TESTHOST = os.path.join(BIN, "webmand", "tests", "webmand-testhost")
FIXTURES = os.path.join(SRC, "tests", "fixtures")
DOCROOT = os.path.join(FIXTURES, "docroot")
CGI_BIN = os.path.join(FIXTURES, "cgi-bin")
CONNCAP = os.path.join(SRC, "tests", "tools", "conncap.py")


class Ports:
    """Loopback ports reserved for a test until close()."""

    def __init__(self, count=1):
        self._socks = []
        for _ in range(count):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", 0))
            self._socks.append(s)
        self.numbers = [s.getsockname()[1] for s in self._socks]

    def close(self):
        for s in self._socks:
            s.close()
        self._socks = []


class Daemon:
    """A daemon process under test on reserved ports.

    `command` gives the argument list for the port numbers. Output goes to a
    log file (output="log", read with logtext()) or to two pipes
    (output="pipes", read with ended()). Ports given by the caller stay the
    caller's; otherwise the daemon reserves its own and frees them on stop()."""

    def __init__(self, command, ports=1, output="log"):
        self._own = not isinstance(ports, Ports)
        self.ports = Ports(ports) if self._own else ports
        self.port = self.ports.numbers[0]
        self.tls_port = self.ports.numbers[1] if len(self.ports.numbers) > 1 else 0
        self.log = None
        if output == "log":
            self.log = tempfile.TemporaryFile("w+")
            self.proc = subprocess.Popen(command(self.ports.numbers), stdout=self.log,
                                         stderr=subprocess.STDOUT)
        else:
            self.proc = subprocess.Popen(command(self.ports.numbers), stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)

    def serving(self, timeout=10):
        """True once every port accepts a connection; False if the daemon
        ended or the time ran out first."""
        deadline = time.monotonic() + timeout
        waiting = list(self.ports.numbers)
        while waiting and time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", waiting[0]), timeout=1).close()
                waiting.pop(0)
            except OSError:
                time.sleep(0.05)
        return not waiting

    def started(self):
        """Wait until serving; otherwise stop and raise with the log."""
        if not self.serving():
            text = self.logtext()
            self.stop()
            raise RuntimeError("daemon did not start: " + text)
        return self

    def ended(self, timeout=10):
        """(status, stdout, stderr) once the daemon ends, or None when it
        still runs after timeout (it is stopped then)."""
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            return None
        return self.proc.returncode, out, err

    def url(self, path, tls=False):
        if tls:
            return f"https://127.0.0.1:{self.tls_port}{path}"
        return f"http://127.0.0.1:{self.port}{path}"

    def logtext(self):
        if self.log is None or self.log.closed:
            return ""
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate(timeout=10)
        if self.log is not None:
            self.log.close()
        if self._own:
            self.ports.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def webmand(args=(), docroot=DOCROOT):
    """webmand serving docroot on a reserved port, given on its command line."""
    return Daemon(lambda p: [WEBMAND, *args, "127.0.0.1", str(p[0]), docroot]).started()


def ok_conf(port, tmp):
    """tests/conf/ok.conf on the given port, with the log and uploads in tmp."""
    with open(os.path.join(SRC, "tests", "conf", "ok.conf")) as f:
        text = f.read()
    text = text.replace("Listen 127.0.0.1:18080", f"Listen 127.0.0.1:{port}")
    text = text.replace("ServerRoot .", f"ServerRoot {SRC}")
    text = text.replace("UploadDir /tmp/c", f"UploadDir {tmp}/up")
    text = text.replace("ErrorLog stderr", f"ErrorLog {tmp}/error.log:3")
    assert f"Listen 127.0.0.1:{port}" in text and f"{tmp}/up" in text
    return text


def webmand_config(path, ports):
    """webmand on a configuration file naming the reserved ports; it may end
    (a failed check) or serve."""
    return Daemon(lambda p: [WEBMAND, "--config", path], ports, output="pipes")


def testhost(docroot, directives=(), tls=False, timeout_ms=None, level=4):
    """webmand's stages (webmand-testhost) configured by directive lines, on
    a plain and optionally a TLS listener."""

    def command(p):
        args = [TESTHOST, "127.0.0.1", str(p[0]), docroot, "-v", str(level)]
        if tls:
            args += ["--tls-port", str(p[1])]
        if timeout_ms:
            args += ["--timeout", str(timeout_ms)]
        return args + list(directives)

    return Daemon(command, 2 if tls else 1).started()


def curl(*args, timeout=20):
    r = subprocess.run(["curl", "-s", "--max-time", "10", *args], capture_output=True, timeout=timeout)
    return r.stdout.decode(errors="replace")


def header(text, name):
    for line in text.split("\r\n"):
        if line.lower().startswith(name.lower() + ":"):
            return line.split(":", 1)[1].strip()
    return None


def make_pki(directory):
    """CA, a server certificate for 127.0.0.1 and a client certificate,
    plus a client certificate from a second, untrusted CA, copied into
    directory. Five RSA keys take seconds of processor time: they are made
    once per build tree (and again after 12 hours, the certificates being
    valid for two days) and shared by every test that asks."""
    cache = os.path.join(BIN, "tests", "pki")
    os.makedirs(os.path.dirname(cache), exist_ok=True)
    with open(cache + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        stamp = os.path.join(cache, "made")
        if not os.path.exists(stamp) or time.time() - os.path.getmtime(stamp) > 12 * 3600:
            fresh = tempfile.mkdtemp(dir=os.path.dirname(cache))
            new_pki(fresh)
            open(os.path.join(fresh, "made"), "w").close()
            shutil.rmtree(cache, ignore_errors=True)
            os.rename(fresh, cache)
    for name in os.listdir(cache):
        if name != "made":
            shutil.copy(os.path.join(cache, name), directory)
    return {n: os.path.join(directory, n) for n in os.listdir(directory)}


def new_pki(directory):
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


class TlsTestCase(unittest.TestCase):
    """Tests against the test host's TLS listener, with a PKI (make_pki)
    made once per class."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.pki = make_pki(cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def host(self, *directives, level=4):
        base = ["SSLEngine on", f"SSLCertificateFile {self.pki['server.crt']}",
                f"SSLCertificateKeyFile {self.pki['server.key']}",
                f"ScriptAlias /cgi-bin/ {CGI_BIN}"]
        return testhost(DOCROOT, base + list(directives), tls=True, level=level)
