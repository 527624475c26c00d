"""Runs one end-to-end test file for ctest: `python3 run.py test_name`.

A test that skips because a tool or a permission is missing must not pass
for one that ran: the file's entry ends with status 77, which ctest shows as
skipped (the reasons are printed), and where CI=true a skip is a failure, so
that a machine missing an install step cannot look green."""

import os
import sys
import unittest

SKIPPED = 77


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    suite = unittest.defaultTestLoader.loadTestsFromName(argv[0])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        for test, reason in result.skipped:
            print("skipped: %s: %s" % (test.id(), reason), file=sys.stderr)
        if os.environ.get("CI", "").lower() == "true":
            print("CI=true: a skipped test is a failure here", file=sys.stderr)
            return 1
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
