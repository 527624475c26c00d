// ALSA's and JACK's message handlers around the device probe.
#include "card/probechatter.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/log.h"

bool asksForProbeChatter(int argc, char **argv) {
    int asked = 0;
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++) {
        const char *a = argv[i];
        // a cluster of the letters that take no value, such as -iv
        if (a[0] == '-' && a[1] != '-' && a[1] != '\0' && strspn(a + 1, "hlvit") == strlen(a + 1))
            for (const char *p = a + 1; *p; p++) asked += *p == 'v';
        if (asked >= 2) return true;
        // the next word is a value, not an option
        if (a[0] == '-' && a[1] != '-' && a[1] != '\0' && a[2] == '\0' && strchr("bcrumfq", a[1]) != nullptr) i++;
    }
    return false;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto repeatSummaryEvery = std::chrono::seconds(5);

std::atomic<unsigned long> alsaMessageCount{0};

// A device that fails the same way on every call (a capture file at its
// end) repeats one message hundreds of times a second: a repeat is counted,
// and said with its count at most every few seconds.
std::mutex repeatLock;
char lastLine[1200] = "";
unsigned long repeats = 0;
Clock::time_point lastShown;

void sayRepeats(const Clock::time_point now) {
    if (repeats == 0) return;
    const double seconds = std::chrono::duration<double>(now - lastShown).count();
    logLine(logWarning, "%s (%lu times more in %.0f s)\n", lastLine, repeats, seconds);
    repeats = 0;
    lastShown = now;
}

void dropAlsaMessage(const char *, int, const char *, int, const char *, ...) {}

// ALSA's own format, but one line per message: plugins such as PulseAudio's
// end their messages with a newline of their own, which ALSA's default
// handler follows with another, leaving blank lines among the station's.
void printAlsaMessage(const char *file, int line, const char *function, int err, const char *fmt, ...) {
    alsaMessageCount++;
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = '\0';
    char whole[sizeof lastLine];
    if (err != 0)
        snprintf(whole, sizeof whole, "ALSA lib %s:%i:(%s) %s: %s", file, line, function, text, snd_strerror(err));
    else
        snprintf(whole, sizeof whole, "ALSA lib %s:%i:(%s) %s", file, line, function, text);

    std::lock_guard<std::mutex> hold(repeatLock);
    const auto now = Clock::now();
    if (strcmp(whole, lastLine) == 0) {
        repeats++;
        if (now - lastShown >= repeatSummaryEvery) sayRepeats(now);
        return;
    }
    sayRepeats(now);
    logLine(logWarning, "%s\n", whole);
    memcpy(lastLine, whole, sizeof lastLine);
    lastShown = now;
}

}  // namespace

unsigned long libraryMessageCount() { return alsaMessageCount.load(); }

void sayRepeatedLibraryMessages() {
    std::lock_guard<std::mutex> hold(repeatLock);
    sayRepeats(Clock::now());
}
static void dropJackMessage(const char *) {}
static void printJackMessage(const char *message) { logLine(logWarning, "%s\n", message); }

void hideProbeChatter() {
    snd_lib_error_set_handler(dropAlsaMessage);
    jack_set_error_function(dropJackMessage);
    jack_set_info_function(dropJackMessage);
}

void showLibraryMessages() {
    snd_lib_error_set_handler(printAlsaMessage);
    jack_set_error_function(printJackMessage);
    jack_set_info_function(printJackMessage);
}
