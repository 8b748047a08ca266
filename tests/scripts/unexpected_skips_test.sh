#!/usr/bin/env bash
# Runs a small ctest project whose tests pass, fail, skip by status 77 or by their output,
# or are disabled, and checks that scripts/unexpected-skips passes a report whose only skip
# is one of the three expected, and names every other test that did not run.
#   unexpected_skips_test.sh CHECK CMAKE CTEST WORKDIR
set -euo pipefail
check=$1 cmake=$2 ctest=$3 work=$4
rm -rf "$work"
mkdir -p "$work/src"
fail() { echo "FAIL: $*"; exit 1; }

# project EXTRA: the test project, with the tests every run has and EXTRA after them.
project() {
    cat >"$work/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.21)
project(skips NONE)
enable_testing()
add_test(NAME Discovery.LiteLookupBedPassOffersAnsweredServers COMMAND sh -c "exit 77")
set_tests_properties(Discovery.LiteLookupBedPassOffersAnsweredServers PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME passes COMMAND true)
add_test(NAME fails COMMAND false)
$1
CMAKE
    rm -rf "$work/build"
    "$cmake" -S "$work/src" -B "$work/build" >/dev/null
    (cd "$work/build" && "$ctest" --output-junit "$work/report.xml" >/dev/null 2>&1) || true
}

# Only the expected skip (and a failure, which ctest itself reports): passes.
project ""
"$check" "$work/report.xml" 2>"$work/err" || fail "an expected skip failed the check: $(cat "$work/err")"
[ ! -s "$work/err" ] || fail "said: $(cat "$work/err")"

# A bed test skipped by its status, a test skipped by its output, a disabled test.
project '
add_test(NAME data.stalled_devices_together COMMAND sh -c "exit 77")
set_tests_properties(data.stalled_devices_together PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME driver.bed COMMAND echo "[  SKIPPED ] Driver.Attach")
set_tests_properties(driver.bed PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME switched_off COMMAND true)
set_tests_properties(switched_off PROPERTIES DISABLED TRUE)'
rc=0
"$check" "$work/report.xml" 2>"$work/err" || rc=$?
[ "$rc" -eq 1 ] || fail "status $rc with unexpected skips"
for name in data.stalled_devices_together driver.bed switched_off; do
    grep -q "may be: $name (" "$work/err" || fail "$name not named: $(cat "$work/err")"
done
! grep -q "Discovery.LiteLookup\|passes\|fails" "$work/err" || fail "named a test it should not: $(cat "$work/err")"

# No report (ctest never wrote one): fails.
rc=0
"$check" "$work/none.xml" 2>/dev/null || rc=$?
[ "$rc" -eq 1 ] || fail "status $rc without a report"

rm -rf "$work"
echo "PASS unexpected_skips"
