"""Runs one end-to-end test file for ctest: `python3 run.py test_name`.

A test that skips because a tool or a permission is missing must not pass
for one that ran: the file's entry ends with status 77, which ctest shows as
skipped (the reasons are printed), and where CI=true a skip is a failure, so
that a machine missing an install step cannot look green.

Run as root, each file runs in a network and mount namespace of its own (a
loopback and a /tmp of its own), so its stations' port 21234, its ports and
the harness's lock on that port are its own: files run side by side, in one
suite and in the fresh machines' suites beside it, instead of queueing on
one machine-wide lock. The files that need the machine's own network (apt,
debootstrap, the containers' roots) stay on it and take the lock as before."""

import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import unittest

SKIPPED = 77
# these make and fetch Debian roots through the machine's network
HOST_NETWORK = {"test_fresh_machine", "test_service_container", "test_soak"}
ISOLATED = "KESTREL_E2E_ISOLATED"


def isolate(argv):
    """Runs this file again in new network and mount namespaces (exec: the
    process id ctest waits for and kills stays the test's)."""
    if (os.environ.get(ISOLATED) or os.geteuid() != 0 or not shutil.which("unshare")
            or argv[0].split(".")[0] in HOST_NETWORK):
        return
    os.environ[ISOLATED] = "1"
    os.execvp("unshare", ["unshare", "--net", "--mount", "--propagation", "private",
                          sys.executable, os.path.abspath(__file__), "--isolated"] + argv)


def inside():
    """Sets up the namespaces isolate() entered: /tmp a fresh tmpfs, loopback up."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"], check=True)
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def main(argv):
    if argv[:1] == ["--isolated"]:
        argv = argv[1:]
        inside()
    elif len(argv) == 1:
        isolate(argv)
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    suite = unittest.defaultTestLoader.loadTestsFromName(argv[0])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        for test, reason in result.skipped:
            print("skipped: %s: %s" % (test.id(), reason), file=sys.stderr)
        if os.environ.get("CI", "").lower() == "true":
            print("CI=true: a skipped test is a failure here", file=sys.stderr)
            return 1
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
