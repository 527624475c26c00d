// One modem frame as the modem hears it: demodulated to speech and codec
// bits, its bit errors counted, its sync and the over's figures brought up
// to date.
#include "modem/frame.h"

#include <codec2/freedv_api.h>

#include "modem/modem.h"
#include "modem/codec2edge.h"
#include "modem/reliabletext.h"

static void updateSync(Modem &m) {
    freedv_get_modem_stats(m.f, &m.sync, &m.snr);
    if (m.mode == FREEDV_MODE_700E) {
        freedv_get_modem_extended_stats(m.f, &m.stats);
        // 700E loses the modem's own sync flag in fades while the metric
        // still shows the signal. While the modem searches, the statistics
        // stand still at their last values: a metric that has not moved
        // since the last frame shows no signal, however high it stands.
        const bool metricMoved = m.stats.sync_metric != m.lastMetric;
        m.lastMetric = m.stats.sync_metric;
        if (metricMoved && m.stats.sync_metric > 0.35f) m.sync |= 8;
        if (m.stats.sync) m.sync |= 4;
    }
    // Out of sync the caller is gone: a callsign decoded is the last over's.
    if (m.sync == 0) restartCallsign(m);
}

void restartOverFigures(Modem &m) {
    freedv_set_total_bit_errors(m.f, 0);
    freedv_set_total_bits(m.f, 0);
    m.FEClast = 0;
    resetOverFigures(m);
}

FrameHeard demodulateFrame(Modem &m, int k, bool overUnderWay, bool overTriggered) {
    if (m.ownSpeechNoise) drawSpeechNoiseFrom(&m.speechNoise);
    m.nout = freedv_rx(m.f, &m.speech_out[2], m.demod_in.data());
    if (m.ownSpeechNoise) drawSpeechNoiseFrom(nullptr);
    m.nin = freedv_nin(m.f);
    m.nframes = codecFramesPerCall(m.f);
    // 1600 demodulates every 20 ms but completes a codec frame only every
    // other call; the calls in between hold no new payload and must not be
    // written as frames of their own.
    if (m.mode == FREEDV_MODE_1600 && !(freedv_get_rx_status(m.f) & FREEDV_RX_BITS)) m.nframes = 0;
    m.c2bits = receivedFrameBits(m.f);

    m.FECnow = freedv_get_total_bit_errors(m.f);
    m.FECerr = m.FECnow - m.FEClast;
    m.FEClast = m.FECnow;
    const int totalBits = freedv_get_total_bits(m.f);
    FrameHeard heard;
    const size_t tallied = m.overFrames.size();
    // 1600's Golay code tells its errors in the known bits themselves.
    const bool corrected = m.mode != FREEDV_MODE_1600 && !(freedv_get_rx_status(m.f) & FREEDV_RX_BIT_ERRORS);
    heard.kind = tallyFrame(m, m.FECerr, totalBits - m.totalBitsLast, corrected);
    heard.tallied = m.overFrames.size() > tallied;
    m.totalBitsLast = totalBits;
    m.sinceSignal = heard.kind == signalFrame ? 0.0f : m.sinceSignal + static_cast<float>(k) / 8000.0f;
    m.sinceSignalRun = m.signalRun >= 3 ? 0.0f : m.sinceSignalRun + static_cast<float>(k) / 8000.0f;
    // The frame after the last synced one still counts, so the tail of an
    // over is captured.
    heard.synced = m.sync + freedv_get_sync(m.f) != 0;
    heard.complete = m.mode != FREEDV_MODE_1600 || m.nframes > 0;
    if (m.FECerr > 4) m.nout = 0;

    updateSync(m);
    // Between overs the figures hold only what the modem heard since it last
    // decoded nothing: the frames of its lock-on (700D's trial sync among
    // them) belong to the over that follows.
    if (heard.kind == frameWithoutKnownBits && m.sync == 0 && !overUnderWay) restartOverFigures(m);
    sampleTriggerSnr(m, heard.kind, overTriggered);
    return heard;
}
