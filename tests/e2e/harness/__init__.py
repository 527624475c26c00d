"""End-to-end harness for the Kestrel station (Python 3 standard library only).

One module a concern: common (paths, processes, the port lock), audio (card
audio), radio (the simulated transceiver, its feeders and the device list),
station (the station as a process, also under strace), reports (the
monitoring host's catcher), keying (pty and sysfs GPIO), jack and pipewire
(sound servers of the test's own), faults (a failing sound card), debian
(a release's package names) and figures (an over's bit-error rate and an
answer's replay as a bare-codec2 decoder reads them).  Tests
use it as `import harness as h`; `python3 tests/e2e/harness` runs the helper
commands of __main__.

The tests drive the real `kestrel` binary on a simulated transceiver: an ALSA
device made of files (ALSA's `file` plugin over `null`), defined in an
.asoundrc under a scratch HOME.  Keying is watched through a pseudo-terminal
(strace shows the modem-control ioctls), a private sysfs GPIO tree in a mount
namespace, or Hamlib; reports are caught on UDP port 21234.

How the simulated sound device behaves (measured with PortAudio 19.6 and
alsa-lib 1.2.8 on Debian 12):

* Device list.  With only the .asoundrc devices (no sound card, no JACK
  server) PortAudio lists them in definition order: radiotx 0, radiorx 1,
  radio 2, and the helper `radiomono` as 3 when a mono variant is laid out;
  without a capture side there is no radiorx and radio is 1.
  Every file/null device offers 128 channels (PortAudio caps plugins at 128)
  and a default rate of 44100.  A running JACK server adds its devices after
  the ALSA ones.  Use `SimRadio.device_index()` instead of fixed numbers.

* Enumeration opens the capture file.  `Pa_Initialize` probes each device and
  opens rx.raw (read-only) once for every device whose capture side has the
  infile: twice in the standard layout (radiorx, radio), without reading it.
  On a named pipe each open blocks until a writer exists, so a station with a
  capture pipe hangs in `Pa_Initialize`, before it parses its options, even
  for `-h` and `-l`.  tx.raw is not touched by enumeration; it is created
  (O_CREAT|O_TRUNC) when the stream is opened, and on a named pipe that open
  blocks until a reader exists.  SimRadio handles both: a capture pipe gets a
  keeper descriptor opened read-write for the radio's whole life (a writer
  that never writes, so opens never block and the station never sees end of
  file while the radio exists); a transmit pipe gets its reader before any
  station starts.

* Short reads on a capture pipe.  The station's blocking read of n48 frames
  becomes one read() of n48*4 bytes (stereo) on rx.raw, and the plugin takes
  whatever that read returns: a short read gives a short block padded with
  stale samples, not a wait for more.  A capture pipe therefore keeps the audio
  intact only when it is written in chunks that are whole multiples of the
  station's block.  PacedFeeder writes blocks of `block_frames` (default 7680
  frames = 0.16 s, a multiple of n48 in every mode: 1920, 3840, 7680) at real
  time, and enlarges the pipe to 1 MiB so that a write never splits.  The
  feeder is a child process: it ignores SIGINT (a Ctrl-C meant for the
  station must not starve the pass the station still has to finish) and
  ends with the test process.

* Past the end of a plain rx.raw the plugin does not return silence: its ring
  buffer (two blocks) is returned again and again, with an error each time,
  and the station takes that for an ended capture (a lost card, status 1,
  after 2 s).  SimRadio therefore pads the capture file with silence (60 s
  by default, read in a fraction of a second): a test that waits for ticks
  or patterns past its signal has that much audio time before the end.

* Channels.  A side offers exactly one channel when the file plugin's slave
  is a `multi` plugin with one binding over `null` (`radiomono` below); `plug`,
  `route` and a `chmap` on `null` all still report 128.  An asym device
  without `capture.pcm` offers 0 input channels.  Asking PortAudio for more
  channels than a side offers fails at Pa_OpenStream with "Invalid number of
  channels" (and PortAudio prints two "Expression ... failed" lines).

* JACK.  PortAudio's JACK host API only connects to a running server (it never
  starts one); SimRadio.env() still sets JACK_NO_START_SERVER and drops
  JACK_DEFAULT_SERVER so that a station run never meets another test's server.

Sysfs GPIO: writes are recorded with fanotify permission events on plain
files, which hold back each new open of a file until the previous write
session of that file has been read: every open-write-close is one record,
in order, also across files.  This kernel gives no fanotify events on named
pipes, and a pipe reader cannot tell two quick writes apart, so pipe files
record what arrived between two moments without a writer (back-to-back writes
can arrive joined); `stream()` always has every byte in order.

Port 21234: a station binds it with its listener (all addresses) and sends
its reports to it; ReportCatcher binds 127.0.0.1:21234.  All three clash
between concurrently running tests, so ReportCatcher and Station take one
file lock (`port_lock()`), unless a station runs in a network namespace of
its own (`Station(..., netns=True)`, root only).
"""


from .common import (BLOCK_FRAMES, CARD_RATE, DEFAULT_TIMEOUT, FEED_BLOCK_FRAMES, HERE,  # noqa: F401
                     PORT_LOCK_FILE, REPO, REPORT_PORT, RX_TAIL_SILENCE, SAMPLE_BYTES, _apply_wraps,
                     free_port, is_root, kestrel_path, netns_wrap, port_lock, port_lock_holders, run_kestrel,
                     sanitizer_station, speech_path, tool_path, udp_sockets, wait_listening)
from .audio import card_audio_from_file, check_both_channels, silence, tone  # noqa: F401
from .radio import (DeviceRow, PacedFeeder, SimRadio, asoundrc_text, parse_device_list,  # noqa: F401
                    portaudio_devices)
from .station import Station, StracedStation, parse_modem_line_ioctls, run_under_strace  # noqa: F401
from .reports import ReportCatcher  # noqa: F401
from .keying import GpioSandbox, Pty, RigRelay, keyed_spans  # noqa: F401
from .jack import JackServer  # noqa: F401
from .pipewire import PipeWire  # noqa: F401
from .faults import card_fault_env, converter_fault_env  # noqa: F401
from .debian import RUNTIME_PACKAGES, debian_release, jack_tools_package, runtime_packages  # noqa: F401
from .figures import FRAME_SECONDS, REPLAY_BITS, reference_ber, replay_ends, replay_noise_tail  # noqa: F401
