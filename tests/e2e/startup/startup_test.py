#!/usr/bin/python3
"""Black-box tests of zkcl's start-up, run inside a test bed: startup_test.py CASE."""
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from zkcl_e2e import Workspace, check, pid_alive, run_cases, stop, wait_for, read_text  # noqa: E402

STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "


def foreground_start():
    ws = Workspace()
    proc = ws.start()
    try:
        ws.wait_log("Using config at " + ws.config)
        text = ws.log_text()
        lines = text.splitlines()
        check(re.fullmatch(STAMP + "INFO  :Log Started", lines[0]), lines[0])
        check(re.fullmatch(STAMP + r"INFO  :Harrowmere 5\.5\.3 starting \(Compiled: .+\)", lines[1]), lines[1])
        check(re.fullmatch(STAMP + "INFO  :Client OS is Linux .+", lines[2]), lines[2])
        check("Error" not in text, text)
        wait_for(lambda: "AutoFind=0" in read_text(ws.config), "AutoFind=0 written at start")
        check(proc.poll() is None, "the client keeps running")
    finally:
        stop(proc)
        ws.cleanup()


def driver_missing():
    ws = Workspace()
    try:
        res = ws.run(log=True)
        check(res.returncode == 1, "status %d, stderr %r" % (res.returncode, res.stderr))
        check(res.stdout == b"\n", "an empty line on the console, got %r" % res.stdout)
        check(re.search(STAMP + "ERROR :Error preloading client driver, $", ws.log_text(), re.M), ws.log_text())
    finally:
        ws.cleanup()


def not_root():
    ws = Workspace()
    try:
        os.chown(ws.dir, 65534, 65534)
        os.chown(ws.config, 65534, 65534)
        res = ws.run("-c", ws.config, "-l", os.path.join(ws.dir, "user.log"),
                     preexec_fn=lambda: (os.setgid(65534), os.setuid(65534)))
        check(res.returncode == 1, "status %d" % res.returncode)
        check(b"Please run with sudo" in res.stdout, "stdout %r stderr %r" % (res.stdout, res.stderr))
    finally:
        ws.cleanup()


def daemon_mode():
    ws = Workspace()
    try:
        res = ws.run("-n", log=True)
        check(res.returncode == 0, "the parent ends with 0, got %d (%r)" % (res.returncode, res.stderr))
        pid_file = "/var/run/zkcl.pid"
        pid = int(wait_for(lambda: read_text(pid_file).strip(), "pid file " + pid_file))
        check(pid_alive(pid), "daemon %d runs" % pid)
        check(os.getsid(pid) == pid, "daemon leads its own session")
        ws.wait_log("Harrowmere is running as a service")
        # Standard descriptors point at /dev/null, not at files the daemon opened later.
        for fd in (0, 1, 2):
            check(os.readlink("/proc/%d/fd/%d" % (pid, fd)) == "/dev/null", "fd %d of the daemon" % fd)
        os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not pid_alive(pid), "daemon ends")
    finally:
        ws.cleanup()


def help_and_wrong_options():
    ws = Workspace()
    try:
        res = ws.run("-h")
        check(res.returncode == 0, "-h gives 0, got %d" % res.returncode)
        out = (res.stdout + res.stderr).decode()
        check("Harrowmere 5.5.3, Harrowmere" in out and "Issue command to running client" in out, out)
        res = ws.run("--no-such-option")
        check(res.returncode == 1, "a wrong command line gives 1, got %d" % res.returncode)
        check(not os.path.exists(ws.log), "no log written")
    finally:
        ws.cleanup()


def control_without_client():
    ws = Workspace()
    try:
        before = sorted(os.listdir(ws.dir))
        res = ws.run("-t", "LIST")
        check(res.returncode == 2, "status %d" % res.returncode)
        check(res.stdout.decode().strip() ==
              "An existing client is not running. Start the client first so it can be connected to", res.stdout)
        check(sorted(os.listdir(ws.dir)) == before, "no file touched")
    finally:
        ws.cleanup()


run_cases({
    "foreground_start": foreground_start,
    "driver_missing": driver_missing,
    "not_root": not_root,
    "daemon_mode": daemon_mode,
    "help_and_wrong_options": help_and_wrong_options,
    "control_without_client": control_without_client,
})
