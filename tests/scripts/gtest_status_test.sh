#!/usr/bin/env bash
# tests/e2e/lib/gtest_status.py against a googletest binary whose tests pass, skip and
# fail on purpose: only a run with skips and no failure gives the skip status.
#   gtest_status_test.sh GTEST_STATUS PROBE
set -uo pipefail
wrapper=$1 probe=$2
status=0
# filter: the wrapper's expected status
while read -r filter want; do
    "$wrapper" "$probe" --gtest_filter="$filter" >/dev/null 2>&1
    rc=$?
    if [ "$rc" -ne "$want" ]; then
        echo "FAIL $filter: status $rc, not $want"
        status=1
    fi
done <<'CASES'
Probe.Passes                           0
Probe.Passes:Probe.Skips               77
Probe.Skips                            77
Probe.Passes:Probe.Skips:Probe.Fails   1
Probe.Skips:Probe.Fails                1
Probe.Fails                            1
CASES
[ $status -ne 0 ] || echo "PASS gtest_status"
exit $status
