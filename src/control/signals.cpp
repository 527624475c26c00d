// The stop handler: clears keepRunning and says so, nothing else. Every signal
// that asks the process to end (Ctrl-C, a service manager, a closed terminal,
// Ctrl-\) takes this road, so the transmitter is always released on the way
// out.
#include "control/signals.h"

#include <unistd.h>

#include <csignal>

#include "control/globals.h"

static const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

static void setStopAction(void (*action)(int)) {
    struct sigaction sa {};
    sa.sa_handler = action;
    sigemptyset(&sa.sa_mask);
    for (int sig : stopSignals) sigaddset(&sa.sa_mask, sig);
    // A stop that lands inside a sound-library call must not make that call
    // fail half-way: the pass under way finishes first.
    sa.sa_flags = SA_RESTART;
    for (int sig : stopSignals) sigaction(sig, &sa, nullptr);
}

void intHandler(int) {
    static const char message[] = "\nShutting Down ......\n";
    keepRunning = 0;
    ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
}

// The loop is to run from here on: a stop that comes during the rest of
// start-up is kept, not overwritten when the loop begins.
void installStopHandlers() {
    keepRunning = 1;
    setStopAction(intHandler);
}

// A stop signal that lands in the middle of stopping the stream makes the
// sound library fail half-way; once shutdown has begun there is nothing
// left for one to do.
void ignoreStopSignals() { setStopAction(SIG_IGN); }
