// The monitor's loop: receives reports while the timed sends go out.
#pragma once

#include <vector>

#include "monitor/options.h"
#include "monitor/sendplan.h"

// Sends the commands, then the audio, each when it falls due, while reports
// are received. Runs until the sends are done (--no-listen), the --overs
// count is reached (and the sends are done), or a stop signal. Returns the
// exit status.
int runMonitor(const MonitorOptions &opts, const std::vector<Outgoing> &commands, AudioSends &audio);
