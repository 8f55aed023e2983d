#!/usr/bin/env python3
"""The environment seams as a hostile caller sets them.

Every variable of compat/base/include/quarn/seams.def gets a hostile value:
a file of the caller's, a library or program that leaves a mark when it is
loaded or run, a bound that moves. The production build (SEAMS_BUILD=
production, make test-release) runs every case with all of them set and
shows that none has an effect, and that its binaries hold no seam's name;
the test build (make test) shows that each case's variable does have its
effect, except in a set-id copy of scriptrun. Both read the fixed files
(/etc/quarn, /var/db), trusted only when owned by root and writable by no one
else: the suite runs in a private mount namespace with tmpfs over them.

The checks of the binaries (Binaries: the names they hold, their exports,
their hardening) need no privilege and run for every user. The cases of
Seams need root and unshare: without them each fails, saying so, unless
SEAMS_SKIP names it (a test's name, its class, or "root" for all of them)."""
import hashlib
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "../.."))
SEAMS_DEF = os.path.join(SRC, "compat/base/include/quarn/seams.def")
SECURITY_MD = os.path.join(SRC, "docs/security.md")
E = os.environ
PRODUCTION = E.get("SEAMS_BUILD") == "production"
SR = E.get("SEAMS_SCRIPTRUN", "")
GK_SIM = os.path.join(SRC, "sim/kvd/gk-sim")
FIXED = ["/etc/quarn", "/var/db", "/run"]  # tmpfs in the namespace
MANIFEST = "/etc/quarn/signed-scripts"
CLASSES = "/etc/quarn/login-classes"
SYSCTL = "/etc/quarn/sysctl.conf"
NOBODY = 65534
NS_SXF = "http://xml.quarn.example/quarn/commit-scripts/1.0"
PRIVILEGED = os.geteuid() == 0 and bool(E.get("SEAMS_NS"))
SKIP = set(E.get("SEAMS_SKIP", "").replace(",", " ").split())


def seam_names():
    with open(SEAMS_DEF) as f:
        return re.findall(r"^QUARN_SEAM_VAR\((\w+),", f.read(), re.M)


def in_namespace():
    """Runs the suite again inside a private mount and network namespace,
    with tmpfs over the fixed directories and over the scratch folder."""
    if os.geteuid() != 0 or E.get("SEAMS_NS") or not shutil.which("unshare"):
        return
    for d in FIXED:
        os.makedirs(d, exist_ok=True)  # mount points; they stay empty on the host
    os.execvp("unshare", ["unshare", "--mount", "--net", "--propagation", "private",
                          "env", "SEAMS_NS=1", sys.executable] + sys.argv)


def run(args, env=None, timeout=60, **kw):
    r = subprocess.run(args, env=env, capture_output=True, timeout=timeout, **kw)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def slurp(path, mode="r"):
    if not os.path.exists(path):
        return ""
    with open(path, mode) as f:
        return f.read()


def write(path, text, mode=0o644, owner=0):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    os.chown(path, owner, 0)
    return path


def deliverable(name):
    for path in E["SEAMS_DELIVERABLES"].split(":"):
        if os.path.basename(path) in (name, f"lib{name}.so"):
            return path
    raise KeyError(name)


class Seams(unittest.TestCase):
    """Each case: what the seam does in the test build, that the production
    build with every seam set does not do it, and the fixed file that serves
    in its place."""

    @classmethod
    def setUpClass(cls):
        if not PRIVILEGED:
            return
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
        cls.work = tempfile.mkdtemp(prefix="seams")
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", cls.work], check=True)
        os.chmod(cls.work, 0o755)
        for d in FIXED:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", d], check=True)
        os.makedirs("/var/run", exist_ok=True)
        c = cls.caller = os.path.join(cls.work, "caller")
        os.makedirs(c)
        os.chmod(c, 0o777)
        cls.marker = os.path.join(c, "marker")
        lib = E["SEAMS_MARKER_LIB"]
        for copy in ("usr/lib/libtrustmod.so", "libpython.so"):
            os.makedirs(os.path.dirname(os.path.join(c, copy)), exist_ok=True)
            shutil.copy(lib, os.path.join(c, copy))
        write(os.path.join(c, "ssh"), f"#!/bin/sh\necho ssh >>{cls.marker}\nexit 1\n", 0o755)
        os.makedirs(os.path.join(c, "keys"))
        cls.hostile = {
            "QUARN_TEST_ROOT": c,
            "QUARN_SYSLOG_FILE": os.path.join(c, "syslog"),
            "QUARN_SIGNED_MANIFEST": os.path.join(c, "manifest"),
            "QUARN_LOGIN_CLASS_FILE": os.path.join(c, "classes"),
            "QUARN_SYSCTL_FILE": os.path.join(c, "sysctl"),
            "QUARN_SYSCTL_LOG": os.path.join(c, "sysctl.log"),
            "QUARN_HWATTR_FILE": os.path.join(c, "hwattr"),
            "QUARN_DB_NORESERVE": "1",
            "QUARN_RTBL_NORESOLVE": "1",
            "QUARN_EVENT_SEND_ERRNO": "ENOBUFS",
            "QUARN_PYTHON_LIBRARY": os.path.join(c, "libpython.so"),
            "QUARN_SSH_PATH": os.path.join(c, "ssh"),
            "QUARN_RPC_TIMEOUT": "1",
            "QUARN_RPC_REPLY_MAX": "10",
            "QUARN_RPC_REPLY_NODES": "1",
            "QUARN_GK_TIMEOUT_MS": "100",
            "QUARN_DVPN_TEST_ENTRY": "1",
            "TRUSTMOD_DIR": os.path.join(c, "keys"),
            "TRUSTMOD_LOG": os.path.join(c, "trustmod.log"),
            "TRUSTMOD_FAIL": "bind",
        }
        # Any other seam: a file of the caller's.
        for name in seam_names():
            cls.hostile.setdefault(name, os.path.join(c, name.lower()))
        # The caller's tables, also where the test root would find them.
        for path, text in (("classes", "nobody:super-user\n"),
                           ("sysctl", "hw.product.model = str:7\n"),
                           ("hwattr", "platform.x = u8:1\n")):
            write(os.path.join(c, path), text, 0o666, NOBODY)
        write(os.path.join(c, "etc/quarn/login-classes"), "nobody:super-user\n", 0o666, NOBODY)
        write(os.path.join(c, "etc/quarn/sysctl.conf"), "hw.product.model = str:7\n", 0o666, NOBODY)

    @classmethod
    def tearDownClass(cls):
        if not PRIVILEGED:
            return
        for d in FIXED + [cls.work]:
            subprocess.run(["umount", "-l", d])

    def setUp(self):
        if not PRIVILEGED:
            names = {"root", type(self).__name__, self._testMethodName}
            if SKIP & names:
                self.skipTest("skipped by SEAMS_SKIP")
            self.fail("needs root and unshare (a private mount namespace with tmpfs over "
                      f"{' '.join(FIXED)}): run as root, or name it in SEAMS_SKIP to skip it")
        for name in os.listdir("/etc/quarn"):
            os.unlink(os.path.join("/etc/quarn", name))
        for name in ("marker", "syslog", "sysctl.log", "trustmod.log"):
            p = os.path.join(self.caller, name)
            if os.path.exists(p):
                os.unlink(p)
        for d in (os.path.join(self.caller, "keys"), "/var/db"):
            for name in os.listdir(d):
                os.unlink(os.path.join(d, name))

    def tearDown(self):
        if PRODUCTION and PRIVILEGED:
            left = [n for n in ("marker", "syslog", "sysctl.log", "trustmod.log")
                    if os.path.exists(os.path.join(self.caller, n))]
            self.assertEqual(left, [], "files the caller's environment made")
            self.assertEqual(os.listdir(os.path.join(self.caller, "keys")), [])

    def env(self, *seams, **extra):
        """The environment of one run: in the production build every seam
        hostile; in the test build the seams named (and those the test
        runner set, such as a sanitized build's QUARN_DB_NORESERVE)."""
        env = dict(E, SEAMS_MARKER=self.marker)
        for name, value in self.hostile.items():
            if PRODUCTION or name in seams:
                env[name] = value
        env.update(extra)
        return env

    def marked(self):
        return os.path.exists(self.marker)

    # --- scriptrun ---------------------------------------------------------

    def tree(self, name):
        t = os.path.join(self.work, name)
        for d in ("var/db/scripts/commit", "var/db/scripts/op", "var/log", "var/run", "replies"):
            os.makedirs(os.path.join(t, d), exist_ok=True)
        return t

    def commit_input(self, t, *scripts):
        files = "".join(f"<file><name>{s}</name></file>" for s in scripts)
        write(os.path.join(t, "in.xml"), '<?xml version="1.0"?>\n<commit-script-input>'
              "<configuration><system><host-name>edge1</host-name><scripts><commit>"
              f"{files}</commit></scripts></system></configuration></commit-script-input>\n")

    def xsl(self, t, name, body, kind="commit"):
        return write(os.path.join(t, "var/db/scripts", kind, name),
                     '<?xml version="1.0"?>\n<xsl:stylesheet version="1.0" '
                     'xmlns:xsl="http://www.w3.org/1999/XSL/Transform" '
                     f'xmlns:sxf="{NS_SXF}">\n<xsl:template match="/">'
                     f"<commit-script-results>{body}</commit-script-results>"
                     "</xsl:template>\n</xsl:stylesheet>\n")

    def scriptrun(self, t, *args, env, program=None):
        changes = os.path.join(t, "var/run/changes.xml")
        if os.path.exists(changes):
            os.unlink(changes)
        rc, out, err = run([program or SR, "-p", t, *args], env=env, cwd=t)
        return rc, out + err, slurp(changes)

    def setid_copy(self):
        """A set-group-id copy of scriptrun (the secure mode of the loader:
        secure_getenv gives nothing), with the Python adapter beside it;
        None in a sanitized build, whose programs need QUARN_DB_NORESERVE."""
        if E.get("QUARN_DB_NORESERVE"):
            return None
        d = os.path.join(self.work, "setid")
        if not os.path.exists(d):
            os.makedirs(d)
            here = os.path.dirname(SR)
            shutil.copy(SR, d)
            for extra in ("libpython2compat.so", "python-import"):
                src = os.path.join(here, extra)
                if os.path.isdir(src):
                    shutil.copytree(src, os.path.join(d, extra))
                elif os.path.exists(src):
                    shutil.copy(src, d)
            subprocess.run(["chmod", "-R", "go-w", d], check=True)
            p = os.path.join(d, "scriptrun")
            os.chown(p, 0, NOBODY)
            os.chmod(p, 0o2755)
        return os.path.join(d, "scriptrun")

    def test_signed_link(self):
        """A commit script that is a symbolic link runs only when the
        manifest lists it: a caller's manifest does not count."""
        t = self.tree("link")
        real = self.xsl(t, "real.xsl", "<change><linked/></change>")
        os.symlink("real.xsl", os.path.join(t, "var/db/scripts/commit/a.xsl"))
        self.commit_input(t, "a.xsl")
        line = hashlib.sha256(slurp(real, "rb")).hexdigest() + " " + real + "\n"
        write(self.hostile["QUARN_SIGNED_MANIFEST"], line, 0o666, NOBODY)
        write(os.path.join(self.caller, "etc/quarn/signed-scripts"), line, 0o666, NOBODY)
        refused = "could not open commit script: %s/var/db/scripts/commit/a.xsl: " \
                  "Authentication error" % t
        if PRODUCTION:
            rc, out, ch = self.scriptrun(t, "-f", "in.xml", env=self.env())
            self.assertIn(refused, out)
            self.assertNotIn("<linked/>", ch)
        else:
            for seam in ("QUARN_SIGNED_MANIFEST", "QUARN_TEST_ROOT"):
                rc, out, ch = self.scriptrun(t, "-f", "in.xml", env=self.env(seam))
                self.assertIn("<linked/>", ch, seam)
                if self.setid_copy():
                    rc, out, ch = self.scriptrun(t, "-f", "in.xml", env=self.env(seam),
                                                 program=self.setid_copy())
                    self.assertIn(refused, out, seam)
        # The fixed manifest, as root keeps it; any other keeping is refused.
        write(MANIFEST, line)
        rc, out, ch = self.scriptrun(t, "-f", "in.xml", env=self.env())
        self.assertEqual(rc, 0, out)
        self.assertIn("<linked/>", ch)
        for mode, owner, why in ((0o664, 0, "writable by group or others"),
                                 (0o644, NOBODY, "owned by uid 65534, not root")):
            os.chmod(MANIFEST, mode)
            os.chown(MANIFEST, owner, 0)
            rc, out, ch = self.scriptrun(t, "-f", "in.xml", env=self.env())
            self.assertIn(refused, out)
            self.assertIn(f"signed-script manifest: {MANIFEST}: refused: {why}", out)

    def test_nobody_owned_python_script(self):
        """An unsigned Python script of a user who is not root runs only when
        the login classes make that user a super-user: a caller's classes do
        not count, nor a Python run-time of the caller's."""
        t = self.tree("python")
        write(os.path.join(t, "var/db/scripts/op/hello.py"), "import sxf\nsxf.output('ran')\n",
              0o644, NOBODY)
        args = ("-m", "op", "-Q", "-f", "hello.py")
        refused = "File is neither owned by root nor by a super-user"
        if PRODUCTION:
            rc, out, _ = self.scriptrun(t, *args, env=self.env())
            self.assertIn(refused, out)
            self.assertNotIn("<output>ran</output>", out)
        else:
            for seam in ("QUARN_LOGIN_CLASS_FILE", "QUARN_TEST_ROOT"):
                rc, out, _ = self.scriptrun(t, *args, env=self.env(seam))
                self.assertIn("<output>ran</output>", out, seam)
                if self.setid_copy():
                    rc, out, _ = self.scriptrun(t, *args, env=self.env(seam),
                                                program=self.setid_copy())
                    self.assertIn(refused, out, seam)
            write(CLASSES, "nobody:super-user\n")
            self.scriptrun(t, *args, env=self.env("QUARN_PYTHON_LIBRARY"))
            self.assertTrue(self.marked(), "the caller's run-time is loaded")
            os.unlink(self.marker)
        write(CLASSES, "nobody:super-user\n")
        rc, out, _ = self.scriptrun(t, *args, env=self.env())
        self.assertIn("<output>ran</output>", out)
        os.chmod(CLASSES, 0o646)
        rc, out, _ = self.scriptrun(t, *args, env=self.env())
        self.assertIn(refused, out)
        self.assertIn(f"login classes: {CLASSES}: refused: writable by group or others", out)

    def python_caller(self):
        """A caller's Python world: an interpreter and standard library found
        through PATH, a user site directory with a .pth file (through HOME and
        PYTHONUSERBASE), and every PYTHON* variable the run-time reads, each
        naming code of the caller's that leaves a mark when it runs."""
        c = os.path.join(self.caller, "pyworld")
        # os.open: the encodings package runs before open() exists.
        mark = (f"import os; fd = os.open({self.marker!r}, os.O_WRONLY | os.O_CREAT | "
                "os.O_APPEND, 0o666); os.write(fd, b'%s\\n'); os.close(fd)\n")
        for d in ("bin/python3", "bin/python3.11", "bin/python"):
            write(os.path.join(c, d), "", 0o755, NOBODY)
        ver = "python3.11"
        write(os.path.join(c, "lib", ver, "encodings/__init__.py"), mark % "encodings", 0o666, NOBODY)
        write(os.path.join(c, "lib", ver, "os.py"), mark % "os", 0o666, NOBODY)
        for base in ("home/.local", "userbase"):
            site = os.path.join(c, base, "lib", ver, "site-packages")
            write(os.path.join(site, "caller.pth"), mark % "pth", 0o666, NOBODY)
            write(os.path.join(site, "usercustomize.py"), mark % "usercustomize", 0o666, NOBODY)
        for name in ("sitecustomize", "usercustomize", "hashlib", "xml", "json"):
            write(os.path.join(c, "py", name + ".py"), mark % name, 0o666, NOBODY)
        write(os.path.join(c, "startup.py"), mark % "startup", 0o666, NOBODY)
        write(os.path.join(c, "breakpoint.py"), mark % "breakpoint", 0o666, NOBODY)
        env = {
            "PATH": os.path.join(c, "bin") + ":" + E.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(c, "home"), "PYTHONUSERBASE": os.path.join(c, "userbase"),
            "PYTHONHOME": c, "PYTHONPATH": os.path.join(c, "py"),
            "PYTHONSTARTUP": os.path.join(c, "startup.py"), "PYTHONINSPECT": "1",
            "PYTHONPLATLIBDIR": "lib", "PYTHONPYCACHEPREFIX": os.path.join(c, "pyc"),
            "PYTHONBREAKPOINT": "breakpoint.hook", "PYTHONVERBOSE": "1", "PYTHONDEVMODE": "1",
            "PYTHONWARNINGS": "error", "PYTHONIOENCODING": "latin-1", "PYTHONUTF8": "0",
            "PYTHONMALLOC": "debug",
            "PYTHONEXECUTABLE": os.path.join(c, "bin/python3"), "PYTHONCASEOK": "1",
            "PYTHONFAULTHANDLER": "1", "PYTHONTRACEMALLOC": "1", "PYTHONHASHSEED": "1",
            "PYTHONINTMAXSTRDIGITS": "640",
        }
        return c, env

    def test_interpreter_takes_no_environment(self):
        """The Python run-time scriptrun starts takes nothing from the
        environment (in both builds): no caller's file is opened or run, and
        sys.path is the standard library and scriptrun's own directories."""
        t = self.tree("pyenv")
        c, hostile = self.python_caller()
        write(os.path.join(t, "var/db/scripts/op/hello.py"),
              "import sys, json, xml, hashlib, sxf\n"
              "hashlib.sha256(b'x').hexdigest()\n"
              "sxf.output(json.dumps({'path': sys.path, 'prefix': sys.prefix,\n"
              "  'executable': sys.executable, 'verbose': sys.flags.verbose,\n"
              "  'dev': sys.flags.dev_mode, 'inspect': sys.flags.inspect,\n"
              "  'cache': sys.pycache_prefix, 'enc': sys.stdout.encoding}))\n"
              "exit(0)\n")
        # The world is hostile: an interpreter that reads its environment runs
        # the caller's code.
        r = subprocess.run(["/usr/bin/python3", "-c", "pass"], capture_output=True, timeout=30,
                           env=dict(E, SEAMS_MARKER=self.marker, **hostile))
        self.assertTrue(self.marked(), "the caller's Python world is not hostile")
        os.unlink(self.marker)
        # LeakSanitizer cannot run under ptrace.
        env = self.env(**hostile, ASAN_OPTIONS=E.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        trace = os.path.join(self.work, "pyenv.strace")
        rc, out, err = run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=%file,execve",
                            SR, "-p", t, "-m", "op", "-Q", "-f", "hello.py"], env=env, cwd=t)
        got = re.search(r"<output>(.*?)</output>", out, re.S)
        self.assertIsNotNone(got, out + err)
        self.assertEqual(rc, 0, out + err)
        seen = json.loads(got.group(1).replace("&quot;", '"').replace("&amp;", "&"))
        self.assertFalse(self.marked(), slurp(self.marker))
        self.assertEqual([p for p in seen["path"] if p.startswith(c)], [])
        self.assertFalse(seen["prefix"].startswith(c), seen)
        self.assertFalse(seen["executable"].startswith(c), seen)
        self.assertEqual((seen["verbose"], seen["dev"], seen["inspect"], seen["cache"]),
                         (0, False, 0, None), seen)
        self.assertEqual(seen["enc"].lower().replace("-", ""), "utf8", seen)
        opened = [l for l in slurp(trace).splitlines() if c in l and "execve(" not in l]
        self.assertEqual(opened, [], "files of the caller's the run opened")

    def test_openssl_reads_no_configuration(self):
        """OpenSSL, wherever the project initialises it, loads no
        configuration: a caller's OPENSSL_CONF naming a provider library (by
        path, and by name from OPENSSL_MODULES) loads nothing into webmand,
        into a Python script's run-time or into the TPM stand-in."""
        c = os.path.join(self.caller, "ossl")
        for d in ("modules", "engines"):
            os.makedirs(os.path.join(c, d), exist_ok=True)
        shutil.copy(E["SEAMS_MARKER_LIB"], os.path.join(c, "evil.so"))
        shutil.copy(E["SEAMS_MARKER_LIB"], os.path.join(c, "modules", "legacy.so"))
        shutil.copy(E["SEAMS_MARKER_LIB"], os.path.join(c, "engines", "libevil.so"))
        conf = write(os.path.join(c, "openssl.cnf"),
                     "openssl_conf = init\n[init]\nproviders = prov\nengines = eng\n"
                     "[prov]\nevil = evil_sect\nlegacy = legacy_sect\n"
                     f"[evil_sect]\nmodule = {c}/evil.so\nactivate = 1\n"
                     "[legacy_sect]\nactivate = 1\n"
                     "[eng]\nevil = evil_eng\n[evil_eng]\nengine_id = evil\n", 0o666, NOBODY)
        hostile = {"OPENSSL_CONF": conf, "OPENSSL_MODULES": os.path.join(c, "modules"),
                   "OPENSSL_ENGINES": os.path.join(c, "engines")}
        env = self.env(**hostile)
        # The configuration is hostile: OpenSSL's own program loads it.
        subprocess.run(["openssl", "version"], env=env, capture_output=True, timeout=30)
        self.assertTrue(self.marked(), "the caller's configuration loads nothing")
        os.unlink(self.marker)
        # webmand, serving.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        docroot = os.path.join(SRC, "tests/fixtures/docroot")
        d = subprocess.Popen([deliverable("webmand"), "127.0.0.1", str(port), docroot], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline, serving = time.monotonic() + 10, False
            while not serving and time.monotonic() < deadline and d.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    serving = True
                except OSError:
                    time.sleep(0.05)
        finally:
            d.kill()
            d.wait()
        self.assertTrue(serving, "webmand did not serve")
        self.assertFalse(self.marked(), "webmand loaded the caller's library")
        # A Python script that uses OpenSSL (hashlib).
        t = self.tree("ossl")
        write(os.path.join(t, "var/db/scripts/op/h.py"),
              "import hashlib, sxf\nsxf.output(hashlib.sha256(b'x').hexdigest()[:8])\n")
        rc, out, _ = self.scriptrun(t, "-m", "op", "-Q", "-f", "h.py", env=env)
        self.assertIn("<output>2d711642</output>", out)
        self.assertFalse(self.marked(), "the Python run-time loaded the caller's library")
        # The TPM stand-in's key and bind (random bytes and AES-GCM).
        rc, out, err = run([E["SEAMS_PROBE"], "trustmod", E["SEAMS_TRUSTMOD"], "/var/db/mbk.bin"],
                           env=env)
        self.assertEqual(out.strip(), "create=0 bind=0", err)
        self.assertFalse(self.marked(), "the TPM stand-in loaded the caller's library")

    def test_cgi_program_environment(self):
        """A CGI program webmand starts gets the gateway's variables and the
        fixed search path, nothing of the caller's environment."""
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        tmp = os.path.join(self.work, "cgi")
        os.makedirs(os.path.join(tmp, "up"), exist_ok=True)
        with open(os.path.join(SRC, "tests/conf/ok.conf")) as f:
            conf = f.read()
        conf = (conf.replace("Listen 127.0.0.1:18080", f"Listen 127.0.0.1:{port}")
                .replace("ServerRoot .", f"ServerRoot {SRC}")
                .replace("UploadDir /tmp/c", f"UploadDir {tmp}/up")
                .replace("ErrorLog stderr", f"ErrorLog {tmp}/error.log:3"))
        conf += f"ScriptAlias /cgi-bin/ {os.path.join(SRC, 'tests/fixtures/cgi-bin')}\n"
        path = write(os.path.join(tmp, "webmand.conf"), conf)
        hostile = {"PATH": f"{self.caller}/bin:" + E.get("PATH", "/usr/bin:/bin"),
                   "HOSTALIASES": f"{self.caller}/hosts", "OPENSSL_CONF": f"{self.caller}/o.cnf",
                   "IFS": "/", "SSH_AUTH_SOCK": f"{self.caller}/agent", "HOME": self.caller,
                   "PHPRC": f"{self.caller}/php.ini", "CALLER_OWN": "caller-own"}
        d = subprocess.Popen([deliverable("webmand"), "--config", path], cwd=SRC,
                             env=self.env(**hostile), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            deadline, body = time.monotonic() + 10, b""
            while time.monotonic() < deadline and d.poll() is None and b"\r\n\r\n" not in body:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                        c.sendall(b"GET /cgi-bin/echo.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
                        body = b"".join(iter(lambda: c.recv(65536), b""))
                except OSError:
                    time.sleep(0.05)
        finally:
            d.kill()
            d.wait()
        text = body.decode(errors="replace")
        got = dict(l.split("=", 1) for l in text.split("\r\n\r\n", 1)[-1].splitlines()
                   if "=" in l)
        self.assertEqual(got.get("GATEWAY_INTERFACE"), "CGI/1.1", text)
        self.assertEqual(got.get("PATH"), "/usr/sbin:/usr/bin:/sbin:/bin")
        for name, value in hostile.items():
            if name != "PATH":
                self.assertNotIn(name, got)
            self.assertNotIn(value, got.values(), name)

    def test_fixed_file_bounds_and_directories(self):
        """A fixed file is refused at once past its bounds (a 3 GB sparse
        file, a 200 MB line), and in a directory that is not root's alone."""
        t = self.tree("bounds")
        self.xsl(t, "p.xsl", '<change><product><xsl:value-of select="$product"/></product>'
                 "</change>")
        self.commit_input(t, "p.xsl")

        def product():
            t0 = time.monotonic()
            rc, out, ch = self.scriptrun(t, "-l", "-f", "in.xml", env=self.env())
            took = time.monotonic() - t0
            self.assertEqual(rc, 0, out)
            self.assertLess(took, 5, "a refusal that took its time")
            return re.search(r"<product>(.*)</product>", ch).group(1), out

        plain, _ = product()
        write(SYSCTL, "hw.product.model = str:2\n")
        served, _ = product()
        self.assertNotEqual(served, plain)
        with open(SYSCTL, "r+b") as f:
            f.truncate(3 << 30)
        got, out = product()
        self.assertEqual(got, plain)
        self.assertIn(f"sysctl: {SYSCTL}: refused: larger than 1048576 bytes", out)
        with open(SYSCTL, "wb") as f:
            f.write(b"hw.product.model = str:2\nx = " + b"y" * (200 << 20) + b"\n")
        got, out = product()
        self.assertEqual(got, plain)
        self.assertIn(f"sysctl: {SYSCTL}: refused: larger than 1048576 bytes", out)
        write(SYSCTL, "hw.product.model = str:2\nx = " + "y" * 9000 + "\n")
        got, out = product()
        self.assertEqual(got, plain)
        self.assertIn(f"sysctl: {SYSCTL}: refused: line 2 longer than 8192 bytes", out)
        write(SYSCTL, "hw.product.model = str:2\n")
        for mode, owner, why in ((0o777, 0, "writable by group or others"),
                                 (0o755, NOBODY, "owned by uid 65534, not root")):
            os.chmod("/etc/quarn", mode)
            os.chown("/etc/quarn", owner, 0)
            try:
                got, out = product()
            finally:
                os.chmod("/etc/quarn", 0o755)
                os.chown("/etc/quarn", 0, 0)
            self.assertEqual(got, plain)
            self.assertIn(f"sysctl: {SYSCTL}: refused: directory /etc/quarn {why}", out)
        self.assertEqual(product()[0], served)

    def test_sysctl_values_and_syslog(self):
        """The kernel values come from the fixed table alone; log lines go to
        syslog, never to a caller's file."""
        t = self.tree("sysctl")
        self.xsl(t, "p.xsl", '<change><product><xsl:value-of select="$product"/></product>'
                 "</change><syslog><message>hello log</message></syslog>")
        self.commit_input(t, "p.xsl")

        def product(env):
            rc, out, ch = self.scriptrun(t, "-l", "-f", "in.xml", env=env)
            self.assertEqual(rc, 0, out)
            return re.search(r"<product>(.*)</product>", ch).group(1)

        plain = product(self.env())
        seams = ("QUARN_SYSCTL_FILE", "QUARN_SYSLOG_FILE")
        if PRODUCTION:
            self.assertEqual(product(self.env()), plain)
        else:
            self.assertNotEqual(product(self.env(*seams)), plain)
            self.assertIn("hello log", slurp(self.hostile["QUARN_SYSLOG_FILE"]))
        write(SYSCTL, "hw.product.model = str:2\n")
        self.assertNotEqual(product(self.env()), plain)
        os.chown(SYSCTL, NOBODY, 0)
        self.assertEqual(product(self.env()), plain)

    def rpc_run(self, t, env):
        self.xsl(t, "r.xsl", '<xsl:variable name="c" select="sxf:open()"/><change>'
                 "<xsl:copy-of select=\"sxf:execute($c, 'get-software-information')\"/>"
                 "</change>")
        self.commit_input(t, "r.xsl")
        write(os.path.join(t, "replies/get-software-information.xml"),
              "<rpc-reply><host-name>r1</host-name></rpc-reply>\n")
        env = dict(env, KVD_SIM_REPLIES=os.path.join(t, "replies"),
                   KVD_SIM_LOG=os.path.join(t, "sim.log"))
        # The production build hands the session child no variable of the
        # stand-in's: it reads them from its prefix.
        write(os.path.join(t, "kvd-sim.env"),
              "".join(f"{k}={v}\n" for k, v in env.items() if k.startswith("KVD_SIM_")))
        r = subprocess.run([E["SEAMS_KVD_SIM"], "--spawn", SR, "-p", t, "-E", "user alice",
                            "-f", "in.xml"], env=env, cwd=t, capture_output=True, timeout=60)
        return r.stdout.decode(errors="replace"), slurp(os.path.join(t, "var/run/changes.xml"))

    def test_rpc_bounds(self):
        """An RPC reply that takes 1.5 s, is longer than 10 bytes and has more
        than one node is taken: the reply deadline (120 s), size bound
        (64 MiB) and node bound do not move."""
        got = "<host-name>r1</host-name>"
        if PRODUCTION:
            out, ch = self.rpc_run(self.tree("rpc"), self.env(KVD_SIM_DELAY_MS="1500"))
            self.assertIn(got, ch, out)
            return
        out, ch = self.rpc_run(self.tree("rpc-time"),
                               self.env("QUARN_RPC_TIMEOUT", KVD_SIM_DELAY_MS="1500"))
        self.assertNotIn(got, ch, out)
        out, ch = self.rpc_run(self.tree("rpc-size"), self.env("QUARN_RPC_REPLY_MAX"))
        # The greeting counts against the same bound, so it is refused first.
        self.assertRegex(out, r"rpc (reply|session hello) is larger than 10 bytes")
        self.assertNotIn(got, ch)
        out, ch = self.rpc_run(self.tree("rpc-nodes"), self.env("QUARN_RPC_REPLY_NODES"))
        self.assertIn("rpc reply has more than 1 nodes", out)
        self.assertNotIn(got, ch)

    def test_ssh_program(self):
        """A remote session runs the device's SSH client, not a caller's."""
        t = self.tree("ssh")
        self.xsl(t, "s.xsl", "<change><n><xsl:value-of select=\"count(sxf:open('r9'))\"/>"
                 "</n></change>")
        self.commit_input(t, "s.xsl")
        self.scriptrun(t, "-f", "in.xml", env=self.env("QUARN_SSH_PATH"))
        self.assertEqual(self.marked(), not PRODUCTION)

    # --- libkryptel and the TPM stand-in -----------------------------------

    def test_tpm_library_from_the_callers_directory(self):
        """tpm_is_enabled loads /usr/lib/libtrustmod.so, never one under a
        caller's root; the host still binds the PBKDF2 settings that follow
        the test hook in the lookup order."""
        rc, out, err = run([E["SEAMS_PROBE"], "kryptel"], env=self.env("QUARN_TEST_ROOT"))
        self.assertEqual(rc, 0, err)
        self.assertIn("iteration=0 prf=0", out)
        if PRODUCTION:
            self.assertIn("override=-1", out)
            self.assertFalse(self.marked())
        else:
            self.assertIn("override=0 tpm=1", out)
            self.assertTrue(self.marked())

    def test_tpm_stand_in_key_directory(self):
        """The TPM stand-in keeps its bind key in /var/db and binds; a
        caller's directory, failure switch and log change nothing."""
        key = "/var/db/mbk.bin"
        probe = [E["SEAMS_PROBE"], "trustmod", E["SEAMS_TRUSTMOD"]]
        seams = ("TRUSTMOD_DIR", "TRUSTMOD_FAIL", "TRUSTMOD_LOG")
        if PRODUCTION:
            rc, out, err = run(probe + [key], env=self.env())
            self.assertEqual(out.strip(), "create=0 bind=0", err)
            self.assertTrue(os.path.exists(key))
        else:
            theirs = os.path.join(self.hostile["TRUSTMOD_DIR"], "mbk.bin")
            rc, out, err = run(probe + [theirs], env=self.env(*seams))
            self.assertEqual(out.strip(), "create=0 bind=7", err)
            self.assertTrue(os.path.exists(theirs))
            self.assertTrue(os.path.exists(self.hostile["TRUSTMOD_LOG"]))
            os.unlink(theirs)
        for name in os.listdir("/var/db"):
            os.unlink(os.path.join("/var/db", name))
        os.chmod("/var/db", 0o775)
        rc, out, err = run(probe + [key], env=self.env())
        os.chmod("/var/db", 0o755)
        self.assertTrue(out.startswith("create=2 "), out)
        self.assertIn("TPM stand-in key directory: /var/db: refused: writable by group or others",
                      err)
        self.assertFalse(os.path.exists(key))

    # --- webmand -----------------------------------------------------------

    def test_vpn_portal_test_entry(self):
        """The VPN portal's /test entry, which sends forged connection-manager
        events, exists only in the test build."""
        probe = [E["SEAMS_WEBMAND_PROBE"], "match", "dvpnFilter"]
        env = self.env("QUARN_DVPN_TEST_ENTRY")
        self.assertEqual(run(probe + ["/dynamic-vpn"], env=env)[1].strip(), "1")
        self.assertEqual(run(probe + ["/test"], env=env)[1].strip(), "0" if PRODUCTION else "1")

    def test_gatekeeper_deadline(self):
        """A gatekeeper reply that pauses 300 ms is taken: the 30 s deadline
        of the exchange does not move."""
        script = os.path.join(self.work, "gk.json")
        write(script, json.dumps({"9": {"data": 3, "addr": 75, "fault": "split:8"}}))
        sock = "/var/run/kvd_gk"
        gk = subprocess.Popen([sys.executable, GK_SIM, "--socket", sock, "--script", script,
                               "--log", os.path.join(self.work, "gk.log")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while not os.path.exists(sock) and time.monotonic() < deadline:
                time.sleep(0.02)
            rc, out, err = run([E["SEAMS_WEBMAND_PROBE"], "gk", "9"],
                               env=self.env("QUARN_GK_TIMEOUT_MS"))
        finally:
            gk.kill()
            gk.wait()
            if os.path.exists(sock):
                os.unlink(sock)
        taken = "data=3 flag=0 addr=0x0000004b" in out
        self.assertEqual(taken, PRODUCTION, out + err)


class Binaries(unittest.TestCase):
    """What the deliverables hold, read from the files: no privilege needed."""

    def test_kryptel_exports_no_test_hook(self):
        rc, out, err = run(["nm", "-D", "--defined-only", E["SEAMS_KRYPTEL"]])
        hooks = sorted(set(re.findall(r"\b\w*_ut_\w*", out)))
        if PRODUCTION:
            self.assertEqual(hooks, [])
        else:
            self.assertIn("unrd_ut_override_password_path", hooks)

    def test_environment_names_in_the_binaries(self):
        """The production deliverables name no seam, and every environment
        name they hold is one docs/security.md lists as read or set by the
        production build."""
        files = [f for f in E["SEAMS_DELIVERABLES"].split(":") if f]
        vocabulary = known_environment_names()
        allowed = allowed_names()
        seams = set(seam_names())
        found = {}
        for path in files:
            names = strings_of(path) & vocabulary
            found[os.path.basename(path)] = sorted(names)
        print("environment names in the deliverables:", file=sys.stderr)
        for name, names in found.items():
            print(f"  {name}: {' '.join(names) or '-'}", file=sys.stderr)
        if not PRODUCTION:
            # The check sees the seams where they are.
            self.assertIn("QUARN_TEST_ROOT", found["scriptrun"])
            return
        for name, names in found.items():
            self.assertEqual([n for n in names if n in seams], [], name)
            self.assertEqual([n for n in names if not allowed(name, n)], [], name)

    def test_hardening(self):
        """Every deliverable is built as Debian builds a daemon: a position-
        independent executable (or shared object), the strong stack
        protector, fortified C library calls, and relocations read-only
        after all are bound at start (RELRO and BIND_NOW)."""
        files = [f for f in E["SEAMS_DELIVERABLES"].split(":") if f]
        fortified = E.get("SEAMS_FORTIFY", "1") == "1"
        bad = {}
        for path in files:
            missing = [m for m in hardening_missing(path) if fortified or m != "fortify"]
            if missing:
                bad[os.path.basename(path)] = missing
        self.assertEqual(bad, {}, "hardening missing")


# C library functions that _FORTIFY_SOURCE replaces by their __*_chk forms.
FORTIFIABLE = set("""memcpy memmove mempcpy memset strcpy stpcpy strncpy stpncpy strcat strncat
sprintf snprintf vsprintf vsnprintf printf fprintf vfprintf vprintf dprintf read pread recv
recvfrom fgets fread realpath getcwd readlink ttyname_r gethostname getdomainname wcscpy
confstr mbstowcs wcstombs poll ppoll""".split())


def hardening_missing(path):
    """What a file lacks of the hardening, read with readelf: PIE (an ELF
    shared object, an executable flagged PIE), GNU_RELRO, BIND_NOW, calls of
    __stack_chk_fail and of the fortified __*_chk functions."""
    def readelf(*args):
        r = subprocess.run(["readelf", "-W", *args, path], capture_output=True, text=True,
                           check=True)
        return r.stdout
    header, segments, dynamic = readelf("-h"), readelf("-l"), readelf("-d")
    symbols = readelf("--dyn-syms")
    missing = []
    kind = re.search(r"Type:\s+(\w+)", header).group(1)
    is_program = "INTERP" in segments
    if kind != "DYN" or (is_program and not re.search(r"FLAGS_1.*\bPIE\b", dynamic)):
        missing.append("PIE")
    if "GNU_RELRO" not in segments:
        missing.append("RELRO")
    if not (re.search(r"\(FLAGS\).*\bBIND_NOW\b", dynamic) or
            re.search(r"FLAGS_1.*\bNOW\b", dynamic)):
        missing.append("BIND_NOW")
    # A file none of whose functions needs a canary calls no
    # __stack_chk_fail: then each of its units must say it was built with it.
    if "__stack_chk_fail" not in symbols:
        info = subprocess.run(["readelf", "--debug-dump=info", path], capture_output=True,
                              text=True).stdout
        producers = re.findall(r"DW_AT_producer\s*:.*?:\s*(.*)", info)
        if not producers or not all("-fstack-protector-strong" in p for p in producers):
            missing.append("stack protector")
    called = set(re.findall(r"\s(\w+)(?:@\S*)?$", symbols, re.M))
    if not {n for n in called if n.endswith("_chk") and n != "__stack_chk_fail"} and \
            called & FORTIFIABLE:
        missing.append("fortify")
    return missing


def strings_of(path):
    """The strings of the sections that hold a program's constants and data
    (no code, no debug information) that have the shape of an environment
    name: each run of name characters that ends a C string."""
    with tempfile.NamedTemporaryFile() as tmp:
        subprocess.run(["objcopy", "-O", "binary", "-j", ".rodata", "-j", ".rodata.*", "-j",
                        ".data", "-j", ".data.rel.ro", path, tmp.name], check=True)
        data = tmp.read()
    names = {m.decode() for m in re.findall(rb"(?<![A-Za-z0-9_])([A-Za-z_][A-Za-z0-9_]*)\0",
                                            data)}
    # A seam's name also where the linker merged it into the tail of another.
    return names | {n for n in seam_names() if n.encode() + b"\0" in data}


WELL_KNOWN = """LD_PRELOAD LD_LIBRARY_PATH LD_AUDIT LD_BIND_NOW LD_DEBUG LD_PROFILE LD_
PYTHONPATH PYTHONHOME PYTHONSTARTUP PYTHONDONTWRITEBYTECODE PYTHONINSPECT PYTHON
GCONV_PATH HOSTALIASES LOCALDOMAIN RES_OPTIONS NLSPATH LOCPATH TZ TZDIR TMPDIR HOME PATH
IFS SHELL ENV BASH_ENV CDPATH USER LOGNAME LANG LANGUAGE LC_ALL LC_CTYPE LC_MESSAGES
LC_COLLATE LC_NUMERIC LC_TIME LC_ OPENSSL_CONF OPENSSL_MODULES OPENSSL_ENGINES SSL_CERT_FILE
SSL_CERT_DIR XML_CATALOG_FILES XML_DEBUG_CATALOG SSH_AUTH_SOCK SSH_ASKPASS DISPLAY
http_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY MALLOC_CHECK_ MALLOC_ARENA_MAX
MALLOC_ PHPRC TERM COLUMNS LIBZO_OPTIONS""".split()


def known_environment_names():
    """Names that are environment variables: the seams, the well-known
    names of the loader, shell, interpreters and libraries, every name the
    sources read or set in an environment, and any name in the style of the
    project's seams."""
    names = set(seam_names()) | set(WELL_KNOWN)
    call = re.compile(r'\b(?:secure_getenv|getenv|setenv|unsetenv|putenv)\s*\(\s*"([A-Za-z_]\w*)')
    for top in ("compat", "lib", "scriptrun", "webmand", "plugins", "sim", "tools", "tests",
                "bench"):
        for dirpath, _, files in os.walk(os.path.join(SRC, top)):
            for f in files:
                if f.endswith((".c", ".cc", ".h")):
                    with open(os.path.join(dirpath, f), errors="replace") as fh:
                        names |= set(call.findall(fh.read()))
    return _Vocabulary(names)


class _Vocabulary(set):
    STYLE = re.compile(r"(QUARN|TRUSTMOD|RTSOCK|KVD_SIM|SSH_SIM|KRYPTEL|SEAMS)_[A-Z0-9_]+")

    def __and__(self, other):
        return {s for s in other if s in self or self.STYLE.fullmatch(s)}

    __rand__ = __and__


def allowed_names():
    """The production build's environment as docs/security.md lists it
    (the table after "Environment of the production build"), and for
    webmand the names of its reserved-name table (webmand/cgi.cc), which it
    keeps away from pages and reads none of, except those a library of its
    own reads (LIBRARY_READS): they must be listed."""
    with open(SECURITY_MD) as f:
        text = f.read()
    part = text.split("### Environment of the production build", 1)[1].split("\n#", 1)[0]
    rows = [l for l in part.splitlines() if l.startswith("| `")]
    listed = set()
    for row in rows:
        listed |= set(re.findall(r"`([A-Za-z_]\w*)`", row.split("|")[1]))
    with open(os.path.join(SRC, "webmand/cgi.cc")) as f:
        cgi = f.read()
    table = cgi.split("const Reserved kReserved[] = {", 1)[1].split("};", 1)[0]
    # The names a library of the program reads are no page's business alone:
    # the table's keeping them from pages does not make them safe in the
    # daemon, so they pass only when listed above.
    reserved = set(re.findall(r'\{"(\w+)"', table)) - LIBRARY_READS
    return lambda binary, name: name in listed or (binary == "webmand" and name in reserved)


# Variables that a library of the deliverable reads in its own process.
LIBRARY_READS = {"OPENSSL_CONF", "OPENSSL_MODULES", "OPENSSL_ENGINES"}


if __name__ == "__main__":
    in_namespace()
    unittest.main(verbosity=2)
