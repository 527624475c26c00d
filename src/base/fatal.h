// Fatal checks: conditions that depend on the installed libraries rather than
// on the operator. They stay active in release builds, unlike assert().
#pragma once

// What a failed check runs before the abort: the keying's release, once the
// keying exists.
extern void (*releaseBeforeAbort)();

// Names the failed condition, releases every keying means and aborts.
[[noreturn]] void fatalCheckFailed(const char *file, int line, const char *condition);

#define fatalCheck(cond)                                           \
    do {                                                           \
        if (!(cond)) fatalCheckFailed(__FILE__, __LINE__, #cond);  \
    } while (0)
