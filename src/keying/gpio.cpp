// sysfs GPIO writes, line preparation, and the sysfs number of a BCM line.
#include "keying/gpio.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keying/keying.h"
#include "base/log.h"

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
    logLine(logError, "\nProblem opening %s\n", filename);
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

static bool readNumberFile(const std::string &path, long &value) {
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    const bool read = fscanf(f, "%ld", &value) == 1;
    fclose(f);
    return read;
}

static std::string readLabel(const std::string &path) {
    char text[64] = "";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return "";
    if (fgets(text, sizeof text, f) == nullptr) text[0] = '\0';
    fclose(f);
    text[strcspn(text, "\r\n")] = '\0';
    return text;
}

int bcmToSysfs(int bcm, std::string &chipLabel) {
    // The chip that drives the 40-pin header, by its driver's label: the
    // RP1 of a Pi 5 (whose own SoC chip is not the header's), then the
    // SoC of a Pi 4, then that of the earlier boards.
    static const char *const headerChips[] = {"pinctrl-rp1", "pinctrl-bcm2711", "pinctrl-bcm2835"};
    const char *dirName = "/sys/class/gpio";
    int best = -1;
    long bestBase = 0;
    DIR *dir = opendir(dirName);
    if (dir == nullptr) return -1;
    while (const struct dirent *entry = readdir(dir)) {
        if (strncmp(entry->d_name, "gpiochip", 8) != 0) continue;
        const std::string chip = std::string(dirName) + "/" + entry->d_name;
        const std::string label = readLabel(chip + "/label");
        long base = 0, lines = 0;
        if (!readNumberFile(chip + "/base", base) || !readNumberFile(chip + "/ngpio", lines) || bcm >= lines)
            continue;
        for (int i = 0; i < 3; i++) {
            if (label == headerChips[i] && (best < 0 || i < best)) {
                best = i;
                bestBase = base;
            }
        }
    }
    closedir(dir);
    if (best < 0) return -1;
    chipLabel = headerChips[best];
    return static_cast<int>(bestBase) + bcm;
}
