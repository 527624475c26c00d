// The over's bit-error rate and SNR sample.
#include "modem/overfigures.h"

#include <algorithm>

#include "control/globals.h"
#include "modem/modem.h"

#include <cmath>

// 1600 protects 23 bits of a codec frame with a Golay code and counts the
// errors it corrects, three at most: a frame decoded from noise nearly always
// comes out at three, a frame of the signal there seldom.
static int countableErrors(const Modem &m, int bits) { return m.mode == FREEDV_MODE_1600 ? 3 : bits; }

static bool noisy(const Modem &m, int errors, int bits) {
    const int limit = std::min(static_cast<int>(std::ceil(noiseFrameErrorRate * bits)), countableErrors(m, bits));
    return bits > 0 && errors >= limit;
}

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
    if (m.overFrames.size() < static_cast<size_t>(overFrameCapacity))
        m.overFrames.push_back({errors, bits, m.capturedFrames});
    if (noisy(m, errors, bits)) {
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

size_t overSignalFrames(const Modem &m) {
    const auto &frames = m.overFrames;
    const size_t n = frames.size();
    // The signal ends where the frames from there on hold the most noise
    // frames beyond the signal frames among them: a noise frame that by
    // chance came out clean does not end the noise, nor does one poor frame
    // of the signal begin it.
    size_t end = n;
    int lead = 0, best = 0;
    for (size_t k = n; k-- > 0;) {
        lead += noisy(m, frames[k].errors, frames[k].bits) ? 1 : -1;
        if (lead > best) {
            best = lead;
            end = k;
        }
    }
    // An over that was noise throughout is reported as it was heard.
    return end == 0 ? n : end;
}

float overBer(const Modem &m) {
    const size_t end = overSignalFrames(m);
    long errors = 0, bits = 0;
    for (size_t k = 0; k < end; k++) {
        errors += m.overFrames[k].errors;
        bits += m.overFrames[k].bits;
    }
    return bits > 0 ? static_cast<float>(errors) / static_cast<float>(bits) : 0.0f;
}

long capturedAfterSignal(const Modem &m) {
    const size_t end = overSignalFrames(m);
    if (end >= m.overFrames.size()) return 0;
    return m.capturedFrames - m.overFrames[end].capturedBefore;
}
