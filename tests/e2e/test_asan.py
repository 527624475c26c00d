"""The station under AddressSanitizer with its leak check: a whole over
answered and Ctrl-C, and Ctrl-C in the middle of a transmission with the
beacon file still open.  Every run must end with status 0 and no report.

The instrumented station is $KESTREL_ASAN when set, else it is built here
(see harness.sanitizer_station)."""

import os
import subprocess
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

    def run_case(self, audio, args, until, beacon=to.BEACON):
        names = ("KESTREL", "ASAN_OPTIONS", "LD_PRELOAD")
        saved = [os.environ.get(name) for name in names]
        os.environ["KESTREL"] = self.binary
        os.environ["ASAN_OPTIONS"] = ASAN_OPTIONS
        os.environ["LD_PRELOAD"] = preload()
        try:
            # run_over asserts status 0 after Ctrl-C
            return to.run_over(audio, args, until=until, beacon=beacon)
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


if __name__ == "__main__":
    unittest.main()
