/* Preloaded into the station by the bench: the CPU time of every pass of
 * its main loop and the heap allocations made in it.
 *
 * A pass runs from one call into the card (Pa_ReadStream while receiving,
 * Pa_WriteStream while transmitting) to the next; its times are the
 * process's CPU time, so a read that waits for the card costs nothing: the
 * work between the two calls, the demodulator threads' beside the main
 * loop's (listening in several modes) included, and the CPU time of the card
 * call that began it (PortAudio's and ALSA's copying, which on the simulated
 * card is file I/O). A pass is counted as receive or transmit by the call
 * that ends it. Allocations of every thread once the loop has begun are
 * split by their caller: the station's own code (the executable) or a
 * library (codec2, libsndfile, ...).
 *
 * With KESTREL_PASS_CLOCK=wall the times are wall-clock time instead: a pass
 * that waits on anything but the card (a lock, another thread) shows it.
 *
 * At exit the passes go to the file named by KESTREL_PASS_METER, one line
 * each: "rx|tx WORK_NS CARD_NS OWN_ALLOCS LIBRARY_ALLOCS", then "peak KB",
 * the process's peak resident memory. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_PASSES (1 << 20)

struct pass {
    uint64_t ns, cardNs;
    uint32_t own, library;
    char kind;
};

static struct pass passes[MAX_PASSES];
static long passCount;
static int started;
static uint64_t passStart, lastCardNs;
static uint32_t ownAllocs, libraryAllocs;
static uintptr_t exeLow, exeHigh;

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);

static clockid_t passClock = CLOCK_PROCESS_CPUTIME_ID;

static uint64_t passClockNs(void) {
    struct timespec t;
    clock_gettime(passClock, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* The address range of the executable's own mappings. */
static void findExecutable(void) {
    char exe[4096], line[4096 + 128];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == NULL) return;
    while (fgets(line, sizeof line, maps) != NULL) {
        unsigned long low, high;
        char path[4096] = "";
        if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %4095s", &low, &high, path) >= 2 && strcmp(path, exe) == 0) {
            if (exeLow == 0 || low < exeLow) exeLow = low;
            if (high > exeHigh) exeHigh = high;
        }
    }
    fclose(maps);
}

static void countAllocation(const void *caller) {
    if (!__atomic_load_n(&started, __ATOMIC_RELAXED)) return;
    const uintptr_t at = (uintptr_t)caller;
    __atomic_fetch_add(at >= exeLow && at < exeHigh ? &ownAllocs : &libraryAllocs, 1, __ATOMIC_RELAXED);
}

static void passBoundary(char kind) {
    const uint64_t now = passClockNs();
    if (!started) {
        const char *clock = getenv("KESTREL_PASS_CLOCK");
        if (clock != NULL && strcmp(clock, "wall") == 0) passClock = CLOCK_MONOTONIC;
        findExecutable();
        __atomic_store_n(&started, 1, __ATOMIC_RELAXED);
    } else if (passCount < MAX_PASSES) {
        struct pass *p = &passes[passCount++];
        p->ns = now - passStart;
        p->cardNs = lastCardNs;
        p->own = __atomic_exchange_n(&ownAllocs, 0, __ATOMIC_RELAXED);
        p->library = __atomic_exchange_n(&libraryAllocs, 0, __ATOMIC_RELAXED);
        p->kind = kind;
        return;
    }
    __atomic_store_n(&ownAllocs, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&libraryAllocs, 0, __ATOMIC_RELAXED);
}

/* After the card call: the next pass's work starts now. */
static int cardCallDone(uint64_t entered, int result) {
    const uint64_t now = passClockNs();
    lastCardNs = now - entered;
    passStart = now;
    return result;
}

typedef int (*streamCall)(void *, void *, unsigned long);

int Pa_ReadStream(void *stream, void *buffer, unsigned long frames) {
    static streamCall next;
    if (next == NULL) next = (streamCall)dlsym(RTLD_NEXT, "Pa_ReadStream");
    passBoundary('r');
    const uint64_t entered = passClockNs();
    return cardCallDone(entered, next(stream, buffer, frames));
}

int Pa_WriteStream(void *stream, const void *buffer, unsigned long frames) {
    static streamCall next;
    if (next == NULL) next = (streamCall)dlsym(RTLD_NEXT, "Pa_WriteStream");
    passBoundary('t');
    const uint64_t entered = passClockNs();
    return cardCallDone(entered, next(stream, (void *)buffer, frames));
}

void *malloc(size_t size) {
    countAllocation(__builtin_return_address(0));
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
    countAllocation(__builtin_return_address(0));
    return __libc_calloc(count, size);
}

void *realloc(void *p, size_t size) {
    countAllocation(__builtin_return_address(0));
    return __libc_realloc(p, size);
}

/* operator new: counted by its caller, not as libstdc++'s call to malloc */
static void *newed(size_t size, const void *caller) {
    countAllocation(caller);
    void *p = __libc_malloc(size ? size : 1);
    if (p == NULL) abort();
    return p;
}
void *_Znwm(size_t size) { return newed(size, __builtin_return_address(0)); }
void *_Znam(size_t size) { return newed(size, __builtin_return_address(0)); }

__attribute__((destructor)) static void writePasses(void) {
    const char *path = getenv("KESTREL_PASS_METER");
    if (path == NULL) return;
    FILE *out = fopen(path, "w");
    if (out == NULL) return;
    for (long i = 0; i < passCount; i++)
        fprintf(out, "%s %llu %llu %u %u\n", passes[i].kind == 'r' ? "rx" : "tx", (unsigned long long)passes[i].ns,
                (unsigned long long)passes[i].cardNs, passes[i].own, passes[i].library);
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    while (status != NULL && fgets(line, sizeof line, status) != NULL)
        if (strncmp(line, "VmHWM:", 6) == 0) fprintf(out, "peak %ld\n", strtol(line + 6, NULL, 10));
    if (status != NULL) fclose(status);
    fclose(out);
}
