"""The station on PipeWire, run headless by the test (a session D-Bus,
pipewire, wireplumber, a null sink as the transmitter and a loopback as the
receiver, clocked by PipeWire's own timer), through both ways a desktop
offers: PipeWire's ALSA device ("pipewire") and its JACK ("system" under
pw-jack with jack.default-as-system).  An over with the trigger word is
heard, answered and the answer decoded from what the station sent, at the
pace of PipeWire's clock; and the transmitter, keyed through rigctld, is
unkeyed only once the last audio sent has left the sink, not the few hundred
ms earlier at which the station wrote its last block."""

import datetime
import os
import re
import shutil
import subprocess
import threading
import time
import unittest
import wave

import harness as h
from test_jack import BEACON_LONG, CALL, REPORT, TICK, TICK_SECONDS, fdv_demod, fdv_signal
from test_keying import beacon

MAIN_LOOP = " Entering Main loop\n"


def device_number(env, name, api, wrap=()):
    rc, out, err = h.run_kestrel(["-l"], env=env, wrap=list(wrap) or None)
    for row in h.parse_device_list(out):
        if row.name == name and row.api == api:
            return row.num
    raise AssertionError("no %s device %r in:\n%s" % (api, name, out + err))


def write_wav(path, raw):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(raw)


def read_wav(path):
    with wave.open(path) as w:
        return w.readframes(w.getnframes())


@unittest.skipIf(h.pipewire.missing_tools(), "needs Debian's " + h.pipewire.PACKAGES)
class PipeWireTest(unittest.TestCase):
    # way in, mode, over seconds, seconds the station runs after the over starts
    CASES = [("alsa", "700D", 12, 60), ("alsa", "700E", 12, 40),
             ("jack", "700D", 12, 60), ("jack", "700E", 12, 40)]

    def test_over_answered_at_real_time_pace(self):
        for way, mode, over, seconds in self.CASES:
            with self.subTest(way=way, mode=mode), h.PipeWire() as pw:
                env = pw.env()
                wrap = [lambda argv: ["pw-jack"] + argv] if way == "jack" else []
                dev = (device_number(env, "system", "JACK Audio Connection Kit", wrap) if way == "jack"
                       else device_number(env, "pipewire", "ALSA"))
                work = pw.dir
                st = h.Station(["--dev", str(dev), "-u", "0", "-v", "-i", "-m", mode, "--callsign", CALL,
                                "--txfilename", BEACON_LONG, "--wavefilewritepath", work],
                               env=env, cwd=work, wrap=wrap or None, port_lock=False)
                with st:
                    st.wait_stderr(MAIN_LOOP)
                    sent = os.path.join(work, "sent.wav")
                    recorder = pw.record(sent)
                    signal_wav = os.path.join(work, "over.wav")
                    write_wav(signal_wav, fdv_signal(mode, over))
                    player = pw.play(signal_wav)
                    first = st.wait_stderr(TICK, start=len(st.stderr_text), timeout=10)
                    t0, ticks0 = time.monotonic(), len(TICK.findall(st.stderr_text[:first.end()]))
                    time.sleep(seconds)
                    t1, ticks1 = time.monotonic(), len(TICK.findall(st.stderr_text))
                    pw.stop_recording(recorder)
                    player.wait(10)
                    st.interrupt()
                    self.assertEqual(st.wait(30), 0, st.stderr_text[-3000:])
                err = st.stderr_text
                pace = (ticks1 - ticks0) * TICK_SECONDS[mode] / (t1 - t0)
                print("%s %s: pace %.3f of real time over %.0f s" % (way, mode, pace, t1 - t0))
                said = REPORT.search(err)
                self.assertIsNotNone(said, err[-3000:])
                self.assertGreater(float(said.group(2)), 5.0, said.group(1))
                self.assertAlmostEqual(pace, 1.0, delta=0.02)
                raw = os.path.join(work, "sent.raw")
                data = read_wav(sent)
                h.check_both_channels(data)
                with open(raw, "wb") as f:
                    f.write(data)
                self.assertIn(said.group(1), fdv_demod(raw, mode))


class RecordingClock:
    """Maps the frames of a growing pw-record WAV to wall-clock time: a
    thread notes (time, size) as the file grows; a frame that is in the file
    had left the sink by the time it was seen, so the earliest time less the
    frames seen bounds the recording's start from above (within one of
    pw-record's writes)."""

    def __init__(self, path):
        self.path = path
        self.seen = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        last = -1
        while not self._stop.is_set():
            try:
                size = os.path.getsize(self.path)
            except OSError:
                size = -1
            if size != last:
                self.seen.append((time.time(), size))
                last = size
            time.sleep(0.002)

    def stop(self):
        self._stop.set()
        self._thread.join(5)

    def start_time(self, header, frame_bytes=4):
        return min(t - (size - header) / frame_bytes / 48000.0 for t, size in self.seen if size > header)


class LoggedRigctld:
    """rigctld with the Dummy rig given PTT by CAT, its debug log with time
    stamps in a file (stopped by its pid); ptt_times() gives the wall-clock
    times of the PTT commands it took, as [(time, on)]."""

    LINE = re.compile(r"^(\S+): rigctl_set_ptt: set_ptt ptt=(\d)$", re.M)

    def __init__(self, log_path):
        self.port = h.free_port()
        self.address = "127.0.0.1:%d" % self.port
        self.log_path = log_path
        self._log = open(log_path, "w")
        self.proc = subprocess.Popen(["rigctld", "-m", "1", "-P", "RIG", "-T", "127.0.0.1", "-t", str(self.port),
                                      "-vvvvv", "-Z"], stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT)
        h.wait_listening(self.port, "rigctld", timeout=10)

    def ptt_times(self):
        with open(self.log_path, errors="replace") as f:
            text = f.read()
        return [(datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%f%z").timestamp(), on == "1")
                for stamp, on in self.LINE.findall(text)]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait(5)
        self._log.close()


def last_sound_frame(data, floor=64):
    """Index of the last stereo frame with a sample beyond the floor."""
    samples = memoryview(data).cast("h")
    for i in range(len(samples) - 1, -1, -1):
        if abs(samples[i]) > floor:
            return i // 2
    raise AssertionError("the recording holds no audio")


PTT_OFF = "Kestrel: Setting rig PTT OFF."
BEACON_DONE = "== Done Parrot send!"


@unittest.skipIf(h.pipewire.missing_tools(), "needs Debian's " + h.pipewire.PACKAGES)
@unittest.skipUnless(shutil.which("rigctld"), "needs rigctld (libhamlib-utils)")
class TransmissionTail(unittest.TestCase):
    """A sound server holds a few hundred ms of what it was given: PTT off
    comes after the last audio has left the sink, and within the server's
    buffer and latency and one pass of it."""

    # way in, mode, pass seconds
    CASES = [("alsa", "700D", 0.16), ("alsa", "700E", 0.08), ("jack", "700D", 0.16)]
    MARGIN = 0.15

    def transmit(self, way, mode, stop_at_end=False):
        """One 2-s beacon sent with -t through rigctld, recorded from the
        sink: (PTT off, last audio left the sink, stop signal sent or None)
        in wall-clock seconds.  stop_at_end: SIGINT as soon as the station
        says the beacon is done, while the output still plays."""
        with h.PipeWire() as pw, LoggedRigctld(os.path.join(pw.dir, "rigctld.log")) as rig:
            env = pw.env()
            wrap = [lambda argv: ["pw-jack"] + argv] if way == "jack" else []
            dev = (device_number(env, "system", "JACK Audio Connection Kit", wrap) if way == "jack"
                   else device_number(env, "pipewire", "ALSA"))
            sent = os.path.join(pw.dir, "sent.wav")
            recorder = pw.record(sent)
            clock = RecordingClock(sent)
            deadline = time.monotonic() + 10
            while (os.path.getsize(sent) if os.path.exists(sent) else 0) < 48000:
                self.assertLess(time.monotonic(), deadline, "pw-record records nothing")
                time.sleep(0.05)
            st = h.Station(["--dev", str(dev), "-u", "0", "-v", "-i", "-m", mode, "-t",
                            "--txfilename", beacon(pw, 2), "-c", rig.address, "-r", "2"],
                           env=env, cwd=pw.dir, wrap=wrap or None, port_lock=False)
            stopped = None
            with st:
                if stop_at_end:
                    st.wait_stderr(BEACON_DONE, timeout=30)
                    stopped = time.time()
                    st.interrupt()
                st.wait_stdout(PTT_OFF, timeout=30)
                time.sleep(1.5)
                pw.stop_recording(recorder)
                clock.stop()
                if not stop_at_end:
                    st.interrupt()
                self.assertEqual(st.wait(30), 0, st.stderr_text[-3000:])
            with open(sent, "rb") as f:
                size = len(f.read())
            data = read_wav(sent)
            left = clock.start_time(size - len(data)) + (last_sound_frame(data) + 1) / 48000.0
            times = rig.ptt_times()
        keyed = [t for t, on in times if on]
        self.assertTrue(keyed, times)
        off = next(t for t, on in times if not on and t > keyed[0])
        return off, left, stopped

    def test_ptt_off_once_the_last_audio_left_the_sink(self):
        for way, mode, pass_seconds in self.CASES:
            with self.subTest(way=way, mode=mode):
                off, left, _ = self.transmit(way, mode)
                print("%s %s: PTT off %+.3f s after the last audio left the sink" % (way, mode, off - left))
                self.assertGreaterEqual(off, left, "PTT off before the last audio left")
                self.assertLessEqual(off - left, pass_seconds + self.MARGIN)

    def test_stop_releases_at_once_whatever_still_plays(self):
        # PipeWire's JACK holds half a second past the last block: a stop
        # within it does not wait for the tail.
        off, left, stopped = self.transmit("jack", "700D", stop_at_end=True)
        print("stop in the tail: PTT off %.3f s after SIGINT, %.3f s before the last audio left"
              % (off - stopped, left - off))
        self.assertLess(off, left, "a stop waited for the output to play")
        self.assertLess(off - stopped, 0.16 + self.MARGIN)

if __name__ == "__main__":
    unittest.main()
