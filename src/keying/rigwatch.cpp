// The rig watch thread: Hamlib's frequency and mode every few seconds.
#include "keying/rigwatch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "keying/hamlib.h"

namespace {

// Polls the rig from one background thread and passes on changes in frequency or sideband. The
// callback runs on that thread, so it must not call stopRigWatch, which would join itself.
constexpr auto readEvery = std::chrono::seconds(5);

std::thread watcher;
std::mutex watchLock;
std::condition_variable wake;
bool stopping = false;

void watch(void (*changed)(long long, const std::string &)) {
    long long lastHz = -1;
    std::string lastSideband;
    std::unique_lock<std::mutex> guard(watchLock);
    while (!stopping) {
        // Released while the rig is read and the callback runs, so stopRigWatch can set its flag
        // meanwhile.
        guard.unlock();
        const long long hz = hamlib_frequency();
        const std::string sideband = hamlib_sideband();
        // A rig that does not answer keeps the last frequency it gave.
        if (hz > 0 && (hz != lastHz || sideband != lastSideband)) {
            lastHz = hz;
            lastSideband = sideband;
            changed(hz, sideband);
        }
        guard.lock();
        wake.wait_for(guard, readEvery, [] { return stopping; });
    }
}

}  // namespace

void startRigWatch(void (*changed)(long long hz, const std::string &sideband)) {
    if (my_rig == nullptr || watcher.joinable()) return;
    stopping = false;
    watcher = std::thread(watch, changed);
}

void stopRigWatch() {
    if (!watcher.joinable()) return;
    {
        // Under the lock, the flag cannot change between the watcher's check and its sleep, which
        // would cost a full wait.
        std::lock_guard<std::mutex> guard(watchLock);
        stopping = true;
    }
    wake.notify_all();
    watcher.join();
}
