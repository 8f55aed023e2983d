#!/usr/bin/env python3
"""The generator refuses malformed descriptions and wrong stated figures."""
import os
import subprocess
import sys
import tempfile

GEN = sys.argv[1]

CASES = [
    # (description, expected fragment of the error; None: accepted)
    ("type a\n  x u8 tag=1\nend\n", None),
    ("type a\n  x u8\nend\n", "has no tag="),
    ("type a\n  x u8 tag=1\n  y u8 tag=1\nend\n", "tag 1 twice"),
    ("type a\n  x u24 tag=1\nend\n", "unknown field kind"),
    ("type a\n  x u8 tag=1 colour=red\nend\n", "unknown field option"),
    ("type a\n  s string tag=1\nend\n", "needs count="),
    ("type a\n  r rec nosuch tag=1\nend\n", "unknown type nosuch"),
    ("type a\n  x u8 tag=1\n", "missing end"),
    ("frobnicate a\n", "unknown keyword"),
    ("type a\n  x u8 tag=1\n  expect idr_size=8\nend\n", "stated idr_size=8, computed 4"),
    ("type a\n  x u8 tag=1\n  y u32 tag=2 idr@1\nend\n", "stated idr@1, computed 4"),
    ("type a\n  x u8 tag=1 mask=M1.0\nend\n", "stated mask=M1.0, computed M0.0"),
    ("type a\n  x u8 tag=2\n  y u8 tag=1\n  expect tlv_tags=1-2\nend\n", "tag order"),
    ("type a\n  x u8 tag=1\n  expect tlv_full=16\nend\n", "stated tlv_full=16, computed 12"),
    ("type a\n  x bits9/u8 tag=1\nend\n", "bit-field of 9 bits"),
    ("type a  dialects=tlv16\n  x u8 tag=1\nend\n", "not implemented"),
    ("type a\n  r rec a tag=1\nend\n", "contains itself"),
    ("union u disc=k\n  1 nosuch\nend\n", "not defined"),
    ("union u disc=k\n  1 scalar32\n  1 scalar16\nend\n", "listed twice"),
    ("absent later\nunion u disc=k\n  1 later\n  2 scalar32\nend\n", None),
    ("absent later\ntype a\n  r rec later tag=1\nend\n", "only union members may be absent"),
    # union tables: described forms are counted with absent members included
    ("absent later\nunion u disc=k storage=member\n  1,2 later pointer\n  3 scalar16\n"
     "  expect rows=3 pointer=2 scalar=1 member_types=1\nend\n", None),
    ("absent later\nunion u disc=k\n  1,2 later pointer\n  expect pointer=1\nend\n",
     "stated pointer=1, computed 2"),
    ("type a\n  x u8 tag=1\n  expect rows=1\nend\n", "unknown expect key"),
    ("absent later\nunion e disc=k magic=0x5011/0x5022\n  1 later\nend\n", "by pointer"),
    ("absent later\nunion u disc=k storage=9x\n  1 later\nend\n", "bad storage name"),
    ("absent a\ntype a\n  x u8 tag=1\nend\n", "defined twice"),
]

failed = 0
with tempfile.TemporaryDirectory() as d:
    for i, (text, want) in enumerate(CASES):
        path = os.path.join(d, f"c{i}.idl")
        with open(path, "w") as fh:
            fh.write(text)
        p = subprocess.run([sys.executable, GEN, "--check", path], capture_output=True, text=True)
        ok = (p.returncode == 0) if want is None else (p.returncode == 1 and want in p.stderr)
        if not ok:
            failed += 1
            print(f"FAIL case {i}: {text!r}\n  rc={p.returncode} stderr={p.stderr.strip()}")
sys.exit(1 if failed else 0)
