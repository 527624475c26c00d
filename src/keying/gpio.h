// Linux sysfs GPIO lines: the PTT line and the alive indicator.
#pragma once

#include <cstddef>
#include <string>

// Writes `s` to a sysfs file. A file that cannot be opened ends the process
// with status 1, after lowering the other keying means.
void sys_gpio(const char *filename, const char *s);

// The same write without the exit: false when the file cannot be opened.
bool writeGpioFile(const char *filename, const char *s);

// Exports the line, makes it an output at 0 and fills in its value-file path.
void prepareGpio(const char *number, char *valuePath, size_t valuePathSize);

// The sysfs number of BCM GPIO `bcm` on the Raspberry Pi's header chip
// (base + BCM number), with the chip's label; -1 when no such chip is
// listed in /sys/class/gpio.
int bcmToSysfs(int bcm, std::string &chipLabel);
