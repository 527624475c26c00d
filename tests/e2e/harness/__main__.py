"""The harness's helper commands, run as `python3 tests/e2e/harness ...` (see
main)."""

import ctypes
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness.radio import _feed_main, asoundrc_text  # noqa: E402


def _pa_devices_main():
    """Prints PortAudio's device list as JSON (used by portaudio_devices)."""
    lib = ctypes.CDLL("libportaudio.so.2")

    class DeviceInfo(ctypes.Structure):
        _fields_ = [("structVersion", ctypes.c_int), ("name", ctypes.c_char_p),
                    ("hostApi", ctypes.c_int), ("maxInputChannels", ctypes.c_int),
                    ("maxOutputChannels", ctypes.c_int),
                    ("defaultLowInputLatency", ctypes.c_double),
                    ("defaultLowOutputLatency", ctypes.c_double),
                    ("defaultHighInputLatency", ctypes.c_double),
                    ("defaultHighOutputLatency", ctypes.c_double),
                    ("defaultSampleRate", ctypes.c_double)]

    class HostApiInfo(ctypes.Structure):
        _fields_ = [("structVersion", ctypes.c_int), ("type", ctypes.c_int),
                    ("name", ctypes.c_char_p), ("deviceCount", ctypes.c_int),
                    ("defaultInputDevice", ctypes.c_int), ("defaultOutputDevice", ctypes.c_int)]

    lib.Pa_GetDeviceInfo.restype = ctypes.POINTER(DeviceInfo)
    lib.Pa_GetHostApiInfo.restype = ctypes.POINTER(HostApiInfo)
    if lib.Pa_Initialize() != 0:
        print("Pa_Initialize failed", file=sys.stderr)
        return 1
    rows = []
    for i in range(lib.Pa_GetDeviceCount()):
        d = lib.Pa_GetDeviceInfo(i).contents
        api = lib.Pa_GetHostApiInfo(d.hostApi).contents.name.decode()
        rows.append([i, d.name.decode(), api, d.maxInputChannels, d.maxOutputChannels,
                     int(d.defaultSampleRate)])
    lib.Pa_Terminate()
    print(json.dumps(rows))
    return 0


def main(argv):
    """Helper commands for scripts: `feed FIFO DATAFILE BLOCK_BYTES BYTES_PER_S`,
    `asoundrc DIR` (writes DIR/.asoundrc for DIR/rx.raw and DIR/tx.raw),
    `pa-devices`."""
    if len(argv) == 5 and argv[0] == "feed":
        return _feed_main(argv[1], argv[2], int(argv[3]), int(argv[4]))
    if len(argv) == 2 and argv[0] == "asoundrc":
        d = os.path.abspath(argv[1])
        with open(os.path.join(d, ".asoundrc"), "w") as f:
            f.write(asoundrc_text(os.path.join(d, "rx.raw"), os.path.join(d, "tx.raw")))
        return 0
    if argv == ["pa-devices"]:
        return _pa_devices_main()
    print(main.__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
