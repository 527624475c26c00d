"""The station under AddressSanitizer with its leak check: a whole over
answered and Ctrl-C, and Ctrl-C in the middle of a transmission with the
beacon file still open.  Every run must end with status 0 and no report.

The instrumented station is $KESTREL_ASAN when set, else it is built here
(see harness.sanitizer_station)."""

import os
import subprocess
import tempfile
import time
import unittest

import harness as h
import test_overs as to

ASAN_OPTIONS = "detect_leaks=1:abort_on_error=0:exitcode=66"
# ALSA unloads the plugins it probed while PortAudio lists the devices; what
# a plugin (PipeWire's, PulseAudio's, ...) keeps in its globals then looks
# leaked, though it is the plugin's own. keep_plugins turns dlclose into
# nothing, so that memory stays reachable and only the station's leaks show;
# it comes after the sanitizer's runtime, which must be first.


def preload():
    runtime = subprocess.run(["gcc", "-print-file-name=libasan.so"], check=True,
                             stdout=subprocess.PIPE).stdout.decode().strip()
    return " ".join([runtime, h.tool_path("keep_plugins.so")])


class AddressSanitizerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.binary = h.sanitizer_station("address", "KESTREL_ASAN")

    def run_case(self, audio, args, until, beacon=to.BEACON, recdir=None):
        names = ("KESTREL", "ASAN_OPTIONS", "LD_PRELOAD")
        saved = [os.environ.get(name) for name in names]
        os.environ["KESTREL"] = self.binary
        os.environ["ASAN_OPTIONS"] = ASAN_OPTIONS
        os.environ["LD_PRELOAD"] = preload()
        try:
            # run_over asserts status 0 after Ctrl-C
            return to.run_over(audio, args, until=until, beacon=beacon, recdir=recdir)
        finally:
            for name, value in zip(names, saved):
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value

    def test_exits_clean(self):
        cases = [
            ("answered over", to.make_signal(text=r"M17 test\r", seconds=10), [],
             (to.DONE, "state: Rx Idle")),
            ("stopped mid-transmission", b"", ["-t"], ("state: Tx",)),
        ]
        for name, audio, args, until in cases:
            with self.subTest(name):
                over = self.run_case(audio, args, until, beacon=to.BEACON_LONG)
                self.assertNotIn("Sanitizer", over.stderr, over.stderr[-6000:])
                if name == "answered over":
                    self.assertIsNotNone(to.DONE.search(over.stderr))

    def test_files_in_the_way(self):
        """A FIFO as the beacon file, and names of the coming recordings
        taken (links, files): refused or moved aside, with nothing reported."""
        with tempfile.TemporaryDirectory() as work:
            fifo = os.path.join(work, "beacon.fifo")
            os.mkfifo(fifo)
            recdir = os.path.join(work, "rec")
            os.mkdir(recdir)
            now = time.time()
            for second in range(-2, 90):
                stamp = time.strftime("%Y-%m-%d-%H-%M-%S", time.localtime(now + second))
                os.symlink(fifo, os.path.join(recdir, stamp + "_from_radio.wav"))
                open(os.path.join(recdir, stamp + "_rxData.700C"), "w").close()
            cases = [
                ("FIFO beacon", b"", ["-t", "--txlimit", "2"], ("Couldn't open: " + fifo, "state: Rx Idle"),
                 fifo),
                ("names taken", to.make_signal(text=r"M17 test\r", seconds=10), [],
                 (to.DONE, "state: Rx Idle"), to.BEACON),
            ]
            for name, audio, args, until, beacon in cases:
                with self.subTest(name):
                    over = self.run_case(audio, args, until, beacon=beacon, recdir=recdir)
                    self.assertNotIn("Sanitizer", over.stderr, over.stderr[-6000:])


if __name__ == "__main__":
    unittest.main()
