#!/usr/bin/env python3
"""The station's Debian package built on another Debian release than this
machine's: `release_build.py --release trixie --out DIR` prints the path of
DIR's kestrel_<version>_<arch>.deb, whose Depends name that release's
library packages (dpkg-shlibdeps reads them there).

The build runs in a chroot of a root of that release (debootstrap from the
release's own archive suite, made once and kept under /var/cache/kestrel-ci
or KESTREL_ROOT_CACHE; `bash scripts/deps.sh package` brings it up to what
the build needs each time, doing nothing when nothing is missing), in mount
and PID namespaces of its own, with this checkout bound read-only at
/src/kestrel and DIR, the release's one build tree, at /build. Status 1 on
any failure, with the build's last lines."""

import argparse
import fcntl
import glob
import os
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e", "harness"))
import roots  # noqa: E402

INNER = r"""
set -eu
export DEBIAN_FRONTEND=noninteractive HOME=/root LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin
apt-get update >/dev/null
bash /src/kestrel/scripts/deps.sh package
cmake -S /src/kestrel -B /build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build /build -j"$1" --target package
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--release", required=True, choices=roots.RELEASES)
    ap.add_argument("--out", required=True, help="the release's build tree")
    ap.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    opts = ap.parse_args()
    out = os.path.abspath(opts.out)
    os.makedirs(out, exist_ok=True)
    root, _ = roots.kept_root(opts.release, "build")
    # one build at a time in the root (its apt) and in the tree
    lock = open(root + ".lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    for path in (os.path.join(root, "src", "kestrel"), os.path.join(root, "build")):
        os.makedirs(path, exist_ok=True)
    setup = ('set -e; r="$1"; mount -t proc proc "$r/proc"; mount --rbind /dev "$r/dev"; '
             'mount -t tmpfs tmpfs "$r/run"; mount -t tmpfs tmpfs "$r/tmp"; '
             'mount --bind -o ro "$2" "$r/src/kestrel"; mount --bind "$3" "$r/build"; '
             'mount --bind "$4" "$r/var/cache/apt/archives"; '
             'exec chroot "$r" /bin/sh -c "$5" sh "$6"')
    # the chroot ends with the namespace's first process, whatever it started
    archives = roots.apt_archive_copy(opts.release)
    try:
        proc = subprocess.run(["unshare", "--mount", "--pid", "--fork", "--kill-child", "--propagation", "private",
                               "sh", "-c", setup, "sh", root, REPO, out, archives, INNER, str(opts.jobs)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}, timeout=3000)
    finally:
        roots.apt_archive_return(opts.release, archives)
    text = proc.stdout.decode(errors="replace")
    if proc.returncode != 0:
        print("release_build: the %s build failed (%d):\n%s" % (opts.release, proc.returncode, text[-4000:]),
              file=sys.stderr)
        return 1
    debs = glob.glob(os.path.join(out, "kestrel_*.deb"))
    if not debs:
        print("release_build: no kestrel_*.deb in %s:\n%s" % (out, text[-2000:]), file=sys.stderr)
        return 1
    print(max(debs, key=os.path.getmtime))
    return 0


if __name__ == "__main__":
    sys.exit(main())
