#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Does nothing when all of them are present; as a non-root user it only says
# which command to run.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config
  libcodec2-dev portaudio19-dev libsamplerate0-dev libsndfile1-dev libhamlib-dev
  libgtest-dev
  # test and demo tools: speech samples, rig control, serial and audio helpers,
  # JACK, tracing, namespaces, python for the end-to-end harness, and the
  # manual-page tools the package test renders the pages with
  codec2-examples libhamlib-utils socat strace sox jackd2 alsa-utils valgrind
  python3 iproute2 util-linux mount procps man-db groff-base
  # the JACK client that plays the transceiver, and PipeWire run headless
  # with its ALSA device and its JACK
  libjack-jackd2-dev pipewire pipewire-bin wireplumber pipewire-alsa pipewire-jack dbus-daemon
  # the status page seen in a real browser, and the datagram fuzzer
  chromium fonts-dejavu-core clang libclang-rt-14-dev
  # the Debian package (CPack's dependency reading runs `file`), its unit and
  # its service user, and the booted container the sandboxed service is
  # tried in
  dpkg-dev binutils file systemd debootstrap systemd-container
)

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
