"""The Debian package as an installer meets it: built with CPack from the
build tree of the station under test (or the .deb in $KESTREL_DEB), unpacked
with dpkg -x into a scratch root, and checked there: the installed programs
run on the system's libraries alone, Depends names the runtime libraries they
link, the systemd unit verifies clean, the options file holds a command line
the station accepts, sysusers and tmpfiles make the service user and its
directory, and the manual pages render without warnings and document every
option."""

import array
import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import wave

import harness as h

# the libraries the station is built on, by soname stem: their packages'
# names differ between releases (libcodec2-1.0 or -1.2, libhamlib4 or
# libhamlib4t64), so they are read from dpkg, not written here
RUNTIME_LIBRARIES = ("libcodec2.so", "libportaudio.so", "libsamplerate.so", "libsndfile.so", "libhamlib.so",
                     "libwebsockets.so", "libespeak-ng.so")
PROGRAMS = ("kestrel", "kestrel-monitor")
UNIT = "usr/lib/systemd/system/kestrel.service"
OPTIONS_FILE = "etc/default/kestrel"
CALLSIGN_CHECK = "usr/libexec/kestrel/callsign-check"
UDEV_RULE = "usr/lib/udev/rules.d/60-kestrel-cm108.rules"
RIGCTLD_EXAMPLE = "usr/share/doc/kestrel/examples/rigctld.service"


def run(argv, env=None, cwd=None, timeout=300):
    proc = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")


def build_dir():
    """The CMake build tree that made $KESTREL."""
    return os.path.dirname(os.path.abspath(h.kestrel_path()))


def make_package():
    """Path of the .deb: $KESTREL_DEB, else `cmake --build <build> --target
    package`. Returns (path, None) or (None, reason to skip)."""
    deb = os.environ.get("KESTREL_DEB")
    if deb:
        return deb, None
    build = build_dir()
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        return None, "%s is no CMake build tree and KESTREL_DEB is not set" % build
    rc, out, err = run(["cmake", "--build", build, "--target", "package"], timeout=900)
    if rc != 0:
        raise AssertionError("cmake --build --target package failed:\n" + out[-3000:] + err[-3000:])
    debs = glob.glob(os.path.join(build, "kestrel_*.deb"))
    if not debs:
        raise AssertionError("no kestrel_*.deb in %s after the package target:\n%s" % (build, out[-2000:]))
    return max(debs, key=os.path.getmtime), None


def plain_env():
    """The environment without any library path: the installed programs must
    find everything they link among the system's libraries."""
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    env.pop("LD_PRELOAD", None)
    return env


def needed_libraries(binary):
    """DT_NEEDED sonames of an ELF file, and its RPATH/RUNPATH entries."""
    rc, out, err = run(["readelf", "-d", binary])
    assert rc == 0, err
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    paths = re.findall(r"\((?:RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[([^\]]*)\]", out)
    return needed, paths


def owning_package(path):
    """Debian package that ships a library file (dpkg -S), trying the path as
    given and with or without /usr (merged-/usr systems know one of them)."""
    real = os.path.realpath(path)
    candidates = [path, real]
    for p in (path, real):
        candidates.append(p[4:] if p.startswith("/usr/") else "/usr" + p)
    for candidate in candidates:
        rc, out, _ = run(["dpkg", "-S", candidate])
        if rc == 0:
            return out.split(":", 1)[0].strip()
    return None


def depends_names(field):
    """Package names of a Depends field (alternatives included)."""
    names = []
    for clause in field.split(","):
        for alternative in clause.split("|"):
            name = alternative.strip().split(" ", 1)[0].split(":", 1)[0]
            if name:
                names.append(name)
    return names


def unit_settings(text):
    """key -> list of values of a unit file, by section ("Service.User")."""
    settings = {}
    section = None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
            continue
        key, _, value = line.partition("=")
        settings.setdefault("%s.%s" % (section, key.strip()), []).append(value.strip())
    return settings


def options_of(help_text, pattern):
    """Option words (-x, --name) of a program's help lines."""
    words = set()
    for line in help_text.splitlines():
        if re.match(pattern, line):
            words.update(re.findall(r"(?<![\w-])(--[a-z][\w-]*|-[A-Za-z])(?![\w-])", line))
    return words


def man_option_paragraphs(source):
    """{option word: paragraph text} from the .TP entries of a man page's
    OPTIONS section (roff source)."""
    section = re.search(r"^\.SH OPTIONS\n(.*?)^\.SH ", source, re.M | re.S).group(1)
    paragraphs = {}
    for entry in section.split(".TP\n")[1:]:
        tag, _, body = entry.partition("\n")
        tag = tag.replace("\\-", "-")
        for word in re.findall(r"(?<![\w-])(--[a-z][\w-]*|-[A-Za-z])(?![\w-])", tag):
            paragraphs[word] = body
    return paragraphs


class Package(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.deb, reason = make_package()
        if cls.deb is None:
            raise unittest.SkipTest(reason)
        cls.root = tempfile.mkdtemp(prefix="kestrel-pkgroot-")
        rc, out, err = run(["dpkg", "-x", cls.deb, cls.root])
        if rc != 0:
            shutil.rmtree(cls.root, True)
            raise AssertionError("dpkg -x failed: " + err)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, True)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def scratch(self):
        d = tempfile.mkdtemp(prefix="kestrel-pkgtest-")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def field(self, name):
        rc, out, err = run(["dpkg-deb", "-f", self.deb, name])
        self.assertEqual(rc, 0, err)
        return out.strip()

    def test_installed_programs_run(self):
        """Both programs run from the unpacked root with no library path and
        no run path into a build tree, and show their help."""
        cases = [("kestrel", ["-h"], "stderr", "\nKestrel - FreeDV Beacon\nusage: %s [OPTIONS]\n"),
                 ("kestrel-monitor", ["--help"], "stdout", "usage: kestrel-monitor [OPTIONS]\n")]
        for name, args, stream, banner in cases:
            with self.subTest(name):
                binary = self.path("usr/bin/" + name)
                self.assertTrue(os.access(binary, os.X_OK), binary)
                needed, paths = needed_libraries(binary)
                self.assertEqual(paths, [], "no RPATH/RUNPATH in an installed program")
                rc, out, err = run(["ldd", binary], env=plain_env())
                self.assertNotIn("not found", out)
                rc, out, err = run([binary] + args, env=plain_env(), cwd=self.scratch(), timeout=30)
                self.assertEqual(rc, 0, err)
                text = err if stream == "stderr" else out
                self.assertIn(banner.replace("%s", binary), text)

    def test_depends_lists_the_linked_runtime_libraries(self):
        """Depends holds the package of every library that the two programs
        link directly, the station's seven runtime libraries among them, named
        as this release's archive names them."""
        depends = depends_names(self.field("Depends"))
        needed, _ = needed_libraries(self.path("usr/bin/kestrel"))
        rc, ldd, err = run(["ldd", self.path("usr/bin/kestrel")], env=plain_env())
        resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", ldd, re.M))
        runtime = {}
        for stem in RUNTIME_LIBRARIES:
            sonames = [s for s in needed if s.startswith(stem + ".")]
            self.assertEqual(len(sonames), 1, "kestrel links %s once: %s" % (stem, needed))
            runtime[stem] = owning_package(resolved[sonames[0]])
            self.assertIn(runtime[stem], depends, "%s (%s)" % (stem, resolved[sonames[0]]))
        release = h.debian_release()
        if release in h.RUNTIME_PACKAGES:
            # the names the container roots are made with stay this release's own
            self.assertLessEqual(set(runtime.values()), set(h.runtime_packages(release)), release)
        for name in PROGRAMS:
            binary = self.path("usr/bin/" + name)
            needed, _ = needed_libraries(binary)
            rc, ldd, err = run(["ldd", binary], env=plain_env())
            resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", ldd, re.M))
            for soname in needed:
                with self.subTest(program=name, library=soname):
                    self.assertIn(soname, resolved, ldd)
                    package = owning_package(resolved[soname])
                    self.assertIsNotNone(package, resolved[soname])
                    self.assertIn(package, depends)

    def test_contents_and_maintainer_scripts(self):
        """The files an installed station needs, the options file kept as a
        conffile, and maintainer scripts that parse."""
        rc, listing, err = run(["dpkg-deb", "-c", self.deb])
        self.assertEqual(rc, 0, err)
        files = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
        for path in ("/usr/bin/kestrel", "/usr/bin/kestrel-monitor", "/" + UNIT, "/" + OPTIONS_FILE,
                     "/usr/lib/sysusers.d/kestrel.conf", "/usr/lib/tmpfiles.d/kestrel.conf",
                     "/usr/share/man/man1/kestrel.1.gz", "/usr/share/man/man1/kestrel-monitor.1.gz",
                     "/" + CALLSIGN_CHECK, "/" + UDEV_RULE, "/" + RIGCTLD_EXAMPLE,
                     "/usr/share/doc/kestrel/README.md.gz", "/usr/share/doc/kestrel/GUIDE.md.gz"):
            self.assertIn(path, files)
        # the README and the guide are those of the tree it was built from
        for shipped, source in (("README.md.gz", "README.md"), ("GUIDE.md.gz", "docs/GUIDE.md")):
            with self.subTest(doc=shipped), \
                    gzip.open(self.path("usr/share/doc/kestrel/" + shipped), "rt") as f, \
                    open(os.path.join(h.REPO, source)) as g:
                self.assertEqual(f.read(), g.read())
        # deb-systemd-helper, which the maintainer scripts record and clear
        # the enable links with
        self.assertIn("init-system-helpers", depends_names(self.field("Depends")))
        control = self.scratch()
        rc, _, err = run(["dpkg-deb", "-e", self.deb, control])
        self.assertEqual(rc, 0, err)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/" + OPTIONS_FILE])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(control, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            rc, _, err = run(["sh", "-n", path])
            self.assertEqual(rc, 0, script + ": " + err)

    def test_documents_and_lintian(self):
        """copyright and changelog in /usr/share/doc/kestrel (the changelog's
        top entry is this version, signed by the Maintainer, who is no
        localhost address), and lintian reports no error and no warning."""
        maintainer = self.field("Maintainer")
        self.assertRegex(maintainer, r"^[^<>@]+ <[^<>@\s]+@[^<>@\s]+\.[a-z]+>$")
        self.assertNotIn("localhost", maintainer)
        with open(self.path("usr/share/doc/kestrel/copyright")) as f:
            copyright_text = f.read()
        self.assertTrue(copyright_text.startswith("Format: "), copyright_text[:200])
        self.assertIn("License: ", copyright_text)
        with gzip.open(self.path("usr/share/doc/kestrel/changelog.gz"), "rt") as f:
            changelog = f.read()
        self.assertTrue(changelog.startswith("kestrel (%s) " % self.field("Version")), changelog[:200])
        self.assertRegex(changelog, r"\n -- %s  \w{3}, \d\d \w{3} \d{4} " % re.escape(maintainer))
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed")
        rc, out, err = run(["lintian", "--tag-display-limit", "0", self.deb], timeout=600)
        problems = [l for l in (out + err).splitlines() if re.match(r"^[EW]: ", l)]
        self.assertEqual(problems, [], out + err)

    def test_default_beacon(self):
        """The spoken beacon the package ships is speech-length audio, and
        tmpfiles.d copies it to /var/lib/kestrel/txaudio.wav, the beacon the
        shipped options use, without touching one an operator put there."""
        beacon = self.path("usr/share/kestrel/txaudio.wav")
        with wave.open(beacon) as w:
            self.assertEqual(w.getnchannels(), 1)
            seconds = w.getnframes() / w.getframerate()
            frames = w.readframes(w.getnframes())
        self.assertGreater(seconds, 5.0)
        self.assertGreater(max(abs(v) for v in array.array("h", frames)), 8000, "speech, not silence")
        with open(self.path(OPTIONS_FILE)) as f:
            self.assertNotIn("--txfilename", re.search(r'^KESTREL_OPTS="([^"]*)"$', f.read(), re.M).group(1))
        tmpfiles = shutil.which("systemd-tmpfiles")
        if not (tmpfiles and h.is_root()):
            self.skipTest("needs root and systemd-tmpfiles")
        for operators_own in (None, b"RIFF an operator's own beacon"):
            with self.subTest(operators_own=operators_own is not None):
                target = self.scratch()
                shutil.copytree(self.path("usr"), os.path.join(target, "usr"), symlinks=True)
                placed = os.path.join(target, "var/lib/kestrel/txaudio.wav")
                if operators_own:
                    os.makedirs(os.path.dirname(placed))
                    with open(placed, "wb") as f:
                        f.write(operators_own)
                rc, out, err = run([tmpfiles, "--root=" + target, "--create",
                                    os.path.join(target, "usr/lib/tmpfiles.d/kestrel.conf")])
                # the user kestrel does not exist in this root: only the directory's owner fails
                self.assertTrue(os.path.exists(placed), err)
                with open(placed, "rb") as f, open(beacon, "rb") as g:
                    self.assertEqual(f.read(), operators_own or g.read())

    def test_unit(self):
        """The unit's settings, and `systemd-analyze verify` on it reports
        nothing. The check runs on a copy whose ExecStart names the unpacked
        binary (nothing is installed on this machine), with the manual page
        of Documentation= looked up in the unpacked root."""
        with open(self.path(UNIT)) as f:
            text = f.read()
        s = unit_settings(text)
        self.assertEqual(s["Service.User"], ["kestrel"])
        self.assertLessEqual({"audio", "dialout", "gpio"}, set(" ".join(s["Service.SupplementaryGroups"]).split()))
        self.assertEqual(s["Service.EnvironmentFile"], ["/" + OPTIONS_FILE])
        self.assertEqual(s["Service.ExecStart"], ["/usr/bin/kestrel $KESTREL_OPTS"])
        self.assertEqual(s["Service.Restart"], ["always"])
        self.assertEqual(s["Service.KillSignal"], ["SIGTERM"])
        self.assertEqual(s["Unit.Documentation"], ["man:kestrel(1)"])
        # however the process ended, the keying is released after it
        self.assertEqual(s["Service.ExecStopPost"], ["/usr/bin/kestrel --release $KESTREL_OPTS"])
        # not started under the placeholder callsign; restarts by hand never
        # refused; a rigctld unit starts first
        self.assertEqual(s["Service.ExecCondition"],
                         ["/%s /%s $KESTREL_OPTS" % (CALLSIGN_CHECK, OPTIONS_FILE)])
        self.assertEqual(s["Unit.StartLimitIntervalSec"], ["0"])
        self.assertIn("rigctld.service", " ".join(s["Unit.After"]).split())

        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed")
        check = self.scratch()
        copy = os.path.join(check, "kestrel.service")
        binary = self.path("usr/bin/kestrel")
        with open(copy, "w") as f:
            f.write(text.replace("=/usr/bin/kestrel ", "=%s " % binary)
                    .replace("=/" + CALLSIGN_CHECK, "=" + self.path(CALLSIGN_CHECK)))
        env = dict(os.environ, MANPATH=self.path("usr/share/man"))
        rc, out, err = run([analyze, "verify", copy], env=env, cwd=check)
        self.assertEqual((rc, out + err), (0, ""))
        # The check is alive: a unit with a binary that is not there is reported.
        with open(copy, "w") as f:
            f.write(text.replace("=/usr/bin/kestrel ", "=%s/none " % check))
        rc, out, err = run([analyze, "verify", copy], env=env, cwd=check)
        self.assertIn("none", out + err)

    def test_unit_sandbox(self):
        """The unit's exposure as systemd rates it is 3.0 or less."""
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed")
        check = self.scratch()
        copy = os.path.join(check, "kestrel.service")
        shutil.copy(self.path(UNIT), copy)
        rc, out, err = run([analyze, "security", "--offline=yes", copy], cwd=check)
        m = re.search(r"Overall exposure level for kestrel\.service: (\d+\.\d+)", out + err)
        self.assertIsNotNone(m, out + err)
        print("exposure", m.group(1))
        self.assertLessEqual(float(m.group(1)), 3.0, out)

    def test_options_file(self):
        """KESTREL_OPTS, as the shell (and systemd) read the file, and every
        example in it that needs no hardware, is a command line the unpacked
        station accepts (its options act, then -h ends it with status 0)."""
        with open(self.path(OPTIONS_FILE)) as f:
            text = f.read()
        rc, value, err = run(["sh", "-c", '. "$1"; printf %s "$KESTREL_OPTS"', "sh",
                              self.path(OPTIONS_FILE)])
        self.assertEqual(rc, 0, err)
        self.assertRegex(value, r"--callsign \S+")
        examples = re.findall(r'^#KESTREL_OPTS="([^"]*)"$', text, re.M)
        self.assertGreaterEqual(len(examples), 3, "documented examples")
        hardware = re.compile(r"(^|\s)(-c|-r|--rpigpio|--rpigpioalive)\s")
        for line in [value] + [e for e in examples if not hardware.search(e)]:
            with self.subTest(options=line):
                rc, out, err = run([self.path("usr/bin/kestrel")] + line.split() + ["-h"],
                                   env=plain_env(), cwd=self.scratch(), timeout=30)
                self.assertEqual(rc, 0, err)
                self.assertIn("Kestrel - FreeDV Beacon", err)

    def test_callsign_condition(self):
        """The unit's start condition on KESTREL_OPTS as systemd splits it:
        the shipped options (N0CALL) and no callsign at all (the program's
        PARROT) are refused with one line naming the options file, a real
        callsign in any form the station reads is taken, the later one
        winning, and every example of the options file is taken."""
        with open(self.path(OPTIONS_FILE)) as f:
            text = f.read()
        shipped = re.search(r'^KESTREL_OPTS="([^"]*)"$', text, re.M).group(1)
        examples = re.findall(r'^#KESTREL_OPTS="([^"]*)"$', text, re.M)
        cases = [(shipped, False), ("--dev 2 -c /dev/ttyUSB0", False), ("--callsign n0call", False),
                 ("--callsign=N0CALL --txlimit 300", False), ("--call PARROT", False),
                 ("--callsign VK5XYZ --callsign N0CALL", False), ("--callsign 12345", False),
                 ("--callsign VK5XYZ", True), ("--callsign=G4ABC -t", True), ("--ca VK5XYZ", True),
                 ("--callsign N0CALL --callsig VK5XYZ/P", True)] + [(e, True) for e in examples]
        for options, real in cases:
            with self.subTest(options=options):
                rc, out, err = run(["sh", self.path(CALLSIGN_CHECK), "/" + OPTIONS_FILE] + options.split())
                self.assertEqual(rc, 0 if real else 1, err)
                if real:
                    self.assertEqual(out + err, "")
                else:
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn("not started, nothing transmitted", err)
                    self.assertIn("--callsign in KESTREL_OPTS in /" + OPTIONS_FILE, err)

    def test_udev_rule_and_rigctld_example(self):
        """The CM108 rule gives the hidraw nodes of every chip the station
        keys without a warning to the service user's group audio; the
        rigctld example verifies clean and orders itself before the station."""
        with open(self.path(UDEV_RULE)) as f:
            rules = [l for l in f.read().splitlines() if l.strip() and not l.startswith("#")]
        matched = set()
        for rule in rules:
            with self.subTest(rule=rule):
                self.assertIn('SUBSYSTEM=="hidraw"', rule)
                self.assertIn('GROUP="audio"', rule)
                self.assertIn('MODE="0660"', rule)
                vendor = re.search(r'ATTRS\{idVendor\}=="([0-9a-f]{4})"', rule).group(1)
                product = re.search(r'ATTRS\{idProduct\}=="([0-9a-f]{4})"', rule)
                matched.add(vendor + (":" + product.group(1) if product else ""))
        self.assertEqual(matched, {"0d8c", "0c76", "1209:7388"})
        udevadm = shutil.which("udevadm")
        if udevadm and run([udevadm, "verify", "--help"])[0] == 0:
            rc, out, err = run([udevadm, "verify", self.path(UDEV_RULE)])
            self.assertEqual(rc, 0, out + err)

        with open(self.path(RIGCTLD_EXAMPLE)) as f:
            s = unit_settings(f.read())
        self.assertEqual(s["Unit.Before"], ["kestrel.service"])
        self.assertTrue(s["Service.ExecStart"][0].startswith("/usr/bin/rigctld "), s["Service.ExecStart"])
        analyze = shutil.which("systemd-analyze")
        if analyze is None or not os.path.exists("/usr/bin/rigctld"):
            self.skipTest("needs systemd-analyze and rigctld (libhamlib-utils)")
        check = self.scratch()
        shutil.copy(self.path(RIGCTLD_EXAMPLE), check)
        rc, out, err = run([analyze, "verify", os.path.join(check, "rigctld.service")], cwd=check)
        self.assertEqual((rc, out + err), (0, ""))

    def test_source_install_paths(self):
        """`cmake --install` for a prefix: the unit and its start condition
        name the options file where it is installed, /etc/default/kestrel
        for /usr and /usr/local alike (the file the README's service section
        names), a prefix's own etc elsewhere."""
        build = build_dir()
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            self.skipTest("%s is no CMake build tree" % build)
        for prefix, options in (("/usr", "/etc/default/kestrel"), ("/usr/local", "/etc/default/kestrel"),
                                ("/opt/kestrel", "/opt/kestrel/etc/default/kestrel")):
            with self.subTest(prefix=prefix):
                stage = self.scratch()
                rc, out, err = run(["cmake", "--install", build, "--prefix", prefix],
                                   env=dict(os.environ, DESTDIR=stage))
                self.assertEqual(rc, 0, out + err)
                with open(os.path.join(stage, prefix.lstrip("/"), "lib/systemd/system/kestrel.service")) as f:
                    s = unit_settings(f.read())
                self.assertEqual(s["Service.EnvironmentFile"], [options])
                self.assertEqual(s["Service.ExecCondition"],
                                 ["%s/libexec/kestrel/callsign-check %s $KESTREL_OPTS" % (prefix, options)])
                self.assertTrue(os.path.isfile(stage + options), options)
                self.assertTrue(os.access(stage + prefix + "/libexec/kestrel/callsign-check", os.X_OK))

    def test_service_user_and_directory(self):
        """systemd-sysusers on a scratch root with a minimal group file makes
        the user kestrel, the group gpio, and puts kestrel in audio, dialout
        and gpio; systemd-tmpfiles then makes /var/lib/kestrel, owned by it."""
        sysusers, tmpfiles = shutil.which("systemd-sysusers"), shutil.which("systemd-tmpfiles")
        if not (sysusers and tmpfiles and h.is_root()):
            self.skipTest("needs root, systemd-sysusers and systemd-tmpfiles")
        target = self.scratch()
        os.makedirs(os.path.join(target, "etc"))
        seed = {"passwd": "root:x:0:0:root:/root:/bin/sh\n",
                "group": "root:x:0:\ndialout:x:20:\naudio:x:29:\n",
                "shadow": "root:*:19000:0:99999:7:::\n", "gshadow": "root:*::\n"}
        for name, content in seed.items():
            with open(os.path.join(target, "etc", name), "w") as f:
                f.write(content)
        rc, out, err = run([sysusers, "--root=" + target, self.path("usr/lib/sysusers.d/kestrel.conf")])
        self.assertEqual(rc, 0, err)
        with open(os.path.join(target, "etc/passwd")) as f:
            users = {l.split(":")[0]: l.rstrip("\n").split(":") for l in f}
        with open(os.path.join(target, "etc/group")) as f:
            groups = {l.split(":")[0]: l.rstrip("\n").split(":") for l in f}
        self.assertIn("kestrel", users)
        self.assertEqual(users["kestrel"][5], "/var/lib/kestrel")
        self.assertNotEqual(users["kestrel"][2], "0")
        self.assertIn("kestrel", groups, "the unit's Group=kestrel")
        for group in ("audio", "dialout", "gpio"):
            self.assertIn("kestrel", groups[group][3].split(","), group)
        rc, out, err = run([tmpfiles, "--root=" + target, "--create",
                            self.path("usr/lib/tmpfiles.d/kestrel.conf")])
        self.assertEqual(rc, 0, err)
        info = os.stat(os.path.join(target, "var/lib/kestrel"))
        self.assertEqual(info.st_uid, int(users["kestrel"][2]))
        self.assertEqual(info.st_gid, int(groups["kestrel"][2]))

    def test_manual_pages(self):
        """Both pages: groff -ww renders them without a warning, man -l renders
        them, and every option of the program's own help is documented, each
        station option but the actions with its default."""
        rc, _, kestrel_help = run([self.path("usr/bin/kestrel"), "-h"], env=plain_env(),
                                  cwd=self.scratch(), timeout=30)
        rc, monitor_help, _ = run([self.path("usr/bin/kestrel-monitor"), "--help"], env=plain_env())
        cases = [("kestrel", options_of(kestrel_help, r"^\t-") | {"-h"},
                  {"-h", "--help", "-l", "--list", "--version"}),
                 ("kestrel-monitor", options_of(monitor_help, r"^  -"), None)]
        for name, options, no_default in cases:
            with self.subTest(name):
                page = self.path("usr/share/man/man1/%s.1.gz" % name)
                with gzip.open(page, "rt") as f:
                    source = f.read()
                rc, out, err = self._groff(source)
                self.assertEqual((rc, err), (0, ""))
                env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
                rc, out, err = run(["man", "-l", page], env=env, timeout=60)
                self.assertEqual(rc, 0, err)
                self.assertEqual(err, "")
                self.assertIn("NAME", out)
                self.assertIn(name, out)
                documented = man_option_paragraphs(source)
                self.assertGreater(len(options), 8, "options read from the help")
                for option in sorted(options):
                    self.assertTrue(option in documented, "%s(1) lacks %s" % (name, option))
                    if no_default is not None and option not in no_default:
                        self.assertIn("Default", documented[option], "%s(1): %s" % (name, option))
                if name == "kestrel":
                    for heading in ("RECORDINGS", "NETWORK", "STATUS OUTPUTS", "KEYING",
                                    "RASPBERRY PI WIRING", "EXIT STATUS"):
                        self.assertRegex(source, r"(?m)^\.SH %s$" % heading)

    def _groff(self, source):
        proc = subprocess.run(["groff", "-ww", "-man", "-Tutf8", "-z"], input=source.encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


if __name__ == "__main__":
    unittest.main()
