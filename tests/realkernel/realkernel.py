#!/usr/bin/python3
"""Acceptance run on a real Linux kernel.

Boots Debian's own kernel under qemu (software emulation) with a busybox initramfs that
holds zkcl, lets zkcl reach the hub simulator on the host's loopback through one qemu
guestfwd, and has the guest use the simulator's mass-storage device as /dev/sda. The guest
(guest-init.sh) reports each stage on the serial console; this side decides the verdict.

    realkernel.py --zkcl PATH --hubsim PATH --cache DIR

Exit status: 0 pass, 1 fail, 77 skip (packages or kernel cannot be had, not root).
The verdict needs REQUIRED_STAGES (below) to pass and the guest to finish; the other
stages run as far as the build supports them and are reported. RK_REQUIRE=all in the
environment requires every stage for one run. The serial console of the last run is in
CACHE/run/console.log, the simulator's log in CACHE/run/hubsim.log.
Everything that can be reused (the kernel package, its unpacked tree, the module part of
the initramfs) is kept in the cache directory.
"""
import argparse
import fcntl
import hashlib
import json
import lzma
import os
import random
import re
import select
import shutil
import subprocess
import sys
import time

# Every stage, in the order the guest runs them. Two are checked here after the guest has
# ended: "login" (the simulator received the client's login through the guestfwd) and
# "hostimage" (the pattern the guest wrote is in the simulator's image file).
ALL_STAGES = ["boot", "modules", "vhci", "net", "client", "login", "channel", "server", "list",
              "use", "read", "write", "hostimage", "stop", "reuse", "kill"]
# The verdict needs these: every stage, the client's whole road and the simulator's
# disk. (RK_REQUIRE=all in the environment also asks for all.)
REQUIRED_STAGES = ALL_STAGES

# The simulator's commands that name the hub and add the disk; {image} is the image file.
# The guest uses the disk as "<hub name>.<address>".
HUB_NAME = "rkhub"
HUB_DEVICE_ADDRESS = 1
HUB_NAME_COMMAND = "set name=%s hostname=%s" % (HUB_NAME, HUB_NAME)
HUB_DEVICE_COMMAND = "usbdev add kind=storage address=%d speed=high image={image}" % HUB_DEVICE_ADDRESS

KERNEL_MODULES = ["usb-common", "usbcore", "usbip-core", "vhci-hcd", "scsi_common", "scsi_mod",
                  "sd_mod", "usb-storage", "uas", "virtio_net"]
# Loaded when the kernel has them as modules; built in on most configurations.
OPTIONAL_MODULES = ["virtio_pci", "virtio_pci_modern_dev", "virtio_pci_legacy_dev", "virtio_ring",
                    "virtio"]
PACKAGES = {"qemu-system-x86": "qemu-system-x86_64", "busybox-static": "busybox",
            "cpio": "cpio", "kmod": "depmod"}
BUSYBOX_APPLETS = ["sh", "mount", "umount", "sed", "tr", "cut", "cat", "echo", "grep", "head", "tail",
                   "wc", "awk", "sleep", "insmod", "ip", "pidof", "dd", "sha256sum", "cmp", "rm",
                   "mkdir", "dmesg", "sync", "reboot", "poweroff", "uname", "ls", "kill", "ps",
                   "modprobe", "true", "false", "test", "[", "printf", "stat", "blockdev"]

IMAGE_MIB = 32
PATTERN_KIB = 256
PATTERN_AT_BLOCK = 70        # in 64 KiB blocks: 4.375 MiB into the disk
GUEST_ADDR = "198.18.0.100"  # the simulator as the guest sees it
KILL_WAIT_S = 30             # disk gone after the hub died: ping time-out plus margin
RUN_LIMIT_S = 420            # hard limit for the whole guest run
CACHE_FORMAT = 1             # bump when the cached initramfs layout changes

SKIP = 77
DEPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "deps")
DOWNLOAD_ATTEMPTS = 3
T0 = time.monotonic()


def log(msg):
    print("[%7.2f] %s" % (time.monotonic() - T0, msg), flush=True)


def skip(why):
    log("SKIP: " + why)
    sys.exit(SKIP)


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


# --- packages and the kernel ---------------------------------------------------------

def ensure_packages():
    missing = [p for p, tool in PACKAGES.items() if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool)]
    if not missing:
        return
    if os.geteuid() != 0:
        skip("missing %s and not root" % " ".join(missing))
    # scripts/deps installs them with the rest, waiting while another install holds the lock.
    log("installing " + " ".join(missing))
    r = run([DEPS])
    if r.returncode != 0:
        skip("cannot install %s: %s" % (" ".join(missing), r.stderr.strip()[-300:]))


def apt_update():
    """Refreshes the package lists, waiting while another install holds the lock."""
    run([DEPS, "apt-get", "update", "-qq"])


def kernel_package_name(cache):
    def lookup():
        r = run(["apt-cache", "depends", "linux-image-amd64"])
        m = re.search(r"Depends:\s*(linux-image-\S+-amd64)\b", r.stdout)
        return m.group(1) if m else None
    name = lookup()
    if not name:
        apt_update()
        name = lookup()
    if name:
        return name
    # Offline with empty package lists: the newest kernel already in the cache will do.
    have = cached_kernels(cache)
    if have:
        return have[-1]
    skip("cannot find the name of Debian's kernel package (apt-cache depends linux-image-amd64)")


def cached_kernels(cache):
    kdir = os.path.join(cache, "kernel")
    if not os.path.isdir(kdir):
        return []
    return sorted(d for d in os.listdir(kdir) if os.path.exists(os.path.join(kdir, d, "ready")))


def fetch_deb(cache, name):
    debs = os.path.join(cache, "debs")
    os.makedirs(debs, exist_ok=True)
    found = [f for f in os.listdir(debs) if f.startswith(name + "_") and f.endswith(".deb")]
    if found:
        return os.path.join(debs, found[0])
    log("downloading " + name)
    # A mirror that fails for a moment: fresh lists and a pause, a few times at most.
    for attempt in range(1, DOWNLOAD_ATTEMPTS + 1):
        r = run(["apt-get", "download", name], cwd=debs)
        if r.returncode == 0 or attempt == DOWNLOAD_ATTEMPTS:
            break
        log("download failed (attempt %d): %s" % (attempt, r.stderr.strip()[-200:]))
        apt_update()
        time.sleep(5 * attempt)
    found = [f for f in os.listdir(debs) if f.startswith(name + "_") and f.endswith(".deb")]
    if r.returncode != 0 or not found:
        # A newer kernel was announced but cannot be fetched: an older cached one will do.
        have = [k for k in cached_kernels(cache) if k != name]
        if have:
            log("cannot download %s; using the cached %s" % (name, have[-1]))
            return None
        skip("cannot download %s: %s" % (name, r.stderr.strip()[-300:]))
    return os.path.join(debs, found[0])


def extract_vmlinux(vmlinuz, out):
    """The ELF kernel from the xz stream inside vmlinuz; qemu boots it directly (PVH),
    which skips the decompression that is slow under emulation. False when absent."""
    data = open(vmlinuz, "rb").read()
    magic = b"\xfd7zXZ\x00"
    at = data.find(magic)
    while at >= 0:
        try:
            elf = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[at:])
            if elf[:4] == b"\x7fELF":
                with open(out + ".tmp", "wb") as f:
                    f.write(elf)
                os.rename(out + ".tmp", out)
                return True
        except lzma.LZMAError:
            pass
        at = data.find(magic, at + 1)
    return False


def prepare_kernel(cache, name):
    """Unpacked tree with modules.dep and, when possible, the uncompressed kernel."""
    kdir = os.path.join(cache, "kernel", name)
    if os.path.exists(os.path.join(kdir, "ready")):
        return kdir
    deb = fetch_deb(cache, name)
    if deb is None:
        return os.path.join(cache, "kernel", cached_kernels(cache)[-1])
    shutil.rmtree(kdir, ignore_errors=True)
    tree = os.path.join(kdir, "tree")
    os.makedirs(tree)
    log("unpacking " + os.path.basename(deb))
    r = run(["dpkg-deb", "-x", deb, tree])
    if r.returncode != 0:
        raise RuntimeError("dpkg-deb -x: " + r.stderr)
    # Newer packages keep modules under usr/lib; depmod -b looks in lib.
    if not os.path.isdir(os.path.join(tree, "lib", "modules")) and os.path.isdir(os.path.join(tree, "usr/lib/modules")):
        os.symlink("usr/lib", os.path.join(tree, "lib"))
    versions = os.listdir(os.path.join(tree, "lib", "modules"))
    if len(versions) != 1:
        raise RuntimeError("expected one module tree, found %s" % versions)
    version = versions[0]
    r = run(["depmod", "-b", tree, version])
    if r.returncode != 0:
        raise RuntimeError("depmod: " + r.stderr)
    vmlinuz = [f for f in os.listdir(os.path.join(tree, "boot")) if f.startswith("vmlinuz")]
    if not vmlinuz:
        raise RuntimeError("no vmlinuz in " + deb)
    vmlinuz = os.path.join(tree, "boot", vmlinuz[0])
    if not extract_vmlinux(vmlinuz, os.path.join(kdir, "vmlinux")):
        log("no xz stream in vmlinuz: booting the compressed kernel (slower)")
    with open(os.path.join(kdir, "info.json"), "w") as f:
        json.dump({"version": version, "vmlinuz": vmlinuz}, f)
    open(os.path.join(kdir, "ready"), "w").close()
    return kdir


# --- initramfs ----------------------------------------------------------------------

def norm(mod):
    return mod.replace("-", "_")


def module_order(moddir, wanted, optional):
    """Module files (relative to moddir) in load order, dependencies first."""
    deps = {}
    path_of = {}
    for line in open(os.path.join(moddir, "modules.dep")):
        if ":" not in line:
            continue
        path, rest = line.split(":", 1)
        name = norm(re.sub(r"\.ko(\.\w+)?$", "", os.path.basename(path)))
        path_of[name] = path
        deps[name] = [norm(re.sub(r"\.ko(\.\w+)?$", "", os.path.basename(d))) for d in rest.split()]
    builtin = set()
    bfile = os.path.join(moddir, "modules.builtin")
    if os.path.exists(bfile):
        builtin = {norm(re.sub(r"\.ko$", "", os.path.basename(l.strip()))) for l in open(bfile)}
    order = []

    def add(name):
        if name in order:
            return
        for d in deps[name]:
            add(d)
        order.append(name)
    for m in wanted:
        n = norm(m)
        if n in path_of:
            add(n)
        elif n not in builtin:
            raise RuntimeError("kernel has no module %s" % m)
    for m in optional:
        if norm(m) in path_of:
            add(norm(m))
    return [path_of[n] for n in order]


def write_cpio(staging, out):
    files = run(["sh", "-c", "cd \"$1\" && find . | LC_ALL=C sort", "sh", staging]).stdout
    with open(out + ".tmp", "wb") as f:
        r = subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=staging,
                           input=files.encode(), stdout=f, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise RuntimeError("cpio: " + r.stderr.decode())
    os.rename(out + ".tmp", out)


def copy_module(src, dst):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    if src.endswith(".xz"):
        with lzma.open(src) as i, open(dst, "wb") as o:
            shutil.copyfileobj(i, o)
    elif src.endswith(".zst"):
        with open(dst, "wb") as o:
            subprocess.run(["zstd", "-dc", src], stdout=o, check=True)
    else:
        shutil.copyfile(src, dst)


def base_initramfs(kdir):
    """Busybox and the kernel modules: depends only on the kernel and busybox."""
    info = json.load(open(os.path.join(kdir, "info.json")))
    busybox = shutil.which("busybox") or "/bin/busybox"
    key = {"format": CACHE_FORMAT, "modules": KERNEL_MODULES + OPTIONAL_MODULES,
           "busybox": os.stat(busybox).st_mtime, "applets": BUSYBOX_APPLETS}
    out = os.path.join(kdir, "base.cpio")
    keyfile = out + ".key"
    if os.path.exists(out) and os.path.exists(keyfile) and json.load(open(keyfile)) == key:
        return out
    moddir = os.path.join(kdir, "tree", "lib", "modules", info["version"])
    order = module_order(moddir, KERNEL_MODULES, OPTIONAL_MODULES)
    staging = os.path.join(kdir, "base")
    shutil.rmtree(staging, ignore_errors=True)
    for d in ["bin", "sbin", "etc/rk", "lib/modules", "proc", "sys", "dev", "tmp", "run", "root", "var"]:
        os.makedirs(os.path.join(staging, d))
    os.symlink("/run", os.path.join(staging, "var/run"))
    shutil.copyfile(busybox, os.path.join(staging, "bin/busybox"))
    os.chmod(os.path.join(staging, "bin/busybox"), 0o755)
    for a in BUSYBOX_APPLETS:
        os.symlink("busybox", os.path.join(staging, "bin", a))
    names = []
    for rel in order:
        name = re.sub(r"\.ko(\.\w+)?$", ".ko", os.path.basename(rel))
        copy_module(os.path.join(moddir, rel), os.path.join(staging, "lib/modules", name))
        names.append(name)
    with open(os.path.join(staging, "etc/rk/modules"), "w") as f:
        f.write("\n".join(names) + "\n")
    write_cpio(staging, out)
    with open(keyfile, "w") as f:
        json.dump(key, f)
    log("module order: " + " ".join(names))
    return out


def shared_objects(binary):
    """The libraries and the loader the binary needs, as ldd resolves them."""
    r = run(["ldd", binary])
    if r.returncode != 0:
        raise RuntimeError("ldd %s: %s" % (binary, r.stderr))
    paths = []
    for line in r.stdout.splitlines():
        m = re.search(r"=>\s*(/\S+)", line) or re.match(r"\s*(/\S+)", line)
        if m:
            paths.append(m.group(1))
    return paths


def run_initramfs(rundir, zkcl, init_script, pattern):
    """zkcl, its libraries, the init script and the pattern: rebuilt every run."""
    staging = os.path.join(rundir, "initramfs")
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(os.path.join(staging, "bin"))
    os.makedirs(os.path.join(staging, "etc/rk"))
    shutil.copyfile(zkcl, os.path.join(staging, "bin/zkcl"))
    os.chmod(os.path.join(staging, "bin/zkcl"), 0o755)
    for lib in shared_objects(zkcl):
        dst = os.path.join(staging, lib.lstrip("/"))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copyfile(os.path.realpath(lib), dst)
        os.chmod(dst, 0o755)
    shutil.copyfile(init_script, os.path.join(staging, "init"))
    os.chmod(os.path.join(staging, "init"), 0o755)
    with open(os.path.join(staging, "etc/rk/pattern"), "wb") as f:
        f.write(pattern)
    out = os.path.join(rundir, "run.cpio")
    write_cpio(staging, out)
    return out


# --- the hub simulator ----------------------------------------------------------------

class Hub:
    def __init__(self, binary, rundir):
        self.log = os.path.join(rundir, "hubsim.log")
        # Payloads shortened in the log: a disk read would otherwise log every byte in hex.
        self.proc = subprocess.Popen([binary, "--log", self.log, "--log-payload-max", "32"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(rundir, "hubsim.err"), "w"), text=True)
        line = self.readline(10)
        m = re.match(r"PORT (\d+)", line or "")
        if not m:
            self.kill()
            raise RuntimeError("hubsim did not report its port: %r" % line)
        self.port = int(m.group(1))

    def readline(self, deadline):
        ready, _, _ = select.select([self.proc.stdout], [], [], deadline)
        return self.proc.stdout.readline().strip() if ready else None

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.readline(10) or "ERR no answer"

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


# --- the guest ------------------------------------------------------------------------

def qemu_argv(kdir, initrd, port, cmdline):
    info = json.load(open(os.path.join(kdir, "info.json")))
    vmlinux = os.path.join(kdir, "vmlinux")
    kernel = vmlinux if os.path.exists(vmlinux) else info["vmlinuz"]
    # User networking on 198.18.0.0/24 only; restrict=on keeps the guest off every other
    # address, and the one guestfwd leads to the simulator on the host's loopback. The
    # "tcp:" form connects to the simulator once, when qemu starts, so the guest gets one
    # working connection: enough, as the client keeps its one connection until the hub is
    # killed, and its later reconnects need not succeed. (The "cmd:" form with a relay
    # process per connection would carry reconnects, but read about 3 times slower.)
    netdev = ("user,id=n0,net=198.18.0.0/24,host=198.18.0.2,dns=198.18.0.3,ipv6=off,restrict=on,"
              "guestfwd=tcp:%s:%d-tcp:127.0.0.1:%d" % (GUEST_ADDR, port, port))
    return ["qemu-system-x86_64", "-accel", "tcg", "-m", "512", "-smp", "1",
            "-kernel", kernel, "-initrd", initrd, "-append", cmdline,
            "-nographic", "-no-reboot", "-nodefaults", "-serial", "stdio",
            "-netdev", netdev, "-device", "virtio-net-pci,netdev=n0"]


class Outcome:
    def __init__(self):
        self.stages = {}          # name -> (status, seconds since qemu start, detail)
        self.ended = False
        self.timed_out = False
        self.boot_to_vhci = None


def run_guest(argv, hub, rundir, limit):
    out = Outcome()
    console = open(os.path.join(rundir, "console.log"), "w")
    start = time.monotonic()
    q = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    buf = b""
    try:
        while True:
            left = limit - (time.monotonic() - start)
            if left <= 0:
                out.timed_out = True
                break
            ready, _, _ = select.select([q.stdout], [], [], min(left, 1.0))
            if not ready:
                continue
            chunk = os.read(q.stdout.fileno(), 65536)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                raw, buf = buf.split(b"\n", 1)
                line = raw.decode("utf-8", "replace").rstrip("\r")
                now = time.monotonic() - start
                console.write("[%7.2f] %s\n" % (now, line))
                console.flush()
                handle_line(line, now, out, hub)
    finally:
        if q.poll() is None:
            q.kill()
        q.wait()
        console.close()
    return out


def handle_line(line, now, out, hub):
    # Kernel messages may share a line with ours: look for the markers anywhere.
    m = re.search(r"RKSTAGE (\w+) (PASS|FAIL|SKIP) (\S+) ?(.*)", line)
    if m:
        name, status, _, detail = m.groups()
        out.stages[name] = (status, now, detail)
        log("guest: %-7s %s  %s" % (name, status, detail))
        if name == "vhci" and status == "PASS":
            out.boot_to_vhci = now
        return
    if "RKREQ kill-hub" in line:
        log("killing the hub simulator (pid %d) mid-read" % hub.proc.pid)
        hub.kill()
        return
    if re.search(r"RKEND\b", line):
        out.ended = True
        return
    if re.search(r"Kernel panic|RKSTAGE", line):
        log("guest: " + line)


def check_login(hub, out):
    """The client's login reached the simulator (message type 0 from a client)."""
    try:
        text = open(hub.log, errors="replace").read()
    except FileNotFoundError:
        text = ""
    ok = re.search(r"^RX client=\d+ type=0 ", text, re.M) is not None
    out.stages["login"] = ("PASS" if ok else "FAIL", None,
                           "the simulator got a login" if ok else "no login in %s" % hub.log)
    log("host:  login %s" % out.stages["login"][0])


def check_host_image(image, pattern, out):
    """The pattern the guest wrote must have reached the simulator's image file."""
    if out.stages.get("write", ("",))[0] != "PASS":
        return
    with open(image, "rb") as f:
        f.seek(PATTERN_AT_BLOCK * 65536)
        ok = f.read(len(pattern)) == pattern
    out.stages["hostimage"] = ("PASS" if ok else "FAIL", None,
                               "pattern in the image file" if ok else "the image file lacks the pattern")
    log("host:  hostimage %s" % out.stages["hostimage"][0])


def verdict(out, required):
    failed = []
    for name in ALL_STAGES:
        status, _, detail = out.stages.get(name, ("NOT REACHED", None, ""))
        mark = "required" if name in required else "optional"
        print("  %-9s %-11s %-8s %s" % (name, status, mark, detail))
        if name in required and status != "PASS":
            failed.append(name)
    if not out.ended:
        failed.append("guest did not finish (%s)" % ("time-out" if out.timed_out else "qemu ended early"))
    return failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zkcl", required=True)
    ap.add_argument("--hubsim", required=True)
    ap.add_argument("--cache", required=True)
    ap.add_argument("--limit", type=int, default=RUN_LIMIT_S)
    args = ap.parse_args()
    required = ALL_STAGES if os.environ.get("RK_REQUIRE") == "all" else REQUIRED_STAGES

    if os.geteuid() != 0:
        skip("needs root for the packages")
    ensure_packages()
    cache = os.path.abspath(args.cache)
    os.makedirs(cache, exist_ok=True)
    lock = open(os.path.join(cache, "lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)

    name = kernel_package_name(cache)
    kdir = prepare_kernel(cache, name)
    base = base_initramfs(kdir)
    log("kernel %s ready" % os.path.basename(kdir))

    rundir = os.path.join(cache, "run")
    shutil.rmtree(rundir, ignore_errors=True)
    os.makedirs(rundir)
    rng = random.Random(12)
    image = os.path.join(rundir, "disk.img")
    data = rng.randbytes(IMAGE_MIB << 20)
    with open(image, "wb") as f:
        f.write(data)
    digest = hashlib.sha256(data).hexdigest()
    pattern = b"".join((b"RK%06d" % i) + rng.randbytes(504) for i in range(PATTERN_KIB * 2))
    here = os.path.dirname(os.path.abspath(__file__))
    initrd = os.path.join(rundir, "initrd.cpio")
    part = run_initramfs(rundir, args.zkcl, os.path.join(here, "guest-init.sh"), pattern)
    with open(initrd, "wb") as o:
        for p in (base, part):
            with open(p, "rb") as i:
                shutil.copyfileobj(i, o)

    hub = Hub(args.hubsim, rundir)
    try:
        named = hub.command(HUB_NAME_COMMAND)
        if not named.startswith("OK"):
            raise RuntimeError("hubsim: %s: %s" % (HUB_NAME_COMMAND, named))
        reply = hub.command(HUB_DEVICE_COMMAND.format(image=image))
        have_device = reply.startswith("OK")
        log("hub on 127.0.0.1:%d; disk: %s" % (hub.port, reply))
        cmdline = ("console=ttyS0 quiet panic=-1 rk.port=%d rk.hub=%s rk.sha=%s rk.device=%d rk.patternat=%d "
                   "rk.killwait=%d rk.name=%s.%d" % (hub.port, GUEST_ADDR, digest, int(have_device),
                                                    PATTERN_AT_BLOCK, KILL_WAIT_S, HUB_NAME, HUB_DEVICE_ADDRESS))
        argv = qemu_argv(kdir, initrd, hub.port, cmdline)
        log("booting: " + " ".join(argv))
        out = run_guest(argv, hub, rundir, args.limit)
    finally:
        hub.kill()
    check_login(hub, out)
    check_host_image(image, pattern, out)

    print("realkernel stages (console log: %s):" % os.path.join(rundir, "console.log"))
    failed = verdict(out, required)
    if out.boot_to_vhci is not None:
        print("boot to vhci: %.2f s after qemu start" % out.boot_to_vhci)
    print("wall time: %.1f s" % (time.monotonic() - T0))
    if failed:
        print("realkernel: FAIL (%s)" % ", ".join(failed))
        with open(os.path.join(rundir, "console.log")) as f:
            tail = f.readlines()[-80:]
        print("--- console tail\n" + "".join(tail))
        return 1
    passed = [n for n in ALL_STAGES if out.stages.get(n, ("",))[0] == "PASS"]
    print("realkernel: PASS (required: %s; passed: %s)" % (" ".join(required), " ".join(passed)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
