// The capture of the over's received frames for the replay.
#pragma once

struct Station;
struct Modem;
struct FrameHeard;

// Takes the lead modem's frame into the capture when it is due: synced,
// whole, within the error limit, in a triggered over (any over with
// --replaywhole).
void captureFrame(Station &st, Modem &m, const FrameHeard &heard);
// An over that talked too long starts the capture again.
void limitCapture(Station &st);
// Drops the frames captured from the end of the over's signal on: the
// replay ends with the caller.
void dropCaptureAfterSignal(Station &st, const Modem &m);
// Drops the captured frames and the replay cursor with them.
void emptyCapture(Station &st);
