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
        argv = [ZKCL]
        if log:
            argv += ["-l", self.log, "-c", self.config]
        argv += list(args)
        return subprocess.Popen(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)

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
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split()[2] != "Z"
    except FileNotFoundError:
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
