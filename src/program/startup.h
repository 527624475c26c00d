// What the station says of its settings at start-up.
#pragma once

#include "base/settings.h"

struct Station;

void printStartupSummary(const StationConfig &cfg);
// With --listen: the modes heard, the -m mode's first.
void printListenedModes(const Station &st);
// Says once, at start-up, when the status page or the recording directory
// cannot be written; the station runs on either way.
void warnUnwritableOutputs(const StationConfig &cfg);
