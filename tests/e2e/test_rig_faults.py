"""A rig that answers late, never or with nonsense, a rigctld that is killed
and comes back, and command lines the release must get through: the
transmitter is keyed only while the station transmits, a stop ends within a
few seconds, and `--release` unkeys every means its options name.

The faulty rig is rigctld (Hamlib's Dummy, PTT by CAT) behind a relay that
answers the readings (get_freq, get_mode) itself as the fault says
(harness.RigRelay); the GPIO lines are a private sysfs tree whose writes
are timed."""

import contextlib
import os
import shutil
import signal
import subprocess
import time
import unittest

import harness as h
import test_keying as tk
import test_reporter as tr

IDENT_TX = tk.MAIN_LOOP


def need_rigctld(test):
    if not (shutil.which("rigctld") and shutil.which("rigctl")):
        test.skipTest("needs rigctld (libhamlib-utils)")


def wait_until(test, what, timeout):
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            raise AssertionError("no %s after %.0f s" % (what, timeout))
        time.sleep(0.05)


def gpio_spans(gpio, n):
    """[(on, off)] of GPIO line n, from its timed value writes."""
    return h.keyed_spans(gpio.timed_writes("gpio%s/value" % n))


@contextlib.contextmanager
def faulty_rig(fault, delay, ptt_too=False):
    with tk.Rigctld() as rigctld, h.RigRelay(rigctld.port, fault=fault, delay=delay, ptt_too=ptt_too) as relay:
        yield rigctld, relay


class SlowRig(unittest.TestCase):
    """Idents every 3 s (1 s beacon) while the watch reads the rig for
    --broadcastcallsigns: whatever the readings do, each transmission keys
    GPIO and the rig for about its own length, and SIGINT ends the station
    within a few seconds."""

    # fault, delay of the late answers, seconds the station runs, PTT
    # commands meet the fault too (then the rig's own keyed time is its own
    # business: the PTT error is said, and the other means keep their time)
    CASES = [("late", 8.0, 18.0, False), ("garbage", 0.0, 14.0, False), ("never", 0.0, 14.0, False),
             ("late", 25.0, 14.0, False), ("never", 0.0, 14.0, True), ("garbage", 0.0, 14.0, True)]

    def test_keying_and_stop_do_not_wait_on_the_rig(self):
        need_rigctld(self)
        tk.need_root(self)
        for fault, delay, runs, ptt_too in self.CASES:
            with self.subTest(fault=fault, delay=delay, ptt_too=ptt_too), \
                    faulty_rig(fault, delay, ptt_too) as (rigctld, relay), \
                    h.SimRadio(rx_fifo=True, tx_fifo=True, tx_pace=True) as radio, \
                    h.GpioSandbox({"17": "file"}) as gpio:
                radio.feeder()
                args = tk.base_args("-c", relay.address, "-r", "2", "--rpigpio", "17", "-b", "3",
                                    "--txfilename", tk.beacon(radio, 1), "--broadcastcallsigns",
                                    "--broadcastaddress", "127.0.0.1:%d" % h.free_port(), ident=True)
                with h.Station(args, radio=radio, wrap=gpio.wrap, port_lock=False) as st:
                    st.wait_stderr(tk.MAIN_LOOP, timeout=30)
                    time.sleep(runs)
                    stop = time.monotonic()
                    st.interrupt()
                    rc = st.wait(40)
                    stopped = time.monotonic() - stop
                    ended = time.monotonic()
                lines = gpio_spans(gpio, "17")
                rig = h.keyed_spans(relay.ptt_times(), start=ended)
                longest_line = max(b - a for a, b in lines) if lines else 0.0
                longest_rig = max(b - a for a, b in rig) if rig else 0.0
                print("\n%s %.0f s%s: %d transmissions, GPIO keyed at most %.2f s, rig %.2f s, stop %.2f s"
                      % (fault, delay, " (PTT too)" if ptt_too else "", len(lines), longest_line, longest_rig,
                         stopped))
                self.assertEqual(rc, 0, st.stderr_text[-3000:])
                self.assertLess(stopped, 8.0, "SIGINT took %.1f s to end the station" % stopped)
                self.assertGreaterEqual(len(lines), 2, st.stderr_text[-3000:])
                self.assertLess(longest_line, 3.0, lines)
                if ptt_too:
                    self.assertIn("\nrig_set_ptt: error = ", st.stdout_text)
                else:
                    self.assertLess(longest_rig, 3.0, rig)
                    # the rig is left unkeyed
                    self.assertEqual(rigctld.state(), "0")


class ReleaseRun(unittest.TestCase):
    """`--release` as the service runs it after the station: it ends within a
    bound and lowers every means it can reach, whatever else the options
    hold or the rig does."""

    def test_release_is_bounded_and_tolerant(self):
        need_rigctld(self)
        tk.need_root(self)
        with contextlib.ExitStack() as stack:
            rigctld = stack.enter_context(tk.Rigctld())
            silent = stack.enter_context(h.RigRelay(None))
            radio = stack.enter_context(h.SimRadio())
            fifo = os.path.join(radio.home, "cm108-fifo")
            os.mkfifo(fifo)
            # name, options, rig (the rigctld or None), status, keyed rig released, seconds at most
            cases = [
                ("rig that accepts and never answers, before the GPIO line",
                 ["-c", silent.address, "-r", "2", "--rpigpio", "21"], None, 1, False, 12.0),
                ("CM108 node that is a FIFO nobody reads", ["--cm108", fifo, "--rpigpio", "21"], None, 1, False, 5.0),
                ("unknown mode beside the rig", ["-m", "900X", "-c", rigctld.address, "-r", "2", "--rpigpio", "21"],
                 rigctld, 0, True, 5.0),
                ("unknown options and bad values", ["--nosuchoption", "-b", "x", "--samplerate", "-3", "-c",
                                                   rigctld.address, "-r", "2", "--rpigpio", "21", "-q"],
                 rigctld, 0, True, 5.0),
            ]
            for name, options, rig, status, rig_released, bound in cases:
                with self.subTest(case=name), h.GpioSandbox({"21": "file"}) as gpio:
                    with open(gpio.path("gpio21/value"), "w") as f:
                        f.write("1")   # left keyed
                    if rig:
                        subprocess.run(["rigctl", "-m", "2", "-r", rig.address, "T", "1"], check=True,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=10)
                        self.assertEqual(rig.state(), "1")
                    start = time.monotonic()
                    rc, out, err = gpio.run([h.kestrel_path(), "--release"] + options, env=radio.env(), timeout=70)
                    took = time.monotonic() - start
                    writes = gpio.timed_writes("gpio21/value")
                    print("\n%s: %.2f s, GPIO 21 low after %.2f s" % (name, took, writes[-1][0] - start
                                                                      if writes else -1))
                    self.assertLess(took, bound, err[-2000:])
                    self.assertEqual(rc, status, err[-2000:])
                    self.assertEqual(writes[-1][1], "0")
                    self.assertLess(writes[-1][0] - start, 3.0, "GPIO released %.1f s into the release"
                                    % (writes[-1][0] - start))
                    with open(gpio.path("gpio21/value")) as f:
                        self.assertEqual(f.read(), "0")
                    if rig_released:
                        self.assertEqual(rig.state(), "0", err[-2000:])
                        self.assertTrue(err.endswith("Transmitter released\n"), err[-2000:])


class RigFrequency(unittest.TestCase):
    """What the rig gives as its frequency reaches FreeDV Reporter only when
    a radio can be tuned there (1 Hz to 10 GHz)."""

    def test_only_tunable_frequencies_are_reported(self):
        need_rigctld(self)
        cases = [("14074000", 14074000), ("1e30", 0), ("nan", 0), ("9e18", 0), ("-7000000", 0), ("inf", 0)]
        for answer, reported in cases:
            with self.subTest(answer=answer), tk.Rigctld() as rigctld, \
                    h.RigRelay(rigctld.port, fault="late", delay=0.0, frequency=answer) as relay, \
                    tr.ReporterServer() as server, h.SimRadio(rx_fifo=True) as radio:
                radio.feeder()
                args = tr.station_args(radio, "-i", "-c", relay.address, "-r", "2") + tr.reporter_args(server)
                with h.Station(args, radio=radio, port_lock=False) as st:
                    server.wait_for(lambda s: len(s.events()) >= 3)
                    # the watch's readings after the first
                    time.sleep(6.0)
                    st.interrupt()
                    self.assertEqual(st.wait(), 0, st.stderr_text[-3000:])
                freqs = [data["freq"] for name, data in server.events() if name == "freq_change"]
                self.assertEqual(set(freqs), {reported}, freqs)
                self.assertNotIn("runtime error", st.stderr_text)


class Rigctld2014:
    """rigctld in front of a TS-2000 stand-in on a pty (the stand-in keeps the
    rig's state when rigctld goes): start() and kill() by its pid, on the
    same port each time."""

    def __init__(self, pty):
        self.pty = pty
        self.port = h.free_port()
        self.address = "127.0.0.1:%d" % self.port
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["rigctld", "-m", "2014", "-r", self.pty.path, "-T", "127.0.0.1",
                                      "-t", str(self.port)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        h.wait_listening(self.port, "rigctld", timeout=10)
        return self

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


class RigctldKilled(unittest.TestCase):
    """rigctld killed mid-answer: the station says the rig is lost and its
    release cannot reach it, so the rig stays keyed until rigctld is back.
    Then the next station unkeys it as it starts, and a --release run that
    rigctld comes back during unkeys it within its bound."""

    def test_rig_left_keyed_is_unkeyed_once_it_answers(self):
        need_rigctld(self)
        for after in ("station restarted", "release while rigctld restarts"):
            with self.subTest(after=after), contextlib.ExitStack() as stack:
                radio = stack.enter_context(h.SimRadio(tx_fifo=True, tx_pace=True))
                pty = stack.enter_context(h.Pty())
                rig = stack.enter_context(tk.CatResponder(pty))
                rigctld = stack.enter_context(Rigctld2014(pty)).start()
                keying = ["-c", rigctld.address, "-r", "2"]
                args = tk.base_args(*keying, "-t", "--txfilename", tk.beacon(radio, 30))
                st = stack.enter_context(h.Station(args, radio=radio, port_lock=False))
                st.wait_stdout("Kestrel: Setting rig PTT ON.")
                radio.wait_tx_bytes(48000 * 4)
                wait_until(lambda: "TX" in rig.commands, "TX on the rig", timeout=10)
                rigctld.kill()
                self.assertEqual(st.wait(), 1, st.stderr_text[-3000:])
                self.assertIn("lost", st.stderr_text)
                lost = len(rig.commands)
                self.assertNotIn("RX", rig.commands[rig.commands.index("TX"):])
                if after == "station restarted":
                    rigctld.start()
                    radio2 = stack.enter_context(h.SimRadio(rx_fifo=True))
                    radio2.feeder()
                    again = stack.enter_context(h.Station(tk.base_args(*keying), radio=radio2, port_lock=False))
                    again.wait_stderr(tk.MAIN_LOOP, timeout=30)
                    wait_until(lambda: "RX" in rig.commands[lost:], "RX after the restart", timeout=10)
                    again.interrupt()
                    self.assertEqual(again.wait(), 0, again.stderr_text[-3000:])
                else:
                    start = time.monotonic()
                    release = stack.enter_context(h.Station(["--release"] + keying, radio=radio, port_lock=False))
                    time.sleep(2.0)
                    rigctld.start()
                    release.wait(20)
                    took = time.monotonic() - start
                    # rigctld in front of this stand-in may call the PTT OFF
                    # it passed on a protocol error: what counts is the wire
                    self.assertIn("RX", rig.commands[lost:], release.stderr_text[-3000:])
                    self.assertLess(took, 12.0)
                    self.assertIn("Kestrel: Hamlib Rig opened okay", release.stderr_text)
                self.assertNotIn("TX", rig.commands[lost:])


if __name__ == "__main__":
    unittest.main()
