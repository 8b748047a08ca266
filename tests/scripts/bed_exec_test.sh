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

# Stand-ins: a process that looks like the demo's scripts/run, one that does not, and the
# pid of one that ended.
(exec -a "$work/scripts/run" sleep 600) &
run=$!
(exec -a "$work/other" sleep 600) &
other=$!
h=
trap 'kill ${run:-} ${other:-} ${h:-} 2>/dev/null || true' EXIT
sh -c 'exit 0' &
gone=$!
wait $gone

# The helper in the background, its output in $work/out and $work/err.
start() { "$helper" sh -c 'echo ran' >"$work/out" 2>"$work/err" & h=$!; }
# Its status once it ends, then h is cleared.
ended() { rc=0; wait $h || rc=$?; h=; }
said() { echo "status $rc, out '$(cat "$work/out")', err '$(cat "$work/err")'"; }
# Polls until the helper is in its wait (a sleep of its own); fails at once if it ended.
until_waiting() {
    local c comm
    for _ in $(seq 300); do
        kill -0 $h 2>/dev/null || { ended; fail "$1: the helper did not wait: $(said)"; }
        for c in $(cat "/proc/$h/task/$h/children" 2>/dev/null); do
            comm=; read -r comm 2>/dev/null <"/proc/$c/comm" || true
            [ "$comm" = sleep ] && return 0
        done
        sleep 0.1
    done
    fail "$1: the helper is not waiting after 30 s"
}
refused() { [ $rc = 1 ] && [ ! -s "$work/out" ] && [ "$(cat "$work/err")" = "$refusal" ]; }

# A record that names no running place yet, then one that does: the command runs there.
for first in "starting $run" "bed $gone $run"; do
    record "$first"
    start
    until_waiting "$first"
    record "host $run"
    ended
    [ $rc = 0 ] && [ "$(cat "$work/out")" = ran ] || fail "after '$first': $(said)"
done

# The record goes while the helper waits (the demo ended): it refuses.
record "starting $run"
start
until_waiting "record removed"
rm -f "$work/state"
ended
refused || fail "record removed while waiting: $(said)"

# The demo ends while the helper waits: it refuses.
record "starting $run"
start
until_waiting "demo ending"
kill $run; wait $run 2>/dev/null || true
run=
ended
refused || fail "demo ended while waiting: $(said)"

# Without a running demo it refuses at once: no record, an old record, a demo that ended,
# a live process that is not the demo.
for rec in "" "bed $gone" "bed $gone $gone" "starting $gone" "host $gone" "starting $other" \
    "host $other" "bed $gone $other"; do
    if [ -z "$rec" ]; then rm -f "$work/state"; else record "$rec"; fi
    rc=0; timeout 20 "$helper" sh -c 'echo ran' >"$work/out" 2>"$work/err" || rc=$?
    refused || fail "record '$rec': $(said)"
done
echo PASS
