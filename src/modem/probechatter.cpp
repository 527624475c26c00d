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
static void dropJackMessage(const char *) {}
static void printJackMessage(const char *message) { fprintf(stderr, "%s\n", message); }

void hideProbeChatter() {
    snd_lib_error_set_handler(dropAlsaMessage);
    jack_set_error_function(dropJackMessage);
    jack_set_info_function(dropJackMessage);
}

void showLibraryMessages() {
    snd_lib_error_set_handler(nullptr);
    jack_set_error_function(printJackMessage);
    jack_set_info_function(printJackMessage);
}
