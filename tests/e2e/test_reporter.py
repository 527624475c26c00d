"""FreeDV Reporter: the station spots itself and the callers it hears on a
socket.io server run here on 127.0.0.1 (Debian's python-socketio): the auth
fields, the events of heard overs and an answer in order, its state sent
again after a reconnect to a server killed and started again, a server that
accepts and never answers (the loop keeps the card's pace), garbage frames
among good ones, and the client thread beside the audio loop under
ThreadSanitizer."""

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
        self.dir = tempfile.mkdtemp(prefix="kestrel-reporter-")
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


def reporter_args(server, *more):
    return ["--freedvreporter", "127.0.0.1:%d" % server.port, "--gridsquare", "PF95ga"] + list(more)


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
            "role": "report", "callsign": CALL, "grid_square": "PF95ga", "version": "Kestrel 0.1.0",
            "os": "Linux", "rx_only": False, "protocol_version": 2})
        names = [name for name, _ in events]
        self.assertEqual(names, ["freq_change", "message_update", "rx_report", "tx_report", "tx_report",
                                 "rx_report"], events)
        self.assertEqual(events[0][1], {"freq": 145000000})
        self.assertEqual(events[1][1], {"message": message})
        report = re.search(r"^TX txtMsg: SNR: (-?\d+\.\d) ", over.stderr, re.M)
        self.assertEqual(events[2][1], {"callsign": "G4ABC", "mode": "700D",
                                        "snr": round(float(report.group(1)))})
        self.assertEqual(events[3][1], {"mode": "700D", "transmitting": True})
        self.assertEqual(events[4][1], {"mode": "700D", "transmitting": False})
        self.assertEqual(events[5][1]["callsign"], "VK5ABC")
        self.assertIsInstance(events[5][1]["snr"], int)
        self.assertEqual(len(re.findall(r"^Reporter: ", over.stderr, re.M)), 1, over.stderr)

    def test_a_server_down_then_killed_and_restarted(self):
        """Nothing listens at first: one line, and the station runs on; the
        server comes up and the station reports; it is killed: one line; it
        is started again on the same port: the station connects again and
        sends its state again."""
        port = h.free_port()
        with h.SimRadio(rx_fifo=True) as radio, contextlib.ExitStack() as stack:
            radio.feeder()
            server = ReporterServer(port=port)
            st = stack.enter_context(h.Station(["--dev", str(radio.device_index()), "-u", "0", "-v", "-i",
                                                "--frequency", "7177000"] + reporter_args(server),
                                               radio=radio, port_lock=False))
            st.wait_stderr("Reporter: cannot report to 127.0.0.1:%d" % port)
            stack.enter_context(server)
            st.wait_stderr("Reporter: reporting to 127.0.0.1:%d as PARROT" % port, timeout=40)
            server.wait_for(lambda s: len(s.events()) == 2)
            server.kill()
            st.wait_stderr("Reporter: connection to 127.0.0.1:%d lost" % port)
            time.sleep(3)
            server.start()
            server.wait_for(lambda s: len(s.records("connect")) == 2, timeout=90)
            server.wait_for(lambda s: len(s.events()) == 4)
            st.interrupt()
            self.assertEqual(st.wait(), 0)
            err = st.stderr_text
            events = server.events()
        self.assertEqual([name for name, _ in events], ["freq_change", "message_update"] * 2)
        self.assertEqual(events[0], events[2])
        self.assertEqual(events[0][1], {"freq": 7177000})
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
                server.wait_for(lambda s: len(s.events()) == 2)
                st.interrupt()
                self.assertEqual(st.wait(), 0)
                err = st.stderr_text
        self.assertEqual(server.events()[0], ("freq_change", {"freq": 3625000}))
        self.assertEqual(len(re.findall(r"^Reporter: ignored a malformed frame from the server", err, re.M)), 1,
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
                            "--freedvreporter", "localhost:%d" % h.free_port()], env=env, radio=radio,
                           port_lock=False) as st:
                st.wait_stderr(TICK)
                time.sleep(1.0)
                asked = time.monotonic()
                st.interrupt()
                rc = st.wait(30)
                took = time.monotonic() - asked
        self.assertEqual(rc, 0, st.stderr_text[-3000:])
        self.assertLess(took, 10.0)


class ReporterThreadTest(unittest.TestCase):

    def test_the_client_thread_and_the_audio_loop_race_free(self):
        """An over heard and answered while reporting, under
        ThreadSanitizer: the events cross from the audio loop to the client
        thread."""
        binary = h.sanitizer_station("thread", "KESTREL_TSAN")
        suppressions = os.path.join(h.HERE, "kestrel_tsan.supp")
        saved = {name: os.environ.get(name) for name in ("KESTREL", "TSAN_OPTIONS")}
        os.environ["KESTREL"] = binary
        os.environ["TSAN_OPTIONS"] = "halt_on_error=1 exitcode=66 report_signal_unsafe=0 suppressions=" + suppressions
        audio = make_signal("700D", text=r"de G4ABC M17\r", seconds=8)
        try:
            with ReporterServer() as server:
                over = run_over(audio, reporter_args(server, "--frequency", "14236000"),
                                until=(DONE, "state: Rx Idle"))
                first = server.events()
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
        self.assertNotIn("ThreadSanitizer", over.stderr, over.stderr[-6000:])
        self.assertIn(("tx_report", {"mode": "700D", "transmitting": True}), first)


if __name__ == "__main__":
    unittest.main()
