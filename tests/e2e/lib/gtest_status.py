#!/usr/bin/env python3
"""Runs a googletest binary and gives ctest a status that tells a skip from a pass.

    gtest_status.py GTEST_BINARY [ARGS...]

The status is the binary's own, except that a run in which every test passed but some
skipped (GTEST_SKIP) ends with 77, the skip status. A run with any failure keeps its
failing status whatever else skipped; so does a run whose report cannot be read.
"""
import json
import os
import subprocess
import sys
import tempfile

SKIP = 77


def main(argv):
    if len(argv) < 2:
        print("usage: gtest_status.py GTEST_BINARY [ARGS...]", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="gtest-status-") as tmp:
        report = os.path.join(tmp, "report.json")
        rc = subprocess.call(argv[1:] + ["--gtest_output=json:" + report])
        if rc != 0:
            return rc
        try:
            with open(report) as f:
                suites = json.load(f).get("testsuites", [])
        except (OSError, ValueError) as e:
            print("gtest_status: cannot read the test report: %s" % e, file=sys.stderr)
            return 1
    skipped = [s.get("name", "") + "." + t.get("name", "")
               for s in suites for t in s.get("testsuite", []) if t.get("result") == "SKIPPED"]
    if skipped:
        print("gtest_status: skipped, so the run counts as skipped: " + " ".join(skipped), file=sys.stderr)
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
