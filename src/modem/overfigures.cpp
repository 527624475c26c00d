// The over's bit-error rate and SNR sample.
#include "modem/overfigures.h"

#include "control/globals.h"
#include "modem/modem.h"

// The lingering sync lasts some seven frames; the signal's end is looked for
// in this many frames before the over's last.
static constexpr int endSearchFrames = 50;

static bool noisy(long errors, long bits) { return bits > 0 && errors >= noiseFrameErrorRate * bits; }

void resetOverFigures(Modem &m) {
    m.overFrames.clear();
    m.totalBitsLast = 0;
    m.snrSampled = false;
    m.snrSum = 0.0;
    m.snrFrames = 0;
    m.triggerWordHeard = false;
    m.signalRun = 0;
    m.sinceSignal = 0.0f;
}

FrameKind tallyFrame(Modem &m, int errors, int bits) {
    if (bits <= 0) return frameWithoutKnownBits;
    if (m.overFrames.size() < static_cast<size_t>(overFrameCapacity)) m.overFrames.push_back({errors, bits});
    if (noisy(errors, bits)) {
        m.signalRun = 0;
        return noiseFrame;
    }
    m.signalRun++;
    return signalFrame;
}

void sampleTriggerSnr(Modem &m, FrameKind frame, bool overTriggered) {
    // 1600 counts known bits every other frame: a word heard in between
    // waits for the next frame that tells signal from noise.
    if (frame == frameWithoutKnownBits) return;
    if (frame == signalFrame) {
        m.snrSum += m.snr;
        m.snrFrames++;
        // One estimate swings by dB; the over's so far is their mean.
        if (overTriggered && m.triggerWordHeard) {
            snr_sample = static_cast<float>(m.snrSum / m.snrFrames);
            m.snrSampled = true;
        }
    }
    m.triggerWordHeard = false;
}

void settleReportSnr(Modem &m) {
    if (!m.snrSampled && m.snrFrames > 0) snr_sample = static_cast<float>(m.snrSum / m.snrFrames);
}

float overBer(const Modem &m) {
    const auto &frames = m.overFrames;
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
