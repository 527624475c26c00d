// CM108/CM119 HID GPIO PTT.
#include "keying/cm108.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

// Keys a transmitter through one GPIO line of a USB sound chip, using the descriptor held here.
// openCm108 must succeed before setCm108Ptt has any effect; that builds its report with
// cm108Report and writes it in one call. closeCm108 returns the module to its idle state.
int cm108_handle = -1;

// C-Media's own chips, and the compatible ones known to wire GPIO alike.
static bool knownChip(unsigned vendor, unsigned product) {
    return vendor == 0x0d8c || vendor == 0x0c76 || (vendor == 0x1209 && product == 0x7388);
}

bool openCm108(const char *path) {
    closeCm108();
    // Non-blocking: a node that is no device (a FIFO with no reader, a
    // stuck driver) must not hold up the station or its release.
    cm108_handle = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (cm108_handle == -1) return false;
    struct hidraw_devinfo info {};
    if (ioctl(cm108_handle, HIDIOCGRAWINFO, &info) != 0) {
        logLine(logWarning, "Warning: %s is not a hidraw device (%s); keying it as a CM108 anyway\n", path,
                strerror(errno));
    } else {
        const unsigned vendor = static_cast<unsigned short>(info.vendor);
        const unsigned product = static_cast<unsigned short>(info.product);
        if (!knownChip(vendor, product))
            logLine(logWarning, "Warning: %s is USB %04x:%04x, not a known CM108/CM119; keying it anyway\n", path, vendor,
                    product);
    }
    return true;
}

// gpio must not be 0, as the shift would be negative. With gpio 3 keyed, data and mask are both 4;
// with -3 keyed, data is 0 and the mask still 4, which drives the line low.
void cm108Report(unsigned char report[5], int gpio, bool keyed) {
    const int line = abs(gpio) - 1;
    const bool high = keyed != (gpio < 0);
    report[0] = 0;
    report[1] = 0;
    report[2] = static_cast<unsigned char>(high ? 1 << line : 0);
    report[3] = static_cast<unsigned char>(1 << line);
    report[4] = 0;
}

bool setCm108Ptt(const char *path, int gpio, bool keyed) {
    if (cm108_handle == -1) return true;
    unsigned char report[5];
    cm108Report(report, gpio, keyed);
    // The chip takes the report whole or not at all: four bytes fail on it.
    const ssize_t n = write(cm108_handle, report, sizeof report);
    if (n == static_cast<ssize_t>(sizeof report)) return true;
    if (n < 0)
        logLine(logError, "\nProblem writing %s (%s)\n", path, strerror(errno));
    else
        logLine(logError, "\nProblem writing %s (%zd of 5 bytes)\n", path, n);
    return false;
}

void closeCm108() {
    if (cm108_handle == -1) return;
    close(cm108_handle);
    cm108_handle = -1;
}
