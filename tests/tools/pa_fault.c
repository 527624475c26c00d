/* A sound card that fails, for tests: an LD_PRELOAD library around
 * PortAudio's blocking read, write and stop.
 *
 *   KESTREL_PA_FAULT       read:error | read:block | read:empty |
 *                          write:error | write:block | write:empty | stop:block
 *                          (several, separated by commas)
 *   KESTREL_PA_FAULT_FROM  a path: the faults start once it exists
 *                          (unset: at once)
 *
 * error: the call returns paUnanticipatedHostError at once, as a USB card
 * that was unplugged does; block: the call never returns, as with a sound
 * server that was stopped; empty: the call returns paNoError at once and
 * touches nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <portaudio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int wants(const char *call, const char *how) {
    const char *spec = getenv("KESTREL_PA_FAULT");
    if (spec == NULL) return 0;
    char want[64];
    size_t n = strlen(call);
    if (n + strlen(how) + 2 > sizeof want) return 0;
    memcpy(want, call, n);
    want[n] = ':';
    strcpy(want + n + 1, how);
    const char *at = spec;
    size_t len = strlen(want);
    while ((at = strstr(at, want)) != NULL) {
        if ((at == spec || at[-1] == ',') && (at[len] == '\0' || at[len] == ',')) break;
        at += len;
    }
    if (at == NULL) return 0;
    const char *from = getenv("KESTREL_PA_FAULT_FROM");
    return from == NULL || access(from, F_OK) == 0;
}

static void hang(void) {
    for (;;) pause();
}

#define REAL(name) \
    static __typeof__(name) *real; \
    if (!real) real = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

PaError Pa_ReadStream(PaStream *stream, void *buffer, unsigned long frames) {
    REAL(Pa_ReadStream);
    if (wants("read", "error")) return paUnanticipatedHostError;
    if (wants("read", "empty")) return paNoError;
    if (wants("read", "block")) hang();
    return real(stream, buffer, frames);
}

PaError Pa_WriteStream(PaStream *stream, const void *buffer, unsigned long frames) {
    REAL(Pa_WriteStream);
    if (wants("write", "error")) return paUnanticipatedHostError;
    if (wants("write", "empty")) return paNoError;
    if (wants("write", "block")) hang();
    return real(stream, buffer, frames);
}

PaError Pa_StopStream(PaStream *stream) {
    REAL(Pa_StopStream);
    if (wants("stop", "block")) hang();
    return real(stream);
}
