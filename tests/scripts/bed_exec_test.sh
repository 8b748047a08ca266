#!/usr/bin/env bash
# scripts/zkcl-bed-exec against the demo's record: while the demo runs but its bed is not
# up yet (or is being built again) it waits for the record to name where to run; without
# a running demo it refuses at once. The bed itself is entered in the demo's own test.
#   bed_exec_test.sh HELPER WORKDIR
set -euo pipefail
helper=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }
export ZKCL_DEMO_STATE=$work/state
record() { echo "$1" >"$work/state.new" && mv -f "$work/state.new" "$work/state"; }
refusal="zkcl-bed-exec: the demo is not running"

# Stand-ins: a process that looks like the demo's scripts/run, and the pid of one that ended.
(exec -a "$work/scripts/run" sleep 600) &
run=$!
trap 'kill $run 2>/dev/null || true' EXIT
sh -c 'exit 0' &
gone=$!
wait $gone

# True once the helper `pid` is in its wait (a sleep of its own), not before.
waiting() {
    local c comm
    for c in $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
        comm=; read -r comm 2>/dev/null <"/proc/$c/comm" || true
        [ "$comm" = sleep ] && return 0
    done
    return 1
}
until_true() { # WHAT CONDITION...: polls up to 30 s
    local what=$1; shift
    for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
    fail "timed out waiting for $what"
}

# A record that names no running place yet, then one that does: the command runs there.
for first in "starting $run" "bed $gone $run"; do
    record "$first"
    "$helper" sh -c 'echo ran' >"$work/out" 2>"$work/err" &
    h=$!
    until_true "the helper to wait ($first)" waiting $h
    record "host $run"
    rc=0; wait $h || rc=$?
    [ $rc = 0 ] && [ "$(cat "$work/out")" = ran ] ||
        fail "after '$first': status $rc, out '$(cat "$work/out")', err '$(cat "$work/err")'"
done

# The demo ends while the helper waits: it refuses.
record "starting $run"
"$helper" sh -c 'echo ran' >"$work/out" 2>"$work/err" &
h=$!
until_true "the helper to wait (demo ending)" waiting $h
kill $run; wait $run 2>/dev/null || true
rc=0; wait $h || rc=$?
[ $rc = 1 ] && [ ! -s "$work/out" ] && [ "$(cat "$work/err")" = "$refusal" ] ||
    fail "demo ended while waiting: status $rc, out '$(cat "$work/out")', err '$(cat "$work/err")'"

# Without a running demo it refuses at once: no record, an old record, a demo that ended.
for rec in "" "bed $gone" "bed $gone $run" "starting $run" "host $run"; do
    if [ -z "$rec" ]; then rm -f "$work/state"; else record "$rec"; fi
    rc=0; "$helper" sh -c 'echo ran' >"$work/out" 2>"$work/err" || rc=$?
    [ $rc = 1 ] && [ ! -s "$work/out" ] && [ "$(cat "$work/err")" = "$refusal" ] ||
        fail "record '$rec': status $rc, out '$(cat "$work/out")', err '$(cat "$work/err")'"
done
echo PASS
