// sysfs GPIO writes and line preparation.
#include "keying/gpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keying/keying.h"

bool writeGpioFile(const char *filename, const char *s) {
    // Opened as fopen's "w" would, but without waiting: a value file that is
    // no sysfs file (a FIFO nobody reads) must not hold up keying or the
    // release of the other means.
    const int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd == -1) return false;
    // The kernel rejects some writes (unexporting a line that is not
    // exported); those are expected and harmless.
    ssize_t ignored = write(fd, s, strlen(s));
    (void)ignored;
    close(fd);
    return true;
}

void sys_gpio(const char *filename, const char *s) {
    if (writeGpioFile(filename, s)) return;
    // A --release run goes on with the other means and lines; a file it
    // prepared and then released fails twice but is one failure.
    static char lastFailed[200] = "";
    if (releaseEveryMeans && strcmp(lastFailed, filename) == 0) return;
    fprintf(stderr, "\nProblem opening %s\n", filename);
    if (releaseEveryMeans) {
        snprintf(lastFailed, sizeof lastFailed, "%s", filename);
        keyingStepFailed();
        return;
    }
    // Whatever else keys the transmitter must not stay keyed by this exit.
    unkeyNonGpioMeans();
    exit(1);
}

void prepareGpio(const char *number, char *valuePath, size_t valuePathSize) {
    char tmp[200];
    sys_gpio("/sys/class/gpio/unexport", number);
    sys_gpio("/sys/class/gpio/export", number);
    // udev needs a moment to create the new line's files.
    usleep(100000);
    snprintf(tmp, sizeof tmp, "/sys/class/gpio/gpio%s/direction", number);
    sys_gpio(tmp, "out");
    snprintf(valuePath, valuePathSize, "/sys/class/gpio/gpio%s/value", number);
    sys_gpio(valuePath, "0");
}
