#!/usr/bin/env python3
"""Run a libFuzzer target, pass its output through, then report the edges its
seeds reach ("cov:" of the INITED line) and the edges it covered ("cov:" of
its status lines), and fail when it covered fewer than --min-edges (the
floor, which is at least what the seeds reach, so that a target that stops
reaching its reader fails). What the run finds goes to a fresh folder put in
front of the corpus folders, so the seeds stay as they are and every run
starts from them alone.

    fuzz-run.py [--min-edges N] -- target [libFuzzer arguments]...
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def main(argv):
    min_edges = 0
    if argv[:1] == ["--min-edges"]:
        min_edges = int(argv[1])
        argv = argv[2:]
    if argv[:1] == ["--"]:
        argv = argv[1:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    found = tempfile.mkdtemp(prefix="fuzz-found-")
    dirs = [i for i, a in enumerate(argv) if i > 0 and not a.startswith("-") and os.path.isdir(a)]
    if dirs:
        argv = argv[:dirs[0]] + [found] + argv[dirs[0]:]
    try:
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                errors="replace")
    except OSError:
        shutil.rmtree(found, ignore_errors=True)
        raise
    edges = seeds = 0
    for line in proc.stdout:
        sys.stdout.write(line)
        m = re.search(r"\bcov: (\d+)", line)
        if m:
            edges = max(edges, int(m.group(1)))
            if "INITED" in line:
                seeds = int(m.group(1))
    rc = proc.wait()
    shutil.rmtree(found, ignore_errors=True)
    target = argv[0].rsplit("/", 1)[-1]
    print(f"{target}: covered edges: {edges}" + (f" (at least {min_edges})" if min_edges else "") +
          f", seeds reach {seeds}")
    if rc != 0:
        return rc
    if seeds > min_edges * 1.05:  # a few edges vary from run to run
        print(f"{target}: its floor {min_edges} is below the {seeds} edges its seeds reach: "
              "raise MIN_EDGES")
    if edges < min_edges:
        print(f"{target}: covers fewer than {min_edges} edges", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
