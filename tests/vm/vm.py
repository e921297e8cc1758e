#!/usr/bin/env python3
"""Real boots of the device: the update run on a booted Debian system under
QEMU, with real reboots and real power cuts.

The image (tests/vm/build-image) boots under TCG with no network device;
every boot gets a fresh control disk (/dev/vdd) naming its step, the
repository the guest's reference service serves, and the crashpoint
library. The guest's harness (tests/vm/guest/harness) tells its events on a
virtio-serial port; the serial console of every boot is kept, and every boot
has a time-out. A requested reboot is told from a panic or a power-off by
the kernel's last words on the console. Results are read only from boots
that shut down cleanly.

A power cut is QMP "stop" and then SIGKILL of QEMU (and of nbdkit, whose
cache holds the writes the guest never flushed). Two disk models:
  qcow2: an overlay over the image, cache=writeback;
  nbd:   a raw copy behind nbdkit's cache filter (writeback), so every write
         not flushed is lost with the cut, as on a disk that loses its
         whole volatile cache.

    vm.py --arch amd64 --build build --debs build/deb/amd64 SCENARIO...
Scenarios: boot, whole, cuts, random, restore, selftest (all: every one).
"""
import argparse
import concurrent.futures
import fcntl
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

ARCHES = {
    "amd64": {
        "qemu": "qemu-system-x86_64",
        "machine": ["-machine", "pc", "-cpu", "max"],
        "console": "ttyS0",
    },
    "arm64": {
        "qemu": "qemu-system-aarch64",
        "machine": ["-machine", "virt", "-cpu", "cortex-a57"],
        "console": "ttyAMA0",
    },
}
DISKS = ("root", "usr", "var")


def log(msg):
    sys.stdout.write(time.strftime("%H:%M:%S ") + msg + "\n")
    sys.stdout.flush()


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


class Disks:
    """The device's three disks in one of the two models, kept across the
    boots of one test; a snapshot starts another test from this state."""

    def __init__(self, model, workdir, bases, base_format):
        self.model = model
        self.dir = workdir
        os.makedirs(workdir, exist_ok=True)
        self.files = {}
        self.nbd = []
        for name in DISKS:
            if model == "qcow2":
                f = os.path.join(workdir, name + ".qcow2")
                run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", bases[name], "-F", base_format, f])
            else:
                f = os.path.join(workdir, name + ".img")
                run(["cp", "--sparse=always", bases[name], f])
            self.files[name] = f

    @staticmethod
    def of_image(model, workdir, image):
        return Disks(model, workdir, {n: os.path.join(image, n + ".img") for n in DISKS}, "raw")

    def snapshot(self, workdir):
        return Disks(self.model, workdir, self.files, "qcow2" if self.model == "qcow2" else "raw")

    def attach(self, bootdir):
        """Drive options for one boot (starts nbdkit in the nbd model)."""
        args = []
        for name in DISKS:
            if self.model == "qcow2":
                args += ["-drive", f"file={self.files[name]},format=qcow2,if=virtio,cache=writeback"]
            else:
                sock = os.path.join(bootdir, name + ".nbd")
                pidf = os.path.join(bootdir, name + ".nbdpid")
                tmp = os.path.join(bootdir, "nbdcache")
                os.makedirs(tmp, exist_ok=True)
                p = subprocess.Popen(
                    ["nbdkit", "-f", "-U", sock, "-P", pidf, "--filter=cache", "file", "file=" + self.files[name],
                     "cache=writeback"],
                    env=dict(os.environ, TMPDIR=tmp), stdout=subprocess.DEVNULL,
                    stderr=open(os.path.join(bootdir, name + ".nbdlog"), "w"))
                self.nbd.append(p)
                deadline = time.monotonic() + 30
                # nbdkit writes its pid file once it listens.
                while not os.path.exists(pidf):
                    if p.poll() is not None or time.monotonic() > deadline:
                        raise RuntimeError("nbdkit did not start for " + name)
                    time.sleep(0.01)
                args += ["-drive", f"file=nbd+unix:///?socket={sock},format=raw,if=virtio,cache=writeback"]
        return args

    def detach(self, cut):
        """After QEMU is gone: a cut takes nbdkit's unflushed cache with it."""
        for p in self.nbd:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL if cut else signal.SIGTERM)
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.nbd = []

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Boot:
    """What one boot did: its events (time from start, text), how it ended,
    and its console log."""

    def __init__(self):
        self.events = []
        self.end = None  # poweroff, reboot, panic, cut, timeout, exit
        self.serial = ""
        self.seconds = 0.0
        self.out = None  # the control disk's out/ after a clean end
        self.restored = False

    def event(self, prefix):
        for _, text in self.events:
            if text.startswith(prefix):
                return text
        return None

    def ready_at(self):
        for t, text in self.events:
            if text.startswith("READY"):
                return t
        return None


class Machine:
    def __init__(self, arch, image, workdir, memory=1024, boot_timeout=240):
        self.arch = arch
        self.a = ARCHES[arch]
        self.image = image
        self.dir = workdir
        self.memory = memory
        self.boot_timeout = boot_timeout
        self.count = 0
        os.makedirs(workdir, exist_ok=True)

    def control_disk(self, bootdir, files):
        d = os.path.join(bootdir, "ctl")
        os.makedirs(os.path.join(d, "out"))
        for name, content in files.items():
            p = os.path.join(d, name)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            if isinstance(content, tuple):  # ("copy", path)
                if os.path.isdir(content[1]):
                    shutil.copytree(content[1], p)
                else:
                    shutil.copy(content[1], p)
            else:
                with open(p, "w") as f:
                    f.write(content)
        img = os.path.join(bootdir, "ctl.img")
        run(["mkfs.ext4", "-q", "-F", "-L", "vmctl", "-d", d, img, "96M"])
        return img

    @staticmethod
    def read_out(img, dest):
        # A copy, checked and mended by e2fsck first: debugfs does not replay
        # a journal.
        copy = img + ".copy"
        shutil.copy(img, copy)
        subprocess.run(["e2fsck", "-fy", copy], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.makedirs(dest, exist_ok=True)
        subprocess.run(["debugfs", "-R", "rdump /out " + dest, copy], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        os.remove(copy)
        return os.path.join(dest, "out")

    def boot(self, disks, files, on_event=None, timeout=None, name=None):
        """One boot; on_event(boot, text, stop) may call stop() to cut the
        power at once (or return a delay in seconds for a cut later)."""
        self.count += 1
        bootdir = os.path.join(self.dir, "%02d-%s" % (self.count, name or "boot"))
        os.makedirs(bootdir)
        ctl = self.control_disk(bootdir, files)
        ev_sock = os.path.join(bootdir, "ev.sock")
        qmp_sock = os.path.join(bootdir, "qmp.sock")
        serial = os.path.join(bootdir, "serial.log")
        b = Boot()
        b.serial = serial
        cmd = [self.a["qemu"], "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
               "-accel", "tcg,thread=multi", *self.a["machine"], "-smp", "2", "-m", str(self.memory),
               "-kernel", os.path.join(self.image, "vmlinuz"), "-initrd", os.path.join(self.image, "initrd.img"),
               "-append", f"root=/dev/vda rw console={self.a['console']} panic=1 quiet",
               "-nic", "none", "-serial", "file:" + serial,
               "-qmp", f"unix:{qmp_sock},server=on,wait=off",
               "-chardev", f"socket,id=ev,path={ev_sock},server=on,wait=on",
               "-device", "virtio-serial-pci", "-device", "virtserialport,chardev=ev,name=corvane-vm"]
        cmd += disks.attach(bootdir)
        cmd += ["-drive", f"file={ctl},format=raw,if=virtio,cache=writeback"]
        start = time.monotonic()
        deadline = start + (timeout or self.boot_timeout)
        q = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=open(os.path.join(bootdir, "qemu.err"), "w"))
        cut_at = None
        cut = False
        try:
            ev = self._connect(ev_sock, q, deadline)
            qmp = self._connect(qmp_sock, q, deadline)
            qmp_file = qmp.makefile("rw")
            qmp_file.readline()
            qmp_file.write('{"execute":"qmp_capabilities"}\n')
            qmp_file.flush()
            qmp_file.readline()

            def stop():
                nonlocal cut
                if cut:
                    return
                cut = True
                # The whole machine stops at once; then the plug is pulled.
                try:
                    qmp_file.write('{"execute":"stop"}\n')
                    qmp_file.flush()
                    while True:
                        line = qmp_file.readline()
                        if not line or '"return"' in line:
                            break
                except OSError:
                    pass
                q.kill()

            buf = b""
            ev.setblocking(False)
            while True:
                now = time.monotonic()
                if cut_at is not None and now >= cut_at:
                    stop()
                if q.poll() is not None:
                    break
                if now > deadline:
                    b.end = "timeout"
                    q.kill()
                    break
                wait = min(deadline, cut_at or deadline) - now
                import select as _select
                r, _, _ = _select.select([ev], [], [], max(0.0, min(wait, 1.0)))
                if r:
                    try:
                        chunk = ev.recv(4096)
                    except BlockingIOError:
                        chunk = b""
                    if chunk:
                        buf += chunk
                        while b"\n" in buf:
                            line, buf = buf.split(b"\n", 1)
                            text = line.decode(errors="replace").strip()
                            if not text:
                                continue
                            b.events.append((time.monotonic() - start, text))
                            if on_event:
                                delay = on_event(b, text, stop)
                                if isinstance(delay, (int, float)) and delay >= 0:
                                    cut_at = time.monotonic() + delay
                    else:
                        # The guest side closed or QEMU is ending.
                        time.sleep(0.01)
            q.wait()
        finally:
            if q.poll() is None:
                q.kill()
                q.wait()
            disks.detach(cut or b.end == "timeout")
        b.seconds = time.monotonic() - start
        with open(serial, errors="replace") as f:
            console = f.read()
        if b.end is None:
            if cut:
                b.end = "cut"
            elif "Kernel panic" in console:
                b.end = "panic"
            elif "reboot: Restarting system" in console:
                b.end = "reboot"
            elif "reboot: Power down" in console:
                b.end = "poweroff"
            else:
                b.end = "exit"
        if b.end in ("reboot", "poweroff"):
            b.out = self.read_out(ctl, os.path.join(bootdir, "result"))
        return b

    @staticmethod
    def _connect(path, q, deadline):
        while True:
            if os.path.exists(path):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    s.connect(path)
                    return s
                except OSError:
                    s.close()
            if q.poll() is not None:
                raise RuntimeError("QEMU ended before its sockets were up")
            if time.monotonic() > deadline:
                raise RuntimeError("QEMU's sockets did not come up")
            time.sleep(0.01)


# ---- the world of the tests: packages, update-configs, control disks ----

class World:
    def __init__(self, arch, image, build, workdir, crashpoint=None):
        self.arch = arch
        self.image = image
        self.build = build
        self.dir = workdir
        settings = open(os.path.join(build, "generated", "settings.h")).read()
        self.base_url = re.search(r'kProdUrl = "([^"]*)"', settings).group(1)
        self.publisher = os.path.join(build, "tools", "corvane-publish", "corvane-publish")
        self.key = os.path.join(build, "devkey", "update-private.pem")
        self.crashpoint = crashpoint or os.path.join(build, "tests", "crash", "crashpoint.so")
        self.fixtures = os.path.join(image, "fixtures")
        self._n = 0
        self._lock = threading.Lock()

    def repo(self, manifest):
        """A published repository: the fixtures named in the manifest and the
        signed update-config, made now (never part of the image)."""
        manifest = json.loads(json.dumps(manifest))
        with self._lock:
            self._n += 1
            d = os.path.join(self.dir, "repo-%d" % self._n)
        os.makedirs(os.path.join(d, "pool"))
        os.makedirs(os.path.join(d, "scripts"))
        entries = list(manifest.get("packages", []))
        for k in ("kernel", "corvane"):
            if k in manifest:
                entries.append(manifest[k])
        for e in entries:
            shutil.copy(os.path.join(self.fixtures, os.path.basename(e["file"])), os.path.join(d, e["file"]))
        for k in ("preupdate", "postupdate"):
            if k in manifest:
                p = os.path.join(d, manifest[k]["file"])
                with open(p, "w") as f:
                    f.write(manifest[k].pop("text"))
                os.chmod(p, 0o755)
        with open(os.path.join(d, "manifest.json"), "w") as f:
            json.dump(manifest, f)
        run([self.publisher, "--manifest", os.path.join(d, "manifest.json"), "--base-url", self.base_url,
             "--key", self.key, "--cdn-key-file", os.path.join(self.image, "cdn.key"),
             "--out", os.path.join(d, "update-config")])
        return d

    def core_repo(self, version="2.0"):
        return self.repo({"packages": [{"file": f"pool/vark_{version}_all.deb"}]})

    def files(self, plan, repo=None, early=None):
        f = {"plan": plan + "\n", "crashpoint.so": ("copy", self.crashpoint)}
        if repo:
            f["repo"] = ("copy", repo)
        if early:
            f["early"] = early + "\n"
        return f


def decode_records(text):
    out, i = [], 0
    while i < len(text):
        j = text.index(",", i)
        n = int(text[i:j])
        out.append(json.loads(text[j + 1:j + 1 + n]))
        i = j + 1 + n
    return out


def read(path, default=""):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return default


# ---- the steps every cut shares ----

def after_cut(m, disks, world, repo, max_boots=3):
    """Boots after a cut until a check has run: the restore unit's own boot
    (which reboots) and the one after it. Returns (what is wrong, boots)."""
    boots = []
    for _ in range(max_boots):
        b = m.boot(disks, world.files("check", repo), name="check")
        boots.append(b)
        # The restore's reboot usually cancels the harness's start.
        b.restored = b.event("RESTORE-RAN") or "restoring vark old version" in read(b.serial)
        if b.restored:
            if b.end != "reboot":
                return "the restore ran but the boot ended with %s" % b.end, boots
            continue
        check = b.event("CHECK")
        # A cut after the commit point leaves the old tree to the next run.
        b.old_left = bool(b.out) and os.path.exists(os.path.join(b.out, "old-tree-left"))
        if check is None:
            return "no check: boot ended with %s (%s)" % (b.end, b.serial), boots
        return ("" if check == "CHECK ok" else check[len("CHECK FAIL "):]), boots
    return "still restoring after %d boots" % max_boots, boots


def old_left(boots):
    return any(getattr(x, "old_left", False) for x in boots)


def expect_cut(b):
    if b.end != "cut":
        return "the run was not cut: boot ended with %s, events %s" % (b.end, [e for _, e in b.events])
    return ""


# ---- scenarios ----

class Scenarios:
    def __init__(self, args, image):
        self.args = args
        self.arch = args.arch
        self.image = image
        self.work = tempfile.mkdtemp(prefix="corvane-vm-%s-" % args.arch, dir=args.workdir)
        self.world = World(args.arch, image, args.build, self.work, args.crashpoint)
        self.failures = []
        self.notes = []
        self.figures = {}
        self._n = 0
        self._lock = threading.Lock()

    def machine(self, name):
        with self._lock:
            self._n += 1
            d = os.path.join(self.work, "%03d-%s" % (self._n, name))
        return Machine(self.arch, self.image, d, boot_timeout=self.args.boot_timeout)

    def fail(self, what):
        log("FAIL " + what)
        self.failures.append(what)

    def warn(self, what):
        log("NOTE " + what)
        self.notes.append(what)

    def figure(self, name, value):
        self.figures.setdefault(name, []).append(value)

    def disks(self, m, model):
        return Disks.of_image(model, os.path.join(m.dir, "disks"), self.image)

    def cleanup(self, m, disks):
        if not self.args.keep:
            disks.remove()

    def boot(self):
        """Boots, answers corvane -V, powers off."""
        m = self.machine("boot")
        d = self.disks(m, "qcow2")
        b = m.boot(d, self.world.files("idle"), name="idle")
        ready = b.ready_at()
        idle = b.event("IDLE")
        log("boot: READY after %.1f s, %s, ended %s in %.1f s" % (ready or -1, idle, b.end, b.seconds))
        if ready is None or not idle or "1." not in idle or b.end != "poweroff":
            self.fail("boot: %s ended %s (%s)" % (idle, b.end, b.serial))
        else:
            self.figure("boot to harness (s)", ready)
        self.cleanup(m, d)

    def whole(self):
        """A whole update through corvane-watch: the kernel, the packages in
        order, the scripts, the core; its reboot really reboots; afterwards a
        check run lists nothing."""
        m = self.machine("whole")
        d = self.disks(m, self.args.models[0])
        man = {
            "kernel": {"file": "pool/linux-image-vmtest_2_all.deb", "version": "vmtest-2", "reboot": 2},
            "packages": [{"file": "pool/vark-backup_1.1_all.deb", "depends": ["vark-photos"]},
                         {"file": "pool/vark-photos_1.1_all.deb"}, {"file": "pool/vark_2.0_all.deb"}],
            "preupdate": {"file": "scripts/pre.sh", "text": "#!/bin/sh\necho pre > /var/log/vm-preupdate\n"},
            "postupdate": {"file": "scripts/post.sh", "text": "#!/bin/sh\necho post > /var/log/vm-postupdate\n"},
        }
        repo = self.world.repo(man)
        b = m.boot(d, self.world.files("whole", repo), name="whole", timeout=self.args.boot_timeout + 300)
        # The run's reboot may stop the harness before it tells the run's end:
        # the watcher's words on the control disk say it.
        watch = read(os.path.join(b.out, "watch")) if b.out else ""
        said = [l for l in watch.splitlines() if l.startswith("result:")]
        log("whole: %s; boot ended %s after %.1f s" % (said[-1] if said else "no result line", b.end, b.seconds))
        if b.end != "reboot" or "[[ WEXITSTATUS: 0 /var/tmp/vark-update/post.sh ]]" not in watch or (
                said and "restarts" not in said[-1]):
            self.fail("whole: watcher said %s, boot ended %s (%s)" % (said, b.end, b.serial))
            return
        if not said:
            # corvane exits only after asking for the reboot; the watcher
            # shows the result when the system going down stops it, but the
            # harness that keeps its words may be stopped first.
            self.warn("whole: the watcher's result line is lost to the real reboot "
                      "(the run itself succeeded and rebooted)")
        # The steps in the run's order: the pre-update script, the kernel, the
        # packages with a dependency after what it names, the post-update script.
        lines = watch.splitlines()
        order = ["script: preupdate", "linux-image-vmtest: install", "vark-photos: install",
                 "vark-backup: install", "script: postupdate"]
        at = [lines.index(o) if o in lines else -1 for o in order]
        if -1 in at or at != sorted(at):
            self.fail("whole: the run's steps out of order: %s" % dict(zip(order, at)))
        kernel = b.event("READY").split(" ", 2)[2]
        self.figure("boot to harness (s)", round(b.ready_at(), 1))
        # The maker's next update-config: the device runs the kernel it names.
        man2 = json.loads(json.dumps(man))
        man2["kernel"]["version"] = kernel
        repo2 = self.world.repo(man2)
        b2 = m.boot(d, self.world.files("list", repo2), name="list")
        if b2.end != "poweroff" or not b2.out:
            self.fail("whole: the boot after the update ended %s (%s)" % (b2.end, b2.serial))
            return
        recs = decode_records(read(os.path.join(b2.out, "records")))
        last = recs[-1] if recs else {}
        if last.get("result") != "succ" or last.get("packages") or last.get("kernel"):
            self.fail("whole: the check run after the update lists %s" % json.dumps(last))
        device = read(os.path.join(b2.out, "device"))
        want = "linux-image-vmtest 2\nvark 2.0\nvark-backup 1.1\nvark-photos 1.1\n2.0\npre\npost\n"
        if device != want:
            self.fail("whole: the device after the update: %r, not %r" % (device, want))
        elif last.get("result") == "succ" and not last.get("packages") and not last.get("kernel"):
            log("whole: after the reboot the check run lists nothing: %s" % json.dumps(last))
        self.cleanup(m, d)

    def calls(self, model="qcow2"):
        """The calls of a whole core update, counted in a boot of its own,
        and how long the run takes."""
        m = self.machine("count")
        d = self.disks(m, model)
        b = m.boot(d, self.world.files("count", self.world.core_repo()), name="count")
        if b.end != "poweroff" or not b.out or b.event("RUN-ENDED") != "RUN-ENDED 0":
            raise RuntimeError("count boot ended %s, %s (%s)" % (b.end, b.events, b.serial))
        t0 = ([t for t, e in b.events if e.startswith("RUN-ENDED")][0] -
              [t for t, e in b.events if e == "RUN-STARTED"][0])
        calls = []
        for line in read(os.path.join(b.out, "calls")).splitlines():
            p = line.split(" ")
            if len(p) >= 3:
                calls.append({"n": int(p[0]), "op": p[2], "a": p[3] if len(p) > 3 else "",
                              "b": p[4] if len(p) > 4 else ""})
        self.cleanup(m, d)
        return calls, t0

    @staticmethod
    def points(calls, k):
        """K points spread over the run (every call but writes a candidate,
        always the first write after another call), and always the steps
        where the core changes hands: the tree moving aside, the new
        version's maintainer script starting."""
        cand = [c["n"] for i, c in enumerate(calls) if c["op"] != "write" or (i > 0 and calls[i - 1]["op"] != "write")]
        k = min(k, len(cand))
        pts = {cand[(i * len(cand)) // k + len(cand) // (2 * k)] for i in range(k)} if k else set()
        # (A short run of a few points keeps to its spread.)
        if k >= 10:
            for c in calls:
                if (c["op"] == "rename" and c["a"] == "/usr/vark") or (c["op"] == "exec" and "vark.postinst" in c["a"]):
                    pts |= {c["n"], c["n"] + 1}
        return sorted(pts)

    def cut_one(self, model, n, variant, repo):
        m = self.machine("cut-%s-%d" % (model, n))
        d = self.disks(m, model)
        t0 = time.monotonic()
        b = m.boot(d, self.world.files("cut %d %s" % (n, variant), repo),
                   on_event=lambda b, e, stop: stop() if e.startswith("CUT ") else None, name="cut")
        wrong = expect_cut(b)
        cutline = b.event("CUT ") or ""
        if not wrong:
            wrong, boots = after_cut(m, d, self.world, repo)
            restored = any(x.restored for x in boots)
        else:
            boots, restored = [], False
        secs = time.monotonic() - t0
        self.cleanup(m, d)
        return {"model": model, "n": n, "variant": variant, "at": cutline, "wrong": wrong,
                "restored": restored, "old_left": old_left(boots), "seconds": secs}

    def run_all(self, jobs):
        res = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=self.args.jobs) as ex:
            futs = [ex.submit(*j) for j in jobs]
            for f in concurrent.futures.as_completed(futs):
                try:
                    r = f.result()
                except Exception as e:  # a harness failure is a failure too
                    r = {"model": "?", "n": 0, "variant": "", "at": "", "wrong": "harness: %s" % e,
                         "restored": False, "seconds": 0}
                res.append(r)
                log("  %s %s %s: %s%s%s (%.0f s)" % (
                    r["model"], r.get("n", ""), r["at"] or r.get("variant", ""),
                    "holds" if not r["wrong"] else "FAILS: " + r["wrong"],
                    ", restored at boot" if r["restored"] else "",
                    ", old tree left to the next run" if r.get("old_left") else "", r["seconds"]))
        return res

    def summarize(self, name, res):
        for model in sorted({r["model"] for r in res}):
            rs = [r for r in res if r["model"] == model]
            held = sum(1 for r in rs if not r["wrong"])
            log("%s, %s: %d points cut, %d hold, %d restored at boot, %d left /usr/vark.old to the next run" % (
                name, model, len(rs), held, sum(r["restored"] for r in rs), sum(r.get("old_left", 0) for r in rs)))
            self.figures["%s %s (cut/held)" % (name, model)] = "%d/%d" % (len(rs), held)
            for r in rs:
                self.figure("%s cycle (s)" % name, round(r["seconds"]))
                if r["wrong"]:
                    self.fail("%s %s at %s (%s): %s" % (name, model, r["n"], r["at"], r["wrong"]))

    def cuts(self):
        """A core update 1.0 -> 2.0 cut at exact points in both disk models."""
        calls, secs = self.calls()
        log("cuts: the whole core update makes %d counted calls in %.1f s" % (len(calls), secs))
        pts = self.points(calls, self.args.points)
        repo = self.world.core_repo()
        jobs = [(self.cut_one, model, n, "", repo) for n in pts for model in self.args.models]
        # One variant: ext4 without the replace-via-rename flush.
        for n in pts[len(pts) // 3:: max(1, len(pts) // max(1, self.args.noauto))][: self.args.noauto]:
            jobs += [(self.cut_one, model, n, "noauto_da_alloc", repo) for model in self.args.models]
        res = self.run_all(jobs)
        self.summarize("exact cuts", [r for r in res if not r["variant"]])
        self.summarize("exact cuts noauto_da_alloc", [r for r in res if r["variant"]])
        self._run_seconds = secs

    def random_one(self, model, delay, repo):
        m = self.machine("random-%s" % model)
        d = self.disks(m, model)
        t0 = time.monotonic()
        b = m.boot(d, self.world.files("random", repo),
                   on_event=lambda b, e, stop: delay if e == "RUN-STARTED" and delay is not None else None,
                   name="random")
        times = {e.split(" ")[0]: t for t, e in b.events}
        run_secs = times.get("RUN-ENDED", 0) - times.get("RUN-STARTED", 0)
        at = "%.1f s into the run" % (delay or 0)
        if b.end != "cut":
            wrong = "" if b.event("RUN-ENDED") == "RUN-ENDED 0" else "uncut run: %s" % b.events
            at += " (run ended first)"
        else:
            wrong = ""
        boots, restored = [], False
        if not wrong:
            wrong, boots = after_cut(m, d, self.world, repo)
            restored = any(x.restored for x in boots)
        secs = time.monotonic() - t0
        self.cleanup(m, d)
        return {"model": model, "n": round(delay or 0, 1), "variant": "", "at": at, "wrong": wrong,
                "restored": restored, "old_left": old_left(boots), "seconds": secs, "run": run_secs}

    def random(self):
        """Cuts at random times of the run, kernel defaults."""
        repo = self.world.core_repo()
        # An uncut run tells how long the run takes.
        first = self.random_one(self.args.models[0], None, repo)
        if first["wrong"]:
            self.fail("random: the uncut run: " + first["wrong"])
            return
        secs = first["run"]
        log("random: an uncut core update takes %.1f s" % secs)
        rnd = random.Random(self.args.seed)
        jobs = []
        for i in range(self.args.random):
            jobs.append((self.random_one, self.args.models[i % len(self.args.models)], rnd.uniform(0, secs), repo))
        self.summarize("random cuts", self.run_all(jobs))

    def restore(self):
        """The boot-time restore cut at each of its points, then booted again."""
        calls, _ = self.calls()
        # The state the restore starts from: the new version's maintainer
        # script about to run, the old tree aside.
        post = [c["n"] for c in calls if c["op"] == "exec" and "vark.postinst" in c["a"]]
        if not post:
            self.fail("restore: no maintainer script of the new core in the counted run")
            return
        repo = self.world.core_repo()

        def prepare(model):
            """The cut state to restore from, and the restore's own points."""
            m = self.machine("restore-base-%s" % model)
            d = self.disks(m, model)
            b = m.boot(d, self.world.files("cut %d" % post[0], repo),
                       on_event=lambda b, e, stop: stop() if e.startswith("CUT ") else None, name="cut")
            if expect_cut(b):
                raise RuntimeError("restore %s: %s" % (model, expect_cut(b)))
            base = d.snapshot(os.path.join(m.dir, "base"))
            # Counted once: the restore's own calls.
            cd = base.snapshot(os.path.join(m.dir, "count"))
            b = m.boot(cd, self.world.files("check", repo, early="restore-count"), name="restore-count")
            if "restoring vark old version" not in read(b.serial) or b.end != "reboot" or not b.out:
                raise RuntimeError("restore %s: the counted restore boot ended %s, %s" % (model, b.end, b.events))
            rcalls = [l.split(" ") for l in read(os.path.join(b.out, "restore-calls")).splitlines()]
            cd.remove()
            pts = [int(p[0]) for i, p in enumerate(rcalls)
                   if len(p) > 2 and (p[2] != "write" or (i > 0 and rcalls[i - 1][2] != "write"))]
            if len(pts) > self.args.restore_points:
                step = len(pts) / self.args.restore_points
                pts = sorted({pts[int(i * step + step / 2)] for i in range(self.args.restore_points)})
            log("restore %s: the restore makes %d counted calls; cutting at %d" % (model, len(rcalls), len(pts)))
            return model, base, pts

        def one(model, base, n):
            mm = self.machine("restore-%s-%d" % (model, n))
            dd = base.snapshot(os.path.join(mm.dir, "disks"))
            t0 = time.monotonic()
            b = mm.boot(dd, self.world.files("check", repo, early="restore-cut %d" % n),
                        on_event=lambda b, e, stop: stop() if e.startswith("CUT ") else None, name="restore-cut")
            wrong, boots = expect_cut(b), []
            if not wrong:
                wrong, boots = after_cut(mm, dd, self.world, repo)
            secs = time.monotonic() - t0
            if not self.args.keep:
                dd.remove()
            return {"model": model, "n": n, "variant": "", "at": b.event("CUT ") or "", "wrong": wrong,
                    "restored": True, "old_left": old_left(boots), "seconds": secs}

        jobs = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(self.args.models)) as ex:
            for f in [ex.submit(prepare, model) for model in self.args.models]:
                try:
                    model, base, pts = f.result()
                except Exception as e:
                    self.fail(str(e))
                    continue
                jobs += [(one, model, base, n) for n in pts]
        res = self.run_all(jobs)
        self.summarize("restore cuts", res)

    def selftest(self):
        """The new core's self-test fails: the rollback, and the reboot after
        it comes up with the old core."""
        m = self.machine("selftest")
        d = self.disks(m, self.args.models[0])
        b = m.boot(d, self.world.files("selftest-fail", self.world.core_repo("3.0")), name="selftest")
        after = read(os.path.join(b.out, "after")).strip() if b.out else ""
        if b.event("RUN-ENDED") != "RUN-ENDED 1" or b.end != "reboot" or after != "1.0 1.0 absent":
            self.fail("selftest: run %s, boot ended %s, after: '%s'" % (b.event("RUN-ENDED"), b.end, after))
            return
        wrong, _ = after_cut(m, d, self.world, self.world.core_repo())
        if wrong:
            self.fail("selftest: after the reboot: " + wrong)
        else:
            log("selftest: rolled back to 1.0, rebooted, then updated to 2.0")
        self.cleanup(m, d)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--arch", default="amd64", choices=sorted(ARCHES))
    ap.add_argument("--build", required=True, help="this tree's build for the build machine")
    ap.add_argument("--debs", required=True, help="folder with the packages for the image")
    ap.add_argument("--points", type=int, default=int(os.environ.get("CORVANE_VM_POINTS", 40)))
    ap.add_argument("--random", type=int, default=None, help="random-time cuts (default: as many as points)")
    ap.add_argument("--restore-points", type=int, default=40)
    ap.add_argument("--noauto", type=int, default=4, help="exact cuts with noauto_da_alloc (in each model)")
    ap.add_argument("--models", default="qcow2,nbd")
    ap.add_argument("--crashpoint", default=None, help="the crashpoint library built for ARCH")
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("CORVANE_VM_JOBS", 0)) or None)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--boot-timeout", type=int, default=300)
    ap.add_argument("--workdir", default=None)
    ap.add_argument("--keep", action="store_true", help="keep every boot's disks")
    ap.add_argument("scenarios", nargs="*", default=["all"])
    args = ap.parse_args()
    args.models = args.models.split(",")
    if args.random is None:
        args.random = args.points
    if args.jobs is None:
        # Two virtual CPUs each, on the CPUs this run may use (a machine
        # shared through an affinity mask counts only its share): more
        # machines than that only slow every boot towards its time-out.
        args.jobs = max(1, min(4, len(os.sched_getaffinity(0)) // 2))
    if args.seed is None:
        args.seed = int(time.time())
    args.build = os.path.abspath(args.build)
    t0 = time.monotonic()
    p = subprocess.run([os.path.join(HERE, "build-image"), args.arch, args.build, args.debs],
                       stdout=subprocess.PIPE, text=True)
    if p.returncode != 0:
        sys.exit("vm.py: the image was not built")
    image = p.stdout.strip().splitlines()[-1]
    # Held for the whole run: a build of another tree's image removes older
    # images only when no run holds them.
    in_use = open(os.path.join(image, "done"), "rb")
    fcntl.flock(in_use, fcntl.LOCK_SH)
    if not os.path.exists(os.path.join(image, "root.img")):
        sys.exit("vm.py: the image %s was removed by another build before this run took it; run again" % image)
    log("image %s ready in %.0f s" % (image, time.monotonic() - t0))
    s = Scenarios(args, image)
    s.figure("image ready (s)", round(time.monotonic() - t0))
    log("random seed %d, %d VMs at once, work in %s" % (args.seed, args.jobs, s.work))
    names = args.scenarios
    if names == ["all"]:
        names = ["boot", "whole", "cuts", "random", "restore", "selftest"]
    for n in names:
        t = time.monotonic()
        log("== %s" % n)
        try:
            getattr(s, n)()
        except Exception as e:
            s.fail("%s: harness: %s" % (n, e))
        log("== %s took %.0f s" % (n, time.monotonic() - t))
    log("figures: " + json.dumps({k: (v if not isinstance(v, list) or len(v) < 4 else
                                      "%s..%s (median %s)" % (min(v), max(v), sorted(v)[len(v) // 2]))
                                  for k, v in s.figures.items()}))
    log("total %.0f s" % (time.monotonic() - t0))
    if not args.keep and not s.failures:
        shutil.rmtree(s.work, ignore_errors=True)
    for n in s.notes:
        log("note: " + n)
    if s.failures:
        log("%d failures:" % len(s.failures))
        for f in s.failures:
            log("  " + f)
        sys.exit(1)


if __name__ == "__main__":
    main()
