"""The station on a JACK server (dummy backend, so a real clock): under
valgrind it starts, runs some seconds and stops without an invalid memory
access (PortAudio's JACK blocking streams only take float stereo frames), and
without valgrind it starts and stops exactly as on the ALSA radio."""

import os
import re
import shutil
import tempfile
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


if __name__ == "__main__":
    unittest.main()
