"""A soak of the packaged service, installed with dpkg in the booted Debian
container of test_service_container (its root, made once), as shipped but
for the GPIO tree: callers call (overs with and without the trigger word,
fed at real time into a capture FIFO) while faults come one kind after the
other: the station killed with SIGKILL in the middle of an answer, its CAT
port (a TS-2000 on a socat pty) hung up, its capture FIFO removed with the
writer gone, its recording disk (a tmpfs) filled.  After every fault PTT
must be released (the rig told RX, the GPIO line at 0), the service must
come back, and every triggered over sent while it was up must have been
answered, no other.

The driver inside the container is soak_driver.py.  KESTREL_SOAK_SECONDS
makes the run longer (default: one round of the four faults, some four
minutes); the long run's figures are printed."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import wave

import harness as h
import test_package as tp
from harness import roots
from test_service_container import GPIO_DROPIN, nspawn, root_packages, write

DRIVER = os.path.join(h.HERE, "soak_driver.py")
OPTS = ("--dev 2 -i -u 0 -m 700D --callsign VK5KST -c /run/kestrel-tty -r 2014 --rpigpio 17 "
        "--txlimit 300 --wavefilewritepath /var/lib/kestrel/rec --keepmb 4 "
        "--txfilename /var/lib/kestrel/beacon.wav")

ASOUNDRC = h.asoundrc_text("/var/lib/kestrel/rx.raw", "/var/lib/kestrel/tx.raw")

SOAK_UNIT = """[Unit]
Description=The station's soak: callers, faults, checks; then power off
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/usr/bin/python3 /usr/local/bin/kestrel-soak
StandardOutput=journal

[Install]
WantedBy=multi-user.target
"""


def over(text, seconds=8):
    return subprocess.run([h.tool_path("fdv_mod"), "--out", "-", "--mode", "700D", "--seconds", str(seconds),
                           "--text", text], check=True, stdout=subprocess.PIPE,
                          stdin=subprocess.DEVNULL).stdout


def summary(result):
    kinds = {}
    for f in result["faults"]:
        k = kinds.setdefault(f["kind"], {"count": 0, "release_s": [], "restart_s": []})
        k["count"] += 1
        if f.get("release_s") is not None:
            k["release_s"].append(f["release_s"])
        if f.get("restart_s") is not None:
            k["restart_s"].append(f["restart_s"])
    up = [o for o in result["overs"] if o["up"]]
    lines = ["soak: %.0f s, %d faults" % (result["duration_s"], len(result["faults"]))]
    for kind, k in kinds.items():
        lines.append("  %-8s %3d  release %s s  restart %s s" % (
            kind, k["count"], spread(k["release_s"]), spread(k["restart_s"])))
    trig = [o for o in up if o["triggered"]]
    plain = [o for o in up if not o["triggered"]]
    lines.append("  overs while up: %d of %d triggered answered, %d of %d others" % (
        sum(o["answered"] for o in trig), len(trig), sum(o["answered"] for o in plain), len(plain)))
    rss = [s["rss_kb"] for s in result["samples"]]
    fds = [s["fds"] for s in result["samples"]]
    if rss:
        lines.append("  RSS %d-%d kB, fds %d-%d (%d samples)" % (min(rss), max(rss), min(fds), max(fds),
                                                                 len(rss)))
    lines.append("  journal: %d lines, %d an hour" % (result["journal_lines"], result["journal_lines_per_hour"]))
    return "\n".join(lines)


def spread(values):
    if not values:
        return "-"
    return "%.2f-%.2f" % (min(values), max(values))


@unittest.skipUnless(h.is_root() and shutil.which("systemd-nspawn") and shutil.which("debootstrap"),
                     "needs root, systemd-nspawn (systemd-container) and debootstrap")
class SoakTest(unittest.TestCase):
    def test_faults_while_callers_call(self):
        seconds = float(os.environ.get("KESTREL_SOAK_SECONDS", "0"))
        deb, why = tp.make_package()
        if deb is None:
            self.skipTest(why)
        # a copy of this release's kept container root, as the service test uses
        release = h.debian_release()
        kept, made = roots.kept_root(release, "service", root_packages(release))
        if made:
            print("%s container root made in %.0f s" % (release, made))
        parent = os.path.dirname(os.path.abspath(h.kestrel_path()))
        root = roots.copy_root(kept, parent, "e2e-soak-%s-" % release)
        self.addCleanup(shutil.rmtree, root, True)
        work = tempfile.mkdtemp(prefix="kestrel-soak-")
        self.addCleanup(shutil.rmtree, work, True)
        shutil.copy(deb, os.path.join(root, "var", "tmp", "kestrel.deb"))
        nspawn(root, "dpkg", "--force-confnew", "-i", "/var/tmp/kestrel.deb")

        state = os.path.join(root, "var", "lib", "kestrel")
        soak = os.path.join(root, "var", "lib", "soak")
        shutil.rmtree(soak, ignore_errors=True)
        shutil.rmtree(os.path.join(root, "var", "log", "journal"), ignore_errors=True)
        for name in os.listdir(state):
            path = os.path.join(state, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
        os.makedirs(soak)
        write(os.path.join(state, ".asoundrc"), ASOUNDRC)
        with wave.open(os.path.join(state, "beacon.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(8000)
            w.writeframes(bytes(8000 * 2))
        with open(os.path.join(soak, "over-trig.raw"), "wb") as f:
            f.write(over(r"M17 test\r"))
        with open(os.path.join(soak, "over-plain.raw"), "wb") as f:
            f.write(over(r"hello there\r"))
        write(os.path.join(root, "etc", "soak.json"), json.dumps({"seconds": seconds, "out": "/var/lib/soak"}))
        write(os.path.join(root, "etc", "default", "kestrel"), 'KESTREL_OPTS="%s"\n' % OPTS)
        write(os.path.join(root, "etc", "systemd", "system", "kestrel-soak.service"), SOAK_UNIT)
        write(os.path.join(root, "etc", "systemd", "system", "kestrel.service.d", "gpio.conf"), GPIO_DROPIN)
        with open(DRIVER) as f:
            write(os.path.join(root, "usr", "local", "bin", "kestrel-soak"), f.read(), 0o755)
        # the driver starts the station itself, once its world is in place
        nspawn(root, "sh", "-c", "chown -R kestrel:kestrel /var/lib/kestrel && "
               "for u in kestrel kestrel-check kestrel-pty; do systemctl disable $u 2>/dev/null; done; "
               "systemctl enable kestrel-soak")
        self.addCleanup(nspawn, root, "systemctl", "disable", "kestrel-soak")

        gpio = os.path.join(work, "sysclass")
        for name in ("export", "unexport", "gpio17/direction", "gpio17/value"):
            write(os.path.join(gpio, "gpio", name), "", 0o666)
        started = time.monotonic()
        console = nspawn(root, boot=True, gpio=gpio, timeout=max(900, seconds * 1.5 + 600))
        took = time.monotonic() - started

        try:
            with open(os.path.join(soak, "result.json")) as f:
                result = json.load(f)
        except FileNotFoundError:
            journal = ""
            if os.path.exists(os.path.join(soak, "journal")):
                with open(os.path.join(soak, "journal")) as f:
                    journal = f.read()
            raise AssertionError("the soak left no result; console:\n%s\njournal:\n%s"
                                 % (console[-3000:], journal[-3000:]))
        print("booted, soaked and powered off in %.0f s" % took)
        print(summary(result))
        tail = result["journal_tail"]
        self.assertIsNotNone(result["first_start_s"], tail)
        kinds = [f["kind"] for f in result["faults"]]
        self.assertLessEqual({"kill", "hangup", "capture", "disk"}, set(kinds), result["faults"])
        for f in result["faults"]:
            with self.subTest(fault=f["kind"], at=f["t"]):
                self.assertIsNotNone(f.get("release_s"), (f, tail))
                self.assertIsNotNone(f.get("restart_s"), (f, tail))
                if f["kind"] == "kill":
                    self.assertTrue(f["keyed"], f)
                if f["kind"] == "disk":
                    self.assertTrue(f["answered_while_full"], f)
                    self.assertTrue(f["stayed_up"], f)
        for o in result["overs"]:
            if o["up"]:
                with self.subTest(over=o["t"]):
                    self.assertEqual(o["answered"], o["triggered"], (o, tail))


if __name__ == "__main__":
    unittest.main()
