#!/usr/bin/env python3
"""Data-path benchmark: stand-in (as the kernel's USB host) -> zkcl -> hub simulator,
and in the same run the same traffic through the floor (bench/usbip_floor: a byte pump
from the controller to the same simulated device model, no server protocol).

    bench/bulk_bench.py [--build DIR] [--quick]

Runs itself inside a test bed (tools/testbed/bed, needs root) and prints one table:
bulk OUT and IN MB/s at 64 KiB and 1 MiB with 1, 4 and 16 in flight, control and
interrupt transfers per second, and the median and 99th-percentile latency per transfer
as the stand-in measures it (submit to reply), with the client's cost over the floor.
Every bulk byte is verified by the stand-in (pattern out, check in, loopback device).
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "data"))

MB = 1000 * 1000


def outer(args):
    build = os.path.abspath(args.build)
    env = dict(os.environ, ZKCL=os.path.join(build, "zkcl"),
               HUBSIM=os.path.join(build, "tools", "hubsim", "hubsim"),
               USBIP_FLOOR=os.path.join(build, "bench", "usbip_floor"))
    cmd = [os.path.join(ROOT, "tools", "testbed", "bed"), "--emu",
           os.path.join(build, "tools", "vhci-emu", "vhci-emu"), "--emu-arg", "--usb-host", "--",
           sys.executable, os.path.abspath(__file__), "--inside"] + (["--quick"] if args.quick else [])
    return subprocess.call(cmd, env=env)


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


class Road:
    """One way to the device: measurements against a port at the stand-in."""

    def __init__(self, emu, port, quick):
        self.emu, self.port, self.quick = emu, port, quick

    def bulk(self, size, depth):
        # The loopback device holds 64 MiB: OUT a volume, then read it back verified.
        # Best of three: a shared machine's noise only ever slows a run down.
        vol = (8 if self.quick else 16) * MB
        vol -= vol % size
        best = None
        for _ in range(3):
            o = self.emu.bulk(self.port, 1, "out", vol, size, depth, ms=60000)
            i = self.emu.bulk(self.port, 1, "in", vol, size, depth, ms=60000)
            run = (float(o["mbps"]), float(i["mbps"]), int(o["p50us"]), int(o["p99us"]))
            best = run if best is None else (max(best[0], run[0]), max(best[1], run[1]),
                                             min(best[2], run[2]), min(best[3], run[3]))
        return best

    def interrupt(self, depth):
        n = 500 if self.quick else 4000
        o = self.emu.bulk(self.port, 2, "out", 64 * n, 64, depth, ms=60000)
        i = self.emu.bulk(self.port, 2, "in", 64 * n, 64, depth, ms=60000)
        rate = 2 * n / (float(o["seconds"]) + float(i["seconds"]))
        return rate, int(o["p50us"]), int(o["p99us"])

    def control(self, depth):
        """GET_DESCRIPTOR(device) requests, `depth` in flight (pipelined on the control
        socket); transfers per second and the stand-in's per-transfer latencies."""
        n = 300 if self.quick else 3000
        setup = "8006000100001200"
        lat, done = [], 0
        t0 = time.monotonic()
        while done < n:
            k = min(depth, n - done)
            self.emu.send_lines(["CTRL %d %s" % (self.port, setup)] * k)
            seqs = [self.emu.read_line().split()[1] for _ in range(k)]
            self.emu.send_lines(["RESULT %d %s ms=20000" % (self.port, s) for s in seqs])
            for _ in range(k):
                r = self.emu.read_line()
                f = dict(w.split("=", 1) for w in r.split()[1:] if "=" in w)
                if f.get("status") != "0" or f.get("actual") != "18":
                    raise AssertionError("control transfer failed: " + r)
                lat.append(int(f["latencyus"]))
            done += k
        rate = n / (time.monotonic() - t0)
        return rate, statistics.median(lat), pct(lat, 0.99)


def measure(road):
    out = {}
    for size in (65536, 1 << 20):
        for depth in (1, 4, 16):
            mo, mi, p50, p99 = road.bulk(size, depth)
            tag = "%s x%d" % ("64 KiB" if size == 65536 else "1 MiB", depth)
            out["bulk OUT MB/s, " + tag] = mo
            out["bulk IN MB/s, " + tag] = mi
            if depth == 1:
                out["latency p50 us, bulk %s" % tag] = p50
                out["latency p99 us, bulk %s" % tag] = p99
    for depth in (1, 16):
        rate, p50, p99 = road.interrupt(depth)
        out["interrupt 64 B /s, x%d" % depth] = rate
        if depth == 1:
            out["latency p50 us, interrupt x1"] = p50
            out["latency p99 us, interrupt x1"] = p99
    for depth in (1, 16):
        rate, p50, p99 = road.control(depth)
        out["control 18 B /s, x%d" % depth] = rate
        if depth == 1:
            out["latency p50 us, control x1"] = p50
            out["latency p99 us, control x1"] = p99
    return out


def inside(args):
    from data_bed import Emu, Rig, check

    emu = Emu()
    # The floor first, then the client; the same stand-in, the same device model.
    floor = subprocess.Popen([os.environ["USBIP_FLOOR"], "--address", "5"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    line = floor.stdout.readline()
    check(line.startswith("PORT "), "usbip_floor did not attach: %r" % line)
    fport = int(line.split()[1])
    check("phase=ready" in emu.ok("ENUMWAIT %d ms=30000" % fport), "floor device not enumerated")
    floor_fig = measure(Road(emu, fport, args.quick))
    floor.stdin.close()
    floor.wait(timeout=30)
    emu.ok("WAIT %d 4 30000" % fport)

    rig = Rig([(5,)])
    try:
        zport = rig.use(5)
        zkcl_fig = measure(Road(rig.emu, zport, args.quick))
        rig.emu.check_no_faults()
    finally:
        rig.close()
    emu.check_no_faults()

    print("%-34s %12s %12s %8s" % ("figure", "zkcl", "floor", "ratio"))
    for k in floor_fig:
        z, f = zkcl_fig[k], floor_fig[k]
        if k.startswith("latency"):
            extra = "+%d" % (z - f)
            print("%-34s %12d %12d %8s" % (k, z, f, extra))
        else:
            print("%-34s %12.1f %12.1f %8.2f" % (k, z, f, z / f if f else 0))
    print("(ratio = zkcl / floor; for latency, the microseconds zkcl adds)")
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--quick", action="store_true", help="small volumes (a smoke run)")
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inside:
        try:
            return inside(args)
        except AssertionError as e:
            print("bench failed: %s" % e)
            return 1
    return outer(args)


if __name__ == "__main__":
    sys.exit(main())
