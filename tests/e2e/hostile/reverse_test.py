#!/usr/bin/python3
"""Hostile peers on the reverse listeners, run inside a test bed: reverse_test.py CASE.

Anyone who reaches a reverse port can pose as a server, and until its login nothing is
known of it. Peers here come from many addresses of 127.0.0.0/8 (standing in for many
sources); a genuine reverse server (the hub simulator, relayed to the client's port from
127.0.0.1) must still log in after each attack, and the client must live through it.
"""
import os
import re
import resource
import select
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_test import HOST, sanitized, timed_list  # noqa: E402
from latency_relay import LatencyRelay  # noqa: E402
from peer_limits_test import closed_by_client  # noqa: E402
from zkcl_e2e import (DEADLINE_S, HubSim, Workspace, busy_bound, check, control, free_port, pump,  # noqa: E402
                      run_cases, wait_channel, wait_for)

LOGIN = 0
FRAME_PREFIX = 8  # compressed and uncompressed size before each message
# Silent peers stay for the whole case: the ping time-out is far away.
SLOW_PING = "[Transport]\nPingInterval=3\nPingTimeout=120\n"


def status(pid):
    """Threads, resident memory (MB), peak resident memory (MB) and descriptors of `pid`."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return {"threads": int(fields["Threads"][0]), "rss": int(fields["VmRSS"][0]) / 1024.0,
            "hwm": int(fields["VmHWM"][0]) / 1024.0, "fds": len(os.listdir("/proc/%d/fd" % pid))}


def peer(port, source, timeout=DEADLINE_S):
    """A connection to the client's `port` from the address `source`."""
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def first_bytes(s):
    """What the client sends first: b"" when it closed the connection without a word."""
    data = b""
    try:
        while len(data) < FRAME_PREFIX + 1:
            b = s.recv(64)
            if not b:
                break
            data += b
    except ConnectionResetError:
        pass
    return data


def gets_login(s):
    """True when the client's first message on `s` is its login."""
    data = first_bytes(s)
    if len(data) > FRAME_PREFIX and data[FRAME_PREFIX] == LOGIN:
        return True
    print("the client's first bytes: %r" % data)
    return False


class Bed:
    """A client with both reverse listeners on, and the hub simulator as the genuine
    reverse server."""

    def __init__(self, config=""):
        self.ws = Workspace()
        self.hub = HubSim(self.ws.dir, setup=("set name=%s hostname=%s" % (HOST, HOST),))
        self.port, self.tls_port = free_port(), free_port()
        # A CA to check servers against: without one the client gives up on TLS before
        # its handshake.
        ca = os.path.join(self.ws.dir, "ca.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", os.path.join(self.ws.dir, "ca.key"), "-subj", "/CN=zkcl-test-ca",
                        "-days", "2", "-out", ca], check=True, capture_output=True)
        # The genuine TLS reverse server's certificate, from that CA.
        self.server_cert, self.server_key = os.path.join(self.ws.dir, "server.pem"), os.path.join(self.ws.dir,
                                                                                                    "server.key")
        ext = os.path.join(self.ws.dir, "server.ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
        csr = os.path.join(self.ws.dir, "server.csr")
        subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", self.server_key, "-subj", "/CN=%s" % HOST, "-out", csr],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", os.path.join(self.ws.dir, "ca.key"),
                        "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", self.server_cert],
                       check=True, capture_output=True)
        with open(self.ws.config, "w") as f:
            f.write("[General]\nReverseLookup=1\nReverseLookupPort=%d\nSSLReverseLookup=1\nSSLReverseLookupPort=%d\n"
                    "SSLCAFile=%s\n%s\n%s" % (self.port, self.tls_port, ca, config, SLOW_PING))
        self.client = None
        self.peers = []
        self.relays = []

    def start(self, preexec=None):
        self.client = self.ws.start(preexec_fn=preexec)
        wait_channel(self.ws.env)
        self.ws.wait_log("ReverseLookupService listening on port %d" % self.port)
        self.ws.wait_log("SSLReverseLookupService listening on port %d" % self.tls_port)
        return self

    def status(self):
        return status(self.client.pid)

    def logins(self):
        """Logins the hub has seen through to the end: the client's first message after
        the hub's hello (the client log counts repeated lines of one address instead)."""
        return len([line for line in self.hub.lines("RX client=") if " type=9 " in line])

    def genuine_server(self):
        """Relays the hub simulator to the plain reverse port and waits for its login."""
        before = self.logins()
        to_hub = socket.create_connection(("127.0.0.1", self.hub.port), timeout=DEADLINE_S)
        to_client = peer(self.port, "127.0.0.1")
        for s in (to_hub, to_client):
            s.settimeout(None)
        for a, b in ((to_client, to_hub), (to_hub, to_client)):
            threading.Thread(target=pump, args=(a, b), daemon=True).start()
        self.relays += [to_hub, to_client]
        wait_for(lambda: self.logins() > before, "the genuine reverse server's login", DEADLINE_S * 2)

    def tls_server_socket(self, port=None):
        """A connection to the TLS port (or `port`, a relay to it) on which the TLS server's
        handshake with the client has ended."""
        raw = peer(port or self.tls_port, "127.0.0.1")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.server_cert, self.server_key)
        return ctx.wrap_socket(raw, server_side=True)

    def genuine_tls_server(self, deadline=DEADLINE_S * 2, port=None):
        """The hub simulator as a TLS reverse server: connects to the TLS port (or `port`)
        once, plays the TLS server there with a certificate from the client's CA and relays
        to the hub; waits for its login. The seconds it took."""
        before = self.logins()
        t0 = time.monotonic()
        tls = self.tls_server_socket(port)
        to_hub = socket.create_connection(("127.0.0.1", self.hub.port), timeout=DEADLINE_S)
        self.relays += [to_hub, tls]
        threading.Thread(target=tls_relay, args=(tls, to_hub), daemon=True).start()
        wait_for(lambda: self.logins() > before, "the genuine TLS reverse server's login", deadline)
        return time.monotonic() - t0

    def alive(self, what):
        check(self.client.poll() is None, "%s: the client ended with %r; log tail:\n%s"
              % (what, self.client.returncode, self.ws.log_text()[-3000:]))

    def close_peers(self):
        for s in self.peers:
            s.close()
        self.peers = []

    def cleanup(self):
        self.close_peers()
        for s in self.relays:
            s.close()
        if self.client is not None and self.client.poll() is None:
            self.client.kill()
            self.client.wait()
        self.hub.stop()
        self.ws.cleanup()


def tls_relay(tls, plain):
    """Relays between a TLS socket and a plain one on one thread (an SSL object is not
    shared between threads) until either ends."""
    try:
        tls.settimeout(None)
        plain.settimeout(None)
        while True:
            ready = [tls] if tls.pending() else select.select([tls, plain], [], [], 1.0)[0]
            if tls in ready:
                data = tls.recv(65536)
                if not data:
                    break
                plain.sendall(data)
            if plain in ready:
                data = plain.recv(65536)
                if not data:
                    break
                tls.sendall(data)
    except (OSError, ValueError):
        pass
    for s in (tls, plain):
        try:
            s.close()
        except OSError:
            pass


def with_bed(config=""):
    def wrap(case):
        def run():
            bed = Bed(config)
            try:
                case(bed)
            except AssertionError:
                print("---- client log: places ----\n" + "\n".join(
                    line for line in bed.ws.log_text().splitlines() if "room" in line or "no hello" in line)[-3000:])
                print("---- client log (tail) ----\n" + bed.ws.log_text()[-6000:])
                print("---- hub log (tail) ----\n" + "\n".join(bed.hub.lines()[-30:]))
                raise
            finally:
                bed.cleanup()
        return run
    return wrap


def source(i):
    """The i-th stand-in source address (127.0.1.1, 127.0.1.2, ...)."""
    return "127.%d.%d.%d" % (1 + i // 62500, (i // 250) % 250, 1 + i % 250)


@with_bed("ReverseWaitingLimit=12\nReverseWaitingPerAddress=3\n")
def waiting_cap(bed):
    # Peers that never log in hold at most the configured places (both listeners
    # together): past the limit of its address a connection is closed at once, without a
    # login sent to it; with every place taken a newcomer gets in and the peer that has
    # waited longest is closed. Each waiting peer costs one descriptor and at most two
    # threads. (A second plain connection from one address is dropped by the connection
    # manager anyway, as a duplicate of the first: the plain peers come from addresses of
    # their own, and the crowded address holds its places with silent TLS handshakes.)
    bed.start()
    base = bed.status()
    crowded = "127.0.9.1"
    for i in range(3):
        s = peer(bed.tls_port, crowded)
        bed.peers.append(s)
        check(first_bytes(s) != b"", "TLS peer %d from %s gets the handshake's first message" % (i, crowded))
    for port in (bed.port, bed.tls_port):
        s = peer(port, crowded)
        check(first_bytes(s) == b"", "a peer past the limit of its address is closed at once")
        s.close()
    for i in range(9):
        s = peer(bed.port, source(i))
        bed.peers.append(s)
        check(gets_login(s), "a waiting peer from %s gets the login" % source(i))
    held = bed.status()
    per_peer_threads = (held["threads"] - base["threads"]) / 12.0
    print("12 waiting peers: threads %d -> %d (%.2f per peer), descriptors %d -> %d, RSS %.1f -> %.1f MB"
          % (base["threads"], held["threads"], per_peer_threads, base["fds"], held["fds"], base["rss"], held["rss"]))
    check(per_peer_threads <= 2.0, "%.2f threads per waiting peer" % per_peer_threads)
    check(held["fds"] - base["fds"] <= 12, "%d descriptors for 12 waiting peers" % (held["fds"] - base["fds"]))
    # Every place taken: a newcomer on either listener gets in, the longest waiting goes.
    s = peer(bed.port, source(9))
    bed.peers.append(s)
    check(gets_login(s), "a newcomer with every place taken gets the login")
    check(closed_by_client(bed.peers[0]), "the longest waiting peer closed")
    # One line for the refusals of each listener, the rest counted.
    wait_for(lambda: "SSLReverseLookupService: closed a connection from %s: 3 connections from there are waiting "
             "for their login already" % crowded in bed.ws.log_text(), "the TLS listener's refusal")
    log = bed.ws.log_text()
    tls_lines = log.count("SSLReverseLookupService: closed a connection from")
    check(tls_lines == 1 and log.count("ReverseLookupService: closed a connection from") - tls_lines == 1,
          "one line for the refusals of each listener:\n" + log[-2000:])
    # A logged-in server holds no place.
    bed.genuine_server()
    bed.alive("after the peers")


def silent_peers(bed, count, stop, port=None):
    """`count` peers from addresses of their own that connect to `port`, say nothing and
    connect again as soon as the client closes them, until `stop` is set; the list of
    their connects, and their threads."""
    port = port or bed.port
    connects = []

    def run(i):
        while not stop.is_set():
            try:
                s = peer(port, source(i), timeout=1.0)
            except OSError:
                stop.wait(0.01)
                continue
            connects.append(i)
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
    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    return connects, threads


@with_bed()
def silent_peers_give_way(bed):
    # A peer that says nothing is closed after a few seconds, long before the ping
    # time-out (two minutes here). 300 such peers (100 in a sanitizer build) from as many
    # addresses, connecting again as soon as they are closed, take every waiting place again
    # and again: a genuine reverse server that connects once is neither closed at once nor
    # kept out while they last, it gets in at its first try; threads and descriptors stay
    # bounded.
    bed.start()
    base = bed.status()
    s = peer(bed.port, source(400))
    check(gets_login(s), "the silent peer gets the login")
    t0 = time.monotonic()
    check(closed_by_client(s), "a silent peer closed before the ping time-out")
    waited = time.monotonic() - t0
    print("a silent peer was closed after %.1f s" % waited)
    check(3.0 < waited < DEADLINE_S, "a silent peer closed after %.1f s" % waited)
    s.close()
    stop = threading.Event()
    # Still more sources than places in a sanitizer build, whose main thread is many times
    # slower under a flood.
    sources = 100 if sanitized(bed.client.pid) else 300
    connects, threads = silent_peers(bed, sources, stop)
    try:
        wait_for(lambda: len(connects) >= 2 * sources, "the silent peers to come back", DEADLINE_S * 2)
        peak = bed.status()
        took = time.monotonic()
        bed.genuine_server()
        took = time.monotonic() - took
        for _ in range(5):
            st = bed.status()
            peak = {k: max(peak[k], st[k]) for k in ("threads", "fds")}
        print("%d silent peers reconnecting (%d connects): the genuine server logged in after %.2f s; threads "
              "%d -> %d, descriptors %d -> %d" % (sources, len(connects), took, base["threads"], peak["threads"],
                                                  base["fds"], peak["fds"]))
        # 64 places and as many closing at most, a descriptor and two threads each.
        check(peak["fds"] - base["fds"] <= 2 * 64 + 16, "descriptors %d -> %d" % (base["fds"], peak["fds"]))
        check(peak["threads"] - base["threads"] <= 4 * 64 + 16, "threads %d -> %d" % (base["threads"],
                                                                                     peak["threads"]))
    finally:
        stop.set()
        for t in threads:
            t.join(DEADLINE_S)
    bed.alive("after the peers")


@with_bed()
def tls_silent_peers(bed):
    # TLS peers that say nothing in their handshake (8 from one address, 2 from another)
    # and 4 that trickle it hold up neither the accept nor each other's set-up: a genuine
    # TLS reverse server gets in about as fast as without them, none of them holding the
    # listener until its handshake deadline (30 s).
    bed.start()
    quiet = bed.genuine_tls_server()
    for s in bed.relays:
        s.close()
    bed.relays = []
    wait_for(lambda: " lost " in bed.ws.log_text(), "the first login's end")
    stop = threading.Event()
    try:
        for i in range(10):
            bed.peers.append(peer(bed.tls_port, "127.0.3.1" if i < 8 else "127.0.3.2"))
        for i in range(4):
            trickling_tls_peer(bed, stop, "127.0.4.%d" % (i + 1))
        took = bed.genuine_tls_server()
        print("a genuine TLS reverse server logged in after %.2f s beside 10 silent and 4 trickling handshakes "
              "(%.2f s without them)" % (took, quiet))
        check(took < busy_bound(quiet, floor=3.0), "the genuine server logged in after %.2f s" % took)
    finally:
        stop.set()
    bed.alive("after the peers")


# One way of the slow path in the cases below.
SLOW_PATH_S = 1.0


@with_bed()
def slow_tls_server(bed):
    # A genuine TLS reverse server behind a path of 1 s each way needs about three round
    # trips before its hello reaches the client (the handshake, then the login and the
    # hello): its hello time starts when its handshake has ended, so it logs in at every
    # try, within 20 s.
    bed.start()
    relay = LatencyRelay(("127.0.0.1", bed.tls_port), SLOW_PATH_S)
    try:
        for i in range(3):
            took = bed.genuine_tls_server(deadline=20.0, port=relay.port)
            print("try %d: a TLS reverse server behind %d ms each way logged in after %.2f s"
                  % (i + 1, SLOW_PATH_S * 1000, took))
            for s in bed.relays:
                s.close()
            bed.relays = []
            wait_for(lambda: bed.ws.log_text().count(" lost ") > i, "the login's end")
    finally:
        relay.close()
    bed.alive("after the slow server")


@with_bed()
def tls_slow_and_silent(bed):
    # A TLS peer that ends its handshake slowly (1 s each way) and then says nothing is
    # closed about 5 s after its handshake has ended; a peer whose handshake never ends
    # (trickled byte by byte) is closed at the handshake's 30 s bound.
    bed.start()
    relay = LatencyRelay(("127.0.0.1", bed.tls_port), SLOW_PATH_S)
    trickled = {}

    def trickle():
        # A handshake record header announcing a large record, then its body byte by byte.
        s = peer(bed.tls_port, "127.0.4.1")
        t0 = time.monotonic()
        try:
            s.recv(4096)
            for b in b"\x16\x03\x03\x40\x00":
                s.send(bytes([b]))
            while True:
                s.send(b"\x02")
                time.sleep(0.2)
        except OSError:
            pass
        trickled["after"] = time.monotonic() - t0
        s.close()
    trickler = threading.Thread(target=trickle, daemon=True)
    trickler.start()
    try:
        tls = bed.tls_server_socket(relay.port)
        ended = time.monotonic()
        tls.settimeout(DEADLINE_S)
        check(closed_by_client(tls), "the silent TLS peer is closed")
        after = time.monotonic() - ended
        tls.close()
    finally:
        relay.close()
    # Seen here: the client's side of the handshake ends one way later, the close comes back
    # one way later, and the sweep runs once a second.
    print("a TLS peer silent after a slow handshake was closed %.2f s after it" % after)
    check(5.0 < after < 5.0 + 2 * SLOW_PATH_S + 5.0, "closed %.2f s after its handshake" % after)
    trickler.join(DEADLINE_S * 2)
    print("a TLS peer trickling its handshake was closed after %.2f s" % trickled.get("after", -1))
    check(28.0 < trickled.get("after", -1) < 45.0, "a trickling handshake closed after %.2f s"
          % trickled.get("after", -1))
    bed.alive("after the peers")


@with_bed()
def descriptor_flood(bed):
    # With the descriptor table full, accepting fails (EMFILE); the listener logs that
    # once, waits and accepts again, and a genuine server connects once descriptors are
    # free: the listener outlives the failure.
    bed.start()
    if sanitized(bed.client.pid):
        # The sanitizer's own bookkeeping needs descriptors of its own (thread starts fail
        # in a table this full), which is not what this case is about.
        print("SKIP: a sanitizer build needs spare descriptors of its own")
        return
    pid = bed.client.pid
    fds = bed.status()["fds"]
    room = 6
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (fds + room, resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]))
    # More peers than descriptors: the last ones wait in the listen queue while the
    # accept fails.
    for i in range(room + 4):
        s = socket.socket()
        s.bind((source(i), 0))
        s.settimeout(0.5)
        try:
            s.connect(("127.0.0.1", bed.port))
        except OSError:
            pass
        bed.peers.append(s)
    bed.ws.wait_log("ReverseLookupService: accept failed, error 24")
    # A flood of connect-and-reset from one address while the table stays full.
    for _ in range(200):
        s = socket.socket()
        s.bind(("127.0.5.1", 0))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", bed.port))
        except OSError:
            pass
        s.close()
    bed.alive("with the descriptor table full")
    bed.close_peers()
    wait_for(lambda: bed.status()["fds"] < fds + room, "descriptors to come free")
    bed.genuine_server()
    log = bed.ws.log_text()
    check("for reverse socket accept" not in log, "the listener ended:\n" + log[-2000:])
    check(log.count("ReverseLookupService: accept failed, error") == 1, "one line for the failed accepts")
    bed.alive("after the flood")


@with_bed()
def thread_exhaustion(bed):
    # With the address space nearly used up, threads for new peers cannot be made: each
    # such connection is closed with one line, and the client lives on.
    bed.start()
    if sanitized(bed.client.pid):
        print("SKIP: a sanitizer build reserves the whole address space")
        return
    pid = bed.client.pid
    with open("/proc/%d/status" % pid) as f:
        vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
    # Room for a few thread stacks (8 MiB each) and little else.
    resource.prlimit(pid, resource.RLIMIT_AS, (vm + (40 << 20), resource.RLIM_INFINITY))
    for i in range(12):
        s = peer(bed.port, source(i))
        bed.peers.append(s)
    wait_for(lambda: "gone before its login (no thread could be made)" in bed.ws.log_text()
             or bed.client.poll() is not None,
             "a connection without its threads")
    bed.alive("with threads running out")
    bed.close_peers()
    resource.prlimit(pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    bed.genuine_server()
    reply, _ = timed_list()
    check(reply.startswith("Harrowmere"), "LIST answered %r" % reply[:200])
    bed.alive("after the peers")


def trickling_tls_peer(bed, stop, address="127.0.4.1"):
    """A peer on the TLS port that reads the client's hello and then answers one byte at a
    time, keeping the handshake going (until `stop` is set)."""
    s = peer(bed.tls_port, address)
    bed.peers.append(s)

    def trickle():
        try:
            s.recv(4096)
            # A handshake record header announcing a large record, then its body byte by byte.
            for b in b"\x16\x03\x03\x40\x00":
                s.send(bytes([b]))
            while not stop.is_set():
                s.send(b"\x02")
                stop.wait(0.2)
        except OSError:
            pass
    threading.Thread(target=trickle, daemon=True).start()
    bed.ws.wait_log("SSLReverseLookupService: connection from %s" % address)


@with_bed()
def tls_off_mid_handshake(bed):
    # Switching the TLS listener off while a peer holds a handshake open: the listener
    # stops at once and the client answers meanwhile; the peer is not waited for.
    bed.start()
    stop = threading.Event()
    try:
        trickling_tls_peer(bed, stop)
        quiet = busy_bound(max(timed_list()[1] for _ in range(3)), floor=3.0)
        t0 = time.monotonic()
        check(control("SSLREVERSE OFF", bed.ws.env)[0] == 0, "SSLREVERSE OFF")
        reply, took = timed_list()
        check(reply.startswith("Harrowmere") and took < quiet, "LIST took %.2f s while switching off" % took)
        bed.ws.wait_log("SSLReverseLookupService stopped", deadline=quiet)
        print("SSLREVERSE OFF with a trickling handshake: stopped after %.2f s" % (time.monotonic() - t0))
        # The plain listener and genuine servers go on.
        bed.genuine_server()
    finally:
        stop.set()


def password_client_key(bed):
    """Sets a client certificate whose key needs a password (traditional AES-256 PEM, as
    the TLS library reads it): every TLS set-up asks the main thread for the password."""
    key, cert = os.path.join(bed.ws.dir, "client.key"), os.path.join(bed.ws.dir, "client.crt")
    subprocess.run(["openssl", "genrsa", "-traditional", "-aes256", "-passout", "pass:secret", "-out", key, "2048"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-new", "-x509", "-key", key, "-passin", "pass:secret", "-subj",
                    "/CN=zkcl-client", "-days", "2", "-out", cert], check=True, capture_output=True)
    both = os.path.join(bed.ws.dir, "client.pem")
    with open(both, "w") as out:
        for part in (cert, key):
            with open(part) as f:
                out.write(f.read())
    with open(bed.ws.config) as f:
        config = f.read()
    with open(bed.ws.config, "w") as f:
        f.write(config.replace("[General]\n", "[General]\nSSLClientCert=%s\n" % both, 1))


def asking_tls_peers(bed, count=200):
    """`count` peers on the TLS port, each from its own address, connecting again as soon as
    they are closed, while their set-ups ask for the client key's password; once every one
    has connected at least once, their stop event."""
    stop = threading.Event()
    connects, _ = silent_peers(bed, count, stop, port=bed.tls_port)
    try:
        wait_for(lambda: len(set(connects)) >= count and "password required for certificate" in bed.ws.log_text(),
                 "%d TLS peers asking for the key's password" % count, DEADLINE_S * 2)
    except AssertionError:
        stop.set()
        raise
    return stop


def answered_list():
    """LIST's reply and the seconds it took; "" when it timed out."""
    try:
        return timed_list()
    except OSError as e:
        return "(%s)" % e, float("inf")


def control_or_timeout(command, env):
    """The reply to `command`, or (None, "timed out") when the client gives none."""
    try:
        return control(command, env)
    except subprocess.TimeoutExpired:
        return (None, "timed out")


@with_bed()
def tls_off_while_set_ups_ask(bed):
    # Switching the TLS listener off while 200 peers' set-ups ask the main thread for the
    # client key's password: their questions give up, the switch-off ends and every
    # command is answered after it.
    password_client_key(bed)
    bed.start()
    quiet = busy_bound(max(timed_list()[1] for _ in range(3)), floor=3.0)
    stop = asking_tls_peers(bed)
    try:
        t0 = time.monotonic()
        got = control_or_timeout("SSLREVERSE", bed.ws.env)
        check(got == (0, "OK\n"), "SSLREVERSE (off): %r" % (got,))
        reply, took = answered_list()
        check(reply.startswith("Harrowmere") and took < quiet, "LIST after SSLREVERSE (off): %.2f s, %r"
              % (took, reply[:100]))
        bed.ws.wait_log("SSLReverseLookupService stopped", deadline=quiet)
        print("SSLREVERSE (off) with 200 TLS peers asking for the key's password: stopped after %.2f s, LIST %.2f s"
              % (time.monotonic() - t0, took))
    finally:
        stop.set()
    bed.genuine_server()


@with_bed()
def exit_while_set_ups_ask(bed):
    # EXIT while 200 peers' set-ups ask the main thread for the client key's password:
    # the exit ends by its own steps, not by the watchdog.
    password_client_key(bed)
    bed.start()
    stop = asking_tls_peers(bed)
    try:
        t0 = time.monotonic()
        got = control_or_timeout("EXIT", bed.ws.env)
        check(got == (0, "OK\n"), "EXIT: %r" % (got,))
        try:
            bed.client.wait(DEADLINE_S)
        except subprocess.TimeoutExpired:
            pass
        took = time.monotonic() - t0
        check(bed.client.poll() is not None, "the client still runs %.2f s after EXIT" % took)
        stderr = bed.client.stderr.read().decode("utf-8", "replace")
        check("The exit did not end within" not in stderr + bed.ws.log_text(),
              "the watchdog ended the exit:\n" + stderr[-2000:])
        check(bed.client.returncode == 0, "exit status %r" % bed.client.returncode)
        print("EXIT with 200 TLS peers asking for the key's password: %.2f s" % took)
    finally:
        stop.set()


@with_bed("ReverseWaitingLimit=41\n")
def exit_during_flood(bed):
    # SIGTERM with every waiting place taken and a TLS handshake trickling: the exit ends
    # by its own steps, well inside its bound, not by the watchdog.
    bed.start()
    stop = threading.Event()
    try:
        trickling_tls_peer(bed, stop)
        for i in range(40):
            try:
                bed.peers.append(peer(bed.port, source(i + 100)))
            except OSError:
                pass
        # 40 plain peers and the TLS one.
        wait_for(lambda: bed.ws.log_text().count("ReverseLookupService: connection from 127.") >= 41,
                 "the waiting peers")
        st = bed.status()
        t0 = time.monotonic()
        bed.client.send_signal(signal.SIGTERM)
        bed.client.wait(DEADLINE_S)
        took = time.monotonic() - t0
        print("SIGTERM with 40 waiting peers and a trickling handshake (threads %d, descriptors %d): %.2f s"
              % (st["threads"], st["fds"], took))
        stderr = bed.client.stderr.read().decode("utf-8", "replace")
        check("The exit did not end within" not in stderr + bed.ws.log_text(),
              "the watchdog ended the exit:\n" + stderr[-2000:])
    finally:
        stop.set()


@with_bed("ReverseWaitingLimit=5x\nReverseWaitingPerAddress=0\n")
def unusable_limits(bed):
    # Values that are no count of 1 or more are warned about and give the defaults (0
    # would close every reverse connection).
    bed.start()
    for key, default in (("ReverseWaitingLimit", 64), ("ReverseWaitingPerAddress", 8)):
        line = "the value of /General/%s is not a whole number of 1 or more (%d is used)" % (key, default)
        check(line in bed.ws.log_text(), "no warning for %s:\n%s" % (key, bed.ws.log_text()[-2000:]))
    s = peer(bed.port, source(0))
    bed.peers.append(s)
    check(gets_login(s), "a peer waits for its login under the defaults")
    # From one address one connection waits at a time: until its hello it is known by
    # that address, and a second one under the same name is closed at once.
    more = [peer(bed.port, source(0)) for _ in range(3)]
    bed.peers += more
    check([first_bytes(m) for m in more] == [b""] * 3, "further connections from the waiting peer's address")
    other = peer(bed.port, source(1))
    bed.peers.append(other)
    check(gets_login(other), "a peer from another address waits beside it")


def silent_tls_server(bed, address):
    """A peer on the TLS port that completes the handshake as a TLS server with a
    certificate from the client's CA, then says nothing; its TLS socket."""
    raw = peer(bed.tls_port, address)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(bed.server_cert, bed.server_key)
    tls = ctx.wrap_socket(raw, server_side=True)
    bed.peers.append(tls)
    return tls


# What a close of a waiting place must not be logged as: the peer's disconnect, a server's
# loss, a failed TLS set-up, or a peer gone on its own.
NOT_OURS = ("remotely disconnected", " lost (", "indicated an EOF", "sent nothing within", "gone before its login",
            "during SSL handshake")


@with_bed()
def stopped_mid_frame(bed):
    # A peer that sends the start of a message and then nothing is closed at its hello time
    # like a silent one, long before the ping time-out (two minutes here): a message begun
    # is no hello.
    bed.start()
    s = peer(bed.port, source(410))
    check(gets_login(s), "the peer gets the login")
    s.sendall(struct.pack("<II", 0, 100) + b"\x00" * 10)
    t0 = time.monotonic()
    check(closed_by_client(s), "a peer stopped inside a message closed before the ping time-out")
    waited = time.monotonic() - t0
    print("a peer stopped inside a message was closed after %.1f s" % waited)
    check(3.0 < waited < DEADLINE_S, "closed after %.1f s" % waited)
    bed.alive("after the close")


@with_bed("ReverseWaitingLimit=1\n")
def waiting_closes_named(bed):
    # A peer closed for its silence (plain, or TLS after its handshake) or to make room is
    # logged once, by the listener, as closed by this client and why: never as the peer's
    # disconnect, a failed TLS set-up or a server lost.
    bed.start()
    base = bed.status()["fds"]
    # Silent plain peer: the login, then nothing.
    s = peer(bed.port, "127.0.6.1")
    bed.peers.append(s)
    check(gets_login(s), "the silent peer gets the login")
    check(closed_by_client(s), "the silent plain peer closed")
    # Silent TLS peer: its handshake, the login, then nothing.
    t = silent_tls_server(bed, "127.0.6.2")
    check(closed_by_client(t), "the silent TLS peer closed")
    bed.close_peers()
    # Their connections gone: no closed place is left to bar making room.
    wait_for(lambda: bed.status()["fds"] <= base, "the closed peers' descriptors to go")
    # With the one place held, a newcomer from another source takes it.
    held = peer(bed.port, "127.0.6.3")
    bed.peers.append(held)
    check(gets_login(held), "the first peer gets the login")
    newcomer = peer(bed.port, "127.0.6.4")
    bed.peers.append(newcomer)
    check(gets_login(newcomer), "the newcomer gets the login")
    check(closed_by_client(held), "the peer that waited longest closed")
    # Its connection gone, the genuine server below may take the newcomer's place in turn.
    wait_for(lambda: bed.status()["fds"] <= base + 1, "the closed peer's descriptor to go")
    wait_for(lambda: bed.ws.log_text().count("said no hello within 5 s") >= 1 and
             "closed the connection from 127.0.6.3 that waited longest for its hello, to make room for one from "
             "127.0.6.4" in bed.ws.log_text(), "the listener's lines")
    # The genuine server takes the newcomer's place in turn.
    bed.genuine_server()
    log = bed.ws.log_text()
    wrong = [line for line in log.splitlines() if any(w in line for w in NOT_OURS)]
    check(not wrong, "closes of waiting places logged as another's:\n" + "\n".join(wrong))
    bed.alive("after the peers")


@with_bed("ReverseWaitingLimit=1\n")
def reused_number(bed):
    # With one place, a peer that leaves at once after its login and a newcomer right
    # behind it: the newcomer may take the descriptor number of the one that left while
    # that one's place is still held. Closing that place (to make room) must not cut the
    # newcomer off: every peer the listener took in gets its login. (A newcomer refused
    # while the closed place still counts is closed before it is taken in.)
    bed.start()
    tries = 150 if sanitized(bed.client.pid) else 500
    base = bed.status()["fds"]
    without = []
    for i in range(2 * tries):
        s = peer(bed.port, source(i))
        if not gets_login(s):
            without.append(source(i))
        s.close()
    # Every connection gone: no closed place still counts against the genuine server.
    wait_for(lambda: bed.status()["fds"] <= base, "the peers' descriptors to go")
    bed.genuine_server()
    log = bed.ws.log_text()
    cut = [a for a in without if "ReverseLookupService: connection from %s port" % a in log]
    print("%d peers: %d without their login, %d of them taken in" % (2 * tries, len(without), len(cut)))
    check(not cut, "peers taken in without their login: %r" % cut)
    bed.alive("after the peers")


@with_bed()
def on_after_port_taken(bed):
    # REVERSE ON while another program holds the port answers that the listener could not
    # start; an ON once the port is free starts it, and a genuine server gets in.
    bed.start()
    check(control("REVERSE OFF", bed.ws.env) == (0, "OK\n"), "REVERSE OFF")
    bed.ws.wait_log("ReverseLookupService stopped")
    holder = socket.socket()
    holder.bind(("0.0.0.0", bed.port))
    holder.listen(1)
    try:
        got = control("REVERSE ON", bed.ws.env)
        check(got == (2, "ERROR: Could not start the Reverse lookup\n"), "REVERSE ON with the port taken: %r"
              % (got,))
        bed.ws.wait_log("Failed to initialize the ReverseLookupService")
    finally:
        holder.close()
    got = control("REVERSE ON", bed.ws.env)
    check(got == (0, "OK\n"), "REVERSE ON with the port free: %r" % (got,))
    bed.genuine_server()
    bed.alive("after the listener started again")


if __name__ == "__main__":
    run_cases({
        "waiting_cap": waiting_cap,
        "silent_peers_give_way": silent_peers_give_way,
        "tls_silent_peers": tls_silent_peers,
        "slow_tls_server": slow_tls_server,
        "tls_slow_and_silent": tls_slow_and_silent,
        "descriptor_flood": descriptor_flood,
        "thread_exhaustion": thread_exhaustion,
        "tls_off_mid_handshake": tls_off_mid_handshake,
        "tls_off_while_set_ups_ask": tls_off_while_set_ups_ask,
        "exit_while_set_ups_ask": exit_while_set_ups_ask,
        "exit_during_flood": exit_during_flood,
        "unusable_limits": unusable_limits,
        "waiting_closes_named": waiting_closes_named,
        "reused_number": reused_number,
        "stopped_mid_frame": stopped_mid_frame,
        "on_after_port_taken": on_after_port_taken,
    })
