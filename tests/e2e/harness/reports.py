"""The monitoring host's side: a catcher of the station's UDP reports."""

import errno
import socket
import threading
import time

from .common import DEFAULT_TIMEOUT, REPORT_PORT, port_lock

# ---------------------------------------------------------------- UDP reports


class ReportCatcher:
    """UDP socket on 127.0.0.1:21234 catching the station's reports (context
    manager).  Holds the port lock while open; run stations with `-u 0`.
    A thread keeps every datagram with its sender."""

    def __init__(self, host="127.0.0.1", port=REPORT_PORT):
        self.address = (host, port)
        self._received = []
        self._cond = threading.Condition()
        self._sock = None
        self._lock_cm = None
        self._thread = None
        self._stopping = False

    def open(self):
        self._lock_cm = port_lock()
        self._lock_cm.__enter__()
        try:
            self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            # a process that ignores the lock (a station started by hand, say)
            # may hold the port for a while; wait for it before giving up
            deadline = time.monotonic() + 30
            while True:
                try:
                    self._sock.bind(self.address)
                    break
                except OSError as e:
                    if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                        raise OSError(e.errno, "%s:%d is held by a process outside the port "
                                      "lock: %s" % (self.address[0], self.address[1], e.strerror))
                    time.sleep(0.2)
            self._sock.settimeout(0.2)
        except BaseException:
            self.close()
            raise
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        while not self._stopping:
            try:
                data, sender = self._sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                self._received.append((data, sender))
                self._cond.notify_all()

    def received(self):
        """All (payload, (host, port)) pairs so far, in arrival order."""
        with self._cond:
            return list(self._received)

    def datagrams(self, timeout=2.0, count=None):
        """Payloads received so far, after waiting until count have arrived in
        total (or timeout has passed; with count None the full timeout)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while count is None or len(self._received) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return [d for d, _ in self._received]

    def wait_for(self, predicate, timeout=DEFAULT_TIMEOUT):
        """First payload for which predicate(payload) is true, waiting for it."""
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                for data, _ in self._received[seen:]:
                    if predicate(data):
                        return data
                seen = len(self._received)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no matching datagram after %.1f s; got %d"
                                         % (timeout, seen))
                self._cond.wait(left)

    def close(self):
        self._stopping = True
        if self._thread is not None:
            self._thread.join(5)
            self._thread = None
        if self._sock is not None:
            self._sock.close()
            self._sock = None
        if self._lock_cm is not None:
            self._lock_cm.__exit__(None, None, None)
            self._lock_cm = None

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()
