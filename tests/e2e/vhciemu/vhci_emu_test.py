#!/usr/bin/python3
"""Black-box tests of the vhci_hcd stand-in against the kernel's behaviour.

Run inside a bed (tools/testbed/bed): vhci_emu_test.py CASE. Talks to the stand-in only
through its sysfs files and its control socket ($VHCI_EMU_CONTROL). Every wait has a
deadline; nothing sleeps for a fixed time.
"""
import errno
import os
import socket
import struct
import sys
import threading
import time

VHCI = "/sys/devices/platform/vhci_hcd.0"
DRIVER = "/sys/bus/platform/drivers/vhci_hcd"
DEADLINE_S = 20.0
HEADER = "hub port sta spd dev      sockfd local_busid\n"


class Control:
    """One connection to the stand-in's control socket: a line out, a line back."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(DEADLINE_S + 10)
        self.sock.connect(os.environ["VHCI_EMU_CONTROL"])
        self.buf = b""

    def ask(self, line):
        self.sock.sendall(line.encode() + b"\n")
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("control socket closed")
            self.buf += chunk
        reply, self.buf = self.buf.split(b"\n", 1)
        return reply.decode()

    def port(self, n):
        reply = self.ask("PORT %d" % n)
        check(reply.startswith("OK "), reply)
        return dict(kv.split("=") for kv in reply.split()[1:])

    def wait_status(self, port, status):
        reply = self.ask("WAIT %d %d %d" % (port, status, DEADLINE_S * 1000))
        check(reply == "OK", "port %d never reached status %d: %s" % (port, status, reply))

    def read_exactly(self, port, count):
        got = b""
        end = time.monotonic() + DEADLINE_S
        while len(got) < count:
            reply = self.ask("READ %d" % port)
            check(reply.startswith("OK"), reply)
            got += bytes.fromhex(reply[3:])
            if len(got) < count:
                check(time.monotonic() < end, "only %d of %d bytes arrived" % (len(got), count))
                self.ask("WAIT %d 99 5" % port)  # a short bounded pause between polls
        return got


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def write_file(name, text):
    """Writes `text` in one write() as a client does; returns 0 or the errno."""
    fd = os.open(os.path.join(VHCI, name), os.O_WRONLY)
    try:
        os.write(fd, text.encode())
        return 0
    except OSError as e:
        return e.errno
    finally:
        os.close(fd)


def read_file(name):
    with open(os.path.join(VHCI, name)) as f:
        return f.read()


def status_line(port):
    names = sorted(n for n in os.listdir(VHCI) if n.startswith("status"))
    for line in "".join(read_file(n) for n in names).splitlines():
        if line == HEADER.strip():
            continue
        fields = line.split()
        if int(fields[1], 10) == port:
            return line
    raise AssertionError("port %d not in status" % port)


def free_line(hub, port):
    return "%s  %04d 004 000 00000000 000000 0-0" % (hub, port)


def attached_pair(port=0, devid=4, speed=3):
    """Attaches one end of a socketpair to `port`, closes our copy of it as the client
    does, and returns (the other end, the attached end's descriptor number)."""
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    fd = theirs.fileno()
    check(write_file("attach", "%d %d %d %d" % (port, fd, devid, speed)) == 0,
          "attach to port %d refused" % port)
    theirs.close()
    return ours, fd


def expect_eof(sock):
    sock.settimeout(DEADLINE_S)
    check(sock.recv(16) == b"", "peer did not see end of stream")


# ---- cases ---------------------------------------------------------------------------

def case_status_format():
    expected = HEADER + "".join(
        free_line("hs" if p < 8 else "ss", p) + "\n" for p in range(16))
    check(read_file("status") == expected, "status text differs:\n" + read_file("status"))
    check(read_file("nports") == "16\n", "nports: %r" % read_file("nports"))
    check(sorted(os.listdir(VHCI)) == ["attach", "detach", "nports", "status"],
          "listing: %r" % os.listdir(VHCI))
    modes = {"attach": 0o200, "detach": 0o200, "status": 0o444, "nports": 0o444}
    for name, mode in modes.items():
        st = os.stat(os.path.join(VHCI, name))
        check(st.st_size == 4096, "%s size %d" % (name, st.st_size))
        check((st.st_mode & 0o7777) == mode, "%s mode %o" % (name, st.st_mode))
    check(os.path.isdir(DRIVER), "driver directory missing")
    # A reader in small pieces sees one table even when a port changes in between, and
    # a new read from offset 0 sees the change (as with sysfs).
    fd = os.open(os.path.join(VHCI, "status"), os.O_RDONLY)
    pieces = [os.read(fd, 10)]
    held, _ = attached_pair(port=0)
    while True:
        piece = os.read(fd, 10)
        if not piece:
            break
        pieces.append(piece)
    check(b"".join(pieces).decode() == expected, "torn status read")
    os.lseek(fd, 0, os.SEEK_SET)
    check("hs  0000 005" in os.read(fd, 4096).decode(), "re-read from 0 is stale")
    os.close(fd)
    held.close()
    Control().wait_status(0, 4)
    # The attached and in-use forms.
    ours, fd = attached_pair(port=3, devid=0x1c, speed=2)
    check(status_line(3) == "hs  0003 005 000 00000000 000000 0-0", status_line(3))
    check(Control().ask("USED 3") == "OK", "USED refused")
    check(status_line(3) == "hs  0003 006 002 0000001c %06d 1-4" % fd, status_line(3))
    ours.close()


def case_status_controllers():
    # bed --controllers 2 --ports 4
    check(read_file("nports") == "16\n", "nports: %r" % read_file("nports"))
    first = HEADER + "".join(free_line("hs" if p < 4 else "ss", p) + "\n" for p in range(8))
    second = HEADER + "".join(
        free_line("hs" if p < 12 else "ss", p) + "\n" for p in range(8, 16))
    check(read_file("status") == first, read_file("status"))
    check(read_file("status.1") == second, read_file("status.1"))
    for missing in ("status.2", "status.0", "status.01"):
        check(not os.path.exists(os.path.join(VHCI, missing)), missing + " exists")
    ours, _ = attached_pair(port=13, speed=5)
    check(status_line(13) == "ss  0013 005 000 00000000 000000 0-0", status_line(13))
    ours.close()


def case_handover():
    control = Control()
    ours, fd = attached_pair(port=0, devid=7, speed=3)
    # Our copy of the attached end is closed: the port lives on the stand-in's copy.
    info = control.port(0)
    check(info["sta"] == "5" and info["spd"] == "3" and info["devid"] == "7"
          and info["sockfd"] == str(fd) and info["hub"] == "hs", info)
    ours.sendall(b"hello")
    check(control.read_exactly(0, 5) == b"hello", "bytes lost")
    check(control.ask("SEND 0 776f726c64") == "OK 5", "SEND refused")
    ours.settimeout(DEADLINE_S)
    check(ours.recv(5) == b"world", "bytes from the stand-in lost")
    check(control.port(0)["sta"] == "5", "port left attached state")
    ours.close()
    control.wait_status(0, 4)


def case_attach_from_thread():
    # The writer is not the main thread and closes its copy at once, as a driver thread
    # does; the stand-in must take the socket from that thread during write().
    control = Control()
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    result = []

    def writer():
        result.append(write_file("attach", "9 %d 5 5" % theirs.fileno()))
        theirs.close()

    t = threading.Thread(target=writer)
    t.start()
    t.join()
    check(result == [0], "attach from a thread failed: %r" % result)
    ours.sendall(b"\x01\x02")
    check(control.read_exactly(9, 2) == b"\x01\x02", "bytes lost")
    ours.close()
    control.wait_status(9, 4)


def case_attach_from_thread_tgid():
    # bed --emu-arg --no-thread-pidfd: the older kernels' way to the writer's table.
    case_attach_from_thread()


def case_nonblocking_socket():
    # The taken socket shares the writer's O_NONBLOCK flag.
    control = Control()
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    theirs.setblocking(False)
    check(write_file("attach", "1 %d 4 3" % theirs.fileno()) == 0, "attach refused")
    theirs.close()
    payload = bytes(range(256)) * 1024
    sender = threading.Thread(target=ours.sendall, args=(payload,))
    sender.start()
    check(control.read_exactly(1, len(payload)) == payload, "bulk bytes differ")
    sender.join()
    check(control.port(1)["rxtotal"] == str(len(payload)), control.port(1))
    ours.close()
    control.wait_status(1, 4)


def case_busy_port():
    control = Control()
    first, fd = attached_pair(port=2)
    second, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    check(write_file("attach", "2 %d 9 3" % theirs.fileno()) == errno.EBUSY, "not EBUSY")
    check(control.port(2)["sockfd"] == str(fd) and control.port(2)["devid"] == "4",
          "busy port changed")
    ss, _ = attached_pair(port=8, speed=5)
    check(write_file("attach", "8 %d 9 5" % theirs.fileno()) == errno.EBUSY, "ss not EBUSY")
    # The refused socket was not kept: its peer sees no one but us.
    theirs.close()
    second.settimeout(DEADLINE_S)
    check(second.recv(1) == b"", "refused socket still held")
    first.close()
    ss.close()
    control.wait_status(2, 4)
    control.wait_status(8, 4)


def case_bad_lines():
    control = Control()
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    fd = theirs.fileno()
    pipe_r, pipe_w = os.pipe()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    unused = os.open("/dev/null", os.O_RDONLY)
    os.close(unused)
    table = [
        ("garbage", "no numbers"),
        ("0 %d 4" % fd, "three fields"),
        ("0 -%d 4 3" % fd, "negative socket"),
        ("-0 %d 4 3" % fd, "signed port"),
        ("0 %d 4 0" % fd, "speed 0"),
        ("0 %d 4 7" % fd, "speed 7"),
        ("16 %d 4 3" % fd, "port past the last"),
        ("4294967296 %d 4 3" % fd, "port beyond 32 bits"),
        ("8 %d 4 3" % fd, "ss port with high speed"),
        ("0 %d 4 5" % fd, "hs port with SuperSpeed"),
        ("0 %d 4 3" % pipe_r, "a pipe"),
        ("0 %d 4 3" % udp.fileno(), "a datagram socket"),
        ("0 %d 4 3" % unused, "a closed descriptor"),
    ]
    for line, what in table:
        got = write_file("attach", line)
        check(got == errno.EINVAL, "%s (%r): errno %s" % (what, line, got))
    ports = control.ask("PORTS").split()[1:]
    check(all(p.endswith(":4") for p in ports), "a port changed: %r" % ports)
    # The same socket attaches fine once the line is right; trailing text is ignored
    # as the kernel's sscanf ignores it.
    check(write_file("attach", " 0 %d 4 3 trailing\n" % fd) == 0, "good line refused")
    theirs.close()
    ours.close()
    control.wait_status(0, 4)


def case_kernel_hub_choice():
    # bed --emu-arg --kernel-hub-choice: the speed picks the hub half, the port number
    # only its index within it, as the kernel does.
    ours, _ = attached_pair(port=8 + 5, speed=3)
    check(status_line(5) == "hs  0005 005 000 00000000 000000 0-0", status_line(5))
    check(status_line(13) == free_line("ss", 13), status_line(13))
    ours.close()


def case_detach():
    control = Control()
    for text in ("0", "16", "abc", "-1", "1 2", "0\n\n"):
        check(write_file("detach", text) == errno.EINVAL, "detach %r not EINVAL" % text)
    ours, _ = attached_pair(port=0)
    check(write_file("detach", "0\n") == 0, "detach refused")
    check(status_line(0) == free_line("hs", 0), "port not free after detach")
    expect_eof(ours)
    check(write_file("detach", "0") == errno.EINVAL, "second detach not EINVAL")
    ss, _ = attached_pair(port=12, speed=5)
    check(write_file("detach", "12") == 0, "ss detach refused")
    expect_eof(ss)
    control.wait_status(12, 4)


def case_peer_close():
    control = Control()
    ours, _ = attached_pair(port=6)
    check(status_line(6).split()[2] == "005", status_line(6))
    ours.close()
    control.wait_status(6, 4)
    check(status_line(6) == free_line("hs", 6), status_line(6))
    # The freed port takes a new device.
    again, _ = attached_pair(port=6)
    again.close()
    control.wait_status(6, 4)


def case_drop():
    control = Control()
    ours, _ = attached_pair(port=4)
    check(control.ask("DROP 4") == "OK", "DROP refused")
    expect_eof(ours)
    check(status_line(4) == free_line("hs", 4), status_line(4))


def case_open_rules():
    def open_errno(name, flags):
        try:
            os.close(os.open(os.path.join(VHCI, name), flags))
            return 0
        except OSError as e:
            return e.errno

    check(open_errno("attach", os.O_RDONLY) == errno.EACCES, "attach readable")
    check(open_errno("detach", os.O_RDWR) == errno.EACCES, "detach readable")
    check(open_errno("status", os.O_WRONLY) == errno.EACCES, "status writable")
    check(open_errno("nports", os.O_WRONLY) == errno.EACCES, "nports writable")
    check(open_errno("newfile", os.O_WRONLY | os.O_CREAT) == errno.EACCES, "create allowed")
    check(os.access(os.path.join(VHCI, "attach"), os.W_OK), "attach not writable for root")
    check(os.access(os.path.join(VHCI, "status"), os.R_OK), "status not readable")
    # fopen("w") truncates first; that must not fail.
    with open(os.path.join(VHCI, "detach"), "wb", buffering=0) as f:
        try:
            f.write(b"5")
            raise AssertionError("detach of a free port accepted")
        except OSError as e:
            check(e.errno == errno.EINVAL, "detach via fopen: %s" % e)
    # Status reads are never stale: read, attach, read again through the same file.
    with open(os.path.join(VHCI, "status")) as f:
        before = f.read()
        ours, _ = attached_pair(port=7)
        f.seek(0)
        after = f.read()
    check(before != after and "hs  0007 005" in after, "stale status read")
    ours.close()
    # Another user gets what sysfs gives it: status readable, attach not writable.
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgid(65534)
            os.setuid(65534)
            ok = (not os.access(os.path.join(VHCI, "attach"), os.W_OK)
                  and os.access(os.path.join(VHCI, "status"), os.R_OK)
                  and open_errno("attach", os.O_WRONLY) == errno.EACCES
                  and read_file("status").startswith(HEADER))
            code = 0 if ok else 3
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0,
          "non-root view wrong (status %d)" % status)


def case_control_protocol():
    control = Control()
    check(control.ask("PING") == "OK", "PING")
    check(control.ask("NOPE").startswith("ERROR"), "unknown request accepted")
    check(control.ask("PORT 16").startswith("ERROR"), "port past the last accepted")
    check(control.ask("READ 0").startswith("ERROR"), "READ of a free port accepted")
    check(control.ask("SEND 0 zz").startswith("ERROR"), "bad hex accepted")
    check(control.ask("USED 0").startswith("ERROR"), "USED of a free port accepted")
    check(control.ask("WAIT 0 5 10") == "TIMEOUT", "WAIT did not time out")
    check(control.ask("PORTS") == "OK " + " ".join("%d:4" % p for p in range(16)), "PORTS")
    # Several requests in one packet get their replies in order.
    control.sock.sendall(b"PING\nPORT 0\n")
    check(control.ask("PING") == "OK", "pipelined 1")


def case_driver_missing():
    # bed --no-vhci
    check(not os.path.exists(DRIVER), DRIVER + " exists")
    check(not os.path.exists(VHCI), VHCI + " exists")
    check(os.listdir("/sys/bus/platform/drivers") == [], "drivers not empty")
    check("VHCI_EMU_CONTROL" not in os.environ, "control socket advertised")


def case_attach_sequence():
    # Several devices on both hub halves at once, as a client attaching many devices.
    control = Control()
    held = []
    for port, speed in ((0, 3), (1, 2), (2, 1), (8, 5), (9, 5)):
        held.append(attached_pair(port=port, speed=speed, devid=port + 4)[0])
    ports = dict(p.split(":") for p in control.ask("PORTS").split()[1:])
    check([k for k, v in ports.items() if v == "5"] == ["0", "1", "2", "8", "9"], ports)
    for s in held:
        s.close()
    for port in (0, 1, 2, 8, 9):
        control.wait_status(port, 4)


def case_parallel_member():
    # One of several beds run at once (parallel_beds.sh): every bed attaches port 0; each
    # must see only its own device while all are attached together.
    barrier, me, count = os.environ["BED_BARRIER"], os.environ["BED_INDEX"], int(
        os.environ["BED_COUNT"])
    control = Control()
    ours, _ = attached_pair(port=0, devid=int(me) + 4)
    open(os.path.join(barrier, "attached." + me), "w").close()
    end = time.monotonic() + DEADLINE_S * 3
    while len([n for n in os.listdir(barrier) if n.startswith("attached.")]) < count:
        check(time.monotonic() < end, "the other beds never attached")
        control.ask("WAIT 1 99 10")  # a short bounded pause between looks
    ports = dict(p.split(":") for p in control.ask("PORTS").split()[1:])
    check([k for k, v in ports.items() if v != "4"] == ["0"], ports)
    check(control.port(0)["devid"] == str(int(me) + 4), "another bed's device here")
    ours.close()
    control.wait_status(0, 4)


class UsbipDevice(threading.Thread):
    """A tiny USB/IP device on our end of an attached socket: answers the enumeration,
    keeps bulk OUT data for bulk IN, and once asked, answers one request with a seqnum
    the host never sent."""

    DEVICE = bytes([18, 1, 0, 2, 0, 0, 0, 64, 0x6b, 0x1d, 4, 1, 0, 1, 0, 0, 0, 1])
    CONFIG = bytes([9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xff, 0, 0, 0,
                    7, 5, 0x81, 2, 0, 2, 0, 7, 5, 0x02, 2, 0, 2, 0])

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.kept = b""
        self.misbehave = False
        self.setups = []

    def recv_exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def reply(self, seq, status, data=b""):
        self.sock.sendall(struct.pack(">IIIIIiiiii8s", 3, seq, 0, 0, 0, status, len(data),
                                      0, 0, 0, b"") + data)

    def run(self):
        try:
            while True:
                cmd, seq, _, direction, ep, _, length = struct.unpack(">IIIIIIi", self.recv_exactly(28))
                rest = self.recv_exactly(20)
                setup = rest[12:20]
                out = self.recv_exactly(length) if direction == 0 and length > 0 else b""
                if cmd != 1:
                    continue
                if self.misbehave:
                    self.reply(seq + 1000, 0)
                    continue
                if ep == 0:
                    self.setups.append(setup.hex())
                    kind, wlen = setup[3], setup[6] | setup[7] << 8
                    if setup[0] == 0x80 and setup[1] == 6 and kind in (1, 2):
                        self.reply(seq, 0, (self.DEVICE if kind == 1 else self.CONFIG)[:wlen])
                    else:
                        self.reply(seq, 0 if setup[1] == 9 else -32)
                elif direction == 0:
                    self.kept += out
                    self.reply_out(seq, len(out))
                else:
                    data, self.kept = self.kept[:length], self.kept[length:]
                    self.reply(seq, 0, data)
        except (EOFError, OSError):
            pass

    def reply_out(self, seq, count):
        self.sock.sendall(struct.pack(">IIIIIiiiii8s", 3, seq, 0, 0, 0, 0, count, 0, 0, 0, b""))


def case_usb_host():
    # With --usb-host the stand-in enumerates the attached device, marks the port used,
    # carries transfers from the control socket, and reports a reply the kernel would
    # refuse as a fault, freeing the port as the kernel does.
    control = Control()
    ours, _ = attached_pair(port=0, devid=6, speed=3)
    device = UsbipDevice(ours)
    device.start()
    control.wait_status(0, 6)
    info = control.ask("DEVICE 0")
    check(info.startswith("OK phase=ready config=1 desc=" + UsbipDevice.DEVICE.hex()), info)
    check(device.setups[:2] == ["8006000100004000", "8006000100001200"], device.setups)
    check(not any(s[2:4] == "05" for s in device.setups), "SET_ADDRESS reached the device")
    out = control.ask("SUBMIT 0 2 out 4 01020304")
    check(out.startswith("OK "), out)
    inn = control.ask("SUBMIT 0 1 in 64")
    check(inn.startswith("OK "), inn)
    r = control.ask("RESULT 0 %s ms=%d" % (inn[3:], DEADLINE_S * 1000))
    check(" status=0 actual=4 " in r and r.endswith("data=01020304"), r)
    check(control.ask("FAULTS") == "OK 0", "faults without cause")
    r = control.ask("BULK 0 2 out 200000 16384 4")
    check(r.startswith("OK bytes=200000 "), r)
    r = control.ask("BULK 0 1 in 200000 16384 4")
    check(r.startswith("OK bytes=200000 "), r)
    device.misbehave = True
    seq = control.ask("SUBMIT 0 1 in 8")
    check(seq.startswith("OK "), seq)
    control.wait_status(0, 4)
    faults = control.ask("FAULTS 0")
    check(faults.startswith("OK 1 | port 0: RET_SUBMIT with unknown seqnum"), faults)
    ours.close()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        print("usage: %s {%s}" % (sys.argv[0], ",".join(sorted(CASES))), file=sys.stderr)
        sys.exit(2)
    try:
        CASES[sys.argv[1]]()
    except AssertionError as e:
        print("FAIL %s: %s" % (sys.argv[1], e), file=sys.stderr)
        sys.exit(1)
    print("PASS %s" % sys.argv[1])
