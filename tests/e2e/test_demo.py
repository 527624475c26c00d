"""`make demo` as a newcomer runs it (scripts/demo.py on this build): the over
is answered, and the picture of the operator's page it promises is either
there or explained in one line that says how to get it (a machine without
Chromium: `make demo` installs only what building needs)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness as h

BROWSERS = ("chromium", "chromium-browser")


def path_without(names, scratch):
    """A PATH of one directory holding every program of this machine's PATH
    but NAMES."""
    bin_dir = os.path.join(scratch, "bin")
    os.makedirs(bin_dir)
    for d in os.environ.get("PATH", "/usr/bin:/bin").split(os.pathsep):
        if not os.path.isdir(d):
            continue
        for name in os.listdir(d):
            target = os.path.join(d, name)
            link = os.path.join(bin_dir, name)
            if name in names or os.path.lexists(link) or not os.access(target, os.X_OK):
                continue
            os.symlink(target, link)
    return bin_dir


class DemoTest(unittest.TestCase):
    def run_demo(self, env, out):
        proc = subprocess.run([sys.executable, os.path.join(h.REPO, "scripts", "demo.py"),
                               "--kestrel", h.kestrel_path(), "--tools", os.path.dirname(h.tool_path("fdv_mod")),
                               "--out", out], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        return proc.returncode, proc.stdout.decode(errors="replace")

    def test_the_page_picture_is_there_or_explained(self):
        have_browser = any(shutil.which(b) for b in BROWSERS)
        cases = [("without Chromium", False)] + ([("with Chromium", True)] if have_browser else [])
        for name, browser in cases:
            with self.subTest(name):
                scratch = tempfile.mkdtemp(prefix="kestrel-demo-test-")
                self.addCleanup(shutil.rmtree, scratch, True)
                out = os.path.join(scratch, "demo")
                env = dict(os.environ)
                if not browser:
                    env["PATH"] = path_without(BROWSERS, scratch)
                    # a picture left by an earlier run must not pass for this one's
                    os.makedirs(out)
                    with open(os.path.join(out, "overs-page.png"), "wb") as f:
                        f.write(b"\x89PNG stale")
                rc, text = self.run_demo(env, out)
                self.assertEqual(rc, 0, text[-3000:])
                png = os.path.join(out, "overs-page.png")
                said = [l for l in text.splitlines() if "overs-page.png" in l]
                self.assertEqual(len(said), 1, text[-3000:])
                if browser:
                    self.assertTrue(os.path.getsize(png) > 1000, said)
                    self.assertIn("as a browser shows it: " + png, said[0])
                else:
                    self.assertFalse(os.path.exists(png))
                    self.assertIn("no picture of it in %s: Chromium is not installed" % png, said[0])
                    self.assertIn("apt-get install chromium", said[0])
        if not have_browser:
            self.skipTest("Chromium is not installed: only the case without it ran")


if __name__ == "__main__":
    unittest.main()
