// The keying means the command line names: serial port, Hamlib rig, CM108.
#pragma once

#include <hamlib/rig.h>

#include <cstddef>

#include "base/settings.h"

// rigctld (model 2), flrig and the like: Hamlib reaches them at host:port.
bool isNetworkRig(rig_model_t model);

// -c: opens the port, or keeps a host:port for the -r that follows.
void selectCommPort(StationConfig &cfg, const char *arg);
// -r: the Hamlib rig on the -c port or address.
void selectRig(StationConfig &cfg, const char *arg);
// A -c host:port that no network rig took is a port that could not be
// opened: said, and a failed keying step.
void refusePendingPort(const StationConfig &cfg);
// --cm108 and --cm108gpio.
void openCm108Device(StationConfig &cfg, const char *path);
void setCm108Gpio(StationConfig &cfg, const char *text);
// --rpigpio, --rpigpioalive: a sysfs GPIO number as it is, or BCMn, the
// BCM GPIO n of the Raspberry Pi's header, turned into its sysfs number;
// `bcm` is n, or -1 for a sysfs number.
void selectGpioLine(char *field, size_t capacity, int &bcm, const char *arg, const char *optionName);
