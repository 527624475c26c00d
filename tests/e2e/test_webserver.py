"""The station's own web server (--httpport) on a running station that has
recorded and answered an over: both pages in Chromium at phone and desktop
width, with their links and the recordings the operator's page plays; every
other request refused (traversal, escaped or not, links planted among the
recordings, other files, other methods, huge headers); and 1000
connections, slow ones among them, while the station's passes go on at
their pace and its idents are keyed."""

import os
import re
import resource
import shutil
import socket
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import harness as h
from harness import phone
from test_overs import BEACON, CALL, DONE, device, make_signal
from test_phonepages import CALLER, RIG_MHZ, check_readable, keep_screenshot

CONSOLE_LINE = re.compile(r"^state: (\S+( \S+)*?) +peak:.*$", re.M)
SECRET = b"pcm.!default secret-of-the-station\n"


def get(url, **kw):
    """(status, body) of a GET; an HTTP error's status too."""
    try:
        with urllib.request.urlopen(url, timeout=10, **kw) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def whole_reply(data):
    """Whether data holds a reply's head and all the body its Content-Length
    names (the server keeps an HTTP/1.1 connection open after it)."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    m = re.search(rb"^content-length: *(\d+)\r?$", head, re.M | re.I)
    return m is not None and len(body) >= int(m.group(1))


def raw(port, request, source="127.0.0.1", timeout=10):
    """Sends request bytes as they are; returns the reply's status (None
    when the server closed without one) and the reply: what came until the
    server closed, the reply was whole or timeout seconds passed."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as s:
        try:
            s.sendall(request)
        except (BrokenPipeError, ConnectionResetError):
            pass
        data = b""
        try:
            while not whole_reply(data):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except (ConnectionResetError, socket.timeout):
            pass
    m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    return (int(m.group(1)) if m else None), data


class WebServerTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="kestrel-web-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch, True)
        # what a web server over the whole directory used to publish
        with open(os.path.join(cls.scratch, ".asoundrc"), "wb") as f:
            f.write(SECRET)
        cls.recdir = os.path.join(cls.scratch, "rec")
        os.mkdir(cls.recdir)
        cls.port = h.free_port()
        cls.radio = h.SimRadio(rx_fifo=True)
        cls.addClassCleanup(cls.radio.close)
        pty = h.Pty()
        cls.addClassCleanup(pty.close)
        # an over to answer, then silence at real pace; an ident after each
        # 10 ticks without a signal keeps the transmitter busy now and then
        over = make_signal("700D", text=r"de %s M17\r" % CALLER, seconds=16)
        cls.feeder = cls.radio.feeder(over + h.silence(600))
        cls.station = h.Station(["-v", "--dev", device(), "-u", "0", "--callsign", CALL, "-c", pty.path,
                                 "-r", "1", "-b", "10", "--txfilename", BEACON, "--wavefilewritepath", cls.recdir,
                                 "--httpport", str(cls.port)], radio=cls.radio)
        cls.addClassCleanup(cls.station.close)
        cls.lines = []  # (arrival time, state) of each status line
        cls.watching = True
        cls.watcher = threading.Thread(target=cls._watch, daemon=True)
        cls.watcher.start()
        cls.station.wait_stderr("Pages served at http://127.0.0.1:%d/" % cls.port)
        pos = cls.station.wait_stderr(DONE).end()
        cls.station.wait_stderr("state: Rx Idle", start=pos)
        cls.base = "http://127.0.0.1:%d" % cls.port
        cls.recordings = sorted(n for n in os.listdir(cls.recdir) if n.endswith(".wav"))
        # the over's picture, drawn after it, and the page written again with it
        cls.station.wait_stderr(re.compile(r"Spectrogram: .*_spectrum\.png \((\S+) ms of processor time\)"))
        deadline = time.monotonic() + 10
        while b"_spectrum.png" not in get(cls.base + "/overs.html")[1] and time.monotonic() < deadline:
            time.sleep(0.2)

    @classmethod
    def tearDownClass(cls):
        cls.watching = False
        cls.station.interrupt()
        rc = cls.station.wait()
        assert rc == 0, cls.station.stderr_text[-3000:]

    @classmethod
    def _watch(cls):
        seen = 0
        while cls.watching:
            found = CONSOLE_LINE.findall(cls.station.stderr_text)
            now = time.monotonic()
            for m in found[seen:]:
                cls.lines.append((now, m[0]))
            seen = len(found)
            time.sleep(0.01)

    def test_the_pages_in_a_browser_at_phone_and_desktop_width(self):
        self.assertEqual(len(self.recordings), 2, os.listdir(self.recdir))
        for device_name, device in (("phone", phone.PHONE), ("desktop", phone.DESKTOP)):
            browser = phone.Browser(os.path.join(self.scratch, "profile-" + device_name), device)
            self.addCleanup(browser.close)
            browser.open(self.base + "/")
            status = browser.measure()
            keep_screenshot(browser, "%s-status-served.png" % device_name)
            self.assertIn(self.base + "/overs.html", status["links"])
            # the link, followed as a reader would
            browser.evaluate("document.querySelector('nav a').click()")
            time.sleep(1.5)
            self.assertEqual(browser.evaluate("location.href"), self.base + "/overs.html")
            overs = browser.measure()
            keep_screenshot(browser, "%s-overs-served.png" % device_name)
            print("\n%s, served: status %r, overs %r" % (
                device_name, {k: status[k] for k in ("scrollWidth", "smallestText")},
                {k: overs[k] for k in ("scrollWidth", "smallestText")}))
            if device is phone.PHONE:
                check_readable(self, status, "served status page")
                check_readable(self, overs, "served operator's page")
            for seen in (status, overs):
                for shown in (CALL, RIG_MHZ, "700D", CALLER):
                    self.assertIn(shown, seen["text"])
            self.assertIn(self.base + "/", overs["links"])
            sources = browser.evaluate("Array.from(document.querySelectorAll('audio')).map(a => a.src)")
            self.assertEqual(sorted(s.rsplit("/", 1)[1] for s in sources), self.recordings)
            for src in sources:
                code, body = get(src)
                self.assertEqual(code, 200, src)
                with open(os.path.join(self.recdir, src.rsplit("/", 1)[1]), "rb") as f:
                    self.assertEqual(body, f.read())
            # the over's spectrogram, served and shown
            pictures = [i for i in overs["images"] if i[0].endswith("_spectrum.png")]
            self.assertEqual(len(pictures), 1, overs["images"])
            self.assertTrue(pictures[0][0].startswith(self.base + "/recordings/"), pictures)
            self.assertGreater(pictures[0][1], 100, "the picture did not load")
            # the player plays it (the browser fetched and decoded the WAV)
            duration = browser.evaluate("new Promise(r => { const a = document.querySelector('audio'); "
                                        "a.preload = 'auto'; a.onloadedmetadata = () => r(a.duration); "
                                        "a.onerror = () => r(-1); a.load(); })")
            self.assertGreater(duration, 1.0)

    def test_nothing_else_is_served(self):
        name = self.recordings[0]
        real = os.path.join(self.recdir, name)
        aside = real + ".aside"
        cases = [
            ("a file beside the recordings", b"GET /.asoundrc HTTP/1.1\r\nHost: x\r\n\r\n", {404}),
            ("a listing", b"GET /recordings/ HTTP/1.1\r\nHost: x\r\n\r\n", {404}),
            ("traversal", b"GET /recordings/../.asoundrc HTTP/1.1\r\nHost: x\r\n\r\n", {404}),
            ("escaped traversal", b"GET /recordings/%2e%2e%2f.asoundrc HTTP/1.1\r\nHost: x\r\n\r\n", {404}),
            ("escaped slash", b"GET /recordings/..%2F..%2F..%2Fetc%2Fpasswd HTTP/1.1\r\nHost: x\r\n\r\n", {404}),
            ("double escape", b"GET /recordings/%252e%252e%252f.asoundrc HTTP/1.1\r\nHost: x\r\n\r\n", {404}),
            ("NUL in the name", ("GET /recordings/%s%%00.txt HTTP/1.1\r\nHost: x\r\n\r\n" % name).encode(),
             {404}),
            ("absolute path", b"GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", {404}),
            ("absolute URI", b"GET http://x/../.asoundrc HTTP/1.1\r\nHost: x\r\n\r\n", {400, 404}),
            ("another recording's name", b"GET /recordings/overs.csv HTTP/1.1\r\nHost: x\r\n\r\n", {404}),
            ("a POST", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", {405}),
            ("a PUT", ("PUT /recordings/%s HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" % name).encode(),
             {405}),
            ("a huge header", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 200000 + b"\r\n\r\n",
             {413, 431, None}),
            ("many headers", b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-A: b\r\n" * 20000 + b"\r\n",
             {413, 431, None}),
            ("a huge URL", b"GET /" + b"a" * 100000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", {413, 414, 431, None}),
            ("not HTTP", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 500, {400, None}),
        ]
        for label, request, allowed in cases:
            with self.subTest(label):
                code, reply = raw(self.port, request)
                self.assertIn(code, allowed, reply[:300])
                self.assertNotIn(b"secret-of-the-station", reply)
                self.assertNotIn(b"root:", reply)
        # links planted where a recording is: to a file outside, and a hard link
        os.rename(real, aside)
        try:
            for label, plant in (("symbolic link", os.symlink), ("hard link", os.link)):
                with self.subTest(label):
                    plant(os.path.join(self.scratch, ".asoundrc"), real)
                    try:
                        code, body = get(self.base + "/recordings/" + name)
                        self.assertEqual(code, 404)
                        self.assertNotIn(b"secret-of-the-station", body)
                    finally:
                        os.unlink(real)
            # a directory linked in place of the recordings' directory's file
            with self.subTest("a directory"):
                os.mkdir(real)
                try:
                    self.assertEqual(get(self.base + "/recordings/" + name)[0], 404)
                finally:
                    os.rmdir(real)
        finally:
            os.rename(aside, real)
        self.assertEqual(get(self.base + "/recordings/" + name)[0], 200)

    def test_a_thousand_connections_hold_up_neither_the_passes_nor_the_keying(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), max(hard, 4096)))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

        def pass_gaps(since, until):
            times = [t for t, _ in self.lines if since <= t <= until]
            return [b - a for a, b in zip(times, times[1:])]

        quiet_from = time.monotonic()
        time.sleep(12)
        quiet = pass_gaps(quiet_from, time.monotonic())

        flood, stop = [], threading.Event()
        # from 64 addresses (16 a piece), half of them idle, half sending a
        # request one byte a second (slow clients), the others refused
        for i in range(1000):
            s = socket.socket()
            s.setblocking(False)
            s.bind(("127.0.0.%d" % (10 + i % 64), 0))
            s.connect_ex(("127.0.0.1", self.port))
            flood.append(s)

        def dribble():
            request = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100
            for k in range(len(request)):
                if stop.is_set():
                    return
                for s in flood[1::2]:
                    try:
                        s.send(request[k:k + 1])
                    except OSError:
                        pass
                time.sleep(1)

        slow = threading.Thread(target=dribble, daemon=True)
        flood_from = time.monotonic()
        slow.start()
        try:
            time.sleep(30)
            during_until = time.monotonic()
            states = [s for t, s in self.lines if flood_from <= t <= during_until]
            # a client of its own meanwhile: answered when the flood leaves
            # it a place (its 64 are held by the slow clients), said below
            started = time.monotonic()
            try:
                code, _ = raw(self.port, b"GET / HTTP/1.0\r\n\r\n", source="127.0.0.2", timeout=5)
            except OSError:
                code = "refused"
            answered_in = time.monotonic() - started
        finally:
            stop.set()
            slow.join(5)
            for s in flood:
                s.close()
        during = pass_gaps(flood_from, during_until)
        print("\npasses: %d ticks quiet, gaps %.3f..%.3f s (mean %.3f); %d ticks under 1000 connections, "
              "gaps %.3f..%.3f s (mean %.3f); states then %s; a fresh client: %s in %.2f s"
              % (len(quiet) + 1, min(quiet), max(quiet), sum(quiet) / len(quiet), len(during) + 1,
                 min(during), max(during), sum(during) / len(during), sorted(set(states)), code, answered_in))
        # once a second of audio, the card's pace: the loop is not held up
        self.assertGreaterEqual(len(during), 25)
        self.assertLess(max(during), 2.0)
        self.assertIn("Tx", states, "no ident was sent while the server was flooded")
        self.assertIn("Rx Idle", states)
        # and once they are gone, the pages are there again at once
        deadline = time.monotonic() + 3
        while get(self.base + "/")[0] != 200:
            self.assertLess(time.monotonic(), deadline, "the server did not recover")
            time.sleep(0.5)
        self.assertTrue(self.station.alive())


class PortTakenTest(unittest.TestCase):
    def test_a_port_in_use_ends_the_start_up_with_one_line(self):
        with socket.socket() as taken, h.SimRadio(rx_fifo=True) as radio:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            radio.feeder(h.silence(30))
            station = h.Station(["--dev", device(), "-u", "0", "--httpport", str(port)], radio=radio)
            self.addCleanup(station.close)
            self.assertEqual(station.wait(), 1, station.stderr_text[-2000:])
            self.assertIn("\nCouldn't serve the pages on 127.0.0.1 port %d (Address already in use)\n" % port,
                          station.stderr_text)


if __name__ == "__main__":
    unittest.main()
