// The modems beside the over's one, demodulated on threads of their own.
// A pass gives each worker its modem, then waits for all of them: the
// workers sleep on a condition between passes, and nothing is allocated
// once they are started.
#include "over/modemworkers.h"

#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Workers {
    std::mutex lock;
    std::condition_variable start, done;
    std::vector<std::thread> threads;
    // Each worker's modem this pass (nullptr: none), handed over under the lock.
    std::vector<Modem *> given;
    unsigned long pass = 0;
    int busy = 0;
    bool stopping = false;
    ModemWork work = nullptr;
};

// Made once and freed only after the workers are joined: an exit that comes
// without the shutdown must not destroy what they wait on.
Workers *workers = nullptr;

void modemWorker(Workers *w, size_t index) {
    unsigned long seen = 0;
    std::unique_lock<std::mutex> hold(w->lock);
    for (;;) {
        w->start.wait(hold, [&] { return w->stopping || w->pass != seen; });
        if (w->stopping) return;
        seen = w->pass;
        Modem *m = w->given[index];
        hold.unlock();
        if (m != nullptr) w->work(*m);
        hold.lock();
        if (--w->busy == 0) w->done.notify_one();
    }
}

}  // namespace

void startModemWorkers(int modemCount, ModemWork work) {
    if (modemCount < 2 || workers != nullptr) return;
    workers = new Workers;
    workers->work = work;
    const size_t count = static_cast<size_t>(modemCount - 1);
    workers->given.assign(count, nullptr);
    // A stop signal is for the main loop, whose card call it may interrupt:
    // the workers never take one.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    for (size_t i = 0; i < count; i++) {
        workers->threads.emplace_back(modemWorker, workers, i);
        // Named here, before the loop starts, so that a look at the process
        // once it listens shows what each thread runs.
        pthread_setname_np(workers->threads.back().native_handle(), "demodulator");
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void beginBesideWork(Modem *const *beside, int count) {
    Workers *w = workers;
    {
        std::lock_guard<std::mutex> hold(w->lock);
        for (size_t i = 0; i < w->given.size(); i++)
            w->given[i] = static_cast<int>(i) < count ? beside[i] : nullptr;
        w->busy = static_cast<int>(w->threads.size());
        w->pass++;
    }
    w->start.notify_all();
}

void waitBesideWork() {
    Workers *w = workers;
    std::unique_lock<std::mutex> hold(w->lock);
    w->done.wait(hold, [w] { return w->busy == 0; });
}

void stopModemWorkers() {
    if (workers == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(workers->lock);
        workers->stopping = true;
    }
    workers->start.notify_all();
    for (std::thread &t : workers->threads) t.join();
    delete workers;
    workers = nullptr;
}
