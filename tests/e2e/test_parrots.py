"""What the station answers and what it leaves: a caller whose trigger word
stands at the start of a message far longer than the text buffer, and the
overs of other parrots (its own callsign as reliable text, another
station's signal report, a callsign right after this station unkeyed),
which it must not answer, so that two parrots in range of each other cannot
keep a frequency busy."""

import os
import re
import unittest

import harness as h
from test_overs import BEACON, CARD_BYTES_PER_S, DONE, make_signal, run_over
from test_callsign import RELIABLE_SECONDS

ANSWER = re.compile(r"^TX txtMsg: ", re.M)
# the text channel carries some three characters a second
LONG_TEXT = "M17 " + "".join("de VK5ABC long message %03d " % i for i in range(6))[:150]


class LongMessageTest(unittest.TestCase):

    def test_a_trigger_at_the_start_of_a_long_message_is_answered(self):
        self.assertEqual(len(LONG_TEXT), 154)
        for mode in ("700D", "1600"):
            with self.subTest(mode):
                # the first line absorbs the receiver's lock-on, the message
                # then arrives whole before the receive timeout
                signal = make_signal(mode, text=r"lock on\r" + LONG_TEXT + r"\r", seconds=58)
                over = run_over(signal, ["-m", mode], until=("state: Rx Maybe UnSync", "state: Rx Idle"))
                # the buffer keeps the message's end, as the console shows;
                # the trigger word at its start is found all the same
                self.assertIn(LONG_TEXT[-70:] + "\\r\\r:\n  Tx triggered!\n", over.stderr)
                self.assertRegex(over.stderr, ANSWER)



# On the air the other parrot's answer begins once this station's closing
# wait (2.08 s) after the over and, after this station's answer, the other's
# closing wait have passed: this much silence after an over this station
# answers puts the next over 2 s after its transmission.
GAP_AFTER_ANSWER = 4.2
STATION, OTHER = "VK5STN", "G4XYZ"


def caller():
    """A caller whose FreeDV application sends its callsign as reliable text."""
    return make_signal("700D", callsign="VK5ABC", seconds=RELIABLE_SECONDS, speech=h.speech_path("ragchew"))


# The end of an over: its closing wait, an answer if any, and the station
# listening again (a drop of sync inside an over goes back to Rx Sync).
OVER_END = re.compile(r"^state: Rx Maybe UnSync.*\n(?:(?!state: Rx ).*\n)*state: Rx Idle .*\n", re.M)


def answers(audio, call, overs=1):
    """The station `call` (--answercallsign) on the given capture of that
    many overs: the number it answered, its stderr, and what it transmitted."""
    over = run_over(audio, ["--callsign", call, "--answercallsign"], beacon=BEACON,
                    until=(OVER_END,) * overs)
    return len(DONE.findall(over.stderr)), over.stderr, over.tx


class ParrotsTest(unittest.TestCase):

    def test_its_own_answer_heard_again_is_not_answered(self):
        """The station's answer to a reliable-text caller carries its own
        callsign as reliable text: played back to it (a repeater, a second
        receiver), it is not answered, once or in a row."""
        count, err, tx = answers(caller(), STATION)
        self.assertEqual(count, 1, err[-3000:])
        in_a_row = 0
        while in_a_row < 4:
            count, err, tx = answers(tx, STATION)
            if count == 0:
                break
            in_a_row += 1
        self.assertEqual(in_a_row, 0, "answers of its own answer in a row")
        self.assertIn("RX callsign does not trigger: the station's own", err)

    def test_two_parrots_in_range_stop_after_one_answer_each(self):
        """A caller reaches VK5STN, whose answer G4XYZ (which heard no caller
        and nothing of its own before) cannot tell from a caller and
        answers; VK5STN hears that answer 2 s after its own transmission
        and leaves it, so the frequency is free again."""
        sent = []
        heard = {STATION: caller(), OTHER: None}
        count, err, tx = answers(heard[STATION], STATION)
        self.assertEqual(count, 1, err[-3000:])
        sent.append(len(tx) / CARD_BYTES_PER_S)
        station, other = OTHER, STATION
        while len(sent) < 6:
            before = heard[station]
            audio = tx if before is None else before + h.silence(GAP_AFTER_ANSWER) + tx
            count, err, both = answers(audio, station, 1 if before is None else 2)
            if count == (0 if before is None else 1):
                break
            self.assertEqual(count, 1 if before is None else 2, err[-3000:])
            heard[station] = tx
            # what it sent for this over alone
            tx = answers(tx, station)[2]
            sent.append(len(tx) / CARD_BYTES_PER_S)
            station, other = other, station
        self.assertEqual(len(sent), 2, "seconds sent in turn: %s" % sent)
        self.assertIn("RX callsign does not trigger: the over began right after this station's", err)

    def test_overs_right_after_an_answer(self):
        """What follows this station's answer: another parrot's report, a
        callsign alone right after it (taken for another parrot's answer),
        the same later, and a caller who sends the trigger word right after."""
        report = make_signal("700D", text=r"SNR: 7.5 BER: 0.004 de %s\r" % OTHER, seconds=12)
        # (name, the over after the answer, the silence before it, answered)
        cases = [
            ("another station's report", report, GAP_AFTER_ANSWER, False),
            ("a callsign 2 s after", caller(), GAP_AFTER_ANSWER, False),
            ("a callsign 8 s after", caller(), GAP_AFTER_ANSWER + 6, True),
            ("the trigger word 2 s after", make_signal("700D", text=r"de G4ABC M17\r", seconds=10),
             GAP_AFTER_ANSWER, True),
        ]
        first = caller()
        for name, after, gap, answered in cases:
            with self.subTest(name):
                count, err, tx = answers(first + h.silence(gap) + after, STATION, 2)
                self.assertEqual(count, 2 if answered else 1, err[-3000:])

    def test_a_report_is_not_answered_with_an_empty_trigger_word(self):
        """An empty trigger word answers every message: but not another
        parrot's report, which would start the two answering each other."""
        for text, answered in ((r"SNR: 7.5 BER: 0.004 de %s\r" % OTHER, False), (r"de G4ABC\r", True)):
            with self.subTest(text):
                over = run_over(make_signal("700D", text=text, seconds=12), ["--trigger", ""],
                                until=(OVER_END,))
                self.assertEqual(len(DONE.findall(over.stderr)), 1 if answered else 0, over.stderr[-3000:])


if __name__ == "__main__":
    unittest.main()
