#!/usr/bin/env python3
"""Resident memory under reverse-peer churn: 6 silent plain peers that connect, say
nothing, are closed at their hello time and come back at once, and a genuine reverse
server (the hub simulator, relayed to the plain reverse port) that connects, logs in and
goes, again and again. Samples the client's RSS, threads and descriptors.

    bench/reverse_churn_rss.py [--build DIR] [--zkcl PATH] [--minutes M] [--sample S]

Runs itself inside a test bed (tools/testbed/bed, needs root). Prints one line every
100 s (RSS, threads, descriptors, connects so far) and at the end the RSS growth per
100 s over the first and the second half (least-squares slope of the samples), and
over the whole run. A client that keeps nothing per thread stays flat once warm.
"""
import argparse
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "lib"))

SILENT_PEERS = 6
REPORT_EVERY_S = 100.0


def outer(args):
    build = os.path.abspath(args.build)
    env = dict(os.environ, ZKCL=os.path.abspath(args.zkcl or os.path.join(build, "zkcl")),
               HUBSIM=os.path.join(build, "tools", "hubsim", "hubsim"))
    cmd = [os.path.join(ROOT, "tools", "testbed", "bed"), "--emu",
           os.path.join(build, "tools", "vhci-emu", "vhci-emu"), "--",
           sys.executable, os.path.abspath(__file__), "--inside", "--minutes", str(args.minutes),
           "--sample", str(args.sample), "--log-tail", str(args.log_tail)]
    return subprocess.call(cmd, env=env)


def status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["VmRSS"][0]), int(fields["Threads"][0]), len(os.listdir("/proc/%d/fd" % pid))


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


def silent_peer(port, source, stop, counter):
    """Connects from `source`, says nothing, and connects again once the client closes."""
    while not stop.is_set():
        try:
            s = socket.socket()
            s.settimeout(1.0)
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            stop.wait(0.05)
            continue
        counter[0] += 1
        try:
            while not stop.is_set():
                try:
                    if not s.recv(65536):
                        break
                except socket.timeout:
                    continue
        except OSError:
            pass
        s.close()


def genuine_server(port, hub, stop, counter):
    """Relays the hub simulator to the reverse port, waits for its login, holds the
    connection a moment and closes it; again until `stop`."""
    from zkcl_e2e import pump
    while not stop.is_set():
        before = logins(hub)
        try:
            to_hub = socket.create_connection(("127.0.0.1", hub.port), timeout=10)
            to_client = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            stop.wait(0.5)
            continue
        for s in (to_hub, to_client):
            s.settimeout(None)
        relays = [threading.Thread(target=pump, args=(a, b), daemon=True)
                  for a, b in ((to_client, to_hub), (to_hub, to_client))]
        for t in relays:
            t.start()
        end = time.monotonic() + 30
        while logins(hub) <= before and time.monotonic() < end and not stop.is_set():
            time.sleep(0.05)
        if logins(hub) > before:
            counter[0] += 1
        stop.wait(1.0)
        for s in (to_client, to_hub):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for t in relays:
            t.join(10)
        stop.wait(1.0)


def logins(hub):
    return len([line for line in hub.lines("RX client=") if " type=9 " in line])


def inside(args):
    from zkcl_e2e import HubSim, Workspace, free_port, wait_channel
    ws = Workspace()
    hub = HubSim(ws.dir, setup=("set name=churnhub hostname=churnhub",))
    port = free_port()
    with open(ws.config, "w") as f:
        f.write("[General]\nReverseLookup=1\nReverseLookupPort=%d\n"
                "[Transport]\nPingInterval=3\nPingTimeout=120\n" % port)
    client = ws.start(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stop = threading.Event()
    threads = []
    try:
        wait_channel(ws.env)
        ws.wait_log("ReverseLookupService listening on port %d" % port)
        silent, genuine = [0], [0]
        for i in range(SILENT_PEERS):
            threads.append(threading.Thread(target=silent_peer, args=(port, "127.0.1.%d" % (i + 1), stop, silent),
                                            daemon=True))
        threads.append(threading.Thread(target=genuine_server, args=(port, hub, stop, genuine), daemon=True))
        for t in threads:
            t.start()
        t0 = time.monotonic()
        duration = args.minutes * 60.0
        samples = []
        next_report = 0.0
        print("%8s %10s %8s %6s %10s %10s" % ("t (s)", "RSS (KB)", "threads", "fds", "silent", "logins"))
        while True:
            now = time.monotonic() - t0
            if client.poll() is not None:
                print("the client ended with %r" % client.returncode)
                return 1
            rss, nthreads, fds = status(client.pid)
            samples.append((now, rss))
            if now >= next_report:
                print("%8.0f %10d %8d %6d %10d %10d" % (now, rss, nthreads, fds, silent[0], genuine[0]), flush=True)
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
                 slope_per_100s(samples), silent[0], genuine[0]), flush=True)
        if args.log_tail:
            print("---- client log (tail) ----\n" + "\n".join(ws.log_text().splitlines()[-args.log_tail:]))
        return 0
    finally:
        stop.set()
        for t in threads:
            t.join(15)
        if client.poll() is None:
            client.kill()
            client.wait()
        hub.stop()
        ws.cleanup()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--zkcl", help="the client to measure (default: BUILD/zkcl)")
    p.add_argument("--minutes", type=float, default=30.0)
    p.add_argument("--sample", type=float, default=5.0, help="seconds between samples")
    p.add_argument("--log-tail", type=int, default=0, help="print the last N lines of the client's log")
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    return inside(args) if args.inside else outer(args)


if __name__ == "__main__":
    sys.exit(main())
