// The receive pass: every whole frame of each modem, recorded, captured
// for the replay and reported, and the receive timeout.
#include "over/receive.h"

#include <algorithm>
#include <cstdio>

#include "base/globals.h"
#include "base/log.h"
#include "over/capture.h"
#include "over/overowner.h"
#include "over/recordings.h"
#include "station.h"
#include "modem/frame.h"
#include "modem/modemview.h"

static void prepareModem(Modem &m) {
    m.bits_per_codec_frame = freedv_get_bits_per_codec_frame(m.f);
    m.bytes_per_codec_frame = (m.bits_per_codec_frame + 7) / 8;
    m.bits_per_modem_frame = freedv_get_bits_per_modem_frame(m.f);
    m.bytes_per_modem_frame = (m.bits_per_modem_frame + 7) / 8;
    // 1600 completes one 52-bit codec frame every other demodulator call;
    // that frame, not the 32 bits of a call, is what goes back on the air.
    m.replayBits = m.mode == FREEDV_MODE_1600 ? m.bits_per_codec_frame * modemView(m.f)->n_codec_frames
                                              : m.bits_per_modem_frame;

    m.demod_in.assign(freedv_get_n_max_modem_samples(m.f), 0);
    // freedv_rx may hand back up to the maximum speech count (unsynced input
    // passed through in 1600 and 700C), more than one nominal speech frame.
    const int speechCells = std::max(freedv_get_n_speech_samples(m.f), freedv_get_n_max_speech_samples(m.f));
    m.speech_out.assign(speechCells + 4, 0);
}

void prepareReceivePath(Station &st) {
    for (Modem &m : st.modems) prepareModem(m);
    const Modem &first = st.modems[0];
    logLine(logInfo, "bits_per_modem_frame:  %d\n", first.bits_per_modem_frame);
    logLine(logInfo, "bytes_per_modem_frame: %d\n", first.bytes_per_modem_frame);
    logLine(logInfo, "bits_per_codec_frame:  %d\n", first.bits_per_codec_frame);
    logLine(logInfo, "bytes_per_codec_frame: %d\n", first.bytes_per_codec_frame);
}

static void packCodecFrames(Station &st, const Modem &m) {
    // c2packed holds 1000 bytes; no mode comes near, but never write past it.
    for (int i = 0; i < m.nframes && (i + 1) * m.bytes_per_codec_frame <= int(sizeof st.c2packed); i++)
        freedv_pack(st.c2packed + i * m.bytes_per_codec_frame, m.c2bits + i * m.bits_per_codec_frame,
                    m.bits_per_codec_frame);
}

// The modem whose frames are recorded, captured and reported: the over's, or
// without an over the -m mode's.
static const Modem *leadModem(const Station &st) { return st.owner != nullptr ? st.owner : &st.modems[0]; }

static void processFrame(Station &st, Modem &m, int k) {
    const FrameHeard heard = demodulateFrame(m, k, m.ownsOver && st.state != SRX_IDLE, m.ownsOver && triggered);
    if (&m != leadModem(st)) return;
    packCodecFrames(st, m);
    captureFrame(st, m, heard);
    snr_est = m.snr;
    writeRecordings(st, m, k);
    limitCapture(st);
    if (st.sockfd > 0 && triggered > 0 && m.nout > 100) sendSpeechReport(st, m);

    // The timeout measures an over: between overs there is nothing to cut,
    // and counting there would end the next over at a moment of chance.
    if (st.state == SRX_IDLE) return;
    st.tnout += m.nin;
    if (st.tnout > st.cfg.mnout) {
        logLine(logInfo, "Rx timeout %d\n", static_cast<int>(st.tnout));
        closeRecordings(st, receiveTimeoutReport);
        triggered = 0;
        st.tnout = 0;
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

void receiveBlock(Station &st) {
    for (Modem &m : st.modems) demodulate(st, m);
    if (st.modems.size() > 1) trackLockOn(st);
    settleOverSync(st);
}
