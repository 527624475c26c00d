// Opening and configuring the FreeDV modems, each with the FIFO that holds
// its share of the card audio, and deriving the block sizes and the pass
// duration from the first.
#pragma once

struct Station;

void openModem(Station &st);
void closeModem(Station &st);
