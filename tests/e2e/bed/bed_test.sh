#!/usr/bin/env bash
# The bed launcher's statuses, with a stand-in that fails some of its starts.
#   bed_test.sh BED EMU WORKDIR CASE
#     rebuilds      the stand-in fails its first start: the bed is built again and the
#                   command runs once
#     gives_up      the stand-in never comes up: status 1 naming why, after the last of
#                   three attempts; never the skip status
#     no_sys_admin  without CAP_SYS_ADMIN no bed can be built at all: 77, nothing runs
# Exits 77 itself only when the bed says no bed can be built on this machine.
set -euo pipefail
bed=$1 emu=$2 work=$3 case=$4
rm -rf "$work"
mkdir -p "$work"
export ZKCL_BED_KEEP=$work

# Counts its starts in $work; the first $FAIL_STARTS end at once without a "ready".
cat >"$work/flaky-emu" <<EMU
#!/bin/sh
n=\$(cat "$work/starts" 2>/dev/null || echo 0)
echo \$((n + 1)) >"$work/starts"
[ "\$n" -lt "\$FAIL_STARTS" ] || exec "$emu" "\$@"
exit 1
EMU
chmod +x "$work/flaky-emu"

fail() { echo "FAIL $case: $*"; sed 's/^/  stderr: /' "$work/err"; exit 1; }
# Runs a command in a bed whose stand-in fails its first $1 starts; sets rc.
bed_run() {
    rc=0
    FAIL_STARTS=$1 ${launch:-} "$bed" --emu "$work/flaky-emu" -- \
        sh -c "echo ran >>'$work/ran'; [ -S \"\$VHCI_EMU_CONTROL\" ]" 2>"$work/err" || rc=$?
    if [ "$rc" -eq 77 ] && [ -z "${launch:-}" ]; then
        echo "SKIP $case: $(cat "$work/err")"
        exit 77
    fi
}
starts() { cat "$work/starts" 2>/dev/null || echo 0; }
runs() { cat "$work/ran" 2>/dev/null | wc -l; }
# expect FAILED_STARTS STATUS STARTS RUNS LINE: the bed's status, how often the stand-in
# started and the command ran, and a line of the bed's standard error.
expect() {
    bed_run "$1"
    [ "$rc" -eq "$2" ] || fail "status $rc, not $2"
    [ "$(starts)" -eq "$3" ] || fail "$(starts) starts of the stand-in, not $3"
    [ "$(runs)" -eq "$4" ] || fail "the command ran $(runs) times, not $4"
    grep -qxF "$5" "$work/err" || fail "no line \"$5\""
}

case $case in
    rebuilds) expect 1 0 2 1 "bed: building the bed again (attempt 1 failed: vhci-emu did not mount)" ;;
    gives_up) expect 99 1 3 0 "bed: no bed could be built in 3 attempts; the last failed: vhci-emu did not mount" ;;
    no_sys_admin)
        launch="setpriv --bounding-set -sys_admin --"
        expect 0 77 0 0 "bed: cannot build a bed here: no CAP_SYS_ADMIN"
        ;;
    *) echo "unknown case $case" >&2; exit 2 ;;
esac
rm -rf "$work"
echo "PASS $case"
