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


def _decode_bits(path, mode, converter=None):
    """The bit frames fdv_demod decodes from the card audio at path, with the
    start in seconds of the call that completed each."""
    got_path, at_path = path + ".bits", path + ".at"
    argv = [tool_path("fdv_demod"), "--in", path, "--mode", mode, "--bits-out", got_path, "--bits-at", at_path]
    if converter:
        argv += ["--converter", converter]
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    size = 7 if mode == "1600" else REPLAY_BITS[mode]
    with open(at_path) as f:
        at = [float(line) for line in f]
    return list(zip(at, _bit_frames(got_path, size)))


def replay_ends(rx_path, tx, mode, replayed, sent_path, start, seconds, work, converter="fastest"):
    """How the replay's ends meet the caller's frames. The replay (the first
    replayed frames of the answer tx) is found in the bare-codec2 decoding of
    the card audio at rx_path (the station's own converter, so the same
    frames), and each frame that decoding made is the caller's when it lies
    in the signal's time (start to start + seconds, give or take the
    decoder's delay) and near one of the frames
    sent (fdv_mod --bits-out at sent_path). Returns a dict: "head" and "tail",
    frames at either end of the replay that are not the caller's; "cut_head"
    and "cut_tail", caller frames that bare codec2 decoded beyond either end
    of the replay; "found", whether the replay was found in the decoding (if
    not, or if nothing was replayed, every caller frame counts as cut)."""
    ref = _decode_bits(rx_path, mode, converter)
    tx_path = os.path.join(work, "answer.raw")
    with open(tx_path, "wb") as f:
        f.write(tx)
    frame = FRAME_SECONDS[mode]
    # the replay opens the answer; its decoder completes a frame a little
    # after its audio, and the beacon after it matches no received frame
    got = [bits for t, bits in _decode_bits(tx_path, mode) if t <= replayed * frame + 0.5]
    packed = mode == "1600"
    nbits = 52 if packed else REPLAY_BITS[mode]
    sent = set(_bit_frames(sent_path, 7 if packed else REPLAY_BITS[mode]))
    if packed:
        sent = {bytes([s[0] & ~0x20]) + s[1:] for s in sent}

    def callers(bits, t):
        # the decoder completes a frame a little after its audio
        if not start - 0.5 <= t <= start + seconds + 0.5:
            return False
        return _near(bits, sent, packed, nbits)

    caller = [callers(bits, t) for t, bits in ref]
    # the replay's place in the decoding: the offset most of its frames
    # agree on, then frame by frame onwards (the station captures no frame
    # above its error limit, so the replay can skip some)
    where = {}
    for k, (_, bits) in enumerate(ref):
        where.setdefault(bits, []).append(k)
    votes = {}
    for j, bits in enumerate(got):
        for k in where.get(bits, ()):
            votes[k - j] = votes.get(k - j, 0) + 1
    total = sum(caller)
    lost = {"head": 0, "tail": 0, "cut_head": total, "cut_tail": total, "found": False}
    if not votes:
        return lost
    offset = max(votes.items(), key=lambda kv: (kv[1], -kv[0]))[0]
    placed, prev = [], None
    for j, bits in enumerate(got):
        ks = where.get(bits, ())
        if prev is None:
            k = min(ks, key=lambda k: abs(k - offset - j), default=None)
            k = k if k is not None and abs(k - offset - j) <= 2 else None
        else:
            k = next((k for k in ks if prev < k <= prev + 60), None)
        if k is not None:
            placed.append((j, k))
            prev = k
    if len(placed) < max(1, min(len(got), replayed) // 2):
        return lost
    # the answer's decoder can miss the replay's first frames while it locks
    # on, never its last (the beacon follows); at the lock-on the station's
    # first frames can come out unlike the decoding's. So each replayed frame
    # is judged by itself against the frames sent, the missed ones as the
    # received frames just before the first found, and the decoding's frames
    # before the replay's start and after its last are cut.
    j_first, k_first = placed[0]
    j_last, last = placed[-1]
    missed = max(0, replayed - (j_last + 1))
    first = k_first - j_first - missed
    mine = [0 <= k < len(ref) and caller[k] for k in range(first, first + missed)]
    mine += [_near(bits, sent, packed, nbits) for bits in got[:j_last + 1]]
    inside = [i for i, c in enumerate(mine) if c]
    if not inside:
        return {"head": replayed, "tail": replayed, "cut_head": total, "cut_tail": total, "found": True}
    return {"head": inside[0], "tail": len(mine) - 1 - inside[-1],
            "cut_head": sum(caller[:max(first, 0)]), "cut_tail": sum(caller[last + 1:]), "found": True}


def _near(bits, sent, packed, nbits):
    return bits in sent or min(_distance(bits, s, packed) for s in sent) <= nbits // 10
