"""A newcomer's first hour, on a fresh Debian root of each release asked
for (KESTREL_FRESH_RELEASES, "bookworm trixie"; this machine's release by
default): debootstrap makes a minimal system from that release's own suite
in the Debian archive (only the mirror is this machine's), the README's own
first line brings git and make, the project is cloned into it, and `make
demo`, then `make test`, run there as the README says, each installing what
it needs.

The clone's source is a clone made on this machine first (a worktree's .git
is only a pointer into another repository), bound read-only into the root.
The root runs in a chroot inside mount and PID namespaces of its own (a
private /run, /dev/shm and /proc; the host's /sys for cgroups), so whatever
the commands start ends with the namespace's first process, which ends
with unshare (--kill-child), which the test kills by its process id. The network is the host's: apt needs it. The
inner suite's files run in network namespaces of their own (run.py); those
that stay on this network take this machine's lock on port 21234.

Each run starts from a copy of the bare minbase root (made once per
release and kept, see harness.roots) and reuses the .deb files earlier runs
downloaded; apt still resolves and installs everything. Some 20-30 minutes
a release, most of it the inner test suite; the test prints the sizes and
timings it measured. The inner `make test` is a newcomer's, not CI's: a test
that cannot run inside a chroot skips there, and it does not run this test
again."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness as h
from harness import roots
from harness.debian import debian_release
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
step() { echo "=== $1 $(date +%s) $(du -sxb --exclude=/src --exclude=/var/cache/apt/archives / 2>/dev/null | cut -f1)"; }
step start
echo "=== release $(. /etc/os-release; echo $VERSION_CODENAME)"
apt-get update >/dev/null
apt-cache policy | grep -o 'n=[a-z0-9-]*' | sort -u | sed 's/^n=/=== suite /' || true
sh -c "$1"
step tools
git clone -q /src/kestrel /root/kestrel
cd /root/kestrel
make demo
step demo
make test
step test
"""


def readme_first_line():
    """The README's command that brings git and make to a fresh system."""
    with open(os.path.join(REPO, "README.md")) as f:
        text = f.read()
    m = re.search(r"^\s+(sudo apt-get install[^\n]*\bgit\b[^\n]*\bmake\b[^\n]*)$", text, re.M)
    if m is None:
        raise AssertionError("the README has no `sudo apt-get install ... git make` line")
    return m.group(1).strip()


def apt_figures(text):
    """[(download bytes, disk bytes)] of each apt-get install in text; the
    download is the whole of it, also where earlier runs' files served part
    ("Need to get 0 B/141 MB")."""
    units = {"B": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9}
    figures = []
    for m in re.finditer(r"Need to get ([\d.,]+) ([kMG]?B)(?:/([\d.,]+) ([kMG]?B))? of archives\.\n"
                         r"After this operation, ([\d.,]+) ([kMG]?B) of additional disk space", text):
        whole, unit = (m.group(3), m.group(4)) if m.group(3) else (m.group(1), m.group(2))
        figures.append((float(whole.replace(",", "")) * units[unit],
                        float(m.group(5).replace(",", "")) * units[m.group(6)]))
    return figures


def releases():
    """The releases to try, from KESTREL_FRESH_RELEASES; this machine's by default."""
    names = os.environ.get("KESTREL_FRESH_RELEASES", "").split() or [debian_release()]
    for name in names:
        if name not in roots.RELEASES:
            raise ValueError("KESTREL_FRESH_RELEASES: %r is not one of %s" % (name, " ".join(roots.RELEASES)))
    return names


def first_hour(test, release):
    parent = os.path.dirname(os.path.abspath(h.kestrel_path()))
    base, made = roots.kept_root(release, "fresh-base")
    started = time.monotonic()
    root = roots.copy_root(base, parent, "fresh-machine-%s-" % release)
    test.addCleanup(shutil.rmtree, root, True)
    # a clone of the committed tree, which a worktree's or a clone's .git alike can give
    source = tempfile.mkdtemp(prefix="fresh-machine-src-", dir=parent)
    test.addCleanup(shutil.rmtree, source, True)
    subprocess.run(["git", "clone", "-q", "--no-hardlinks", REPO, os.path.join(source, "kestrel")],
                   check=True, stdin=subprocess.DEVNULL, timeout=300)
    copied = time.monotonic() - started

    os.makedirs(os.path.join(root, "src", "kestrel"), exist_ok=True)
    with open(os.path.join(root, "root", "first-hour.sh"), "w") as f:
        f.write(INNER_SCRIPT)
    line = readme_first_line()
    # the root bound onto itself is a mount point, as a booted system's / is:
    # unshare --mount inside (the tests' GPIO sandboxes) needs that
    setup = ('set -e; r="$1"; mount --bind "$r" "$r"; mount --rbind /sys "$r/sys"; mount -t proc proc "$r/proc"; '
             'mount --rbind /dev "$r/dev"; mount -t tmpfs tmpfs "$r/dev/shm"; mount -t tmpfs tmpfs "$r/run"; '
             'mount --bind -o ro "$2" "$r/src/kestrel"; mount --bind "$4" "$r/var/cache/apt/archives"; '
             # the suite inside takes this machine's lock on port 21234 (the network is shared)
             'touch "$r$5"; mount --bind "$5" "$r$5"; '
             'exec chroot "$r" /bin/sh /root/first-hour.sh "$3"')
    os.close(os.open(h.PORT_LOCK_FILE, os.O_RDWR | os.O_CREAT, 0o666))
    archives = roots.apt_archive_copy(release)
    test.addCleanup(roots.apt_archive_return, release, archives)
    log_path = os.path.join(parent, "fresh-machine-%s.log" % release)
    with open(log_path, "wb") as log:
        inner = subprocess.Popen(["unshare", "--mount", "--pid", "--fork", "--kill-child", "--propagation", "private",
                                  "sh", "-c", setup, "sh", root, os.path.join(source, "kestrel"),
                                  line.replace("sudo ", "", 1), archives,
                                  h.PORT_LOCK_FILE],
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
    print("\n  %s: root made by debootstrap in %.0f s (0: kept), copied and cloned into in %.0f s; "
          "README's first line: %s" % (release, made, copied, line))
    previous = "start"
    for name in ("tools", "demo", "test"):
        if name in steps and previous in steps:
            print("  %-5s %5d s, disk +%4.0f MB" % (name, steps[name][0] - steps[previous][0],
                                                    (steps[name][1] - steps[previous][1]) / 1e6))
            previous = name
    for i, (download, disk) in enumerate(figures):
        print("  apt-get install %d: %.0f MB of packages, %.0f MB on disk"
              % (i + 1, download / 1e6, disk / 1e6))
    summary = re.search(r"^\d+% tests passed.*$", text, re.M)
    skipped = re.findall(r"^\s*\d+ - (\S+) \(Skipped\)$", text, re.M)
    print("  inner make test: %s; skipped there: %s" % (summary.group(0) if summary else "no summary",
                                                        ", ".join(skipped) or "none"))
    test.assertEqual(rc, 0, "the first hour failed (log: %s):\n%s" % (log_path, text[-6000:]))
    test.assertIn("=== release %s" % release, text, "the root is not %s" % release)
    # apt in the root reads its own release's suites only (a root mixed with
    # another release offers that release's libc6 and base-files)
    suites = re.findall(r"^=== suite (\S+)$", text, re.M)
    test.assertTrue(suites, text[-3000:])
    for suite in suites:
        test.assertEqual(suite.split("-")[0], release, "the %s root reads the suite %s" % (release, suite))
    for name in ("tools", "demo", "test"):
        test.assertIn(name, steps, text[-3000:])
    test.assertIn("the over was recorded and answered.", text)


@unittest.skipIf(os.environ.get(INNER), "already inside a fresh machine")
@unittest.skipUnless(h.is_root() and shutil.which("debootstrap") and shutil.which("unshare")
                     and shutil.which("git"), "needs root, debootstrap, unshare and git")
class FreshMachineTest(unittest.TestCase):
    def test_demo_then_test_on_a_fresh_debian_root(self):
        for release in releases():
            with self.subTest(release=release):
                first_hour(self, release)


if __name__ == "__main__":
    unittest.main()
