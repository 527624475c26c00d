// Every test starts from the process-wide state the program starts with:
// the flags and settings the threads share, the network-audio FIFO's
// contents and the loop's queue of events. What one test leaves there (an
// empty trigger word, a "trigger" command) must not decide another's result,
// in whatever order the tests run.
#include <gtest/gtest.h>

#include <cstring>

#include "base/globals.h"
#include "base/loopevents.h"
#include "outputs/netfifo.h"

namespace {

struct SharedValues {
    sig_atomic_t keepRunning;
    int runListener, triggered, recordAny, txFromNet;
    long long netAudioHeardMs;
    int verbose;
    char triggerString[sizeof ::triggerString];
    bool callsignTriggers;
    float snrEst, snrSample;
};

SharedValues takeShared() {
    SharedValues v {};
    v.keepRunning = keepRunning;
    v.runListener = runListener;
    v.triggered = triggered;
    v.recordAny = recordAny;
    v.txFromNet = txFromNet;
    v.netAudioHeardMs = netAudioHeardMs;
    v.verbose = verbose;
    memcpy(v.triggerString, triggerString, sizeof v.triggerString);
    v.callsignTriggers = callsignTriggers;
    v.snrEst = snr_est;
    v.snrSample = snr_sample;
    return v;
}

void putShared(const SharedValues &v) {
    keepRunning = v.keepRunning;
    runListener = v.runListener;
    triggered = v.triggered;
    recordAny = v.recordAny;
    txFromNet = v.txFromNet;
    netAudioHeardMs = v.netAudioHeardMs;
    verbose = v.verbose;
    memcpy(triggerString, v.triggerString, sizeof triggerString);
    callsignTriggers = v.callsignTriggers;
    snr_est = v.snrEst;
    snr_sample = v.snrSample;
}

class FreshState : public ::testing::EmptyTestEventListener {
    SharedValues atStart {};

    // Before any test has run: the values as the program defines them.
    void OnTestProgramStart(const ::testing::UnitTest &) override { atStart = takeShared(); }

    void OnTestStart(const ::testing::TestInfo &) override {
        static LoopEvent left[loopEventCapacity];
        unsigned long lost = 0;
        takeLoopEvents(left, lost);
        putShared(atStart);
        if (nfifo != nullptr) {
            short s;
            while (nfifoRead(&s, 1) == 0) {
            }
        }
    }
};

// Registered while the program's statics are made, before gtest's main runs
// the tests; gtest owns and deletes it.
const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshState);
    return true;
}();

}  // namespace
