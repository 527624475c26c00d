// Receive pass, recordings and capture.
#include "over/receive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "base/globals.h"
#include "base/safeopen.h"
#include "over/overowner.h"
#include "program/station.h"
#include "modem/modemview.h"
#include "modem/overfigures.h"
#include "modem/reliabletext.h"
#include "card/soundcard.h"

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
    fprintf(stderr, "bits_per_modem_frame:  %d\n", first.bits_per_modem_frame);
    fprintf(stderr, "bytes_per_modem_frame: %d\n", first.bytes_per_modem_frame);
    fprintf(stderr, "bits_per_codec_frame:  %d\n", first.bits_per_codec_frame);
    fprintf(stderr, "bytes_per_codec_frame: %d\n", first.bytes_per_codec_frame);
}

static void packCodecFrames(Station &st, const Modem &m) {
    // c2packed holds 1000 bytes; no mode comes near, but never write past it.
    for (int i = 0; i < m.nframes && (i + 1) * m.bytes_per_codec_frame <= int(sizeof st.c2packed); i++)
        freedv_pack(st.c2packed + i * m.bytes_per_codec_frame, m.c2bits + i * m.bits_per_codec_frame,
                    m.bits_per_codec_frame);
}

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

// One line per file and over: a full disk must be heard of, not repeated
// every frame.
static void recordingFailed(Station &st, int fault, const char *name, const char *reason) {
    if (st.recordingFaults & fault) return;
    st.recordingFaults |= fault;
    fprintf(stderr, "Couldn't write: %s (%s)\n", name, reason);
}

static void writeWav(Station &st, SNDFILE *file, int fault, const char *name, const short *samples, int count) {
    if (count <= 0) return;
    if (sf_write_short(file, samples, count) != count) recordingFailed(st, fault, name, sf_strerror(file));
}

static void writeRecordings(Station &st, const Modem &m, int k) {
    if (st.sfRecFileFromRadio)
        writeWav(st, st.sfRecFileFromRadio, fromRadioFault, st.recFileFromRadioName, m.demod_in.data(), k);
    if (st.sfRecFileDecAudio)
        writeWav(st, st.sfRecFileDecAudio, decodedFault, st.recFileDecAudioName, &m.speech_out[2], m.nout);
    if (st.frxData) {
        if (m.sync && m.FECerr < st.cfg.FECmax) {
            const size_t bytes = static_cast<size_t>(m.nframes) * m.bytes_per_codec_frame;
            if (fwrite(st.c2packed, 1, bytes, st.frxData) == bytes)
                st.rxDataBytes += static_cast<long>(bytes);
            else
                recordingFailed(st, rawFault, st.cfg.rxDataFileName, strerror(errno));
        }
        st.rxDataCnt = st.rxData.data();
    }
}

void restartOverFigures(Modem &m) {
    freedv_set_total_bit_errors(m.f, 0);
    freedv_set_total_bits(m.f, 0);
    m.FEClast = 0;
    resetOverFigures(m);
}

// The modem whose frames are recorded, captured and reported: the over's, or
// without an over the -m mode's.
static const Modem *leadModem(const Station &st) { return st.owner != nullptr ? st.owner : &st.modems[0]; }

static void processFrame(Station &st, Modem &m, int k) {
    FreedvModemView *view = modemView(m.f);
    m.nout = freedv_rx(m.f, &m.speech_out[2], m.demod_in.data());
    m.nin = freedv_nin(m.f);
    m.nframes = view->n_codec_frames;
    // 1600 demodulates every 20 ms but completes a codec frame only every
    // other call; the calls in between hold no new payload and must not be
    // written as frames of their own.
    if (m.mode == FREEDV_MODE_1600 && !(freedv_get_rx_status(m.f) & FREEDV_RX_BITS)) m.nframes = 0;
    m.c2bits = view->rx_payload_bits;

    m.FECnow = freedv_get_total_bit_errors(m.f);
    m.FECerr = m.FECnow - m.FEClast;
    m.FEClast = m.FECnow;
    const int totalBits = freedv_get_total_bits(m.f);
    const FrameKind frame = tallyFrame(m, m.FECerr, totalBits - m.totalBitsLast);
    m.totalBitsLast = totalBits;
    m.sinceSignal = frame == signalFrame ? 0.0f : m.sinceSignal + static_cast<float>(k) / 8000.0f;

    const bool lead = &m == leadModem(st);
    // The frame after the last synced one still counts, so the tail of an
    // over is captured.
    const bool capturedSync = m.sync + freedv_get_sync(m.f) != 0;
    const bool frameComplete = m.mode != FREEDV_MODE_1600 || m.nframes > 0;
    // With --replaywhole every over is captured from its first synced frame
    // and the capture kept only if the over is answered.
    const bool capturing = triggered || st.cfg.replayWhole;
    if (lead) {
        packCodecFrames(st, m);
        if (capturedSync && frameComplete && m.FECerr < st.cfg.FECmax && capturing) {
            memcpy(st.rxDataPtr, m.c2bits, m.replayBits);
            st.rxDataPtr += m.replayBits;
            m.capturedFrames++;
        }
    }
    if (m.FECerr > 4) m.nout = 0;

    updateSync(m);
    // Between overs the figures hold only what the modem heard since it last
    // decoded nothing: the frames of its lock-on (700D's trial sync among
    // them) belong to the over that follows.
    if (frame == frameWithoutKnownBits && m.sync == 0 && !(m.ownsOver && st.state != SRX_IDLE))
        restartOverFigures(m);
    sampleTriggerSnr(m, frame, m.ownsOver && triggered);
    if (!lead) return;
    snr_est = m.snr;
    writeRecordings(st, m, k);

    if (st.rxDataPtr - st.rxData.data() > rxDataOverrun) {
        st.rxDataPtr = st.rxData.data();
        fprintf(stderr, "Rx data overrun, talked too long.\n");
    }
    if (st.sockfd > 0 && triggered > 0 && m.nout > 100) sendSpeechReport(st, m);

    // The timeout measures an over: between overs there is nothing to cut,
    // and counting there would end the next over at a moment of chance.
    if (st.state == SRX_IDLE) return;
    st.tnout += m.nin;
    if (st.tnout > st.cfg.mnout) {
        fprintf(stderr, "Rx timeout %d\n", static_cast<int>(st.tnout));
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

bool receiveBlock(Station &st) {
    if (!readCardBlock(st)) return false;
    for (Modem &m : st.modems) demodulate(st, m);
    if (st.modems.size() > 1) trackLockOn(st);
    settleOverSync(st);
    return true;
}

void dropCaptureAfterSignal(Station &st, const Modem &m) {
    // A modem not prepared for receiving has captured nothing.
    if (m.replayBits <= 0) return;
    const long held = (st.rxDataPtr - st.rxData.data()) / m.replayBits;
    const long drop = std::min(held, capturedAfterSignal(m));
    st.rxDataPtr -= drop * m.replayBits;
    st.rxDataCnt = std::min(st.rxDataCnt, st.rxDataPtr);
}

void emptyCapture(Station &st) {
    st.rxDataPtr = st.rxData.data();
    st.rxDataCnt = st.rxData.data();
}

void getTimeStr(char *timeStr) {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(timeStr, 80, "%F-%H-%M-%S", &local);
}

// A recording on a descriptor createNewFile made; none (and the descriptor
// closed) when libsndfile cannot begin it.
SNDFILE *openRecFile(int fd, const char *fileName, int sfFs) {
    SF_INFO sfInfo {};
    sfInfo.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    sfInfo.channels = 1;
    sfInfo.samplerate = sfFs;
    SNDFILE *file = sf_open_fd(fd, SFM_WRITE, &sfInfo, SF_TRUE);
    if (file == nullptr) {
        fprintf(stderr, " %s Couldn't open: %s\n", sf_strerror(nullptr), fileName);
        // Made a moment ago and holding nothing (no room for the header).
        unlink(fileName);
        return nullptr;
    }
    // The header follows every write, so a recording cut off by a lost card
    // or a killed process still reads as what it holds.
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return file;
}

namespace {

constexpr int recordingKinds = 3;
// Enough for any number of overs in one second, and for names planted in
// the way of the next ones.
constexpr int mostStemTries = 100;

void nameRecordings(Station &st, const char *stem) {
    snprintf(st.recordingBase, sizeof st.recordingBase, "%s", stem);
    const char *dir = st.cfg.waveFileWritePath;
    snprintf(st.recFileFromRadioName, sizeof st.recFileFromRadioName, "%s/%s_from_radio.wav", dir, stem);
    snprintf(st.recFileDecAudioName, sizeof st.recFileDecAudioName, "%s/%s_decoded_speech.wav", dir, stem);
    snprintf(st.cfg.rxDataFileName, sizeof st.cfg.rxDataFileName, "%s/%s_rxData.700C", dir, stem);
}

// Makes the three files of an over under one stem that none of them has
// yet: the time stamp, or the stamp with -2, -3, ... when a name of it is
// taken (an earlier over of the same second, or anything planted there).
// A file that cannot be made for another reason is said and left out.
void createRecordingFiles(Station &st, int fds[recordingKinds]) {
    const char *names[recordingKinds] = {st.recFileFromRadioName, st.recFileDecAudioName, st.cfg.rxDataFileName};
    for (int attempt = 1; attempt <= mostStemTries; attempt++) {
        char stem[sizeof st.recordingBase];
        if (attempt == 1) snprintf(stem, sizeof stem, "%.60s", st.timeStr);
        else snprintf(stem, sizeof stem, "%.60s-%d", st.timeStr, attempt);
        nameRecordings(st, stem);
        bool taken = false;
        int errors[recordingKinds] = {0, 0, 0};
        for (int i = 0; i < recordingKinds && !taken; i++) {
            fds[i] = createNewFile(names[i]);
            if (fds[i] < 0) {
                errors[i] = errno;
                taken = errno == EEXIST;
            }
        }
        if (taken) {
            // The files just made are ours and empty: they go, and the next
            // stem is tried for all three.
            for (int i = 0; i < recordingKinds; i++)
                if (fds[i] >= 0) {
                    close(fds[i]);
                    unlink(names[i]);
                }
            for (int i = 0; i < recordingKinds; i++) fds[i] = -1;
            continue;
        }
        for (int i = 0; i < recordingKinds; i++)
            if (fds[i] < 0) fprintf(stderr, " %s Couldn't open: %s\n", strerror(errors[i]), names[i]);
        return;
    }
    fprintf(stderr, " Every name is taken, not recorded: %s/%s_*\n", st.cfg.waveFileWritePath, st.timeStr);
}

}  // namespace

void startRecording(Station &st) {
    getTimeStr(st.timeStr);
    st.recordingFaults = 0;
    st.rxDataBytes = 0;
    int fds[recordingKinds] = {-1, -1, -1};
    createRecordingFiles(st, fds);
    st.sfRecFileFromRadio = fds[0] >= 0 ? openRecFile(fds[0], st.recFileFromRadioName, st.fsm) : nullptr;
    if (st.sfRecFileFromRadio == nullptr) st.recordingFaults |= fromRadioFault;
    st.sfRecFileDecAudio = fds[1] >= 0 ? openRecFile(fds[1], st.recFileDecAudioName, 8000) : nullptr;
    if (st.sfRecFileDecAudio == nullptr) st.recordingFaults |= decodedFault;
    st.frxData = fds[2] >= 0 ? fdopen(fds[2], "wb") : nullptr;
    if (st.frxData == nullptr) {
        if (fds[2] >= 0) {
            fprintf(stderr, " %s Couldn't open: %s\n", strerror(errno), st.cfg.rxDataFileName);
            close(fds[2]);
            unlink(st.cfg.rxDataFileName);
        }
        st.recordingFaults |= rawFault;
    } else {
        // Frames reach the file as they come: no buffer to lose at an abrupt end.
        setvbuf(st.frxData, nullptr, _IONBF, 0);
    }
    if (!st.cfg.replayWhole) emptyCapture(st);
    st.tnout = 0;
}

// A file that could not be written and holds nothing (a full disk) is no
// recording: it goes rather than stay behind as an empty file.
static void removeIfEmpty(const Station &st, int fault, const char *name, bool nothingWritten) {
    struct stat info {};
    if (!(st.recordingFaults & fault) || lstat(name, &info) != 0 || !S_ISREG(info.st_mode)) return;
    if ((info.st_size == 0 || nothingWritten) && unlink(name) == 0 && verbose)
        fprintf(stderr, "Removed the empty recording %s\n", name);
}

static void closeWav(Station &st, SNDFILE *&file, int fault, const char *name) {
    if (file == nullptr) return;
    const sf_count_t frames = sf_seek(file, 0, SEEK_CUR | SFM_WRITE);
    const int err = sf_close(file);
    file = nullptr;
    if (err != 0) recordingFailed(st, fault, name, sf_error_number(err));
    removeIfEmpty(st, fault, name, frames == 0);
}

static bool fileExists(const char *name) {
    struct stat info {};
    return lstat(name, &info) == 0;
}

void closeRecordings(Station &st, ReportKind report) {
    closeWav(st, st.sfRecFileFromRadio, fromRadioFault, st.recFileFromRadioName);
    closeWav(st, st.sfRecFileDecAudio, decodedFault, st.recFileDecAudioName);
    if (report != noReport) sendFinishedReport(st, report);
    if (st.frxData) {
        if (fclose(st.frxData) != 0) recordingFailed(st, rawFault, st.cfg.rxDataFileName, strerror(errno));
        st.frxData = nullptr;
        st.rxDataFileHeld = st.rxDataBytes > 0 && !(st.recordingFaults & rawFault);
        removeIfEmpty(st, rawFault, st.cfg.rxDataFileName, st.rxDataBytes == 0);
    }
    // An over none of whose files could be made or kept names no recording.
    if (st.recordingBase[0] && !fileExists(st.recFileFromRadioName) && !fileExists(st.recFileDecAudioName) &&
        !fileExists(st.cfg.rxDataFileName))
        st.recordingBase[0] = '\0';
}
