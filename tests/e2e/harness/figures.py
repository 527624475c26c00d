"""The over's figures from outside the station: a bare-codec2 decoding
(fdv_demod) of the audio a test made, and how much of an answer's replay was
decoded from noise."""

import os
import subprocess

from .common import tool_path

# seconds of audio per frame with a payload: a modem frame, 1600's codec frame
FRAME_SECONDS = {"700D": 0.16, "700E": 0.08, "1600": 0.04}
# captured bits per replayed frame, as the station counts them when it is done
REPLAY_BITS = {"700D": 112, "700E": 56, "1600": 52}


def reference_ber(path, mode, start, seconds, converter="fastest"):
    """Bit errors over known bits of the frames fdv_demod decodes from the
    card audio at path between start and start + seconds (the signal's own
    time); None when none carried known bits. The default converter is the
    station's own, so that both decode the same samples."""
    frames = path + ".frames"
    subprocess.run([tool_path("fdv_demod"), "--in", path, "--mode", mode, "--frames-out", frames,
                    "--converter", converter], check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    errors = bits = 0
    with open(frames) as f:
        for line in f:
            at, sync, e, b, est = line.split()
            if start <= float(at) < start + seconds and int(b) > 0:
                errors += int(e)
                bits += int(b)
    return errors / bits if bits else None


def _bit_frames(path, size):
    with open(path, "rb") as f:
        data = f.read()
    return [data[i:i + size] for i in range(0, len(data) - size + 1, size)]


def _distance(a, b, packed):
    if packed:
        return sum(bin(x ^ y).count("1") for x, y in zip(a, b))
    return sum(1 for x, y in zip(a, b) if x != y)


def replay_noise_tail(tx, mode, replayed, sent_path, work):
    """Seconds at the end of the replay (which opens the answer tx, replayed
    frames long) after the last frame in it that matches one of the frames
    the caller sent (fdv_mod --bits-out at sent_path)."""
    path = os.path.join(work, "answer.raw")
    with open(path, "wb") as f:
        f.write(tx)
    got_path, at_path = path + ".bits", path + ".at"
    subprocess.run([tool_path("fdv_demod"), "--in", path, "--mode", mode, "--bits-out", got_path,
                    "--bits-at", at_path], check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    packed = mode == "1600"
    size = 7 if packed else REPLAY_BITS[mode]
    nbits = 52 if packed else size
    sent = _bit_frames(sent_path, size)
    with open(at_path) as f:
        at = [float(line) for line in f]
    end = replayed * FRAME_SECONDS[mode]
    last = None
    # the beacon after the replay is speech coded afresh: near some sent
    # frames, never as near as a replayed one
    for frame, t in zip(_bit_frames(got_path, size), at):
        if t > end + FRAME_SECONDS[mode]:
            break
        if packed:
            frame = bytes([frame[0] & ~0x20]) + frame[1:]
        if min(_distance(frame, s, packed) for s in sent) <= nbits // 10:
            last = t
    if last is None:
        return end
    return max(0.0, end - last - FRAME_SECONDS[mode])
