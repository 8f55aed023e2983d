#!/usr/bin/env python3
"""Prints the figures and ratio lines of a Google Benchmark JSON run.

gbench_ratios.py RUN.json [--context KEY]... ROW...
ROW is OPERATION=OURS,ANCHOR=BENCH[,ANCHOR=BENCH...]: OURS and BENCH are
benchmark names; the median CPU time is taken when the run has repetitions. Each
anchor gives one line "ratio: OPERATION ours=... ANCHOR=... ratio=...".
"""
import json
import sys


def fmt(ns):
    return f"{ns:.1f}ns" if ns < 1000 else f"{ns:.0f}ns"


def main(argv):
    doc = json.load(open(argv[0]))
    args = argv[1:]
    while len(args) >= 2 and args[0] == "--context":
        print(f"{args[1]}: {doc['context'].get(args[1], '?')}")
        args = args[2:]
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    ns = {}
    for r in doc["benchmarks"]:
        if r.get("aggregate_name", "median") == "median" and "error_occurred" not in r:
            ns[r["run_name"]] = r["cpu_time"] * scale[r["time_unit"]]
    rows, missing = [], []
    for row in args:
        op, rest = row.split("=", 1)
        ours, *anchors = rest.split(",")
        pairs = [a.split("=", 1) for a in anchors]
        if all(n in ns for n in [ours] + [b for _, b in pairs]):
            rows.append((op, ns[ours], [(a, ns[b]) for a, b in pairs]))
        else:
            missing.append(op)
    width = max([len(op) for op, _, _ in rows] + [9])
    for op, ours, anchors in rows:
        line = f"{op:<{width}}  ours {fmt(ours):>12}"
        for a, t in anchors:
            line += f"  | {a} {fmt(t):>12} x{ours / t:.2f}"
        print(line)
    for op, ours, anchors in rows:
        for a, t in anchors:
            print(f"ratio: {op} ours={fmt(ours)} {a}={fmt(t)} ratio={ours / t:.2f}")
    for op in missing:
        print(f"{op}: not measured in this run")


if __name__ == "__main__":
    main(sys.argv[1:])
