#!/usr/bin/env python3
"""make figures: are the answer's figures and its replay the over's own?

For each mode (700D, 700E, 1600) and channel (white noise; two-path Rayleigh
fading, CCIR moderate: 0.5 Hz Doppler spread and 1 ms delay, then white
noise; with --channels poor also CCIR poor, 1 Hz and 2 ms) overs with the
trigger word are made with fdv_mod at a ladder of SNRs, each over with its
own noise seed, 1 s of noise before it and 8 s after. Each over goes to a
station of its own on the simulated transceiver, and the same audio to the
independent decoder (fdv_demod, bare codec2, converting to 8 kHz as the
station does unless --converter medium): its bit errors over the known bits
of the frames inside the signal's own time are the reference BER. For
every answered over the script compares the report's BER with the reference,
and decodes the answer (fdv_demod again) to find its replay among the frames
bare codec2 decoded from the same audio: the frames at either end of the
replay that are no frame the caller sent (fdv_mod --bits-out), and the
caller's frames that bare codec2 decoded beyond either end (the start counts
only where the whole over is replayed: --whole, --callsign).

Per mode and channel it prints the answered overs, the mean difference
(report minus reference), the share within 0.01, the worst difference, the
replays with more than one foreign frame at their head and at their tail
(and the worst in seconds), and the replays that cut caller frames (and the
worst cut). It ends with status 1 when a share is below 99 %, a mean beyond
0.002, or fewer than 99 % of the replays have at most one foreign frame at
either end and cut none."""

import argparse
import concurrent.futures
import contextlib
import os
import re
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import harness as h  # noqa: E402  (the simulated transceiver)

MODES = ("700D", "700E", "1600")
TEXT = r"de G4ABC M17\r"
# speech made at build time, beside the tools (main sets them)
SPEECH = BEACON = None
LEAD, TAIL = 1.0, 8.0
SECONDS = {"awgn": 12, "fading": 20, "poor": 20}
# rungs (dB SNR in 3 kHz) from each mode's answer point up
LADDER = {("700D", "awgn"): range(1, 9), ("700E", "awgn"): range(4, 14), ("1600", "awgn"): range(2, 12),
          ("700D", "fading"): range(4, 24, 2), ("700E", "fading"): range(6, 26, 2),
          ("1600", "fading"): range(2, 28, 2),
          ("700D", "poor"): range(6, 26, 2), ("700E", "poor"): range(8, 28, 2), ("1600", "poor"): range(4, 30, 2)}
REPORT = re.compile(r"^TX txtMsg: SNR: (-?\d+\.\d) BER: (\d\.\d{3}) de TEST\r$", re.M)
DONE = re.compile(r"\n== Done Parrot send! (\d+) ")
BER_LIMIT, SHARE_LIMIT, BIAS_LIMIT = 0.01, 0.99, 0.002


def tool(tools, name):
    return os.path.join(tools, name)


def one_over(tools, kestrel, mode, channel, snr, seed, scratch, converter, extra=(), text=TEXT):
    with tempfile.TemporaryDirectory(dir=scratch) as work:
        path = os.path.join(work, "over.raw")
        sent = path + ".sent"
        textargs = ["--callsign", text[1:]] if text.startswith("@") else ["--text", text]
        argv = [tool(tools, "fdv_mod"), "--out", path, "--mode", mode] + textargs + ["--speech", SPEECH,
                "--seconds", str(SECONDS[channel]), "--lead-silence", str(LEAD), "--tail-silence", str(TAIL),
                "--snr", str(snr), "--seed", str(seed), "--bits-out", sent]
        if channel == "fading":
            argv += ["--fading", "0.5", "--delay", "1"]
        elif channel == "poor":
            argv += ["--fading", "1", "--delay", "2"]
        subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        ref = h.reference_ber(path, mode, LEAD, SECONDS[channel], converter)
        with open(path, "rb") as f:
            audio = f.read()
        recdir = os.path.join(work, "rec")
        os.makedirs(recdir)
        with contextlib.ExitStack() as stack:
            radio = stack.enter_context(h.SimRadio(rx_audio=audio, rx_tail_silence=40.0))
            args = ["--dev", str(radio.device_index()), "-u", "0", "-i", "--callsign", "TEST", "-m", mode,
                    "--txfilename", BEACON, "--wavefilewritepath", recdir, "-v"] + list(extra)
            station = stack.enter_context(h.Station(args, radio=radio, binary=kestrel, port_lock=False))
            # the over and its answer, then the station back to listening (or
            # the capture at its end, unanswered)
            seconds = len(audio) / (h.CARD_RATE * 2 * h.SAMPLE_BYTES)
            tick = re.compile(r"^state: (Rx|Tx) [^\n]*?\s+peak:", re.M)
            pos = 0
            for _ in range(int(seconds) + 4):
                pos = station.wait_stderr(tick, start=pos, timeout=600).end()
            if DONE.search(station.stderr_text) or "TX txtMsg: SNR" in station.stderr_text:
                pos = station.wait_stderr(DONE, start=0, timeout=600).end()
                station.wait_stderr("state: Rx Idle", start=pos, timeout=600)
            station.interrupt()
            station.wait()
            err = station.stderr_text
            tx = radio.tx_bytes()
        got = REPORT.findall(err)
        if not got or not DONE.search(err):
            return None
        replayed = int(DONE.search(err).group(1)) // h.REPLAY_BITS[mode]
        ends = h.replay_ends(path, tx, mode, replayed, sent, LEAD, SECONDS[channel], work, converter)
        return float(got[0][1]), ref, ends, replayed * h.FRAME_SECONDS[mode]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--kestrel", required=True)
    p.add_argument("--tools", required=True)
    p.add_argument("--overs", type=int, default=10, help="overs per rung (default 10)")
    p.add_argument("--modes", default=",".join(MODES))
    p.add_argument("--channels", default="awgn,fading")
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--list", action="store_true", help="print every answered over")
    p.add_argument("--rungs", help="only these rungs of the ladder (dB, comma-separated)")
    p.add_argument("--whole", action="store_true", help="the station replays the whole over (--replaywhole)")
    p.add_argument("--callsign", action="store_true", help="the caller sends its callsign as reliable text "
                   "and the station answers it (--answercallsign), replaying the whole over")
    p.add_argument("--converter", default="fastest", choices=("fastest", "medium"),
                   help="the reference's conversion to 8 kHz: the station's own (fastest, the default), so "
                   "that both decode the same samples, or libsamplerate's medium sinc")
    a = p.parse_args()
    a.kestrel, a.tools = os.path.abspath(a.kestrel), os.path.abspath(a.tools)
    os.environ["KESTREL"] = a.kestrel
    os.environ["KESTREL_TOOLS"] = a.tools
    global SPEECH, BEACON
    SPEECH, BEACON = h.speech_path("over", a.tools), h.speech_path("ident", a.tools)
    failed = False
    extra = ["--replaywhole"] if a.whole else []
    if a.callsign:
        extra.append("--answercallsign")
    text = "@G4ABC" if a.callsign else TEXT
    whole = a.whole or a.callsign
    print("mode channel  answered  mean diff  within 0.01  worst diff  foreign head/tail >1 frame (worst)"
          "  caller frames cut (worst s)")
    with tempfile.TemporaryDirectory(prefix="kestrel-figures-") as scratch, \
            concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        for channel in a.channels.split(","):
            for mode in a.modes.split(","):
                ladder = LADDER[(mode, channel)]
                if a.rungs:
                    ladder = [r for r in ladder if r in set(int(x) for x in a.rungs.split(","))]
                seeds = [(snr, 1000 * (snr + 50) + n + 1 + {"awgn": 0, "fading": 500, "poor": 700}[channel])
                         for snr in ladder for n in range(a.overs)]
                jobs = [(snr, seed, pool.submit(one_over, a.tools, a.kestrel, mode, channel, snr, seed, scratch,
                                                        a.converter, extra, text))
                        for snr, seed in seeds]
                rows = [(snr, seed, j.result()) for snr, seed, j in jobs]
                rows = [(snr, seed, r) for snr, seed, r in rows if r is not None and r[1] is not None]
                if not rows:
                    print("%-4s %-7s  none answered" % (mode, channel))
                    failed = True
                    continue
                fs = h.FRAME_SECONDS[mode]
                diffs = [r[0] - r[1] for _, _, r in rows]
                ends = [r[2] for _, _, r in rows]
                cut = [e["cut_tail"] + (e["cut_head"] if whole else 0) for e in ends]
                mean = sum(diffs) / len(diffs)
                share = sum(1 for d in diffs if abs(d) <= BER_LIMIT + 1e-9) / len(diffs)
                worst = max(diffs, key=abs)
                heads = sum(1 for e in ends if whole and e["head"] > 1)
                tails = sum(1 for e in ends if e["tail"] > 1)
                foreign = max([e["tail"] for e in ends] + [e["head"] for e in ends if whole])
                ncut = sum(1 for c in cut if c > 0)
                print("%-4s %-7s  %8d  %+9.4f  %10.1f%%  %+10.3f  %4d / %-4d (%.2f s)  %20d (%.2f s)" % (
                    mode, channel, len(rows), mean, 100 * share, worst, heads, tails, foreign * fs, ncut,
                    max(cut) * fs))
                if a.list:
                    for (snr, seed, (ber, ref, e, length)), c in zip(rows, cut):
                        print("    %3d dB seed %6d  report %.3f  reference %.4f  replay %.2f s  head %d tail %d "
                              "frames  cut %.2f s%s" % (snr, seed, ber, ref, length, e["head"], e["tail"], c * fs,
                                                        "" if e["found"] else "  (replay not found)"))
                sys.stdout.flush()
                good = len(rows) - sum(1 for e, c in zip(ends, cut)
                                       if c > 0 or e["tail"] > 1 or (whole and e["head"] > 1))
                failed = failed or share < SHARE_LIMIT or abs(mean) > BIAS_LIMIT or good < SHARE_LIMIT * len(rows)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
