// Keying the transmitter over every configured means: serial RTS/DTR, the
// GPIO PTT line, Hamlib CAT and a CM108's HID GPIO.
#pragma once

#include "control/config.h"

void keyTransmitter(const StationConfig &cfg);
void unkeyTransmitter(const StationConfig &cfg);
void releaseKeying(const StationConfig &cfg);

// Best-effort release of the serial lines, Hamlib PTT and a CM108 line, for
// an exit forced by a GPIO file that cannot be opened.
void unkeyNonGpioMeans();

// The settings whose keying means unkeyForExit lowers; set once they are known.
void registerKeying(const StationConfig &cfg);

// Lowers every keying means (RTS, DTR, the GPIO PTT line, Hamlib PTT, a CM108
// line) without closing or exiting anything, and without ending the process
// when a GPIO file cannot be opened: for the ways out that cannot take the
// orderly shutdown (a failed fatal check, a sound card that stopped
// answering).
void unkeyForExit();
