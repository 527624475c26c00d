"""Debian release facts the tests need: which release a root runs, and the
names its archive gives the station's runtime libraries (they differ between
bookworm and trixie, whose 64-bit time_t transition renamed several)."""

import os

# The packages of the libraries the station and its monitor link, as each
# release names them: what a root needs before the package installs.
RUNTIME_PACKAGES = {
    "bookworm": ("libcodec2-1.0", "libportaudio2", "libsamplerate0", "libsndfile1", "libhamlib4",
                 "libasound2", "libwebsockets17", "libjack-jackd2-0", "libespeak-ng1", "libmicrohttpd12",
                 "libfftw3-single3", "libpng16-16"),
    "trixie": ("libcodec2-1.2", "libportaudio2", "libsamplerate0", "libsndfile1", "libhamlib4t64",
               "libasound2t64", "libwebsockets19t64", "libjack-jackd2-0", "libespeak-ng1",
               "libmicrohttpd12t64", "libfftw3-single3", "libpng16-16t64"),
}
# JACK's command-line clients (jack_wait, jack_lsp): jackd2 ships them on
# bookworm, jack-example-tools after it.
JACK_TOOLS_PACKAGE = {"bookworm": "jackd2"}


def debian_release(root="/"):
    """VERSION_CODENAME from ROOT's os-release ("bookworm", "trixie"), or ""."""
    for path in ("etc/os-release", "usr/lib/os-release"):
        try:
            with open(os.path.join(root, path)) as f:
                for line in f:
                    key, _, value = line.strip().partition("=")
                    if key == "VERSION_CODENAME":
                        return value.strip().strip('"')
        except OSError:
            continue
    return ""


def runtime_packages(release=None):
    """The runtime library packages of RELEASE (default: this machine's);
    KeyError for a release these tests have not been run on."""
    return RUNTIME_PACKAGES[release or debian_release()]


def jack_tools_package(release=None):
    """The package holding jack_wait and jack_lsp on RELEASE (default: this machine's)."""
    return JACK_TOOLS_PACKAGE.get(release or debian_release(), "jack-example-tools")
