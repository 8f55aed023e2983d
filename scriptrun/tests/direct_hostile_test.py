#!/usr/bin/env python3
"""scriptrun -D on hostile databases: links that leave the file, are
misaligned or loop, a chain deeper than the reader takes, a FIFO, and a
seeded sweep of random mutations of the object area and the schema table. Every run ends by itself
within 5 s with status 0 or 1 (never a signal), within a memory bound, with
closed results; a refused database says so.

The layout is written out here as the test reads it (little-endian words):
a 5464-byte control block, then the header (magic, root, schema table,
schema count); objects of 8 words (flags, parent, child, next, schema and
model, value, value length, group); schema nodes of 7 words (name,
alternative name, type and count, flags 1, flags 2, kind and key, ref)."""
import concurrent.futures
import os
import random
import re
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import xml.dom.minidom

B = os.environ["QUARN_BINARY_DIR"]
SRC = os.environ.get("QUARN_SOURCE_DIR",
                     os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SR = os.environ.get("SCRIPTRUN", B + "/scriptrun/scriptrun")
BUILD = B + "/tools/cfgdb-build"
FIXTURE = SRC + "/scriptrun/tests/fixtures/root"
SANITIZED = "QUARN_DB_NORESERVE" in os.environ

HEADER = 5464
O_SIZE, S_SIZE = 32, 28
O_FLAGS, O_PARENT, O_CHILD, O_NEXT, O_SCHEMA, O_VALUE, O_VALUE_LEN, O_GROUP = range(0, 32, 4)
S_NAME, S_ALT, S_TYPE, S_FLAGS1, S_FLAGS2, S_KIND, S_REF = range(0, 28, 4)
MAX_DEPTH = 1024

SECONDS = 5
# Resident memory a run may reach (the sanitizers' shadow counts too).
RSS_LIMIT_MB = 600 if SANITIZED else 200
REFUSED = ("error in opening database", "file copy of database failed")

CONFIG = """<configuration xmlns:cfgdb="urn:quarn:cfgdb">
  <system><host-name>r1</host-name><domain-name>example.net</domain-name></system>
  <interfaces>
    <interface cfgdb:changed="1" cfgdb:group="g1"><name>ge-0/0/0</name>
      <mode cfgdb:keyword="1">trunk</mode><mtu>9000</mtu></interface>
    <interface><name>ge-0/0/1</name><description>uplink</description></interface>
    <interface><name>ge-0/0/2</name></interface>
  </interfaces>
  <protocols><p cfgdb:hidden="1"><ospf><area>0</area></ospf></p></protocols>
  <snmp cfgdb:undocumented="1"><community>c1</community></snmp>
  <routing-options cfgdb:deleted="1"><static>x</static></routing-options>
  <last>1</last>
</configuration>
"""

# The script walks the whole configuration and puts only counts in its
# change: every node is asked for, whatever the names and texts hold.
SCRIPT = """<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/">
    <xsl:variable name="c" select="commit-script-input/configuration"/>
    <commit-script-results><change><seen>
      <n><xsl:value-of select="count($c//node())"/></n>
      <a><xsl:value-of select="count($c//@*)"/></a>
      <t><xsl:value-of select="string-length(string($c))"/></t>
    </seen></change></commit-script-results>
  </xsl:template>
</xsl:stylesheet>
"""

INPUT = """<?xml version="1.0"?>
<commit-script-input><configuration><system><host-name>edge1</host-name>
<scripts><commit><file><name>a.xsl</name></file></commit></scripts></system>
</configuration></commit-script-input>
"""


def word(b, at):
    return struct.unpack_from("<I", b, at)[0]


def put(b, at, v):
    struct.pack_into("<I", b, at, v & 0xffffffff)


class Db:
    """A database image and where its parts lie."""

    def __init__(self, data):
        self.b = bytearray(data)
        self.root = word(self.b, HEADER + 4)
        self.table = word(self.b, HEADER + 8)
        self.count = word(self.b, HEADER + 12)
        end = len(self.b.rstrip(b"\0"))
        self.end = (end + 3) & ~3

    def objects(self):
        """Offsets of every object, in the order of a walk."""
        out, todo = [], [self.root]
        while todo:
            o = todo.pop()
            out.append(o)
            for link in (O_NEXT, O_CHILD):
                if word(self.b, o + link):
                    todo.append(word(self.b, o + link))
        return out

    def named(self, name):
        for i in range(self.count):
            at = self.table + i * S_SIZE
            n = word(self.b, at + S_NAME)
            if self.b[n:self.b.index(0, n)] == name.encode():
                return i, at
        raise KeyError(name)

    def object_of(self, name):
        i, _ = self.named(name)
        return next(o for o in self.objects() if word(self.b, o + O_SCHEMA) & 0xffff == i)


class Runner:
    """A scratch root per worker; runs scriptrun -D on an image."""

    def __init__(self, top, n):
        self.dir = f"{top}/w{n}"
        self.root = self.dir + "/root"
        shutil.copytree(FIXTURE, self.root)
        for d, _, files in os.walk(self.root):
            for f in files:
                if f == ".keep":
                    os.unlink(os.path.join(d, f))
        with open(self.root + "/var/db/scripts/commit/a.xsl", "w") as f:
            f.write(SCRIPT)
        with open(self.root + "/in.xml", "w") as f:
            f.write(INPUT)
        self.db = self.dir + "/db/corvane.db"
        os.mkdir(self.dir + "/db")

    def run(self, image=None):
        """Status, signal, whether it was killed, seconds, largest RSS in MB,
        results, changes and what is left beside the database, of one run;
        with no image the database path is left as the caller made it."""
        if image is not None:
            if os.path.lexists(self.db):
                os.unlink(self.db)
            with open(self.db, "wb") as f:
                f.write(image)
        changes = self.root + "/var/run/changes.xml"
        if os.path.exists(changes):
            os.unlink(changes)
        out = self.dir + "/out.xml"
        start = time.monotonic()
        with open(out, "wb") as o, open(self.dir + "/err.txt", "wb") as e:
            p = subprocess.Popen([SR, "-p", self.root, "-D", self.db, "-f", self.root + "/in.xml"],
                                 stdout=o, stderr=e, stdin=subprocess.DEVNULL)
            status, usage, killed = None, None, False
            while status is None:
                pid, st, ru = os.wait4(p.pid, os.WNOHANG)
                if pid:
                    status, usage = st, ru
                elif time.monotonic() - start > SECONDS:
                    os.kill(p.pid, signal.SIGKILL)
                    killed = True
                    _, status, usage = os.wait4(p.pid, 0)
                else:
                    time.sleep(0.005)
            p.returncode = 0  # reaped here
        seconds = time.monotonic() - start
        with open(out, "rb") as f:
            results = f.read()
        text = b""
        if os.path.exists(changes):
            with open(changes, "rb") as f:
                text = f.read()
        sig = os.WTERMSIG(status) if os.WIFSIGNALED(status) else 0
        rc = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1
        left = sorted(os.listdir(self.dir + "/db"))
        return dict(rc=rc, sig=sig, killed=killed, seconds=seconds,
                    rss=usage.ru_maxrss / 1024, results=results, changes=text, left=left)


def parses(text):
    try:
        xml.dom.minidom.parseString(text)
        return True
    except Exception:
        return False


def nodes(got):
    """The count of configuration nodes the script saw."""
    return int(re.search(rb"<n>\s*(\d+)\s*</n>", got["changes"]).group(1))


class HostileDatabases(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="direct-hostile-")
        os.chmod(cls.top, 0o755)
        src = cls.top + "/cfg.xml"
        with open(src, "w") as f:
            f.write(CONFIG)
        made = cls.top + "/made.db"
        subprocess.run([BUILD, src, made], check=True)
        with open(made, "rb") as f:
            cls.image = f.read()
        cls.runners = [Runner(cls.top, n) for n in range(4)]
        cls.free = list(cls.runners)
        cls.lock = threading.Lock()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    def run_image(self, image):
        with self.lock:
            r = self.free.pop()
        try:
            return r.run(image)
        finally:
            with self.lock:
                self.free.append(r)

    def assertClean(self, got, what, refused=None):
        """No signal, no hang, memory bounded, closed results, nothing left
        beside the database; refused=True/False: the run must (not) refuse."""
        msg = f"{what}: {dict(got, results=got['results'][-400:], changes=got['changes'][-200:])}"
        self.assertFalse(got["killed"], "hung: " + msg)
        self.assertEqual(got["sig"], 0, "signal: " + msg)
        self.assertIn(got["rc"], (0, 1), msg)
        self.assertLess(got["rss"], RSS_LIMIT_MB, "memory: " + msg)
        self.assertTrue(parses(got["results"]), "results not closed: " + msg)
        self.assertTrue(not got["changes"] or parses(got["changes"]), "changes: " + msg)
        self.assertEqual(got["left"], ["corvane.db"], msg)
        said = any(t.encode() in got["results"] for t in REFUSED)
        if got["rc"] == 1:
            self.assertTrue(said, "failed without saying why: " + msg)
        if refused is not None:
            self.assertEqual(got["rc"], 1 if refused else 0, msg)
            self.assertEqual(said, refused, msg)

    def test_the_database_as_made_is_read(self):
        got = self.run_image(self.image)
        self.assertClean(got, "as made", refused=False)
        self.assertIn(b"<n>", got["changes"])

    def test_links_and_lengths_that_leave_the_file_or_loop(self):
        db = Db(self.image)
        size = len(db.b)
        system, iface = db.object_of("system"), db.object_of("interface")
        host = db.object_of("host-name")
        _, ident = db.named("identifier")

        def case(f):
            d = Db(self.image)
            f(d.b)
            return bytes(d.b)

        cases = {
            "child link to itself": lambda b: put(b, system + O_CHILD, system),
            "sibling link to itself": lambda b: put(b, system + O_NEXT, system),
            "sibling link of a list entry to itself":
                lambda b: put(b, word(b, iface + O_CHILD) + O_NEXT, word(b, iface + O_CHILD)),
            "sibling link back to an earlier sibling":
                lambda b: put(b, db.object_of("last") + O_NEXT, system),
            "child link to the top": lambda b: put(b, host + O_CHILD, db.root),
            "child link past the file": lambda b: put(b, system + O_CHILD, size + 4096),
            "child link into the last record's room": lambda b: put(b, system + O_CHILD, size - 8),
            "child link misaligned": lambda b: put(b, system + O_CHILD, host + 2),
            "sibling link misaligned": lambda b: put(b, system + O_NEXT, word(b, system + O_NEXT) + 1),
            "parent link past the file": lambda b: put(b, host + O_PARENT, size),
            "value past the file": lambda b: put(b, host + O_VALUE, size - 1),
            "value length past the file": lambda b: put(b, host + O_VALUE_LEN, 0x7fffffff),
            "group name that runs to the end": lambda b: (
                put(b, iface + O_GROUP, size - 4), b.__setitem__(slice(size - 4, size), b"gggg")),
            "root past the file": lambda b: put(b, HEADER + 4, 0xfffffff0),
            "schema table past the file": lambda b: put(b, HEADER + 12, 0x10000000),
            "schema name past the file": lambda b: put(b, ident + S_NAME, size + 1),
            "schema name that is no XML name": lambda b: b.__setitem__(
                slice(word(b, ident + S_NAME), word(b, ident + S_NAME) + 3), b"<x>"),
        }
        for what, f in cases.items():
            with self.subTest(what):
                self.assertClean(self.run_image(case(f)), what, refused=True)

    def test_a_fifo_is_refused_at_once(self):
        r = self.runners[0]
        with self.lock:
            self.free.remove(r)
        try:
            if os.path.lexists(r.db):
                os.unlink(r.db)
            os.mkfifo(r.db)
            got = r.run()
            self.assertClean(got, "fifo", refused=True)
            self.assertIn(b"file copy of database failed", got["results"])
            self.assertLess(got["seconds"], 2)
            self.assertTrue(stat.S_ISFIFO(os.lstat(r.db).st_mode))
            os.unlink(r.db)
        finally:
            with self.lock:
                self.free.append(r)

    def test_a_chain_deeper_than_the_reader_takes(self):
        # Records appended to the file, each the only child of the one
        # before, below "system" (a container: the walk asks for children).
        def chain(n):
            d = Db(self.image)
            system = d.object_of("system")
            start = len(d.b)
            d.b += bytes((n * O_SIZE + 4095) & ~4095)
            put(d.b, 4, len(d.b))
            put(d.b, system + O_CHILD, start)
            parent = system
            for i in range(n):
                o = start + i * O_SIZE
                put(d.b, o + O_PARENT, parent)
                put(d.b, o + O_SCHEMA, word(d.b, system + O_SCHEMA))
                put(d.b, o + O_CHILD, o + O_SIZE if i + 1 < n else 0)
                parent = o
            return bytes(d.b)

        # "system" is at depth 2: the last record at depth n + 2.
        self.assertClean(self.run_image(chain(20000)), "deep chain", refused=True)
        self.assertClean(self.run_image(chain(MAX_DEPTH - 1)), "one too deep", refused=True)
        got, one = self.run_image(chain(MAX_DEPTH - 2)), self.run_image(chain(1))
        self.assertClean(got, "chain at the bound", refused=False)
        self.assertEqual(nodes(got) - nodes(one), MAX_DEPTH - 3)

    def test_random_mutations_of_the_objects_and_the_schema_table(self):
        db = Db(self.image)
        size = len(db.b)
        objects = db.objects()
        areas = [(db.table, db.table + db.count * S_SIZE), (min(objects), db.end)]
        rng = random.Random(0x66D8)

        def offset_like(at):
            pick = rng.randrange(7)
            if pick == 0:
                return at  # itself
            if pick == 1:
                return rng.choice(objects)  # another record: loops and joins
            if pick == 2:
                return size - rng.randrange(1, 64)  # a record cut by the end
            if pick == 3:
                return rng.choice(objects) + rng.randrange(1, 4)  # misaligned
            if pick == 4:
                return size + rng.randrange(0, 1 << 20)  # past the file
            if pick == 5:
                return rng.getrandbits(32)
            return word(db.b, at) ^ (1 << rng.randrange(32))

        def mutation():
            edits = []
            for _ in range(rng.randrange(1, 4)):
                lo, hi = rng.choice(areas)
                at = lo + rng.randrange((hi - lo) // 4) * 4
                if rng.randrange(4):
                    rec = at - (at - lo) % (S_SIZE if lo == db.table else O_SIZE)
                    edits.append((at, struct.pack("<I", offset_like(rec) & 0xffffffff)))
                else:
                    edits.append((at + rng.randrange(4), bytes([rng.randrange(256)])))
            return edits

        def run(edits):
            # Images are made one at a time: the memory a run is measured
            # by includes what it was forked from.
            b = bytearray(self.image)
            for at, data in edits:
                b[at:at + len(data)] = data
            return self.run_image(bytes(b))

        mutations = [mutation() for _ in range(300)]
        with concurrent.futures.ThreadPoolExecutor(len(self.runners)) as pool:
            results = list(pool.map(run, mutations))
        for n, got in enumerate(results):
            with self.subTest(mutation=n):
                self.assertClean(got, f"mutation {n} {mutations[n]}")
        refused = sum(r["rc"] == 1 for r in results)
        print(f"{len(results)} mutations: {refused} refused, "
              f"slowest {max(r['seconds'] for r in results):.2f} s, "
              f"largest {max(r['rss'] for r in results):.0f} MB")


if __name__ == "__main__":
    unittest.main()
