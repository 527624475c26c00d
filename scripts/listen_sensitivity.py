#!/usr/bin/env python3
"""make sensitivity: does listening in several modes at once cost any mode
its sensitivity, or let one mode steal another's overs?

For each mode heard (700D, 700E, 1600) and each channel, overs with the
trigger word are made at a ladder of SNRs, each over with noise (and
fading) of its own seed: white noise alone, 8 s overs; and two-path
Rayleigh fading before the noise, 0.5 Hz Doppler spread and 1 ms delay (the
CCIR moderate channel), 20 s overs. The text channel has no error
correction, and a faded message rarely arrives whole: the longer over gives
the caller more tries, as a caller in fading would take. The same capture goes
to two real stations on the simulated transceiver: one listening in that
mode alone (-m MODE) and one listening in all three (-m 700D --listen
700D,700E,1600). An over counts as answered when the over log says so, in
its own mode. The 50 % answer point of each is found between the two rungs
where the answered share crosses one half (linear in dB); the script prints
the answered counts per rung, both points and their difference, and ends
with status 1 when a difference exceeds 0.5 dB. --noise-minutes adds the
noise check: that many minutes of white noise to a station listening in all
three modes, which must record nothing.

The overs of one rung run through one station process, the two stations of
a rung side by side."""

import argparse
import array
import concurrent.futures
import contextlib
import csv
import os
import random
import re
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import harness as h  # noqa: E402  (the simulated transceiver)

MODES = ("700D", "700E", "1600")
LISTEN = ["-m", "700D", "--listen", "700D,700E,1600"]
TEXT = r"de G4ABC M17\r"
# speech made at build time beside the signal tools (main sets the directory)
SPEECH = h.speech_path("over")
BEACON = h.speech_path("ident")
# rungs (dB SNR in 3 kHz) around each mode's answer point
LADDER = {("700D", "awgn"): range(-1, 6), ("700E", "awgn"): range(3, 12), ("1600", "awgn"): range(-1, 7),
          ("700D", "fading"): range(2, 24, 3), ("700E", "fading"): range(2, 24, 3),
          ("1600", "fading"): range(2, 24, 3)}
OVER_SECONDS = {"awgn": 8, "fading": 20}
LIMIT_DB = 0.5


def make_overs(tools, mode, channel, snr, count, path):
    """count overs, each between 1 s of noise before and 8 s after: enough
    for a modem's sync lingering on the noise and the 2 s wait, so that no
    two overs run into one."""
    with open(path, "wb") as out:
        for n in range(count):
            argv = [os.path.join(tools, "fdv_mod"), "--out", "-", "--mode", mode, "--text", TEXT,
                    "--speech", SPEECH, "--seconds", str(OVER_SECONDS[channel]), "--lead-silence", "1",
                    "--tail-silence", "8",
                    "--snr", str(snr), "--seed", str(1000 * (snr + 50) + n + 1 + (500 if channel == "fading" else 0))]
            if channel == "fading":
                argv += ["--fading", "0.5", "--delay", "1"]
            out.write(subprocess.run(argv, check=True, stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL).stdout)


def run_station(kestrel, args, capture, work, until_overs=None):
    """The station on the capture until it has read all of it; returns the
    over log's rows."""
    log = os.path.join(work, "overs.csv")
    recdir = os.path.join(work, "rec")
    os.makedirs(recdir, exist_ok=True)
    with open(capture, "rb") as f:
        audio = f.read()
    with contextlib.ExitStack() as stack:
        radio = stack.enter_context(h.SimRadio(rx_audio=audio, rx_tail_silence=10.0))
        argv = ["--dev", str(radio.device_index()), "-u", "0", "-i", "--callsign", "TEST",
                "--txfilename", BEACON, "--wavefilewritepath", recdir, "--overlog", log, "-v"] + args
        # -u 0: no listener, so no port to share; stations of two rungs run side by side
        station = stack.enter_context(h.Station(argv, radio=radio, binary=kestrel, port_lock=False))
        # the capture is read when its silent tail has been reached: 10 idle ticks
        seconds = len(audio) / (h.CARD_RATE * 2 * h.SAMPLE_BYTES)
        wait_until_read(station, seconds)
        station.interrupt()
        station.wait()
    if not os.path.exists(log):
        return [], recdir
    with open(log, newline="") as f:
        return list(csv.DictReader(f)), recdir


def wait_until_read(station, seconds):
    """Waits for the status ticks of the whole capture (one a second of audio
    received, none while the station transmits) and 8 more."""
    tick = re.compile(r"^state: (Rx [^\n]*?)\s+peak:", re.M)
    deadline_ticks = int(seconds) + 8
    pos = 0
    seen = 0
    while seen < deadline_ticks:
        m = station.wait_stderr(tick, start=pos, timeout=600)
        pos = m.end()
        seen += 1


def answered(rows, mode):
    return sum(1 for r in rows if r["mode"] == mode and r["answered"] == "1")


def half_point(ladder, shares):
    for (a, sa), (b, sb) in zip(zip(ladder, shares), zip(ladder[1:], shares[1:])):
        if sa < 0.5 <= sb:
            return a + (0.5 - sa) * (b - a) / (sb - sa)
    return None


def rung(kestrel, tools, mode, channel, snr, count, scratch):
    with tempfile.TemporaryDirectory(dir=scratch) as work:
        capture = os.path.join(work, "capture.raw")
        make_overs(tools, mode, channel, snr, count, capture)
        results = []
        for args in (["-m", mode], LISTEN):
            sub = tempfile.mkdtemp(dir=work)
            rows, _ = run_station(kestrel, args, capture, sub)
            results.append(answered(rows, mode))
            # an over answered in another mode than the caller's is a stolen one
            results.append(sum(1 for r in rows if r["answered"] == "1" and r["mode"] != mode))
        return results


def noise_check(kestrel, minutes, scratch):
    with tempfile.TemporaryDirectory(dir=scratch) as work:
        capture = os.path.join(work, "noise.raw")
        # white noise at some -25 dBFS on both channels, as a receiver's hiss
        # on an empty band, written a second at a time
        rng = random.Random(5)
        with open(capture, "wb") as f:
            for _ in range(minutes * 60):
                block = array.array("h", (int(rng.gauss(0.0, 1500.0)) for _ in range(h.CARD_RATE)))
                stereo = array.array("h", bytes(4 * h.CARD_RATE))
                stereo[0::2] = block
                stereo[1::2] = block
                f.write(stereo.tobytes())
        rows, recdir = run_station(kestrel, LISTEN, capture, work)
        return len(rows), sorted(os.listdir(recdir))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--kestrel", required=True)
    p.add_argument("--tools", required=True)
    p.add_argument("--overs", type=int, default=20, help="overs per rung (default 20)")
    p.add_argument("--modes", default=",".join(MODES))
    p.add_argument("--channels", default="awgn,fading")
    p.add_argument("--noise-minutes", type=int, default=0)
    a = p.parse_args()
    # the stations run in their radios' directories; the simulated radio
    # lists its devices with the station under test
    a.kestrel, a.tools = os.path.abspath(a.kestrel), os.path.abspath(a.tools)
    global SPEECH, BEACON
    SPEECH, BEACON = h.speech_path("over", a.tools), h.speech_path("ident", a.tools)
    os.environ["KESTREL"] = a.kestrel
    failed = False
    with tempfile.TemporaryDirectory(prefix="kestrel-sens-") as scratch:
        if a.noise_minutes:
            overs, files = noise_check(a.kestrel, a.noise_minutes, scratch)
            print("noise, %d min, three modes: %d overs logged, %d files recorded"
                  % (a.noise_minutes, overs, len(files)))
            failed = failed or bool(files)
        for channel in a.channels.split(","):
            for mode in a.modes.split(","):
                ladder = list(LADDER[(mode, channel)])
                with concurrent.futures.ThreadPoolExecutor(2) as pool:
                    got = list(pool.map(lambda s: rung(a.kestrel, a.tools, mode, channel, s, a.overs, scratch),
                                        ladder))
                alone = [g[0] / a.overs for g in got]
                listen = [g[2] / a.overs for g in got]
                stolen = sum(g[3] for g in got) + sum(g[1] for g in got)
                pa, pl = half_point(ladder, alone), half_point(ladder, listen)
                print("%-4s %-6s  SNR %s" % (mode, channel, " ".join("%4d" % s for s in ladder)))
                print("      alone        %s" % " ".join("%4d" % g[0] for g in got))
                print("      three modes  %s" % " ".join("%4d" % g[2] for g in got))
                if pa is None or pl is None:
                    print("      50% point not inside the ladder")
                    failed = True
                    continue
                print("      50%% point: alone %.2f dB, three modes %.2f dB, difference %+.2f dB; "
                      "answered in another mode: %d" % (pa, pl, pl - pa, stolen))
                failed = failed or abs(pl - pa) > LIMIT_DB or stolen > 0
                sys.stdout.flush()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
