"""Recordings that cannot be written: a file system that fills in the middle
of an over, a recording directory that is gone, one that is read-only.  Each
file says so once per over, naming the file and the reason; the station runs
on and answers as before, and the end of the answer never names a raw file
that holds nothing."""

import contextlib
import csv
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest
import wave

import harness as h
import test_overs as to

STAMP = to.STAMP
WRITE_FAILED = re.compile(r"^Couldn't write: (\S+) \((.*)\)$", re.M)
OPEN_FAILED = re.compile(r"^ (.*) Couldn't open: (\S+)$", re.M)
KINDS = ("from_radio.wav", "decoded_speech.wav", "rxData.700C")


@contextlib.contextmanager
def tmpfs(size, read_only=False):
    """A small tmpfs of the test's own at a scratch directory (root)."""
    where = tempfile.mkdtemp(prefix="kestrel-fs-")
    opts = "size=%s,mode=0777" % size + (",ro" if read_only else "")
    subprocess.run(["mount", "-t", "tmpfs", "-o", opts, "kestrel-test", where], check=True)
    try:
        yield where
    finally:
        subprocess.run(["umount", where], check=False)
        os.rmdir(where)


def kind_of(path, recdir):
    m = re.fullmatch(re.escape(recdir) + "/(%s)_(.*)" % STAMP, path)
    assert m, path
    return m.group(2)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def log_recording_column(path):
    with open(path, newline="", encoding="utf-8") as f:
        return [row["recording"] for row in csv.DictReader(f)]


class RecordingFaultTest(unittest.TestCase):
    def setUp(self):
        if not h.is_root():
            self.skipTest("needs root to mount a small file system")

    def answered_over(self, recdir, args=()):
        audio = to.make_signal(text=r"M17 test\r", seconds=11)
        over = to.run_over(audio, args, until=(to.DONE, "state: Rx Idle"), recdir=recdir)
        self.assertRegex(over.stderr, r"(?m)^TX txtMsg: SNR: ")
        self.assertGreater(len(over.tx), 48000 * 4 * 3, "the answer was not transmitted")
        return over

    def test_file_system_fills_mid_over(self):
        # 8k: the two WAV headers take the two pages, so the raw file's first
        # frame finds no room; 48k: the WAVs fill it part-way through the
        # over, while the raw file's few hundred bytes fit in its one page.
        cases = [("8k", KINDS), ("48k", KINDS[:2])]
        for size, failing in cases:
            with self.subTest(size=size), tmpfs(size) as recdir:
                over = self.answered_over(recdir)
                failed = WRITE_FAILED.findall(over.stderr)
                self.assertEqual(sorted(kind_of(p, recdir) for p, _ in failed), sorted(failing),
                                 over.stderr[-3000:])
                for path, reason in failed:
                    self.assertIn("No space left on device", reason, path)
                self.assertEqual(OPEN_FAILED.findall(over.stderr), [])
                (stamp, rec), = to.recordings(over.files).items()
                for kind in KINDS[:2]:
                    # cut short, but a WAV that says what it holds
                    params, samples = to.read_wav(rec[kind])
                    self.assertEqual(44 + 2 * len(samples), len(rec[kind]), kind)
                # nothing empty is left behind
                self.assertEqual([n for n, data in over.files.items() if not data], [])
                named = to.DONE.search(over.stderr).group(2)
                if "rxData.700C" in failing:
                    self.assertEqual(named, "", "the answer names a raw file that failed")
                else:
                    self.assertEqual(named, os.path.join(recdir, stamp + "_rxData.700C"))
                    self.assertGreater(len(rec["rxData.700C"]), 0)

    def test_file_system_already_full(self):
        """Not a byte free: the three files are made but nothing goes into
        them; none is left behind, and the over log and the operator's page
        say "not recorded" instead of naming them."""
        with tmpfs("8k") as recdir, tempfile.TemporaryDirectory() as logs:
            with open(os.path.join(recdir, "filler"), "wb") as f:
                try:
                    f.write(bytes(65536))
                except OSError:
                    pass
            log, page = os.path.join(logs, "overs.csv"), os.path.join(logs, "overs.html")
            over = self.answered_over(recdir, ["--overlog", log, "--overspage", page])
            self.assertEqual(sorted(over.files), ["filler"], over.stderr[-3000:])
            self.assertEqual(to.DONE.search(over.stderr).group(2), "")
            self.assertNotRegex(read(log), STAMP)
            self.assertEqual(log_recording_column(log), ["not recorded"])
            self.assertIn("not recorded", read(page))
            self.assertNotIn("<audio", read(page))

    def test_directory_missing_or_read_only(self):
        cases = [("missing", "No such file or directory"), ("read-only", "Read-only file system")]
        for case, reason in cases:
            with self.subTest(case=case), contextlib.ExitStack() as stack:
                if case == "missing":
                    recdir = os.path.join(stack.enter_context(tempfile.TemporaryDirectory()), "gone")
                else:
                    recdir = stack.enter_context(tmpfs("1m", read_only=True))
                logs = stack.enter_context(tempfile.TemporaryDirectory())
                log, page = os.path.join(logs, "overs.csv"), os.path.join(logs, "overs.html")
                over = self.answered_over(recdir, ["--overlog", log, "--overspage", page])
                self.assertEqual(log_recording_column(log), ["not recorded"])
                self.assertIn("not recorded", read(page))
                self.assertNotIn("<audio", read(page))
                refused = OPEN_FAILED.findall(over.stderr)
                self.assertEqual(sorted(kind_of(p, recdir) for _, p in refused), sorted(KINDS),
                                 over.stderr[-3000:])
                for why, path in refused:
                    self.assertIn(reason, why, path)
                self.assertEqual(WRITE_FAILED.findall(over.stderr), [])
                self.assertEqual(to.DONE.search(over.stderr).group(2), "",
                                 "the answer names a raw file that was never made")


class PlantedNamesTest(unittest.TestCase):
    """Recording names are predictable (the local time): whatever stands at
    the names of the coming seconds, a link to a file of the operator's, a
    FIFO, a file of someone's, is never written, followed or waited on. The
    over's three files get a name of their own, one stem for all three."""

    PLANTS = [  # kind of the over's file, what is planted at its name
        ("from_radio.wav", "link"), ("decoded_speech.wav", "fifo"), ("rxData.700C", "file")]

    def test_planted_names_are_left_alone(self):
        with tempfile.TemporaryDirectory() as recdir, tempfile.TemporaryDirectory() as elsewhere:
            victim = os.path.join(elsewhere, "beacon-of-the-operator.wav")
            with open(victim, "wb") as f:
                f.write(b"precious")
            planted = {}
            now = time.time()
            for second in range(-2, 120):
                stamp = time.strftime("%Y-%m-%d-%H-%M-%S", time.localtime(now + second))
                for kind, what in self.PLANTS:
                    path = os.path.join(recdir, "%s_%s" % (stamp, kind))
                    if what == "link":
                        os.symlink(victim, path)
                    elif what == "fifo":
                        os.mkfifo(path)
                    else:
                        with open(path, "wb") as f:
                            f.write(b"someone's")
                    planted[os.path.basename(path)] = what
            audio = to.make_signal(text=r"M17 test\r", seconds=11)
            over = to.run_over(audio, until=(to.DONE, "state: Rx Idle"), recdir=recdir)
            self.assertRegex(over.stderr, r"(?m)^TX txtMsg: SNR: ")
            with open(victim, "rb") as f:
                self.assertEqual(f.read(), b"precious")
            for name, what in planted.items():
                path = os.path.join(recdir, name)
                if what == "link":
                    self.assertEqual(os.readlink(path), victim)
                elif what == "fifo":
                    self.assertTrue(stat.S_ISFIFO(os.lstat(path).st_mode), name)
                else:
                    self.assertEqual(over.files[name], b"someone's")
            made = sorted(n for n in os.listdir(recdir) if n not in planted)
            stems = {re.fullmatch(r"(%s-\d+)_(%s)" % (STAMP, "|".join(map(re.escape, KINDS))), n).group(1)
                     for n in made}
            self.assertEqual((len(made), len(stems)), (3, 1), made)
            self.assertEqual(OPEN_FAILED.findall(over.stderr), [])
            self.assertEqual(to.DONE.search(over.stderr).group(2),
                             os.path.join(recdir, stems.pop() + "_rxData.700C"))

class KilledRecordingTest(unittest.TestCase):
    """A station killed outright (SIGKILL: no close, no last header) in the
    middle of an over: each WAV still opens, holds the over up to its last
    whole second or so, and its header covers all of it but the last second
    at most; the raw file holds the frames up to then."""

    SECOND = 8000  # both WAVs are 8 kHz in 700D

    def test_killed_mid_over(self):
        audio = subprocess.run([h.tool_path("fdv_mod"), "--out", "-", "--mode", "700D", "--seconds", "20",
                                "--text", "hello\\r"], check=True, stdout=subprocess.PIPE,
                               stdin=subprocess.DEVNULL).stdout
        with h.SimRadio(rx_fifo=True) as radio:
            feeder = radio.feeder(audio)
            args = ["--dev", str(radio.device_index()), "-u", "0", "-v", "-i", "--wavefilewritepath", radio.home]
            with h.Station(args, radio=radio, port_lock=False) as st:
                deadline = time.monotonic() + 60
                # some seconds into the over: headers written more than once
                while time.monotonic() < deadline:
                    sizes = [os.path.getsize(os.path.join(radio.home, n)) for n in os.listdir(radio.home)
                             if n.endswith("_from_radio.wav")]
                    if sizes and sizes[0] > 44 + 2 * self.SECOND * 4:
                        break
                    time.sleep(0.05)
                st.terminate_with(signal.SIGKILL)
                self.assertEqual(st.wait(20), -signal.SIGKILL)
            feeder.stop()
            names = sorted(os.listdir(radio.home))
            wavs = [n for n in names if n.endswith(".wav")]
            self.assertEqual(len(wavs), 2, names)
            for name in wavs:
                path = os.path.join(radio.home, name)
                held = (os.path.getsize(path) - 44) // 2
                with wave.open(path) as w:
                    self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (1, 2, self.SECOND))
                    told = w.getnframes()
                    self.assertEqual(len(w.readframes(told)), 2 * told, name)
                self.assertGreater(held, 3 * self.SECOND, name)
                # a frame of 700D is 1280 samples: the header lags by less
                # than a second and a frame
                self.assertLessEqual(told, held, name)
                self.assertLess(held - told, self.SECOND + 1280, name)
            raw, = [n for n in names if n.endswith("_rxData.700C")]
            # 700D's four 28-bit codec frames in 4 bytes each, every 160 ms,
            # nearly all of them in sync and clean at this SNR: more than 3 s
            self.assertGreater(os.path.getsize(os.path.join(radio.home, raw)), 16 * 15, raw)


if __name__ == "__main__":
    unittest.main()
