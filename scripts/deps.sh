#!/usr/bin/env bash
# Installs the Debian packages a set of tasks needs:
#   bash scripts/deps.sh build     building the station and `make demo`
#   bash scripts/deps.sh package   the above, and `make package`
#   bash scripts/deps.sh test      all of the above, and `make test` (the default)
#   bash scripts/deps.sh cross     building and packaging, and `make cross` (arm64, armhf)
# Does nothing when all of them are present; as a non-root user it only says
# which command to run.
set -euo pipefail

set_name=${1:-test}

# The few names that differ between Debian 12 (bookworm, and Raspberry Pi OS
# built on it) and Debian 13 (trixie): clang's runtime follows clang's
# version, and trixie's jackd2 ships jackd alone (jack_wait, jack_lsp and
# the other tools are their own package there).
release=$( . /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}" )
case "$release" in
  bookworm) clang_runtime=libclang-rt-14-dev jack_tools=() ;;
  *) clang_runtime=libclang-rt-19-dev jack_tools=(jack-example-tools) ;;
esac

build=(
  build-essential cmake pkg-config
  libcodec2-dev portaudio19-dev libsamplerate0-dev libsndfile1-dev libhamlib-dev
  # the FreeDV Reporter client's WebSocket, the spoken report's speech, the
  # pages' web server, the overs' spectrograms
  libwebsockets-dev libespeak-ng-dev libmicrohttpd-dev libfftw3-dev libpng-dev
  libjack-jackd2-dev libgtest-dev
  # the default beacon file is spoken at build time
  espeak-ng
  # the demo's script (its speech, as the beacon, is spoken at build time)
  python3
)
package=(
  # CPack reads the programs' library dependencies with dpkg-shlibdeps,
  # which runs `file`
  dpkg-dev binutils file
)
cross=(
  # Debian's cross compilers for a Raspberry Pi's processors, the tool that
  # makes a root of each architecture, the emulator the tests run under, and
  # the package checker
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf binutils-aarch64-linux-gnu binutils-arm-linux-gnueabihf
  mmdebstrap qemu-user-static util-linux mount lintian
)
test=(
  # rig control, serial and audio helpers, JACK, tracing, namespaces, and the
  # manual-page tools the package test renders the pages with
  libhamlib-utils socat strace sox jackd2 "${jack_tools[@]}" alsa-utils valgrind
  iproute2 util-linux mount procps man-db groff-base
  # PipeWire run headless, with its ALSA device and its JACK; the ALSA
  # plugins of a Raspberry Pi OS desktop (PulseAudio's among them), which the
  # station's first commands and its sanitizer runs must live with
  pipewire pipewire-bin wireplumber pipewire-alsa pipewire-jack dbus-daemon libasound2-plugins
  # the FreeDV Reporter service the tests run, and the tool that makes its
  # test CA and certificates for TLS
  python3-socketio python3-aiohttp openssl
  # the status page seen in a real browser, and the datagram fuzzer
  chromium fonts-dejavu-core clang "$clang_runtime"
  # the over log opened in a spreadsheet
  libreoffice-calc-nogui
  # the package's checker, its unit and service user, the booted container
  # the sandboxed service is tried in, and the fresh Debian root the
  # project is cloned into
  lintian systemd debootstrap systemd-container git
)

case "$set_name" in
  build) packages=("${build[@]}") ;;
  package) packages=("${build[@]}" "${package[@]}") ;;
  test) packages=("${build[@]}" "${package[@]}" "${test[@]}") ;;
  cross) packages=("${build[@]}" "${package[@]}" "${cross[@]}") ;;
  *)
    echo "deps.sh: unknown set '$set_name' (build, package, test or cross)" >&2
    exit 2
    ;;
esac

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  if [ "$status" != "installed" ]; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; run: sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
# jackd2 asks whether to enable realtime scheduling for the audio group; the
# tests run jackd without realtime, so answer no ahead of time.
echo "jackd2 jackd/tweak_rt_limits boolean false" | debconf-set-selections
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
