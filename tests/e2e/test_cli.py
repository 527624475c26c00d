"""The real station binary from the outside: its command line (help, bad
input, options that only store a value), the start-up summary, the device
list, start-up failures of the sound device, shutdown by signal, the receive
block (peak of the capture audio) and the one-second tick counted in audio
time.  Everything runs on the simulated radio of the harness."""

import fcntl
import math
import os
import re
import signal
import struct
import tempfile
import termios
import time
import unittest
from collections import namedtuple

import harness as h

ARGV0 = h.kestrel_path()
MAIN_LOOP = " Entering Main loop\n"
SHUTDOWN = "\nShutting Down ......\n"
RIG_REFUSED = "Rig Hamlib model numbers found use rigctl -l to see list\n"
BEACON_INTERVAL_REFUSED = ("-b takes a number of main-loop ticks from 1 to 2147483647 (a tick is 1.12 s of audio "
                           "in 700D, 1.04 s in 700E and 700C, 1 s in 1600; --identseconds counts seconds), "
                           "not: %s\n")
RATE_REFUSED = "--samplerate takes a rate in Hz from 8000 to 192000, not: %s\n"
NOTICE_700C = ("700C doesn't support text, so there is no trigger word.  So we just record "
               "the received file every time we get sync")
LISTENER_LINE = "udp listener waiting on port 21234 - send me a command!\n"
BEACON_WAV = h.speech_path("short")

# What ALSA, JACK and PortAudio print on their own while devices are probed
# or a stream is refused; the station never writes lines like these.
LIBRARY_NOISE = re.compile(r"^(ALSA lib |Cannot connect to server|jack server is not running"
                           r"|JackShmReadWritePtr|Expression '.*' failed in ')")
# The listener thread's lines, which land anywhere among the main thread's.
LISTENER_CHATTER = re.compile(r"^(udp listener waiting on port \d+ - send me a command!"
                              r"|received -?\d+ bytes|txt: .*)$")

# mode name -> (mode constant, n8m, bits per modem frame, bits per codec frame)
MODES = {"1600": (0, 320, 32, 52), "700C": (6, 640, 56, 28),
         "700D": (7, 1280, 112, 28), "700E": (13, 640, 56, 28)}


def own_text(stderr, drop=LIBRARY_NOISE):
    """stderr without the lines the libraries print on their own."""
    return "".join(l for l in stderr.splitlines(True) if not drop.match(l))


def version():
    """The project's version, as its build file gives it."""
    with open(os.path.join(h.REPO, "CMakeLists.txt")) as f:
        return re.search(r"project\(kestrel VERSION (\S+)", f.read()).group(1)


# seconds of audio in one tick of the main loop (the first whole number of
# passes that reaches a second)
TICK = {"700D": 1.12, "700E": 1.04, "700C": 1.04, "1600": 1.00}


def station_block(mode, callsign, trigger, bint, en, comm):
    """The readable block that follows the summary's fixed lines."""
    text = "Kestrel %s: station %s, FreeDV %s\n" % (version(), callsign, mode)
    text += "  Frequency:  not known (give --frequency, or key by a rig with -r)\n"
    if comm is not None:
        text += "  Keying:     RTS and DTR of %s\n" % comm
    else:
        text += "  Keying:     none (the transmitter is not keyed)\n"
    if not en:
        text += "  Ident:      off (-i)\n"
    else:
        text += ("  Ident:      after %d quiet ticks of the main loop (-b %d + 2; a tick is %.2f s in %s)\n"
                 % (bint + 2, bint, TICK[mode], mode))
    if mode == "700C":
        text += "  Answers:    every over is recorded; 700C carries no trigger word\n"
    else:
        text += '  Answers:    overs whose text holds "%s"\n' % trigger
    return text


def startup_text(dev, mode="700D", verbose=False, prefix="", trigger="M17",
                 txfile="txaudio.wav", bint=5000, en=1, rate=48000, path=".", page="",
                 ip="127.0.0.1", comm=None, stx=0, warnings="", callsign="PARROT"):
    """The station's stderr from the command line up to the main loop, as
    the station prints it (summary, loop preparation, frame sizes)."""
    value, n8m, mbits, cbits = MODES[mode]
    text = prefix
    if verbose:
        text += "fsm: 8000 n8m: %d n48: %d port: 21234\n" % (n8m, n8m * rate // 8000)
    text += ("\nCtrl-C to exit\nfreedv_mode: %d\ntrigger string: %s\ntxFileName: %s bInt: %d en: %d\n"
             "PortAudio devNum: %d\nsamplerate: %d\nWaveFileWritePath: %s\nstatusPageFile: %s\n"
             "ip_address: %s\n" % (value, trigger, txfile, bint, en, dev, rate, path, page, ip))
    if comm is not None:
        text += "Comm Port for PTT: %s\n" % comm
    text += station_block(mode, callsign, trigger, bint, en, comm)
    text += warnings
    text += "Entering State == STX test %d\n" % stx
    text += ("bits_per_modem_frame:  %d\nbytes_per_modem_frame: %d\nbits_per_codec_frame:  %d\n"
             "bytes_per_codec_frame: %d\n" % (mbits, (mbits + 7) // 8, cbits, (cbits + 7) // 8))
    return text + MAIN_LOOP


def startup_part(own):
    """The start-up part of a run's own stderr, without the listener's lines."""
    head = own[:own.index(MAIN_LOOP) + len(MAIN_LOOP)]
    return "".join(l for l in head.splitlines(True) if not LISTENER_CHATTER.match(l))


def fill(args, **values):
    """args with DEV, PTY, ... replaced by the given values."""
    return [str(values.get(a, a)) for a in args]


Run = namedtuple("Run", "rc own stdout threads")


def run_station(args, radio, listener=False, wait_for=(), cwd=None):
    """Runs the station until its main loop runs (and wait_for has shown),
    then Ctrl-C.  listener: the station may bind port 21234, so it gets a
    network namespace of its own (root) or else the port lock."""
    isolate = listener and h.is_root()
    with h.Station(args, radio=radio, netns=isolate, port_lock=listener and not isolate,
                   cwd=cwd) as st:
        st.wait_stderr(MAIN_LOOP)
        for pattern in wait_for:
            st.wait_stderr(pattern)
        threads = len(os.listdir("/proc/%d/task" % st.pid))
        st.interrupt()
        rc = st.wait()
        return Run(rc, own_text(st.stderr_text), st.stdout_text, threads)


def read_text(path):
    """The file's text, or "" while it does not exist."""
    try:
        with open(path, newline="") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def card_tone(seconds, left, right=0, channels=2, freq=2500.0, offset=0):
    """S16_LE card audio: a sine of the given amplitudes (plus offset) on
    the left and right channel (mono: the left one)."""
    frame = struct.Struct("<" + "h" * channels)
    out = bytearray()
    for i in range(int(seconds * h.CARD_RATE)):
        s = math.sin(2.0 * math.pi * freq * i / h.CARD_RATE)
        out += frame.pack(*[int(round(a * s)) + offset for a in (left, right)][:channels])
    return bytes(out)


class CapturePipe:
    """The capture pipe of a SimRadio(rx_fifo=True), written by the test one
    whole station block at a time, so that the station's pass count is the
    number of blocks given.  It holds its own read-write descriptor, so that
    opening rx.raw never waits for a writer and the station blocks (never
    sees end of file) once the pipe is empty."""

    def __init__(self, radio, mode="700D"):
        self.path = radio.rx_path
        self.fd = os.open(self.path, os.O_RDWR)
        fcntl.fcntl(self.fd, fcntl.F_SETPIPE_SZ, 1 << 20)
        self.capacity = fcntl.fcntl(self.fd, fcntl.F_GETPIPE_SZ)
        self.block = h.BLOCK_FRAMES[mode] * 2 * h.SAMPLE_BYTES

    def queued(self):
        return struct.unpack("i", fcntl.ioctl(self.fd, termios.FIONREAD, b"\0" * 4))[0]

    def feed(self, blocks, timeout=h.DEFAULT_TIMEOUT):
        """Writes blocks of silence, each when it fits whole into the pipe."""
        deadline = time.monotonic() + timeout
        for _ in range(blocks):
            while self.capacity - self.queued() < self.block:
                if time.monotonic() > deadline:
                    raise AssertionError("station stopped reading the capture pipe")
                time.sleep(0.005)
            if os.write(self.fd, bytes(self.block)) != self.block:
                raise AssertionError("short write on the capture pipe")

    def wait_blocked(self, pid, timeout=h.DEFAULT_TIMEOUT):
        """Waits until the pipe is empty and the station's main thread sleeps
        in a read of it: every block given has been through a pass."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/stat" % pid) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open("/proc/%d/syscall" % pid) as f:
                    fields = f.read().split()
                fd = int(fields[1], 16) if len(fields) > 1 else -1
                reading = fd >= 0 and os.readlink("/proc/%d/fd/%d" % (pid, fd)) == self.path
            except (OSError, ValueError):
                reading = False
            if self.queued() == 0 and state == "S" and reading:
                return
            time.sleep(0.01)
        raise AssertionError("station not blocked on an empty capture pipe")

    def close(self):
        os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def setUpModule():
    global RADIO, DEV
    RADIO = h.SimRadio()
    DEV = RADIO.device_index()


def tearDownModule():
    RADIO.close()


def expected_help(argv0):
    """The help text, put together here independently of the station."""
    short = [("-i", "(Disable beacon ident)"), ("-b num", "(Enable beacon interval)"),
             ("-c", "(comm port for Tx or CAT PTT)"),
             ("-r", "(Hamlib CAT model number [use rigctl -l to see list])"),
             ("-l --list", "(audio devices)"), ("-m --mode", "1600|700C|700D|700E"),
             ("-t", "(tx on start up, useful for testing)"), ("-u", "(Stop UDP listener)"),
             ("-q num", "(SQ_LEVEL)"), ("-f num", "(FECmax errors)"), ("-v", "(verbose)")]
    long = [("dev", " DeviceNumber (-l --list to list devices)"),
            ("trigger", " textString (used to trigger beacon)"),
            ("txfilename", " wavefile (to use for source audio on tramsmit)"),
            ("rxdataname", ""),
            ("callsign", " callsign (returned in text str to tx)"),
            ("samplerate", " sampleRateHz (audio device sample rate)"),
            ("wavefilewritepath", " pathToWaveFiles (path to where wave files are written)"),
            ("statuspagefile", " statusPageFileName (where to write status web page)"),
            ("ip_address", " ipAddressString (where to send Rx to via port 21234)"),
            ("rpigpio", " GPIO (BCM GPIO number on Raspberry Pi for Tx PTT)"),
            ("rpigpioalive", " GPIO (BCM GPIO number on Raspberry Pi for alive blinker)"),
            ("list", ""), ("mode", ""), ("help", ""),
            ("txlimit", " seconds (longest transmission, 0 for no limit)"),
            ("release", " (only release PTT on the -c, -r and --rpigpio given, then exit)"),
            ("replaywhole", " (replay the whole over, not only from the trigger word on)"),
            ("overlog", " csvFileName (one line per over appended: who used the station, how they sounded)"),
            ("listen", " 1600,700C,700D,700E (modes heard at once beside -m, each caller answered in its own)"),
            ("cm108", " hidrawDevice (CM108/CM119 sound card whose HID GPIO keys Tx PTT)"),
            ("cm108gpio", " GPIO (its GPIO line 1-4 for PTT, default 3; negative keys it low)"),
            ("answercallsign", " (a callsign sent as reliable text triggers the beacon as the trigger word does)"),
            ("freedvreporter", " host[:port] (FreeDV Reporter service to spot the station and its callers on, TLS on port 443)"),
            ("gridsquare", " locator (the station's Maidenhead grid square, for FreeDV Reporter)"),
            ("frequency", " hertz (the station's frequency for FreeDV Reporter, else read from the -r rig)"),
            ("freedvmessage", " textString (message beside the station's FreeDV Reporter spot)"),
            ("overspage", " htmlFileName (the operator's page: the last 50 overs, their recordings and an SNR plot)"),
            ("keepdays", " days (recordings older than this are removed after each over, 0 keeps all)"),
            ("keepmb", " megabytes (the oldest recordings are removed after each over beyond this, 0 keeps all)"),
            ("spokenreport", " (the signal report read out in speech before the replay, for every caller to hear)"),
            ("freedvplain", " (FreeDV Reporter without TLS, as on port 80)"),
            ("broadcastcallsigns", " (one UDP datagram per caller heard with a callsign, for logging programs)"),
            ("broadcastaddress", " address[:port] (where --broadcastcallsigns sends, 224.0.0.1:7177)"),
            ("identseconds", " seconds (ident this long after the last transmission, in every mode; replaces -b's ticks)"),
            ("spokenident", " (the callsign read out in speech at the start of each ident)"),
            ("version", " (print the version and exit)"),
            ("httpport", " port (serve the status page, the operator's page and its recordings, read-only, 0 for none)"),
            ("httpaddress", " address (where --httpport listens, 127.0.0.1; 0.0.0.0 or :: for every network)"),
            ("quickanswer", " (answer 1 s after the caller's signal is gone, not after the modem's sync and a 2 s wait)"),
            ("pskreporter", " (spot the callers heard on PSK Reporter, as FreeDV's application does)"),
            ("pskreporterhost", " host[:port] (where --pskreporter sends, report.pskreporter.info:4739)")]
    text = "\nKestrel - FreeDV Beacon\nusage: %s [OPTIONS]\n\nOptions:\n" % argv0
    text += "".join("\t%s%s\n" % (opt.ljust(10), what) for opt, what in short)
    text += "".join("\t--%s%s\n" % (name, param) for name, param in long)
    return text + HELP_NOTES


# what -b and the GPIO lines' numbers are, after the option lines
HELP_NOTES = ("\t(-b num: the ident follows num + 2 quiet ticks of the main loop, 1.12 s each in 700D, "
              "1.04 s in 700E and 700C, 1 s in 1600; --identseconds counts seconds)\n"
              "\t(--rpigpio, --rpigpioalive: the sysfs GPIO number, base + BCM number such as 529 for "
              "BCM 17 on a base of 512; or BCM17 for BCM GPIO 17)\n")


class HelpTest(unittest.TestCase):
    CASES = [  # command line -> what stands on stderr before the help
        (["-h"], ""),
        (["--help"], ""),
        (["--he"], ""),
        (["-v", "-h"], ""),
        (["-h", "-m", "bogus", "--bogus"], ""),   # nothing after -h is read
        (["-m", "700C", "-h"], NOTICE_700C),     # what stands before it acts
    ]

    def test_help_text_and_status(self):
        self.assertEqual(expected_help("x").count("\t--"), 41)
        for args, before in self.CASES:
            with self.subTest(args=args):
                rc, out, err = h.run_kestrel(args, env=RADIO.env())
                self.assertEqual((rc, out), (0, ""))
                self.assertEqual(own_text(err), before + expected_help(ARGV0))


class QuietFirstCommandsTest(unittest.TestCase):
    """-h and -l print their own text and nothing else: the sound libraries'
    complaints while PortAudio probes the devices (ALSA of the cards this
    machine lacks, JACK of the server that does not run) are hidden, also
    with -v (a service run with -v keeps its journal to the station's own
    lines), and shown again with -v given twice."""

    def test_help_and_list_alone(self):
        for args in (["-h"], ["-v", "-h"]):
            with self.subTest(args=args):
                rc, out, err = h.run_kestrel(args, env=RADIO.env())
                self.assertEqual((rc, out, err), (0, "", expected_help(h.kestrel_path())))
        for args in (["-l"], ["-iv", "-l"]):
            with self.subTest(args=args):
                rc, out, err = h.run_kestrel(args, env=RADIO.env())
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(len(h.parse_device_list(out)), 3)
        for args in (["-v", "-v", "-h"], ["-ivv", "-l"], ["-v", "-iv", "-l"]):
            with self.subTest(args=args):
                rc, out, err = h.run_kestrel(args, env=RADIO.env())
                self.assertEqual(rc, 0)
                self.assertRegex(err, r"(?m)^ALSA lib ")
        # a value that only looks like -v does not count
        rc, out, err = h.run_kestrel(["-b", "-v", "-v", "-h"], env=RADIO.env())
        self.assertEqual((rc, err), (1, BEACON_INTERVAL_REFUSED % "-v"))

    def test_verbose_station_start_has_only_its_own_lines(self):
        # as a service with -v in its options starts: nothing of the probe
        with h.Station(["--dev", str(DEV), "-u", "0", "-v"], radio=RADIO, port_lock=False) as st:
            st.wait_stderr(MAIN_LOOP)
            st.interrupt()
            self.assertEqual(st.wait(), 0)
            err = st.stderr_text
        self.assertEqual([l for l in err.splitlines() if LIBRARY_NOISE.match(l)], [])
        self.assertTrue(err.startswith(startup_text(DEV, verbose=True)), err[:3000])


class BadCommandLineTest(unittest.TestCase):
    """Configuration errors: one message on stderr, status 1, nothing on stdout."""

    LONG_TEXT = [  # option, text one character too long, longest allowed, only stored
        ("--callsign", "C" * 10, 9, True), ("--trigger", "T" * 80, 79, True),
        ("--txfilename", "f" * 80, 79, True), ("--wavefilewritepath", "w" * 80, 79, True),
        ("--statuspagefile", "s" * 200, 199, True), ("--rxdataname", "r" * 200, 199, True),
        ("--ip_address", "1" * 80, 79, False), ("-c", "/" + "p" * 79, 79, False),
        ("--rpigpio", "7" * 20, 19, False), ("--rpigpioalive", "7" * 20, 19, False),
        ("--freedvmessage", "m" * 120, 119, True), ("--overspage", "o" * 200, 199, True)]

    def check(self, args, expect):
        """expect: the exact text, or a function that checks the text."""
        rc, out, err = h.run_kestrel(args, env=RADIO.env())
        self.assertEqual((rc, out), (1, ""), err)
        if callable(expect):
            expect(own_text(err))
        else:
            self.assertEqual(own_text(err), expect)

    def one_line_naming(self, *words):
        def check(text):
            self.assertRegex(text, r"\A[^\n]+\n\Z")
            for word in words:
                self.assertRegex(text, r"(?<![\w-])%s(?![\w])" % re.escape(word))
        return check

    def test_bad_values(self):
        with h.Pty() as pty:
            cases = [
                (["-m", "700d"], "Unknown mode: 700d\n"),
                (["-c", "/nonexistent"], "Can't open comm port: /nonexistent\n"),
                (["-r", "123"], RIG_REFUSED),
                (["-c", pty.path, "-r", "0"], RIG_REFUSED),
                (["--ip_address", "not-an-ip"], self.one_line_naming("--ip_address", "not-an-ip")),
                (["--ip_address", "300.1.1.1"], self.one_line_naming("--ip_address", "300.1.1.1")),
                (["--listen", "700D,800X"], self.one_line_naming("--listen", "700D,800X")),
                (["--listen", "700D,,1600"], self.one_line_naming("--listen", "700D,,1600")),
                (["--listen", "700d"], self.one_line_naming("--listen", "700d")),
                (["--freedvreporter", "host:0"], self.one_line_naming("--freedvreporter", "host:0")),
                (["--freedvreporter", "a b"], self.one_line_naming("--freedvreporter", "a b")),
                (["--freedvreporter", ":80"], self.one_line_naming("--freedvreporter", ":80")),
                (["--gridsquare", "ZZ99"], self.one_line_naming("--gridsquare", "ZZ99")),
                (["--gridsquare", "JF9"], self.one_line_naming("--gridsquare", "JF9")),
                (["--frequency", "14.236"], self.one_line_naming("--frequency", "14.236")),
                (["--frequency", "-5"], self.one_line_naming("--frequency", "-5")),
                (["--keepdays", "two"], self.one_line_naming("--keepdays", "two")),
                (["--keepmb", "-1"], self.one_line_naming("--keepmb", "-1")),
                (["-b", "-1"], BEACON_INTERVAL_REFUSED % "-1"),
                (["-b", "2147483648"], BEACON_INTERVAL_REFUSED % "2147483648"),
                (["-b", "0"], BEACON_INTERVAL_REFUSED % "0"),
                (["-b", "abc"], BEACON_INTERVAL_REFUSED % "abc"),
                (["-b", "5x"], BEACON_INTERVAL_REFUSED % "5x"),
                (["-b", ""], BEACON_INTERVAL_REFUSED % ""),
                (["--samplerate", "2147483647"], RATE_REFUSED % "2147483647"),
                (["--samplerate", "0"], RATE_REFUSED % "0"),
                (["--samplerate", "-48000"], RATE_REFUSED % "-48000"),
                (["--samplerate", "7999"], RATE_REFUSED % "7999"),
                (["--samplerate", "192001"], RATE_REFUSED % "192001"),
                (["--samplerate", "48k"], RATE_REFUSED % "48k"),
                (["--broadcastaddress", "logger.local"], self.one_line_naming("--broadcastaddress", "logger.local")),
                (["--broadcastaddress", "224.0.0.1:0"], self.one_line_naming("--broadcastaddress", "224.0.0.1:0")),
                (["--broadcastaddress", ":7177"], self.one_line_naming("--broadcastaddress", ":7177")),
                (["--identseconds", "0"], self.one_line_naming("--identseconds", "0")),
                (["--identseconds", "86401"], self.one_line_naming("--identseconds", "86401")),
                (["--identseconds", "10m"], self.one_line_naming("--identseconds", "10m")),
                # BCMn names a line of the header; nothing is exported for a name that is none
                (["--rpigpio", "BCM58"], self.one_line_naming("--rpigpio", "BCM58")),
                (["--rpigpio", "BCM"], self.one_line_naming("--rpigpio", "BCM")),
                (["--rpigpioalive", "bcm-1"], self.one_line_naming("--rpigpioalive", "bcm-1")),
                (["--httpport", "65536"], self.one_line_naming("--httpport", "65536")),
                (["--httpport", "http"], self.one_line_naming("--httpport", "http")),
                (["--httpport", "-80"], self.one_line_naming("--httpport", "-80")),
                (["--httpaddress", "raspberrypi.local"], self.one_line_naming("--httpaddress", "raspberrypi.local")),
                (["--httpaddress", "127.0.0.300"], self.one_line_naming("--httpaddress", "127.0.0.300")),
                # the older numbers: a value that is no number is no longer 0
                (["-f", "abc"], self.one_line_naming("-f", "abc")),
                (["-f", "5x"], self.one_line_naming("-f", "5x")),
                (["-f", "99999999999"], self.one_line_naming("-f", "99999999999")),
                (["-q", "abc"], self.one_line_naming("-q", "abc")),
                (["-q", "0.3dB"], self.one_line_naming("-q", "0.3dB")),
                (["-q", "nan"], self.one_line_naming("-q", "nan")),
                (["--dev", "x"], self.one_line_naming("--dev", "x")),
                (["--dev", "-1"], self.one_line_naming("--dev", "-1")),
                (["-u", "-v"], self.one_line_naming("-u", "-v")),   # -u takes the next word
                (["-u", "off"], self.one_line_naming("-u", "off")),
            ]
            for args, expect in cases:
                with self.subTest(args=args):
                    self.check(args, expect)

    def test_text_too_long_for_its_field(self):
        for option, text, limit, stored in self.LONG_TEXT:
            with self.subTest(option=option):
                self.check([option, text], self.one_line_naming(option, str(limit)))
            if stored:  # one character less fits: the help that follows is reached
                with self.subTest(option=option, length=limit):
                    rc, out, err = h.run_kestrel([option, text[:-1], "-h"], env=RADIO.env())
                    self.assertEqual((rc, own_text(err)), (0, expected_help(ARGV0)))

    @unittest.skipIf(os.path.exists("/sys/class/gpio"), "this machine has sysfs GPIO")
    def test_gpio_line_without_sysfs(self):
        self.check(["--rpigpio", "17"], "\nProblem opening /sys/class/gpio/unexport\n")


class IgnoredOptionTest(unittest.TestCase):
    """Options getopt_long refuses: its diagnostic, then the station starts
    as if the option were not there."""

    CASES = [  # command line, diagnostic, verbose start-up, listener runs
        (["--bogus", "--dev", "DEV", "-u", "0"], "%s: unrecognized option '--bogus'\n", False, False),
        (["-Z", "--dev", "DEV", "-u", "0"], "%s: invalid option -- 'Z'\n", False, False),
        (["--dev", "DEV", "-u"], "%s: option requires an argument -- 'u'\n", False, True),
        (["--s", "-v", "--dev", "DEV", "-u", "0"],
         "%s: option '--s' is ambiguous; possibilities: '--samplerate' '--statuspagefile' '--spokenreport' '--spokenident'\n",
         True, False),
        (["--rpi", "17", "--dev", "DEV", "-u", "0"],
         "%s: option '--rpi' is ambiguous; possibilities: '--rpigpio' '--rpigpioalive'\n",
         False, False),
        (["--list=x", "--dev", "DEV", "-u", "0"], "%s: option '--list' doesn't allow an argument\n",
         False, False),
        (["--help=x", "--dev", "DEV", "-u", "0"], "%s: option '--help' doesn't allow an argument\n",
         False, False),
    ]

    def test_refused_option_is_ignored(self):
        for args, diagnostic, verbose, listener in self.CASES:
            with self.subTest(args=args):
                run = run_station(fill(args, DEV=DEV), RADIO, listener=listener,
                                  wait_for=[LISTENER_LINE] if listener else [])
                self.assertEqual(run.rc, 0)
                self.assertEqual(startup_part(run.own),
                                 startup_text(DEV, verbose=verbose, prefix=diagnostic % ARGV0))
                # the main loop, the sound card's watch, and the listener
                self.assertEqual(run.threads, 3 if listener else 2)


UNSHOWN = ("Warning: --answercallsign answers with the callsign %s, which FreeDV never shows a caller "
           "(it shows only a callsign with a digit: give --callsign)\n")


class StartupSummaryTest(unittest.TestCase):
    CASES = [  # command line, expected start-up (startup_text arguments)
        (["--dev", "DEV"], {}),
        (["--dev", "DEV", "-v"], {"verbose": True}),
        (["--trig", "ABC"], {"trigger": "ABC"}),
        (["--trigger", "T" * 79], {"trigger": "T" * 79}),
        (["--samp", "44100", "-v"], {"rate": 44100, "verbose": True}),
        (["--txfilename=beacon.wav", "--statuspagefile=page.html", "--ip_address=127.0.0.2"],
         {"txfile": "beacon.wav", "page": "page.html", "ip": "127.0.0.2"}),
        (["--wavefilewritepath", "/tmp"], {"path": "/tmp"}),
        # outputs that cannot be written are said once, and the station runs
        (["--wavefilewritepath", "/nonexistent/recordings", "--statuspagefile", "/nonexistent/p.html"],
         {"path": "/nonexistent/recordings", "page": "/nonexistent/p.html",
          "warnings": "Warning: status page /nonexistent/p.html cannot be written (No such file or directory)\n"
                      "Warning: recording directory /nonexistent/recordings cannot be written "
                      "(No such file or directory)\n"}),
        (["--statuspagefile", "/tmp", "--wavefilewritepath", "/etc/hostname"],
         {"path": "/etc/hostname", "page": "/tmp",
          "warnings": "Warning: status page /tmp cannot be written (Is a directory)\n"
                      "Warning: recording directory /etc/hostname cannot be written (Not a directory)\n"}),
        (["-vi"], {"verbose": True, "en": 0}),
        (["-b", "1"], {"bint": 1}),
        (["-b", "2147483647"], {"bint": 2147483647}),
        (["--samplerate", "8000"], {"rate": 8000}),
        (["--samplerate", "192000"], {"rate": 192000}),
        # an empty directory is the working directory, as when none is given
        (["--wavefilewritepath="], {"path": "."}),
        (["-b", "5", "-b", "9"], {"bint": 9}),
        (["-m", "700C", "-m", "700D"], {"prefix": NOTICE_700C}),
        (["-m", "700C", "-v"], {"mode": "700C", "prefix": NOTICE_700C, "verbose": True}),
        (["-m", "700E", "-v"], {"mode": "700E", "verbose": True}),
        (["-m", "1600", "-v"], {"mode": "1600", "verbose": True}),
        (["--mode", "700E"], {"mode": "700E"}),
        (["stray.wav", "--trig", "XYZ", "other", "words"], {"trigger": "XYZ"}),
        (["--callsign", "ABCDEFGHI"], {"callsign": "ABCDEFGHI"}),
        # FreeDV's application shows a callsign sent back as reliable text
        # only if it holds a digit: said once, and the station runs
        (["--answercallsign"], {"warnings": UNSHOWN % "PARROT"}),
        (["--answercallsign", "--callsign", "KESTRL"], {"callsign": "KESTRL", "warnings": UNSHOWN % "KESTRL"}),
        (["--answercallsign", "--callsign", "KE5TRL"], {"callsign": "KE5TRL"}),
        (["--callsign", "KESTRL"], {"callsign": "KESTRL"}),
        (["-c", "PTY"], {"comm": "PTY"}),
        # the older numbers as they are used: a negative squelch, no capture
        (["-q", "-2.5", "-f", "0", "-u", "7", "-u", "0"], {}),
        (["-t", "--txfilename", BEACON_WAV], {"stx": 4, "txfile": BEACON_WAV}),
    ]

    def test_summary_shows_each_setting(self):
        with h.Pty() as pty:
            for args, values in self.CASES:
                # -u 0 in front keeps the listener away unless a case is about it
                args = fill(args if "DEV" in args else ["--dev", "DEV", "-u", "0"] + args,
                            DEV=DEV, PTY=pty.path)
                listener = "-u" not in args
                expected = {k: (pty.path if v == "PTY" else v) for k, v in values.items()}
                with self.subTest(args=args):
                    run = run_station(args, RADIO, listener=listener,
                                      wait_for=[LISTENER_LINE] if listener else [])
                    self.assertEqual(run.rc, 0)
                    self.assertEqual(startup_part(run.own), startup_text(DEV, **expected))
                    self.assertEqual(run.own.count(SHUTDOWN), 1)

    def test_callsign_goes_into_the_ident_text(self):
        # the page is written once a second of audio: a capture fed for as
        # long as the test waits (a file would end first, and so the station)
        with tempfile.TemporaryDirectory() as cwd, h.SimRadio(rx_fifo=True) as radio:
            radio.feeder()
            page = os.path.join(cwd, "page.html")
            args = ["--call=VK5XYZ", "-b", "1", "-u", "0", "--statuspagefile", page, "--dev", str(DEV)]
            with h.Station(args, radio=radio, cwd=cwd, port_lock=False) as st:
                st.wait_stderr(MAIN_LOOP)
                deadline = time.monotonic() + h.DEFAULT_TIMEOUT
                text = ""
                while "700E Test by VK5XYZ\r" not in text and time.monotonic() < deadline:
                    time.sleep(0.05)
                    text = read_text(page)
                st.interrupt()
                self.assertEqual(st.wait(), 0)
            self.assertIn("txtMsg: 700E Test by VK5XYZ\r", text)


class ModemCheckTest(unittest.TestCase):
    """The station takes any codec2 release whose modem object its view
    reads right (codec2 1.0.5 says FreeDV API version 14, 1.2.0 says 15),
    and stops at start-up, with one line naming the version and the field,
    on one it reads wrong (codec2_skew.so, preloaded, plays both)."""

    def skewed_env(self, **values):
        env = dict(RADIO.env(), LD_PRELOAD=h.tool_path("codec2_skew.so"))
        env.update(values)
        return env

    def test_a_version_not_met_before_runs_when_the_view_checks_out(self):
        for version in ("14", "15", "16"):
            with self.subTest(version=version):
                args = ["-i", "-u", "0", "--dev", str(DEV)]
                with h.Station(args, radio=RADIO, env=self.skewed_env(KESTREL_FREEDV_VERSION=version),
                               port_lock=False) as st:
                    st.wait_stderr(MAIN_LOOP)
                    st.interrupt()
                    self.assertEqual(st.wait(), 0, st.stderr_text[-2000:])
                self.assertNotIn("modem object field differs", st.stderr_text)

    def test_a_view_that_reads_wrong_stops_the_station(self):
        for mode in ("700D", "700E", "1600", "700C"):
            with self.subTest(mode=mode):
                rc, out, err = h.run_kestrel(["-i", "-u", "0", "-m", mode, "--dev", str(DEV)],
                                             env=self.skewed_env(KESTREL_FREEDV_VERSION="16",
                                                                 KESTREL_FREEDV_SKEW_SYMBOL_RATE="1"))
                self.assertEqual(rc, -signal.SIGABRT, err[-2000:])
                self.assertIn("modem object field differs in codec2 with FreeDV API version 16: "
                              "modem_symbol_rate\n", err)
                self.assertNotIn(MAIN_LOOP, err)


class SoundDeviceTest(unittest.TestCase):
    def test_device_list_layout(self):
        header = "Num" + " " * 47 + "Name" + " " * 6 + "API" + " " * 3 + "InCh" + " " * 2 + "OutCh" \
                 + " " * 2 + "DefFs"
        rows = [" %2d %50s %8s %6d %6d %6d" % tuple(r) for r in h.portaudio_devices(RADIO.env())]
        self.assertEqual(len(rows), 3)
        rc, out, err = h.run_kestrel(["-l"], env=RADIO.env())
        self.assertEqual((rc, own_text(err)), (0, ""))
        self.assertEqual(out, "\n".join([header, "=" * 84] + rows) + "\n")
        for line in [header] + rows:
            with self.subTest(line=line):
                self.assertEqual(len(line), 84)
                for end in (53, 62, 69, 76, 83):
                    self.assertNotEqual(line[end], " ")
                    self.assertEqual(line[end + 1:end + 2], " " if end < 83 else "")

    def test_list_after_comm_port(self):
        with h.Pty() as pty:
            st = h.run_under_strace(["-c", pty.path, "-l"], radio=RADIO, port_lock=False)
            with st:
                self.assertEqual(st.wait(), 0)
                self.assertTrue(st.stdout_text.startswith("Num "), st.stdout_text)
                self.assertEqual(len(h.parse_device_list(st.stdout_text)), 3)
                # the port was opened and configured before the list
                self.assertRegex(st.trace_text(),
                                 r"ioctl\(\d+<%s>, (\S+ or )?TCSETS," % re.escape(pty.path))
        rc, out, err = h.run_kestrel(["-c", "/nonexistent", "-l"], env=RADIO.env())
        self.assertEqual((rc, out, own_text(err)), (1, "", "Can't open comm port: /nonexistent\n"))

    def test_device_failures(self):
        cases = [  # capture side of the radio, command line, message
            ("stereo", ["--dev", "7"], "Couldn't get device info from Port Audio for device: 7\n"),
            (None, ["--dev", "DEV"], "Couldn't initialise sound device\n"),
        ]
        for capture, args, message in cases:
            with self.subTest(capture=capture, args=args), h.SimRadio(capture=capture) as radio:
                # radiotx, radiorx (with a capture side only) and radio
                self.assertEqual(len(radio.device_rows()), 3 if capture else 2)
                rc, out, err = h.run_kestrel(fill(args + ["-u", "0"], DEV=radio.device_index()),
                                             env=radio.env())
                self.assertEqual((rc, out, own_text(err)), (1, "", message))


class ShutdownTest(unittest.TestCase):
    """Signals while the station waits in its capture read: the message at
    once, the shutdown after the pass under way (one more block) ends."""

    CASES = [[signal.SIGINT], [signal.SIGINT, signal.SIGINT], [signal.SIGTERM],
             [signal.SIGTERM, signal.SIGINT]]

    def test_stop_signals(self):
        for signals in self.CASES:
            with self.subTest(signals=[s.name for s in signals]), \
                    h.SimRadio(rx_fifo=True) as radio, CapturePipe(radio) as pipe:
                args = ["--dev", str(radio.device_index()), "-u", "0"]
                with h.Station(args, radio=radio, port_lock=False) as st:
                    st.wait_stderr(MAIN_LOOP)
                    pipe.wait_blocked(st.pid)
                    for count, sig in enumerate(signals, 1):
                        st.terminate_with(sig)
                        st.wait_stderr(re.compile("(%s.*){%d}" % (re.escape(SHUTDOWN), count), re.S))
                    self.assertTrue(st.alive())
                    pipe.feed(1)
                    self.assertEqual(st.wait(), 0)
                    own = own_text(st.stderr_text)
                self.assertEqual(own, startup_text(radio.device_index()) + SHUTDOWN * len(signals))


class ReceiveBlockTest(unittest.TestCase):
    """The capture audio reaches the receive path: the -v status line shows
    the peak of the last block at the modem rate (a 2.5 kHz tone passes the
    48 k to 8 k converter; a tone folded from the wrong samples does not)."""

    CASES = [  # capture side, left, right, offset, expected peak
        ("stereo", 3000, 9000, 0, 3000),   # only the left channel counts
        ("stereo", 0, 9000, 0, 0),
        ("mono", 3000, 0, 0, 3000),
        ("stereo", 1000, 1000, -3000, 0),  # only negative samples
    ]

    def test_peak_of_capture_audio(self):
        for capture, left, right, offset, peak in self.CASES:
            channels = 2 if capture == "stereo" else 1
            audio = card_tone(4.0, left, right, channels, offset=offset)
            with self.subTest(capture=capture, left=left, right=right, offset=offset), \
                    h.SimRadio(capture=capture, rx_audio=audio) as radio:
                run = run_station(["--dev", str(radio.device_index()), "-u", "0", "-v"], radio,
                                  wait_for=[re.compile(r"(state:.*\n){3}")])
                self.assertEqual(run.rc, 0)
                # ticks at 1.12, 2.24 and 3.36 s of audio, inside the tone
                peaks = [int(p) for p in re.findall(r"^state: .* peak: +(-?\d+) ", run.own, re.M)][:3]
                self.assertEqual(len(peaks), 3)
                for value in peaks:
                    self.assertAlmostEqual(value, peak, delta=0.05 * max(left, 1000), msg=peaks)


class TickTest(unittest.TestCase):
    """The tick comes every period passes of audio; the test gives the
    station period * ticks blocks, the last one after Ctrl-C, since a read
    that waits for audio is not broken off by the signal."""

    CASES = [("700D", 7), ("700E", 13), ("1600", 25)]  # mode, passes per tick
    TICKS = 3

    def test_status_lines_per_pass(self):
        for mode, period in self.CASES:
            with self.subTest(mode=mode), h.SimRadio(rx_fifo=True) as radio, \
                    CapturePipe(radio, mode) as pipe:
                args = ["--dev", str(radio.device_index()), "-u", "0", "-v", "-m", mode]
                with h.Station(args, radio=radio, port_lock=False) as st:
                    st.wait_stderr(MAIN_LOOP)
                    pipe.feed(self.TICKS * period - 1)
                    pipe.wait_blocked(st.pid)
                    st.interrupt()
                    st.wait_stderr(SHUTDOWN)
                    pipe.feed(1)
                    self.assertEqual(st.wait(), 0)
                    before, after = own_text(st.stderr_text).split(SHUTDOWN)
                # the pass under way at Ctrl-C completes with its tick
                self.assertEqual((before.count("\nstate: "), after.count("state: ")),
                                 (self.TICKS - 1, 1))


if __name__ == "__main__":
    unittest.main()
