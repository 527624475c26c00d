// One modem frame as the modem hears it: the k samples in its demod_in
// demodulated, its errors counted, its sync and the over's figures kept.
#pragma once

#include "modem/overfigures.h"

struct Modem;

struct FrameHeard {
    FrameKind kind;
    // The modem was in sync before this frame or is now: the frame after the
    // last synced one still counts, so the tail of an over is captured.
    bool synced;
    // 1600 completes a codec frame only every other call.
    bool complete;
    // The frame is among the over's tallied frames (the last of them).
    bool tallied;
};

// overUnderWay: the modem owns an over under way, whose figures a frame of
// nothing does not restart; overTriggered: that over is triggered (the
// report's SNR sample).
FrameHeard demodulateFrame(Modem &m, int k, bool overUnderWay, bool overTriggered);
// Zeroes the modem's bit counters and the over's figures: between overs.
void restartOverFigures(Modem &m);
