// The over's own figures for the signal report. The modem holds its sync
// after a signal ends (700D about a second, 1600 up to several) and counts
// the frames it then decodes from noise: about half their known bits wrong,
// or in 1600 the three errors its Golay code can count in nearly every one.
// The over's bit-error rate and its replay end where those frames begin, and
// a trigger word decoded from them does not take the SNR sample.
#pragma once

#include <cstddef>

struct Modem;

// One frame's known bits and the errors among them, as the modem counted,
// and how many frames the modem had put in the replay's capture before it.
struct FrameTally {
    int errors;
    int bits;
    long capturedBefore;
    // The frame itself went into the capture.
    bool captured;
    // 700D, 700E: every parity check of the modem's FEC passed. Noise never
    // decodes so; a signal's frame can, with its few known bits still wrong.
    bool corrected;
};

// Frames of the capture, as counts of the modem's captured frames: from
// first up to (not including) end.
struct CaptureSpan {
    long first;
    long end;
};

// Frames of an over kept for its figures (a minute of 1600's 40-ms frames
// and more); later frames of a longer over are not tallied.
constexpr int overFrameCapacity = 4096;

// A frame whose known bits are this wrong or worse is noise, not signal;
// so is one with as many errors as its code can count at most. A frame the
// FEC corrected is signal whatever its known bits.
constexpr float noiseFrameErrorRate = 0.3f;

enum FrameKind { frameWithoutKnownBits, signalFrame, noiseFrame };

void resetOverFigures(Modem &m);
// Tallies the frame just demodulated and says what it was.
FrameKind tallyFrame(Modem &m, int errors, int bits, bool corrected = false);
// Takes the SNR sample for the report when a trigger word was heard on a
// signal frame of a triggered over: the mean of the modem's estimates over
// the over's signal frames so far. A trigger word heard on noise takes none.
void sampleTriggerSnr(Modem &m, FrameKind frame, bool overTriggered);
// At the end of an over triggered without a trigger word heard on its
// signal (a "trigger" command): the sample is the mean over all its signal
// frames.
void settleReportSnr(Modem &m);
// Frames of the over that are its signal: those before the run of noise
// frames after its last stretch of signal (all of them when nothing else
// is left).
size_t overSignalFrames(const Modem &m);
// Bit errors over bits of the over's signal frames; 0 when no frame carried
// known bits.
float overBer(const Modem &m);
// The captured frames of the caller's signal, judged over the whole over:
// from its first frame that is signal to its last, a fade between them
// included.
CaptureSpan signalCapture(const Modem &m);
