#!/usr/bin/env python3
"""Resident memory under reverse-peer churn: 6 silent plain peers that connect, say
nothing, are closed at their hello time and come back at once, each time from an address
not used before (a peer from many addresses; --fixed-sources keeps one address each), and
a genuine reverse server (the hub simulator, relayed to the plain reverse port) that
connects, logs in and goes, again and again (the TLS listener is on and idle, as in the
reverse tests' bed). Samples the client's RSS, threads and descriptors.

    bench/reverse_churn_rss.py [--build DIR] [--zkcl PATH] [--minutes M] [--sample S]
                               [--fixed-sources] [--log-tail N]

Runs itself inside a test bed (tools/testbed/bed, needs root). Prints one line every
100 s (RSS, threads, descriptors, connects so far) and at the end the RSS growth per
100 s over the first and the second half (least-squares slope of the samples), and
over the whole run. A client that keeps nothing per thread stays flat once warm.
"""
import argparse
import itertools
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "hostile"))

SILENT_PEERS = 6
REPORT_EVERY_S = 100.0


def outer(args):
    build = os.path.abspath(args.build)
    env = dict(os.environ, ZKCL=os.path.abspath(args.zkcl or os.path.join(build, "zkcl")),
               HUBSIM=os.path.join(build, "tools", "hubsim", "hubsim"))
    cmd = [os.path.join(ROOT, "tools", "testbed", "bed"), "--emu",
           os.path.join(build, "tools", "vhci-emu", "vhci-emu"), "--",
           sys.executable, os.path.abspath(__file__), "--inside", "--minutes", str(args.minutes),
           "--sample", str(args.sample), "--log-tail", str(args.log_tail), "--stay", str(args.stay)] + (["--fixed-sources"] if args.fixed_sources else [])
    return subprocess.call(cmd, env=env)


class _Len:
    """connects[0]: the length of a list that grows."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, _):
        return len(self.items)


def slope_per_100s(points):
    """Least-squares slope of (seconds, KB) points, in KB per 100 s."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(t for t, _ in points) / n
    my = sum(v for _, v in points) / n
    sxx = sum((t - mx) ** 2 for t, _ in points)
    sxy = sum((t - mx) * (v - my) for t, v in points)
    return 100.0 * sxy / sxx if sxx else 0.0


def silent_comings(bed, stop, connects, peers, stay):
    """`peers` silent peers that connect, say nothing, go after `stay` seconds (or when
    the client closes them first) and connect again, each time from a source address not
    used before (a peer from many addresses), until `stop`."""
    from reverse_test import peer, source
    made = itertools.count(1000)

    def run():
        while not stop.is_set():
            try:
                s = peer(bed.port, source(next(made)), timeout=1.0)
            except OSError:
                stop.wait(0.05)
                continue
            connects[0] += 1
            leave = time.monotonic() + stay
            try:
                while not stop.is_set() and time.monotonic() < leave:
                    try:
                        if not s.recv(65536):
                            break
                    except socket.timeout:
                        continue
            except OSError:
                pass
            s.close()
    threads = [threading.Thread(target=run, daemon=True) for _ in range(peers)]
    for t in threads:
        t.start()
    return threads


def genuine_comings(bed, stop, logins):
    """The genuine reverse server logs in, stays a moment and goes; again until `stop`."""
    while not stop.is_set():
        try:
            bed.genuine_server()
            logins[0] += 1
        except (AssertionError, OSError):
            pass
        stop.wait(1.0)
        for s in bed.relays:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        bed.relays = []
        stop.wait(1.0)


def inside(args):
    from reverse_test import Bed, silent_peers
    bed = Bed()
    stop = threading.Event()
    threads = []
    try:
        bed.start()
        if args.fixed_sources:
            fixed, threads = silent_peers(bed, SILENT_PEERS, stop)
            connects = _Len(fixed)
        else:
            connects = [0]
            threads = silent_comings(bed, stop, connects, SILENT_PEERS, args.stay)
        logins = [0]
        threads.append(threading.Thread(target=genuine_comings, args=(bed, stop, logins), daemon=True))
        threads[-1].start()
        t0 = time.monotonic()
        duration = args.minutes * 60.0
        samples = []
        next_report = 0.0
        print("%8s %10s %8s %6s %10s %10s" % ("t (s)", "RSS (KB)", "threads", "fds", "silent", "logins"))
        while True:
            now = time.monotonic() - t0
            bed.alive("under the churn")
            st = bed.status()
            rss = int(round(st["rss"] * 1024))
            samples.append((now, rss))
            if now >= next_report:
                print("%8.0f %10d %8d %6d %10d %10d" % (now, rss, st["threads"], st["fds"], connects[0], logins[0]),
                      flush=True)
                next_report += REPORT_EVERY_S
            if now >= duration:
                break
            time.sleep(args.sample)
        half = duration / 2
        first = [p for p in samples if p[0] <= half]
        second = [p for p in samples if p[0] >= half]
        print("RSS %d -> %d KB over %.0f s; growth per 100 s: first half %.1f KB, second half %.1f KB, "
              "whole run %.1f KB; %d silent connects, %d genuine logins"
              % (samples[0][1], samples[-1][1], samples[-1][0], slope_per_100s(first), slope_per_100s(second),
                 slope_per_100s(samples), connects[0], logins[0]), flush=True)
        if args.log_tail:
            print("---- client log (tail) ----\n" + "\n".join(bed.ws.log_text().splitlines()[-args.log_tail:]))
        return 0
    finally:
        stop.set()
        for t in threads:
            t.join(15)
        bed.cleanup()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--zkcl", help="the client to measure (default: BUILD/zkcl)")
    p.add_argument("--minutes", type=float, default=30.0)
    p.add_argument("--sample", type=float, default=5.0, help="seconds between samples")
    p.add_argument("--stay", type=float, default=1.0,
                   help="seconds a silent peer stays before it goes (the client closes it at 5)")
    p.add_argument("--fixed-sources", action="store_true",
                   help="each silent peer always connects from the same address")
    p.add_argument("--log-tail", type=int, default=0, help="print the last N lines of the client's log")
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    return inside(args) if args.inside else outer(args)


if __name__ == "__main__":
    sys.exit(main())
