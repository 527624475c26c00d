// The receive pass: every whole frame of each modem, recorded, captured
// for the replay and reported, and the receive timeout.
#include "over/receive.h"

#include <algorithm>
#include <cstdio>

#include "base/globals.h"
#include "base/log.h"
#include "over/capture.h"
#include "over/modemworkers.h"
#include "over/overowner.h"
#include "over/recordings.h"
#include "station.h"
#include "modem/frame.h"
#include "modem/codec2edge.h"

static void prepareModem(Modem &m) {
    m.bits_per_codec_frame = freedv_get_bits_per_codec_frame(m.f);
    m.bytes_per_codec_frame = (m.bits_per_codec_frame + 7) / 8;
    m.bits_per_modem_frame = freedv_get_bits_per_modem_frame(m.f);
    m.bytes_per_modem_frame = (m.bits_per_modem_frame + 7) / 8;
    // 1600 completes one 52-bit codec frame every other demodulator call;
    // that frame, not the 32 bits of a call, is what goes back on the air.
    m.replayBits = m.mode == FREEDV_MODE_1600 ? m.bits_per_codec_frame * codecFramesPerCall(m.f)
                                              : m.bits_per_modem_frame;

    m.demod_in.assign(freedv_get_n_max_modem_samples(m.f), 0);
    // freedv_rx may hand back up to the maximum speech count (unsynced input
    // passed through in 1600 and 700C), more than one nominal speech frame.
    const int speechCells = std::max(freedv_get_n_speech_samples(m.f), freedv_get_n_max_speech_samples(m.f));
    m.speech_out.assign(speechCells + 4, 0);
}

static void demodulateBeside(Modem &m);

void prepareReceivePath(Station &st) {
    for (Modem &m : st.modems.all) prepareModem(m);
    startModemWorkers(static_cast<int>(st.modems.all.size()), demodulateBeside);
    const Modem &first = st.modems.all[0];
    logLine(logInfo, "bits_per_modem_frame:  %d\n", first.bits_per_modem_frame);
    logLine(logInfo, "bytes_per_modem_frame: %d\n", first.bytes_per_modem_frame);
    logLine(logInfo, "bits_per_codec_frame:  %d\n", first.bits_per_codec_frame);
    logLine(logInfo, "bytes_per_codec_frame: %d\n", first.bytes_per_codec_frame);
}

static void packCodecFrames(CaptureState &cap, const Modem &m) {
    // c2packed holds 1000 bytes; no mode comes near, but never write past it.
    for (int i = 0; i < m.nframes && (i + 1) * m.bytes_per_codec_frame <= int(sizeof cap.c2packed); i++)
        freedv_pack(cap.c2packed + i * m.bytes_per_codec_frame, m.c2bits + i * m.bits_per_codec_frame,
                    m.bits_per_codec_frame);
}

// The modem whose frames are recorded, captured and reported: the over's, or
// without an over the -m mode's.
static const Modem *leadModem(const Station &st) {
    return st.modems.owner != nullptr ? st.modems.owner : &st.modems.all[0];
}

// A modem's over is under way as it would be were it listening alone: the
// owner's while the state machine follows it, any other's while it holds the
// lock it had at the last pass. So the lock-on frames of a modem that takes
// the over only after another mode's chance lock count as they would alone,
// and listening in more modes changes no figure of the answer.
static bool overUnderWay(const OverState &over, const Modem &m) {
    return m.ownsOver ? over.state != SRX_IDLE : m.locked;
}

static void processFrame(Station &st, Modem &m, int k) {
    const FrameHeard heard = demodulateFrame(m, k, overUnderWay(st.over, m), m.ownsOver && triggered);
    if (&m != leadModem(st)) return;
    packCodecFrames(st.capture, m);
    captureFrame(st.capture, st.cfg, m, heard);
    snr_est = m.snr;
    writeRecordings(st, m, k);
    limitCapture(st.capture);
    if (st.outputs.sockfd > 0 && triggered > 0 && m.nout > 100) sendSpeechReport(st.outputs, m);

    // The timeout measures an over: between overs there is nothing to cut,
    // and counting there would end the next over at a moment of chance.
    if (st.over.state == SRX_IDLE) return;
    st.capture.tnout += m.nin;
    if (st.capture.tnout > st.cfg.mnout) {
        logLine(logInfo, "Rx timeout %d\n", static_cast<int>(st.capture.tnout));
        closeRecordings(st.recordings, st.cfg, st.outputs, receiveTimeoutReport);
        triggered = 0;
        st.capture.tnout = 0;
    }
}

static void demodulate(Station &st, Modem &m) {
    m.nin = freedv_nin(m.f);
    for (;;) {
        const int k = m.nin;
        if (codec2_fifo_read(m.fifo, m.demod_in.data(), k) != 0) break;
        processFrame(st, m, k);
    }
}

// More than the four modes there are, one of them the lead.
static constexpr int besideCapacity = 8;

// A modem beside the lead one owns no over: its frames touch nothing but
// the modem itself (its text waits in its own buffer), so it can be
// demodulated on a worker while the lead's frames are recorded and reported.
// Its over is under way while it holds the lock it had at the last pass, as
// overUnderWay says of a modem that owns none.
static void demodulateBeside(Modem &m) {
    m.nin = freedv_nin(m.f);
    for (;;) {
        const int k = m.nin;
        if (codec2_fifo_read(m.fifo, m.demod_in.data(), k) != 0) break;
        demodulateFrame(m, k, m.locked, false);
    }
}

void receiveBlock(Station &st) {
    if (st.modems.all.size() == 1) {
        demodulate(st, st.modems.all[0]);
        settleOverSync(st);
        return;
    }
    // The modems beside the lead go to the workers, in the list's order;
    // what they share is decided below once all have finished, as if they
    // had been demodulated one after the other.
    Modem *lead = st.modems.owner != nullptr ? st.modems.owner : &st.modems.all[0];
    Modem *beside[besideCapacity];
    int count = 0;
    for (Modem &m : st.modems.all)
        if (&m != lead && count < besideCapacity) beside[count++] = &m;
    beginBesideWork(beside, count);
    demodulate(st, *lead);
    waitBesideWork();
    for (Modem &m : st.modems.all) sayIgnoredText(m);
    trackLockOn(st);
    settleOverSync(st);
}

void endReceivePath() { stopModemWorkers(); }
