"""The operator's page (--overspage) seen in a real browser, served by a
static web server on 127.0.0.1 from the recording directory: a row per over,
text from the air shown as text, the SNR plot with a mark per over, and every
player's recording answering with a WAV; and the recording budget
(--keepdays, --keepmb) on a directory of old recordings made here, with other
files and a symbolic link beside them."""

import contextlib
import csv
import html.parser
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import harness as h
from test_overs import BEACON, DONE, make_signal, run_over
from test_status import chromium_path, chromium_run, png_pixels

# about 3 characters a second: the first copy, less what is lost while the
# modem locks on, is whole after some 12 s
HOSTILE = r'<script>x()</script>"><img src=x> M17\r'
ANSWERED_RGB, UNANSWERED_RGB = (0x00, 0x8f, 0x00), (0xd0, 0x00, 0x00)


class PageDom(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.rows, self.circles, self.sources, self.text = [], 0, [], [], ""
        self.images = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.append(tag)
        if tag == "tr":
            self.rows += 1
        if tag == "circle" and attrs.get("class"):
            self.circles.append(attrs["class"])
        if tag == "audio":
            self.sources.append(attrs["src"])
        if tag == "img":
            self.images.append(attrs.get("src"))

    def handle_data(self, data):
        self.text += data


@contextlib.contextmanager
def web_server(directory):
    port = h.free_port()
    proc = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port)],
                            cwd=directory, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        h.wait_listening(port, "http.server", proc=proc)
        yield "http://127.0.0.1:%d/" % port
    finally:
        proc.kill()
        proc.wait(10)


def blobs(rows, rgb, tolerance=40):
    """Connected groups of pixels near the colour rgb."""
    near = {(x, y) for y, row in enumerate(rows) for x, px in enumerate(row)
            if all(abs(a - b) <= tolerance for a, b in zip(px[:3], rgb))}
    groups = 0
    while near:
        groups += 1
        todo = [near.pop()]
        while todo:
            x, y = todo.pop()
            for p in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                if p in near:
                    near.remove(p)
                    todo.append(p)
    return groups


class OversPageTest(unittest.TestCase):

    def test_the_page_in_a_browser(self):
        browser = chromium_path()
        if browser is None:
            self.skipTest("chromium not installed (Debian package chromium)")
        # each after the answer to the one before it (the station does not hear while it sends)
        audio = (make_signal("700D", text=HOSTILE, seconds=16) + h.silence(14.0)
                 + make_signal("700D", callsign="VK5ABC", seconds=14) + h.silence(4.0)
                 + make_signal("700E", text=r"de G4ABC M17\r", seconds=8))
        with tempfile.TemporaryDirectory(prefix="kestrel-page-") as recdir:
            page = os.path.join(recdir, "overs.html")
            over = run_over(audio, ["--overspage", page, "--listen", "700E"], recdir=recdir,
                            until=(DONE, "RX callsign: VK5ABC", DONE, "state: Rx Idle"))
            self.assertEqual(over.stderr.count("TX txtMsg:"), 2)
            with web_server(recdir) as url:
                rc, dom, err = chromium_run(browser, os.path.join(recdir, "profile-dom"), ["--dump-dom"],
                                            url + "overs.html")
                self.assertEqual(rc, 0, err[-3000:])
                parsed = PageDom()
                parsed.feed(dom)
                # the caller's markup is text, not elements (the one script
                # is the page's reload)
                self.assertEqual(parsed.tags.count("script"), 1)
                # the only pictures are the recorded overs' spectrograms
                self.assertEqual(len(parsed.images), 2, parsed.images)
                self.assertTrue(all(src.endswith("_spectrum.png") for src in parsed.images), parsed.images)
                self.assertIn('</script>"><img src=x> M17', parsed.text)
                self.assertEqual(parsed.rows, 1 + 3)
                self.assertEqual(sorted(parsed.circles), ["answered", "answered", "unanswered"])
                self.assertIn("VK5ABC", parsed.text)
                # the second over was neither the first nor triggered: not recorded
                self.assertEqual(len(parsed.sources), 4)
                self.assertIn("not recorded", parsed.text)
                for src in parsed.sources:
                    with urllib.request.urlopen(url + src, timeout=10) as reply:
                        body = reply.read()
                    self.assertEqual(reply.status, 200, src)
                    self.assertEqual((body[:4], body[8:12]), (b"RIFF", b"WAVE"), src)
                for src in parsed.images:
                    with urllib.request.urlopen(url + src, timeout=10) as reply:
                        self.assertEqual(reply.read()[:8], b"\x89PNG\r\n\x1a\n", src)

                png = os.path.join(recdir, "overs.png")
                rc, _, err = chromium_run(browser, os.path.join(recdir, "profile-shot"),
                                          ["--screenshot=" + png, "--window-size=1300,1400", "--hide-scrollbars"],
                                          url + "overs.html")
                self.assertEqual(rc, 0, err[-3000:])
            keep = os.environ.get("KESTREL_KEEP_SCREENSHOT")
            if keep:
                shutil.copy(png, keep)
            width, height, rows = png_pixels(png)
        # The marks are drawn: answered discs and a ring in the plot, one of
        # each in its key. Overs seconds apart share their place on a 24-hour
        # axis and touch, so the marks are counted in the DOM above.
        self.assertGreaterEqual(blobs(rows, ANSWERED_RGB), 2)
        self.assertGreaterEqual(blobs(rows, UNANSWERED_RGB), 2)
        self.assertEqual((width, height), (1300, 1400))
        # the table's header and rows: their shaded backgrounds
        header = sum(1 for row in rows for px in row if px[:3] == (0xe4, 0xe8, 0xee))
        striped = sum(1 for row in rows for px in row if px[:3] == (0xf6, 0xf7, 0xf9))
        self.assertGreater(header, 10000)
        self.assertGreater(striped, 10000)


def make_recording(directory, stamp, size):
    for suffix in ("_from_radio.wav", "_decoded_speech.wav", "_rxData.700C"):
        with open(os.path.join(directory, stamp + suffix), "wb") as f:
            f.write(bytes(size))


class RecordingBudgetTest(unittest.TestCase):
    """The over log of four old overs, their recordings, other files beside
    them and a link to a file outside: the right overs' files go, nothing
    else, and the log and the page say so."""

    def test_the_oldest_of_the_stations_own_recordings_go(self):
        if not h.is_root():
            self.skipTest("needs root to give a file to another user")
        now = time.time()
        stamp = lambda days: time.strftime("%Y-%m-%d-%H-%M-%S", time.localtime(now - days * 86400))
        # 1 MB each; --keepdays 5 removes the 9 and 6 day old overs, --keepmb 3
        # then the 4 day old one (4 and 2 days old and the new over stay)
        old = {days: stamp(days) for days in (9, 6, 4, 2)}
        with tempfile.TemporaryDirectory(prefix="kestrel-budget-") as work:
            recdir = os.path.join(work, "rec")
            outside = os.path.join(work, "outside.wav")
            os.mkdir(recdir)
            for days, s in old.items():
                make_recording(recdir, s, 1000000 // 3)
            others = ["notes.txt", old[9] + "_other.wav", old[9] + "_from_radio.wav.bak", "2026-13-99_from_radio.wav"]
            for name in others:
                with open(os.path.join(recdir, name), "w") as f:
                    f.write("keep me\n")
            # a second over of one second (its names taken), 8 days old: the station's
            second = stamp(8) + "-2"
            make_recording(recdir, second, 10)
            # 5 MB under the station's names but not its own: another user's,
            # and one stamped in the future; neither counts nor goes
            foreign = [stamp(3) + "_from_radio.wav", "2099-01-01-00-00-00_from_radio.wav"]
            for name in foreign:
                with open(os.path.join(recdir, name), "wb") as f:
                    f.write(bytes(5000000))
            os.chown(os.path.join(recdir, foreign[0]), 65534, 65534)
            others += foreign
            with open(outside, "wb") as f:
                f.write(bytes(5000000))
            link = stamp(30) + "_from_radio.wav"
            os.symlink(outside, os.path.join(recdir, link))
            log = os.path.join(work, "overs.csv")
            with open(log, "w") as f:
                f.write("start,mode,seconds,snr_db,ber,last_text,triggered,answered,recording,callsign\n")
                for days, s in sorted(old.items(), reverse=True):
                    start = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now - days * 86400))
                    f.write('%s,700D,9.00,8.0,0.000,"a, ""quoted"" text",1,1,%s,""\n' % (start, s))
            page = os.path.join(work, "overs.html")
            over = run_over(make_signal("700D", text=r"M17\r", seconds=6),
                            ["--keepdays", "5", "--keepmb", "2", "--overlog", log, "--overspage", page],
                            recdir=recdir, until=(DONE, "state: Rx Idle"))
            with open(page) as f:
                shown = PageDom()
                shown.feed(f.read())
            left = sorted(os.listdir(recdir))
            with open(log, newline="") as f:
                rows = list(csv.DictReader(f))
            self.assertTrue(os.path.exists(outside))
            self.assertEqual(os.path.getsize(outside), 5000000)
        removed = [l for l in over.stderr.splitlines() if l.startswith("Recording budget: removed")]
        self.assertEqual(removed, ["Recording budget: removed the over of %s (3 files, %s MB)" % (s, mb)
                                   for s, mb in ((old[9], "1.0"), (second, "0.0"), (old[6], "1.0"),
                                                 (old[4], "1.0"))])
        for name in others + [link]:
            self.assertIn(name, left)
        for days in (9, 6, 4):
            self.assertFalse([n for n in left if n.startswith(old[days] + "_") and n not in others], days)
        self.assertEqual(len([n for n in left if n.startswith(old[2] + "_")]), 3)
        new = [n for n in left if n.endswith("_decoded_speech.wav") and not n.startswith(old[2])]
        self.assertEqual(len(new), 1, left)
        self.assertEqual([r["recording"] for r in rows[:4]],
                         [old[9] + " (removed)", old[6] + " (removed)", old[4] + " (removed)", old[2]])
        self.assertEqual(rows[0]["last_text"], 'a, "quoted" text')
        self.assertEqual(rows[4]["recording"], new[0][:19])
        # the page shows the overs of the log, read at start-up, and which
        # recordings are gone
        self.assertEqual(shown.rows, 1 + 5)
        self.assertEqual(shown.text.count("removed"), 2 * 3)
        self.assertEqual(len(shown.sources), 2 * 2)

    LOG_CASES = [  # what stands at the --overlog name, whether the over is logged there
        ("link to another file", False), ("FIFO", False), ("0600 file of another user", True)]

    def test_over_log_is_never_followed_and_keeps_its_owner(self):
        """The over log is appended and rewritten (a removal mark) only as
        the regular file at its name: a link is neither followed nor
        replaced, a FIFO not waited on, and a rewrite keeps the mode and
        owner of the log."""
        if not h.is_root():
            self.skipTest("needs root to give a file to another user")
        header = "start,mode,seconds,snr_db,ber,last_text,triggered,answered,recording,callsign\n"
        old = time.strftime("%Y-%m-%d-%H-%M-%S", time.localtime(time.time() - 9 * 86400))
        for case, logged in self.LOG_CASES:
            with self.subTest(case=case), tempfile.TemporaryDirectory(prefix="kestrel-log-") as work:
                recdir = os.path.join(work, "rec")
                os.mkdir(recdir)
                make_recording(recdir, old, 10)
                log, target = os.path.join(work, "overs.csv"), os.path.join(work, "profile")
                with open(target, "w") as f:
                    f.write(header + "2026-01-01 00:00:00,700D,9.00,8.0,0.000,\"x\",1,1,%s,\"\"\n" % old)
                if case.startswith("link"):
                    os.symlink(target, log)
                elif case == "FIFO":
                    os.mkfifo(log)
                else:
                    os.rename(target, log)
                    os.chmod(log, 0o600)
                    os.chown(log, 65534, 65534)
                before = open(target).read() if os.path.exists(target) else None
                over = run_over(make_signal("700D", text=r"M17\r", seconds=6),
                                ["--keepdays", "5", "--overlog", log], recdir=recdir,
                                until=(DONE, "state: Rx Idle"))
                self.assertIn("Recording budget: removed the over of %s" % old, over.stderr)
                info = os.lstat(log)
                if logged:
                    rows = list(csv.DictReader(open(log, newline="")))
                    self.assertEqual([r["recording"] for r in rows][0], old + " (removed)")
                    self.assertEqual(len(rows), 2)
                    self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid), (0o600, 65534, 65534))
                else:
                    self.assertRegex(over.stderr, r"(?m)^Couldn't write: %s \(.+\)$" % re.escape(log))
                    self.assertEqual(os.path.islink(log), case.startswith("link"))
                    self.assertEqual(stat.S_ISFIFO(info.st_mode), case == "FIFO")
                    self.assertEqual(open(target).read(), before)

    def test_rewrite_that_cannot_keep_the_owner_is_not_done(self):
        """The station runs as another user (nobody) than the log's owner
        (root, the log writable by all): it appends its line, but the
        rewrite for the removal mark could not give the file back to its
        owner, so it is not done: one line, and the log stays root's."""
        if not h.is_root() or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run the station as another user")
        nobody = 65534

        def as_nobody(argv):
            # the radio's files (HOME) and the keying pty become nobody's
            os.chown(argv[argv.index("-c") + 1], nobody, nobody)
            script = 'chown -R %d:%d "$HOME" && exec setpriv --reuid %d --regid %d --clear-groups "$@"' % (
                nobody, nobody, nobody, nobody)
            return ["sh", "-c", script, "kestrel-nobody"] + list(argv)

        header = "start,mode,seconds,snr_db,ber,last_text,triggered,answered,recording,callsign\n"
        old = time.strftime("%Y-%m-%d-%H-%M-%S", time.localtime(time.time() - 9 * 86400))
        with tempfile.TemporaryDirectory(prefix="kestrel-log-") as work:
            os.chmod(work, 0o777)
            recdir = os.path.join(work, "rec")
            os.mkdir(recdir)
            os.chmod(recdir, 0o777)
            make_recording(recdir, old, 10)
            for name in os.listdir(recdir):
                os.chown(os.path.join(recdir, name), nobody, nobody)
            log = os.path.join(work, "overs.csv")
            with open(log, "w") as f:
                f.write(header + "2026-01-01 00:00:00,700D,9.00,8.0,0.000,\"x\",1,1,%s,\"\"\n" % old)
            os.chmod(log, 0o666)
            # the beacon where nobody can read it (a build under /root is not)
            beacon = os.path.join(work, "beacon.wav")
            shutil.copy(BEACON, beacon)
            os.chmod(beacon, 0o644)
            over = run_over(make_signal("700D", text=r"M17\r", seconds=6),
                            ["--keepdays", "5", "--overlog", log], recdir=recdir, beacon=beacon,
                            until=(DONE, "state: Rx Idle"), wrap=as_nobody)
            info = os.lstat(log)
            rows = list(csv.DictReader(open(log, newline="")))
            left = os.listdir(work)
        self.assertIn("Recording budget: removed the over of %s" % old, over.stderr)
        self.assertEqual(re.findall(r"(?m)^Couldn't write: %s \((.+)\)$" % re.escape(log), over.stderr),
                         ["Operation not permitted"])
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid), (0o666, 0))
        self.assertEqual([r["recording"] for r in rows][0], old)
        self.assertEqual(len(rows), 2)
        # no temporary left beside the log
        self.assertEqual(sorted(left), ["beacon.wav", "overs.csv", "rec"])


if __name__ == "__main__":
    unittest.main()
