// The over's bit-error rate without the frames decoded from noise after the
// signal, the captured frames of the caller's signal, and the SNR sample at
// the trigger.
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

// A run of frames as the receive path meets them: tallied with their known
// bits (bits 0: a frame without known bits, not tallied) and captured or not.
struct CaptureRun {
    int count, errors, bits;
    bool captured;
    // 700D, 700E: the FEC corrected the frame
    bool corrected = false;
};

CaptureSpan spanOf(const std::vector<CaptureRun> &runs, int mode = FREEDV_MODE_700D) {
    auto st = std::make_unique<Modem>();
    st->mode = mode;
    resetOverFigures(*st);
    st->capturedFrames = 5;  // before the over
    for (const CaptureRun &r : runs)
        for (int i = 0; i < r.count; i++) {
            const size_t before = st->overFrames.size();
            if (r.bits > 0) tallyFrame(*st, r.errors, r.bits, r.corrected);
            if (!r.captured) continue;
            st->capturedFrames++;
            if (st->overFrames.size() > before) st->overFrames.back().captured = true;
        }
    return signalCapture(*st);
}

TEST(OverBer, TheCapturesSignalIsTheCallers) {
    const struct {
        const char *what;
        std::vector<CaptureRun> frames;
        int mode;
        long first, end;
    } cases[] = {
        {"noise after the signal", {{30, 0, 10, true}, {10, 5, 10, true}}, FREEDV_MODE_700D, 5, 35},
        // 700D's frame after its last synced one, decoded from noise
        // without known bits, was replayed
        {"frames without known bits after the last signal frame",
         {{30, 0, 10, true}, {2, 0, 0, true}, {3, 6, 10, false}},
         FREEDV_MODE_700D,
         5,
         35},
        // the modem's trial lock on noise began a whole over's replay
        {"lock-on noise before the signal",
         {{1, 3, 10, true}, {1, 8, 10, false}, {1, 0, 0, true}, {40, 0, 10, true}, {5, 5, 10, true}},
         FREEDV_MODE_700D,
         7,
         47},
        // 1600 in fading: a deep fade whose noise outweighed the signal
        // after it ended the replay there, seconds before the caller
        {"a deep fade the signal comes back from",
         {{100, 0, 23, true}, {60, 3, 23, true}, {40, 1, 23, true}, {50, 3, 23, true}},
         FREEDV_MODE_1600,
         5,
         5 + 201},
        {"1600: a last frame of two errors may be noise", {{100, 0, 23, true}, {1, 2, 23, true}, {50, 3, 23, true}},
         FREEDV_MODE_1600, 5, 106},
        {"1600 keeps the codec frame the signal ends in",
         {{100, 0, 23, true}, {50, 3, 23, true}},
         FREEDV_MODE_1600,
         5,
         106},
        // 700D in fading: the caller's last frame before the signal went
        // lost three known bits, its payload decoded whole, and was cut
        {"a last frame the FEC corrected, three known bits wrong",
         {{30, 0, 10, true}, {1, 3, 10, true, true}, {5, 5, 10, true}},
         FREEDV_MODE_700D,
         5,
         36},
        {"the same frame not corrected is noise", {{30, 0, 10, true}, {1, 3, 10, true}, {5, 5, 10, true}},
         FREEDV_MODE_700D, 5, 35},
        // 700D in fading: the caller's first frames, clean for two, then a
        // fade of two frames as the modem locks on; a whole over's replay
        // began after the fade
        {"the caller's first frames before a fade",
         {{1, 2, 10, true},
          {2, 0, 10, true},
          {1, 1, 10, true},
          {1, 5, 10, false},
          {1, 6, 10, false},
          {1, 3, 10, true},
          {40, 0, 10, true},
          {5, 5, 10, true}},
         FREEDV_MODE_700D,
         5,
         50},
        {"noise throughout is kept as heard", {{10, 5, 10, true}}, FREEDV_MODE_700D, 5, 15},
        {"nothing tallied", {{4, 0, 0, true}}, FREEDV_MODE_700D, 0, 9},
    };
    for (const auto &c : cases) {
        const CaptureSpan span = spanOf(c.frames, c.mode);
        EXPECT_EQ(span.first, c.first) << c.what;
        EXPECT_EQ(span.end, c.end) << c.what;
    }
}

TEST(OverBer, AFadeInTheOverIsCounted) {
    // 1600: 4 s of signal, a 2.4 s fade of noise, 1.6 s of signal, 2 s of noise
    const float ber = berOf({{100, 0, 23}, {60, 3, 23}, {40, 1, 23}, {50, 3, 23}}, FREEDV_MODE_1600);
    EXPECT_NEAR(ber, (60.0f * 3 + 40) / (200 * 23), 1e-6);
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
