#!/usr/bin/env python3
"""The generator refuses malformed descriptions and wrong stated figures.

Each case is the generator's command line, `idlgen.py --check FILE`, run in
a worker process that has loaded the generator once (a fresh interpreter
for each of the cases cost ten times the processor time of the checks)."""
import concurrent.futures
import contextlib
import importlib.util
import io
import os
import sys
import tempfile

GEN = sys.argv[1]
_spec = importlib.util.spec_from_file_location("idlgen", GEN)
idlgen = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(idlgen)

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
    ("type a\n  v u32[8] tag=1 partial\nend\n", None),
    ("type a\n  v bytes[8] tag=1 partial\nend\n", "partial applies to fixed arrays"),
    ("type a\n  v u32 tag=1 partial\nend\n", "partial applies to fixed arrays"),
    ("type a\n  v u32[2] tag=1 flex\nend\n", "flex/af apply to scalars only"),
    ("type a  noalloc\n  s string tag=1 len=n\nend\n", "noalloc: a owns blocks"),
    ("type a\n  o opt u8 tag=1 idr@0\n  x u32 tag=2 idr@4\n  expect idr_size=8 tlv_full=12\nend\n", None),
    ("type a  dialects=tlv16\n  o opt u8 tag=1\nend\n", "opt has no form in dialect(s) ['tlv16']"),
    ("type a\n  o opt tag=1\nend\n", "opt needs an element width"),
    ("type a  dialects=tlv64\n  x u8 tag=1\nend\n", "not implemented"),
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
    # reserved union storage and mask words; hand-written codecs
    ("absent later\nunion u disc=k mask_reserve=4 storage_reserve=180\n  1 later\nend\n"
     "type a\n  x u8 tag=1 mask=M0.0\n  u union u tag=2 mask=M0.1\n  y u8 tag=3 mask=M5.0\nend\n", None),
    ("absent later\nunion u disc=k mask_reserve=x\n  1 later\nend\n", "mask_reserve= wants"),
    ("absent later\nunion u disc=k storage_reserve=0\n  1 later\nend\n", "storage_reserve= wants"),
    ("type a codec=my-codec\n  x u8 tag=1\nend\n", "bad codec name"),
    ("type a codec=a_codec\n  x u8 tag=1\nend\n", "leads with the field"),
    ("type b\n  x u16 tag=1 af\nend\n", None),
    ("absent a b\n", "one name per line"),
    # wrapped scalars
    ("type a\n  w wrap u32 tag=1\n  v wrap u16 tag=2\nend\n", None),
    ("type a\n  w wrap u8 tag=1\nend\n", "wrap wants u16 or u32"),
    ("type a  dialects=tlv16\n  w wrap u32 tag=1\nend\n", "wrap has no form in dialect(s) ['tlv16']"),
    # the payload dialects: what each carries, tags, count tags, blobs
    ("type a  dialects=tlv16\n  x u8 tag=1\nend\n", None),
    ("type a  dialects=tlv16,idr\n  x u8 tag=1\nend\n", "do not go together"),
    ("type e\n  x u8 tag=1\nend\ntype a  dialects=tlv16\n  p ptr e tag=1\nend\n",
     "ptr has no form in dialect(s) ['tlv16']"),
    ("type a  dialects=tlv16\n  x u8 tag=0\nend\n", "tag 0 is never used in tlv16"),
    ("type a  dialects=tlv16\n  x u8 tag=65536\nend\n", "does not fit a tlv16 header"),
    ("type a  dialects=tlv16\n  s string tag=2 ctag=1 len=n\n  x u8 tag=3\nend\n", None),
    ("type a  dialects=tlv16\n  x u8 tag=1\n  s string tag=2 ctag=1 len=n\nend\n", "tag 1 twice"),
    ("type a  dialects=tlv32n\n  s string tag=2 ctag=1 len=n\nend\n", "count tags exist in tlv16 only"),
    ("type a  dialects=tlv16\n  x u8 tag=1 ctag=2\nend\n", "ctag= only applies"),
    ("type b  dialects=blob\n  x u8 tag=1\nend\n", "have no tags"),
    ("type b  dialects=blob\n  x u8\n  y u64 idr@8\n  expect idr_size=16\nend\n", None),
    ("type b  dialects=blob\n  x u8\n  y u64\n  expect idr_size=12\nend\n",
     "stated idr_size=12, computed 16"),
    ("type b  dialects=blob\n  s string len=n\nend\n", "string has no form in dialect(s) ['blob']"),
    ("type b  dialects=blob\n  x u32\nend\ntype a  dialects=tlv16\n  x u8 tag=1\n  b blob b tag=2\n"
     "  y u8 tag=3 mask=M2.0\n  expect tlv_full=24 mask_members=3\nend\n", None),
    ("type e\n  x u8 tag=1\nend\ntype a  dialects=tlv16\n  b blob e tag=1\nend\n", "is not a blob"),
    ("type e\n  x u8 tag=1\nend\ntype a  dialects=tlv16\n  r rec e tag=1\nend\n", "lacks dialect"),
    ("type b  dialects=idr\n  x u8\nend\n", "has no tag="),
    ("type a  whole\n  x u8 tag=1\nend\n", "whole applies to blobs"),
    # the enum kind of the payloads; an unpadded last string; decoders without an allocator
    ("type a  dialects=tlv16\n  x u32 tag=1 enum\nend\n", None),
    ("type a  dialects=tlv16\n  x u16 tag=1 enum\nend\n", "enum wants a plain u32"),
    ("type a  dialects=tlv16\n  x u32 tag=1 enum flex\nend\n", "enum wants a plain u32"),
    ("type a\n  x u32 tag=1 enum\nend\n", "enum applies to the payload dialects"),
    ("type a  nopad_last\n  x u8 tag=1\n  s string tag=2 len=n\nend\n", None),
    ("type a  nopad_last\n  s string tag=2 len=n\n  x u8 tag=1\nend\n", "nopad_last wants"),
    ("type b  dialects=blob nopad_last\n  x u8\nend\n", "nopad_last wants"),
    ("type a\n  s string tag=2 len=n nopad\nend\n", "nopad is not a field option"),
    ("type a  noalloc\n  x u64 tag=1 flex\nend\n", None),
    ("type a  dialects=tlv16 leading_words=2\n  x u8 tag=1\nend\n", None),
    ("type a  leading_words=1\n  x u8 tag=1\nend\n", "leading_words applies to the payload"),
    ("type a  dialects=tlv32n leading_words=0\n  x u8 tag=1\nend\n", "leading_words= wants"),
    ("type a  noalloc\n  s string tag=2 len=n\nend\n", "owns blocks"),
    ("absent later\nunion u disc=k noalloc\n  1 later\nend\n", "a union takes none of"),
    ("type a  internal\n  x u32 tag=1\nend\n", None),
    # a type may reach itself through a sequence, never through an inline mask
    ("type n\n  v u32 tag=1\n  kids seq n tag=2 count=nk\nend\n", None),
    ("type n  dialects=tlv32\n  v u32 tag=1\n  next ptr n tag=2\nend\n", "contains itself"),
]

def run(*args):
    """(exit status, standard error) of the generator's command line."""
    err = io.StringIO()
    sys.argv = [GEN, *args]
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
        try:
            rc = idlgen.main()
        except SystemExit as e:  # the argument parser's refusals
            rc = e.code
    return rc, err.getvalue()


def check(d, i, text, want):
    path = os.path.join(d, f"c{i}.idl")
    with open(path, "w") as fh:
        fh.write(text)
    rc, stderr = run("--check", path)
    ok = (rc == 0) if want is None else (rc == 1 and want in stderr)
    return None if ok else f"FAIL case {i}: {text!r}\n  rc={rc} stderr={stderr.strip()}"


with tempfile.TemporaryDirectory() as d:
    # Forked workers: the generator loaded above is theirs.
    with concurrent.futures.ProcessPoolExecutor(min(os.cpu_count() or 4, 8)) as pool:
        results = list(pool.map(check, [d] * len(CASES), range(len(CASES)),
                                *zip(*CASES)))
failures = [r for r in results if r]
for r in failures:
    print(r)
sys.exit(1 if failures else 0)
