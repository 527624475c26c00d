"""The listener thread and the main loop under ThreadSanitizer: network
audio, commands and datagrams from another host stream in while the station
transmits, and Ctrl-C arrives in the middle of it; and Hamlib keying.

The instrumented station is $KESTREL_TSAN when set, else it is built here
(see harness.sanitizer_station)."""

import contextlib
import os
import subprocess
import tempfile
import threading
import time
import unittest

import harness as h
import test_listener as tl

SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kestrel_tsan.supp")
TSAN_OPTIONS = "halt_on_error=1 exitcode=66 report_signal_unsafe=0 suppressions=" + SUPPRESSIONS


def tsan_station():
    """Path of a ThreadSanitizer build of the station."""
    return h.sanitizer_station("thread", "KESTREL_TSAN")


@contextlib.contextmanager
def tsan_environment(binary):
    """The harness starts `binary` with TSAN_OPTIONS for the block; both
    variables are put back as they were after it."""
    saved = {name: os.environ.get(name) for name in ("KESTREL", "TSAN_OPTIONS")}
    os.environ.update(KESTREL=binary, TSAN_OPTIONS=TSAN_OPTIONS)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


class Traffic:
    """A monitoring host that never stops talking: audio datagrams of 320
    samples every 40 ms, now and then "trigger" and "recordany", and
    datagrams from another host, until stop()."""

    def __init__(self, net, speech):
        self.own = net.socket(tl.REPORT_HOST)
        self.other = net.socket(tl.OTHER_HOST)
        self.speech = speech
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        start = time.monotonic()
        to = (tl.REPORT_HOST, tl.PORT)
        n = 0
        while not self._stop.is_set():
            wait = start + n * 0.04 - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            at = (n * 320) % (len(self.speech) - 320)
            self.own.sendto(tl.audio_datagram(self.speech[at:at + 320]), to)
            if n % 25 == 5:
                self.own.sendto(b"trigger", to)
            if n % 25 == 15:
                self.own.sendto(b"recordany", to)
            if n % 10 == 0:
                self.other.sendto(tl.audio_datagram(self.speech[at:at + 320]), to)
            n += 1
            self.sent = n

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        self.own.close()
        self.other.close()


class ThreadSanitizerTest(unittest.TestCase):
    def test_listener_and_main_loop_race_free(self):
        binary = tsan_station()
        speech = tl.speech_samples(tl.SPEECH)
        with tempfile.TemporaryDirectory() as work:
            beacon = tl.make_beacon(work, 2)
            args = ["-v", "-i", "--txfilename", beacon, "--callsign", tl.CALL,
                    "--wavefilewritepath", work]
            with tl.Rig(args, speed=1.0, paced_tx=True, binary=binary,
                        extra_env={"TSAN_OPTIONS": TSAN_OPTIONS}) as rig:
                st = rig.station
                st.wait_stderr(tl.WAITING, timeout=120)
                traffic = Traffic(rig.net, speech)
                try:
                    tx = st.wait_stderr(tl.STATUS_TX, timeout=60)
                    tl.wait_ticks(st, 4, tx.end())
                    st.interrupt()
                    rc = st.wait(60)
                finally:
                    traffic.stop()
                err = st.stderr_text
        self.assertNotIn("ThreadSanitizer", err, err[-6000:])
        self.assertEqual(rc, 0, err[-3000:])
        self.assertGreater(traffic.sent, 50)
        self.assertIn("Now triggered", err)
        self.assertIn(tl.RECORD_LINE, err)
        self.assertGreater(len(rig.tx_bytes()), 4 * 30720, "hardly anything transmitted")

    def test_spoken_report_made_beside_the_passes_race_free(self):
        """--spokenreport: an answer whose speech a thread of its own makes
        while the passes send it, played out whole, and one stopped with
        Ctrl-C while its speech is being made."""
        import test_overs as to
        binary = tsan_station()
        audio = to.make_signal(text=r"M17 test\r", seconds=8)
        with tsan_environment(binary):
            for until in ((to.DONE, "state: Rx Idle"), ("TX spoken report",)):
                with self.subTest(until=until):
                    over = to.run_over(audio, ["--spokenreport"], until=until)
                    self.assertNotIn("ThreadSanitizer", over.stderr, over.stderr[-6000:])

    def test_modes_demodulated_side_by_side_race_free(self):
        """--listen in three modes: a 700D over answered, then 700E reliable
        text heard beside it (a callsign and a text that holds none) and a
        1600 over that 700D holds at first, while the workers demodulate the
        modes beside the over's; then Ctrl-C."""
        import test_overs as to
        binary = tsan_station()
        audio = (to.make_signal("700D", text=r"M17 test\r", seconds=6) +
                 to.make_signal("700E", callsign="G4ABC", seconds=8) +
                 to.make_signal("700E", callsign="(XX)", seconds=8) +
                 to.make_signal("700D", seconds=1.0, tail_silence=0.0) +
                 to.make_signal("1600", text=r"M17 test\r", seconds=6, lead_silence=0.0))
        with tsan_environment(binary):
            over = to.run_over(audio, ["--listen", "700D,700E,1600", "--answercallsign"],
                               until=(to.DONE, "over handed to 1600", to.DONE))
        self.assertNotIn("ThreadSanitizer", over.stderr, over.stderr[-6000:])
        self.assertIn("RX callsign ignored", over.stderr)

    def test_time_limit_against_a_stream(self):
        """--txlimit 3 while the monitoring host never stops sending: the
        stream is cut once and barred while the listener keeps taking it."""
        binary = tsan_station()
        speech = tl.speech_samples(tl.SPEECH)
        line = "Transmit time limit of 3.0 s reached, transmission ended\n"
        with tempfile.TemporaryDirectory() as work:
            beacon = tl.make_beacon(work, 2)
            args = ["-v", "-i", "--txfilename", beacon, "--callsign", tl.CALL, "--txlimit", "3",
                    "--wavefilewritepath", work]
            with tl.Rig(args, speed=1.0, paced_tx=True, binary=binary,
                        extra_env={"TSAN_OPTIONS": TSAN_OPTIONS}) as rig:
                st = rig.station
                st.wait_stderr(tl.WAITING, timeout=120)
                traffic = Traffic(rig.net, speech)
                try:
                    cut = st.wait_stderr(line, timeout=60)
                    tl.wait_ticks(st, 6, cut.end())
                    st.interrupt()
                    rc = st.wait(60)
                finally:
                    traffic.stop()
                err = st.stderr_text
        self.assertNotIn("ThreadSanitizer", err, err[-6000:])
        self.assertEqual(rc, 0, err[-3000:])
        self.assertEqual(err.count(line), 1, err[-3000:])
        after = [s for s, _, _ in tl.statuses(err[cut.end():])]
        self.assertNotIn("Tx", after[1:], after)

    def test_hamlib_keying_race_free(self):
        """The station keying through Hamlib (the Dummy rig on a pty) for
        its start-up transmission: Hamlib 4.6's rig_open starts a thread of
        the library's own, whose race with rig_open inside the library is
        suppressed by the library's name; the station's threads around it
        stay checked."""
        binary = tsan_station()
        with tempfile.TemporaryDirectory() as work, h.SimRadio(tx_fifo=True, tx_pace=True) as radio, \
                h.Pty() as cat:
            beacon = tl.make_beacon(work, 2)
            args = ["-v", "-i", "-u", "0", "-t", "--dev", str(radio.device_index()), "-c", cat.path, "-r", "1",
                    "--txfilename", beacon, "--wavefilewritepath", work]
            env = dict(radio.env(), TSAN_OPTIONS=TSAN_OPTIONS)
            with h.Station(args, radio=radio, env=env, binary=binary, port_lock=False) as st:
                on = st.wait_stdout("Kestrel: Setting rig PTT ON.", timeout=120)
                radio.wait_tx_bytes(48000 * 4)
                st.wait_stdout("Kestrel: Setting rig PTT OFF.", timeout=60, start=on.end())
                st.interrupt()
                rc = st.wait(60)
        self.assertNotIn("ThreadSanitizer", st.stderr_text, st.stderr_text[-6000:])
        self.assertEqual(rc, 0, st.stderr_text[-3000:])

    def test_rig_thread_with_a_faulty_rig_race_free(self):
        """PTT commands, the watch's readings and the stop cross on the rig
        thread while the rig (rigctld behind a relay) answers its readings
        late, with nonsense or not at all."""
        import shutil
        import test_keying as tk
        if not shutil.which("rigctld"):
            self.skipTest("needs rigctld (libhamlib-utils)")
        binary = tsan_station()
        for fault in ("late", "garbage", "never"):
            with self.subTest(fault=fault), tk.Rigctld() as rigctld, \
                    h.RigRelay(rigctld.port, fault=fault, delay=3.0) as relay, \
                    tempfile.TemporaryDirectory() as work, \
                    h.SimRadio(rx_fifo=True, tx_fifo=True, tx_pace=True) as radio:
                radio.feeder()
                beacon = tl.make_beacon(work, 1)
                args = ["-v", "-u", "0", "-b", "2", "--dev", str(radio.device_index()), "-c", relay.address,
                        "-r", "2", "--txfilename", beacon, "--wavefilewritepath", work, "--broadcastcallsigns",
                        "--broadcastaddress", "127.0.0.1:%d" % h.free_port()]
                env = dict(radio.env(), TSAN_OPTIONS=TSAN_OPTIONS)
                with h.Station(args, radio=radio, env=env, binary=binary, port_lock=False) as st:
                    st.wait_stderr(" Entering Main loop\n", timeout=120)
                    on = st.wait_stdout("Kestrel: Setting rig PTT ON.", timeout=60)
                    st.wait_stdout("Kestrel: Setting rig PTT OFF.", timeout=60, start=on.end())
                    time.sleep(4.0)
                    st.interrupt()
                    rc = st.wait(60)
                self.assertNotIn("ThreadSanitizer", st.stderr_text, st.stderr_text[-6000:])
                self.assertEqual(rc, 0, st.stderr_text[-3000:])


if __name__ == "__main__":
    unittest.main()
