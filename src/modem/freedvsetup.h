// Opening and configuring the FreeDV modems and deriving the block sizes and
// the pass duration from the first.
#pragma once

struct Station;

void openModem(Station &st);
void closeModem(Station &st);
// The card frames of the longest block any of the modems transmits.
int largestBlock48(const Station &st);
