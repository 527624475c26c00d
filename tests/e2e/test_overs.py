"""Overs through the real station on the simulated transceiver: a FreeDV
signal made by fdv_mod is the radio's capture file, the station (-v, -u 0,
Hamlib Dummy keying on a pty) records it, reports it on UDP and, when the
trigger word came in its text channel, answers; fdv_demod then reads the
answer from the playback file the way a listening station would.

Unpaced, the station runs through the capture file many times faster than
real time with its audio-time timers intact, so the tests wait on its
console lines (the -v status line comes once per second of audio) instead
of sleeping.  The helpers here are shared with test_overs_modes."""

import array
import collections
import contextlib
import errno
import functools
import io
import math
import os
import re
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import wave

import harness as h

CALL = "VK5TST"
# fdv_mod's default speech is speech/short.wav (3 s); the beacons say other words
BEACON = h.speech_path("ident")      # 3 s, mu-law
BEACON_LONG = h.speech_path("over")  # 13.5 s: room for a whole text

# bits per modem frame, bits per codec frame, speech samples and seconds per pass
Mode = collections.namedtuple("Mode", "modem_bits codec_bits speech dT")
MODES = {"700C": Mode(56, 28, 640, 0.08), "700D": Mode(112, 28, 1280, 0.16),
         "700E": Mode(56, 28, 640, 0.08)}

STAMP = r"\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d"
RECORDING = re.compile(r"^(%s(?:-\d+)?)_(from_radio\.wav|decoded_speech\.wav|rxData\.700C)$" % STAMP)
STATUS = re.compile(r"^state: (.+?)\s+peak:\s+(-?\d+)\s+sync: (\d+)\s+FECerr (-?\d+) "
                    r"metric: (\S+) SNR: (\S+) foff: (\S+) trig: (\d) rcd: (\d)(?: mode: \S+)?(?: call: \S+)?$", re.M)
Status = collections.namedtuple("Status", "state peak sync fecerr metric snr foff trig rcd")
REPORT_TEXT = re.compile(r"SNR: -?\d+\.\d BER: \d\.\d{3} de %s\\r" % CALL)
DONE = re.compile(r"\n== Done Parrot send! (\d+)  (\S*) ==\n")
IDLE_LINE = re.compile(r"^state: Rx Idle [^\n]*\n", re.M)
PTT = re.compile(r"^Kestrel: Setting rig PTT (ON|OFF)\.$", re.M)
END_OF_OVER = b"AC" + bytes(14)
RX_TIMEOUT = b"AB" + bytes(14)
CARD_BYTES_PER_S = h.CARD_RATE * 2 * h.SAMPLE_BYTES


@functools.lru_cache(maxsize=None)
def device():
    """Index of the simulated radio (the same for every standard layout)."""
    with h.SimRadio() as radio:
        return str(radio.device_index())


def make_signal(mode="700D", bits=False, **opts):
    """fdv_mod's signal as card audio (48 kHz stereo); with bits, also the
    payload bits of every modem frame it sent.  opts are fdv_mod options
    (gap_at=5 gives --gap-at 5)."""
    with tempfile.TemporaryDirectory(prefix="kestrel-sig-") as d:
        argv = [h.tool_path("fdv_mod"), "--out", "-", "--mode", mode]
        for key, value in opts.items():
            argv += ["--" + key.replace("_", "-"), str(value)]
        if bits:
            argv += ["--bits-out", os.path.join(d, "bits")]
        audio = subprocess.run(argv, check=True, stdout=subprocess.PIPE,
                               stdin=subprocess.DEVNULL).stdout
        if not bits:
            return audio
        with open(os.path.join(d, "bits"), "rb") as f:
            return audio, f.read()


def demod(raw, mode="700D", rate=h.CARD_RATE, channels=2, reliable=False):
    """fdv_demod on raw audio: its summary as a dict ("message" is the list
    of message lines, "callsign" that of callsigns read as reliable text when
    reliable is true), plus "bits" and "speech" (8 kHz samples)."""
    with tempfile.TemporaryDirectory(prefix="kestrel-demod-") as d:
        paths = {k: os.path.join(d, k) for k in ("in", "bits", "speech.wav")}
        with open(paths["in"], "wb") as f:
            f.write(raw)
        out = subprocess.run([h.tool_path("fdv_demod"), "--in", paths["in"], "--mode", mode,
                              "--rate", str(rate), "--channels", str(channels),
                              "--bits-out", paths["bits"], "--speech-out", paths["speech.wav"]]
                             + (["--reliable"] if reliable else []),
                             check=True, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL).stdout
        result = {"message": [], "callsign": []}
        for line in out.decode(errors="replace").splitlines():
            key, _, value = line.partition(": ")
            if key in ("message", "callsign"):
                result[key].append(value)
            else:
                result[key] = value
        with open(paths["bits"], "rb") as f:
            result["bits"] = f.read()
        with open(paths["speech.wav"], "rb") as f:
            result["speech"] = read_wav(f.read())[1]
    return result


def read_wav(data):
    """(channels, sample width, rate, compression) and the samples of a WAV."""
    with wave.open(io.BytesIO(data)) as w:
        params = (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getcomptype())
        samples = array.array("h", w.readframes(w.getnframes()))
    return params, samples


def audio_samples(path):
    """Any audio file sox reads, as 8 kHz mono 16-bit samples."""
    raw = subprocess.run(["sox", "-q", path, "-t", "raw", "-e", "signed-integer", "-b", "16",
                          "-L", "-c", "1", "-r", "8000", "-"], check=True,
                         stdout=subprocess.PIPE, stdin=subprocess.DEVNULL).stdout
    return array.array("h", raw)


def rms(samples):
    return math.sqrt(sum(v * v for v in samples) / len(samples)) if samples else 0.0


def envelope(samples, step=160):
    return [rms(samples[i:i + step]) for i in range(0, len(samples) - step + 1, step)]


def best_match(speech, reference_path):
    """Where the loudness contour of a reference file fits best in speech:
    (correlation, start in seconds), both at 8 kHz.  The decoder's delay
    can push the last part of the reference past the end of speech: at
    least 3/4 of it must overlap."""
    ref = envelope(audio_samples(reference_path))
    env = envelope(speech)

    def corr(a, b):
        b = b[:len(a)]
        ma, mb = sum(a) / len(a), sum(b) / len(b)
        num = sum((x - ma) * (y - mb) for x, y in zip(a, b))
        den = math.sqrt(sum((x - ma) ** 2 for x in a) * sum((y - mb) ** 2 for y in b))
        return num / den if den else 0.0

    return max((corr(env[lag:lag + len(ref)], ref), lag * 160 / 8000.0)
               for lag in range(len(env) - 3 * len(ref) // 4 + 1))


def spoken_match(speech, text):
    """Where `text`, as espeak-ng's own program says it (the voice and pace
    the station's synthesiser uses), fits best in speech: (correlation,
    start in seconds, length of the spoken text in seconds)."""
    with tempfile.TemporaryDirectory(prefix="kestrel-spoken-") as work:
        spoken = os.path.join(work, "spoken.wav")
        ref = os.path.join(work, "ref.wav")
        subprocess.run(["espeak-ng", "-v", "en", "-s", "160", "-w", spoken, text], check=True,
                       stdin=subprocess.DEVNULL)
        subprocess.run(["sox", spoken, "-r", "8000", "-c", "1", "-b", "16", ref], check=True,
                       stdin=subprocess.DEVNULL)
        length = len(audio_samples(ref)) / 8000.0
        corr, at = best_match(speech, ref)
    return corr, at, length


def frames(data, size):
    return [data[i:i + size] for i in range(0, len(data) - size + 1, size)]


def find_in_order(got, sent):
    """Positions in sent of the items of got, each searched after the last
    one found (speech repeats, so a frame can occur more than once)."""
    where, pos = [], 0
    for item in got:
        with contextlib.suppress(ValueError):
            pos = sent.index(item, pos) + 1
            where.append(pos - 1)
    return where


def pack_codec_frames(bits, codec_bits):
    """The packed codec frames of one modem frame's payload bits, MSB first,
    each padded to whole bytes (what the raw receive-data file holds)."""
    out = b""
    for i in range(0, len(bits), codec_bits):
        value = 0
        for b in bits[i:i + codec_bits]:
            value = value << 1 | b
        nbytes = (codec_bits + 7) // 8
        out += (value << (nbytes * 8 - codec_bits)).to_bytes(nbytes, "big")
    return out


def statuses(stderr):
    return [Status(*m.groups()) for m in STATUS.finditer(stderr)]


def speech_reports(reports):
    return [d for d in reports if d[:2] == b"AA"]


def wait_ticks(station, count, start=0):
    """Waits for count more status lines from offset start; returns the end."""
    for _ in range(count):
        start = station.wait_stderr(STATUS, start=start).end()
    return start


Over = collections.namedtuple("Over", "stderr stdout reports tx recdir files")


def report_catcher(timeout=120.0):
    """An open ReportCatcher.  A station started elsewhere without -u 0 (and
    so without the port lock) can hold the port for a moment: binding is
    tried again until it is free."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return h.ReportCatcher().open()
        except OSError as e:
            if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise
        time.sleep(0.2)


def udp_ports(pid):
    """Local ports of the UDP sockets a process holds (those that have one)."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        with contextlib.suppress(OSError):
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    return {s["port"] for s in h.udp_sockets(pid) if s["inode"] in inodes} - {0}


def drain_reports(catcher, ports):
    """What the catcher has received from the given ports so far (a station
    elsewhere may send reports to the same port).  A marker sent after the
    station has ended arrives after every earlier datagram."""
    marker = b"end-of-test-%d" % os.getpid()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(marker, catcher.address)
    catcher.wait_for(lambda d: d == marker, timeout=10)
    received = catcher.received()
    end = [d for d, _ in received].index(marker)
    return [d for d, (_, port) in received[:end] if port in ports]


def run_over(audio, args=(), until=("state: Rx Maybe UnSync", "state: Rx Idle"), ticks=0,
             beacon=BEACON, tail=h.RX_TAIL_SILENCE, recdir=None, cwd=None, wrap=None,
             timeout=h.DEFAULT_TIMEOUT):
    """Runs the station with audio as its capture file until the stderr
    patterns of until have appeared in turn and then ticks more status lines
    have; stops it with Ctrl-C.  Returns its stderr, stdout, the reports it
    sent, what it transmitted, its recording dir (a scratch one unless given)
    and {name: contents} of the files recorded there.  timeout is each
    pattern's wait (a station under valgrind takes many times as long)."""
    with contextlib.ExitStack() as stack:
        radio = stack.enter_context(h.SimRadio(rx_audio=audio, rx_tail_silence=tail))
        catcher = stack.enter_context(contextlib.closing(report_catcher()))
        pty = stack.enter_context(h.Pty())
        if recdir is None:
            recdir = stack.enter_context(tempfile.TemporaryDirectory(prefix="kestrel-rec-"))
        argv = ["-v", "--dev", device(), "-u", "0", "--callsign", CALL, "-c", pty.path,
                "-r", "1", "--txfilename", beacon, "--wavefilewritepath", recdir] + list(args)
        station = stack.enter_context(h.Station(argv, radio=radio, cwd=cwd, wrap=wrap))
        pos = 0
        for pattern in until:
            pos = station.wait_stderr(pattern, timeout=timeout, start=pos).end()
        # the last pattern may match a line's first words ("state: Tx"): Ctrl-C
        # waits for the rest of it, or the line is cut and read as no line
        if until and not station.stderr_text[:pos].endswith("\n"):
            pos = station.wait_stderr("\n", start=pos).end()
        wait_ticks(station, ticks, pos)
        ports = udp_ports(station.pid)
        station.interrupt()
        rc = station.wait()
        assert rc == 0, "station ended with %s after Ctrl-C:\n%s" % (rc, station.stderr_text)
        files = {}
        for name in os.listdir(recdir) if os.path.isdir(recdir) else ():
            # what a test planted there (a FIFO) is not read
            if not os.path.isfile(os.path.join(recdir, name)):
                continue
            with open(os.path.join(recdir, name), "rb") as f:
                files[name] = f.read()
        return Over(station.stderr_text, station.stdout_text, drain_reports(catcher, ports),
                    radio.tx_bytes(), recdir, files)


def recordings(files):
    """{time stamp: {kind: contents}} of the recording files."""
    sets = collections.defaultdict(dict)
    for name, data in files.items():
        m = RECORDING.match(name)
        assert m, "unexpected file in the recording dir: %s" % name
        sets[m.group(1)][m.group(2)] = data
    return dict(sets)


class OverCase(unittest.TestCase):
    """Checks shared by the cases of both files."""

    def assertRecording(self, rec, mode, seconds, lost=0.0):
        """One over's three files: formats, lengths and contents (lost: seconds
        of the signal that give no speech)."""
        self.assertEqual(sorted(rec), ["decoded_speech.wav", "from_radio.wav", "rxData.700C"])
        params, signal = read_wav(rec["from_radio.wav"])
        self.assertEqual(params, (1, 2, 8000, "NONE"))
        # from the 2-s confirmation to ~1 s of held sync and the 2-s closing wait
        self.assertGreater(len(signal) / 8000.0, seconds - 1.5)
        self.assertLess(len(signal) / 8000.0, seconds + 2.5)
        params, speech = read_wav(rec["decoded_speech.wav"])
        self.assertEqual(params, (1, 2, 8000, "NONE"))
        self.assertGreater(len(speech) / 8000.0, seconds - lost - 3.0)
        self.assertGreater(rms(speech), 300.0, "decoded speech is (nearly) silent")
        m = MODES[mode]
        per_frame = (m.modem_bits // m.codec_bits) * ((m.codec_bits + 7) // 8)
        self.assertGreater(len(rec["rxData.700C"]), 0)
        self.assertEqual(len(rec["rxData.700C"]) % per_frame, 0)
        return signal

    def assertPttOnce(self, stdout):
        # set to receive as the station starts, keyed, released at the end
        # of the transmission, and once more by the shutdown after Ctrl-C
        self.assertEqual(PTT.findall(stdout), ["OFF", "ON", "OFF", "OFF"])

    def assertNoAnswer(self, over):
        self.assertNotIn("TX txtMsg", over.stderr)
        self.assertNotIn("Done Parrot send", over.stderr)
        self.assertNotIn("state: Tx", over.stderr)
        self.assertEqual(PTT.findall(over.stdout), ["OFF", "OFF"])
        self.assertFalse(any(over.tx), "the station transmitted %d bytes" % len(over.tx))
        self.assertEqual(speech_reports(over.reports), [])

    def assertSpeechReports(self, reports):
        speech = speech_reports(reports)
        self.assertGreater(len(speech), 10)
        for d in speech:
            count = struct.unpack_from("<h", d, 2)[0]
            self.assertEqual(count, (len(d) - 4) // 2)
            self.assertEqual(len(d) % 2, 0)
            self.assertGreater(count, 100)


class FirstOverTest(OverCase):

    def test_first_over_is_recorded_and_not_answered_without_the_trigger_word(self):
        seconds = 12
        audio, sent = make_signal(bits=True, text=r"hello\r", seconds=seconds)
        over = run_over(audio)
        sets = recordings(over.files)
        self.assertEqual(len(sets), 1, sorted(over.files))
        rec = next(iter(sets.values()))
        signal = self.assertRecording(rec, "700D", seconds)
        # the recorded signal is what came in: decoding it gives the text back
        heard = demod(signal.tobytes(), rate=8000, channels=1)
        self.assertIn("hello", heard["message"])
        # raw data: the packed codec frames of frames that were sent, in order
        m = MODES["700D"]
        packed = [pack_codec_frames(f, m.codec_bits) for f in frames(sent, m.modem_bits)]
        got = frames(rec["rxData.700C"], len(packed[0]))
        self.assertGreater(len(find_in_order(got, packed)), 0.9 * len(got))
        self.assertEqual([d for d in over.reports if d[:2] != b"AA"], [END_OF_OVER])
        self.assertNotIn("Rx timeout", over.stderr)
        self.assertNoAnswer(over)
        self.assertIn("  RX txtMsg: hello", over.stderr)

    def test_empty_recording_directory_is_the_working_directory(self):
        with tempfile.TemporaryDirectory(prefix="kestrel-cwd-") as cwd:
            over = run_over(make_signal(text=r"hello\r", seconds=8), ["--wavefilewritepath="],
                            recdir=cwd, cwd=cwd)
        self.assertIn("WaveFileWritePath: .\n", over.stderr)
        self.assertNotIn("cannot be written", over.stderr)
        (stamp, rec), = recordings(over.files).items()
        self.assertEqual(sorted(rec), ["decoded_speech.wav", "from_radio.wav", "rxData.700C"])

    def test_first_1600_over_is_recorded_with_its_codec_frames(self):
        # 1600 carries one 52-bit codec frame per modem frame: 7 bytes in the
        # raw file; its spare bit carries the text on air, so it is masked.
        seconds = 10
        audio, sent = make_signal(mode="1600", bits=True, text=r"hello\r", seconds=seconds)
        over = run_over(audio, args=("-m", "1600"))
        sets = recordings(over.files)
        self.assertEqual(len(sets), 1, sorted(over.files))
        rec = next(iter(sets.values()))
        self.assertEqual(sorted(rec), ["decoded_speech.wav", "from_radio.wav", "rxData.700C"])
        params, signal = read_wav(rec["from_radio.wav"])
        self.assertEqual(params, (1, 2, 8000, "NONE"))
        self.assertGreater(len(signal) / 8000.0, seconds - 1.5)
        params, speech = read_wav(rec["decoded_speech.wav"])
        self.assertEqual(params, (1, 2, 8000, "NONE"))
        self.assertGreater(rms(speech), 300.0, "decoded speech is (nearly) silent")
        raw = rec["rxData.700C"]
        self.assertGreater(len(raw), 0)
        self.assertEqual(len(raw) % 7, 0)
        unmasked = [bytes([f[0] & ~0x20]) + f[1:] for f in frames(raw, 7)]
        # one frame per codec frame, not one per 20-ms demodulator call; the
        # rest is the noise decoded while sync lingers (~0.8 s of 0.04 s frames)
        self.assertLess(len(unmasked), 1.15 * seconds / 0.04)
        self.assertGreater(len(find_in_order(unmasked, frames(sent, 7))), 0.8 * len(unmasked))
        self.assertEqual([d for d in over.reports if d[:2] != b"AA"], [END_OF_OVER])
        self.assertNoAnswer(over)


class AnsweredOverTest(OverCase):

    def check_answer(self, mode, seconds, text, beacon):
        m = MODES[mode]
        audio, sent = make_signal(mode, bits=True, text=text, seconds=seconds)
        # the whole status line: Ctrl-C sent mid-line would cut it
        over = run_over(audio, ["-m", mode], until=(DONE, IDLE_LINE), beacon=beacon)
        # when the trigger word came, in seconds of the signal (0.5 s of lead
        # silence; a status line per 1 s of audio, rounded up to whole passes)
        tick = math.ceil(1.0 / m.dT - 1e-6) * m.dT
        ticks = len(statuses(over.stderr[:over.stderr.index("  Tx triggered!")]))
        triggered_at = (ticks + 0.5) * tick - 0.5
        # the station's own account of the answer
        said = re.search(r"^TX txtMsg: (.*)\r$", over.stderr, re.M)
        self.assertIsNotNone(said, over.stderr[-3000:])
        self.assertRegex(said.group(1) + "\\r", REPORT_TEXT)
        done = DONE.search(over.stderr)
        captured = int(done.group(1))
        self.assertEqual(captured % m.modem_bits, 0)
        replayed = captured // m.modem_bits
        # captured from the trigger word to the end of the signal
        self.assertAlmostEqual(replayed * m.dT, seconds - triggered_at, delta=1.5)
        rec = recordings(over.files)
        self.assertEqual(len(rec), 1)
        stamp = next(iter(rec))
        self.assertEqual(done.group(2), os.path.join(over.recdir, stamp + "_rxData.700C"))
        self.assertRecording(rec[stamp], mode, seconds)
        after = over.stderr[done.end():]
        self.assertRegex(after, r"^state: Rx Idle ")
        states = [s.state for s in statuses(over.stderr)]
        self.assertIn("Tx", states)
        self.assertLess(states.index("Tx"), len(states) - 1)
        self.assertPttOnce(over.stdout)

        # what a listening station hears
        heard = demod(over.tx, mode)
        self.assertRegex(heard["text"], REPORT_TEXT)
        self.assertIn(said.group(1) + "\\r", heard["text"])
        self.assertIn(said.group(1), heard["message"])
        # the replay: the frames that were sent, in order
        where = find_in_order(frames(heard["bits"], m.modem_bits), frames(sent, m.modem_bits))
        self.assertGreaterEqual(len(where), replayed - 3)
        self.assertAlmostEqual(where[0] * m.dT, triggered_at, delta=1.5)
        # then the beacon file: as long as the file, right after the replay
        beacon_passes = math.ceil(len(audio_samples(beacon)) / m.speech)
        tx_seconds = len(over.tx) / CARD_BYTES_PER_S
        self.assertAlmostEqual(tx_seconds, (replayed + beacon_passes) * m.dT, delta=2 * m.dT)
        # the replay drives the transmitter as hard as the speech encoder does
        left = array.array("h", over.tx)[::2]
        cut = int(replayed * m.dT * h.CARD_RATE)
        self.assertAlmostEqual(rms(left[:cut]) / rms(left[cut:]), 1.0, delta=0.2)
        corr, at = best_match(heard["speech"], beacon)
        self.assertGreater(corr, 0.8)
        # the decoder's delay is some 0.4 s
        self.assertAlmostEqual(at, replayed * m.dT + 0.4, delta=0.5)

        # reports: speech while triggered, then the end of the over
        self.assertSpeechReports(over.reports)
        self.assertEqual([d for d in over.reports if d[:2] != b"AA"], [END_OF_OVER])
        self.assertEqual(over.reports[-1], END_OF_OVER)
        return over

    def test_700D_over_with_trigger_word_is_answered(self):
        # the trigger word comes late, some 9 s into the signal
        over = self.check_answer("700D", 16, r"hello from the test station\rM17\r", BEACON_LONG)
        self.assertTrue(all(int(s.sync) in (0, 1, 2) for s in statuses(over.stderr)))

    def test_700E_over_with_trigger_word_is_answered_and_sync_follows_the_metric(self):
        over = self.check_answer("700E", 12, r"M17 test\r", BEACON)
        lines = [s for s in statuses(over.stderr) if s.state != "Tx"]
        self.assertTrue(any(int(s.sync) & 8 for s in lines))
        for s in lines:
            if abs(float(s.metric) - 0.35) > 0.01:
                self.assertEqual(bool(int(s.sync) & 8), float(s.metric) > 0.35, s)


class SyncEdgesTest(OverCase):

    def test_short_signal_and_short_drop(self):
        # (name, fdv_mod options, recordings, the -v states that must follow in turn)
        cases = [
            ("signal under 2 s", dict(seconds=0.8), 0, ["Rx Maybe Sync", "Rx Idle"]),
            ("drop under 2 s", dict(seconds=10, gap_at=5, gap_len=2.5), 1,
             ["Rx Maybe Sync", "Rx Sync", "Rx Maybe UnSync", "Rx Sync", "Rx Maybe UnSync",
              "Rx Idle"]),
        ]
        for name, opts, count, sequence in cases:
            with self.subTest(name):
                over = run_over(make_signal(text=r"hello\r", **opts), until=(), ticks=16)
                states = [s.state for s in statuses(over.stderr)]
                changes = [s for i, s in enumerate(states) if i == 0 or s != states[i - 1]]
                self.assertEqual(changes, sequence, states)
                sets = recordings(over.files)
                self.assertEqual(len(sets), count)
                for rec in sets.values():
                    self.assertRecording(rec, "700D", opts["seconds"], opts.get("gap_len", 0))
                self.assertEqual(over.reports, [END_OF_OVER] * count)
                self.assertNoAnswer(over)


class ReceiveTimeoutTest(OverCase):

    def test_a_minute_between_overs_is_no_timeout(self):
        # the timeout measures an over: a quiet minute before one neither
        # reports a receive timeout to the monitoring host nor cuts the over
        audio = h.silence(62.0) + make_signal(text=r"M17 test\r", seconds=8)
        over = run_over(audio, until=(DONE, "state: Rx Idle"))
        self.assertNotIn("Rx timeout", over.stderr)
        self.assertEqual([d for d in over.reports if d[:2] != b"AA"], [END_OF_OVER])
        self.assertIn("TX txtMsg", over.stderr)

    def test_over_longer_than_the_timeout_is_cut_and_not_answered(self):
        # the trigger word comes once, early; then no message carries it
        text = r"hello\rM17 go\r" + r"no trigger here\r" * 16
        over = run_over(make_signal(text=text, seconds=65))
        self.assertEqual(over.stderr.count("  Tx triggered!"), 1)
        m = re.search(r"^Rx timeout (\d+)$", over.stderr, re.M)
        self.assertIsNotNone(m, over.stderr[-3000:])
        self.assertGreater(int(m.group(1)), 480000)
        self.assertLessEqual(int(m.group(1)), 480000 + 1320)
        self.assertNotIn("RX txtMsg: M17", over.stderr[m.end():])
        rest = [d for d in over.reports if d[:2] != b"AA"]
        self.assertEqual(rest, [RX_TIMEOUT, END_OF_OVER])
        # speech reports while triggered, none after the timeout cleared it
        timeout_at = over.reports.index(RX_TIMEOUT)
        self.assertSpeechReports(over.reports[:timeout_at])
        self.assertEqual(speech_reports(over.reports[timeout_at:]), [])
        sets = recordings(over.files)
        self.assertEqual(len(sets), 1)
        rec = next(iter(sets.values()))
        _, signal = read_wav(rec["from_radio.wav"])
        self.assertAlmostEqual(len(signal), 480000, delta=1320)
        self.assertNotIn("TX txtMsg", over.stderr)
        self.assertEqual(PTT.findall(over.stdout), ["OFF", "OFF"])
        self.assertFalse(any(over.tx))
        self.assertRegex(over.stderr[m.end():],
                         re.compile(r"state: Rx Maybe UnSync .*?state: Rx Idle", re.S))


if __name__ == "__main__":
    unittest.main()
