// Opening and configuring the FreeDV modems, each with the FIFO that holds
// its share of the card audio and the block sizes and pass duration of its
// mode. Which of them owns the over or transmits is the over's to decide.
#pragma once

#include "modem/modemset.h"

struct StationConfig;

void openModem(ModemSet &set, const StationConfig &cfg);
void closeModem(ModemSet &set);
