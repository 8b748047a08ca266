"""Small helpers for the data-path tests and the benchmark, inside a test bed: the
stand-in's control socket, a hub simulator driven through its standard input, and a
client bound to simulator devices. Every wait has a deadline; nothing sleeps blind."""
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from zkcl_e2e import DEADLINE_S, Workspace, check, stop, wait_for  # noqa: E402

HUBSIM = os.environ.get("HUBSIM", "hubsim")


def fields(reply):
    """The key=value words of a reply line as a dict."""
    out = {}
    for w in reply.split():
        k, eq, v = w.partition("=")
        if eq:
            out[k] = v
    return out


class Emu:
    """One connection to the stand-in's control socket: a line out, a line back."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(os.environ["VHCI_EMU_CONTROL"])
        self.buf = b""

    def send_lines(self, lines):
        self.sock.sendall("".join(l + "\n" for l in lines).encode())

    def read_line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise AssertionError("stand-in closed its control socket")
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line.decode()

    def ask(self, line):
        self.send_lines([line])
        return self.read_line()

    def ok(self, line):
        r = self.ask(line)
        check(r.startswith("OK"), "%s -> %s" % (line, r))
        return r

    def ports(self):
        """{port: status} of every port."""
        out = {}
        for w in self.ok("PORTS").split()[1:]:
            p, _, s = w.partition(":")
            out[int(p)] = int(s)
        return out

    def used_ports(self):
        return sorted(p for p, s in self.ports().items() if s != 4)

    def faults(self):
        return self.ok("FAULTS")

    def check_no_faults(self):
        r = self.faults()
        check(r.split()[1] == "0", "the stand-in caught faults: " + r)

    def bulk(self, port, ep, direction, total, size, depth, ms=20000):
        r = self.ok("BULK %d %d %s %d %d %d ms=%d" % (port, ep, direction, total, size, depth, ms))
        f = fields(r)
        check(int(f["bytes"]) == total, "BULK moved %s of %d bytes: %s" % (f["bytes"], total, r))
        return f

    def close(self):
        self.sock.close()


class Hub:
    """A hub simulator on an ephemeral loopback port, commands through its stdin."""

    def __init__(self, work_dir, config, args=()):
        self.log = os.path.join(work_dir, "hub.log")
        self.proc = subprocess.Popen([HUBSIM, "--port", "0", "--log", self.log, "--config", config] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.proc.stdout.readline()
        check(line.startswith("PORT "), "hubsim did not start: %r" % line)
        self.port = int(line.split()[1])

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout=DEADLINE_S)
            except subprocess.TimeoutExpired:
                self.kill()


def device_config(address, kind="loopback", extra=""):
    return ("usbdev add kind=%s address=%d %s; device address=%d vid=0x1234 pid=0x%04x product=Dev%d state=1"
            % (kind, address, extra, address, 0x5600 + address, address))


class Rig:
    """zkcl (daemon in the foreground) connected to one hub simulator with devices."""

    def __init__(self, devices, hub_extra="", hub_args=(), env=None):
        self.ws = Workspace()
        self.ws.env.update(env or {})
        cfg = "set name=simhub hostname=simhub" + "".join("; " + device_config(*d) for d in devices)
        if hub_extra:
            cfg += "; " + hub_extra
        self.hub = Hub(self.ws.dir, cfg, hub_args)
        with open(self.ws.config, "w") as f:
            f.write("[Settings]\nManualHubs=127.0.0.1:%d\n" % self.hub.port)
        self.zkcl = self.ws.start()
        self.emu = Emu()

    def command(self, text):
        r = self.ws.run("-t", text)
        return r.returncode, (r.stdout + r.stderr).decode(errors="replace")

    def use(self, address, deadline=DEADLINE_S):
        """Asks the client to use simhub.<address>; returns the stand-in port it lands on
        once the stand-in has enumerated it."""
        before = set(self.emu.used_ports())
        wait_for(lambda: self.command("USE,simhub.%d" % address)[0] == 0,
                 "USE of simhub.%d answered OK" % address, deadline, pause=0.2)
        new = wait_for(lambda: sorted(set(self.emu.used_ports()) - before),
                       "device %d attached at the stand-in" % address, deadline)
        port = new[0]
        r = self.emu.ok("ENUMWAIT %d ms=%d" % (port, int(deadline * 1000)))
        check("phase=ready" in r, "device %d not enumerated: %s / %s" % (address, r, self.emu.ask("DEVICE %d" % port)))
        return port

    def wait_detached(self, port, deadline=DEADLINE_S):
        r = self.emu.ask("WAIT %d 4 %d" % (port, int(deadline * 1000)))
        check(r == "OK", "port %d still attached (%s); log:\n%s" % (port, r, self.ws.log_text()[-3000:]))

    def close(self):
        try:
            if self.zkcl.poll() is None:
                self.command("EXIT")
                stop(self.zkcl)
        finally:
            self.hub.stop()
            self.emu.close()
            self.ws.cleanup()


def memory_mb(pid, field="VmRSS"):
    """A memory figure of process `pid` from /proc in MB: VmRSS now, VmHWM its peak."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def small_quarantine():
    """The environment for a client whose memory a test measures: a sanitizer build keeps
    a quarantine of freed blocks (256 MB by default) that would hide what the code holds."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=16"}


def sanitized_build(path):
    """True when `path` is linked with a sanitizer runtime (slower by an order of magnitude)."""
    try:
        out = subprocess.run(["ldd", path], capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    return "libasan" in out or "libubsan" in out or "libtsan" in out


def monotonic_ms():
    return int(time.monotonic() * 1000)
