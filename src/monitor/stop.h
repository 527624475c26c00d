// Ctrl-C and SIGTERM end the monitor in order: the wait in the main loop
// wakes, the open speech file is closed and audio being sent is ended.
#pragma once

#include <csignal>

// Blocks SIGINT and SIGTERM except while the loop waits (ppoll with the mask
// returned here), so that a stop can never slip in between a test and a wait.
sigset_t installStopSignals();

bool stopRequested();
