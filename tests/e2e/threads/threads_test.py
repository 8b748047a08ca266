#!/usr/bin/python3
"""Black-box tests of threads that cannot be made, run inside a test bed:
threads_test.py CASE.

The real zkcl runs with a preloaded library ($NO_THREADS_SHIM) that makes every thread
creation fail while a flag file exists, as a system without threads left does. A thread
the start needs ends the start with status 1 and the reason; a thread a use needs fails
that use only: the client lives, the use answers FAILED at once, the next use works and
EXIT ends with status 0.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import socket  # noqa: E402
from zkcl_e2e import (CHANNEL_PATHS, DEADLINE_S, ZKCL, HubSim, StandIn, Workspace, check, control,  # noqa: E402
                      free_port, run_cases, wait_channel, wait_for)

HOST = "simhub"
LOOP = "usbdev add kind=loopback address=5 vid=0x1234 pid=0x5678 product=Loop serial=L1"


def client_env(ws, flag, after=0, fails=None):
    """The client's environment: the library preloaded, `flag` its switch."""
    env = dict(ws.env, LD_PRELOAD=os.environ["NO_THREADS_SHIM"], ZKCL_NO_THREADS_FLAG=flag,
               ZKCL_NO_THREADS_AFTER=str(after))
    if fails is not None:
        env["ZKCL_NO_THREADS_FAILS"] = str(fails)
    # A sanitizer's runtime would refuse to come after the preloaded library.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"]))
    return env


def start_client(ws, env):
    return subprocess.Popen([ZKCL, "-l", ws.log, "-c", ws.config], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def startup():
    # Each thread the start makes, in the order it makes them: the command channel's FIFO
    # and socket threads, the manual list's first lookup, the lookup refresh.
    for after, name in enumerate(["FIFO thread", "socket thread", "first manual lookup", "lookup refresh"]):
        ws = Workspace("[Settings]\nManualHubs=127.0.0.1:9\n")
        flag = os.path.join(ws.dir, "no-threads")
        open(flag, "w").close()
        try:
            client = start_client(ws, client_env(ws, flag, after))
            try:
                out, err = client.communicate(timeout=DEADLINE_S)
            except subprocess.TimeoutExpired:
                client.kill()
                out, err = client.communicate()
                raise AssertionError("%s: the start went on; log:\n%s" % (name, ws.log_text()))
            err = err.decode(errors="replace")
            check(client.returncode == 1, "%s: status %d, stderr %r" % (name, client.returncode, err))
            check("cannot be started" in err and "no thread could be made" in err, "%s: stderr %r" % (name, err))
            check("no thread could be made" in ws.log_text(), "%s: log:\n%s" % (name, ws.log_text()))
            check("Unhandled" not in err + ws.log_text(), "%s: an exception ended it: %r" % (name, err))
            left = [p for p in CHANNEL_PATHS if os.path.exists(p)]
            check(left == [], "%s: channel paths left behind: %r" % (name, left))
            print("%s: status 1, %s" % (name, err.strip().splitlines()[-1]))
        finally:
            ws.cleanup()


def device_path():
    ws = Workspace()
    hub = HubSim(ws.dir, setup=("set name=%s hostname=%s" % (HOST, HOST), LOOP))
    with open(ws.config, "w") as f:
        f.write("[Settings]\nManualHubs=%s\n" % hub.address)
    flag = os.path.join(ws.dir, "no-threads")
    stand_in = StandIn()
    client = start_client(ws, client_env(ws, flag))

    def t(command):
        return control(command, ws.env)

    def in_use_by():
        for line in t("DEVICE INFO,%s.5" % HOST)[1].splitlines():
            if line.startswith("IN USE BY: "):
                return line[len("IN USE BY: "):]
        return None

    def alive(what):
        check(client.poll() is None, "the client ended %s; log:\n%s" % (what, ws.log_text()))
        check(t("LIST")[1].startswith("Harrowmere"), "LIST %s" % what)

    def timed(command):
        t0 = time.monotonic()
        got = t(command)
        return got, time.monotonic() - t0

    def use_fails(what):
        # FAILED comes at once, not after the 3 s wait for a confirmation: within what the
        # slowest of three LISTs costs here now, plus 2 s.
        quiet = max(timed("LIST")[1] for _ in range(3))
        open(flag, "w").close()
        try:
            got, took = timed("USE,%s.5" % HOST)
        finally:
            os.unlink(flag)
        check(got == (1, "FAILED\n"), "USE %s: %r; log:\n%s" % (what, got, ws.log_text()))
        print("USE %s: FAILED after %.2f s (a LIST %.2f s)" % (what, took, quiet))
        check(took < quiet + 2.0, "USE %s answered FAILED after %.2f s, a LIST after %.2f s" % (what, took, quiet))
        alive("after " + what)
        wait_for(lambda: in_use_by() == "NO ONE", "the device free again after " + what)
        check(stand_in.busy_ports() == [], "ports taken after %s: %r" % (what, stand_in.ports()))

    def use_works(what):
        got = t("USE,%s.5" % HOST)
        check(got == (0, "OK\n"), "USE %s: %r; log:\n%s" % (what, got, ws.log_text()))
        stand_in.wait_attached()
        wait_for(lambda: in_use_by() == "YOU", "the table to show the device in use " + what)

    try:
        wait_channel(ws.env)
        hub.wait_line("RX client=1 type=0 ", "the client's login")
        wait_for(lambda: in_use_by() is not None, "the device in the client's table")

        # The first use starts the bridge, whose threads cannot be made: that use fails.
        use_fails("while the bridge cannot start")
        check("Cannot start the reply drain: no thread could be made" in ws.log_text(), "the reason in the log")
        check(hub.lines("BIND") == [], "a bind without a bridge: %r" % hub.lines("BIND"))
        use_works("once threads are back")
        check(t("STOP USING,%s.5" % HOST) == (0, "OK\n"), "STOP USING")
        stand_in.wait_all_free()
        wait_for(lambda: in_use_by() == "NO ONE", "the device free")

        # The bridge runs; the device's own thread cannot be made: the port goes back and
        # the server unbinds.
        binds = len(hub.lines("BIND client=1 address=5"))
        use_fails("while the device's thread cannot be made")
        check(len(hub.lines("BIND client=1 address=5")) == binds + 1, "the bind at the hub")
        hub.wait_line("UNBIND client=1 address=5", "the unbind at the hub")
        check("cannot be served: no thread could be made" in ws.log_text(), "the reason in the log")
        use_works("once threads are back again")

        check(t("EXIT") == (0, "OK\n"), "EXIT")
        check(client.wait(DEADLINE_S) == 0, "exit status %r" % client.returncode)
        stand_in.wait_all_free()
        log = ws.log_text()
        check("Unhandled" not in log and "terminat" not in log, "an exception in the log:\n" + log)
    except AssertionError:
        print("---- client log ----\n" + ws.log_text())
        print("---- hub log (tail) ----\n" + "\n".join(hub.lines()[-40:]))
        raise
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
        hub.stop()
        ws.cleanup()


def listens(port):
    """True when a connection to `port` on loopback is accepted."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=DEADLINE_S).close()
        return True
    except OSError:
        return False


def listener_case(config, flag_at_start, body):
    """Runs `body(t, ports, flag)` against a client with the reverse ports of `config`."""
    ports = {"Reverse": free_port(), "SSLReverse": free_port()}
    ws = Workspace("[General]\nReverseLookupPort=%d\nSSLReverseLookupPort=%d\n%s"
                   % (ports["Reverse"], ports["SSLReverse"], config))
    flag = os.path.join(ws.dir, "no-threads")
    env = client_env(ws, flag)
    if flag_at_start is not None:
        # Only the thread made after the start's first `flag_at_start` fails.
        open(flag, "w").close()
        env = client_env(ws, flag, after=flag_at_start, fails=1)
    client = start_client(ws, env)
    try:
        wait_channel(ws.env)
        if flag_at_start is not None:
            os.unlink(flag)
        body(lambda command: control(command, ws.env), ports, flag, ws)
        check(control("EXIT", ws.env) == (0, "OK\n"), "EXIT")
        check(client.wait(DEADLINE_S) == 0, "exit status %r" % client.returncode)
    except AssertionError:
        print("---- client log ----\n" + ws.log_text())
        raise
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
        ws.cleanup()


def listener_on_after_no_thread():
    # An ON whose listener thread cannot be made answers an error and leaves the setting
    # as it was; with threads back, the next ON starts the listener.
    def body(t, ports, flag, ws):
        for name, command, key in (("SSLReverse", "SSLREVERSE", "SSLReverseLookup"),
                                   ("Reverse", "REVERSE", "ReverseLookup")):
            for form in (command + " ON", command):
                open(flag, "w").close()
                try:
                    got = t(form)
                finally:
                    os.unlink(flag)
                check(got == (2, "ERROR: Could not start the %s lookup\n" % name),
                      "%s without threads: %r" % (form, got))
                check("Could not start the %s lookup: no thread could be made" % name in ws.log_text(),
                      "the reason in the log")
                check(t("CONFIG_READ_BOOL,/General/%s,0" % key)[1] == "FALSE\n", "the setting after " + form)
                check(not listens(ports[name]), "%s listens after a failed %s" % (name, form))
                check(t(form) == (0, "OK\n"), "%s with threads back" % form)
                wait_for(lambda: listens(ports[name]), "the %s listener after %s" % (name, form))
                check(t("CONFIG_READ_BOOL,/General/%s,0" % key)[1] == "TRUE\n", "the setting after " + form)
                check(t(command + " OFF") == (0, "OK\n"), command + " OFF")
                wait_for(lambda: not listens(ports[name]), "the %s listener off" % name)
                print("%s: ERROR without a thread, then listening after the next %s" % (form, form))
    listener_case("", None, body)


def listener_enabled_at_start():
    # A listener enabled in the configuration whose thread could not be made at the start
    # reads ON; the next ON starts it. (The start makes the command channel's two threads
    # and the manual list's first lookup before the listener.)
    def body(t, ports, flag, ws):
        check("Could not start the Reverse lookup: no thread could be made" in ws.log_text(),
              "the failed start in the log")
        check(not listens(ports["Reverse"]), "the listener without its thread")
        check(t("CONFIG_READ_BOOL,/General/ReverseLookup,0")[1] == "TRUE\n", "the setting")
        check(t("REVERSE ON") == (0, "OK\n"), "REVERSE ON")
        wait_for(lambda: listens(ports["Reverse"]), "the listener after REVERSE ON")
        print("enabled at start without a thread: listening after REVERSE ON")
    listener_case("ReverseLookup=1\n", 3, body)


if __name__ == "__main__":
    run_cases({"startup": startup, "device_path": device_path,
               "listener_on_after_no_thread": listener_on_after_no_thread,
               "listener_enabled_at_start": listener_enabled_at_start})
