// Operator messages of kestrel-monitor.
#include "monitor/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The whole line first, then one write: standard error is unbuffered, and
// a line written in three pieces can be split by whatever else writes to
// the same journal or pipe.
std::string wholeLine(const char *prefix, const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(nullptr, 0, format, args);
    std::string line(prefix);
    if (length > 0) {
        const size_t start = line.size();
        line.resize(start + static_cast<size_t>(length) + 1);
        vsnprintf(&line[start], static_cast<size_t>(length) + 1, format, again);
        line.resize(start + static_cast<size_t>(length));
    }
    va_end(again);
    return line + "\n";
}

void errorLine(const char *format, va_list args) {
    const std::string line = wholeLine("kestrel-monitor: ", format, args);
    fwrite(line.data(), 1, line.size(), stderr);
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

void say(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = wholeLine("", format, args);
    va_end(args);
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}
