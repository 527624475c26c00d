// Operator messages of kestrel-monitor.
#include "monitor/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Takes a va_list so that usageError, runtimeError and warning can share it; each of them starts
// and ends its own list. The newline is added here, so formats come without one.
void errorLine(const char *format, va_list args) {
    fputs("kestrel-monitor: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
}

}  // namespace

void usageError(const char *format, ...) {
    va_list args;
    va_start(args, format);
    errorLine(format, args);
    va_end(args);
    exit(2);
}

void runtimeError(const char *format, ...) {
    va_list args;
    va_start(args, format);
    errorLine(format, args);
    va_end(args);
    exit(1);
}

void warning(const char *format, ...) {
    va_list args;
    va_start(args, format);
    errorLine(format, args);
    va_end(args);
}

// Puts no program name before the text, unlike errorLine, and adds the newline itself.
void say(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    fputc('\n', stdout);
    fflush(stdout);
}
