#!/usr/bin/env bash
# Demo: runs the station on a simulated transceiver whose receive audio
# arrives at real-time pace through a named pipe, shows its console for a few
# seconds, stops it with Ctrl-C (SIGINT) and reports its exit status.
# Everything it starts is stopped by pid and its scratch dir removed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kestrel=${KESTREL:-$repo/build/kestrel}
harness=$repo/tests/e2e/harness.py
audio_seconds=${DEMO_AUDIO_SECONDS:-4}
run_seconds=${DEMO_RUN_SECONDS:-6}
speech=${DEMO_SPEECH:-/usr/share/codec2/wav/ve9qrp.wav}
# the feeder writes whole station blocks: 7680 stereo frames of 16 bits
block_bytes=30720
bytes_per_second=192000
port_lock=/tmp/kestrel-udp-21234.lock

if [ ! -x "$kestrel" ]; then
  echo "demo: no station binary at $kestrel (run: make build)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-demo-XXXXXX")
feeder_pid=""
station_pid=""

stop_pid() {  # stop_pid PID SIGNAL: signal a process we started and reap it
  local pid=$1 sig=$2
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill "-$sig" "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  stop_pid "$station_pid" KILL
  stop_pid "$feeder_pid" TERM
  exec 3>&- 4>&- || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Receive audio for the radio: speech at a low level, or a tone when the
# speech samples are not installed; stereo S16_LE at 48 kHz.
make_rx_audio() {
  local out=$1
  if [ -r "$speech" ]; then
    sox -q "$speech" -t raw -e signed-integer -b 16 -L -c 2 -r 48000 "$out" \
      trim 0 "$audio_seconds" vol 0.1
  else
    sox -q -n -t raw -e signed-integer -b 16 -L -c 2 -r 48000 "$out" \
      synth "$audio_seconds" sine 1000 vol 0.1
  fi
}

# The simulated transceiver: capture from a named pipe, playback into tx.raw.
mkfifo "$work/rx.raw"
python3 "$harness" asoundrc "$work"
# Keep the pipe open for reading and writing: the station's sound library
# opens the capture file while it enumerates devices, and that open would
# wait for a writer.
exec 3<>"$work/rx.raw"
make_rx_audio "$work/rx_audio.raw"

index=$(HOME="$work" "$kestrel" -l 2>/dev/null 3>&- | awk '$2 == "radio" { print $1 }')
if [ -z "$index" ]; then
  echo "demo: the station does not list the simulated radio" >&2
  exit 1
fi

# The station's UDP listener and reports use port 21234, as do the
# end-to-end tests: take their lock so that neither disturbs the other.
exec 4>"$port_lock"
if ! flock -w 30 4; then
  echo "demo: port 21234 still in use by tests after 30 s; going on without it" >&2
fi

python3 "$harness" feed "$work/rx.raw" "$work/rx_audio.raw" "$block_bytes" "$bytes_per_second" \
  >"$work/feeder.log" 3>&- 4>&- &
feeder_pid=$!

echo "== kestrel -v --dev $index: ${audio_seconds} s of audio, then silence; Ctrl-C after ${run_seconds} s"
(cd "$work" && HOME="$work" exec "$kestrel" -v --dev "$index") 3>&- 4>&- &
station_pid=$!

for _ in $(seq 1 $((run_seconds * 10))); do
  kill -0 "$station_pid" 2>/dev/null || break
  sleep 0.1
done

if kill -0 "$station_pid" 2>/dev/null; then
  echo
  echo "== sending SIGINT to kestrel (pid $station_pid)"
  kill -INT "$station_pid"
  for _ in $(seq 1 100); do
    kill -0 "$station_pid" 2>/dev/null || break
    sleep 0.1
  done
fi

if kill -0 "$station_pid" 2>/dev/null; then
  echo "== kestrel did not stop within 10 s of SIGINT; killing it" >&2
  stop_pid "$station_pid" KILL
  station_pid=""
  exit 1
fi

set +e
wait "$station_pid"
status=$?
set -e
station_pid=""
echo "== kestrel exited with status $status"
exit "$status"
