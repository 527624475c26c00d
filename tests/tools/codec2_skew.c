/* Another codec2 build, for tests: an LD_PRELOAD library around two of
 * codec2's FreeDV getters.  KESTREL_FREEDV_VERSION=N makes
 * freedv_get_version() return N (a release the station has not met);
 * KESTREL_FREEDV_SKEW_SYMBOL_RATE=1 makes freedv_get_modem_symbol_rate()
 * return one more than the modem object holds, as a build whose object is
 * laid out otherwise would read through the station's view. */
#define _GNU_SOURCE
#include <codec2/freedv_api.h>
#include <dlfcn.h>
#include <stdlib.h>

int freedv_get_version(void) {
    const char *forced = getenv("KESTREL_FREEDV_VERSION");
    if (forced != NULL) return atoi(forced);
    static __typeof__(freedv_get_version) *real;
    if (!real) real = (__typeof__(freedv_get_version) *)dlsym(RTLD_NEXT, "freedv_get_version");
    return real();
}

int freedv_get_modem_symbol_rate(struct freedv *f) {
    static __typeof__(freedv_get_modem_symbol_rate) *real;
    if (!real) real = (__typeof__(freedv_get_modem_symbol_rate) *)dlsym(RTLD_NEXT, "freedv_get_modem_symbol_rate");
    const char *skew = getenv("KESTREL_FREEDV_SKEW_SYMBOL_RATE");
    return real(f) + (skew != NULL && atoi(skew) != 0);
}
