#!/usr/bin/python3
"""The reverse listeners' churn under ThreadSanitizer, run inside a test bed with a client
built with -fsanitize=thread (ZKCL_SANITIZE_THREAD): reverse_churn_test.py CASE.

One waiting place (ReverseWaitingLimit=1): plain and TLS peers, silent and genuine, each
newcomer closing the place of the one before it while the client may still be making
that one's connection; silent peers closed at their hello time; both listeners switched
off and on while peers keep coming. The amount of churn is fixed and every wait is for a
condition, so a slow machine only takes longer. The case fails on any report whose stacks
name this project's sources (src/); reports wholly inside the libraries are listed, not
counted.
"""
import os
import re
import signal
import ssl
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "hostile"))
from peer_limits_test import closed_by_client  # noqa: E402
from reverse_test import Bed, first_bytes, gets_login, peer, silent_peers, silent_tls_server, source  # noqa: E402
from tsan_reports import read_reports, summary  # noqa: E402
from zkcl_e2e import DEADLINE_S, check, control, run_cases, stop, wait_for  # noqa: E402

SOURCE_DIR = os.environ.get("ZKCL_SOURCE_DIR", os.path.join(HERE, "..", "..", ".."))
# Peers per kind of churn; each comes from an address of its own, so none is refused for
# a mark left by an earlier one.
PLAIN_ROUNDS = 120
TLS_ROUNDS = 20
TOGGLES = 3
# Reads on a peer wait for the client's login or its close.
READ_S = DEADLINE_S


def tsan_active(pid):
    with open("/proc/%d/maps" % pid) as f:
        return "libtsan" in f.read()


class Sources:
    """Fresh source addresses, one per peer."""

    def __init__(self):
        self.next = 0

    def take(self):
        self.next += 1
        return source(self.next)


# Where each kind of socket lists its inode: (table, column).
OTHER_SOCKETS = (("unix", 6), ("udp", 9), ("udp6", 9), ("netlink", 9), ("packet", 8), ("raw", 9), ("raw6", 9))


def peer_connections(bed):
    """The TCP connections whose descriptors the client still holds: every socket it holds
    but its listening ones and those of other kinds. (A connection the client shut down
    may have left the TCP tables while its descriptor is held; a connection's waiting place
    is given back before its descriptor is closed.)"""
    others = set()
    for table, column in OTHER_SOCKETS + (("tcp", 9), ("tcp6", 9)):
        try:
            with open("/proc/net/" + table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if len(fields) > column and (not table.startswith("tcp") or fields[3] == "0A"):
                        others.add("socket:[%s]" % fields[column])
        except FileNotFoundError:
            pass
    fds = "/proc/%d/fd" % bed.client.pid
    held = 0
    for name in os.listdir(fds):
        try:
            link = os.readlink(os.path.join(fds, name))
        except FileNotFoundError:
            continue
        held += link.startswith("socket:") and link not in others
    return held


def settle(bed):
    """Closes every peer and waits until their connections have gone: no place is then held
    or still counted, so the next peer or genuine server finds a free one."""
    bed.close_peers()
    wait_for(lambda: peer_connections(bed) == 0, "the peers' connections to go")


def plain_make_room(bed, sources):
    # Pairs of peers: the second takes the one place from the first, every other time
    # right behind it (while the main thread may be making its connection), else once the
    # first has its login. The place closed counts until its connection has gone: each
    # pair waits for that, so the next one makes room again.
    for i in range(PLAIN_ROUNDS):
        first = peer(bed.port, sources.take(), timeout=READ_S)
        bed.peers.append(first)
        if i % 2:
            check(gets_login(first), "the first peer of pair %d gets the login" % i)
        second = peer(bed.port, sources.take(), timeout=READ_S)
        bed.peers.append(second)
        check(closed_by_client(first), "the first peer of pair %d closed to make room" % i)
        check(gets_login(second), "the second peer of pair %d gets the login" % i)
        settle(bed)


def tls_handshake(raw, bed):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(bed.server_cert, bed.server_key)
    return ctx.wrap_socket(raw, server_side=True)


def tls_make_room(bed, sources):
    # Pairs of TLS peers: the first ends its handshake and stays silent (every other
    # time), or never answers the client's first message; the second takes its place,
    # during its set-up or after.
    for i in range(TLS_ROUNDS):
        first = peer(bed.tls_port, sources.take(), timeout=READ_S)
        if i % 2:
            first = tls_handshake(first, bed)
        bed.peers.append(first)
        second = peer(bed.tls_port, sources.take(), timeout=READ_S)
        bed.peers.append(second)
        check(closed_by_client(first), "the first TLS peer of pair %d closed to make room" % i)
        check(first_bytes(second) != b"", "the second TLS peer of pair %d gets the handshake" % i)
        settle(bed)


def hello_sweeps(bed, sources):
    # A plain and a TLS peer that say no hello are closed by the listener's sweep.
    s = peer(bed.port, sources.take(), timeout=READ_S)
    bed.peers.append(s)
    check(gets_login(s), "the silent plain peer gets the login")
    check(closed_by_client(s), "the silent plain peer closed at its hello time")
    t = silent_tls_server(bed, sources.take())
    t.settimeout(READ_S)
    check(closed_by_client(t), "the silent TLS peer closed at its hello time")


def genuine_servers(bed):
    # A plain and a TLS server log in, then go.
    for connect in (bed.genuine_server, bed.genuine_tls_server):
        settle(bed)
        connect()
        for s in bed.relays:
            s.close()
        bed.relays = []
        wait_for(lambda: peer_connections(bed) == 0, "the genuine server's connection to go")


def toggles(bed):
    # Silent peers keep coming on both ports while each listener is switched off and on.
    halt = threading.Event()
    workers = []
    for port in (bed.port, bed.tls_port):
        workers += silent_peers(bed, 3, halt, port)[1]
    try:
        for _ in range(TOGGLES):
            for command in ("REVERSE OFF", "SSLREVERSE OFF", "REVERSE ON", "SSLREVERSE ON"):
                got = control(command, bed.ws.env)
                check(got == (0, "OK\n"), "%s: %r" % (command, got))
    finally:
        halt.set()
        for t in workers:
            t.join(DEADLINE_S)


def closes(log, first, more):
    """How many closes the listeners logged: each line with `first`, and the counts of the
    summaries that match `more` (a pattern around the count)."""
    return log.count(first) + sum(int(n) for n in re.findall(more, log))


def reverse_churn():
    bed = Bed("ReverseWaitingLimit=1\n")
    prefix = os.path.join(bed.ws.dir, "tsan")
    # Reports are written to files and the client goes on; its exit status says nothing
    # of them here (they are read below).
    bed.ws.env["TSAN_OPTIONS"] = "halt_on_error=0:exitcode=0:second_deadlock_stack=1:log_path=" + prefix
    try:
        bed.start()
        check(tsan_active(bed.client.pid), "the client is not built with ThreadSanitizer (ZKCL_SANITIZE_THREAD)")
        sources = Sources()
        plain_make_room(bed, sources)
        tls_make_room(bed, sources)
        hello_sweeps(bed, sources)
        genuine_servers(bed)
        toggles(bed)
        settle(bed)
        bed.genuine_server()
        bed.alive("after the churn")
        # The client ends while silent peers keep coming on both ports.
        halt = threading.Event()
        workers = silent_peers(bed, 3, halt, bed.port)[1] + silent_peers(bed, 3, halt, bed.tls_port)[1]
        try:
            status = stop(bed.client, signal.SIGTERM, deadline=DEADLINE_S * 4)
        finally:
            halt.set()
            for t in workers:
                t.join(DEADLINE_S)
        check(status == 0, "the client ended with status %r" % status)
        log = bed.ws.log_text()
        rooms = closes(log, "that waited longest for its hello, to make room",
                       r"closed (\d+) more waiting connections to make room")
        silent = closes(log, "that said no hello within", r"closed (\d+) more connections that said no hello")
        print("places closed: %d to make room, %d for no hello" % (rooms, silent))
        check(rooms > 0 and silent > 0, "the churn closed no place:\n" + log[-3000:])
        reports = read_reports(prefix, os.path.abspath(SOURCE_DIR))
        print("\n".join(summary(reports)))
        ours = [r for r in reports if r.ours]
        if ours:
            print("---- reports naming src/ ----")
            for r in ours[:10]:
                print(r.text[:6000])
                print("----")
        check(not ours, "%d ThreadSanitizer reports name src/" % len(ours))
    except AssertionError:
        print("---- client log (tail) ----\n" + bed.ws.log_text()[-6000:])
        raise
    finally:
        bed.cleanup()


if __name__ == "__main__":
    run_cases({"reverse_churn": reverse_churn})
