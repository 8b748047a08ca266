#!/usr/bin/env python3
"""The data path in a test bed: the stand-in (as USB host) -> zkcl -> hub simulator.

The client binds simulator devices, the stand-in enumerates them like Linux and moves
traffic through its control socket; every case ends with the stand-in's FAULTS at 0 (no
reply for an unknown seqnum, none after an unlink, no over-long or mis-packed answer).
Run as `data_test.py CASE` inside tools/testbed/bed with --emu-arg --usb-host.
"""
import os
import random
import signal
import struct
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from data_bed import Emu, Rig, fields, memory_mb, sanitized_build, small_quarantine  # noqa: E402
from zkcl_e2e import DEADLINE_S, ZKCL, check, run_cases, wait_for  # noqa: E402

MB = 1000 * 1000
SLOW = sanitized_build(ZKCL)
# The acceptance volume; the sanitizer build moves a tenth of it (same code, ~10x slower).
VOLUME = 10 * MB if SLOW else 100 * MB
# The loopback device keeps at most 64 MiB: OUT and IN alternate in rounds below that.
ROUND = 16 * MB if not SLOW else 5 * MB


def loop_volume(emu, port, total, size, depth, ep=1):
    """Moves `total` bytes OUT and the same bytes back IN through a loopback device, in
    rounds; the stand-in streams its pattern out and verifies it on the way in."""
    moved = 0
    while moved < total:
        n = min(ROUND, total - moved)
        emu.bulk(port, ep, "out", n, size, depth)
        emu.bulk(port, ep, "in", n, size, depth)
        moved += n
    return moved


def unlink_late_ok(emu, port, seq):
    """Unlinks `seq`; too late is fine (the stand-in then holds its answer already)."""
    r = emu.ask("UNLINK %d %d" % (port, seq))
    check(r.startswith("OK") or r == "ERROR request not pending", "UNLINK: " + r)


def case_bulk_volume():
    rig = Rig([(5,)])
    try:
        port = rig.use(5)
        # Both sizes, several depths: the first round one by one, then deep queues.
        half = VOLUME // 2
        loop_volume(rig.emu, port, half, 65536, 1 if SLOW else 4)
        loop_volume(rig.emu, port, VOLUME - half, 1 << 20, 16)
        rig.emu.check_no_faults()
        r = rig.hub.command("usbdev stats address=5")
        f = fields(r)
        check(int(f["out"]) >= VOLUME and int(f["in"]) >= VOLUME, "the device moved less: " + r)
    finally:
        rig.close()


def case_two_devices():
    # One USB 2 and one USB 3 device: the stand-in counts seqnums per hub half, so both
    # carry the same seqnums at once and answers must reach the right device.
    rig = Rig([(5, "loopback", "speed=high"), (6, "loopback", "speed=super")])
    try:
        ports = [rig.use(5), rig.use(6)]
        check(len(set(ports)) == 2, "two devices on one port: %s" % ports)
        total = VOLUME // 4
        errors = []

        def run(port, size):
            try:
                e = Emu()
                loop_volume(e, port, total, size, 8)
                e.close()
            except AssertionError as ex:
                errors.append("port %d: %s" % (port, ex))

        threads = [threading.Thread(target=run, args=(ports[0], 65536)),
                   threading.Thread(target=run, args=(ports[1], 1 << 20))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check(not errors, "; ".join(errors))
        rig.emu.check_no_faults()
    finally:
        rig.close()


def case_unlink_in_flight():
    # Loopback IN requests wait (as a device NAKs) until OUT data arrives: these stay in
    # flight until unlinked. Then a mix where unlinks race the answers.
    rig = Rig([(5,)])
    emu = rig.emu
    try:
        port = rig.use(5)
        waiting = [int(emu.ok("SUBMIT %d 1 in 4096" % port).split()[1]) for _ in range(16)]
        wait_for(lambda: int(emu.ok("INFLIGHT %d" % port).split()[1]) == 16, "16 requests in flight")
        # A cancel names only the endpoint: the server ends every request waiting there
        # (-104), so later unlinks may come too late. Each request still ends once.
        for seq in waiting:
            unlink_late_ok(emu, port, seq)
        for k, seq in enumerate(waiting):
            f = fields(emu.ok("RESULT %d %d ms=20000" % (port, seq)))
            check(f.get("unlinked") == "1" or (k and f["status"] == "-104" and f["actual"] == "0"),
                  "request %d neither unlinked nor cancelled: %s" % (seq, f))
        wait_for(lambda: emu.ok("INFLIGHT %d" % port) == "OK 0", "nothing left in flight")

        # Unlinks racing answers: each request ends exactly once, answered or unlinked.
        rnd = random.Random(8)
        payload = bytes(rnd.randrange(256) for _ in range(512))
        answered = unlinked = 0
        for _ in range(30 if SLOW else 60):
            way = rnd.choice(["early", "race-out", "race-in", "none"])
            if way == "early":
                # The IN waits for data that is not there yet: its unlink cannot be late.
                i = int(emu.ok("SUBMIT %d 1 in %d" % (port, len(payload))).split()[1])
                emu.ok("UNLINK %d %d" % (port, i))
                o = int(emu.ok("SUBMIT %d 1 out %d %s" % (port, len(payload), payload.hex())).split()[1])
            else:
                o = int(emu.ok("SUBMIT %d 1 out %d %s" % (port, len(payload), payload.hex())).split()[1])
                i = int(emu.ok("SUBMIT %d 1 in %d" % (port, len(payload))).split()[1])
                if way != "none":
                    unlink_late_ok(emu, port, o if way == "race-out" else i)
            ended = {}
            for seq in (o, i):
                f = fields(emu.ok("RESULT %d %d ms=20000" % (port, seq)))
                ended[seq] = f
                if f.get("unlinked") == "1" or f["status"] != "0":
                    unlinked += 1
                else:
                    answered += 1
                    if seq == i:
                        check(f["data"] == payload.hex(), "IN data differs: %s" % f)
            if all(f["status"] == "0" and not f.get("unlinked") for f in ended.values()):
                continue
            # An unlinked OUT may or may not have stored its data, an unlinked IN may
            # have left it: drain so that the next round starts empty.
            s = int(emu.ok("SUBMIT %d 1 in 65536" % port).split()[1])
            if emu.ask("RESULT %d %d ms=200" % (port, s)) == "TIMEOUT":
                unlink_late_ok(emu, port, s)
                emu.ok("RESULT %d %d ms=20000" % (port, s))
        check(answered and unlinked, "no mix of outcomes: %d answered, %d unlinked" % (answered, unlinked))
        wait_for(lambda: emu.ok("INFLIGHT %d" % port) == "OK 0", "nothing left in flight")
        # The path still moves verified data after all that.
        loop_volume(emu, port, 4 * MB, 65536, 4)
        emu.check_no_faults()
        wait_for(lambda: fields(rig.hub.command("usbdev stats address=5")).get("cancels", "0") != "0",
                 "the simulator got cancels")
    finally:
        rig.close()


def case_interrupt_iso():
    rig = Rig([(5,)])
    emu = rig.emu
    try:
        port = rig.use(5)
        # Interrupt: a few round trips of distinct data through endpoint 2.
        for n in (1, 8, 64):
            data = bytes((n + k) & 0xFF for k in range(n))
            f = fields(emu.ok("RESULT %d %s ms=20000" % (port, emu.ok("SUBMIT %d 2 out %d %s" % (port, n, data.hex())).split()[1])))
            check(f["status"] == "0" and f["actual"] == str(n), "interrupt OUT: %s" % f)
            f = fields(emu.ok("RESULT %d %s ms=20000" % (port, emu.ok("SUBMIT %d 2 in 64" % port).split()[1])))
            check(f["status"] == "0" and f["data"] == data.hex(), "interrupt IN: %s" % f)
        # Interrupt as a stream, verified.
        loop_volume(emu, port, 256 * 1024, 64, 4, ep=2)

        # Isochronous: 100 + 0 + 50 bytes out, then four 60-byte IN packets find 150
        # bytes: 60, 60, 30, 0, the data packed back to back in the reply.
        data = bytes((k * 13) & 0xFF for k in range(150))
        f = fields(emu.ok("RESULT %d %s ms=20000" % (port, emu.ok("ISO %d 3 out 100,0,50 %s" % (port, data.hex())).split()[1])))
        check(f["status"] == "0" and f["iso"] == "100:0,0:0,50:0", "iso OUT: %s" % f)
        f = fields(emu.ok("RESULT %d %s ms=20000" % (port, emu.ok("ISO %d 3 in 60,60,60,60" % port).split()[1])))
        check(f["iso"] == "60:0,60:0,30:0,0:0", "iso IN packets: %s" % f)
        check(f["actual"] == "150" and f["data"] == data.hex(), "iso IN data: %s" % f)
        # Many small isochronous requests in flight.
        seqs = []
        for k in range(32):
            pk = bytes([k]) * 32
            seqs.append(int(emu.ok("ISO %d 3 out 32,32 %s" % (port, (pk + pk).hex())).split()[1]))
        for s in seqs:
            check(fields(emu.ok("RESULT %d %d ms=20000" % (port, s)))["actual"] == "64", "iso OUT in flight")
        got = b""
        for _ in range(32):
            f = fields(emu.ok("RESULT %d %s ms=20000" % (port, emu.ok("ISO %d 3 in 32,32" % port).split()[1])))
            got += bytes.fromhex(f["data"])
        check(got == b"".join(bytes([k]) * 64 for k in range(32)), "iso stream came back altered")
        emu.check_no_faults()
    finally:
        rig.close()


def case_unbind_detaches():
    rig = Rig([(5,)])
    try:
        port = rig.use(5)
        loop_volume(rig.emu, port, 1 * MB, 65536, 4)
        # A request left waiting when the device goes: it must end, not hang. (On the
        # interrupt endpoint: the simulator keeps it parked, and the bulk stream below
        # must not lose bytes to it.)
        rig.emu.ok("SUBMIT %d 2 in 64" % port)
        rc, out = rig.command("STOP USING,simhub.5")
        check(rc == 0, "STOP USING failed: %s" % out)
        rig.wait_detached(port)
        rig.emu.check_no_faults()
        # And it can be used again, with data.
        port = rig.use(5)
        loop_volume(rig.emu, port, 1 * MB, 65536, 4)
        rig.emu.check_no_faults()
    finally:
        rig.close()


def case_hub_loss_detaches():
    rig = Rig([(5,), (6,)])
    try:
        ports = [rig.use(5), rig.use(6)]
        for p in ports:
            rig.emu.ok("SUBMIT %d 1 in 4096" % p)
        # Traffic in flight on one device while the simulator dies.
        t = threading.Thread(target=lambda: Emu().ask("BULK %d 1 out %d 65536 8 ms=3000" % (ports[0], 60 * MB)))
        t.start()
        wait_for(lambda: int(fields(rig.hub.command("usbdev stats address=5")).get("out", "0")) > 1 * MB,
                 "traffic flowing")
        rig.hub.kill()
        for p in ports:
            rig.wait_detached(p)
        t.join(60)
        rig.emu.check_no_faults()
        check(rig.zkcl.poll() is None, "zkcl ended with the simulator")
    finally:
        rig.close()


# ---- a kernel side that stops reading (the stand-in without --usb-host) ------------------
# The stand-in keeps at most 1 MiB of what a port's device socket sends and then reads no
# more: requests sent by hand to such a port leave their replies with the client.

MIB = 1 << 20
STALL_BOUND = 64 * MIB  # the replies a device may leave unread before it is detached
ALL_BOUND = 256 * MIB   # the same for all devices together
PAD = 16 * MIB          # the message a padded answer carries its small result in
# Resident memory above the client's own at the start (MB). Held: what a device's full
# backlog and the answers on their way may take (a sanitizer build adds shadow memory).
# Returned: what may stay once a backlog has drained; the one here keeps 48 MiB.
HELD_MB = 200 if SLOW else 130
ALL_HELD_MB = 460 if SLOW else 330
RETURNED_MB = 24


def cmd_submit(seq, devid, ep, length):
    """A USB/IP CMD_SUBMIT for a bulk IN transfer."""
    return struct.pack(">IIIIIIiiii8s", 1, seq, devid, 1, ep, 0, length, 0, 0, 0, bytes(8))


def raw_use(rig, address):
    """Uses simhub.<address> without a USB host on its port: (port, devid)."""
    before = set(rig.emu.used_ports())
    wait_for(lambda: rig.command("USE,simhub.%d" % address)[0] == 0, "USE of simhub.%d answered OK" % address,
             pause=0.2)
    port = wait_for(lambda: sorted(set(rig.emu.used_ports()) - before), "simhub.%d attached" % address)[0]
    return port, int(fields(rig.emu.ok("PORT %d" % port))["devid"])


def stall(rig, port, devid, first, count):
    """Sends `count` 1 MiB bulk INs and waits until the stand-in has stopped reading the
    port's replies. (The simulator is not asked: it may be blocked writing to the client.)"""
    rig.emu.ok("SEND %d %s" % (port, b"".join(cmd_submit(first + k, devid, 1, MIB) for k in range(count)).hex()))
    wait_for(lambda: int(fields(rig.emu.ok("PORT %d" % port))["rx"]) >= MIB, "port %d stops reading" % port)


READ_MAX = 256 * 1024


def read_raw(emu, port, count):
    """Exactly `count` bytes the client wrote to `port`'s device socket."""
    got = b""

    def more():
        nonlocal got
        # At most what one reply line of the stand-in carries.
        got += bytes.fromhex(emu.ok("READ %d %d" % (port, min(count - len(got), READ_MAX)))[3:])
        return len(got) == count
    wait_for(more, "%d bytes on port %d" % (count, port))
    return got


def flows(rig, port, devid, first, rounds=10):
    """Round trips of 64 KiB bulk INs on a device whose kernel side reads."""
    for k in range(rounds):
        seq = first + k
        rig.emu.ok("SEND %d %s" % (port, cmd_submit(seq, devid, 1, 65536).hex()))
        reply = read_raw(rig.emu, port, 48 + 65536)
        command, rseq, _, _, _, status, actual = struct.unpack(">IIIIIii", reply[:28])
        check((command, rseq, status, actual) == (3, seq, 0, 65536),
              "reply %d on port %d: %s" % (seq, port, (command, rseq, status, actual)))


def check_replies(raw, first, count, length):
    """`raw` holds `count` replies of `length` data bytes each, seqnums from `first`."""
    check(len(raw) == count * (48 + length), "%d bytes of replies" % len(raw))
    for k in range(count):
        command, seq, _, _, _, status, actual = struct.unpack(">IIIIIii", raw[k * (48 + length):][:28])
        check((command, seq, status, actual) == (3, first + k, 0, length),
              "reply %d: %s" % (first + k, (command, seq, status, actual)))


def detach_logged_once(rig, line):
    """`line` appears once, and the detach of a port whose socket the client ended is no
    error (vhci_hcd frees such a port itself)."""
    text = rig.ws.log_text()
    check(text.count(line) == 1, "%r logged %d times" % (line, text.count(line)))
    check("when detaching device" not in text and "Failed to detach" not in text,
          "the detach was logged as an error:\n" + text[-3000:])
    check(text.count("was already free") <= 1, "the freed port was told more than once")


def answered(rig, address, count):
    """Waits until the simulator has answered `count` requests of device `address`: the
    client has forwarded them all, so a later request of another device queues behind."""
    wait_for(lambda: int(fields(rig.hub.command("usbdev stats address=%d" % address))["requests"]) >= count,
             "%d requests of device %d answered" % (count, address))


def padded(rig, address, size):
    r = rig.hub.command("usbdev pad address=%d bytes=%d" % (address, size))
    check(r == "OK", "usbdev pad: " + r)


def stall_below_bound(rig):
    """Uses the rig's two source devices; device 5's kernel side stops reading with 48 MiB
    of replies left, below the bound. Device 6 keeps flowing meanwhile."""
    (p5, d5), (p6, d6) = raw_use(rig, 5), raw_use(rig, 6)
    stall(rig, p5, d5, 1, 48)
    flows(rig, p6, d6, 1)
    check(rig.zkcl.poll() is None, "zkcl ended")
    return (p5, d5), (p6, d6)


def close_stalled(rig):
    """Ends the rig; a client that is still running here has already failed the case."""
    if rig.zkcl.poll() is None:
        rig.zkcl.kill()
        rig.zkcl.wait()
    rig.close()


def ends_soon(rig, what):
    try:
        rc = rig.zkcl.wait(timeout=DEADLINE_S)
    except subprocess.TimeoutExpired:
        raise AssertionError("zkcl did not end within %d s after %s; log:\n%s"
                             % (DEADLINE_S, what, rig.ws.log_text()[-3000:]))
    check(rc == 0, "zkcl ended with %d after %s" % (rc, what))


def case_stalled_device_sigterm():
    rig = Rig([(5, "source"), (6, "source")])
    try:
        stall_below_bound(rig)
        rig.zkcl.send_signal(signal.SIGTERM)
        ends_soon(rig, "SIGTERM")
    finally:
        close_stalled(rig)


def case_stalled_device_detached():
    rig = Rig([(5, "source"), (6, "source")])
    try:
        (p5, d5), (p6, d6) = stall_below_bound(rig)
        # Past the bound: device 5 is detached with one log line, device 6 goes on.
        stall(rig, p5, d5, 49, 24)
        rig.ws.wait_log("left more than %d bytes of replies unread; detaching it" % STALL_BOUND)
        check(rig.ws.log_text().count("bytes of replies unread") == 1, "told more than once")
        rig.wait_detached(p5)
        flows(rig, p6, d6, 11)
        rig.ws.wait_log("Device 5 of server simhub released")
        detach_logged_once(rig, "bytes of replies unread")
        # And EXIT ends while device 6's kernel side has stopped reading too.
        stall(rig, p6, d6, 100, 48)
        rc, out = rig.command("EXIT")
        check(rc == 0, "EXIT: %s" % out)
        ends_soon(rig, "EXIT")
    finally:
        close_stalled(rig)


def case_stalled_large_answers():
    # A server that answers small reads with large messages (64 bytes in 16 MiB): a reply
    # that waits keeps its whole answer and is charged for it.
    rig = Rig([(5, "source"), (6, "source")], env=small_quarantine())
    try:
        (p5, d5), (p6, d6) = raw_use(rig, 5), raw_use(rig, 6)
        pid = rig.zkcl.pid
        base = memory_mb(pid)
        padded(rig, 5, PAD)
        # Below the bound: a 1 MiB reply stops the kernel side, one more and two 64-byte
        # results wait behind it, keeping 48 MiB of answers.
        stall(rig, p5, d5, 1, 2)
        rig.emu.ok("SEND %d %s" % (p5, b"".join(cmd_submit(3 + k, d5, 1, 64) for k in range(2)).hex()))
        answered(rig, 5, 4)
        flows(rig, p6, d6, 1, rounds=1)  # answered after them: every answer has arrived
        check(rig.zkcl.poll() is None and rig.emu.ports()[p5] != 4, "device 5 went below the bound")
        # The kernel side reads again: every reply arrives, and the memory goes back.
        raw = read_raw(rig.emu, p5, 2 * (48 + MIB) + 2 * (48 + 64))
        check_replies(raw[:2 * (48 + MIB)], 1, 2, MIB)
        check_replies(raw[2 * (48 + MIB):], 3, 2, 64)
        wait_for(lambda: memory_mb(pid) < base + RETURNED_MB,
                 "memory given back after the drain (%.0f MB, %.0f MB at the start)" % (memory_mb(pid), base))

        # Past the bound: 40 such answers behind a stall. The device is detached once,
        # and the client holds no more than about one device's bound.
        stall(rig, p5, d5, 5, 2)
        rig.emu.ok("SEND %d %s" % (p5, b"".join(cmd_submit(7 + k, d5, 1, 64) for k in range(40)).hex()))
        rig.ws.wait_log("left more than %d bytes of replies unread; detaching it" % STALL_BOUND)
        rig.wait_detached(p5)
        flows(rig, p6, d6, 2, rounds=1)  # behind every answer to what device 5 forwarded
        rig.ws.wait_log("Device 5 of server simhub released")
        detach_logged_once(rig, "bytes of replies unread")
        peak = memory_mb(pid, "VmHWM")
        check(peak < base + HELD_MB, "resident memory reached %.0f MB from %.0f MB" % (peak, base))
    finally:
        close_stalled(rig)


def case_stalled_devices_together():
    # Each device below its own bound, all of them together past theirs: the device that
    # keeps the most is detached, once; the other stalled devices stay and get their
    # replies when they read again, and a device that reads goes on.
    stalled = [(5, 62), (6, 60), (7, 58), (8, 56), (9, 40)]
    rig = Rig([(a, "source") for a, _ in stalled] + [(10, "source")], env=small_quarantine())
    try:
        used = {a: raw_use(rig, a) for a, _ in stalled}
        p10, d10 = raw_use(rig, 10)
        pid = rig.zkcl.pid
        base = memory_mb(pid)
        for a, count in stalled:
            stall(rig, used[a][0], used[a][1], 1, count)
            answered(rig, a, count)  # each device's backlog fills before the next one's
        line = "unread together; detaching device 5 of connection"
        rig.ws.wait_log(line)
        rig.wait_detached(used[5][0])
        flows(rig, p10, d10, 1)  # answered after the rest: every answer has arrived
        rig.ws.wait_log("Device 5 of server simhub released")
        detach_logged_once(rig, "bytes of replies unread")
        check("more than %d bytes of replies unread together" % ALL_BOUND in rig.ws.log_text(), "the bound differs")
        ports = rig.emu.ports()
        check(all(ports[used[a][0]] != 4 for a, _ in stalled[1:]), "another stalled device went: %s" % ports)
        check_replies(read_raw(rig.emu, used[6][0], 4 * (48 + MIB)), 1, 4, MIB)
        peak = memory_mb(pid, "VmHWM")
        check(peak < base + ALL_HELD_MB, "resident memory reached %.0f MB from %.0f MB" % (peak, base))
        rc, out = rig.command("EXIT")
        check(rc == 0, "EXIT: %s" % out)
        ends_soon(rig, "EXIT")
    finally:
        close_stalled(rig)


if __name__ == "__main__":
    run_cases({
        "bulk_volume": case_bulk_volume,
        "two_devices": case_two_devices,
        "unlink_in_flight": case_unlink_in_flight,
        "interrupt_iso": case_interrupt_iso,
        "unbind_detaches": case_unbind_detaches,
        "hub_loss_detaches": case_hub_loss_detaches,
        "stalled_device_sigterm": case_stalled_device_sigterm,
        "stalled_device_detached": case_stalled_device_detached,
        "stalled_large_answers": case_stalled_large_answers,
        "stalled_devices_together": case_stalled_devices_together,
    })
