"""Checks that the end-to-end harness itself works, without the station:
the simulated radio as ALSA and PortAudio see it, the paced feeder, the GPIO
sandbox, JACK, strace on a pty, process control and the UDP port lock."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import textwrap
import unittest

import harness as h


def ramp(frames, channels):
    """Frame i carries i mod 32768 on the left, its negative on the right."""
    out = bytearray()
    for i in range(frames):
        v = i & 0x7FFF
        out += struct.pack("<" + "h" * channels, *([v, -v][:channels]))
    return bytes(out)


def alsa_capture(radio, frames, channels=2):
    """Records frames from `radio` with arecord, reading one station block
    (7680 frames) per read as the station does."""
    out = os.path.join(radio.home, "capture.raw")
    subprocess.run(["arecord", "-q", "-D", "radio", "-f", "S16_LE", "-r", "48000",
                    "-c", str(channels), "--period-size=7680", "--buffer-size=15360",
                    "-s", str(frames), "-t", "raw", out],
                   env=radio.env(), check=True, timeout=60, stdin=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


class SimRadioTest(unittest.TestCase):
    def test_portaudio_sees_each_variant(self):
        cases = [  # capture, playback, rx_fifo -> radio's (inch, outch)
            ("stereo", "stereo", False, (128, 128)),
            ("stereo", "stereo", True, (128, 128)),
            ("mono", "stereo", True, (1, 128)),
            ("stereo", "mono", False, (128, 1)),
            (None, "stereo", False, (0, 128)),
        ]
        for capture, playback, rx_fifo, channels in cases:
            with self.subTest(capture=capture, playback=playback, rx_fifo=rx_fifo):
                with h.SimRadio(capture=capture, playback=playback, rx_fifo=rx_fifo) as radio:
                    # a capture pipe must not stall enumeration (the keeper)
                    rows = h.portaudio_devices(radio.env())
                    radio_rows = [r for r in rows if r.name == "radio"]
                    self.assertEqual(len(radio_rows), 1, rows)
                    self.assertEqual((radio_rows[0].api, radio_rows[0].inch,
                                      radio_rows[0].outch), ("ALSA",) + channels)

    def test_env_isolates_the_station(self):
        with h.SimRadio() as radio:
            env = radio.env(base={"JACK_DEFAULT_SERVER": "other", "PATH": "/bin"})
            self.assertEqual(env["HOME"], radio.home)
            self.assertNotIn("JACK_DEFAULT_SERVER", env)
            self.assertEqual(env["PATH"], "/bin")
            with open(radio.asoundrc) as f:
                text = f.read()
            for name in ("pcm.radiotx", "pcm.radiorx", "pcm.radio {"):
                self.assertIn(name, text)
            self.assertIn('infile "%s"' % radio.rx_path, text)
            self.assertIn('file "%s"' % radio.tx_path, text)

    def test_audio_passes_intact_both_ways(self):
        data = ramp(20000, 2)
        with h.SimRadio(rx_audio=data) as radio:
            got = alsa_capture(radio, 48000)
            self.assertEqual(got[:len(data)], data)
            self.assertEqual(got[len(data):], bytes(len(got) - len(data)))
            subprocess.run(["aplay", "-q", "-D", "radio", "-f", "S16_LE", "-r", "48000",
                            "-c", "2", "-t", "raw", "-"], input=data, env=radio.env(),
                           check=True, timeout=60)
            # aplay pads its last period with silence; the ramp's channels
            # differ, which the station's transmit check refuses
            with self.assertRaisesRegex(AssertionError, "channels differ, first at frame 1 "):
                radio.tx_bytes()
            with open(radio.tx_path, "rb") as f:
                sent = f.read()
            self.assertEqual(sent[:len(data)], data)
            self.assertEqual(sent[len(data):], bytes(len(sent) - len(data)))
            same = ramp(100, 1)
            h.check_both_channels(b"".join(same[i:i + 2] * 2 for i in range(0, len(same), 2)))

    def test_paced_feeder_keeps_audio_intact_through_a_pipe(self):
        data = ramp(20000, 2)
        with h.SimRadio(rx_fifo=True) as radio:
            feeder = radio.feeder(data)
            got = alsa_capture(radio, 48000)
            feeder.wait_data_written()
            self.assertEqual(got[:len(data)], data)
            self.assertEqual(got[len(data):], bytes(len(got) - len(data)))
            pid = feeder.pid
            feeder.stop()
            self.assertFalse(os.path.exists("/proc/%d" % pid))


@unittest.skipUnless(h.is_root(), "GPIO sandbox needs root (mount namespace)")
class GpioSandboxTest(unittest.TestCase):
    SCRIPT = ("echo -n 17 > /sys/class/gpio/unexport; echo -n 17 > /sys/class/gpio/export; "
              "echo -n 27 > /sys/class/gpio/export; echo -n out > /sys/class/gpio/gpio17/direction; "
              "for v in 0 1 0 0 1; do echo -n $v > /sys/class/gpio/gpio17/value; done; "
              "ls /sys/class/gpio")
    EXPECTED = [("unexport", "17"), ("export", "17"), ("export", "27"),
                ("gpio17/direction", "out")] + [("gpio17/value", v) for v in "01001"]

    def test_records_every_write_in_order(self):
        host_classes = sorted(os.listdir("/sys/class"))
        for kind in ("file", "fifo"):
            with self.subTest(kind=kind), \
                    h.GpioSandbox(lines={17: kind}, export=kind, unexport=kind) as gpio:
                rc, out, err = gpio.run(["sh", "-c", self.SCRIPT])
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(out.split(), ["export", "gpio17", "unexport"])
                for name in ("export", "unexport", "gpio17/direction", "gpio17/value"):
                    want = "".join(t for n, t in self.EXPECTED if n == name)
                    self.assertEqual(gpio.stream(name), want, name)
                if kind == "file":
                    # plain files keep every single write apart, across files too
                    self.assertEqual(gpio.all_writes(), self.EXPECTED)
                    self.assertEqual(gpio.writes("gpio17/value"), list("01001"))
        self.assertEqual(sorted(os.listdir("/sys/class")), host_classes)

    def test_line_not_laid_out_cannot_be_opened(self):
        with h.GpioSandbox(lines={17: "file"}) as gpio:
            rc, _, err = gpio.run(["sh", "-c", "echo -n out > /sys/class/gpio/gpio4/direction"])
            self.assertNotEqual(rc, 0)
            self.assertIn("gpio4", err)


class JackServerTest(unittest.TestCase):
    def test_starts_serves_and_stops(self):
        with h.JackServer() as jack:
            pid = jack.pid
            ports = subprocess.run(["jack_lsp", "-s", jack.name], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, check=True).stdout.decode().split()
            self.assertIn("system:capture_1", ports)
            self.assertIn("system:playback_2", ports)
            with h.SimRadio() as radio:
                rows = h.portaudio_devices(jack.env(radio.env()))
            jack_rows = [r for r in rows if r.api == "JACK Audio Connection Kit"]
            self.assertEqual([(r.name, r.inch, r.outch, r.fs) for r in jack_rows],
                             [("system", 2, 2, 48000)])
        self.assertFalse(os.path.exists("/proc/%d" % pid))
        self.assertFalse(jack.running())

    def test_server_stopped_when_its_client_tool_is_missing(self):
        """A machine with jackd but without jack_wait (trixie's jackd2
        without jack-example-tools): start() fails naming the package, and
        the jackd it started is gone, not left running on its own."""
        jackd = shutil.which("jackd")
        if jackd is None:
            self.skipTest("needs jackd (Debian package jackd2)")
        with tempfile.TemporaryDirectory() as bindir:
            os.symlink(jackd, os.path.join(bindir, "jackd"))
            saved = os.environ["PATH"]
            os.environ["PATH"] = bindir
            try:
                jack = h.JackServer()
                with self.assertRaises(FileNotFoundError) as caught:
                    jack.start()
            finally:
                os.environ["PATH"] = saved
        self.assertIn(h.jack_tools_package(), str(caught.exception))
        self.assertIsNotNone(jack.proc)
        self.assertIsNotNone(jack.proc.poll(), "jackd %d left running" % jack.proc.pid)


class ProcessControlTest(unittest.TestCase):
    WAITER = textwrap.dedent("""
        import signal, sys, time
        def on_int(*_):
            sys.stderr.write("got SIGINT\\n"); sys.stderr.flush(); sys.exit(3)
        signal.signal(signal.SIGINT, on_int)
        print("to stdout", flush=True)
        sys.stderr.write("ready\\n"); sys.stderr.flush()
        while True:
            time.sleep(1)
    """)

    def test_interrupt_wait_and_output(self):
        with h.Station(["-c", self.WAITER], binary=sys.executable) as st:
            st.wait_stderr("ready", timeout=10)
            # a running station holds the port lock; another process cannot take it
            self.assertEqual(subprocess.run(["flock", "-n", h.PORT_LOCK_FILE, "true"]).returncode, 1)
            self.assertIn(os.getpid(), h.port_lock_holders())
            st.interrupt()
            self.assertEqual(st.wait(10), 3)
            self.assertIn("got SIGINT", st.stderr_text)
            self.assertEqual(st.stdout_text, "to stdout\n")
        # released: other runs on the machine may hold it by now, so ask who does
        self.assertNotIn(os.getpid(), h.port_lock_holders())

    def test_exit_kills_a_process_that_ignores_sigint(self):
        ignorer = "import signal, time; signal.signal(signal.SIGINT, signal.SIG_IGN); " \
                  "print('up', flush=True); time.sleep(600)"
        with h.Station(["-c", ignorer], binary=sys.executable, port_lock=False) as st:
            st.wait_stdout("up", timeout=10)
            st.interrupt()
            with self.assertRaises(AssertionError):
                st.wait_stderr("never printed", timeout=0.5)
        self.assertEqual(st.returncode, -signal.SIGKILL)

    def test_wait_fails_at_once_when_the_process_ends(self):
        with h.Station(["-c", "import sys; sys.stderr.write('bye'); sys.exit(1)"],
                       binary=sys.executable, port_lock=False) as st:
            with self.assertRaisesRegex(AssertionError, r"ended \(status 1\)"):
                st.wait_stderr("never", timeout=60)

    def test_strace_sees_modem_line_ioctls_in_order(self):
        with h.Pty() as pty:
            code = textwrap.dedent("""
                import fcntl, os, struct, sys, termios
                fd = os.open(sys.argv[1], os.O_RDWR | os.O_NONBLOCK)
                for req, bits in ((termios.TIOCMBIS, termios.TIOCM_RTS),
                                  (termios.TIOCMBIS, termios.TIOCM_DTR),
                                  (termios.TIOCMBIC, termios.TIOCM_RTS | termios.TIOCM_DTR)):
                    try:
                        fcntl.ioctl(fd, req, struct.pack("i", bits))
                    except OSError:
                        pass
                print("done", flush=True)
            """)
            with h.run_under_strace(["-c", code, pty.path], binary=sys.executable,
                                    port_lock=False) as st:
                self.assertEqual(st.wait(30), 0)
                self.assertIn("done", st.stdout_text)
                calls = [("TIOCMBIS", "TIOCM_RTS"), ("TIOCMBIS", "TIOCM_DTR"),
                         ("TIOCMBIC", "TIOCM_DTR|TIOCM_RTS")]
                self.assertEqual(st.ioctl_calls(), calls)
                self.assertEqual(st.ioctl_calls(path=pty.path), calls)
                self.assertEqual(st.ioctl_calls(path="/dev/other"), [])


class NetworkAndListingTest(unittest.TestCase):
    def test_report_catcher_gets_datagrams_in_order_and_holds_the_lock(self):
        with h.ReportCatcher() as catcher:
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sender.bind(("127.0.0.2", 0))
            for i in range(3):
                sender.sendto(b"report %d" % i, ("127.0.0.1", h.REPORT_PORT))
            sender.close()
            self.assertEqual(catcher.datagrams(timeout=10, count=3),
                             [b"report 0", b"report 1", b"report 2"])
            self.assertEqual(catcher.received()[0][1][0], "127.0.0.2")
            self.assertEqual(subprocess.run(["flock", "-n", h.PORT_LOCK_FILE, "true"]).returncode, 1)
            # the lock is re-entrant within the test process
            with h.port_lock(timeout=1):
                pass

    def test_parse_device_list(self):
        header = "Num" + " " * 47 + "Name" + " " * 6 + "API" + " " * 3 + "InCh" + \
                 " " * 2 + "OutCh" + " " * 2 + "DefFs"
        rows = [h.DeviceRow(0, "radio", "ALSA", 128, 128, 44100),
                h.DeviceRow(3, "system", "JACK Audio Connection Kit", 2, 2, 48000),
                h.DeviceRow(12, "a device name with blanks, longer than fifty characters",
                            "ALSA", 1, 0, 8000)]
        table = "\n".join([header, "=" * 84] + [" %2d %50s %8s %6d %6d %6d" % r for r in rows])
        self.assertEqual(h.parse_device_list(table + "\n"), rows)
        self.assertEqual(h.parse_device_list(header + "\n" + "=" * 84 + "\n"), [])
        with self.assertRaises(ValueError):
            h.parse_device_list(header + "\n" + "=" * 83 + "\n")


if __name__ == "__main__":
    unittest.main()
