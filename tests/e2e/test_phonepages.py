"""The status page and the operator's page read on a phone: Chromium
emulating a 390-px-wide screen lays each out no wider than the screen with
its text at 14 px or more, and each names the station, its frequency (read
from the rig), its state and last caller, and links to the other."""

import os
import re
import shutil
import tempfile
import unittest
import urllib.parse

import harness as h
from harness import phone
from test_overs import CALL, DONE, make_signal, run_over

CALLER = "VK5ABC"
# the dummy rig's frequency, as the station reads it through Hamlib
RIG_MHZ = "145.000000 MHz"


def check_readable(test, seen, what):
    test.assertLessEqual(seen["scrollWidth"], 390, "%s is wider than the phone: %r" % (what, seen))
    test.assertGreaterEqual(seen["smallestText"], 14.0, "%s has text too small to read: %r" % (what, seen))


def keep_screenshot(browser, name):
    keep = os.environ.get("KESTREL_KEEP_SCREENSHOTS")
    if keep:
        os.makedirs(keep, exist_ok=True)
        browser.screenshot(os.path.join(keep, name))


# the spectrogram is drawn beside the answer: its line comes before the end
# of the answer or, on a busy machine, after it
SPECTROGRAM_AND_DONE = re.compile(r"Spectrogram: .*?%s|%s.*?Spectrogram: " % (DONE.pattern, DONE.pattern), re.S)


class PhonePagesTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if phone.chromium_path() is None:
            raise unittest.SkipTest("chromium not installed (Debian package chromium)")
        cls.scratch = tempfile.mkdtemp(prefix="kestrel-phone-")
        cls.recdir = os.path.join(cls.scratch, "rec")
        os.mkdir(cls.recdir)
        cls.status = os.path.join(cls.scratch, "status.html")
        cls.overs = os.path.join(cls.recdir, "overs.html")
        audio = make_signal("700D", text=r"de %s M17\r" % CALLER, seconds=16)
        cls.over = run_over(audio, ["--statuspagefile", cls.status, "--overspage", cls.overs],
                            recdir=cls.recdir, until=(SPECTROGRAM_AND_DONE, "state: Rx Idle"), ticks=2)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def browse(self, device=phone.PHONE):
        browser = phone.Browser(os.path.join(self.scratch, "profile-%d" % id(device)), device)
        self.addCleanup(browser.close)
        return browser

    def test_both_files_read_on_a_phone(self):
        browser = self.browse()
        seen = {}
        for name, path in (("status", self.status), ("overs", self.overs)):
            browser.open("file://" + path)
            seen[name] = browser.measure()
            keep_screenshot(browser, "phone-%s-file.png" % name)
            print("\n%s page at 390 px: %r" % (name, {k: seen[name][k] for k in
                                                       ("scrollWidth", "smallestText", "smallestWhere")}))
        for name, s in seen.items():
            check_readable(self, s, name)
            self.assertIn(CALL, s["title"], name)
            for shown in (CALL, RIG_MHZ, "700D", CALLER):
                self.assertIn(shown, s["text"], "%s page does not show %s" % (name, shown))
        self.assertIn("Rx Idle", seen["status"]["text"])
        # each links to the other
        self.assertIn("file://" + urllib.parse.quote(self.overs), seen["status"]["links"])
        self.assertIn("file://" + urllib.parse.quote(self.status), seen["overs"]["links"])
        # the over's spectrogram beside its player
        pictures = [i for i in seen["overs"]["images"] if i[0].endswith("_spectrum.png")]
        self.assertEqual(len(pictures), 1, seen["overs"]["images"])
        self.assertGreater(pictures[0][1], 100, "the picture did not load")
        # no signal: no SNR figure but the status line's
        self.assertNotIn("SNR\n-5.0", seen["status"]["text"])

    def test_the_operators_page_on_a_desktop_keeps_its_table(self):
        browser = self.browse(phone.DESKTOP)
        browser.open("file://" + self.overs)
        seen = browser.measure()
        keep_screenshot(browser, "desktop-overs-file.png")
        self.assertLessEqual(seen["scrollWidth"], 1280, seen)
        self.assertEqual(browser.evaluate("document.querySelectorAll('table tr').length"), 2)


if __name__ == "__main__":
    unittest.main()
