// The over's bit-error rate without the frames decoded from noise after the
// signal, and the SNR sample at the trigger.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/globals.h"
#include "modem/modem.h"
#include "modem/overfigures.h"

namespace {

struct FrameRun {
    int count, errors, bits;
};

float berOf(const std::vector<FrameRun> &runs, int mode = FREEDV_MODE_700D) {
    auto st = std::make_unique<Modem>();
    st->mode = mode;
    resetOverFigures(*st);
    for (const FrameRun &r : runs)
        for (int i = 0; i < r.count; i++) tallyFrame(*st, r.errors, r.bits);
    return overBer(*st);
}

}  // namespace

TEST(OverBer, FramesAfterTheSignalAreLeftOut) {
    const struct {
        const char *what;
        std::vector<FrameRun> frames;
        float ber;
    } cases[] = {
        {"clean over, seven frames of silence after it", {{60, 0, 10}, {7, 10, 10}}, 0.0f},
        {"clean over, noise after it", {{60, 0, 10}, {3, 5, 10}, {1, 1, 10}, {3, 6, 10}}, 0.0f},
        {"errors in the over are counted", {{30, 1, 10}, {30, 0, 10}, {7, 5, 10}}, 0.05f},
        {"a poor last signal frame stays", {{59, 0, 10}, {1, 2, 10}, {7, 10, 10}}, 2.0f / 600.0f},
        {"no lingering sync", {{40, 1, 12}}, 1.0f / 12.0f},
        {"noise throughout is reported as heard", {{10, 5, 10}}, 0.5f},
        {"no known bits", {}, 0.0f},
    };
    for (const auto &c : cases) EXPECT_NEAR(berOf(c.frames), c.ber, 1e-6) << c.what;
}

// 1600 counts at most three errors in a frame's 23 known bits: noise
// decoded while its sync lingers reads 3 in nearly every frame (2 now and
// then), and those frames end the signal too; a signal's own poor frame in
// between does not.
TEST(OverBer, LingeringSyncIn1600IsLeftOut) {
    const struct {
        const char *what;
        std::vector<FrameRun> frames;
        float ber;
    } cases[] = {
        {"clean over, 5 s of noise after it", {{500, 0, 23}, {40, 3, 23}, {1, 2, 23}, {40, 3, 23}, {1, 1, 23}, {43, 3, 23}},
         0.0f},
        {"poor over with a frame of three errors near its end",
         {{200, 1, 23}, {1, 3, 23}, {3, 0, 23}, {60, 3, 23}, {2, 2, 23}, {60, 3, 23}},
         203.0f / (204 * 23)},
        {"no lingering sync", {{100, 1, 23}, {1, 3, 23}}, 100.0f / (100 * 23)},
    };
    for (const auto &c : cases) EXPECT_NEAR(berOf(c.frames, FREEDV_MODE_1600), c.ber, 1e-6) << c.what;
}

TEST(OverBer, FramesCapturedAfterTheSignalAreCounted) {
    auto st = std::make_unique<Modem>();
    resetOverFigures(*st);
    st->capturedFrames = 5;  // before the over
    for (int i = 0; i < 40; i++) {
        tallyFrame(*st, i < 30 ? 0 : 5, 10);
        st->capturedFrames++;
    }
    EXPECT_EQ(overSignalFrames(*st), 30u);
    EXPECT_EQ(capturedAfterSignal(*st), 10);
}

TEST(OverBer, EachOverCountsOnlyItsOwnFrames) {
    auto st = std::make_unique<Modem>();
    resetOverFigures(*st);
    for (int i = 0; i < 50; i++) tallyFrame(*st, 2, 10);
    EXPECT_NEAR(overBer(*st), 0.2f, 1e-6);
    resetOverFigures(*st);
    for (int i = 0; i < 50; i++) tallyFrame(*st, i % 10 == 0, 10);
    EXPECT_NEAR(overBer(*st), 0.01f, 1e-6);
}

TEST(TriggerSnr, MeanOfTheOversSignalFrames) {
    auto st = std::make_unique<Modem>();
    resetOverFigures(*st);
    snr_sample = 0.0f;
    const float estimates[] = {6.0f, 8.0f, 10.0f};
    for (float e : estimates) {
        st->snr = e;
        sampleTriggerSnr(*st, signalFrame, true);
    }
    EXPECT_FLOAT_EQ(snr_sample, 0.0f) << "no trigger word: no sample yet";
    // the word on the next signal frame: the mean so far
    st->snr = 12.0f;
    st->triggerWordHeard = true;
    sampleTriggerSnr(*st, signalFrame, true);
    EXPECT_FLOAT_EQ(snr_sample, 9.0f);
    // garbage decoded while sync lingers after the signal: no new sample,
    // and the noise frames do not enter the mean
    st->snr = -2.0f;
    st->triggerWordHeard = true;
    sampleTriggerSnr(*st, noiseFrame, true);
    sampleTriggerSnr(*st, noiseFrame, true);
    EXPECT_FLOAT_EQ(snr_sample, 9.0f);
    EXPECT_FALSE(st->triggerWordHeard);
    settleReportSnr(*st);
    EXPECT_FLOAT_EQ(snr_sample, 9.0f) << "a word's sample stands";

    // a "trigger" command and no word: the mean of the whole over
    resetOverFigures(*st);
    for (float e : estimates) {
        st->snr = e;
        sampleTriggerSnr(*st, e == 8.0f ? frameWithoutKnownBits : signalFrame, true);
    }
    settleReportSnr(*st);
    EXPECT_FLOAT_EQ(snr_sample, 8.0f);
}
