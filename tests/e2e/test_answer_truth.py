"""What the answer tells the caller is true: the report's bit-error rate
counts the over's own frames (not those the modem decodes from noise while
its sync lingers after the signal), one over's figures are its own, a
"trigger" command samples the SNR as the trigger word does, the 1600 answer's
first report arrives whole, the replay is the caller's over and nothing else,
chance syncs in the noise after an over do not hold its answer back, a tick
under a network-audio transmission does not restart its ident text, network
audio at real time with jitter goes out as one transmission, and a beacon
file of several channels plays at its own pace."""

import array
import os
import random
import re
import subprocess
import tempfile
import time
import unittest
import wave

import harness as h
import test_listener as tl
import test_overs as to

CALL = to.CALL
REPORT = re.compile(r"^TX txtMsg: SNR: (-?\d+\.\d) BER: (\d\.\d{3}) de %s\r$" % CALL, re.M)
OFF_AIR = os.path.join(h.HERE, "recordings", "700d_off_air.raw")


def card_audio_from_raw8k(path):
    return subprocess.run(["sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1", path,
                           "-t", "raw", "-r", "48000", "-e", "signed", "-b", "16", "-c", "2", "-"],
                          check=True, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL).stdout


def reports(stderr):
    return [(float(s), float(b)) for s, b in REPORT.findall(stderr)]


class BerTest(unittest.TestCase):
    def test_clean_overs_of_any_length_report_no_errors(self):
        """Three clean overs in one run, 10 s, 20 s and 10 s, in 700D and in
        700E: each is answered with a BER of 0.010 or less, its own."""
        for mode in ("700D", "700E"):
            with self.subTest(mode=mode):
                audio = b"".join(to.make_signal(mode=mode, text=r"M17 test\r", seconds=s) + h.silence(4)
                                 for s in (10, 20, 10))
                over = to.run_over(audio, ["-m", mode],
                                   until=(to.DONE, to.DONE, to.DONE, "state: Rx Idle"))
                got = reports(over.stderr)
                print(mode, got)
                self.assertEqual(len(got), 3, over.stderr[-3000:])
                for snr, ber in got:
                    self.assertLessEqual(ber, 0.010)
                self.assertLessEqual(abs(got[0][1] - got[1][1]), 0.01)

    def test_off_air_recording_with_a_trigger_command(self):
        """Debian's off-air 700D recording (no errors in its signal), sent
        after a "trigger" command: BER 0.010 or less, and an SNR sampled from
        the over (not 0.0), within 1.5 dB of the mean of the modem's own
        estimates over the recording's error-free frames in sync, as the
        independent decoder reads them (the station's once-a-second status
        lines sample too few frames to be the reference)."""
        audio = card_audio_from_raw8k(OFF_AIR)
        with tempfile.TemporaryDirectory() as work:
            mean, count = modem_snr_in_sync(audio, work)
            args = ["-v", "-i", "--txfilename", to.BEACON, "--callsign", CALL, "--wavefilewritepath", work]
            with tl.Rig(args, speed=4.0) as rig:
                st = rig.station
                sender = rig.net.socket(tl.REPORT_HOST)
                self.addCleanup(sender.close)
                st.wait_stderr(tl.WAITING)
                sender.sendto(b"trigger", (tl.REPORT_HOST, tl.PORT))
                st.wait_stderr("Now triggered")
                rig.feeder.queue(audio + h.silence(6))
                st.wait_stderr(to.DONE, timeout=120)
                rig.feeder.hold(st)
                err = st.stderr_text
                rig.stop(self)
        (snr, ber), = reports(err)
        print("report SNR %.1f BER %.3f; modem's SNR in sync: mean %.1f of %d frames" % (snr, ber, mean, count))
        self.assertLessEqual(ber, 0.010)
        self.assertNotEqual(snr, 0.0)
        self.assertLess(abs(snr - mean), 1.5)


def modem_snr_in_sync(audio, work, mode="700D"):
    """The mean of the modem's SNR estimates over the error-free frames in
    sync of card audio, as the independent decoder reads them, and how many
    frames that is."""
    path = os.path.join(work, "reference.raw")
    with open(path, "wb") as f:
        f.write(audio)
    frames = path + ".frames"
    subprocess.run([h.tool_path("fdv_demod"), "--in", path, "--mode", mode, "--frames-out", frames],
                   check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    snrs = []
    with open(frames) as f:
        for line in f:
            at, sync, e, b, est = line.split()
            if int(sync) and int(b) > 0 and int(e) == 0:
                snrs.append(float(est))
    return sum(snrs) / len(snrs), len(snrs)


def noisy_over(mode, seconds, snr, seed, work):
    """An over through white noise at snr dB (noise before and after it
    too), as card audio, and the independent decoder's account of it: the
    bit errors and known bits of its signal frames, and the mean of the
    modem's SNR estimates over them."""
    path = "%s/over-%s-%d.raw" % (work, mode, seed)
    subprocess.run([h.tool_path("fdv_mod"), "--out", path, "--mode", mode, "--text", r"M17 test\r",
                    "--seconds", str(seconds), "--snr", str(snr), "--seed", str(seed),
                    "--lead-silence", "1", "--tail-silence", "4"], check=True, stdin=subprocess.DEVNULL)
    frames = path + ".frames"
    subprocess.run([h.tool_path("fdv_demod"), "--in", path, "--mode", mode, "--frames-out", frames],
                   check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    errors = bits = 0
    snrs = []
    with open(frames) as f:
        for line in f:
            at, sync, e, b, est = line.split()
            # the signal's own frames, known from how it was made
            if 1.0 <= float(at) < 1.0 + seconds and int(b) > 0:
                errors += int(e)
                bits += int(b)
                snrs.append(float(est))
    with open(path, "rb") as f:
        audio = f.read()
    return audio, errors / bits, sum(snrs) / len(snrs)


class ChannelTest(unittest.TestCase):
    def test_report_against_an_independent_count_through_noise(self):
        """700D and 700E through white noise at 15 dB, a 10 s and a 20 s over
        in one run: each report's BER within 0.01 of the independent
        decoder's count over the over's signal frames, the two within 0.01
        of each other, and each SNR within 1.5 dB of the mean of the modem's
        own estimates over those frames."""
        for mode in ("700D", "700E"):
            with self.subTest(mode=mode), tempfile.TemporaryDirectory() as work:
                overs = [noisy_over(mode, seconds, 15, seed, work) for seconds, seed in ((10, 1), (20, 2))]
                over = to.run_over(b"".join(o[0] for o in overs), ["-m", mode],
                                   until=(to.DONE, to.DONE, "state: Rx Idle"))
                got = reports(over.stderr)
                print("%s at 15 dB: reports %r; independent BER %s, SNR %s" % (
                    mode, got, ["%.3f" % o[1] for o in overs], ["%.1f" % o[2] for o in overs]))
                self.assertEqual(len(got), 2, over.stderr[-3000:])
                for (snr, ber), (_, true_ber, mean_snr) in zip(got, overs):
                    self.assertLessEqual(abs(ber - true_ber), 0.01)
                    self.assertLessEqual(abs(snr - mean_snr), 1.5)
                self.assertLessEqual(abs(got[0][1] - got[1][1]), 0.01)


def made_over(mode, seconds, snr, seed, work, fading=False, text=r"M17 test\r"):
    """An over with the trigger word between 1 s of noise and 8 s of it
    (white noise at snr dB; two-path fading before it, CCIR moderate, if
    asked), as card audio, its path and the path of the frames sent. Text
    "@CALL" sends CALL as reliable text instead."""
    path = "%s/over-%s-%d.raw" % (work, mode, seed)
    texts = ["--callsign", text[1:]] if text.startswith("@") else ["--text", text]
    argv = [h.tool_path("fdv_mod"), "--out", path, "--mode", mode] + texts + [
            "--speech", h.speech_path("over"), "--seconds", str(seconds), "--snr", str(snr),
            "--seed", str(seed), "--lead-silence", "1", "--tail-silence", "8", "--bits-out", path + ".sent"]
    if fading:
        argv += ["--fading", "0.5", "--delay", "1"]
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL)
    with open(path, "rb") as f:
        return f.read(), path, path + ".sent"


class OverEndTest(unittest.TestCase):
    # Overs whose figures went astray: 1600's sync lingers seconds on the
    # noise after the signal, its frames counting three errors each (the
    # most its Golay code counts); 700D's and 700E's lock-on frames were
    # left out of the count, the noise after it replayed.
    CASES = (("1600", 12, 6, False, 56001), ("1600", 20, 14, True, 64501), ("700D", 12, 3, False, 53001),
             ("700D", 12, 2, False, 52004), ("700D", 20, 8, True, 58502), ("700E", 12, 6, False, 56002))

    def test_report_and_replay_end_with_the_signal(self):
        """Each over in its mode, through noise (and fading): the report's
        BER within 0.005 of the bare-codec2 count over the frames inside
        the signal's time (decoded from the same samples as the station's),
        and no more than 0.2 s of the replay after its last frame that the
        caller sent (a 700D frame and the decoder's lock on the frame's
        edge; the noise replayed was 0.3 to 0.4 s in 700D, 1.4 s and more
        in 1600)."""
        for mode, seconds, snr, fading, seed in self.CASES:
            with self.subTest(mode=mode, snr=snr, fading=fading), tempfile.TemporaryDirectory() as work:
                audio, path, sent = made_over(mode, seconds, snr, seed, work, fading)
                ref = h.reference_ber(path, mode, 1.0, seconds)
                over = to.run_over(audio, ["-m", mode], until=(to.DONE, "state: Rx Idle"))
                (_, ber), = reports(over.stderr)
                replayed = int(to.DONE.search(over.stderr).group(1)) // h.REPLAY_BITS[mode]
                tail = h.replay_noise_tail(over.tx, mode, replayed, sent, work)
                print("%s %d dB%s: report BER %.3f, independent %.4f; replay %.2f s, %.2f s of it after the signal"
                      % (mode, snr, " fading" if fading else "", ber, ref, replayed * h.FRAME_SECONDS[mode], tail))
                self.assertLessEqual(abs(ber - ref), 0.005)
                self.assertLessEqual(tail, 0.2)

    def test_one_capture_gives_one_answer(self):
        """One 1600 capture (fading, noise) three times on the file-backed
        card: the same report, the same replay, the same transmitted audio
        and the same recordings, byte for byte."""
        with tempfile.TemporaryDirectory() as work:
            audio, _, _ = made_over("1600", 12, 10, 7, work, fading=True)
            answers = []
            for _ in range(3):
                over = to.run_over(audio, ["-m", "1600"], until=(to.DONE, "state: Rx Idle"))
                kinds = {kind: data for rec in to.recordings(over.files).values() for kind, data in rec.items()}
                answers.append((reports(over.stderr), to.DONE.search(over.stderr).group(1), over.tx, kinds))
        print("reports %r, replayed bits %s, %d bytes transmitted, recordings %r"
              % (answers[0][0], answers[0][1], len(answers[0][2]), sorted((k, len(v)) for k, v in answers[0][3].items())))
        self.assertEqual(len(answers[0][0]), 1)
        self.assertEqual(sorted(answers[0][3]), ["decoded_speech.wav", "from_radio.wav", "rxData.700C"])
        for other in answers[1:]:
            self.assertEqual(other[:2], answers[0][:2])
            self.assertTrue(other[2] == answers[0][2], "transmitted audio differs")
            self.assertTrue(other[3] == answers[0][3], "recordings differ")


class ReplayEndsTest(unittest.TestCase):
    # Overs (the seeds of make figures, its text) whose replay began with
    # what was not the caller's, or lost the caller's frames: --replaywhole
    # began with the modem's lock-on noise; and an over answered for its
    # reliable-text callsign was replayed only from the callsign on (1.9 s
    # of 12 s); in fading the caller's last frame before the signal went,
    # decoded whole by the FEC with three of its known bits wrong, was
    # taken for noise and cut; a whole over in fading began after the
    # caller's first frames, clean for two frames before a fade of two. The
    # last column: caller frames that may be missing.
    TEXT = r"de G4ABC M17\r"
    CASES = (("700D", 12, 2, False, 52001, TEXT, ("--replaywhole",), 0),
             ("700D", 12, 4, False, 54001, "@G4ABC", ("--answercallsign",), 0),
             ("700D", 20, 14, True, 64505, TEXT, (), 0), ("700D", 20, 16, True, 66506, TEXT, (), 0),
             ("700D", 20, 12, True, 62503, TEXT, ("--replaywhole",), 0),
             ("700D", 20, 16, True, 66504, TEXT, ("--replaywhole",), 0))

    def test_the_replay_is_the_callers_over(self):
        """Each over through noise (and fading): at most one frame at either
        end of the replay that is not a frame the caller sent, and no frame
        of the caller's (as bare codec2 decodes the same audio) beyond
        either end (the start counts when the whole over is replayed:
        --replaywhole, or an over answered for its callsign)."""
        for mode, seconds, snr, fading, seed, text, args, cut in self.CASES:
            with self.subTest(mode=mode, snr=snr, fading=fading, args=args), \
                    tempfile.TemporaryDirectory() as work:
                audio, path, sent = made_over(mode, seconds, snr, seed, work, fading, text)
                over = to.run_over(audio, ["-m", mode] + list(args), until=(to.DONE, "state: Rx Idle"))
                replayed = int(to.DONE.search(over.stderr).group(1)) // h.REPLAY_BITS[mode]
                ends = h.replay_ends(path, over.tx, mode, replayed, sent, 1.0, seconds, work)
                print("%s %d dB%s %s: replay %.2f s, %r" % (mode, snr, " fading" if fading else "", " ".join(args),
                                                          replayed * h.FRAME_SECONDS[mode], ends))
                self.assertTrue(ends["found"], "the replay is not the caller's over")
                self.assertLessEqual(ends["tail"], 1)
                self.assertLessEqual(ends["cut_tail"], cut)
                if args:
                    self.assertLessEqual(ends["head"], 1)
                    self.assertLessEqual(ends["cut_head"], cut)


# a status tick comes at the first pass at which a second of audio has gathered
TICK_SECONDS = {"700D": 1.12, "700E": 1.04, "1600": 1.0}


def answer_delay(stderr, mode, seconds):
    """Seconds from the end of the signal (1 s of noise before it) to the
    answer, as far as the station's status ticks before it tell: the answer
    came at most one tick later."""
    before = stderr[:stderr.index("TX txtMsg: SNR")]
    return len(re.findall(r"^state: ", before, re.M)) * TICK_SECONDS[mode] - 1 - seconds


class AnswerDelayTest(unittest.TestCase):
    def test_1600_chance_syncs_in_noise_do_not_hold_the_answer(self):
        """1600 overs of 8 s at 15 dB whose noise after the signal makes the
        modem lock on for a few frames now and then: each lock restarted the
        2 s wait for the over's end, and the answer came 8 and 9 s after
        the signal (700D's in 3 to 4). It now comes within 5 s."""
        for seed in (902, 904):
            with self.subTest(seed=seed), tempfile.TemporaryDirectory() as work:
                audio, _, _ = made_over("1600", 8, 15, seed, work, text=ReplayEndsTest.TEXT)
                over = to.run_over(audio, ["-m", "1600"], until=(to.DONE, "state: Rx Idle"))
                delay = answer_delay(over.stderr, "1600", 8)
                print("seed %d: answer %.2f s after the signal" % (seed, delay))
                self.assertLessEqual(delay, 5)

    def test_quickanswer_answers_as_the_signal_ends(self):
        """With --quickanswer the over ends once the modem has decoded no
        signal for a second, whether or not it holds its sync: in each mode
        the answer comes in the tick after the signal's end (within 1.5 s
        but for the tick's length), where without it 700D's comes some 3 s
        after it."""
        for mode in ("700D", "700E", "1600"):
            with self.subTest(mode=mode), tempfile.TemporaryDirectory() as work:
                audio, _, _ = made_over(mode, 8, 15, 900, work, text=ReplayEndsTest.TEXT)
                delays = []
                for args in ((), ("--quickanswer",)):
                    over = to.run_over(audio, ["-m", mode] + list(args), until=(to.DONE, "state: Rx Idle"))
                    delays.append(answer_delay(over.stderr, mode, 8))
                print("%s: answer %.2f s after the signal, %.2f s with --quickanswer" % (mode, delays[0], delays[1]))
                self.assertLessEqual(delays[1], 1.5)
                self.assertLess(delays[1], delays[0])
                if mode == "700D":
                    self.assertGreaterEqual(delays[0], 2.5)


class LimitsTest(unittest.TestCase):
    def test_fec_limit_and_squelch(self):
        """-f: a frame with that many bit errors or more is neither replayed
        nor written to the raw file (through noise at 6 dB, -f 1 keeps fewer
        frames than -f 100); -q: above the squelch threshold the decoded
        speech is muted (a clean over with -q 30 decodes to silence)."""
        with tempfile.TemporaryDirectory() as work:
            audio, _, _ = noisy_over("700D", 12, 6, 3, work)
        kept = {}
        for limit in ("1", "100"):
            over = to.run_over(audio, ["-f", limit], until=(to.DONE, "state: Rx Idle"))
            (stamp, rec), = to.recordings(over.files).items()
            kept[limit] = (int(to.DONE.search(over.stderr).group(1)), len(rec["rxData.700C"]))
        print("replayed bits, raw bytes: -f 1 %r, -f 100 %r" % (kept["1"], kept["100"]))
        self.assertLess(kept["1"][0], kept["100"][0])
        self.assertLess(kept["1"][1], kept["100"][1])

        loud = {}
        for level in ("0.3", "30"):
            over = to.run_over(to.make_signal(text=r"hello\r", seconds=8), ["-q", level])
            (stamp, rec), = to.recordings(over.files).items()
            loud[level] = to.rms(to.read_wav(rec["decoded_speech.wav"])[1])
        print("decoded speech rms: -q 0.3 %.0f, -q 30 %.0f" % (loud["0.3"], loud["30"]))
        self.assertGreater(loud["0.3"], 300.0)
        self.assertLess(loud["30"], 50.0)


class Answer1600Test(unittest.TestCase):
    def test_1600_answer_replays_the_over_and_its_first_report_arrives_whole(self):
        """A 1600 over with the trigger word: the codec frames captured from
        the trigger on go back on the air bit for bit and in order (the
        independent decoder reads them back; the spare bit carries text and
        is left out of the comparison), the count said is what was replayed,
        and the answer's first report, after its lead-in, is whole."""
        # the over in other speech than the beacon's: a beacon file at 8 kHz goes to the
        # modem as it is, so the over's own speech as the beacon would send its frames again
        audio, sent = to.make_signal(mode="1600", bits=True, text=r"M17 test\r", seconds=10,
                                     speech=h.speech_path("long"))
        over = to.run_over(audio, ["-m", "1600"], until=(to.DONE, "state: Rx Idle"), beacon=to.BEACON_LONG)
        said = re.search(r"^TX txtMsg: (.*)\r$", over.stderr, re.M).group(1)
        heard = to.demod(over.tx, mode="1600")
        frames = [sent[i:i + 7] for i in range(0, len(sent), 7)]
        got = [heard["bits"][i:i + 7] for i in range(0, len(heard["bits"]), 7)]
        where = [frames.index(g) for g in got if g in frames]
        replayed = int(to.DONE.search(over.stderr).group(1)) // 52
        print("%d frames replayed, %d read back: %d..%d of %d; messages %r"
              % (replayed, len(where), where[0], where[-1], len(frames), heard["message"][:2]))
        # the decoder locks on within 1.5 s (38 frames) of the replay's start
        self.assertGreater(len(where), replayed - 38)
        self.assertEqual(where, list(range(where[0], where[0] + len(where))), "not in order")
        self.assertGreaterEqual(where[-1], len(frames) - 3)
        # the lead-in's line comes first; the first copy of the report after it is whole
        copies = [m for m in heard["message"] if "de " + CALL in m]
        self.assertTrue(copies, "no report decoded from the answer: %r" % heard["message"])
        self.assertEqual(copies[0], said, heard["message"])


class NetworkAudioTest(unittest.TestCase):
    def test_real_time_network_audio_with_jitter_is_one_transmission(self):
        """10 s of speech in 640-sample datagrams at exactly real time, each
        late by up to 150 ms: one transmission, the ident text whole in it,
        and the beacon file only after the speech."""
        speech = tl.speech_samples(h.speech_path("ragchew"), 10)
        rng = random.Random(7)
        with tempfile.TemporaryDirectory() as work:
            with tl.network_audio_rig(self, work, 6, CALL) as (rig, sender, start, beacon):
                st = rig.station
                t0 = time.monotonic()
                for n, i in enumerate(range(0, len(speech) - 640 + 1, 640)):
                    due = t0 + i / 8000.0 + rng.uniform(0.0, 0.15)
                    wait = due - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                    sender.sendto(tl.audio_datagram(speech[i:i + 640]), (tl.REPORT_HOST, tl.PORT))
                sender.sendto(b"AA\0\0", (tl.REPORT_HOST, tl.PORT))
                st.wait_stderr("== Done Parrot send!", start=start, timeout=60)
                tl.wait_ticks(st, 2, len(st.stderr_text))
                rig.feeder.hold(st)
                err = st.stderr_text
                rig.stop(self)
                sent = rig.tx_bytes()
                states = [s for s, _, _ in tl.statuses(err[start:])]
                decoded = tl.decode_tx(sent, work)
                beacon_speech = tl.speech_samples(beacon, 5)
        # one run of Tx ticks: no return to receive between speech and beacon
        runs = "".join("T" if s == "Tx" else "r" for s in states)
        self.assertEqual(len(re.findall("T+", runs)), 1, runs)
        self.assertEqual(err[start:].count("== Done Parrot send!"), 1)
        self.assertIn("700E Test by %s" % CALL, decoded["messages"], decoded["output"])
        heard = tl.envelope(decoded["speech"])
        beacon_r, beacon_at = tl.best_match(tl.envelope(beacon_speech), heard)
        net_r, net_at = tl.best_match(tl.envelope(speech[8000:72000]), heard[:beacon_at + 25])
        print("network speech r=%.2f at %.2f s, beacon r=%.2f at %.2f s" %
              (net_r, net_at * 0.02, beacon_r, beacon_at * 0.02))
        self.assertGreater(net_r, 0.6)
        self.assertGreater(beacon_r, 0.6)
        self.assertGreater(beacon_at, net_at)


class MultichannelBeaconTest(unittest.TestCase):
    def test_beacon_file_with_eight_channels_plays_at_its_own_pace(self):
        """3 s of speech at 48 kHz in the first of 8 channels: 3 s on the air
        (not 8 x 3 s of interleaved samples), and it is the speech."""
        with tempfile.TemporaryDirectory() as work:
            up = subprocess.run(["sox", "-q", to.BEACON, "-t", "raw", "-r", "48000", "-e", "signed", "-b", "16",
                                 "-c", "1", "-"], check=True, stdout=subprocess.PIPE).stdout
            first = array.array("h", up)
            frames = array.array("h", [0]) * (8 * len(first))
            frames[0::8] = first
            for c in range(1, 8):
                frames[c::8] = array.array("h", [(c * 1000) % 9000]) * len(first)
            path = work + "/eight.wav"
            with wave.open(path, "wb") as w:
                w.setnchannels(8)
                w.setsampwidth(2)
                w.setframerate(48000)
                w.writeframes(frames.tobytes())
            over = to.run_over(b"", ["-t"], beacon=path, until=(to.DONE, "state: Rx Idle"))
        seconds = len(over.tx) / to.CARD_BYTES_PER_S
        heard = to.demod(over.tx)
        corr, at = to.best_match(heard["speech"], to.BEACON)
        print("%.2f s on the air, speech r=%.2f" % (seconds, corr))
        self.assertLess(abs(seconds - 3.0), 0.5)
        self.assertGreater(corr, 0.8)


class ReplayWholeTest(unittest.TestCase):
    def test_whole_over_replayed_with_the_option(self):
        """An over without the trigger word, then one with it: by default
        the answer replays the second from its trigger word on; with
        --replaywhole all of the second from its first synced frame, and
        nothing of the first."""
        m = to.MODES["700D"]
        audio = (to.make_signal(text=r"hello\r", seconds=6) + h.silence(4)
                 + to.make_signal(text=r"M17 test\r", seconds=12) + h.silence(4))
        replayed = {}
        for args in ([], ["--replaywhole"]):
            over = to.run_over(audio, args, until=(to.DONE, "state: Rx Idle"))
            replayed[bool(args)] = int(to.DONE.search(over.stderr).group(1)) // m.modem_bits * m.dT
        print("replayed: %.1f s from the trigger, %.1f s with --replaywhole" % (replayed[False], replayed[True]))
        self.assertLess(replayed[False], 10.0)
        self.assertAlmostEqual(replayed[True], 12.0, delta=1.0)


class OverLogTest(unittest.TestCase):
    def test_one_line_per_over(self):
        """--overlog: a header, then per over its start, mode, length, SNR,
        BER, last text, triggered, answered, recording, callsign, the
        over's SNR and the report's, appended; the
        caller's text cannot break the line or a field."""
        import csv
        texts = [r"hello\r", r"M17 test\r", r'say "hi", M\r']
        audio = b"".join(to.make_signal(text=t, seconds=8) + h.silence(4) for t in texts)
        with tempfile.TemporaryDirectory() as work:
            log = work + "/overs.csv"
            with open(log, "w") as f:
                f.write("")
            # the third over ends some 11 ticks of audio after the answer (which
            # stays keyed past its beacon until its report has gone out whole)
            over = to.run_over(audio, ["--overlog", log], until=(to.DONE, "state: Rx Idle"), ticks=16)
            with open(log, newline="") as f:
                rows = list(csv.reader(f))
        self.assertIn("Over log: %s\n" % log, over.stderr)
        self.assertEqual(rows[0], ["start", "mode", "seconds", "snr_db", "ber", "last_text", "triggered",
                                   "answered", "recording", "callsign", "over_snr_db", "report_snr_db"])
        self.assertEqual(len(rows), 4, rows)
        for row, text, answered in zip(rows[1:], ["hello", "M17 test", 'say "hi", M'], ["0", "1", "0"]):
            start, mode, seconds, snr, ber, last, trig, ans, rec, call, over_snr, report_snr = row
            self.assertEqual(call, "")
            # snr_db is the report's for an answered over, else the over's own;
            # each also has a column of its own
            self.assertGreater(float(over_snr), 5.0)
            self.assertEqual(report_snr, snr if answered == "1" else "")
            if answered == "0":
                self.assertEqual(over_snr, snr)
            time.strptime(start, "%Y-%m-%d %H:%M:%S")
            self.assertEqual(mode, "700D")
            self.assertAlmostEqual(float(seconds), 8.0 + 2.0, delta=2.5)
            self.assertGreater(float(snr), 5.0)
            self.assertLessEqual(float(ber), 0.01)
            self.assertEqual(last, text)
            self.assertEqual((trig, ans), (answered, answered))
        # the first over is recorded, the second because it was triggered
        # (on this clockless card both may start within one second: the
        # second then takes the stamp with -2, and each over keeps its files)
        names = [r[8] for r in rows[1:]]
        self.assertNotEqual(names[0], names[1])
        for name in names[:2]:
            self.assertRegex(name, r"^%s(-\d+)?$" % to.STAMP)
            self.assertTrue(any(f.startswith(name + "_") for f in over.files), (name, sorted(over.files)))
        self.assertEqual(names[2], "")


class WholeReportTest(unittest.TestCase):
    def test_short_answer_carries_its_first_report_whole(self):
        """A 5 s over (8 s in 1600) answered with a 3 s beacon (a replay and a beacon too
        short to carry the report), in each mode with a text channel: the
        answer stays keyed until the report has gone out, and the first
        copy the independent decoder reads after the lead-in is the whole
        report."""
        # 1600 carries a character in about 0.3 s: its trigger needs a longer over
        for mode, seconds in (("700D", 5), ("700E", 5), ("1600", 8)):
            with self.subTest(mode=mode):
                audio = to.make_signal(mode=mode, text=r"M17 test\r", seconds=seconds)
                over = to.run_over(audio, ["-m", mode], until=(to.DONE, "state: Rx Idle"))
                said = re.search(r"^TX txtMsg: (.*)\r$", over.stderr, re.M).group(1)
                heard = to.demod(over.tx, mode=mode)
                keyed = len(over.tx) / to.CARD_BYTES_PER_S
                copies = [m for m in heard["message"] if "de " + CALL in m]
                print("%s: %.1f s transmitted, messages %r" % (mode, keyed, heard["message"]))
                self.assertTrue(copies, "no report decoded from the answer")
                self.assertEqual(copies[0], said)

    def test_the_hold_for_the_report_ends_at_the_limit(self):
        """--txlimit 5 below a held answer's length: the answer ends at the
        limit, with one line, and the station listens again."""
        audio = to.make_signal(mode="700D", text=r"M17 test\r", seconds=5)
        over = to.run_over(audio, ["-m", "700D", "--txlimit", "5"], until=(to.DONE, "state: Rx Idle"))
        line = "Transmit time limit of 5.0 s reached, transmission ended\n"
        keyed = len(over.tx) / to.CARD_BYTES_PER_S
        print("keyed %.2f s" % keyed)
        self.assertEqual(over.stderr.count(line), 1, over.stderr[-2000:])
        self.assertLessEqual(keyed, 5.0 + 2 * 0.16)
        self.assertEqual(to.PTT.findall(over.stdout).count("ON"), 1)


class SpokenReportTest(unittest.TestCase):
    def test_spoken_report_goes_before_the_replay_and_the_beacon(self):
        """--spokenreport, in 700D and 1600: the answer's decoded speech
        begins with the report as espeak-ng reads it out (its loudness
        contour matches the same text spoken by espeak-ng's own program),
        after a second's lead-in and within 2 s of the answer's start (so
        that a receiver locking on loses none of it), and the beacon follows it; the
        text report still goes out whole."""
        for mode, seconds in (("700D", 8), ("1600", 8)):
            with self.subTest(mode=mode):
                audio = to.make_signal(mode=mode, text=r"M17 test\r", seconds=seconds,
                                       speech=h.speech_path("long"))
                over = to.run_over(audio, ["-m", mode, "--spokenreport"], until=(to.DONE, "state: Rx Idle"))
                text = re.search(r"^TX spoken report: (.*)$", over.stderr, re.M).group(1)
                said = re.search(r"^TX txtMsg: (.*)\r$", over.stderr, re.M).group(1)
                heard = to.demod(over.tx, mode=mode)
                corr, at, length = to.spoken_match(heard["speech"], text)
                beacon_corr, beacon_at = to.best_match(heard["speech"], to.BEACON)
                copies = [m for m in heard["message"] if "de " + CALL in m]
                print("%s: %r (%.1f s) at %.2f s r=%.2f; beacon at %.2f s r=%.2f"
                      % (mode, text, length, at, corr, beacon_at, beacon_corr))
                self.assertGreater(corr, 0.6)
                self.assertGreater(at, 0.5)
                self.assertLess(at, 2.0)
                self.assertGreater(beacon_corr, 0.6)
                self.assertGreater(beacon_at, at + 0.8 * length)
                self.assertTrue(copies and copies[0] == said, heard["message"])


class OwnTextTest(unittest.TestCase):
    def test_an_overs_text_is_what_it_carried(self):
        """An over answered, then one that carries only "qq " for 6 s: the
        second over's text on the operator's page is its own, never the end
        of the report the station sent before it, and no row names the
        station's own callsign as a caller."""
        audio = (to.make_signal(text=r"M17 test\r", seconds=8) + h.silence(4)
                 + to.make_signal(text="qq ", seconds=6) + h.silence(4))
        with tempfile.TemporaryDirectory() as work:
            page = os.path.join(work, "overs.html")
            over = to.run_over(audio, ["--overspage", page], until=(to.DONE, "state: Rx Idle"), ticks=16, recdir=work)
            with open(page) as f:
                html = f.read()
        texts = re.findall(r"<tr><td>[^<]*</td><td>[^<]*</td><td class=\"num\">[^<]*</td><td>(.*?)</td>", html)
        print("texts on the page, newest first: %r" % texts)
        self.assertEqual(len(texts), 2, over.stderr[-2000:])
        # the receiver may join mid-copy after a stray character; then the caller's
        self.assertRegex(texts[0], r"^.{0,3}(qq ){3,}$")
        for text in texts:
            self.assertNotIn(CALL, text)
            self.assertNotIn("BER", text)


if __name__ == "__main__":
    unittest.main()
