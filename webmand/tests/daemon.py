"""Start webmand on a free loopback port for end-to-end tests."""
import os
import socket
import subprocess
import tempfile
import time

SRC = os.environ.get("QUARN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
BIN = os.environ.get("QUARN_BINARY_DIR", os.path.join(SRC, "build"))
WEBMAND = os.path.join(BIN, "webmand", "webmand")
DOCROOT = os.path.join(SRC, "tests", "fixtures", "docroot")
CONNCAP = os.path.join(SRC, "tests", "tools", "conncap.py")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Daemon:
    def __init__(self, docroot=DOCROOT, args=()):
        self.port = free_port()
        self.log = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen([WEBMAND, *args, "127.0.0.1", str(self.port), docroot],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        raise RuntimeError("webmand did not start: " + self.logtext())

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def logtext(self):
        if self.log.closed:
            return ""
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def curl(*args, timeout=20):
    r = subprocess.run(["curl", "-s", "--max-time", "10", *args], capture_output=True, timeout=timeout)
    return r.stdout.decode(errors="replace")


def header(text, name):
    for line in text.split("\r\n"):
        if line.lower().startswith(name.lower() + ":"):
            return line.split(":", 1)[1].strip()
    return None
