"""kestrel-monitor, the monitoring host's program, from the outside.

On loopback (any user, port 21234 under the harness's port lock): its command
line errors, the reports of a stand-in station turned into WAV files and
lines, and what it sends (commands, paced network audio, the end of audio).

End to end (root only): the real station on the simulated transceiver and the
monitor, each in a network namespace of its own, joined by a veth pair with
link-local addresses, both on port 21234: speech that the monitor sends goes on
the air, and the speech of a triggered over arrives at the monitor as a WAV
file."""

import glob
import itertools
import math
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import wave

import harness as h

SHORT_SPEECH = h.speech_path("short")
LONG_SPEECH = h.speech_path("over")
PORT = h.REPORT_PORT
BLOCK = 320
END_OF_AUDIO = b"AA\x00\x00"
FILE_NAME = re.compile(r"^\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d_monitor(-\d+)?\.wav$")
OVER_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (end of over|receive timeout)"
                       r"(?:: (\S+), (\d+\.\d\d) s of speech|, no speech)$", re.M)


def monitor_path():
    """kestrel-monitor beside the station binary: $KESTREL_MONITOR, else the
    build directory of $KESTREL."""
    return os.environ.get("KESTREL_MONITOR") or os.path.join(
        os.path.dirname(os.path.abspath(h.kestrel_path())), "kestrel-monitor")


def wait_until(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("no %s after %.0f s" % (what, timeout))
        time.sleep(0.02)


def run_monitor(args, timeout=30):
    return h.run_kestrel(args, binary=monitor_path(), timeout=timeout)


def start_monitor(args, cwd, wrap=None, port_lock=True):
    """The monitor as a running process (harness Station: output gathered,
    killed by pid on close)."""
    return h.Station(args, binary=monitor_path(), cwd=cwd, env=dict(os.environ),
                     wrap=wrap, port_lock=port_lock)


# ---------------------------------------------------------------- audio helpers


def read_wav(path):
    """(samples of the first channel, rate, channels, sample width)."""
    with wave.open(path) as w:
        n, ch, width, rate = w.getnframes(), w.getnchannels(), w.getsampwidth(), w.getframerate()
        data = w.readframes(n)
    samples = list(struct.unpack("<%dh" % (len(data) // 2), data))[::ch] if width == 2 else []
    return samples, rate, ch, width


def rms(samples):
    return math.sqrt(sum(v * v for v in samples) / len(samples)) if samples else 0.0


def envelope(samples, frame=160):
    """Log energy per 20 ms at 8 kHz."""
    return [math.log10(1.0 + sum(v * v for v in samples[i:i + frame]) / frame)
            for i in range(0, len(samples) - frame + 1, frame)]


def best_correlation(window, reference):
    """Highest normalised correlation of window with any stretch of reference."""
    n = len(window)
    mean = sum(window) / n
    w = [v - mean for v in window]
    wn = math.sqrt(sum(v * v for v in w))
    best = -1.0
    for lag in range(len(reference) - n + 1):
        seg = reference[lag:lag + n]
        m = sum(seg) / n
        s = [v - m for v in seg]
        sn = math.sqrt(sum(v * v for v in s))
        if wn and sn:
            best = max(best, sum(a * b for a, b in zip(w, s)) / (wn * sn))
    return best


def window_likeness(decoded, original):
    """For each 3-second window of decoded, the best envelope correlation
    with the original speech (which repeats). Decoded FreeDV speech of the
    same words scores about 0.9; other speech or noise 0.7 or less."""
    ref = envelope(original)
    ref = ref + ref
    env = envelope(decoded)
    width = 150
    return [best_correlation(env[i:i + width], ref) for i in range(0, len(env) - width + 1, width)]


def correlation(a, b, max_lag):
    """Highest normalised correlation of a and b at lags up to max_lag."""
    def norm(x):
        return math.sqrt(sum(v * v for v in x))
    best = -1.0
    for lag in range(-max_lag, max_lag + 1):
        x = a[max(lag, 0):]
        y = b[max(-lag, 0):]
        n = min(len(x), len(y))
        x, y = x[:n], y[:n]
        if norm(x) and norm(y):
            best = max(best, sum(p * q for p, q in zip(x, y)) / (norm(x) * norm(y)))
    return best


def sox(*args):
    subprocess.run(["sox", "-q"] + list(args), check=True, stdin=subprocess.DEVNULL)


def audio_datagram(samples, count=None):
    count = len(samples) if count is None else count
    return b"AA" + struct.pack("<h%dh" % len(samples), count, *samples)


def unpack_audio(datagrams):
    """Samples carried by network-audio datagrams, in order."""
    out = []
    for d in datagrams:
        (count,) = struct.unpack("<h", d[2:4])
        out += struct.unpack("<%dh" % count, d[4:4 + 2 * count])
    return out


# ---------------------------------------------------------------- loopback


class CommandLine(unittest.TestCase):
    """Mistakes end with one line on stderr and status 2 (command line) or 1
    (a file that cannot be sent), before any port is taken."""

    def test_help(self):
        rc, out, err = run_monitor(["--help"])
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("usage: kestrel-monitor [OPTIONS]\n"), out)
        for option in ("--outdir", "--station", "--trigger", "--recordany", "--send",
                       "--bind", "--overs", "--no-listen", "--verbose", "--help"):
            self.assertIn(option, out)

    def test_mistakes(self):
        scratch = tempfile.mkdtemp(prefix="kestrel-mon-")
        self.addCleanup(shutil.rmtree, scratch, True)
        not_audio = os.path.join(scratch, "notes.txt")
        with open(not_audio, "w") as f:
            f.write("not a sound file\n")
        missing = os.path.join(scratch, "missing")
        cases = [
            (["--bogus"], 2, r"unknown.*--bogus"),
            (["-Q"], 2, r"unknown option -Q"),
            (["--send"], 2, r"--send needs an argument"),
            (["--trigger"], 2, r"--trigger, --recordany and --send need --station"),
            (["--station", "1.2.3"], 2, r"--station needs a dotted IPv4 address.*1\.2\.3"),
            (["--bind", "localhost"], 2, r"--bind needs a dotted IPv4 address"),
            (["--outdir", missing], 2, r"--outdir .*missing"),
            (["--overs", "0"], 2, r"--overs needs a whole number"),
            (["-x"], 2, r"--no-listen needs something to send"),
            (["stray"], 2, r"unexpected argument: stray"),
            (["--station", "127.0.0.1", "-x", "--send", missing], 1, r"cannot send .*missing"),
            (["--station", "127.0.0.1", "-x", "--send", not_audio], 1, r"cannot send .*notes\.txt"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                rc, out, err = run_monitor(args)
                self.assertEqual(rc, status, err)
                self.assertEqual(out, "")
                self.assertEqual(err.count("\n"), 1, err)
                self.assertRegex(err, r"^kestrel-monitor: " + message)


    def test_port_taken(self):
        """On the station's own host its command listener holds the port:
        one line that says why and what to do, status 1."""
        with h.port_lock(), socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
            holder.bind(("127.0.0.8", PORT))
            rc, out, err = run_monitor(["--bind", "127.0.0.8"])
        self.assertEqual(rc, 1, err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertRegex(err, r"^kestrel-monitor: cannot listen on 127\.0\.0\.8:21234: Address already in use "
                              r"\(a station's command listener .*run kestrel-monitor on the monitoring host, "
                              r"start the station here with -u 0, or only send with --no-listen\)$")


class FromStation(unittest.TestCase):
    """A stand-in station on 127.0.0.2 sends reports to the monitor; a host
    that is not the station sends too."""

    def test_reports_become_files_and_lines(self):
        outdir = tempfile.mkdtemp(prefix="kestrel-mon-out-")
        self.addCleanup(shutil.rmtree, outdir, True)
        rng = random.Random(5)
        over1 = [[rng.randint(-32768, 32767) for _ in range(n)] for n in (1280, 1280, 640)]
        over2 = [[rng.randint(-32768, 32767) for _ in range(n)] for n in (1280, 200)]
        with h.port_lock():
            station = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(station.close)
            self.addCleanup(stranger.close)
            station.bind(("127.0.0.2", 0))
            stranger.bind(("127.0.0.3", 0))
            mon = start_monitor(["--outdir", outdir, "--station", "127.0.0.2", "--bind", "127.0.0.1",
                                 "--overs", "2"], cwd=outdir)
            self.addCleanup(mon.close)
            mon.wait_stdout("listening on 127.0.0.1:21234, speech files go to " + outdir)
            to = ("127.0.0.1", PORT)
            events = ([audio_datagram(s) for s in over1]
                      # a count field larger than the datagram: only what it carries
                      + [audio_datagram(over1[-1][:10], count=500)]
                      + [b"AC" + bytes(14)]
                      + [audio_datagram(s) for s in over2]
                      + [b"AB" + bytes(14), b"AC" + bytes(14)])
            stranger.sendto(audio_datagram(over2[0]), to)
            stranger.sendto(b"AC" + bytes(14), to)
            for d in events:
                station.sendto(d, to)
            self.assertEqual(mon.wait(30), 0, mon.stderr_text)

        lines = OVER_LINE.findall(mon.stdout_text)
        self.assertEqual([l[0] for l in lines], ["end of over", "receive timeout", "end of over"],
                         mon.stdout_text)
        expected = [sum(over1, []) + over1[-1][:10], sum(over2, [])]
        files = [lines[0][1], lines[1][1]]
        self.assertEqual(lines[2][1:], ("", ""), "the last over had no speech")
        self.assertEqual(sorted(os.listdir(outdir)), sorted(os.path.basename(f) for f in files))
        for path, want, line in zip(files, expected, lines):
            self.assertEqual(os.path.dirname(path), outdir)
            self.assertRegex(os.path.basename(path), FILE_NAME)
            samples, rate, channels, width = read_wav(path)
            self.assertEqual((rate, channels, width), (8000, 1, 2))
            self.assertEqual(samples, want)
            self.assertEqual(line[2], "%.2f" % (len(want) / 8000.0))
        self.assertEqual(mon.stderr_text, "")


class ToStation(unittest.TestCase):
    """What the monitor sends, caught on 127.0.0.1:21234 where a station
    would listen."""

    def send_and_catch(self, args, bind, stop_after=None):
        """Runs the monitor, bound to the loopback address bind, against a
        catcher until the end of audio has arrived; returns the [(payload,
        sender)] that came from bind, and the monitor. stop_after: send
        SIGTERM once that many audio datagrams are in."""
        scratch = tempfile.mkdtemp(prefix="kestrel-mon-")
        self.addCleanup(shutil.rmtree, scratch, True)
        listening = "--no-listen" not in args
        with h.ReportCatcher("127.0.0.1") as catcher:
            mon = start_monitor(["--station", "127.0.0.1", "--outdir", scratch, "--bind", bind] + args,
                                cwd=scratch)
            self.addCleanup(mon.close)
            # A station of another test run may report to 127.0.0.1 meanwhile.
            def mine():
                return [(d, s) for d, s in catcher.received() if s[0] == bind]
            if stop_after is not None:
                wait_until(lambda: sum(d[:2] == b"AA" for d, _ in mine()) >= stop_after,
                           "%d audio datagrams" % stop_after)
                mon.terminate_with(signal.SIGTERM)
            wait_until(lambda: any(d == END_OF_AUDIO for d, _ in mine()), "end of audio", timeout=60)
            if listening and stop_after is None:
                mon.interrupt()  # a listening monitor runs until it is stopped
            self.assertEqual(mon.wait(30), 0, mon.stderr_text)
            arrivals = mine()
        self.assertEqual(mon.stderr_text, "")
        return arrivals, mon

    def test_commands_and_audio(self):
        """recordany, trigger, then the file in 320-sample blocks and the
        4-byte end of audio; a listening monitor sends from port 21234, a
        --no-listen one from any port. An 8 kHz mono file goes out unchanged;
        a 48 kHz stereo FLAC is mixed and resampled."""
        scratch = tempfile.mkdtemp(prefix="kestrel-mon-src-")
        self.addCleanup(shutil.rmtree, scratch, True)
        stereo = os.path.join(scratch, "short-48k-stereo.flac")
        sox("-M", SHORT_SPEECH, "-v", "0.5", SHORT_SPEECH, "-r", "48000", stereo)
        original, _, _, _ = read_wav(SHORT_SPEECH)
        cases = [
            ("listening, 8 kHz mono", ["--recordany", "--trigger", "--send", SHORT_SPEECH], "127.0.0.3"),
            ("no-listen, 48 kHz stereo", ["--no-listen", "--send", stereo], "127.0.0.4"),
        ]
        for name, args, bind in cases:
            with self.subTest(name):
                arrivals, mon = self.send_and_catch(args, bind=bind)
                payloads = [d for d, _ in arrivals]
                senders = {s for _, s in arrivals}
                self.assertEqual(len(senders), 1, senders)
                sender = senders.pop()
                listening = "--no-listen" not in args
                if listening:
                    self.assertEqual(sender, (bind, PORT))
                    self.assertEqual(payloads[:2], [b"recordany", b"trigger"])
                    self.assertIn("sent recordany to 127.0.0.1:21234\nsent trigger to 127.0.0.1:21234\n",
                                  mon.stdout_text)
                    payloads = payloads[2:]
                else:
                    self.assertNotEqual(sender[1], PORT)
                self.assertEqual(payloads[-1], END_OF_AUDIO)
                blocks = payloads[:-1]
                for d in blocks:
                    self.assertEqual(len(d), 4 + 2 * BLOCK)
                    self.assertEqual(d[:4], b"AA" + struct.pack("<h", BLOCK))
                self.assertIn("sending %s to 127.0.0.1:21234: %.2f s of speech\n"
                              % (args[-1], len(original) / 8000.0), mon.stdout_text)
                self.assertIn("%d datagrams of audio, then the end of audio\n" % len(blocks),
                              mon.stdout_text)
                samples = unpack_audio(blocks)
                if listening:
                    self.assertEqual(len(blocks), -(-len(original) // BLOCK))
                    self.assertEqual(samples[:len(original)], original)
                    self.assertEqual(samples[len(original):], [0] * (len(samples) - len(original)))
                else:
                    self.assertLessEqual(abs(len(blocks) - len(original) / BLOCK), 1)
                    # the mix of the full and the half-level channel: 0.75 of the original
                    self.assertGreater(correlation(samples, original, 20), 0.97)
                    self.assertAlmostEqual(rms(samples[:len(original)]) / rms(original), 0.75, delta=0.05)

    def test_paced_in_real_time(self):
        """The 75 blocks of a 3 s file are spread over its duration, not sent
        in a burst (a lower bound only: a slow machine can only be later)."""
        with h.ReportCatcher("127.0.0.1") as catcher:
            start = time.monotonic()
            rc, out, err = run_monitor(["--station", "127.0.0.1", "--bind", "127.0.0.5", "-x",
                                        "--send", SHORT_SPEECH])
            elapsed = time.monotonic() - start
            wait_until(lambda: len([1 for _, s in catcher.received() if s[0] == "127.0.0.5"]) >= 76,
                       "76 datagrams", timeout=5)
            got = [d for d, s in catcher.received() if s[0] == "127.0.0.5"]
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(got), 76)
        # the end of audio leaves 75 x 40 ms + 0.64 s after the first block
        self.assertGreaterEqual(elapsed, 0.95 * (75 * 0.040 + 0.64))

    def test_long_file_in_fixed_memory(self):
        """A 10-minute 48 kHz stereo WAV (110 MB) goes out a block at a
        time: sending starts before the file is read, and the monitor's
        memory stays small whatever the file's length."""
        scratch = tempfile.mkdtemp(prefix="kestrel-mon-long-")
        self.addCleanup(shutil.rmtree, scratch, True)
        long_wav = os.path.join(scratch, "ten-minutes.wav")
        sox("-n", "-r", "48000", "-c", "2", "-b", "16", long_wav, "synth", "600", "sine", "440", "gain", "-6")
        with h.ReportCatcher("127.0.0.1") as catcher:
            mon = start_monitor(["--station", "127.0.0.1", "--bind", "127.0.0.7", "--no-listen",
                                 "--send", long_wav], cwd=scratch)
            self.addCleanup(mon.close)
            wait_until(lambda: sum(s[0] == "127.0.0.7" for _, s in catcher.received()) >= 25,
                       "a second of audio", timeout=60)
            with open("/proc/%d/status" % mon.pid) as f:
                peak_kb = int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))
            mon.terminate_with(signal.SIGTERM)
            self.assertEqual(mon.wait(30), 0, mon.stderr_text)
            tone = unpack_audio([d for d, s in catcher.received() if s[0] == "127.0.0.7" and len(d) > 4])
        self.assertLess(peak_kb, 32 * 1024, "peak resident memory in kB")
        self.assertIn("sending %s to 127.0.0.1:21234: 600.00 s of speech\n" % long_wav, mon.stdout_text)
        # the tone, resampled: 0.5 of full scale, mixed from two equal channels
        self.assertAlmostEqual(rms(tone[400:]) / (0.5 * 32767 / math.sqrt(2)), 1.0, delta=0.05)

    def test_stop_while_sending(self):
        """SIGTERM in the middle of a 13.5 s file: the end of audio goes out
        at once and the monitor exits 0."""
        arrivals, mon = self.send_and_catch(["--no-listen", "--send", LONG_SPEECH], "127.0.0.6",
                                            stop_after=10)
        payloads = [d for d, _ in arrivals]
        self.assertEqual(payloads[-1], END_OF_AUDIO)
        self.assertLess(len(payloads) - 1, 13.5 / 0.040 / 2, "stopped long before the file's end")
        self.assertIn("stopped: sent the end of audio\n", mon.stdout_text)
        self.assertNotIn("then the end of audio", mon.stdout_text)


# ---------------------------------------------------------------- namespaces


class NamespacePair:
    """Two network namespaces joined by a veth pair: the station's
    169.254.77.1/30 and the monitor's 169.254.77.2/30 (root only). Removed
    with everything in them on close."""

    STATION_ADDR = "169.254.77.1"
    MONITOR_ADDR = "169.254.77.2"
    _serial = itertools.count()

    def __init__(self):
        tag = "%d-%d" % (os.getpid(), next(self._serial))
        self.station_ns = "kmon-st-" + tag
        self.monitor_ns = "kmon-mo-" + tag
        self._made = []
        try:
            self._setup(tag)
        except BaseException:
            self.close()
            raise

    def _ip(self, *args):
        subprocess.run(["ip"] + list(args), check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def _setup(self, tag):
        for ns in (self.station_ns, self.monitor_ns):
            self._ip("netns", "add", ns)
            self._made.append(ns)
        a, b = "kst%s" % tag[-8:].replace("-", ""), "kmo%s" % tag[-8:].replace("-", "")
        self._ip("link", "add", a, "netns", self.station_ns, "type", "veth", "peer", "name", b,
                 "netns", self.monitor_ns)
        for ns, dev, addr in ((self.station_ns, a, self.STATION_ADDR),
                              (self.monitor_ns, b, self.MONITOR_ADDR)):
            self._ip("-n", ns, "addr", "add", addr + "/30", "dev", dev)
            self._ip("-n", ns, "link", "set", dev, "up")
            self._ip("-n", ns, "link", "set", "lo", "up")

    def wrap(self, ns):
        """argv wrapper that runs a program in ns (ip netns exec execs it, so
        the pid stays the program's)."""
        return lambda argv: ["ip", "netns", "exec", ns] + list(argv)

    def close(self):
        for ns in self._made:
            subprocess.run(["ip", "netns", "del", ns], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._made = []


def demodulate(raw_path, mode, speech_out):
    """fdv_demod on 48 kHz stereo: (text, messages, speech samples)."""
    proc = subprocess.run([h.tool_path("fdv_demod"), "--in", raw_path, "--mode", mode,
                           "--speech-out", speech_out], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, check=True)
    out = proc.stdout.decode()
    text = re.search(r"^text: (.*)$", out, re.M).group(1)
    messages = re.findall(r"^message: (.*)$", out, re.M)
    samples, rate, _, _ = read_wav(speech_out)
    assert rate == 8000
    return text, messages, samples


@unittest.skipUnless(h.is_root(), "needs root for network namespaces")
@unittest.skipUnless(shutil.which("ip"), "needs ip (iproute2)")
class StationEndToEnd(unittest.TestCase):
    """The real station and the monitor on port 21234 each, in namespaces of
    their own; the station's --ip_address is the monitor's address."""

    CALL = "VK5MON"

    def setUp(self):
        self.net = NamespacePair()
        self.addCleanup(self.net.close)
        self.scratch = tempfile.mkdtemp(prefix="kestrel-e2e-mon-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def start_station(self, radio, extra):
        args = ["--dev", str(radio.device_index()), "-i", "--callsign", self.CALL,
                "--ip_address", NamespacePair.MONITOR_ADDR,
                "--txfilename", os.path.join(self.scratch, "no-beacon.wav")] + extra
        st = h.Station(args, radio=radio, wrap=self.net.wrap(self.net.station_ns), port_lock=False)
        self.addCleanup(st.close)
        st.wait_stderr(" Entering Main loop\n")
        st.wait_stderr("udp listener waiting on port 21234")
        return st

    def start_monitor(self, args):
        mon = start_monitor(args, cwd=self.scratch, wrap=self.net.wrap(self.net.monitor_ns),
                            port_lock=False)
        self.addCleanup(mon.close)
        if "-x" not in args:
            mon.wait_stdout("listening on 0.0.0.0:21234")
        return mon

    def test_speech_sent_by_the_monitor_goes_on_the_air(self):
        """The short speech five times over (15 s, made 16 kHz stereo so that the
        monitor mixes and resamples it), sent by the monitor, comes out of
        the station's transmitter as FreeDV, followed by the beacon file
        (other speech). The first stretch decodes to the monitor's words,
        and the text channel carries the ident: while network audio flows,
        each tick restarts the ident text, so it arrives whole during the
        beacon file."""
        speech = os.path.join(self.scratch, "short-x5.wav")
        sox(SHORT_SPEECH, "-r", "16000", "-c", "2", speech, "repeat", "4")
        original, _, _, _ = read_wav(SHORT_SPEECH)
        radio = h.SimRadio(rx_fifo=True, tx_fifo=True, tx_pace=True)
        self.addCleanup(radio.close)
        radio.feeder()
        st = self.start_station(radio, ["-v", "--txfilename", LONG_SPEECH])
        mon = self.start_monitor(["--station", NamespacePair.STATION_ADDR, "--send", speech,
                                  "--outdir", self.scratch])
        mon.wait_stdout("then the end of audio", timeout=60)
        mon.interrupt()
        self.assertEqual(mon.wait(), 0, mon.stderr_text)

        # The station took the monitor's datagrams (from its port 21234),
        # transmitted them and the beacon file, and was back to receiving.
        summary = re.compile(r"^udp listener: network audio: (\d+) datagram\(s\), (\d+) samples queued, "
                             r"(\d+) lost \(queue full\), (\d+) end\(s\) of audio$", re.M)
        end = st.wait_stderr(summary, timeout=10)
        while end.group(4) == "0":
            end = st.wait_stderr(summary, start=end.end(), timeout=10)
        st.wait_stderr("state: Rx Idle", start=end.end(), timeout=60)
        self.assertGreaterEqual(sum(int(m[0]) - int(m[3]) for m in summary.findall(st.stderr_text)), 370)
        st.interrupt()
        self.assertEqual(st.wait(), 0, st.stderr_text[-2000:])
        states = re.findall(r"^state: (Rx Idle|Rx Maybe Sync|Rx Sync|Rx Maybe UnSync|Tx) ",
                            st.stderr_text, re.M)
        runs = [k for k, _ in itertools.groupby(states)]
        self.assertEqual(runs, ["Rx Idle", "Tx", "Rx Idle"], "one transmission, as the ticks saw it")

        tx = os.path.join(self.scratch, "tx.raw")
        with open(tx, "wb") as f:
            f.write(radio.tx_bytes())
        text, messages, decoded = demodulate(tx, "700D", os.path.join(self.scratch, "tx.wav"))
        ident = "700E Test by %s" % self.CALL
        self.assertIn(ident + "\\r", text)
        self.assertTrue(any(m.endswith(ident) for m in messages), messages)
        beacon, _, _, _ = read_wav(LONG_SPEECH)
        self.assertGreater(len(decoded), 0.8 * (5 * len(original) + len(beacon)))
        # 3-second windows: the first holds the modem's sync, the next four
        # the monitor's speech, the rest the beacon file's.
        scores = window_likeness(decoded, original)
        self.assertGreater(min(scores[1:5]), 0.8, scores)
        self.assertLess(max(scores[6:]), 0.8, scores)
        print("\n  on the air: %.1f s of speech decoded (15.0 s sent, %.1f s beacon), text %r, "
              "likeness to the short speech per 3 s: %s" % (len(decoded) / 8000.0, len(beacon) / 8000.0, text,
                                                 " ".join("%.2f" % v for v in scores)))

    def test_triggered_over_arrives_at_the_monitor_as_a_wav(self):
        """An over with "M17 test" in its text: the station streams its
        speech from the trigger on; the monitor writes it to a WAV file that
        ends with the over, holds speech, and is sample for sample the tail
        (or the whole) of the station's own decoded-speech recording."""
        over = os.path.join(self.scratch, "over.raw")
        subprocess.run([h.tool_path("fdv_mod"), "--out", over, "--mode", "700D",
                        "--text", "M17 test\\r", "--speech", SHORT_SPEECH, "--seconds", "12"],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(over, "rb") as f:
            over_audio = f.read()
        recordings = os.path.join(self.scratch, "recordings")
        outdir = os.path.join(self.scratch, "monitor")
        os.mkdir(recordings)
        os.mkdir(outdir)
        radio = h.SimRadio(rx_fifo=True)
        self.addCleanup(radio.close)
        mon = self.start_monitor(["--station", NamespacePair.STATION_ADDR, "--outdir", outdir,
                                  "--overs", "1"])
        st = self.start_station(radio, ["--wavefilewritepath", recordings])
        radio.feeder(over_audio)
        self.assertEqual(mon.wait(60), 0, mon.stderr_text + st.stderr_text[-3000:])
        st.wait_stderr("TX txtMsg: SNR:", timeout=10)
        st.interrupt()
        self.assertEqual(st.wait(), 0, st.stderr_text[-2000:])

        lines = OVER_LINE.findall(mon.stdout_text)
        self.assertEqual(len(lines), 1, mon.stdout_text)
        kind, path, seconds = lines[0]
        self.assertEqual(kind, "end of over")
        self.assertRegex(os.path.basename(path), FILE_NAME)
        self.assertEqual(os.listdir(outdir), [os.path.basename(path)])
        samples, rate, channels, width = read_wav(path)
        self.assertEqual((rate, channels, width), (8000, 1, 2))
        self.assertEqual(seconds, "%.2f" % (len(samples) / 8000.0))
        self.assertGreater(len(samples), 8000, "at least a second of speech")
        level = rms(samples)
        self.assertGreater(level, 300, "speech, not silence")

        station_copy = glob.glob(os.path.join(recordings, "*_decoded_speech.wav"))
        self.assertEqual(len(station_copy), 1, os.listdir(recordings))
        recorded, _, _, _ = read_wav(station_copy[0])
        shorter, longer = sorted((samples, recorded), key=len)
        self.assertEqual(shorter, longer[len(longer) - len(shorter):],
                         "the monitor's speech is the station's decoded speech")
        print("\n  at the monitor: %s, %.2f s of speech, RMS %.0f; station recording %.2f s"
              % (os.path.basename(path), len(samples) / 8000.0, level, len(recorded) / 8000.0))


if __name__ == "__main__":
    unittest.main()
