"""A keying line that goes away under the running station: the far end of
its serial or CAT port (a socat pty pair standing in for a USB adapter or a
rig) is killed by the test.  The station runs as a service manager runs it,
a session leader without a terminal (setsid), where a terminal opened
without O_NOCTTY becomes the controlling one and its hang-up would arrive as
SIGHUP.  It must never take the port as its terminal, and a port that hangs
up is a lost means like a lost card: every other means released, one line,
status 1, in seconds."""

import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness as h
from test_keying import PTT_LINE, CatResponder, base_args, beacon

MAIN_LOOP = " Entering Main loop\n"


def setsid_wrap(argv):
    # The station's process is no group leader, so setsid(1) execs in place
    # and the pid stays the station's.
    return ["setsid"] + argv


def tty_nr(pid):
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    return int(stat[stat.rindex(")") + 2:].split()[4])


class SocatLine(h.Pty):
    """A pty pair made by socat: `path` is the station's end; the test reads
    and writes the other (so CatResponder can answer on it) and kills socat
    by its pid to hang the station's end up."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kestrel-line-")
        self.path = os.path.join(self.dir, "station")
        peer = os.path.join(self.dir, "peer")
        self.proc = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + self.path,
                                      "pty,raw,echo=0,link=" + peer],
                                     stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not (os.path.exists(self.path) and os.path.exists(peer)):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.kill()
                raise RuntimeError("socat made no pty pair")
            time.sleep(0.02)
        self.master = os.open(peer, os.O_RDWR | os.O_NOCTTY)
        self.slave = None

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()

    def close(self):
        self.kill()
        super().close()
        shutil.rmtree(self.dir, True)


class LineHangUpTest(unittest.TestCase):

    CASES = [  # name, keying options (the line is {}), what the line says
        ("serial RTS/DTR", ["-c", "{}"], "Serial port {} lost: hung up"),
        ("Hamlib TS-2000", ["-c", "{}", "-r", "2014"], "Hamlib rig port {} lost: hung up"),
    ]

    def test_hang_up_is_a_lost_line(self):
        # Mid-transmission (a 30 s beacon from start-up), keyed on the line
        # and, as root, on a GPIO line too, which must end at 0.
        for name, keying, what in self.CASES:
            with self.subTest(line=name), contextlib.ExitStack() as stack:
                radio = stack.enter_context(h.SimRadio(tx_fifo=True, tx_pace=True))
                line = stack.enter_context(SocatLine())
                stack.enter_context(CatResponder(line))
                gpio = stack.enter_context(h.GpioSandbox({"17": "file"})) if h.is_root() else None
                args = (base_args(*[a.format(line.path) for a in keying], "-t", "--txfilename", beacon(radio, 30))
                        + (["--rpigpio", "17"] if gpio else []))
                wrap = [setsid_wrap] + ([gpio.wrap] if gpio else [])
                with h.Station(args, radio=radio, port_lock=False, wrap=wrap) as st:
                    st.wait_stderr(MAIN_LOOP)
                    radio.wait_tx_bytes(48000 * 4)
                    self.assertEqual(os.getsid(st.pid), st.pid)
                    # the port is not the station's terminal
                    self.assertEqual(tty_nr(st.pid), 0)
                    line.kill()
                    start = time.monotonic()
                    rc = st.wait(20)
                    took = time.monotonic() - start
                err = st.stderr_text
                self.assertEqual(rc, 1, err[-3000:])
                self.assertNotIn("Shutting Down", err)
                self.assertTrue(err.endswith(what.format(line.path) + "; transmitter released, exiting\n"),
                                err[-2000:])
                self.assertEqual(err.count(" lost: "), 1)
                self.assertLess(took, 5.0)
                if "-r" in keying:
                    # PTT OFF was tried on the dead line
                    self.assertEqual(PTT_LINE.findall(st.stdout_text)[-2:], ["ON", "OFF"])
                if gpio:
                    self.assertEqual(gpio.all_writes()[-3:],
                                     [("gpio17/value", "1"), ("gpio17/value", "0"), ("unexport", "17")])

if __name__ == "__main__":
    unittest.main()
