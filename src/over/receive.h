// The receive path: demodulating every complete modem frame of a pass, each
// recorded, captured and reported, and the receive timeout.
#pragma once

struct Station;

// Frame sizes, buffers and the statistics record, and with --listen the
// threads that demodulate the other modes, once before the first pass.
void prepareReceivePath(Station &st);
// Ends those threads, before the modems are closed.
void endReceivePath();
// Every whole modem frame of the block the card delivered this pass.
void receiveBlock(Station &st);
