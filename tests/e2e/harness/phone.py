"""Headless Chromium emulating a phone, driven over its DevTools pipe
(--remote-debugging-pipe: JSON messages ending in a NUL byte on fds 3 and
4), so no client library is needed.  Headless Chromium ignores a page's
viewport unless it emulates a mobile device; this does what puppeteer's
setViewport({isMobile: true, hasTouch: true}) does."""

import json
import os
import shutil
import signal
import subprocess
import time

PHONE = {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True}
DESKTOP = {"width": 1280, "height": 900, "deviceScaleFactor": 1, "mobile": False}

# The page's layout width and its smallest text as the reader sees it: the
# computed size of every element holding visible text times the page's
# scale (a page laid out wider than the screen is shown shrunk).
MEASURE = r"""(() => {
  const scale = window.visualViewport ? window.visualViewport.scale : 1;
  let smallest = null, where = "";
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.textContent.trim()) continue;
    const el = n.parentElement;
    const cs = getComputedStyle(el);
    if (cs.display === "none" || cs.visibility === "hidden") continue;
    const rects = el.getClientRects();
    if (!rects.length) continue;
    const size = parseFloat(cs.fontSize) * scale;
    if (smallest === null || size < smallest) { smallest = size; where = el.tagName + ": " + n.textContent.trim().slice(0, 40); }
  }
  return JSON.stringify({scrollWidth: document.documentElement.scrollWidth,
                         innerWidth: window.innerWidth, scale: scale,
                         smallestText: smallest, smallestWhere: where,
                         title: document.title, text: document.body.innerText,
                         links: Array.from(document.querySelectorAll("a[href]")).map(a => a.href),
                         images: Array.from(document.images).map(i => [i.src, i.naturalWidth, i.complete])});
})()"""


def chromium_path():
    return shutil.which("chromium") or shutil.which("chromium-browser")


class Browser:
    """One Chromium with one page, in a session of its own so that closing
    it ends all its helpers."""

    def __init__(self, profile, device=PHONE):
        self._to_chrome_r, self._to_chrome_w = os.pipe()
        self._from_chrome_r, self._from_chrome_w = os.pipe()
        argv = [chromium_path(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--remote-debugging-pipe", "--user-data-dir=" + profile, "about:blank"]
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")  # Chromium refuses to start as root without it
        to_r, from_w = self._to_chrome_r, self._from_chrome_w

        def fds():
            # through descriptors above both, in case either pipe end is 3 or 4
            high_r, high_w = os.dup2(to_r, 100), os.dup2(from_w, 101)
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)

        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=fds, pass_fds=(3, 4, to_r, from_w),
                                     start_new_session=True)
        os.close(to_r)
        os.close(from_w)
        self._next = 0
        self._buffer = b""
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget", targetId=page["targetId"], flatten=True)["sessionId"]
        self.call("Page.enable", session=True)
        self.call("Emulation.setDeviceMetricsOverride", session=True, **device)
        if device["mobile"]:
            self.call("Emulation.setTouchEmulationEnabled", session=True, enabled=True)

    def call(self, method, session=False, timeout=60, **params):
        self._next += 1
        msg = {"id": self._next, "method": method, "params": params}
        if session:
            msg["sessionId"] = self.session
        os.write(self._to_chrome_w, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" in self._buffer:
                raw, self._buffer = self._buffer.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") == self._next:
                    if "error" in reply:
                        raise RuntimeError("%s: %s" % (method, reply["error"]))
                    return reply.get("result", {})
            if time.monotonic() > deadline:
                raise TimeoutError(method)
            chunk = os.read(self._from_chrome_r, 1 << 16)
            if not chunk:
                raise RuntimeError("chromium went away during " + method)
            self._buffer += chunk

    def evaluate(self, expression):
        """The expression's value (a promise's, once it settles)."""
        result = self.call("Runtime.evaluate", session=True, expression=expression, returnByValue=True,
                           awaitPromise=True)
        return result["result"].get("value")

    def open(self, url, settle=1.0):
        """Loads url and waits for its load event (and settle seconds)."""
        reply = self.call("Page.navigate", session=True, url=url)
        if reply.get("errorText"):
            raise RuntimeError("%s: %s" % (url, reply["errorText"]))
        deadline = time.monotonic() + 30
        while self.evaluate("document.readyState") != "complete":
            if time.monotonic() > deadline:
                raise TimeoutError("load of " + url)
            time.sleep(0.1)
        time.sleep(settle)

    def measure(self):
        return json.loads(self.evaluate(MEASURE))

    def screenshot(self, path):
        import base64
        data = self.call("Page.captureScreenshot", session=True, format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(10)
        for fd in (self._to_chrome_w, self._from_chrome_r):
            os.close(fd)
