"""More overs through the real station: every over recorded in 700C and only
the first in 700D, a 700C over triggered by the UDP "trigger" command (its
replay dropped, the beacon file sent), the timed ident and -i, the beacon
at start-up with -t, and beacon files that cannot be played.

Where two overs must be told apart by their recordings (named by the
second of the wall clock), the capture side is a named pipe written block
by block as fast as the station reads it: the station stops between the
overs until the test gives it the next one."""

import contextlib
import fcntl
import math
import os
import re
import struct
import subprocess
import tempfile
import termios
import time
import unittest

import harness as h
from test_overs import (BEACON, BEACON_LONG, CALL, CARD_BYTES_PER_S, DONE, END_OF_OVER, MODES,
                        PTT, OverCase, audio_samples, best_match, demod, device, drain_reports,
                        make_signal, recordings, report_catcher, run_over, spoken_match, statuses,
                        udp_ports, wait_ticks)

F_GETPIPE_SZ = 1032
BLOCK = h.FEED_BLOCK_FRAMES * 2 * h.SAMPLE_BYTES  # a whole number of reads in every mode


class BlockWriter:
    """Writes card audio into the radio's capture pipe in whole blocks, each
    only when the pipe has room for all of it, so that no read of the
    station ever gets part of a block; no pacing beyond the station's own."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY)
        self.size = fcntl.fcntl(self.fd, F_GETPIPE_SZ)

    def held(self):
        return struct.unpack("i", fcntl.ioctl(self.fd, termios.FIONREAD, b"\0" * 4))[0]

    def write(self, data, timeout=h.DEFAULT_TIMEOUT):
        data += bytes(-len(data) % BLOCK)
        deadline = time.monotonic() + timeout
        for off in range(0, len(data), BLOCK):
            while self.held() > self.size - BLOCK:
                if time.monotonic() > deadline:
                    raise AssertionError("the station stopped reading its capture pipe")
                time.sleep(0.001)
            os.write(self.fd, data[off:off + BLOCK])

    def close(self):
        os.close(self.fd)


def wait_for_next_second(stamp, timeout=5.0):
    """Waits until the local time names a later second than the recording
    stamp, so that the next recording gets names of its own."""
    deadline = time.monotonic() + timeout
    while time.strftime("%Y-%m-%d-%H-%M-%S") <= stamp:
        if time.monotonic() > deadline:
            raise AssertionError("clock still at %s" % stamp)
        time.sleep(0.01)


def send_in_netns(pid, payload):
    """Sends one datagram from 127.0.0.1 to port 21234 inside the network
    namespace of process pid (the station's own)."""
    code = ("import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
            "s.bind(('127.0.0.1', 0)); s.sendto(sys.argv[1].encode(), ('127.0.0.1', %d))"
            % h.REPORT_PORT)
    subprocess.run(["nsenter", "-t", str(pid), "-n", "python3", "-c", code, payload],
                   check=True, timeout=30)


@contextlib.contextmanager
def piped_station(args, beacon=BEACON, netns=False):
    """A station (-v, -u 0 unless netns, Hamlib Dummy keying) on a radio
    whose capture side is a pipe: yields (station, writer, radio, recdir)."""
    with contextlib.ExitStack() as stack:
        radio = stack.enter_context(h.SimRadio(rx_fifo=True))
        pty = stack.enter_context(h.Pty())
        recdir = stack.enter_context(tempfile.TemporaryDirectory(prefix="kestrel-rec-"))
        argv = (["-v", "--dev", device(), "--callsign", CALL, "-c", pty.path, "-r", "1",
                 "--txfilename", beacon, "--wavefilewritepath", recdir]
                + ([] if netns else ["-u", "0"]) + list(args))
        writer = BlockWriter(radio.rx_path)
        stack.callback(writer.close)
        station = stack.enter_context(h.Station(argv, radio=radio, netns=netns))
        yield station, writer, radio, recdir


def stop(station, writer):
    """Ctrl-C; the station may be waiting for audio, so it gets some."""
    station.interrupt()
    writer.write(h.silence(1.0))
    assert station.wait() == 0, station.stderr_text[-3000:]


def over_end(station, start):
    """Waits for the end of the over being received: the end of the
    "Rx Idle" status line after "Rx Maybe UnSync"."""
    pos = station.wait_stderr("state: Rx Maybe UnSync", start=start).end()
    return station.wait_stderr(re.compile(r"state: Rx Idle .*\n"), start=pos).end()


def tick_count(beacon, mode="700D"):
    """Status lines while a beacon file plays: the tick comes on the pass
    at which a second of audio is complete (7 passes of 0.16 s in 700D)."""
    m = MODES[mode]
    passes = -(-len(audio_samples(beacon)) // m.speech)
    return passes / math.ceil(1.0 / m.dT - 1e-6)


class TwoOversTest(OverCase):

    def test_700C_records_every_over_700D_only_the_first(self):
        # (mode, recordings of two overs without the trigger word)
        for mode, count in [("700C", 2), ("700D", 1)]:
            with self.subTest(mode), contextlib.closing(report_catcher()) as catcher, \
                    piped_station(["-m", mode]) as (station, writer, radio, recdir):
                text = {} if mode == "700C" else {"text": r"hello\r"}
                over = make_signal(mode, seconds=6, **text) + h.silence(5.0)
                writer.write(over)
                pos = over_end(station, 0)
                first = sorted(os.listdir(recdir))
                self.assertEqual(len(first), 3, first)
                wait_for_next_second(first[0][:19])
                writer.write(over)
                over_end(station, pos)
                ports = udp_ports(station.pid)
                stop(station, writer)
                files = {}
                for name in os.listdir(recdir):
                    with open(os.path.join(recdir, name), "rb") as f:
                        files[name] = f.read()
                sets = recordings(files)
                self.assertEqual(len(sets), count, sorted(files))
                for rec in sets.values():
                    self.assertRecording(rec, mode, 6)
                self.assertEqual(drain_reports(catcher, ports), [END_OF_OVER] * 2)
                self.assertNotIn("TX txtMsg", station.stderr_text)
                self.assertNotIn("state: Tx", station.stderr_text)
                self.assertEqual(PTT.findall(station.stdout_text), ["OFF", "OFF"])
                self.assertFalse(any(radio.tx_bytes()))
                if mode == "700C":
                    self.assertNotIn("RX txtMsg", station.stderr_text)

    @unittest.skipUnless(h.is_root(), "the trigger command needs a network namespace (root)")
    def test_700C_over_after_trigger_command_is_replayed_then_the_beacon(self):
        """700C has no text channel: a "trigger" command asks for the answer.
        The frames captured from the trigger on go back on the air bit for
        bit and in order (an independent decoder reads them from what the
        station sent), the count said is what was replayed, then the beacon
        file."""
        with piped_station(["-m", "700C"], netns=True) as (station, writer, radio, recdir):
            writer.write(h.silence(1.0))
            wait_ticks(station, 1)
            send_in_netns(station.pid, "trigger")
            station.wait_stderr("Now triggered\n")
            signal, sent = make_signal("700C", bits=True, seconds=8, speech=BEACON_LONG)
            writer.write(signal + h.silence(5.0))
            done = station.wait_stderr(DONE)
            station.wait_stderr("state: Rx Idle", start=done.end())
            stop(station, writer)
            err = station.stderr_text
            tx = radio.tx_bytes()
        m = MODES["700C"]
        self.assertNotIn("captured frames dropped", err)
        replayed = int(done.group(1)) // m.modem_bits
        self.assertAlmostEqual(replayed * m.dT, 8.0, delta=1.5)
        heard = demod(tx, "700C")
        frames = [sent[i:i + m.modem_bits] for i in range(0, len(sent), m.modem_bits)]
        got = [heard["bits"][i:i + m.modem_bits] for i in range(0, len(heard["bits"]), m.modem_bits)]
        where = [frames.index(g) for g in got if g in frames]
        # the decoder locks on within a second of the replay's start
        self.assertGreater(len(where), replayed - 1.5 / m.dT)
        self.assertEqual(where, list(range(where[0], where[0] + len(where))), "not in order")
        self.assertGreaterEqual(where[-1], len(frames) - 3, "the end of the over is missing")
        # the beacon file follows the replay
        corr, at = best_match(heard["speech"], BEACON)
        self.assertGreater(corr, 0.8)
        self.assertAlmostEqual(at, replayed * m.dT, delta=1.0)
        self.assertEqual(PTT.findall(station.stdout_text), ["OFF", "ON", "OFF", "OFF"])


class IdentTest(OverCase):

    def test_ident_after_N_plus_2_quiet_ticks(self):
        # The tick keeps counting while the ident is sent (sync stays 0), so
        # an interval shorter than the beacon file starts the ident again
        # within its own transmission: the text restarts, the whole ident
        # text only goes out when the interval outlasts the file.
        for n in (1, 12):
            with self.subTest(beaconInt=n):
                over = run_over(b"", ["-b", str(n)], beacon=BEACON_LONG,
                                until=(DONE, "state: Rx Idle", "state: Tx"))
                states = [s.state for s in statuses(over.stderr)]
                self.assertEqual(states[:n + 3], ["Rx Idle"] * (n + 2) + ["Tx"])
                end = states.index("Rx Idle", n + 2)
                self.assertAlmostEqual(end - (n + 2), tick_count(BEACON_LONG), delta=1)
                # beaconTimer starts again from 0 at the end of the file
                again = states.index("Tx", end)
                self.assertEqual(len(states), again + 1)
                self.assertIn(again - end, (n + 1, n + 2))
                self.assertEqual(DONE.search(over.stderr).group(1), "0")
                heard = demod(over.tx)
                self.assertIn("700E Te", heard["text"])
                corr, at = best_match(heard["speech"], BEACON_LONG)
                self.assertGreater(corr, 0.8)
                self.assertLess(at, 0.6)
                # set to receive as the station starts, then the ident
                ptt = PTT.findall(over.stdout)
                self.assertEqual(ptt[:2], ["OFF", "ON"])
                if n + 2 > end - (n + 2):
                    self.assertIn("700E Test by %s" % CALL, heard["message"])
                    # a second ident keyed, then released by the shutdown
                    self.assertEqual(ptt, ["OFF", "ON", "OFF", "ON", "OFF"])
                self.assertEqual(over.reports, [])
                self.assertEqual(over.files, {})

    def test_no_ident_with_i(self):
        over = run_over(b"", ["-b", "1", "-i"], beacon=BEACON_LONG, until=(), ticks=12)
        self.assertEqual({s.state for s in statuses(over.stderr)}, {"Rx Idle"})
        self.assertEqual(over.tx, b"")
        self.assertEqual(PTT.findall(over.stdout), ["OFF", "OFF"])


class _ReadWriteTrace(h.StracedStation):
    """A station under strace that records its reads and writes, with the
    paths of their descriptors."""

    def _command(self):
        strace = ["strace", "-f", "-qq", "-y", "-e", "trace=read,write", "-e", "signal=none",
                  "-o", self.trace_path]
        return h._apply_wraps(strace + [self._binary] + self.args, self._wraps)


def transmission_starts(trace, rx_path, tx_path):
    """Card frames the station had read from rx_path when each run of writes
    to tx_path (one transmission) began: audio time, as the station counts
    it, with the card's own clock out of the picture."""
    starts, read, writing = [], 0, False
    for line in trace.splitlines():
        m = re.match(r"^\d+ +(read|write)\(\d+<([^>]*)>, .*\) = (\d+)$", line)
        if not m:
            continue
        call, path, count = m.group(1), m.group(2), int(m.group(3))
        if call == "read" and path == rx_path:
            read += count
            writing = False
        elif call == "write" and path == tx_path and not writing:
            starts.append(read // (2 * h.SAMPLE_BYTES))
            writing = True
    return starts


def timed_idents(mode, args, idents, beacon=BEACON):
    """Runs the station on silence until `idents` transmissions have ended;
    returns the audio time (s) heard before each transmission began and its
    stderr and what it sent."""
    with h.SimRadio(rx_tail_silence=120) as radio:
        argv = ["-v", "--dev", device(), "-u", "0", "-m", mode, "--callsign", CALL,
                "--txfilename", beacon] + list(args)
        with _ReadWriteTrace(argv, radio=radio) as station:
            pos = 0
            for _ in range(idents):
                pos = station.wait_stderr("== Done Parrot send!", start=pos, timeout=120).end()
                pos = station.wait_stderr("state: Rx Idle", start=pos, timeout=120).end()
            station.interrupt()
            rc = station.wait()
            assert rc == 0, station.stderr_text[-3000:]
            starts = transmission_starts(station.trace_text(), os.path.realpath(radio.rx_path),
                                         os.path.realpath(radio.tx_path))
            return [f / h.CARD_RATE for f in starts[:idents]], station.stderr_text, radio.tx_bytes()


class IdentSecondsTest(OverCase):
    # seconds of audio per pass, and per main-loop tick (the first whole
    # number of passes that reaches a second)
    PASS = {m: f / h.CARD_RATE for m, f in h.BLOCK_FRAMES.items()}
    TICK = {"700D": 1.12, "700E": 1.04, "700C": 1.04, "1600": 1.0}

    def test_identseconds_is_audio_time_in_every_mode(self):
        """--identseconds S: the first ident starts once S s of audio have
        been heard since start-up, and each next one S s after the last
        transmission ended (within one pass), in every mode; -b N still
        counts main-loop ticks, N + 2 of them, whose length is the mode's.
        Each ident is said as sent."""
        seconds = 7
        for mode in ("1600", "700C", "700D", "700E"):
            with self.subTest(mode=mode, option="--identseconds"):
                starts, err, _ = timed_idents(mode, ["--identseconds", str(seconds)], 3)
                # audio heard while listening: none is read while transmitting
                waits = [starts[0]] + [b - a for a, b in zip(starts, starts[1:])]
                print("%s --identseconds %d: idents after %s s" % (mode, seconds, waits))
                for wait in waits:
                    self.assertGreaterEqual(wait, seconds)
                    self.assertLess(wait, seconds + self.PASS[mode])
                self.assertGreaterEqual(err.count("Ident sent: %s\n" % CALL), 3)
                self.assertGreaterEqual(err.count("== Done Parrot send! 0"), 3)
            with self.subTest(mode=mode, option="-b"):
                starts, err, _ = timed_idents(mode, ["-b", "5"], 1)
                print("%s -b 5: first ident after %.2f s" % (mode, starts[0]))
                self.assertAlmostEqual(starts[0], 7 * self.TICK[mode], delta=1e-6)

    def test_identseconds_counts_from_the_last_transmission(self):
        """The transmission of -t at start-up is one: the ident follows S s
        after it ended, not S s after start-up."""
        starts, err, _ = timed_idents("700D", ["-t", "--identseconds", "5"], 2)
        self.assertEqual(starts[0], 0.0)
        self.assertGreaterEqual(starts[1], 5)
        self.assertLess(starts[1], 5 + self.PASS["700D"])
        self.assertEqual(err.count("Ident sent: %s\n" % CALL), 1)

    def test_spoken_ident_says_the_callsign_before_the_beacon(self):
        """--spokenident: the ident's decoded speech begins with the callsign
        as espeak-ng reads it out, after a second's lead-in, and the beacon
        follows; the text ident still goes out."""
        for mode in ("700D", "1600"):
            with self.subTest(mode=mode):
                _, err, tx = timed_idents(mode, ["--identseconds", "3", "--spokenident"], 1)
                text = re.search(r"^TX spoken ident: (.*)$", err, re.M).group(1)
                self.assertIn(" ".join(CALL), text)
                heard = demod(tx, mode=mode)
                corr, at, length = spoken_match(heard["speech"], text)
                beacon_corr, beacon_at = best_match(heard["speech"], BEACON)
                print("%s: %r (%.1f s) at %.2f s r=%.2f; beacon at %.2f s r=%.2f"
                      % (mode, text, length, at, corr, beacon_at, beacon_corr))
                self.assertGreater(corr, 0.6)
                self.assertGreater(at, 0.5)
                self.assertLess(at, 2.0)
                self.assertGreater(beacon_corr, 0.6)
                self.assertGreater(beacon_at, at + 0.8 * length)
                # (1600's text may begin with a character of the terminator before it)
                self.assertTrue([m for m in heard["message"] if m.endswith("700E Test by %s" % CALL)],
                                heard["message"])
                self.assertIn("Ident sent: %s\n" % CALL, err)


class StartupBeaconTest(OverCase):

    def test_t_plays_the_beacon_once_and_listens(self):
        over = run_over(b"", ["-t"], until=(DONE, "state: Rx Idle"), ticks=4)
        m = MODES["700D"]
        states = [s.state for s in statuses(over.stderr)]
        tx_ticks = states.index("Rx Idle")
        self.assertEqual(states, ["Tx"] * tx_ticks + ["Rx Idle"] * (len(states) - tx_ticks))
        self.assertAlmostEqual(tx_ticks, tick_count(BEACON), delta=1)
        self.assertEqual(DONE.search(over.stderr).group(1), "0")
        passes = -(-len(audio_samples(BEACON)) // m.speech)
        self.assertAlmostEqual(len(over.tx) / CARD_BYTES_PER_S, passes * m.dT, delta=2 * m.dT)
        heard = demod(over.tx)
        self.assertIn("tx Test", heard["text"])
        corr, at = best_match(heard["speech"], BEACON)
        self.assertGreater(corr, 0.8)
        self.assertLess(at, 0.6)
        self.assertPttOnce(over.stdout)
        self.assertEqual(over.reports, [])
        self.assertEqual(over.files, {})


def wav_header_file(path, rate):
    """A one-second 16-bit mono PCM WAV whose header gives the rate."""
    data = bytes(16000)
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
                + b"fmt " + struct.pack("<I", len(fmt)) + fmt
                + b"data" + struct.pack("<I", len(data)) + data)


class BadBeaconTest(OverCase):

    def test_unplayable_beacon_keys_nothing_at_start_up_and_an_answer_for_one_pass(self):
        """-t with a beacon that cannot be played: the file is opened and
        checked before the transmitter is keyed, and it never is; an answer,
        which has its report to send, lasts one pass."""
        scratch = tempfile.mkdtemp(prefix="kestrel-beacon-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", scratch]))
        text = os.path.join(scratch, "notes.wav")
        with open(text, "w") as f:
            f.write("not audio at all\n" * 100)
        for rate in (0, 8):
            wav_header_file(os.path.join(scratch, "rate%d.wav" % rate), rate)
        m = MODES["700D"]
        # (name, beacon file, how the transmission starts)
        cases = [
            ("missing file", os.path.join(scratch, "missing.wav"), "-t"),
            ("not audio", text, "-t"),
            ("rate 0", os.path.join(scratch, "rate0.wav"), "-t"),
            ("rate 8 Hz", os.path.join(scratch, "rate8.wav"), "-t"),
            ("answer, missing file", os.path.join(scratch, "missing.wav"), "answer"),
        ]
        for name, beacon, start in cases:
            with self.subTest(name):
                if start == "-t":
                    over = run_over(b"", ["-t"], beacon=beacon, until=("state: Rx Idle",))
                else:
                    signal = make_signal(text=r"M17 test\r", seconds=8)
                    over = run_over(signal, beacon=beacon, until=("TX txtMsg", "state: Rx Idle"))
                refused = re.compile(r"^ \S.* Couldn't open: %s$" % re.escape(beacon), re.M)
                self.assertTrue(refused.search(over.stderr), over.stderr[-2000:])
                # one pass: one block at the most, silent unless a frame was replayed
                self.assertLessEqual(len(over.tx), h.BLOCK_FRAMES["700D"] * 4)
                if start == "-t":
                    self.assertEqual(over.tx, b"")
                    self.assertNotIn("state: Tx", over.stderr)
                    # only the start-up's and the shutdown's release
                    self.assertEqual(PTT.findall(over.stdout), ["OFF", "OFF"])
                else:
                    # keyed once; released when the card has played its one
                    # block, or by the Ctrl-C that comes first on a card
                    # with no clock of its own
                    ptt = PTT.findall(over.stdout)
                    self.assertIn(ptt, (["OFF", "ON", "OFF"], ["OFF", "ON", "OFF", "OFF"]))
                self.assertNotIn("Done Parrot send", over.stderr)
                self.assertIn("state: Rx Idle", over.stderr)


class TxLimitTest(OverCase):

    def test_transmission_ends_at_the_limit(self):
        """--txlimit: a beacon file longer than the limit, and one whose
        header claims 40 Hz (1 s of samples would last 200 s on the air),
        both end at the limit with one line, unkeyed, and the station
        listens again."""
        scratch = tempfile.mkdtemp(prefix="kestrel-beacon-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", scratch]))
        slow = os.path.join(scratch, "rate40.wav")
        wav_header_file(slow, 40)
        m = MODES["700D"]
        for beacon, limit in ((BEACON_LONG, 3), (slow, 4.5)):
            with self.subTest(beacon=os.path.basename(beacon)):
                over = run_over(b"", ["-t", "--txlimit", str(limit)], beacon=beacon,
                                until=("state: Rx Idle",), ticks=2)
                line = "Transmit time limit of %.1f s reached, transmission ended\n" % limit
                self.assertEqual(over.stderr.count(line), 1, over.stderr[-2000:])
                self.assertIn("Transmit time limit: %.1f s\n" % limit, over.stderr)
                seconds = len(over.tx) / CARD_BYTES_PER_S
                self.assertGreater(seconds, limit)
                self.assertLessEqual(seconds, limit + 2 * m.dT)
                self.assertPttOnce(over.stdout)
                self.assertEqual(statuses(over.stderr)[-1].state, "Rx Idle")

    def test_beacon_that_is_no_regular_file(self):
        """A FIFO (nobody writes it) or a directory named as the beacon file,
        at start-up (-t) and at a timed ident: refused with one line before
        the transmitter is keyed; at start-up it is not keyed at all, the
        ident's transmission ends at once, and the station listens on;
        nothing it opens holds it."""
        scratch = tempfile.mkdtemp(prefix="kestrel-beacon-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", scratch]))
        fifo = os.path.join(scratch, "beacon.fifo")
        os.mkfifo(fifo)
        for beacon in (fifo, scratch):
            for start in (["-t", "--txlimit", "3"], ["-b", "1"]):
                with self.subTest(beacon=os.path.basename(beacon), start=start):
                    over = run_over(b"", start, beacon=beacon,
                                    until=("Couldn't open: " + beacon, "state: Rx Idle"), ticks=1)
                    refusal = " Not a regular file. Couldn't open: %s\n" % beacon
                    self.assertIn(refusal, over.stderr)
                    self.assertEqual(over.stderr.count(refusal), 1)
                    if start[0] == "-t":
                        self.assertEqual(PTT.findall(over.stdout), ["OFF", "OFF"])
                        self.assertEqual(over.tx, b"")
                    else:
                        self.assertPttOnce(over.stdout)
                    self.assertLessEqual(len(over.tx) / CARD_BYTES_PER_S, 2 * MODES["700D"].dT)
                    self.assertEqual(statuses(over.stderr)[-1].state, "Rx Idle")


if __name__ == "__main__":
    unittest.main()
