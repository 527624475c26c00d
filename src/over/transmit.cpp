// Transmit pass: replay, network audio, beacon file.
#include "over/transmit.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/globals.h"
#include "base/log.h"
#include "base/safeopen.h"
#include "station.h"
#include "modem/codec2edge.h"
#include "outputs/netfifo.h"
#include "modem/reliabletext.h"
#include "over/capture.h"
#include "card/resample.h"
#include "over/spokenreport.h"
#include "modem/textchannel.h"

void prepareTransmitPath(TransmitPath &path, const std::vector<Modem> &modems) {
    // Sized for whichever modem the transmission goes out in.
    size_t modemCells = 0, speechCells = 0;
    for (const Modem &m : modems) {
        modemCells = std::max({modemCells, static_cast<size_t>(freedv_get_n_max_modem_samples(m.f)),
                               static_cast<size_t>(m.n8m)});
        speechCells = std::max({speechCells, static_cast<size_t>(freedv_get_n_speech_samples(m.f)),
                                static_cast<size_t>(m.n8m)});
    }
    path.mod_out.assign(modemCells, 0);
    path.mod_out_comp.assign(modemCells, COMP{0.0f, 0.0f});
    path.speech_in.assign(speechCells, 0);
}

SNDFILE *openPlayFile(const char *fileName, int *sfFs, int *channels) {
    // A FIFO or a device in the beacon's place would hold the station,
    // keyed, in open() or in the first read: only a regular file is read.
    const int fd = openRegularForReading(fileName);
    if (fd < 0) {
        logLine(logError, " %s Couldn't open: %s\n", errno == EINVAL ? "Not a regular file." : strerror(errno),
                fileName);
        return nullptr;
    }
    SF_INFO sfInfo {};
    sfInfo.format = 0;
    SNDFILE *file = sf_open_fd(fd, SFM_READ, &sfInfo, SF_TRUE);
    if (file == nullptr) {
        logLine(logError, " %s Couldn't open: %s\n", sf_strerror(nullptr), fileName);
        return nullptr;
    }
    // A rate the converter cannot bring to 8000 Hz would feed it nonsense.
    if (sfInfo.samplerate <= 0 || !src_is_valid_ratio(8000.0 / sfInfo.samplerate)) {
        logLine(logError, " %s Couldn't open: %s\n", "Unsupported sample rate.", fileName);
        sf_close(file);
        return nullptr;
    }
    *sfFs = sfInfo.samplerate;
    if (channels != nullptr) *channels = sfInfo.channels;
    return file;
}

void openBeaconFile(TransmitPath &path, const StationConfig &cfg, const Modem &txModem) {
    path.sfPlayFile = openPlayFile(cfg.txFileName, &path.sfFs, &path.sfChannels);
    if (path.sfPlayFile == nullptr) return;
    path.nsf = static_cast<unsigned>(static_cast<long long>(freedv_get_n_speech_samples(txModem.f)) * path.sfFs / 8000);
    if (path.insf.size() < path.nsf) path.insf.resize(path.nsf);
    if (path.sfChannels > 1 && path.insfFrames.size() < static_cast<size_t>(path.nsf) * path.sfChannels)
        path.insfFrames.resize(static_cast<size_t>(path.nsf) * path.sfChannels);
}

// nsf samples of the beacon file's first channel, at the file's own pace
// whatever the number of its channels; fewer at its end.
static unsigned readBeaconSamples(TransmitPath &path) {
    if (path.sfChannels <= 1) return static_cast<unsigned>(sf_read_short(path.sfPlayFile, path.insf.data(), path.nsf));
    const auto frames = static_cast<unsigned>(sf_readf_short(path.sfPlayFile, path.insfFrames.data(), path.nsf));
    for (unsigned i = 0; i < frames; i++) path.insf[i] = path.insfFrames[static_cast<size_t>(i) * path.sfChannels];
    return frames;
}

static bool capturedDataHeld(const CaptureState &cap) { return cap.rxDataPtr != cap.rxData.data(); }

// One captured frame back on the air, exactly as it was received.
static bool replayFrame(TransmitPath &path, CaptureState &cap, const Modem &tx) {
    if (cap.rxDataCnt + tx.replayBits > cap.rxDataPtr) {
        emptyCapture(cap);
        return false;
    }
    const int samples = modulateFrameBits(tx.f, cap.rxDataCnt, tx.replayBits, path.mod_out_comp.data());
    cap.rxDataCnt += tx.replayBits;
    path.txCnt = static_cast<int>(cap.rxDataCnt - cap.rxData.data());
    for (int i = 0; i < samples; i++) {
        float sample = std::trunc(path.mod_out_comp[i].real);
        path.mod_out[i] = static_cast<short>(std::clamp(sample, -32768.0f, 32767.0f));
    }
    return true;
}

static bool networkFrame(TransmitPath &path, const Modem &txModem) {
    if (nfifoRead(path.speech_in.data(), txModem.n8m) != 0) {
        txFromNet = 0;
        return false;
    }
    freedv_tx(txModem.f, path.mod_out.data(), path.speech_in.data());
    return true;
}

void closeBeaconFile(TransmitPath &path) {
    if (path.sfPlayFile == nullptr) return;
    sf_close(path.sfPlayFile);
    path.sfPlayFile = nullptr;
}

static void beaconDone(Station &st) {
    closeBeaconFile(st.transmit);
    st.over.beaconTimer = 0;
    // Only a raw file that holds the over's frames is named.
    // An answer's end is news; a test transmission's only chatter.
    logLine(triggered ? logInfo : logDebug, "\n== Done Parrot send! %d  %s ==\n", st.transmit.txCnt,
            st.recordings.rxDataFileHeld ? st.cfg.rxDataFileName : "");
    st.recordings.rxDataFileHeld = false;
    st.transmit.txCnt = 0;
    triggered = 0;
}

static void beaconFrame(Station &st) {
    TransmitPath &path = st.transmit;
    std::fill(path.speech_in.begin(), path.speech_in.end(), 0);
    path.n = readBeaconSamples(path);
    std::fill(path.insf.begin() + path.n, path.insf.begin() + path.nsf, 0);
    // A file already at the speech rate needs no converter: a copy is the
    // same speech, without the converter's delay and most of the pass's
    // cost beyond the modem's own.
    if (path.sfFs == 8000)
        std::copy_n(path.insf.begin(), path.nsf, path.speech_in.begin());
    else
        resample(st.card.playsrc, path.speech_in.data(), path.insf.data(), 8000, path.sfFs,
                 freedv_get_n_speech_samples(st.modems.txModem->f), static_cast<int>(path.nsf));
    if (path.n != path.nsf) beaconDone(st);
    freedv_tx(st.modems.txModem->f, path.mod_out.data(), path.speech_in.data());
}

static void dropNetworkAudio(TransmitPath &path, const Modem &txModem) {
    txFromNet = 0;
    while (nfifoRead(path.speech_in.data(), txModem.n8m) == 0) {
    }
}

bool networkAudioWanted(TransmitPath &path, const Modem &txModem) {
    if (!path.netAudioBarred) return txFromNet == 1;
    // Every datagram of the stream that was cut goes on setting txFromNet
    // from the next pass on: until the stream has been quiet, what it sends
    // is dropped here.
    dropNetworkAudio(path, txModem);
    if (steadyMilliseconds() - netAudioHeardMs >= netAudioQuietMs) path.netAudioBarred = false;
    return false;
}

// Past the limit every source is treated as used up: the replay, the network
// audio and the beacon file, and the state step then unkeys.
static void endAtTimeLimit(Station &st, bool fromNetwork) {
    logLine(logWarning, "Transmit time limit of %.1f s reached, transmission ended\n", st.cfg.txLimit);
    if (capturedDataHeld(st.capture)) emptyCapture(st.capture);
    if (fromNetwork) {
        st.transmit.netAudioBarred = true;
        dropNetworkAudio(st.transmit, *st.modems.txModem);
    }
    st.transmit.holdForReport = false;
    dropSpokenReport();
    if (st.transmit.sfPlayFile != nullptr)
        beaconDone(st);
    else
        triggered = 0;
}

bool reportStillDue(const TransmitPath &path, const Modem &txModem) {
    if (!path.holdForReport) return false;
    if (spokenReportPending()) return true;
    if (txModem.reliable.sending) return !reliableCopiesSent(txModem);
    // 700C has no text channel: there is no copy to wait for.
    return txModem.mode != FREEDV_MODE_700C && !wholeCopySent(txModem.text);
}

// A frame of the spoken report (silence while it is being synthesised);
// false when there is none, or no more of it.
static bool spokenFrame(TransmitPath &path, const Modem &txModem) {
    if (!nextSpokenFrame(path.speech_in.data(), freedv_get_n_speech_samples(txModem.f))) return false;
    freedv_tx(txModem.f, path.mod_out.data(), path.speech_in.data());
    return true;
}

// Silence in the transmission's mode, which carries its text on.
static void silentFrame(TransmitPath &path, const Modem &txModem) {
    std::fill(path.speech_in.begin(), path.speech_in.end(), 0);
    freedv_tx(txModem.f, path.mod_out.data(), path.speech_in.data());
}

void transmitBlock(Station &st) {
    TransmitPath &path = st.transmit;
    path.txTime += st.modems.txModem->dT;
    bool fromNetwork = networkAudioWanted(path, *st.modems.txModem);
    if (st.cfg.txLimit > 0.0f && path.txTime > st.cfg.txLimit &&
        (capturedDataHeld(st.capture) || fromNetwork || path.sfPlayFile != nullptr ||
         reportStillDue(path, *st.modems.txModem))) {
        endAtTimeLimit(st, fromNetwork);
        fromNetwork = false;
    }
    bool frameMade = false;
    beginFreeTextTx(*st.modems.txModem);
    // The spoken report goes first; the replay and the beacon wait for it.
    const bool speaking = path.holdForReport && spokenFrame(path, *st.modems.txModem);
    frameMade = speaking;
    if (!speaking && capturedDataHeld(st.capture)) frameMade = replayFrame(path, st.capture, *st.modems.txModem);
    if (fromNetwork) {
        frameMade = networkFrame(path, *st.modems.txModem) || frameMade;
        fromNetwork = txFromNet == 1;
    }
    if (!speaking && path.sfPlayFile != nullptr && !fromNetwork && !capturedDataHeld(st.capture)) {
        beaconFrame(st);
        frameMade = true;
    }
    if (!frameMade && reportStillDue(path, *st.modems.txModem)) {
        silentFrame(path, *st.modems.txModem);
        frameMade = true;
    }
    endFreeTextTx(*st.modems.txModem);
    // Nothing to send this pass: the card still gets a block, of silence.
    if (!frameMade) std::fill(path.mod_out.begin(), path.mod_out.end(), 0);
    hearOwnTransmission(*st.modems.txModem, path.mod_out.data(), st.modems.txModem->n8m);
}
