// The capture of the over's received frames for the replay.
#pragma once

#include "over/capturestate.h"

struct StationConfig;
struct Modem;
struct FrameHeard;

// Every over is captured from its first synced frame (--replaywhole,
// --answercallsign), not only a triggered over from its trigger.
bool capturesWholeOvers(const StationConfig &cfg);
// Takes the lead modem's frame into the capture when it is due: synced,
// whole, within the error limit, in a triggered over (any over when whole
// overs are captured).
void captureFrame(CaptureState &cap, const StationConfig &cfg, Modem &m, const FrameHeard &heard);
// An over that talked too long starts the capture again.
void limitCapture(CaptureState &cap);
// Keeps of the capture only the caller's signal, from its first frame to its
// last (whole) or from the replay's start (replayFrom) to its last: the replay
// neither starts nor ends with what the modem decoded from noise.
void keepSignalInCapture(CaptureState &cap, const Modem &m, bool whole);
// Drops the captured frames and the replay cursor with them.
void emptyCapture(CaptureState &cap);
