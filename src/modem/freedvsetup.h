// Opening and configuring the FreeDV modem and deriving the block sizes and
// the pass duration from it.
#pragma once

struct Station;

void openModem(Station &st);
void closeModem(Station &st);
