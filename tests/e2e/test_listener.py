"""The UDP command listener of the running station: every kind of datagram
from the monitoring host and from another host, the two commands acting on
real overs, a port that is already taken, no listener at all, and a
monitoring host on another machine.

The station and the test's sockets meet in a network namespace of the test's
own when it runs as root (nobody else can see port 21234 there, so tests in
other files may use the port at the same time); otherwise on the host's
loopback under harness.port_lock().  The helpers here (StationNet,
GatedFeeder, PacedSink, decode_tx, ...) are also used by test_netaudio.py and
test_tsan.py."""

import array
import contextlib
import ctypes
import fcntl
import glob
import math
import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest
import wave

import harness as h

PORT = h.REPORT_PORT
REPORT_HOST = "127.0.0.1"
OTHER_HOST = "127.0.0.2"
CALL = "KT1EST"
SPEECH = h.speech_path("short")
BEACON_SPEECH = h.speech_path("over")
WAITING = "udp listener waiting on port 21234 - send me a command!"
STATUS = re.compile(r"^state: (?P<state>\S+(?: \S+)*?) +peak: .* trig: (?P<trig>\d+) rcd: (?P<rcd>\d+)$",
                    re.M)
STATUS_TX = re.compile(r"^state: Tx +peak: ", re.M)

_CLONE_NEWNET = 0x40000000
_F_GETPIPE_SZ = 1032


# ---------------------------------------------------------------- network


class StationNet:
    """Where a station under test and the test's sockets meet (context manager).

    As root: a network namespace with only loopback up, held by a child
    process of the test (stopped by its pid; it also ends when the test
    process dies, since it waits for the end of its stdin).  The station
    enters it through wrap() (nsenter, which execs, so the pid stays the
    station's) and socket() makes sockets in it from a short-lived thread
    that joins the namespace with setns.  Otherwise (not root, no namespace
    to be had, or KESTREL_TEST_NETNS=0): the host's loopback, with the
    port-21234 lock held for the object's whole life."""

    def __init__(self):
        self.holder = None
        self._lock = None

    @property
    def isolated(self):
        return self.holder is not None

    def open(self):
        if h.is_root() and os.environ.get("KESTREL_TEST_NETNS", "1") != "0":
            self.holder = subprocess.Popen(
                ["unshare", "-n", "sh", "-c", "ip link set lo up && echo up && exec cat"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if self.holder.stdout.readline().strip() != b"up":
                print("no network namespace (%s); using loopback under the port lock"
                      % self.holder.stderr.read().decode(errors="replace").strip())
                self.close()
        if self.holder is None:
            self._lock = h.port_lock()
            self._lock.__enter__()
        return self

    def _ns_path(self):
        return "/proc/%d/ns/net" % self.holder.pid

    def wrap(self, argv):
        if not self.isolated:
            return list(argv)
        return ["nsenter", "--net=" + self._ns_path(), "--"] + list(argv)

    def _inside(self, fn):
        if not self.isolated:
            return fn()
        libc = ctypes.CDLL(None, use_errno=True)
        result = {}

        def run():
            here = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
            there = os.open(self._ns_path(), os.O_RDONLY)
            try:
                if libc.setns(there, _CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
                try:
                    result["value"] = fn()
                finally:
                    libc.setns(here, _CLONE_NEWNET)
            except BaseException as e:  # handed to the caller
                result["error"] = e
            finally:
                os.close(here)
                os.close(there)

        t = threading.Thread(target=run)
        t.start()
        t.join()
        if "error" in result:
            raise result["error"]
        return result["value"]

    def run(self, *argv):
        """Runs a command (ip ...) in the namespace."""
        subprocess.run(self.wrap(argv), check=True, stdin=subprocess.DEVNULL, timeout=30)

    def link(self, other, address, other_address):
        """Joins this namespace and another one (both isolated) with a veth
        pair, link-local /30 addresses on both ends."""
        self.run("ip", "link", "add", "kt0", "type", "veth", "peer", "name", "kt1",
                 "netns", str(other.holder.pid))
        self.run("ip", "addr", "add", address + "/30", "dev", "kt0")
        self.run("ip", "link", "set", "kt0", "up")
        other.run("ip", "addr", "add", other_address + "/30", "dev", "kt1")
        other.run("ip", "link", "set", "kt1", "up")

    def socket(self, host=REPORT_HOST, port=0):
        """A UDP socket bound to (host, port) where the station is."""
        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.bind((host, port))
            except BaseException:
                s.close()
                raise
            return s
        return self._inside(make)

    def udp_socket(self, port=PORT):
        """(bytes waiting, datagrams dropped) of the UDP socket bound to
        `port` where the station is, from the kernel's own table: a datagram
        that finds the socket's buffer full is dropped and counted there."""
        for s in h.udp_sockets(self.holder.pid if self.isolated else None):
            if s["port"] == port:
                return s["waiting"], s["drops"]
        raise AssertionError("no UDP socket on port %d where the station is" % port)

    def wait_udp_drained(self, port=PORT, timeout=20):
        """Waits until the station has read every datagram waiting on
        `port`, so that the next one finds room in its buffer."""
        deadline = time.monotonic() + timeout
        while self.udp_socket(port)[0]:
            if time.monotonic() > deadline:
                raise AssertionError("datagrams still waiting on port %d after %d s" % (port, timeout))
            time.sleep(0.01)

    def close(self):
        if self.holder is not None:
            if self.holder.poll() is None:
                os.kill(self.holder.pid, signal.SIGKILL)
            self.holder.wait()
            for f in (self.holder.stdin, self.holder.stdout, self.holder.stderr):
                f.close()
            self.holder = None
        if self._lock is not None:
            self._lock.__exit__(None, None, None)
            self._lock = None

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()


def audio_datagram(samples, count=None, length=None):
    """A network-audio datagram: "AA", the count (default: the number of
    samples), the samples; cut or zero-padded to length bytes if given."""
    data = b"AA" + struct.pack("<h", len(samples) if count is None else count)
    data += array.array("h", samples).tobytes()
    if length is not None:
        data = data[:length] + bytes(max(0, length - len(data)))
    return data


def speech_samples(path, seconds=None):
    """8 kHz 16-bit mono samples of a WAV file (the codec2 example speech)."""
    with wave.open(path, "rb") as w:
        assert (w.getframerate(), w.getsampwidth(), w.getnchannels()) == (8000, 2, 1), path
        frames = w.readframes(w.getnframes() if seconds is None else int(seconds * 8000))
    return array.array("h", frames)


def write_wav(path, samples, rate=8000):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(array.array("h", samples).tobytes())


# ---------------------------------------------------------------- audio pacing


class GatedFeeder:
    """Card audio into the radio's capture pipe (context manager): queued
    data, then silence, written block by block at `speed` times real time.

    hold(station) lets the queued audio go, then stops the flow and returns
    once the station has taken all of it and its main thread is blocked
    reading the capture pipe: every pass so far, ticks included, is done and
    no further pass can start until release() (or queued audio).  Commands
    sent while held therefore land between two known passes.  Only whole
    blocks go into the pipe, so no read is ever short."""

    def __init__(self, radio, speed=1.0, block_frames=h.FEED_BLOCK_FRAMES):
        self.path = os.path.realpath(radio.rx_path)
        self.block = block_frames * radio.capture_channels * h.SAMPLE_BYTES
        self.block_time = block_frames / float(h.CARD_RATE) / speed
        self._fd = os.open(self.path, os.O_RDWR | os.O_NONBLOCK)
        fcntl.fcntl(self._fd, fcntl.F_SETPIPE_SZ, 1 << 20)
        self._pipe_size = fcntl.fcntl(self._fd, _F_GETPIPE_SZ)
        self._queue = bytearray()
        self._held = False
        self._stopping = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def queue(self, data):
        """Appends audio (padded with silence to whole blocks)."""
        data = bytes(data)
        if len(data) % self.block:
            data += bytes(self.block - len(data) % self.block)
        with self._cond:
            self._queue += data
            self._cond.notify_all()

    def _queued_in_pipe(self):
        buf = bytearray(4)
        fcntl.ioctl(self._fd, termios.FIONREAD, buf)
        return struct.unpack("i", buf)[0]

    def _run(self):
        due = time.monotonic()
        while True:
            with self._cond:
                while self._held and not self._queue and not self._stopping:
                    self._cond.wait()
                    due = time.monotonic()
                if self._stopping:
                    return
                wait = due - time.monotonic()
                if wait <= 0 and self._pipe_size - self._queued_in_pipe() >= self.block:
                    # written under the lock, so hold() never meets a write in progress
                    chunk = bytes(self._queue[:self.block]) or bytes(self.block)
                    del self._queue[:self.block]
                    os.write(self._fd, chunk)
                    due += self.block_time
                    self._cond.notify_all()
                    continue
            # the station transmits (it does not read) or the next block is not due
            time.sleep(min(max(wait, 0.005), 0.05))

    def wait_sent(self, timeout=120.0):
        """Waits until everything queued is in the pipe."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while self._queue:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("capture audio still queued after %.0f s" % timeout)
                self._cond.wait(min(left, 0.2))

    def hold(self, station, timeout=120.0):
        with self._cond:
            self._held = True
        self.wait_sent(timeout)
        deadline = time.monotonic() + timeout
        while not (self._queued_in_pipe() == 0 and blocked_reading(station.pid, self.path)):
            if not station.alive():
                raise AssertionError("station ended while held:\n" + station.stderr_text[-3000:])
            if time.monotonic() > deadline:
                raise AssertionError("station not blocked on the capture pipe after %.0f s" % timeout)
            time.sleep(0.01)

    def release(self):
        with self._cond:
            self._held = False
            self._cond.notify_all()

    def close(self):
        with self._cond:
            self._stopping = True
            self._cond.notify_all()
        self._thread.join(5)
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def blocked_reading(pid, path):
    """True when the process's main thread sleeps in a read of the pipe at path."""
    task = "/proc/%d/task/%d/" % (pid, pid)
    try:
        with open(task + "wchan") as f:
            wchan = f.read()
        with open(task + "syscall") as f:
            fields = f.read().split()
        if "pipe_read" not in wchan or len(fields) < 2:
            return False
        return os.readlink("/proc/%d/fd/%d" % (pid, int(fields[1], 16))) == path
    except (OSError, ValueError):
        return False


class PacedSink:
    """The radio's transmit side as a named pipe read at real time, at most
    one block ahead (context manager): the station's transmit passes then
    take as long as on a real sound card.  Make it before the station starts
    (the radio must have a plain tx.raw).  data() is what was sent."""

    def __init__(self, radio, burst_frames=h.FEED_BLOCK_FRAMES):
        self.path = radio.tx_path
        os.mkfifo(self.path, 0o600)
        self._fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        fcntl.fcntl(self._fd, fcntl.F_SETPIPE_SZ, 32768)
        frame = radio.playback_channels * h.SAMPLE_BYTES
        self._rate = h.CARD_RATE * frame
        self._cap = burst_frames * frame
        self._data = bytearray()
        self._lock = threading.Lock()
        self._stopping = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        tokens = float(self._cap)
        last = time.monotonic()
        while not self._stopping:
            now = time.monotonic()
            tokens = min(self._cap, tokens + (now - last) * self._rate)
            last = now
            if tokens < 4096:
                time.sleep(0.01)
                continue
            try:
                chunk = os.read(self._fd, int(tokens))
            except BlockingIOError:
                chunk = None
            if not chunk:
                time.sleep(0.005)
                continue
            tokens -= len(chunk)
            with self._lock:
                self._data += chunk

    def data(self):
        with self._lock:
            return bytes(self._data)

    def size(self):
        with self._lock:
            return len(self._data)

    def close(self):
        self._stopping = True
        self._thread.join(5)
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------- signals


def fdv_signal(text, seconds, lead=0.5, tail=0.5, speech=SPEECH):
    """A 700D over as card audio (48 kHz stereo) from the test's modulator."""
    return subprocess.run(
        [h.tool_path("fdv_mod"), "--out", "-", "--mode", "700D", "--text", text,
         "--speech", speech, "--seconds", str(seconds), "--lead-silence", str(lead),
         "--tail-silence", str(tail)],
        check=True, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=120).stdout


def decode_tx(raw, workdir):
    """What a receiving station would get from the transmitted card audio:
    {"text", "messages", "speech", "sync_frames", ...} from fdv_demod."""
    path = os.path.join(workdir, "decode-%d.raw" % len(raw))
    with open(path, "wb") as f:
        f.write(raw)
    wav = path + ".wav"
    out = subprocess.run([h.tool_path("fdv_demod"), "--in", path, "--mode", "700D",
                          "--speech-out", wav], check=True, stdout=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, timeout=300).stdout.decode()
    result = {"messages": [], "output": out}
    for line in out.splitlines():
        key, _, value = line.partition(": ")
        if key == "message":
            result["messages"].append(value)
        elif key == "text":
            result["text"] = value
        elif key in ("frames", "sync_frames", "speech_samples"):
            result[key] = int(value)
    result["speech"] = speech_samples(wav)
    return result


def envelope(samples, window=160):
    """RMS of each window of 20 ms at 8 kHz."""
    out = []
    for i in range(0, len(samples) - window + 1, window):
        out.append(math.sqrt(sum(v * v for v in samples[i:i + window]) / window))
    return out


def best_match(reference, signal):
    """(highest correlation coefficient of the reference envelope with an
    equally long stretch of the signal envelope, window index of it)."""
    n = len(reference)
    ref_mean = sum(reference) / n
    ref = [v - ref_mean for v in reference]
    ref_norm = math.sqrt(sum(v * v for v in ref))
    best = (-1.0, None)
    for lag in range(0, len(signal) - n + 1):
        part = signal[lag:lag + n]
        mean = sum(part) / n
        dev = [v - mean for v in part]
        norm = math.sqrt(sum(v * v for v in dev))
        if norm == 0 or ref_norm == 0:
            continue
        r = sum(a * b for a, b in zip(ref, dev)) / (ref_norm * norm)
        if r > best[0]:
            best = (r, lag)
    return best


def rms(samples):
    return math.sqrt(sum(v * v for v in samples) / len(samples)) if samples else 0.0


# ---------------------------------------------------------------- station


def statuses(text, start=0):
    """(state, trig, rcd) of every -v status line in text from offset start."""
    return [(m.group("state"), int(m.group("trig")), int(m.group("rcd")))
            for m in STATUS.finditer(text, start)]


def wait_ticks(station, count, start):
    """Waits for count status lines after offset start; returns the offset
    after the last one."""
    end = start
    for _ in range(count):
        end = station.wait_stderr(STATUS, start=end, timeout=60).end()
    return end


class Rig:
    """A station on a simulated radio in its own StationNet, with a
    GatedFeeder on its capture pipe (and a PacedSink when paced_tx)."""

    def __init__(self, args, speed=4.0, paced_tx=False, binary=None, extra_env=None):
        self.stack = contextlib.ExitStack()
        try:
            self.net = self.stack.enter_context(StationNet())
            self.radio = self.stack.enter_context(h.SimRadio(rx_fifo=True))
            self.sink = self.stack.enter_context(PacedSink(self.radio)) if paced_tx else None
            self.feeder = self.stack.enter_context(GatedFeeder(self.radio, speed=speed))
            dev = self.radio.device_index()
            self.station = self.stack.enter_context(h.Station(
                ["--dev", str(dev)] + list(args), radio=self.radio, wrap=self.net.wrap,
                port_lock=False, binary=binary, env=self.radio.env(**(extra_env or {}))))
        except BaseException:
            self.stack.close()
            raise

    def tx_bytes(self):
        return self.sink.data() if self.sink else self.radio.tx_bytes()

    def stop(self, testcase):
        """SIGINT, with capture audio still flowing so that the pass under way
        ends; the station must return 0."""
        self.feeder.release()
        self.station.interrupt()
        rc = self.station.wait(60)
        testcase.assertEqual(rc, 0, self.station.stderr_text[-3000:])

    def close(self):
        self.stack.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def make_beacon(workdir, seconds):
    """A beacon file of other speech than the test's network audio, long
    enough for the text channel to carry a whole message (three characters
    a second)."""
    path = os.path.join(workdir, "beacon.wav")
    write_wav(path, speech_samples(BEACON_SPEECH, seconds))
    return path


@contextlib.contextmanager
def network_audio_rig(test, workdir, beacon_seconds, call=CALL, extra=()):
    """A station paced at real time (-v, no timed ident) with a beacon file
    of beacon_seconds, ready for network audio: yields the rig, a socket of
    the monitoring host, where its stderr stood one tick after the listener
    came up, and the beacon file's path."""
    beacon = make_beacon(workdir, beacon_seconds)
    args = ["-v", "-i", "--txfilename", beacon, "--callsign", call] + list(extra)
    with Rig(args, speed=1.0, paced_tx=True) as rig:
        st = rig.station
        sender = rig.net.socket(REPORT_HOST)
        test.addCleanup(sender.close)
        start = wait_ticks(st, 1, st.wait_stderr(WAITING).end())
        yield rig, sender, start, beacon


def recordings(directory):
    return sorted(glob.glob(os.path.join(directory, "*_from_radio.wav")))


# ---------------------------------------------------------------- tests

MISSING_BEACON = "/nonexistent/kestrel-no-beacon.wav"
NO_BEACON_LINE = "Couldn't open: " + MISSING_BEACON
RECORD_LINE = "Next signal to sync will be recorded regardless of txt msg"
DROPPED_LINE = "udp listener: dropped %d datagram(s) from hosts other than " + REPORT_HOST
DROPPED = re.compile(r"^udp listener: dropped (\d+) datagram\(s\) from hosts other than %s$"
                     % re.escape(REPORT_HOST), re.M)

AUDIO_LINE = ("udp listener: network audio: %d datagram(s), %d samples queued, 0 lost (queue full), "
              "%d end(s) of audio")

# Each row: label, [(sender host, payload), ...] sent in one go, the
# listener's lines for them (without its "waiting" lines; network audio is
# counted in one line when it has been quiet for a second), whether the
# station is held between two passes while they arrive, and what follows:
# "trig" = triggered becomes 1, "tx" = a transmission starts at the next
# tick, None = nothing changes.
AUDIO = list(range(-160, 160))
DATAGRAM_ROWS = [
    ("another host: trigger", [(OTHER_HOST, b"trigger")],
     [DROPPED_LINE % 1], False, None),
    ("another host: audio", [(OTHER_HOST, audio_datagram(AUDIO))],
     [DROPPED_LINE % 1], False, None),
    # the buffer still holds the other host's "AA" and count 320 here
    ("AA, 2 bytes", [(REPORT_HOST, b"AA")],
     ["received 2 bytes", "txt: AA"], False, None),
    ("AA, 3 bytes", [(REPORT_HOST, b"AA@")],
     ["received 3 bytes", "txt: AA@"], False, None),
    ("trigger with a line feed", [(REPORT_HOST, b"trigger\n")],
     ["received 8 bytes", "txt: trigger\\n"], False, None),
    ("TRIGGER", [(REPORT_HOST, b"TRIGGER")],
     ["received 7 bytes", "txt: TRIGGER"], False, None),
    ("record any", [(REPORT_HOST, b"record any")],
     ["received 10 bytes", "txt: record any"], False, None),
    ("1 byte", [(REPORT_HOST, b"t")],
     ["received 1 bytes", "txt: t"], False, None),
    ("20 bytes of text", [(REPORT_HOST, b"trigger trigger trig")],
     ["received 20 bytes"], False, None),
    ("20 bytes: trigger and NULs", [(REPORT_HOST, b"trigger" + bytes(13))],
     ["received 20 bytes"], False, None),
    ("end of audio alone", [(REPORT_HOST, b"AA\0\0")],
     [AUDIO_LINE % (1, 0, 1)], False, None),
    ("19 bytes: trigger and NULs", [(REPORT_HOST, b"trigger" + bytes(12))],
     ["received 19 bytes", "txt: trigger", "Now triggered"], False, "trig"),
    ("recordany", [(REPORT_HOST, b"recordany")],
     ["received 9 bytes", "txt: recordany", RECORD_LINE], False, None),
    ("audio 644 bytes, count 320", [(REPORT_HOST, audio_datagram(AUDIO))],
     [AUDIO_LINE % (1, 320, 0)], False, "tx"),
    ("trigger", [(REPORT_HOST, b"trigger")],
     ["received 7 bytes", "txt: trigger", "Now triggered"], False, "trig"),
    ("audio 645 bytes", [(REPORT_HOST, audio_datagram(AUDIO) + b"\x7f")],
     [AUDIO_LINE % (1, 320, 0)], False, "tx"),
    ("audio sent as 3000 bytes", [(REPORT_HOST, audio_datagram(list(range(1498))))],
     [AUDIO_LINE % (1, 1022, 0)], False, "tx"),
    ("audio 34 bytes, count 15", [(REPORT_HOST, audio_datagram(AUDIO[:15]))],
     [AUDIO_LINE % (1, 15, 0)], False, "tx"),
    ("audio, then end of audio (4 bytes)",
     [(REPORT_HOST, audio_datagram(AUDIO)), (REPORT_HOST, b"AA\0\0")],
     [AUDIO_LINE % (2, 320, 1)], True, None),
    ("audio, then count 14",
     [(REPORT_HOST, audio_datagram(AUDIO)), (REPORT_HOST, audio_datagram(AUDIO, count=14))],
     [AUDIO_LINE % (2, 320, 1)], True, None),
    ("audio, then count -1",
     [(REPORT_HOST, audio_datagram(AUDIO)), (REPORT_HOST, audio_datagram(AUDIO, count=-1))],
     [AUDIO_LINE % (2, 320, 1)], True, None),
    ("end of audio, then audio",
     [(REPORT_HOST, b"AA\0\0"), (REPORT_HOST, audio_datagram(AUDIO))],
     [AUDIO_LINE % (2, 320, 1)], True, "tx"),
]


def listener_lines(text):
    """The listener's own lines: without the main thread's status lines and
    beacon-file complaints, and without the listener's "waiting" lines."""
    return [l for l in text.split("\n")
            if not STATUS.match(l) and NO_BEACON_LINE not in l and l != WAITING]


class DatagramTableTest(unittest.TestCase):
    """One station (no beacon file, so each transmission start shows as one
    complaint about it and the transmission ends with the network audio),
    the rows of DATAGRAM_ROWS in order.  Flags are read from the -v status
    lines: the second status line after a datagram was handled was made
    after the listener's store, and a transmission that datagram caused
    started at the first of those ticks."""

    def test_datagram_table(self):
        with Rig(["-v", "-i", "--txfilename", MISSING_BEACON, "--callsign", CALL]) as rig:
            st = rig.station
            senders = {host: rig.net.socket(host) for host in (REPORT_HOST, OTHER_HOST)}
            self.addCleanup(lambda: [s.close() for s in senders.values()])
            pos = st.wait_stderr(WAITING).end()
            pos = wait_ticks(st, 1, pos)
            self.assertEqual(statuses(st.stderr_text)[-1], ("Rx Idle", 0, 1))
            trig = 0
            outcomes = []
            for label, datagrams, lines, held, effect in DATAGRAM_ROWS:
                with self.subTest(row=label):
                    if held:
                        rig.feeder.hold(st)
                    mark = len(st.stderr_text)
                    for host, payload in datagrams:
                        senders[host].sendto(payload, (REPORT_HOST, PORT))
                    # a "waiting" line after each command, and after the
                    # network audio's count
                    audio = [p for host, p in datagrams if host == REPORT_HOST and len(p) >= 4 and p[:2] == b"AA"]
                    end = mark
                    for _ in range(len(datagrams) - len(audio) + (1 if audio else 0)):
                        end = st.wait_stderr(WAITING, start=end).end()
                    got = listener_lines(st.stderr_text[mark:end])
                    # the window may open on the end of a line written just
                    # before it: that leaves an empty first element
                    if got[:1] == [""]:
                        got = got[1:]
                    if held:
                        rig.feeder.release()
                    after = wait_ticks(st, 2, end)
                    window = st.stderr_text[mark:after]
                    starts = window.count(NO_BEACON_LINE)
                    state, trig_now, rcd = statuses(window)[-1]
                    trig = 1 if effect == "trig" else (0 if effect == "tx" else trig)
                    outcomes.append((label, got, starts, state, trig_now))
                    self.assertEqual(got, lines)
                    self.assertEqual(starts > 0, effect == "tx", window)
                    self.assertEqual(state, "Rx Idle", window)
                    self.assertEqual(trig_now, trig, window)
                    self.assertEqual(rcd, 1, window)
            rig.stop(self)
            for row in outcomes:
                print("%-36s %-60r tx starts %d, %s, trig %d" % row)
            self.assertGreater(len(rig.tx_bytes()), 0, "the transmissions wrote nothing")


class FloodTest(unittest.TestCase):
    def test_flood_from_another_host_is_counted_not_logged(self):
        """20,000 datagrams a second from another host for 3 s: at most one
        summary line per second, whose counts add up to what arrived, the log
        stays small, and the monitoring host is still obeyed meanwhile."""
        with Rig(["-v", "-i", "--txfilename", MISSING_BEACON]) as rig:
            st = rig.station
            own = rig.net.socket(REPORT_HOST)
            other = rig.net.socket(OTHER_HOST)
            self.addCleanup(own.close)
            self.addCleanup(other.close)
            mark = st.wait_stderr(WAITING).end()
            sent = 0
            start = time.monotonic()
            while time.monotonic() - start < 3.0:
                due = int((time.monotonic() - start) * 20000)
                while sent < due:
                    other.sendto(b"trigger", (REPORT_HOST, PORT))
                    sent += 1
                # in the flood's second half, as a monitoring host repeats a
                # command it sees no answer to: the socket's queue, full of
                # the flood while a busy machine keeps the listener waiting,
                # drops what arrives meanwhile, whoever sent it
                if sent > 30000 and (sent - 30000) % 1000 < 20:
                    own.sendto(b"recordany", (REPORT_HOST, PORT))
                time.sleep(0.001)
            flood_time = time.monotonic() - start
            st.wait_stderr(RECORD_LINE, start=mark)
            # the last count comes out after a second without datagrams
            time.sleep(2.5)
            err = st.stderr_text[mark:]
            rig.stop(self)
        counts = [int(n) for n in DROPPED.findall(err)]
        print("%d datagrams in %.1f s: %d summary lines, %d counted, %d bytes of log"
              % (sent, flood_time, len(counts), sum(counts), len(err)))
        self.assertGreater(sent, 50000)
        self.assertLessEqual(len(counts), flood_time + 3)
        self.assertLessEqual(sum(counts), sent)
        # the kernel may drop some of a flood; the listener must count the rest
        self.assertGreater(sum(counts), sent // 2)
        self.assertNotIn("txt: trigger", err)
        self.assertNotIn("Now triggered", err)
        self.assertLess(len(err), 20000)


class NoListenerTest(unittest.TestCase):
    def test_bind_failed_station_runs_on(self):
        """Another program holds 127.0.0.1:21234: the listener says "bind
        failed" and ends; the station runs on, its end-of-over report still
        goes out (to that program) and Ctrl-C ends it with 0."""
        with StationNet() as net:
            taken = net.socket(REPORT_HOST, PORT)
            self.addCleanup(taken.close)
            with h.SimRadio(rx_fifo=True) as radio, GatedFeeder(radio, speed=4.0) as feeder:
                st = h.Station(["--dev", str(radio.device_index()), "-v", "-i"], radio=radio,
                               wrap=net.wrap, port_lock=False)
                with st:
                    pos = wait_ticks(st, 3, st.wait_stderr("bind failed").end())
                    feeder.queue(fdv_signal("hello\\r", 4))
                    feeder.queue(h.silence(3))
                    taken.settimeout(60)
                    while True:
                        data, _ = taken.recvfrom(4096)
                        if data[:2] == b"AC":
                            break
                    self.assertEqual(data, b"AC" + bytes(14))
                    wait_ticks(st, 2, len(st.stderr_text))
                    self.assertTrue(st.alive())
                    st.interrupt()
                    self.assertEqual(st.wait(60), 0, st.stderr_text[-2000:])
                    err = st.stderr_text
                    self.assertNotIn(WAITING, err)
                    self.assertNotIn("received", err)
                    self.assertIn("Rx Sync", err[pos:])

    def test_no_listener_with_u_0(self):
        """-u 0: nothing listens, so a "trigger" from the report host
        changes nothing."""
        with Rig(["-v", "-i", "-u", "0"]) as rig:
            sender = rig.net.socket(REPORT_HOST)
            self.addCleanup(sender.close)
            mark = wait_ticks(rig.station, 1, 0)
            sender.sendto(b"trigger", (REPORT_HOST, PORT))
            end = wait_ticks(rig.station, 3, mark)
            self.assertEqual(statuses(rig.station.stderr_text[:end], mark)[-1], ("Rx Idle", 0, 1))
            rig.stop(self)
            err = rig.station.stderr_text
            self.assertNotIn("udp listener", err)
            self.assertNotIn("received", err)


class RemoteMonitorTest(unittest.TestCase):
    STATION = "169.254.77.1"
    MONITOR = "169.254.77.2"

    def test_remote_host_sending_from_the_report_port_number(self):
        """The monitoring host on another machine (a namespace of its own,
        joined to the station's by a veth pair): reports come out to it, and
        its commands are obeyed also when it sends them from the port number
        that the station's own report socket has on the station's machine,
        because the station's own reports can never come from the other
        host's address."""
        with StationNet() as here, StationNet() as there:
            if not (here.isolated and there.isolated):
                self.skipTest("needs network namespaces (root)")
            here.link(there, self.STATION, self.MONITOR)
            catcher = there.socket(self.MONITOR, PORT)
            self.addCleanup(catcher.close)
            with h.SimRadio(rx_fifo=True) as radio, GatedFeeder(radio, speed=4.0) as feeder:
                args = ["--dev", str(radio.device_index()), "-v", "-i", "--ip_address", self.MONITOR]
                with h.Station(args, radio=radio, wrap=here.wrap, port_lock=False) as st:
                    st.wait_stderr(WAITING)
                    feeder.queue(fdv_signal("hello\\r", 4) + h.silence(3))
                    catcher.settimeout(60)
                    data, sender = catcher.recvfrom(4096)
                    while data[:2] != b"AC":
                        data, sender = catcher.recvfrom(4096)
                    self.assertEqual(sender[0], self.STATION)
                    report_port = sender[1]
                    same_port = there.socket(self.MONITOR, report_port)
                    self.addCleanup(same_port.close)
                    for sock, text in ((catcher, b"recordany"), (same_port, b"trigger")):
                        mark = len(st.stderr_text)
                        sock.sendto(text, (self.STATION, PORT))
                        end = st.wait_stderr(WAITING, start=mark).end()
                        want = {b"recordany": ["received 9 bytes", "txt: recordany", RECORD_LINE],
                                b"trigger": ["received 7 bytes", "txt: trigger", "Now triggered"]}
                        self.assertEqual(listener_lines(st.stderr_text[mark:end]), want[text],
                                         "sent from port %d" % sock.getsockname()[1])
                    st.interrupt()
                    self.assertEqual(st.wait(60), 0)


class CommandsDuringOversTest(unittest.TestCase):
    """The commands on real overs whose text (hello) carries no trigger word."""

    def test_trigger_mid_over_is_answered(self):
        over = fdv_signal("hello\\r", 10, lead=0.5, tail=0.0)
        first = len(over) * 60 // 100 // 30720 * 30720  # some 6 s in: in sync
        for send in (True, False):
            with self.subTest(trigger_sent=send), tempfile.TemporaryDirectory() as work:
                beacon = make_beacon(work, 10)
                args = ["-v", "-i", "--txfilename", beacon, "--callsign", CALL,
                        "--wavefilewritepath", work]
                with Rig(args, speed=4.0) as rig:
                    st = rig.station
                    sender = rig.net.socket(REPORT_HOST)
                    self.addCleanup(sender.close)
                    st.wait_stderr(WAITING)
                    rig.feeder.queue(over[:first])
                    rig.feeder.hold(st)
                    self.assertEqual(statuses(st.stderr_text)[-1][:2], ("Rx Sync", 0))
                    mark = len(st.stderr_text)
                    if send:
                        sender.sendto(b"trigger", (REPORT_HOST, PORT))
                        st.wait_stderr("Now triggered", start=mark)
                    rig.feeder.queue(over[first:] + h.silence(8))
                    rig.feeder.hold(st)
                    err = st.stderr_text
                    rig.stop(self)
                    tx = rig.tx_bytes()
                    if not send:
                        self.assertNotIn("TX txtMsg", err)
                        self.assertEqual(len(tx), 0)
                        self.assertEqual(statuses(err)[-1][:2], ("Rx Idle", 0))
                        continue
                    m = re.search(r"TX txtMsg: (SNR: -?\d+\.\d BER: \d\.\d{3} de %s)\r\n" % CALL, err)
                    self.assertIsNotNone(m, err[-3000:])
                    replayed = re.search(r"== Done Parrot send! (\d+) ", err[m.end():])
                    self.assertIsNotNone(replayed, err[-3000:])
                    self.assertGreater(int(replayed.group(1)), 0, "nothing replayed")
                    self.assertEqual(statuses(err)[-1][:2], ("Rx Idle", 0))
                    answer = decode_tx(tx, work)
                    print("answer: %d frames, text %r" % (answer["frames"], answer.get("text")))
                    self.assertIn(m.group(1), answer["messages"], answer["output"])
                    self.assertNotIn("hello", answer.get("text", ""))
                    self.assertGreater(rms(answer["speech"]), 100)

    def test_recordany_records_the_next_over(self):
        over = fdv_signal("hello\\r", 5)
        for send in (True, False):
            with self.subTest(recordany_sent=send), tempfile.TemporaryDirectory() as work:
                args = ["-v", "-i", "--wavefilewritepath", work]
                with Rig(args, speed=2.0) as rig:
                    st = rig.station
                    sender = rig.net.socket(REPORT_HOST)
                    self.addCleanup(sender.close)
                    st.wait_stderr(WAITING)
                    rig.feeder.queue(over + h.silence(6))
                    rig.feeder.hold(st)
                    # the first over after start-up is recorded, whatever its text
                    self.assertEqual(len(recordings(work)), 1)
                    self.assertEqual(statuses(st.stderr_text)[-1], ("Rx Idle", 0, 0))
                    mark = len(st.stderr_text)
                    if send:
                        sender.sendto(b"recordany", (REPORT_HOST, PORT))
                        st.wait_stderr(RECORD_LINE, start=mark)
                    rig.feeder.release()
                    end = wait_ticks(st, 2, mark)
                    self.assertEqual(statuses(st.stderr_text[:end], mark)[-1],
                                     ("Rx Idle", 0, 1 if send else 0))
                    rig.feeder.queue(over + h.silence(6))
                    rig.feeder.hold(st)
                    self.assertEqual(len(recordings(work)), 2 if send else 1, st.stderr_text[mark:])
                    self.assertEqual(statuses(st.stderr_text)[-1], ("Rx Idle", 0, 0))
                    self.assertIn("Rx Sync", st.stderr_text[mark:])
                    rig.stop(self)


if __name__ == "__main__":
    unittest.main()
