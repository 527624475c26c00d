"""Listening in several modes at once (--listen): overs in 700D, 700E and
1600 one after the other, each answered in its own mode and read back by an
independent decoder of that mode; an over that another mode's modem holds
for a moment when it begins; the mode named in the status line and the
over log; and the modes beside the first demodulated on threads of their
own, with the same answers and recordings every run."""

import csv
import os
import re
import tempfile
import unittest

import harness as h
from test_overs import (BEACON_LONG, CALL, DONE, PTT, demod, frames, find_in_order,
                        make_signal, recordings, run_over)

LISTEN = ["--listen", "700D,700E,1600"]
TEXT = r"de G4ABC M17\r"
# the decoder may lose the first character while it locks on
REPORT = re.compile(r"R: -?\d+\.\d BER: \d\.\d{3} de %s" % CALL)
# bytes of one replayed frame as fdv_mod's --bits-out and fdv_demod's --bits-out give them
FRAME_BYTES = {"700D": 112, "700E": 56, "1600": 7}
# each over in speech of its own, none the beacon's
SPEECH = {"700D": h.speech_path("short"), "700E": h.speech_path("ragchew"),
          "1600": h.speech_path("long")}
MODE_COLUMN = re.compile(r" mode: (\S+)(?: call: \S+)?$")


def over_log(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def answers(stderr):
    return re.findall(r"^TX txtMsg: (.*)\r$", stderr, re.M)


class ListenTest(unittest.TestCase):

    def assertReplayed(self, heard, sent, mode):
        """The answer read back in `mode` carries the over's own frames, in
        order, and the report as its text."""
        size = FRAME_BYTES[mode]
        where = find_in_order(frames(heard["bits"], size), frames(sent, size))
        self.assertGreater(len(where), 20, "%s: the replay is not the over's frames" % mode)
        self.assertEqual(where, sorted(where), mode)
        self.assertTrue(any(REPORT.search(m) for m in heard["message"]),
                        "%s: no report in %r" % (mode, heard["message"][:3]))

    def test_each_caller_is_answered_in_its_own_mode(self):
        audio, sent = b"", {}
        for mode in ("700D", "700E", "1600"):
            signal, sent[mode] = make_signal(mode, bits=True, text=TEXT, seconds=9,
                                             speech=SPEECH[mode])
            audio += signal + h.silence(4.0)
        with tempfile.TemporaryDirectory(prefix="kestrel-listen-") as work:
            log = os.path.join(work, "overs.csv")
            over = run_over(audio, LISTEN + ["--overlog", log], beacon=BEACON_LONG,
                            until=(DONE, DONE, DONE, "state: Rx Idle"))
            rows = over_log(log)
        self.assertIn("Listening in: 700D 700E 1600", over.stderr)
        self.assertEqual([(r["mode"], r["answered"]) for r in rows],
                         [("700D", "1"), ("700E", "1"), ("1600", "1")])
        self.assertEqual(len(answers(over.stderr)), 3)
        self.assertEqual(PTT.findall(over.stdout), ["OFF"] + ["ON", "OFF"] * 3 + ["OFF"])
        for mode in ("700D", "700E", "1600"):
            with self.subTest(mode):
                self.assertReplayed(demod(over.tx, mode=mode), sent[mode], mode)
        # the -v status line names the mode of the over under way
        named = {MODE_COLUMN.search(line).group(1) for line in over.stderr.splitlines()
                 if line.startswith("state: Rx Sync")}
        self.assertEqual(named, {"700D", "700E", "1600"})

    def test_an_over_held_by_another_modem_at_first_goes_to_the_callers_mode(self):
        """A second of 700D (its modem keeps claiming sync for about a second
        after it ends) runs straight into a 1600 over with the trigger word:
        700D takes the over first, 1600 locks on meanwhile, and when 700D
        lets go the over is 1600's, with what 1600 heard so far: answered
        in 1600 with the same report as a station listening in 1600 alone."""
        lead = make_signal("700D", seconds=1.0, lead_silence=1.0, tail_silence=0.0)
        signal, sent = make_signal("1600", bits=True, text=TEXT, seconds=9,
                                   lead_silence=0.0, speech=SPEECH["1600"])
        audio = lead + signal
        with tempfile.TemporaryDirectory(prefix="kestrel-listen-") as work:
            log = os.path.join(work, "overs.csv")
            # passes of 1600's length, as alone: the over's figures begin
            # at a pass's end
            over = run_over(audio, ["-m", "1600"] + LISTEN + ["--overlog", log],
                            beacon=BEACON_LONG, until=(DONE, "state: Rx Idle"))
            rows = over_log(log)
            alone = run_over(audio, ["-m", "1600"], beacon=BEACON_LONG,
                             until=(DONE, "state: Rx Idle"))
        self.assertIn("Listening in: 1600 700D 700E", over.stderr)
        self.assertIn("over handed to 1600", over.stderr)
        first = over.stderr.index("state: Rx Maybe Sync")
        self.assertIn(" mode: 700D", over.stderr[first:].splitlines()[0])
        self.assertEqual([(r["mode"], r["answered"]) for r in rows], [("1600", "1")])
        self.assertEqual(answers(over.stderr), answers(alone.stderr))
        self.assertReplayed(demod(over.tx, mode="1600"), sent, "1600")

    def test_a_three_mode_station_reports_as_the_mode_alone(self):
        """The same over answered by a station in its mode alone and by one
        listening in three modes gets the same report and the same replay.
        In this 700E over in fading another mode's modem holds a chance lock
        as the caller begins; the 700E modem locks on meanwhile, and the
        frames of its lock-on count as they do alone (the three-mode report
        said 0.054 where the station alone says 0.056, bare codec2 0.060)."""
        cases = [("700E", dict(snr=6, seed=56503, fading=0.5, delay=1))]
        for mode, channel in cases:
            audio = make_signal(mode, text=TEXT, seconds=20, lead_silence=1.0, tail_silence=8.0,
                                speech=h.speech_path("over"), **channel)
            with self.subTest(mode=mode, **channel):
                alone = run_over(audio, ["-m", mode], until=(DONE, "state: Rx Idle"))
                three = run_over(audio, ["-m", mode] + LISTEN, until=(DONE, "state: Rx Idle"))
                self.assertEqual(len(answers(alone.stderr)), 1, alone.stderr[-2000:])
                self.assertEqual(answers(three.stderr), answers(alone.stderr))
                self.assertEqual(three.tx, alone.tx)


class DemodulatorThreadsTest(unittest.TestCase):
    """The modes beside the first are demodulated on threads of their own
    while the first mode's frames are recorded and reported."""

    def demodulators(self, args):
        """Threads named "demodulator" of a station started with args, once
        its main loop runs."""
        with h.SimRadio(rx_audio=h.silence(1)) as radio:
            with h.Station(["--dev", str(radio.device_index()), "-u", "0", "-i"] + args, radio=radio) as st:
                st.wait_stderr("Entering Main loop")
                names = []
                for task in os.listdir("/proc/%d/task" % st.pid):
                    try:
                        with open("/proc/%d/task/%s/comm" % (st.pid, task)) as f:
                            names.append(f.read().strip())
                    except OSError:
                        pass
                st.interrupt()
                self.assertEqual(st.wait(), 0, st.stderr_text[-2000:])
        return names.count("demodulator")

    def test_one_thread_per_mode_beside_the_first_and_none_alone(self):
        for args, threads in (([], 0), (["--listen", "700E"], 1), (LISTEN, 2),
                              (["-m", "1600", "--listen", "700D,700E,700C"], 3)):
            with self.subTest(args=args):
                self.assertEqual(self.demodulators(args), threads)

    def test_three_modes_answer_and_record_alike_every_time(self):
        """Overs in each mode, and two that 700D holds before 1600 takes
        them, received five times: the same transmission, recordings,
        answers and over log, byte for byte, whichever thread finished
        first."""
        audio = b""
        for mode in ("700D", "700E", "1600"):
            audio += make_signal(mode, text=TEXT, seconds=6, speech=SPEECH[mode]) + h.silence(4.0)
        # while 700D lets go, both modems decode speech, each on its own thread
        for speech in ("1600", "700D"):
            audio += make_signal("700D", seconds=1.0, lead_silence=1.0, tail_silence=0.0)
            audio += make_signal("1600", text=TEXT, seconds=6, lead_silence=0.0, speech=SPEECH[speech])
        runs = []
        for _ in range(5):
            with tempfile.TemporaryDirectory(prefix="kestrel-listen-") as work:
                log = os.path.join(work, "overs.csv")
                over = run_over(audio, LISTEN + ["--overlog", log], beacon=BEACON_LONG,
                                until=(DONE, DONE, DONE, DONE, DONE, "state: Rx Idle"))
                rows = [{k: v for k, v in r.items() if k not in ("start", "recording")} for r in over_log(log)]
            files = [recordings(over.files)[stamp] for stamp in sorted(recordings(over.files))]
            runs.append((over.tx, files, answers(over.stderr), rows))
        self.assertEqual([(r["mode"], r["answered"]) for r in runs[0][3]],
                         [("700D", "1"), ("700E", "1"), ("1600", "1"), ("1600", "1"), ("1600", "1")])
        self.assertIn("over handed to 1600", over.stderr)
        for n, run in enumerate(runs[1:], 2):
            for what, first, again in zip(("transmission", "recordings", "answers", "over log"), runs[0], run):
                with self.subTest(run=n, what=what):
                    self.assertTrue(first == again, "run %d's %s differs from the first's" % (n, what))


class StaleMetricTest(unittest.TestCase):

    def test_a_700E_modem_searching_after_700D_callers_holds_no_over(self):
        """700E's statistics stand still while its modem searches, at the
        values of its last trial. Seven 700D overs in fading (0.5 Hz, 1 ms,
        23 dB) leave a 700E modem's metric standing above the threshold
        through the noise after one of them: a station in 700E alone must
        not take that for a signal (it logged a 33 s over of nothing), nor
        one listening in three modes (it took the next 700D caller's over)."""
        audio = b"".join(make_signal("700D", text=TEXT, seconds=20, lead_silence=1.0, tail_silence=8.0,
                                     speech=h.speech_path("over"), snr=23, seed=73501 + n,
                                     fading=0.5, delay=1)
                         for n in range(7))
        seconds = len(audio) // (h.CARD_RATE * 2 * h.SAMPLE_BYTES)
        for args, mode in ((["-m", "700E"], None), (["-m", "700D"] + LISTEN, "700D")):
            with self.subTest(args=args), tempfile.TemporaryDirectory(prefix="kestrel-listen-") as work:
                log = os.path.join(work, "overs.csv")
                over = run_over(audio, args + ["--overlog", log], until=(), ticks=seconds + 2)
                rows = over_log(log) if os.path.exists(log) else []
                if mode is None:
                    self.assertEqual(rows, [], "a 700E station logged overs of 700D callers")
                    self.assertNotIn("state: Rx Sync", over.stderr)
                else:
                    self.assertEqual({r["mode"] for r in rows}, {"700D"}, rows)


if __name__ == "__main__":
    unittest.main()
