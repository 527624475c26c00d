"""The once-a-second status outputs of the running station on the simulated
radio: the HTML status page (its bytes after the first tick, a received text
message with markup written as character entities, a page path that cannot
be opened, the page in a real browser) and the alive indicator on the sysfs
GPIO paths, seen write by write."""

import html.parser
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

import harness as h

# The page's start (it reloads every 2 s) and its foot: the status line
# after the facts a reader takes in at a glance.
HEAD = '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta http-equiv="refresh" content="2">\n'
LINE_START = '<p class="line">'
TAIL = "</p>\n</body>\n</html>\n"
ASCTIME = "%a %b %e %H:%M:%S %Y"
PAGE_LINE = re.compile(
    r"(?P<time>[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4})"
    r": state: (?P<state>Rx Idle|Rx Maybe Sync|Rx Sync|Rx Maybe UnSync|Tx) peak: (?P<peak>-?[0-9]+)"
    r" sync: (?P<sync>[0-9]+) SNR: (?P<snr>-?[0-9]+\.[0-9]) triggered: (?P<triggered>[01])"
    r" recordany: (?P<recordany>[01]) txtMsg: (?P<txt>[^\n]*)\n")
CONSOLE_LINE = re.compile(r"^state: .*rcd: [01]$", re.M)

# The over of the text-message tests: markup that a browser would otherwise
# take for a bold element, and an ampersand.
MARKUP_TEXT = "<b>M17</b> & co\r"
MARKUP_ENTITIES = "&lt;b&gt;M17&lt;/b&gt; &amp; co\r"
OVER_SECONDS = 20


def read_page(path):
    """The page's text, or None while it is missing or being rewritten."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
    except FileNotFoundError:
        return None
    if not (text.startswith(HEAD) and text.endswith(TAIL)):
        return None
    return text


def status_line(text):
    """The page's status line: from its paragraph's start to the tail."""
    return text[text.rindex(LINE_START) + len(LINE_START):len(text) - len(TAIL)]


def page_fields(text, test):
    """Checks the page ends with exactly one status line and the tail;
    returns the line's fields."""
    test.assertEqual(text.count(LINE_START), 1, text)
    body = status_line(text)
    m = PAGE_LINE.fullmatch(body)
    test.assertIsNotNone(m, "page body is not one status line: %r" % body)
    return m.groupdict()


def check_asctime(test, text, earliest, latest):
    """The time is local time as asctime writes it, within [earliest, latest]."""
    stamp = time.mktime(time.strptime(text, "%a %b %d %H:%M:%S %Y"))
    test.assertEqual(time.strftime(ASCTIME, time.localtime(stamp)), text)
    test.assertTrue(int(earliest) <= stamp <= latest + 1,
                    "page time %s outside the run (%s .. %s)"
                    % (text, time.ctime(earliest), time.ctime(latest)))


def wait_page(path, station, predicate, timeout=h.DEFAULT_TIMEOUT):
    """Polls the page until a complete one satisfies predicate; returns it."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        text = read_page(path)
        if text is not None:
            last = text
            if predicate(text):
                return text
        if not station.alive():
            break
        time.sleep(0.02)
    raise AssertionError("no page as wanted after %.0f s; last complete page: %r\n--- stderr tail:\n%s"
                         % (timeout, last, station.stderr_text[-3000:]))


def stop(test, station):
    station.interrupt()
    test.assertEqual(station.wait(), 0, station.stderr_text[-3000:])


def chromium_path():
    return shutil.which("chromium") or shutil.which("chromium-browser")


def chromium_run(browser, profile, extra, url):
    """One headless Chromium run with the flags for this closed network, in
    a session of its own so that a hung run is ended with all its helpers."""
    argv = [browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        argv.append("--no-sandbox")  # Chromium refuses to start as root without it
    proc = subprocess.Popen(argv + extra + [url], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise
    return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


class DomText(html.parser.HTMLParser):
    """Element names and text of a serialised DOM (entities decoded)."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags = []
        self.text = ""

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)

    def handle_data(self, data):
        self.text += data


def png_pixels(path):
    """(width, height, rows of RGB(A) tuples) of an 8-bit truecolour PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, ihdr = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = ihdr
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("PNG layout not handled: depth %d colour %d interlace %d"
                         % (depth, colour, interlace))
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, bpp)])
        prev = line
    return width, height, rows


class StationCase(unittest.TestCase):
    """Stations run with -u 0 but still send their reports to 127.0.0.1:21234,
    where another test may be catching reports: as root each station gets a
    network namespace of its own, otherwise it holds the port lock."""

    def radio_and_dir(self, **radio_args):
        radio = h.SimRadio(**radio_args)
        self.addCleanup(radio.close)
        scratch = tempfile.mkdtemp(prefix="kestrel-status-")
        self.addCleanup(shutil.rmtree, scratch, True)
        return radio, scratch

    def start(self, radio, args, **kw):
        station = h.Station(["-u", "0", "--dev", str(radio.device_index())] + args,
                            radio=radio, netns=h.is_root(), **kw)
        self.addCleanup(station.close)
        return station


class StatusPageTest(StationCase):
    def test_first_tick_writes_head_one_line_and_tail(self):
        radio, scratch = self.radio_and_dir(rx_fifo=True)
        page = os.path.join(scratch, "status.html")
        radio.feeder(b"")  # silence at real pace: one tick a second
        started = time.time()
        station = self.start(radio, ["-v", "--statuspagefile", page])
        station.wait_stderr(CONSOLE_LINE)
        text = wait_page(page, station, lambda t: True)
        read = time.time()
        self.assertIn('<meta name="viewport" content="width=device-width, initial-scale=1">', text)
        fields = page_fields(text, self)
        check_asctime(self, fields.pop("time"), started, read)
        self.assertEqual(fields, {"state": "Rx Idle", "peak": "0", "sync": "0", "snr": "-5.0",
                                  "triggered": "0", "recordany": "1", "txt": ""})
        stop(self, station)
        # left as last written: still a whole page
        self.assertIsNotNone(read_page(page))

    def test_page_in_missing_directory_is_warned_once_then_skipped(self):
        # silence at real pace for as long as the test waits: a capture
        # file would end first, and with it the station
        radio, scratch = self.radio_and_dir(rx_fifo=True)
        radio.feeder(b"")
        missing = os.path.join(scratch, "no-such-dir")
        page = os.path.join(missing, "status.html")
        station = self.start(radio, ["-v", "--statuspagefile", page])
        m = None
        for _ in range(5):
            m = station.wait_stderr(CONSOLE_LINE, start=m.end() if m else 0)
        stop(self, station)
        err = station.stderr_text
        self.assertGreaterEqual(len(CONSOLE_LINE.findall(err)), 5)
        # the start-up summary names the file, and one warning; nothing else
        self.assertEqual(err.count("no-such-dir"), 2, err[-3000:])
        self.assertIn("statusPageFile: %s\n" % page, err)
        self.assertIn("Warning: status page %s cannot be written (No such file or directory)\n" % page, err)
        self.assertNotIn("Problem opening", err)
        self.assertFalse(os.path.exists(missing))


class PageReplacedWholeTest(StationCase):
    def test_readers_never_see_a_partial_page(self):
        """A reader that opens the page as fast as it can, through a
        transmission (-t, 6 s at a card's pace) and the receive after it,
        always finds a whole page; the page goes on changing while the
        station transmits, and nothing is left beside it."""
        radio, scratch = self.radio_and_dir(rx_fifo=True, tx_fifo=True, tx_pace=True)
        page = os.path.join(scratch, "status.html")
        beacon = os.path.join(scratch, "beacon.wav")
        subprocess.run(["sox", "-q", "-n", "-r", "8000", "-c", "1", "-b", "16", beacon,
                        "synth", "6", "sine", "500"], check=True)
        radio.feeder(b"")
        station = self.start(radio, ["-v", "-i", "-t", "--txfilename", beacon, "--statuspagefile", page])
        reads, partial, seen = 0, [], []
        stop_at = None
        while True:
            try:
                with open(page, "rb") as f:
                    text = f.read().decode("latin-1")
            except FileNotFoundError:
                text = None
            if text is not None:
                reads += 1
                if not (text.startswith(HEAD) and text.endswith(TAIL)):
                    partial.append(text)
                elif not seen or seen[-1] != text:
                    seen.append(text)
            if stop_at is None and any(": state: Rx Idle " in t for t in seen):
                stop_at = time.monotonic() + 2.0
            if stop_at is not None and time.monotonic() > stop_at:
                break
            self.assertTrue(station.alive(), station.stderr_text[-3000:])
        stop(self, station)
        tx_pages = [t for t in seen if ": state: Tx " in t]
        print("%d reads, %d partial, %d distinct pages, %d of them in Tx" %
              (reads, len(partial), len(seen), len(tx_pages)))
        self.assertGreater(reads, 1000)
        self.assertEqual(partial[:3], [])
        self.assertGreaterEqual(len(tx_pages), 3, "the page stopped changing while transmitting")
        self.assertEqual(sorted(os.listdir(scratch)), ["beacon.wav", "status.html"])
        self.assertEqual(os.stat(page).st_mode & 0o777, 0o644)


class MarkupInTextMessageTest(StationCase):
    """One over with markup in its text message, received at real pace while
    a thread keeps every distinct complete page the station writes."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="kestrel-status-markup-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch, True)
        cls.radio = h.SimRadio(rx_fifo=True)
        cls.addClassCleanup(cls.radio.close)
        cls.page = os.path.join(cls.scratch, "status.html")
        signal_path = os.path.join(cls.scratch, "over.raw")
        subprocess.run([h.tool_path("fdv_mod"), "--out", signal_path, "--mode", "700D",
                        "--text", MARKUP_TEXT.replace("\r", "\\r"), "--seconds", str(OVER_SECONDS)],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=120)
        with open(signal_path, "rb") as f:
            over = f.read()
        cls.pages = []
        feeder = cls.radio.feeder(over)
        cls.started = time.time()
        cls.station = h.Station(["-u", "0", "-v", "--dev", str(cls.radio.device_index()),
                                 "--statuspagefile", cls.page],
                                radio=cls.radio, netns=h.is_root())
        cls.addClassCleanup(cls.station.close)
        done = threading.Event()
        watcher = threading.Thread(target=cls._watch, args=(done,), daemon=True)
        watcher.start()
        try:
            feeder.wait_data_written(timeout=OVER_SECONDS + 30)
            # the over ends 2 s after its sync is gone: wait for the idle page
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and cls.station.alive() and not cls._over_ended():
                time.sleep(0.1)
        finally:
            done.set()
            watcher.join(5)
            cls.ended = time.time()
            cls.station.interrupt()
            cls.returncode = cls.station.wait()

    @classmethod
    def _over_ended(cls):
        states = [m.group("state") for m in map(PAGE_LINE.search, list(cls.pages)) if m]
        return "Rx Sync" in states and states[-1] == "Rx Idle"

    @classmethod
    def _watch(cls, done):
        while not done.is_set():
            text = read_page(cls.page)
            if text is not None and (not cls.pages or cls.pages[-1] != text):
                cls.pages.append(text)
            time.sleep(0.01)

    def page_during_over(self):
        """The first page written in sync with the whole message in txtMsg."""
        for text in self.pages:
            if "state: Rx Sync" in text and MARKUP_ENTITIES in text:
                return text
        self.fail("no page in Rx Sync showed %r; pages seen:\n%s\n--- stderr tail:\n%s"
                  % (MARKUP_ENTITIES, "\n".join(self.pages), self.station.stderr_text[-3000:]))

    def test_markup_is_written_as_entities_while_the_over_is_received(self):
        self.assertEqual(self.returncode, 0, self.station.stderr_text[-3000:])
        text = self.page_during_over()
        fields = page_fields(text, self)
        check_asctime(self, fields["time"], self.started, self.ended)
        self.assertEqual(fields["triggered"], "1", "the message carries the trigger word")
        self.assertEqual(fields["txt"], MARKUP_ENTITIES + "\r")
        for seen in self.pages:
            page_fields(seen, self)
            # the page's own elements and entities, and the text's as entities only
            body = seen[seen.index("<body>\n") + 7:len(seen) - len(TAIL)]
            body = re.sub(r"</?(h1|p|dl|dt|dd|nav|span)( class=\"\w+\")?>", "", body)
            self.assertNotIn("<", body)
            self.assertNotIn(">", body)
            self.assertNotIn("&", re.sub("&(lt|gt|amp|quot|#39|middot|ldquo|rdquo);", "", body), body)

    def test_browser_shows_the_markup_as_text(self):
        browser = chromium_path()
        if browser is None:
            self.skipTest("chromium not installed (Debian package chromium)")
        shown = os.path.join(self.scratch, "shown")
        os.mkdir(shown)
        # the station rewrites its page every tick; the browser gets the bytes
        # it wrote during the over
        page = os.path.join(shown, "status.html")
        with open(page, "w", encoding="latin-1", newline="") as f:
            f.write(self.page_during_over())
        url = "file://" + page

        rc, dom, err = chromium_run(browser, os.path.join(shown, "profile-dom"), ["--dump-dom"], url)
        self.assertEqual(rc, 0, err[-3000:])
        parsed = DomText()
        parsed.feed(dom)
        self.assertNotIn("b", parsed.tags, "the text's tag became an element")
        self.assertIn("body", parsed.tags)
        self.assertIn("state: Rx Sync", parsed.text)
        self.assertIn("txtMsg: <b>M17</b> & co", parsed.text)
        self.assertIn("&lt;b&gt;M17&lt;/b&gt;", dom)

        png = os.path.join(shown, "status.png")
        rc, _, err = chromium_run(browser, os.path.join(shown, "profile-shot"),
                                  ["--screenshot=" + png, "--window-size=1100,200",
                                   "--hide-scrollbars"], url)
        self.assertEqual(rc, 0, err[-3000:])
        keep = os.environ.get("KESTREL_KEEP_SCREENSHOT")
        if keep:
            shutil.copy(png, keep)
        print("\nstatus page screenshot: %s%s" % (png, " (copied to %s)" % keep if keep else ""))
        width, height, rows = png_pixels(png)
        self.assertEqual((width, height), (1100, 200))
        inked = [(x, y) for y, row in enumerate(rows) for x, px in enumerate(row)
                 if px != (255, 255, 255)]
        self.assertGreater(len(inked), 500, "the screenshot shows no text")
        self.assertLess(len(inked), width * height // 4, "the screenshot is not a white page with text")


class AliveIndicatorTest(StationCase):
    LINE = "27"

    def test_alive_line_toggles_once_per_tick(self):
        if not h.is_root():
            self.skipTest("the sysfs GPIO sandbox needs root (mount namespace)")
        radio, _ = self.radio_and_dir(rx_fifo=True)
        radio.feeder(b"")
        gpio = h.GpioSandbox(lines={self.LINE: "file"})
        self.addCleanup(gpio.close)
        station = self.start(radio, ["-v", "--rpigpioalive", self.LINE], wrap=gpio.wrap)
        m = None
        for _ in range(6):
            m = station.wait_stderr(CONSOLE_LINE, start=m.end() if m else 0)
        stop(self, station)
        ticks = len(CONSOLE_LINE.findall(station.stderr_text))

        value = "gpio%s/value" % self.LINE
        writes = gpio.all_writes()
        prepared = [("unexport", self.LINE), ("export", self.LINE),
                    ("gpio%s/direction" % self.LINE, "out"), (value, "0")]
        released = [(value, "0"), ("unexport", self.LINE)]
        self.assertEqual(writes[:4], prepared, writes[:8])
        self.assertEqual(writes[-2:], released, writes[-8:])
        toggles = writes[4:-2]
        self.assertTrue(all(name == value for name, _ in toggles), toggles)
        self.assertEqual([v for _, v in toggles], ["1", "0"] * (len(toggles) // 2) + ["1"] * (len(toggles) % 2))
        self.assertEqual(len(toggles), ticks, "one toggle per status line")


if __name__ == "__main__":
    unittest.main()
