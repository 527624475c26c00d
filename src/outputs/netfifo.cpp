// A lock around each call of codec2's FIFO, which is not thread-safe itself.
#include "outputs/netfifo.h"

#include <chrono>
#include <mutex>

#include "base/fatal.h"

// Shares one FIFO between a writing and a reading thread. createNetFifo has to finish before
// either starts, since it takes no lock and the wrappers pass the pointer on unchecked.
struct FIFO *nfifo = nullptr;

static std::mutex nfifoLock;

void createNetFifo(int nshort) {
    nfifo = codec2_fifo_create(nshort);
    fatalCheck(nfifo != NULL);
}

int nfifoWrite(short data[], int n) {
    std::lock_guard<std::mutex> hold(nfifoLock);
    return codec2_fifo_write(nfifo, data, n);
}

int nfifoRead(short data[], int n) {
    std::lock_guard<std::mutex> hold(nfifoLock);
    return codec2_fifo_read(nfifo, data, n);
}

// Only differences between two readings mean anything; wall-clock changes don't affect them.
long long steadyMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
