#!/usr/bin/env python3
"""make cross ARCH=arm64|armhf: the station for a Raspberry Pi's processor,
built on this machine and tested under emulation.

  1. a Debian 12 root of that architecture with the libraries' development
     files (mmdebstrap --variant=extract from the configured apt sources),
     made once and kept in OUT/root;
  2. the station, the monitor, the unit tests and the test tools built with
     Debian's cross compiler against that root (cmake/cross-toolchain.cmake);
     a compiler warning fails the build;
  3. ctest in that build under qemu-user: the unit tests, and 700D and 700E
     overs answered by the emulated station and compared with the native
     build's (tests/e2e/cross_overs.py), in a /dev/shm of their own, since
     an emulated JACK client trips over the native JACK's database there;
  4. the package, kestrel_<version>_<arch>.deb in OUT/build: its Depends are
     the native package's (Debian names these libraries alike on every
     architecture), and it is checked against the architecture: a fresh root
     holding exactly those packages (which apt must find for that
     architecture), the package unpacked into it, every library the two
     programs link present there, both programs run from it under qemu, and
     lintian finds no error or warning.

binfmt_misc may be missing: every foreign program runs through qemu-ARCH-static
explicitly. Prints one line per step with its time; status 1 on any failure."""

import argparse
import glob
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
SUITE = "bookworm"
ROOT_PACKAGES = ["libc6-dev", "libstdc++-12-dev", "libcodec2-dev", "portaudio19-dev", "libsamplerate0-dev",
                 "libsndfile1-dev", "libhamlib-dev", "libgtest-dev", "libasound2", "libasound2-data",
                 "libgcc-s1", "libwebsockets-dev"]
MARK = ".kestrel-root-complete"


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


def make_root(arch, root, packages):
    # the mark names the packages the root was made with: a root made before
    # the station needed another library is made again
    wanted = ",".join(packages)
    mark = os.path.join(root, MARK)
    if os.path.exists(mark):
        with open(mark) as f:
            if f.read().strip() == wanted:
                return "kept " + root
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.dirname(root), exist_ok=True)
    run(["mmdebstrap", "--variant=extract", "--arch=" + arch, "--include=" + wanted, SUITE, root])
    with open(mark, "w") as f:
        f.write(wanted + "\n")
    return "made " + root


def native_package(native):
    """The native build's package (built or brought up to date here)."""
    run(["cmake", "--build", native, "--target", "package"])
    host_arch = run(["dpkg", "--print-architecture"]).strip()
    debs = glob.glob(os.path.join(native, "kestrel_*_%s.deb" % host_arch))
    if not debs:
        raise Failed("no native kestrel_*_%s.deb in %s" % (host_arch, native))
    return max(debs, key=os.path.getmtime)


def library_depends(deb):
    """The native package's Depends without adduser: the libraries."""
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).strip()
    return ", ".join(d.strip() for d in depends.split(",") if d.strip() != "adduser")


def build(arch, root, out, native, depends, jobs):
    configure = ["cmake", "-S", REPO, "-B", out, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                 "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(REPO, "cmake", "cross-toolchain.cmake"),
                 "-DKESTREL_ARCH=" + arch, "-DKESTREL_SYSROOT=" + root,
                 "-DKESTREL_HOST_BUILD=" + native, "-DKESTREL_DEB_DEPENDS=" + depends]
    run(configure)
    log = run(["cmake", "--build", out, "-j%d" % jobs])
    warnings = [line for line in log.splitlines() if "warning:" in line]
    if warnings:
        raise Failed("the %s build warns:\n%s" % (arch, "\n".join(warnings[:20])))
    return "no warnings"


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


def check_package(arch, deb, depends, scratch):
    triple, qemu = ARCHES[arch]
    fields = run(["dpkg-deb", "-f", deb, "Package", "Architecture", "Depends"])
    if "Architecture: %s\n" % arch not in fields:
        raise Failed("%s is not for %s:\n%s" % (deb, arch, fields))
    if depends not in fields:
        raise Failed("%s does not depend on the libraries %s:\n%s" % (deb, depends, fields))
    # the first of each set of alternatives: apt must find it for this architecture
    names = [d.split("|")[0].split("(")[0].strip() for d in depends.split(",")]
    root = os.path.join(scratch, "installed")
    run(["mmdebstrap", "--variant=extract", "--arch=" + arch, "--include=" + ",".join(names), SUITE, root])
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
    ap.add_argument("--native", required=True, help="the native build tree (its tools, station and package)")
    ap.add_argument("--out", required=True, help="where the root and the cross build go")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    opts = ap.parse_args()
    native, out = os.path.abspath(opts.native), os.path.abspath(opts.out)
    triple, qemu = ARCHES[opts.arch]
    for tool in ("mmdebstrap", qemu, triple + "-g++", triple + "-readelf", "dpkg-deb", "unshare", "lintian"):
        if shutil.which(tool) is None:
            sys.exit("cross: %s not found (bash scripts/deps.sh cross installs it)" % tool)
    root, build_dir = os.path.join(out, "root"), os.path.join(out, "build")
    start = time.monotonic()
    try:
        step("%s root" % opts.arch, lambda: make_root(opts.arch, root, ROOT_PACKAGES))
        deps = {}
        step("native package's libraries", lambda: deps.setdefault("libs", library_depends(native_package(native))))
        step("%s build" % opts.arch, lambda: build(opts.arch, root, build_dir, native, deps["libs"], opts.jobs))
        step("%s tests under %s" % (opts.arch, qemu), lambda: test(build_dir))
        debs = {}
        step("%s package" % opts.arch, lambda: os.path.basename(debs.setdefault("deb", package(opts.arch, build_dir))))
        with tempfile.TemporaryDirectory(prefix="kestrel-cross-") as scratch:
            step("%s package checked" % opts.arch, lambda: check_package(opts.arch, debs["deb"], deps["libs"], scratch))
    except Failed as e:
        print("cross: FAILED: %s" % e, file=sys.stderr)
        return 1
    print("cross: %s done in %.0f s" % (opts.arch, time.monotonic() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
