"""Callers whose FreeDV application sends its callsign as reliable text in
place of free text: the callsign decoded on the modem that decodes free
text, named in the status line and the over log; such an
over answered only with --answercallsign; and an ordinary free-text caller in
the same run decoded and answered as before."""

import csv
import os
import re
import shutil
import tempfile
import unittest

import harness as h
from test_overs import BEACON, BEACON_LONG, CALL, CARD_BYTES_PER_S, DONE, STATUS, make_signal, run_over, demod

CALLER = "VK5ABC"
TEXT = r"de G4ABC M17\r"
ANSWER = re.compile(r"^TX txtMsg: (.*)\r$", re.M)
REPORT = re.compile(r"R: -?\d+\.\d BER: \d\.\d{3} de %s" % CALL)


def over_log(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


# Reliable text repeats every 5.1 s; a decoder that locks on mid-way (1600
# always does) needs two of them.
RELIABLE_SECONDS = 14


def callers(mode):
    """A reliable-text caller, then a free-text caller in the same mode."""
    return (make_signal(mode, callsign=CALLER, seconds=RELIABLE_SECONDS,
                        speech=h.speech_path("ragchew"))
            + h.silence(4.0) + make_signal(mode, text=TEXT, seconds=10))


class CallsignTest(unittest.TestCase):

    def run_callers(self, audio, args, until):
        with tempfile.TemporaryDirectory(prefix="kestrel-call-") as work:
            log = os.path.join(work, "overs.csv")
            over = run_over(audio, args + ["--overlog", log],
                            beacon=BEACON_LONG, until=until)
            return over, over_log(log)

    def test_a_reliable_text_callsign_triggers_with_answercallsign_in_every_mode(self):
        for mode in ("700D", "700E", "1600"):
            with self.subTest(mode):
                over, rows = self.run_callers(callers(mode), ["-m", mode, "--answercallsign"],
                                              until=(DONE, DONE, "state: Rx Idle"))
                self.assertIn("RX callsign: %s" % CALLER, over.stderr)
                self.assertEqual([(r["callsign"], r["answered"]) for r in rows],
                                 [(CALLER, "1"), ("", "1")])
                # the free text is decoded as it always was, beside the reliable text
                self.assertEqual(rows[1]["last_text"], "de G4ABC M17")
                self.assertIn("RX txtMsg: de G4ABC M17\\r", over.stderr)
                # the first over's status lines name the caller, the second's not
                second = over.stderr.index("TX txtMsg:")
                named = [m.group(0) for m in STATUS.finditer(over.stderr) if "call: " in m.group(0)]
                self.assertTrue(named and all(line.endswith(" call: " + CALLER) for line in named))
                self.assertNotIn(" call: ", over.stderr[over.stderr.index("Rx Idle", second):])
                # both answers are free text the caller's application reads
                heard = demod(over.tx, mode=mode)
                self.assertTrue(any(REPORT.search(m) for m in heard["message"]), heard["message"])

    def test_a_reliable_text_caller_is_answered_in_reliable_text_and_a_free_text_caller_in_free_text(self):
        """The station's callsign goes back as reliable text to the caller
        that sent its own that way (its application shows nothing else); the
        free-text caller after it gets the free-text report."""
        for mode in ("700D", "700E", "1600"):
            with self.subTest(mode):
                over, rows = self.run_callers(callers(mode), ["-m", mode, "--answercallsign"],
                                              until=(DONE, DONE, "state: Rx Idle"))
                self.assertEqual(len(rows), 2, over.stderr[-2000:])
                reliable = demod(over.tx, mode=mode, reliable=True)
                free = demod(over.tx, mode=mode)
                print(mode, reliable["callsign"], free["message"])
                self.assertIn(CALL, reliable["callsign"])
                self.assertNotIn(CALLER, reliable["callsign"], "the caller's own callsign sent back")
                reports = [m for m in free["message"] if REPORT.search(m)]
                self.assertTrue(reports, "the free-text caller got no report")

    def test_without_answercallsign_the_callsign_is_logged_and_not_answered(self):
        over, rows = self.run_callers(callers("700D"), ["-m", "700D"], until=(DONE, "state: Rx Idle"))
        self.assertEqual([(r["callsign"], r["triggered"], r["answered"]) for r in rows],
                         [(CALLER, "0", "0"), ("", "1", "1")])
        self.assertEqual(len(ANSWER.findall(over.stderr)), 1)

    def test_a_callsign_heard_by_a_modem_without_the_over_goes_with_it(self):
        """Listening in three modes, the 1600 caller's callsign is heard by
        the 1600 modem whether or not it held the over from the start. (The
        second caller calls 8 s after the answer to the first: a callsign
        sooner is taken for another parrot answering, test_parrots.)"""
        audio = (make_signal("1600", callsign=CALLER, seconds=RELIABLE_SECONDS) + h.silence(10.0)
                 + make_signal("700E", callsign="G4XYZ", seconds=RELIABLE_SECONDS))
        over, rows = self.run_callers(audio, ["-m", "700D", "--listen", "700D,700E,1600", "--answercallsign"],
                                      until=(DONE, DONE, "state: Rx Idle"))
        self.assertEqual([(r["mode"], r["callsign"], r["answered"]) for r in rows],
                         [("1600", CALLER, "1"), ("700E", "G4XYZ", "1")])


    def test_reliable_text_that_is_no_callsign_is_not_logged_spotted_or_answered(self):
        """Reliable text carries letters, digits and &'()*+,-./: a prankster's
        field is decoded as faithfully as a callsign. Three such callers,
        then a real one, with --answercallsign: only the real one is named in
        the over log, spotted and answered."""
        from test_reporter import ReporterServer, reporter_args
        pranks = ["+A1*2", "A,B'&(C)", "..0..0.."]
        audio = b""
        for text in pranks + [CALLER]:
            audio += make_signal("700D", callsign=text, seconds=RELIABLE_SECONDS) + h.silence(4.0)
        with ReporterServer() as server:
            over, rows = self.run_callers(audio, ["--answercallsign", "--frequency", "14236000"] + reporter_args(server),
                                          until=("RX callsign: " + CALLER, DONE, "state: Rx Idle"))
            server.wait_for(lambda s: "rx_report" in [name for name, _ in s.events()])
            spots = [data for name, data in server.events() if name == "rx_report"]
        self.assertEqual([(r["callsign"], r["answered"]) for r in rows],
                         [("", "0")] * len(pranks) + [(CALLER, "1")])
        self.assertEqual(re.findall(r"RX callsign: (.*)", over.stderr), [CALLER])
        self.assertEqual(over.stderr.count("RX callsign ignored: not a callsign"), len(pranks), over.stderr[-3000:])
        self.assertEqual([s["callsign"] for s in spots], [CALLER])
        self.assertEqual(len(ANSWER.findall(over.stderr)), 1)


class ReliableCopiesTest(unittest.TestCase):
    """A caller's application shows the station's callsign only once it has
    decoded a whole reliable-text copy, and it locks on during the first:
    every answer carries two copies that a bare codec2 decoder, started with
    the transmission, decodes from the very audio sent. The station used to
    count what its encoder had sent, and a short answer carried one copy
    (none in 1600, whose decoder takes its first only 10 s in)."""

    def copies(self, mode, seconds, args=()):
        over = run_over(make_signal(mode, callsign=CALLER, seconds=seconds),
                        ["-m", mode, "--answercallsign"] + list(args),
                        beacon=BEACON, until=(DONE, "state: Rx Idle"))
        heard = demod(over.tx, mode=mode, reliable=True)["callsign"]
        return over, [c for c in heard if CALL in c]

    def test_every_answer_carries_two_decodable_copies(self):
        # the callsign is decoded about 6 s into a caller's over (1600 11 s):
        # the shorter over leaves a replay of 2 s, the longer one of 14 s
        for mode, seconds in (("700D", 8), ("700D", 20), ("700E", 8), ("700E", 20),
                              ("1600", 12), ("1600", 20)):
            with self.subTest(mode=mode, seconds=seconds):
                over, copies = self.copies(mode, seconds)
                self.assertIn("TX reliable text: " + CALL, over.stderr)
                self.assertGreaterEqual(len(copies), 2, "%s %s s: %s" % (mode, seconds, copies))

    def test_the_hold_for_copies_ends_at_txlimit(self):
        over, _ = self.copies("1600", 12, ["--txlimit", "8"])
        self.assertIn("Transmit time limit of 8.0 s reached", over.stderr)
        self.assertLessEqual(len(over.tx) / CARD_BYTES_PER_S, 8.5)


@unittest.skipUnless(shutil.which("valgrind"), "needs valgrind")
class LongReliableTextTest(unittest.TestCase):

    def test_a_long_reliable_text_over_writes_nothing_out_of_bounds(self):
        """Once codec2's reliable-text decoder has decoded, it ignores bits
        but goes on storing the symbols it is given, past its buffer: a
        station that kept giving them wrote over its own memory within
        seconds and died of it (under valgrind, at the first over)."""
        suppressions = os.path.join(h.HERE, "kestrel_valgrind.supp")
        saved = os.environ.get("KESTREL_EMULATOR")
        os.environ["KESTREL_EMULATOR"] = "valgrind -q --suppressions=" + suppressions
        try:
            over = run_over(make_signal("700D", callsign=CALLER, seconds=24), ["-m", "700D"],
                            until=("RX callsign: " + CALLER, "state: Rx Idle"), tail=8.0,
                            # valgrind on a machine whose cores the suite's other files share
                            timeout=300.0)
        finally:
            if saved is None:
                os.environ.pop("KESTREL_EMULATOR")
            else:
                os.environ["KESTREL_EMULATOR"] = saved
        self.assertNotRegex(over.stderr, r"Invalid (read|write)")
        self.assertNotIn("Process terminating", over.stderr)


class OverLogColumnsTest(unittest.TestCase):

    def test_a_log_begun_without_the_callsign_column_keeps_its_columns(self):
        old = "start,mode,seconds,snr_db,ber,last_text,triggered,answered,recording\n"
        with tempfile.TemporaryDirectory(prefix="kestrel-call-") as work:
            log = os.path.join(work, "overs.csv")
            with open(log, "w") as f:
                f.write(old + '2026-01-01 00:00:00,700D,9.00,8.0,0.000,"de X",1,1,\n')
            run_over(make_signal("700D", text=TEXT, seconds=6), ["--overlog", log],
                     until=(DONE, "state: Rx Idle"))
            with open(log) as f:
                lines = f.read().splitlines()
        self.assertEqual(lines[0] + "\n", old)
        self.assertEqual(len(lines), 3)
        self.assertEqual(len(next(csv.reader([lines[2]]))), 9)


if __name__ == "__main__":
    unittest.main()
