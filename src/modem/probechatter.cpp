// ALSA's and JACK's message handlers around the device probe.
#include "modem/probechatter.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

bool asksForVerbose(int argc, char **argv) {
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++) {
        const char *a = argv[i];
        // a cluster of the letters that take no value, such as -iv
        if (a[0] == '-' && a[1] != '-' && a[1] != '\0' && strspn(a + 1, "hlvit") == strlen(a + 1) &&
            strchr(a + 1, 'v') != nullptr)
            return true;
        // the next word is a value, not an option
        if (a[0] == '-' && a[1] != '-' && a[1] != '\0' && a[2] == '\0' && strchr("bcrumfq", a[1]) != nullptr) i++;
    }
    return false;
}

static void dropAlsaMessage(const char *, int, const char *, int, const char *, ...) {}
// ALSA's own format, but one line per message: plugins such as PulseAudio's
// end their messages with a newline of their own, which ALSA's default
// handler follows with another, leaving blank lines among the station's.
static void printAlsaMessage(const char *file, int line, const char *function, int err, const char *fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = '\0';
    if (err != 0)
        fprintf(stderr, "ALSA lib %s:%i:(%s) %s: %s\n", file, line, function, text, snd_strerror(err));
    else
        fprintf(stderr, "ALSA lib %s:%i:(%s) %s\n", file, line, function, text);
}
static void dropJackMessage(const char *) {}
static void printJackMessage(const char *message) { fprintf(stderr, "%s\n", message); }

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
