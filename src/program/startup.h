// What the station says of its settings at start-up.
#pragma once

#include "base/settings.h"

struct Station;

void printStartupSummary(const StationConfig &cfg);
// The station in an operator's words (version, callsign, grid, mode,
// frequency, keying, ident), after the summary's lines that scripts read.
void printStationBlock(const Station &st);
// With --listen: the modes heard, the -m mode's first.
void printListenedModes(const Station &st);
// Says once, at start-up, when the status page or the recording directory
// cannot be written; the station runs on either way.
void warnUnwritableOutputs(const StationConfig &cfg);
// With --answercallsign: says once when the station's callsign is one that
// FreeDV's application never shows a caller.
void warnUnshownCallsign(const StationConfig &cfg);
