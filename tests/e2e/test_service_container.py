"""The packaged service, sandboxed as shipped, in a booted container
(systemd-nspawn -b on a Debian root of each release in
KESTREL_CONTAINER_RELEASES, this machine's by default, made with debootstrap
from that release's own archive suite and holding that release's library
packages): the station reaches its sound device (ALSA's file
plugin under /var/lib/kestrel, since PrivateTmp hides /tmp), a serial port
(a pty made by socat) for Hamlib, a sysfs GPIO line (a scratch tree bound
over /sys/class/gpio), the network (a "recordany" datagram on loopback) and
the spoken beacon the package puts in its working directory at boot;
stopping the service unkeys, and its ExecStopPost release runs after it.

A check unit inside the container drives it all and powers the container
off; the test reads what it left.  The package is this build's for this
machine's release and, for another release, the one scripts/release_build.py
makes in a root of that release.  Each root is made once per release and
package list and kept (harness.roots; about 570 MB, 2-3 minutes to make)
and installed into as a copy of it, so no run sees an earlier one's files."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import harness as h
import test_package as tp
from harness import roots

# the system and the check's tools; the station's libraries are the release's
BASE_PACKAGES = ("systemd", "systemd-sysv", "dbus", "socat", "python3")
OPTS = "--dev 2 -v -i -t -u 1 --callsign N0CALL -c /run/kestrel-tty -r 1 --rpigpio 17 --txlimit 300"

PTY_UNIT = """[Unit]
Description=A serial port for the station (a pty)
Before=kestrel.service

[Service]
ExecStart=/usr/bin/socat pty,link=/run/kestrel-tty,raw,echo=0,user=kestrel,group=dialout,mode=660 pty,raw,echo=0
ExecStartPost=/bin/sh -c 'while [ ! -e /run/kestrel-tty ]; do sleep 0.1; done'

[Install]
WantedBy=multi-user.target
"""

# The service mounts a sysfs of its own, where a Pi's kernel shows the gpio
# class; this machine has none, so the test's tree is bound in its place,
# the one change to the shipped unit.
GPIO_DROPIN = """[Service]
BindPaths=/run/host-sysclass:/sys/class
"""

CHECK_UNIT = """[Unit]
Description=Drives the station's service and powers off
After=kestrel.service

[Service]
Type=oneshot
ExecStart=/usr/local/bin/kestrel-check
StandardOutput=journal

[Install]
WantedBy=multi-user.target
"""

CHECK_SCRIPT = r"""#!/bin/sh
out=/var/lib/kestrel-check
mkdir -p $out
log() { journalctl -b -u kestrel -o cat --no-pager; }
# the transmission at start-up (-t), then receive
for i in $(seq 1 300); do log | grep -q 'state: Rx Idle' && break; sleep 0.1; done
python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"recordany", ("127.0.0.1", 21234))'
for i in $(seq 1 50); do log | grep -q 'Next signal to sync' && break; sleep 0.1; done
systemctl is-active kestrel > $out/active
cat /run/host-sysclass/gpio/gpio17/value > $out/gpio-running
stat -c %s /var/lib/kestrel/tx.raw > $out/txsize
systemctl stop kestrel
log > $out/journal
systemctl show kestrel -p ExecMainStatus -p Result > $out/show
cat /run/host-sysclass/gpio/gpio17/value > $out/gpio
cat /run/host-sysclass/gpio/unexport > $out/gpio-unexport
echo done > $out/finished
systemctl poweroff
"""

ASOUNDRC = h.asoundrc_text("/var/lib/kestrel/rx.raw", "/var/lib/kestrel/tx.raw")


def run(argv, timeout=600, **kw):
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout, **kw)
    if proc.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (argv[0], proc.returncode,
                                                     proc.stdout.decode(errors="replace")[-3000:]))
    return proc.stdout.decode(errors="replace")


def root_packages(release):
    return BASE_PACKAGES + tuple(h.runtime_packages(release))


def release_package(release):
    """The package for RELEASE: this build's on this machine's release, else
    one built in a root of RELEASE. Returns (path, None) or (None, reason)."""
    if release == h.debian_release():
        return tp.make_package()
    parent = os.path.dirname(os.path.abspath(h.kestrel_path()))
    proc = subprocess.run([sys.executable, os.path.join(h.REPO, "scripts", "release_build.py"), "--release", release,
                           "--out", os.path.join(parent, "release-" + release)],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=3000)
    text = proc.stdout.decode(errors="replace")
    if proc.returncode != 0:
        raise AssertionError("the %s package was not built:\n%s" % (release, text[-3000:]))
    return text.strip().splitlines()[-1], None


def releases():
    names = os.environ.get("KESTREL_CONTAINER_RELEASES", "").split() or [h.debian_release()]
    for name in names:
        if name not in roots.RELEASES:
            raise ValueError("KESTREL_CONTAINER_RELEASES: %r is not one of %s" % (name, " ".join(roots.RELEASES)))
    return names


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def nspawn(root, *argv, boot=False, gpio=None, timeout=300):
    # no systemd on the host to register with: --register=no --keep-unit
    cmd = ["systemd-nspawn", "-q", "-D", root, "--register=no", "--keep-unit", "--private-network"]
    if gpio:
        cmd += ["--bind=%s:/run/host-sysclass" % gpio]
    return run(cmd + (["-b"] if boot else []) + list(argv), timeout=timeout)


@unittest.skipUnless(h.is_root() and shutil.which("systemd-nspawn") and shutil.which("debootstrap"),
                     "needs root, systemd-nspawn (systemd-container) and debootstrap")
class ServiceInContainerTest(unittest.TestCase):
    def test_sandboxed_service_reaches_sound_serial_gpio_and_network(self):
        for release in releases():
            with self.subTest(release=release):
                self.service_in(release)

    def service_in(self, release):
        deb, why = release_package(release)
        if deb is None:
            self.skipTest(why)
        kept, made = roots.kept_root(release, "service", root_packages(release))
        if made:
            print("%s container root made in %.0f s" % (release, made))
        parent = os.path.dirname(os.path.abspath(h.kestrel_path()))
        root = roots.copy_root(kept, parent, "e2e-service-%s-" % release)
        self.addCleanup(shutil.rmtree, root, True)
        self.assertEqual(h.debian_release(root), release)
        work = tempfile.mkdtemp(prefix="kestrel-ctr-")
        self.addCleanup(shutil.rmtree, work, True)
        # the container gets a /tmp of its own
        shutil.copy(deb, os.path.join(root, "var", "tmp", "kestrel.deb"))
        # the options file is a conffile the test rewrites: no question about it
        # the package's Depends are met by the release's own library packages
        nspawn(root, "dpkg", "--force-confnew", "-i", "/var/tmp/kestrel.deb")

        # the station's state from any earlier run goes
        state = os.path.join(root, "var", "lib", "kestrel")
        check = os.path.join(root, "var", "lib", "kestrel-check")
        shutil.rmtree(check, ignore_errors=True)
        shutil.rmtree(os.path.join(root, "var", "log", "journal"), ignore_errors=True)
        for name in os.listdir(state):
            path = os.path.join(state, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
        write(os.path.join(state, ".asoundrc"), ASOUNDRC)
        with open(os.path.join(state, "rx.raw"), "wb") as f:
            f.write(h.silence(30))
        # no beacon file: tmpfiles.d copies the package's at boot
        write(os.path.join(root, "etc", "default", "kestrel"), 'KESTREL_OPTS="%s"\n' % OPTS)
        write(os.path.join(root, "etc", "systemd", "system", "kestrel-pty.service"), PTY_UNIT)
        write(os.path.join(root, "etc", "systemd", "system", "kestrel-check.service"), CHECK_UNIT)
        write(os.path.join(root, "etc", "systemd", "system", "kestrel.service.d", "gpio.conf"), GPIO_DROPIN)
        write(os.path.join(root, "usr", "local", "bin", "kestrel-check"), CHECK_SCRIPT, 0o755)
        nspawn(root, "sh", "-c", "chown -R kestrel:kestrel /var/lib/kestrel && "
               "systemctl enable kestrel kestrel-pty kestrel-check")

        # a sysfs GPIO tree the line's files can be written in
        gpio = os.path.join(work, "sysclass")
        for name in ("export", "unexport", "gpio17/direction", "gpio17/value"):
            write(os.path.join(gpio, "gpio", name), "", 0o666)
        started = time.monotonic()
        console = nspawn(root, boot=True, gpio=gpio, timeout=240)
        took = time.monotonic() - started

        def result(name):
            try:
                with open(os.path.join(check, name)) as f:
                    return f.read().strip()
            except FileNotFoundError:
                raise AssertionError("the check left no %s; console:\n%s" % (name, console[-3000:]))

        self.assertEqual(result("finished"), "done")
        journal = result("journal")
        print("%s: booted, checked and powered off in %.0f s" % (release, took))
        self.assertEqual(result("active"), "active", journal[-3000:])
        # the package's spoken beacon (10 s) went out at start-up: more than
        # 5 s of 48 kHz stereo 16-bit audio
        self.assertGreater(int(result("txsize")), 5 * 48000 * 4, journal[-3000:])
        for line in ("Kestrel: Hamlib Rig opened okay", "Kestrel: Setting rig PTT ON.",
                     "Kestrel: Setting rig PTT OFF.", " Entering Main loop",
                     "Next signal to sync will be recorded regardless of txt msg",
                     "Shutting Down ......", "Transmitter released"):
            self.assertIn(line, journal)
        for bad in ("Can't open comm port", "Problem opening", "Couldn't", " lost: "):
            self.assertNotIn(bad, journal)
        self.assertIn("ExecMainStatus=0", result("show"))
        self.assertEqual(result("gpio"), "0")
        self.assertEqual(result("gpio-unexport"), "17")
        self.assertLess(journal.index("Shutting Down"), journal.index("Transmitter released"))


if __name__ == "__main__":
    unittest.main()
