// The composite key, unkey and release operations.
#include "keying/keying.h"

#include <cstdio>
#include <cstdlib>

#include "base/fatal.h"

#include "keying/cm108.h"
#include "keying/gpio.h"
#include "keying/hamlib.h"
#include "keying/serial.h"

// The settings of the run, for the ways out that have no Station at hand.
static const StationConfig *keyingConfig = nullptr;
// Set once releaseKeying has closed the means: nothing is left to lower.
static bool keyingReleased = false;

bool releaseEveryMeans = false;
int releaseFailures = 0;

void keyingStepFailed() {
    if (!releaseEveryMeans) exit(1);
    releaseFailures++;
}

void registerKeying(const StationConfig &cfg) {
    keyingConfig = &cfg;
    releaseBeforeAbort = unkeyForExit;
}

// A CM108 line that did not take its report may be keyed: like a GPIO file
// that cannot be written, it ends the process, every other means lowered.
static void setCm108OrExit(const StationConfig &cfg, bool keyed) {
    if (cm108_handle == -1 || setCm108Ptt(cfg.cm108, cfg.cm108Gpio, keyed)) return;
    unkeyForExit();
    exit(1);
}

void keyTransmitter(const StationConfig &cfg) {
    if (com_handle != -1) {
        raiseRTS();
        raiseDTR();
    }
    if (cfg.rpigpio[0]) sys_gpio(cfg.rpigpio_path, "1");
    if (my_rig != nullptr) hamlib_ptt_on();
    setCm108OrExit(cfg, true);
}

// Same order as keying, not reversed.
void unkeyTransmitter(const StationConfig &cfg) {
    if (com_handle != -1) {
        lowerRTS();
        lowerDTR();
    }
    if (cfg.rpigpio[0]) sys_gpio(cfg.rpigpio_path, "0");
    if (my_rig != nullptr) hamlib_ptt_off();
    setCm108OrExit(cfg, false);
}

void releaseKeying(const StationConfig &cfg) {
    keyingReleased = true;
    if (com_handle != -1) {
        lowerRTS();
        lowerDTR();
        closeComPort();
    }
    if (cfg.rpigpio[0]) {
        sys_gpio(cfg.rpigpio_path, "0");
        sys_gpio("/sys/class/gpio/unexport", cfg.rpigpio);
    }
    if (cfg.rpigpioalive[0]) {
        sys_gpio(cfg.rpigpioalive_path, "0");
        sys_gpio("/sys/class/gpio/unexport", cfg.rpigpioalive);
    }
    if (my_rig != nullptr) {
        hamlib_ptt_off();
        if (releaseEveryMeans && retcode != 0) releaseFailures++;
        hamlib_close();
    }
    if (cm108_handle != -1) {
        if (!setCm108Ptt(cfg.cm108, cfg.cm108Gpio, false) && releaseEveryMeans) releaseFailures++;
        closeCm108();
    }
}

void unkeyNonGpioMeans() {
    lowerRTS();
    lowerDTR();
    if (my_rig != nullptr) hamlib_ptt_off();
    if (keyingConfig != nullptr) setCm108Ptt(keyingConfig->cm108, keyingConfig->cm108Gpio, false);
}

void unkeyForExit() {
    if (keyingReleased) return;
    lowerRTS();
    lowerDTR();
    if (keyingConfig != nullptr && keyingConfig->rpigpio[0] && !writeGpioFile(keyingConfig->rpigpio_path, "0"))
        fprintf(stderr, "\nProblem opening %s\n", keyingConfig->rpigpio_path);
    if (my_rig != nullptr) hamlib_ptt_off();
    if (keyingConfig != nullptr) setCm108Ptt(keyingConfig->cm108, keyingConfig->cm108Gpio, false);
}
