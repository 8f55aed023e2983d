#!/usr/bin/env python3
"""Run a libFuzzer target, pass its output through, then report the edges its
seeds reach ("cov:" of the INITED line) and the edges it covered ("cov:" of
its status lines), and fail when it covered fewer than --min-edges (the
floor, which is at least what the seeds reach, so that a target that stops
reaching its reader fails).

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
    edges = seeds = 0
    for line in proc.stdout:
        sys.stdout.write(line)
        m = re.search(r"\bcov: (\d+)", line)
        if m:
            edges = max(edges, int(m.group(1)))
            if "INITED" in line:
                seeds = int(m.group(1))
    rc = proc.wait()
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
