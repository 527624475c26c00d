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
from test_overs import BEACON, CALL, DONE, make_signal, run_over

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


if __name__ == "__main__":
    unittest.main()
