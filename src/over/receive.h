// The receive path: demodulating every complete modem frame of a pass, the
// capture of received frames for the replay and the receive timeout.
#pragma once

struct Station;
struct Modem;

// Frame sizes, buffers and the statistics record, once before the first pass.
void prepareReceivePath(Station &st);
// Every whole modem frame of the block the card delivered this pass.
void receiveBlock(Station &st);
// Drops the frames captured from the end of the over's signal on: the
// replay ends with the caller.
void dropCaptureAfterSignal(Station &st, const Modem &m);
// Drops the captured frames and the replay cursor with them.
void emptyCapture(Station &st);
