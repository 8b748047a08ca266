#!/usr/bin/python3
"""Black-box tests of server discovery, run inside a bed: discovery_test.py CASE.

autofind: a small multicast DNS responder in the bed's own network namespace answers
  the client's PTR question with the hub simulator's address and port; once auto-find
  is switched on (-t AUTOFIND) the client connects and logs in; switched off again, both
  searches stop.
zeroconf_one, zeroconf_two, zeroconf_linklocal: python3-zeroconf, a real responder, announces
  hub simulators in the bed's own network namespace (loopback with multicast on): one
  server; two servers on one host, which it answers in one packet; and a server announced
  with an A and a link-local AAAA record, searched with -p (prefer IPv6), reached through
  the interface the answer came in on.
reverse: the client listens for reverse connections ("/General/ReverseLookup"); a relay
  opens the connection to it and carries the bytes to and from the hub simulator, which
  then receives the login like from any client.
Every wait has a deadline; nothing sleeps for a fixed time.
"""
import os
import socket
import struct
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from zkcl_e2e import Workspace, check, free_port, pump, read_text, run_cases, stop, wait_for  # noqa: E402

HUBSIM = os.environ.get("HUBSIM", "hubsim")
SKIP = 77
GROUP = "224.0.0.251"
RESPONDER_ADDRESS = "127.0.0.2"


class Hub:
    def __init__(self, work):
        self.log = os.path.join(work, "hub.log")
        self.proc = subprocess.Popen([HUBSIM, "--log", self.log], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        check(line.startswith("PORT "), "hubsim did not start: %r" % line)
        self.port = int(line.split()[1])

    def lines(self, start):
        return [l for l in read_text(self.log).splitlines() if l.startswith(start)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(30)


def private_namespace():
    """Only loopback here: multicast cannot reach a real network."""
    # if_nameindex asks this process's own namespace (/sys/class/net may show the host's).
    return [name for _, name in socket.if_nameindex()] == ["lo"]


def prepare_multicast():
    for cmd in (["ip", "link", "set", "lo", "multicast", "on"],
                ["ip", "addr", "add", RESPONDER_ADDRESS + "/8", "dev", "lo"],
                ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
        subprocess.run(cmd, check=True)


def dns_name(dotted):
    out = b""
    for label in dotted.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def rr(rtype, data, name=b"\xc0\x0c"):
    return name + struct.pack(">HHIH", rtype, 0x8001, 120, len(data)) + data


def answer(question, port, instance):
    """An answer to `question` (a PTR question) naming 127.0.0.1:port and `instance`."""
    qd = struct.unpack(">H", question[4:6])[0]
    qname_end = question.index(b"\0", 12) + 1
    qtype, = struct.unpack(">H", question[qname_end:qname_end + 2])
    service = question[12:qname_end]
    header = struct.pack(">6H", 0, 0x8400, 1, 1, 0, 3)
    body = service + struct.pack(">HH", qtype, 1)
    target = dns_name(instance + ".local")
    body += rr(12, dns_name(instance) [:-1] + b"\xc0\x0c")
    body += rr(33, struct.pack(">HHH", 0, 0, port) + target)
    body += rr(1, socket.inet_aton("127.0.0.1"))
    body += rr(16, bytes([len(instance)]) + instance.encode())
    return header + body, qd


class Responder(threading.Thread):
    """Answers PTR questions for _zkusb._tcp.local on the group, unicast to the asker."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.questions = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", 5353))
        membership = socket.inet_aton(GROUP) + socket.inet_aton(RESPONDER_ADDRESS)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        self.sock.settimeout(0.2)
        self.running = True
        self.start()

    def run(self):
        while self.running:
            try:
                data, sender = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            self.questions.append(data)
            if dns_name("_zkusb._tcp.local") not in data:
                continue
            reply, _ = answer(data, self.port, "hub1")
            self.sock.sendto(reply, sender)

    def stop(self):
        self.running = False
        self.join(5)
        self.sock.close()


def with_client(config, body, args=(), hubs=1, prepare=None):
    """Runs `body(ws, hub, client)` with a client started with `args` and the first of `hubs`
    hub simulators; `prepare(all_hubs)`, when given, runs before the client starts and
    returns what ends what it started."""
    ws = Workspace(config)
    all_hubs = [Hub(ws.dir)]
    client = None
    cleanups = []
    try:
        for n in range(1, hubs):
            sub = os.path.join(ws.dir, "hub%d" % n)
            os.mkdir(sub)
            all_hubs.append(Hub(sub))
        if prepare:
            cleanups.append(prepare(all_hubs))
        client = ws.start(*args)
        body(ws, all_hubs[0], client)
        check(stop(client) == 0, "exit status")
    except AssertionError:
        print("---- client log ----\n" + ws.log_text(), file=sys.stderr)
        raise
    finally:
        if client and client.poll() is None:
            client.kill()
            client.wait()
        for cleanup in cleanups:
            cleanup()
        for hub in all_hubs:
            hub.stop()
        ws.cleanup()


def case_autofind():
    if not private_namespace():
        print("SKIP: not in a private network namespace; no multicast is sent")
        sys.exit(SKIP)
    prepare_multicast()

    def body(ws, hub, client):
        responder = Responder(hub.port)
        try:
            ws.wait_log("starting")
            # Every start writes auto-find off; nothing is searched yet.
            wait_for(lambda: "AutoFind=0" in read_text(ws.config).replace(" ", ""), "AutoFind=0 in the file")
            reply = ws.run("-t", "AUTOFIND")
            check(reply.stdout.decode().strip() == "OK", "AUTOFIND reply %r" % reply.stdout)
            # The toggle must start the search: a build where it does not fails here.
            ws.wait_log("Auto-find (Bonjour) on")
            wait_for(lambda: hub.lines("RX client=1 type=0 "), "the login on the hub found by multicast DNS")
            check(len(hub.lines("ACCEPT ")) == 1, "connections: %r" % hub.lines("ACCEPT "))
            question = next(q for q in responder.questions if dns_name("_zkusb._tcp.local") in q)
            check(len(question) == 35 and question[-2:] == b"\x80\x01", "question %r" % question)
            # The TLS search runs beside the plain one and may ask later, on a busy machine
            # well after the plain hub has logged in.
            wait_for(lambda: any(dns_name("_ssl_zkusb._tcp.local") in q for q in list(responder.questions)),
                     "a question for the TLS service type")
            # Switched off again, both searches stop and LIST says so.
            reply = ws.run("-t", "AUTOFIND")
            check(reply.stdout.decode().strip() == "OK", "AUTOFIND reply %r" % reply.stdout)
            ws.wait_log("Auto-find (Bonjour) stopped")
            ws.wait_log("Auto-find (Bonjour SSL) stopped")
            listed = ws.run("-t", "LIST").stdout.decode()
            check("Auto-Find currently off" in listed, listed)
        finally:
            responder.stop()

    with_client("", body)


LINK_LOCAL = "fe80::9"


def zeroconf_responder(servers):
    """python3-zeroconf on the bed's loopback announcing `servers`, a list of (instance,
    port, addresses) on the host "hub-host.local"; the TXT record's first string is the
    instance name. Exits SKIP when the package is missing."""
    try:
        from zeroconf import IPVersion, ServiceInfo, Zeroconf
    except ImportError:
        print("SKIP: python3-zeroconf is not installed (scripts/deps installs it)")
        sys.exit(SKIP)
    zc = Zeroconf(interfaces=[RESPONDER_ADDRESS], ip_version=IPVersion.V4Only)
    for instance, port, addresses in servers:
        packed = [socket.inet_pton(socket.AF_INET6 if ":" in a else socket.AF_INET, a) for a in addresses]
        info = ServiceInfo("_zkusb._tcp.local.", instance + "._zkusb._tcp.local.", port=port,
                           properties=bytes([len(instance)]) + instance.encode(), server="hub-host.local.",
                           addresses=packed)
        # This bed has no other responder: no need to probe for the name first.
        zc.register_service(info, cooperating_responders=True)
    return zc


class Relay(threading.Thread):
    """Listens on `address` (IPv6, scoped to loopback) at `port` and carries each connection
    to the hub simulator at 127.0.0.1:`port`."""

    def __init__(self, address, port):
        super().__init__(daemon=True)
        self.port = port
        self.accepted = []
        self.sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port, 0, socket.if_nametoindex("lo")))
        self.sock.listen(4)
        self.start()

    def run(self):
        while True:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            self.accepted.append(peer)
            hub = socket.create_connection(("127.0.0.1", self.port), timeout=30)
            hub.settimeout(None)
            for a, b in ((conn, hub), (hub, conn)):
                threading.Thread(target=pump, args=(a, b), daemon=True).start()

    def stop(self):
        self.sock.close()


def search_with_zeroconf(args, hubs, announce, body, before=None):
    """Starts the client with `args` and `hubs` hub simulators, lets zeroconf announce what
    `announce(hubs)` gives, switches auto-find on and runs `body(ws, hubs)`."""
    if not private_namespace():
        print("SKIP: not in a private network namespace; no multicast is sent")
        sys.exit(SKIP)
    prepare_multicast()
    if before:
        before()
    started = []

    def prepare(all_hubs):
        started.extend(all_hubs)
        return zeroconf_responder(announce(all_hubs)).close

    def run(ws, hub, client):
        ws.wait_log("starting")
        wait_for(lambda: "AutoFind=0" in read_text(ws.config).replace(" ", ""), "AutoFind=0 in the file")
        reply = ws.run("-t", "AUTOFIND")
        check(reply.stdout.decode().strip() == "OK", "AUTOFIND reply %r" % reply.stdout)
        body(ws, started)

    with_client("", run, args=args, hubs=hubs, prepare=prepare)


def wait_login(hub, what):
    wait_for(lambda: hub.lines("RX client=1 type=0 "), "the login on %s" % what)


def case_zeroconf_one():
    def body(ws, hubs):
        wait_login(hubs[0], "the hub announced by zeroconf")
        check(len(hubs[0].lines("ACCEPT ")) == 1, "connections: %r" % hubs[0].lines("ACCEPT "))

    search_with_zeroconf([], 1, lambda hubs: [("hub1", hubs[0].port, ["127.0.0.1"])], body)


def case_zeroconf_two():
    def body(ws, hubs):
        for n, hub in enumerate(hubs):
            wait_login(hub, "hub%d of the two in one answer" % (n + 1))

    search_with_zeroconf([], 2, lambda hubs: [("hub%d" % (n + 1), hub.port, ["127.0.0.1"])
                                              for n, hub in enumerate(hubs)], body)


def case_zeroconf_linklocal():
    relays = []

    def add_link_local():
        # Loopback takes a link-local address, as a network card has one.
        subprocess.run(["ip", "-6", "addr", "add", LINK_LOCAL + "/64", "dev", "lo", "nodad"], check=True)

    def announce(hubs):
        relays.append(Relay(LINK_LOCAL, hubs[0].port))
        return [("hub1", hubs[0].port, ["127.0.0.1", LINK_LOCAL])]

    def body(ws, hubs):
        wait_login(hubs[0], "the hub reached through its link-local address")
        check(relays[0].accepted, "the client dialled the link-local address")
        check("Could not connect" not in ws.log_text(), "no failed dial")

    try:
        search_with_zeroconf(["-p"], 1, announce, body, before=add_link_local)
    finally:
        for r in relays:
            r.stop()


def case_reverse():
    port = free_port()
    config = "[General]\nReverseLookup=1\nReverseLookupPort=%d\n" % port

    def body(ws, hub, client):
        ws.wait_log("ReverseLookupService listening on port %d" % port)
        to_hub = socket.create_connection(("127.0.0.1", hub.port), timeout=30)
        to_client = socket.create_connection(("127.0.0.1", port), timeout=30)
        for s in (to_hub, to_client):
            s.settimeout(None)
        threads = [threading.Thread(target=pump, args=(to_client, to_hub), daemon=True),
                   threading.Thread(target=pump, args=(to_hub, to_client), daemon=True)]
        for t in threads:
            t.start()
        wait_for(lambda: hub.lines("RX client=1 type=0 "), "the login over the reverse connection")
        wait_for(lambda: hub.lines("RX client=1 type=10 "), "a ping over the reverse connection")
        check("ReverseLookupService: connection from 127.0.0.1 port %d" % to_client.getsockname()[1]
              in ws.log_text(), "the peer is logged")

    with_client(config, body)


if __name__ == "__main__":
    run_cases({"autofind": case_autofind, "reverse": case_reverse, "zeroconf_one": case_zeroconf_one,
               "zeroconf_two": case_zeroconf_two, "zeroconf_linklocal": case_zeroconf_linklocal})
