// The station's console lines: every message to standard error or standard
// output goes through here, so that each line leaves in one write and the
// journal, a pipe and a terminal all see the same whole lines, whichever
// thread wrote them.
#pragma once

// What a line is: errors, warnings and the station's news are always shown;
// the debug chatter only with -v.
enum LogLevel { logError, logWarning, logInfo, logDebug };

// Whether a line of this level is shown with the present -v.
bool logShows(LogLevel level);

// A line (or lines) on standard error, formatted as printf does. The text is
// written as given, its own newlines included, in one write: a line longer
// than the station's usual ones is written whole, never cut.
void logLine(LogLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The same on standard output, which carries the rig's PTT lines and the
// sound-device list.
void logOut(LogLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));
