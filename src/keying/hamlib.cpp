// Opening the rig, PTT on and off, readings and closing it. Every call to
// the rig after it is open runs on the rig thread (rigthread.cpp) with a
// bound on how long the rig may take to answer.
#include "keying/hamlib.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "keying/rigthread.h"
#include "base/log.h"

RIG *my_rig = nullptr;
static std::atomic<int> rigLineFd{-1};
rig_model_t myrig_model = 0;
int retcode = 0;

namespace {

// How long one exchange with the rig may take. A rig answers a PTT command
// within a few hundred milliseconds, rigctld in front of a rig that checks
// its PTT took within about a second; the model's own timeout (up to
// seconds, with many retries) is for rigs that must be waited for at
// start-up, not for keying on time.
constexpr int pttTimeoutMs = 2000;
constexpr int pttRetries = 1;
// The release's open of a rig that may not be there: one short try per
// exchange, the open itself tried again by the caller.
constexpr int openTimeoutMs = 1000;
constexpr int openRetries = 0;
// A reading the watch misses costs nothing: one try, half a second.
constexpr int readTimeoutMs = 500;
constexpr int readRetries = 0;
// What a radio can be tuned to: above 10 GHz, below 1 Hz, NaN or infinite,
// it is no frequency but a rig (or rigctld) answering nonsense.
constexpr double highestFrequencyHz = 10e9;

int modelTimeoutMs = 0;
int modelRetries = 0;

// The port's timeout and retries bounded for one call, the model's own
// restored after it.
class BoundedPort {
public:
    BoundedPort(int timeoutMs, int retries) {
        hamlib_port_t &port = my_rig->state.rigport;
        port.timeout = modelTimeoutMs > 0 ? std::min(modelTimeoutMs, timeoutMs) : timeoutMs;
        port.retry = static_cast<short>(std::min(modelRetries, retries));
    }
    ~BoundedPort() {
        hamlib_port_t &port = my_rig->state.rigport;
        port.timeout = modelTimeoutMs;
        port.retry = static_cast<short>(modelRetries);
    }
    BoundedPort(const BoundedPort &) = delete;
    BoundedPort &operator=(const BoundedPort &) = delete;
};

// The descriptor of the line Hamlib opened to the rig, when it is one that can
// go away: a serial port (a USB adapter unplugged, a pty whose peer ended) or
// a stream connection (rigctld stopped). Rigs without a port of their own have
// none; a stale number from such a rig must not name stdin or some other file.
int openedRigLine(RIG *rig) {
    const hamlib_port_t *port = &rig->state.rigport;
    const int fd = port->fd;
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) return -1;
    if (port->type.rig == RIG_PORT_SERIAL && S_ISCHR(info.st_mode)) return fd;
    if (port->type.rig == RIG_PORT_NETWORK && S_ISSOCK(info.st_mode)) return fd;
    return -1;
}

// rigerror() hands back the library's saved debug output with the error's
// name (some fifteen lines); rigerror2() the name alone, and its first line
// is what the station prints.
void printFirstLine(const char *prefix, const char *text, const char *suffix) {
    logOut(logError, "%s%.*s%s", prefix, static_cast<int>(strcspn(text, "\r\n")), text, suffix);
}

bool quickOpen = false;

int openRig() {
    if (quickOpen) {
        BoundedPort bound(openTimeoutMs, openRetries);
        retcode = rig_open(my_rig);
    } else {
        retcode = rig_open(my_rig);
    }
    if (retcode != 0) return retcode;
    rigLineFd = openedRigLine(my_rig);
    startRigThread();
    return 0;
}

std::string rigPortPath;
rig_model_t rigModel = 0;

// A new handle for the model, set up for the port: false when Hamlib does
// not know the model.
bool makeRig(rig_model_t model, const char *portPath) {
    rigModel = model;
    my_rig = rig_init(model);
    if (my_rig == nullptr) return false;
    // A model without PTT of its own (the Dummy rig) refuses every PTT
    // command; told to key by CAT, the station keys through the rig.
    if (my_rig->caps->ptt_type == RIG_PTT_NONE) {
        const token_t token = rig_token_lookup(my_rig, "ptt_type");
        if (token != RIG_CONF_END) rig_set_conf(my_rig, token, "RIG");
    }
    char *pathname = my_rig->state.rigport.pathname;
    strncpy(pathname, portPath, 511);
    pathname[511] = '\0';
    rigPortPath = pathname;
    modelTimeoutMs = my_rig->state.rigport.timeout;
    modelRetries = my_rig->state.rigport.retry;
    return true;
}

}  // namespace

int hamlib_init(rig_model_t model, const char *portPath, bool quick) {
    rig_set_debug(RIG_DEBUG_ERR);
    logLine(logInfo, "Kestrel: Calling Rig Init\n");
    if (!makeRig(model, portPath)) {
        logLine(logError, "Kestrel: Hamlib Rig Init FAILED\n");
        return 1;
    }
    quickOpen = quick;
    if (openRig() != 0) {
        const char *text = rigerror2(retcode);
        logLine(logError, "Kestrel: Hamlib rig_open: error = %.*s\n", static_cast<int>(strcspn(text, "\r\n")), text);
        return 2;
    }
    logLine(logInfo, "Kestrel: Hamlib Rig opened okay\n");
    return 0;
}

bool hamlib_reopen() {
    // A handle whose open failed, or whose connection broke, is not opened
    // again: a fresh one starts from the model's own state.
    if (my_rig != nullptr) rig_cleanup(my_rig);
    my_rig = nullptr;
    const std::string path = rigPortPath;
    if (rigModel == 0 || !makeRig(rigModel, path.c_str())) return false;
    return openRig() == 0;
}

void hamlibSayPttError(int code) {
    printFirstLine("rig_set_ptt: error = ", rigerror2(code), " \n");
    // The PTT lines go to standard output, which may be a pipe to a logger.
    fflush(stdout);
}

int hamlibSetPtt(bool on) {
    BoundedPort bound(pttTimeoutMs, pttRetries);
    return rig_set_ptt(my_rig, RIG_VFO_A, on ? RIG_PTT_ON : RIG_PTT_OFF);
}

long long hamlibReadFrequency() {
    BoundedPort bound(readTimeoutMs, readRetries);
    freq_t freq = 0;
    if (rig_get_freq(my_rig, RIG_VFO_CURR, &freq) != RIG_OK) return 0;
    if (!std::isfinite(freq) || freq < 1.0 || freq > highestFrequencyHz) {
        static bool said = false;
        if (!said) logLine(logWarning, "Kestrel: the rig gave %g Hz as its frequency: not used\n", freq);
        said = true;
        return 0;
    }
    return std::llround(freq);
}

std::string hamlibReadSideband() {
    BoundedPort bound(readTimeoutMs, readRetries);
    rmode_t mode = RIG_MODE_NONE;
    pbwidth_t width = 0;
    if (rig_get_mode(my_rig, RIG_VFO_CURR, &mode, &width) != RIG_OK) return "";
    if (mode & (RIG_MODE_USB | RIG_MODE_PKTUSB | RIG_MODE_ECSSUSB)) return "USB";
    if (mode & (RIG_MODE_LSB | RIG_MODE_PKTLSB | RIG_MODE_ECSSLSB)) return "LSB";
    return "";
}

static void printPttLine(const char *line) {
    logOut(logInfo, "%s\n", line);
    fflush(stdout);
}

void hamlib_ptt_on() {
    printPttLine("Kestrel: Setting rig PTT ON.");
    requestRigPtt(true);
}

void hamlib_ptt_off() {
    printPttLine("Kestrel: Setting rig PTT OFF.");
    requestRigPtt(false);
}

long long hamlib_frequency() {
    long long hz = 0;
    std::string sideband;
    if (my_rig == nullptr || !readRigNow(2.0, hz, sideband)) return 0;
    return hz;
}

const char *hamlib_sideband() {
    static std::string last;
    long long hz = 0;
    if (my_rig == nullptr || !readRigNow(2.0, hz, last)) return "";
    return last.c_str();
}

int hamlib_line() { return my_rig != nullptr ? rigLineFd.load() : -1; }

bool hamlib_close(double seconds) {
    rigLineFd = -1;
    if (!stopRigThread(seconds)) {
        // The rig holds its thread in a call: closing it under that call
        // would pull the port from beneath it. The process's end closes it.
        // my_rig stays as it is: the thread still reads it.
        logLine(logError, "Kestrel: the rig did not answer in %.0f s; its port is closed with the process\n", seconds);
        return false;
    }
    // Closing says goodbye to some rigs (Kenwood's AI0;): a silent rig gets
    // one bounded try, not the model's ten. Some Hamlib releases wait out a
    // silent peer beyond the port's timeout, so the close runs on a thread
    // of its own and is waited for no longer than the caller allows; one
    // still closing then is left to the process's end.
    struct Closing {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
    };
    auto closing = std::make_shared<Closing>();
    RIG *rig = my_rig;
    my_rig = nullptr;
    std::thread([closing, rig] {
        {
            hamlib_port_t &port = rig->state.rigport;
            port.timeout = modelTimeoutMs > 0 ? std::min(modelTimeoutMs, readTimeoutMs) : readTimeoutMs;
            port.retry = static_cast<short>(std::min(modelRetries, readRetries));
            rig_close(rig);
        }
        rig_cleanup(rig);
        std::lock_guard<std::mutex> guard(closing->lock);
        closing->finished = true;
        closing->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(closing->lock);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    if (!closing->done.wait_until(guard, until, [&closing] { return closing->finished; }))
        logLine(logError, "Kestrel: the rig did not close in %.0f s; its port is closed with the process\n", seconds);
    return true;
}
