"""Transmitter keying of the running station on the simulated radio: the
serial RTS/DTR lines on a pseudo-terminal (seen with strace), the sysfs GPIO
lines in a private mount namespace (seen write by write), Hamlib CAT keying
with the Dummy model and with a Kenwood TS-2000 answered on a pty, the order
of the three means at key and unkey, the refusals of -c and -r, and release
of every means when the station is stopped mid-transmission or cannot open a
GPIO value file while keying."""

import atexit
import contextlib
import functools
import os
import re
import shutil
import signal
import subprocess
import tempfile
import termios
import threading
import unittest
import wave

import harness as h

STOP_MSG = "\nShutting Down ......\n"
MAIN_LOOP = " Entering Main loop\n"
IDLE_TICK = re.compile(r"^state: Rx Idle ", re.M)
RIG_LIST_MSG = "Rig Hamlib model numbers found use rigctl -l to see list\n"
HAMLIB_FAIL_MSG = "Hamlib failed to initilise: [use rigctl -l to see list]\n"
PTT_LINE = re.compile(r"^Kestrel: Setting rig PTT (ON|OFF)\.\n", re.M)

RTS_UP = ("TIOCMBIS", "TIOCM_RTS")
DTR_UP = ("TIOCMBIS", "TIOCM_DTR")
RTS_DOWN = ("TIOCMBIC", "TIOCM_RTS")
DTR_DOWN = ("TIOCMBIC", "TIOCM_DTR")
LINES_UP = [RTS_UP, DTR_UP]
LINES_DOWN = [RTS_DOWN, DTR_DOWN]


@functools.lru_cache(maxsize=None)
def device():
    """Index of the simulated radio (the same for every standard layout)."""
    with h.SimRadio() as radio:
        return str(radio.device_index())


def beacon(radio, seconds):
    """A silent 8 kHz mono beacon WAV of the given length in the radio's HOME."""
    path = os.path.join(radio.home, "beacon-%gs.wav" % seconds)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(bytes(int(8000 * seconds) * 2))
    return path


# Spies on the station's Hamlib calls: every call is logged with its
# arguments to $KESTREL_HAMLIB_SPY and passed on to the real library.
HAMLIB_SPY_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
static void note(const char *fmt, long a, long b) {
    const char *path = getenv("KESTREL_HAMLIB_SPY");
    FILE *f = path ? fopen(path, "a") : NULL;
    if (!f) return;
    fprintf(f, fmt, a, b);
    fputc('\n', f);
    fclose(f);
}
#define REAL(name) static __typeof__(name) *real; \
    if (!real) real = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)
void rig_set_debug(int level) { REAL(rig_set_debug); note("rig_set_debug %ld", level, 0); real(level); }
void *rig_init(unsigned model) { REAL(rig_init); note("rig_init %ld", model, 0); return real(model); }
int rig_open(void *rig) { REAL(rig_open); int rc = real(rig); note("rig_open = %ld", rc, 0); return rc; }
int rig_set_ptt(void *rig, unsigned vfo, int ptt) {
    REAL(rig_set_ptt); note("rig_set_ptt vfo %ld ptt %ld", vfo, ptt); return real(rig, vfo, ptt);
}
int rig_close(void *rig) { REAL(rig_close); note("rig_close", 0, 0); return real(rig); }
int rig_cleanup(void *rig) { REAL(rig_cleanup); note("rig_cleanup", 0, 0); return real(rig); }
"""


@functools.lru_cache(maxsize=None)
def hamlib_spy():
    """Path of the compiled spy library (None when no C compiler is there)."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        return None
    out = tempfile.mkdtemp(prefix="kestrel-hamlib-spy-")
    atexit.register(shutil.rmtree, out, True)
    src, lib = os.path.join(out, "spy.c"), os.path.join(out, "spy.so")
    with open(src, "w") as f:
        f.write(HAMLIB_SPY_C)
    subprocess.run([cc, "-shared", "-fPIC", "-o", lib, src], check=True)
    return lib


def gpio_prep(n):
    """The writes that make line n an output at 0."""
    return [("unexport", n), ("export", n), ("gpio%s/direction" % n, "out"), ("gpio%s/value" % n, "0")]


def gpio_events(writes):
    return [("gpio",) + w for w in writes]


def base_args(*extra, ident=False):
    """Listener off, status line on, ident off unless asked for."""
    return ["-u", "0", "-v", "--dev", device()] + ([] if ident else ["-i"]) + list(extra)


# Hamlib 4.6 prints rigctld's banner line ("rigctld: Hamlib 4.6.2
# 2025-02-09T21:03:50Z ...") on standard output: rigctl before its answer,
# and its NET rigctl model in any program that opens it, the station too.
# 4.5 prints none.
RIGCTL_BANNER = re.compile(r"^rigctld?: Hamlib \d")


def ptt_lines(test, stdout):
    """The Hamlib PTT lines on stdout as ["ON", "OFF", ...].  Before them
    only Hamlib's own banner line may appear; between them only the PTT
    error line (the Dummy model has no PTT of its own, so Hamlib refuses the
    command and its error text follows)."""
    lines = stdout.splitlines(keepends=True)
    while lines and RIGCTL_BANNER.match(lines[0]):
        lines.pop(0)
    parts = PTT_LINE.split("".join(lines))
    test.assertEqual(parts[0], "", "stdout before the first PTT line: %r" % stdout)
    for text in parts[2::2]:
        if text:
            test.assertTrue(text.startswith("rig_set_ptt: error = ") and text.endswith(" \n"),
                            "unexpected stdout: %r" % text)
    return parts[1::2]


_EVENT = re.compile(r'^(\d+) +(ioctl|write|close)\((\d+)(?:<([^>]*)>)?(?:, (.*))?')
_WRITE_TEXT = re.compile(r'"((?:[^"\\]|\\.)*)"')


class TracedStation(h.StracedStation):
    """The station under strace with ioctl, write and close traced, so that
    the serial lines, the GPIO file writes and the PTT lines on stdout are
    seen in the one order the main thread made them."""

    def _command(self):
        strace = ["strace", "-f", "-qq", "-y", "-s", "64", "-e", "trace=ioctl,write,close",
                  "-e", "signal=none", "-o", self.trace_path]
        return h._apply_wraps(strace + [self._binary] + self.args, self._wraps)

    def events(self, ports=()):
        """Keying events of the station's main thread, in order:
        ("ioctl", port, request, bit) for modem-line calls on the given ports,
        ("close", port), ("gpio", path-under-/sys/class/gpio, text) and
        ("stdout", first line)."""
        out, main = [], None
        for line in self.trace_text().splitlines():
            m = _EVENT.match(line)
            if not m:
                continue
            pid, call, fd, path, rest = m.groups()
            main = main or pid
            if pid != main:
                continue
            if call == "ioctl" and path in ports:
                req = h.parse_modem_line_ioctls(line)
                out += [("ioctl", path) + r for r in req]
            elif call == "close" and path in ports:
                out.append(("close", path))
            elif call == "write" and rest:
                text = _WRITE_TEXT.match(rest)
                text = text.group(1).encode().decode("unicode_escape") if text else ""
                if path and path.startswith("/sys/class/gpio/"):
                    out.append(("gpio", path[len("/sys/class/gpio/"):], text))
                elif fd == "1":
                    out.append(("stdout", text.split("\n")[0]))
        return out


class CatResponder:
    """Answers a Kenwood TS-2000's CAT queries on the master side of a pty and
    records every command the station's Hamlib sends (context manager).
    With silent_from, the rig stops answering from that command on."""

    # 14.074 MHz, USB, the rig's 38 bytes with its PTT at [28]: Hamlib 4.6
    # reads IF to see a PTT command taken (one byte more, which 4.5 took,
    # has 4.6's rigctld open the rig again after every PTT command)
    IF = b"IF00014074000     +000000000020000000;"
    ANSWERS = {b"ID": b"ID019;", b"PS": b"PS1;", b"AI": b"AI0;", b"KS": b"KS020;", b"SA": b"SA0000000;",
               b"MD": b"MD2;",
               b"FA": b"FA00014074000;", b"FB": b"FB00014074000;"}

    def __init__(self, pty, silent_from=None):
        self.pty = pty
        self.silent_from = silent_from
        self.commands = []
        self._keyed = b"0"
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        buf = b""
        while not self._stop.is_set():
            buf += self.pty.read(timeout=0.1, until=b";")
            while b";" in buf:
                cmd, buf = buf.split(b";", 1)
                self.commands.append(cmd.decode(errors="replace"))
                if cmd.startswith(b"TX") or cmd == b"RX":
                    self._keyed = b"1" if cmd.startswith(b"TX") else b"0"
                if self.silent_from in self.commands:
                    continue
                if cmd == b"IF":
                    self.pty.write(self.IF[:28] + self._keyed + self.IF[29:])
                elif cmd in self.ANSWERS:
                    self.pty.write(self.ANSWERS[cmd])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)


@contextlib.contextmanager
def paced_radio(**kw):
    """A radio whose capture side is fed silence at real-time pace, so the
    station runs at a card's pace and every pass ends on its own."""
    with h.SimRadio(rx_fifo=True, **kw) as radio:
        radio.feeder()
        yield radio


def run_until_idle(test, st, signum=signal.SIGINT):
    """Waits for the first tick in Rx Idle after the main loop started (so a
    transmission at start-up has ended and been unkeyed), stops the station
    with signum and checks the orderly shutdown."""
    m = st.wait_stderr(MAIN_LOOP)
    st.wait_stderr(IDLE_TICK, start=m.end())
    st.terminate_with(signum)
    test.assertEqual(st.wait(), 0, st.stderr_text[-3000:])
    test.assertIn(STOP_MSG, st.stderr_text)


def need_root(test):
    if not h.is_root():
        test.skipTest("GPIO keying needs root (private mount namespace, fanotify)")


class SerialLines(unittest.TestCase):
    """RTS/DTR of a serial port, on a pty."""

    def test_line_sequence_and_close(self):
        # -t keys before the main loop; the pass that uses up the beacon file
        # unkeys; shutdown lowers both lines once more and closes the port.
        cases = [
            ("transmission at start", ["-t"], LINES_DOWN + LINES_UP + LINES_DOWN + LINES_DOWN),
            ("no transmission", [], LINES_DOWN + LINES_DOWN),
        ]
        for name, extra, want in cases:
            with self.subTest(name), paced_radio() as radio, h.Pty() as pty:
                args = base_args("-c", pty.path, "--txfilename", beacon(radio, 1), *extra)
                with TracedStation(args, radio=radio, port_lock=False) as st:
                    run_until_idle(self, st)
                    events = st.events(ports=(pty.path,))
                self.assertEqual([e[2:] for e in events if e[0] == "ioctl"], want)
                self.assertEqual(events[-1], ("close", pty.path))
                self.assertIn("Comm Port for PTT: %s\n" % pty.path, st.stderr_text)

    def test_termios_words(self):
        with paced_radio() as radio, h.Pty() as pty:
            before = termios.tcgetattr(pty.slave)
            with h.Station(base_args("-c", pty.path), radio=radio, port_lock=False) as st:
                st.wait_stderr(MAIN_LOOP)
                iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(pty.slave)
                run_until_idle(self, st)
        self.assertEqual(iflag, termios.IGNBRK | termios.IGNPAR)
        self.assertEqual(oflag, 0)
        # no speed bits at all (B0) and HUPCL clear
        self.assertEqual(cflag, termios.CS8 | termios.CREAD | termios.CLOCAL)
        self.assertEqual(lflag, 0)
        self.assertEqual((ispeed, ospeed), (termios.B0, termios.B0))
        self.assertEqual(cc, before[6], "control characters must stay as they were")

    def test_second_port_replaces_first(self):
        with paced_radio() as radio, h.Pty() as first, h.Pty() as second:
            args = base_args("-c", first.path, "-c", second.path)
            with h.Station(args, radio=radio, port_lock=False) as st:
                st.wait_stderr(MAIN_LOOP)
                fd_dir = "/proc/%d/fd" % st.pid
                links = {os.readlink(os.path.join(fd_dir, fd)) for fd in os.listdir(fd_dir)}
                run_until_idle(self, st)
        self.assertIn(second.path, links)
        self.assertNotIn(first.path, links)
        self.assertIn("Comm Port for PTT: %s\n" % second.path, st.stderr_text)


class Refusals(unittest.TestCase):
    """-c and -r arguments the station refuses while parsing its options."""

    def test_refusals(self):
        with h.SimRadio() as radio, h.Pty() as pty:
            # (args, text that stderr ends with, text that must not appear)
            cases = [
                (["-c", "/nonexistent/ttyKestrel"], "Can't open comm port: /nonexistent/ttyKestrel\n",
                 "Kestrel:"),
                (["-r", "1"], RIG_LIST_MSG, "Kestrel:"),
                (["-c", pty.path, "-r", "0"], RIG_LIST_MSG, "Kestrel:"),
                (["-c", pty.path, "-r", "rig"], RIG_LIST_MSG, "Kestrel:"),
                # the first -r closed the port, so the second finds none open
                (["-c", pty.path, "-r", "1", "-r", "1"],
                 "Kestrel: Hamlib Rig opened okay\n" + RIG_LIST_MSG, None),
                (["-c", pty.path, "-r", "999999"],
                 "Kestrel: Hamlib Rig Init FAILED\n" + HAMLIB_FAIL_MSG
                 + "Kestrel: Hamlib has no rig model 999999: rigctl -l lists the models it knows\n", "rig_open"),
            ]
            for args, tail, absent in cases:
                with self.subTest(args=args):
                    rc, out, err = h.run_kestrel(base_args(*args), env=radio.env())
                    self.assertEqual(rc, 1, err[-2000:])
                    self.assertTrue(err.endswith(tail), err[-2000:])
                    self.assertNotIn(MAIN_LOOP, err)
                    self.assertEqual(out, "")
                    if absent:
                        self.assertNotIn(absent, err.replace(tail, ""))
                    if "999999" in args:
                        self.assertIn("Kestrel: Opening Hamlib with model 999999\n"
                                      "Kestrel: Calling Rig Init\n", err)

    def test_cat_rig_that_does_not_answer(self):
        # A TS-2000 that stays silent: rig_open times out and the station ends.
        with h.SimRadio() as radio, h.Pty() as pty:
            rc, out, err = h.run_kestrel(base_args("-c", pty.path, "-r", "2014"), env=radio.env())
            sent = pty.read(timeout=0.5)
        self.assertEqual(rc, 1, err[-2000:])
        self.assertTrue(err.endswith(HAMLIB_FAIL_MSG + "Kestrel: rig model 2014 did not answer on %s: check the "
                                     "model number (rigctl -l), the port, its speed and the rig's CAT settings\n"
                                     % pty.path), err[-2000:])
        opening = err.index("Kestrel: Opening Hamlib with model 2014\nKestrel: Calling Rig Init\n")
        self.assertGreater(err.index("Kestrel: Hamlib rig_open: error = "), opening)
        self.assertNotIn("opened okay", err)
        self.assertIn(b"ID;", sent)


class HamlibKeying(unittest.TestCase):

    def test_dummy_model(self):
        spy = hamlib_spy()
        if spy is None:
            self.skipTest("no C compiler for the Hamlib call spy")
        # a transmit side paced like a card: the rig thread has sent PTT ON
        # long before the beacon ends
        with paced_radio(tx_fifo=True, tx_pace=True) as radio, h.Pty() as pty:
            calls = os.path.join(radio.home, "hamlib-calls")
            args = base_args("-c", pty.path, "-r", "1", "-t", "--txfilename", beacon(radio, 1))
            env = radio.env(LD_PRELOAD=spy, KESTREL_HAMLIB_SPY=calls)
            with TracedStation(args, env=env, radio=radio, port_lock=False) as st:
                run_until_idle(self, st)
                ioctls = st.ioctl_calls()
            with open(calls) as f:
                calls = f.read().splitlines()
        err = st.stderr_text
        start = err.index("Kestrel: Opening Hamlib with model 1\n")
        self.assertLess(start, err.index("Kestrel: Calling Rig Init\n"))
        self.assertLess(err.index("Kestrel: Calling Rig Init\n"),
                        err.index("Kestrel: Hamlib Rig opened okay\n"))
        self.assertNotIn("Comm Port for PTT", err)
        self.assertNotIn("Setting rig PTT", err)
        # receive as the station starts, key at start, unkey at the end of the
        # file, PTT off again at shutdown; the Dummy rig, given PTT by CAT,
        # takes every command
        self.assertEqual(ptt_lines(self, st.stdout_text), ["OFF", "ON", "OFF", "OFF"])
        self.assertEqual(st.stdout_text, "Kestrel: Setting rig PTT OFF.\nKestrel: Setting rig PTT ON.\n"
                         "Kestrel: Setting rig PTT OFF.\nKestrel: Setting rig PTT OFF.\n")
        self.assertEqual(ioctls, [], "-r closed the port: no modem-line calls")
        # debug level RIG_DEBUG_ERR; PTT on VFO A (1), never the current VFO
        self.assertEqual(calls, ["rig_set_debug 2", "rig_init 1", "rig_open = 0",
                                 "rig_set_ptt vfo 1 ptt 0", "rig_set_ptt vfo 1 ptt 1", "rig_set_ptt vfo 1 ptt 0",
                                 "rig_set_ptt vfo 1 ptt 0", "rig_close", "rig_cleanup"])

    def test_ts2000_on_a_pty(self):
        # A rig that falls silent once keyed makes "TX;" time out: the error
        # line follows the PTT line and the transmission goes on regardless.
        cases = [(None, ""), ("TX", "Communication timed out")]
        for silent_from, on_error in cases:
            with self.subTest(silent_from=silent_from), paced_radio(tx_fifo=True, tx_pace=True) as radio, \
                    h.Pty() as pty, \
                    CatResponder(pty, silent_from) as rig:
                args = base_args("-c", pty.path, "-r", "2014", "-t", "--txfilename", beacon(radio, 1))
                with h.Station(args, radio=radio, port_lock=False) as st:
                    run_until_idle(self, st)
                # rig_open identifies the rig first; -t keys within a moment of
                # the open, so only the order on the wire is reliable.
                self.assertIn("TX", rig.commands)
                self.assertLess(rig.commands.index("ID"), rig.commands.index("TX"),
                                "PTT before the rig was open")
                # receive at start, one PTT-on (Hamlib repeats it while the rig
                # is silent), two PTT-offs
                keyed = [c for c in rig.commands if c in ("TX", "RX")]
                self.assertEqual((keyed[0], set(keyed[1:-2]), keyed[-2:]), ("RX", {"TX"}, ["RX", "RX"]), keyed)
                if not silent_from:
                    self.assertEqual(len(keyed), 4, keyed)
                self.assertEqual(ptt_lines(self, st.stdout_text), ["OFF", "ON", "OFF", "OFF"])
                if on_error:
                    # the error's name alone, not Hamlib's saved debug text
                    # from the rig thread, in between or after the PTT lines
                    self.assertIn("\nrig_set_ptt: error = %s \n" % on_error, st.stdout_text)
                else:
                    self.assertEqual(st.stdout_text, "Kestrel: Setting rig PTT OFF.\nKestrel: Setting rig PTT ON.\n"
                                     "Kestrel: Setting rig PTT OFF.\nKestrel: Setting rig PTT OFF.\n")


def rigctl_answer(output):
    """The one answer line of rigctl's output, its banner line left out;
    anything else than exactly one answer line is an error."""
    lines = [line.strip() for line in output.splitlines() if line.strip() and not RIGCTL_BANNER.match(line)]
    if len(lines) != 1:
        raise AssertionError("rigctl gave no single answer line: %r" % output)
    return lines[0]


class Rigctld:
    """Hamlib's rig daemon on 127.0.0.1 with the Dummy rig given PTT by CAT
    (context manager, stopped by its pid); state() asks it for PTT."""

    def __init__(self):
        self.port = h.free_port()
        self.address = "127.0.0.1:%d" % self.port
        self.proc = subprocess.Popen(["rigctld", "-m", "1", "-P", "RIG", "-T", "127.0.0.1", "-t", str(self.port)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        h.wait_listening(self.port, "rigctld", timeout=10)

    def state(self):
        out = subprocess.run(["rigctl", "-m", "2", "-r", self.address, "t"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10, check=True)
        return rigctl_answer(out.stdout.decode())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait(5)


@unittest.skipUnless(shutil.which("rigctld") and shutil.which("rigctl"), "needs rigctld (libhamlib-utils)")
class NetworkRig(unittest.TestCase):
    """A rig shared through rigctld: with -r 2 (NET rigctl) the -c value is
    the daemon's address, handed to Hamlib, not opened as a serial port."""

    def test_ptt_through_rigctld(self):
        with Rigctld() as rig, h.SimRadio(tx_fifo=True, tx_pace=True) as radio:
            self.assertEqual(rig.state(), "0")
            args = base_args("-c", rig.address, "-r", "2", "-t", "--txfilename", beacon(radio, 30))
            with h.Station(args, radio=radio, port_lock=False) as st:
                st.wait_stdout("Kestrel: Setting rig PTT ON.")
                radio.wait_tx_bytes(48000 * 4)
                keyed = rig.state()
                st.terminate_with(signal.SIGTERM)
                self.assertEqual(st.wait(), 0, st.stderr_text[-3000:])
            released = rig.state()
        self.assertEqual((keyed, released), ("1", "0"))
        self.assertEqual(ptt_lines(self, st.stdout_text), ["OFF", "ON", "OFF"])
        self.assertNotIn("Comm Port for PTT", st.stderr_text)

    def test_rigctld_not_running(self):
        """Nothing listens at the -c address: the failure names the address,
        the reason in words and that rigctld may not be running."""
        port = h.free_port()
        with h.SimRadio() as radio:
            rc, out, err = h.run_kestrel(base_args("-c", "127.0.0.1:%d" % port, "-r", "2"), env=radio.env())
        self.assertEqual(rc, 1, err[-2000:])
        self.assertTrue(err.endswith(
            HAMLIB_FAIL_MSG + "Kestrel: 127.0.0.1:%d refused rig model 2 (Connection refused): rigctld may not be "
            "running there; start it (rigctld -m MODEL -r DEVICE) or give its address to -c\n" % port), err[-2000:])

    def test_address_for_a_rig_on_a_serial_port(self):
        # the Dummy model (1) wants a port of its own: the address is refused
        # as a port that cannot be opened, as any other
        with h.SimRadio() as radio:
            for args in (["-c", "127.0.0.1:4532", "-r", "1"], ["-c", "127.0.0.1:4532"],
                         ["-c", "127.0.0.1:4532", "-l"]):
                with self.subTest(args=args):
                    rc, out, err = h.run_kestrel(base_args(*args), env=radio.env())
                    self.assertEqual(rc, 1, err[-2000:])
                    self.assertTrue(err.endswith("Can't open comm port: 127.0.0.1:4532\n"), err[-500:])


class GpioKeying(unittest.TestCase):
    """The sysfs GPIO lines at their real paths in a private mount namespace."""

    def setUp(self):
        need_root(self)

    def test_ptt_line_writes(self):
        def cycle(n):
            # key, unkey, then shutdown's release
            v = "gpio%s/value" % n
            return [(v, "1"), (v, "0"), (v, "0"), ("unexport", n)]

        cases = [
            (["--rpigpio", "17"], gpio_prep("17") + cycle("17")),
            # both lines are prepared, only the second keys and is released
            (["--rpigpio", "17", "--rpigpio", "27"], gpio_prep("17") + gpio_prep("27") + cycle("27")),
        ]
        for extra, want in cases:
            with self.subTest(extra), paced_radio() as radio, \
                    h.GpioSandbox({"17": "file", "27": "file"}) as gpio:
                args = base_args(*extra, "-t", "--txfilename", beacon(radio, 1))
                with h.Station(args, radio=radio, wrap=gpio.wrap, port_lock=False) as st:
                    run_until_idle(self, st)
                self.assertEqual(gpio.all_writes(), want)

    def test_bcm_number_is_keyed_by_its_sysfs_number(self):
        """--rpigpio BCM17 on a Raspberry Pi whose header chip has base 512
        keys sysfs GPIO 529, and the summary says both numbers; a plain
        number is the sysfs number, as it always was. With no header chip
        listed, BCM17 is refused with one line."""
        def chip(gpio, name, label, base, lines):
            os.mkdir(os.path.join(gpio.dir, name))
            for leaf, text in (("label", label), ("base", base), ("ngpio", lines)):
                with open(os.path.join(gpio.dir, name, leaf), "w") as f:
                    f.write("%s\n" % text)

        v = "gpio529/value"
        with paced_radio() as radio, h.GpioSandbox({"529": "file"}) as gpio:
            # a Pi 4's header chip and its firmware's expander
            chip(gpio, "gpiochip512", "pinctrl-bcm2711", 512, 58)
            chip(gpio, "gpiochip570", "raspberrypi-exp-gpio", 570, 8)
            args = base_args("--rpigpio", "BCM17", "-t", "--txfilename", beacon(radio, 1))
            with h.Station(args, radio=radio, wrap=gpio.wrap, port_lock=False) as st:
                run_until_idle(self, st)
            self.assertEqual(gpio.all_writes(),
                             gpio_prep("529") + [(v, "1"), (v, "0"), (v, "0"), ("unexport", "529")])
        self.assertIn("\nRaspberry Pi BCM GPIO for PTT: 529\n", st.stderr_text)
        self.assertIn("\n  Keying:     GPIO BCM 17 (sysfs GPIO 529)\n", st.stderr_text)
        with h.SimRadio() as radio, h.GpioSandbox() as gpio:
            rc, out, err = gpio.run([h.kestrel_path()] + base_args("--rpigpio", "BCM17"), env=radio.env())
            self.assertEqual(gpio.all_writes(), [])
        self.assertEqual(rc, 1)
        self.assertEqual(err, "--rpigpio BCM17: no Raspberry Pi GPIO chip (pinctrl-rp1, -bcm2711 or "
                              "-bcm2835) in /sys/class/gpio; give the sysfs number instead\n")

    def test_alive_line(self):
        with paced_radio() as radio, h.GpioSandbox({"22": "file"}) as gpio:
            with h.Station(base_args("--rpigpioalive", "22"), radio=radio, wrap=gpio.wrap,
                           port_lock=False) as st:
                run_until_idle(self, st)
            writes = gpio.all_writes()
        self.assertEqual(writes[:4], gpio_prep("22"))
        self.assertEqual(writes[-2:], [("gpio22/value", "0"), ("unexport", "22")])
        toggles = writes[4:-2]
        self.assertTrue(toggles, "no tick toggled the line")
        self.assertEqual(toggles, [("gpio22/value", "10"[i % 2]) for i in range(len(toggles))])

    def test_line_that_does_not_exist(self):
        with h.SimRadio() as radio, h.GpioSandbox() as gpio:
            rc, out, err = gpio.run([h.kestrel_path()] + base_args("--rpigpio", "5"),
                                    env=radio.env())
            writes = gpio.all_writes()
        self.assertEqual(rc, 1)
        self.assertTrue(err.endswith("\nProblem opening /sys/class/gpio/gpio5/direction\n"),
                        err[-2000:])
        self.assertEqual(writes, [("unexport", "5"), ("export", "5")])

    def test_value_file_lost_while_keying(self):
        # The ident (-b 1) keys at the third tick; by then gpio17/value is a
        # directory.  The exit lowers RTS/DTR and switches Hamlib PTT off.
        with h.SimRadio(rx_fifo=True) as radio, h.Pty() as cat, h.Pty() as port, \
                h.GpioSandbox({"17": "file"}) as gpio:
            args = base_args("-c", cat.path, "-r", "1", "-c", port.path, "--rpigpio", "17",
                             "-b", "1", "--txfilename", beacon(radio, 1), ident=True)
            with TracedStation(args, radio=radio, wrap=gpio.wrap, port_lock=False) as st:
                st.wait_stderr(MAIN_LOOP)
                value = gpio.path("gpio17/value")
                os.unlink(value)
                os.mkdir(value)
                radio.feeder()
                self.assertEqual(st.wait(), 1, st.stderr_text[-3000:])
                events = st.events(ports=(cat.path, port.path))
        err = st.stderr_text
        self.assertTrue(err.endswith("\nProblem opening /sys/class/gpio/gpio17/value\n"), err[-2000:])
        self.assertNotIn(STOP_MSG, err)
        self.assertEqual(ptt_lines(self, st.stdout_text), ["OFF", "OFF"])
        off = ("stdout", "Kestrel: Setting rig PTT OFF.")
        lines = ([("ioctl", port.path) + c for c in LINES_DOWN] + [off]
                 + [("ioctl", port.path) + c for c in LINES_UP + LINES_DOWN])
        self.assertEqual(events, [("close", cat.path)] + gpio_events(gpio_prep("17")) + lines + [off])


class AllMeans(unittest.TestCase):

    def test_order_of_serial_gpio_and_hamlib(self):
        # -r takes the first port for Hamlib; the -c after it opens a port
        # again, so all three means key the transmitter.
        need_root(self)
        with paced_radio() as radio, h.Pty() as cat, h.Pty() as port, \
                h.GpioSandbox({"17": "file"}) as gpio:
            args = base_args("-c", cat.path, "-r", "1", "-c", port.path, "--rpigpio", "17",
                             "-t", "--txfilename", beacon(radio, 1))
            with TracedStation(args, radio=radio, wrap=gpio.wrap, port_lock=False) as st:
                run_until_idle(self, st)
                events = st.events(ports=(cat.path, port.path))
        p = port.path

        def means(req, value, ptt):
            return [("ioctl", p, req, "TIOCM_RTS"), ("ioctl", p, req, "TIOCM_DTR"),
                    ("gpio", "gpio17/value", value), ("stdout", "Kestrel: Setting rig PTT %s." % ptt)]

        want = ([("close", cat.path)] + gpio_events(gpio_prep("17"))
                + [("ioctl", p, "TIOCMBIC", "TIOCM_RTS"), ("ioctl", p, "TIOCMBIC", "TIOCM_DTR"),
                   ("stdout", "Kestrel: Setting rig PTT OFF.")]
                + means("TIOCMBIS", "1", "ON")
                + means("TIOCMBIC", "0", "OFF")
                + [("ioctl", p, "TIOCMBIC", "TIOCM_RTS"), ("ioctl", p, "TIOCMBIC", "TIOCM_DTR"),
                   ("close", p), ("gpio", "gpio17/value", "0"), ("gpio", "unexport", "17"),
                   ("stdout", "Kestrel: Setting rig PTT OFF.")])
        self.assertEqual(events, want)


class StopMidTransmission(unittest.TestCase):

    def test_stop_signals_release_every_means(self):
        # A transmit side paced like a card keeps the 30 s beacon on the air
        # while the signal arrives: SIGTERM from a service manager, SIGHUP
        # from a closed terminal, SIGQUIT from Ctrl-\.
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig.name), contextlib.ExitStack() as stack:
                radio = stack.enter_context(h.SimRadio(tx_fifo=True, tx_pace=True))
                port = stack.enter_context(h.Pty())
                gpio = stack.enter_context(h.GpioSandbox({"17": "file"})) if h.is_root() else None
                gpio_args = ["--rpigpio", "17"] if gpio else []
                args = base_args("-c", port.path, *gpio_args, "-t", "--txfilename", beacon(radio, 30))
                st = stack.enter_context(TracedStation(args, radio=radio, port_lock=False,
                                                       wrap=gpio.wrap if gpio else None))
                st.wait_stderr(MAIN_LOOP)
                radio.wait_tx_bytes(48000 * 4)
                st.terminate_with(sig)
                # a hang-up is no request to stop: released alike, status 1
                self.assertEqual(st.wait(), 1 if sig == signal.SIGHUP else 0, st.stderr_text[-3000:])
                events = st.events(ports=(port.path,))
                writes = gpio.all_writes() if gpio else None
                self.assertIn(STOP_MSG, st.stderr_text)
                self.assertIsNone(IDLE_TICK.search(st.stderr_text), "the transmission ended before the signal")
                want = (gpio_events(gpio_prep("17"))
                        + [("ioctl", port.path) + c for c in LINES_DOWN + LINES_UP]
                        + [("gpio", "gpio17/value", "1")]
                        + [("ioctl", port.path) + c for c in LINES_DOWN]
                        + [("close", port.path), ("gpio", "gpio17/value", "0"), ("gpio", "unexport", "17")])
                # without root only the serial lines take part
                self.assertEqual(events, want if gpio else [e for e in want if e[0] != "gpio"])
                if gpio:
                    self.assertEqual(writes, [e[1:] for e in want if e[0] == "gpio"])

    def test_failed_fatal_check_releases_every_means(self):
        # The rate converter goes wrong in the middle of a transmission: the
        # fatal check names it and aborts, after lowering RTS/DTR and sending
        # Hamlib PTT OFF.
        with h.SimRadio(tx_fifo=True, tx_pace=True) as radio, h.Pty() as cat, h.Pty() as port:
            fault = os.path.join(radio.home, "fault-now")
            args = base_args("-c", cat.path, "-r", "1", "-c", port.path, "-t",
                             "--txfilename", beacon(radio, 30))
            env = h.converter_fault_env(radio.env(), fault)
            with TracedStation(args, env=env, radio=radio, port_lock=False) as st:
                st.wait_stdout(PTT_LINE)
                radio.wait_tx_bytes(48000 * 4)
                open(fault, "w").close()
                self.assertEqual(st.wait(), -signal.SIGABRT, st.stderr_text[-3000:])
                events = st.events(ports=(port.path,))
        self.assertRegex(st.stderr_text, r"resample\.cpp:\d+: fatal check failed: "
                                         r"src_data\.output_frames_gen <= length_output_short\n$")
        keyed = events.index(("stdout", "Kestrel: Setting rig PTT ON."))
        self.assertEqual(events[keyed + 1:], [("ioctl", port.path) + c for c in LINES_DOWN]
                         + [("stdout", "Kestrel: Setting rig PTT OFF.")])


class ReleaseAfterKill(unittest.TestCase):
    """What no process can catch (SIGKILL, the OOM killer, a crash) leaves
    the transmitter keyed: the serial lines, a sysfs GPIO value and the rig
    all keep their last state.  `--release` with the same options, as the
    service runs it after the process, lowers all three."""

    def test_release_run_after_sigkill(self):
        with contextlib.ExitStack() as stack:
            radio = stack.enter_context(h.SimRadio(tx_fifo=True, tx_pace=True))
            cat = stack.enter_context(h.Pty())
            port = stack.enter_context(h.Pty())
            rig = stack.enter_context(CatResponder(cat))
            gpio = stack.enter_context(h.GpioSandbox({"17": "file"})) if h.is_root() else None
            wrap = gpio.wrap if gpio else None
            keying = ["-c", cat.path, "-r", "2014", "-c", port.path] + (["--rpigpio", "17"] if gpio else [])
            args = base_args(*keying, "-t", "--txfilename", beacon(radio, 30))
            st = stack.enter_context(TracedStation(args, radio=radio, port_lock=False, wrap=wrap))
            st.wait_stdout(PTT_LINE)
            radio.wait_tx_bytes(48000 * 4)
            st.terminate_with(signal.SIGKILL)
            # strace ends the way its tracee did
            self.assertIn(st.wait(), (-signal.SIGKILL, 128 + signal.SIGKILL))
            killed = st.events(ports=(port.path,))
            commands_before = list(rig.commands)
            writes_before = gpio.all_writes() if gpio else []

            release = stack.enter_context(TracedStation(["--release"] + args, radio=radio,
                                                        port_lock=False, wrap=wrap))
            self.assertEqual(release.wait(), 0, release.stderr_text[-3000:])
            released = release.events(ports=(port.path,))
            writes = gpio.all_writes()[len(writes_before):] if gpio else []
        # the killed station left every means keyed
        self.assertEqual([e for e in killed if e[0] == "ioctl"][-2:],
                         [("ioctl", port.path) + c for c in LINES_UP])
        self.assertEqual(commands_before.count("TX"), 1)
        self.assertNotIn("RX", commands_before[commands_before.index("TX"):])
        if gpio:
            self.assertEqual(writes_before[-1], ("gpio17/value", "1"))
        # the release: lines down, GPIO 0, PTT OFF on the wire; no sound, no keying
        self.assertEqual([e for e in released if e[0] == "ioctl"],
                         [("ioctl", port.path) + c for c in LINES_DOWN])
        self.assertEqual(ptt_lines(self, release.stdout_text), ["OFF"])
        after = rig.commands[len(commands_before):]
        self.assertIn("RX", after)
        self.assertNotIn("TX", after)
        if gpio:
            self.assertEqual(writes, gpio_prep("17") + [("gpio17/value", "0"), ("unexport", "17")])
        self.assertTrue(release.stderr_text.endswith("Transmitter released\n"), release.stderr_text[-2000:])
        self.assertNotIn(MAIN_LOOP, release.stderr_text)


class ReleaseWhatCanBe(unittest.TestCase):
    """`--release` after a crash with one means out of reach (a USB serial
    adapter unplugged, a GPIO line gone): every other means is still
    released, each failure is said, and the status is 1."""

    def test_release_goes_on_past_a_means_it_cannot_open(self):
        need_root(self)
        missing = "/dev/kestrel-no-such-port"
        cases = [  # name, GPIO tree, what is said, the rig answers
            ("CAT port missing", {"17": "file"}, ["Can't open comm port: %s\n" % missing,
                                                   "Kestrel: Hamlib rig 2014 not released: no open port\n"], False),
            ("GPIO value unopenable", {"17": {"direction": "file", "value": None}},
             ["\nProblem opening /sys/class/gpio/gpio17/value\n"], True),
        ]
        for name, lines, said, rig_there in cases:
            with self.subTest(case=name), contextlib.ExitStack() as stack:
                radio = stack.enter_context(h.SimRadio())
                cat = stack.enter_context(h.Pty())
                rig = stack.enter_context(CatResponder(cat))
                gpio = stack.enter_context(h.GpioSandbox(lines))
                value = gpio.path("gpio17/value") if "gpio17/value" in gpio._kinds else None
                if value:
                    with open(value, "w") as f:
                        f.write("1")   # left keyed by the crash
                else:
                    # a directory in its place: no write can open it
                    os.mkdir(gpio.path("gpio17/value"))
                port = cat.path if rig_there else missing
                args = ["--release", "-c", port, "-r", "2014", "--rpigpio", "17", "-u", "0"]
                release = stack.enter_context(h.Station(args, radio=radio, port_lock=False, wrap=gpio.wrap))
                rc = release.wait()
                err = release.stderr_text
                writes = gpio.all_writes()
                commands = list(rig.commands)
                self.assertEqual(rc, 1, err[-2000:])
                for text in said:
                    self.assertIn(text, err)
                self.assertTrue(err.endswith("Transmitter released except where said above (%d failed)\n"
                                             % len(said)), err[-2000:])
                if value:
                    with open(value) as f:
                        self.assertEqual(f.read(), "0")
                    self.assertEqual(writes[-2:], [("gpio17/value", "0"), ("unexport", "17")])
                else:
                    self.assertEqual(writes[-1], ("unexport", "17"))
                # the rig, where it could be reached, was switched to receive
                self.assertEqual("RX" in commands, rig_there, commands)
                self.assertNotIn("TX", commands)

if __name__ == "__main__":
    unittest.main()
