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

case $case in
    rebuilds)
        bed_run 1
        [ "$rc" -eq 0 ] || fail "status $rc"
        [ "$(starts)" -eq 2 ] || fail "$(starts) starts of the stand-in"
        [ "$(runs)" -eq 1 ] || fail "the command ran $(runs) times"
        grep -q "^bed: building the bed again (attempt 1 failed: vhci-emu did not mount)$" "$work/err" ||
            fail "no word of the second attempt"
        ;;
    gives_up)
        bed_run 99
        [ "$rc" -eq 1 ] || fail "status $rc"
        [ "$(starts)" -eq 3 ] || fail "$(starts) starts of the stand-in"
        [ "$(runs)" -eq 0 ] || fail "the command ran"
        grep -q "^bed: no bed could be built in 3 attempts; the last failed: vhci-emu did not mount$" "$work/err" ||
            fail "no reason given"
        ;;
    no_sys_admin)
        launch="setpriv --bounding-set -sys_admin --"
        bed_run 0
        [ "$rc" -eq 77 ] || fail "status $rc"
        [ "$(starts)" -eq 0 ] && [ "$(runs)" -eq 0 ] || fail "something ran"
        grep -q "^bed: cannot build a bed here: no CAP_SYS_ADMIN$" "$work/err" || fail "no reason given"
        ;;
    *) echo "unknown case $case" >&2; exit 2 ;;
esac
rm -rf "$work"
echo "PASS $case"
