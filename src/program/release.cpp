// kestrel --release. It runs with the station's own options after the
// station has gone (a kill, a crash, a lost line) and must leave nothing
// keyed: a typo elsewhere on the command line does not stop it, the means
// that need no peer (RTS/DTR, GPIO, CM108) are lowered before the rig is
// even opened, and the rig is given a bounded time in which it is tried
// again while it does not answer (a rigctld that is being restarted). The
// rig is released on a thread of its own, watched by the wall clock: some
// Hamlib releases wait out a silent peer far longer than the port's timeout
// says, and the release must end within systemd's stop timeout regardless.
#include "program/release.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keying/cm108.h"
#include "keying/gpio.h"
#include "keying/hamlib.h"
#include "keying/keying.h"
#include "keying/serial.h"
#include "program/config.h"
#include "program/keyingoptions.h"
#include "base/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Within systemd's stop timeout (15 s) with room to spare: the rig is
// opened again until rigTime, and whatever Hamlib does the rig's part ends
// at rigBound. A rig opened late (a rigctld that answers slowly while it
// starts its own rig) has until closeMargin before the bound for its PTT OFF.
constexpr auto rigTime = std::chrono::seconds(7);
constexpr auto rigBound = std::chrono::milliseconds(10000);
constexpr auto closeMargin = std::chrono::milliseconds(500);
constexpr auto retryPause = std::chrono::milliseconds(500);

struct Plan {
    std::string port;          // the last -c
    bool portTaken = false;    // an -r after it took it for the rig
    std::string rigPort;
    int rigModel = 0;
    bool rigNamed = false;
    std::string rigText;
    std::vector<std::string> gpio;
    std::vector<std::string> alive;
    std::string cm108;
    int cm108Gpio = 3;
    std::string badCm108Gpio;
};

void take(const char *name, const char *arg, void *context) {
    Plan &plan = *static_cast<Plan *>(context);
    const std::string option = name;
    if (option == "c") {
        plan.port = arg;
        plan.portTaken = false;
    } else if (option == "r") {
        plan.rigNamed = true;
        plan.rigText = arg;
        plan.rigModel = atoi(arg);
        plan.rigPort = plan.port;
        plan.portTaken = !plan.port.empty();
    } else if (option == "rpigpio") {
        plan.gpio.push_back(arg);
    } else if (option == "rpigpioalive") {
        plan.alive.push_back(arg);
    } else if (option == "cm108") {
        plan.cm108 = arg;
    } else if (option == "cm108gpio") {
        char *end = nullptr;
        const long line = strtol(arg, &end, 10);
        if (end == arg || *end != '\0' || line == 0 || line < -4 || line > 4)
            plan.badCm108Gpio = arg;
        else
            plan.cm108Gpio = static_cast<int>(line);
    }
}

void releaseSerialLines(const Plan &plan) {
    if (plan.port.empty() || plan.portTaken) return;
    if (openComPort(plan.port.c_str()) != 0) {
        logLine(logError, "Can't open comm port: %s\n", plan.port.c_str());
        releaseFailures++;
        return;
    }
    lowerRTS();
    lowerDTR();
    closeComPort();
}

// A line given as BCMn is released by its sysfs number, as the station
// keyed it; a name that names no line is said and the others go on.
bool sysfsNumber(const std::string &given, std::string &number) {
    number = given;
    if (strncasecmp(given.c_str(), "BCM", 3) != 0) return true;
    char *end = nullptr;
    const long bcm = strtol(given.c_str() + 3, &end, 10);
    std::string chip;
    const int sysfs = end == given.c_str() + 3 || *end != '\0' || bcm < 0 || bcm > 57
                          ? -1
                          : bcmToSysfs(static_cast<int>(bcm), chip);
    if (sysfs < 0) {
        logLine(logError, "GPIO %s not released: no such line on a Raspberry Pi GPIO chip\n", given.c_str());
        releaseFailures++;
        return false;
    }
    number = std::to_string(sysfs);
    return true;
}

void releaseGpioLine(const std::string &given) {
    std::string number;
    if (!sysfsNumber(given, number)) return;
    char valuePath[80];
    prepareGpio(number.c_str(), valuePath, sizeof valuePath);
    sys_gpio(valuePath, "0");
    sys_gpio("/sys/class/gpio/unexport", number.c_str());
}

void releaseCm108(const Plan &plan) {
    if (plan.cm108.empty()) return;
    if (!plan.badCm108Gpio.empty()) {
        logLine(logError, "--cm108gpio takes a GPIO line from 1 to 4 (-1 to -4 to key it low), not: %s; line %d released\n",
                plan.badCm108Gpio.c_str(), plan.cm108Gpio);
        releaseFailures++;
    }
    if (!openCm108(plan.cm108.c_str())) {
        logLine(logError, "\nProblem opening %s\n", plan.cm108.c_str());
        releaseFailures++;
        return;
    }
    if (!setCm108Ptt(plan.cm108.c_str(), plan.cm108Gpio, false)) releaseFailures++;
    closeCm108();
}

void rigNotReleased(const Plan &plan, const char *why) {
    logLine(logError, "Kestrel: Hamlib rig %d not released: %s\n", plan.rigModel, why);
    releaseFailures++;
}

// A serial rig's port must be there before Hamlib is asked to open it.
bool portOpens(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) return false;
    close(fd);
    return true;
}

// What the rig's thread and the watch share; never destroyed, as the
// process may end while the thread is in a call to the rig.
struct RigRelease {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::atomic<bool> released{false};
};

RigRelease &rigRelease = *new RigRelease;

void releaseRig(const Plan &plan, Clock::time_point started) {
    if (plan.rigModel == 0) {
        logLine(logError, "Rig Hamlib model numbers found use rigctl -l to see list\n");
        releaseFailures++;
        return;
    }
    const rig_model_t model = static_cast<rig_model_t>(plan.rigModel);
    const bool network = !plan.rigPort.empty() && isNetworkRig(model);
    if (plan.rigPort.empty() || (!network && !portOpens(plan.rigPort))) {
        if (!plan.rigPort.empty()) logLine(logError, "Can't open comm port: %s\n", plan.rigPort.c_str());
        if (!plan.rigPort.empty()) releaseFailures++;
        rigNotReleased(plan, "no open port");
        return;
    }
    const auto until = started + rigTime;
    const auto pttUntil = started + rigBound - closeMargin;
    logLine(logInfo, "Kestrel: Opening Hamlib with model %d\n", plan.rigModel);
    const int opened = hamlib_init(model, plan.rigPort.c_str(), true);
    if (opened == 1) {
        rigNotReleased(plan, "Hamlib does not know the model");
        return;
    }
    // A rigctld being restarted, a rig being powered up, a connection that
    // breaks: tried again, on a fresh handle, until the time is up.
    bool open = opened == 0;
    bool released = false;
    for (;;) {
        if (open) {
            const double left = std::chrono::duration<double>(pttUntil - Clock::now()).count();
            released = rigTakesPttOff(left < 0.5 ? 0.5 : left > 4.5 ? 4.5 : left);
            if (released) rigRelease.released = true;
            // a rig that keeps its thread in a call is left to the process's end
            if (!hamlib_close(1.0) || released) break;
        }
        if (Clock::now() + retryPause >= until) break;
        std::this_thread::sleep_for(retryPause);
        open = hamlib_reopen();
        if (open) logLine(logInfo, "Kestrel: Hamlib Rig opened okay\n");
    }
    if (!open && my_rig != nullptr) {
        rig_cleanup(my_rig);
        my_rig = nullptr;
    }
    if (!released) rigNotReleased(plan, "it did not answer");
}

// The rig's part on its own thread, waited for until rigBound. A thread
// still in a call to the rig then is not waited for: the process ends
// under it, with what it has released said.
void releaseRigBounded(const Plan &plan) {
    if (!plan.rigNamed) return;
    const auto started = Clock::now();
    const int failuresBefore = releaseFailures;
    std::thread([&plan, started] {
        releaseRig(plan, started);
        std::lock_guard<std::mutex> guard(rigRelease.lock);
        rigRelease.finished = true;
        rigRelease.done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(rigRelease.lock);
    if (rigRelease.done.wait_until(guard, started + rigBound, [] { return rigRelease.finished; })) return;
    int failures = failuresBefore;
    if (!rigRelease.released) {
        logLine(logError, "Kestrel: Hamlib rig %d not released: it did not answer\n", plan.rigModel);
        failures++;
    }
    if (failures == 0)
        logLine(logInfo, "Transmitter released\n");
    else
        logLine(logError, "Transmitter released except where said above (%d failed)\n", failures);
    fflush(stdout);
    fflush(stderr);
    _exit(failures == 0 ? 0 : 1);
}

}  // namespace

int releaseNamedMeans(int argc, char **argv) {
    Plan plan;
    forEachOption(argc, argv, take, &plan);
    releaseSerialLines(plan);
    for (const std::string &n : plan.gpio) releaseGpioLine(n);
    for (const std::string &n : plan.alive) releaseGpioLine(n);
    releaseCm108(plan);
    releaseRigBounded(plan);
    if (releaseFailures == 0) {
        logLine(logInfo, "Transmitter released\n");
        return 0;
    }
    logLine(logError, "Transmitter released except where said above (%d failed)\n", releaseFailures);
    return 1;
}
