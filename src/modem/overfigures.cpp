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

// The caller's last frame before a fade can lose three of 700D's ten known
// bits and still decode whole: the FEC, not the known bits, says so.
static bool noisy(const Modem &m, const FrameTally &f) { return !f.corrected && noisy(m, f.errors, f.bits); }

void resetOverFigures(Modem &m) {
    m.overFrames.clear();
    m.totalBitsLast = 0;
    m.snrSampled = false;
    m.snrSum = 0.0;
    m.snrFrames = 0;
    m.triggerWordHeard = false;
    m.signalRun = 0;
    m.sinceSignal = 0.0f;
    m.sinceSignalRun = 0.0f;
}

FrameKind tallyFrame(Modem &m, int errors, int bits, bool corrected) {
    if (bits <= 0) return frameWithoutKnownBits;
    if (m.overFrames.size() < static_cast<size_t>(overFrameCapacity))
        m.overFrames.push_back({errors, bits, m.capturedFrames, false, corrected});
    if (!corrected && noisy(m, errors, bits)) {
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
        if (noisy(m, f)) continue;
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

// How much likelier, taken together, the frames of a stretch must be the
// signal than noise to show the caller was there: a few frames decoded
// clean. Noise hardly ever comes out so clean for so long, and a signal back
// from a fade soon does.
static constexpr double signalEvidence = 15.0;
// The caller's first frames, as the modem locks on in a fade, can come out
// clean for only two frames before the fade takes two more: that is the
// caller already (the modem's trial locks on noise come out clean for
// hardly one frame), and a replay of the whole over starts there.
static constexpr double startEvidence = 12.0;

size_t overSignalFrames(const Modem &m) {
    const auto &frames = m.overFrames;
    const size_t n = frames.size();
    // The signal ends where the frames from there on are, taken together,
    // likeliest noise, from a noise frame on: a noise frame that by chance
    // came out clean does not end the noise, nor does one poor frame of the
    // signal begin it. The search goes back only as far as the caller's last
    // stretch of signal: a deep fade before it, however long its noise, is
    // still the over.
    const double p = signalErrorRate(m);
    size_t end = n;
    double weight = 0.0, best = 0.0;
    for (size_t k = n; k-- > 0;) {
        weight += noiseWeight(m, frames[k], p);
        if (weight > best && noisy(m, frames[k])) {
            best = weight;
            end = k;
        }
        if (weight < best - signalEvidence) break;
    }
    // An over that was noise throughout is reported as it was heard.
    return end == 0 ? n : end;
}

// The mirror of the end: the signal starts after the frames before it that
// are, taken together, likeliest noise (the modem's trial locks on noise
// just before the caller), looking no further than the caller's first
// stretch of signal.
static size_t overSignalStart(const Modem &m, size_t end) {
    const auto &frames = m.overFrames;
    const double p = signalErrorRate(m);
    size_t start = 0;
    double weight = 0.0, best = 0.0;
    for (size_t k = 0; k < end; k++) {
        weight += noiseWeight(m, frames[k], p);
        if (weight > best && noisy(m, frames[k])) {
            best = weight;
            start = k + 1;
        }
        if (weight < best - startEvidence) break;
    }
    return start >= end ? 0 : start;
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

CaptureSpan signalCapture(const Modem &m) {
    const auto &frames = m.overFrames;
    const size_t n = frames.size();
    // Nothing tallied tells nothing: the capture is kept as it is.
    if (n == 0) return {0, m.capturedFrames};
    const size_t end = overSignalFrames(m);
    const size_t start = overSignalStart(m, end);
    CaptureSpan span;
    // Frames the modem decoded without known bits before the signal's
    // first frame are its lock-on, not the caller.
    span.first = frames[start].capturedBefore;
    // Nor are those after its last frame, the frame after the last synced
    // one among them; a longer over than the tally holds keeps its tail.
    const FrameTally &last = frames[end - 1];
    span.end = end == n && n >= static_cast<size_t>(overFrameCapacity) ? m.capturedFrames
                                                                        : last.capturedBefore + (last.captured ? 1 : 0);
    // A 1600 codec frame counts only the 23 bits its Golay code protects:
    // the frame the signal ends in can count three errors and still carry
    // the caller's speech. (A last frame of two errors may itself be noise
    // that came out well: nothing more is kept after it.)
    if (m.mode == FREEDV_MODE_1600 && last.errors < 2) span.end = std::min(span.end + 1, m.capturedFrames);
    return span;
}
