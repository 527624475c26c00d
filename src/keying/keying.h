// Keying the transmitter over every configured means: serial RTS/DTR, the
// GPIO PTT line, Hamlib CAT and a CM108's HID GPIO.
#pragma once

#include "base/settings.h"
#include "keying/keyingstate.h"

void keyTransmitter(KeyingState &keying, const StationConfig &cfg);
void unkeyTransmitter(KeyingState &keying, const StationConfig &cfg);
// Every means to receive, as the station starts to listen.
void setMeansToReceive(const StationConfig &cfg);
// Lowers and closes every means: first those that need no peer (RTS/DTR,
// GPIO, CM108), then the rig, whose PTT OFF is waited for a few seconds at
// most.
void releaseKeying(const StationConfig &cfg);
// PTT OFF on the open rig, waited for `seconds` at most: false, said, when
// the rig did not take it.
bool rigTakesPttOff(double seconds);
// Says a PTT command the rig has left unanswered too long (once a tick).
void sayOverdueRigPtt();

// A --release run releases every means it can: a means that cannot be
// opened or lowered is reported, counted in releaseFailures, and the others
// are still tried. Set before the command line is read.
extern bool releaseEveryMeans;
extern int releaseFailures;
// In a --release run: counts a failure already reported; otherwise ends the
// process with status 1 as the failed step always has.
void keyingStepFailed();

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
