"""FreeDV Reporter: the station spots itself and the callers it hears on a
socket.io server run here on 127.0.0.1 (Debian's python-socketio, with the
service's rules): the auth fields, the events of heard overs and an answer in
order, its state sent again after a reconnect to a server killed and started
again and nothing stale from the outage, a server that accepts and never
answers (the loop keeps the card's pace), garbage frames and the roster among
good ones, the frequency following a rig behind rigctld, TLS with a CA made
here, the start-up refusal of a station the service would refuse, and the
client thread beside the audio loop under ThreadSanitizer and the server's
values under UndefinedBehaviorSanitizer."""

import contextlib
import json
import os
import re
import subprocess
import tempfile
import time
import unittest

import harness as h
from test_overs import BEACON_LONG, CALL, DONE, make_signal, run_over

SERVER = os.path.join(h.HERE, "reporter_server.py")
# Debian's python3, whose modules hold python-socketio
PYTHON = "/usr/bin/python3"
TICK = re.compile(r"^state: ", re.M)
# seconds of audio per status line in 700D: whole passes until a second is complete
TICK_SECONDS = 7 * 0.16


class ReporterServer:
    """reporter_server.py on a port of its own (context manager; stopped by
    its pid). records() reads what it has logged so far."""

    def __init__(self, *flags, port=None):
        self.flags = list(flags)
        self.port = port or h.free_port()
        # removed with the object (tests read the log after the server stops)
        self._dir = tempfile.TemporaryDirectory(prefix="kestrel-reporter-")
        self.dir = self._dir.name
        self.log = os.path.join(self.dir, "log")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([PYTHON, SERVER, "--port", str(self.port), "--log", self.log] + self.flags,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self._stderr())
        try:
            h.wait_listening(self.port, "reporter_server", proc=self.proc)
        except AssertionError:
            with open(os.path.join(self.dir, "stderr")) as f:
                raise AssertionError("reporter_server did not start:\n" + f.read())
        return self

    def _stderr(self):
        with open(os.path.join(self.dir, "stderr"), "a") as f:
            return os.dup(f.fileno())

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.kill()

    def records(self, kind=None):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            rows = [json.loads(line) for line in f if line.strip()]
        return [r for r in rows if kind is None or r["kind"] == kind]

    def events(self):
        return [(r["name"], r["data"]) for r in self.records("event")]

    def wait_for(self, test, timeout=40):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if test(self):
                return
            time.sleep(0.1)
        raise AssertionError("server log never showed it:\n%s" % "\n".join(map(str, self.records())))


def reporter_args(server, *more, plain=True):
    """The service on the test server's port: plain unless plain=False."""
    return (["--freedvreporter", "127.0.0.1:%d" % server.port, "--gridsquare", "PF95ga", "--callsign", CALL]
            + (["--freedvplain"] if plain else []) + list(more))


# What the station sends at every connection, in order: its state.
STATE = ["freq_change", "tx_report", "message_update"]


class ReporterTest(unittest.TestCase):

    def test_overs_heard_and_an_answer_are_spotted_in_order(self):
        """A free-text caller with the trigger word (answered), then a
        reliable-text caller (not answered without --answercallsign): each
        over spotted with its caller, mode and SNR, the answer's keying, and
        the frequency read from the -r rig (Hamlib's dummy: 145 MHz)."""
        audio = (make_signal("700D", text=r"de G4ABC M17\r", seconds=8) + h.silence(4.0)
                 + make_signal("700D", callsign="VK5ABC", seconds=14))
        message = 'say "M17" \\ hear yourself'
        with ReporterServer() as server:
            over = run_over(audio, reporter_args(server, "--freedvmessage", message), beacon=BEACON_LONG,
                            until=(DONE, "RX callsign: VK5ABC", "state: Rx Idle"), ticks=2)
            server.wait_for(lambda s: len(s.events()) >= 5)
            events, connects = server.events(), server.records("connect")
        self.assertEqual(len(connects), 1)
        self.assertEqual(connects[0]["auth"], {
            "role": "report_wo", "callsign": CALL, "grid_square": "PF95ga", "version": "Kestrel 0.1.0",
            "os": "linux", "rx_only": False, "protocol_version": 2})
        names = [name for name, _ in events]
        # the free-text caller sent no callsign: answered, and not spotted
        self.assertEqual(names, STATE + ["tx_report", "tx_report", "rx_report"], events)
        self.assertEqual(events[0][1], {"freq": 145000000, "sideband": ""})
        self.assertEqual(events[1][1], {"mode": "700D", "transmitting": False})
        self.assertEqual(events[2][1], {"message": message})
        self.assertEqual(events[3][1], {"mode": "700D", "transmitting": True})
        self.assertEqual(events[4][1], {"mode": "700D", "transmitting": False})
        self.assertEqual(events[5][1]["callsign"], "VK5ABC")
        self.assertEqual(events[5][1]["mode"], "700D")
        self.assertIsInstance(events[5][1]["snr"], int)
        # report_wo: the service sends no roster
        self.assertFalse([r for r in server.records("frame") if "bulk_update" in r["data"]])
        self.assertEqual(len(re.findall(r"^Reporter: ", over.stderr, re.M)), 1, over.stderr)

    def test_a_server_down_then_killed_and_restarted(self):
        """Nothing listens at first: one line, and the station runs on; the
        server comes up and the station reports; it is killed: one line; it
        is started again on the same port: the station connects again and
        sends its state again, and says so once that connection has lasted."""
        port = h.free_port()
        with h.SimRadio(rx_fifo=True) as radio, contextlib.ExitStack() as stack:
            radio.feeder()
            server = ReporterServer(port=port)
            st = stack.enter_context(h.Station(["--dev", str(radio.device_index()), "-u", "0", "-v", "-i",
                                                "--frequency", "7177000"] + reporter_args(server),
                                               radio=radio, port_lock=False))
            st.wait_stderr("Reporter: cannot report to 127.0.0.1:%d" % port)
            stack.enter_context(server)
            st.wait_stderr("Reporter: reporting to 127.0.0.1:%d as %s" % (port, CALL), timeout=40)
            server.wait_for(lambda s: len(s.events()) == 3)
            server.kill()
            st.wait_stderr("Reporter: connection to 127.0.0.1:%d lost" % port)
            time.sleep(3)
            server.start()
            server.wait_for(lambda s: len(s.records("connect")) == 2, timeout=90)
            server.wait_for(lambda s: len(s.events()) == 6)
            # a connection after a failure is said once it has lasted 5 s
            pos = st.wait_stderr("Reporter: connection to 127.0.0.1:%d lost" % port).end()
            st.wait_stderr("Reporter: reporting to 127.0.0.1:%d as %s" % (port, CALL), start=pos, timeout=15)
            st.interrupt()
            self.assertEqual(st.wait(), 0)
            err = st.stderr_text
            events = server.events()
        self.assertEqual([name for name, _ in events], STATE * 2)
        self.assertEqual(events[:3], events[3:])
        self.assertEqual(events[0][1], {"freq": 7177000, "sideband": ""})
        # one line per change of state, none per attempt
        self.assertEqual(len(re.findall(r"^Reporter: ", err, re.M)), 4, err)
        self.assertEqual(err.count("Reporter: reporting to"), 2)

    def test_a_server_that_never_answers_costs_the_loop_nothing(self):
        """The card delivers audio at its own pace; the station's status
        line comes every 1.12 s of audio (7 passes). With a server that
        accepts and never answers, the audio it has handled keeps up with
        the wall clock all the same."""
        with ReporterServer("--silent") as server, h.SimRadio(rx_fifo=True) as radio:
            radio.feeder()
            with h.Station(["--dev", str(radio.device_index()), "-u", "0", "-v", "-i"] + reporter_args(server),
                           radio=radio, port_lock=False) as st:
                first = st.wait_stderr(TICK)
                began = time.monotonic()
                st.wait_stderr("Reporter: cannot report to 127.0.0.1:%d (the server did not answer)"
                               % server.port, timeout=40)
                time.sleep(max(0.0, 24 - (time.monotonic() - began)))
                audio = (len(TICK.findall(st.stderr_text, first.start())) - 1) * TICK_SECONDS
                wall = time.monotonic() - began
                st.interrupt()
                self.assertEqual(st.wait(), 0)
        # audio seconds against wall seconds, within the pipe's buffering
        self.assertLess(abs(audio - wall), 2.5, (audio, wall))

    def test_garbage_frames_are_ignored_with_one_line(self):
        with ReporterServer("--garbage") as server, h.SimRadio(rx_fifo=True) as radio:
            radio.feeder()
            with h.Station(["--dev", str(radio.device_index()), "-u", "0", "-i", "--frequency", "3625000"]
                           + reporter_args(server), radio=radio, port_lock=False) as st:
                st.wait_stderr("Reporter: reporting to")
                server.wait_for(lambda s: len(s.events()) == 3)
                st.interrupt()
                self.assertEqual(st.wait(), 0)
                err = st.stderr_text
        self.assertEqual(server.events()[0], ("freq_change", {"freq": 3625000, "sideband": ""}))
        # the roster (some 110 kB) came first and is no malformed frame; the
        # one line quotes the first that is, the binary frame
        lines = re.findall(r"^Reporter: ignored a malformed frame from the server.*$", err, re.M)
        self.assertEqual(lines, ['Reporter: ignored a malformed frame from the server (8 bytes: "\\x00\\x01binary")'],
                         err)
        # the ping among the garbage was answered
        self.assertIn({"t": None, "kind": "frame", "way": "in", "data": "3"},
                      [dict(r, t=None) for r in server.records("frame")])

    def test_a_name_server_that_never_answers_does_not_hold_the_stop(self):
        """The client resolves the service's name in its own thread; a name
        server that does not answer holds that thread, and Ctrl-C must
        still stop the station at once, with status 0."""
        with h.SimRadio(rx_fifo=True) as radio:
            radio.feeder()
            env = radio.env(LD_PRELOAD=h.tool_path("slow_resolver.so"), KESTREL_SLOW_RESOLVER_NAME="localhost",
                            KESTREL_SLOW_RESOLVER_SECONDS="60")
            with h.Station(["--dev", str(radio.device_index()), "-u", "0", "-v", "-i",
                            "--freedvreporter", "localhost:%d" % h.free_port(), "--freedvplain",
                            "--callsign", CALL, "--gridsquare", "PF95ga"], env=env, radio=radio,
                           port_lock=False) as st:
                st.wait_stderr(TICK)
                time.sleep(1.0)
                asked = time.monotonic()
                st.interrupt()
                rc = st.wait(30)
                took = time.monotonic() - asked
        self.assertEqual(rc, 0, st.stderr_text[-3000:])
        self.assertLess(took, 10.0)


def station_args(radio, *more):
    return ["--dev", str(radio.device_index()), "-u", "0", "-v"] + list(more)


class ServiceRulesTest(unittest.TestCase):

    def test_a_station_the_service_would_refuse_does_not_start(self):
        """The service wants a callsign with a digit and a grid square: one
        line naming what is missing, status 1, before anything is opened."""
        needs_call = "a callsign with letters and a digit (--callsign, not %s)"
        grid = "a grid square (--gridsquare)"
        cases = [
            (["--gridsquare", "PF95ga"], needs_call % "PARROT"),
            (["--callsign", "VK5TST"], grid),
            ([], needs_call % "PARROT" + " and " + grid),
            (["--callsign", "QRPCLUB", "--gridsquare", "PF95ga"], needs_call % "QRPCLUB"),
        ]
        with h.SimRadio() as radio:
            for args, missing in cases:
                with self.subTest(args=args):
                    rc, _, err = h.run_kestrel(["--freedvreporter", "127.0.0.1:%d" % h.free_port()] + args,
                                               env=radio.env())
                    self.assertEqual(rc, 1, err)
                    self.assertEqual(err.splitlines(),
                                     ["--freedvreporter needs %s, else the service refuses the station" % missing])

    def test_state_within_a_second_of_connecting_and_no_roster(self):
        """A viewer of the service sees Status, Mode and frequency as soon
        as the station is there: its state comes right after the
        connection; role report_wo is sent no roster."""
        with ReporterServer() as server, h.SimRadio(rx_fifo=True) as radio:
            radio.feeder()
            with h.Station(station_args(radio, "-i", "--frequency", "7177000") + reporter_args(server),
                           radio=radio, port_lock=False) as st:
                server.wait_for(lambda s: len(s.events()) >= 3)
                time.sleep(1.0)
                st.interrupt()
                self.assertEqual(st.wait(), 0)
        connected = server.records("connect")[0]
        events = server.records("event")
        self.assertEqual(connected["auth"]["role"], "report_wo")
        # Host names a port that is not the scheme's; no Origin for a server to hold against it
        self.assertEqual((connected["host"], connected["origin"]), ("127.0.0.1:%d" % server.port, None))
        self.assertEqual([e["name"] for e in events], STATE)
        self.assertEqual(events[1]["data"], {"mode": "700D", "transmitting": False})
        self.assertLess(max(e["t"] for e in events) - connected["t"], 1.0)
        self.assertFalse([r for r in server.records("frame") if "bulk_update" in r["data"]])

    def test_nothing_from_an_outage_but_the_current_state(self):
        """The service is down while the station hears a caller with a
        callsign and answers a trigger: when it comes up, the station sends
        its state (not keyed) and no spot or keying from the outage; the 2 s
        rule of the service never drops a burst."""
        audio = (make_signal("700D", text=r"de G4ABC M17\r", seconds=8) + h.silence(4.0)
                 + make_signal("700D", callsign="VK5ABC", seconds=14))
        server = ReporterServer()
        with h.SimRadio(rx_fifo=True) as radio, h.Pty() as pty, contextlib.ExitStack() as stack:
            radio.feeder(audio)
            st = stack.enter_context(h.Station(
                station_args(radio, "-i", "--callsign", CALL, "-c", pty.path, "-r", "1",
                             "--txfilename", h.speech_path("ident")) + reporter_args(server),
                radio=radio, port_lock=False))
            pos = st.wait_stderr("RX callsign: VK5ABC", timeout=60).end()
            st.wait_stderr("state: Rx Idle", start=pos, timeout=60)
            self.assertIn("TX txtMsg: ", st.stderr_text)
            stack.enter_context(server)
            st.wait_stderr("Reporter: reporting to", timeout=90)
            server.wait_for(lambda s: len(s.events()) >= 3)
            time.sleep(3.0)
            st.interrupt()
            self.assertEqual(st.wait(), 0)
        self.assertEqual(server.events(), [("freq_change", {"freq": 145000000, "sideband": ""}),
                                           ("tx_report", {"mode": "700D", "transmitting": False}),
                                           ("message_update", server.events()[2][1])])
        self.assertEqual(server.records("dropped"), [])

    def test_no_spot_at_frequency_zero(self):
        """Without --frequency and without a rig the station is at 0 Hz to
        the service: a caller with a callsign is not spotted there, nor
        broadcast (a datagram with "frequency_hz":0 used to go out)."""
        audio = make_signal("700D", callsign="VK5ABC", seconds=14)
        catcher = UdpCatcher()
        self.addCleanup(catcher.close)
        with ReporterServer() as server, h.SimRadio(rx_fifo=True) as radio:
            radio.feeder(audio)
            with h.Station(station_args(radio, "-i", "--broadcastaddress", "127.0.0.1:%d" % catcher.port)
                           + reporter_args(server), radio=radio, port_lock=False) as st:
                st.wait_stderr("Reporter: reporting to")
                pos = st.wait_stderr("RX callsign: VK5ABC", timeout=60).end()
                st.wait_stderr("state: Rx Idle", start=pos, timeout=60)
                time.sleep(2.0)
                st.interrupt()
                self.assertEqual(st.wait(), 0)
        self.assertIn("callers are not spotted", st.stderr_text)
        self.assertEqual(catcher.datagrams(), [])
        self.assertEqual([name for name, _ in server.events()], STATE)
        self.assertEqual(server.events()[0][1], {"freq": 0, "sideband": ""})

    def test_server_ping_values_are_bounded(self):
        """An open packet with pingInterval and pingTimeout of INT64_MAX,
        under UndefinedBehaviorSanitizer: no overflow."""
        binary = h.sanitizer_station("undefined", "KESTREL_UBSAN")
        env_extra = {"UBSAN_OPTIONS": "print_stacktrace=1"}
        with ReporterServer("--garbage", "--huge-ping") as server, h.SimRadio(rx_fifo=True) as radio:
            radio.feeder()
            with h.Station(station_args(radio, "-i", "--frequency", "7177000") + reporter_args(server),
                           env=radio.env(**env_extra), radio=radio, port_lock=False, binary=binary) as st:
                st.wait_stderr("Reporter: reporting to")
                server.wait_for(lambda s: len(s.events()) >= 3)
                time.sleep(1.0)
                st.interrupt()
                self.assertEqual(st.wait(), 0)
        self.assertNotIn("runtime error", st.stderr_text, st.stderr_text[-3000:])


def process_cpu_seconds(pid):
    """User and system CPU seconds the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class FailingServerTest(unittest.TestCase):

    WINDOW = 25.0

    def test_every_way_of_failing_backs_off_and_is_said_once(self):
        """Servers that fail each connection in their own way, for 25 s
        each: a server that accepts the station and closes at once (plain
        and TLS) used to be tried once a second, with two lines each time;
        a flood of tiny frames cost the station a core. Now each is tried
        every 4-5 s at most, its cause said once, and a flood is left at
        once and costs next to nothing."""
        with tempfile.TemporaryDirectory(prefix="kestrel-tls-") as d:
            files = make_certificates(d)
            tls = ["--tls", files["good.pem"], files["good.key"]]
            cases = [
                ("accept and close", ["--close"], True, "the connection closed"),
                ("accept and close, TLS", ["--close"] + tls, False, "the connection closed"),
                ("TCP hang-up", ["--hangup"], True, None),
                ("TCP hang-up, TLS", ["--hangup"] + tls, False, None),
                ("silent after the handshake", ["--mute"], True, "the server did not answer"),
                ("refused after the connect", ["--refuse"], True, "the server refused the station"),
                ("a flood of tiny frames", ["--flood"], True, "the server sent more than the station reads"),
            ]
            for label, flags, plain, cause in cases:
                with self.subTest(label), ReporterServer(*flags) as server, h.SimRadio(rx_fifo=True) as radio:
                    radio.feeder()
                    env = radio.env(KESTREL_REPORTER_CA=files["ca.pem"])
                    began = time.time()
                    with h.Station(station_args(radio, "-i", "--frequency", "7177000")
                                   + reporter_args(server, plain=plain), env=env, radio=radio,
                                   port_lock=False) as st:
                        time.sleep(self.WINDOW)
                        cpu = process_cpu_seconds(st.pid)
                        st.interrupt()
                        self.assertEqual(st.wait(), 0)
                    accepts = [r["t"] for r in server.records("accept") if r["t"] >= began]
                    lines = re.findall(r"^Reporter: .*$", st.stderr_text, re.M)
                    gaps = [b - a for a, b in zip(accepts, accepts[1:])]
                    print("%s: %d connections in %.0f s, gaps %s, %d lines, %.1f s of CPU"
                          % (label, len(accepts), self.WINDOW, " ".join("%.1f" % g for g in gaps), len(lines), cpu))
                    self.assertGreaterEqual(len(accepts), 2, lines)
                    self.assertLessEqual(len(accepts), 7, lines)
                    self.assertGreaterEqual(min(gaps), 3.9, gaps)
                    # a connection that was accepted and then lost is said,
                    # then the cause once; the next ones are not
                    self.assertLessEqual(len(lines), 2, lines)
                    if cause is not None:
                        self.assertIn(cause, lines[-1])
                    self.assertLess(cpu, 3.0)

    def test_back_within_seconds_of_a_20_s_outage(self):
        """The service is down for 20 s: the station is back on it within
        6 s of its return (it was 11 s: its back-off had grown to 8 s)."""
        port = h.free_port()
        server = ReporterServer(port=port)
        with h.SimRadio(rx_fifo=True) as radio, server:
            radio.feeder()
            with h.Station(station_args(radio, "-i", "--frequency", "7177000") + reporter_args(server),
                           radio=radio, port_lock=False) as st:
                server.wait_for(lambda s: len(s.records("connect")) == 1)
                server.kill()
                time.sleep(20)
                server.start()
                back = time.time()
                server.wait_for(lambda s: len(s.records("connect")) == 2, timeout=60)
                st.interrupt()
                self.assertEqual(st.wait(), 0)
        took = server.records("connect")[1]["t"] - back
        print("back %.1f s after the service's return" % took)
        self.assertLess(took, 6.0)

    def test_a_wrong_scheme_is_named_with_its_remedy(self):
        """TLS to a plain server, plain to a TLS one: the line says what is
        wrong and names --freedvplain and the port, not the TLS library's
        error code or the library's "read failed"."""
        with tempfile.TemporaryDirectory(prefix="kestrel-tls-") as d:
            files = make_certificates(d)
            cases = [("TLS to a plain server", [], False, "it is no TLS server"),
                     ("plain to a TLS server", ["--tls", files["good.pem"], files["good.key"]], True,
                      "a TLS server? Leave out --freedvplain")]
            for label, flags, plain, words in cases:
                with self.subTest(label), ReporterServer(*flags) as server, h.SimRadio(rx_fifo=True) as radio:
                    radio.feeder()
                    with h.Station(station_args(radio, "-i", "--frequency", "7177000")
                                   + reporter_args(server, plain=plain),
                                   env=radio.env(KESTREL_REPORTER_CA=files["ca.pem"]), radio=radio,
                                   port_lock=False) as st:
                        line = st.wait_stderr(re.compile(r"^Reporter: cannot report to .*$", re.M)).group(0)
                        st.interrupt()
                        self.assertEqual(st.wait(), 0)
                    print(line)
                    self.assertIn(words, line)
                    self.assertIn("--freedvplain", line)
                    self.assertIn("not %d" % server.port, line)
                    self.assertNotIn("error:", line)
                    self.assertNotIn("read failed", line)


HOSTS_WRAP = "mount --bind \"$0\" /etc/hosts && exec \"$@\""


class HappyEyeballsNamespace:
    """A network namespace made here whose IPv6 route to 2001:db8::/32 goes
    out of a virtual link where every packet vanishes (a half-working IPv6
    network), and loopback up; deleted on exit. wrap() runs a command in it
    with its own /etc/hosts, in a mount namespace of its own."""

    def __init__(self, hosts):
        self.name = "kestrel-he-%d" % os.getpid()
        self._dir = tempfile.TemporaryDirectory(prefix="kestrel-hosts-")
        self.hosts = os.path.join(self._dir.name, "hosts")
        with open(self.hosts, "w") as f:
            f.write(hosts)
        subprocess.run(["ip", "netns", "add", self.name], check=True, stdin=subprocess.DEVNULL)
        try:
            # the neighbour is a link address nobody has: each SYN leaves,
            # and nothing ever comes back
            for cmd in (["link", "set", "lo", "up"], ["link", "add", "he0", "type", "veth", "peer", "name", "he1"],
                        ["link", "set", "he1", "up"], ["link", "set", "he0", "up"],
                        ["-6", "addr", "add", "2001:db8::2/128", "dev", "he0", "nodad"],
                        ["-6", "route", "add", "2001:db8::/32", "dev", "he0"],
                        ["-6", "neigh", "add", "2001:db8::1", "lladdr", "02:00:00:00:00:01", "dev", "he0", "nud",
                         "permanent"]):
                subprocess.run(["ip", "-n", self.name] + cmd, check=True, stdin=subprocess.DEVNULL)
        except BaseException:
            self.__exit__()
            raise

    def wrap(self, argv):
        return ["ip", "netns", "exec", self.name, "unshare", "-m", "sh", "-c", HOSTS_WRAP, self.hosts] + list(argv)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        subprocess.run(["ip", "netns", "del", self.name], stdin=subprocess.DEVNULL)
        self._dir.cleanup()


@unittest.skipUnless(h.is_root(), "needs root for a network namespace")
class HappyEyeballsTest(unittest.TestCase):

    def test_a_name_whose_ipv6_address_never_answers_reaches_ipv4(self):
        """The service's name has an IPv6 address first, which never
        answers, and 127.0.0.1: the station reports within a few seconds
        (it used to wait on the IPv6 address on every attempt, for ever)."""
        with HappyEyeballsNamespace("2001:db8::1 reporter.test\n127.0.0.1 reporter.test\n") as ns, \
                h.SimRadio(rx_fifo=True) as radio:
            port = 8080
            server = subprocess.Popen(ns.wrap([PYTHON, SERVER, "--port", str(port)]), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                probe = "import socket; socket.create_connection(('127.0.0.1', %d), 1)" % port
                deadline = time.monotonic() + 20
                while subprocess.run(ns.wrap([PYTHON, "-c", probe]), stdin=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL).returncode != 0:
                    self.assertLess(time.monotonic(), deadline, "the server did not come up")
                    time.sleep(0.2)
                order = subprocess.run(ns.wrap(["getent", "ahosts", "reporter.test"]), capture_output=True,
                                       text=True).stdout
                radio.feeder()
                with h.Station(station_args(radio, "-i", "--frequency", "7177000", "--freedvreporter",
                                            "reporter.test:%d" % port, "--freedvplain", "--callsign", CALL,
                                            "--gridsquare", "PF95ga"), radio=radio, wrap=ns.wrap,
                               port_lock=False) as st:
                    began = time.monotonic()
                    st.wait_stderr("Reporter: reporting to reporter.test:%d as %s" % (port, CALL), timeout=20)
                    took = time.monotonic() - began
                    st.interrupt()
                    self.assertEqual(st.wait(), 0)
            finally:
                server.kill()
                server.wait(10)
        print("reporting %.2f s after start-up; the resolver's order:\n%s" % (took, order))
        self.assertTrue(order.startswith("2001:db8::1"), order)
        self.assertLess(took, 8.0)


class UdpCatcher:
    """A UDP socket on 127.0.0.1 that gathers the datagrams sent to it."""

    def __init__(self):
        import socket
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]

    def datagrams(self):
        got = []
        while True:
            try:
                data, _ = self.sock.recvfrom(65536)
            except OSError:
                return got
            got.append((time.time(), json.loads(data)))

    def close(self):
        self.sock.close()


class SpotsAsHeardTest(unittest.TestCase):

    def heard(self, audio, *more):
        """Feeds audio at the card's pace to a station reporting on 14.236 MHz
        and broadcasting to a socket here, until the last over has ended;
        returns (feed start, the rx_report records, the datagrams, stderr)."""
        catcher = UdpCatcher()
        self.addCleanup(catcher.close)
        with ReporterServer() as server, h.SimRadio(rx_fifo=True) as radio:
            with h.Station(station_args(radio, "-i", "--frequency", "14236000", "--broadcastaddress",
                                        "127.0.0.1:%d" % catcher.port, *more) + reporter_args(server),
                           radio=radio, port_lock=False) as st:
                st.wait_stderr("Reporter: reporting to")
                began = time.time()
                radio.feeder(audio)
                deadline = began + len(audio) / (h.CARD_RATE * 4) + 5
                while time.time() < deadline:
                    time.sleep(0.5)
                st.interrupt()
                self.assertEqual(st.wait(), 0)
            spots = [r for r in server.records("event") if r["name"] == "rx_report"]
            self.assertEqual(server.records("dropped"), [])
        return began, spots, catcher.datagrams(), st.stderr_text

    def test_a_long_over_is_spotted_as_its_callsign_decodes(self):
        """A 40 s over with a reliable-text callsign: spotted within seconds
        of its start and again every few seconds, to the service and as
        datagrams (it used to be one of each, after the over's end); the
        service never drops one."""
        began, spots, datagrams, _ = self.heard(make_signal("700D", callsign="VK5ABC", seconds=40) + h.silence(4.0))
        times = ["%.1f" % (r["t"] - began) for r in spots]
        print("rx_report at %s s, %d datagrams" % (" ".join(times), len(datagrams)))
        self.assertGreaterEqual(len(spots), 4, times)
        self.assertLess(spots[0]["t"] - began, 20.0, times)
        self.assertTrue(all(r["data"]["callsign"] == "VK5ABC" for r in spots))
        self.assertGreaterEqual(len(datagrams), len(spots))
        self.assertTrue(all(d["callsign"] == "VK5ABC" and d["frequency_hz"] == 14236000 for _, d in datagrams))
        gaps = [b["t"] - a["t"] for a, b in zip(spots, spots[1:])]
        self.assertGreaterEqual(min(gaps), 2.9, gaps)

    def test_which_reliable_texts_are_spotted_as_whose_callsign(self):
        """FreeDV's reading of a reliable text: the callsign-shaped run
        inside it, or nothing; never the station's own callsign."""
        cases = [("VK5ABC-1", "VK5ABC"), ("(G4XYZ)", "G4XYZ"), ("5B4", None), ("ABCDEF", None), (CALL, None),
                 ("VK5DEF.", "VK5DEF")]
        audio = b""
        for text, _ in cases:
            audio += make_signal("700D", callsign=text, seconds=12) + h.silence(3.0)
        _, spots, datagrams, err = self.heard(audio)
        spotted = []
        for r in spots:
            if not spotted or spotted[-1] != r["data"]["callsign"]:
                spotted.append(r["data"]["callsign"])
        broadcast = []
        for _, d in datagrams:
            if not broadcast or broadcast[-1] != d["callsign"]:
                broadcast.append(d["callsign"])
        want = [call for _, call in cases if call]
        self.assertEqual(spotted, want, err[-3000:])
        self.assertEqual(broadcast, want)


class Rigctld:
    """rigctld with Hamlib's Dummy rig on 127.0.0.1 (stopped by its pid);
    tune() retunes it as an operator at the rig would."""

    def __init__(self):
        self.port = h.free_port()
        self.address = "127.0.0.1:%d" % self.port
        self.proc = subprocess.Popen(["rigctld", "-m", "1", "-T", "127.0.0.1", "-t", str(self.port)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        h.wait_listening(self.port, "rigctld", timeout=10)

    def tune(self, *command):
        subprocess.run(["rigctl", "-m", "2", "-r", self.address] + list(command), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10, check=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait(5)


class SlowProxy:
    """A TCP relay to 127.0.0.1:port that holds every reply for `delay`
    seconds: a rig behind a slow link (stopped with the test; its sockets
    are its own)."""

    def __init__(self, port, delay):
        import socket
        import threading
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.target, self.delay, self.closing = port, delay, False
        self.threading = threading
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        import socket
        while not self.closing:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target))
            for a, b, slow in ((client, upstream, False), (upstream, client, True)):
                self.threading.Thread(target=self._pump, args=(a, b, slow), daemon=True).start()

    def _pump(self, source, sink, slow):
        try:
            while True:
                data = source.recv(4096)
                if not data:
                    break
                if slow:
                    time.sleep(self.delay)
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            with contextlib.suppress(OSError):
                s.close()

    def close(self):
        self.closing = True
        self.listener.close()


class RigFrequencyTest(unittest.TestCase):

    def test_a_qsy_at_the_rig_reaches_the_service(self):
        """rigctld's Dummy rig retuned from here: the station's next
        freq_change gives the new frequency and sideband within 10 s."""
        with Rigctld() as rig, ReporterServer() as server, h.SimRadio(rx_fifo=True) as radio:
            rig.tune("F", "14236000", "M", "USB", "2400")
            radio.feeder()
            with h.Station(station_args(radio, "-i", "-c", rig.address, "-r", "2") + reporter_args(server),
                           radio=radio, port_lock=False) as st:
                server.wait_for(lambda s: len(s.events()) >= 3)
                rig.tune("F", "7177000", "M", "LSB", "2400")
                tuned = time.time()
                server.wait_for(lambda s: len(s.events()) >= 4, timeout=15)
                st.interrupt()
                self.assertEqual(st.wait(), 0)
        events = server.records("event")
        self.assertEqual(events[0]["data"], {"freq": 14236000, "sideband": "USB"})
        self.assertEqual((events[3]["name"], events[3]["data"]), ("freq_change", {"freq": 7177000, "sideband": "LSB"}))
        self.assertLess(events[3]["t"] - tuned, 10.0)

    def test_a_slow_rig_does_not_delay_a_pass(self):
        """The rig answers each command 0.4 s late (a relay in front of
        rigctld): read every few seconds off the audio loop, it never
        lengthens a pass (wall-clock time, from the card's return to the next
        read) beyond 10 % of a block of 700D (160 ms)."""
        meter_lib = os.path.join(os.path.dirname(h.tool_path("fdv_mod")), os.pardir, "bench", "pass_meter.so")
        with Rigctld() as rig, ReporterServer() as server, h.SimRadio(rx_fifo=True) as radio, \
                tempfile.TemporaryDirectory(prefix="kestrel-meter-") as scratch:
            proxy = SlowProxy(rig.port, 0.4)
            meter = os.path.join(scratch, "passes")
            radio.feeder()
            env = radio.env(LD_PRELOAD=os.path.abspath(meter_lib), KESTREL_PASS_METER=meter, KESTREL_PASS_CLOCK="wall")
            try:
                with h.Station(station_args(radio, "-i", "-c", proxy.address, "-r", "2") + reporter_args(server),
                               env=env, radio=radio, port_lock=False) as st:
                    server.wait_for(lambda s: len(s.events()) >= 3)
                    rig.tune("F", "7177000")
                    server.wait_for(lambda s: len(s.events()) >= 4, timeout=20)
                    time.sleep(6.0)
                    st.interrupt()
                    self.assertEqual(st.wait(), 0)
            finally:
                proxy.close()
            with open(meter) as f:
                passes = [int(line.split()[1]) for line in f if line.startswith("rx ")]
        self.assertGreater(len(passes), 50)
        worst_ms = max(passes) / 1e6
        print("worst pass with a slow rig: %.2f ms of 160 (%d passes)" % (worst_ms, len(passes)))
        self.assertLess(worst_ms, 16.0)


OPENSSL_CA = ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2"]


def make_certificates(d):
    """A test CA, a server certificate from it for 127.0.0.1, one from it for
    another name, and a CA of nobody's."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=d, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for ca in ("ca", "other"):
        openssl(*OPENSSL_CA, "-keyout", ca + ".key", "-out", ca + ".pem", "-subj", "/CN=Kestrel test %s" % ca)
    for name, san in (("good", "IP:127.0.0.1"), ("wrongname", "DNS:wrong.example")):
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\n" % san)
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=%s" % san.split(":")[1])
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-out", name + ".pem", "-extfile", name + ".ext")
    return {k: os.path.join(d, k) for k in ("ca.pem", "other.pem", "good.pem", "good.key", "wrongname.pem",
                                             "wrongname.key")}


class TlsTest(unittest.TestCase):

    def test_tls_with_the_named_ca_and_certificates_that_do_not_verify(self):
        with tempfile.TemporaryDirectory(prefix="kestrel-tls-") as d:
            files = make_certificates(d)
            cases = [
                ("trusted", "good", "ca.pem", True),
                ("unknown CA", "good", "other.pem", False),
                ("another host's certificate", "wrongname", "ca.pem", False),
            ]
            for label, cert, ca, trusted in cases:
                with self.subTest(label), \
                        ReporterServer("--tls", files[cert + ".pem"], files[cert + ".key"]) as server, \
                        h.SimRadio(rx_fifo=True) as radio:
                    radio.feeder()
                    env = radio.env(KESTREL_REPORTER_CA=files[ca])
                    with h.Station(station_args(radio, "-i", "--frequency", "7177000")
                                   + reporter_args(server, plain=False), env=env, radio=radio,
                                   port_lock=False) as st:
                        st.wait_stderr("FreeDV Reporter: 127.0.0.1:%d (TLS)\n" % server.port)
                        if trusted:
                            st.wait_stderr("Reporter: reporting to")
                            server.wait_for(lambda s: len(s.events()) >= 3)
                        else:
                            st.wait_stderr("Reporter: cannot report to")
                            time.sleep(4.0)
                        st.interrupt()
                        self.assertEqual(st.wait(), 0)
                    err = st.stderr_text
                    lines = re.findall(r"^Reporter: .*$", err, re.M)
                    if trusted:
                        self.assertEqual([n for n, _ in server.events()], STATE)
                        self.assertEqual(len(lines), 1, lines)
                        connected = server.records("connect")[0]
                        self.assertEqual((connected["host"], connected["origin"]),
                                         ("127.0.0.1:%d" % server.port, None))
                    else:
                        self.assertEqual(server.records("connect"), [])
                        self.assertEqual(len(lines), 1, lines)
                        self.assertIn("(TLS: the server's certificate did not verify", lines[0])

    def test_tls_unless_port_80_or_asked(self):
        cases = [("127.0.0.1", [], ":443 (TLS)"), ("127.0.0.1:80", [], ":80"),
                 ("127.0.0.1:8443", [], ":8443 (TLS)"), ("127.0.0.1:8080", ["--freedvplain"], ":8080")]
        for address, more, shown in cases:
            # a radio for each: a capture pipe is fed for one station
            with self.subTest(address), h.SimRadio(rx_fifo=True) as radio:
                radio.feeder()
                with h.Station(station_args(radio, "-i", "--frequency", "7177000", "--freedvreporter", address,
                                            "--callsign", CALL, "--gridsquare", "PF95ga", *more),
                               radio=radio, port_lock=False) as st:
                    st.wait_stderr("FreeDV Reporter: 127.0.0.1%s\n" % shown)
                    st.interrupt()
                    self.assertEqual(st.wait(), 0)


LISTENER = r"""
import json, socket, struct, sys
group, port, iface = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
IP_RECVTTL, IP_TTL = 12, 2  # Linux's, which Python's socket module does not name
s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
s.bind(("0.0.0.0", port))
if iface != "-":
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton(iface))
print("ready", flush=True)
while True:
    data, anc, _, sender = s.recvmsg(65536, 64)
    ttl = [struct.unpack("i", d[:4])[0] for level, kind, d in anc if kind == IP_TTL]
    print(json.dumps({"data": data.decode(errors="replace"), "ttl": ttl[0] if ttl else None}), flush=True)
"""


class Namespace:
    """A network namespace made here, with loopback and a pair of virtual
    links between its own two ends that carries multicast (bc0,
    169.254.77.1/24); deleted on exit."""

    def __init__(self):
        self.name = "kestrel-bc-%d" % os.getpid()
        subprocess.run(["ip", "netns", "add", self.name], check=True, stdin=subprocess.DEVNULL)
        try:
            for cmd in (["link", "set", "lo", "up"], ["link", "add", "bc0", "type", "veth", "peer", "name", "bc1"],
                        ["link", "set", "bc1", "up"], ["link", "set", "bc0", "up"],
                        ["addr", "add", "169.254.77.1/24", "dev", "bc0"],
                        ["route", "add", "224.0.0.0/4", "dev", "bc0"]):
                subprocess.run(["ip", "-n", self.name] + cmd, check=True, stdin=subprocess.DEVNULL)
        except BaseException:
            self.__exit__()
            raise

    def wrap(self, argv):
        return ["ip", "netns", "exec", self.name] + list(argv)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        subprocess.run(["ip", "netns", "del", self.name], stdin=subprocess.DEVNULL)


@unittest.skipUnless(h.is_root(), "needs root for a network namespace")
class CallsignBroadcastTest(unittest.TestCase):

    def test_datagrams_for_the_caller_with_a_callsign_only(self):
        """Inside a namespace of the test's: a caller with a callsign, then
        one without. Multicast to 224.0.0.1:7177 by default, with TTL 1, or
        to a unicast address given; a datagram at each decode of the
        callsign (two in a 14 s over), for the caller with the callsign
        only, in the logging programs' format."""
        audio = (make_signal("700D", callsign="VK5ABC", seconds=14) + h.silence(4.0)
                 + make_signal("700D", text=r"de G4ABC hello\r", seconds=8))
        cases = [([], "224.0.0.1", 7177, "169.254.77.1", 1), (["--broadcastaddress", "127.0.0.1:7300"], "127.0.0.1",
                                                         7300, "-", None)]
        with Namespace() as ns:
            for args, group, port, iface, ttl in cases:
                with self.subTest(group), h.SimRadio(rx_fifo=True) as radio:
                    listener = subprocess.Popen(ns.wrap([PYTHON, "-c", LISTENER, group, str(port), iface]),
                                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
                    try:
                        self.assertEqual(listener.stdout.readline().strip(), b"ready")
                        radio.feeder(audio)
                        with h.Station(station_args(radio, "-i", "--frequency", "14236000", "--broadcastcallsigns")
                                       + args, radio=radio, wrap=ns.wrap, port_lock=False) as st:
                            pos = st.wait_stderr("RX callsign: VK5ABC", timeout=60).end()
                            pos = st.wait_stderr(re.compile(r"RX txtMsg: .*G4ABC hello"), start=pos, timeout=60).end()
                            st.wait_stderr("state: Rx Idle", start=pos, timeout=60)
                            time.sleep(1.0)
                            st.interrupt()
                            self.assertEqual(st.wait(), 0)
                    finally:
                        listener.kill()
                        out = listener.communicate(timeout=10)[0]
                    got = [json.loads(line) for line in out.splitlines() if line.strip()]
                    self.assertNotIn("Callsign broadcast: cannot", st.stderr_text)
                    self.assertIn(len(got), (1, 2), got)
                    self.assertEqual({json.loads(g["data"])["callsign"] for g in got}, {"VK5ABC"})
                    sent = json.loads(got[0]["data"])
                    self.assertEqual(list(sent), ["type", "version", "timestamp", "callsign", "mode", "snr",
                                                  "frequency_hz", "sideband"])
                    self.assertRegex(sent["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                    self.assertLess(abs(time.mktime(time.strptime(sent["timestamp"], "%Y-%m-%dT%H:%M:%SZ"))
                                        - time.mktime(time.gmtime())), 120)
                    self.assertEqual({k: sent[k] for k in ("type", "version", "callsign", "mode", "frequency_hz",
                                                           "sideband")},
                                     {"type": "fdv_callsign", "version": 1, "callsign": "VK5ABC", "mode": "700D",
                                      "frequency_hz": 14236000, "sideband": ""})
                    self.assertIsInstance(sent["snr"], int)
                    if ttl is not None:
                        self.assertEqual(got[0]["ttl"], ttl)

    def test_off_by_default(self):
        audio = make_signal("700D", callsign="VK5ABC", seconds=14)
        with Namespace() as ns, h.SimRadio(rx_fifo=True) as radio:
            listener = subprocess.Popen(ns.wrap([PYTHON, "-c", LISTENER, "224.0.0.1", "7177", "169.254.77.1"]),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            try:
                self.assertEqual(listener.stdout.readline().strip(), b"ready")
                radio.feeder(audio)
                with h.Station(station_args(radio, "-i", "--frequency", "14236000"), radio=radio, wrap=ns.wrap,
                               port_lock=False) as st:
                    pos = st.wait_stderr("RX callsign: VK5ABC", timeout=60).end()
                    st.wait_stderr("state: Rx Idle", start=pos, timeout=60)
                    time.sleep(1.0)
                    st.interrupt()
                    self.assertEqual(st.wait(), 0)
            finally:
                listener.kill()
                out = listener.communicate(timeout=10)[0]
        self.assertEqual(out.strip(), b"")


class ReporterThreadTest(unittest.TestCase):

    def test_the_client_thread_and_the_audio_loop_race_free(self):
        """An over heard and answered while reporting, under
        ThreadSanitizer: the events cross from the audio loop to the client
        thread, and the rig (-r 1, whose frequency is read by the rig watch
        thread) is keyed from the audio loop meanwhile."""
        binary = h.sanitizer_station("thread", "KESTREL_TSAN")
        suppressions = os.path.join(h.HERE, "kestrel_tsan.supp")
        saved = {name: os.environ.get(name) for name in ("KESTREL", "TSAN_OPTIONS")}
        os.environ["KESTREL"] = binary
        os.environ["TSAN_OPTIONS"] = "halt_on_error=1 exitcode=66 report_signal_unsafe=0 suppressions=" + suppressions
        audio = make_signal("700D", text=r"de G4ABC M17\r", seconds=8)
        try:
            with ReporterServer() as server:
                over = run_over(audio, reporter_args(server), until=(DONE, "state: Rx Idle"))
                first = server.events()
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
        self.assertNotIn("ThreadSanitizer", over.stderr, over.stderr[-6000:])
        self.assertIn(("tx_report", {"mode": "700D", "transmitting": True}), first)

    def test_spots_as_heard_and_a_flood_race_free(self):
        """Under ThreadSanitizer: a caller whose callsign decodes again and
        again (spotted from the audio loop as it decodes) while the client
        thread leaves a flooding server and backs off; the server is named
        localhost, a name the client thread resolves (and races the
        addresses of, when it has several)."""
        binary = h.sanitizer_station("thread", "KESTREL_TSAN")
        suppressions = os.path.join(h.HERE, "kestrel_tsan.supp")
        saved = {name: os.environ.get(name) for name in ("KESTREL", "TSAN_OPTIONS")}
        os.environ["KESTREL"] = binary
        os.environ["TSAN_OPTIONS"] = "halt_on_error=1 exitcode=66 report_signal_unsafe=0 suppressions=" + suppressions
        audio = make_signal("700D", callsign="VK5ABC", seconds=14)
        try:
            with ReporterServer("--flood") as server:
                args = ["--freedvreporter", "localhost:%d" % server.port, "--freedvplain", "--gridsquare", "PF95ga",
                        "--frequency", "14236000"]
                over = run_over(audio, args,
                                until=("RX callsign: VK5ABC", "state: Rx Idle"), ticks=8)
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
        self.assertNotIn("ThreadSanitizer", over.stderr, over.stderr[-6000:])
        self.assertIn("the server sent more than the station reads", over.stderr)


if __name__ == "__main__":
    unittest.main()
