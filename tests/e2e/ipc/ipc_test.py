#!/usr/bin/python3
"""Black-box tests of the command channel, run inside a test bed as root.

usage: ipc_test.py ZKCL CASE
"""
import ctypes
import os
import socket
import stat
import subprocess
import sys
import tempfile
import time

REQ = "/tmp/zkclient"
RESP = "/tmp/zkclient_response"
SOCK_DIR = "/tmp/zkclient_ipc"
SOCK = SOCK_DIR + "/socket"
OTHER = 4321
SKIP = 77

zkcl = sys.argv[1]
home = tempfile.mkdtemp()
log = os.path.join(home, "log.txt")
env = dict(os.environ, HOME=home)


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def wait_for(pred, what, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.02)
    fail("timed out waiting for " + what)


def log_text():
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def start():
    p = subprocess.Popen([zkcl, "-l", log, "-c", os.path.join(home, "z.ini")], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: "IPC available at" in log_text() or "IPC Server" in log_text() or p.poll() is not None,
             "the client's start")
    return p


def ready():
    """Waits until both transports answer (the server threads open them after the start line)."""
    wait_for(lambda: t("IS SERVICE")[0] == 0, "the FIFO pair")
    wait_for(lambda: os.path.exists(SOCK), "the socket")


def stop(p):
    if p.poll() is None:
        p.terminate()
    try:
        p.wait(30)
    except subprocess.TimeoutExpired:
        p.kill()
        fail("client did not exit on SIGTERM")


def t(command):
    r = subprocess.run([zkcl, "-t", command], env=env, capture_output=True, timeout=30)
    return r.returncode, r.stdout.decode("utf-8")


def sock_request(data, timeout=10):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(SOCK)
    s.sendall(data)
    out = b""
    while True:
        b = s.recv(4096)
        if not b:
            break
        out += b
    s.close()
    return out


def as_other(*argv):
    return subprocess.run(["setpriv", "--reuid", str(OTHER), "--regid", str(OTHER), "--clear-groups"] + list(argv),
                          capture_output=True, timeout=30)


def expect(got, want, what):
    if got != want:
        fail("%s: got %r, want %r" % (what, got, want))


def case_channel():
    p = start()
    ready()
    st = os.lstat(SOCK_DIR)
    expect(oct(st.st_mode & 0o777), oct(0o700), "socket directory mode")
    for path in (REQ, RESP):
        expect(oct(os.lstat(path).st_mode & 0o777), oct(0o600), path + " mode")
    expect(t("VERSION"), (0, "5.5.3\n"), "VERSION over the FIFO")
    expect(t("is service"), (0, "FALSE\n"), "IS SERVICE over the FIFO")
    rc, out = t("HELP")
    if rc != 0 or not out.startswith("\nHarrowmere (v5.5.3) API commands"):
        fail("HELP over the FIFO: %r" % out[:80])
    expect(t("nosuch"), (2, 'ERROR: Unknown IPC request "nosuch"\n'), "unknown over the FIFO")
    expect(sock_request(b"VERSION\x04"), b"5.5.3", "VERSION over the socket")
    expect(sock_request(b"IS SERVICE\x04"), b"FALSE", "IS SERVICE over the socket")
    if not sock_request(b"HELP\x04").startswith(b"\nHarrowmere (v5.5.3)"):
        fail("HELP over the socket")
    # The socket request is decoded as UTF-8 as a whole.
    expect(sock_request("nösuch\x04".encode()), 'ERROR: Unknown IPC request "nösuch"'.encode(),
           "unknown over the socket")
    expect(sock_request("CONFIG_WRITE_STRING,/T/Name,Zürich\x04".encode()), b"OK", "write over the socket")
    expect(t("CONFIG_READ_STRING,/T/Name"), (0, "Zürich\n"), "read back over the FIFO")
    # A peer that closes before the end byte gets nothing and nothing runs.
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(SOCK)
    s.sendall(b"CONFIG_WRITE_STRING,/T/Name,never")
    s.close()
    expect(t("CONFIG_READ_STRING,/T/Name"), (0, "Zürich\n"), "nothing ran for a cut request")
    expect(t("EXIT"), (0, "OK\n"), "EXIT")
    p.wait(30)
    for path in (REQ, RESP, SOCK_DIR):
        if os.path.lexists(path):
            fail(path + " left after exit")


def case_stale_reply():
    p = start()
    ready()
    # A client that writes a request and gives up before reading the reply.
    opened = []

    def open_request():
        try:
            opened.append(os.open(REQ, os.O_WRONLY | os.O_NONBLOCK))
            return True
        except OSError:  # the server thread is between two requests
            return False
    wait_for(open_request, "the request FIFO's reader")
    fd = opened[0]
    os.write(fd, b"VERSION")
    os.close(fd)
    wait_for(lambda: "dropped a reply" in log_text(), "the dropped reply")
    expect(t("IS SERVICE"), (0, "FALSE\n"), "the next client's own reply")
    stop(p)


def mkfifo_as_other(path, mode):
    r = as_other("mkfifo", "-m", mode, path)
    if r.returncode != 0:
        print("cannot create a FIFO as another user:", r.stderr.decode())
        sys.exit(SKIP)


def link_to_fifo(path):
    target = os.path.join(home, "target")
    os.mkfifo(target, 0o600)
    os.symlink(target, path)


def link_to_file(path):
    target = os.path.join(home, "target")
    with open(target, "w") as f:
        f.write("keep")
    os.symlink(target, path)


def file_of_other(path):
    with open(path, "w") as f:
        f.write("planted")
    os.chown(path, OTHER, OTHER)


def dir_of_other(path):
    os.mkdir(path, 0o755)
    os.chown(path, OTHER, OTHER)


def own_dir_open_to_all(path):
    os.mkdir(path)
    os.chmod(path, 0o777)


def case_premade_paths():
    """Whatever waits at a channel path before the start is taken back (ours) or replaced
    without following links; the client then has its whole channel."""
    table = [
        (REQ, "a regular file of another user", file_of_other),
        (REQ, "a FIFO of another user", lambda p: mkfifo_as_other(p, "0600")),
        (REQ, "our FIFO with mode 0644", lambda p: (os.mkfifo(p), os.chmod(p, 0o644))),
        (REQ, "a directory of another user", dir_of_other),
        (REQ, "a symbolic link to a FIFO", link_to_fifo),
        (RESP, "a FIFO of another user open to all", lambda p: mkfifo_as_other(p, "0666")),
        (RESP, "our FIFO with mode 0644", lambda p: (os.mkfifo(p), os.chmod(p, 0o644))),
        (RESP, "a symbolic link to a file", link_to_file),
        (RESP, "a regular file of ours", lambda p: open(p, "w").close()),
        (SOCK_DIR, "a directory of another user", dir_of_other),
        (SOCK_DIR, "our directory open to all", own_dir_open_to_all),
        (SOCK_DIR, "a regular file of another user", file_of_other),
        (SOCK_DIR, "a symbolic link to a directory", lambda p: os.symlink(home, p)),
    ]
    for path, what, make in table:
        for leftover in (os.path.join(home, "target"), log):
            if os.path.lexists(leftover):
                os.unlink(leftover)
        make(path)
        p = start()
        try:
            if p.poll() is not None:
                fail("%s at %s: the client ended with %s" % (what, path, p.returncode))
            ready()
            expect(t("VERSION"), (0, "5.5.3\n"), "%s at %s: VERSION over the FIFO" % (what, path))
            expect(sock_request(b"VERSION\x04"), b"5.5.3", "%s at %s: VERSION over the socket" % (what, path))
            for mine, kind, mode in ((REQ, stat.S_IFIFO, 0o600), (RESP, stat.S_IFIFO, 0o600),
                                     (SOCK_DIR, stat.S_IFDIR, 0o700)):
                st = os.lstat(mine)
                expect((stat.S_IFMT(st.st_mode), st.st_uid, oct(st.st_mode & 0o7777)), (kind, 0, oct(mode)),
                       "%s at %s: what is at %s" % (what, path, mine))
            target = os.path.join(home, "target")
            if os.path.lexists(target) and os.path.isfile(target):
                expect(open(target).read(), "keep", "%s: the link's target" % what)
            if not os.path.isdir(home):
                fail("%s: the directory a link pointed to is gone" % what)
        finally:
            stop(p)
        for mine in (REQ, RESP, SOCK_DIR):
            if os.path.lexists(mine):
                fail("%s at %s: %s left after the exit" % (what, path, mine))


def case_reader_of_open_fifo():
    """Another user who opened our FIFOs while their mode let them reads neither the
    requests nor the replies once the client runs."""
    for path in (REQ, RESP):
        os.mkfifo(path)
        os.chmod(path, 0o644)
    spy = subprocess.Popen(
        ["setpriv", "--reuid", str(OTHER), "--regid", str(OTHER), "--clear-groups", "/usr/bin/python3", "-c",
         "import os,sys,time\n"
         "fds=[os.open(p, os.O_RDONLY|os.O_NONBLOCK) for p in sys.argv[1:]]\n"
         "print('open', flush=True)\n"
         "got=b''\n"
         "while not sys.stdin.readable() or True:\n"
         " for fd in fds:\n"
         "  try: got+=os.read(fd, 65536)\n"
         "  except BlockingIOError: pass\n"
         " if os.path.exists('/tmp/spy-stop'): break\n"
         " time.sleep(0.001)\n"
         "print(repr(got), flush=True)\n", REQ, RESP],
        stdout=subprocess.PIPE, text=True)
    try:
        expect(spy.stdout.readline(), "open\n", "the spy's open")
        p = start()
        ready()
        for i in range(10):
            expect(t("CONFIG_READ_STRING,/T/Absent,secret-%d" % i), (0, "secret-%d\n" % i), "reply %d" % i)
        stop(p)
    finally:
        open("/tmp/spy-stop", "w").close()
        out, _ = spy.communicate(timeout=30)
    expect(out, "b''\n", "what the spy read")


def case_unusable_path():
    """A path that cannot be had (another user's directory with something in it) ends the
    start with status 1 and says which path and what is there; nothing is left running."""
    for path in (REQ, SOCK_DIR):
        dir_of_other(path)
        with open(os.path.join(path, "inside"), "w") as f:
            f.write("x")
        try:
            r = subprocess.run([zkcl, "-l", log, "-c", os.path.join(home, "z.ini")], env=env, capture_output=True,
                               timeout=30)
        except subprocess.TimeoutExpired:
            fail("the client runs on without its channel at %s" % path)
        out = r.stdout.decode()
        expect(r.returncode, 1, "status of a start without its channel at %s" % path)
        want = "cannot use %s: a directory of user %d with mode 0755 is there and cannot be removed" % (path, OTHER)
        if want not in out:
            fail("the start's message %r lacks %r" % (out, want))
        expect(sorted(os.listdir(path)), ["inside"], "the other user's directory is left as it was")
        for mine in (REQ, RESP, SOCK_DIR):
            if mine != path and os.path.lexists(mine):
                fail("%s left behind by the failed start" % mine)
        os.unlink(os.path.join(path, "inside"))
        os.rmdir(path)


def as_foreign_peer(body):
    """Forks a process whose socket credentials are another user's (effective uid OTHER)
    but which may still reach the owner-only socket (file-system uid root); it runs
    `body` and exits with its result. Returns its pid."""
    pid = os.fork()
    if pid == 0:
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            os.setresuid(0, OTHER, 0)
            libc.setfsuid(0)
            os._exit(body())
        except BaseException as e:  # noqa
            print("child:", e)
            os._exit(2)
    return pid


def case_foreign_socket_client():
    p = start()
    ready()
    # Another user cannot even reach the socket in its owner-only directory...
    code = ("import socket,sys\ns=socket.socket(socket.AF_UNIX)\n"
            "try:\n s.connect(%r)\nexcept PermissionError:\n sys.exit(3)\n"
            "s.sendall(b'VERSION\\x04'); sys.exit(4 if s.recv(100) else 5)\n" % SOCK)
    r = as_other("/usr/bin/python3", "-c", code)
    expect(r.returncode, 3, "another user's connect")
    # ...and one that gets through anyway (file-system identity root, effective uid
    # another user's) is refused by its credentials.
    def ask():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(SOCK)
        try:
            s.sendall(b"VERSION\x04")
            data = s.recv(100)
        except (ConnectionResetError, BrokenPipeError):
            data = b""  # closed on us: nothing was answered
        return 0 if data == b"" else 1
    pid = as_foreign_peer(ask)
    _, status = os.waitpid(pid, 0)
    expect(os.waitstatus_to_exitcode(status), 0, "a foreign peer gets nothing")
    wait_for(lambda: "refused a socket client of user %d" % OTHER in log_text(), "the refusal record")
    expect(sock_request(b"VERSION\x04"), b"5.5.3", "our own user still served")
    stop(p)


def connect_for(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(SOCK)
        except OSError:
            pass
        s.close()
    return 0


def case_refusal_flood():
    """Another user's connect flood neither fills the log nor delays the owner's requests."""
    p = start()
    ready()
    size_before = os.path.getsize(log)
    flooders = [as_foreign_peer(lambda: connect_for(4)) for _ in range(2)]
    time.sleep(1)  # the flood runs
    t0 = time.monotonic()
    expect(t("VERSION"), (0, "5.5.3\n"), "VERSION during the flood")
    during = time.monotonic() - t0
    for pid in flooders:
        _, status = os.waitpid(pid, 0)
        expect(os.waitstatus_to_exitcode(status), 0, "the flood ran")
    t0 = time.monotonic()
    rc, out = t("LIST")
    after = time.monotonic() - t0
    if rc != 0 or "available devices" not in out:
        fail("LIST after the flood: %d %r" % (rc, out))
    if during > 1.0 or after > 1.0:
        fail("the owner's requests waited %.2f s during and %.2f s after the flood" % (during, after))
    grown = os.path.getsize(log) - size_before
    print("VERSION during the flood %.3f s, LIST after %.3f s, log grown %d bytes" % (during, after, grown))
    if grown >= 200 * 1024:
        fail("the log grew by %d bytes" % grown)
    # The refusals are counted, not forgotten: a summary follows within the interval.
    wait_for(lambda: "more socket clients of other users in the last 10 s" in log_text(), "the summary", 30)
    expect(sock_request(b"VERSION\x04"), b"5.5.3", "our own user still served")
    stop(p)


def run_parallel(commands):
    procs = [subprocess.Popen([zkcl, "-t", c], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for c in commands]
    return [(q.wait(60), q.stdout.read().decode("utf-8", "replace")) for q in procs]


def case_parallel_control():
    """Parallel `-t` calls each get their own reply, whole: none glued, swapped or lost."""
    p = start()
    ready()
    for rnd in range(3):
        commands, want = [], []
        for i in range(30):
            if i % 2:
                commands.append("VERSION")
                want.append((0, "5.5.3\n"))
            else:  # a reply that only this caller can expect
                commands.append("CONFIG_READ_STRING,/T/Absent,caller-%d-%d" % (rnd, i))
                want.append((0, "caller-%d-%d\n" % (rnd, i)))
        got = run_parallel(commands)
        wrong = [(c, g) for c, g, w in zip(commands, got, want) if g != w]
        if wrong:
            fail("round %d: %d of 30 replies wrong, e.g. %r" % (rnd, len(wrong), wrong[:3]))
    stop(p)


def raw_fifo_request(data):
    """A script's exchange on the FIFO pair (no turn taken): returns the reply bytes."""
    fd = None
    end = time.monotonic() + 20
    while fd is None:
        try:
            fd = os.open(REQ, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            if time.monotonic() > end:
                fail("the server never listened")
            time.sleep(0.01)
    os.set_blocking(fd, True)
    try:
        os.write(fd, data)
    except BrokenPipeError:
        pass  # the server stopped reading: too long
    os.close(fd)
    with open(RESP, "rb") as f:
        return f.read()


def case_oversize_request():
    """A request the channel cannot take whole is never run, not even in part."""
    p = start()
    ready()
    prefix = "CONFIG_WRITE_STRING,/T/Big,"
    limit = 65534
    # One byte over: refused before anything is sent.
    value = "x" * (limit + 1 - len(prefix))
    r = subprocess.run([zkcl, "-t", prefix + value], env=env, capture_output=True, timeout=30)
    expect((r.returncode, r.stdout), (2, b"ERROR: request too long\n"), "-t one byte over")
    # Several bytes per character count as bytes.
    value = "\u00e9" * ((limit + 2 - len(prefix)) // 2)
    r = subprocess.run([zkcl, "-t", prefix + value], env=env, capture_output=True, timeout=30)
    expect((r.returncode, r.stdout), (2, b"ERROR: request too long\n"), "-t over in UTF-8 bytes")
    expect(t("CONFIG_READ_STRING,/T/Big,unset"), (0, "unset\n"), "nothing stored by the refused requests")
    # A script writing straight into the FIFO is answered with the error and nothing runs.
    reply = raw_fifo_request((prefix + "y" * 70000 + "\n").encode())
    expect(reply, b"ERROR: request too long\x01", "a long line from a script")
    expect(t("CONFIG_READ_STRING,/T/Big,unset"), (0, "unset\n"), "nothing stored by the long line")
    # ...and over the socket likewise.
    expect(sock_request((prefix + "z" * 70000).encode() + b"\x04"), b"ERROR: request too long", "over the socket")
    expect(t("CONFIG_READ_STRING,/T/Big,unset"), (0, "unset\n"), "nothing stored over the socket")
    # Exactly the limit still goes through whole.
    value = "w" * (limit - len(prefix))
    rc, out = t(prefix + value)
    expect((rc, out), (0, "OK\n"), "-t at the limit")
    rc, out = t("CONFIG_READ_STRING,/T/Big")
    expect((rc, len(out)), (0, len(value) + 1), "the value at the limit, whole")
    stop(p)


def case_cut_line():
    """A writer that stops mid-line (and closes much later) has its part-line dropped."""
    p = start()
    ready()
    fd = None
    while fd is None:
        try:
            fd = os.open(REQ, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            time.sleep(0.01)
    os.write(fd, b"CONFIG_WRITE_STRING,/T/Cut,half")
    wait_for(lambda: "dropped a request cut off after 31 bytes" in log_text(), "the dropped part-line", 30)
    os.close(fd)
    expect(t("CONFIG_READ_STRING,/T/Cut,unset"), (0, "unset\n"), "the part-line did not run")
    stop(p)


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def case_idle_socket_clients():
    """Idle socket clients cannot take a thread each without limit nor hold a place for
    ever; the owner is still answered."""
    p = start()
    ready()
    base = thread_count(p.pid)
    clients = []
    for _ in range(100):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(SOCK)  # blocking: waits while the backlog is full
        clients.append(s)
    t0 = time.monotonic()
    expect(t("LIST")[0], 0, "LIST over the FIFO with 100 idle socket clients")
    if time.monotonic() - t0 > 1.0:
        fail("LIST took %.2f s" % (time.monotonic() - t0))
    if thread_count(p.pid) > base + 32:
        fail("%d threads for 100 idle clients (%d before)" % (thread_count(p.pid), base))

    def closed(s):
        s.settimeout(0.05)
        try:
            return s.recv(1) == b""
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
    # Those over the limit are closed at once...
    wait_for(lambda: sum(1 for s in clients if closed(s)) >= 68, "the clients over the limit to be closed", 10)
    # ...the others after their time to send a request.
    wait_for(lambda: all(closed(s) for s in clients), "the idle clients to be closed", 40)
    for s in clients:
        s.close()
    expect(sock_request(b"VERSION\x04"), b"5.5.3", "a socket request after the idle clients")
    expect(t("LIST")[0], 0, "LIST after the idle clients")
    stop(p)


def case_permission_text():
    """A user who may not open the FIFO is told so, not that the client is dead."""
    p = start()
    ready()
    r = as_other(zkcl, "-t", "LIST")
    expect((r.returncode, r.stdout.decode()),
           (2, "Permission denied on %s: run as root or as the client's user\n" % REQ), "-t as another user")
    stop(p)
    # A FIFO left behind by a client that is gone, for its own user.
    os.mkfifo(REQ, 0o600)
    os.mkfifo(RESP, 0o600)
    expect(t("LIST"), (2, "No response from IPC server\n"), "-t to a dead client")


cases = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}
if len(sys.argv) != 3 or sys.argv[2] not in cases:
    print(__doc__)
    sys.exit(2)
cases[sys.argv[2]]()
print("PASS")
