#!/usr/bin/python3
"""The demo as a newcomer uses it: scripts/run in one process (already built, so it
installs and builds nothing), driven from "a second shell" through scripts/zkcl-bed-exec.

usage: demo_test.py BUILD_DIR [rebuilt_bed]. Runs on the machine itself (scripts/run makes
its own bed); exit 77 where no bed can be built. With rebuilt_bed the stand-in fails its
first start, so that the bed is built a second time: the helper enters the second bed.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from zkcl_e2e import DEADLINE_S, check, read_text, wait_for  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
SKIP = 77


def flaky_build(build, where):
    """A build directory whose stand-in fails its first start after a second (long enough
    for the first bed to be seen) and then starts as the real one."""
    shutil.rmtree(where, ignore_errors=True)
    for rel in ("zkcl", "tools/hubsim/hubsim"):
        os.makedirs(os.path.dirname(os.path.join(where, rel)), exist_ok=True)
        os.symlink(os.path.join(build, rel), os.path.join(where, rel))
    emu = os.path.join(where, "tools", "vhci-emu", "vhci-emu")
    os.makedirs(os.path.dirname(emu))
    with open(emu, "w") as f:
        f.write('#!/bin/sh\n[ -e "%s/started" ] && exec "%s/tools/vhci-emu/vhci-emu" "$@"\n'
                ': > "%s/started"; sleep 1; exit 1\n' % (where, build, where))
    os.chmod(emu, 0o755)
    return where


def main():
    build = os.path.abspath(sys.argv[1])
    rebuilt = len(sys.argv) > 2 and sys.argv[2] == "rebuilt_bed"
    if rebuilt:
        build = flaky_build(build, os.path.join(build, "demo-rebuilt-bed"))
    work = tempfile.mkdtemp(prefix="zkcl-demo-test-")
    out_path = os.path.join(work, "run.out")
    env = dict(os.environ, ZKCL_RUN_NO_BUILD="1", ZKCL_BUILD_DIR=build,
               ZKCL_DEMO_STATE=os.path.join(work, "bed.pid"))
    with open(out_path, "w") as out:
        run = subprocess.Popen([os.path.join(ROOT, "scripts", "run")], env=env, stdin=subprocess.DEVNULL,
                               stdout=out, stderr=subprocess.STDOUT, start_new_session=True)

    def second_shell(*argv, stderr=False):
        r = subprocess.run([os.path.join(ROOT, "scripts", "zkcl-bed-exec")] + list(argv), env=env,
                           capture_output=True, timeout=DEADLINE_S)
        out = r.stdout.decode("utf-8", errors="replace")
        return (r.returncode, out, r.stderr.decode("utf-8", errors="replace")) if stderr else (r.returncode, out)

    def output():
        return read_text(out_path)

    try:
        wait_for(lambda: "IPC available at" in output() or run.poll() is not None, "the client's start")
        if run.poll() is not None:
            if "cannot build a bed" in output() or "need root" in output():
                print("SKIP: " + output())
                return SKIP
            raise AssertionError("scripts/run ended early:\n" + output())
        check("scripts/zkcl-bed-exec zkcl -t LIST" in output(), "the second-shell hint")
        check(not rebuilt or "bed: building the bed again" in output(), "the bed was not built again")
        # A second demo while this one runs is refused and leaves this one alone.
        second = subprocess.Popen([os.path.join(ROOT, "scripts", "run")], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        try:
            _, err = second.communicate(timeout=DEADLINE_S)
        except subprocess.TimeoutExpired:
            os.killpg(second.pid, signal.SIGKILL)
            second.wait()
            raise AssertionError("a second demo started beside the first")
        check(second.returncode == 1 and b"a demo is already running" in err,
              "second demo: %d %r" % (second.returncode, err))
        check(run.poll() is None, "the first demo ended")
        # Through the helper, as the printed hint says.
        code, text = second_shell("zkcl", "-t", "LIST")
        check(code == 0 and "below are the available devices" in text, "LIST: %d %r" % (code, text))
        for address in (5, 6, 7):
            wait_for(lambda: "PRODUCT:" in second_shell("zkcl", "-t", "DEVICE INFO,simhub.%d" % address)[1],
                     "device simhub.%d in the client's table" % address)
        # The hub tells the client the same name that the banner and the addresses use.
        info = second_shell("zkcl", "-t", "SERVER INFO,simhub")[1]
        check("simhub" in info and "hubsim" not in info, "SERVER INFO: %r" % info)
        check(second_shell("zkcl", "-t", "USE,simhub.5") == (0, "OK\n"), "USE")
        info = second_shell("zkcl", "-t", "DEVICE INFO,simhub.5")[1]
        check("\nIN USE BY: YOU\n" in info, "in use: %r" % info)
        wait_for(lambda: " 006 " in second_shell("cat", "/sys/devices/platform/vhci_hcd.0/status")[1],
                 "a port in use (the device enumerated)")
        check(second_shell("zkcl", "-t", "USE,simhub.7") == (0, "OK\n"), "USE of the UAS device")
        check(second_shell("zkcl", "-t", "STOP USING,simhub.5") == (0, "OK\n"), "STOP USING")
        check(second_shell("zkcl", "-t", "STOP USING,simhub.7") == (0, "OK\n"), "STOP USING the UAS device")
        wait_for(lambda: all(l.split()[2] == "004" for l in
                             second_shell("sh", "-c", "cat /sys/devices/platform/vhci_hcd.0/status*")[1]
                             .splitlines()[1:] if not l.startswith("hub")),
                 "every port free")
        exited = second_shell("zkcl", "-t", "EXIT")
        check(exited == (0, "OK\n"), "EXIT: %r" % (exited,))
        check(run.wait(DEADLINE_S) == 0, "scripts/run's status %r:\n%s" % (run.returncode, output()))
        check("Using config at" in output(), "the log on the terminal")
        check("Device 5 of server simhub attached" in output(), "the server's name in the log:\n" + output())
        check(not os.path.exists(env["ZKCL_DEMO_STATE"]), "the bed's record is left")
        # With the demo gone the helper refuses instead of running on this machine, where
        # it could reach another client.
        code, out, err = second_shell("touch", os.path.join(work, "ran-on-host"), stderr=True)
        check(code == 1 and err == "zkcl-bed-exec: the demo is not running\n", "after the demo: %d %r" % (code, err))
        check(not os.path.exists(os.path.join(work, "ran-on-host")), "the command ran on this machine")
    except AssertionError as e:
        print("FAIL demo: %s\n---- scripts/run output ----\n%s" % (e, output()))
        return 1
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
        shutil.rmtree(work, ignore_errors=True)
        if rebuilt:
            shutil.rmtree(build, ignore_errors=True)
    print("PASS demo")
    return 0


if __name__ == "__main__":
    sys.exit(main())
