#!/usr/bin/env python3
"""One generated unit per description file: a new family's file leaves every
other unit byte-identical and out of their dependencies."""
import concurrent.futures
import filecmp
import glob
import os
import shutil
import subprocess
import sys
import tempfile

GEN, DEFS = sys.argv[1], sys.argv[2]

NEW_FAMILY = """\
# a family that lands: a body with the common header and a payload type
type zz_new_msg
  hdr  rec rts_hdr  tag=1
  v    u32          tag=2
end
type zz_new_payload  dialects=tlv16
  x  u16  tag=1
end
"""


def generate(defs, out):
    os.makedirs(out)

    def one(f):
        stem = os.path.basename(f)[:-4]
        subprocess.run([sys.executable, GEN, "--unit", f, "--search", defs,
                        "--out-h", os.path.join(out, stem + ".h"),
                        "--out-cc", os.path.join(out, stem + ".cc"),
                        "--include-as", f"quarn/rts_idl_{stem}.h",
                        "--depfile", os.path.join(out, stem + ".d")], check=True)

    files = sorted(glob.glob(os.path.join(defs, "*.idl")))
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
        list(pool.map(one, files))  # re-raises the first failure


failed = 0
with tempfile.TemporaryDirectory() as d:
    # the same folder name on both sides, so that depfile paths compare equal
    work = os.path.join(d, "defs")
    shutil.copytree(DEFS, work)
    generate(work, os.path.join(d, "before"))
    with open(os.path.join(work, "zz-new.idl"), "w") as fh:
        fh.write(NEW_FAMILY)
    generate(work, os.path.join(d, "after"))
    before = sorted(os.listdir(os.path.join(d, "before")))
    for name in before:
        a, b = os.path.join(d, "before", name), os.path.join(d, "after", name)
        if name.endswith(".d"):  # the dependencies, without the output paths
            same = open(a).read().split(":", 1)[1] == open(b).read().split(":", 1)[1]
        else:
            same = filecmp.cmp(a, b, shallow=False)
        if not same:
            failed += 1
            print(f"FAIL: {name} changed when a new description file was added")
    added = sorted(set(os.listdir(os.path.join(d, "after"))) - set(before))
    if added != ["zz-new.cc", "zz-new.d", "zz-new.h"]:
        failed += 1
        print(f"FAIL: the new file's outputs are {added}")
    if len(before) != 3 * len(glob.glob(os.path.join(DEFS, "*.idl"))):
        failed += 1
        print("FAIL: not one unit per description file")
sys.exit(1 if failed else 0)
