// The rig thread. One call at a time reaches the rig, PTT commands first;
// the main thread hands over a command and goes on, so a rig that answers
// late, never or with garbage costs the audio loop and the other means
// nothing. Hamlib's own calls are bounded (hamlib.cpp), so a command waits
// behind a reading for half a second at most.
#include "keying/rigthread.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "keying/hamlib.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto readEvery = std::chrono::seconds(5);
// A PTT command still unanswered after this long is said, once.
constexpr auto pttOverdueAfter = std::chrono::seconds(3);

// Everything the thread and its callers share. It is never destroyed: the
// process may end (exit after a GPIO failure, a stop the rig did not let
// finish) while the thread waits on it or is in a call to the rig.
struct Shared {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable settled;
    std::thread worker;
    bool running = false;
    bool stopping = false;
    bool exited = false;

    std::deque<bool> pending;  // PTT commands not yet sent, in order
    bool sending = false;      // a PTT command is with the rig
    bool sendingOn = false;
    Clock::time_point sendingSince;
    bool overdueSaid = false;
    bool lastFailed = false;
    bool keyedWanted = false;

    void (*reader)(long long, const std::string &) = nullptr;
    Clock::time_point nextReading;
    int readingsAsked = 0;
    long long readHz = 0;
    std::string readSideband;
    unsigned readingsDone = 0;
    long long reportedHz = -1;
    std::string reportedSideband;
};

Shared &s = *new Shared;

bool readingDue(Clock::time_point now) {
    if (s.keyedWanted || !s.pending.empty()) return false;
    return s.readingsAsked > 0 || (s.reader != nullptr && now >= s.nextReading);
}

// Sends one PTT command; the lock is let go while the rig answers.
void sendPtt(std::unique_lock<std::mutex> &guard) {
    const bool on = s.pending.front();
    s.pending.pop_front();
    s.sending = true;
    s.sendingOn = on;
    s.sendingSince = Clock::now();
    s.overdueSaid = false;
    guard.unlock();
    const int code = hamlibSetPtt(on);
    if (code != RIG_OK) hamlibSayPttError(code);
    guard.lock();
    s.sending = false;
    s.lastFailed = code != RIG_OK;
    s.settled.notify_all();
}

// Frequency, then sideband; a PTT command that comes in between goes first
// and the reading is missed.
void takeReading(std::unique_lock<std::mutex> &guard) {
    const bool asked = s.readingsAsked > 0;
    s.nextReading = Clock::now() + readEvery;
    guard.unlock();
    const long long hz = hamlibReadFrequency();
    guard.lock();
    if (!s.pending.empty() || s.stopping) return;
    guard.unlock();
    const std::string sideband = hamlibReadSideband();
    guard.lock();
    if (asked) {
        s.readingsAsked = 0;
        s.readHz = hz;
        s.readSideband = sideband;
        s.readingsDone++;
        s.settled.notify_all();
    }
    // A rig that does not answer keeps the last frequency it gave.
    void (*changed)(long long, const std::string &) = s.reader;
    if (changed == nullptr || hz <= 0 || (hz == s.reportedHz && sideband == s.reportedSideband)) return;
    s.reportedHz = hz;
    s.reportedSideband = sideband;
    guard.unlock();
    changed(hz, sideband);
    guard.lock();
}

void run() {
    std::unique_lock<std::mutex> guard(s.lock);
    for (;;) {
        if (!s.pending.empty()) {
            sendPtt(guard);
            continue;
        }
        if (s.stopping) break;
        if (readingDue(Clock::now())) {
            takeReading(guard);
            continue;
        }
        if (s.reader != nullptr && !s.keyedWanted)
            s.wake.wait_until(guard, s.nextReading);
        else
            s.wake.wait(guard);
    }
    s.exited = true;
    s.settled.notify_all();
}

}  // namespace

void startRigThread() {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.running) return;
    s.running = true;
    s.stopping = false;
    s.exited = false;
    s.nextReading = Clock::now();
    s.worker = std::thread(run);
}

void requestRigPtt(bool on) {
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.running || s.stopping) return;
    if (!on)
        while (!s.pending.empty() && s.pending.back()) s.pending.pop_back();
    s.pending.push_back(on);
    s.keyedWanted = on;
    s.wake.notify_all();
}

bool rigPttSettled(double seconds) {
    std::unique_lock<std::mutex> guard(s.lock);
    if (!s.running) return true;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    s.settled.wait_until(guard, until, [] { return s.exited || (s.pending.empty() && !s.sending); });
    return s.pending.empty() && !s.sending;
}

bool rigPttOverdue(const char **command) {
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.sending || s.overdueSaid || Clock::now() - s.sendingSince < pttOverdueAfter) return false;
    s.overdueSaid = true;
    *command = s.sendingOn ? "ON" : "OFF";
    return true;
}

bool rigPttFailed() {
    std::lock_guard<std::mutex> guard(s.lock);
    return s.lastFailed || s.sending || !s.pending.empty();
}

bool stopRigThread(double seconds) {
    std::unique_lock<std::mutex> guard(s.lock);
    if (!s.running) return true;
    s.stopping = true;
    s.wake.notify_all();
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (!s.settled.wait_until(guard, until, [] { return s.exited; })) {
        // Left in its call; it ends with the process.
        s.worker.detach();
        return false;
    }
    guard.unlock();
    s.worker.join();
    guard.lock();
    s.running = false;
    return true;
}

void setRigReader(void (*changed)(long long hz, const std::string &sideband)) {
    std::lock_guard<std::mutex> guard(s.lock);
    s.reader = changed;
    s.reportedHz = -1;
    s.reportedSideband.clear();
    s.nextReading = Clock::now();
    s.wake.notify_all();
}

bool readRigNow(double seconds, long long &hz, std::string &sideband) {
    std::unique_lock<std::mutex> guard(s.lock);
    if (!s.running || s.stopping) return false;
    const unsigned before = s.readingsDone;
    s.readingsAsked++;
    s.wake.notify_all();
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (!s.settled.wait_until(guard, until, [before] { return s.readingsDone != before || s.exited; }) || s.readingsDone == before)
        return false;
    hz = s.readHz;
    sideband = s.readSideband;
    return true;
}
