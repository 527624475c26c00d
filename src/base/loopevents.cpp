// The queue between the station's threads and its main loop: a fixed ring
// under one lock, so pushing never allocates and never waits for a pass.
#include "base/loopevents.h"

#include <mutex>

namespace {

struct Queue {
    std::mutex lock;
    LoopEvent ring[loopEventCapacity];
    size_t first = 0;
    size_t count = 0;
    unsigned long lost = 0;
};

// Never destroyed: a thread may still push while the process ends.
Queue &queue = *new Queue;

// A state, not a happening: only the newest matters to the loop.
bool replacesWaiting(LoopEventKind kind) {
    return kind == LoopEventKind::netAudio || kind == LoopEventKind::frequency;
}

}  // namespace

void pushLoopEvent(const LoopEvent &event) {
    std::lock_guard<std::mutex> guard(queue.lock);
    if (replacesWaiting(event.kind)) {
        for (size_t i = 0; i < queue.count; i++) {
            LoopEvent &waiting = queue.ring[(queue.first + i) % loopEventCapacity];
            if (waiting.kind != event.kind) continue;
            waiting = event;
            return;
        }
    }
    if (queue.count == loopEventCapacity) {
        queue.lost++;
        return;
    }
    queue.ring[(queue.first + queue.count) % loopEventCapacity] = event;
    queue.count++;
}

size_t takeLoopEvents(LoopEvent *out, unsigned long &lost) {
    std::lock_guard<std::mutex> guard(queue.lock);
    const size_t taken = queue.count;
    for (size_t i = 0; i < taken; i++) out[i] = queue.ring[(queue.first + i) % loopEventCapacity];
    queue.first = (queue.first + taken) % loopEventCapacity;
    queue.count = 0;
    lost = queue.lost;
    queue.lost = 0;
    return taken;
}
