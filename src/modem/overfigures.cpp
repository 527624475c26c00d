// The over's bit-error rate and SNR sample.
#include "modem/overfigures.h"

#include "control/globals.h"
#include "control/station.h"

// The lingering sync lasts some seven frames; the signal's end is looked for
// in this many frames before the over's last.
static constexpr int endSearchFrames = 50;

static bool noisy(long errors, long bits) { return bits > 0 && errors >= noiseFrameErrorRate * bits; }

void resetOverFigures(Station &st) {
    st.overFrames.clear();
    st.totalBitsLast = 0;
    st.snrSampled = false;
    st.snrSum = 0.0;
    st.snrFrames = 0;
    triggerWordHeard = 0;
}

FrameKind tallyFrame(Station &st, int errors, int bits) {
    if (bits <= 0) return frameWithoutKnownBits;
    if (st.overFrames.size() < static_cast<size_t>(overFrameCapacity)) st.overFrames.push_back({errors, bits});
    return noisy(errors, bits) ? noiseFrame : signalFrame;
}

void sampleTriggerSnr(Station &st, FrameKind frame) {
    // 1600 counts known bits every other frame: a word heard in between
    // waits for the next frame that tells signal from noise.
    if (frame == frameWithoutKnownBits) return;
    if (frame == signalFrame) {
        st.snrSum += snr_est;
        st.snrFrames++;
        // One estimate swings by dB; the over's so far is their mean.
        if (triggered && triggerWordHeard) {
            snr_sample = static_cast<float>(st.snrSum / st.snrFrames);
            st.snrSampled = true;
        }
    }
    triggerWordHeard = 0;
}

void settleReportSnr(Station &st) {
    if (!st.snrSampled && st.snrFrames > 0) snr_sample = static_cast<float>(st.snrSum / st.snrFrames);
}

float overBer(const Station &st) {
    const auto &frames = st.overFrames;
    const size_t n = frames.size();
    // The signal ends before the earliest noise frame from which on the
    // frames are, taken together, noise as well; one noise frame that by
    // chance came out clean does not end the search.
    size_t end = n;
    long tailErrors = 0, tailBits = 0;
    for (size_t k = n; k-- > 0 && n - k <= static_cast<size_t>(endSearchFrames);) {
        tailErrors += frames[k].errors;
        tailBits += frames[k].bits;
        if (noisy(frames[k].errors, frames[k].bits) && noisy(tailErrors, tailBits)) end = k;
    }
    // An over that was noise throughout is reported as it was heard.
    if (end == 0) end = n;
    long errors = 0, bits = 0;
    for (size_t k = 0; k < end; k++) {
        errors += frames[k].errors;
        bits += frames[k].bits;
    }
    return bits > 0 ? static_cast<float>(errors) / static_cast<float>(bits) : 0.0f;
}
