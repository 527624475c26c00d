// Ctrl-C and the other stop signals.
#pragma once

void intHandler(int dummy);
// SIGINT, SIGTERM from a service manager, SIGHUP and SIGQUIT all end the loop
// cleanly so that the transmitter is released and recordings are closed.
void installStopHandlers();
// From the start of shutdown on, a further stop signal changes nothing.
void ignoreStopSignals();
