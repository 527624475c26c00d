#!/usr/bin/env python3
"""What a failing FreeDV Reporter service costs the station and the service:
for each way of failing (nothing listening, accept and close, plain and TLS, a hang-up at TCP,
silent after the WebSocket handshake, a socket.io refusal, a flood of tiny
frames) it runs the station against tests/e2e/reporter_server.py for a
while and prints the connections the server took, the station's Reporter
lines, the gaps between attempts and the CPU time the station used (the
flood's cost is the Reporter thread's). With --outage it also measures how
long after a 20 s outage of a good server the station reports again, and
with --spots when a reliable-text caller's spots go out in each mode.

Run inside a private network namespace, as the e2e tests are:
  unshare -n -m sh -c 'ip link set lo up; mount -t tmpfs none /tmp;
    KESTREL=build/kestrel KESTREL_TOOLS=build/tests/tools python3 scripts/reporter_faults.py'"""

import argparse
import os
import re
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "e2e"))

import harness as h  # noqa: E402
from test_overs import make_signal  # noqa: E402
from test_reporter import ReporterServer, UdpCatcher, make_certificates, reporter_args  # noqa: E402


def cpu_seconds(pid):
    """CPU seconds of the process's busiest thread and of the whole."""
    tick = os.sysconf("SC_CLK_TCK")
    busiest, total = 0.0, 0.0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        used = (int(fields[11]) + int(fields[12])) / tick
        busiest = max(busiest, used)
        total += used
    return busiest, total


def run(kind, flags, seconds, env_extra=None, plain=True):
    with ReporterServer(*flags) as server, h.SimRadio(rx_fifo=True) as radio:
        radio.feeder()
        env = radio.env(**(env_extra or {}))
        if kind == "nothing listening":
            server.kill()
        with h.Station(["--dev", str(radio.device_index()), "-u", "0", "-i", "--frequency", "7177000"]
                       + reporter_args(server, plain=plain), env=env, radio=radio, port_lock=False) as st:
            time.sleep(seconds)
            busiest, total = cpu_seconds(st.proc.pid)
            st.interrupt()
            st.wait(30)
        err = st.stderr_text
        accepts = [r["t"] for r in server.records("accept")] or [r["t"] for r in server.records("connect")]
    lines = re.findall(r"^Reporter: .*$", err, re.M)
    gaps = ["%.1f" % (b - a) for a, b in zip(accepts, accepts[1:])]
    print("%-28s connections %3d  Reporter lines %3d  busiest thread %.1f s, process %.1f s of CPU in %d s"
          % (kind, len(accepts), len(lines), busiest, total, seconds))
    if gaps:
        print("    gaps: %s" % " ".join(gaps))
    for line in lines[:4]:
        print("    " + line)


def outage(seconds):
    port = h.free_port()
    server = ReporterServer(port=port)
    with h.SimRadio(rx_fifo=True) as radio, server:
        radio.feeder()
        with h.Station(["--dev", str(radio.device_index()), "-u", "0", "-i", "--frequency", "7177000"]
                       + reporter_args(server), radio=radio, port_lock=False) as st:
            server.wait_for(lambda s: len(s.records("connect")) == 1)
            server.kill()
            time.sleep(seconds)
            server.start()
            back = time.time()
            server.wait_for(lambda s: len(s.records("connect")) == 2, timeout=120)
            print("after a %d s outage the station reported again %.1f s after the server's return"
                  % (seconds, server.records("connect")[1]["t"] - back))
            st.interrupt()
            st.wait(30)


def spots(mode, seconds):
    """One over of a reliable-text caller, fed at the card's pace: when the
    spots reach the service after the over's start, and the datagrams."""
    catcher = UdpCatcher()
    audio = make_signal(mode, callsign="VK5ABC", seconds=seconds) + h.silence(4.0)
    with ReporterServer() as server, h.SimRadio(rx_fifo=True) as radio:
        with h.Station(["--dev", str(radio.device_index()), "-u", "0", "-i", "-m", mode, "--frequency", "14236000",
                        "--broadcastaddress", "127.0.0.1:%d" % catcher.port] + reporter_args(server),
                       radio=radio, port_lock=False) as st:
            st.wait_stderr("Reporter: reporting to")
            began = time.time()
            radio.feeder(audio)
            time.sleep(seconds + 8)
            st.interrupt()
            st.wait(30)
        times = ["%.1f" % (r["t"] - began) for r in server.records("event") if r["name"] == "rx_report"]
    print("%s, %d s over: %d rx_report at %s s after its start (the card's pipe holds up to 5 s ahead), "
          "%d datagrams" % (mode, seconds, len(times), " ".join(times), len(catcher.datagrams())))
    catcher.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=40)
    parser.add_argument("--only", help="run only the kinds whose name holds this")
    parser.add_argument("--outage", action="store_true")
    parser.add_argument("--spots", action="store_true", help="spots per 14 s and 40 s over in each mode")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kestrel-certs-") as d:
        files = make_certificates(d)
        tls = ["--tls", files["good.pem"], files["good.key"]]
        ca = {"KESTREL_REPORTER_CA": files["ca.pem"]}
        kinds = [
            ("nothing listening", [], None, True),
            ("accept and close", ["--close"], None, True),
            ("accept and close, TLS", ["--close"] + tls, ca, False),
            ("TCP hang-up", ["--hangup"], None, True),
            ("TCP hang-up, TLS", ["--hangup"] + tls, ca, False),
            ("silent after the handshake", ["--mute"], None, True),
            ("refused after the connect", ["--refuse"], None, True),
            ("a flood of tiny frames", ["--flood"], None, True),
            ("TLS to a plain server", [], ca, False),
            ("plain to a TLS server", tls, ca, True),
        ]
        for kind, flags, env, plain in kinds:
            if args.only and args.only not in kind:
                continue
            run(kind, flags, args.seconds, env, plain)
    if args.outage:
        outage(20)
    if args.spots:
        for mode in ("700D", "700E", "1600"):
            for seconds in (14, 40):
                spots(mode, seconds)


if __name__ == "__main__":
    main()
