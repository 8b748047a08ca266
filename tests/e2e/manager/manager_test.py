#!/usr/bin/python3
"""Black-box tests of server connections and the orderly exit.

Run inside a bed (tools/testbed/bed): manager_test.py CASE. Starts two hub
simulators, lists both in the manual server list of a fresh configuration file (HOME
is a temporary directory) and runs zkcl against them. Every wait has a deadline;
nothing sleeps for a fixed time.
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from zkcl_e2e import DEADLINE_S, HubSim, Workspace, check, run_cases, wait_for, zkcl_processes  # noqa: E402

PR_SET_CHILD_SUBREAPER = 36


class Bench:
    """Two hub simulators in the manual server list of a fresh workspace."""

    def __init__(self, extra_config=""):
        self.ws = Workspace()
        self.hubs = [HubSim(self.ws.dir, "hub%d" % i) for i in (1, 2)]
        with open(self.ws.config, "w") as f:
            f.write("[Settings]\nManualHubs=%s\n" % ",".join(h.address for h in self.hubs))
            f.write(extra_config)

    def start(self, *args):
        self.t0 = time.monotonic()
        return self.ws.start(*args, stdin=subprocess.DEVNULL, stdout=None, stderr=None)

    def client_log(self):
        return self.ws.log_text()

    def wait_logged_in(self, hub):
        wait_for(lambda: hub.lines("RX client=1 type=0 "), "the login on port %d" % hub.port)

    def stop(self):
        for h in self.hubs:
            h.stop()


def case_connect_both(b):
    client = b.start()
    for h in b.hubs:
        b.wait_logged_in(h)
    took = time.monotonic() - b.t0
    # The manual list is looked up one second after start, not at the first refresh
    # (30 s after it); the margin is for a slow start on a busy machine.
    check(took >= 0.9, "connected after %.2f s, before the delayed lookup" % took)
    check(took < 20, "connected only after %.2f s" % took)
    for h in b.hubs:
        check(len(h.lines("ACCEPT ")) == 1, "port %d accepted %d connections" % (h.port, len(h.lines("ACCEPT "))))
        wait_for(lambda: h.lines("RX client=1 type=10 "), "a ping on port %d" % h.port)
    client.send_signal(signal.SIGTERM)
    check(client.wait(DEADLINE_S) == 0, "exit status")


def case_kill_server(b):
    client = b.start()
    for h in b.hubs:
        b.wait_logged_in(h)
    b.hubs[0].proc.kill()
    b.hubs[0].proc.wait(DEADLINE_S)
    # The end of the stream closes the connection at once, not the ping time-out.
    wait_for(lambda: "127.0.0.1:%d lost (closed by the server)" % b.hubs[0].port in b.client_log(),
             "the close of connection 1")
    check("Server ping timeout" not in b.client_log(), "closed by the ping time-out")
    check(client.poll() is None, "the client ended with the server")
    # The other connection carries on: its pings are still answered.
    seen = len(b.hubs[1].lines("RX client=1 type=10 "))
    wait_for(lambda: len(b.hubs[1].lines("RX client=1 type=10 ")) > seen + 1, "pings on the other server")
    check(not b.hubs[1].lines("END "), "the other server lost its client")
    client.send_signal(signal.SIGTERM)
    check(client.wait(DEADLINE_S) == 0, "exit status")
    wait_for(lambda: b.hubs[1].lines("END client=1"), "the close on the other server")


def case_sigterm_foreground(b):
    client = b.start()
    for h in b.hubs:
        b.wait_logged_in(h)
    client.send_signal(signal.SIGTERM)
    check(client.wait(DEADLINE_S) == 0, "exit status %r" % client.returncode)
    for h in b.hubs:
        wait_for(lambda: h.lines("END client=1"), "the close on port %d" % h.port)
    check(zkcl_processes() == [], "zkcl processes left: %r" % zkcl_processes())


def case_sigterm_daemon(b):
    # The daemon is orphaned by its fork; as subreaper this process gets it back and
    # can read its exit status.
    libc = ctypes.CDLL(None, use_errno=True)
    check(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0, "prctl")
    pidfile = "/var/run/zkcl.pid"
    starter = b.start("-n")
    check(starter.wait(DEADLINE_S) == 0, "the starting process's status")
    wait_for(lambda: os.path.exists(pidfile) and open(pidfile).read().strip(), "the pid file")
    pid = int(open(pidfile).read().strip())
    for h in b.hubs:
        b.wait_logged_in(h)
    os.kill(pid, signal.SIGTERM)
    end = time.monotonic() + DEADLINE_S
    status = None
    while time.monotonic() < end:
        done, st = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            status = st
            break
        time.sleep(0.02)
    check(status is not None, "the daemon did not end")
    check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, "daemon status %r" % status)
    for h in b.hubs:
        wait_for(lambda: h.lines("END client=1"), "the close on port %d" % h.port)
    check(not os.path.exists(pidfile), "the pid file is still there")
    check(zkcl_processes() == [], "zkcl processes left: %r" % zkcl_processes())


CASES = {
    "connect_both": ("", case_connect_both),
    "kill_server": ("[Transport]\nPingInterval=1\nPingTimeout=60\n", case_kill_server),
    "sigterm_foreground": ("", case_sigterm_foreground),
    "sigterm_daemon": ("", case_sigterm_daemon),
}


def run(name):
    extra, case = CASES[name]
    b = Bench(extra)
    try:
        case(b)
    except AssertionError:
        print("---- client log ----\n" + b.client_log(), file=sys.stderr)
        for pid in zkcl_processes():
            os.kill(pid, signal.SIGKILL)
        raise
    finally:
        b.stop()


run_cases({name: (lambda name=name: run(name)) for name in CASES})
