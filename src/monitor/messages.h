// How kestrel-monitor talks to its operator: progress lines on stdout, one
// line per error on stderr, each with the program's name.
#pragma once

// Ends the program with status 2 (a command-line mistake).
[[noreturn]] void usageError(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Ends the program with status 1 (a file or network error).
[[noreturn]] void runtimeError(const char *format, ...) __attribute__((format(printf, 1, 2)));
// An error the monitor survives: one line on stderr, and it goes on.
void warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
// One progress line on stdout, flushed at once so that a pipe sees it.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
