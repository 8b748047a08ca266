#!/usr/bin/python3
"""Peers on the reverse listeners that attack the client's memory and its log, run inside
a test bed: peer_limits_test.py CASE.

A genuine server (the hub simulator, dialled) runs beside the listeners and must keep
working through every case. Addresses from 127.0.0.0/8 stand in for many sources.
"""
import os
import re
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_test import (HEADER, HOST, MAX_MESSAGE, MSG_BULK_ACK, MSG_DEVICE_INFO,  # noqa: E402
                          device_record, frame, hexof, message, rss_mb, sanitized, with_hostile)
from zkcl_e2e import DEADLINE_S, check, run_cases, wait_for  # noqa: E402

MSG_SERVER_HELLO, MSG_BIND_ACK = 1, 39
PLAIN_PORT, TLS_PORT = 17600, 17599
LISTENERS = ("[General]\nReverseLookup=1\nReverseLookupPort=%d\nSSLReverseLookup=1\nSSLReverseLookupPort=%d\n"
             % (PLAIN_PORT, TLS_PORT))
BEFORE_LOGIN_MAX = 65536
# The receive budget of all connections together, and the slack around it a process
# needs (code, heap, thread stacks, what a sanitizer build adds).
BUDGET_MB = 256


def lz4_length(n):
    """The extension bytes of an LZ4 length whose 4-bit field holds 15."""
    out = bytearray()
    n -= 15
    while n >= 255:
        out.append(255)
        n -= 255
    out.append(n)
    return bytes(out)


def expanding_block(head, total):
    """An LZ4 block of about total / 255 bytes that expands to `total` bytes: `head` and
    one more byte as literals, that byte repeated (a match at offset 1), five literals."""
    literals = head + b"A"
    match = total - len(literals) - 5
    token = bytes([(min(len(literals), 15) << 4) | min(match - 4, 15)])
    block = token + (lz4_length(len(literals)) if len(literals) >= 15 else b"") + literals + struct.pack("<H", 1)
    if match - 4 >= 15:
        block += lz4_length(match - 4)
    return block + bytes([5 << 4]) + b"AAAAA"


def bomb(mtype=MSG_BULK_ACK, total=MAX_MESSAGE):
    """A frame of a few hundred KiB whose LZ4 block expands to a message of `total` bytes."""
    head = message(mtype, length=total - HEADER)
    return frame(head, expanding_block(head, total), claimed=total)


def hello(name):
    payload = bytearray(187)
    payload[0] = 8
    payload[1:1 + len(name)] = name
    payload[129:129 + len(name)] = name
    return frame(message(MSG_SERVER_HELLO, bytes(payload)))


def peer_address(i):
    return "127.0.0.%d" % (2 + i)


def open_peer(i, port=PLAIN_PORT):
    s = socket.socket()
    s.bind((peer_address(i), 0))
    s.settimeout(DEADLINE_S)
    s.connect(("127.0.0.1", port))
    return s


def send_all_until_closed(s, data):
    """Sends `data`; False when the client closed the connection first."""
    try:
        s.sendall(data)
        return True
    except OSError:
        return False


def closed_by_client(s):
    """Reads what the client sends (its login, pings) until it closes the stream."""
    try:
        while s.recv(65536):
            pass
        return True
    except socket.timeout:
        return False
    except OSError:
        return True


def genuine_still_up(h, what):
    """The genuine server is still on the connection of its first login."""
    check(h.hub_clients() == [h.client_id], "%s: hub clients %r" % (what, h.hub_clients()))
    check(not h.hub.lines("RX client=%d type=0 " % (h.client_id + 1)), "%s: the client logged in again" % what)
    check(not re.search(r"Server %s at [^\n]* lost" % HOST, h.ws.log_text()), "%s: the genuine server was lost" % what)


def peak_rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def run_peers(count, body):
    """Runs body(i) for `count` peers at once; returns their results in order."""
    results = [None] * count

    def run(i):
        try:
            results[i] = body(i)
        except OSError as e:
            results[i] = e

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE_S * 4)
    check(not any(t.is_alive() for t in threads), "peers did not end")
    return results


# ---- memory: large frames before and after the login ------------------------------------

@with_hostile(config=LISTENERS)
def large_frames_before_login(h):
    # Peers from 20 addresses each send frames that expand to 50 MiB, before any hello:
    # each is closed at its first frame, before anything is allocated for it, with one
    # line; the client's peak memory stays where it was.
    h.ws.wait_log("ReverseLookupService listening on port %d" % PLAIN_PORT)
    peers, frames = 20, 10
    data = bomb() * frames

    def attack(i):
        s = open_peer(i)
        try:
            send_all_until_closed(s, data)
            return closed_by_client(s)
        finally:
            s.close()

    t0 = time.monotonic()
    results = run_peers(peers, attack)
    peak = peak_rss_mb(h.client.pid)
    print("%d peers x %d frames of %d bytes expanding to 50 MiB: peak RSS %.0f MB, %.2f s"
          % (peers, frames, len(data) // frames, peak, time.monotonic() - t0))
    check(all(r is True for r in results), "peers not closed: %r" % results)
    check(peak < h.rss_limit, "peak resident memory %.0f MB" % peak)
    line = re.compile(r"Connection \d+ sent a frame of 52428800 bytes before its login \(at most 65536\), closing")
    wait_for(lambda: len(line.findall(h.ws.log_text())) == peers, "one refusal line per peer")
    genuine_still_up(h, "after the peers")


# A refused stream is looked up again at the next refresh; pings keep their defaults.
@with_hostile(config="[General]\nAutoRefreshLookupPeriod=1\n", setup=("set autohello=0",))
def large_frame_before_hello_dialled(h):
    # The server we dialled, before its hello: the largest frame a login needs is taken,
    # one byte more closes the connection; after the hello the same frame is taken.
    # The next login (after the close) gets its hello; this one has had its login.
    check(h.hub.command("set autohello=1") == "OK", "autohello")
    ok = "send type=200 zeros=%d client=%d" % (BEFORE_LOGIN_MAX - HEADER, h.client_id)
    check(h.hub.command(ok) == "OK", "the largest frame before the hello")
    check(h.hub.command("raw %s client=%d" % (hexof(bomb(total=BEFORE_LOGIN_MAX + 1)), h.client_id)) == "OK",
          "one byte more")
    h.ws.wait_log("sent a frame of 65537 bytes before its login (at most 65536), closing")
    h.wait_login()
    check(h.hub.command("raw %s client=%d" % (hexof(bomb()), h.client_id)) == "OK", "a large frame after the hello")
    mark = "in step after the large frame"
    check(h.hub.command("send type=24 payload=%s client=%d" % (hexof(mark.encode() + b"\0"), h.client_id)) == "OK",
          "notice")
    h.ws.wait_log(mark)
    check(h.client_id in h.hub_clients(), "the connection ended after its hello")
    check(h.ws.log_text().count("before its login") == 1, "a refusal after the hello")


@with_hostile(config=LISTENERS)
def large_frames_after_login(h):
    # Peers from 20 addresses log in (anyone can) and then send frames that expand to
    # 50 MiB of a type that may be that large (bind answers for no device, dropped by each
    # connection's own handler): all connections together hold no more than
    # the receive budget at once, the genuine server's own large messages arrive through
    # the flood, and the memory goes back once the flood is over.
    h.ws.wait_log("ReverseLookupService listening on port %d" % PLAIN_PORT)
    quiet = rss_mb(h.client.pid)
    peers, frames = 20, 5
    data = bomb(MSG_BIND_ACK) * frames
    sent = []

    def attack(i):
        s = open_peer(i)
        try:
            s.sendall(hello(b"evil%d" % i))
            if send_all_until_closed(s, data):
                sent.append(i)
            # Held open until the client has read all: a close would drop what is unread.
            s.shutdown(socket.SHUT_WR)
            return closed_by_client(s) or True
        finally:
            s.close()

    genuine = []
    # The genuine server's large transfer answers, then a record behind them: it arrives
    # only once all of them were read whole.
    hub_done = threading.Thread(target=lambda: genuine.append(
        h.hub.command("send type=%d zeros=%d count=4" % (MSG_BULK_ACK, MAX_MESSAGE - HEADER))), daemon=True)
    t0 = time.monotonic()
    hub_done.start()
    run_peers(peers, attack)
    hub_done.join(DEADLINE_S * 4)
    check(genuine == ["OK sent=4"], "the genuine server's answers: %r" % genuine)
    peak = peak_rss_mb(h.client.pid)
    print("%d logged-in peers x %d frames expanding to 50 MiB: peak RSS %.0f MB (quiet %.0f MB), %.2f s"
          % (peers, frames, peak, quiet, time.monotonic() - t0))
    check(len(sent) == peers, "peers whose frames were not all taken: %r" % sorted(set(range(peers)) - set(sent)))
    check(h.hub.command("send type=%d address=7 payload=%s"
                        % (MSG_DEVICE_INFO, hexof(device_record(7, product=b"After")))) == "OK", "the record")
    wait_for(lambda: "PRODUCT: After" in h.t("DEVICE INFO,%s.7" % HOST)[1], "the record after the large answers")
    genuine_still_up(h, "after the flood")
    slack = 3 * BUDGET_MB if sanitized(h.client.pid) else BUDGET_MB // 2
    check(peak < quiet + BUDGET_MB + slack, "peak resident memory %.0f MB" % peak)
    if not sanitized(h.client.pid):
        # The heap's free pages go back once nothing large has been held for a while.
        back = wait_for(lambda: rss_mb(h.client.pid) < quiet + 64 and rss_mb(h.client.pid), "the memory back")
        print("resident after the flood: %.0f MB" % back)


# ---- the log: connects and closes ---------------------------------------------------------

def connect_and_close(count, sources, port):
    for n in range(count):
        s = socket.socket()
        s.bind((peer_address(n % sources), 0))
        s.connect(("127.0.0.1", port))
        s.close()


@with_hostile(config=LISTENERS)
def connect_flood_log(h):
    # Connect-and-close from 4 addresses on both listeners: the first lines of each kind
    # and address are logged, the rest counted into a line per 10 s; none is lost from
    # the counts.
    h.ws.wait_log("SSLReverseLookupService listening on port %d" % TLS_PORT)
    h.ws.wait_log("ReverseLookupService listening on port %d" % PLAIN_PORT)
    count, sources = 250, 4
    before = os.path.getsize(h.ws.log)
    t0 = time.monotonic()
    for port in (PLAIN_PORT, TLS_PORT):
        connect_and_close(count, sources, port)
    took = time.monotonic() - t0
    connected = re.compile(r"(SSL)?ReverseLookupService: connection from 127\.0\.0\.(\d+) port")
    counted = re.compile(r"(SSL)?ReverseLookupService: connections \(reverse peer 127\.0\.0\.(\d+)\): (\d+) more")
    # Past the cap on connections waiting for their login a connection is closed at once,
    # with a line of its own (then a count).
    refused = re.compile(r"ReverseLookupService: closed a connection from 127\.0\.0\.\d+:")
    refused_counted = re.compile(r"ReverseLookupService: closed (\d+) more connections over the limits")

    def accepted():
        log = h.ws.log_text()
        return (len(connected.findall(log)) + sum(int(n) for _, _, n in counted.findall(log)) +
                len(refused.findall(log)) + sum(int(n) for n in refused_counted.findall(log))) == 2 * count

    wait_for(accepted, "every connection logged or counted", deadline=DEADLINE_S * 2)
    grown = os.path.getsize(h.ws.log) - before
    # Per address and kind (connects, TLS set-ups, ends, losses) a line at once and a
    # count per 10 s since, far below a line per connection (some 260 bytes each).
    bound = sources * 2 * 4 * 2 * (int((time.monotonic() - t0) / 10) + 2) * 200
    print("%d connect-and-close from %d addresses on both listeners in %.1f s: the log grew %d bytes (bound %d)"
          % (2 * count, sources, took, grown, bound))
    check(grown < bound, "the log grew %d bytes" % grown)
    genuine_still_up(h, "after the flood")


if __name__ == "__main__":
    run_cases({
        "large_frames_before_login": large_frames_before_login,
        "large_frame_before_hello_dialled": large_frame_before_hello_dialled,
        "large_frames_after_login": large_frames_after_login,
        "connect_flood_log": connect_flood_log,
    })
