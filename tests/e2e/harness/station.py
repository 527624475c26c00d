"""The station binary as a running process, plain or under strace."""

import codecs
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from .common import (DEFAULT_TIMEOUT, _apply_wraps, _kill_by_pid, emulator_prefix, kestrel_path, netns_wrap,
                     port_lock)

# ---------------------------------------------------------------- station


class _Output:
    """One output stream of a child, gathered by a thread."""

    def __init__(self, pipe):
        self._pipe = pipe
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        self.text = ""
        self.closed = False
        self.cond = threading.Condition()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        fd = self._pipe.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self.cond:
                if chunk:
                    self.text += self._decoder.decode(chunk)
                else:
                    self.text += self._decoder.decode(b"", final=True)
                    self.closed = True
                self.cond.notify_all()
            if not chunk:
                return

    def join(self, timeout=5):
        self._thread.join(timeout)
        self._pipe.close()


def _compile(pattern):
    if isinstance(pattern, re.Pattern):
        return pattern
    return re.compile(re.escape(pattern))


class Station:
    """The station binary as a running process (context manager).

    Station(args, radio=None, env=None, ...): starts `kestrel args` with the
    radio's env (or env), in the radio's HOME as working directory (or cwd, or
    a scratch dir), stdin /dev/null, stdout and stderr gathered by threads.
    wrap: a function or list of functions mapping argv to argv (the first is
    innermost), e.g. GpioSandbox.wrap; they must exec so the pid stays the
    station's.  netns=True runs it in a network namespace of its own (root).
    port_lock: hold the port-21234 lock while running (default: unless netns).
    On exit the process is killed by pid if still alive."""

    def __init__(self, args, radio=None, env=None, cwd=None, wrap=None, netns=False,
                 port_lock=None, binary=None, start=True):
        self.args = list(args)
        self.radio = radio
        self.env = env if env is not None else (radio.env() if radio else None)
        self._scratch = None
        if cwd is None:
            if radio is not None:
                cwd = radio.home
            else:
                self._scratch = tempfile.mkdtemp(prefix="kestrel-cwd-")
                cwd = self._scratch
        self.cwd = cwd
        wraps = [] if wrap is None else ([wrap] if callable(wrap) else list(wrap))
        if netns:
            wraps.append(netns_wrap)
        self._wraps = wraps
        self._binary = binary or kestrel_path()
        self._want_lock = (not netns) if port_lock is None else port_lock
        self._lock_cm = None
        self.proc = None
        self.argv = None
        self._out = self._err = None
        if start:
            self.start()

    def _command(self):
        return _apply_wraps(emulator_prefix() + [self._binary] + self.args, self._wraps)

    def start(self):
        """Starts the process (done by the constructor unless start=False)."""
        if self.proc is not None:
            return self
        if self._want_lock:
            self._lock_cm = port_lock()
            self._lock_cm.__enter__()
        self.argv = self._command()
        try:
            self.proc = subprocess.Popen(self.argv, env=self.env, cwd=self.cwd,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
        except BaseException:
            self._release()
            raise
        self._out = _Output(self.proc.stdout)
        self._err = _Output(self.proc.stderr)
        return self

    @property
    def pid(self):
        """Pid of the station process (what signals are sent to)."""
        return self.proc.pid

    @property
    def stdout_text(self):
        with self._out.cond:
            return self._out.text

    @property
    def stderr_text(self):
        with self._err.cond:
            return self._err.text

    @property
    def returncode(self):
        return self.proc.poll()

    def alive(self):
        return self.proc.poll() is None

    def _wait_text(self, stream, what, pattern, timeout, start):
        regex = _compile(pattern)
        deadline = time.monotonic() + timeout
        with stream.cond:
            while True:
                m = regex.search(stream.text, start)
                if m:
                    return m
                if stream.closed:
                    self.proc.wait()
                    raise AssertionError(
                        "station ended (status %s) before %s showed %r\n--- stderr:\n%s"
                        % (self.proc.returncode, what, regex.pattern, self._err.text[-4000:]))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %r on %s after %.1f s\n--- stderr tail:\n%s"
                                         % (regex.pattern, what, timeout,
                                            self._err.text[-4000:]))
                stream.cond.wait(min(left, 0.5))

    def wait_stderr(self, pattern, timeout=DEFAULT_TIMEOUT, start=0):
        """Waits until stderr (from offset start) contains the text or matches
        the compiled regex; returns the re.Match (use .end() as the next
        start).  Raises AssertionError with the stderr tail on timeout or when
        the station ends first."""
        return self._wait_text(self._err, "stderr", pattern, timeout, start)

    def wait_stdout(self, pattern, timeout=DEFAULT_TIMEOUT, start=0):
        """As wait_stderr, on stdout."""
        return self._wait_text(self._out, "stdout", pattern, timeout, start)

    def signal_pid(self):
        """Pid that signals go to (the station itself)."""
        return self.pid

    def interrupt(self):
        """Sends SIGINT (Ctrl-C) to the station."""
        self.terminate_with(signal.SIGINT)

    def terminate_with(self, sig):
        """Sends the given signal to the station."""
        if self.proc.poll() is None:
            os.kill(self.signal_pid(), sig)

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the station to end; returns its return code (negative:
        killed by that signal).  Raises TimeoutExpired if it does not end."""
        rc = self.proc.wait(timeout)
        self._out.join()
        self._err.join()
        return rc

    def _release(self):
        if self._lock_cm is not None:
            self._lock_cm.__exit__(None, None, None)
            self._lock_cm = None

    def close(self):
        """Kills the station by pid if it still runs; releases the lock."""
        if self.proc is not None:
            _kill_by_pid(self.proc)
            self._out.join()
            self._err.join()
        self._release()
        if self._scratch:
            shutil.rmtree(self._scratch, ignore_errors=True)
            self._scratch = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


_IOCTL = re.compile(r"ioctl\((\d+)(?:<([^>]*)>)?, (TIOCMBIS|TIOCMBIC), \[([^\]]*)\]")


def parse_modem_line_ioctls(strace_text, path=None):
    """TIOCMBIS/TIOCMBIC calls in an strace log, in order, as
    ("TIOCMBIS", "TIOCM_RTS") tuples (several flags joined by '|' in bit
    order, as strace shows them: "TIOCM_DTR|TIOCM_RTS").  With path, only calls on a descriptor strace shows as that path."""
    calls = []
    for line in strace_text.splitlines():
        m = _IOCTL.search(line)
        if not m:
            continue
        if path is not None and m.group(2) != path:
            continue
        calls.append((m.group(3), m.group(4)))
    return calls


class StracedStation(Station):
    """A Station run under `strace -f -e trace=ioctl` (innermost wrapper).
    Signals go to the traced station, not to strace.  ioctl_calls() gives the
    modem-control calls; complete once the station has ended."""

    def __init__(self, args, radio=None, env=None, **kw):
        self.trace_dir = tempfile.mkdtemp(prefix="kestrel-strace-")
        self.trace_path = os.path.join(self.trace_dir, "ioctl.trace")
        self._tracee = None
        super().__init__(args, radio=radio, env=env, **kw)

    def _command(self):
        strace = ["strace", "-f", "-qq", "-y", "-e", "trace=ioctl", "-e", "signal=none",
                  "-o", self.trace_path]
        return _apply_wraps(strace + [self._binary] + self.args, self._wraps)

    def signal_pid(self, timeout=10.0):
        """Pid of the traced station (a child of strace, once it has exec'd)."""
        if self._tracee is not None:
            return self._tracee
        want = os.path.basename(self._binary)[:15]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            for pid in _children(self.proc.pid):
                try:
                    with open("/proc/%d/comm" % pid) as f:
                        comm = f.read().strip()
                except OSError:
                    continue
                if comm == want:
                    self._tracee = pid
                    return pid
            time.sleep(0.01)
        raise AssertionError("traced station process not found under strace pid %d"
                             % self.proc.pid)

    def trace_text(self):
        try:
            with open(self.trace_path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def ioctl_calls(self, path=None):
        """TIOCMBIS/TIOCMBIC calls in order, as ("TIOCMBIS", "TIOCM_RTS")."""
        return parse_modem_line_ioctls(self.trace_text(), path)

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            # a killed tracer would leave its tracee running: kill that first
            try:
                os.kill(self.signal_pid(timeout=1.0), signal.SIGKILL)
            except (AssertionError, ProcessLookupError):
                pass
        super().close()
        shutil.rmtree(self.trace_dir, ignore_errors=True)


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def run_under_strace(args, env=None, radio=None, **kw):
    """Starts the station under strace (see StracedStation) and returns the
    running StracedStation; after it ends, .ioctl_calls() gives the ordered
    TIOCMBIS/TIOCMBIC calls as ("TIOCMBIS", "TIOCM_RTS") tuples."""
    return StracedStation(args, radio=radio, env=env, **kw)
