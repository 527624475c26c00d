// The composite key, unkey and release operations.
#include "keying/keying.h"

#include <cstdio>
#include <cstdlib>

#include "base/fatal.h"
#include "base/log.h"

#include "keying/cm108.h"
#include "keying/gpio.h"
#include "keying/hamlib.h"
#include "keying/rigthread.h"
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

void keyTransmitter(KeyingState &keying, const StationConfig &cfg) {
    keying.keyed = true;
    if (com_handle != -1) {
        raiseRTS();
        raiseDTR();
    }
    if (cfg.rpigpio[0]) sys_gpio(cfg.rpigpio_path, "1");
    if (my_rig != nullptr) hamlib_ptt_on();
    setCm108OrExit(cfg, true);
}

// Same order as keying, not reversed.
void unkeyTransmitter(KeyingState &keying, const StationConfig &cfg) {
    keying.keyed = false;
    if (com_handle != -1) {
        lowerRTS();
        lowerDTR();
    }
    if (cfg.rpigpio[0]) sys_gpio(cfg.rpigpio_path, "0");
    if (my_rig != nullptr) hamlib_ptt_off();
    setCm108OrExit(cfg, false);
}

void setMeansToReceive(const StationConfig &cfg) {
    if (com_handle != -1) {
        lowerRTS();
        lowerDTR();
    }
    // A rig or CM108 line left keyed by a run that could not release it (a
    // rigctld that went away under it, a kill) is unkeyed before the
    // station listens. The GPIO lines start low from their preparation.
    if (my_rig != nullptr) hamlib_ptt_off();
    setCm108OrExit(cfg, false);
}

// The rig's PTT OFF is waited for this long at the release; the means that
// need no peer have been released before it.
constexpr double rigReleaseSeconds = 4.5;

bool rigTakesPttOff(double seconds) {
    hamlib_ptt_off();
    if (rigPttSettled(seconds) && !rigPttFailed()) return true;
    logLine(logError, "Kestrel: the rig did not take PTT OFF within %.1f s; the other means are released\n", seconds);
    return false;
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
    // The means that need no peer go first: a rig that takes its time must
    // not keep them keyed.
    if (cm108_handle != -1) {
        if (!setCm108Ptt(cfg.cm108, cfg.cm108Gpio, false) && releaseEveryMeans) releaseFailures++;
        closeCm108();
    }
    if (my_rig != nullptr) {
        if (!rigTakesPttOff(rigReleaseSeconds) && releaseEveryMeans) releaseFailures++;
        hamlib_close(1.0);
    }
}

void sayOverdueRigPtt() {
    const char *command = "";
    if (my_rig != nullptr && rigPttOverdue(&command))
        logLine(logError, "Kestrel: the rig has not answered PTT %s for 3 s\n", command);
}

void unkeyNonGpioMeans() {
    lowerRTS();
    lowerDTR();
    if (keyingConfig != nullptr) setCm108Ptt(keyingConfig->cm108, keyingConfig->cm108Gpio, false);
    if (my_rig != nullptr) {
        hamlib_ptt_off();
        rigPttSettled(rigReleaseSeconds);
    }
}

void unkeyForExit() {
    if (keyingReleased) return;
    lowerRTS();
    lowerDTR();
    if (keyingConfig != nullptr && keyingConfig->rpigpio[0] && !writeGpioFile(keyingConfig->rpigpio_path, "0"))
        logLine(logError, "\nProblem opening %s\n", keyingConfig->rpigpio_path);
    if (keyingConfig != nullptr) setCm108Ptt(keyingConfig->cm108, keyingConfig->cm108Gpio, false);
    if (my_rig != nullptr) {
        hamlib_ptt_off();
        rigPttSettled(rigReleaseSeconds);
    }
}
