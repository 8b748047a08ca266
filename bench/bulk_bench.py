#!/usr/bin/env python3
"""Data-path benchmark: stand-in (as the kernel's USB host) -> zkcl -> hub simulator,
and beside it the same traffic through the floor (bench/usbip_floor: a byte pump from
the controller to the same simulated device model, no server protocol).

    bench/bulk_bench.py [--build DIR] [--zkcl PATH] [--rounds N] [--only TEXT] [--quick]

Runs itself inside a test bed (tools/testbed/bed, needs root) and prints one table.
Both roads are attached at once (four devices each); every case runs on the floor and
on zkcl in turn, the order alternating from round to round, after one warm-up pass of
each road, and each figure is the median of the rounds. Figures: bulk OUT and IN MB/s
at 64 KiB and 1 MiB with 1, 4 and 16 in flight (1 MiB x4 also with data LZ4 cannot
shrink), interrupt and control transfers per second with their median and 99th
percentile latency (submit to reply, as the stand-in measures it), and interrupt on
four devices at once. Beside each: the CPU time, context switches and page faults per
transfer of zkcl and of the floor. The simulator logs no payloads in these runs.
Every bulk byte is verified by the stand-in (pattern out, check in, loopback device).
Each round runs a bulk OUT case and then its IN case, which reads back what the OUT
wrote, so the loopback devices never fill, whatever the number of rounds.
"""
import argparse
import glob
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "data"))

MB = 1000 * 1000
ADDRESSES = (5, 6, 7, 8)


def outer(args):
    build = os.path.abspath(args.build)
    env = dict(os.environ, ZKCL=os.path.abspath(args.zkcl or os.path.join(build, "zkcl")),
               HUBSIM=os.path.join(build, "tools", "hubsim", "hubsim"),
               USBIP_FLOOR=os.path.join(build, "bench", "usbip_floor"))
    cmd = [os.path.join(ROOT, "tools", "testbed", "bed"), "--emu",
           os.path.join(build, "tools", "vhci-emu", "vhci-emu"), "--emu-arg", "--usb-host", "--",
           sys.executable, os.path.abspath(__file__), "--inside", "--rounds", str(args.rounds)]
    if args.only:
        cmd += ["--only", args.only]
    return subprocess.call(cmd + (["--quick"] if args.quick else []), env=env)


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def process_costs(pids):
    """(CPU seconds, context switches, minor+major page faults) of every thread of `pids`."""
    cpu = switches = faults = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        faults += int(fields[7]) + int(fields[9])  # minflt, majflt (the whole process)
        for task in glob.glob("/proc/%d/task/*" % pid):
            try:
                with open(task + "/schedstat") as f:
                    cpu += int(f.read().split()[0]) / 1e9
                with open(task + "/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            switches += int(line.split()[1])
            except OSError:
                pass  # a thread that ended meanwhile
    return cpu, switches, faults


class Road:
    """One way to the devices: measurements against ports at the stand-in."""

    def __init__(self, name, emu, ports, pids, quick):
        self.name, self.emu, self.ports, self.pids, self.quick = name, emu, ports, pids, quick

    def costed(self, fn):
        """Runs fn() -> (figures, transfers); adds the road's cost per transfer."""
        before = process_costs(self.pids)
        figures, transfers = fn()
        after = process_costs(self.pids)
        cpu, switches, faults = (a - b for a, b in zip(after, before))
        n = max(transfers, 1)
        figures["_cpu_us"] = cpu * 1e6 / n
        figures["_switches"] = switches / n
        figures["_faults"] = faults / n
        return figures

    def bulk(self, direction, size, depth, warm=False):
        # The loopback device holds 64 MiB; OUT writes the volume that its IN case, run
        # right after it in the same round, reads back.
        vol = (2 if warm else 8 if self.quick else 16) * MB
        vol -= vol % size

        def run():
            r = self.emu.bulk(self.ports[0], 1, direction, vol, size, depth, ms=60000)
            return {"mbps": float(r["mbps"]), "p50": int(r["p50us"]), "p99": int(r["p99us"])}, int(r["transfers"])
        return self.costed(run)

    def interrupt(self, depth, warm=False):
        n = 200 if warm else 500 if self.quick else 4000

        def run():
            o = self.emu.bulk(self.ports[0], 2, "out", 64 * n, 64, depth, ms=60000)
            i = self.emu.bulk(self.ports[0], 2, "in", 64 * n, 64, depth, ms=60000)
            rate = 2 * n / (float(o["seconds"]) + float(i["seconds"]))
            return {"rate": rate, "p50": int(i["p50us"]), "p99": int(i["p99us"])}, 2 * n
        return self.costed(run)

    def interrupt_all(self, emus):
        """Interrupt x1 (OUT, then IN reading it back) on every device at once, each
        through its own control socket."""
        n = 500 if self.quick else 2000
        results = [None] * len(self.ports)

        def one(k):
            emus[k].bulk(self.ports[k], 2, "out", 64 * n, 64, 1, ms=60000)
            results[k] = emus[k].bulk(self.ports[k], 2, "in", 64 * n, 64, 1, ms=60000)

        def run():
            threads = [threading.Thread(target=one, args=(k,)) for k in range(len(self.ports))]
            t0 = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            took = time.monotonic() - t0
            if any(r is None for r in results):
                raise AssertionError("a device's interrupt stream failed")
            return ({"rate": 2 * len(self.ports) * n / took,
                     "p50": statistics.median(int(r["p50us"]) for r in results),
                     "p99": max(int(r["p99us"]) for r in results)}, 2 * len(self.ports) * n)
        return self.costed(run)

    def control(self, depth, warm=False):
        """GET_DESCRIPTOR(device) requests, `depth` in flight (pipelined on the control
        socket); transfers per second and the stand-in's per-transfer latencies."""
        n = 100 if warm else 300 if self.quick else 3000
        setup = "8006000100001200"

        def run():
            lat, done = [], 0
            t0 = time.monotonic()
            while done < n:
                k = min(depth, n - done)
                self.emu.send_lines(["CTRL %d %s" % (self.ports[0], setup)] * k)
                seqs = [self.emu.read_line().split()[1] for _ in range(k)]
                self.emu.send_lines(["RESULT %d %s ms=20000" % (self.ports[0], s) for s in seqs])
                for _ in range(k):
                    r = self.emu.read_line()
                    f = dict(w.split("=", 1) for w in r.split()[1:] if "=" in w)
                    if f.get("status") != "0" or f.get("actual") != "18":
                        raise AssertionError("control transfer failed: " + r)
                    lat.append(int(f["latencyus"]))
                done += k
            rate = n / (time.monotonic() - t0)
            return {"rate": rate, "p50": statistics.median(lat), "p99": pct(lat, 0.99)}, n
        return self.costed(run)


def cases(emu, roads_emus):
    """(pattern, [(name, fn(road) -> figures), ...]): the members of a group run one
    after the other in each round. A bulk OUT case is grouped with its IN, which reads
    back what it wrote, so the loopback device never holds more than one case's volume,
    however many rounds run."""
    out = []
    for size, tag in ((65536, "64 KiB"), (1 << 20, "1 MiB")):
        for depth in (1, 4, 16):
            out.append(("ramp", [("bulk %s MB/s, %s x%d" % (d.upper(), tag, depth),
                                  lambda r, d=d, s=size, k=depth: r.bulk(d, s, k)) for d in ("out", "in")]))
    out.append(("noise", [("bulk %s MB/s, 1 MiB x4, noise" % d.upper(), lambda r, d=d: r.bulk(d, 1 << 20, 4))
                          for d in ("out", "in")]))
    for depth in (1, 16):
        out.append(("ramp", [("interrupt 64 B /s, x%d" % depth, lambda r, k=depth: r.interrupt(k))]))
    out.append(("ramp", [("interrupt 64 B /s, x1 on 4 devices", lambda r: r.interrupt_all(roads_emus[r.name]))]))
    for depth in (1, 16):
        out.append(("ramp", [("control 18 B /s, x%d" % depth, lambda r, k=depth: r.control(k))]))
    return out


def inside(args):
    from data_bed import Emu, Rig, check

    emu = Emu()
    floors, fports = [], []
    for a in ADDRESSES:
        floor = subprocess.Popen([os.environ["USBIP_FLOOR"], "--address", str(a)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        line = floor.stdout.readline()
        check(line.startswith("PORT "), "usbip_floor did not attach: %r" % line)
        fport = int(line.split()[1])
        check("phase=ready" in emu.ok("ENUMWAIT %d ms=30000" % fport), "floor device not enumerated")
        floors.append(floor)
        fports.append(fport)

    rig = Rig([(a,) for a in ADDRESSES], hub_args=("--log-payload-max", "0"))
    try:
        zports = [rig.use(a) for a in ADDRESSES]
        roads = [Road("floor", emu, fports, [f.pid for f in floors], args.quick),
                 Road("zkcl", rig.emu, zports, [rig.zkcl.pid], args.quick)]
        roads_emus = {r.name: [Emu() for _ in ADDRESSES] for r in roads}
        # Warm-up: every kind of traffic once on each road before anything is timed.
        for road in roads:
            for d in ("out", "in"):
                road.bulk(d, 65536, 4, warm=True)
                road.bulk(d, 1 << 20, 4, warm=True)
            road.interrupt(1, warm=True)
            road.control(1, warm=True)

        results = {}
        for pattern, members in cases(emu, roads_emus):
            # A group runs whole when any of its cases is asked for: an IN needs the data
            # its OUT wrote, an OUT needs its IN to empty the device again.
            if args.only and not any(args.only in name for name, _ in members):
                continue
            emu.ok("PATTERN %s" % pattern)
            runs = {name: {"floor": [], "zkcl": []} for name, _ in members}
            for i in range(args.rounds):
                order = roads if i % 2 == 0 else roads[::-1]
                for name, fn in members:
                    for road in order:
                        runs[name][road.name].append(fn(road))
            for name, _ in members:
                if not args.only or args.only in name:
                    results[name] = {k: {f: statistics.median(run[f] for run in v) for f in v[0]}
                                     for k, v in runs[name].items()}
        emu.ok("PATTERN ramp")
        rig.emu.check_no_faults()
    finally:
        rig.close()
        for f in floors:
            f.stdin.close()
            f.wait(timeout=30)
    emu.check_no_faults()
    report(results, args)
    return 0


def report(results, args):
    print("medians of %d alternating rounds; per transfer: CPU us, context switches, page faults" % args.rounds)
    print("%-38s %9s %9s %6s | %8s %8s | %6s %6s | %6s %6s"
          % ("figure", "zkcl", "floor", "ratio", "cpu zkcl", "floor", "cs z", "floor", "pf z", "floor"))
    for name, r in results.items():
        z, f = r["zkcl"], r["floor"]
        key = "mbps" if "mbps" in z else "rate"
        costs = "%8.1f %8.1f | %6.2f %6.2f | %6.2f %6.2f" % (
            z["_cpu_us"], f["_cpu_us"], z["_switches"], f["_switches"], z["_faults"], f["_faults"])
        print("%-38s %9.1f %9.1f %6.2f | %s" % (name, z[key], f[key], z[key] / f[key] if f[key] else 0, costs))
    print()
    print("%-38s %9s %9s %9s" % ("latency (us)", "zkcl", "floor", "added"))
    for name, r in results.items():
        if name.startswith(("interrupt", "control")) or name.endswith("x1"):
            z, f = r["zkcl"], r["floor"]
            for q in ("p50", "p99"):
                print("%-38s %9d %9d %+9d" % ("%s %s" % (name.split(",")[0] + "," + name.split(",")[1], q),
                                              z[q], f[q], z[q] - f[q]))
    print("(ratio = zkcl / floor)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--zkcl", help="the client binary to measure (default: the build's)")
    ap.add_argument("--rounds", type=int, default=3, help="alternating rounds per case (median taken)")
    ap.add_argument("--only", help="run only the cases whose name contains this text")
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
