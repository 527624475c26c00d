"""The station on a JACK server (dummy backend, so a real clock): under
valgrind it starts, runs some seconds and stops without an invalid memory
access (PortAudio's JACK blocking streams only take float stereo frames),
without valgrind it starts and stops exactly as on the ALSA radio, and with a
JACK client as the transceiver (tests/tools/jack_radio) overs in 700D and 700E
are heard, answered and the answer decoded, at the pace of the server's
clock; a server that is stopped or killed under a transmission leaves the
transmitter unkeyed."""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness as h
from test_cli import MAIN_LOOP, SHUTDOWN, own_text, startup_part, startup_text

SUPPRESSIONS = os.path.join(h.HERE, "kestrel_valgrind.supp")
JACK_API = "JACK Audio Connection Kit"
STATUS_LINES = re.compile(r"(\nstate: .*){5}")  # 5.6 s of audio


def jack_device(env):
    """Number of the JACK "system" device in the station's own list."""
    rc, out, err = h.run_kestrel(["-l"], env=env)
    for line in out.splitlines()[2:]:
        # " %2d %50s %8s ...": the API name is longer than its column
        if line[4:54].strip() == "system" and line[55:].rsplit(None, 3)[0] == JACK_API:
            return int(line[:3])
    raise AssertionError("no JACK system device in:\n" + out + err)


@unittest.skipUnless(shutil.which("jackd") and shutil.which("valgrind"), "needs jackd and valgrind")
class JackTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # a HOME without an .asoundrc: no ALSA device but the JACK one
        cls.home = tempfile.mkdtemp(prefix="kestrel-jack-")
        cls.server = h.JackServer().start()
        cls.env = cls.server.env(dict(os.environ, HOME=cls.home, JACK_NO_START_SERVER="1"))
        cls.dev = jack_device(cls.env)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def run_for_a_while(self, command, timeout):
        """Starts command, lets it reach the main loop and run 5 ticks, then
        Ctrl-C: (status, full stderr)."""
        station = h.Station(command[1:], env=self.env, binary=command[0], port_lock=False)
        with station:
            station.wait_stderr(MAIN_LOOP, timeout=timeout)
            station.wait_stderr(STATUS_LINES, timeout=timeout)
            station.interrupt()
            return station.wait(timeout), station.stderr_text

    def test_no_invalid_access_under_valgrind(self):
        rc, err = self.run_for_a_while(
            ["valgrind", "--error-exitcode=99", "-q", "--suppressions=" + SUPPRESSIONS,
             h.kestrel_path(), "--dev", str(self.dev), "-u", "0", "-v"], timeout=180)
        self.assertNotRegex(err, r"Invalid (read|write)")
        self.assertEqual(rc, 0, "\n".join(l for l in err.splitlines() if l.startswith("==")))
        self.assertEqual(own_text(err).count(SHUTDOWN), 1)

    def test_start_and_stop_as_on_alsa(self):
        rc, err = self.run_for_a_while([h.kestrel_path(), "--dev", str(self.dev), "-u", "0", "-v"],
                                       timeout=h.DEFAULT_TIMEOUT)
        own = own_text(err)
        self.assertEqual(rc, 0)
        self.assertEqual(startup_part(own), startup_text(self.dev, verbose=True))
        self.assertEqual(own.count(SHUTDOWN), 1)
        # the card delivers silence: converted from floats, it stays silence
        self.assertEqual(set(re.findall(r"^state: .* peak: +(-?\d+) ", own, re.M)), {"0"})


CALL = "VK5JCK"
BEACON_LONG = h.speech_path("over")
TICK = re.compile(r"^state: ", re.M)
REPORT = re.compile(r"^TX txtMsg: (SNR: (-?\d+\.\d) BER: (\d\.\d{3}) de %s)\r$" % CALL, re.M)
PTT = re.compile(r"^Kestrel: Setting rig PTT (ON|OFF)\.$", re.M)
# seconds of audio per tick: whole passes of dT until a second is complete
TICK_SECONDS = {"700D": 7 * 0.16, "700E": 13 * 0.08}


def fdv_signal(mode, seconds, text=r"M17 test\r"):
    return subprocess.run([h.tool_path("fdv_mod"), "--out", "-", "--mode", mode, "--text", text,
                           "--seconds", str(seconds), "--lead-silence", "2"],
                          check=True, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL).stdout


def fdv_demod(path, mode):
    out = subprocess.run([h.tool_path("fdv_demod"), "--in", path, "--mode", mode, "--rate", "48000",
                          "--channels", "2"], check=True, stdout=subprocess.PIPE,
                         stdin=subprocess.DEVNULL).stdout.decode(errors="replace")
    return [l[len("message: "):] for l in out.splitlines() if l.startswith("message: ")]


class JackRig:
    """A JACK dummy server of its own, a scratch HOME without an ALSA
    device, the station on the server's "system" device, and jack_radio as
    the transceiver (context manager; everything stopped by pid at exit)."""

    def __init__(self):
        self.stack = contextlib.ExitStack()
        self.work = tempfile.mkdtemp(prefix="kestrel-jack-")
        self.stack.callback(shutil.rmtree, self.work, True)
        self.server = self.stack.enter_context(h.JackServer())
        self.env = self.server.env(dict(os.environ, HOME=self.work, JACK_NO_START_SERVER="1"))
        self.dev = jack_device(self.env)

    def station(self, args):
        return self.stack.enter_context(h.Station(
            ["--dev", str(self.dev), "-u", "0", "-v", "--callsign", CALL,
             "--wavefilewritepath", self.work] + args, env=self.env, cwd=self.work, port_lock=False))

    def radio(self, audio, seconds):
        """jack_radio playing audio into the station and recording what it
        sends for seconds; returns (process, path of the recording)."""
        play, record = os.path.join(self.work, "play.raw"), os.path.join(self.work, "sent.raw")
        with open(play, "wb") as f:
            f.write(audio)
        proc = subprocess.Popen([h.tool_path("jack_radio"), "--play", play, "--record", record,
                                 "--seconds", str(seconds)], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stack.callback(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc, record

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stack.close()


def need_jack_radio(test):
    for tool, package in (("jackd", "jackd2"), ("jack_wait", h.jack_tools_package())):
        if not shutil.which(tool):
            test.skipTest("needs %s (Debian package %s)" % (tool, package))
    if not os.path.exists(h.tool_path("jack_radio")):
        test.skipTest("jack_radio was not built (Debian package libjack-jackd2-dev)")


class JackRadioTest(unittest.TestCase):
    """An over with the trigger word from a JACK client: answered with the
    report of a clean signal, the answer decoded from what the station sent
    (both channels alike), and the station's audio time keeping within 2% of
    the server's clock."""

    CASES = [("700D", 12, 60), ("700E", 12, 45)]  # mode, over seconds, radio seconds

    def test_over_answered_at_real_time_pace(self):
        need_jack_radio(self)
        for mode, over, seconds in self.CASES:
            with self.subTest(mode=mode), JackRig() as rig:
                st = rig.station(["-m", mode, "-i", "--txfilename", BEACON_LONG])
                st.wait_stderr(MAIN_LOOP)
                proc, record = rig.radio(fdv_signal(mode, over), seconds)
                # the pace: ticks counted against the wall clock
                first = st.wait_stderr(TICK, start=len(st.stderr_text), timeout=10)
                t0, ticks0 = time.monotonic(), len(TICK.findall(st.stderr_text[:first.end()]))
                out, err = proc.communicate(timeout=seconds + 30)
                self.assertEqual(proc.returncode, 0, err)
                t1, ticks1 = time.monotonic(), len(TICK.findall(st.stderr_text))
                pace = (ticks1 - ticks0) * TICK_SECONDS[mode] / (t1 - t0)
                st.interrupt()
                self.assertEqual(st.wait(30), 0, st.stderr_text[-3000:])
                err = st.stderr_text
                print("%s: %s; pace %.3f of real time over %.0f s" % (mode, out.decode().strip(),
                                                                      pace, t1 - t0))
                self.assertAlmostEqual(pace, 1.0, delta=0.02)
                self.assertNotIn(" lost: ", err)
                said = REPORT.search(err)
                self.assertIsNotNone(said, err[-3000:])
                # the clean over reads as clean: nothing of it went missing
                self.assertGreater(float(said.group(2)), 5.0, said.group(1))
                with open(record, "rb") as f:
                    h.check_both_channels(f.read())
                self.assertIn(said.group(1), fdv_demod(record, mode))


class JackServerFaultTest(unittest.TestCase):
    """The JACK server stopped (SIGSTOP) or killed while the station
    transmits with Hamlib PTT: PTT off within seconds, one line, status 1."""

    def test_server_stopped_or_killed_mid_transmission(self):
        need_jack_radio(self)
        for sig in (signal.SIGSTOP, signal.SIGKILL):
            with self.subTest(signal=sig.name), JackRig() as rig, h.Pty() as pty:
                st = rig.station(["-i", "-t", "-c", pty.path, "-r", "1", "--txfilename", BEACON_LONG])
                st.wait_stdout(PTT)
                st.wait_stderr(re.compile(r"^state: Tx ", re.M))
                os.kill(rig.server.pid, sig)
                start = time.monotonic()
                rc = st.wait(20)
                took = time.monotonic() - start
                if sig == signal.SIGSTOP:
                    os.kill(rig.server.pid, signal.SIGCONT)
                self.assertEqual(rc, 1, st.stderr_text[-3000:])
                self.assertLess(took, 8.0)
                self.assertEqual(PTT.findall(st.stdout_text)[-1], "OFF", st.stdout_text)
                self.assertRegex(st.stderr_text, r"Sound device %d \(system\) lost: .*; "
                                 r"transmitter released, exiting\n$" % rig.dev)


if __name__ == "__main__":
    unittest.main()
