// Keying the transmitter over every configured means: serial RTS/DTR, the
// GPIO PTT line and Hamlib CAT.
#pragma once

#include "control/config.h"

void keyTransmitter(const StationConfig &cfg);
void unkeyTransmitter(const StationConfig &cfg);
void releaseKeying(const StationConfig &cfg);

// Best-effort release of the serial lines and Hamlib PTT, for an exit forced
// by a GPIO file that cannot be opened.
void unkeyNonGpioMeans();
