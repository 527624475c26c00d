// One formatted buffer, one write: lines from the listener, the rig watch,
// the Reporter and the main loop never meet in the middle of a line.
#include "base/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "base/globals.h"

namespace {

// A pipe takes up to 4096 bytes in one piece; past that (a long text
// heard on the air, a server's frame) two threads' writes could still be
// spliced, so the writes themselves take turns.
std::mutex writeTurn;

void writeWhole(int fd, const char *text, size_t length) {
    std::lock_guard<std::mutex> turn(writeTurn);
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

void logTo(int fd, LogLevel level, const char *format, va_list args) {
    if (!logShows(level)) return;
    // The caller may look at errno after its message.
    const int savedErrno = errno;
    // What a library printed through stdio before this line (Hamlib's
    // banner of the rigctld it reached, on stdout, which a pipe buffers)
    // leaves first: the lines keep the order they were made in.
    fflush(fd == STDOUT_FILENO ? stdout : stderr);
    char line[1024];
    va_list again;
    va_copy(again, args);
    const int needed = vsnprintf(line, sizeof line, format, args);
    if (needed < 0) {
        va_end(again);
        errno = savedErrno;
        return;
    }
    if (static_cast<size_t>(needed) < sizeof line) {
        writeWhole(fd, line, static_cast<size_t>(needed));
    } else if (char *whole = static_cast<char *>(malloc(static_cast<size_t>(needed) + 1))) {
        vsnprintf(whole, static_cast<size_t>(needed) + 1, format, again);
        writeWhole(fd, whole, static_cast<size_t>(needed));
        free(whole);
    } else {
        // No memory for the whole line: what fits, and a mark that the
        // rest is missing, rather than a line that looks complete.
        static const char cut[] = " ... (line cut: no memory for the rest)\n";
        char marked[sizeof line - 1 + sizeof cut];
        memcpy(marked, line, sizeof line - 1);
        memcpy(marked + sizeof line - 1, cut, sizeof cut);
        writeWhole(fd, marked, sizeof marked - 1);
    }
    va_end(again);
    errno = savedErrno;
}

} // namespace

bool logShows(LogLevel level) { return level <= (verbose ? logDebug : logInfo); }

void logLine(LogLevel level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    logTo(STDERR_FILENO, level, format, args);
    va_end(args);
}

void logOut(LogLevel level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    logTo(STDOUT_FILENO, level, format, args);
    va_end(args);
}
