// The sound card's watch thread and the lost card.
#include "card/cardwatch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "keying/keying.h"
#include "base/log.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<unsigned> callSerial{0};
std::atomic<int> callUnderWay{0};
std::atomic<const char *> callName{""};
int deviceNumber = 0;
char deviceName[128] = "";

bool emptyReads = false;
Clock::time_point emptySince;

[[noreturn]] void endLost() {
    fflush(stdout);
    fflush(stderr);
    _exit(1);
}

void sayLost(const char *what) {
    logLine(logError, "Sound device %d (%s) lost: %s; transmitter released, exiting\n", deviceNumber, deviceName,
            what);
}

void watch() {
    // Time is counted only while this thread itself runs, a slice at a time,
    // so a process that was stopped (Ctrl-Z) and continued is not taken for
    // a card that hung.
    const auto slice = std::chrono::milliseconds(100);
    unsigned seen = 0;
    double stuck = 0.0;
    auto last = Clock::now();
    for (;;) {
        std::this_thread::sleep_for(slice);
        const auto now = Clock::now();
        const double elapsed = std::min(std::chrono::duration<double>(now - last).count(), 0.25);
        last = now;
        const unsigned serial = callSerial.load();
        if (!callUnderWay.load() || serial != seen) {
            seen = serial;
            stuck = 0.0;
            continue;
        }
        stuck += elapsed;
        if (stuck < cardDeadline) continue;
        char what[160];
        snprintf(what, sizeof what, "%s did not return for %.0f s", callName.load(), cardDeadline);
        // The main thread is inside the sound library and owns nothing else
        // at this moment; the recordings keep readable headers as they go.
        unkeyForExit();
        sayLost(what);
        endLost();
    }
}

}  // namespace

void startCardWatch(int number, const char *name) {
    deviceNumber = number;
    snprintf(deviceName, sizeof deviceName, "%s", name ? name : "");
    std::thread(watch).detach();
}

void cardCallBegin(const char *what) {
    callName = what;
    callSerial++;
    callUnderWay = 1;
}

void cardCallEnd() { callUnderWay = 0; }

void noteBlockDelivered() { emptyReads = false; }

void noteEmptyRead(std::string &lostMeans, const char *what) {
    const auto now = Clock::now();
    if (!emptyReads) {
        emptyReads = true;
        emptySince = now;
    }
    if (std::chrono::duration<double>(now - emptySince).count() >= cardDeadline)
        cardLost(lostMeans, what);
    // A card that returns at once with nothing must not make the loop spin.
    usleep(10000);
}

void cardLost(std::string &lostMeans, const char *what) {
    char line[400];
    snprintf(line, sizeof line, "Sound device %d (%s) lost: %s; transmitter released, exiting", deviceNumber,
             deviceName, what);
    if (lostMeans.empty()) lostMeans = line;
}
