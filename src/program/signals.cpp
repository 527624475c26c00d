// The stop handler: clears keepRunning and says so, nothing else. Every signal
// that asks the process to end (Ctrl-C, a service manager, a closed terminal,
// Ctrl-\) takes this road, so the transmitter is always released on the way
// out. A hang-up is nobody's request to stop: it is released the same way but
// ends with status 1, so that a service manager starts the station again.
#include "program/signals.h"

#include <unistd.h>

#include <csignal>

#include "base/globals.h"

static const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

static volatile sig_atomic_t hangUpSeen = 0;

static void setStopAction(void (*action)(int), void (*hangUpAction)(int)) {
    struct sigaction sa {};
    sa.sa_handler = action;
    sigemptyset(&sa.sa_mask);
    for (int sig : stopSignals) sigaddset(&sa.sa_mask, sig);
    // A stop that lands inside a sound-library call must not make that call
    // fail half-way: the pass under way finishes first.
    sa.sa_flags = SA_RESTART;
    for (int sig : stopSignals) sigaction(sig, &sa, nullptr);
    sa.sa_handler = hangUpAction;
    sigaction(SIGHUP, &sa, nullptr);
}

void intHandler(int) {
    static const char message[] = "\nShutting Down ......\n";
    keepRunning = 0;
    ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
}

static void hangUpHandler(int sig) {
    static const char message[] = "\nHang-up";
    hangUpSeen = 1;
    ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    intHandler(sig);
}

// The loop is to run from here on: a stop that comes during the rest of
// start-up is kept, not overwritten when the loop begins.
void installStopHandlers() {
    keepRunning = 1;
    setStopAction(intHandler, hangUpHandler);
}

int stopStatus() { return hangUpSeen ? 1 : 0; }

// A stop signal that lands in the middle of stopping the stream makes the
// sound library fail half-way; once shutdown has begun there is nothing
// left for one to do.
void ignoreStopSignals() { setStopAction(SIG_IGN, SIG_IGN); }
