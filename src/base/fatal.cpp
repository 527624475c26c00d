// The end of a failed fatal check.
#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"

void (*releaseBeforeAbort)() = nullptr;

void fatalCheckFailed(const char *file, int line, const char *condition) {
    logLine(logError, "%s:%d: fatal check failed: %s\n", file, line, condition);
    // The abort skips shutdown; a keyed transmitter must not outlive it.
    if (releaseBeforeAbort != nullptr) releaseBeforeAbort();
    fflush(stdout);
    abort();
}
