// The keying means the command line names: the serial port (-c), the
// Hamlib rig (-r) and the CM108's HID device and line. A host:port given to
// -c is no device: it waits for an -r that names a rig Hamlib reaches over
// the network.
#include "program/keyingoptions.h"

#include <hamlib/rig.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "base/globals.h"
#include "base/log.h"
#include "keying/cm108.h"
#include "keying/gpio.h"
#include "keying/hamlib.h"
#include "keying/keying.h"
#include "keying/serial.h"
#include "program/optionvalues.h"
#include "program/rigfailure.h"

namespace {

// A -c host:port that no network rig has taken yet.
bool networkAddressPending = false;

bool looksLikeNetworkAddress(const char *text) { return text[0] != '/' && strchr(text, ':') != nullptr; }

void refuseUnopenedPort(const StationConfig &cfg) {
    logLine(logError, "Can't open comm port: %s\n", cfg.commport);
    keyingStepFailed();
}

}  // namespace

bool isNetworkRig(rig_model_t model) {
    // the model's capabilities are known once its backend is loaded
    rig_check_backend(model);
    const struct rig_caps *caps = rig_get_caps(model);
    return caps != nullptr && (caps->port_type == RIG_PORT_NETWORK || caps->port_type == RIG_PORT_UDP_NETWORK);
}

void selectCommPort(StationConfig &cfg, const char *arg) {
    copyTextSetting(cfg.commport, sizeof cfg.commport, arg, "c");
    networkAddressPending = false;
    if (openComPort(cfg.commport) == 0) return;
    // host:port is no device: it waits for an -r that names a rig reached
    // over the network (rigctld, flrig).
    if (looksLikeNetworkAddress(cfg.commport)) {
        networkAddressPending = true;
        return;
    }
    refuseUnopenedPort(cfg);
}

void refusePendingPort(const StationConfig &cfg) {
    if (!networkAddressPending) return;
    networkAddressPending = false;
    refuseUnopenedPort(cfg);
}

void selectRig(StationConfig &cfg, const char *arg) {
    myrig_model = static_cast<rig_model_t>(atoi(arg));
    const bool network = myrig_model != 0 && cfg.commport[0] && isNetworkRig(myrig_model);
    if (networkAddressPending && !network) {
        refusePendingPort(cfg);
        return;
    }
    if (releaseEveryMeans && myrig_model != 0 && com_handle == -1 && !network) {
        // The port's own failure has been said; the rig behind it is out of reach.
        logLine(logError, "Kestrel: Hamlib rig %d not released: no open port\n", static_cast<int>(myrig_model));
        keyingStepFailed();
        return;
    }
    if (myrig_model == 0 || (com_handle == -1 && !network)) {
        logLine(logError, "Rig Hamlib model numbers found use rigctl -l to see list\n");
        exit(1);
    }
    networkAddressPending = false;
    // The rig's own port, a device or an address, is Hamlib's to open.
    if (com_handle != -1) closeComPort();
    logLine(logInfo, "Kestrel: Opening Hamlib with model %d\n", static_cast<int>(myrig_model));
    if (hamlib_init(myrig_model, cfg.commport) != 0) {
        logLine(logError, "Hamlib failed to initilise: [use rigctl -l to see list]\n");
        explainRigFailure(myrig_model, cfg.commport, network, my_rig != nullptr);
        keyingStepFailed();
        // A release run goes on without the rig that did not open.
        if (my_rig != nullptr) rig_cleanup(my_rig);
        my_rig = nullptr;
    }
}

void openCm108Device(StationConfig &cfg, const char *path) {
    copyTextSetting(cfg.cm108, sizeof cfg.cm108, path, "cm108");
    if (!openCm108(cfg.cm108)) {
        logLine(logError, "\nProblem opening %s\n", cfg.cm108);
        keyingStepFailed();
    }
}

void setCm108Gpio(StationConfig &cfg, const char *text) {
    char *end = nullptr;
    const long line = strtol(text, &end, 10);
    if (end == text || *end != '\0' || line == 0 || line < -4 || line > 4) {
        logLine(logError, "--cm108gpio takes a GPIO line from 1 to 4 (-1 to -4 to key it low), not: %s\n", text);
        exit(1);
    }
    cfg.cm108Gpio = static_cast<int>(line);
}

void selectGpioLine(char *field, size_t capacity, int &bcm, const char *arg, const char *optionName) {
    bcm = -1;
    if (strncasecmp(arg, "BCM", 3) != 0) {
        // A plain number is the sysfs number, written to export as it is.
        copyTextSetting(field, capacity, arg, optionName);
        return;
    }
    char *end = nullptr;
    const long number = strtol(arg + 3, &end, 10);
    if (end == arg + 3 || *end != '\0' || number < 0 || number > 57) {
        logLine(logError,
                "--%s takes a sysfs GPIO number (such as 529) or BCMn, n a BCM GPIO number from 0 to 57 (such as "
                "BCM17), not: %s\n",
                optionName, arg);
        exit(1);
    }
    std::string chip;
    const int sysfs = bcmToSysfs(static_cast<int>(number), chip);
    if (sysfs < 0) {
        logLine(logError,
                "--%s %s: no Raspberry Pi GPIO chip (pinctrl-rp1, -bcm2711 or -bcm2835) in /sys/class/gpio; "
                "give the sysfs number instead\n",
                optionName, arg);
        exit(1);
    }
    snprintf(field, capacity, "%d", sysfs);
    bcm = static_cast<int>(number);
    logLine(logDebug, "--%s %s is sysfs GPIO %d (%s)\n", optionName, arg, sysfs, chip.c_str());
}
