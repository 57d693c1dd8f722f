#!/usr/bin/env python3
"""Runs test classes of heapmark-check's tests against a build's command:

  run.py COMMAND MODULE.CLASS...

COMMAND is the build tree's heapmark-check; MODULE a test_*.py file of
this directory. Exits 77 (skipped, for CTest) when a test was skipped and
none failed; each skip prints its reason.
"""

import os
import sys
import unittest

import support


def exit_status(result):
    """CTest's reading of a unittest result: 1 on a failure, 77 with each
    skip's reason printed when a test was skipped, else 0."""
    # A test marked as expected to fail that passes is out of date: a failure.
    if result.failures or result.errors or result.unexpectedSuccesses or not result.testsRun:
        return 1
    for test, trace in result.expectedFailures:
        print("expected failure: {}: {}".format(test.id(), trace.strip().splitlines()[-1]))
    if result.skipped:
        for test, reason in result.skipped:
            print("skipped: {}: {}".format(test.id(), reason))
        return 77
    return 0


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    support.COMMAND = os.path.abspath(argv[1])
    suite = unittest.TestLoader().loadTestsFromNames(argv[2:])
    return exit_status(unittest.TextTestRunner(verbosity=2).run(suite))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
