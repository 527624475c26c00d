// The stop signals of kestrel-monitor.
#include "monitor/stop.h"

namespace {

// Written inside a signal handler, hence this type.
volatile sig_atomic_t stopFlag = 0;

void onStop(int) { stopFlag = 1; }

}  // namespace

sigset_t installStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    sigset_t stops, previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &previous);
    // Taken out even if they were already blocked at start-up, since a wait under this mask must
    // let both signals reach onStop.
    sigdelset(&previous, SIGINT);
    sigdelset(&previous, SIGTERM);
    return previous;
}

bool stopRequested() { return stopFlag != 0; }
