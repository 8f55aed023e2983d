#!/usr/bin/env python3
"""One shard of suite.py ("IofN"): its test classes in the order they are
defined, every Nth from the Ith, so that make test runs the shards side by
side, each in a namespace of its own (run.sh shard.py IofN)."""
import inspect
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import suite  # noqa: E402


def main():
    shard = [a for a in sys.argv[1:] if a != "-v"][0]
    i, n = (int(x) for x in shard.split("of"))
    classes = [c for _, c in inspect.getmembers(suite, inspect.isclass)
               if issubclass(c, unittest.TestCase) and c.__module__ == suite.__name__]
    classes.sort(key=lambda c: inspect.getsourcelines(c)[1])
    loader = unittest.TestLoader()
    tests = unittest.TestSuite(loader.loadTestsFromTestCase(c)
                               for k, c in enumerate(classes) if k % n == i - 1)
    if not tests.countTestCases():
        sys.exit(f"shard {shard}: no tests")
    ok = unittest.TextTestRunner(verbosity=2).run(tests).wasSuccessful()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
