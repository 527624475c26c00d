// The receive path: demodulating every complete modem frame of a pass, each
// recorded, captured and reported, and the receive timeout.
#pragma once

struct Station;

// Frame sizes, buffers and the statistics record, once before the first pass.
void prepareReceivePath(Station &st);
// Every whole modem frame of the block the card delivered this pass.
void receiveBlock(Station &st);
