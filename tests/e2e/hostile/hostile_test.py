#!/usr/bin/python3
"""A hostile server, run inside a test bed: hostile_test.py CASE.

The hub simulator ($HUBSIM) plays a server that sends what an attacker would: texts that
are not UTF-8, notices of the largest size, floods of them, messages larger than their
type may be (skipped, the connection stays), truncated and lying frames,
messages too short for their type, a device that vanishes while in use. After each case
the client must still run, answer LIST over its socket within three seconds (or within
ten times its answer before the attack, on a busy machine), and keep its resident memory
bounded.
"""
import os
import re
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from zkcl_e2e import (DEADLINE_S, PORT_FREE, PORT_IN_USE, HubSim, StandIn, Workspace, busy_bound, check,  # noqa: E402
                      control, pid_alive, run_cases, socket_request, stop, wait_channel, wait_for)

HOST = "simhub"
LOOP = "usbdev add kind=loopback address=5 vid=0x1234 pid=0x5678 product=Loop serial=L1"
MAX_MESSAGE = 52428800
HEADER = 33
MSG_DEVICE_INFO, MSG_BULK_ACK, MSG_SERVER_NOTICE, MSG_REQUEST_USE_DEVICE = 16, 19, 24, 67
MSG_LIST_REVERSE_CLIENTS_ACK, MSG_UNKNOWN = 65, 200
BAD_UTF8 = b"x\xf4\x90\x80\x80y"     # a code point above U+10FFFF
REPLACED = "x" + "\ufffd" * 4 + "y"
# LIST's bound on a quiet machine; the faults it guards against took 12 s and more.
LIST_WITHIN_S = 3.0
# Resident memory the client may reach. A sanitizer build carries shadow memory and a
# quarantine of freed blocks (kept small below); the fault this guards against went to
# gigabytes.
RSS_PLAIN_MB, RSS_SANITIZED_MB = 100, 300
# A stream that ended is closed at the next missed ping and looked up again at the next
# refresh: both short here, so that a case's new login comes soon.
# Floods: device records enough to take a client that kept them all to gigabytes and LIST
# to seconds; messages that would each cost a log line.
FLOOD_RECORDS = 400000
LOG_FLOOD_MESSAGES = 20000
QUICK_RECONNECT = "[Transport]\nPingInterval=1\nPingTimeout=3\n[General]\nAutoRefreshLookupPeriod=1\n"


def timed_list():
    t0 = time.monotonic()
    reply = socket_request(b"LIST", timeout=DEADLINE_S)
    return reply, time.monotonic() - t0


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def sanitized(pid):
    with open("/proc/%d/maps" % pid) as f:
        return "libasan" in f.read()


def frame(message, compressed=None, claimed=None):
    """A frame around `message`: raw, or with `compressed` as its LZ4 block; `claimed`
    overrides the uncompressed size the prefix announces."""
    size = len(message) if claimed is None else claimed
    if compressed is None:
        return struct.pack("<II", 0, size) + message
    return struct.pack("<II", len(compressed), size) + compressed


def message(mtype, payload=b"", length=None, address=0):
    n = len(payload) if length is None else length
    return struct.pack("<BI12sQII", mtype, 0, b"\0" * 12, 0, address, n) + payload


def lz4_literals(data):
    """An LZ4 block that holds `data` as literals only (valid as the block's last sequence)."""
    n = len(data)
    out = bytearray([min(n, 15) << 4])
    if n >= 15:
        rest = n - 15
        while rest >= 255:
            out.append(255)
            rest -= 255
        out.append(rest)
    return bytes(out) + data


def device_record(address, product=b"Dev", vendor=b"hostile", state=1):
    p = bytearray(226)
    struct.pack_into("<HH", p, 0, 0x1d6b, 0x0104)
    p[4:4 + len(vendor)] = vendor
    p[68:68 + len(product)] = product
    struct.pack_into("<I", p, 132, address)
    p[136] = state
    p[221], p[222], p[223] = 1, 1, 0xff
    return bytes(p)


class Hostile:
    """A hub simulator and a client with it in its manual list."""

    def __init__(self, setup=(), config=""):
        self.ws = Workspace()
        self.hub = HubSim(self.ws.dir, setup=("set name=%s hostname=%s" % (HOST, HOST),) + tuple(setup))
        with open(self.ws.config, "w") as f:
            f.write("[Settings]\nManualHubs=%s\n%s" % (self.hub.address, config))
        # A small quarantine keeps a sanitizer build's memory close to what the code holds.
        asan = self.ws.env.get("ASAN_OPTIONS", "")
        self.ws.env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=16"
        self.client = None
        self.logins = 0
        self.list_within_s = LIST_WITHIN_S

    def start(self):
        self.client = self.ws.start()
        wait_channel(self.ws.env)
        self.wait_login()
        self.rss_limit = RSS_SANITIZED_MB if sanitized(self.client.pid) else RSS_PLAIN_MB
        # The bound for LIST, or ten times its slowest answer before the attack.
        self.list_within_s = busy_bound(max(timed_list()[1] for _ in range(3)), floor=LIST_WITHIN_S)

    def wait_login(self):
        """Waits for the next login (the first, or the one after a refused stream) and
        for the device list that follows it."""
        self.logins += 1
        want = self.logins
        self.hub.wait_line("RX client=%d type=0 " % want, "login %d of the client" % want, deadline=DEADLINE_S * 2)
        wait_for(lambda: want in self.hub_clients(), "client %d listed" % want)
        self.client_id = want

    def hub_clients(self):
        ids = self.hub.command("clients").split("clients=", 1)[1]
        return [int(i) for i in ids.split(",") if i]

    def t(self, command):
        return control(command, self.ws.env)

    def healthy(self, what):
        """The client runs, LIST answers within the bound, memory is bounded."""
        check(self.client.poll() is None, "%s: the client ended with %r; log tail:\n%s"
              % (what, self.client.returncode, self.ws.log_text()[-3000:]))
        reply, took = timed_list()
        check(reply.startswith("Harrowmere"), "%s: LIST answered %r" % (what, reply[:200]))
        check(took < self.list_within_s, "%s: LIST took %.2f s" % (what, took))
        rss = rss_mb(self.client.pid)
        check(rss < self.rss_limit, "%s: resident memory %.0f MB" % (what, rss))
        return reply

    def cleanup(self):
        if self.client is not None and self.client.poll() is None:
            self.client.kill()
            self.client.wait()
        self.hub.stop()
        self.ws.cleanup()


def with_hostile(setup=(), config=""):
    def wrap(case):
        def run():
            h = Hostile(setup, config)
            try:
                h.start()
                case(h)
                if h.client is not None:
                    h.healthy("at the end")
            except AssertionError:
                print("---- client log (tail) ----\n" + h.ws.log_text()[-6000:])
                print("---- hub log (tail) ----\n" + "\n".join(h.hub.lines()[-30:]))
                raise
            finally:
                h.cleanup()
        return run
    return wrap


def hexof(b):
    return b.hex()


# ---- texts that are not UTF-8 -------------------------------------------------------------

@with_hostile()
def bad_utf8_notice(h):
    # Four bytes of a code point above U+10FFFF in a notice: the log shows replacement
    # characters, and nothing asserts.
    check(h.hub.command("send type=%d payload=%s" % (MSG_SERVER_NOTICE, hexof(BAD_UTF8 + b"\0"))) == "OK", "send")
    h.ws.wait_log(REPLACED)
    check("assert:" not in h.ws.log_text(), "an assertion was logged")
    h.healthy("after the notice")


@with_hostile()
def bad_utf8_product(h):
    # The same bytes in a device record's product text: LIST and DEVICE INFO show U+FFFD.
    record = device_record(6, product=BAD_UTF8, vendor=b"v\xed\xa0\x80w")
    check(h.hub.command("send type=%d address=6 payload=%s" % (MSG_DEVICE_INFO, hexof(record))) == "OK", "send")
    wait_for(lambda: "PRODUCT: " + REPLACED in h.t("DEVICE INFO,%s.6" % HOST)[1], "the device with U+FFFD")
    info = h.t("DEVICE INFO,%s.6" % HOST)[1]
    check("VENDOR: v" + "\ufffd" * 3 + "w" in info, "vendor: %r" % info)
    check(REPLACED in h.healthy("after the record"), "LIST without the device")


@with_hostile()
def bad_utf8_commands(h):
    # From the owner's side: EVT of a record class its id does not carry, and a custom
    # event text holding the same bytes.
    rc, out = h.t('EVT,<StringPayload eventId="1" string="x"/>')
    check(rc == 2 and out.startswith("ERROR"), "EVT answered %d %r" % (rc, out))
    h.ws.wait_log("EVT refused: event 1")
    reply = socket_request(b"CUSTOM EVENT," + HOST.encode() + b".5," + BAD_UTF8)
    check(reply == "OK", "CUSTOM EVENT answered %r" % reply)
    check(socket_request(b"LIST\xff\xfe").startswith("ERROR"), "a request that is not UTF-8")
    check("assert:" not in h.ws.log_text(), "an assertion was logged")
    h.healthy("after the commands")


# ---- size -----------------------------------------------------------------------------------

def flood_while_watching(h, command, what, floods=1, list_within=LIST_WITHIN_S):
    """Runs hub `command` `floods` times on a thread while checking the client; returns
    the hub's answers. `command` may be a list of commands, run in turn."""
    done = threading.Event()
    answers = []

    def flood():
        try:
            for _ in range(floods):
                for c in command if isinstance(command, list) else [command]:
                    answers.append(h.hub.command(c))
        finally:
            done.set()

    t = threading.Thread(target=flood, daemon=True)
    t.start()
    worst, peak, rounds = 0.0, 0.0, 0
    while not done.is_set() or rounds < 3:
        check(h.client.poll() is None, "%s: the client ended" % what)
        reply, took = timed_list()
        check(reply.startswith("Harrowmere"), "%s: LIST answered %r" % (what, reply[:200]))
        worst, peak = max(worst, took), max(peak, rss_mb(h.client.pid))
        check(took < max(list_within, h.list_within_s), "%s: LIST took %.2f s" % (what, took))
        check(peak < h.rss_limit, "%s: resident memory %.0f MB" % (what, peak))
        rounds += 1
        time.sleep(0.05)
    t.join(DEADLINE_S * 4)
    check(not t.is_alive(), "%s: the hub's sends did not end" % what)
    print("%s: %d LIST rounds, slowest %.3f s, peak RSS %.0f MB, hub %r"
          % (what, rounds, worst, peak, answers[-1:]))
    return answers


def still_first_login(h, what):
    """The client is still on the connection of its first login: nothing was lost."""
    check(h.hub_clients() == [h.client_id], "%s: hub clients %r" % (what, h.hub_clients()))
    check(not h.hub.lines("RX client=%d type=0 " % (h.client_id + 1)), "%s: the client logged in again" % what)
    check(" lost (" not in h.ws.log_text(), "%s: a connection was lost" % what)


@with_hostile()
def notice_flood_max_size(h):
    # Ten notices of the largest size a frame may carry (a few hundred KiB each on the
    # wire once compressed): judged from their header, read past without being
    # decompressed, the connection stays.
    fill = MAX_MESSAGE - HEADER
    flood_while_watching(h, "send type=%d fill=%d,41 count=10" % (MSG_SERVER_NOTICE, fill), "max-size notices")
    # Healthy all along until the skip shows, not only once the hub has written.
    wait_for(lambda: h.healthy("after the flood") and "skipped a message of type 24 and 52428800 bytes"
             in h.ws.log_text(), "the skip of the notices")
    still_first_login(h, "after the notices")
    check(os.path.getsize(h.ws.log) < 1 << 20, "log grew to %d bytes" % os.path.getsize(h.ws.log))


@with_hostile(setup=("device address=6 product=Before",))
def large_messages_skipped(h):
    # Messages above 64 KiB of types that carry no transfer: a reverse-client list
    # (type 65) and a type nothing uses, of 70,033 bytes, compressed and raw, then floods
    # of raw ones of 50 MiB. Each is read past; a device record sent after them arrives,
    # so the stream stayed in step, and the connection with its devices stays.
    wait_for(lambda: "PRODUCT: Before" in h.t("DEVICE INFO,%s.6" % HOST)[1], "the first device")
    t0 = time.monotonic()
    for limit in ("384", "4294967295"):
        check(h.hub.command("set compresslimit=" + limit) == "OK", "compresslimit " + limit)
        for mtype in (MSG_LIST_REVERSE_CLIENTS_ACK, MSG_UNKNOWN):
            check(h.hub.command("send type=%d fill=70000,41" % mtype) == "OK", "send type %d" % mtype)
    for mtype in (MSG_LIST_REVERSE_CLIENTS_ACK, MSG_UNKNOWN):
        answers = flood_while_watching(h, "send type=%d fill=%d,41 count=8" % (mtype, MAX_MESSAGE - HEADER),
                                       "raw messages of 50 MiB of type %d" % mtype)
        check(answers == ["OK sent=8"], "hub answers %r" % answers)
    check(h.hub.command("device address=7 product=After") == "OK", "the later record")
    wait_for(lambda: "PRODUCT: After" in h.t("DEVICE INFO,%s.7" % HOST)[1], "the record after the skipped messages")
    check("PRODUCT: Before" in h.t("DEVICE INFO,%s.6" % HOST)[1], "the first device is gone")
    still_first_login(h, "after the large messages")
    log = h.ws.log_text()
    check("skipped a message of type 65 and 70033 bytes (at most 65536 for its type)" in log, "no skip logged")
    # 20 skipped: one line at once, then at most a line and a count per 10 s.
    lines = sum(1 for line in log.splitlines() if "skipped" in line)
    bound = 2 * (int((time.monotonic() - t0) / 10) + 1)
    check(lines <= bound, "%d log lines for the skipped messages (bound %d)" % (lines, bound))


@with_hostile()
def notice_flood_below_cap(h):
    # Notices just under the size any text message may have, as fast as the hub can
    # write them: a few each second are shown (cut), the rest counted, nothing piles up.
    answers = flood_while_watching(h, "send type=%d fill=65000,41 count=20000" % MSG_SERVER_NOTICE,
                                   "notices of 65000 bytes", floods=3)
    check(all(a == "OK sent=20000" for a in answers), "hub answers %r" % answers)
    h.ws.wait_log("A" * 4096 + " [...cut]")
    # The count of the texts not shown comes with the first text of a later second.
    last = "send type=%d payload=%s" % (MSG_SERVER_NOTICE, hexof(b"last\0"))
    wait_for(lambda: h.hub.command(last) == "OK" and "server texts not shown (more than 20 a second)"
             in h.ws.log_text(), "the count of the texts not shown", pause=0.2)
    longest = max(len(line) for line in h.ws.log_text().splitlines())
    check(longest < 8192, "a log line of %d characters" % longest)
    check(os.path.getsize(h.ws.log) < 4 << 20, "log grew to %d bytes" % os.path.getsize(h.ws.log))


@with_hostile()
def sigterm_during_flood(h):
    count = 1000000
    answers = []
    t = threading.Thread(target=lambda: answers.append(h.hub.command("send type=%d fill=65000,41 count=%d"
                                                                     % (MSG_SERVER_NOTICE, count))), daemon=True)
    t.start()
    h.hub.wait_line("RX client=1 type=0 ")
    wait_for(lambda: "A" * 100 in h.ws.log_text(), "the flood under way")
    t0 = time.monotonic()
    stop(h.client)
    took = time.monotonic() - t0
    print("SIGTERM honoured in %.2f s" % took)
    h.client = None
    t.join(DEADLINE_S)
    # Ended while the hub still had most of the flood to send: the client did not read
    # its way through it first.
    check(answers and answers[0].startswith("OK sent="), "the hub's flood: %r" % answers)
    sent = int(answers[0].split("=", 1)[1])
    check(sent < count // 2, "the client ended only after %d of %d notices" % (sent, count))


# ---- broken frames ---------------------------------------------------------------------------

@with_hostile(config=QUICK_RECONNECT)
def broken_frames(h):
    notice = message(MSG_SERVER_NOTICE, b"hello\0")
    cases = [
        # name, bytes, what the log says, whether the stream ends
        ("truncated body", frame(notice)[:20], None, True),
        ("length beyond the body", frame(message(MSG_SERVER_NOTICE, b"hi", length=1000)), "Data stream corruption",
         True),
        ("prefix over the limit", struct.pack("<II", 0, MAX_MESSAGE + 1), "Data stream corruption", True),
        # Too large for its type: never decompressed, so its lie is never seen.
        ("LZ4 block shorter than announced", frame(notice, lz4_literals(notice), claimed=MAX_MESSAGE),
         "skipped a message of type 24", False),
        ("LZ4 transfer answer shorter than announced",
         frame(message(MSG_BULK_ACK, b"\0" * 8), lz4_literals(message(MSG_BULK_ACK, b"\0" * 8)), claimed=MAX_MESSAGE),
         "Message decompression error (52428800:", True),
        ("LZ4 block longer than announced", frame(notice, lz4_literals(notice), claimed=HEADER + 2),
         "Message decompression error (35:", True),
        ("LZ4 block that is not one", frame(notice, b"\xff" * 40, claimed=len(notice)), "Message decompression error",
         True),
        ("LZ4 header cut short", frame(notice, lz4_literals(notice[:20]), claimed=MAX_MESSAGE),
         "Message decompression error (52428800:", True),
    ]
    for name, data, logged, ends in cases:
        before = len(h.ws.log_text())
        check(h.hub.command("raw %s client=%d" % (hexof(data), h.client_id)) == "OK", name)
        if logged is None:
            h.hub.command("close client=%d" % h.client_id)
        else:
            wait_for(lambda: logged in h.ws.log_text()[before:], "%s: log line %r" % (name, logged))
        if ends:
            h.wait_login()
        else:
            # Still in step: a notice sent next is shown.
            mark = "in step after " + name
            check(h.hub.command("send type=%d payload=%s client=%d"
                                % (MSG_SERVER_NOTICE, hexof(mark.encode() + b"\0"), h.client_id)) == "OK", mark)
            h.ws.wait_log(mark)
            check(h.client_id in h.hub_clients(), "%s: the connection ended" % name)
        h.healthy(name)
    for kind in ("bigsize", "zerozero", "shortbody", "badlz4", "shortblock"):
        check(h.hub.command("malformed %s client=%d" % (kind, h.client_id)) == "OK", kind)
        h.wait_login()
        h.healthy(kind)


@with_hostile(config=QUICK_RECONNECT)
def short_messages_of_every_type(h):
    # Each type with no payload at all, then with one byte: the client drops what it
    # cannot read and goes on. A type that ends the stream is answered by a new login.
    for payload in ("", "payload=00"):
        for mtype in range(256):
            h.hub.command("send type=%d address=5 %s client=%d" % (mtype, payload, h.client_id))
            if h.client_id not in h.hub_clients():
                h.wait_login()
        h.healthy("short messages %r" % payload)


# ---- server requests to use a device ------------------------------------------------------

HOOK_RUNS = "/tmp/hook_runs"  # the bed's own /tmp


SLOW_BIND_HOOK = "[Events]\nonClientBeforeBind.1234.5678=echo $$ >> %s; sleep 600\n" % HOOK_RUNS
# The loop device as another client's: a use of it goes to the server all the same.
HELD_ELSEWHERE = ("device address=5 vid=0x1234 pid=0x5678 product=Loop serial=L1 state=3 clientid=other bounduuid="
                  + "ab" * 16)


def use_flood_case(setup):
    return with_hostile(setup=setup, config=SLOW_BIND_HOOK)(use_request_flood_body)


def use_request_flood_body(h):
    # The server asks again and again for a device whose slow before-bind hook runs: one
    # use starts, the commands keep answering, and the exit ends the hook at once.
    wait_for(lambda: "PRODUCT:" in h.t("DEVICE INFO,%s.5" % HOST)[1], "the device in the table")
    control_list = timed_list()[1]
    log_before = os.path.getsize(h.ws.log)
    answer = h.hub.command("send type=%d address=5 count=400" % MSG_REQUEST_USE_DEVICE)
    check(answer == "OK sent=400", "hub answered %r" % answer)
    wait_for(lambda: read_runs(), "the hook's run")
    # Every request has reached the client once a LIST sent after them is answered.
    for _ in range(3):
        reply, took = timed_list()
        check(reply.startswith("Harrowmere"), "LIST answered %r" % reply[:200])
        check(took < max(2.0, 20 * control_list), "LIST took %.2f s (%.3f s before the flood)" % (took, control_list))
    answer = h.hub.command("send type=%d address=5 count=20000" % MSG_REQUEST_USE_DEVICE)
    check(answer == "OK sent=20000", "hub answered %r" % answer)
    reply, took = timed_list()
    check(took < max(2.0, 20 * control_list), "LIST took %.2f s after 20,000 requests" % took)
    runs = read_runs()
    check(len(runs) == 1, "the hook ran %d times" % len(runs))
    grew = os.path.getsize(h.ws.log) - log_before
    print("20,400 use requests: 1 hook run, log grew %d bytes, LIST %.3f s (control %.3f s)"
          % (grew, took, control_list))
    check(grew < 64 << 10, "log grew by %d bytes" % grew)
    check(pid_alive(runs[0]), "the hook is still running")
    t0 = time.monotonic()
    check(h.t("EXIT") == (0, "OK\n"), "EXIT")
    h.client.wait(timeout=DEADLINE_S)
    took = time.monotonic() - t0
    h.client = None
    print("EXIT with the hook running took %.2f s" % took)
    check(took < 15, "EXIT took %.1f s" % took)
    wait_for(lambda: not pid_alive(runs[0]), "the hook ended with the client")


use_request_flood = use_flood_case((LOOP,))
use_request_flood_held_elsewhere = use_flood_case((LOOP, HELD_ELSEWHERE))


def read_runs():
    try:
        with open(HOOK_RUNS) as f:
            return [int(line) for line in f.read().split()]
    except FileNotFoundError:
        return []


# ---- a device that vanishes ------------------------------------------------------------------

def vanish_case(record_args, stop_using):
    @with_hostile(setup=(LOOP,))
    def case(h):
        stand_in = StandIn()
        wait_for(lambda: "PRODUCT:" in h.t("DEVICE INFO,%s.5" % HOST)[1], "the device in the table")
        check(h.t("USE,%s.5" % HOST) == (0, "OK\n"), "USE")
        port = stand_in.wait_attached()
        stand_in.wait_status(port, PORT_IN_USE)
        # A request the server never answers (the interrupt endpoint stays parked).
        seq = stand_in.ask("SUBMIT %d 2 in 64" % port)
        check(seq.startswith("OK "), seq)
        check(h.hub.command("device address=5 %s" % record_args) == "OK", "the record")
        # Detached at once, the open request answered, long before any time-out.
        # Answered with -ENODEV, or (when the detach overtakes the answer) ended with the
        # port, as the kernel ends what is in flight on a detach; never left waiting.
        # (The connection stays up and answers pings: without the detach nothing would
        # end either within any deadline.)
        result = stand_in.ask("RESULT %d %s ms=%d" % (port, seq[3:], DEADLINE_S * 1000))
        ended = ("ERROR connection closed", "ERROR port not attached")
        check(" status=-19 " in result or result in ended, "the open request: %s" % result)
        stand_in.wait_status(port, PORT_FREE)
        if stop_using:
            # No record will confirm it: OK comes from the table at once, without waiting
            # three seconds for one and answering FAILED.
            t0 = time.monotonic()
            check(h.t("STOP USING,%s.5" % HOST) == (0, "OK\n"), "STOP USING")
            print("STOP USING answered in %.2f s" % (time.monotonic() - t0))
        check(stand_in.ask("FAULTS") == "OK 0", "faults: %s" % stand_in.ask("FAULTS"))
        h.ws.wait_log("Device 5 of connection")
    return case


vanished_device = vanish_case("state=0", stop_using=True)
# In use by another client: detached here; STOP USING keeps its rule (it waits for a
# record that shows the device free).
taken_by_another = vanish_case("state=3 bounduuid=" + "ab" * 16, stop_using=False)


# ---- floods of device records and of lines for the log ----------------------------------------

def list_bound(h):
    """The LIST time allowed during a flood: three seconds on a quiet plain build, scaled
    by what a quiet LIST costs on this machine now (a sanitizer build under load)."""
    quiet = sorted(timed_list()[1] for _ in range(5))[2]
    return max(3.0 * (3 if sanitized(h.client.pid) else 1), 50 * quiet)


@with_hostile()
def device_record_flood(h):
    # Records of one device as fast as the hub can write them, then present and gone in
    # turn: the main thread takes them no faster than it handles them, so LIST keeps
    # answering and memory stays bounded; none is lost, the last one stands.
    bound = list_bound(h)
    record = hexof(device_record(6, product=b"Flood"))
    present = frame(message(MSG_DEVICE_INFO, device_record(6, product=b"Flood"), address=6))
    gone = frame(message(MSG_DEVICE_INFO, device_record(6, product=b"Flood", state=0), address=6))
    turns = "raw " + hexof((present + gone) * 1000)
    last = "send type=%d address=6 payload=%s" % (MSG_DEVICE_INFO, hexof(device_record(6, product=b"Last")))
    answers = flood_while_watching(
        h, ["send type=%d address=6 payload=%s count=%d" % (MSG_DEVICE_INFO, record, FLOOD_RECORDS)]
        + [turns] * (FLOOD_RECORDS // 4000) + [last], "device records", list_within=bound)
    check(answers[0] == "OK sent=%d" % FLOOD_RECORDS and set(answers[1:]) == {"OK"}, "hub answers %r" % answers[:3])
    wait_for(lambda: "PRODUCT: Last" in h.t("DEVICE INFO,%s.6" % HOST)[1], "the last record", deadline=DEADLINE_S * 4)
    print("LIST bound %.2f s" % bound)


def log_growth(h, command, marker):
    """Runs hub `command`, then waits for `marker` (a notice sent behind it) in the log;
    returns by how many bytes the log grew."""
    before = os.path.getsize(h.ws.log)
    check(h.hub.command(command).startswith("OK"), command)
    check(h.hub.command("send type=%d payload=%s" % (MSG_SERVER_NOTICE, hexof(marker.encode() + b"\0"))) == "OK",
          "marker")
    wait_for(lambda: marker in h.ws.log_text(), "the marker %s" % marker, deadline=DEADLINE_S * 4, pause=0.2)
    return os.path.getsize(h.ws.log) - before


@with_hostile()
def log_flood(h):
    # Messages that would each cost a log line: the first of each kind is logged at once,
    # the rest counted into one line per interval. None of them is lost from the count.
    n = LOG_FLOOD_MESSAGES
    cases = [
        # what, hub command, the line logged once, the kind its count is logged under
        ("too-short device records", "send type=%d address=6 payload=0000 count=%d" % (MSG_DEVICE_INFO, n),
         "device record message (type 16) of 2 payload bytes is too short; dropped",
         "(QProtocolHandler) too-short device record messages (type 16)"),
        ("unbind answers with an error", "send type=7 address=5 payload=ffffffff count=%d" % n,
         "There was an error unsharing this device", "There was an error unsharing this device"),
        ("unknown type", "send type=200 address=5 count=%d" % n,
         "(QProtocolHandler) no handler function for msg 200", "(QProtocolHandler) no handler function for msg 200"),
        ("bind answers with an error", "send type=39 address=5 payload=ffffffff count=%d" % n,
         "There was a error using this device.", None),
    ]
    for i, (what, command, line, kind) in enumerate(cases):
        grown = log_growth(h, command, "END%d" % i)
        print("%s: %d messages, the log grew %d bytes" % (what, n, grown))
        check(grown < 4096, "%s: the log grew %d bytes" % (what, grown))
        text = h.ws.log_text()
        check(line in text, "%s: the first line is missing" % what)
        if kind is not None:
            # The count comes once the interval is over (the handler logs it when idle).
            summary = re.compile(re.escape(kind) + r": (\d+) more not logged \(one line per 10 s\)")
            counted = wait_for(lambda: sum(int(c) for c in summary.findall(h.ws.log_text())) == n - 1 or None,
                               "%s: the count of %d" % (what, n - 1), deadline=DEADLINE_S)
            check(counted, what)
    log = h.ws.log_text()
    check("device.\n\n" not in log and "device.\n2" in log, "the error text is not logged whole: %r"
          % log[log.find("There was a error"):][:80])
    h.healthy("after the floods")


if __name__ == "__main__":
    run_cases({
        "bad_utf8_notice": bad_utf8_notice,
        "bad_utf8_product": bad_utf8_product,
        "bad_utf8_commands": bad_utf8_commands,
        "notice_flood_max_size": notice_flood_max_size,
        "large_messages_skipped": large_messages_skipped,
        "notice_flood_below_cap": notice_flood_below_cap,
        "sigterm_during_flood": sigterm_during_flood,
        "broken_frames": broken_frames,
        "short_messages_of_every_type": short_messages_of_every_type,
        "use_request_flood": use_request_flood,
        "use_request_flood_held_elsewhere": use_request_flood_held_elsewhere,
        "vanished_device": vanished_device,
        "taken_by_another": taken_by_another,
        "device_record_flood": device_record_flood,
        "log_flood": log_flood,
    })
