// Ctrl-C and the other stop signals.
#pragma once

void intHandler(int dummy);
// SIGINT, SIGTERM from a service manager, SIGHUP and SIGQUIT all end the loop
// cleanly so that the transmitter is released and recordings are closed;
// SIGHUP with exit status 1.
void installStopHandlers();
// The exit status of an orderly shutdown: 0, or 1 after a hang-up (SIGHUP).
int stopStatus();
// From the start of shutdown on, a further stop signal changes nothing.
void ignoreStopSignals();
