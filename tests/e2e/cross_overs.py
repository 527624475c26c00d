"""A station built for another processor (KESTREL, run under the emulator
KESTREL_EMULATOR names) and the native station (KESTREL_REFERENCE) on the
same overs: a 700D and a 700E over with the trigger word are answered by
both (the 700D one with all four modes listened to, so that every mode's
modem is opened and its object view checked on this processor), the emulated station's answer is read back by the independent decoder
(the report as its text, the over's own frames replayed in order), and the
report's figures are the same on both.

The transmitted audio itself is not compared: arm64's libcodec2 uses fused
multiply-add, so its samples may differ from x86-64's by one least
significant bit. The decisions (the bits replayed, the text, the report)
are compared instead.

Registered by the cross build only (make cross); the signal maker and the
decoder are the native build's (KESTREL_TOOLS)."""

import contextlib
import os
import re
import tempfile
import unittest

import harness as h
from test_overs import BEACON_LONG, CALL, DONE, demod, device, find_in_order, frames, make_signal

TEXT = r"de G4ABC M17\r"
FRAME_BYTES = {"700D": 112, "700E": 56}
SPEECH = {"700D": h.speech_path("short"), "700E": h.speech_path("ragchew")}
# an answer takes some 7 s of wall time under emulation, 0.5 s natively
TIMEOUT = 240.0
ANSWER = re.compile(r"^TX txtMsg: (.*)\r$", re.M)


@contextlib.contextmanager
def native():
    """The reference station runs without the emulator."""
    saved = os.environ.pop("KESTREL_EMULATOR", None)
    try:
        yield
    finally:
        if saved is not None:
            os.environ["KESTREL_EMULATOR"] = saved


# the -m mode's own, and for 700D every mode beside it
LISTEN = {"700D": ["--listen", "1600,700C,700D,700E"], "700E": []}


def answer_over(binary, audio, mode):
    """The station on the over until its answer is sent: (stderr, what it sent)."""
    with contextlib.ExitStack() as stack:
        radio = stack.enter_context(h.SimRadio(rx_audio=audio, rx_tail_silence=8.0))
        pty = stack.enter_context(h.Pty())
        recdir = stack.enter_context(tempfile.TemporaryDirectory(prefix="kestrel-cross-"))
        argv = ["-v", "--dev", device(), "-u", "0", "-m", mode, "--callsign", CALL, "-c", pty.path, "-r", "1",
                "--txfilename", BEACON_LONG, "--wavefilewritepath", recdir] + LISTEN[mode]
        station = stack.enter_context(h.Station(argv, radio=radio, binary=binary))
        done = station.wait_stderr(DONE, timeout=TIMEOUT)
        station.wait_stderr("state: Rx Idle", start=done.end(), timeout=TIMEOUT)
        station.interrupt()
        rc = station.wait(TIMEOUT)
        assert rc == 0, "station ended with %s:\n%s" % (rc, station.stderr_text[-3000:])
        return station.stderr_text, radio.tx_bytes()


class CrossOversTest(unittest.TestCase):

    def test_overs_answered_as_the_native_station_answers_them(self):
        reference = os.environ.get("KESTREL_REFERENCE")
        self.assertTrue(reference and os.environ.get("KESTREL_EMULATOR"),
                        "KESTREL_REFERENCE and KESTREL_EMULATOR name the native station and the emulator")
        for mode in ("700D", "700E"):
            with self.subTest(mode):
                audio, sent = make_signal(mode, bits=True, text=TEXT, seconds=9, speech=SPEECH[mode])
                err, tx = answer_over(h.kestrel_path(), audio, mode)
                with native():
                    native_err, native_tx = answer_over(reference, audio, mode)
                if mode == "700D":
                    self.assertIn("Listening in: 700D 1600 700C 700E", err)
                said = ANSWER.findall(err)
                self.assertEqual(len(said), 1, err[-2000:])
                self.assertEqual(said, ANSWER.findall(native_err), "the report differs from the native station's")
                heard = demod(tx, mode=mode)
                size = FRAME_BYTES[mode]
                where = find_in_order(frames(heard["bits"], size), frames(sent, size))
                self.assertGreater(len(where), 20, "the replay is not the over's frames")
                self.assertEqual(where, sorted(where))
                native_where = find_in_order(frames(demod(native_tx, mode=mode)["bits"], size), frames(sent, size))
                self.assertEqual(where, native_where, "another replay than the native station's")
                self.assertTrue(any(said[0][1:] in m for m in heard["message"]),
                                "report %r not in %r" % (said[0], heard["message"][:3]))


if __name__ == "__main__":
    unittest.main()
