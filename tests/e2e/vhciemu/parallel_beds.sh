#!/usr/bin/env bash
# Runs several beds at once, each attaching the same port of its own stand-in, and checks
# that they never see each other and that the host is left exactly as it was.
#   parallel_beds.sh BED EMU TEST_PY WORKDIR [COUNT]
set -euo pipefail
bed=$1 emu=$2 test_py=$3 work=$4 count=${5:-4}

mounts() { cut -d' ' -f5,9 /proc/self/mountinfo | sort; }
before=$(mounts)
had_run_mount=0; [ -e /run/mount ] && had_run_mount=1

rm -rf "$work"; mkdir -p "$work"
pids=()
for ((i = 0; i < count; i++)); do
    BED_BARRIER=$work BED_INDEX=$i BED_COUNT=$count \
        "$bed" --emu "$emu" -- /usr/bin/python3 "$test_py" parallel_member &
    pids+=($!)
done
rc=0
for p in "${pids[@]}"; do
    wait "$p" || { s=$?; [ $s -eq 77 ] && exit 77; rc=1; }
done
rm -rf "$work"
[ $rc -eq 0 ] || { echo "a bed failed" >&2; exit 1; }

after=$(mounts)
if [ "$before" != "$after" ]; then
    echo "host mounts changed:" >&2
    diff <(echo "$before") <(echo "$after") >&2 || true
    exit 1
fi
[ ! -e /sys/devices/platform/vhci_hcd.0 ] || { echo "vhci_hcd.0 left on the host" >&2; exit 1; }
[ ! -e /run/vhci-emu.sock ] || { echo "control socket left on the host" >&2; exit 1; }
if [ $had_run_mount -eq 0 ] && [ -e /run/mount ]; then
    echo "/run/mount created on the host" >&2; exit 1
fi
echo "PASS parallel_beds ($count beds)"
