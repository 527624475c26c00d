// The end of a failed fatal check.
#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>

void (*releaseBeforeAbort)() = nullptr;

void fatalCheckFailed(const char *file, int line, const char *condition) {
    fprintf(stderr, "%s:%d: fatal check failed: %s\n", file, line, condition);
    // The abort skips shutdown; a keyed transmitter must not outlive it.
    if (releaseBeforeAbort != nullptr) releaseBeforeAbort();
    fflush(stdout);
    abort();
}
