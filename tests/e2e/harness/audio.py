"""Card audio: silence, tones, speech files, and the check of the two transmitted channels."""

import struct
import subprocess

from .common import CARD_RATE, SAMPLE_BYTES

# ---------------------------------------------------------------- audio


def silence(seconds, channels=2, rate=CARD_RATE):
    """Raw S16_LE silence of the given length."""
    return bytes(int(round(seconds * rate)) * channels * SAMPLE_BYTES)


def tone(seconds, freq=1000.0, amplitude=3000, channels=2, rate=CARD_RATE):
    """Raw S16_LE sine tone, the same sample on every channel."""
    import math
    n = int(round(seconds * rate))
    step = 2.0 * math.pi * freq / rate
    frame = struct.Struct("<" + "h" * channels)
    out = bytearray()
    for i in range(n):
        v = int(round(amplitude * math.sin(step * i)))
        out += frame.pack(*([v] * channels))
    return bytes(out)


def card_audio_from_file(path, gain=0.1, channels=2, rate=CARD_RATE, seconds=None):
    """Any audio file sox reads, as raw S16_LE at the card rate, scaled by gain."""
    cmd = ["sox", "-q", path, "-t", "raw", "-e", "signed-integer", "-b", "16",
           "-L", "-c", str(channels), "-r", str(rate), "-", "vol", str(gain)]
    if seconds is not None:
        cmd += ["trim", "0", str(seconds)]
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE,
                          stdin=subprocess.DEVNULL).stdout



def check_both_channels(data):
    """Raises AssertionError unless the left and right channels of
    interleaved stereo S16_LE audio are the same, sample for sample."""
    whole = len(data) - len(data) % 4
    left = data[0:whole:4] + data[1:whole:4]
    right = data[2:whole:4] + data[3:whole:4]
    if left != right:
        frames = whole // 4
        diff = next(i for i in range(frames) if data[4 * i:4 * i + 2] != data[4 * i + 2:4 * i + 4])
        raise AssertionError("the two transmitted channels differ, first at frame %d of %d"
                             % (diff, frames))
