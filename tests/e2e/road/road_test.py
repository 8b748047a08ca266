#!/usr/bin/python3
"""Black-box tests of the road from a user's command to USB traffic, run inside a test bed:
road_test.py CASE.

The real zkcl runs with its own HOME and configuration against the hub simulator
($HUBSIM) on loopback, the vhci_hcd stand-in (with --usb-host for the cases that move
data) standing in for the kernel. Commands go through `zkcl -t` and the unix socket.
"""
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from zkcl_e2e import (CHANNEL_PATHS, REQUEST_FIFO, RESPONSE_FIFO, DEADLINE_S, PORT_FREE, PORT_IN_USE, ZKCL, FakeChannel, HubSim,  # noqa: E402
                      StandIn, Workspace, check, control, read_text, run_cases, socket_request, stop,
                      wait_channel, wait_for, zkcl_processes)

NOT_RUNNING = "An existing client is not running. Start the client first so it can be connected to"
HOST = "simhub"
LOOP = "usbdev add kind=loopback address=5 vid=0x1234 pid=0x5678 product=Loop serial=L1"


class Road:
    """A hub simulator with `setup`, a client with it in its manual list, and the
    stand-in; `cleanup` ends whatever is still running."""

    def __init__(self, setup=(LOOP,), extra_config=""):
        self.ws = Workspace()
        self.hub = HubSim(self.ws.dir, setup=("set name=%s hostname=%s" % (HOST, HOST),) + tuple(setup))
        with open(self.ws.config, "w") as f:
            f.write("[Settings]\nManualHubs=%s\n%s" % (self.hub.address, extra_config))
        self.client = None

    def start(self, *args):
        self.client = self.ws.start(*args)
        wait_channel(self.ws.env)
        # Logged in and the device list received (the list follows the login answer).
        self.hub.wait_line("RX client=1 type=0 ", "the client's login")
        wait_for(lambda: "PRODUCT:" in self.t("DEVICE INFO,%s.5" % HOST)[1], "the device in the client's table")

    def t(self, command, **kw):
        return control(command, self.ws.env, **kw)

    def expect(self, command, want):
        got = self.t(command)
        check(got == want, "%s: got %r, want %r; log:\n%s" % (command, got, want, self.ws.log_text()))

    def in_use_by(self, address=5):
        info = self.t("DEVICE INFO,%s.%d" % (HOST, address))[1]
        for line in info.splitlines():
            if line.startswith("IN USE BY: "):
                return line[len("IN USE BY: "):]
        raise AssertionError("no IN USE BY line in %r" % info)

    def cleanup(self):
        if self.client is not None and self.client.poll() is None:
            self.client.kill()
            self.client.wait()
        self.hub.stop()
        self.ws.cleanup()


def with_road(setup=(LOOP,), extra_config=""):
    def wrap(case):
        def run():
            road = Road(setup, extra_config)
            try:
                case(road)
            except AssertionError:
                print("---- client log ----\n" + road.ws.log_text())
                print("---- hub log (tail) ----\n" + "\n".join(road.hub.lines()[-40:]))
                raise
            finally:
                road.cleanup()
        return run
    return wrap


def listing():
    """Names under /tmp, with the channel's paths among them when they exist."""
    return sorted(os.listdir("/tmp"))


# ---- -t and the single-instance probe ----------------------------------------------------

def control_without_client():
    ws = Workspace()
    try:
        before_tmp, before_home, before_cwd = listing(), sorted(os.listdir(ws.dir)), sorted(os.listdir("."))
        for command in ("LIST", "USE,%s.5" % HOST, "EXIT"):
            res = ws.run("-t", command)
            check(res.returncode == 2, "%r: status %d" % (command, res.returncode))
            check(res.stdout.decode() == NOT_RUNNING + "\n", "%r: %r" % (command, res.stdout))
        check(listing() == before_tmp, "files made in /tmp: %r" % (set(listing()) - set(before_tmp)))
        check(sorted(os.listdir(ws.dir)) == before_home, "files made in HOME")
        check(sorted(os.listdir(".")) == before_cwd, "files made in the working directory")
        # With -r the same text goes into the file asked for, and nothing to the console.
        out = os.path.join(ws.dir, "reply.txt")
        res = ws.run("-r", out, "-t", "LIST")
        check(res.returncode == 2 and res.stdout == b"", "-r: status %d, %r" % (res.returncode, res.stdout))
        check(read_text(out).strip() == NOT_RUNNING, "-r wrote %r" % read_text(out))
    finally:
        ws.cleanup()


def stale_fifo():
    # The FIFO pair of a client that is gone: told at once-ish, not hung.
    for path in (REQUEST_FIFO, RESPONSE_FIFO):
        os.mkfifo(path, 0o600)
    t0 = time.monotonic()
    got = control("LIST")
    check(got == (2, "No response from IPC server\n"), "got %r" % (got,))
    check(time.monotonic() - t0 < DEADLINE_S / 2, "took %.2f s" % (time.monotonic() - t0))


def exit_codes():
    # The outcome as the running client words it, from a stand-in for it that answers
    # exactly what the table gives; None leaves the request unanswered.
    table = [
        ("OK", 0), ("TRUE", 0), ("FALSE", 0), ("", 0), ("report text\nFAILED", 0), ("failed", 0),
        ("FAILED", 1), ("FAILED to do it", 1),
        ("ERROR", 2), ("ERROR: Invalid address", 2), ("ERROR:XML load failed", 2),
    ]
    replies = {"Q%d" % i: reply for i, (reply, _) in enumerate(table)}
    fake = FakeChannel(replies)
    try:
        for i, (reply, code) in enumerate(table):
            got = control("Q%d" % i)
            check(got == (code, reply + "\n"), "reply %r: got %r, want status %d" % (reply, got, code))
        check(fake.requests == list(replies), "requests as sent: %r" % fake.requests)
        code, out = control("SILENT")
        check((code, out) == (2, "IPC client timeout waiting for server...\n"), "no reply: %r" % ((code, out),))
    finally:
        fake.stop()


@with_road(setup=(LOOP, "bind address=5 bindstatus=-1"))
def real_exit_codes(road):
    # The same rule on the real client's replies.
    road.start()
    road.expect("VERSION", (0, "5.5.3\n"))
    road.expect("USE,%s.5" % HOST, (1, "FAILED\n"))
    road.expect("USE,nosuchhost.5", (2, "ERROR: Invalid address\n"))
    road.expect("nosuch", (2, 'ERROR: Unknown IPC request "nosuch"\n'))


FOREGROUND_TEXT = 'Harrowmere is already running, run:\n\n%s -t "HELP"\n\non the command line for help.\n' % ZKCL


def second_foreground():
    # Against a stand-in for a foreground client: the probe asks "IS SERVICE", then
    # sends "SHOW", says on stderr that a client runs and how to reach it, and ends with 1
    # (not a silent 0). The stand-in is slow to listen again after its
    # first reply, as a busy client can be: SHOW must still arrive.
    fake = FakeChannel({"IS SERVICE": "FALSE", "SHOW": "OK"}, reopen_delay=0.3)
    ws = Workspace()
    try:
        res = ws.run(log=True)
        check(res.returncode == 1, "status %d" % res.returncode)
        check(res.stdout == b"" and res.stderr.decode() == FOREGROUND_TEXT, "output %r, %r" % (res.stdout, res.stderr))
        check(fake.requests == ["IS SERVICE", "SHOW"], "requests %r" % fake.requests)
        check(not os.path.exists(ws.log), "the second start wrote a log")
    finally:
        fake.stop()
        ws.cleanup()
    # Against the real client: the second start, with files of its own, ends at once
    # without touching them, and the first runs on.
    ws = Workspace()
    first = ws.start()
    try:
        wait_channel(ws.env)
        second_log, second_config = os.path.join(ws.dir, "second.log"), os.path.join(ws.dir, "second.ini")
        res = ws.run("-l", second_log, "-c", second_config)
        check(res.returncode == 1, "status %d" % res.returncode)
        check(res.stdout == b"" and res.stderr.decode() == FOREGROUND_TEXT, "output %r, %r" % (res.stdout, res.stderr))
        check(not os.path.exists(second_log) and not os.path.exists(second_config), "the second start wrote files")
        check(first.poll() is None, "the first client ended")
        check(control("VERSION", ws.env) == (0, "5.5.3\n"), "the first client still answers")
        check(control("EXIT", ws.env) == (0, "OK\n"), "EXIT")
        check(first.wait(DEADLINE_S) == 0, "the first client's status")
    finally:
        stop(first)
        ws.cleanup()


def second_against_daemon():
    ws = Workspace()
    try:
        res = ws.run("-n", log=True)
        check(res.returncode == 0, "the daemon's start: %d" % res.returncode)
        pid = int(wait_for(lambda: read_text("/var/run/zkcl.pid").strip(), "the pid file"))
        wait_channel(ws.env)
        argv0 = "/opt/elsewhere/zkcl-named-so"
        for args in ((), ("-l", os.path.join(ws.dir, "second.log"))):
            r = subprocess.run([argv0] + list(args), executable=ZKCL, env=ws.env,
                           capture_output=True, timeout=DEADLINE_S)
            want = ('Harrowmere is currently running as a service, run:\n\n%s -t "HELP"\n\n'
                    'on the command line for help.\n' % argv0)
            # The start did not start a client: status 1, the text on stderr.
            check(r.returncode == 1, "status %d" % r.returncode)
            check(r.stderr.decode() == want and r.stdout == b"", "output %r, %r" % (r.stdout, r.stderr))
        check(not os.path.exists(os.path.join(ws.dir, "second.log")), "the second start wrote a log")
        check(control("EXIT", ws.env) == (0, "OK\n"), "EXIT to the daemon")
        wait_for(lambda: not zkcl_processes(), "the daemon's end")
    finally:
        for pid in zkcl_processes():
            os.kill(pid, signal.SIGKILL)
        ws.cleanup()


# ---- the road ------------------------------------------------------------------------------

def free_everywhere(road, stand_in):
    stand_in.wait_all_free()
    wait_for(lambda: road.in_use_by() == "NO ONE", "the table to show the device free")


@with_road()
def full_road(road):
    stand_in = StandIn()
    road.start()
    check(stand_in.busy_ports() == [], "a port taken before USE")

    road.expect("USE,%s.5" % HOST, (0, "OK\n"))
    check(road.in_use_by() == "YOU", "the table says %r" % road.in_use_by())
    port = stand_in.wait_attached()
    dev = stand_in.device(port)
    check(dev["phase"] == "ready", "enumeration: %r" % dev)
    # The device descriptor the stand-in read is the simulated device's own.
    check(dev["desc"][16:24] == "34127856", "vendor and product in %s" % dev["desc"])
    stand_in.wait_status(port, PORT_IN_USE)
    check(road.hub.lines("BIND client=1 address=5 password=0 status=1"), "the hub saw no bind")

    # Bytes out and back through the loopback device, compared as they come back.
    out = bytes(range(256)) * 3 + b"zkcl"
    seq = stand_in.ask("SUBMIT %d 1 out %d %s" % (port, len(out), out.hex()))
    check(seq.startswith("OK "), seq)
    r = stand_in.ask("RESULT %d %s ms=%d" % (port, seq[3:], DEADLINE_S * 1000))
    check(" status=0 actual=%d " % len(out) in r, "OUT: %s" % r)
    seq = stand_in.ask("SUBMIT %d 1 in %d" % (port, len(out)))
    r = stand_in.ask("RESULT %d %s ms=%d" % (port, seq[3:], DEADLINE_S * 1000))
    check(r.endswith("data=" + out.hex()), "IN gave back %s" % r[:200])
    # A stream of several MiB, several transfers in flight, verified byte by byte.
    total = 4 << 20
    r = stand_in.ask("BULK %d 1 out %d 16384 4 ms=%d" % (port, total, DEADLINE_S * 1000))
    check(r.startswith("OK bytes=%d " % total), "BULK out: %s" % r)
    r = stand_in.ask("BULK %d 1 in %d 16384 4 ms=%d" % (port, total, DEADLINE_S * 1000))
    check(r.startswith("OK bytes=%d " % total), "BULK in (verified): %s" % r)
    stats = road.hub.command("usbdev stats address=5")
    check(" in=" in stats and " out=" in stats, stats)
    check(stand_in.ask("FAULTS") == "OK 0", "faults: %s" % stand_in.ask("FAULTS"))

    road.expect("STOP USING,%s.5" % HOST, (0, "OK\n"))
    free_everywhere(road, stand_in)
    check(road.hub.lines("UNBIND client=1 address=5 status=0"), "the hub saw no unbind")

    road.expect("EXIT", (0, "OK\n"))
    check(road.client.wait(DEADLINE_S) == 0, "exit status %r" % road.client.returncode)
    road.hub.wait_line("END client=1", "the connection's close at the hub")
    left = [p for p in CHANNEL_PATHS if os.path.lexists(p)]
    check(not left, "left behind: %r" % left)
    check(zkcl_processes() == [], "zkcl processes left: %r" % zkcl_processes())
    check(stand_in.busy_ports() == [], "ports left taken: %r" % stand_in.ports())
    check(control("LIST", road.ws.env) == (2, NOT_RUNNING + "\n"), "the channel still answers")


@with_road()
def use_over_socket(road):
    stand_in = StandIn()
    road.start()
    reply = socket_request("USE,%s.5" % HOST)
    check(reply == "OK", "USE over the socket: %r" % reply)
    check(road.in_use_by() == "YOU", "the table says %r" % road.in_use_by())
    stand_in.wait_attached()
    reply = socket_request("STOP USING,%s.5" % HOST)
    check(reply == "OK", "STOP USING over the socket: %r" % reply)
    free_everywhere(road, stand_in)
    check(socket_request("EXIT") == "OK", "EXIT over the socket")
    check(road.client.wait(DEADLINE_S) == 0, "exit status")


# Binds the abstract names a fixed endpoint has had ("usbip_local" with its first byte
# NUL, and the whole name after a NUL) and accepts and drops whatever connects.
SQUATTER = """
import select, socket
names = [b"\\0sbip_local", b"\\0usbip_local"]
socks = []
for name in names:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(name)
    s.listen(64)
    socks.append(s)
print("bound", flush=True)
while True:
    for s in select.select(socks, [], [])[0]:
        s.accept()[0].close()
"""


@with_road()
def squatted_endpoint_name(road):
    # Another user holds the abstract name a USB/IP endpoint could have: USE still
    # attaches, and the squatter never sees a connection (nothing of ours has a name).
    squatter = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 sys.executable, "-c", SQUATTER], stdout=subprocess.PIPE)
    try:
        check(squatter.stdout.readline() == b"bound\n", "the squatter could not bind the name")
        stand_in = StandIn()
        road.start()
        road.expect("USE,%s.5" % HOST, (0, "OK\n"))
        port = stand_in.wait_attached()
        check(stand_in.device(port)["phase"] == "ready", "enumeration: %r" % stand_in.device(port))
        check("USB/IP endpoint" not in road.ws.log_text(), "an endpoint record in the log")
        road.expect("STOP USING,%s.5" % HOST, (0, "OK\n"))
        free_everywhere(road, stand_in)
        check(squatter.poll() is None, "the squatter ended")
    finally:
        squatter.kill()
        squatter.wait()


@with_road(setup=(LOOP, "bind address=5 bindstatus=-1"))
def use_refused(road):
    # The hub refuses the bind: nothing is attached, nothing is in use, over both
    # transports.
    stand_in = StandIn()
    road.start()
    road.expect("USE,%s.5" % HOST, (1, "FAILED\n"))
    check(road.hub.lines("BIND client=1 address=5 password=0 status=-1"), "the hub saw no bind")
    check(socket_request("USE,%s.5" % HOST) == "FAILED", "USE over the socket")
    check(len(road.hub.lines("BIND client=1 address=5")) >= 2, "the second bind")
    check(stand_in.busy_ports() == [], "attached after a refused bind: %r" % stand_in.ports())
    check(road.in_use_by() == "NO ONE", "the table says %r" % road.in_use_by())
    check(road.client.poll() is None, "the client ended")
    road.expect("EXIT", (0, "OK\n"))
    check(road.client.wait(DEADLINE_S) == 0, "exit status")
    check(stand_in.busy_ports() == [], "ports taken after the exit: %r" % stand_in.ports())


@with_road(setup=(LOOP, "bind address=5 record=0"))
def use_unconfirmed(road):
    # The hub binds but never sends the record that confirms it: USE waits its three
    # seconds and answers FAILED, in time for the -t client's four (a late answer would
    # be its time-out text with status 2).
    road.start()
    t0 = time.monotonic()
    road.expect("USE,%s.5" % HOST, (1, "FAILED\n"))
    took = time.monotonic() - t0
    check(took > 2.9, "FAILED after %.2f s, before the wait" % took)
    check(road.hub.lines("BIND client=1 address=5 password=0 status=1"), "the hub saw no bind")
    check(road.in_use_by() == "NO ONE", "the table says %r" % road.in_use_by())
    # The bind itself went through, so the device may be attached meanwhile; the exit
    # leaves nothing behind either way.
    road.expect("EXIT", (0, "OK\n"))
    check(road.client.wait(DEADLINE_S) == 0, "exit status")
    StandIn().wait_all_free()


@with_road(setup=(LOOP, "bind address=5 password=Pw-1"),
           extra_config="[General]\nAutoUseDelaySec=600\n[AutoShare]\nAll=1\n")
def use_with_password(road):
    # USE with the password of a protected device under an auto-use rule (delayed far
    # beyond the test): one bind, the password form, the rule untouched, the device used.
    stand_in = StandIn()
    road.start()
    road.expect("USE,%s.5,Pw-1" % HOST, (0, "OK\n"))
    check(road.in_use_by() == "YOU", "the table says %r" % road.in_use_by())
    stand_in.wait_attached()
    binds = road.hub.lines("BIND client=1 address=5 ")
    check(binds == ["BIND client=1 address=5 password=1 status=1"], "binds at the hub: %r" % binds)
    text = read_text(road.ws.config)
    rules = text.split("[AutoShare]", 1)[1].split("[", 1)[0].split()
    check(rules == ["All=1"], "rule keys after the use: %r" % rules)
    check("Pw-1" not in road.ws.log_text() and "Pw-1" not in text, "the password was written down")
    road.expect("EXIT", (0, "OK\n"))
    check(road.client.wait(DEADLINE_S) == 0, "exit status")


@with_road(setup=(LOOP, "bind address=5 password=Pw-1"),
           extra_config="[General]\nPresavedPasswords=%s.5,Pw-1\n" % HOST)
def presaved_passwords_kept(road):
    # The earlier setting's password while the device password store cannot be read (a
    # FIFO at its path): the use sends it all the same, the setting stays for the next
    # start and the log says why. Started again with the store mended, the client uses
    # the device with that password, and the setting goes into the store.
    road.ws.env["XDG_CONFIG_HOME"] = os.path.join(road.ws.dir, ".config")
    store_dir = os.path.join(road.ws.env["XDG_CONFIG_HOME"], "zkcl")
    os.makedirs(store_dir, 0o700)
    store = os.path.join(store_dir, "device-passwords")
    os.mkfifo(store, 0o600)
    setting = "PresavedPasswords=%s.5,Pw-1" % HOST
    stand_in = StandIn()
    for client in (1, 2):
        if client == 1:
            road.start()
        else:
            road.client = road.ws.start()
            wait_channel(road.ws.env)
            road.hub.wait_line("RX client=2 type=0 ", "the second client's login")
            wait_for(lambda: "PRODUCT:" in road.t("DEVICE INFO,%s.5" % HOST)[1], "the device in the new table")
        road.t("USE,%s.5" % HOST)
        road.hub.wait_line("BIND client=%d address=5 password=1 status=1" % client, "the bind with the saved password")
        stand_in.wait_attached()
        road.expect("EXIT", (0, "OK\n"))
        check(road.client.wait(DEADLINE_S) == 0, "exit status")
        stand_in.wait_all_free()
        kept = setting in read_text(road.ws.config)
        print("start %d (store %s): the setting after the exit: %s" % (client, "a FIFO" if client == 1 else "mended",
                                                                       "kept" if kept else "gone"))
        if client == 1:
            check(kept, "the setting was deleted while the store could not hold it")
            check("Setting /General/PresavedPasswords is kept: the device password store %s does not hold its "
                  "passwords, it was not read (it is a FIFO, not a regular file)" % store in road.ws.log_text(),
                  "the log says why the setting is kept")
            os.unlink(store)
    check(not kept, "the setting is still there")
    check(read_text(store) == "%s.5\tPw-1\n" % HOST, "the store holds %r" % read_text(store))


# The loop device's record as another client's (its uuid is not the hub's), and free.
LOOP_RECORD = "device address=5 vid=0x1234 pid=0x5678 product=Loop serial=L1"
HELD_ELSEWHERE = LOOP_RECORD + " state=3 clientid=other bounduuid=" + "ab" * 16


@with_road(setup=(LOOP, HELD_ELSEWHERE, "bind address=5 bindstatus=-6"))
def use_waits_for_release(road):
    # A device another client holds: USE still asks the server, which answers that the
    # use must wait; when the device is reported free the client uses it, unasked.
    stand_in = StandIn()
    road.start()
    check(road.in_use_by() not in ("YOU", "NO ONE"), "the table says %r" % road.in_use_by())
    road.expect("USE,%s.5" % HOST, (1, "FAILED\n"))
    road.hub.wait_line("BIND client=1 address=5 password=0 status=-6", "the bind at the hub")
    check(stand_in.busy_ports() == [], "attached while another client holds it: %r" % stand_in.ports())
    check(road.hub.command("bind address=5 bindstatus=auto") == "OK", "bindstatus")
    t0 = time.monotonic()
    check(road.hub.command(LOOP_RECORD + " state=1") == "OK", "the free record")
    stand_in.wait_attached()
    print("attached %.2f s after the device was reported free" % (time.monotonic() - t0))
    wait_for(lambda: road.in_use_by() == "YOU", "the table to show the device in use here")
    binds = road.hub.lines("BIND client=1 address=5 ")
    check(binds == ["BIND client=1 address=5 password=0 status=-6", "BIND client=1 address=5 password=0 status=1"],
          "binds at the hub: %r" % binds)
    road.expect("EXIT", (0, "OK\n"))
    check(road.client.wait(DEADLINE_S) == 0, "exit status")


LOOP6 = "usbdev add kind=loopback address=6 vid=0x1234 pid=0x5679 product=Loop6 serial=L6"
LOOP6_RECORD = "device address=6 vid=0x1234 pid=0x5679 product=Loop6 serial=L6"
HELD6_ELSEWHERE = LOOP6_RECORD + " state=3 clientid=other bounduuid=" + "ab" * 16


@with_road(setup=(LOOP, HELD_ELSEWHERE, "bind address=5 bindstatus=-6",
                  LOOP6, HELD6_ELSEWHERE, "bind address=6 bindstatus=-6"))
def stop_ends_waiting_use(road):
    # Two devices another client holds, each asked for and made to wait by the server. A
    # stop of the first ends its waiting use: OK at once, nothing sent, and when both are
    # reported free only the second is used (its record follows the first's, so its bind
    # shows that the client has seen both). A USE of the device it then uses answers OK at
    # once and sends nothing.
    stand_in = StandIn()
    road.start()
    wait_for(lambda: "PRODUCT:" in road.t("DEVICE INFO,%s.6" % HOST)[1], "the second device in the table")
    replies = {}

    def use(address):
        replies[address] = socket_request("USE,%s.%d" % (HOST, address))
    askers = [threading.Thread(target=use, args=(a,)) for a in (5, 6)]
    for t in askers:
        t.start()
    for t in askers:
        t.join()
    check(replies == {5: "FAILED", 6: "FAILED"}, "USE replies %r" % replies)
    for address in (5, 6):
        check(road.hub.lines("BIND client=1 address=%d password=0 status=-6" % address), "no bind of %d" % address)

    road.expect("STOP USING,%s.5" % HOST, (0, "OK\n"))
    check(road.hub.lines("UNBIND") == [], "unbinds at the hub: %r" % road.hub.lines("UNBIND"))
    for address in (5, 6):
        check(road.hub.command("bind address=%d bindstatus=auto" % address) == "OK", "bindstatus")
    check(road.hub.command(LOOP_RECORD + " state=1") == "OK", "the free record of 5")
    check(road.hub.command(LOOP6_RECORD + " state=1") == "OK", "the free record of 6")
    road.hub.wait_line("BIND client=1 address=6 password=0 status=1", "the waiting use of device 6")
    binds = road.hub.lines("BIND client=1 address=5 ")
    check(binds == ["BIND client=1 address=5 password=0 status=-6"], "binds of 5 at the hub: %r" % binds)
    stand_in.wait_attached()
    wait_for(lambda: road.in_use_by(6) == "YOU", "the table to show device 6 in use here")
    check(road.in_use_by(5) == "NO ONE", "device 5: the table says %r" % road.in_use_by(5))

    road.expect("USE,%s.6" % HOST, (0, "OK\n"))
    binds = road.hub.lines("BIND client=1 address=6 ")
    check(len(binds) == 2, "binds of 6 at the hub: %r" % binds)
    road.expect("EXIT", (0, "OK\n"))
    check(road.client.wait(DEADLINE_S) == 0, "exit status")


@with_road(setup=(LOOP, LOOP_RECORD + " state=1", LOOP6, HELD6_ELSEWHERE, "bind address=6 bindstatus=-6"))
def wait_for_no_bind_of_ours(road):
    # A server's "wait" answers for a device this client never asked for (one, then a
    # flood) change nothing: when that device is reported free it is not used. The
    # "wait" for a USE of ours still holds: that device is used once it is free (its
    # record follows the first's, so its bind shows the client has seen both).
    stand_in = StandIn()
    road.start()
    wait_for(lambda: "PRODUCT:" in road.t("DEVICE INFO,%s.6" % HOST)[1], "the second device in the table")
    n = 100000
    check(road.hub.command("send type=39 address=5 payload=faffffff") == "OK", "one wait answer")
    check(road.hub.command("send type=39 address=5 payload=faffffff count=%d" % n) == "OK sent=%d" % n,
          "a flood of them")
    road.expect("USE,%s.6" % HOST, (1, "FAILED\n"))
    road.hub.wait_line("BIND client=1 address=6 password=0 status=-6", "the bind of 6 at the hub")
    check(road.hub.command("bind address=6 bindstatus=auto") == "OK", "bindstatus")
    check(road.hub.command(LOOP_RECORD + " state=1") == "OK", "the free record of 5")
    check(road.hub.command(LOOP6_RECORD + " state=1") == "OK", "the free record of 6")
    road.hub.wait_line("BIND client=1 address=6 password=0 status=1", "the waiting use of device 6")
    stand_in.wait_attached()
    wait_for(lambda: road.in_use_by(6) == "YOU", "the table to show device 6 in use here")
    binds = road.hub.lines("BIND client=1 address=5 ")
    check(binds == [], "binds of 5 at the hub: %r" % binds)
    check(road.in_use_by(5) == "NO ONE", "device 5: the table says %r" % road.in_use_by(5))
    check(len(stand_in.busy_ports()) == 1, "attached: %r" % stand_in.ports())
    # One line, then counts.
    log = road.ws.log_text()
    check(log.count("answered \"wait\" for device 5, which this client did not ask for") == 1,
          "lines for the wait answers:\n" + log[-2000:])
    road.expect("EXIT", (0, "OK\n"))
    check(road.client.wait(DEADLINE_S) == 0, "exit status")


UNBIND_HOOK_RUNS = "/tmp/unbind-hook-runs"
UNBIND_HOOK = "[Events]\nonClientBeforeUnbind.1234.5678=echo run >> %s\n" % UNBIND_HOOK_RUNS
REFUSED = "ERROR: the server refused the stop (status -1)\n"


def admin_stops(road, *args):
    """In administrator mode a stop for a device this client does not use goes to the
    server, the before-unbind hook only for a listed device; the reply is what the server
    did: OK when it stopped it, ERROR with its status when it refused, FAILED when it did
    not answer."""
    road.start(*args)
    road.ws.wait_log("Administrator mode")
    cases = [
        # (device, the hub's unbind answer, reply, hook runs)
        (5, "auto", (2, REFUSED), 1),  # free: the hub refuses
        (9, "auto", (2, REFUSED), 0),  # not listed
        (5, "0", (0, "OK\n"), 1),
        (9, "0", (0, "OK\n"), 0),  # not listed: OK only when the hub stops it
        (9, "none", (1, "FAILED\n"), 0),
    ]
    hook_runs = 0
    for address, unbind, reply, runs in cases:
        check(road.hub.command("bind address=%d unbindstatus=%s" % (address, unbind)) == "OK", "unbindstatus")
        sent = len(road.hub.lines("UNBIND client=1 address=%d " % address))
        road.expect("STOP USING,%s.%d" % (HOST, address), reply)
        check(len(road.hub.lines("UNBIND client=1 address=%d " % address)) == sent + 1,
              "device %d, unbind answer %s: no unbind at the hub" % (address, unbind))
        hook_runs += runs
        check(read_text(UNBIND_HOOK_RUNS).split() == ["run"] * hook_runs,
              "device %d: hook runs %r" % (address, read_text(UNBIND_HOOK_RUNS)))
    check(road.in_use_by() == "NO ONE", "the table says %r" % road.in_use_by())


@with_road(extra_config="[General]\nAdminMode=1\n" + UNBIND_HOOK)
def admin_stop_reaches_server(road):
    admin_stops(road)


@with_road(extra_config=UNBIND_HOOK)
def admin_option_stop_reaches_server(road):
    admin_stops(road, "-a")


@with_road(setup=(LOOP, HELD_ELSEWHERE), extra_config="[General]\nAdminMode=1\n" + UNBIND_HOOK)
def admin_stops_another_clients_use(road):
    # What an administrator stops most: a device that another client uses. The server
    # agrees: OK, one unbind, the before-unbind hook once, and the device is free.
    road.start()
    road.ws.wait_log("Administrator mode")
    check(road.in_use_by() not in ("YOU", "NO ONE"), "the table says %r" % road.in_use_by())
    road.expect("STOP USING,%s.5" % HOST, (0, "OK\n"))
    wait_for(lambda: road.in_use_by() == "NO ONE", "the table to show the device free")
    unbinds = road.hub.lines("UNBIND")
    check(unbinds == ["UNBIND client=1 address=5 status=0"], "unbinds at the hub: %r" % unbinds)
    check(read_text(UNBIND_HOOK_RUNS).split() == ["run"], "hook runs %r" % read_text(UNBIND_HOOK_RUNS))
    road.expect("EXIT", (0, "OK\n"))
    check(road.client.wait(DEADLINE_S) == 0, "exit status")
    check(road.hub.lines("UNBIND") == unbinds, "unbinds at the hub: %r" % road.hub.lines("UNBIND"))


@with_road(extra_config=UNBIND_HOOK)
def stop_outside_admin_mode(road):
    # Outside administrator mode the table answers, and nothing goes to the server.
    road.start()
    road.expect("STOP USING,%s.5" % HOST, (2, "ERROR: device not in use\n"))
    road.expect("STOP USING,%s.9" % HOST, (2, "ERROR: device not found\n"))
    road.expect("VERSION", (0, "5.5.3\n"))
    check(road.hub.lines("UNBIND") == [], "unbinds at the hub: %r" % road.hub.lines("UNBIND"))
    check(read_text(UNBIND_HOOK_RUNS) == "", "the hook ran")


SERVICE_INSTALL = 'EVT,<Request eventId="90"/>'  # EVT_EXIT_FOR_SERVICE_INSTALL
INSTALL_BUSY = "You must stop using all USB devices before installing the client as a service"


@with_road()
def exit_for_service_install(road):
    # While a device is in use the request only tells the user; without one it ends the
    # client like EXIT, leaving the configuration file in place.
    stand_in = StandIn()
    road.start()
    road.expect("USE,%s.5" % HOST, (0, "OK\n"))
    stand_in.wait_attached()
    road.expect(SERVICE_INSTALL, (0, "OK\n"))
    road.ws.wait_log(INSTALL_BUSY)
    check(road.client.poll() is None, "the client ended with a device in use")
    check(road.in_use_by() == "YOU", "the table says %r" % road.in_use_by())
    road.expect("STOP USING,%s.5" % HOST, (0, "OK\n"))
    free_everywhere(road, stand_in)
    road.expect(SERVICE_INSTALL, (0, "OK\n"))
    check(road.client.wait(DEADLINE_S) == 0, "exit status %r" % road.client.returncode)
    check(road.ws.log_text().count(INSTALL_BUSY) == 1, "the busy message again")
    road.hub.wait_line("END client=1", "the connection's close at the hub")
    check(os.path.exists(road.ws.config), "the configuration file was deleted")


@with_road()
def delete_config_on_exit(road):
    road.start()
    check(os.path.exists(road.ws.config), "no configuration file to start with")
    road.expect("DELETE_CONFIG_ON_EXIT", (0, "OK\n"))
    road.expect("EXIT", (0, "OK\n"))
    check(road.client.wait(DEADLINE_S) == 0, "exit status %r" % road.client.returncode)
    check(not os.path.exists(road.ws.config), "the configuration file is still there")


BIG_VALUE = "".join("%06d-äöü€\U0001F600|" % i for i in range(12000))  # > 64 KiB as UTF-8


@with_road(extra_config="[Big]\nValue=%s\n" % BIG_VALUE)
def large_reply(road):
    # A reply several times the pipe's size, with characters of 2-4 bytes across the
    # reader's blocks, arrives whole over both transports.
    check(len(BIG_VALUE.encode()) > 3 * 65536, "the value is too small")
    road.start()
    code, out = road.t("CONFIG_READ_STRING,/Big/Value")
    check(code == 0, "status %d: %r" % (code, out[:200]))
    check(out == BIG_VALUE + "\n", "reply of %d characters, want %d" % (len(out), len(BIG_VALUE) + 1))
    check(socket_request("CONFIG_READ_STRING,/Big/Value") == BIG_VALUE, "the same over the socket")
    # And the channel is in order for the next request.
    road.expect("VERSION", (0, "5.5.3\n"))


# ---- running as a service ----------------------------------------------------------------

def used_device(road, stand_in):
    """Starts the client, uses simhub.5 and waits until the stand-in has it in use; the port."""
    road.start()
    road.expect("USE,%s.5" % HOST, (0, "OK\n"))
    port = stand_in.wait_attached()
    stand_in.wait_status(port, PORT_IN_USE)
    return port


def server_closes_detach():
    """A server that closes or resets its socket: the device is detached at once (within
    a second on a quiet machine), not after the ping time-out (here a minute)."""
    stand_in = StandIn()
    for verb in ("close", "reset"):
        road = Road(extra_config="[Transport]\nPingTimeout=60\n")
        try:
            used_device(road, stand_in)
            t0 = time.monotonic()
            check(road.hub.command(verb) == "OK", "hubsim " + verb)
            stand_in.wait_all_free()
            took = time.monotonic() - t0
            print("%s: detached %.2f s after the server closed" % (verb, took))
            check(took < 20, "%s: the device was detached %.2f s after the server closed" % (verb, took))
            road.ws.wait_log("lost (closed by the server)")
            check("Server ping timeout" not in road.ws.log_text(), road.ws.log_text())
            check(road.client.poll() is None, "the client ended with its server")
            road.expect("EXIT", (0, "OK\n"))
            check(road.client.wait(DEADLINE_S) == 0, "exit status")
        except AssertionError:
            print("---- client log (%s) ----\n%s" % (verb, road.ws.log_text()))
            raise
        finally:
            road.cleanup()


@with_road(extra_config="[Transport]\nPingInterval=1\nPingTimeout=3\n")
def silent_server(road):
    """A server that stays connected but says nothing is still closed by the ping time-out."""
    road.start()
    check(road.hub.command("pong off") == "OK", "pong off")
    road.ws.wait_log("Server ping timeout, shutting down connection 1...")
    road.ws.wait_log("lost (ping time-out)")


@with_road()
def service_records(road):
    """An administrator's records of a server and a device; a close the client began is
    not reported as the server's."""
    stand_in = StandIn()
    port = used_device(road, stand_in)
    road.expect("STOP USING,%s.5" % HOST, (0, "OK\n"))
    free_everywhere(road, stand_in)
    road.expect("EXIT", (0, "OK\n"))
    check(road.client.wait(DEADLINE_S) == 0, "exit status")
    text = road.ws.log_text()
    address = r"127\.0\.0\.1:%d" % road.hub.port
    for pattern in (r"INFO  :Server %s connected at %s \(plain\)$" % (HOST, address),
                    r"INFO  :Device 5 of server %s attached at vhci_hcd port %d$" % (HOST, port),
                    r"INFO  :Device 5 of server %s released from vhci_hcd port %d$" % (HOST, port),
                    r"INFO  :Server %s at %s lost \(closed by us\)$" % (HOST, address)):
        check(re.search(pattern, text, re.M), "no record %r in:\n%s" % (pattern, text))
    check("remotely disconnected" not in text, "our own close logged as the server's:\n" + text)


@with_road()
def use_after_restart(road):
    """A client that dies holding a device: the server frees the device with the lost
    connection, so the client started again uses it again."""
    stand_in = StandIn()
    used_device(road, stand_in)
    road.client.kill()
    road.client.wait()
    stand_in.wait_all_free()
    road.client = road.ws.start()
    wait_channel(road.ws.env)
    road.hub.wait_line("RX client=2 type=0 ", "the second client's login")
    wait_for(lambda: "PRODUCT:" in road.t("DEVICE INFO,%s.5" % HOST)[1], "the device in the new client's table")
    check(road.in_use_by() == "NO ONE", "after the restart the table says %r" % road.in_use_by())
    road.expect("USE,%s.5" % HOST, (0, "OK\n"))
    stand_in.wait_status(stand_in.wait_attached(), PORT_IN_USE)
    road.expect("EXIT", (0, "OK\n"))
    check(road.client.wait(DEADLINE_S) == 0, "exit status")


@with_road(extra_config="[AutoShare]\nAll=1\n")
def auto_use_record(road):
    stand_in = StandIn()
    road.client = road.ws.start()
    road.ws.wait_log("Auto-use fired for device 5 of server ")
    stand_in.wait_attached()


def signals_end_in_order():
    """SIGHUP and SIGINT end the client like SIGTERM: status 0, the device detached, the
    server told, no channel files or pid file left. Once they killed it outright."""
    stand_in = StandIn()
    for sig, daemon in ((signal.SIGHUP, False), (signal.SIGINT, False), (signal.SIGHUP, True)):
        what = "%s%s" % (signal.Signals(sig).name, " (daemon)" if daemon else "")
        road = Road()
        try:
            if daemon:
                res = road.ws.run("-n", log=True)
                check(res.returncode == 0, "%s: the daemon's start: %d %r" % (what, res.returncode, res.stderr))
                pid = int(read_text("/var/run/zkcl.pid").strip())
                road.hub.wait_line("RX client=1 type=0 ", "the client's login")
                wait_for(lambda: "PRODUCT:" in road.t("DEVICE INFO,%s.5" % HOST)[1], "the device")
                road.expect("USE,%s.5" % HOST, (0, "OK\n"))
                stand_in.wait_status(stand_in.wait_attached(), PORT_IN_USE)
                os.kill(pid, sig)
                wait_for(lambda: not zkcl_processes(), "%s: the daemon's end" % what)
                check(not os.path.exists("/var/run/zkcl.pid"), "%s: the pid file is left" % what)
            else:
                used_device(road, stand_in)
                road.client.send_signal(sig)
                check(road.client.wait(DEADLINE_S) == 0, "%s: exit status %r" % (what, road.client.returncode))
            stand_in.wait_all_free()
            road.hub.wait_line("END client=1", "%s: the close at the hub" % what)
            left = [p for p in CHANNEL_PATHS if os.path.lexists(p)]
            check(not left, "%s: left behind: %r" % (what, left))
        except AssertionError:
            print("---- client log (%s) ----\n%s" % (what, road.ws.log_text()))
            raise
        finally:
            for p in zkcl_processes():
                os.kill(p, signal.SIGKILL)
            road.cleanup()


run_cases({
    "server_closes_detach": server_closes_detach,
    "silent_server": silent_server,
    "service_records": service_records,
    "auto_use_record": auto_use_record,
    "use_after_restart": use_after_restart,
    "signals_end_in_order": signals_end_in_order,
    "control_without_client": control_without_client,
    "stale_fifo": stale_fifo,
    "exit_codes": exit_codes,
    "real_exit_codes": real_exit_codes,
    "second_foreground": second_foreground,
    "second_against_daemon": second_against_daemon,
    "full_road": full_road,
    "use_over_socket": use_over_socket,
    "use_refused": use_refused,
    "squatted_endpoint_name": squatted_endpoint_name,
    "use_unconfirmed": use_unconfirmed,
    "use_with_password": use_with_password,
    "presaved_passwords_kept": presaved_passwords_kept,
    "use_waits_for_release": use_waits_for_release,
    "admin_stop_reaches_server": admin_stop_reaches_server,
    "admin_option_stop_reaches_server": admin_option_stop_reaches_server,
    "stop_outside_admin_mode": stop_outside_admin_mode,
    "stop_ends_waiting_use": stop_ends_waiting_use,
    "wait_for_no_bind_of_ours": wait_for_no_bind_of_ours,
    "admin_stops_another_clients_use": admin_stops_another_clients_use,
    "exit_for_service_install": exit_for_service_install,
    "delete_config_on_exit": delete_config_on_exit,
    "large_reply": large_reply,
})
