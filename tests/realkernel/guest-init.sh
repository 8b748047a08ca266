#!/bin/sh
# PID 1 of the test guest. Runs the stages in order and reports each on the serial
# console as "RKSTAGE <name> PASS|FAIL|SKIP <uptime> <detail>"; the host reads them back.
# The first stage that does not pass ends the run ("RKEND"), since every later stage
# builds on it. Settings come from the kernel command line (rk.*=...).
export PATH=/bin:/sbin
export HOME=/root

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
# Kernel chatter stays off the console; dmesg is dumped at the end.
echo 1 >/proc/sys/kernel/printk

arg() { tr ' ' '\n' </proc/cmdline | sed -n "s/^rk\.$1=//p"; }
PORT=$(arg port)
HUB=$(arg hub)
SUM=$(arg sha)
HAVE_DEVICE=$(arg device)
PATTERN_AT=$(arg patternat)   # in 64 KiB blocks
KILL_DEADLINE=$(arg killwait)
NAME=$(arg name)              # the disk as "<hub name>.<address>"
HUBNAME=${NAME%.*}

uptime_s() { cut -d' ' -f1 /proc/uptime; }
pass() { n=$1; shift; echo "RKSTAGE $n PASS $(uptime_s) $*"; }

finish() {
    echo "RKINFO dmesg follows"
    dmesg | tail -n 60 | sed 's/^/RKDMESG /'
    if [ -f /tmp/zkcl.log ]; then
        echo "RKINFO zkcl log follows"
        tail -n 80 /tmp/zkcl.log | sed 's/^/RKZKCL /'
    fi
    echo "RKEND $(uptime_s)"
    sync
    reboot -f
    sleep 60
}
fail() { echo "RKSTAGE $1 FAIL $(uptime_s) $2"; finish; }
skip() { echo "RKSTAGE $1 SKIP $(uptime_s) $2"; finish; }

# wait_until SECONDS COMMAND...: polls COMMAND every 0.1 s until it succeeds; false once
# SECONDS have passed on the guest's clock (a poll itself may take a while here).
wait_until() {
    end=$(( $(centis) + $1 * 100 )); shift
    while ! "$@" >/dev/null 2>&1; do
        [ "$(centis)" -ge "$end" ] && return 1
        sleep 0.1
    done
    return 0
}
# Hundredths of a second since boot, for rates.
centis() { awk '{ printf "%d", $1 * 100 }' /proc/uptime; }

pass boot "kernel $(uname -r)"

# --- modules --------------------------------------------------------------------------
while read -r mod; do
    [ -z "$mod" ] && continue
    out=$(insmod "/lib/modules/$mod" 2>&1) || fail modules "insmod $mod: $out"
done </etc/rk/modules
pass modules "$(wc -l </etc/rk/modules) loaded"

# --- vhci -----------------------------------------------------------------------------
[ -e /sys/devices/platform/vhci_hcd.0/attach ] || fail vhci "no /sys/devices/platform/vhci_hcd.0/attach"
pass vhci "ports $(cat /sys/devices/platform/vhci_hcd.0/nports 2>/dev/null)"

# --- net: one interface in 198.18.0.0/24 and no default route, so nothing can leave ----
ip link set lo up
ip link set eth0 up 2>/dev/null || fail net "no eth0"
ip addr add 198.18.0.15/24 dev eth0 || fail net "cannot set the address"
# Only the link route: no default route, so no address outside 198.18.0.0/24 is reachable.
other=$(ip -4 route show | grep -v '^198\.18\.0\.0/24 ')
[ -z "$other" ] || fail net "unexpected routes: $other"
pass net "$(ip -4 -o addr show dev eth0 | sed 's/.*inet \([^ ]*\).*/\1/'), routes: $(ip -4 route show | tr '\n' ' ')"

# --- client ---------------------------------------------------------------------------
mkdir -p /etc
cat >/etc/zkcl.ini <<EOF
[Settings]
ManualHubs=$HUB:$PORT
[General]
AutoFind=0
EOF
out=$(zkcl -n -c /etc/zkcl.ini -l /tmp/zkcl.log 2>&1)
zkcl_alive() { pidof zkcl >/dev/null; }
running() { grep -q "running as a service" /tmp/zkcl.log; }
wait_until 30 running || fail client "no service start in the log; start said: $out"
zkcl_alive || fail client "daemon gone after start"
ZPID=$(pidof zkcl)
pass client "pid $ZPID"

# --- channel: the command channel answers ------------------------------------------
listing() { zkcl -t LIST 2>&1; }
answers() { listing | grep -q "below are the available devices"; }
wait_until 5 answers || fail channel "LIST said: $(listing | tr '\n' '|' | head -c 300)"
pass channel "LIST answers"

# --- server: the manual hub shows up in the list -------------------------------------
has_server() { listing | grep -q "($HUB:$PORT)"; }
# An information command answers with text for a name the client knows, else nothing or
# an error; it stands in while LIST's report lacks server and device lines.
info_known() { out=$(zkcl -t "$1" 2>/dev/null); [ -n "$(echo "$out" | tr -d ' \n')" ] && ! echo "$out" | grep -q '^ERROR'; }
knows_server() { info_known "SERVER INFO,$HUBNAME"; }
server_seen() { has_server || knows_server; }
wait_until 60 server_seen || fail server "no ($HUB:$PORT) line and no SERVER INFO for $HUBNAME; LIST said: $(listing | tr '\n' '|' | head -c 300)"
if has_server; then
    pass server "$(listing | grep "($HUB:$PORT)" | head -n 1)"
else
    pass server "SERVER INFO,$HUBNAME answers (LIST has no server line)"
fi

# --- list: the simulator's device appears in the client's device list ----------------
[ "$HAVE_DEVICE" = 1 ] || skip list "the hub simulator has no mass-storage device"
list_addr() {
    # Device lines read "  <mark>--> <name> (<address>) <in-use text>".
    zkcl -t LIST 2>/dev/null | grep -e '-->' | head -n 1 |
        sed -e 's/ *(In-use[^)]*) *$//' -e 's/.*(\([^()]*\)) *$/\1/'
}
has_device() { [ -n "$(list_addr)" ]; }
knows_device() { info_known "DEVICE INFO,$NAME"; }
device_seen() { has_device || knows_device; }
if ! wait_until 60 device_seen; then
    fail list "no device listed and no DEVICE INFO for $NAME; LIST said: $(listing | tr '\n' '|' | head -c 400)"
fi
if has_device; then
    ADDR=$(list_addr)
    pass list "$ADDR"
else
    ADDR=$NAME
    pass list "DEVICE INFO,$NAME answers (LIST has no device line)"
fi

# --- use: the disk appears ------------------------------------------------------------
disk_present() { [ -b /dev/sda ] && [ -e /sys/block/sda ]; }
disk_gone() { [ ! -e /sys/block/sda ]; }
use_device() {
    reply=$(zkcl -t "USE,$ADDR" 2>&1)
    [ "$reply" = OK ] || { echo "USE answered: $reply"; return 1; }
    wait_until 60 disk_present || { echo "no /dev/sda after USE"; return 1; }
    return 0
}
why=$(use_device) || fail use "$why"
SIZE=$(( $(cat /sys/block/sda/size) * 512 ))
pass use "/dev/sda $SIZE bytes"

# --- read: the whole disk, checked against the host's image ----------------------------
t0=$(centis)
dd if=/dev/sda of=/dev/null bs=1M iflag=direct 2>/tmp/dd.err || fail read "dd: $(cat /tmp/dd.err)"
t1=$(centis)
tenths=$(( SIZE * 1000 / ( (t1 - t0 + 1) * 1048576 ) ))
got=$(dd if=/dev/sda bs=1M iflag=direct 2>/dev/null | sha256sum | cut -d' ' -f1)
[ "$got" = "$SUM" ] || fail read "sha256 $got, host has $SUM"
pass read "sha256 matches; $((tenths / 10)).$((tenths % 10)) MiB/s sequential (dd bs=1M direct, $((SIZE >> 20)) MiB in $(( t1 - t0 ))0 ms)"

# --- write: a block pattern written and read back past the cache ---------------------
dd if=/etc/rk/pattern of=/dev/sda bs=64k seek="$PATTERN_AT" oflag=direct conv=notrunc,fsync 2>/tmp/dd.err ||
    fail write "dd: $(cat /tmp/dd.err)"
blocks=$(( $(wc -c </etc/rk/pattern) / 65536 ))
dd if=/dev/sda of=/tmp/back bs=64k skip="$PATTERN_AT" count="$blocks" iflag=direct 2>/tmp/dd.err ||
    fail write "read back: $(cat /tmp/dd.err)"
cmp -s /etc/rk/pattern /tmp/back || fail write "read back differs from the pattern"
pass write "$blocks blocks of 64 KiB at block $PATTERN_AT"
rm -f /tmp/back

# --- stop: STOP USING takes the disk away --------------------------------------------
reply=$(zkcl -t "STOP USING,$ADDR" 2>&1)
[ "$reply" = OK ] || fail stop "STOP USING answered: $reply"
wait_until 30 disk_gone || fail stop "/dev/sda still there"
zkcl_alive || fail stop "zkcl gone"
pass stop "disk gone"

# --- reuse: the same device once more ------------------------------------------------
why=$(use_device) || fail reuse "$why"
pass reuse "/dev/sda back"

# --- kill: the host kills the simulator mid-read --------------------------------------
( while :; do dd if=/dev/sda of=/dev/null bs=64k iflag=direct 2>/dev/null || exit 0; done ) &
READER=$!
reads() { awk '{print $1}' /sys/block/sda/stat 2>/dev/null; }
r0=$(reads)
reading() { [ "$(reads)" != "$r0" ]; }
wait_until 30 reading || fail kill "the reader made no progress"
echo "RKREQ kill-hub"
wait_until "${KILL_DEADLINE:-30}" disk_gone || fail kill "/dev/sda still there ${KILL_DEADLINE:-30} s after the hub was killed"
kill "$READER" 2>/dev/null
wait "$READER" 2>/dev/null
zkcl_alive || fail kill "zkcl died with the hub"
[ "$(pidof zkcl)" = "$ZPID" ] || fail kill "zkcl was restarted ($(pidof zkcl))"
zkcl -t LIST >/dev/null 2>&1 || fail kill "zkcl no longer answers LIST"
pass kill "disk gone, zkcl $ZPID still answers"

finish
