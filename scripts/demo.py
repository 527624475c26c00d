#!/usr/bin/env python3
"""Kestrel demonstration on a simulated transceiver, no radio needed.

A FreeDV 700D over whose text channel carries the trigger word is played
into the station's receive side at the pace of a real sound card.  The
station (kestrel -v) confirms the signal, records the over, and at its end
answers: the signal report in the text channel, the over replayed, then the
beacon file -- all into the transmit side, drained at real-time pace too.
The demo shows the station's console as it runs, then decodes the answer as
a listening station would and lists the files the station recorded.

Everything it starts (station, audio feeder) is stopped by its pid; it ends
by itself in well under a minute.  Exit status 0 when the answer carried the
signal report and the over was recorded."""

import argparse
import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import wave

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import harness as h  # noqa: E402  (the simulated transceiver and the feeder)

OVER_TEXT = r"CQ M17 de DEMO\r"
OVER_SECONDS = 15
# speech made at build time beside the tools (speech/NAME.wav)
OVER_SPEECH = "over"
BEACON = "call"
CALLSIGN = "KESTREL"
DEADLINE = 55.0
# PortAudio's complaints while it probes for sound systems this machine lacks
PROBE_NOISE = re.compile(r"^(ALSA lib |Cannot connect to server|jack server is not running|"
                         r"JackShmReadWritePtr)")
# the three files an over is recorded in (its spectrogram follows from the first)
RECORDINGS = ("from_radio.wav", "decoded_speech.wav", "rxData.700C")
KINDS = {"from_radio.wav": "the received modem signal",
         "decoded_speech.wav": "the speech decoded from it",
         "rxData.700C": "the received codec frames, raw",
         "spectrum.png": "its spectrogram, for the operator's page"}


def say(text=""):
    print(text, flush=True)


class Console:
    """Shows the station's output as it comes and keeps it for waiting on."""

    def __init__(self, proc):
        self.proc = proc
        self.text = ""
        self.cond = threading.Condition()
        self.threads = [threading.Thread(target=self._pump, args=(s,), daemon=True)
                        for s in (proc.stdout, proc.stderr)]
        for t in self.threads:
            t.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode(errors="replace").rstrip("\n")
            if not PROBE_NOISE.match(line):
                say("  | " + line.replace("\r", "\\r"))
            with self.cond:
                self.text += line + "\n"
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_for(self, pattern, start, deadline):
        """Offset just past pattern in the output after start; None when the
        deadline passes or the station ends first."""
        regex = re.compile(pattern)
        with self.cond:
            while True:
                m = regex.search(self.text, start)
                if m:
                    return m.end()
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return None
                self.cond.wait(min(left, 0.5))


def make_over(tools):
    args = [os.path.join(tools, "fdv_mod"), "--out", "-", "--mode", "700D", "--text", OVER_TEXT,
            "--seconds", str(OVER_SECONDS), "--speech", h.speech_path(OVER_SPEECH, tools)]
    return subprocess.run(args, check=True, stdout=subprocess.PIPE,
                          stdin=subprocess.DEVNULL).stdout


def decode(tools, raw, scratch, speech_out):
    path = os.path.join(scratch, "answer.raw")
    with open(path, "wb") as f:
        f.write(raw)
    out = subprocess.run([os.path.join(tools, "fdv_demod"), "--in", path, "--mode", "700D",
                          "--speech-out", speech_out], check=True, stdout=subprocess.PIPE,
                         stdin=subprocess.DEVNULL).stdout.decode(errors="replace")
    return [line[len("message: "):] for line in out.splitlines() if line.startswith("message: ")]


def describe(path):
    name = os.path.basename(path)
    kind = next((k for s, k in KINDS.items() if name.endswith(s)), "")
    if name.endswith(".wav"):
        with wave.open(path) as w:
            size = "%.1f s at %d Hz" % (w.getnframes() / w.getframerate(), w.getframerate())
    else:
        size = "%d bytes" % os.path.getsize(path)
    return "%-42s %-16s %s" % (name, size, kind)


def stop(proc, sig):
    """Signals a process this demo started, by its pid, and reaps it."""
    if proc.poll() is None:
        os.kill(proc.pid, sig)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()


def screenshot(page, png, scratch):
    """The page as headless Chromium draws it: (png, None), or (None, why
    there is none), in words a newcomer can act on."""
    # a picture from an earlier run would pass for this one's
    with contextlib.suppress(FileNotFoundError):
        os.unlink(png)
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        return None, "Chromium is not installed (sudo apt-get install chromium, then make demo again)"
    argv = [browser, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--hide-scrollbars", "--window-size=1300,620",
            "--user-data-dir=" + os.path.join(scratch, "browser"), "--screenshot=" + png, "file://" + page]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        proc.wait(120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        return None, "%s drew nothing within 120 s" % browser
    if proc.returncode != 0 or not os.path.exists(png):
        return None, "%s ended with status %d and drew nothing" % (browser, proc.returncode)
    return png, None


def report_port():
    """The lock that keeps the tests' report catchers and this station's
    reports apart; without it (tests still running) the demo goes on."""
    stack = contextlib.ExitStack()
    try:
        stack.enter_context(h.port_lock(timeout=15))
    except TimeoutError:
        say("   (port 21234 is busy with tests; the station's reports may reach them)")
    return stack


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kestrel", default=h.kestrel_path(), help="station binary")
    ap.add_argument("--tools", default=os.path.dirname(h.tool_path("fdv_mod")),
                    help="directory of fdv_mod and fdv_demod")
    ap.add_argument("--out", default=os.path.join(REPO, "build", "demo"),
                    help="where the recordings and the decoded answer are kept")
    opts = ap.parse_args()
    # the station runs in the radio's scratch directory
    opts.kestrel, opts.tools, opts.out = (os.path.abspath(p) for p in (opts.kestrel, opts.tools, opts.out))
    # the simulated radio lists its devices with this station, not build/kestrel
    # (make demo BUILD_DIR=elsewhere)
    os.environ["KESTREL"] = opts.kestrel
    for path in (opts.kestrel, os.path.join(opts.tools, "fdv_mod"),
                 os.path.join(opts.tools, "fdv_demod")):
        if not os.access(path, os.X_OK):
            sys.exit("demo: %s is missing (build first: make build)" % path)
    for path in (h.speech_path(OVER_SPEECH, opts.tools), h.speech_path(BEACON, opts.tools)):
        if not os.path.isfile(path):
            sys.exit("demo: %s is missing (build first: make build)" % path)
    started = time.monotonic()
    deadline = started + DEADLINE
    recdir = os.path.join(opts.out, "recordings")
    os.makedirs(recdir, exist_ok=True)
    for name in os.listdir(recdir):
        os.unlink(os.path.join(recdir, name))
    answer_wav = os.path.join(opts.out, "answer_decoded_speech.wav")

    say("Kestrel demonstration: a FreeDV parrot on a simulated transceiver.")
    say("1. Making the over a calling station sends: %d s of speech in FreeDV 700D,"
        % OVER_SECONDS)
    say("   with \"%s\" in its text channel (the trigger word is M17)." % OVER_TEXT)
    over = make_over(opts.tools)

    # tx.raw is drained at real time, rx.raw fed at real time: a real card's pace
    with h.SimRadio(rx_fifo=True, tx_fifo=True, tx_pace=True) as radio, \
            tempfile.TemporaryDirectory(prefix="kestrel-demo-") as scratch, \
            report_port():
        page = os.path.join(recdir, "overs.html")
        args = [opts.kestrel, "-v", "-u", "0", "--dev", str(radio.device_index()),
                "--callsign", CALLSIGN, "--txfilename", h.speech_path(BEACON, opts.tools), "--wavefilewritepath", recdir,
                "--overspage", page]
        say("2. Starting the station (its console follows; sound-system probe messages hidden):")
        say("   " + " ".join(args))
        proc = subprocess.Popen(args, env=radio.env(), cwd=radio.home, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ok = False
        try:
            console = Console(proc)
            pos = console.wait_for(r" Entering Main loop\n", 0, deadline)
            if pos is None:
                raise RuntimeError("the station did not start")
            say("3. Playing the over into the station's receive side, in real time (%.0f s)..."
                % (len(over) / h.CARD_RATE / 4))
            radio.feeder(over)
            for step in (r"TX txtMsg: ", r"== Done Parrot send! ", r"state: Rx Idle "):
                pos = console.wait_for(step, pos, deadline)
                if pos is None:
                    raise RuntimeError("no %r from the station in time" % step.strip())
            say("4. The answer is complete and the station listens again; stopping it (Ctrl-C).")
            os.kill(proc.pid, signal.SIGINT)
            status = proc.wait(10)
            for t in console.threads:
                t.join(5)
            messages = decode(opts.tools, radio.tx_bytes(), scratch, answer_wav)
            say()
            say("5. What a listening station decodes from the answer (fdv_demod):")
            for m in messages:
                say("     text message: %s" % m)
            say("     %.1f s of FreeDV signal; its speech (the replayed over, then the beacon"
                % (len(radio.tx_bytes()) / h.CARD_RATE / 4))
            say("     file) is in %s" % answer_wav)
            say()
            say("6. The station recorded the over in %s:" % recdir)
            names = sorted(n for n in os.listdir(recdir) if n != "overs.html")
            for name in names:
                say("     " + describe(os.path.join(recdir, name)))
            say("7. The operator's page, beside the recordings: %s" % page)
            png = os.path.join(opts.out, "overs-page.png")
            shot, why = screenshot(page, png, scratch)
            if shot:
                say("   as a browser shows it: %s" % shot)
            else:
                say("   no picture of it in %s: %s" % (png, why))
            ok = any(("de %s" % CALLSIGN) in m and m.startswith("SNR: ") for m in messages) \
                and all(sum(n.endswith(k) for n in names) == 1 for k in RECORDINGS) \
                and os.path.exists(page) and status == 0
        finally:
            stop(proc, signal.SIGKILL)
    say()
    say("Done in %.0f s: %s" % (time.monotonic() - started,
                                "the over was recorded and answered." if ok
                                else "SOMETHING WENT WRONG (see above)."))
    return 0 if ok else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as e:
        sys.exit("demo: %s" % e)
