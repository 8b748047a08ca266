#!/usr/bin/python3
"""Black-box tests of zkcl's start-up, run inside a test bed: startup_test.py CASE."""
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from zkcl_e2e import (CHANNEL_PATHS, DEADLINE_S, REQUEST_FIFO, ZKCL, FakeChannel, Workspace, check,  # noqa: E402
                      pid_alive, run_cases, stop, wait_for, read_text, zkcl_processes)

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


PRELOAD_FAILED = "Error preloading client driver, vhci_hcd is not loaded and cannot be loaded"


def driver_missing():
    ws = Workspace()
    try:
        res = ws.run(log=True)
        check(res.returncode == 1, "status %d, stderr %r" % (res.returncode, res.stderr))
        check(res.stderr.decode().endswith(PRELOAD_FAILED + "\n"), "the reason on stderr, got %r" % res.stderr)
        check(res.stdout == b"", "nothing on stdout, got %r" % res.stdout)
        check(re.search(STAMP + "ERROR :" + PRELOAD_FAILED + "$", ws.log_text(), re.M), ws.log_text())
    finally:
        ws.cleanup()


def daemon_start_failure_reported():
    """Once a daemon reported success and then died: its start's status and reason now
    reach the shell that started it, and it leaves nothing behind."""
    ws = Workspace()
    try:
        res = ws.run("-n", log=True)
        check(res.returncode == 1, "the starting process ends with 1, got %d" % res.returncode)
        check(res.stderr.decode() == PRELOAD_FAILED + "\n", "the reason on stderr: %r" % res.stderr)
        check(not os.path.exists("/var/run/zkcl.pid"), "a pid file is left")
        wait_for(lambda: not zkcl_processes(), "no daemon left")
        check(not [p for p in CHANNEL_PATHS if os.path.lexists(p)], "command channel files left")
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
        check(b"Please run with sudo" in res.stderr, "stdout %r stderr %r" % (res.stdout, res.stderr))
    finally:
        ws.cleanup()


def daemon_mode():
    ws = Workspace()
    try:
        res = ws.run("-n", log=True)
        check(res.returncode == 0, "the parent ends with 0, got %d (%r)" % (res.returncode, res.stderr))
        # The parent ends only once the daemon is ready: pid file and channel are there.
        pid_file = "/var/run/zkcl.pid"
        pid = int(read_text(pid_file).strip() or 0)
        check(pid and pid_alive(pid), "daemon %d runs when the start returns" % pid)
        check(os.path.exists(REQUEST_FIFO), "the command channel exists when the start returns")
        check(os.getsid(pid) == pid, "daemon leads its own session")
        check("Harrowmere is running as a service" in ws.log_text(), ws.log_text())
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
        out = res.stdout.decode()
        check(out.startswith("Harrowmere 5.5.3, USB-over-network client\n"), "the header names the product once: %r" % out)
        check("Issue command to running client" in out, out)
        check(re.search(r"^\s*-m\s+trace every driver message in the log$", out, re.M), "-m has a help text: %r" % out)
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


BAD_FILES = [
    # (what, file text, first bad line)
    ("a line without '='", "[General]\nAutoFind=0\nManualHubs 10.0.0.1:1\n[Settings]\nX=1\n", 3),
    ("a group never closed", "; mine\n[General\nAutoFind=0\n", 2),
    ("a key twice", "[General]\nLanguage=DE-DE\nAutoFind=0\nLanguage=FR-FR\n", 4),
]


def config_refused():
    """A file the INI reader would drop lines of, or a directory, stops the start with 1
    and a text naming the file (and line); the file stays byte-identical."""
    for what, text, line in BAD_FILES:
        ws = Workspace(text)
        try:
            with open(ws.config, "rb") as f:
                before = f.read()
            os.utime(ws.config, (1, 1))
            try:
                res = ws.run(log=True)
            except subprocess.TimeoutExpired:
                raise AssertionError("%s: the client started with the file" % what)
            out = res.stderr.decode()
            check(res.returncode == 1, "%s: status %d" % (what, res.returncode))
            check(out.startswith("Configuration file %s cannot be parsed, line %d: " % (ws.config, line)),
                  "%s: %r" % (what, out))
            with open(ws.config, "rb") as f:
                check(f.read() == before, "%s: the file changed" % what)
            check(os.stat(ws.config).st_mtime == 1, "%s: the file was written" % what)
            check(sorted(os.listdir(ws.dir)) == ["zkcl.ini", "zkcl.log"], "%s: %r" % (what, os.listdir(ws.dir)))
            check("ERROR :" + out.strip() in ws.log_text(), "%s: log %s" % (what, ws.log_text()))
            check(not [p for p in CHANNEL_PATHS if os.path.lexists(p)], "%s: the client started" % what)
        finally:
            ws.cleanup()

    ws = Workspace()
    try:
        conf_dir = os.path.join(ws.dir, "conf.d")
        os.mkdir(conf_dir)
        res = ws.run("-l", ws.log, "-c", conf_dir)
        check(res.returncode == 1, "directory: status %d" % res.returncode)
        check(res.stderr.decode() == "Configuration file %s is a directory\n" % conf_dir, res.stderr)
        check(os.listdir(conf_dir) == [], "files in the directory: %r" % os.listdir(conf_dir))
        check(sorted(os.listdir(ws.dir)) == ["conf.d", "zkcl.ini", "zkcl.log"], "beside it: %r" % os.listdir(ws.dir))

        missing_dir = os.path.join(ws.dir, "no-such-dir", "zkcl.ini")
        res = ws.run("-l", ws.log, "-c", missing_dir)
        check(res.returncode == 1, "missing directory: status %d" % res.returncode)
        check("Configuration file %s cannot be created" % missing_dir in res.stderr.decode(), res.stderr)
        check(not os.path.exists(os.path.dirname(missing_dir)), "the directory was created")
    finally:
        ws.cleanup()


def config_created():
    """A missing file in an existing directory is created, and the log says so."""
    ws = Workspace()
    try:
        fresh = os.path.join(ws.dir, "fresh.ini")
        proc = ws.start("-l", ws.log, "-c", fresh, log=False)
        try:
            ws.wait_log("Created configuration file " + fresh)
            wait_for(lambda: "AutoFind=0" in read_text(fresh), "the new file's first setting")
            check(stat_mode(fresh) == 0o644, "mode %o" % stat_mode(fresh))
            check(sorted(os.listdir(ws.dir)) == ["fresh.ini", "zkcl.ini", "zkcl.log"], os.listdir(ws.dir))
        finally:
            check(stop(proc) == 0, "exit status")
        check(ws.log_text().count("Created configuration file") == 1, ws.log_text())
    finally:
        ws.cleanup()


SERVICE_TEXT = ('Harrowmere is currently running as a service, run:\n\n%s -t "HELP"\n\n'
                'on the command line for help.\n' % ZKCL)


def missing_log(ws):
    return os.path.join(ws.dir, "no-such-dir", "zkcl.log")


def log_open_failed(ws):
    return "The log file %s cannot be opened (No such file or directory)\n" % missing_log(ws)


def log_open_failed(ws, err):
    return err == "The log file %s cannot be opened (No such file or directory)\n" % missing_log(ws)


CLIENT_RUNS = {"IS SERVICE": "TRUE"}

# (what, arguments given the workspace, a running client's replies (None: no client),
#  status, stdout, stderr: a text or a check of (workspace, text), files the start leaves)
STREAM_CASES = [
    ("help", lambda ws: ["-h"], None, 0,
     lambda ws, out: out.startswith("Harrowmere 5.5.3, USB-over-network client\n"), "", []),
    ("wrong option", lambda ws: ["--no-such-option"], None, 1, "", lambda ws, err: "no-such-option" in err, []),
    ("empty command, no client", lambda ws: ["-t", ""], None, 2, "ERROR: empty command\n", "", []),
    ("empty command, client running", lambda ws: ["-t", ""], CLIENT_RUNS, 2, "ERROR: empty command\n", "", []),
    ("foreground start, daemon running", lambda ws: ["-l", ws.log, "-c", ws.config], CLIENT_RUNS, 1,
     "", SERVICE_TEXT, []),
    ("foreground start fails", lambda ws: ["-l", ws.log, "-c", ws.config], None, 1,
     "", lambda ws, err: err.endswith(PRELOAD_FAILED + "\n"), ["zkcl.log"]),
    ("log file cannot be opened", lambda ws: ["-l", missing_log(ws), "-c", ws.config], None, 1,
     "", log_open_failed, []),
    ("log file cannot be opened, daemon", lambda ws: ["-n", "-l", missing_log(ws), "-c", ws.config], None, 1,
     "", log_open_failed, []),
]


def statuses_and_streams():
    """Replies on stdout, start-up failures on stderr, each with its status; a start that
    fails leaves no process, pid file or command channel, and `-t ""` sends nothing.
    Every row runs; the failures of all rows are reported together."""
    failures = []
    for row in STREAM_CASES:
        try:
            stream_case(*row)
        except AssertionError as e:
            failures.append(str(e))
    check(not failures, "\n".join(failures))


def stream_case(what, args, replies, status, want_out, want_err, files):
    """One row of STREAM_CASES, in a fresh workspace."""
    ws = Workspace()
    fake = FakeChannel(replies) if replies is not None else None
    try:
        before = sorted(os.listdir(ws.dir))
        argv = args(ws)
        res = ws.run(*argv)
        out, err = res.stdout.decode(), res.stderr.decode()
        check(res.returncode == status, "%s: status %d, want %d (out %r, err %r)"
              % (what, res.returncode, status, out, err))
        for name, got, want in (("stdout", out, want_out), ("stderr", err, want_err)):
            check(want(ws, got) if callable(want) else got == want, "%s: %s %r" % (what, name, got))
        if fake:
            sent = [] if argv[0] == "-t" else ["IS SERVICE"]
            check(fake.requests == sent, "%s: requests %r" % (what, fake.requests))
        else:
            check(not [p for p in CHANNEL_PATHS if os.path.lexists(p)], "%s: a command channel" % what)
        wait_for(lambda: not zkcl_processes(), "%s: no client left" % what)
        check(not os.path.exists("/var/run/zkcl.pid"), "%s: a pid file is left" % what)
        check(sorted(os.listdir(ws.dir)) == sorted(before + files), "%s: files %r" % (what, os.listdir(ws.dir)))
    finally:
        if fake:
            fake.stop()
        for pid in zkcl_processes():
            os.kill(pid, signal.SIGKILL)
        ws.cleanup()


HANG_MARK = "modprobe-started"


def hanging_modprobe(ws):
    """A `modprobe` first on PATH that never returns: the daemon's start hangs in its
    driver preload, before it is ready. Its pid is written to HANG_MARK."""
    bin_dir = os.path.join(ws.dir, "bin")
    os.mkdir(bin_dir)
    script = os.path.join(bin_dir, "modprobe")
    with open(script, "w") as f:
        f.write("#!/bin/sh\necho $$ > %s\nexec sleep 1000000\n" % os.path.join(ws.dir, HANG_MARK))
    os.chmod(script, 0o755)
    ws.env["PATH"] = bin_dir + ":" + ws.env.get("PATH", "/usr/bin:/bin")


def daemon_start_interrupted():
    """The process that waits for a daemon to get ready ends on SIGTERM or SIGINT, and a
    daemon that is not ready goes with it, with whatever it had started and its pid file."""
    for sig in (signal.SIGTERM, signal.SIGINT):
        ws = Workspace()
        hanging_modprobe(ws)
        proc = ws.start("-n")
        try:
            mark = os.path.join(ws.dir, HANG_MARK)
            helper = int(wait_for(lambda: read_text(mark).strip(), "the daemon's start to hang"))
            daemon = int(wait_for(lambda: read_text("/var/run/zkcl.pid").strip(), "the pid file"))
            check(pid_alive(daemon) and pid_alive(helper), "daemon and helper run")
            proc.send_signal(sig)
            try:
                status = proc.wait(timeout=DEADLINE_S)
            except subprocess.TimeoutExpired:
                raise AssertionError("%s: the starting process outlived the signal" % sig.name)
            check(status == -sig, "%s: status %d" % (sig.name, status))
            err = proc.stderr.read().decode()
            check("before the daemon was ready" in err, "%s: stderr %r" % (sig.name, err))
            wait_for(lambda: not pid_alive(daemon), "%s: the daemon to end" % sig.name)
            wait_for(lambda: not pid_alive(helper), "%s: the daemon's helper to end" % sig.name)
            check(not os.path.exists("/var/run/zkcl.pid"), "%s: a pid file is left" % sig.name)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            for pid in zkcl_processes():
                os.kill(pid, signal.SIGKILL)
            ws.cleanup()


def system_log_names_the_pid():
    """Every system-log record carries the process id beside the identity."""
    import socket
    import tempfile
    # /dev/log of this bed only: a tmpfs over /dev (the bed's mounts are private) whose
    # entries lead back to the real ones, plus a listening socket.
    real = tempfile.mkdtemp(prefix="dev-")
    subprocess.run(["mount", "-n", "--bind", "/dev", real], check=True)
    subprocess.run(["mount", "-n", "-t", "tmpfs", "bed-dev", "/dev"], check=True)
    for name in os.listdir(real):
        os.symlink(os.path.join(real, name), os.path.join("/dev", name))
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind("/dev/log")
    listener.settimeout(DEADLINE_S)
    ws = Workspace()
    try:
        proc = ws.start("-l", "OSEventLog", "-c", ws.config, log=False)
        status = proc.wait(timeout=DEADLINE_S)
        check(status == 1, "status %d (no driver here)" % status)
        record = listener.recv(65536).decode(errors="replace")
        want = "Harrowmere[%d]: Harrowmere 5.5.3 starting" % proc.pid
        check(want in record, "record %r, want %r" % (record, want))
    finally:
        listener.close()
        ws.cleanup()


def stat_mode(path):
    return os.stat(path).st_mode & 0o7777


run_cases({
    "statuses_and_streams": statuses_and_streams,
    "daemon_start_interrupted": daemon_start_interrupted,
    "system_log_names_the_pid": system_log_names_the_pid,
    "daemon_start_failure_reported": daemon_start_failure_reported,
    "config_refused": config_refused,
    "config_created": config_created,
    "foreground_start": foreground_start,
    "driver_missing": driver_missing,
    "not_root": not_root,
    "daemon_mode": daemon_mode,
    "help_and_wrong_options": help_and_wrong_options,
    "control_without_client": control_without_client,
})
