"""Keying without hardware: a pseudo-terminal for the serial port and a private sysfs GPIO tree."""

import ctypes
import os
import select
import shlex
import shutil
import struct
import subprocess
import tempfile
import termios
import threading
import time
import tty

from .common import DEFAULT_TIMEOUT, _decode, is_root
from .radio import _make_fifo

# ---------------------------------------------------------------- serial line


class Pty:
    """A pseudo-terminal pair standing in for a serial port (context manager).
    `path` is the slave's name for the station's -c; the test reads and
    writes the master.  raw=True puts the line in raw mode (no echo, no line
    editing), as a serial port behaves.  Both ends are closed on exit."""

    def __init__(self, raw=True):
        self.master, self.slave = os.openpty()
        if raw:
            tty.setraw(self.slave, termios.TCSANOW)
        self.path = os.ttyname(self.slave)

    def write(self, data):
        """Sends bytes to the station's side of the line."""
        os.write(self.master, data)

    def read(self, timeout=DEFAULT_TIMEOUT, until=None):
        """Bytes the station sent, gathered until `until` (bytes) appears or
        timeout passes; returns what arrived (possibly b"")."""
        data = b""
        deadline = time.monotonic() + timeout
        while until is None or until not in data:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([self.master], [], [], left)
            if not r:
                break
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
        return data

    def close(self):
        for name in ("master", "slave"):
            fd = getattr(self, name)
            if fd is not None:
                os.close(fd)
                setattr(self, name, None)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------- sysfs GPIO

_FAN_CLOEXEC = 0x1
_FAN_CLASS_CONTENT = 0x4
_FAN_MARK_ADD = 0x1
_FAN_CLOSE_WRITE = 0x8
_FAN_OPEN_PERM = 0x10000
_FAN_ALLOW = 0x1
_FAN_EVENT = struct.Struct("=IBBHQii")
_FAN_RESPONSE = struct.Struct("=iI")
_AT_FDCWD = -100


class GpioSandbox:
    """A private /sys/class/gpio for the station (root only; context manager).

    lines: {number: kind} or {number: {"direction": kind, "value": kind}};
    export, unexport: kind.  kind is "file" (plain file), "fifo" (named
    pipe) or None (left out).  The tree lives in a scratch dir (`dir`);
    wrap(argv) runs argv in `unshare -m --propagation private` with a tmpfs
    on /sys/class and the scratch dir bind-mounted on /sys/class/gpio, so
    the station writes its real paths and the host's /sys is untouched.

    Recording: writes to plain files are recorded exactly, one entry per
    open-write-close, through fanotify permission events that hold each new
    open until the previous write of that file has been read.  Named pipes
    are read by a thread; an entry ends when the writer closes and is seen
    closed, so back-to-back writes may arrive as one entry; stream(name)
    has all bytes in order.

    writes(name) -> list of str for "export", "unexport", "gpio17/value", ...;
    all_writes() -> [(name, text)] in the order of the writes (plain files;
    pipe entries join in the order they were seen)."""

    def __init__(self, lines=None, export="file", unexport="file"):
        if not is_root():
            raise PermissionError("GpioSandbox needs root (mount namespace, fanotify)")
        self._kinds = {}
        if export:
            self._kinds["export"] = export
        if unexport:
            self._kinds["unexport"] = unexport
        numbers = list(lines or {})
        for number, kind in (lines or {}).items():
            kinds = kind if isinstance(kind, dict) else {"direction": kind, "value": kind}
            for leaf in ("direction", "value"):
                if kinds.get(leaf):
                    self._kinds["gpio%s/%s" % (number, leaf)] = kinds[leaf]
        for name, kind in self._kinds.items():
            if kind not in ("file", "fifo"):
                raise ValueError("kind of %s must be 'file', 'fifo' or None" % name)
        self.dir = tempfile.mkdtemp(prefix="kestrel-gpio-")
        for number in numbers:
            os.mkdir(os.path.join(self.dir, "gpio%s" % number))
        self._records = []
        self._times = []
        self._streams = {name: b"" for name in self._kinds}
        self._pending = {name: b"" for name in self._kinds}
        self._cond = threading.Condition(threading.RLock())
        self._readers = {}
        self._inodes = {}
        self._fan = None
        self._thread = None
        self._stop_r, self._stop_w = os.pipe()
        try:
            for name, kind in self._kinds.items():
                path = self.path(name)
                if kind == "fifo":
                    _make_fifo(path)
                    self._readers[name] = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
                else:
                    open(path, "w").close()
                st = os.stat(path)
                self._inodes[(st.st_dev, st.st_ino)] = name
            self._start_fanotify()
        except BaseException:
            self.close()
            raise
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def path(self, name):
        """Scratch path of a file ("export", "gpio17/value")."""
        return os.path.join(self.dir, name)

    def _start_fanotify(self):
        files = [n for n, k in self._kinds.items() if k == "file"]
        if not files:
            return
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_init.argtypes = [ctypes.c_uint, ctypes.c_uint]
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64,
                                       ctypes.c_int, ctypes.c_char_p]
        fan = libc.fanotify_init(_FAN_CLASS_CONTENT | _FAN_CLOEXEC,
                                 os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        if fan < 0:
            raise OSError(ctypes.get_errno(), "fanotify_init: " + os.strerror(ctypes.get_errno()))
        self._fan = fan
        for name in files:
            if libc.fanotify_mark(fan, _FAN_MARK_ADD, _FAN_OPEN_PERM | _FAN_CLOSE_WRITE,
                                  _AT_FDCWD, self.path(name).encode()) != 0:
                err = ctypes.get_errno()
                raise OSError(err, "fanotify_mark %s: %s" % (name, os.strerror(err)))

    def _record(self, name, data):
        with self._cond:
            self._streams[name] += data
            self._records.append((name, data.decode("utf-8", errors="replace")))
            self._times.append(time.monotonic())
            self._cond.notify_all()

    def _drain_fifo(self, name):
        """Moves what a pipe holds into its pending entry; ends the entry when
        the pipe has no writer.  Returns True when no writer is there."""
        fd = self._readers[name]
        with self._cond:
            while True:
                try:
                    chunk = os.read(fd, 65536)
                except BlockingIOError:
                    return False
                if not chunk:
                    if self._pending[name]:
                        data, self._pending[name] = self._pending[name], b""
                        self._record(name, data)
                    return True
                self._pending[name] += chunk

    def _run(self):
        fifo_fds = {fd: name for name, fd in self._readers.items()}
        idle = set(fifo_fds)
        while True:
            # a pipe without a writer polls as hung up until the next writer
            # opens it, so those are looked at every few milliseconds instead
            poller = select.poll()
            poller.register(self._stop_r, select.POLLIN)
            if self._fan is not None:
                poller.register(self._fan, select.POLLIN)
            for fd in fifo_fds:
                if fd not in idle:
                    poller.register(fd, select.POLLIN)
            events = dict(poller.poll(2 if idle else 200))
            if self._stop_r in events:
                return
            if self._fan in events:
                self._fan_events()
            for fd, name in fifo_fds.items():
                if fd in events or fd in idle:
                    if self._drain_fifo(name):
                        idle.add(fd)
                    else:
                        idle.discard(fd)

    def _fan_events(self):
        try:
            buf = os.read(self._fan, 4096)
        except BlockingIOError:
            return
        off = 0
        while off + _FAN_EVENT.size <= len(buf):
            length, _, _, _, mask, fd, _ = _FAN_EVENT.unpack_from(buf, off)
            off += length
            if fd < 0:
                continue
            try:
                st = os.fstat(fd)
                name = self._inodes.get((st.st_dev, st.st_ino))
                if mask & _FAN_CLOSE_WRITE and name is not None:
                    self._record(name, _pread_all(fd))
            finally:
                if mask & _FAN_OPEN_PERM:
                    os.write(self._fan, _FAN_RESPONSE.pack(fd, _FAN_ALLOW))
                os.close(fd)

    def wrap(self, argv):
        """argv run inside the private mount namespace with the GPIO tree."""
        script = ("mount -t tmpfs -o mode=755 kestrel-sysclass /sys/class && "
                  "mkdir /sys/class/gpio && mount --bind %s /sys/class/gpio && exec \"$@\""
                  % shlex.quote(self.dir))
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                "kestrel-gpio"] + list(argv)

    def run(self, argv, env=None, timeout=DEFAULT_TIMEOUT):
        """Runs argv in the sandbox to completion: (returncode, stdout, stderr)."""
        proc = subprocess.run(self.wrap(argv), env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout)
        return proc.returncode, _decode(proc.stdout), _decode(proc.stderr)

    def _settle(self):
        # an entry whose writer has just closed goes into the records now
        for name in self._readers:
            self._drain_fifo(name)

    def writes(self, name):
        """Recorded writes of one file, in order, as strings."""
        self._settle()
        with self._cond:
            return [text for n, text in self._records if n == name]

    def timed_writes(self, name):
        """[(monotonic time the write was seen, text)] of one plain file."""
        self._settle()
        with self._cond:
            return [(t, text) for t, (n, text) in zip(self._times, self._records) if n == name]

    def all_writes(self):
        """(name, text) of every recorded write, in order."""
        self._settle()
        with self._cond:
            return list(self._records)

    def stream(self, name):
        """Every byte written to one file, in order, as one string."""
        self._settle()
        with self._cond:
            return (self._streams[name] + self._pending[name]).decode("utf-8", errors="replace")

    def wait_writes(self, name, count, timeout=DEFAULT_TIMEOUT):
        """Waits until the file has at least count recorded writes; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.writes(name)
            if len(got) >= count:
                return got
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%s: %r after %.1f s, wanted %d writes"
                                     % (name, got, timeout, count))
            with self._cond:
                self._cond.wait(min(left, 0.05))

    def close(self):
        if self._thread is not None:
            os.write(self._stop_w, b"x")
            self._thread.join(5)
            self._thread = None
            self._settle()
        if self._fan is not None:
            os.close(self._fan)
            self._fan = None
        for fd in list(self._readers.values()) + [self._stop_r, self._stop_w]:
            if fd is not None:
                os.close(fd)
        self._readers = {}
        self._stop_r = self._stop_w = None
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _pread_all(fd):
    data = b""
    while True:
        chunk = os.pread(fd, 65536, len(data))
        if not chunk:
            return data
        data += chunk


# ---------------------------------------------------------------- a faulty rig


class RigRelay:
    """A rig behind rigctld that misbehaves (context manager): a TCP server on
    127.0.0.1 speaking Hamlib's NET rigctl protocol, which hands every
    command to rigctld at `upstream` (a port) and relays its answers, except
    the readings (get_freq "f", get_mode "m"), which it answers itself as
    `fault` says:

      "late":    the right answer, `delay` seconds late;
      "never":   no answer at all;
      "garbage": bytes no rig sends, at once.

    With upstream None no command is answered at all (a port that accepts
    and never answers); with ptt_too the PTT commands ("T") meet the fault
    as the readings do ("late" passes them on late).  `frequency` is the
    text answered to "f".
    commands: [(monotonic time, command line)] of every command received;
    ptt_times(): [(time, "1" or "0")] of the PTT commands ("T 1", "T 0")."""

    READINGS = ("f", "m", "\\get_freq", "\\get_mode")

    def __init__(self, upstream=None, fault="late", delay=8.0, frequency="14074000", ptt_too=False):
        import socket
        self.upstream, self.fault, self.delay, self.frequency = upstream, fault, delay, frequency
        self.ptt_too = ptt_too
        self.commands = []
        self._lock = threading.Lock()
        self._closing = False
        self._sockets = []
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        import socket
        while not self._closing:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            up = None
            if self.upstream is not None:
                try:
                    up = socket.create_connection(("127.0.0.1", self.upstream), timeout=5)
                    up.settimeout(None)
                except OSError:
                    client.close()
                    continue
            with self._lock:
                self._sockets += [s for s in (client, up) if s is not None]
            threading.Thread(target=self._serve, args=(client, up), daemon=True).start()
            if up is not None:
                threading.Thread(target=self._pump, args=(up, client), daemon=True).start()

    def _send_later(self, sock, data, delay):
        def send():
            time.sleep(delay)
            try:
                sock.sendall(data)
            except OSError:
                pass
        threading.Thread(target=send, daemon=True).start()

    def _answer_reading(self, sock, cmd):
        word = cmd.split()[0]
        if self.fault == "never":
            return
        if self.fault == "garbage":
            sock.sendall(b"\xff\xfe garbage \x01\n")
            return
        answer = ("%s\n" % self.frequency) if word in ("f", "\\get_freq") else "USB\n2400\n"
        self._send_later(sock, answer.encode(), self.delay)

    def _serve(self, client, up):
        buf = b""
        try:
            while True:
                data = client.recv(4096)
                if not data:
                    break
                buf += data
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    cmd = line.decode(errors="replace").strip()
                    with self._lock:
                        self.commands.append((time.monotonic(), cmd))
                    if not cmd:
                        continue
                    if cmd.split()[0] in self.READINGS:
                        self._answer_reading(client, cmd)
                    elif self.ptt_too and cmd.split()[0] in ("T", "\\set_ptt"):
                        if self.fault == "garbage":
                            client.sendall(b"\xff\xfe garbage \x01\n")
                        elif self.fault == "late" and up is not None:
                            self._send_later(up, line + b"\n", self.delay)
                    elif up is not None:
                        up.sendall(line + b"\n")
        except OSError:
            pass
        for s in (client, up):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                data = source.recv(4096)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass

    def ptt_times(self):
        with self._lock:
            out = []
            for t, cmd in self.commands:
                words = cmd.split()
                if len(words) >= 2 and words[0] in ("T", "\\set_ptt"):
                    out.append((t, words[-1]))
            return out

    def close(self):
        self._closing = True
        self.listener.close()
        with self._lock:
            for s in self._sockets:
                try:
                    s.close()
                except OSError:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def keyed_spans(events, start=None):
    """[(on time, off time)] from [(time, "1"/"0")] in order; a span still
    open at the end is closed at `start` (or left out when start is None)."""
    spans, on = [], None
    for t, v in events:
        if v in ("1", "ON") and on is None:
            on = t
        elif v in ("0", "OFF") and on is not None:
            spans.append((on, t))
            on = None
    if on is not None and start is not None:
        spans.append((on, start))
    return spans
