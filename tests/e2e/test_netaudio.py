"""Network audio on the air: speech sent by the monitoring host is
transmitted, with the ident text and then the beacon file; and the station's
own speech reports, which reach its own listener when the report host is
this machine, are never taken for network audio."""

import re
import tempfile
import time
import unittest

import harness as h
import test_listener as tl

CALL = tl.CALL
IDENT = "700E Test by %s" % CALL
REPORT = r"SNR: -?\d+\.\d BER: \d\.\d{3} de %s" % CALL
DATAGRAM_SAMPLES = 320
# speech of another speaker than the beacon file's
NET_SPEECH = h.speech_path("ragchew")


def send_paced(sock, speech, transmitting=lambda: False, lead=0.24):
    """Sends speech as audio datagrams of 320 samples, one every 40 ms (the
    pace at which a monitoring host has them), then the end-of-audio
    datagram.  Once transmitting() says the station is on the air, the
    datagrams run `lead` seconds ahead: the station's first passes fill the
    sound card's buffer at once, and without that lead its network FIFO
    would be left within a datagram or two of running dry, so that on a busy
    machine a late datagram would let a frame of the beacon file into the
    middle of the speech."""
    start = time.monotonic()
    ahead = 0.0
    for i in range(0, len(speech) - DATAGRAM_SAMPLES + 1, DATAGRAM_SAMPLES):
        if not ahead and transmitting():
            ahead = lead
        wait = start + i / 8000.0 - ahead - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        sock.sendto(tl.audio_datagram(speech[i:i + DATAGRAM_SAMPLES]), (tl.REPORT_HOST, tl.PORT))
    sock.sendto(b"AA\0\0", (tl.REPORT_HOST, tl.PORT))


class NetworkAudioTest(unittest.TestCase):
    def test_speech_from_the_network_goes_on_the_air(self):
        """8 s of speech sent at real time while the station transmits at
        real time: a transmission starts at a tick, the speech comes back
        out of the station's signal ahead of the beacon file's (other)
        speech, the text channel carries the ident text, and the station
        then listens again."""
        speech = tl.speech_samples(NET_SPEECH, 8)
        with tempfile.TemporaryDirectory() as work:
            with tl.network_audio_rig(self, work, 10, CALL) as (rig, sender, start, beacon):
                st = rig.station
                self.assertEqual(rig.tx_bytes(), b"")
                send_paced(sender, speech, lambda: rig.sink.size() > 0)
                done = st.wait_stderr("== Done Parrot send! 0", start=start, timeout=60)
                rig.feeder.hold(st)
                err = st.stderr_text
                rig.stop(self)
                sent = rig.tx_bytes()
            during = err[start:done.start()]
            self.assertIn("Tx", [s for s, _, _ in tl.statuses(during)], during[-2000:])
            self.assertEqual(err.count("== Done Parrot send!"), 1, err[start:])
            self.assertNotIn("Couldn't open", err)
            self.assertEqual(tl.statuses(err)[-1], ("Rx Idle", 0, 1))

            decoded = tl.decode_tx(sent, work)
            self.assertTrue(any(m.endswith(IDENT) for m in decoded["messages"]), decoded["output"])
            heard = tl.envelope(decoded["speech"])
            # Until its tick the station keeps the first 0.64 s of audio and
            # drops the rest; the tick comes about 1 s after the first
            # datagram.  The end of audio drops what is still queued (at most
            # 0.64 s).  What lies between must all be on the air.
            reference = tl.envelope(speech[12000:56000])
            beacon_r, beacon_at = tl.best_match(tl.envelope(tl.speech_samples(beacon, 6)), heard)
            self.assertGreater(beacon_r, 0.6, "beacon speech not found")
            net_r, net_at = tl.best_match(reference, heard[:beacon_at + 25])
            # the same comparison with speech that was not sent: the beacon part
            other_r, _ = tl.best_match(reference, heard[beacon_at:])
            print("beacon speech r=%.2f at %.2f s; network speech before it r=%.2f at %.2f s, "
                  "in the beacon part r=%.2f; %.1f s sent"
                  % (beacon_r, beacon_at * 0.02, net_r, (net_at or 0) * 0.02, other_r,
                     len(sent) / 192000.0))
            self.assertGreater(net_r, 0.6, "network speech not found before the beacon's")
            self.assertLess(other_r, 0.4)
            stretch = decoded["speech"][net_at * 160:(net_at + len(reference)) * 160]
            self.assertGreater(tl.rms(stretch), 300)


class OwnReportsTest(unittest.TestCase):
    def test_own_speech_reports_start_no_network_audio(self):
        """Built-in report address (this machine) and the listener on: a
        triggered over is answered with its replay and the beacon file under
        the signal report; the speech reports reach the station's own
        listener but set nothing."""
        over = tl.fdv_signal("M17 test\\r", 12)
        with tempfile.TemporaryDirectory() as work:
            beacon = tl.make_beacon(work, 10)
            args = ["-v", "-i", "--txfilename", beacon, "--callsign", CALL,
                    "--wavefilewritepath", work]
            with tl.Rig(args, speed=4.0) as rig:
                st = rig.station
                st.wait_stderr(tl.WAITING)
                rig.feeder.queue(over + h.silence(8))
                rig.feeder.hold(st)
                err = st.stderr_text
                rig.stop(self)
                sent = rig.tx_bytes()
            self.assertIn("ip_address: 127.0.0.1\n", err)
            report = re.search(r"TX txtMsg: (%s)\r\n" % REPORT, err)
            self.assertIsNotNone(report, err[-3000:])
            speech_reports = [int(n) for n in re.findall(r"^received (\d+) bytes$", err, re.M)
                              if int(n) > 200]
            self.assertGreater(len(speech_reports), 10, "the reports never reached the listener")
            self.assertNotIn("txt:", err)
            replayed = re.search(r"== Done Parrot send! (\d+) ", err)
            self.assertIsNotNone(replayed)
            self.assertGreater(int(replayed.group(1)), 0, "nothing replayed")
            self.assertEqual(tl.statuses(err)[-1][:2], ("Rx Idle", 0))

            decoded = tl.decode_tx(sent, work)
            self.assertIn(report.group(1), decoded["messages"], decoded["output"])
            self.assertNotIn("700E", decoded.get("text", ""), decoded["output"])


if __name__ == "__main__":
    unittest.main()
