#!/usr/bin/env python3
"""make bench: what the station's receive and transmit passes cost, against
the bare library work of the same audio.

The real station runs on the simulated transceiver (an ALSA file device whose
capture side is a pipe, so that a read waiting for audio costs nothing),
pinned to one CPU, with pass_meter preloaded: it times every pass of the main
loop in the process's CPU time (the demodulator threads' with the main
loop's) and counts the pass's heap allocations, the station's own apart
from its libraries'. Interleaved with it, on the same
CPU, bare_loop does only the library work of the same audio (the modem opened
as the station opens it, the same converters). Each round runs

  receive:  60 s of 700D audio, an over without the trigger word, fed through
            the pipe as fast as the station takes it;
  transmit: the station's start-up transmission (-t) of a 60 s beacon file at
            8 kHz, which bare_loop modulates and converts likewise;
  receive in three modes: the same 60 s of 700D audio to a station listening
            in 700D, 700E and 1600 at once (--listen), against bare_loop's
            three modems fed by one conversion, the sum of the three bare
            library loops.

It prints, for each: CPU time per 60 s of audio of both, their ratio (median
of the rounds and the spread), the station's median, p99 and worst pass,
its allocations per pass, and the peak resident memory of both. The ratio
counts the station's work between its calls into the card; the card calls
themselves (PortAudio and ALSA copying, on the simulated card a file read or
write, which bare_loop does with one fread or fwrite) are shown apart and
count in the pass times. It ends with status 1 when a median ratio is above
1.05 or a pass above 10 % of its block (160 ms in 700D), so that a
regression shows.

Beside it, the whole process: the user and system CPU time of the station
from exec to exit, receiving 60 s of a 15 dB over (then 1 s of silence) on a
file-backed card in 700D, 700E and 1600 and in all three at once, and
transmitting a 60 s beacon in each mode, against the whole bare_loop process
on the same audio, both pinned to one CPU, rounds alternating, medians. Here
the card calls, start-up and shutdown count: the station is stopped
(SIGTERM) once it has read the capture file to its end; what its start-up and
shutdown cost is shown apart, with kestrel -h's run beside it (the shared
libraries loaded and PortAudio started, nothing else) and kestrel
--release's (the libraries loaded, nothing else), so that the libraries'
loading and PortAudio's probe of the devices are told apart. A receive ratio
above 1.05 fails too. With
--against OLD_KESTREL an older build runs in the same rounds, for a before
and after. Peak memory is each process's own (VmHWM), with the station's
split into its own pages and the shared libraries' (the last VmHWM read
while it runs, Rss of its mappings by file), and the libraries' pages of the
700D receive split again into those the station links and those loaded while
it runs (ALSA's plugins, loaded for each device PortAudio probes, and what
they link), the largest files of each named. --small-board adds, for every mode, the instructions per
pass that callgrind counts and what they would take on a 1 GHz Cortex-A53;
for 700D alone and with 700E and 1600 beside it, in an over and in noise,
each thread's count (the main loop's, and the demodulator threads' that
take the modes beside the over's), whose longest is the pass on a board with
a core for each; and the same for one spoken report (--spokenreport): the whole of it, which
a thread of its own makes beside the passes, and its first piece of speech,
which is all the answer's speech waits for."""

import argparse
import glob
import os
import random
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import harness as h  # noqa: E402  (the simulated transceiver)

SECONDS = 60
MODE = "700D"
BLOCK_MS = 160.0
RATIO_LIMIT = 1.05
PASS_LIMIT = 0.10
CARD_RATE = 48000
# speech made at build time beside the signal tools (main sets the directory)
SPEECH = h.speech_path("over")


def make_capture(tools, scratch):
    path = os.path.join(scratch, "capture.raw")
    subprocess.run([os.path.join(tools, "fdv_mod"), "--out", path, "--mode", MODE, "--text", "bench\\r",
                    "--speech", SPEECH, "--seconds", str(SECONDS), "--lead-silence", "0", "--tail-silence", "0"],
                   check=True, stdin=subprocess.DEVNULL)
    return path


def make_beacon(scratch, seconds=SECONDS):
    """Seconds of speech at 8 kHz mono, the built speech sample repeated."""
    with wave.open(SPEECH) as w:
        frames = w.readframes(w.getnframes())
    want = seconds * 8000 * 2
    data = (frames * (want // len(frames) + 1))[:want]
    path = os.path.join(scratch, "beacon-%d.wav" % seconds)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(data)
    return path


# name: (what the pass meter calls the passes, the station's extra options,
# the modes bare_loop runs, the name printed)
CASES = {"rx": ("rx", [], MODE, "receive"),
         "tx": ("tx", [], MODE, "transmit"),
         "rx3": ("rx", ["--listen", "700D,700E,1600"], "700D,700E,1600", "receive in 700D, 700E and 1600 at once")}


def run_bare(tools, cpu, kind, source, scratch, modes=MODE):
    out = subprocess.run(["taskset", "-c", str(cpu), os.path.join(tools, "bare_loop"), kind, modes, str(CARD_RATE),
                          source, os.path.join(scratch, "bare-tx.raw")],
                         check=True, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL).stdout.decode().split()
    return {"cpu": float(out[0]), "blocks": int(out[1]), "rss_kb": int(out[2])}


class Feeder(threading.Thread):
    """Writes audio into the capture pipe as fast as the station takes it,
    then silence at the card's pace until stopped: the station's card watch
    takes a read that waits 2 s for a lost card."""

    def __init__(self, path, audio, then_silence=True):
        super().__init__(daemon=True)
        self.then_silence = then_silence
        self.fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        self.audio = audio
        self.fed = threading.Event()
        self.stop = threading.Event()

    def _write(self, data):
        view = memoryview(data)
        while view and not self.stop.is_set():
            select.select([], [self.fd], [], 0.1)
            try:
                view = view[os.write(self.fd, view[:1 << 16]):]
            except BlockingIOError:
                pass

    def run(self):
        self._write(self.audio)
        self.fed.set()
        if not self.then_silence:
            self.stop.wait()
        block = bytes(CARD_RATE * 4 // 25)  # 40 ms of stereo silence
        while not self.stop.is_set():
            self._write(block)
            time.sleep(0.04)
        os.close(self.fd)


def end_run(feeder, proc):
    """The feeder stopped, and the station if it still runs."""
    feeder.stop.set()
    feeder.join(5)
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def run_station(kestrel, tools, cpu, kind, source, scratch, blocks, extra=()):
    """One station run; returns its passes of that kind (receive: the first
    blocks ones, those of the capture) and its peak RSS."""
    meter = os.path.join(scratch, "passes-%s.txt" % kind)
    with h.SimRadio(rx_fifo=True) as radio:
        dev = radio.device_index()
        args = ["--dev", str(dev), "-i", "-u", "0", "--wavefilewritepath", scratch] + list(extra)
        if kind == "tx":
            args += ["-t", "--txfilename", source]
        env = radio.env(LD_PRELOAD=os.path.join(tools, "pass_meter.so"), KESTREL_PASS_METER=meter)
        audio = b""
        if kind == "rx":
            with open(source, "rb") as f:
                audio = f.read()
        feeder = Feeder(radio.rx_path, audio)
        proc = subprocess.Popen(["taskset", "-c", str(cpu), kestrel] + args, env=env, cwd=scratch,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        feeder.start()

        try:
            deadline = time.monotonic() + 300
            if kind == "rx":
                while not feeder.fed.wait(0.1) and proc.poll() is None and time.monotonic() < deadline:
                    pass
            else:
                want = SECONDS * CARD_RATE * 4 * 0.98
                def sent():
                    return os.path.getsize(radio.tx_path) if os.path.exists(radio.tx_path) else 0
                while sent() < want and proc.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.1)
            time.sleep(1.0)  # what is still in the pipe, a second of the station's work at most
            proc.send_signal(signal.SIGTERM)
            proc.wait(30)
        finally:
            end_run(feeder, proc)
        err = proc.stderr.read().decode(errors="replace")
    if proc.returncode != 0:
        raise RuntimeError("the station ended with status %s:\n%s" % (proc.returncode, err[-2000:]))
    passes, peak_kb = [], 0
    with open(meter) as f:
        for line in f:
            words = line.split()
            if words[0] == "peak":
                peak_kb = int(words[1])
            elif words[0] == kind:
                passes.append(tuple(int(w) for w in words[1:]))
    return (passes[:blocks] if kind == "rx" else passes), peak_kb


# Modes, with their block length at the card: the station's pass.
MODE_BLOCK_MS = {"1600": 40.0, "700C": 80.0, "700D": 160.0, "700E": 80.0}
# A 1 GHz Cortex-A53 (Raspberry Pi Zero 2 W, Pi 3) runs in order, two
# instructions a cycle at best; codec2's float DSP sustains some 0.5 to 1.
A53_HZ = 1.0e9
A53_IPC = (0.5, 1.0)


def noise_capture(seconds):
    """White noise at the card, the same every run: no signal to lock on."""
    rnd = random.Random(1)
    samples = [max(-32767, min(32767, int(rnd.gauss(0.0, 1000.0)))) for _ in range(seconds * CARD_RATE)]
    return struct.pack("<%dh" % (2 * len(samples)), *(v for s in samples for v in (s, s)))


def callgrind_threads(kestrel, signal_tools, mode, kind, scratch, seconds=10, extra=(), noise=False):
    """Instructions per pass of one kind and mode, counted by callgrind
    inside the main loop and the demodulator threads only, one figure per
    thread, the main loop's first. The station ends by itself: once the
    audio (receive) or the beacon (transmit) is done, it waits on the empty
    capture pipe, which its card watch takes for a lost card. noise: the
    receiver hears white noise in place of an over."""
    out = os.path.join(scratch, "callgrind-%s-%s%s.out" % (mode, kind, "-noise" if noise else ""))
    with h.SimRadio(rx_fifo=True) as radio:
        args = ["--dev", str(radio.device_index()), "-i", "-u", "0", "-m", mode, "--wavefilewritepath", scratch]
        args += list(extra)
        audio = b""
        if kind == "rx" and noise:
            audio = noise_capture(seconds)
            passes = len(audio) // (4 * int(CARD_RATE * MODE_BLOCK_MS[mode] / 1000))
        elif kind == "rx":
            capture = os.path.join(scratch, "capture-%s.raw" % mode)
            subprocess.run([os.path.join(signal_tools, "fdv_mod"), "--out", capture, "--mode", mode, "--text",
                            "bench\\r", "--speech", SPEECH, "--seconds", str(seconds)],
                           check=True, stdin=subprocess.DEVNULL)
            with open(capture, "rb") as f:
                audio = f.read()
            passes = len(audio) // (4 * int(CARD_RATE * MODE_BLOCK_MS[mode] / 1000))
        else:
            args += ["-t", "--txfilename", make_beacon(scratch, seconds)]
            passes = seconds * 1000.0 / MODE_BLOCK_MS[mode]
        feeder = Feeder(radio.rx_path, audio, then_silence=False)
        proc = subprocess.Popen(["valgrind", "--tool=callgrind", "--separate-threads=yes",
                                 "--callgrind-out-file=" + out, "--toggle-collect=runMainLoop*",
                                 "--toggle-collect=*modemWorker*", kestrel] + args, env=radio.env(), cwd=scratch,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        feeder.start()
        try:
            proc.wait(900)
        finally:
            end_run(feeder, proc)
    # one file per thread (out-01 the main thread's), threads that ran none
    # of the two left out
    counts = []
    for path in sorted(glob.glob(glob.escape(out) + "-*")):
        with open(path) as f:
            total = next((int(line.split()[1]) for line in f if line.startswith(("summary:", "totals:"))), 0)
        if total > 0:
            counts.append(total / passes)
    return counts


def callgrind_counts(kestrel, signal_tools, mode, kind, scratch, seconds=10, extra=()):
    """Instructions per pass of all the threads together."""
    return sum(callgrind_threads(kestrel, signal_tools, mode, kind, scratch, seconds, extra))


def small_board(opts, scratch):
    print("\ninstructions per pass (callgrind, this machine's code) and a 1 GHz Cortex-A53's time for them")
    print("  at %.1f to %.1f instructions a cycle:" % A53_IPC)
    for mode in ("1600", "700C", "700D", "700E"):
        for kind, name in (("rx", "receive"), ("tx", "transmit")):
            ir = callgrind_counts(opts.kestrel, opts.signal_tools, mode, kind, scratch)
            slow, fast = (ir / (ipc * A53_HZ) * 1000.0 for ipc in A53_IPC)
            print("  %-4s %-8s %6.2f M  %5.1f to %5.1f ms of a %3.0f ms block (%2.0f%% at worst)"
                  % (mode, name, ir / 1e6, fast, slow, MODE_BLOCK_MS[mode], 100.0 * slow / MODE_BLOCK_MS[mode]))
    # the longest thread is the pass's time on a board with a core for each
    for noise in (False, True):
        for extra, name in (([], "700D receive alone"), (["--listen", "700D,700E,1600"], "with 700E and 1600")):
            counts = callgrind_threads(opts.kestrel, opts.signal_tools, "700D", "rx", scratch, extra=extra,
                                       noise=noise)
            slow, fast = (max(counts) / (ipc * A53_HZ) * 1000.0 for ipc in A53_IPC)
            print("  %-18s %-9s %6.2f M in all, %d thread(s) (%s M), the longest %5.1f to %5.1f ms of a 160 ms"
                  " block (%2.0f%% at worst)" % (name, "in noise:" if noise else "an over:", sum(counts) / 1e6,
                                                 len(counts), " + ".join("%.2f" % (c / 1e6) for c in counts),
                                                 fast, slow, 100.0 * slow / 160.0))
    whole, first = spoken_report_counts(opts.tools, scratch)
    for name, ir in (("whole", whole), ("first speech", first)):
        slow, fast = (ir / (ipc * A53_HZ) * 1000.0 for ipc in A53_IPC)
        print("  spoken report (--spokenreport), %-12s %7.2f M  %6.1f to %6.1f ms (in its own thread)"
              % (name + ":", ir / 1e6, fast, slow))


def spoken_report_counts(tools, scratch):
    """Instructions of one spoken report (--spokenreport), counted by
    callgrind in speak_report's synthesis with the station's own code: the
    whole report, made in a thread beside the passes, and its first piece of
    speech, all the answer waits for."""
    counts = {}
    for arg, reports in (("3", 3), ("first", 1)):
        out = os.path.join(scratch, "callgrind-spoken-%s.out" % arg)
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                        "--toggle-collect=synthesiseReport*", os.path.join(tools, "speak_report"), arg],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            total = next(int(line.split()[1]) for line in f if line.startswith("summary:"))
        counts[arg] = total / reports
    return counts["3"], counts["first"]


# The whole-process table: (name, kind, -m mode, bare_loop's modes, extra options)
WHOLE_CASES = [("700D receive", "rx", "700D", "700D", []),
               ("700E receive", "rx", "700E", "700E", []),
               ("1600 receive", "rx", "1600", "1600", []),
               ("three modes receive", "rx", "700D", "700D,700E,1600", ["--listen", "700D,700E,1600"]),
               ("700D transmit", "tx", "700D", "700D", []),
               ("700E transmit", "tx", "700E", "700E", []),
               ("1600 transmit", "tx", "1600", "1600", [])]
SNR_DB = 15


def whole_capture(signal_tools, scratch, mode):
    """60 s of an over at SNR_DB in MODE, then 1 s of silence: the end of
    the file ends the station."""
    path = os.path.join(scratch, "whole-%s.raw" % mode)
    subprocess.run([os.path.join(signal_tools, "fdv_mod"), "--out", path, "--mode", mode, "--text", "bench\\r",
                    "--speech", SPEECH, "--seconds", str(SECONDS), "--lead-silence", "0", "--tail-silence", "0",
                    "--snr", str(SNR_DB), "--seed", "1"], check=True, stdin=subprocess.DEVNULL)
    with open(path, "ab") as f:
        f.write(h.silence(1))
    return path


def status_kb(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def library_rss_kb(pid):
    """Resident kB of the process's mappings: its own (the executable, heap,
    stacks, anonymous), the shared libraries', and each library's by file."""
    own = libs = 0
    current = None
    by_file = {}
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                words = line.split()
                if "-" in words[0] and len(words) >= 5 and not words[0].endswith(":"):
                    path = words[5] if len(words) >= 6 else ""
                    current = path if path.startswith("/") and ".so" in os.path.basename(path) else None
                elif words[0] == "Rss:":
                    if current is not None:
                        libs += int(words[1])
                        by_file[current] = by_file.get(current, 0) + int(words[1])
                    else:
                        own += int(words[1])
    except OSError:
        return None
    return own, libs, by_file


def linked_libraries(kestrel):
    """The files of the shared libraries the station links (the dynamic
    loader's own list, as ldd prints it), by their real paths."""
    out = subprocess.run([kestrel], env=dict(os.environ, LD_TRACE_LOADED_OBJECTS="1"), stdout=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, check=True).stdout.decode()
    return {os.path.realpath(w) for line in out.splitlines() for w in line.split() if w.startswith("/")}


def library_groups(by_file, linked):
    """The library pages as (what loads them, kB, the largest files), the
    libraries linked apart from those loaded while the process runs (the
    sound library's plugins, which ALSA loads for every device PortAudio
    probes, and what they link)."""
    groups = []
    for name, member in (("linked", lambda p: os.path.realpath(p) in linked),
                         ("loaded at run time", lambda p: os.path.realpath(p) not in linked)):
        files = sorted(((kb, p) for p, kb in by_file.items() if member(p)), reverse=True)
        groups.append((name, sum(kb for kb, _ in files), files[:6]))
    return groups


def read_to_end(pid, path):
    """True once the process has read the file at path to its end."""
    size = os.path.getsize(path)
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) != path:
                    continue
                with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                    if int(f.readline().split()[1]) >= size:
                        return True
            except OSError:
                continue
    except OSError:
        pass
    return False


def run_whole(command, env=None, cwd=None, limit=600, stop_when=None):
    """Runs command to its end, with SIGTERM once stop_when(pid) holds;
    returns (status, user + system CPU seconds, the last VmHWM kB seen, the
    own/library split seen with it, standard output, standard error)."""
    err = tempfile.TemporaryFile()
    proc = subprocess.Popen(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=err)
    peak, split = 0, None
    deadline = time.monotonic() + limit
    out = b""
    os.set_blocking(proc.stdout.fileno(), False)
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            break
        hwm = status_kb(proc.pid, "VmHWM")
        if hwm is not None and hwm >= peak:
            peak = hwm
            split = library_rss_kb(proc.pid) or split
        chunk = proc.stdout.read()
        out += chunk or b""
        if stop_when is not None and stop_when(proc.pid):
            proc.send_signal(signal.SIGTERM)
            stop_when = None
        if time.monotonic() > deadline:
            proc.kill()
        time.sleep(0.02)
    out += proc.stdout.read() or b""
    proc.returncode = os.waitstatus_to_exitcode(status)
    err.seek(0)
    text = err.read().decode(errors="replace")
    return proc.returncode, usage.ru_utime + usage.ru_stime, peak, split, out.decode(), text


def whole_station(kestrel, cpu, kind, mode, extra, capture, beacon, scratch):
    with h.SimRadio(rx_audio=open(capture, "rb").read() if kind == "rx" else h.silence(1),
                    rx_tail_silence=0) as radio:
        radio.device_rows = lambda: DEVICE_ROWS.setdefault(kestrel, h.SimRadio.device_rows(radio))
        args = ["--dev", str(radio.device_index()), "-i", "-u", "0", "-m", mode, "--wavefilewritepath", scratch]
        args += list(extra)
        if kind == "tx":
            args += ["-t", "--txfilename", beacon]
        # stopped once it has read the whole capture, as it would have been
        # on a live card; its end would be a lost card, 2 s of stale reads
        rc, cpu_s, peak, split, _, err = run_whole(["taskset", "-c", str(cpu), kestrel] + args, env=radio.env(),
                                                   cwd=scratch, stop_when=lambda pid: read_to_end(pid, radio.rx_path))
    if rc != 0:
        raise RuntimeError("the station ended with status %s:\n%s" % (rc, err[-2000:]))
    return cpu_s, peak, split


# the device list of the simulated radio, the same in every run (kestrel -l
# once per build, not once per run)
DEVICE_ROWS = {}


def whole_bare(tools, cpu, kind, modes, source, scratch):
    rc, cpu_s, _, _, out, err = run_whole(["taskset", "-c", str(cpu), os.path.join(tools, "bare_loop"), kind,
                                           modes, str(CARD_RATE), source, os.path.join(scratch, "bare-tx.raw")])
    if rc != 0:
        raise RuntimeError("bare_loop ended with status %s:\n%s" % (rc, err))
    return cpu_s, int(out.split()[2])


def whole_process(opts, scratch):
    """Returns what failed."""
    captures = {m: whole_capture(opts.signal_tools, scratch, m) for m in ("700D", "700E", "1600")}
    # start-up and shutdown alone: 1 s of silence received
    short = os.path.join(scratch, "whole-short.raw")
    with open(short, "wb") as f:
        f.write(h.silence(1))
    beacon = make_beacon(scratch)
    stations = [("station", opts.kestrel)] + ([("against", opts.against)] if opts.against else [])
    rows = {name: {s: [] for s, _ in stations} for name, *_ in WHOLE_CASES}
    # receive: CPU seconds of the 1 s run and of the 61 s run, bare and stations
    fixed = {name: {s: [] for s in ["bare"] + [l for l, _ in stations]} for name, kind, *_ in WHOLE_CASES
             if kind == "rx"}
    steady = {name: {s: [] for s, _ in stations} for name in fixed}
    peaks = {name: {"bare": 0, **{s: 0 for s, _ in stations}} for name, *_ in WHOLE_CASES}
    splits = {}
    load = []
    # the start-up that comes before any option is acted on: the shared
    # libraries loaded and relocated and PortAudio started, then the usage
    # text and exit
    usage = {label: [] for label, _ in stations}
    # the libraries loaded and relocated, and nothing else: --release with
    # no keying means named ends before the sound system is started
    loading = {label: [] for label, _ in stations}
    for rnd in range(opts.whole_rounds):
        load.append(os.getloadavg()[0])
        line = []
        for label, kestrel in stations:
            usage[label].append(run_whole(["taskset", "-c", str(opts.cpu), kestrel, "-h"])[1])
            loading[label].append(run_whole(["taskset", "-c", str(opts.cpu), kestrel, "--release"])[1])
        for name, kind, mode, bare_modes, extra in WHOLE_CASES:
            source = captures[mode] if kind == "rx" else beacon
            # alternate which side runs first, so that neither always finds the cache warm
            order = stations if rnd % 2 == 0 else list(reversed(stations))
            bare_cpu, bare_peak = whole_bare(opts.tools, opts.cpu, kind, bare_modes, source, scratch)
            peaks[name]["bare"] = max(peaks[name]["bare"], bare_peak)
            if name in fixed:
                bare_short = whole_bare(opts.tools, opts.cpu, kind, bare_modes, short, scratch)[0]
                fixed[name]["bare"].append(bare_short)
            for label, kestrel in order:
                cpu_s, peak, split = whole_station(kestrel, opts.cpu, kind, mode, extra, captures[mode], beacon,
                                                   scratch)
                rows[name][label].append(cpu_s / bare_cpu)
                if peak >= peaks[name][label]:
                    peaks[name][label] = peak
                    splits[(name, label)] = split
                if name in fixed:
                    short_s = whole_station(kestrel, opts.cpu, kind, mode, extra, short, beacon, scratch)[0]
                    fixed[name][label].append(short_s)
                    steady[name][label].append((cpu_s - short_s) / (bare_cpu - bare_short))
            line.append("%s %s" % (name, " / ".join("%.3f" % rows[name][l][-1] for l, _ in stations)))
        print("whole-process round %d of %d: %s" % (rnd + 1, opts.whole_rounds, ", ".join(line)), flush=True)
    print("\nwhole process, user + system CPU against the whole bare_loop, %d rounds, pinned to CPU %d"
          " (load average %.1f to %.1f over the rounds, %d CPUs)"
          % (opts.whole_rounds, opts.cpu, min(load), max(load), os.cpu_count()))
    head = "  %-20s" % "" + "".join("  %-24s" % (opts.kestrel if l == "station" else opts.against)[-24:]
                                     for l, _ in stations)
    print(head)
    failed = []
    for name, kind, *_ in WHOLE_CASES:
        cells = []
        for label, _ in stations:
            r = rows[name][label]
            cells.append("%.3f (%.3f-%.3f)" % (statistics.median(r), min(r), max(r)))
        print("  %-20s" % name + "".join("  %-24s" % c for c in cells))
        ratio = statistics.median(rows[name]["station"])
        if kind == "rx" and ratio > RATIO_LIMIT:
            failed.append("%s costs %.3f times the bare loop, whole process (limit %.2f)" % (name, ratio, RATIO_LIMIT))
    print("  receive without start-up and shutdown (the 61 s run less a 1 s run, against bare_loop's likewise):")
    for name in steady:
        print("  %-20s" % name + "".join("  %-24s" % ("%.3f (%.3f-%.3f)" % (statistics.median(r), min(r), max(r)))
                                         for r in (steady[name][l] for l, _ in stations)))
    print("  start-up and shutdown, CPU of a run that receives 1 s of silence (medians):")
    for name in fixed:
        print("    %-20s bare_loop %.1f ms, %s" % (name, 1000 * statistics.median(fixed[name]["bare"]), ", ".join(
            "%s %.1f ms" % (l, 1000 * statistics.median(fixed[name][l])) for l, _ in stations)))
    print("    of which kestrel -h (its libraries loaded, PortAudio started, the usage text): %s" % ", ".join(
        "%s %.1f ms" % (l, 1000 * statistics.median(usage[l])) for l, _ in stations))
    print("      the libraries loaded and relocated (kestrel --release, which ends before the sound system"
          " starts): %s" % ", ".join("%s %.1f ms" % (l, 1000 * statistics.median(loading[l])) for l, _ in stations))
    print("      PortAudio's start, its probe of every device (kestrel -h less --release): %s" % ", ".join(
        "%s %.1f ms" % (l, 1000 * (statistics.median(usage[l]) - statistics.median(loading[l])))
        for l, _ in stations))
    print("  peak resident memory (VmHWM), each process its own:")
    for name, *_ in WHOLE_CASES:
        parts = ["bare_loop %.1f MB" % (peaks[name]["bare"] / 1024.0)]
        for label, _ in stations:
            split = splits.get((name, label))
            parts.append("%s %.1f MB%s" % (label, peaks[name][label] / 1024.0,
                                            " (%.1f MB its own, %.1f MB shared libraries)"
                                            % (split[0] / 1024.0, split[1] / 1024.0) if split else ""))
        print("    %-20s %s" % (name, ", ".join(parts)))
    print("  the shared libraries' pages of the 700D receive, by what loads them (largest files):")
    for label, kestrel in stations:
        split = splits.get(("700D receive", label))
        if not split:
            continue
        for group, kb, files in library_groups(split[2], linked_libraries(kestrel)):
            print("    %-8s %-18s %5.1f MB: %s" % (label, group, kb / 1024.0, ", ".join(
                "%s %.1f" % (os.path.basename(p).split(".so")[0], f / 1024.0) for f, p in files)))
    for line in failed:
        print("FAIL: " + line)
    return failed


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--kestrel", default=h.kestrel_path())
    ap.add_argument("--tools", default=os.path.join(REPO, "build", "tests", "bench"),
                    help="where bare_loop and pass_meter.so are")
    ap.add_argument("--signal-tools", default=os.path.dirname(h.tool_path("fdv_mod")), help="where fdv_mod is")
    # the rounds' spread on a shared virtual machine can reach 30 %: the median needs many
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    ap.add_argument("--whole-rounds", type=int, default=12,
                    help="rounds of the whole-process table (0: leave it out)")
    ap.add_argument("--pass-rounds", type=int, default=None,
                    help="rounds of the per-pass figures (default --rounds; 0: leave them out)")
    ap.add_argument("--against", help="an older station build run in the same whole-process rounds")
    ap.add_argument("--small-board", action="store_true",
                    help="also count instructions per pass in every mode (callgrind) for a Cortex-A53 estimate")
    opts = ap.parse_args()
    opts.kestrel, opts.tools, opts.signal_tools = (os.path.abspath(p) for p in
                                                   (opts.kestrel, opts.tools, opts.signal_tools))
    if opts.against:
        opts.against = os.path.abspath(opts.against)
    if opts.pass_rounds is None:
        opts.pass_rounds = opts.rounds
    # the simulated radio lists its devices with this station, not build/kestrel
    os.environ["KESTREL"] = opts.kestrel
    global SPEECH
    SPEECH = h.speech_path("over", opts.signal_tools)
    if not os.path.isfile(SPEECH):
        sys.exit("bench: %s is missing (build first: make build)" % SPEECH)
    for tool in ["taskset"] + (["valgrind"] if opts.small_board else []):
        if shutil.which(tool) is None:
            sys.exit("bench: %s not found (bash scripts/deps.sh test installs it)" % tool)

    scratch = tempfile.mkdtemp(prefix="kestrel-bench-")
    try:
        capture = make_capture(opts.signal_tools, scratch)
        sources = {"rx": capture, "tx": make_beacon(scratch), "rx3": capture}
        results = {k: {"ratios": [], "station": [], "card": [], "bare": [], "passes": [], "rss": [], "bare_rss": []}
                   for k in sources}
        for rnd in range(opts.pass_rounds):
            for case, source in sources.items():
                kind, extra, modes, _ = CASES[case]
                bare = run_bare(opts.tools, opts.cpu, kind, source, scratch, modes)
                passes, rss = run_station(opts.kestrel, opts.tools, opts.cpu, kind, source, scratch, bare["blocks"],
                                          extra)
                work = sum(p[0] for p in passes) / 1e9
                card = sum(p[1] for p in passes) / 1e9
                r = results[case]
                # per 60 s of audio: both did the same blocks, give or take the last
                scale = bare["blocks"] / max(len(passes), 1)
                r["station"].append(work * scale)
                r["card"].append(card * scale)
                r["bare"].append(bare["cpu"])
                r["ratios"].append(r["station"][-1] / bare["cpu"])
                r["passes"].extend(passes)
                r["rss"].append(rss)
                r["bare_rss"].append(bare["rss_kb"])
            print("round %d of %d: receive %.3f, transmit %.3f, receive in three modes %.3f"
                  % (rnd + 1, opts.pass_rounds, results["rx"]["ratios"][-1], results["tx"]["ratios"][-1],
                     results["rx3"]["ratios"][-1]), flush=True)
        failed = report(opts, results) if opts.pass_rounds > 0 else []
        if opts.whole_rounds > 0:
            failed += whole_process(opts, scratch)
        if opts.small_board:
            small_board(opts, scratch)
    finally:
        subprocess.run(["rm", "-rf", scratch])
    return 1 if failed else 0


def report(opts, results):
    """Prints the figures; returns what failed."""
    failed = []
    print("\n%s, %d s of audio per run, %d rounds, pinned to CPU %d" % (MODE, SECONDS, opts.pass_rounds, opts.cpu))
    for case in ("rx", "tx", "rx3"):
        name = CASES[case][3]
        r = results[case]
        times = [(work + card) / 1e6 for work, card, _, _ in r["passes"]]
        own = [p[2] for p in r["passes"]]
        lib = [p[3] for p in r["passes"]]
        ratio = statistics.median(r["ratios"])
        print("%s:" % name)
        print("  CPU per %d s of audio: station %.3f s, bare library loop %.3f s (medians)"
              % (SECONDS, statistics.median(r["station"]), statistics.median(r["bare"])))
        print("  ratio: %.3f (rounds %.3f to %.3f)" % (ratio, min(r["ratios"]), max(r["ratios"])))
        print("  the simulated card's own calls (PortAudio, ALSA, file I/O), apart from the ratio: %.3f s,"
              " %.1f%% of the bare loop" % (statistics.median(r["card"]),
                                             100.0 * statistics.median(r["card"]) / statistics.median(r["bare"])))
        print("  station's whole pass: median %.2f ms, p99 %.2f ms, worst %.2f ms of a %.0f ms block"
              % (statistics.median(times), percentile(times, 99), max(times), BLOCK_MS))
        print("  allocations per pass: station's own %.2f (worst %d), its libraries' %.1f"
              % (statistics.mean(own), max(own), statistics.mean(lib)))
        print("  peak resident memory: station %.1f MB, bare library loop %.1f MB"
              % (max(r["rss"]) / 1024.0, max(r["bare_rss"]) / 1024.0))
        if ratio > RATIO_LIMIT:
            failed.append("%s costs %.3f times the bare loop (limit %.2f)" % (name, ratio, RATIO_LIMIT))
        if max(times) > PASS_LIMIT * BLOCK_MS:
            failed.append("a %s pass took %.1f ms (limit %.0f ms)" % (name, max(times), PASS_LIMIT * BLOCK_MS))
    for line in failed:
        print("FAIL: " + line)
    return failed


if __name__ == "__main__":
    sys.exit(main())
