"""A sound card that fails under the running station: calls that fail, calls
that never return, reads that return with nothing, a stream that will not
stop, a second stop signal.  The faults come from outside the station, a
preload library around PortAudio's read, write and stop (tests/tools/
pa_fault.c).  Whatever happens, the transmitter ends unkeyed, one line names
the device, and a lost card ends the process with status 1, in seconds."""

import os
import random
import re
import signal
import struct
import subprocess
import threading
import time
import unittest
import wave

import harness as h
from test_keying import beacon

MAIN_LOOP = " Entering Main loop\n"
PTT = re.compile(r"^Kestrel: Setting rig PTT (ON|OFF)\.$", re.M)
TICK = re.compile(r"^state: ", re.M)
TX_TICK = re.compile(r"^state: Tx ", re.M)
SYNC_TICK = re.compile(r"^state: Rx Sync ", re.M)


def lost_line(device, what):
    return "Sound device %d (radio) lost: %s; transmitter released, exiting\n" % (device, what)


def fault_env(radio, fault, start_file=None):
    return h.card_fault_env(radio.env(), fault, start_file)


def ptt_states(stdout):
    return PTT.findall(stdout)


class LostCardTest(unittest.TestCase):
    """Each fault from the first call on, with Hamlib keying (the Dummy rig)
    and, for the write faults, a transmission from start-up (-t) that would
    last 60 s.  For the read faults the ident is due every 2 ticks, so a
    loop that raced on with no audio would key the transmitter at once."""

    CASES = [  # fault, extra options, what the lost line says
        ("read:error", ["-b", "2"], "reading a block failed: Unanticipated host error"),
        ("read:block", ["-b", "2"], "reading a block did not return for 2 s"),
        ("read:empty", ["-b", "2"], "reads returned no audio for 2 s"),
        ("write:error", ["-t", "-i"], "writing a block failed: Unanticipated host error"),
        ("write:block", ["-t", "-i"], "writing a block did not return for 2 s"),
    ]

    def test_lost_card_unkeys_and_ends_with_status_1(self):
        for fault, extra, what in self.CASES:
            with self.subTest(fault=fault), h.SimRadio(rx_fifo=True) as radio, h.Pty() as pty:
                radio.feeder()
                dev = radio.device_index()
                args = ["--dev", str(dev), "-u", "0", "-v", "-c", pty.path, "-r", "1",
                        "--txfilename", beacon(radio, 60)] + extra
                with h.Station(args, env=fault_env(radio, fault), radio=radio, port_lock=False) as st:
                    start = time.monotonic()
                    rc = st.wait(20)
                    took = time.monotonic() - start
                err, out = st.stderr_text, st.stdout_text
                self.assertEqual(rc, 1, err[-3000:])
                self.assertTrue(err.endswith(lost_line(dev, what)), err[-2000:])
                self.assertEqual(err.count(" lost: "), 1)
                self.assertLess(took, 8.0)
                states = ptt_states(out)
                if "-t" in extra:
                    # set to receive as it starts, then keyed
                    self.assertEqual(states[:2], ["OFF", "ON"])
                    self.assertEqual(states[-1], "OFF", out)
                else:
                    # no audio, no audio time: no tick, no ident, no keying
                    self.assertNotIn("ON", states, out)
                    self.assertLessEqual(len(TICK.findall(err)), 1, err[-2000:])


class FaultMidwayTest(unittest.TestCase):
    """Faults that begin while the station is busy, on a paced radio."""

    def test_card_hangs_mid_transmission(self):
        """The card stops taking samples in the middle of a transmission:
        PTT goes off within seconds and the process ends with status 1."""
        with h.SimRadio(rx_fifo=True) as radio, h.Pty() as pty:
            radio.feeder()
            dev = radio.device_index()
            trigger = os.path.join(radio.home, "fault-now")
            args = ["--dev", str(dev), "-u", "0", "-v", "-i", "-t", "-c", pty.path, "-r", "1",
                    "--txfilename", beacon(radio, 60)]
            with h.Station(args, env=fault_env(radio, "write:block", trigger), radio=radio,
                           port_lock=False) as st:
                st.wait_stdout(PTT)
                st.wait_stderr(TX_TICK)
                open(trigger, "w").close()
                start = time.monotonic()
                rc = st.wait(20)
                took = time.monotonic() - start
            self.assertEqual(rc, 1, st.stderr_text[-3000:])
            self.assertEqual(ptt_states(st.stdout_text)[-1], "OFF")
            self.assertLess(took, 8.0)
            self.assertTrue(st.stderr_text.endswith(
                lost_line(dev, "writing a block did not return for 2 s")))

    def test_stream_that_will_not_stop(self):
        """SIGTERM in the middle of a recorded over, and stopping the stream
        then hangs: PTT was released and every recording closed before, so
        the WAVs read back whole; the process still ends, with status 1."""
        signal_audio = _fdv_signal()
        with h.SimRadio(rx_fifo=True) as radio:
            feeder = radio.feeder(signal_audio)
            dev = radio.device_index()
            args = ["--dev", str(dev), "-u", "0", "-v", "-i", "--wavefilewritepath", radio.home]
            with h.Station(args, env=fault_env(radio, "stop:block"), radio=radio,
                           port_lock=False) as st:
                # the first over is recorded; stop it half-way through
                m = st.wait_stderr(SYNC_TICK, timeout=60)
                st.wait_stderr(SYNC_TICK, start=m.end(), timeout=30)
                st.terminate_with(signal.SIGTERM)
                start = time.monotonic()
                rc = st.wait(20)
                took = time.monotonic() - start
            feeder.stop()
            err = st.stderr_text
            self.assertEqual(rc, 1, err[-3000:])
            self.assertLess(took, 8.0)
            self.assertTrue(err.endswith(lost_line(dev, "stopping the stream did not return for 2 s")),
                            err[-2000:])
            wavs = sorted(f for f in os.listdir(radio.home) if f.endswith(".wav"))
            self.assertEqual(len(wavs), 2, os.listdir(radio.home))
            for name in wavs:
                with wave.open(os.path.join(radio.home, name)) as w:
                    frames = w.getnframes()
                size = os.path.getsize(os.path.join(radio.home, name))
                self.assertGreater(frames, 8000, name)
                self.assertEqual(44 + 2 * frames, size, name)

    def test_second_stop_signal_during_shutdown(self):
        """Ctrl-C twice in quick succession in the middle of a transmission:
        one orderly shutdown, PTT off, status 0."""
        for pause in (0.0, 0.01, 0.05):
            with self.subTest(pause=pause), h.SimRadio(rx_fifo=True, tx_fifo=True, tx_pace=True) as radio, \
                    h.Pty() as pty:
                radio.feeder()
                args = ["--dev", str(radio.device_index()), "-u", "0", "-v", "-i", "-t",
                        "-c", pty.path, "-r", "1", "--txfilename", beacon(radio, 60)]
                with h.Station(args, radio=radio, port_lock=False) as st:
                    st.wait_stderr(TX_TICK)
                    st.interrupt()
                    time.sleep(pause)
                    st.interrupt()
                    rc = st.wait(20)
                self.assertEqual(rc, 0, st.stderr_text[-3000:])
                self.assertEqual(ptt_states(st.stdout_text)[-1], "OFF")


class CaptureEndTest(unittest.TestCase):
    """A capture that has ended does not fail its reads: ALSA's file plugin
    at the end of its file, or on a FIFO whose writer is gone, says an error
    ("invalid frames 0") and hands back stale buffers on every read, as fast
    as it is asked; after silence they repeat exactly, after anything else
    they do not. Whatever the last audio was, that is a lost card: no audio
    time passes (no ident is keyed, with one due every 2 ticks), the
    repeated message is summarised, and the process ends with status 1.
    The opposite case beside them: a live input railed at full scale is
    audio, said once, and the station keeps listening."""

    ENDED = "capture ended: every read for 2 s came with an error and no audio"
    STUCK = "input stuck at -32768 for 2 s, check the audio level\n"

    def _fifo_writer(self, path, data, remove):
        # The plugin opens its infile whenever the device is opened: the
        # device probe at start-up opens and closes it unread, the stream
        # reads it. The writer gives the stream its audio and goes away,
        # taking the FIFO with it or leaving it.
        def run():
            while True:
                try:
                    with open(path, "wb") as f:
                        f.write(data)
                    break
                except BrokenPipeError:
                    continue
            if remove:
                os.unlink(path)
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    @staticmethod
    def _last_audio(kind):
        """1 s of card audio: shorter than the ident's 2 ticks."""
        if kind == "silence":
            return h.silence(1)
        if kind == "noise":
            rng = random.Random(7)
            return struct.pack("<%dh" % (2 * 48000),
                               *(max(-32768, min(32767, int(rng.gauss(0, 3000)))) for _ in range(2 * 48000)))
        return subprocess.run([h.tool_path("fdv_mod"), "--out", "-", "--mode", "700D", "--seconds", "1",
                               "--lead-silence", "0", "--tail-silence", "0", "--text", "hello\\r"],
                              check=True, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL).stdout

    def _ended(self, source, last):
        audio = self._last_audio(last)
        with h.SimRadio(rx_audio=audio, rx_tail_silence=0) as radio, h.Pty() as pty:
            dev = radio.device_index()
            writer = None
            if source != "file at its end":
                os.unlink(radio.rx_path)
                os.mkfifo(radio.rx_path)
                writer = self._fifo_writer(radio.rx_path, audio, remove=source == "FIFO removed")
            args = ["--dev", str(dev), "-u", "0", "-v", "-b", "2", "-c", pty.path, "-r", "1",
                    "--txfilename", beacon(radio, 1)]
            with h.Station(args, radio=radio, port_lock=False) as st:
                try:
                    rc = st.wait(15)
                except subprocess.TimeoutExpired:
                    rc = None
                    st.close()
            if writer:
                writer.join(5)
        err = st.stderr_text
        self.assertEqual(rc, 1, err[-3000:])
        self.assertTrue(err.endswith(lost_line(dev, self.ENDED)), err[-2000:])
        self.assertNotIn("ON", ptt_states(st.stdout_text), st.stdout_text[-2000:])
        # 1 s of audio is less than a tick and a half; none of the stale blocks adds one
        self.assertLessEqual(len(TICK.findall(err)), 1, err[-2000:])
        repeated = [l for l in err.splitlines() if "snd_pcm_areas_copy" in l]
        self.assertGreaterEqual(len(repeated), 1)
        self.assertLessEqual(len(repeated), 3, repeated)
        self.assertRegex(repeated[-1], r"invalid frames 0 \(\d+ times more in \d+ s\)$")

    def _railed(self):
        # a live card (paced): 4 s at -32768 on both channels, then silence
        railed = struct.pack("<h", -32768) * (2 * 48000 * 4)
        with h.SimRadio(rx_fifo=True) as radio:
            radio.feeder(railed)
            args = ["--dev", str(radio.device_index()), "-u", "0", "-v", "-i"]
            with h.Station(args, radio=radio, port_lock=False) as st:
                st.wait_stderr(MAIN_LOOP)
                # audio time passes through the railed input and after it
                m = None
                for _ in range(5):
                    m = st.wait_stderr(TICK, start=m.end() if m else 0, timeout=10)
                self.assertTrue(st.alive(), st.stderr_text[-2000:])
                st.interrupt()
                rc = st.wait(20)
        err = st.stderr_text
        self.assertEqual(rc, 0, err[-3000:])
        self.assertNotIn(" lost: ", err)
        self.assertEqual(err.count(self.STUCK), 1, err[-3000:])

    def test_capture_end_whatever_the_last_audio_and_a_railed_input(self):
        cases = [(source, last) for source in ("file at its end", "FIFO writer gone", "FIFO removed")
                 for last in ("silence", "noise", "FreeDV signal")]
        cases.append(("live card", "railed at -32768"))
        for source, last in cases:
            with self.subTest(source=source, last=last):
                if source == "live card":
                    self._railed()
                else:
                    self._ended(source, last)


def _fdv_signal():
    """20 s of a 700D over with text, as card audio, then silence."""
    audio = subprocess.run([h.tool_path("fdv_mod"), "--out", "-", "--mode", "700D",
                            "--seconds", "20", "--text", "hello\\r"],
                           check=True, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL).stdout
    return audio + h.silence(3)


if __name__ == "__main__":
    unittest.main()
