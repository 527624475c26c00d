"""Network audio on the air: speech sent by the monitoring host is
transmitted, with the ident text and then the beacon file; and the station's
own speech reports, which reach its own listener when the report host is
this machine, are never taken for network audio."""

import glob
import os
import re
import subprocess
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


MAIN_LOOP = " Entering Main loop\n"
SUMMARY = re.compile(r"^udp listener: network audio: (\d+) datagram\(s\), (\d+) samples queued, "
                     r"(\d+) lost \(queue full\), (\d+) end\(s\) of audio$", re.M)


def listener_chatter(err):
    """The lines of the station's stderr that are neither status lines nor
    the missing beacon file's complaint at each transmission start."""
    return [l for l in err.split("\n") if l and not tl.STATUS.match(l) and tl.NO_BEACON_LINE not in l]


class NetworkAudioLogTest(unittest.TestCase):
    def test_network_audio_is_counted_not_logged(self):
        """Network audio from the monitoring host, at a monitoring host's
        pace (a 320-sample datagram every 40 ms) and as fast as it can be
        sent, with a command in the middle of it: one summary line a second
        at most, whose counts add up to what arrived, and the command's own
        lines as ever.  A datagram that finds the station's socket full is
        dropped by the kernel, which counts it: the command and the end of
        audio are sent once the station has read what was waiting, so that
        neither is lost to the flood."""
        rows = [("paced, 6 s", 6.0, 0.04), ("fast sender, 3 s", 3.0, 0.0)]
        speech = list(range(-160, 160))
        for label, seconds, interval in rows:
            with self.subTest(label):
                with tl.Rig(["-v", "-i", "--txfilename", tl.MISSING_BEACON]) as rig:
                    st = rig.station
                    sender = rig.net.socket(tl.REPORT_HOST)
                    self.addCleanup(sender.close)
                    # the listener may come up before the loop's start-up lines
                    mark = max(st.wait_stderr(m).end() for m in (tl.WAITING, MAIN_LOOP))
                    sent = ends = 0
                    start = time.monotonic()
                    commanded = False
                    while time.monotonic() - start < seconds:
                        if interval:
                            delay = start + sent * interval - time.monotonic()
                            if delay > 0:
                                time.sleep(delay)
                        sender.sendto(tl.audio_datagram(speech), (tl.REPORT_HOST, tl.PORT))
                        sent += 1
                        if not commanded and time.monotonic() - start > seconds / 2:
                            rig.net.wait_udp_drained()
                            sender.sendto(b"recordany", (tl.REPORT_HOST, tl.PORT))
                            commanded = True
                    rig.net.wait_udp_drained()
                    sender.sendto(b"AA\0\0", (tl.REPORT_HOST, tl.PORT))
                    ends += 1
                    elapsed = time.monotonic() - start
                    # the last counts come out after a second without datagrams
                    pos = mark
                    while True:
                        summary = st.wait_stderr(SUMMARY, start=pos, timeout=30)
                        pos = summary.end()
                        if summary.group(4) != "0":
                            break
                    pos = st.wait_stderr(tl.WAITING, start=pos, timeout=10).end()
                    err = st.stderr_text[mark:pos]
                    dropped = rig.net.udp_socket()[1]
                    rig.stop(self)
                lines = listener_chatter(err)
                counts = [tuple(int(n) for n in m) for m in SUMMARY.findall(err)]
                datagrams = sum(c[0] for c in counts)
                print("%s: %d datagrams sent in %.1f s; %d listener lines (%d summaries), %d datagrams counted, "
                      "%d dropped by the kernel, %d samples queued, %d lost"
                      % (label, sent + ends, elapsed, len(lines), len(counts), datagrams, dropped,
                         sum(c[1] for c in counts), sum(c[2] for c in counts)))
                self.assertLessEqual(len(counts), elapsed + 2, lines[:20])
                self.assertEqual(sum(c[3] for c in counts), ends)
                # every audio datagram is counted but for those the kernel dropped
                self.assertEqual(datagrams + dropped, sent + ends, lines)
                if interval:
                    self.assertEqual(dropped, 0)
                else:
                    self.assertGreater(datagrams, (sent + ends) // 2)
                self.assertEqual(sum(c[1] + c[2] for c in counts), 320 * (datagrams - ends))
                self.assertNotIn("received 644 bytes", err)
                # in the listener's own lines: the loop's status line may come
                # between two of them, which are written one by one
                self.assertEqual("\n".join(lines + [""]).count(
                    "received 9 bytes\ntxt: recordany\n" + tl.RECORD_LINE + "\n"), 1, lines)
                # the summaries, the command's three lines, the waiting lines after them
                self.assertLessEqual(len(lines), 2 * len(counts) + 4, lines)


class NetworkAudioLimitTest(unittest.TestCase):
    LIMIT = 4

    def test_txlimit_holds_against_a_stream(self):
        """--txlimit 4 and 12 s of network audio at real time: the
        transmission ends at the limit with one line, the rest of the stream
        is dropped without keying again, and once the stream has been quiet
        the station listens as before."""
        speech = tl.speech_samples(NET_SPEECH)
        speech = (speech * (12 * 8000 // len(speech) + 1))[:12 * 8000]
        line = "Transmit time limit of %.1f s reached, transmission ended\n" % self.LIMIT
        with tempfile.TemporaryDirectory() as work:
            with tl.network_audio_rig(self, work, 10, CALL, ["--txlimit", str(self.LIMIT)]) as (
                    rig, sender, start, beacon):
                st = rig.station
                send_paced(sender, speech, lambda: rig.sink.size() > 0)
                tl.wait_ticks(st, 2, len(st.stderr_text))
                rig.feeder.hold(st)
                err = st.stderr_text
                rig.stop(self)
                sent = rig.tx_bytes()
        seconds = len(sent) / 192000.0
        print("network audio: %.2f s transmitted of 12 s sent, %d limit line(s)" % (seconds, err.count(line)))
        self.assertEqual(err.count(line), 1, err[start:][-3000:])
        # the limit, and at most the pass that crossed it (0.64 s in 700D) and
        # the card's block before it; the sink has not read the card's last
        # blocks when the station stops
        self.assertGreater(seconds, self.LIMIT - 1)
        self.assertLess(seconds, self.LIMIT + 1.3)
        tx = [s for s, _, _ in tl.statuses(err[start:])]
        # one transmission: no Tx after the first time it is left
        first = tx.index("Tx")
        back = tx.index("Rx Idle", first)
        self.assertNotIn("Tx", tx[back:])
        self.assertEqual(tl.statuses(err)[-1][:2], ("Rx Idle", 0))


class OwnReportsTest(unittest.TestCase):
    def test_own_speech_reports_start_no_network_audio(self):
        """Built-in report address (this machine) and the listener on: a
        triggered over is answered with its replay and the beacon file under
        the signal report; the speech reports reach the station's own
        listener (its receive calls, traced from outside, show them) but set
        nothing and print nothing."""
        over = tl.fdv_signal("M17 test\\r", 12)
        with tempfile.TemporaryDirectory() as work:
            beacon = tl.make_beacon(work, 10)
            args = ["-v", "-i", "--txfilename", beacon, "--callsign", CALL,
                    "--wavefilewritepath", work]
            trace = os.path.join(work, "recvfrom.trace")
            with tl.Rig(args, speed=4.0) as rig:
                st = rig.station
                mark = st.wait_stderr(tl.WAITING).end()
                tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=recvfrom", "-o", trace,
                                           "-p", str(st.pid)], stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    # strace says nothing when it is attached: the station's
                    # threads are in its trace once the first of them is
                    deadline = time.monotonic() + 10
                    while time.monotonic() < deadline and not glob.glob(trace + "*"):
                        time.sleep(0.05)
                    time.sleep(0.5)
                    rig.feeder.queue(over + h.silence(8))
                    rig.feeder.hold(st)
                finally:
                    tracer.terminate()
                    tracer.wait(10)
                err = st.stderr_text
                rig.stop(self)
                sent = rig.tx_bytes()
            with open(trace) as f:
                received = [int(n) for n in re.findall(r"recvfrom\(\d+, .*\) = (\d+)$", f.read(), re.M)]
            self.assertIn("ip_address: 127.0.0.1\n", err)
            report = re.search(r"TX txtMsg: (%s)\r\n" % REPORT, err)
            self.assertIsNotNone(report, err[-3000:])
            speech_reports = [n for n in received if n > 200]
            chatter = [l for l in listener_chatter(err[mark:]) if l.startswith(("received", "udp listener"))]
            print("own reports received by the listener: %d (%d speech reports); listener lines after "
                  "start-up: %d" % (len(received), len(speech_reports), len(chatter)))
            self.assertGreater(len(speech_reports), 10, "the reports never reached the listener")
            self.assertIn(16, received, "the end-of-over report never reached the listener")
            self.assertNotIn("received", err)
            self.assertEqual(err.count(tl.WAITING), 1)
            self.assertNotIn("udp listener:", err)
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
