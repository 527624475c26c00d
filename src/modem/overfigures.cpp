// The over's bit-error rate, where its signal ends, and its SNR sample.
#include "modem/overfigures.h"

#include <algorithm>
#include <cmath>

#include "base/globals.h"
#include "modem/modem.h"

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

// The rate at which the signal's known bits come out wrong, as far as the
// frames that are not noise tell, kept off the extremes that would make one
// frame decide.
static double signalErrorRate(const Modem &m) {
    long errors = 0, bits = 0;
    for (const FrameTally &f : m.overFrames) {
        if (noisy(m, f.errors, f.bits)) continue;
        errors += f.errors;
        bits += f.bits;
    }
    const double rate = bits > 0 ? static_cast<double>(errors) / static_cast<double>(bits) : 0.0;
    return std::clamp(rate, 0.005, 0.2);
}

// How much likelier (log) a frame's count is from noise than from a signal
// whose known bits are wrong at rate p. Noise gets half the bits wrong; in
// 1600 a Golay word of 23 random bits lies 0, 1, 2 or 3 errors from the
// nearest code word in 1, 23, 253 and 1771 of 2048 cases, and a signal's
// frame with three errors or more counts three.
static double noiseWeight(const Modem &m, const FrameTally &f, double p) {
    if (m.mode == FREEDV_MODE_1600 && f.bits == 23) {
        static const double noise[4] = {1.0 / 2048, 23.0 / 2048, 253.0 / 2048, 1771.0 / 2048};
        const double q = 1.0 - p;
        double signal[4] = {std::pow(q, 23), 23.0 * p * std::pow(q, 22), 253.0 * p * p * std::pow(q, 21), 0.0};
        signal[3] = std::max(1e-12, 1.0 - signal[0] - signal[1] - signal[2]);
        const int e = std::clamp(f.errors, 0, 3);
        return std::log(noise[e] / signal[e]);
    }
    return f.errors * std::log(0.5 / p) + (f.bits - f.errors) * std::log(0.5 / (1.0 - p));
}

size_t overSignalFrames(const Modem &m) {
    const auto &frames = m.overFrames;
    const size_t n = frames.size();
    // The signal ends where the frames from there on are, taken together,
    // likeliest noise, from a noise frame on: a noise frame that by chance
    // came out clean does not end the noise, nor does one poor frame of the
    // signal begin it.
    const double p = signalErrorRate(m);
    size_t end = n;
    double weight = 0.0, best = 0.0;
    for (size_t k = n; k-- > 0;) {
        weight += noiseWeight(m, frames[k], p);
        if (weight > best && noisy(m, frames[k].errors, frames[k].bits)) {
            best = weight;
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
