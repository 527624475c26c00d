"""Keying by a CM108/CM119 sound card's HID GPIO (--cm108, --cm108gpio), a
named pipe standing in for the hidraw node: the exact output reports for
each line keyed and unkeyed, inverted or not, at key, unkey and the release
after Ctrl-C; the release when the sound card is lost; the release the
service runs after the process (--release);
a device that cannot be opened; a report the device takes only part of;
and GPIO numbers out of range."""

import contextlib
import os
import tempfile
import unittest

import harness as h
from test_keying import LINES_DOWN, LINES_UP, TracedStation, base_args, beacon, paced_radio, run_until_idle

NOT_HIDRAW = "is not a hidraw device"


def report(line, level):
    """The 5-byte report that sets GPIO line (1-4) to level."""
    mask = 1 << (line - 1)
    return bytes([0, 0, mask if level else 0, mask, 0])


@contextlib.contextmanager
def hid_pipe():
    """A named pipe with its reader open: (path, function returning what was written)."""
    with tempfile.TemporaryDirectory(prefix="kestrel-hid-") as d:
        path = os.path.join(d, "hidraw0")
        os.mkfifo(path)
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        got = bytearray()

        def written():
            while True:
                try:
                    chunk = os.read(fd, 4096)
                except BlockingIOError:
                    break
                if not chunk:
                    break
                got.extend(chunk)
            return bytes(got)

        try:
            yield path, written
        finally:
            os.close(fd)


class Cm108Keying(unittest.TestCase):

    def test_reports_for_every_line_keyed_and_released(self):
        # (--cm108gpio, line, level while keyed); no option: line 3, the common wiring
        cases = [(None, 3, 1), ("1", 1, 1), ("2", 2, 1), ("3", 3, 1), ("4", 4, 1),
                 ("-1", 1, 0), ("-2", 2, 0), ("-3", 3, 0), ("-4", 4, 0)]
        for option, line, keyed in cases:
            with self.subTest(cm108gpio=option), paced_radio() as radio, hid_pipe() as (path, written):
                gpio = ["--cm108gpio", option] if option else []
                args = base_args("--cm108", path, *gpio, "-t", "--txfilename", beacon(radio, 1))
                with h.Station(args, radio=radio, port_lock=False) as st:
                    run_until_idle(self, st)
                # receive as the station starts, key, unkey, and the release at shutdown
                self.assertEqual(written(), report(line, 1 - keyed) + report(line, keyed)
                                 + report(line, 1 - keyed) * 2)
                self.assertIn(NOT_HIDRAW, st.stderr_text)
                self.assertIn("CM108 HID GPIO for PTT: %s line %s\n" % (path, option or "3"), st.stderr_text)
        # GPIO 3 as the chip sees it: on 00 00 04 04 00, off 00 00 00 04 00
        self.assertEqual((report(3, 1).hex(), report(3, 0).hex()), ("0000040400", "0000000400"))

    def test_lost_card_releases_the_line(self):
        # a card that fails its first write, mid-transmission, and one whose write never returns
        for fault in ("write:error", "write:block"):
            with self.subTest(fault), paced_radio() as radio, hid_pipe() as (path, written):
                env = h.card_fault_env(radio.env(), fault)
                args = base_args("--cm108", path, "-t", "--txfilename", beacon(radio, 5))
                with h.Station(args, radio=radio, env=env, port_lock=False) as st:
                    self.assertEqual(st.wait(60), 1, st.stderr_text[-3000:])
                self.assertIn("transmitter released, exiting", st.stderr_text)
                self.assertEqual(written()[:15], report(3, 0) + report(3, 1) + report(3, 0))

    def test_release_after_the_process(self):
        with h.SimRadio() as radio, hid_pipe() as (path, written):
            rc, out, err = h.run_kestrel(["--release", "--cm108", path, "--cm108gpio", "-2"], env=radio.env())
            self.assertEqual(rc, 0, err)
            self.assertEqual(written(), report(2, 1))
            self.assertTrue(err.endswith("Transmitter released\n"), err[-500:])

    def test_report_taken_in_part_ends_with_every_means_released(self):
        with paced_radio() as radio, hid_pipe() as (path, written), h.Pty() as port:
            # the start-up's unkeying report goes through whole
            env = radio.env(LD_PRELOAD=h.tool_path("short_write.so"), KESTREL_SHORT_WRITE_PATH=path,
                            KESTREL_SHORT_WRITE_BYTES="4", KESTREL_SHORT_WRITE_AFTER="1")
            args = base_args("-c", port.path, "--cm108", path, "-t", "--txfilename", beacon(radio, 1))
            with TracedStation(args, radio=radio, env=env, port_lock=False) as st:
                self.assertEqual(st.wait(), 1, st.stderr_text[-3000:])
                lines = [e[2:] for e in st.events(ports=(port.path,)) if e[0] == "ioctl"]
            # the serial lines, keyed before the CM108, are down again
            self.assertEqual(lines[-4:], LINES_UP + LINES_DOWN)
            # the keying report and the attempt to unkey, four bytes each
            self.assertEqual(written(), report(3, 0) + report(3, 1)[:4] + report(3, 0)[:4])
            self.assertIn("\nProblem writing %s (4 of 5 bytes)\n" % path, st.stderr_text)
            self.assertNotIn("Entering Main loop", st.stderr_text.split("Problem writing")[1])

    def test_refusals(self):
        with h.SimRadio() as radio, hid_pipe() as (path, _):
            cases = [
                (["--cm108", "/nonexistent/hidraw9"], "\nProblem opening /nonexistent/hidraw9\n"),
                (["--cm108", path, "--cm108gpio", "5"], None),
                (["--cm108", path, "--cm108gpio", "0"], None),
                (["--cm108", path, "--cm108gpio", "-5"], None),
                (["--cm108", path, "--cm108gpio", "3x"], None),
            ]
            for args, ending in cases:
                with self.subTest(args=args):
                    rc, out, err = h.run_kestrel(args, env=radio.env())
                    self.assertEqual((rc, out), (1, ""), err)
                    if ending:
                        self.assertTrue(err.endswith(ending), err[-500:])
                    else:
                        self.assertRegex(err, r"(?m)^--cm108gpio takes a GPIO line from 1 to 4 \(-1 to -4 to key "
                                              r"it low\), not: %s\n\Z" % args[-1])


if __name__ == "__main__":
    unittest.main()
