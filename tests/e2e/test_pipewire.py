"""The station on PipeWire, run headless by the test (a session D-Bus,
pipewire, wireplumber, a null sink as the transmitter and a loopback as the
receiver, clocked by PipeWire's own timer), through both ways a desktop
offers: PipeWire's ALSA device ("pipewire") and its JACK ("system" under
pw-jack with jack.default-as-system).  An over with the trigger word is
heard, answered and the answer decoded from what the station sent, at the
pace of PipeWire's clock."""

import os
import re
import subprocess
import time
import unittest
import wave

import harness as h
from test_jack import BEACON_LONG, CALL, REPORT, TICK, TICK_SECONDS, fdv_demod, fdv_signal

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


if __name__ == "__main__":
    unittest.main()
