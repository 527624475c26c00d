/* Preloaded under the leak checker: dlclose leaves every module loaded.
 * ALSA unloads the plugins it probed while PortAudio lists the devices, and
 * what a plugin keeps in its globals (PipeWire's, PulseAudio's, the rate
 * converters') then looks leaked, though it is the plugin's own; kept loaded,
 * it stays reachable and only leaks of the station's show. */
#include <dlfcn.h>

int dlclose(void *handle) {
    (void)handle;
    return 0;
}
