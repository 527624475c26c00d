"""The simulated transceiver: an ALSA device made of files, the capture feeders and the transmit recorder, and the station's device list."""

import ctypes
import errno
import json
import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections import namedtuple

from .common import (CARD_RATE, DEFAULT_TIMEOUT, FEED_BLOCK_FRAMES, PACKAGE_DIR, RX_TAIL_SILENCE, SAMPLE_BYTES,
                     _decode, _kill_by_pid, run_kestrel)
from .audio import check_both_channels, silence

# ---------------------------------------------------------------- device list

DeviceRow = namedtuple("DeviceRow", "num name api inch outch fs")

_TAIL = re.compile(r" +(-?\d+) +(-?\d+) +(-?\d+)$")
# host API names of PortAudio's Linux build; one of them has blanks
_HOST_APIS = ("JACK Audio Connection Kit", "ALSA", "OSS")


def portaudio_devices(env, timeout=DEFAULT_TIMEOUT):
    """PortAudio's own device list under env (through ctypes, in a child
    process, independent of the station): DeviceRow tuples."""
    proc = subprocess.run([sys.executable, PACKAGE_DIR, "pa-devices"],
                          env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)
    if proc.returncode != 0:
        raise RuntimeError("PortAudio enumeration failed: " + _decode(proc.stderr))
    return [DeviceRow(*r) for r in json.loads(proc.stdout)]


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
                [sys.executable, PACKAGE_DIR, "feed", "fd:%d" % fd,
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
