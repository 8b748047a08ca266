"""Shared helpers for black-box tests of zkcl, run inside a test bed (tools/testbed/bed).

Each test starts the real binary with its own HOME, configuration and log file under a
fresh temporary directory, and waits for conditions with generous deadlines; nothing
sleeps for a fixed time.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEADLINE_S = 30.0
ZKCL = os.environ.get("ZKCL", "zkcl")


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def wait_for(cond, what, deadline=DEADLINE_S, pause=0.02):
    """Polls `cond` until it is true; fails with `what` after `deadline` seconds."""
    end = time.monotonic() + deadline
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(pause)


def timed(fn):
    """(fn(), the seconds it took)."""
    t0 = time.monotonic()
    result = fn()
    return result, time.monotonic() - t0


def busy_bound(control_s, factor=10.0, floor=2.0):
    """A wall-time bound that holds on a busy machine and in a sanitizer build: `factor`
    times a control measured in the same run (the same request without the stress), and
    never below `floor` seconds."""
    return max(floor, factor * control_s)


def free_port():
    """A TCP port free on both IPv6 and IPv4 (the dual-stack socket) right now."""
    import socket as _socket
    with _socket.socket(_socket.AF_INET6, _socket.SOCK_STREAM) as s:
        s.bind(("::", 0))
        return s.getsockname()[1]


def pump(src, dst):
    """Copies what arrives on socket `src` to `dst` until either ends, then shuts both down
    (one direction of a relay)."""
    import socket as _socket
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(_socket.SHUT_RDWR)
        except OSError:
            pass


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Workspace:
    """A temporary HOME with a configuration file and a log file for one client."""

    def __init__(self, config=""):
        self.dir = tempfile.mkdtemp(prefix="zkcl-e2e-")
        os.chmod(self.dir, 0o755)
        self.config = os.path.join(self.dir, "zkcl.ini")
        self.log = os.path.join(self.dir, "zkcl.log")
        with open(self.config, "w") as f:
            f.write(config)
        self.env = dict(os.environ, HOME=self.dir)

    def log_text(self):
        return read_text(self.log)

    def wait_log(self, text, deadline=DEADLINE_S):
        wait_for(lambda: text in self.log_text(), "log line %r; log so far:\n%s" % (text, self.log_text()),
                 deadline)

    def start(self, *args, log=True, **kw):
        """Starts the client; its standard streams are pipes unless `kw` says otherwise."""
        argv = [ZKCL]
        if log:
            argv += ["-l", self.log, "-c", self.config]
        argv += list(args)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        return subprocess.Popen(argv, env=self.env, **kw)

    def run(self, *args, timeout=DEADLINE_S, log=False, **kw):
        argv = [ZKCL]
        if log:
            argv += ["-l", self.log, "-c", self.config]
        argv += list(args)
        return subprocess.run(argv, env=self.env, capture_output=True, timeout=timeout, **kw)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def stop(proc, sig=signal.SIGTERM, deadline=DEADLINE_S):
    """Signals `proc` and waits for it; returns its exit status."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        return proc.wait(timeout=deadline)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("process %d did not end after signal %d" % (proc.pid, sig))


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A process reaped between the open and the read gives ESRCH at the read.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split()[2] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def run_cases(cases):
    """Runs the case named by argv[1] from the dict `cases`; exit 0 on success."""
    name = sys.argv[1]
    try:
        cases[name]()
    except AssertionError as e:
        print("FAIL %s: %s" % (name, e))
        sys.exit(1)
    print("PASS %s" % name)


# ---- the command channel -----------------------------------------------------------------

REQUEST_FIFO = "/tmp/zkclient"
RESPONSE_FIFO = "/tmp/zkclient_response"
SOCKET_DIR = "/tmp/zkclient_ipc"
SOCKET_PATH = SOCKET_DIR + "/socket"
CHANNEL_PATHS = (REQUEST_FIFO, RESPONSE_FIFO, SOCKET_DIR)


def control(command, env=None, argv0=None, timeout=DEADLINE_S):
    """`zkcl -t COMMAND`: returns (exit status, standard output as text)."""
    r = subprocess.run([argv0 or ZKCL, "-t", command], executable=ZKCL, env=env, capture_output=True,
                       timeout=timeout)
    return r.returncode, r.stdout.decode("utf-8", errors="replace")


def socket_request(text, timeout=DEADLINE_S):
    """One request over the unix socket (ended by 0x04); the reply is what arrives until close.
    `text` may be bytes, sent as they are."""
    import socket as _socket
    s = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(SOCKET_PATH)
        s.sendall((text if isinstance(text, bytes) else text.encode("utf-8")) + b"\x04")
        out = b""
        while True:
            b = s.recv(65536)
            if not b:
                return out.decode("utf-8", errors="replace")
            out += b
    finally:
        s.close()


def wait_channel(env=None):
    """Waits until a running client answers on both transports."""
    wait_for(lambda: control("IS SERVICE", env)[0] == 0, "the FIFO pair to answer")
    wait_for(lambda: os.path.exists(SOCKET_PATH), "the command socket")


def zkcl_processes():
    """Pids of every zkcl process in this bed, zombies included."""
    out = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/comm" % pid) as f:
                    if f.read().strip() == os.path.basename(ZKCL)[:15]:
                        out.append(int(pid))
            except OSError:
                pass
    return out


class FakeChannel:
    """Plays the running client's side of the FIFO pair: records each request and
    answers it from `replies` (a dict request -> reply, or a function); a reply of None
    is never written, so the asking client runs into its wait. Like the real server it
    listens for the next request only after a reply is out, `reopen_delay` seconds later
    (a busy server)."""

    def __init__(self, replies, reopen_delay=0.0):
        import threading
        self.replies = replies
        self.reopen_delay = reopen_delay
        self.requests = []
        for path in (REQUEST_FIFO, RESPONSE_FIFO):
            os.mkfifo(path, 0o600)
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            with open(REQUEST_FIFO, "rb") as f:  # blocks until a writer comes
                data = f.read()
            if self.stopping:
                return
            request = data.decode("utf-8", errors="replace").rstrip("\n")
            self.requests.append(request)
            reply = self.replies(request) if callable(self.replies) else self.replies.get(request)
            if reply is None:
                continue
            fd = os.open(RESPONSE_FIFO, os.O_WRONLY)  # the client opens it after writing
            try:
                os.write(fd, reply.encode("utf-8") + b"\x01")
            finally:
                os.close(fd)
            if self.reopen_delay:
                time.sleep(self.reopen_delay)

    def stop(self):
        self.stopping = True
        try:  # wakes the thread out of its open
            fd = os.open(REQUEST_FIFO, os.O_WRONLY | os.O_NONBLOCK)
            os.close(fd)
        except OSError:
            pass
        self.thread.join(DEADLINE_S)
        for path in (REQUEST_FIFO, RESPONSE_FIFO):
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass


# ---- the hub simulator -------------------------------------------------------------------

HUBSIM = os.environ.get("HUBSIM", "hubsim")


class HubSim:
    """tools/hubsim on loopback: commands through a pipe to its standard input (each
    answered on its standard output), what it received in its log file.

    `setup` are commands applied before the first client can log in."""

    def __init__(self, work_dir, name="hub", setup=()):
        self.log = os.path.join(work_dir, name + ".log")
        argv = [HUBSIM, "--log", self.log]
        if setup:
            argv += ["--config", "; ".join(setup)]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        check(line.startswith("PORT "), "hubsim did not start: %r" % line)
        self.port = int(line.split()[1])
        self.address = "127.0.0.1:%d" % self.port

    def command(self, line):
        """Runs one command; returns its answer ("OK ..." or "ERR ...")."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n")

    def lines(self, start=""):
        return [l for l in read_text(self.log).splitlines() if l.startswith(start)]

    def wait_line(self, start, what=None, deadline=DEADLINE_S):
        return wait_for(lambda: self.lines(start), what or ("hubsim log line " + start), deadline)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(DEADLINE_S)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


# ---- the vhci_hcd stand-in ---------------------------------------------------------------

PORT_FREE, PORT_ATTACHED, PORT_IN_USE = 4, 5, 6


class StandIn:
    """The stand-in's control socket ($VHCI_EMU_CONTROL; protocol in
    tools/vhci-emu/ControlServer.h): a line out, a line back."""

    def __init__(self):
        import socket as _socket
        path = os.environ.get("VHCI_EMU_CONTROL")
        check(path, "not in a test bed with the stand-in (no VHCI_EMU_CONTROL)")
        self.sock = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
        self.sock.settimeout(DEADLINE_S + 30)
        self.sock.connect(path)
        self.buf = b""

    def ask(self, line):
        self.sock.sendall(line.encode() + b"\n")
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the stand-in's control socket closed")
            self.buf += chunk
        reply, self.buf = self.buf.split(b"\n", 1)
        return reply.decode()

    def ports(self):
        """{port: status} of every port."""
        reply = self.ask("PORTS")
        check(reply.startswith("OK"), reply)
        return {int(p): int(s) for p, s in (w.split(":") for w in reply.split()[1:])}

    def busy_ports(self):
        return [p for p, s in self.ports().items() if s != PORT_FREE]

    def wait_status(self, port, status, deadline=DEADLINE_S):
        reply = self.ask("WAIT %d %d %d" % (port, status, int(deadline * 1000)))
        check(reply == "OK", "port %d never reached status %d: %s" % (port, status, reply))

    def wait_attached(self, deadline=DEADLINE_S):
        """Waits until exactly one port is taken; returns its number."""
        busy = wait_for(self.busy_ports, "a port to be attached", deadline)
        check(len(busy) == 1, "more than one port taken: %r" % busy)
        return busy[0]

    def wait_all_free(self, deadline=DEADLINE_S):
        wait_for(lambda: not self.busy_ports(), "every port to be free; ports %r" % self.ports(), deadline)

    def device(self, port, deadline=DEADLINE_S):
        """Waits for the stand-in's enumeration of the device at `port`; returns its fields."""
        reply = self.ask("ENUMWAIT %d ms=%d" % (port, int(deadline * 1000)))
        check(reply.startswith("OK"), "enumeration of port %d: %s" % (port, reply))
        reply = self.ask("DEVICE %d" % port)
        check(reply.startswith("OK "), reply)
        return dict(kv.split("=", 1) for kv in reply.split()[1:])

    def close(self):
        self.sock.close()
