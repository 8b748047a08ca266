#!/usr/bin/python3
"""Black-box tests of server discovery, run inside a bed: discovery_test.py CASE.

autofind: a small multicast DNS responder in the bed's own network namespace answers
  the client's PTR question with the hub simulator's address and port; once auto-find
  is switched on (-t AUTOFIND) the client connects and logs in.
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


def with_client(config, body):
    ws = Workspace(config)
    hub = Hub(ws.dir)
    client = None
    try:
        client = ws.start()
        body(ws, hub, client)
        check(stop(client) == 0, "exit status")
    except AssertionError:
        print("---- client log ----\n" + ws.log_text(), file=sys.stderr)
        raise
    finally:
        if client and client.poll() is None:
            client.kill()
            client.wait()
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
        finally:
            responder.stop()

    with_client("", body)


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
    run_cases({"autofind": case_autofind, "reverse": case_reverse})
