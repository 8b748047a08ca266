#!/usr/bin/python3
"""Files that settings and options name, run inside a test bed: setting_files_test.py CASE.

A CA file that is a FIFO of another user (nobody writes to it) or far too large, and a
reply file (`-r`) that cannot be written: the client neither waits on them nor fills its
memory with them. A reply FIFO's reader is waited for, within a bound, and gets the whole
text. A `-t` call ends on a stop signal whatever it waits on.
"""
import fcntl
import os
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_test import timed_list  # noqa: E402
from reverse_test import Bed, first_bytes, peer, source, with_bed  # noqa: E402
from zkcl_e2e import (DEADLINE_S, SOCKET_DIR, ZKCL, Workspace, busy_bound, check, control, run_cases,  # noqa: E402
                      timed, wait_channel, wait_for)

NOBODY = 65534


def foreign_dir(bed):
    """A directory of another user inside the workspace."""
    d = os.path.join(bed.ws.dir, "theirs")
    os.mkdir(d, 0o755)
    os.chown(d, NOBODY, NOBODY)
    return d


def foreign_fifo(bed):
    path = os.path.join(foreign_dir(bed), "ca.fifo")
    os.mkfifo(path, 0o644)
    os.chown(path, NOBODY, NOBODY)
    return path


def use_ca(bed, path):
    with open(bed.ws.config) as f:
        text = f.read()
    lines = [("SSLCAFile=%s" % path) if line.startswith("SSLCAFile=") else line for line in text.splitlines()]
    with open(bed.ws.config, "w") as f:
        f.write("\n".join(lines) + "\n")


def tls_connects(bed, count):
    """`count` peers on the TLS reverse port, each from an address of its own; each
    makes the client set TLS up (and read its CA file)."""
    for i in range(count):
        try:
            bed.peers.append(peer(bed.tls_port, source(i)))
        except OSError:
            pass


def refusals(bed, why):
    return bed.ws.log_text().count(" is not read: " + why)


@with_bed()
def ca_fifo(bed):
    # Every TLS set-up refuses the FIFO at once: no thread or descriptor stays behind,
    # the listener switches off and the client answers; EXIT ends by its own steps.
    fifo = foreign_fifo(bed)
    use_ca(bed, fifo)
    bed.start()
    before = bed.status()
    tls_connects(bed, 40)
    wait_for(lambda: refusals(bed, "it is a FIFO, not a regular file") >= 1, "the refusal of the FIFO")
    bed.close_peers()
    wait_for(lambda: bed.status()["threads"] <= before["threads"] + 2 and bed.status()["fds"] <= before["fds"] + 4,
             "threads and descriptors back (before %r, now %r)" % (before, bed.status()))
    quiet = busy_bound(max(timed_list()[1] for _ in range(3)), floor=3.0)
    check(control("SSLREVERSE OFF", bed.ws.env)[0] == 0, "SSLREVERSE OFF")
    reply, took = timed_list()
    check(reply.startswith("Harrowmere") and took < quiet, "LIST after SSLREVERSE OFF took %.2f s: %r" % (took, reply))
    t0 = time.monotonic()
    check(control("EXIT", bed.ws.env) == (0, "OK\n"), "EXIT")
    bed.client.wait(DEADLINE_S)
    took_exit = time.monotonic() - t0
    stderr = bed.client.stderr.read().decode("utf-8", "replace")
    print("CA FIFO, 40 TLS connects: LIST after SSLREVERSE OFF %.2f s, EXIT %.2f s, status %d"
          % (took, took_exit, bed.client.returncode))
    check("The exit did not end within" not in stderr + bed.ws.log_text(), "the watchdog ended the exit")


@with_bed()
def ca_too_large(bed):
    # A 128 MiB CA file is refused by its size before it is read: the client's peak
    # memory stays where it was.
    large = os.path.join(bed.ws.dir, "large-ca.pem")
    with open(large, "wb") as f:
        f.write(b"-----BEGIN CERTIFICATE-----\n")
        f.truncate(128 << 20)
    use_ca(bed, large)
    bed.start()
    before = bed.status()
    tls_connects(bed, 6)
    wait_for(lambda: bed.ws.log_text().count("loading CA certificate when connecting") >= 6, "six failed set-ups")
    after = bed.status()
    print("CA file of 128 MiB, 6 TLS connects: peak memory %.1f MB -> %.1f MB" % (before["hwm"], after["hwm"]))
    check(after["hwm"] < before["hwm"] + 32, "peak memory grew from %.1f to %.1f MB" % (before["hwm"], after["hwm"]))
    check(refusals(bed, "it is 134217728 bytes, more than the 4 MiB allowed") >= 6, "the refusals name the size")


@with_bed()
def ca_unread_lines_bounded(bed):
    # A peer that connects again and again to a TLS port whose CA file cannot be read
    # gets the refusal logged through the peers' throttle: one line at once and then a
    # count per interval, not one line per connect.
    missing = os.path.join(bed.ws.dir, "missing-ca.pem")
    use_ca(bed, missing)
    bed.start()
    t0 = time.monotonic()
    for _ in range(60):
        s = peer(bed.tls_port, source(0))
        check(first_bytes(s) == b"", "the client closed the connection without a word")
        s.close()
    wait_for(lambda: refusals(bed, "No such file or directory") >= 1, "the refusal of the missing CA file")
    lines = refusals(bed, "No such file or directory")
    # One line at once, at most one more per interval (10 s) since.
    bound = 2 + int((time.monotonic() - t0) / 10)
    print("missing CA file, 60 TLS connects from one address: %d lines naming it (bound %d)" % (lines, bound))
    check(lines <= bound, "%d lines for 60 connects" % lines)
    wait_for(lambda: "TLS set-ups failed (reverse peer %s): " % source(0) in bed.ws.log_text(), "the count of the rest")


class Running:
    """A client to send `-t` calls to, with no listener of its own."""

    def __init__(self):
        self.ws = Workspace()
        self.client = self.ws.start()
        wait_channel(self.ws.env)

    def t(self, *args, timeout=DEADLINE_S):
        return subprocess.run([ZKCL, "-t"] + list(args), env=self.ws.env, capture_output=True, timeout=timeout)

    def cleanup(self):
        if self.client.poll() is None:
            self.client.kill()
            self.client.wait()
        self.ws.cleanup()


def with_client(case):
    def run():
        c = Running()
        try:
            case(c)
        finally:
            c.cleanup()
    return run


@with_client
def reply_file_unwritable(c):
    # A reply file that cannot be opened or written: the reply on standard output, the
    # reason on standard error, and no log line in between.
    theirs = os.path.join(c.ws.dir, "theirs")
    os.mkdir(theirs)
    os.chown(theirs, NOBODY, NOBODY)
    rows = [
        (os.path.join(c.ws.dir, "missing", "reply"), "No such file or directory"),
        (theirs, "Is a directory"),
        ("/dev/full", "No space left on device"),
    ]
    # A file on a read-only mount (the bed's mount namespace is the test's own).
    ro = os.path.join(c.ws.dir, "read-only")
    open(ro, "w").close()
    if subprocess.run(["mount", "--bind", "-o", "ro", ro, ro], capture_output=True).returncode == 0:
        rows.append((ro, "Read-only file system"))
    for path, why in rows:
        t0 = time.monotonic()
        r = c.t("VERSION", "-r", path)
        took = time.monotonic() - t0
        out, err = r.stdout.decode(), r.stderr.decode()
        check(r.returncode == 0 and out.strip() and out.strip() in c.t("VERSION").stdout.decode(),
              "%s: status %d, stdout %r" % (path, r.returncode, out))
        check(err == "The reply file %s is not written: %s\n" % (path, why), "%s: stderr %r" % (path, err))
        print("-r %s: %.2f s" % (path, took))
    subprocess.run(["umount", ro], capture_output=True)


@with_client
def reply_file_written(c):
    # The file a reply goes to holds it, and nothing else is printed.
    path = os.path.join(c.ws.dir, "reply")
    r = c.t("VERSION", "-r", path)
    check((r.returncode, r.stdout, r.stderr) == (0, b"", b""), "a written reply: %r" % (r,))
    with open(path) as f:
        check(f.read() == c.t("VERSION").stdout.decode(), "the reply file")


def holds_open(pid, path):
    """True when `pid` has `path` open now (a descriptor may close while it is looked at)."""
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                return True
        except OSError:
            pass
    return False


def read_fifo(path, deadline=DEADLINE_S):
    """What a reader that opens the FIFO `path` now gets until its writer closes; what
    came so far when no writer closes within `deadline`."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    got = b""
    try:
        p = select.poll()
        p.register(fd, select.POLLIN)
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            # No end of file is reported before a writer has come.
            if not p.poll(max(0, int((end - time.monotonic()) * 1000))):
                continue
            part = os.read(fd, 65536)
            if not part:
                break
            got += part
    finally:
        os.close(fd)
    return got


def t_waiting_for_reader(c, fifo):
    """Starts `-t VERSION -r FIFO` and returns it once its exchange with the client is
    over (it has given up its turn on the channel) and it still runs."""
    lock = os.open(SOCKET_DIR, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        p = subprocess.Popen([ZKCL, "-t", "VERSION", "-r", fifo], env=c.ws.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        wait_for(lambda: holds_open(p.pid, SOCKET_DIR), "the -t call waiting for its turn")
    finally:
        os.close(lock)
    wait_for(lambda: p.poll() is not None or not holds_open(p.pid, SOCKET_DIR), "the -t call's exchange")
    if p.poll() is not None:
        out, err = p.communicate()
        raise AssertionError("the -t call did not wait for the FIFO's reader: status %d, stdout %r, stderr %r"
                             % (p.returncode, out, err))
    return p


@with_client
def reply_fifo_late_reader(c):
    # A script starts `-t VERSION -r FIFO` in the background and reads the FIFO after
    # the call has its reply: the reader gets the reply, the console nothing.
    fifo = os.path.join(c.ws.dir, "reply.fifo")
    os.mkfifo(fifo)
    p = t_waiting_for_reader(c, fifo)
    got, took = timed(lambda: read_fifo(fifo))
    out, err = p.communicate(timeout=DEADLINE_S)
    print("-t VERSION -r FIFO, the reader opening after the exchange: %r in %.2f s, status %d"
          % (got, took, p.returncode))
    check((p.returncode, out, err) == (0, b"", b""), "status %d, stdout %r, stderr %r" % (p.returncode, out, err))
    check(got and got == c.t("VERSION").stdout, "the reader got %r" % got)


@with_client
def reply_fifo_no_reader(c):
    # A FIFO (of another user) whose reader never comes is waited for as long as a -t
    # call waits for its turn (30 s); then the reply goes to standard output and the
    # reason to standard error.
    theirs = os.path.join(c.ws.dir, "theirs")
    os.mkdir(theirs)
    fifo = os.path.join(theirs, "reply.fifo")
    os.mkfifo(fifo)
    os.chown(theirs, NOBODY, NOBODY)
    os.chown(fifo, NOBODY, NOBODY)
    r, took = timed(lambda: c.t("VERSION", "-r", fifo, timeout=DEADLINE_S + 60))
    out, err = r.stdout.decode(), r.stderr.decode()
    print("-t VERSION -r FIFO without a reader: ended after %.2f s, status %d" % (took, r.returncode))
    check(r.returncode == 0 and out.strip() and out == c.t("VERSION").stdout.decode(), "stdout %r" % out)
    check(err == "The reply file %s is not written: No such device or address\n" % fifo, "stderr %r" % err)
    check(30.0 <= took < 30.0 + DEADLINE_S, "the wait for the reader took %.2f s" % took)


@with_client
def redirect_without_t(c):
    # Without -t the start's console texts go to the file -r names: a start beside a
    # running client says so there, and nothing on the console; a FIFO's reader gets it.
    path = os.path.join(c.ws.dir, "reply")
    r = c.ws.run("-r", path, log=True)
    check(r.returncode == 1 and r.stdout == b"" and r.stderr == b"", "the start beside a running one: %r" % (r,))
    with open(path) as f:
        text = f.read()
    check("already running" in text and text.endswith("\n"), "the file -r names holds %r" % text)
    fifo = os.path.join(c.ws.dir, "start.fifo")
    os.mkfifo(fifo)
    p = c.ws.start("-r", fifo, log=True)
    got = read_fifo(fifo)
    out, err = p.communicate(timeout=DEADLINE_S)
    check((p.returncode, out, err) == (1, b"", b""), "the start into a FIFO: %r" % ((p.returncode, out, err),))
    check(got.decode() == text, "the FIFO's reader got %r" % got)


def ends_on(p, sig, what):
    """Sends `sig` to the waiting process `p`, which must end by it at once."""
    t0 = time.monotonic()
    p.send_signal(sig)
    try:
        p.wait(busy_bound(0.1, floor=1.0))
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        raise AssertionError("%s did not end on signal %d" % (what, sig))
    print("%s, signal %d: ended after %.2f s" % (what, sig, time.monotonic() - t0))
    check(p.returncode == -sig, "ended by signal %d: %r" % (sig, p.returncode))


@with_client
def stop_signals_end_t(c):
    # A -t call waiting for its turn (another holds the channel's lock), or for its reply
    # FIFO's reader, ends at once on SIGTERM or SIGINT.
    lock = os.open(SOCKET_DIR, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        for sig in (signal.SIGTERM, signal.SIGINT):
            p = subprocess.Popen([ZKCL, "-t", "LIST"], env=c.ws.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # Waiting once it holds the lock directory open.
            wait_for(lambda: holds_open(p.pid, SOCKET_DIR), "the -t call waiting for its turn")
            ends_on(p, sig, "-t LIST waiting for its turn")
    finally:
        os.close(lock)
    fifo = os.path.join(c.ws.dir, "reply.fifo")
    os.mkfifo(fifo)
    for sig in (signal.SIGTERM, signal.SIGINT):
        ends_on(t_waiting_for_reader(c, fifo), sig, "-t VERSION waiting for its reply FIFO's reader")


if __name__ == "__main__":
    run_cases({
        "ca_fifo": ca_fifo,
        "ca_too_large": ca_too_large,
        "ca_unread_lines_bounded": ca_unread_lines_bounded,
        "reply_file_unwritable": reply_file_unwritable,
        "reply_file_written": reply_file_written,
        "reply_fifo_late_reader": reply_fifo_late_reader,
        "reply_fifo_no_reader": reply_fifo_no_reader,
        "redirect_without_t": redirect_without_t,
        "stop_signals_end_t": stop_signals_end_t,
    })
