"""A JACK server of the test's own on the dummy backend."""

import fcntl
import os
import shutil
import signal
import subprocess
import tempfile
import time

from .common import CARD_RATE, DEFAULT_TIMEOUT, _decode, _kill_by_pid
from .debian import jack_tools_package

# ---------------------------------------------------------------- JACK


# JACK keeps its servers in a registry in /dev/shm with room for eight. A
# server that is killed (the tests kill some) leaves its entry behind, and
# jackd reclaims a dead entry only for a server of the same name: names come
# from this small pool, each held by a file lock for the server's life, so
# stale entries are reused instead of filling the registry for good.
NAME_POOL = ["kestrel_test%d" % i for i in range(4)]


# The locks live beside JACK's registry: every process that shares the
# registry (a test run with a /tmp of its own, a fresh root's suite beside
# this machine's) then shares them too.
LOCK_DIR = "/dev/shm" if os.path.isdir("/dev/shm") else "/tmp"


def _claim_name():
    """(name, open lock file) of the first pool name no process holds."""
    for name in NAME_POOL:
        lock = open(os.path.join(LOCK_DIR, "kestrel-jack-%s.lock" % name), "w")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return name, lock
        except OSError:
            lock.close()
    raise AssertionError("every JACK server name of the pool is in use: %s" % NAME_POOL)


class JackServer:
    """A jackd on the dummy backend under a name of its own from the pool
    (context manager): `jackd --no-realtime -n NAME -d dummy -r 48000 -p 1024`.
    Waits until clients can connect; env() gives a client environment;
    stopped by its pid on exit."""

    def __init__(self, rate=CARD_RATE, period=1024, name=None):
        self._lock = None
        if name is None:
            name, self._lock = _claim_name()
        self.name = name
        self.rate = rate
        self.period = period
        self.proc = None
        self._log = None

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def start(self, timeout=DEFAULT_TIMEOUT):
        # Whatever goes wrong from here (jack_wait missing, a server that
        # never comes up), the server started here is stopped here: with
        # __enter__ failing, no __exit__ would stop it.
        try:
            self._log = tempfile.TemporaryFile(prefix="kestrel-jackd-")
            self.proc = subprocess.Popen(
                ["jackd", "--no-realtime", "-n", self.name, "-d", "dummy",
                 "-r", str(self.rate), "-p", str(self.period)],
                stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + timeout
            while not self.running():
                if self.proc.poll() is not None:
                    raise RuntimeError("jackd ended with %s:\n%s" % (self.proc.returncode, self.log()))
                if time.monotonic() > deadline:
                    raise AssertionError("jackd %s not up after %.0f s" % (self.name, timeout))
                time.sleep(0.05)
        except BaseException:
            self.stop()
            raise
        return self

    def running(self):
        """True when a client can reach the server (asked with jack_wait -c)."""
        if shutil.which("jack_wait") is None:
            raise FileNotFoundError("jack_wait not found (Debian package %s)" % jack_tools_package())
        proc = subprocess.run(["jack_wait", "-s", self.name, "-c"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
        return proc.stdout.decode().strip() == "running"

    def log(self):
        if self._log is None:
            return ""
        self._log.seek(0)
        return _decode(self._log.read())

    def env(self, base=None):
        """base (default os.environ) with JACK_DEFAULT_SERVER set to this server."""
        env = dict(os.environ if base is None else base)
        env["JACK_DEFAULT_SERVER"] = self.name
        return env

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                os.kill(self.proc.pid, signal.SIGTERM)
                try:
                    self.proc.wait(10)
                except subprocess.TimeoutExpired:
                    _kill_by_pid(self.proc)
            self.proc.wait()
        if self._log is not None:
            self._log.close()
            self._log = None
        if self._lock is not None:
            self._lock.close()
            self._lock = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
