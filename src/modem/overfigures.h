// The over's own figures for the signal report. The modem holds its sync
// for about a second after a signal ends and counts the frames it then
// decodes from noise, about half their known bits wrong; the over's bit-error
// rate leaves those frames out, and a trigger word decoded from them does not
// take the SNR sample.
#pragma once

struct Modem;

// One frame's known bits and the errors among them, as the modem counted.
struct FrameTally {
    int errors;
    int bits;
};

// Frames of an over kept for its figures (a minute of 1600's 40-ms frames
// and more); later frames of a longer over are not tallied.
constexpr int overFrameCapacity = 4096;

// A frame whose known bits are this wrong or worse is noise, not signal.
constexpr float noiseFrameErrorRate = 0.3f;

enum FrameKind { frameWithoutKnownBits, signalFrame, noiseFrame };

void resetOverFigures(Modem &m);
// Tallies the frame just demodulated and says what it was.
FrameKind tallyFrame(Modem &m, int errors, int bits);
// Takes the SNR sample for the report when a trigger word was heard on a
// signal frame of a triggered over: the mean of the modem's estimates over
// the over's signal frames so far. A trigger word heard on noise takes none.
void sampleTriggerSnr(Modem &m, FrameKind frame, bool overTriggered);
// At the end of an over triggered without a trigger word heard on its
// signal (a "trigger" command): the sample is the mean over all its signal
// frames.
void settleReportSnr(Modem &m);
// Bit errors over bits of the over's frames, without the noise frames at its
// end (all of them when nothing else is left); 0 when no frame carried known
// bits.
float overBer(const Modem &m);
