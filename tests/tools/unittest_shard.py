#!/usr/bin/env python3
"""unittest_shard.py SCRIPT IofN [CLASS...] [-v]: shard I of N of the test
methods of the unittest script SCRIPT (of its classes CLASS... if named),
so that make test runs the shards side by side.

unittest_shard.py SCRIPT --side-by-side N [CLASS...]: all N shards at once,
each a process of its own; their outputs in turn, failing if one fails.

Every method of every TestCase class taken falls in exactly one shard:
the module's SHARD_COST ({method name: seconds}, methods it does not name
count 0.1) spreads the costly ones first, each to the shard with the least
so far (ties to the lowest shard), then the rest in the order they are
defined. Each shard runs its classes' fixtures for its own methods."""
import importlib.util
import inspect
import os
import subprocess
import sys
import unittest


def shard_of(tests, costs, n):
    """The shard (0..n-1) of each test id: heaviest first, to the lightest."""
    load = [0.0] * n
    where = {}
    order = sorted(range(len(tests)), key=lambda k: (-costs.get(tests[k][1], 0.1), k))
    for k in order:
        i = min(range(n), key=lambda s: (load[s], s))
        load[i] += costs.get(tests[k][1], 0.1)
        where[tests[k][0]] = i
    return where


def side_by_side(script, n, names):
    procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), script, f"{i}of{n}",
                               *names], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
             for i in range(1, n + 1)]
    outs = [p.communicate()[0] for p in procs]
    for i, (p, out) in enumerate(zip(procs, outs), 1):
        print(f"== shard {i}of{n}: exit {p.returncode}", flush=True)
        sys.stdout.buffer.write(out)
        sys.stdout.flush()
    return all(p.returncode == 0 for p in procs)


def main():
    args = [a for a in sys.argv[1:] if a != "-v"]
    if len(args) > 2 and args[1] == "--side-by-side":
        sys.exit(0 if side_by_side(args[0], int(args[2]), args[3:]) else 1)
    script, shard, names = args[0], args[1], set(args[2:])
    i, n = (int(x) for x in shard.split("of"))
    if not 1 <= i <= n:
        sys.exit(f"shard {shard}: out of range")
    sys.argv = [script]
    sys.path.insert(0, os.path.dirname(os.path.abspath(script)))
    name = os.path.splitext(os.path.basename(script))[0]
    found = importlib.util.spec_from_file_location(name, script)
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module
    found.loader.exec_module(module)
    classes = [c for _, c in inspect.getmembers(module, inspect.isclass)
               if issubclass(c, unittest.TestCase) and c.__module__ == module.__name__]
    if names - {c.__name__ for c in classes}:
        sys.exit(f"{script}: no class {sorted(names - {c.__name__ for c in classes})}")
    classes = [c for c in classes if not names or c.__name__ in names]
    classes.sort(key=lambda c: inspect.getsourcelines(c)[1])
    loader = unittest.TestLoader()
    tests = [(f"{c.__name__}.{m}", m, c) for c in classes for m in loader.getTestCaseNames(c)]
    where = shard_of([(t, m) for t, m, _ in tests], getattr(module, "SHARD_COST", {}), n)
    suite = unittest.TestSuite(c(m) for t, m, c in tests if where[t] == i - 1)
    if not suite.countTestCases():
        sys.exit(f"shard {shard}: no tests")
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
