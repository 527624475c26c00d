// The stop handler: clears keepRunning and says so, nothing else.
#include "control/signals.h"

#include <unistd.h>

#include <csignal>

#include "control/globals.h"

void intHandler(int) {
    static const char message[] = "\nShutting Down ......\n";
    keepRunning = 0;
    ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
}

void installStopHandlers() {
    signal(SIGINT, intHandler);
    signal(SIGTERM, intHandler);
}
