/* A rate converter that misbehaves, for tests: an LD_PRELOAD library around
 * libsamplerate's src_process. Once the file named by KESTREL_SRC_FAULT_FROM
 * exists, every call claims one output frame more than its buffer holds,
 * which no working converter does and the station's fatal check refuses. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <samplerate.h>
#include <stdlib.h>
#include <unistd.h>

int src_process(SRC_STATE *state, SRC_DATA *data) {
    static __typeof__(src_process) *real;
    if (!real) real = (__typeof__(src_process) *)dlsym(RTLD_NEXT, "src_process");
    int rc = real(state, data);
    const char *from = getenv("KESTREL_SRC_FAULT_FROM");
    if (from != NULL && access(from, F_OK) == 0) data->output_frames_gen = data->output_frames + 1;
    return rc;
}
