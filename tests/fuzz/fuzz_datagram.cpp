// libFuzzer target for the listener's datagram handling. Each input is one
// received datagram; handleDatagram gets it in a 2049-byte buffer, as the
// listener thread hands it over, and the same bytes are also tried with the
// lengths -1 to 3 (a failed receive and datagrams too short for a count
// field, over what an earlier datagram left in the buffer). A small model of
// what a datagram may do checks every call: only the two command flags,
// txFromNet (as the loop sets them from the listener's events) and the
// network-audio FIFO may change, and exactly as the bytes say. Any difference aborts, so libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/globals.h"
#include "base/loopevents.h"
#include "outputs/netfifo.h"
#include "outputs/listener.h"

namespace {

constexpr int bufferSize = 2049;      // the listener's buffer: 2048 and a terminator
constexpr int maxDatagram = 2048;     // what one receive can return
constexpr int fifoSize = 4 * 1280;    // nfifo in 700D, the largest of the modes
constexpr int drainEvery = 7;         // inputs between drains: the FIFO fills up now and then

// Samples nfifo must hold, oldest first. A fixed ring rather than a growing
// container: libFuzzer runs a leak scan after every input whose allocations
// are not all freed again, which would slow the run a hundredfold.
short expectedQueue[fifoSize];
int expectedHead = 0;
int expectedCount = 0;
unsigned long inputCount = 0;
// The run closes standard error (-close_fd_mask=2) to keep the listener's
// console lines out of the log; the fuzzer's own verdicts go to a copy.
FILE *verdicts = stderr;

[[noreturn]] void fail(const char *what, int len) {
    fprintf(verdicts, "datagram of length %d: %s\n", len, what);
    fflush(verdicts);
    abort();
}

[[noreturn]] void failDrain(const char *what) {
    fprintf(verdicts, "draining nfifo: %s\n", what);
    fflush(verdicts);
    abort();
}

void drainAndCompare() {
    short s;
    while (nfifoRead(&s, 1) == 0) {
        if (expectedCount == 0) failDrain("it holds more samples than were queued");
        if (s != expectedQueue[expectedHead]) failDrain("a sample differs from the datagram's");
        expectedHead = (expectedHead + 1) % fifoSize;
        expectedCount--;
    }
    if (expectedCount != 0) failDrain("queued samples are missing");
}

// What the command test must find: the datagram as text up to its first NUL.
bool isCommand(const unsigned char *bytes, int len, const char *word) {
    if (len < 1 || len > 19) return false;
    std::string text(reinterpret_cast<const char *>(bytes), static_cast<size_t>(len));
    text = text.substr(0, text.find('\0'));
    return text == word;
}

// The listener hands its commands and audio to the main loop as events;
// the loop sets the flags from them as this does, so the model checks the
// flags the datagram leads to.
void applyEvents(int len) {
    static LoopEvent events[loopEventCapacity];
    unsigned long lost = 0;
    const size_t n = takeLoopEvents(events, lost);
    if (lost != 0) fail("an event for the loop was lost", len);
    for (size_t i = 0; i < n; i++) {
        switch (events[i].kind) {
        case LoopEventKind::triggerCommand:
            triggered = 1;
            break;
        case LoopEventKind::recordAnyCommand:
            recordAny = 1;
            break;
        case LoopEventKind::netAudio:
            txFromNet = events[i].value != 0 ? 1 : 0;
            break;
        case LoopEventKind::frequency:
            fail("a datagram gave the loop a frequency", len);
        }
    }
}

struct Untouched {
    sig_atomic_t keepRunning;
    int runListener;
    int verbose;
    std::string triggerString;
    float snrEst, snrSample;
    bool operator==(const Untouched &o) const {
        return keepRunning == o.keepRunning && runListener == o.runListener && verbose == o.verbose &&
               triggerString == o.triggerString && snrEst == o.snrEst && snrSample == o.snrSample;
    }
};

Untouched snapshot() {
    return {::keepRunning, ::runListener.load(), ::verbose, ::triggerString, ::snr_est, ::snr_sample};
}

void checkOne(const unsigned char *data, size_t size, int len) {
    std::vector<unsigned char> buf(bufferSize);
    // Bytes past the datagram look like the head of an audio datagram with a
    // large count, so reading beyond `len` shows up as queued samples.
    memset(buf.data(), 'A', buf.size());
    memcpy(buf.data(), data, size < maxDatagram ? size : maxDatagram);
    const std::vector<unsigned char> sent = buf;

    const int txBefore = static_cast<int>(inputCount & 1);
    triggered = 0;
    recordAny = 0;
    txFromNet = txBefore;
    const int usedBefore = codec2_fifo_used(nfifo);
    const int freeBefore = codec2_fifo_free(nfifo);
    const Untouched before = snapshot();

    handleDatagram(buf.data(), len);
    applyEvents(len);

    if (triggered != (isCommand(sent.data(), len, "trigger") ? 1 : 0)) fail("triggered is wrong", len);
    if (recordAny != (isCommand(sent.data(), len, "recordany") ? 1 : 0)) fail("recordAny is wrong", len);
    if (!(snapshot() == before)) fail("a value other than the flags changed", len);

    int expectTx = txBefore;
    int queued = 0;
    if (len >= 4 && sent[0] == 'A' && sent[1] == 'A') {
        const int16_t count = static_cast<int16_t>(sent[2] | (sent[3] << 8));
        if (count >= 15) {
            expectTx = 1;
            const int n = len / 2 - 2;
            if (n <= freeBefore) queued = n;  // all or nothing
        } else {
            expectTx = 0;
        }
    }
    if (txFromNet != expectTx) fail("txFromNet is wrong", len);
    if (codec2_fifo_used(nfifo) != usedBefore + queued) fail("wrong number of samples queued", len);
    if (expectedCount + queued > fifoSize) fail("nfifo took more samples than it has room for", len);
    for (int i = 0; i < queued; i++, expectedCount++)
        expectedQueue[(expectedHead + expectedCount) % fifoSize] =
            static_cast<short>(sent[4 + 2 * i] | (sent[5 + 2 * i] << 8));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const int fd = dup(2);
    if (fd >= 0) verdicts = fdopen(fd, "w");
    if (verdicts == nullptr) verdicts = stderr;
    createNetFifo(fifoSize);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    inputCount++;
    const int len = size < maxDatagram ? static_cast<int>(size) : maxDatagram;
    checkOne(data, size, len);
    for (int shortLen = -1; shortLen <= 3; shortLen++) checkOne(data, size, shortLen);
    if (inputCount % drainEvery == 0) drainAndCompare();
    return 0;
}
