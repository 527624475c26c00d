"""End-to-end harness for the Kestrel station (Python 3 standard library only).

The tests drive the real `kestrel` binary on a simulated transceiver: an ALSA
device made of files (ALSA's `file` plugin over `null`), defined in an
.asoundrc under a scratch HOME.  Keying is watched through a pseudo-terminal
(strace shows the modem-control ioctls), a private sysfs GPIO tree in a mount
namespace, or Hamlib; reports are caught on UDP port 21234.

How the simulated sound device behaves (measured with PortAudio 19.6 and
alsa-lib 1.2.8 on Debian 12):

* Device list.  With only the .asoundrc devices (no sound card, no JACK
  server) PortAudio lists them in definition order: radiotx 0, radiorx 1,
  radio 2, and the helper `radiomono` as 3 when a mono variant is laid out;
  without a capture side there is no radiorx and radio is 1.
  Every file/null device offers 128 channels (PortAudio caps plugins at 128)
  and a default rate of 44100.  A running JACK server adds its devices after
  the ALSA ones.  Use `SimRadio.device_index()` instead of fixed numbers.

* Enumeration opens the capture file.  `Pa_Initialize` probes each device and
  opens rx.raw (read-only) once for every device whose capture side has the
  infile: twice in the standard layout (radiorx, radio), without reading it.
  On a named pipe each open blocks until a writer exists, so a station with a
  capture pipe hangs in `Pa_Initialize`, before it parses its options, even
  for `-h` and `-l`.  tx.raw is not touched by enumeration; it is created
  (O_CREAT|O_TRUNC) when the stream is opened, and on a named pipe that open
  blocks until a reader exists.  SimRadio handles both: a capture pipe gets a
  keeper descriptor opened read-write for the radio's whole life (a writer
  that never writes, so opens never block and the station never sees end of
  file while the radio exists); a transmit pipe gets its reader before any
  station starts.

* Short reads on a capture pipe.  The station's blocking read of n48 frames
  becomes one read() of n48*4 bytes (stereo) on rx.raw, and the plugin takes
  whatever that read returns: a short read gives a short block padded with
  stale samples, not a wait for more.  A capture pipe therefore keeps the audio
  intact only when it is written in chunks that are whole multiples of the
  station's block.  PacedFeeder writes blocks of `block_frames` (default 7680
  frames = 0.16 s, a multiple of n48 in every mode: 1920, 3840, 7680) at real
  time, and enlarges the pipe to 1 MiB so that a write never splits.  The
  feeder is a child process: it ignores SIGINT (a Ctrl-C meant for the
  station must not starve the pass the station still has to finish) and
  ends with the test process.

* Past the end of a plain rx.raw the plugin does not return silence: its ring
  buffer (two blocks) is returned again and again.  SimRadio therefore pads
  the capture file with silence (2 s by default), after which the repeated
  buffer is silent.

* Channels.  A side offers exactly one channel when the file plugin's slave
  is a `multi` plugin with one binding over `null` (`radiomono` below); `plug`,
  `route` and a `chmap` on `null` all still report 128.  An asym device
  without `capture.pcm` offers 0 input channels.  Asking PortAudio for more
  channels than a side offers fails at Pa_OpenStream with "Invalid number of
  channels" (and PortAudio prints two "Expression ... failed" lines).

* JACK.  PortAudio's JACK host API only connects to a running server (it never
  starts one); SimRadio.env() still sets JACK_NO_START_SERVER and drops
  JACK_DEFAULT_SERVER so that a station run never meets another test's server.

Sysfs GPIO: writes are recorded with fanotify permission events on plain
files, which hold back each new open of a file until the previous write
session of that file has been read: every open-write-close is one record,
in order, also across files.  This kernel gives no fanotify events on named
pipes, and a pipe reader cannot tell two quick writes apart, so pipe files
record what arrived between two moments without a writer (back-to-back writes
can arrive joined); `stream()` always has every byte in order.

Port 21234: a station binds it with its listener (all addresses) and sends
its reports to it; ReportCatcher binds 127.0.0.1:21234.  All three clash
between concurrently running tests, so ReportCatcher and Station take one
file lock (`port_lock()`), unless a station runs in a network namespace of
its own (`Station(..., netns=True)`, root only).
"""

import codecs
import contextlib
import ctypes
import errno
import fcntl
import itertools
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
from collections import namedtuple

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

REPORT_PORT = 21234
CARD_RATE = 48000
SAMPLE_BYTES = 2
# sound-card frames per pass (n48) at 48 kHz for each mode
BLOCK_FRAMES = {"1600": 1920, "700C": 3840, "700D": 7680, "700E": 3840}
FEED_BLOCK_FRAMES = 7680
RX_TAIL_SILENCE = 2.0
# one path for every process on the machine (also scripts/demo.py), whatever TMPDIR says
PORT_LOCK_FILE = "/tmp/kestrel-udp-21234.lock"
DEFAULT_TIMEOUT = 30.0

# Children inherit an ignored SIGINT (a runner started in the background by a
# shell ignores it), and the station relies on the default action until it
# installs its handler.  A Python handler here resets to default across exec.
try:
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
except ValueError:
    pass


# ---------------------------------------------------------------- paths


def kestrel_path():
    """Path of the station binary: $KESTREL, else <repo>/build/kestrel."""
    return os.environ.get("KESTREL") or os.path.join(REPO, "build", "kestrel")


def tool_path(name):
    """Path of a built test tool: $KESTREL_TOOLS/name, else build/tests/tools/name."""
    tools = os.environ.get("KESTREL_TOOLS") or os.path.join(REPO, "build", "tests", "tools")
    return os.path.join(tools, name)


def is_root():
    """True when the tests run as root (GPIO namespaces, network namespaces)."""
    return os.geteuid() == 0


# ---------------------------------------------------------------- audio


def silence(seconds, channels=2, rate=CARD_RATE):
    """Raw S16_LE silence of the given length."""
    return bytes(int(round(seconds * rate)) * channels * SAMPLE_BYTES)


def tone(seconds, freq=1000.0, amplitude=3000, channels=2, rate=CARD_RATE):
    """Raw S16_LE sine tone, the same sample on every channel."""
    import math
    n = int(round(seconds * rate))
    step = 2.0 * math.pi * freq / rate
    frame = struct.Struct("<" + "h" * channels)
    out = bytearray()
    for i in range(n):
        v = int(round(amplitude * math.sin(step * i)))
        out += frame.pack(*([v] * channels))
    return bytes(out)


def card_audio_from_file(path, gain=0.1, channels=2, rate=CARD_RATE, seconds=None):
    """Any audio file sox reads, as raw S16_LE at the card rate, scaled by gain."""
    cmd = ["sox", "-q", path, "-t", "raw", "-e", "signed-integer", "-b", "16",
           "-L", "-c", str(channels), "-r", str(rate), "-", "vol", str(gain)]
    if seconds is not None:
        cmd += ["trim", "0", str(seconds)]
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE,
                          stdin=subprocess.DEVNULL).stdout


# ---------------------------------------------------------------- device list

DeviceRow = namedtuple("DeviceRow", "num name api inch outch fs")

_TAIL = re.compile(r" +(-?\d+) +(-?\d+) +(-?\d+)$")
# host API names of PortAudio's Linux build; one of them has blanks
_HOST_APIS = ("JACK Audio Connection Kit", "ALSA", "OSS")


def check_both_channels(data):
    """Raises AssertionError unless the left and right channels of
    interleaved stereo S16_LE audio are the same, sample for sample."""
    whole = len(data) - len(data) % 4
    left = data[0:whole:4] + data[1:whole:4]
    right = data[2:whole:4] + data[3:whole:4]
    if left != right:
        frames = whole // 4
        diff = next(i for i in range(frames) if data[4 * i:4 * i + 2] != data[4 * i + 2:4 * i + 4])
        raise AssertionError("the two transmitted channels differ, first at frame %d of %d"
                             % (diff, frames))


def parse_device_list(stdout):
    """Rows of a `kestrel -l` table: a header line, a line of 84 '=', then
    " %2d %50s %8s %6d %6d %6d" per device.  Returns DeviceRow tuples
    (num, name, api, inch, outch, fs), numbers as ints.  The host API is
    recognised by name (ALSA, OSS, "JACK Audio Connection Kit"), else taken
    as the last word before the numbers.  Raises ValueError when the header
    or a row does not fit the layout."""
    lines = stdout.splitlines()
    try:
        start = next(i for i, l in enumerate(lines) if l.startswith("Num") and "DefFs" in l)
    except StopIteration:
        raise ValueError("no device table header in:\n" + stdout)
    if start + 1 >= len(lines) or lines[start + 1] != "=" * 84:
        raise ValueError("device table header not followed by 84 '=':\n" + stdout)
    rows = []
    for line in lines[start + 2:]:
        if not line.strip():
            continue
        tail = _TAIL.search(line)
        head = line[:tail.start()] if tail else ""
        m = re.match(r"^ *(-?\d+) (.*)$", head)
        if not tail or not m:
            raise ValueError("device row does not parse: %r" % line)
        rest = m.group(2).rstrip()
        api = next((a for a in _HOST_APIS if rest.endswith(" " + a)), None)
        if api is None:
            parts = rest.rsplit(" ", 1)
            if len(parts) != 2:
                raise ValueError("device row has no host API: %r" % line)
            api = parts[1]
        name = rest[:len(rest) - len(api)].strip()
        rows.append(DeviceRow(int(m.group(1)), name, api,
                              *(int(v) for v in tail.groups())))
    return rows


# ---------------------------------------------------------------- processes


def _decode(data):
    return data.decode("utf-8", errors="replace")


def _kill_by_pid(proc, grace=5.0):
    """SIGKILL a Popen by its pid if still alive, and reap it."""
    if proc.poll() is None:
        try:
            os.kill(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        pass


def _apply_wraps(argv, wrap):
    if wrap is None:
        return list(argv)
    if callable(wrap):
        wrap = [wrap]
    for w in wrap:
        argv = list(w(argv))
    return argv


def netns_wrap(argv):
    """Wraps argv so it runs in a new network namespace with only loopback up
    (root only).  The wrappers exec, so the process keeps its pid."""
    script = "ip link set lo up && exec \"$@\""
    return ["unshare", "-n", "sh", "-c", script, "kestrel-netns"] + list(argv)


def run_kestrel(args, env=None, timeout=DEFAULT_TIMEOUT, wrap=None, cwd=None, binary=None):
    """Runs the station to completion (help, errors, -l): returns
    (returncode, stdout, stderr) as text.  Runs in a scratch working directory
    unless cwd is given; kills the process and raises TimeoutExpired when it
    outlives timeout."""
    argv = _apply_wraps([binary or kestrel_path()] + list(args), wrap)
    with contextlib.ExitStack() as stack:
        if cwd is None:
            cwd = stack.enter_context(tempfile.TemporaryDirectory(prefix="kestrel-run-"))
        proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_by_pid(proc)
            proc.communicate()
            raise
        finally:
            _kill_by_pid(proc)
    return proc.returncode, _decode(out), _decode(err)


def sanitizer_station(sanitizer, variable):
    """Path of a build of the station with -fsanitize=<sanitizer>: $<variable>
    when set, else built here from the station's own sources in a directory
    beside the binary under test (or a scratch one when that is not
    writable)."""
    given = os.environ.get(variable)
    if given:
        return given
    parent = os.path.dirname(os.path.abspath(kestrel_path()))
    name = "e2e-%s" % sanitizer
    build = os.path.join(parent, name) if os.access(parent, os.W_OK) else tempfile.mkdtemp(prefix="kestrel-%s-" % sanitizer)
    flags = "-fsanitize=%s" % sanitizer
    started = time.monotonic()
    for cmd in (["cmake", "-S", REPO, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                 "-DCMAKE_C_FLAGS=" + flags, "-DCMAKE_CXX_FLAGS=" + flags,
                 "-DCMAKE_EXE_LINKER_FLAGS=" + flags, "-DBUILD_TESTING=OFF"],
                ["cmake", "--build", build, "--target", "kestrel", "-j4"]):
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=550)
        if proc.returncode != 0:
            raise AssertionError("%s sanitizer build failed:\n%s" % (sanitizer, proc.stdout.decode()[-4000:]))
    print("%s sanitizer build in %s took %.1f s" % (sanitizer, build, time.monotonic() - started))
    return os.path.join(build, "kestrel")


def portaudio_devices(env, timeout=DEFAULT_TIMEOUT):
    """PortAudio's own device list under env (through ctypes, in a child
    process, independent of the station): DeviceRow tuples."""
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "pa-devices"],
                          env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)
    if proc.returncode != 0:
        raise RuntimeError("PortAudio enumeration failed: " + _decode(proc.stderr))
    return [DeviceRow(*r) for r in json.loads(proc.stdout)]


# ---------------------------------------------------------------- port lock

_port_lock_state = {"fd": None, "depth": 0}
_port_lock_mutex = threading.Lock()


@contextlib.contextmanager
def port_lock(timeout=900.0):
    """Holds the machine-wide lock for UDP port 21234 (fcntl.flock on a file
    in /tmp).  Re-entrant within one process, so a test holding a
    ReportCatcher can still start Stations."""
    with _port_lock_mutex:
        if _port_lock_state["depth"] == 0:
            fd = os.open(PORT_LOCK_FILE, os.O_RDWR | os.O_CREAT, 0o666)
            try:
                # the umask narrows the mode; other users' test runs share the lock
                os.fchmod(fd, 0o666)
            except PermissionError:
                pass  # created by another user, who opened it up already
            deadline = time.monotonic() + timeout
            while True:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if time.monotonic() > deadline:
                        os.close(fd)
                        raise TimeoutError("port 21234 lock %s still held after %.0f s"
                                           % (PORT_LOCK_FILE, timeout))
                    time.sleep(0.05)
            _port_lock_state["fd"] = fd
        _port_lock_state["depth"] += 1
    try:
        yield
    finally:
        with _port_lock_mutex:
            _port_lock_state["depth"] -= 1
            if _port_lock_state["depth"] == 0:
                fd = _port_lock_state["fd"]
                _port_lock_state["fd"] = None
                fcntl.flock(fd, fcntl.LOCK_UN)
                os.close(fd)


# ---------------------------------------------------------------- pipes


def _make_fifo(path):
    os.mkfifo(path, 0o600)


def _set_pipe_size(fd, size):
    try:
        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, size)
    except OSError:
        pass


class _PipeRecorder:
    """Reads a named pipe into memory on a thread.  Opens its read end at once
    (non-blocking, so a writer's open never waits); optionally paced to
    bytes_per_second, which then sets the pace of the writer."""

    def __init__(self, path, bytes_per_second=None):
        self.path = path
        self._fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self._rate = bytes_per_second
        self._data = bytearray()
        self._cond = threading.Condition()
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        start = None  # the pace's clock starts with the first bytes
        poller = select.poll()
        poller.register(self._fd, select.POLLIN)
        poller.register(self._stop_r, select.POLLIN)
        while True:
            events = dict(poller.poll(100))
            if self._stop_r in events:
                return
            want = 65536
            if self._rate:
                if start is None:
                    want = self._rate // 50
                else:
                    allowed = int((time.monotonic() - start) * self._rate) - len(self._data)
                    if allowed <= 0:
                        time.sleep(min(0.02, -allowed / self._rate + 0.001))
                        continue
                    want = min(want, allowed)
            try:
                chunk = os.read(self._fd, want)
            except BlockingIOError:
                continue
            if not chunk:
                # no writer at the moment; poll reports that at once, so rest
                time.sleep(0.01)
                continue
            if self._rate and start is None:
                start = time.monotonic() - len(chunk) / self._rate
            with self._cond:
                self._data += chunk
                self._cond.notify_all()

    def data(self):
        with self._cond:
            return bytes(self._data)

    def wait_bytes(self, count, timeout=DEFAULT_TIMEOUT):
        """Waits until at least count bytes have arrived; returns all so far."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self._data) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%s: %d of %d bytes after %.1f s"
                                         % (self.path, len(self._data), count, timeout))
                self._cond.wait(left)
            return bytes(self._data)

    def close(self):
        if self._fd is None:
            return
        os.write(self._stop_w, b"x")
        self._thread.join(5)
        for fd in (self._fd, self._stop_r, self._stop_w):
            os.close(fd)
        self._fd = None


class PacedFeeder:
    """Writes raw S16_LE audio into a named pipe at real-time pace: the given
    bytes, then silence, until stopped.  Runs as a child process (stopped by
    its pid) that writes whole blocks of block_frames frames, so that each of
    the station's reads of n48 frames gets full data (block_frames must be a
    multiple of n48; the default 7680 is one for every mode).  The pipe needs
    a reader or a keeper to exist, else the child's open waits for one
    (SimRadio keeps one).  Use as a context manager or start()/stop()."""

    def __init__(self, fifo_path, data=b"", channels=2, block_frames=FEED_BLOCK_FRAMES,
                 rate=CARD_RATE):
        self.fifo_path = fifo_path
        self.channels = channels
        self.block_bytes = block_frames * channels * SAMPLE_BYTES
        self.bytes_per_second = rate * channels * SAMPLE_BYTES
        self._datafile = tempfile.NamedTemporaryFile(prefix="kestrel-feed-", delete=False)
        self._datafile.write(data)
        self._datafile.close()
        self.proc = None
        self._lines = []
        self._cond = threading.Condition()
        self._reader = None

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def start(self, timeout=DEFAULT_TIMEOUT):
        """Opens the pipe's write end (it must have a reader or keeper: a
        writer's open would block without one), hands it to the child and
        waits until the child runs."""
        try:
            fd = os.open(self.fifo_path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            raise RuntimeError("%s has no reader: make the radio with rx_fifo=True "
                               "(it keeps one) or open a reader first" % self.fifo_path)
        try:
            os.set_blocking(fd, True)
            _set_pipe_size(fd, 1 << 20)
            self.proc = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "feed", "fd:%d" % fd,
                 self._datafile.name, str(self.block_bytes), str(self.bytes_per_second)],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, pass_fds=(fd,))
        finally:
            os.close(fd)
        self._reader = threading.Thread(target=self._read_status, daemon=True)
        self._reader.start()
        try:
            self._wait_line("ready", timeout)
        except BaseException:
            self.stop()
            raise
        return self

    def _read_status(self):
        for line in self.proc.stdout:
            with self._cond:
                self._lines.append(line.decode().strip())
                self._cond.notify_all()
        with self._cond:
            self._lines.append("<eof>")
            self._cond.notify_all()

    def _wait_line(self, word, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while word not in self._lines:
                if "<eof>" in self._lines:
                    raise RuntimeError("feeder ended before '%s'" % word)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("feeder: no '%s' after %.1f s" % (word, timeout))
                self._cond.wait(left)

    def wait_data_written(self, timeout=DEFAULT_TIMEOUT):
        """Waits until all the given bytes are in the pipe (silence follows)."""
        self._wait_line("data-written", timeout)

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                os.kill(self.proc.pid, signal.SIGTERM)
                try:
                    self.proc.wait(5)
                except subprocess.TimeoutExpired:
                    _kill_by_pid(self.proc)
            self.proc.wait()
            if self._reader:
                self._reader.join(5)
            self.proc.stdout.close()
            self.proc = None
        if os.path.exists(self._datafile.name):
            os.unlink(self._datafile.name)

    def __enter__(self):
        if self.proc is None:
            self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


def _feed_main(fifo, datafile, block_bytes, bytes_per_second):
    """Child side of PacedFeeder (also used by scripts/demo.py).  fifo is a
    path, or "fd:N" for a write end inherited from the parent."""
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    # a Ctrl-C meant for the station must not stop its audio: the station
    # finishes its pass (a read) before it shuts down
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # end with the test process even when it dies without stopping us
    parent = os.getppid()
    try:
        ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        return 0
    with open(datafile, "rb") as f:
        data = f.read()
    if len(data) % block_bytes:
        data += bytes(block_bytes - len(data) % block_bytes)
    if fifo.startswith("fd:"):
        fd = int(fifo[3:])
    else:
        fd = os.open(fifo, os.O_WRONLY)
        _set_pipe_size(fd, 1 << 20)
    print("ready", flush=True)
    quiet = bytes(block_bytes)
    block_time = block_bytes / bytes_per_second
    start = time.monotonic()
    n = 0
    announced = False
    try:
        while True:
            off = n * block_bytes
            chunk = data[off:off + block_bytes] if off < len(data) else quiet
            if off >= len(data) and not announced:
                print("data-written", flush=True)
                announced = True
            due = start + n * block_time
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            os.write(fd, chunk)
            n += 1
    except BrokenPipeError:
        return 0


# ---------------------------------------------------------------- sound device


_RADIOMONO = """pcm.radiomono {
    type multi
    slaves.a.pcm "null"
    slaves.a.channels 1
    bindings.0 { slave a; channel 0 }
}
"""


def asoundrc_text(rx_path, tx_path, capture="stereo", playback="stereo"):
    """The .asoundrc of the simulated transceiver `radio`.  capture is
    "stereo", "mono" or None (a device without capture side); playback is
    "stereo" or "mono".  Mono sides sit on `radiomono`, a one-channel
    `multi` over `null`, which is what makes PortAudio report 1 channel."""
    if capture not in ("stereo", "mono", None) or playback not in ("stereo", "mono"):
        raise ValueError("capture must be stereo, mono or None; playback stereo or mono")
    tx_slave = "radiomono" if playback == "mono" else "null"
    rx_slave = "radiomono" if capture == "mono" else "null"
    text = ('pcm.radiotx { type file; slave.pcm "%s"; file "%s"; format "raw" }\n'
            % (tx_slave, tx_path))
    if capture is not None:
        text += ('pcm.radiorx { type file; slave.pcm "%s"; file "/dev/null"; infile "%s"; format "raw" }\n'
                 % (rx_slave, rx_path))
    text += "pcm.radio {\n    type asym\n    playback.pcm \"radiotx\"\n"
    if capture is not None:
        text += "    capture.pcm \"radiorx\"\n"
    text += "    hint { show on description \"Simulated radio\" }\n}\n"
    if "mono" in (capture, playback):
        text += _RADIOMONO
    return text


class SimRadio:
    """A simulated transceiver in a scratch HOME (context manager).

    capture: "stereo" (default), "mono" (PortAudio reports 1 input channel)
    or None (no capture side: 0 input channels); playback: "stereo" or "mono".
    rx_audio: bytes for a plain rx.raw (padded with rx_tail_silence seconds of
    silence, see the module notes); rx_fifo / tx_fifo make rx.raw / tx.raw
    named pipes.  A capture pipe is held open by a keeper (opens never block;
    the station blocks while no audio is fed) -- feed it with feeder().  A
    transmit pipe is drained by a recorder thread, paced to real time when
    tx_pace is true; tx_bytes() returns what the station wrote either way.

    Attributes: home, rx_path, tx_path, asoundrc, capture_channels,
    playback_channels."""

    def __init__(self, capture="stereo", playback="stereo", rx_fifo=False, tx_fifo=False,
                 rx_audio=b"", rx_tail_silence=RX_TAIL_SILENCE, tx_pace=False):
        self.home = tempfile.mkdtemp(prefix="kestrel-radio-")
        self.rx_path = os.path.join(self.home, "rx.raw")
        self.tx_path = os.path.join(self.home, "tx.raw")
        self.asoundrc = os.path.join(self.home, ".asoundrc")
        self.capture = capture
        self.playback = playback
        self.capture_channels = {"stereo": 2, "mono": 1, None: 0}[capture]
        self.playback_channels = {"stereo": 2, "mono": 1}[playback]
        self.rx_fifo = rx_fifo
        self.tx_fifo = tx_fifo
        self._keeper = None
        self._tx_recorder = None
        self._feeders = []
        self._device_rows = None
        with open(self.asoundrc, "w") as f:
            f.write(asoundrc_text(self.rx_path, self.tx_path, capture, playback))
        if rx_fifo:
            _make_fifo(self.rx_path)
            self._keeper = os.open(self.rx_path, os.O_RDWR)
            _set_pipe_size(self._keeper, 1 << 20)
        else:
            self.write_rx(rx_audio, rx_tail_silence)
        if tx_fifo:
            _make_fifo(self.tx_path)
            rate = CARD_RATE * self.playback_channels * SAMPLE_BYTES if tx_pace else None
            self._tx_recorder = _PipeRecorder(self.tx_path, rate)

    # -- environment and device list

    def env(self, base=None, **extra):
        """Environment for a station on this radio: a copy of base (default
        os.environ) with HOME set to the scratch dir, ALSA overrides removed
        and the JACK client kept away from servers it was not given."""
        env = dict(os.environ if base is None else base)
        env["HOME"] = self.home
        for name in ("ALSA_CONFIG_PATH", "ALSA_CARD", "ALSA_PCM_CARD", "ALSA_PCM_DEVICE",
                     "JACK_DEFAULT_SERVER", "JACK_PROMISCUOUS_SERVER"):
            env.pop(name, None)
        env["JACK_NO_START_SERVER"] = "1"
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def device_rows(self):
        """The station's own device list (`kestrel -l`) on this radio."""
        if self._device_rows is None:
            rc, out, err = run_kestrel(["-l"], env=self.env())
            if rc != 0:
                raise AssertionError("kestrel -l failed with %s:\n%s" % (rc, err))
            self._device_rows = parse_device_list(out)
        return self._device_rows

    def device_index(self, name="radio"):
        """Index of the named device in `kestrel -l` (e.g. "radio")."""
        rows = self.device_rows()
        for row in rows:
            if row.name == name:
                return row.num
        raise LookupError("no device %r in %r" % (name, rows))

    # -- capture side

    def write_rx(self, data, tail_silence=RX_TAIL_SILENCE):
        """Replaces a plain rx.raw with data followed by silence."""
        if self.rx_fifo:
            raise ValueError("rx.raw is a named pipe; use feeder()")
        with open(self.rx_path, "wb") as f:
            f.write(data)
            f.write(silence(tail_silence, max(self.capture_channels, 1)))

    def feeder(self, data=b"", block_frames=FEED_BLOCK_FRAMES):
        """A started PacedFeeder on the capture pipe, stopped with the radio
        at the latest."""
        if not self.rx_fifo:
            raise ValueError("rx.raw is a plain file; make the radio with rx_fifo=True")
        feeder = PacedFeeder(self.rx_path, data, channels=max(self.capture_channels, 1),
                             block_frames=block_frames)
        self._feeders.append(feeder)
        return feeder.start()

    # -- playback side

    def tx_bytes(self):
        """Everything the station has written to the transmit side so far.
        On a stereo playback side both channels must carry the same signal
        (the wiring may use either): a difference is an AssertionError."""
        if self._tx_recorder is not None:
            data = self._tx_recorder.data()
        else:
            try:
                with open(self.tx_path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                return b""
        if self.playback_channels == 2:
            check_both_channels(data)
        return data

    def wait_tx_bytes(self, count, timeout=DEFAULT_TIMEOUT):
        """Waits until the transmit side holds at least count bytes."""
        if self._tx_recorder is not None:
            data = self._tx_recorder.wait_bytes(count, timeout)
            if self.playback_channels == 2:
                check_both_channels(data)
            return data
        deadline = time.monotonic() + timeout
        while True:
            data = self.tx_bytes()
            if len(data) >= count:
                return data
            if time.monotonic() > deadline:
                raise AssertionError("tx.raw: %d of %d bytes after %.1f s"
                                     % (len(data), count, timeout))
            time.sleep(0.02)

    def close(self):
        """Stops feeders and the recorder, closes the keeper, removes HOME."""
        for feeder in self._feeders:
            feeder.stop()
        self._feeders = []
        if self._tx_recorder is not None:
            self._tx_recorder.close()
            self._tx_recorder = None
        if self._keeper is not None:
            os.close(self._keeper)
            self._keeper = None
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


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
        return _apply_wraps([self._binary] + self.args, self._wraps)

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


# ---------------------------------------------------------------- JACK


class JackServer:
    """A jackd on the dummy backend under a unique server name (context
    manager): `jackd --no-realtime -n NAME -d dummy -r 48000 -p 1024`.
    Waits until clients can connect; env() gives a client environment;
    stopped by its pid on exit."""

    _serial = itertools.count(1)

    def __init__(self, rate=CARD_RATE, period=1024, name=None):
        self.name = name or "kestrel%d_%d" % (os.getpid(), next(JackServer._serial))
        self.rate = rate
        self.period = period
        self.proc = None
        self._log = None

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def start(self, timeout=DEFAULT_TIMEOUT):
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
                self.stop()
                raise AssertionError("jackd %s not up after %.0f s" % (self.name, timeout))
            time.sleep(0.05)
        return self

    def running(self):
        """True when a client can reach the server (asked with jack_wait -c)."""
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

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# ---------------------------------------------------------------- command line


def _pa_devices_main():
    """Prints PortAudio's device list as JSON (used by portaudio_devices)."""
    lib = ctypes.CDLL("libportaudio.so.2")

    class DeviceInfo(ctypes.Structure):
        _fields_ = [("structVersion", ctypes.c_int), ("name", ctypes.c_char_p),
                    ("hostApi", ctypes.c_int), ("maxInputChannels", ctypes.c_int),
                    ("maxOutputChannels", ctypes.c_int),
                    ("defaultLowInputLatency", ctypes.c_double),
                    ("defaultLowOutputLatency", ctypes.c_double),
                    ("defaultHighInputLatency", ctypes.c_double),
                    ("defaultHighOutputLatency", ctypes.c_double),
                    ("defaultSampleRate", ctypes.c_double)]

    class HostApiInfo(ctypes.Structure):
        _fields_ = [("structVersion", ctypes.c_int), ("type", ctypes.c_int),
                    ("name", ctypes.c_char_p), ("deviceCount", ctypes.c_int),
                    ("defaultInputDevice", ctypes.c_int), ("defaultOutputDevice", ctypes.c_int)]

    lib.Pa_GetDeviceInfo.restype = ctypes.POINTER(DeviceInfo)
    lib.Pa_GetHostApiInfo.restype = ctypes.POINTER(HostApiInfo)
    if lib.Pa_Initialize() != 0:
        print("Pa_Initialize failed", file=sys.stderr)
        return 1
    rows = []
    for i in range(lib.Pa_GetDeviceCount()):
        d = lib.Pa_GetDeviceInfo(i).contents
        api = lib.Pa_GetHostApiInfo(d.hostApi).contents.name.decode()
        rows.append([i, d.name.decode(), api, d.maxInputChannels, d.maxOutputChannels,
                     int(d.defaultSampleRate)])
    lib.Pa_Terminate()
    print(json.dumps(rows))
    return 0


def main(argv):
    """Helper commands for scripts: `feed FIFO DATAFILE BLOCK_BYTES BYTES_PER_S`,
    `asoundrc DIR` (writes DIR/.asoundrc for DIR/rx.raw and DIR/tx.raw),
    `pa-devices`."""
    if len(argv) == 5 and argv[0] == "feed":
        return _feed_main(argv[1], argv[2], int(argv[3]), int(argv[4]))
    if len(argv) == 2 and argv[0] == "asoundrc":
        d = os.path.abspath(argv[1])
        with open(os.path.join(d, ".asoundrc"), "w") as f:
            f.write(asoundrc_text(os.path.join(d, "rx.raw"), os.path.join(d, "tx.raw")))
        return 0
    if argv == ["pa-devices"]:
        return _pa_devices_main()
    print(main.__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
