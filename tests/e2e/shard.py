#!/usr/bin/env python3
"""One shard of suite.py ("IofN", see tests/tools/unittest_shard.py), so
that make test runs the shards side by side, each in a namespace of its own
(run.sh shard.py IofN)."""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tools"))
import unittest_shard  # noqa: E402

if __name__ == "__main__":
    sys.argv.insert(1, os.path.join(here, "suite.py"))
    unittest_shard.main()
