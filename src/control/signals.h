// Ctrl-C and the service manager's stop signal.
#pragma once

void intHandler(int dummy);
// SIGINT, and SIGTERM from a service manager, both end the loop cleanly so
// that the transmitter is released and recordings are closed.
void installStopHandlers();
