"""A newcomer's first hour, on a fresh Debian 12 root: debootstrap makes a
minimal system from the configured apt sources, the README's own first line
brings git and make, the project is cloned into it, and `make demo`, then
`make test`, run there as the README says, each installing what it needs.

The root runs in a chroot inside mount and PID namespaces of its own (a
private /run, /dev/shm and /proc; the host's /sys for cgroups), so whatever
the commands start ends with the namespace's first process, which ends
with unshare (--kill-child), which the test kills by its process id. The network is the host's: apt needs it, and this
test runs alone, so no other test shares loopback's ports meanwhile.

Each run makes a new root (some 20-30 minutes in all, most of it downloads
and the inner test suite) and prints the sizes and timings it measured. The
inner `make test` is a newcomer's, not CI's: a test that cannot run inside a
chroot skips there, and it does not run this test again."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness as h
from harness.common import _kill_by_pid

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INNER = "KESTREL_FRESH_MACHINE"

# Run inside the root as root, in the clone's parent directory; $1 is the
# README's line that brings git and make.
INNER_SCRIPT = r"""
set -eu
export DEBIAN_FRONTEND=noninteractive HOME=/root LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin
export KESTREL_FRESH_MACHINE=1
# the root's own files (not the project's read-only source bound into it)
step() { echo "=== $1 $(date +%s) $(du -sxb --exclude=/src / 2>/dev/null | cut -f1)"; }
step start
apt-get update >/dev/null
sh -c "$1"
step tools
git clone -q /src/kestrel /root/kestrel
cd /root/kestrel
make demo
step demo
make test
step test
"""


def mirror():
    """The Debian archive of the configured apt sources (deb822 or one-line
    form), for debootstrap; None leaves it debootstrap's default."""
    texts = []
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.sources")) + \
            sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        try:
            with open(path) as f:
                texts.append(f.read())
        except OSError:
            pass
    for text in texts:
        for stanza in re.split(r"\n\s*\n", text):
            uris = re.search(r"^URIs:\s*(\S+)", stanza, re.M)
            suites = re.search(r"^Suites:.*\bbookworm\b", stanza, re.M)
            if uris and suites and "security" not in uris.group(1):
                return uris.group(1)
        m = re.search(r"^deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+bookworm\s", text, re.M)
        if m:
            return m.group(1)
    return None


def readme_first_line():
    """The README's command that brings git and make to a fresh system."""
    with open(os.path.join(REPO, "README.md")) as f:
        text = f.read()
    m = re.search(r"^\s+(sudo apt-get install[^\n]*\bgit\b[^\n]*\bmake\b[^\n]*)$", text, re.M)
    if m is None:
        raise AssertionError("the README has no `sudo apt-get install ... git make` line")
    return m.group(1).strip()


def apt_figures(text):
    """[(download bytes, disk bytes)] of each apt-get install in text."""
    units = {"B": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9}
    figures = []
    for m in re.finditer(r"Need to get ([\d.,]+) ([kMG]?B)(?:/[\d.,]+ [kMG]?B)? of archives\.\n"
                         r"After this operation, ([\d.,]+) ([kMG]?B) of additional disk space", text):
        figures.append((float(m.group(1).replace(",", "")) * units[m.group(2)],
                        float(m.group(3).replace(",", "")) * units[m.group(4)]))
    return figures


@unittest.skipIf(os.environ.get(INNER), "already inside a fresh machine")
@unittest.skipUnless(h.is_root() and shutil.which("debootstrap") and shutil.which("unshare")
                     and shutil.which("git"), "needs root, debootstrap, unshare and git")
class FreshMachineTest(unittest.TestCase):
    def test_demo_then_test_on_a_fresh_debian_12(self):
        parent = os.path.dirname(os.path.abspath(h.kestrel_path()))
        root = tempfile.mkdtemp(prefix="fresh-machine-", dir=parent)
        self.addCleanup(shutil.rmtree, root, True)
        os.chmod(root, 0o755)
        started = time.monotonic()
        archive = mirror()
        argv = ["debootstrap", "--variant=minbase", "bookworm", root] + ([archive] if archive else [])
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=1500)
        self.assertEqual(proc.returncode, 0, proc.stdout.decode(errors="replace")[-3000:])
        made = time.monotonic() - started

        # the apt sources and name service of this machine, as an installer sets them up
        for path in glob.glob("/etc/apt/sources.list.d/*.sources") + glob.glob("/etc/apt/sources.list.d/*.list") \
                + ["/etc/apt/sources.list", "/etc/resolv.conf"]:
            if os.path.isfile(path):
                shutil.copy(path, root + path)
        os.makedirs(os.path.join(root, "src", "kestrel"), exist_ok=True)
        with open(os.path.join(root, "root", "first-hour.sh"), "w") as f:
            f.write(INNER_SCRIPT)
        line = readme_first_line()
        # the root bound onto itself is a mount point, as a booted system's / is:
        # unshare --mount inside (the tests' GPIO sandboxes) needs that
        setup = ('set -e; r="$1"; mount --bind "$r" "$r"; mount --rbind /sys "$r/sys"; mount -t proc proc "$r/proc"; '
                 'mount --rbind /dev "$r/dev"; mount -t tmpfs tmpfs "$r/dev/shm"; mount -t tmpfs tmpfs "$r/run"; '
                 'mount --bind -o ro "$2" "$r/src/kestrel"; '
                 'exec chroot "$r" /bin/sh /root/first-hour.sh "$3"')
        log_path = os.path.join(parent, "fresh-machine.log")
        with open(log_path, "wb") as log:
            inner = subprocess.Popen(["unshare", "--mount", "--pid", "--fork", "--kill-child", "--propagation", "private",
                                      "sh", "-c", setup, "sh", root, REPO, line.replace("sudo ", "", 1)],
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                     env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
            try:
                rc = inner.wait(timeout=3300)
            except subprocess.TimeoutExpired:
                _kill_by_pid(inner)
                raise
        with open(log_path, errors="replace") as f:
            text = f.read()
        steps = {m.group(1): (int(m.group(2)), int(m.group(3)))
                 for m in re.finditer(r"^=== (\w+) (\d+) (\d+)$", text, re.M)}
        figures = apt_figures(text)
        print("\n  root made by debootstrap in %.0f s; README's first line: %s" % (made, line))
        previous = "start"
        for name in ("tools", "demo", "test"):
            if name in steps and previous in steps:
                print("  %-5s %5d s, disk +%4.0f MB" % (name, steps[name][0] - steps[previous][0],
                                                        (steps[name][1] - steps[previous][1]) / 1e6))
                previous = name
        for i, (download, disk) in enumerate(figures):
            print("  apt-get install %d: %.0f MB to download, %.0f MB on disk" % (i + 1, download / 1e6, disk / 1e6))
        summary = re.search(r"^\d+% tests passed.*$", text, re.M)
        skipped = re.findall(r"^\s*\d+ - (\S+) \(Skipped\)$", text, re.M)
        print("  inner make test: %s; skipped there: %s" % (summary.group(0) if summary else "no summary",
                                                            ", ".join(skipped) or "none"))
        self.assertEqual(rc, 0, "the first hour failed (log: %s):\n%s" % (log_path, text[-6000:]))
        for name in ("tools", "demo", "test"):
            self.assertIn(name, steps, text[-3000:])
        self.assertIn("the over was recorded and answered.", text)


if __name__ == "__main__":
    unittest.main()
