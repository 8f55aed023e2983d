#!/usr/bin/env python3
"""Registers a GoogleTest binary with CTest, one entry per test suite.

Run after the binary is linked: lists its cases and writes a CTest script with
one add_test per suite (`NAME.Suite`, run as `--gtest_filter=Suite.*`), so a
table of thousands of cases costs one process per suite, not one per case.
A suite given with --shards Suite=N runs as N entries (`NAME.Suite.1ofN` ...),
gtest's own sharding dealing its cases out in turn, so one long suite does
not set the pace of a parallel run.
"""
import argparse
import subprocess
import sys


def quote(s):
    return "[==[" + s + "]==]"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--timeout", required=True)
    ap.add_argument("--labels", default="")
    ap.add_argument("--shards", default="", help="Suite=N,... suites run as N entries")
    ap.add_argument("--long", default="",
                    help="entry=seconds,... the long entries, started first on a fresh tree")
    ap.add_argument("env", nargs="*", help="KEY=VALUE pairs for every run")
    a = ap.parse_args()

    listing = subprocess.run(["env", *a.env, a.exe, "--gtest_list_tests"],
                             capture_output=True, text=True, timeout=120)
    if listing.returncode != 0:
        sys.stderr.write(listing.stdout + listing.stderr)
        sys.stderr.write(f"gtest-suites: {a.exe} --gtest_list_tests failed\n")
        return 1
    suites = []
    for line in listing.stdout.splitlines():
        if not line or line[0] == " " or not line.endswith("."):
            continue
        suite = line[:-1]
        if suite.startswith("DISABLED_") or "/DISABLED_" in suite:
            continue
        suites.append(suite)

    shards = {}
    for item in (x for x in a.shards.split(",") if x):
        suite, _, n = item.rpartition("=")
        if not suite or not n.isdigit() or int(n) < 1:
            sys.stderr.write(f"gtest-suites: bad --shards item {item!r}\n")
            return 1
        shards[suite] = int(n)
    unknown = set(shards) - set(suites)
    if unknown:
        sys.stderr.write(f"gtest-suites: {a.exe} has no suite {sorted(unknown)}\n")
        return 1

    labels = ";".join(x for x in a.labels.split(",") if x)
    # As quarn_script_test: an entry of the list costs 20 plus its seconds.
    costs = {name: 20 + int(sec) for name, _, sec in
             (x.rpartition("=") for x in a.long.split(",") if x)}
    out = []

    def add(test, env):
        cmd = ["env", *a.env, *env, a.exe, f"--gtest_filter={s}.*"]
        out.append(f"add_test({quote(test)} {' '.join(quote(c) for c in cmd)})")
        props = f"TIMEOUT {a.timeout} WORKING_DIRECTORY {quote(a.workdir)}"
        if labels:
            props += f" LABELS {quote(labels)}"
        if test in costs:
            props += f" COST {costs[test]}"
        out.append(f"set_tests_properties({quote(test)} PROPERTIES {props})")

    for s in suites:
        n = shards.get(s, 1)
        if n == 1:
            add(f"{a.name}.{s}", [])
            continue
        for i in range(n):
            add(f"{a.name}.{s}.{i + 1}of{n}",
                [f"GTEST_TOTAL_SHARDS={n}", f"GTEST_SHARD_INDEX={i}"])
    text = "\n".join(out) + "\n"
    try:
        with open(a.out) as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    with open(a.out, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
