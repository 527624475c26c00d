"""The operator's page from an over log with figures no over can have (an
SNR of -1e30, of NaN, a BER of 1e30), written into a small file system of
its own (a 1 MB tmpfs mounted for the station in a private mount namespace)
by the station built with UndefinedBehaviorSanitizer: no undefined float
conversion, the page written whole with those overs listed but not plotted,
and, when the file system is full, one line and no temporary file left
behind.

The instrumented station is $KESTREL_UBSAN when set, else it is built here
(see harness.sanitizer_station)."""

import contextlib
import os
import re
import tempfile
import time
import unittest

import harness as h
from test_overs import CALL, BEACON, device, make_signal, wait_ticks

UBSAN_OPTIONS = "print_stacktrace=1:halt_on_error=0"
HEADER = "start,mode,seconds,snr_db,ber,last_text,triggered,answered,recording,callsign\n"
# (SNR, BER, plotted, figures shown as unknown)
ONE_LINE = [("-1e30", "0.000", False, 1)]
FIGURES = [("8.0", "0.010", True, 0), ("-1e30", "0.000", False, 1), ("nan", "0.000", False, 1),
           ("1e30", "1e30", False, 2), ("-3.5", "0.020", True, 0)]
# label, the log's lines, whether the tmpfs is full
ROWS = [("one line with an SNR of -1e30", ONE_LINE, False),
        ("figures of every kind", FIGURES, False),
        ("a full file system", FIGURES, True)]


def tmpfs_wrap(mountpoint, size, fill):
    """Runs the station with a tmpfs of `size` mounted at mountpoint in a
    mount namespace of its own (filled up first when `fill`); execs, so the
    pid stays the station's."""
    script = ('mount -t tmpfs -o size=%s kestrel-page "$0" && %s exec "$@"'
              % (size, 'dd if=/dev/zero of="$0/filler" bs=4k 2>/dev/null;' if fill else ""))
    return lambda argv: ["unshare", "-m", "--propagation", "private", "sh", "-c", script, mountpoint] + list(argv)


def over_in_netns(test, audio, args, recdir, until=("state: Rx Sync", "state: Rx Idle"), binary=None,
                  env_extra=None, wrap=None, during=None):
    """Runs the station (in a network namespace of its own, so it needs no
    port lock) with audio as its capture until the stderr patterns of until
    have appeared in turn and two more status lines have; calls during(st)
    while it still runs (also when a pattern never came), then stops it with
    Ctrl-C, which must end it with 0. Returns its stderr."""
    with contextlib.ExitStack() as stack:
        radio = stack.enter_context(h.SimRadio(rx_audio=audio, rx_tail_silence=8.0))
        pty = stack.enter_context(h.Pty())
        argv = ["-v", "--dev", device(), "-u", "0", "--callsign", CALL, "-c", pty.path, "-r", "1",
                "--txfilename", BEACON, "--wavefilewritepath", recdir] + list(args)
        st = stack.enter_context(h.Station(argv, radio=radio, env=radio.env(**(env_extra or {})), binary=binary,
                                           wrap=wrap, netns=True))
        try:
            pos = 0
            for pattern in until:
                pos = st.wait_stderr(pattern, start=pos, timeout=60).end()
            wait_ticks(st, 2, pos)
        finally:
            if during:
                during(st)
        st.interrupt()
        test.assertEqual(st.wait(60), 0, st.stderr_text[-3000:])
        return st.stderr_text


class PageFiguresTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not h.is_root():
            raise unittest.SkipTest("the tmpfs needs root (a private mount namespace)")
        cls.binary = h.sanitizer_station("undefined,float-cast-overflow", "KESTREL_UBSAN")

    def run_station(self, work, figures, fill):
        """One over through the station with a log of figures; returns its
        stderr, the names and sizes of the tmpfs's files as the station saw
        them while it was still running, and the page (None without one)."""
        log = os.path.join(work, "overs.csv")
        now = time.time()
        with open(log, "w") as f:
            f.write(HEADER)
            for i, (snr, ber, _, _) in enumerate(figures):
                start = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now - 3600 + 60 * i))
                f.write('%s,700D,9.00,%s,%s,"over %d",0,0,,""\n' % (start, snr, ber, i))
        pagefs = os.path.join(work, "pagefs")
        os.mkdir(pagefs)
        page = os.path.join(pagefs, "overs.html")
        seen = {}

        def look(st):
            inside = os.path.join("/proc/%d/root" % st.pid, pagefs.lstrip("/"))
            seen["files"] = {n: os.path.getsize(os.path.join(inside, n)) for n in os.listdir(inside)}
            print("tmpfs while running: %r" % seen["files"])
            if "overs.html" in seen["files"]:
                with open(os.path.join(inside, "overs.html"), encoding="utf-8") as f:
                    seen["page"] = f.read()

        err = over_in_netns(self, make_signal("700D", text=r"hello\r", seconds=6),
                            ["--overlog", log, "--overspage", page], work, binary=self.binary,
                            env_extra={"UBSAN_OPTIONS": UBSAN_OPTIONS}, wrap=tmpfs_wrap(pagefs, "1m", fill),
                            during=look)
        return err, seen["files"], seen.get("page")

    def test_page_from_figures_no_over_can_have(self):
        for label, figures, fill in ROWS:
            with self.subTest(label), tempfile.TemporaryDirectory(prefix="kestrel-figures-") as work:
                err, files, shown = self.run_station(work, figures, fill)
                self.assertNotIn("runtime error", err, err[-4000:])
                self.assertEqual([n for n in files if n.startswith("overs.html.")], [], files)
                page = os.path.join(work, "pagefs", "overs.html")
                failed = re.findall(r"^Couldn't write: %s \((.*)\)$" % re.escape(page), err, re.M)
                if fill:
                    self.assertEqual(failed, ["No space left on device"])
                    self.assertNotIn("overs.html", files)
                else:
                    self.assertEqual(failed, [])
                    self.assertIn("overs.html", files)
                    self.assertLess(files["overs.html"], 100000)
                    # the log's overs and the new one are listed; the new one
                    # and the log's sane ones are plotted
                    self.assertEqual(shown.count("<tr><td>"), len(figures) + 1)
                    self.assertEqual(shown.count("<circle class="), 1 + sum(1 for f in figures if f[2]))
                    self.assertEqual(shown.count('<td class="num">?</td>'), sum(f[3] for f in figures))


if __name__ == "__main__":
    unittest.main()
