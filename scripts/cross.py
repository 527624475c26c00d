#!/usr/bin/env python3
"""make cross ARCH=arm64|armhf: the station for a Raspberry Pi's processor,
built on this machine and tested under emulation.

  1. a root of that architecture and Debian release (--suite, trixie by
     default) with the libraries' development files (mmdebstrap
     --variant=extract of that release's suite, from the configured apt
     mirror), made once and kept under /var/cache/kestrel-ci (or
     KESTREL_ROOT_CACHE), named by architecture, release and package list;
     an extract root runs no package scripts, so the links of a merged /usr
     (/bin, /lib, /sbin into /usr) that trixie's base-files script makes are
     made here, or qemu -L finds no loader;
  2. the station, the monitor, the unit tests and the test tools built with
     Debian's cross compiler against that root (cmake/cross-toolchain.cmake);
     a compiler warning fails the build; the build tree is made again when
     its root is;
  3. ctest in that build under qemu-user: the unit tests, and 700D and 700E
     overs answered by the emulated station and compared with the native
     build's (tests/e2e/cross_overs.py), in a /dev/shm of their own, since
     an emulated JACK client trips over the native JACK's database there;
  4. the package, kestrel_<version>_<arch>.deb in OUT/build: its Depends are
     the native package's of the same release (Debian names these libraries
     alike on every architecture; for another release than this machine's
     the native package is built in a root of that release by
     scripts/release_build.py), and it is checked against the architecture
     and release: a fresh root
     holding exactly those packages (which apt must find for that
     architecture), the package unpacked into it, every library the two
     programs link present there, both programs run from it under qemu, and
     lintian finds no error or warning.

binfmt_misc may be missing: every foreign program runs through qemu-ARCH-static
explicitly. Prints one line per step with its time; status 1 on any failure."""

import argparse
import fcntl
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ARCHES = {"arm64": ("aarch64-linux-gnu", "qemu-aarch64-static"),
          "armhf": ("arm-linux-gnueabihf", "qemu-arm-static")}
SUITES = ("trixie", "bookworm")
# the names that differ between the releases: the C++ library of each
# release's compiler, and ALSA's library after the 64-bit time_t rename
RELEASE_PACKAGES = {"bookworm": ["libstdc++-12-dev", "libasound2"],
                    "trixie": ["libstdc++-14-dev", "libasound2t64"]}
ROOT_PACKAGES = ["libc6-dev", "libcodec2-dev", "portaudio19-dev", "libsamplerate0-dev",
                 "libsndfile1-dev", "libhamlib-dev", "libgtest-dev", "libasound2-data",
                 "libgcc-s1", "libwebsockets-dev", "libespeak-ng-dev", "libmicrohttpd-dev",
                 "libfftw3-dev", "libpng-dev"]
MARK = ".kestrel-root-complete"
# the build tree's note of the root it was configured against
BUILT_AGAINST = ".kestrel-built-against"
CACHE = os.environ.get("KESTREL_ROOT_CACHE", "/var/cache/kestrel-ci")


class Failed(Exception):
    pass


def run(argv, **kw):
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    out = proc.stdout.decode(errors="replace")
    if proc.returncode != 0:
        raise Failed("%s failed with status %d:\n%s" % (" ".join(argv[:4]), proc.returncode, out[-4000:]))
    return out


def step(name, action):
    start = time.monotonic()
    result = action()
    print("cross: %s (%.0f s)" % (name if result is None else "%s: %s" % (name, result), time.monotonic() - start),
          flush=True)


def mirror():
    """The Debian mirror this machine's apt sources name (None: mmdebstrap's
    default); the suite is always the one asked for."""
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*")):
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        for uri in re.findall(r"^URIs:\s*(\S+)", text, re.M) + \
                re.findall(r"^deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s", text, re.M):
            if "security" not in uri:
                return uri
    return None


def extract_root(arch, suite, packages, root):
    """An extract root of ARCH and SUITE at ROOT holding PACKAGES."""
    archive = mirror()
    run(["mmdebstrap", "--variant=extract", "--arch=" + arch, "--include=" + ",".join(packages), suite, root] +
        (["deb %s %s main" % (archive, suite)] if archive else []))
    merge_usr(root)


def merge_usr(root):
    """The links a merged-/usr system has from / into /usr, where the root
    has the directory under /usr only (as an extract root of trixie has)."""
    for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
        top, usr = os.path.join(root, name), os.path.join(root, "usr", name)
        if not os.path.lexists(top) and os.path.isdir(usr):
            os.symlink("usr/" + name, top)


def root_path(arch, suite, packages):
    digest = hashlib.sha256(",".join(packages).encode()).hexdigest()[:10]
    return os.path.join(CACHE, "cross-%s-%s-%s" % (arch, suite, digest))


def make_root(arch, suite, root, packages):
    # the mark names the packages the root was made with, and its content
    # tells a build tree which making of the root it was configured against
    wanted = ",".join(packages)
    mark = os.path.join(root, MARK)
    os.makedirs(os.path.dirname(root), exist_ok=True)
    with open(root + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(mark):
            with open(mark) as f:
                if f.read().split("\n")[0] == wanted:
                    return "kept " + root
        shutil.rmtree(root, ignore_errors=True)
        extract_root(arch, suite, packages, root)
        with open(mark, "w") as f:
            f.write("%s\nmade %s\n" % (wanted, time.strftime("%Y-%m-%dT%H:%M:%S") + " %d" % os.getpid()))
    return "made " + root


def root_identity(root):
    with open(os.path.join(root, MARK)) as f:
        return f.read()


def native_package(native):
    """The native build's package: $KESTREL_DEB when set (CI makes it once
    for every part that needs it), else built or brought up to date here."""
    if os.environ.get("KESTREL_DEB"):
        return os.environ["KESTREL_DEB"]
    run(["cmake", "--build", native, "--target", "package"])
    host_arch = run(["dpkg", "--print-architecture"]).strip()
    debs = glob.glob(os.path.join(native, "kestrel_*_%s.deb" % host_arch))
    if not debs:
        raise Failed("no native kestrel_*_%s.deb in %s" % (host_arch, native))
    return max(debs, key=os.path.getmtime)


def host_release():
    with open("/etc/os-release") as f:
        m = re.search(r"^VERSION_CODENAME=\"?(\w+)", f.read(), re.M)
    return m.group(1) if m else ""


def release_package(suite, out):
    """The native package built in a root of SUITE (scripts/release_build.py)."""
    text = run([sys.executable, os.path.join(REPO, "scripts", "release_build.py"), "--release", suite,
                "--out", os.path.join(os.path.dirname(out), "release-" + suite)])
    return text.strip().splitlines()[-1]


def library_depends(deb):
    """The native package's Depends without the packages every build names
    itself on every architecture (adduser, init-system-helpers for the
    maintainer scripts, ca-certificates for TLS): the libraries."""
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).strip()
    tools = ("adduser", "init-system-helpers", "ca-certificates")
    return ", ".join(d.strip() for d in depends.split(",") if d.strip().split(" ")[0] not in tools)


def build(arch, root, out, native, depends, jobs):
    # a tree configured against an earlier making of the root would link
    # the objects it built then against the libraries of now; one configured
    # with another toolchain file keeps that file's flags in its cache
    note = os.path.join(out, BUILT_AGAINST)
    with open(os.path.join(REPO, "cmake", "cross-toolchain.cmake")) as f:
        identity = root_identity(root) + f.read()
    again = ""
    if os.path.isdir(out):
        try:
            with open(note) as f:
                kept = f.read() == identity
        except OSError:
            kept = False
        if not kept:
            shutil.rmtree(out)
            again = ", the build tree made again for a new root or toolchain file"
    os.makedirs(out, exist_ok=True)
    with open(note, "w") as f:
        f.write(identity)
    configure = ["cmake", "-S", REPO, "-B", out, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                 "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(REPO, "cmake", "cross-toolchain.cmake"),
                 "-DKESTREL_ARCH=" + arch, "-DKESTREL_SYSROOT=" + root,
                 "-DKESTREL_HOST_BUILD=" + native, "-DKESTREL_DEB_DEPENDS=" + depends]
    run(configure)
    log = run(["cmake", "--build", out, "-j%d" % jobs])
    warnings = [line for line in log.splitlines() if "warning:" in line]
    if warnings:
        raise Failed("the %s build warns:\n%s" % (arch, "\n".join(warnings[:20])))
    return "no warnings" + again


def test(out):
    ctest = ["ctest", "--test-dir", out, "--output-on-failure", "--no-tests=error", "-j2"]
    if os.geteuid() == 0:
        # a private /dev/shm: the native JACK's database there is not the emulated client's
        ctest = ["unshare", "--mount", "sh", "-c", 'mount -t tmpfs tmpfs /dev/shm && exec "$@"', "cross"] + ctest
    text = run(ctest, env=dict(os.environ, CI=os.environ.get("CI", "true")))
    return re.search(r"\d+% tests passed.*", text).group(0)


def package(arch, out):
    run(["cmake", "--build", out, "--target", "package"])
    debs = glob.glob(os.path.join(out, "kestrel_*_%s.deb" % arch))
    if not debs:
        raise Failed("no kestrel_*_%s.deb in %s" % (arch, out))
    return max(debs, key=os.path.getmtime)


def needed_libraries(triple, program):
    text = run([triple + "-readelf", "-d", program])
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", text)


def check_package(arch, suite, deb, depends, scratch):
    triple, qemu = ARCHES[arch]
    fields = run(["dpkg-deb", "-f", deb, "Package", "Architecture", "Depends"])
    if "Architecture: %s\n" % arch not in fields:
        raise Failed("%s is not for %s:\n%s" % (deb, arch, fields))
    if depends not in fields:
        raise Failed("%s does not depend on the libraries %s:\n%s" % (deb, depends, fields))
    # the first of each set of alternatives: apt must find it for this architecture
    names = [d.split("|")[0].split("(")[0].strip() for d in depends.split(",")]
    root = os.path.join(scratch, "installed")
    extract_root(arch, suite, names, root)
    run(["dpkg-deb", "-x", deb, root])
    libdirs = [os.path.join(root, d) for d in ("lib", "usr/lib", "lib/" + triple, "usr/lib/" + triple)]
    for program in ("kestrel", "kestrel-monitor"):
        path = os.path.join(root, "usr", "bin", program)
        for lib in needed_libraries(triple, path):
            if not any(os.path.exists(os.path.join(d, lib)) for d in libdirs):
                raise Failed("%s links %s, which none of the packages it depends on holds" % (program, lib))
        proc = subprocess.run([qemu, "-L", root, path, "-h" if program == "kestrel" else "--help"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env={"PATH": "/usr/bin:/bin", "HOME": scratch, "JACK_NO_START_SERVER": "1"})
        text = proc.stdout.decode(errors="replace")
        if proc.returncode != 0 or "Options:" not in text and "usage" not in text.lower():
            raise Failed("the packaged %s does not run on its dependencies (status %d):\n%s"
                         % (program, proc.returncode, text[-2000:]))
    run(["lintian", "--fail-on", "error,warning", deb])
    return "%s, lintian clean, Depends: %s" % (os.path.basename(deb), depends)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--arch", required=True, choices=sorted(ARCHES))
    ap.add_argument("--suite", default="trixie", choices=SUITES, help="the Debian release (default trixie)")
    ap.add_argument("--native", required=True, help="the native build tree (its tools, station and package)")
    ap.add_argument("--out", required=True, help="where the root and the cross build go")
    ap.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    opts = ap.parse_args()
    native, out = os.path.abspath(opts.native), os.path.abspath(opts.out)
    triple, qemu = ARCHES[opts.arch]
    for tool in ("mmdebstrap", qemu, triple + "-g++", triple + "-readelf", "dpkg-deb", "unshare", "lintian"):
        if shutil.which(tool) is None:
            sys.exit("cross: %s not found (bash scripts/deps.sh cross installs it)" % tool)
    packages = ROOT_PACKAGES + RELEASE_PACKAGES[opts.suite]
    root, build_dir = root_path(opts.arch, opts.suite, packages), os.path.join(out, "build")
    start = time.monotonic()
    try:
        step("%s %s root" % (opts.arch, opts.suite), lambda: make_root(opts.arch, opts.suite, root, packages))
        deps = {}
        if host_release() == opts.suite:
            step("native package's libraries", lambda: deps.setdefault("libs", library_depends(native_package(native))))
        else:
            step("%s package's libraries" % opts.suite,
                 lambda: deps.setdefault("libs", library_depends(release_package(opts.suite, out))))
        step("%s build" % opts.arch, lambda: build(opts.arch, root, build_dir, native, deps["libs"], opts.jobs))
        step("%s tests under %s" % (opts.arch, qemu), lambda: test(build_dir))
        debs = {}
        step("%s package" % opts.arch, lambda: os.path.basename(debs.setdefault("deb", package(opts.arch, build_dir))))
        with tempfile.TemporaryDirectory(prefix="kestrel-cross-") as scratch:
            step("%s package checked" % opts.arch, lambda: check_package(opts.arch, opts.suite, debs["deb"], deps["libs"], scratch))
    except Failed as e:
        print("cross: FAILED: %s" % e, file=sys.stderr)
        return 1
    print("cross: %s %s done in %.0f s" % (opts.arch, opts.suite, time.monotonic() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
