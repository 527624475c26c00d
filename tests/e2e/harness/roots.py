"""Debian roots of a given release for the tests that need a whole system
(the fresh machine, the booted service container, a release's own build):
each made by debootstrap from that release's suites in the Debian archive,
never from this machine's apt sources, so a bookworm host makes a pure
trixie root and a trixie host a pure bookworm one.

Roots are kept between runs under KESTREL_ROOT_CACHE (/var/cache/kestrel-ci
by default), named by release, purpose and package list, so that every
checkout on one machine (a worktree, CI's clean clone) makes each one once.
A lock per root lets runs side by side wait for one another."""

import contextlib
import fcntl
import glob
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import time

CACHE = os.environ.get("KESTREL_ROOT_CACHE", "/var/cache/kestrel-ci")
RELEASES = ("bookworm", "trixie")


def _sources_texts():
    texts = []
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.sources")) + \
            sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        try:
            with open(path) as f:
                texts.append(f.read())
        except OSError:
            pass
    return texts


def archives():
    """(main archive URI, security archive URI) of the Debian mirror this
    machine is configured with, either None where none is named. Only the
    mirror is taken from the machine: the suites are the release's own."""
    main = security = None
    for text in _sources_texts():
        uris = re.findall(r"^URIs:\s*(\S+)", text, re.M) + \
            re.findall(r"^deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s", text, re.M)
        for uri in uris:
            if "security" in uri:
                security = security or uri
            else:
                main = main or uri
    return main, security


def sources_text(release):
    """deb822 apt sources for RELEASE alone: its suite, updates and security."""
    main, security = archives()
    key = "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
    text = ""
    if main:
        text += "Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\n%s" % (main, release, release, key)
    if security:
        text += "\nTypes: deb\nURIs: %s\nSuites: %s-security\nComponents: main\n%s" % (security, release, key)
    return text


def _run(argv, timeout):
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(argv[:3]), proc.returncode,
                                                     proc.stdout.decode(errors="replace")[-3000:]))


def debootstrap(release, path, include=()):
    """A minbase root of RELEASE at PATH from its own archive suite, its apt
    sources naming that release alone, this machine's name service."""
    main, _ = archives()
    argv = ["debootstrap", "--variant=minbase"] + (["--include=" + ",".join(include)] if include else []) + \
        [release, path] + ([main] if main else [])
    _run(argv, 1500)
    for old in ["etc/apt/sources.list"] + glob.glob(os.path.join(path, "etc/apt/sources.list.d/*")):
        old = os.path.join(path, old)
        if os.path.isfile(old):
            os.unlink(old)
    with open(os.path.join(path, "etc/apt/sources.list.d/debian.sources"), "w") as f:
        f.write(sources_text(release))
    if os.path.isfile("/etc/resolv.conf"):
        shutil.copy("/etc/resolv.conf", os.path.join(path, "etc/resolv.conf"))


@contextlib.contextmanager
def _locked(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def kept_root(release, purpose, include=(), prepare=None):
    """The root of RELEASE for PURPOSE with the packages INCLUDE, made once
    and kept in the cache; PREPARE(path), when given, finishes a new root
    (its outcome is part of the kept root). Returns (path, seconds spent
    making it, 0 when it was kept)."""
    digest = hashlib.sha256(("%s\n%s" % (release, ",".join(include))).encode()).hexdigest()[:10]
    path = os.path.join(CACHE, "%s-%s-%s" % (purpose, release, digest))
    mark = os.path.join(path, "kestrel-root-packages")
    with _locked(path):
        if os.path.exists(mark):
            # a root's / must be open to the service's own user; mkdtemp makes it 0700
            os.chmod(path, 0o755)
            return path, 0
        started = time.monotonic()
        shutil.rmtree(path, ignore_errors=True)
        scratch = tempfile.mkdtemp(prefix=".%s-%s-" % (purpose, release), dir=CACHE)
        try:
            os.chmod(scratch, 0o755)
            debootstrap(release, scratch, include)
            if prepare:
                prepare(scratch)
            with open(os.path.join(scratch, "kestrel-root-packages"), "w") as f:
                f.write(",".join(include) + "\n")
            os.rename(scratch, path)
        except BaseException:
            shutil.rmtree(scratch, ignore_errors=True)
            raise
        return path, time.monotonic() - started


def copy_root(source, parent, prefix):
    """A throw-away copy of the kept root SOURCE in a new directory under PARENT."""
    root = tempfile.mkdtemp(prefix=prefix, dir=parent)
    os.chmod(root, 0o755)
    _run(["cp", "-a", "--reflink=auto", source + "/.", root], 600)
    return root


def apt_archive_copy(release):
    """A run's own directory of the downloaded .deb files for RELEASE kept
    between runs (hard links into the kept cache), bound over a root's
    /var/cache/apt/archives: apt in a new root still resolves and installs
    everything, only the downloads are reused. Each run has its own, since
    apt does not wait for another apt's lock on the directory: two roots of
    one release side by side (a fresh machine and a release build) failed
    at once. Hand it back with apt_archive_return."""
    kept = os.path.join(CACHE, "apt-archives-" + release)
    os.makedirs(kept, exist_ok=True)
    path = tempfile.mkdtemp(prefix="apt-archives-%s-run-" % release, dir=CACHE)
    os.chmod(path, 0o755)
    for name in os.listdir(kept):
        if name.endswith(".deb"):
            os.link(os.path.join(kept, name), os.path.join(path, name))
    os.makedirs(os.path.join(path, "partial"))
    return path


def apt_archive_return(release, path):
    """Keeps what the run of apt_archive_copy downloaded, and removes its directory."""
    kept = os.path.join(CACHE, "apt-archives-" + release)
    for name in os.listdir(path):
        if name.endswith(".deb") and not os.path.exists(os.path.join(kept, name)):
            try:
                os.link(os.path.join(path, name), os.path.join(kept, name))
            except FileExistsError:
                pass  # another run kept the same file meanwhile
    shutil.rmtree(path, ignore_errors=True)
