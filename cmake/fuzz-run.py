#!/usr/bin/env python3
"""Run a libFuzzer target, pass its output through, then report the edges it
covered ("cov:" of its status lines) and fail when fewer than --min-edges.

    fuzz-run.py [--min-edges N] -- target [libFuzzer arguments]...
"""
import re
import subprocess
import sys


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
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace")
    edges = 0
    for line in proc.stdout:
        sys.stdout.write(line)
        m = re.search(r"\bcov: (\d+)", line)
        if m:
            edges = max(edges, int(m.group(1)))
    rc = proc.wait()
    target = argv[0].rsplit("/", 1)[-1]
    print(f"{target}: covered edges: {edges}" + (f" (at least {min_edges})" if min_edges else ""))
    if rc != 0:
        return rc
    if edges < min_edges:
        print(f"{target}: covers fewer than {min_edges} edges", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
