"""The soak test's driver, run inside the booted container (python3 of the
container's root, standard library only).  It stands in for the world around
the installed station: a TS-2000 on a socat pty answering CAT, a capture FIFO
fed at real time with silence and callers' overs, a playback FIFO drained at
real time, a recording tmpfs.  It calls, injects faults by kind in turn (the
station killed mid-answer, the CAT port hung up, the capture FIFO removed
with its writer gone, the recording disk filled), and after each checks that
PTT was released and the service came back.  It writes what it saw to
result.json and powers the container off.

Settings come from /etc/soak.json: {"seconds": S, "out": DIR}."""

import json
import os
import select
import signal
import subprocess
import threading
import time

STATE = "/var/lib/kestrel"
RX = STATE + "/rx.raw"
TX = STATE + "/tx.raw"
REC = STATE + "/rec"
TTY = "/run/kestrel-tty"
RIG = "/run/kestrel-rig"
GPIO = "/run/host-sysclass/gpio/gpio17/value"
SOAK = "/var/lib/soak"
BLOCK = 7680 * 4          # 0.16 s of 48 kHz stereo S16_LE
RATE = 48000 * 4

with open("/etc/soak.json") as f:
    SETTINGS = json.load(f)


def now():
    return time.monotonic()


def sh(*argv):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT).stdout.decode(errors="replace")


class Rig(threading.Thread):
    """A Kenwood TS-2000 behind socat: the station's end is TTY. hang_up()
    kills socat (the line goes away) and makes a new pair a second later."""

    ANSWERS = {b"ID": b"ID019;", b"PS": b"PS1;", b"AI": b"AI0;",
               b"IF": b"IF00014074000     +000000000002000000 ;",
               b"FA": b"FA00014074000;", b"FB": b"FB00014074000;"}

    def __init__(self):
        super().__init__(daemon=True)
        self.ptt = "RX"
        self.events = []          # (time, "TX"|"RX")
        self.lock = threading.Lock()
        self.socat = None
        self.fd = None
        self._start_pair()

    def _start_pair(self):
        for p in (TTY, RIG):
            if os.path.lexists(p):
                os.unlink(p)
        self.socat = subprocess.Popen(
            ["socat", "pty,raw,echo=0,link=%s,user=kestrel,group=dialout,mode=660" % TTY,
             "pty,raw,echo=0,link=%s" % RIG], stdin=subprocess.DEVNULL)
        while not (os.path.exists(TTY) and os.path.exists(RIG)):
            time.sleep(0.05)
        self.fd = os.open(RIG, os.O_RDWR | os.O_NOCTTY)

    def hang_up(self):
        with self.lock:
            os.kill(self.socat.pid, signal.SIGKILL)
            self.socat.wait()
            os.close(self.fd)
            self.fd = None
        time.sleep(1.0)
        with self.lock:
            self._start_pair()

    def run(self):
        buf = b""
        while True:
            with self.lock:
                fd = self.fd
            if fd is None:
                time.sleep(0.05)
                continue
            try:
                r, _, _ = select.select([fd], [], [], 0.1)
                if not r:
                    continue
                buf += os.read(fd, 4096)
            except OSError:
                time.sleep(0.05)
                continue
            while b";" in buf:
                cmd, buf = buf.split(b";", 1)
                cmd = cmd.strip(b"\x00\r\n ")
                if cmd in (b"TX", b"RX"):
                    self.ptt = cmd.decode()
                    self.events.append((now(), self.ptt))
                elif cmd in self.ANSWERS:
                    try:
                        os.write(fd, self.ANSWERS[cmd])
                    except OSError:
                        pass


class Capture(threading.Thread):
    """The capture FIFO, written at real time: silence, or an over when one
    is queued. remove() closes it (the writer is gone), unlinks it and makes
    a new one a second later."""

    def __init__(self):
        super().__init__(daemon=True)
        self.queue = []
        self.lock = threading.Lock()
        self.removing = threading.Event()
        self.sent = []            # (start, end) of each over actually written
        self._make()

    def _make(self):
        if os.path.lexists(RX):
            os.unlink(RX)
        os.mkfifo(RX, 0o660)
        sh("chown", "kestrel:kestrel", RX)

    def send(self, data):
        done = threading.Event()
        with self.lock:
            self.queue.append((data, done))
        return done

    def remove(self):
        self.removing.set()

    def run(self):
        silence = bytes(BLOCK)
        while True:
            try:
                fd = os.open(RX, os.O_WRONLY)
            except OSError:
                time.sleep(0.1)
                continue
            deadline = now()
            current = None
            try:
                while not self.removing.is_set():
                    if current is None:
                        with self.lock:
                            if self.queue:
                                data, done = self.queue.pop(0)
                                current = [data, 0, done, now()]
                    if current is not None:
                        data, pos, done, started = current
                        chunk = data[pos:pos + BLOCK]
                        chunk += bytes(BLOCK - len(chunk))
                        current[1] = pos + BLOCK
                    else:
                        chunk = silence
                    os.write(fd, chunk)
                    if current is not None and current[1] >= len(current[0]):
                        self.sent.append((current[3], now()))
                        current[2].set()
                        current = None
                    deadline += BLOCK / RATE
                    # a station that stopped reading (transmitting) is not
                    # caught up with a burst afterwards
                    if deadline < now() - 1.0:
                        deadline = now()
                    time.sleep(max(0.0, deadline - now()))
            except BrokenPipeError:
                pass
            finally:
                os.close(fd)
            if current is not None:
                current[2].set()
            if self.removing.is_set():
                os.unlink(RX)
                time.sleep(1.0)
                self._make()
                self.removing.clear()


class Playback(threading.Thread):
    """Drains the playback FIFO at real time, as a card plays."""

    def __init__(self):
        super().__init__(daemon=True)
        if os.path.lexists(TX):
            os.unlink(TX)
        os.mkfifo(TX, 0o660)
        sh("chown", "kestrel:kestrel", TX)

    def run(self):
        while True:
            fd = os.open(TX, os.O_RDONLY)
            start = now()
            got = 0
            while True:
                data = os.read(fd, BLOCK)
                if not data:
                    break
                got += len(data)
                time.sleep(max(0.0, start + got / RATE - now()))
            os.close(fd)


def journal():
    return sh("journalctl", "-b", "-u", "kestrel", "-o", "cat", "--no-pager")


def main_pid():
    out = sh("systemctl", "show", "kestrel", "-p", "MainPID", "--value").strip()
    return int(out or 0)


def gpio_value():
    try:
        with open(GPIO) as f:
            return f.read().strip()
    except OSError:
        return "?"


class Soak:
    def __init__(self):
        self.rig = Rig()
        self.capture = Capture()
        self.playback = Playback()
        self.faults = []
        self.overs = []
        self.samples = []
        self.starts = 0
        self.t0 = now()
        with open(SOAK + "/over-trig.raw", "rb") as f:
            self.triggered = f.read()
        with open(SOAK + "/over-plain.raw", "rb") as f:
            self.plain = f.read()

    def up_count(self):
        return journal().count(" Entering Main loop")

    def wait_up(self, timeout=90):
        """Waits for a new start of the main loop; returns seconds taken or None."""
        start = now()
        while now() - start < timeout:
            n = self.up_count()
            if n > self.starts and sh("systemctl", "is-active", "kestrel").strip() == "active":
                self.starts = n
                return now() - start
            time.sleep(0.2)
        return None

    def released(self, since, timeout=20):
        """Seconds from `since` until the rig is on receive and the GPIO
        line at 0 (None if not within timeout)."""
        while now() - since < timeout:
            if self.rig.ptt == "RX" and gpio_value() == "0":
                return now() - since
            time.sleep(0.02)
        return None

    def lost_count(self):
        return journal().count(" lost: ")

    def wait_lost(self, since, before, timeout=20):
        """Seconds from `since` until the station has said it lost a means
        and its process has ended, with PTT released (None if not)."""
        while now() - since < timeout:
            if self.lost_count() > before and main_pid() == 0:
                if self.rig.ptt == "RX" and gpio_value() == "0":
                    return now() - since
            time.sleep(0.05)
        return None

    def sample(self):
        pid = main_pid()
        if pid <= 0:
            return
        try:
            with open("/proc/%d/status" % pid) as f:
                rss = int(next(l for l in f if l.startswith("VmRSS:")).split()[1])
            fds = len(os.listdir("/proc/%d/fd" % pid))
        except (OSError, StopIteration):
            return
        self.samples.append({"t": round(now() - self.t0, 1), "rss_kb": rss, "fds": fds})

    def call(self, triggered, fault=None):
        """One over; returns its record. fault() runs once the answer is keyed."""
        before = len(self.rig.events)
        starts = self.starts
        start = now()
        self.capture.send(self.triggered if triggered else self.plain).wait(60)
        end = now()
        answered = False
        deadline = end + (12 if triggered else 8)
        while now() < deadline:
            if any(e[1] == "TX" for e in self.rig.events[before:]):
                answered = True
                break
            time.sleep(0.05)
        if answered and fault is not None:
            fault()
        elif answered:
            # the answer ends before the next call
            while now() < end + 60 and self.rig.ptt == "TX":
                time.sleep(0.1)
        up = self.up_count() == starts and sh("systemctl", "is-active", "kestrel").strip() == "active"
        rec = {"t": round(start - self.t0, 1), "triggered": triggered, "answered": answered,
               "up": up or fault is not None}
        self.overs.append(rec)
        self.sample()
        return rec

    def fault(self, kind):
        rec = {"kind": kind, "t": round(now() - self.t0, 1)}
        if kind == "kill":
            # mid-answer: the service's release after the process lowers PTT
            def kill():
                rec["keyed"] = self.rig.ptt == "TX" and gpio_value() == "1"
                t = now()
                sh("systemctl", "kill", "-s", "SIGKILL", "kestrel")
                rec["release_s"] = self.released(t)
                rec["t_fault"] = t
            self.call(True, fault=kill)
            t = rec.pop("t_fault")
        elif kind == "hangup":
            before = self.lost_count()
            t = now()
            threading.Thread(target=self.rig.hang_up, daemon=True).start()
            rec["release_s"] = self.wait_lost(t, before)
        elif kind == "capture":
            before = self.lost_count()
            t = now()
            self.capture.remove()
            rec["release_s"] = self.wait_lost(t, before)
        elif kind == "disk":
            t = now()
            fd = os.open(REC + "/fill", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            try:
                while os.write(fd, bytes(1 << 16)) > 0:
                    pass
            except OSError:
                pass
            os.close(fd)
            over = self.call(True)
            rec["answered_while_full"] = over["answered"]
            os.unlink(REC + "/fill")
            rec["release_s"] = self.released(now())
            rec["restart_s"] = 0.0
            rec["stayed_up"] = self.up_count() == self.starts
            self.faults.append(rec)
            return
        took = self.wait_up()
        rec["restart_s"] = None if took is None else round(now() - t, 2)
        if rec.get("release_s") is not None:
            rec["release_s"] = round(rec["release_s"], 3)
        self.faults.append(rec)

    def run(self):
        os.makedirs(REC, exist_ok=True)
        sh("mount", "-t", "tmpfs", "-o", "size=16m,mode=0755", "tmpfs", REC)
        sh("chown", "kestrel:kestrel", REC)
        for t in (self.rig, self.capture, self.playback):
            t.start()
        sh("systemctl", "start", "kestrel")
        first = self.wait_up(120)
        kinds = ["kill", "hangup", "capture", "disk"]
        i = 0
        ok = first is not None
        while ok and (now() - self.t0 < SETTINGS["seconds"] or i < len(kinds)):
            self.call(True)
            self.call(False)
            self.fault(kinds[i % len(kinds)])
            i += 1
            ok = self.faults[-1].get("restart_s") is not None
            self.write_result(first)
        self.write_result(first)

    def write_result(self, first):
        self.sample()
        text = journal()
        duration = now() - self.t0
        result = {"first_start_s": first, "duration_s": round(duration, 1), "faults": self.faults,
                  "overs": self.overs, "samples": self.samples,
                  "journal_lines": text.count("\n"),
                  "journal_lines_per_hour": round(text.count("\n") * 3600.0 / duration),
                  "journal_tail": text[-4000:]}
        with open(SETTINGS["out"] + "/result.json.new", "w") as f:
            json.dump(result, f, indent=1)
        os.rename(SETTINGS["out"] + "/result.json.new", SETTINGS["out"] + "/result.json")


if __name__ == "__main__":
    os.makedirs(SETTINGS["out"], exist_ok=True)
    try:
        Soak().run()
    finally:
        sh("systemctl", "stop", "kestrel")
        with open(SETTINGS["out"] + "/journal", "w") as f:
            f.write(journal())
        with open(SETTINGS["out"] + "/finished", "w") as f:
            f.write("done\n")
        sh("systemctl", "poweroff")
