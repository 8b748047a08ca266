#!/usr/bin/python3
"""Black-box tests of the command channel, run inside a test bed as root.

usage: ipc_test.py CASE (zkcl through $ZKCL)
"""
import ctypes
import os
import select
import socket
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from zkcl_e2e import (REQUEST_FIFO, RESPONSE_FIFO, SOCKET_DIR, SOCKET_PATH, ZKCL, Workspace, busy_bound,  # noqa: E402
                      check, control, run_cases, socket_request, stop, timed, wait_channel, wait_for)

OTHER = 4321
SKIP = 77

ws = Workspace()
home = ws.dir


def start():
    p = ws.start(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: "IPC available at" in ws.log_text() or "IPC Server" in ws.log_text() or p.poll() is not None,
             "the client's start")
    return p


def ready():
    """Waits until both transports answer (the server threads open them after the start line)."""
    wait_channel(ws.env)


def t(command):
    return control(command, ws.env)


def as_user(uid, *argv):
    return ["setpriv", "--reuid", str(uid), "--regid", str(uid), "--clear-groups"] + list(argv)


def as_other(*argv):
    return subprocess.run(as_user(OTHER, *argv), capture_output=True, timeout=30)


def python_as(uid, code, *args):
    """Runs `code` as user `uid`, its standard output a text pipe."""
    return subprocess.Popen(as_user(uid, "/usr/bin/python3", "-c", code, *args), stdout=subprocess.PIPE, text=True)


def expect(got, want, what):
    check(got == want, "%s: got %r, want %r" % (what, got, want))


def case_channel():
    p = start()
    ready()
    st = os.lstat(SOCKET_DIR)
    expect(oct(st.st_mode & 0o777), oct(0o700), "socket directory mode")
    for path in (REQUEST_FIFO, RESPONSE_FIFO):
        expect(oct(os.lstat(path).st_mode & 0o777), oct(0o600), path + " mode")
    expect(t("VERSION"), (0, "5.5.3\n"), "VERSION over the FIFO")
    expect(t("is service"), (0, "FALSE\n"), "IS SERVICE over the FIFO")
    rc, out = t("HELP")
    check(rc == 0 and out.startswith("\nHarrowmere (v5.5.3) API commands"), "HELP over the FIFO: %r" % out[:80])
    expect(t("nosuch"), (2, 'ERROR: Unknown IPC request "nosuch"\n'), "unknown over the FIFO")
    expect(socket_request("VERSION"), "5.5.3", "VERSION over the socket")
    expect(socket_request("IS SERVICE"), "FALSE", "IS SERVICE over the socket")
    check(socket_request("HELP").startswith("\nHarrowmere (v5.5.3)"), "HELP over the socket")
    # The socket request is decoded as UTF-8 as a whole.
    expect(socket_request("nösuch"), 'ERROR: Unknown IPC request "nösuch"', "unknown over the socket")
    expect(socket_request("CONFIG_WRITE_STRING,/T/Name,Zürich"), "OK", "write over the socket")
    expect(t("CONFIG_READ_STRING,/T/Name"), (0, "Zürich\n"), "read back over the FIFO")
    # A peer that closes before the end byte gets nothing and nothing runs.
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(SOCKET_PATH)
    s.sendall(b"CONFIG_WRITE_STRING,/T/Name,never")
    s.close()
    expect(t("CONFIG_READ_STRING,/T/Name"), (0, "Zürich\n"), "nothing ran for a cut request")
    expect(t("EXIT"), (0, "OK\n"), "EXIT")
    p.wait(30)
    for path in (REQUEST_FIFO, RESPONSE_FIFO, SOCKET_DIR):
        check(not os.path.lexists(path), path + " left after exit")


def case_stale_reply():
    p = start()
    ready()
    # A client that writes a request and gives up before reading the reply.
    opened = []

    def open_request():
        try:
            opened.append(os.open(REQUEST_FIFO, os.O_WRONLY | os.O_NONBLOCK))
            return True
        except OSError:  # the server thread is between two requests
            return False
    wait_for(open_request, "the request FIFO's reader")
    fd = opened[0]
    os.write(fd, b"VERSION")
    os.close(fd)
    wait_for(lambda: "dropped a reply" in ws.log_text(), "the dropped reply")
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
        (REQUEST_FIFO, "a regular file of another user", file_of_other),
        (REQUEST_FIFO, "a FIFO of another user", lambda p: mkfifo_as_other(p, "0600")),
        (REQUEST_FIFO, "our FIFO with mode 0644", lambda p: (os.mkfifo(p), os.chmod(p, 0o644))),
        (REQUEST_FIFO, "a directory of another user", dir_of_other),
        (REQUEST_FIFO, "a symbolic link to a FIFO", link_to_fifo),
        (RESPONSE_FIFO, "a FIFO of another user open to all", lambda p: mkfifo_as_other(p, "0666")),
        (RESPONSE_FIFO, "our FIFO with mode 0644", lambda p: (os.mkfifo(p), os.chmod(p, 0o644))),
        (RESPONSE_FIFO, "a symbolic link to a file", link_to_file),
        (RESPONSE_FIFO, "a regular file of ours", lambda p: open(p, "w").close()),
        (SOCKET_DIR, "a directory of another user", dir_of_other),
        (SOCKET_DIR, "our directory open to all", own_dir_open_to_all),
        (SOCKET_DIR, "a regular file of another user", file_of_other),
        (SOCKET_DIR, "a symbolic link to a directory", lambda p: os.symlink(home, p)),
    ]
    for path, what, make in table:
        for leftover in (os.path.join(home, "target"), ws.log):
            if os.path.lexists(leftover):
                os.unlink(leftover)
        make(path)
        p = start()
        try:
            check(p.poll() is None, "%s at %s: the client ended with %s" % (what, path, p.returncode))
            ready()
            expect(t("VERSION"), (0, "5.5.3\n"), "%s at %s: VERSION over the FIFO" % (what, path))
            expect(socket_request("VERSION"), "5.5.3", "%s at %s: VERSION over the socket" % (what, path))
            for mine, kind, mode in ((REQUEST_FIFO, stat.S_IFIFO, 0o600), (RESPONSE_FIFO, stat.S_IFIFO, 0o600),
                                     (SOCKET_DIR, stat.S_IFDIR, 0o700)):
                st = os.lstat(mine)
                expect((stat.S_IFMT(st.st_mode), st.st_uid, oct(st.st_mode & 0o7777)), (kind, 0, oct(mode)),
                       "%s at %s: what is at %s" % (what, path, mine))
            target = os.path.join(home, "target")
            if os.path.lexists(target) and os.path.isfile(target):
                expect(open(target).read(), "keep", "%s: the link's target" % what)
            check(os.path.isdir(home), "%s: the directory a link pointed to is gone" % what)
        finally:
            stop(p)
        for mine in (REQUEST_FIFO, RESPONSE_FIFO, SOCKET_DIR):
            check(not os.path.lexists(mine), "%s at %s: %s left after the exit" % (what, path, mine))


def case_early_fifo_reader_reads_nothing():
    """Another user who opened our FIFOs while their mode let them reads neither the
    requests nor the replies once the client runs (a FIFO that was only given a new mode
    kept such readers)."""
    for path in (REQUEST_FIFO, RESPONSE_FIFO):
        os.mkfifo(path)
        os.chmod(path, 0o644)
    spy = python_as(
        OTHER,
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
        "print(repr(got), flush=True)\n", REQUEST_FIFO, RESPONSE_FIFO)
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


NOBODY = 65534
CHANNEL = ((REQUEST_FIFO, stat.S_IFIFO, 0o600), (RESPONSE_FIFO, stat.S_IFIFO, 0o600), (SOCKET_DIR, stat.S_IFDIR, 0o700))


def expect_channel_ours(what):
    for mine, kind, mode in CHANNEL:
        st = os.lstat(mine)
        expect((stat.S_IFMT(st.st_mode), st.st_uid, oct(st.st_mode & 0o7777)), (kind, 0, oct(mode)),
               "%s: what is at %s" % (what, mine))


def case_nonempty_dirs_taken_over():
    """Another user's directories with something in them at all three paths: the client
    (root) takes every path over and runs; their directories are moved aside whole, with
    what was in them, and the log says where."""
    for path, _, _ in CHANNEL:
        os.mkdir(path, 0o755)
        with open(os.path.join(path, "x"), "w") as f:
            f.write("theirs")
        os.chown(os.path.join(path, "x"), NOBODY, NOBODY)
        os.chown(path, NOBODY, NOBODY)
    p = start()
    try:
        check(p.poll() is None, "the client ended with %s" % p.returncode)
        ready()
        expect(t("VERSION"), (0, "5.5.3\n"), "VERSION over the FIFO")
        expect(socket_request("VERSION"), "5.5.3", "VERSION over the socket")
        expect_channel_ours("after the start")
    finally:
        stop(p)
    log = ws.log_text()
    for path, _, _ in CHANNEL:
        check(not os.path.lexists(path), "%s left after the exit" % path)
        aside = [os.path.join("/tmp", n) for n in os.listdir("/tmp") if n.startswith(os.path.basename(path) + ".")]
        expect(len(aside), 1, "directories moved aside from %s: %r" % (path, aside))
        st = os.lstat(aside[0])
        expect((stat.S_ISDIR(st.st_mode), st.st_uid), (True, NOBODY), "what was moved aside from %s" % path)
        expect(open(os.path.join(aside[0], "x")).read(), "theirs", "what was in %s" % path)
        line = "moved a directory of user %d with mode 0755 from %s aside to %s" % (NOBODY, path, aside[0])
        check(line in log, "the log lacks %r:\n%s" % (line, log))


def case_racing_user():
    """A user who makes and removes FIFOs and a directory at the channel's paths in a tight
    loop (each of its own entries gone at once, and made again) fails no start."""
    racer = python_as(
        NOBODY,
        "import os,sys\n"
        "print('racing', flush=True)\n"
        "n=0\n"
        "def flip(make, remove, p):\n"
        " global n\n"
        " try: make(p); n+=1\n"
        " except OSError:\n"
        "  try: remove(p)\n"
        "  except OSError: pass\n"
        "while not os.path.exists('/tmp/racer-stop'):\n"
        " for p in sys.argv[1:3]: flip(lambda p: os.mkfifo(p, 0o666), os.unlink, p)\n"
        " flip(lambda p: os.mkdir(p, 0o777), os.rmdir, sys.argv[3])\n"
        "print(n, flush=True)\n", REQUEST_FIFO, RESPONSE_FIFO, SOCKET_DIR)
    failed = []
    try:
        expect(racer.stdout.readline(), "racing\n", "the racer's start")
        wait_for(lambda: all(os.path.lexists(path) for path, _, _ in CHANNEL), "the racer's entries")
        for i in range(20):
            if os.path.exists(ws.log):
                os.unlink(ws.log)
            p = start()
            try:
                wait_for(lambda: p.poll() is not None or "IPC available at" in ws.log_text(), "start %d" % i)
                if p.poll() is not None:
                    failed.append("start %d ended with %s: %s" % (i, p.returncode, ws.log_text().strip()))
                    continue
                ready()
                expect(t("VERSION"), (0, "5.5.3\n"), "start %d: VERSION over the FIFO" % i)
                expect(socket_request("VERSION"), "5.5.3", "start %d: VERSION over the socket" % i)
                expect_channel_ours("start %d" % i)
            finally:
                stop(p)
    finally:
        open("/tmp/racer-stop", "w").close()
        out, _ = racer.communicate(timeout=30)
    print("the racer made %s entries; %d of 20 starts failed" % (out.strip(), len(failed)))
    check(int(out) > 0, "the racer made nothing")
    expect(failed, [], "failed starts")
    left = [n for n in os.listdir("/tmp") if n.startswith("zkclient") and n not in ("zkclient", "zkclient_response",
                                                                                     "zkclient_ipc")]
    expect(left, [], "entries left aside (the racer's were all empty)")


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
            "s.sendall(b'VERSION\\x04'); sys.exit(4 if s.recv(100) else 5)\n" % SOCKET_PATH)
    r = as_other("/usr/bin/python3", "-c", code)
    expect(r.returncode, 3, "another user's connect")
    # ...and one that gets through anyway (file-system identity root, effective uid
    # another user's) is refused by its credentials.
    def ask():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(SOCKET_PATH)
        try:
            s.sendall(b"VERSION\x04")
            data = s.recv(100)
        except (ConnectionResetError, BrokenPipeError):
            data = b""  # closed on us: nothing was answered
        return 0 if data == b"" else 1
    pid = as_foreign_peer(ask)
    _, status = os.waitpid(pid, 0)
    expect(os.waitstatus_to_exitcode(status), 0, "a foreign peer gets nothing")
    wait_for(lambda: "refused a socket client of user %d" % OTHER in ws.log_text(), "the refusal record")
    expect(socket_request("VERSION"), "5.5.3", "our own user still served")
    stop(p)


def connect_until(stop_fd, limit_s=120):
    """Connects and closes again until `stop_fd` reads as closed (or `limit_s` passes)."""
    end = time.monotonic() + limit_s
    n = 0
    while time.monotonic() < end and not select.select([stop_fd], [], [], 0)[0]:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(SOCKET_PATH)
        except OSError:
            pass
        s.close()
        n += 1
    return 0 if n > 0 else 3


def control_time(command, rounds=3):
    """The slowest of a few unhurried runs of `command`: the control for a bound."""
    worst = 0.0
    for _ in range(rounds):
        (rc, _), took = timed(lambda: t(command))
        check(rc == 0, "control %s: status %d" % (command, rc))
        worst = max(worst, took)
    return worst


def case_refusal_flood():
    """Another user's connect flood neither fills the log nor delays the owner's requests."""
    p = start()
    ready()
    control_version, control_list = control_time("VERSION"), control_time("LIST")
    size_before = os.path.getsize(ws.log)
    stop_r, stop_w = os.pipe()

    def flood():
        os.close(stop_w)
        return connect_until(stop_r)
    flooders = [as_foreign_peer(flood) for _ in range(2)]
    os.close(stop_r)
    wait_for(lambda: "refused a socket client of user %d" % OTHER in ws.log_text(), "the flood under way")
    reply, during = timed(lambda: t("VERSION"))
    expect(reply, (0, "5.5.3\n"), "VERSION during the flood")
    # Answered while the flood went on, not after it...
    still = [pid for pid in flooders if os.waitpid(pid, os.WNOHANG)[0] == 0]
    os.close(stop_w)
    for pid in flooders:
        _, status = os.waitpid(pid, 0)
        expect(os.waitstatus_to_exitcode(status), 0, "the flood ran")
    check(len(still) == len(flooders), "VERSION was answered only after the flood had ended")
    (rc, out), after = timed(lambda: t("LIST"))
    check(rc == 0 and "available devices" in out, "LIST after the flood: %d %r" % (rc, out))
    # ...and without a delay beyond the machine's own pace (measured before the flood).
    check(during <= busy_bound(control_version) and after <= busy_bound(control_list),
          "the owner's requests waited %.2f s during and %.2f s after the flood (%.2f s and %.2f s before it)"
          % (during, after, control_version, control_list))
    grown = os.path.getsize(ws.log) - size_before
    print("VERSION during the flood %.3f s (%.3f s before), LIST after %.3f s (%.3f s before), log grown %d bytes"
          % (during, control_version, after, control_list, grown))
    check(grown < 200 * 1024, "the log grew by %d bytes" % grown)
    # The refusals are counted, not forgotten: a summary follows within the interval.
    wait_for(lambda: "more socket clients of other users in the last 10 s" in ws.log_text(), "the summary", 30)
    expect(socket_request("VERSION"), "5.5.3", "our own user still served")
    stop(p)


def run_parallel(commands):
    procs = [subprocess.Popen([ZKCL, "-t", c], env=ws.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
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
        check(not wrong, "round %d: %d of 30 replies wrong, e.g. %r" % (rnd, len(wrong), wrong[:3]))
    stop(p)


def raw_fifo_request(data):
    """A script's exchange on the FIFO pair (no turn taken): returns the reply bytes."""
    fd = None
    end = time.monotonic() + 20
    while fd is None:
        try:
            fd = os.open(REQUEST_FIFO, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            check(time.monotonic() <= end, "the server never listened")
            time.sleep(0.01)
    os.set_blocking(fd, True)
    try:
        os.write(fd, data)
    except BrokenPipeError:
        pass  # the server stopped reading: too long
    os.close(fd)
    with open(RESPONSE_FIFO, "rb") as f:
        return f.read()


def case_oversize_request():
    """A request the channel cannot take whole is never run, not even in part."""
    p = start()
    ready()
    prefix = "CONFIG_WRITE_STRING,/T/Big,"
    limit = 65534
    # One byte over: refused before anything is sent.
    value = "x" * (limit + 1 - len(prefix))
    expect(t(prefix + value), (2, "ERROR: request too long\n"), "-t one byte over")
    # Several bytes per character count as bytes.
    value = "\u00e9" * ((limit + 2 - len(prefix)) // 2)
    expect(t(prefix + value), (2, "ERROR: request too long\n"), "-t over in UTF-8 bytes")
    expect(t("CONFIG_READ_STRING,/T/Big,unset"), (0, "unset\n"), "nothing stored by the refused requests")
    # A script writing straight into the FIFO is answered with the error and nothing runs.
    reply = raw_fifo_request((prefix + "y" * 70000 + "\n").encode())
    expect(reply, b"ERROR: request too long\x01", "a long line from a script")
    expect(t("CONFIG_READ_STRING,/T/Big,unset"), (0, "unset\n"), "nothing stored by the long line")
    # ...and over the socket likewise.
    expect(socket_request(prefix + "z" * 70000), "ERROR: request too long", "over the socket")
    expect(t("CONFIG_READ_STRING,/T/Big,unset"), (0, "unset\n"), "nothing stored over the socket")
    # Exactly the limit still goes through whole.
    value = "w" * (limit - len(prefix))
    rc, out = t(prefix + value)
    expect((rc, out), (0, "OK\n"), "-t at the limit")
    rc, out = t("CONFIG_READ_STRING,/T/Big")
    expect((rc, len(out)), (0, len(value) + 1), "the value at the limit, whole")
    stop(p)


def case_line_break():
    """A command holding a line break is refused whole or runs whole, never cut at the break."""
    p = start()
    ready()
    refusal = "ERROR: the command holds a line break, and the channel takes one command per line"
    # -t refuses before anything is sent.
    expect(t("CONFIG_WRITE_STRING,/General/Good,line1\nline2"), (2, refusal + "\n"), "-t, a value of two lines")
    expect(t("CONFIG_WRITE_STRING,/General/Bad\nKey,1"), (2, refusal + "\n"), "-t, a key of two lines")
    expect(t("CONFIG_READ_STRING,/General/Good,unset"), (0, "unset\n"), "nothing stored for the value")
    expect(t("CONFIG_READ_STRING,/General/Bad,unset"), (0, "unset\n"), "nothing stored for the key")
    # A line break at the end only ends the line.
    expect(t("VERSION\r\n"), (0, "5.5.3\n"), "-t with a line break at its end")
    # A script writing several lines into the FIFO at once: none of them runs.
    reply = raw_fifo_request(b"CONFIG_WRITE_STRING,/T/A,one\nCONFIG_WRITE_STRING,/T/B,two\n")
    expect(reply, refusal.encode() + b"\x01", "two lines into the FIFO")
    expect(raw_fifo_request(b"CONFIG_WRITE_STRING,/T/C,line1\nline2"), refusal.encode() + b"\x01",
           "a value of two lines into the FIFO")
    for key in ("A", "B", "C"):
        expect(t("CONFIG_READ_STRING,/T/%s,unset" % key), (0, "unset\n"), "nothing stored for /T/" + key)
    expect(raw_fifo_request(b"VERSION\n"), b"5.5.3\x01", "one line into the FIFO")
    # Over the socket the request arrives whole and is handled as one.
    expect(socket_request("CONFIG_WRITE_STRING,/T/Lines,line1\nline2"), "OK", "a value of two lines, socket")
    expect(socket_request("CONFIG_READ_STRING,/T/Lines"), "line1\nline2", "the value of two lines, whole")
    check(socket_request("CONFIG_WRITE_STRING,/General/Bad\nKey,1").startswith("ERROR"), "a key of two lines, socket")
    expect(t("CONFIG_READ_STRING,/General/Bad,unset"), (0, "unset\n"), "nothing stored for the key, socket")
    stop(p)


def case_cut_line():
    """A writer that stops mid-line (and closes much later) has its part-line dropped."""
    p = start()
    ready()
    fd = None
    while fd is None:
        try:
            fd = os.open(REQUEST_FIFO, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            time.sleep(0.01)
    os.write(fd, b"CONFIG_WRITE_STRING,/T/Cut,half")
    wait_for(lambda: "dropped a request cut off after 31 bytes" in ws.log_text(), "the dropped part-line", 30)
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
    control_list = control_time("LIST")
    base = thread_count(p.pid)
    clients = []
    for _ in range(100):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(SOCKET_PATH)  # blocking: waits while the backlog is full
        clients.append(s)
    (rc, _), took = timed(lambda: t("LIST"))
    expect(rc, 0, "LIST over the FIFO with 100 idle socket clients")

    def closed(s):
        s.settimeout(0.05)
        try:
            return s.recv(1) == b""
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
    # Answered while the idle clients still held their places (it did not wait for
    # their time to send a request to run out), at the machine's own pace.
    check(not all(closed(s) for s in clients), "LIST was answered only once the idle clients were closed")
    check(took <= busy_bound(control_list), "LIST took %.2f s (%.2f s before the idle clients)" % (took, control_list))
    check(thread_count(p.pid) <= base + 32, "%d threads for 100 idle clients (%d before)" % (thread_count(p.pid), base))
    # Those over the limit are closed at once...
    wait_for(lambda: sum(1 for s in clients if closed(s)) >= 68, "the clients over the limit to be closed", 10)
    # ...the others after their time to send a request.
    wait_for(lambda: all(closed(s) for s in clients), "the idle clients to be closed", 40)
    for s in clients:
        s.close()
    expect(socket_request("VERSION"), "5.5.3", "a socket request after the idle clients")
    expect(t("LIST")[0], 0, "LIST after the idle clients")
    stop(p)


def case_permission_text():
    """A user who may not open the FIFO is told so, not that the client is dead."""
    p = start()
    ready()
    r = as_other(ZKCL, "-t", "LIST")
    expect((r.returncode, r.stdout.decode()),
           (2, "Permission denied on %s: run as root or as the client's user\n" % REQUEST_FIFO), "-t as another user")
    stop(p)
    # A FIFO left behind by a client that is gone, for its own user.
    os.mkfifo(REQUEST_FIFO, 0o600)
    os.mkfifo(RESPONSE_FIFO, 0o600)
    expect(t("LIST"), (2, "No response from IPC server\n"), "-t to a dead client")


run_cases({name[5:]: f for name, f in globals().items() if name.startswith("case_")})
