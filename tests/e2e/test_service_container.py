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
Then the faults an operator meets (restarts by hand in a row, the shipped
placeholder callsign, rigctld killed while the station transmits, the
station killed while it transmits with a typo in its options, an upgrade,
remove and purge after `systemctl enable`), each in the same boot, and all
of it in two containers booted side by side, as .ci/run boots two releases'
containers beside each other.  The rig cases key a TS-2000 stand-in on a pty
behind rigctld, both inside the container.

A check unit inside the container drives it all and powers the container
off; the test reads what it left.  The package is $KESTREL_DEB_<RELEASE>
when set, else this build's for this machine's release and, for another
release, the one scripts/release_build.py makes in a root of that release.  Each root is made once per release and
package list and kept (harness.roots; about 570 MB, 2-3 minutes to make)
and installed into as a copy of it, so no run sees an earlier one's files."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness as h
import test_package as tp
from harness import roots

# the system and the check's tools (rigctld for the rig the station keys
# over the network); the station's libraries are the release's
# ca-certificates: the package's Depends (FreeDV Reporter's TLS store)
BASE_PACKAGES = ("systemd", "systemd-sysv", "dbus", "socat", "python3", "libhamlib-utils", "ca-certificates")
OPTS = "--dev 2 -v -i -t -u 1 --callsign VK5KST -c /run/kestrel-tty -r 1 --rpigpio 17 --txlimit 300"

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

# A Kenwood TS-2000 stand-in on a pty for rigctld: it answers what Hamlib
# asks as it opens the rig, shows its PTT in IF (where Hamlib 4.6 looks to
# see a PTT command taken; an IF one byte too long, which 4.5 took, has 4.6
# open the rig again and again) and notes every command with the time, and
# it keeps the rig's state (keyed or not) while rigctld is killed and started.
RIG_SCRIPT = r"""#!/usr/bin/python3
import os, select, termios, time, tty
master, slave = os.openpty()
tty.setraw(slave, termios.TCSANOW)
if os.path.lexists("/run/kestrel-rig"):
    os.unlink("/run/kestrel-rig")
os.symlink(os.ttyname(slave), "/run/kestrel-rig")
# 14.074 MHz, USB, receiving (PTT at [28])
IF = b"IF00014074000     +000000000020000000;"
ANSWERS = {b"ID": b"ID019;", b"PS": b"PS1;", b"AI": b"AI0;", b"KS": b"KS020;", b"MD": b"MD2;",
           b"FA": b"FA00014074000;", b"FB": b"FB00014074000;"}
log = open("/run/kestrel-rig.log", "w", buffering=1)
buf, keyed = b"", b"0"
while True:
    select.select([master], [], [])
    try:
        buf += os.read(master, 4096)
    except OSError:
        # the slave side hung up for a moment
        time.sleep(0.05)
        continue
    while b";" in buf:
        cmd, buf = buf.split(b";", 1)
        log.write("%.3f %s\n" % (time.time(), cmd.decode(errors="replace")))
        if cmd.startswith(b"TX") or cmd == b"RX":
            keyed = b"1" if cmd.startswith(b"TX") else b"0"
        if cmd == b"IF":
            os.write(master, IF[:28] + keyed + IF[29:])
        elif cmd in ANSWERS:
            os.write(master, ANSWERS[cmd])
"""

# The sound card at a real card's pace while the rig keys: the capture a
# FIFO written with silence in real time, the playback one drained so; the
# file plugin alone lets a transmission end as fast as it is written.
CARD_SCRIPT = r"""#!/usr/bin/python3
import os, threading, time
RATE, BLOCK = 48000 * 4, 7680 * 4
for path in ("/var/lib/kestrel/rx.raw", "/var/lib/kestrel/tx.raw"):
    os.mkfifo(path, 0o660)
    os.chown(path, *os.stat("/var/lib/kestrel")[4:6])
def capture():
    while True:
        fd = os.open("/var/lib/kestrel/rx.raw", os.O_WRONLY)
        deadline = time.monotonic()
        try:
            while True:
                os.write(fd, bytes(BLOCK))
                deadline = max(deadline + BLOCK / RATE, time.monotonic() - 1.0)
                time.sleep(max(0.0, deadline - time.monotonic()))
        except BrokenPipeError:
            pass
        os.close(fd)
def playback():
    while True:
        fd = os.open("/var/lib/kestrel/tx.raw", os.O_RDONLY)
        start, got = time.monotonic(), 0
        while True:
            data = os.read(fd, BLOCK)
            if not data:
                break
            got += len(data)
            time.sleep(max(0.0, start + got / RATE - time.monotonic()))
        os.close(fd)
threading.Thread(target=capture, daemon=True).start()
playback()
"""

CARD_UNIT = """[Unit]
Description=The sound card's two sides at a real card's pace

[Service]
ExecStartPre=/bin/sh -c 'cd /var/lib/kestrel && mv rx.raw rx.file && mv tx.raw tx.file'
ExecStart=/usr/local/bin/kestrel-card
ExecStopPost=/bin/sh -c 'cd /var/lib/kestrel && rm -f rx.raw tx.raw && mv rx.file rx.raw && mv tx.file tx.raw'
"""

RIG_UNIT = """[Unit]
Description=A TS-2000 stand-in on a pty

[Service]
ExecStart=/usr/local/bin/kestrel-rig
ExecStartPost=/bin/sh -c 'while [ ! -e /run/kestrel-rig ]; do sleep 0.1; done'
"""

# listening on 127.0.0.1:4532 (11B4 in the kernel's table) once started
RIGCTLD_UNIT = """[Unit]
Description=rigctld in front of the TS-2000 stand-in
Requires=kestrel-rig.service
After=kestrel-rig.service

[Service]
ExecStart=/usr/bin/rigctld -m 2014 -r /run/kestrel-rig -T 127.0.0.1 -t 4532
ExecStartPost=/bin/sh -c 'until grep -q ":11B4 00000000:0000 0A" /proc/net/tcp; do sleep 0.1; done'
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

# the faults, one after another; each leaves its files in $out/<case>/
since() { log | tail -n +$(( $1 + 1 )); }
restarts() {
    systemctl start kestrel
    for i in 1 2 3 4 5 6 7; do systemctl restart kestrel; done
    sleep 2
    systemctl is-active kestrel > $1/active || true
    systemctl show kestrel -p Result > $1/show
    systemctl stop kestrel
}
placeholder() {
    sed -i 's/--callsign VK5KST/--callsign N0CALL/' /etc/default/kestrel
    : > /var/lib/kestrel/tx.raw
    before=$(log | wc -l)
    systemctl restart kestrel || true
    # longer than RestartSec=: a service that is restarted says it again
    for i in $(seq 1 12); do echo $(cat /run/host-sysclass/gpio/gpio17/value) >> $1/gpio-values; sleep 1; done
    systemctl is-active kestrel > $1/active || true
    stat -c %s /var/lib/kestrel/tx.raw > $1/txsize
    since $before > $1/journal
    systemctl stop kestrel
    sed -i 's/--callsign N0CALL/--callsign VK5KST/' /etc/default/kestrel
}
# The rig cases: the station keys the rig behind rigctld (and GPIO) with its
# start-up transmission, on a card at a real card's pace; the fault comes
# once the rig has been told TX.
cp /etc/default/kestrel /var/tmp/kestrel.default
now() { date +%s.%N; }
# SIGKILL to a unit's main process (never to pid 0, this script's group)
kill_main() { pid=$(systemctl show -p MainPID --value $1); [ "$pid" -gt 0 ] && kill -KILL $pid; }
keyed_by_rig() {
    systemctl start kestrel-rigctld kestrel-card
    sed -i 's|-c /run/kestrel-tty -r 1|-c 127.0.0.1:4532 -r 2|' /etc/default/kestrel
    systemctl start kestrel
    for i in $(seq 1 300); do grep -q ' TX' /run/kestrel-rig.log && break; sleep 0.1; done
}
# the rig's commands until it is told RX after the fault, or SECONDS after it
rig_released() {
    for i in $(seq 1 $(( $2 * 10 ))); do
        awk -v t=$(cat $1/fault) '$1 > t && $2 == "RX" { found = 1 } END { exit !found }' /run/kestrel-rig.log && break
        sleep 0.1
    done
    now > $1/ended
    cp /run/kestrel-rig.log $1/rig
    cat /run/host-sysclass/gpio/gpio17/value > $1/gpio
}
rig_case_end() {
    systemctl stop kestrel
    since $2 > $1/journal
    systemctl stop kestrel-rigctld kestrel-rig kestrel-card
    cp /var/tmp/kestrel.default /etc/default/kestrel
}
rigctld_killed() {
    before=$(log | wc -l)
    keyed_by_rig
    # the station restarted after the fault only listens
    sed -i 's/ -t / /' /etc/default/kestrel
    now > $1/fault
    kill_main kestrel-rigctld
    sleep 2
    systemctl start kestrel-rigctld
    # past RestartSec= and the restarted station's start
    rig_released $1 30
    rig_case_end $1 $before
}
release_typo() {
    before=$(log | wc -l)
    keyed_by_rig
    # the operator's typo, then the station ends without unkeying
    sed -i 's/--txlimit 300/--txlimit 300 -m 900X/' /etc/default/kestrel
    now > $1/fault
    kill_main kestrel
    rig_released $1 30
    rig_case_end $1 $before
}
link=/etc/systemd/system/multi-user.target.wants/kestrel.service
upgraded() {
    systemctl start kestrel
    dpkg -i /var/tmp/kestrel.deb > $1/dpkg 2>&1
    systemctl is-enabled kestrel > $1/enabled-after || true
    systemctl is-active kestrel > $1/active || true
    systemctl stop kestrel
}
removed() {
    systemctl is-enabled kestrel > $1/enabled-before || true
    dpkg --remove kestrel > $1/dpkg 2>&1
    [ -L $link ] && echo present > $1/link || echo absent > $1/link
    dpkg -i /var/tmp/kestrel.deb >> $1/dpkg 2>&1
    systemctl is-enabled kestrel > $1/enabled-after || true
}
purged() {
    systemctl enable kestrel
    systemctl is-enabled kestrel > $1/enabled-before || true
    dpkg --purge kestrel > $1/dpkg 2>&1
    [ -L $link ] && echo present > $1/link || echo absent > $1/link
    dpkg -i /var/tmp/kestrel.deb >> $1/dpkg 2>&1
    systemctl is-enabled kestrel > $1/enabled-after || true
}
for case in @CASES@; do
    # each case starts from a unit in good standing, whatever the last left
    systemctl reset-failed kestrel 2>/dev/null || true
    mkdir -p $out/$case
    $case $out/$case > $out/$case/output 2>&1
    echo done > $out/$case/finished
done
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
    """The package for RELEASE: $KESTREL_DEB_<RELEASE> (KESTREL_DEB_TRIXIE)
    when set, else this build's on this machine's release, else one built in
    a root of RELEASE. Returns (path, None) or (None, reason)."""
    given = os.environ.get("KESTREL_DEB_" + release.upper())
    if given:
        return given, None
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


def own_cgroups(name):
    """A new cgroup NAME beside this process in each of its cgroup
    hierarchies that a container's systemd may use (the named systemd one of
    cgroup v1, the unified one), made now: the paths."""
    made = []
    with open("/proc/self/cgroup") as f:
        lines = [l.rstrip("\n").split(":", 2) for l in f]
    for _, controllers, path in lines:
        if controllers == "name=systemd":
            mount = "/sys/fs/cgroup/systemd"
        elif controllers == "":
            mount = "/sys/fs/cgroup/unified" if os.path.isdir("/sys/fs/cgroup/unified") else "/sys/fs/cgroup"
        else:
            continue
        if not os.path.exists(os.path.join(mount, "cgroup.procs")):
            continue
        made.append(os.path.join(mount + path, name))
        os.makedirs(made[-1])
    return made


def remove_cgroups(paths):
    for top in paths:
        for d, _, _ in sorted(os.walk(top), key=lambda entry: -len(entry[0])):
            try:
                os.rmdir(d)
            except OSError:
                pass


def nspawn(root, *argv, boot=False, gpio=None, timeout=300):
    # No systemd on the host to register with: --register=no --keep-unit,
    # and the container runs in the cgroup it was started in. Each one gets
    # a cgroup of its own: two containers in one would share
    # system.slice/kestrel.service, and one's systemd could not run the
    # other's stop-time release.
    cmd = ["systemd-nspawn", "-q", "-D", root, "--register=no", "--keep-unit", "--private-network"]
    if gpio:
        cmd += ["--bind=%s:/run/host-sysclass" % gpio]
    cgroups = own_cgroups("kestrel-ctr-%s" % os.path.basename(root))

    def enter():
        for path in cgroups:
            with open(os.path.join(path, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
    try:
        return run(cmd + (["-b"] if boot else []) + list(argv), timeout=timeout, preexec_fn=enter)
    finally:
        remove_cgroups(cgroups)


# Two containers side by side: each must release its own transmitter
# whatever the other does at the same time.
SIDE_BY_SIDE = 2


def prepare_container(release, deb, kept, parent, work, index):
    """A copy of the kept root with the package installed and the test's
    units, options and sound device in it; returns (root, gpio tree)."""
    root = roots.copy_root(kept, parent, "e2e-service-%s-%d-" % (release, index))
    # the container gets a /tmp of its own
    shutil.copy(deb, os.path.join(root, "var", "tmp", "kestrel.deb"))
    # the options file is a conffile the test rewrites: no question about it
    # the package's Depends are met by the release's own library packages
    nspawn(root, "dpkg", "--force-confnew", "-i", "/var/tmp/kestrel.deb")

    # the station's state from any earlier run goes
    state = os.path.join(root, "var", "lib", "kestrel")
    shutil.rmtree(os.path.join(root, "var", "lib", "kestrel-check"), ignore_errors=True)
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
    write(os.path.join(root, "etc", "systemd", "system", "kestrel-rig.service"), RIG_UNIT)
    write(os.path.join(root, "etc", "systemd", "system", "kestrel-rigctld.service"), RIGCTLD_UNIT)
    write(os.path.join(root, "usr", "local", "bin", "kestrel-rig"), RIG_SCRIPT, 0o755)
    write(os.path.join(root, "etc", "systemd", "system", "kestrel-card.service"), CARD_UNIT)
    write(os.path.join(root, "usr", "local", "bin", "kestrel-card"), CARD_SCRIPT, 0o755)
    write(os.path.join(root, "usr", "local", "bin", "kestrel-check"),
          CHECK_SCRIPT.replace("@CASES@", " ".join(case for case, _ in FAULT_CASES)), 0o755)
    nspawn(root, "sh", "-c", "chown -R kestrel:kestrel /var/lib/kestrel && "
           "systemctl enable kestrel kestrel-pty kestrel-check")

    # a sysfs GPIO tree the line's files can be written in
    gpio = os.path.join(work, "sysclass-%d" % index)
    for name in ("export", "unexport", "gpio17/direction", "gpio17/value"):
        write(os.path.join(gpio, "gpio", name), "", 0o666)
    return root, gpio


def cgroups_above_this_process():
    """This process's cgroups (of the systemd hierarchy and the unified one)
    and every one above them, as /proc/PID/cgroup names them."""
    above = set()
    with open("/proc/self/cgroup") as f:
        for line in f.read().splitlines():
            _, controllers, path = line.split(":", 2)
            if controllers not in ("name=systemd", ""):
                continue
            while True:
                above.add(path)
                if path == "/":
                    break
                path = os.path.dirname(path)
    return above


def host_cgroups(roots_by_index):
    """{index: the host's cgroups (of the systemd hierarchy) that hold a
    process whose root directory is that container's root} now."""
    held = {i: set() for i in roots_by_index}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            # the root as a directory: a container's processes have another
            # mount namespace, where its path reads "/"
            info = os.stat("/proc/%s/root/" % pid)
            with open("/proc/%s/cgroup" % pid) as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for i, root in roots_by_index.items():
            if (info.st_dev, info.st_ino) == root:
                held[i].update(l.split(":", 2)[2] for l in lines
                               if l.split(":", 2)[1] in ("name=systemd", ""))
    return held


def boot_side_by_side(containers):
    """Boots every (root, gpio) at once; returns each one's (console, seconds
    or the exception it ended with), and the host cgroups each one's
    processes were seen in while they ran."""
    outcomes = [None] * len(containers)
    seen = {i: set() for i in range(len(containers))}
    running = threading.Event()
    running.set()

    def watch():
        roots_by_index = {i: (os.stat(root).st_dev, os.stat(root).st_ino) for i, (root, _) in enumerate(containers)}
        while running.is_set():
            for i, paths in host_cgroups(roots_by_index).items():
                seen[i] |= paths
            time.sleep(0.2)

    def boot(i, root, gpio):
        started = time.monotonic()
        try:
            outcomes[i] = (nspawn(root, boot=True, gpio=gpio, timeout=300), time.monotonic() - started)
        except Exception as e:  # noqa: BLE001 - reported by the test below
            outcomes[i] = ("", e)
    threads = [threading.Thread(target=boot, args=(i, root, gpio)) for i, (root, gpio) in enumerate(containers)]
    watcher = threading.Thread(target=watch)
    watcher.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    running.clear()
    watcher.join()
    return outcomes, seen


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
        work = tempfile.mkdtemp(prefix="kestrel-ctr-")
        self.addCleanup(shutil.rmtree, work, True)
        containers = []
        for index in range(SIDE_BY_SIDE):
            root, gpio = prepare_container(release, deb, kept, parent, work, index)
            self.addCleanup(shutil.rmtree, root, True)
            self.assertEqual(h.debian_release(root), release)
            containers.append((root, gpio))
        outcomes, seen = boot_side_by_side(containers)
        # no cgroup holds two containers' processes (kestrel.service of both,
        # where one's systemd could not run the other's stop-time release)
        # (the test's own cgroup and those above it hold a container's first
        # processes until nspawn has placed them: systemd-nspawn 257 is seen
        # there as it starts)
        shared = set.intersection(*seen.values()) - cgroups_above_this_process()
        self.assertEqual(shared, set(), "cgroups shared by the containers side by side")
        self.assertTrue(all(seen.values()), seen)
        for index, ((root, gpio), (console, took)) in enumerate(zip(containers, outcomes)):
            with self.subTest(container=index):
                if isinstance(took, Exception):
                    raise took
                print("%s: booted, checked and powered off in %.0f s (container %d of %d, side by side)"
                      % (release, took, index + 1, SIDE_BY_SIDE))
                self.check_container(os.path.join(root, "var", "lib", "kestrel-check"), console)

    def check_container(self, check, console):
        def result(name):
            try:
                with open(os.path.join(check, name)) as f:
                    return f.read().strip()
            except FileNotFoundError:
                raise AssertionError("the check left no %s; console:\n%s" % (name, console[-3000:]))

        self.assertEqual(result("finished"), "done")
        journal = result("journal")
        self.assertEqual(result("active"), "active", journal[-3000:])
        # the package's spoken beacon (10 s) went out at start-up: more than
        # 5 s of 48 kHz stereo 16-bit audio
        self.assertGreater(int(result("txsize")), 5 * 48000 * 4, journal[-3000:])
        for line in ("Kestrel: Hamlib Rig opened okay", "Kestrel: Setting rig PTT ON.",
                     "Kestrel: Setting rig PTT OFF.", " Entering Main loop",
                     "Next signal to sync will be recorded regardless of txt msg",
                     "Shutting Down ......", "Transmitter released"):
            self.assertIn(line, journal)
        for bad in ("Can't open comm port", "Problem opening", "Couldn't", " lost: ", "Failed to spawn"):
            self.assertNotIn(bad, journal)
        self.assertIn("ExecMainStatus=0", result("show"))
        self.assertEqual(result("gpio"), "0")
        self.assertEqual(result("gpio-unexport"), "17")
        self.assertLess(journal.index("Shutting Down"), journal.index("Transmitter released"))
        for case, expect in FAULT_CASES:
            with self.subTest(fault=case):
                self.assertEqual(result(case + "/finished"), "done")
                expect(self, lambda name, case=case: result(case + "/" + name))


def restarted_by_hand(test, result):
    """Seven restarts in a row: the station runs after them."""
    test.assertEqual(result("active"), "active", result("show") + "\n" + result("output"))
    test.assertEqual(result("show"), "Result=success")


def placeholder_callsign(test, result):
    """The shipped N0CALL: the station is not started, keys nothing, sends
    no audio, and says once what to set where."""
    journal = result("journal")
    # (unit state, GPIO values seen each second, bytes of audio sent, keyed by CAT)
    test.assertEqual((result("active"), set(result("gpio-values").split()), int(result("txsize")),
                      "PTT ON" in journal), ("inactive", {"0"}, 0, False), journal)
    said = [l for l in journal.splitlines() if "not started, nothing transmitted" in l]
    test.assertEqual(len(said), 1, journal)
    test.assertIn('"N0CALL"', said[0])
    test.assertIn("--callsign in KESTREL_OPTS in /etc/default/kestrel", said[0])


def upgraded_in_place(test, result):
    """The package installed over itself while the enabled station runs:
    still enabled, running again."""
    test.assertEqual((result("enabled-after"), result("active")), ("enabled", "active"), result("dpkg"))


def removed_or_purged(test, result):
    """An enabled station removed (or purged): its enable link goes, and the
    package installed again leaves it disabled, not on the air at the next
    boot under the shipped callsign."""
    test.assertEqual(result("enabled-before"), "enabled")
    test.assertEqual(result("link"), "absent", result("dpkg"))
    test.assertEqual(result("enabled-after"), "disabled", result("dpkg"))


def purge_says_what_it_keeps(test, result):
    removed_or_purged(test, result)
    test.assertIn("kestrel: kept /var/lib/kestrel", result("dpkg"))


def rig_keyed(result):
    """Seconds the rig stayed keyed from its last TX before the fault to its
    first RX after it (to the case's end when it got none), and whether it
    got one."""
    fault, ended = float(result("fault")), float(result("ended"))
    commands = [(float(t), c) for t, _, c in (l.partition(" ") for l in result("rig").splitlines())]
    ptt = [(t, c) for t, c in commands if (c.startswith("TX") or c == "RX") and t < fault]
    if not ptt or not ptt[-1][1].startswith("TX"):
        raise AssertionError("the rig was not keyed at the fault:\n" + result("rig")[-2000:])
    keyed = ptt[-1][0]
    released = [t for t, c in commands if c == "RX" and t > keyed]
    return (released[0] if released else ended) - keyed, bool(released)


def rig_unkeyed_after(bound):
    """The station keyed GPIO and the rig behind rigctld, then the fault: the
    rig is told RX within BOUND seconds of its keying, GPIO is low."""
    def expect(test, result):
        keyed, released = rig_keyed(result)
        print("rig keyed %.1f s%s" % (keyed, "" if released else ", never released"))
        test.assertTrue(released and keyed < bound, "the rig stayed keyed %.1f s%s:\n%s" % (
            keyed, "" if released else " and was never released", result("journal")[-3000:]))
        test.assertEqual(result("gpio"), "0")
    return expect


# the check script's fault cases, in its order, with what each must show
FAULT_CASES = (
    ("restarts", restarted_by_hand),
    ("placeholder", placeholder_callsign),
    # rigctld killed while the station transmits, and back 2 s later: the
    # station's release, or at the latest the restarted station, unkeys the
    # rig (it stayed keyed until the next transmission's end)
    ("rigctld_killed", rig_unkeyed_after(15.0)),
    # the station killed while it transmits, with a typo in its options: the
    # stop-time release unkeys the rig all the same (it stayed keyed through
    # every restart)
    ("release_typo", rig_unkeyed_after(5.0)),
    ("upgraded", upgraded_in_place),
    ("removed", removed_or_purged),
    ("purged", purge_says_what_it_keeps),
)


if __name__ == "__main__":
    unittest.main()
