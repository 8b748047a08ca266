#!/usr/bin/python3
"""Black-box tests of zkcl's start-up, run inside a test bed: startup_test.py CASE."""
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from zkcl_e2e import (CHANNEL_PATHS, DEADLINE_S, REQUEST_FIFO, ZKCL, FakeChannel, HubSim, Workspace, check, control,  # noqa: E402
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
    ("an entry without a key", "[General]\n=1\nAutoFind=0\n", 2),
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
            check("assert:" not in out and "\n" not in out.rstrip("\n"), "%s: one line only: %r" % (what, out))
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


def config_as_editors_save():
    """A file an editor saved with a byte-order mark, or with a group given twice, starts
    the client with every value read; the repeated group is named in a warning with its
    line, and no framework assertion text appears."""
    cases = [
        # (what, file bytes, warning on stderr or None, keys and the values read)
        ("a byte-order mark", b"\xef\xbb\xbf[General]\r\nLanguage=DE-DE\r\nAutoFind=0\r\n", None,
         [("CONFIG_READ_STRING,/General/Language", "DE-DE")]),
        ("a group given twice", b"[General]\nLanguage=DE-DE\n[Transport]\nPingTimeout=12\n\n[General]\nAutoFind=0\n"
         b"BonjourLookupTimeout=7\n",
         "line 6: group [General] was first found at line 1",
         [("CONFIG_READ_STRING,/General/Language", "DE-DE"), ("CONFIG_READ_INT,/General/BonjourLookupTimeout,0", "7"),
          ("CONFIG_READ_INT,/Transport/PingTimeout,0", "12")]),
    ]
    for what, data, warning, reads in cases:
        ws = Workspace()
        try:
            with open(ws.config, "wb") as f:
                f.write(data)
            proc = ws.start()
            try:
                ws.wait_log("IPC available at")
                for command, want in reads:
                    status, out = control(command, env=ws.env)
                    check((status, out.strip()) == (0, want), "%s: %s gave %d %r" % (what, command, status, out))
                status, out = control("CONFIG_WRITE_STRING,/General/Language,FR-FR", env=ws.env)
                check((status, out.strip()) == (0, "OK"), "%s: write: %d %r" % (what, status, out))
            finally:
                check(stop(proc) == 0, "%s: exit status" % what)
            err = proc.stderr.read().decode(errors="replace")
            check("assert:" not in err, "%s: stderr %r" % (what, err))
            if warning:
                want = "Configuration file %s, %s" % (ws.config, warning)
                check(want in err, "%s: stderr %r" % (what, err))
                check("WARN  :" + want in ws.log_text(), "%s: log %s" % (what, ws.log_text()))
            else:
                check(err == "", "%s: stderr %r" % (what, err))
            check("Language=FR-FR" in read_text(ws.config), "%s: %r" % (what, read_text(ws.config)))
        finally:
            ws.cleanup()


def config_global_locks():
    """An administrator's `!` entry in zkcl.ini beside the executable holds: read from
    there whatever ~/.zkcl holds, a write of another value refused, each with a warning."""
    ws = Workspace()
    try:
        bindir = os.path.join(ws.dir, "bin")
        os.mkdir(bindir)
        exe = os.path.join(bindir, "zkcl")
        shutil.copy2(ZKCL, exe)
        beside = os.path.join(bindir, "zkcl.ini")
        with open(beside, "w") as f:
            f.write("[General]\n!ReverseLookupPort=1234\nBonjourLookupTimeout=6\n")
        user = os.path.join(ws.dir, ".zkcl")
        with open(user, "w") as f:
            f.write("[General]\nReverseLookupPort=9999\n")
        proc = subprocess.Popen([exe, "-l", ws.log], env=ws.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            ws.wait_log("IPC available at")
            read = "CONFIG_READ_INT,/General/ReverseLookupPort,0"
            check(control(read, env=ws.env) == (0, "1234\n"), control(read, env=ws.env))
            status, out = control("CONFIG_WRITE_INT,/General/ReverseLookupPort,5555,1", env=ws.env)
            check(status == 2 and "attempt to change immutable key 'ReverseLookupPort' ignored" in out,
                  "write: %d %r" % (status, out))
            check(control(read, env=ws.env) == (0, "1234\n"), "after the write")
            status, out = control("CONFIG_WRITE_INT,/General/BonjourLookupTimeout,8,1", env=ws.env)
            check((status, out) == (0, "OK\n"), "an entry without '!': %d %r" % (status, out))
        finally:
            check(stop(proc) == 0, "exit status")
        log = ws.log_text()
        want = ("Configuration file %s, line 2: value for immutable key 'ReverseLookupPort' ignored: "
                "configuration file %s holds it with '!'" % (user, beside))
        check(re.search(STAMP + "WARN  :" + re.escape(want), log), log)
        check(re.search(STAMP + r"WARN  :Cannot store /General/ReverseLookupPort: attempt to change immutable key "
                        r"'ReverseLookupPort' ignored", log), log)
        text = read_text(user)
        check("ReverseLookupPort=9999" in text and "BonjourLookupTimeout=8" in text, text)
        check(read_text(beside) == "[General]\n!ReverseLookupPort=1234\nBonjourLookupTimeout=6\n", read_text(beside))
    finally:
        ws.cleanup()


def listening(port):
    """True when a TCP socket of this bed listens on `port` (IPv4 or dual-stack)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in read_text(table).splitlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


REVERSE_PORT, SSL_REVERSE_PORT = 17600, 17599
LOCK_HOST = "simhub"

# What the client runs and says, checked after every command of a lock case: a name, and
# a function of (the workspace, the hub or None) giving what it is now.
LOCK_STATE = {
    "reverse listens": lambda ws, hub: listening(REVERSE_PORT),
    "SSL reverse listens": lambda ws, hub: listening(SSL_REVERSE_PORT),
    "ReverseLookup": lambda ws, hub: control("CONFIG_READ_BOOL,/General/ReverseLookup,0", env=ws.env)[1].strip(),
    "SSLReverseLookup": lambda ws, hub: control("CONFIG_READ_BOOL,/General/SSLReverseLookup,0",
                                                env=ws.env)[1].strip(),
    "AutoFind": lambda ws, hub: control("CONFIG_READ_BOOL,/General/AutoFind,0", env=ws.env)[1].strip(),
    "All": lambda ws, hub: control("CONFIG_READ_BOOL,/AutoShare/All,0", env=ws.env)[1].strip(),
    "LIST": lambda ws, hub: [l for l in control("LIST", env=ws.env)[1].splitlines() if " currently " in l],
    "HELP": lambda ws, hub: [l for l in control("HELP", env=ws.env)[1].splitlines() if l.startswith("Turn ")
                             and "/off" not in l],
    "device used by": lambda ws, hub: in_use_by(ws),
    "manual hubs": lambda ws, hub: control("MANUAL HUB LIST", env=ws.env)[1],
    "hook": lambda ws, hub: control("CONFIG_READ_STRING,/Events/onClientBeforeBind,none", env=ws.env)[1].strip(),
}


def in_use_by(ws):
    info = control("DEVICE INFO,%s.5" % LOCK_HOST, env=ws.env)[1]
    return [l[len("IN USE BY: "):] for l in info.splitlines() if l.startswith("IN USE BY: ")]


def lock_lists(reverse="off", ssl="off", find="off", all_on="off"):
    """The status lines of LIST and the toggle entries of HELP for these states."""
    other = {"off": "on", "on": "off"}
    return {
        "LIST": ["Auto-Find currently " + find, "Auto-Use All currently " + all_on,
                 "Reverse Lookup currently " + reverse, "Reverse SSL Lookup currently " + ssl],
        "HELP": ["Turn auto-use all devices %s:" % other[all_on], "Turn auto-find %s:" % other[find],
                 "Turn reverse lookup %s:" % other[reverse], "Turn reverse SSL lookup %s:" % other[ssl]],
    }


def refused(key):
    """The reply of a command whose setting the lock refuses, as CONFIG_WRITE_* words it."""
    return (2, "ERROR: Cannot store %s: attempt to change immutable key '%s' ignored, configuration file "
               "{beside} holds it with '!'\n" % (key, key.rsplit("/", 1)[1]))


OK = (0, "OK\n")
OFF = dict(lock_lists(), **{"reverse listens": False, "ReverseLookup": "FALSE"})
ON = dict(lock_lists(reverse="on"), **{"reverse listens": True, "ReverseLookup": "TRUE"})
SSL_OFF = dict(lock_lists(), **{"SSL reverse listens": False, "SSLReverseLookup": "FALSE"})
SSL_ON = dict(lock_lists(ssl="on"), **{"SSL reverse listens": True, "SSLReverseLookup": "TRUE"})
FIND_OFF = dict(lock_lists(), AutoFind="FALSE")
FIND_ON = dict(lock_lists(find="on"), AutoFind="TRUE")
ALL_OFF = dict(lock_lists(), All="FALSE", **{"device used by": ["NO ONE"]})
ALL_ON = dict(lock_lists(all_on="on"), All="TRUE", **{"device used by": ["YOU"]})
HUB_LISTED = {"manual hubs": "{hub}\n\n"}  # the entry, and the line end -t adds
HOOK = "onClientBeforeBind"
HOOK_UNSET = {"hook": "none"}
HOOK_SET = {"hook": "true"}
# The rule keys of the simulator's device (product 0x5678, vendor 0x1234, address 5).
RULES = ("simhub", "simhub.5", "simhub.22136.4660", "simhub.22136.4660.5")

# The lock cases: the '!' line of zkcl.ini beside the executable (with "hub" a hub
# simulator listed there or locked as the only manual server), the state at start, then
# each command with its reply (status, text) and the state after it, and, optionally, the
# user's own file: its text and what becomes of its file system once the start's state is
# reached ("full": filled up; "read-only": remounted so). A command whose setting the lock
# refuses answers ERROR and changes nothing; one that asks for the locked value answers
# OK. Without a lock a file that cannot be written refuses nothing the command did not
# refuse before: the value is in force for the run and the command acts.
LOCK_CASES = [
    ("!ReverseLookup=0", None, OFF, [
        ("REVERSE", refused("/General/ReverseLookup"), OFF),
        ("REVERSE ON", refused("/General/ReverseLookup"), OFF),
        ("REVERSE", refused("/General/ReverseLookup"), OFF),
        ("REVERSE OFF", OK, OFF),
    ]),
    ("!ReverseLookup=1", None, ON, [
        ("REVERSE", refused("/General/ReverseLookup"), ON),
        ("REVERSE OFF", refused("/General/ReverseLookup"), ON),
        ("REVERSE ON", OK, ON),
    ]),
    ("!SSLReverseLookup=0", None, SSL_OFF, [
        ("SSLREVERSE", refused("/General/SSLReverseLookup"), SSL_OFF),
        ("SSLREVERSE ON", refused("/General/SSLReverseLookup"), SSL_OFF),
        ("SSLREVERSE OFF", OK, SSL_OFF),
    ]),
    ("!SSLReverseLookup=1", None, SSL_ON, [
        ("SSLREVERSE", refused("/General/SSLReverseLookup"), SSL_ON),
        ("SSLREVERSE OFF", refused("/General/SSLReverseLookup"), SSL_ON),
        ("SSLREVERSE ON", OK, SSL_ON),
    ]),
    ("!AutoFind=0", None, FIND_OFF, [
        ("AUTOFIND", refused("/General/AutoFind"), FIND_OFF),
        ("AUTOFIND", refused("/General/AutoFind"), FIND_OFF),
    ]),
    ("!AutoFind=1", None, FIND_ON, [
        ("AUTOFIND", refused("/General/AutoFind"), FIND_ON),
    ]),
    ("[AutoShare]\n!All=0", "listed", ALL_OFF, [
        ("AUTO USE ALL", refused("/AutoShare/All"), ALL_OFF),
        ("AUTO USE CLEAR ALL", OK, ALL_OFF),
    ]),
    ("[AutoShare]\n!All=1", "listed", ALL_ON, [
        ("AUTO USE ALL", refused("/AutoShare/All"), ALL_ON),
        ("AUTO USE CLEAR ALL", refused("/AutoShare/All"), ALL_ON),
        ("STOP USING,%s.5" % LOCK_HOST, refused("/AutoShare/All"), ALL_ON),
    ]),
    ("[AutoShare]\n" + "".join("!%s=0\n" % k for k in RULES), "listed", ALL_OFF, [
        ("AUTO USE HUB,simhub", refused("/AutoShare/" + RULES[0]), ALL_OFF),
        ("AUTO USE PORT,%s.5" % LOCK_HOST, refused("/AutoShare/" + RULES[1]), ALL_OFF),
        ("AUTO USE DEVICE,%s.5" % LOCK_HOST, refused("/AutoShare/" + RULES[2]), ALL_OFF),
        ("AUTO USE DEVICE PORT,%s.5" % LOCK_HOST, refused("/AutoShare/" + RULES[3]), ALL_OFF),
        ("AUTO USE ALL", OK, ALL_ON),
    ]),
    ("[Events]\n!%s=true" % HOOK, "listed", HOOK_SET, [
        ("CUSTOM EVENT,%s.5,%s=REMOVE" % (LOCK_HOST, HOOK), refused("/Events/" + HOOK), HOOK_SET),
        ("CUSTOM EVENT,%s.5,%s=false" % (LOCK_HOST, HOOK), refused("/Events/" + HOOK), HOOK_SET),
        ("CUSTOM EVENT,%s.5,%s=true" % (LOCK_HOST, HOOK), OK, HOOK_SET),
    ]),
    # No lock: the same commands act, also once the file cannot be written.
    ("", "listed", dict(ALL_OFF, **HOOK_UNSET), [
        ("AUTO USE ALL", OK, ALL_ON),
        ("STOP USING,%s.5" % LOCK_HOST, OK, ALL_OFF),
        ("CUSTOM EVENT,%s.5,%s=true" % (LOCK_HOST, HOOK), OK, HOOK_SET),
        ("REVERSE", OK, ON),
        ("REVERSE", OK, OFF),
    ], ("", "full")),
    ("", "listed", dict(ALL_ON, **HOOK_UNSET), [
        ("STOP USING,%s.5" % LOCK_HOST, OK, ALL_OFF),
        ("CUSTOM EVENT,%s.5,%s=true" % (LOCK_HOST, HOOK), OK, HOOK_SET),
    ], ("[AutoShare]\nAll=1\n", "read-only")),
    ("[Settings]\n!ManualHubs={hub}", "locked", HUB_LISTED, [
        ("MANUAL HUB REMOVE,{hub}", refused("/Settings/ManualHubs"), HUB_LISTED),
        ("MANUAL HUB ADD,127.0.0.1:1", refused("/Settings/ManualHubs"), HUB_LISTED),
        ("MANUAL HUB REMOVE ALL", refused("/Settings/ManualHubs"), HUB_LISTED),
        ("MANUAL HUB ADD,{hub}", OK, HUB_LISTED),
    ]),
]


def config_locks_hold_for_commands():
    """Every command that stores a setting before it acts answers the store's ERROR (status
    2) when a '!' entry of zkcl.ini refuses it, and nothing changes: the listeners, what
    the setting reads, LIST and HELP, the device and the list stay as they were."""
    failures = []
    for lock, hub_role, at_start, steps, *own in LOCK_CASES:
        ws = Workspace()
        hub = None
        proc = None
        mount = None
        try:
            bindir = os.path.join(ws.dir, "bin")
            os.mkdir(bindir)
            exe = os.path.join(bindir, "zkcl")
            shutil.copy2(ZKCL, exe)
            beside = os.path.join(bindir, "zkcl.ini")
            fill = {"beside": beside}
            if hub_role:
                hub = HubSim(ws.dir, setup=("set name=%s hostname=%s" % (LOCK_HOST, LOCK_HOST),
                                            "usbdev add kind=loopback address=5 vid=0x1234 pid=0x5678 product=Loop "
                                            "serial=L1"))
                fill["hub"] = hub.address
            text = "[General]\n" + lock.format(**fill) + "\n"
            listed = "[Settings]\nManualHubs=%s\n" % hub.address if hub_role == "listed" else ""
            args = [exe, "-l", ws.log]
            if own:
                # A file given with -c is the only one read.
                mount = os.path.join(ws.dir, "own")
                os.mkdir(mount)
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mount], check=True)
                with open(os.path.join(mount, "zkcl.ini"), "w") as f:
                    f.write(own[0][0] + listed)
                args += ["-c", os.path.join(mount, "zkcl.ini")]
            else:
                text += listed
            with open(beside, "w") as f:
                f.write(text)
            proc = subprocess.Popen(args, env=ws.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            ws.wait_log("IPC available at")
            if hub:
                hub.wait_line("RX client=1 type=0 ", "the client's login")
                wait_for(lambda: in_use_by(ws), "the device in the client's table")

            def state_matches(want):
                got = {name: LOCK_STATE[name](ws, hub) for name in want}
                expected = {name: (v.format(**fill) if isinstance(v, str) else v) for name, v in want.items()}
                return got == expected, got, expected

            # The state a start gives settles within the deadline (a listener, a use).
            wait_for(lambda: state_matches(at_start)[0], "%s: the state at start %r" % (lock, state_matches(at_start)))
            if own and own[0][1] == "full":
                try:
                    with open(os.path.join(mount, "filler"), "wb") as f:
                        while True:
                            f.write(b"x" * 1024)
                            f.flush()
                except OSError:
                    pass
            elif own:
                subprocess.run(["mount", "-o", "remount,ro", mount], check=True)
            case = lock + (" (%s file)" % own[0][1] if own else "")
            for command, reply, after in steps:
                command = command.format(**fill)
                got = control(command, env=ws.env)
                want = (reply[0], reply[1].format(**fill))
                if got != want:
                    failures.append("%s, %s: reply %r, want %r" % (case, command, got, want))
                # What a command starts (a listener, a use) may come after its answer.
                try:
                    wait_for(lambda: state_matches(after)[0], "")
                except AssertionError:
                    _, state, expected = state_matches(after)
                    failures.append("%s, %s: state %r, want %r" % (case, command, state, expected))
                    break  # the later steps start from another state
            if own and "ERROR :Cannot write configuration file" not in ws.log_text():
                failures.append("%s: no write of the file failed:\n%s" % (case, ws.log_text()))
        except AssertionError as e:
            failures.append("%s%s: %s" % (lock, " (%s file)" % own[0][1] if own else "", e))
        finally:
            if proc is not None:
                stop(proc)
            if hub:
                hub.stop()
            if mount:
                subprocess.run(["umount", "-l", mount])
            ws.cleanup()
    check(not failures, "\n".join(failures))


def reverse_port_taken_at_start():
    """With ReverseLookup on and its port taken at start, LIST and HELP say the listener is
    off, the log says on which port and why it could not listen, and REVERSE switches it
    on once the port is free (the toggle goes by what runs, not by the setting)."""
    import socket as _socket
    ws = Workspace("[General]\nReverseLookup=1\n")
    holder = _socket.socket(_socket.AF_INET6, _socket.SOCK_STREAM)
    holder.setsockopt(_socket.IPPROTO_IPV6, _socket.IPV6_V6ONLY, 0)
    holder.bind(("::", REVERSE_PORT))
    holder.listen(1)
    try:
        proc = ws.start()
        try:
            ws.wait_log("IPC available at")
            ws.wait_log("Failed to initialize the ReverseLookupService due to an error")
            check(re.search(STAMP + r"ERROR :Failed to initialize the ReverseLookupService due to an error on port "
                            r"17600, error 98 \(Address already in use\)$", ws.log_text(), re.M), ws.log_text())
            check(LOCK_STATE["LIST"](ws, None)[2] == "Reverse Lookup currently off", LOCK_STATE["LIST"](ws, None))
            check("Turn reverse lookup on:" in LOCK_STATE["HELP"](ws, None), LOCK_STATE["HELP"](ws, None))
            status, out = control("REVERSE", env=ws.env)
            check((status, out) == (2, "ERROR: Could not start the Reverse lookup\n"), "%d %r" % (status, out))
            holder.close()
            check(control("REVERSE", env=ws.env) == (0, "OK\n"), "REVERSE once the port is free")
            # The answer may come before the listener's thread has bound its port.
            wait_for(lambda: listening(REVERSE_PORT), "the listener on port %d" % REVERSE_PORT)
            check(LOCK_STATE["LIST"](ws, None)[2] == "Reverse Lookup currently on", LOCK_STATE["LIST"](ws, None))
            check(control("REVERSE", env=ws.env) == (0, "OK\n"), "REVERSE again")
            wait_for(lambda: not listening(REVERSE_PORT), "the listener closed")
            check(control("CONFIG_READ_BOOL,/General/ReverseLookup,1", env=ws.env) == (0, "FALSE\n"), "the setting")
        finally:
            check(stop(proc) == 0, "exit status")
    finally:
        holder.close()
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
FOREGROUND_CLIENT_RUNS = {"IS SERVICE": "FALSE", "SHOW": "OK"}
FOREGROUND_TEXT = ('Harrowmere is already running, run:\n\n%s -t "HELP"\n\n'
                   'on the command line for help.\n' % ZKCL)

# (what, arguments given the workspace, a running client's replies, by request in the
#  order a start asks them (None: no client),
#  status, stdout, stderr: a text or a check of (workspace, text), files the start leaves)
STREAM_CASES = [
    ("help", lambda ws: ["-h"], None, 0,
     lambda ws, out: out.startswith("Harrowmere 5.5.3, USB-over-network client\n"), "", []),
    ("wrong option", lambda ws: ["--no-such-option"], None, 1, "", lambda ws, err: "no-such-option" in err, []),
    ("empty command, no client", lambda ws: ["-t", ""], None, 2, "ERROR: empty command\n", "", []),
    ("empty command, client running", lambda ws: ["-t", ""], CLIENT_RUNS, 2, "ERROR: empty command\n", "", []),
    ("foreground start, daemon running", lambda ws: ["-l", ws.log, "-c", ws.config], CLIENT_RUNS, 1,
     "", SERVICE_TEXT, []),
    ("foreground start, foreground client running", lambda ws: ["-l", ws.log, "-c", ws.config],
     FOREGROUND_CLIENT_RUNS, 1, "", FOREGROUND_TEXT, []),
    ("daemon start, client running", lambda ws: ["-n", "-l", ws.log, "-c", ws.config], CLIENT_RUNS, 1,
     "", lambda ws, err: "An instance of Harrowmere service is already running!" in err, []),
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
            sent = [] if argv[0] == "-t" else list(replies)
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


def output(res):
    """What a start printed, on either stream."""
    return (res.stdout + res.stderr).decode(errors="replace")


def timed_run(ws, *args, **kw):
    t0 = time.monotonic()
    res = ws.run(*args, **kw)
    return res, time.monotonic() - t0


def config_not_regular():
    """A link to /dev/zero or a FIFO as the configuration ends the start at once with 1
    and a text naming the file: nothing is read without limit, nothing waits for a writer."""
    ws = Workspace()
    try:
        zero = os.path.join(ws.dir, "zero.ini")
        os.symlink("/dev/zero", zero)
        fifo = os.path.join(ws.dir, "fifo.ini")
        os.mkfifo(fifo)
        for path in (zero, fifo):
            res = ws.run("-l", ws.log, "-c", path, timeout=60)
            check(res.returncode == 1, "%s: status %d" % (path, res.returncode))
            check("Configuration file %s is not a regular file\n" % path in output(res), output(res))
        check(os.readlink(zero) == "/dev/zero", "the link was replaced")
        check(stat.S_ISFIFO(os.lstat(fifo).st_mode), "the FIFO was replaced")
    finally:
        ws.cleanup()


def config_large():
    """A 12 MB file is refused as soon as its size is known, in about the time a small
    file takes to be refused; a valid file near the limits starts."""
    ws = Workspace()
    try:
        small = os.path.join(ws.dir, "small.ini")
        with open(small, "w") as f:
            f.write("[General]\nno setting here\n")
        res, small_s = timed_run(ws, "-l", ws.log, "-c", small)
        check(res.returncode == 1, "small: status %d" % res.returncode)

        big = os.path.join(ws.dir, "big.ini")
        with open(big, "w") as f:
            f.write("[AutoShare]\n")
            n = 0
            while f.tell() < 12 * 1024 * 1024:
                f.write("hub%d.%d.%d.%d=1\n" % (n % 977, n % 65521, n % 4099, n))
                n += 1
        res, big_s = timed_run(ws, "-l", ws.log, "-c", big, timeout=600)
        check(res.returncode == 1, "12 MB: status %d" % res.returncode)
        check("Configuration file %s is larger than 4 MiB" % big in output(res), output(res))
        check(big_s < 10 * small_s + 10, "12 MB refused in %.1f s, a small file in %.1f s" % (big_s, small_s))

        # Many keys, in the order that costs the INI reader most.
        near = os.path.join(ws.dir, "near.ini")
        with open(near, "w") as f:
            f.write("[AutoShare]\n")
            for i in reversed(range(5000)):
                f.write("hub%06d.%d=1\n" % (i, i))
        proc = ws.start("-l", ws.log, "-c", near, log=False)
        try:
            ws.wait_log("IPC available at", deadline=120)
        finally:
            check(stop(proc) == 0, "exit status")
    finally:
        ws.cleanup()


README_STYLE = """[Settings]
ManualHubs=127.0.0.1:27631      ; servers to connect to, "host:port"

[Transport]
PingInterval=3                  ; seconds between pings
PingTimeout=10
"""


def config_comment_warning():
    """The README's old example, comments at the ends of lines: the client still starts,
    and says in the log and on standard error which key on which line it cannot use."""
    ws = Workspace(README_STYLE)
    try:
        proc = ws.start()
        try:
            ws.wait_log("IPC available at")
        finally:
            check(stop(proc) == 0, "exit status")
        err = proc.stderr.read().decode(errors="replace")
        for line, key, text in ((2, "/Settings/ManualHubs",
                                 'ManualHubs=127.0.0.1:27631      ; servers to connect to, "host:port"'),
                                (5, "/Transport/PingInterval", "PingInterval=3                  ; seconds between pings")):
            want = "Configuration file %s, line %d: the value of %s " % (ws.config, line, key)
            check(re.search(STAMP + "WARN  :" + re.escape(want) + ".*" + re.escape(text), ws.log_text()),
                  ws.log_text())
            check(want in err and text in err, "stderr: %r" % err)
        check("PingTimeout" not in err, err)
        with open(ws.config) as f:
            check(f.read().startswith(README_STYLE), "the file's lines were kept")
    finally:
        ws.cleanup()


def config_kept():
    """Start and exit leave a file alone that already holds what the client would write;
    a changed setting goes through a link to its target, owner, group and mode kept."""
    ws = Workspace("; mine\n[General]\nAutoFind=0\n")
    try:
        real_dir = os.path.join(ws.dir, "etc")
        os.mkdir(real_dir)
        real = os.path.join(real_dir, "real.ini")
        os.rename(ws.config, real)
        os.symlink(real, ws.config)
        os.chown(real, 65534, 65534)
        os.chmod(real, 0o640)
        os.utime(real, (1, 1))
        before = os.stat(real)
        proc = ws.start()
        try:
            ws.wait_log("IPC available at")
            check(os.stat(real).st_mtime == 1 and os.stat(real).st_ino == before.st_ino, "written at start")
            status, out = control("CONFIG_WRITE_STRING,/General/Language,DE-DE", env=ws.env)
            check(status == 0 and out.strip() == "OK", "%d %r" % (status, out))
        finally:
            rc = stop(proc)
            check(rc == 0, "exit status %d, log:\n%s" % (rc, ws.log_text()))
        after = os.stat(real)
        check(os.path.islink(ws.config) and os.readlink(ws.config) == real, "the link was replaced")
        check("Language=DE-DE" in read_text(real), read_text(real))
        check((after.st_uid, after.st_gid, stat_mode(real)) == (65534, 65534, 0o640),
              "owner %d:%d mode %o" % (after.st_uid, after.st_gid, stat_mode(real)))
        check(sorted(os.listdir(real_dir)) == ["real.ini"], os.listdir(real_dir))

        # A second start and exit with nothing changed writes nothing.
        os.utime(real, (1, 1))
        ino = os.stat(real).st_ino
        ws.log = os.path.join(ws.dir, "second.log")
        proc = ws.start()
        try:
            ws.wait_log("IPC available at")
        finally:
            rc = stop(proc)
            check(rc == 0, "exit status %d, log:\n%s" % (rc, ws.log_text()))
        check(os.stat(real).st_mtime == 1 and os.stat(real).st_ino == ino, "written at start or exit")
    finally:
        ws.cleanup()


def config_read_only():
    """On a read-only file system a command that stores a setting answers ERROR with the
    reason, and the log names the file."""
    ws = Workspace()
    mnt = os.path.join(ws.dir, "ro")
    os.mkdir(mnt)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", mnt], check=True)
    try:
        conf = os.path.join(mnt, "zkcl.ini")
        with open(conf, "w") as f:
            f.write("[General]\nAutoFind=0\n")
        proc = ws.start("-l", ws.log, "-c", conf, log=False)
        try:
            ws.wait_log("IPC available at")
            subprocess.run(["mount", "-o", "remount,ro", mnt], check=True)
            status, out = control("CONFIG_WRITE_STRING,/General/Language,DE-DE", env=ws.env)
            check(status == 2, "status %d: %r" % (status, out))
            check(out.strip() == "ERROR: Cannot write configuration file %s, error 30 (Read-only file system)" % conf,
                  out)
            check("ERROR :Cannot write configuration file %s, error 30" % conf in ws.log_text(), ws.log_text())
            for command in ("CONFIG_WRITE_BOOL,/General/KeepAutoUse,1", "CONFIG_WRITE_INT,/Transport/PingTimeout,12,1",
                            "AUTOFIND", "MANUAL HUB ADD,127.0.0.1:17602", "AUTO USE ALL"):
                status, out = control(command, env=ws.env)
                check(status == 2 and out.startswith("ERROR: Cannot write configuration file %s" % conf),
                      "%s: %d %r" % (command, status, out))
            # Without its flush field the value would reach the file only at exit: it
            # answered OK, and the failure showed only then.
            status, out = control("CONFIG_WRITE_INT,/Transport/PingTimeout,13", env=ws.env)
            check(status == 2 and out.strip() == "ERROR: Cannot write configuration file %s, error 30 "
                  "(Read-only file system)" % conf, "a write without flush: %d %r" % (status, out))
            # Each value is in force for the run all the same, CONFIG_WRITE_INT's without
            # flush included.
            for command, want in (("CONFIG_READ_STRING,/General/Language", "DE-DE"),
                                  ("CONFIG_READ_BOOL,/General/KeepAutoUse,0", "TRUE"),
                                  ("CONFIG_READ_INT,/Transport/PingTimeout,0", "13")):
                status, out = control(command, env=ws.env)
                check((status, out.strip()) == (0, want), "%s: %d %r" % (command, status, out))
        finally:
            stop(proc)
    finally:
        subprocess.run(["umount", mnt])
        ws.cleanup()


def lines_of(count, head=("[General]", "AutoFind=0")):
    """A configuration of exactly `count` lines, in groups of ten so the reader is quick;
    it begins with `head`, by default what a start writes, so a start writes nothing."""
    lines = list(head)
    while len(lines) < count:
        lines.append("[Extra%d]" % len(lines) if len(lines) % 10 == 2 else "k%d=1" % len(lines))
    return "".join(line + "\n" for line in lines)


def config_limits():
    """Settings that would take the file past what a start reads answer ERROR and write
    nothing (an OK always means the file took the setting); the client starts again on the
    file."""
    ws = Workspace(lines_of(19990))
    try:
        proc = ws.start()
        try:
            ws.wait_log("IPC available at", deadline=120)
            answers = []
            for i in range(15):
                status, out = control("CONFIG_WRITE_STRING,/General/New%d,value" % i, env=ws.env)
                answers.append((status, out.strip()))
                if status == 0:
                    last_ok = read_text(ws.config)
            check(answers[:10] == [(0, "OK")] * 10, answers)
            for i, answer in enumerate(answers[10:], 10):
                check(answer == (2, "ERROR: Cannot store /General/New%d: with it configuration file %s has more "
                                 "than 20000 lines, too many for a configuration" % (i, ws.config)), answer)
            check(read_text(ws.config) == last_ok and last_ok.count("\n") == 20000, "the file changed after OK")
            check("ERROR :Cannot store /General/New14: with it configuration file" in ws.log_text(), ws.log_text())
        finally:
            check(stop(proc) == 0, "exit status")
        check(read_text(ws.config) == last_ok, "written at exit")
        ws.log = os.path.join(ws.dir, "second.log")
        proc = ws.start()
        try:
            ws.wait_log("IPC available at", deadline=120)
            status, out = control("CONFIG_READ_STRING,/General/New9", env=ws.env)
            check(out.strip() == "value", "%d %r" % (status, out))
        finally:
            check(stop(proc) == 0, "exit status of the second start")
    finally:
        ws.cleanup()


LINK_REFUSED = ("Cannot write configuration file %s: %s is a symbolic link of user 65534; only links of root or of "
                "this client's user (0) are followed")


def config_foreign_link():
    """A root client whose configuration lies in a directory every user can write: the
    start warns; a link another user put in place of the file is not followed (ERROR, and a
    log line naming the link and its owner), the file it names stays as it was (a linked
    root-only file is never replaced with INI); a link of root still leads to its target."""
    ws = Workspace()
    try:
        shared = os.path.join(ws.dir, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        conf = os.path.join(shared, "zkcl.ini")
        with open(conf, "w") as f:
            f.write("[General]\nAutoFind=0\n")
        rootonly = os.path.join(ws.dir, "rootonly")
        os.mkdir(rootonly, 0o700)
        shadow = os.path.join(rootonly, "shadow")
        with open(shadow, "w") as f:
            f.write("root:!:19000:0:99999:7:::\n")
        os.chmod(shadow, 0o600)
        before = os.stat(shadow)
        proc = ws.start("-l", ws.log, "-c", conf, log=False)
        try:
            ws.wait_log("IPC available at")
            warning = ("Configuration directory %s can be written by every user (owner 0, group 0, mode 0777): "
                       "another user can replace configuration file %s" % (shared, conf))
            check(re.search(STAMP + "WARN  :" + re.escape(warning) + "$", ws.log_text(), re.M), ws.log_text())

            # Another user plants a link to a root-only file.
            os.unlink(conf)
            os.symlink(shadow, conf)
            os.lchown(conf, 65534, 65534)
            refused = LINK_REFUSED % (conf, conf)
            for command in ("CONFIG_WRITE_STRING,/General/Language,DE-DE", "CONFIG_WRITE_INT,/Transport/PingTimeout,12",
                            "MANUAL HUB ADD,127.0.0.1:17602"):
                status, out = control(command, env=ws.env)
                check((status, out.strip()) == (2, "ERROR: " + refused), "%s: %d %r" % (command, status, out))
            check(re.search(STAMP + "ERROR :" + re.escape(refused) + "$", ws.log_text(), re.M), ws.log_text())
            after = os.stat(shadow)
            check(read_text(shadow) == "root:!:19000:0:99999:7:::\n", "written through: %r" % read_text(shadow))
            check((after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns), "the target was replaced")

            # Root's own link is followed as before.
            real = os.path.join(rootonly, "real.ini")
            with open(real, "w") as f:
                f.write("[General]\nAutoFind=0\n")
            os.unlink(conf)
            os.symlink(real, conf)
            status, out = control("CONFIG_WRITE_STRING,/General/Language,FR-FR", env=ws.env)
            check((status, out.strip()) == (0, "OK"), "%d %r" % (status, out))
            check("Language=FR-FR" in read_text(real) and os.path.islink(conf), read_text(real))
        finally:
            check(stop(proc) == 0, "exit status")
        err = proc.stderr.read().decode(errors="replace")
        check(warning + "\n" in err, "the warning on stderr: %r" % err)
        check(read_text(shadow) == "root:!:19000:0:99999:7:::\n", "written at exit")
    finally:
        ws.cleanup()


def config_limits_at_exit():
    """A refused write leaves nothing for the exit: at 20,000 lines the start's AutoFind
    write is refused, a key the file holds still changes, and the exit writes exactly that
    (no 20,001st line, no bare [General]: the next start reads the file); at 19,999 lines
    every write is refused and the exit leaves the file as it was."""
    for count, change in ((20000, True), (19999, False)):
        text = lines_of(count, ("[Settings]", "K1=v"))
        ws = Workspace(text)
        try:
            os.utime(ws.config, (1, 1))
            before = os.stat(ws.config)
            proc = ws.start()
            try:
                ws.wait_log("IPC available at", deadline=120)
                check("Cannot store /General/AutoFind: with it configuration file" in ws.log_text(), ws.log_text())
                commands = [("CONFIG_WRITE_STRING,/General/New,x", 2), ("CONFIG_WRITE_INT,/Transport/PingTimeout,12,1", 2),
                            ("CONFIG_WRITE_INT,/Transport/PingTimeout,12", 2)]
                if change:
                    commands.append(("CONFIG_WRITE_STRING,/Settings/K1,w", 0))
                for command, want in commands:
                    status, out = control(command, env=ws.env)
                    check(status == want, "%d lines, %s: %d %r" % (count, command, status, out))
            finally:
                check(stop(proc) == 0, "exit status")
            after = os.stat(ws.config)
            if change:
                check(read_text(ws.config) == text.replace("K1=v", "K1=w"), "%d lines at exit: %d lines, ends %r" % (
                    count, read_text(ws.config).count("\n"), read_text(ws.config)[-40:]))
            else:
                check((after.st_ino, after.st_mtime) == (before.st_ino, 1) and read_text(ws.config) == text,
                      "a file whose writes were all refused was rewritten: %d lines" % read_text(ws.config).count("\n"))
            ws.log = os.path.join(ws.dir, "second.log")
            proc = ws.start()
            try:
                ws.wait_log("IPC available at", deadline=120)
            finally:
                check(stop(proc) == 0, "exit status of the next start")
        finally:
            ws.cleanup()


def config_foreign_directory_link():
    """A root client: a link of another user in a directory part of the configuration
    path is not followed, at the start or when it is put there while the client runs; the
    directory it leads to stays as it was. A root directory inside another user's gets a
    warning naming that user's directory. No write reaches the link's target."""
    ws = Workspace()
    try:
        victim = os.path.join(ws.dir, "victim")
        os.mkdir(victim, 0o755)
        target = os.path.join(victim, "zkcl.ini")
        with open(target, "w") as f:
            f.write("[General]\nAutoFind=0\n")
        nob = os.path.join(ws.dir, "nob")
        os.mkdir(nob, 0o755)
        os.chown(nob, 65534, 65534)
        link = os.path.join(nob, "d")
        os.symlink(victim, link)
        os.lchown(link, 65534, 65534)
        conf = os.path.join(link, "zkcl.ini")
        try:
            res = ws.run("-l", ws.log, "-c", conf)
        except subprocess.TimeoutExpired:
            raise AssertionError("the client started with the file through the link")
        check(res.returncode == 1, "status %d" % res.returncode)
        check(res.stderr.decode() == "Configuration file %s cannot be read: %s is a symbolic link of user 65534; only "
              "links of root or of this client's user (0) are followed\n" % (conf, link), res.stderr)

        sub = os.path.join(nob, "sub")
        os.mkdir(sub, 0o755)
        conf = os.path.join(sub, "zkcl.ini")
        with open(conf, "w") as f:
            f.write("[General]\nAutoFind=0\n")
        proc = ws.start("-l", ws.log, "-c", conf, log=False)
        try:
            ws.wait_log("IPC available at")
            warning = ("Configuration directory %s can be written by its owner, user 65534 (owner 65534, group 65534, "
                       "mode 0755): another user can replace configuration file %s" % (nob, conf))
            check(re.search(STAMP + "WARN  :" + re.escape(warning) + "$", ws.log_text(), re.M), ws.log_text())
            os.rename(sub, os.path.join(nob, "old"))
            os.symlink(victim, sub)
            os.lchown(sub, 65534, 65534)
            status, out = control("CONFIG_WRITE_STRING,/Att/k,0", env=ws.env)
            check((status, out.strip()) == (2, "ERROR: " + LINK_REFUSED % (conf, sub)), "%d %r" % (status, out))
        finally:
            check(stop(proc) == 0, "exit status")
        check(read_text(target) == "[General]\nAutoFind=0\n", "written through: %r" % read_text(target))
        check(os.listdir(victim) == ["zkcl.ini"], os.listdir(victim))
    finally:
        ws.cleanup()


def log_not_a_file_cleared():
    """`-l` naming a link to the client's standard error (as the demo's `-l /dev/stderr`),
    or a device node: CLEAR LOG leaves the entry as it was and opens it again, so the log
    goes on where it went; the machine's link is never replaced by a regular file."""
    ws = Workspace()
    try:
        link = os.path.join(ws.dir, "stderr")
        os.symlink("/proc/self/fd/2", link)
        node = os.path.join(ws.dir, "null")
        os.mknod(node, stat.S_IFCHR | 0o600, os.makedev(1, 3))
        for path in (link, node):
            before = os.lstat(path)
            proc = ws.start("-l", path, "-c", ws.config, log=False)
            try:
                wait_for(lambda: control("VERSION", env=ws.env)[0] == 0, "%s: the client answers" % path)
                check(control("CLEAR LOG", env=ws.env) == (0, "OK\n"), "%s: CLEAR LOG" % path)
                control('EVT,<x eventId="14"/>', env=ws.env)
            finally:
                check(stop(proc) == 0, "%s: exit status" % path)
            after = os.lstat(path)
            check((after.st_ino, after.st_mode, after.st_rdev) == (before.st_ino, before.st_mode, before.st_rdev),
                  "%s: the entry was replaced" % path)
            if path == link:
                check(os.readlink(link) == "/proc/self/fd/2", os.readlink(link))
                err = proc.stderr.read().decode(errors="replace")
                check(re.search("INFO  :Log Started\n(.*\n)*" + STAMP + "INFO  :Log Started\n(.*\n)*"
                                + STAMP + "ERROR :EVT refused: event 14", err), err)
    finally:
        ws.cleanup()


def log_copytruncate():
    """A log rotated by copying and truncating it goes on at the new end, for a log the
    client created and for the one CLEAR LOG opens: no run of NUL bytes before the next
    line (a run of them would make grep call the log binary)."""
    ws = Workspace()
    try:
        check(not os.path.exists(ws.log), "the log is new")
        proc = ws.start()
        try:
            ws.wait_log("IPC available at")
            refused = "EVT refused: event 14"
            for cleared in (False, True):
                if cleared:
                    check(control("CLEAR LOG", env=ws.env)[0] == 0, "CLEAR LOG")
                    wait_for(lambda: re.fullmatch(STAMP + "INFO  :Log Started\n", ws.log_text()), "a cleared log")
                    control('EVT,<x eventId="14"/>', env=ws.env)
                    ws.wait_log(refused)
                shutil.copyfile(ws.log, ws.log + ".1")
                os.truncate(ws.log, 0)
                control('EVT,<x eventId="14"/>', env=ws.env)
                ws.wait_log(refused)
                with open(ws.log, "rb") as f:
                    data = f.read()
                check(b"\0" not in data, "%d NUL bytes (cleared: %s)" % (data.count(b"\0"), cleared))
                check(re.fullmatch(STAMP + "ERROR :" + refused + ".*\n", data.decode()), data.decode())
        finally:
            check(stop(proc) == 0, "exit status")
    finally:
        ws.cleanup()


LOST_LINE = STAMP + r"WARN  :\d+ records? (was|were) not written to the log \(%s\)\n" + STAMP + "ERROR :EVT refused"


def refused_record():
    """Makes the client log one record (an error)."""
    control('EVT,<x eventId="14"/>')


def full_tmpfs(ws):
    """A 16 KiB file system, filled; the log goes into it."""
    d = os.path.join(ws.dir, "full")
    os.mkdir(d)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", d], check=True)
    try:
        with open(os.path.join(d, "filler"), "wb") as f:
            while True:
                f.write(b"x" * 1024)
                f.flush()
    except OSError:
        pass
    return os.path.join(d, "zkcl.log")


def file_size_limit(limit):
    """Run in the child: the file size limit (`ulimit -f`) at `limit` bytes."""
    import resource
    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))


def log_write_fails():
    """A log that cannot be written never ends the client: on /dev/full, in a full file
    system, past the file size limit (no signal ends it), into a pipe whose reader left,
    and as a daemon (its start ends with status 0 and it answers). A failed write is not
    logged into the same log, where it would fail in turn without end. The client answers
    and ends in order, says once on standard error why records are lost (unless standard
    error is the log), and a log that can be written again gets one line counting the lost
    records."""
    import resource
    cases = [
        # what, -l (from the workspace), Popen options, the reason, makes the log work again
        ("/dev/full", lambda ws: "/dev/full", {}, "No space left on device", None),
        ("a full file system", full_tmpfs, {}, "No space left on device",
         lambda ws, proc: os.unlink(os.path.join(ws.dir, "full", "filler"))),
        ("past the file size limit", lambda ws: ws.log, {"preexec_fn": file_size_limit(256)}, "File too large",
         lambda ws, proc: resource.prlimit(proc.pid, resource.RLIMIT_FSIZE,
                                           (resource.RLIM_INFINITY, resource.RLIM_INFINITY))),
        ("-l /dev/stderr into a pipe whose reader leaves", lambda ws: "/dev/stderr", {}, None, None),
    ]
    for what, log, options, reason, mend in cases:
        ws = Workspace()
        try:
            ws.log = log(ws)
            proc = ws.start("-l", ws.log, "-c", ws.config, log=False, **options)
            try:
                wait_for(lambda: proc.poll() is not None or control("VERSION")[0] == 0, "%s: the client answers" % what)
                if reason is None:
                    os.read(proc.stderr.fileno(), 1)  # the log has begun; its reader leaves
                    proc.stderr.close()
                for _ in range(3):
                    refused_record()
                check(proc.poll() is None, "%s: the client ended with status %s" % (what, proc.returncode))
                check(control("VERSION") == (0, "5.5.3\n"), "%s: VERSION" % what)
                if mend:
                    mend(ws, proc)
                    refused_record()
                    wait_for(lambda: re.search(LOST_LINE % re.escape(reason), read_text(ws.log)),
                             "%s: the count of lost records; log:\n%s" % (what, read_text(ws.log)[-600:]))
                check(control("EXIT") == (0, "OK\n"), "%s: EXIT" % what)
                status = proc.wait(timeout=DEADLINE_S)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            check(status == 0, "%s: exit status %d" % (what, status))
            check(not any(os.path.exists(p) for p in CHANNEL_PATHS), "%s: command channel left" % what)
            if reason is not None:
                err = proc.stderr.read().decode(errors="replace")
                note = "The log file %s cannot be written (%s): records are lost until it can be written again\n" % (
                    ws.log, reason)
                check(err.count(note) == 1, "%s: the note once on standard error: %r" % (what, err[-600:]))
        finally:
            if os.path.ismount(os.path.join(ws.dir, "full")):
                subprocess.run(["umount", os.path.join(ws.dir, "full")])
            ws.cleanup()

    ws = Workspace()
    try:
        res = ws.run("-n", "-l", "/dev/full", "-c", ws.config)
        check(res.returncode == 0, "daemon: start status %d, %r" % (res.returncode, res.stderr))
        pid = int(read_text("/var/run/zkcl.pid").strip() or 0)
        refused_record()
        check(pid and pid_alive(pid) and control("VERSION") == (0, "5.5.3\n"), "daemon: answers")
        check(control("EXIT") == (0, "OK\n"), "daemon: EXIT")
        wait_for(lambda: not pid_alive(pid), "daemon: its end")
        check(not os.path.exists("/var/run/zkcl.pid"), "daemon: pid file left")
    finally:
        ws.cleanup()


def log_clear_fails():
    """A CLEAR LOG whose new log cannot be opened answers ERROR naming the file and the
    reason (status 2, never OK: a logrotate postrotate sees it), and the records go on
    where they went: to the moved log, or to standard error when the log's directory is
    gone with the file."""
    cases = [
        # what, changes the log dir, the reason, where the records then go (None: stderr)
        ("moved, and a directory in its place",
         lambda log: (os.rename(log, log + ".1"), os.mkdir(log)), "Is a directory", lambda log: log + ".1"),
        ("its directory removed", lambda log: shutil.rmtree(os.path.dirname(log)), "No such file or directory",
         None),
    ]
    for what, change, reason, receiver in cases:
        ws = Workspace()
        try:
            os.mkdir(os.path.join(ws.dir, "logs"))
            ws.log = os.path.join(ws.dir, "logs", "zkcl.log")
            proc = ws.start()
            try:
                ws.wait_log("IPC available at")
                change(ws.log)
                reply = control("CLEAR LOG")
                check(reply == (2, "ERROR: The log file %s cannot be opened (%s)\n" % (ws.log, reason)),
                      "%s: %r" % (what, reply))
                refused_record()
                if receiver:
                    wait_for(lambda: "ERROR :EVT refused" in read_text(receiver(ws.log)), "%s: the record" % what)
            finally:
                check(stop(proc) == 0, "%s: exit status" % what)
            if not receiver:
                err = proc.stderr.read().decode(errors="replace")
                check(re.search(STAMP + "ERROR :EVT refused", err), "%s: %r" % (what, err))
        finally:
            ws.cleanup()


def as_nobody(*argv):
    """Runs `argv` as user 65534, as another local user of the machine would."""
    subprocess.run(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"] + list(argv), check=True)


def foreign_link_refused(link):
    return ("%s is a symbolic link of user 65534; only links of root or of this client's user (0) are followed"
            % link)


def log_and_reply_foreign_link():
    """Links user 65534 puts in its own directory, to a root-only file: a root client's log
    (`-l`, at the start and at CLEAR LOG) and reply file (`-r`) are never written through
    them; the start is refused, the records go to standard error, the reply to standard
    output, each saying why. The client once appended its log to the root-only file and
    truncated it for a reply. Root's own link is still followed."""
    ws = Workspace()
    try:
        vdir = os.path.join(ws.dir, "vdir")
        os.mkdir(vdir, 0o700)
        victim = os.path.join(vdir, "victim")
        with open(victim, "w") as f:
            f.write("root only\n")
        os.chmod(victim, 0o600)
        nob = os.path.join(ws.dir, "nob")
        os.mkdir(nob, 0o755)
        os.chown(nob, 65534, 65534)
        planted = os.path.join(nob, "planted.log")
        as_nobody("ln", "-s", victim, planted)

        # At the start.
        proc = ws.start("-l", planted, "-c", ws.config, log=False)
        try:
            wait_for(lambda: proc.poll() is not None or read_text(victim) != "root only\n", "the start ends")
        finally:
            status = stop(proc)
        check(read_text(victim) == "root only\n", "written through: %r" % read_text(victim))
        err = proc.stderr.read().decode(errors="replace")
        check(status == 1, "status %d" % status)
        check("The log file %s cannot be opened (%s)\n" % (planted, foreign_link_refused(planted)) in err, err)

        # At CLEAR LOG: the owner of the log's directory swaps the log for its link.
        log = os.path.join(nob, "zkcl.log")
        proc = ws.start("-l", log, "-c", ws.config, log=False)
        try:
            wait_for(lambda: "IPC available at" in read_text(log), "the client starts")
            as_nobody("mv", log, log + ".old")
            as_nobody("ln", "-s", victim, log)
            check(control("CLEAR LOG", env=ws.env) == (
                2, "ERROR: The log file %s cannot be opened (%s)\n" % (log, foreign_link_refused(log))), "CLEAR LOG")
            control('EVT,<x eventId="14"/>', env=ws.env)
            wait_for(lambda: "ERROR :EVT refused: event 14" in read_text(log + ".old"), "the record in the moved log")

            # The reply file.
            out = os.path.join(nob, "out")
            as_nobody("ln", "-s", victim, out)
            res = ws.run("-r", out, "-t", "VERSION")
            check(res.returncode == 0 and res.stdout.decode() == "5.5.3\n", "%d %r" % (res.returncode, res.stdout))
            check(res.stderr.decode() == "The reply file %s is not written: %s\n" % (out, foreign_link_refused(out)),
                  res.stderr.decode())
            mine = os.path.join(ws.dir, "mine")
            os.symlink(os.path.join(ws.dir, "reply"), mine)
            res = ws.run("-r", mine, "-t", "VERSION")
            check(res.returncode == 0 and read_text(os.path.join(ws.dir, "reply")) == "5.5.3\n", "root's own link")
        finally:
            check(stop(proc) == 0, "exit status")
        check(read_text(victim) == "root only\n", "written through: %r" % read_text(victim))
        check("The log file %s cannot be opened (%s)" % (log, foreign_link_refused(log)) in read_text(log + ".old"),
              read_text(log + ".old"))
    finally:
        ws.cleanup()


run_cases({
    "statuses_and_streams": statuses_and_streams,
    "daemon_start_interrupted": daemon_start_interrupted,
    "system_log_names_the_pid": system_log_names_the_pid,
    "daemon_start_failure_reported": daemon_start_failure_reported,
    "config_refused": config_refused,
    "config_created": config_created,
    "config_as_editors_save": config_as_editors_save,
    "config_global_locks": config_global_locks,
    "config_locks_hold_for_commands": config_locks_hold_for_commands,
    "reverse_port_taken_at_start": reverse_port_taken_at_start,
    "foreground_start": foreground_start,
    "driver_missing": driver_missing,
    "not_root": not_root,
    "daemon_mode": daemon_mode,
    "help_and_wrong_options": help_and_wrong_options,
    "control_without_client": control_without_client,
    "config_not_regular": config_not_regular,
    "config_large": config_large,
    "config_comment_warning": config_comment_warning,
    "config_kept": config_kept,
    "config_read_only": config_read_only,
    "config_limits": config_limits,
    "config_foreign_link": config_foreign_link,
    "config_limits_at_exit": config_limits_at_exit,
    "config_foreign_directory_link": config_foreign_directory_link,
    "log_copytruncate": log_copytruncate,
    "log_not_a_file_cleared": log_not_a_file_cleared,
    "log_and_reply_foreign_link": log_and_reply_foreign_link,
    "log_write_fails": log_write_fails,
    "log_clear_fails": log_clear_fails,
})
